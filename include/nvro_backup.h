// NV partition backup: the "nvro" partition (found as its /dev/qftlN block device) is divided
// into eight fixed regions; each is saved to its own file under QEL_DUA_WORK_DIR "nvro_temp/".
// Messages go to standard output only; nothing is logged. No update flow calls this module.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "qel_common.h"

#define NVRO_PART_NAME "nvro"
#define NVRO_TEMP_DIR QEL_DUA_WORK_DIR "nvro_temp/"
#define NVRO_PATH_LEN 256

struct nvro_region {
    const char *name;
    uint32_t offset;  // bytes from the start of the partition
    uint32_t size;    // bytes
};

// The eight regions in order, back to back over the first 0xd8000 bytes, ended by a record with a
// null name.
extern const nvro_region nvro_region_table[9];

// A region buffer: data of the region's size; len becomes the size once it was read.
struct nvro_buffer {
    uint8_t *data;
    uint32_t len;
};

// "nvro-r" opens the partition read-only, "nvro-w" for reading and writing. Descriptor or -1.
int nvro_open_partition(const char *i_access);
// Saves every region into its file. 0, or -1 at the first failure (earlier files stay).
int nvro_backup_regions(const char *i_access);
// Reads `size` bytes at `offset` into io_buf->data. 0 (io_buf->len = size) or -1.
int nvro_read_region(int i_fd, uint32_t i_offset, uint32_t i_size, nvro_buffer *io_buf);
// Creates or truncates the file (device path), writes the bytes and syncs it. 0 or -1. A file of
// NVRO_TEMP_DIR is opened through the checked folder (dwo_work_subdir_open, dwo_dir_open): a link,
// FIFO or another user's file there is set aside as NAME.untrusted and a file of root's takes the
// name; any other path is opened without following a final link.
int nvro_save_region_file(const char *i_path, const uint8_t *i_data, uint32_t i_len);
// NVRO_TEMP_DIR followed by the name into o_path (cleared first); -1 when the capacity is less
// than the name's length plus 31.
int nvro_region_file_path(const char *i_name, char *o_path, unsigned int i_len);
// 0 when NVRO_TEMP_DIR is a folder of root's in the checked work folder or could be made so
// (mode 0700; a link or another user's folder there is set aside), else -1.
int nvro_prepare_temp_dir();
// Creates every missing folder of the device path with the mode. 0 or the failing result (-1).
int make_dir_recursive(const char *i_path, mode_t i_mode);
// 1 when the device path is present, not empty and readable, else 0.
int path_readable(const char *i_path);
// Writes the data in pieces of at most 1024 bytes, each whole, then syncs the descriptor. 0 or -1.
int nvro_write_partition(int i_fd, const uint8_t *i_data, int i_len);
