// Raw flash access through the platform seam (MTD character devices).
// Device backend: open(2), the MEMGETINFO/MEMERASE/MEMGETBADBLOCK/MEMSETBADBLOCK ioctls and
// write(2) on /dev/mtdN.
// Simulated backend: /dev/mtdN is a regular file below DWO_FOTA_ROOT; size and erase size come
// from the simulated /proc/mtd, page size and bad erase blocks from the simulated
// /proc/mtd-nand (a partition not listed there is NOR-like: page size 1, no bad blocks); an
// erase must be aligned to the erase size and sets bytes to 0xFF; a write must start on a page
// and cover whole pages (EINVAL otherwise, as on NAND) and can only clear bits (new = old AND
// data); an erase or write touching a bad block fails with EIO, as a worn block does on the real
// driver; a block given a wear limit fails the same way from its N-th erase or write on (a block
// that wears out during the update); as on the kernel's MTD character device a write reaching past the end is cut at the
// end, and a write at the end fails with ENOSPC.
// The simulation remembers the erase blocks it erased itself and skips reading them back on the
// next write; it forgets them when the file's size or modification time is no longer the one its
// own last change left (a rewrite behind the seam within the same clock tick is not noticed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct plat_mtd_info {
    uint32_t size;       // bytes in the partition
    uint32_t erasesize;  // bytes per erase block
    uint32_t writesize;  // bytes per page: writes start on a page and cover whole pages (1: any)
};

// Opens a flash device by device path with open(2) flags; a descriptor or -1 (errno set).
int plat_flash_open(const char *device_path, int oflags);
// MEMGETINFO. 0 or -1 (errno set).
int plat_flash_getinfo(int fd, plat_mtd_info *o_info);
// MEMERASE of [start, start + length). 0 or -1 (errno set).
int plat_flash_erase(int fd, uint32_t start, uint32_t length);
// MEMGETBADBLOCK for the erase block holding byte `offset`: 1 bad, 0 good, -1 (errno set).
// Flash without bad-block handling (NOR) answers 0.
int plat_flash_block_isbad(int fd, uint64_t offset);
// MEMSETBADBLOCK for the erase block holding byte `offset`: marks it bad, so that the bad-block
// query reports it from now on. 0, or -1 (errno set; EOPNOTSUPP where the flash has no bad-block
// marks, as NOR).
int plat_flash_mark_bad(int fd, uint64_t offset);
// Raw write at the current position; bytes written or -1 (errno set).
ssize_t plat_flash_write(int fd, const void *data, size_t len);
// close(2), forgetting what the seam knew of the descriptor.
int plat_flash_close(int fd);

// Owner of a flash descriptor: closed through the seam when it goes out of scope.
struct unique_flash_fd {
    int fd = -1;
    unique_flash_fd() = default;
    explicit unique_flash_fd(int f) : fd(f) {}
    unique_flash_fd(const unique_flash_fd &) = delete;
    unique_flash_fd &operator=(const unique_flash_fd &) = delete;
    ~unique_flash_fd() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            plat_flash_close(fd);
            fd = -1;
        }
    }
};
