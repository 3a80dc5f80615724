// Device flash access: the MTD character devices with the kernel's MEMGETINFO, MEMERASE,
// MEMGETBADBLOCK and MEMSETBADBLOCK requests. The request records are built and read field by field at the offsets of
// the kernel's ABI, in the device's own byte order, as the kernel reads and writes them.
#include "platform/flash.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// _IOR('M', 1, struct mtd_info_user): 32-byte record filled by the kernel.
//   u8 type; (3 pad) u32 flags @4; u32 size @8; u32 erasesize @12; u32 writesize @16;
//   u32 oobsize @20; u64 padding @24.
constexpr unsigned long kMemGetInfo = 0x80204D01ul;
constexpr size_t kMtdInfoUserSize = 32;
constexpr size_t kMtdInfoSizeOffset = 8;
constexpr size_t kMtdInfoEraseSizeOffset = 12;
constexpr size_t kMtdInfoWriteSizeOffset = 16;

// _IOW('M', 2, struct erase_info_user): u32 start @0; u32 length @4.
constexpr unsigned long kMemErase = 0x40084D02ul;
constexpr size_t kEraseInfoUserSize = 8;

// _IOW('M', 11, __kernel_loff_t): the byte offset of the block, a signed 64-bit value; the
// result of the request is 1 for a bad block and 0 for a good one.
constexpr unsigned long kMemGetBadBlock = 0x40084D0Bul;
constexpr size_t kLoffSize = 8;

// _IOW('M', 12, __kernel_loff_t): marks the block holding that byte offset bad.
constexpr unsigned long kMemSetBadBlock = 0x40084D0Cul;

static_assert(((kMemGetBadBlock >> 16) & 0x3FFF) == kLoffSize, "MEMGETBADBLOCK argument size");
static_assert(((kMemSetBadBlock >> 16) & 0x3FFF) == kLoffSize, "MEMSETBADBLOCK argument size");
static_assert(((kMemGetInfo >> 16) & 0x3FFF) == kMtdInfoUserSize, "MEMGETINFO record size");
static_assert(((kMemErase >> 16) & 0x3FFF) == kEraseInfoUserSize, "MEMERASE record size");

uint32_t get_u32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

int plat_flash_open(const char *device_path, int oflags)
{
    return open(device_path, oflags | O_CLOEXEC);
}

int plat_flash_getinfo(int fd, plat_mtd_info *o_info)
{
    alignas(8) unsigned char rec[kMtdInfoUserSize] = {};
    if (ioctl(fd, kMemGetInfo, rec) != 0) {
        return -1;
    }
    o_info->size = get_u32(rec + kMtdInfoSizeOffset);
    o_info->erasesize = get_u32(rec + kMtdInfoEraseSizeOffset);
    o_info->writesize = get_u32(rec + kMtdInfoWriteSizeOffset);
    if (o_info->writesize == 0) {
        o_info->writesize = 1;
    }
    return 0;
}

int plat_flash_block_isbad(int fd, uint64_t offset)
{
    int64_t arg = static_cast<int64_t>(offset);
    int r = ioctl(fd, kMemGetBadBlock, &arg);
    if (r < 0 && errno == EOPNOTSUPP) {
        return 0;  // flash without bad blocks
    }
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int plat_flash_mark_bad(int fd, uint64_t offset)
{
    int64_t arg = static_cast<int64_t>(offset);
    return ioctl(fd, kMemSetBadBlock, &arg) != 0 ? -1 : 0;
}

int plat_flash_erase(int fd, uint32_t start, uint32_t length)
{
    alignas(4) unsigned char rec[kEraseInfoUserSize] = {};
    put_u32(rec, start);
    put_u32(rec + 4, length);
    return ioctl(fd, kMemErase, rec) != 0 ? -1 : 0;
}

ssize_t plat_flash_write(int fd, const void *data, size_t len) { return write(fd, data, len); }

int plat_flash_close(int fd) { return close(fd); }
