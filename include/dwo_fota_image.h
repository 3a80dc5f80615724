// Image delta of the image-file partitions, the recovery program install, and copy_file.
#pragma once

#include <cstdint>
#include <cstdio>

struct image_file_entry {
    const char *part_name;
    const char *live_file;    // on /mnt/imagefs
    const char *backup_file;  // in the work directory
    const char *new_file;     // patch result in the work directory
};
// Rows for "cpuap", "cpuphy", "recovery-kernel", ended by a row with a null name.
extern const image_file_entry image_file_table[4];
// The row of a partition, or null.
const image_file_entry *image_file_find(const char *part_name);

int dwo_fota_update_partition(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                              int32_t i_len, int32_t i_image_size, int i_mode);
int dwo_fota_update_recoveryfs(const char *i_part_name, const char *i_package_path,
                               int32_t i_offset, uint32_t i_len, int i_mode);
// Copies a whole file (device paths). The destination is made root's own (0600) when new, and
// a symbolic link at its name is refused, never followed. 0 or -1.
int copy_file(const char *i_src, const char *i_dst);
// copy_file from an open stream (from its position), which it closes. 0 or -1.
int copy_stream(FILE *i_src, const char *i_dst);
