// Room left in the file system that holds a folder of the device: the bound that a patch's new
// image is checked against before it is built there.
#pragma once

#include <cstdint>

// Bytes the agent can still write into the file system holding `device_dir` (a device path), or
// -1 when it cannot be found out.
//  - Device backend: statvfs of the folder (blocks available to the process).
//  - Simulated backend: the line "<mount point> <bytes>" of the simulated device's text file
//    /proc/fs_room whose mount point is the longest one containing `device_dir`; without such a
//    line, statvfs of the folder that stands for it.
int64_t plat_fs_room(const char *device_dir);

// File systems give and take room in whole blocks: the agent counts files in blocks of this size
// (the device's file systems use 4 KiB blocks), and so does the simulated device.
constexpr int64_t PLAT_FS_BLOCK = 4096;

// `n` bytes in the whole blocks a file of that size takes (sizes too large to round, and
// negative ones, as they are).
inline int64_t plat_in_blocks(int64_t n)
{
    if (n <= 0 || n > INT64_MAX - (PLAT_FS_BLOCK - 1)) {
        return n;
    }
    return (n + PLAT_FS_BLOCK - 1) / PLAT_FS_BLOCK * PLAT_FS_BLOCK;
}

// The smaller of two bounds, a negative one (unknown) counting as none.
inline int64_t plat_room_min(int64_t a, int64_t b)
{
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return a < b ? a : b;
}
