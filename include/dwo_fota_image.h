// Image delta of the image-file partitions, the recovery program install, and copy_file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dwo_partitions.h"

// The partitions whose image is a file on /mnt/imagefs, patched through a backup copy: the rows
// of the partition table of that kind (live_file on /mnt/imagefs, backup_file and new_file, the
// patch result, in the work directory).
using image_file_entry = dwo_partition;
inline constexpr auto image_file_table = dwo_partition_view<const image_file_entry *, true>(
    [](const dwo_partition &p) { return p.kind == dwo_part_kind::image_delta; },
    [](const dwo_partition &p) { return &p; });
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
