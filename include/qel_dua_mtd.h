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

// Erases the destination partition and copies i_size bytes from the start of the source, in
// whole erase blocks of the destination. Bad erase blocks are passed over on both sides: the
// data of a partition is the bytes of its good blocks in order (include/flash_blocks.h), and the
// copy refuses, before erasing anything, data that does not fit the destination's good blocks
// (unless what does not fit is erased bytes). 0, -1, or the sum of the lookup results (-1/-2)
// for unknown names.
int copy_partition_data(const char *i_src_part, const char *i_dst_part, int i_size);
// Compares the first i_size bytes of data (good blocks only, as the copy writes them) of two
// partitions, data past a partition's end counting as erased bytes: 1 same, 0 different, -1 when
// a partition cannot be read.
int compare_partition_data(const char *i_a_part, const char *i_b_part, int i_size);
int dwo_fota_read_partition_data_to_file(const char *i_part_name, const char *i_file_path,
                                         int i_type, int i_size);
// Size of a file or device by device path, -1 when it cannot be opened or its end not found.
// 64-bit on every target: partitions and images may pass 2 GiB.
int64_t get_file_size(const char *i_path);
