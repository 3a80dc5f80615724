// MTD partition lookup, raw partition copy and dump.
#pragma once

#include <cstdint>

enum qel_mtd_device_type : int {
    MTD_DEVICE_CHAR = 0,   // /dev/mtdN
    MTD_DEVICE_BLOCK = 1,  // /dev/mtdblockN
    MTD_DEVICE_QFTL = 2,   // /dev/qftlN
};

// Device path of a partition from /proc/mtd into o_mtd_path (capacity bytes). 0 or -1.
int qel_dua_mtd_find(const char *i_part_name, char *o_mtd_path, int i_type, unsigned int i_len);

// Erases the destination partition and copies i_size bytes from the start of the source.
// 0, -1, or the sum of the lookup results (-1/-2) for unknown names.
int copy_partition_data(const char *i_src_part, const char *i_dst_part, int i_size);
int dwo_fota_read_partition_data_to_file(const char *i_part_name, const char *i_file_path,
                                         int i_type, int i_size);
// Size of a file or device by device path, -1 when it cannot be opened or its end not found.
// 64-bit on every target: partitions and images may pass 2 GiB.
int64_t get_file_size(const char *i_path);
