// File-level delta of a mounted file system: file_head records, file checksums and the
// temporary files of /dev/shm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define FILE_HEAD_SIZE 288
#define FILE_HEAD_NAME_LEN 256
#define FILE_HEAD_MODE_LEN 8

enum file_operate : uint32_t {
    FILE_OP_MODIFY = 0,
    FILE_OP_ADD = 1,
    FILE_OP_DELETE = 2,
    FILE_OP_MODIFY_DIR = 3,
    FILE_OP_ADD_DIR = 4,
    FILE_OP_DELETE_DIR = 5,
};

struct file_head {
    char name[FILE_HEAD_NAME_LEN];  // need not be terminated within the field
    uint32_t data_len;
    uint32_t reserved;
    uint32_t old_size;
    uint32_t operate;
    uint32_t old_checksum;
    uint32_t new_checksum;
    char mode[FILE_HEAD_MODE_LEN];  // need not be terminated within the field
};

// Records whose header is followed by data (a patch or the whole new content).
inline bool carries_data(uint32_t operate)
{
    return operate == FILE_OP_MODIFY || operate == FILE_OP_ADD;
}

void file_head_decode(const uint8_t in[FILE_HEAD_SIZE], file_head *out);

// Applies `i_file_count` records of the entry at i_data_offset/i_data_len. 0 or -1.
int dwo_fota_update_rootfs(const char *i_part_name, const char *i_package_path,
                           int32_t i_data_offset, int32_t i_data_len, uint32_t i_file_count,
                           int i_mode);

// Temporary file names in /dev/shm: kind 1 "new_%s.bin", 0 "old_%s.bin", -1 "%s.patch".
// Writes the device path into o_path (128 bytes) and creates the file empty.
void make_shm_temp_file(const char *i_part_name, int i_kind, char o_path[128]);

// Negated 32-bit wrapping sum of unsigned bytes.
uint32_t calc_buffer_checksum(const uint8_t *data, size_t count);
int calc_file_checksum(const char *i_path, uint32_t *o_checksum);
