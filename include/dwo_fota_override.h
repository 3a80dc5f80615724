// Whole-image and boot-loader writes: the appliers of the partition update driver for partitions
// that are replaced rather than patched file by file or through a backup copy.
#pragma once

#include <string>

#include <cstdint>

// The destination file (on /mnt/imagefs) of a partition whose entry is a whole image (the
// partition table's live_file), or null.
const char *override_target_find(const char *i_part_name);

// Temporary files of the whole-image write in /dev/shm.
// ("new.gz" and "new" in the agent's scratch folder, dwo_scratch.h.)
std::string dwo_override_gz_file();
std::string dwo_override_new_file();

// Writes the whole image held gzip-compressed in the package entry [i_offset, i_offset + i_len)
// over the partition's image file on /mnt/imagefs. The entry is copied to /dev/shm/new.gz and
// decompressed in process to /dev/shm/new; the destination is opened for writing only once the
// whole image decompressed cleanly (every gzip member complete, CRC and length right, nothing
// but further members after the first one), so a truncated or corrupt image never reaches it.
// Mode 1 (verification pass) only logs. 0 on success, -1 on failure; /dev/shm is emptied on
// every path of a real update.
int dwo_fota_override_partition(const char *i_part_name, const char *i_package_path,
                                int32_t i_offset, int32_t i_len, int i_mode);

// Updates the boot loader in its raw MTD partition: the entry is a binary patch against the
// whole current partition; the new image is built in /dev/shm, then the partition is erased and
// written one erase block at a time (the last piece padded with 0xFF to a whole page) through
// the flash seam. Nothing is erased before the new image, its file and the block buffer are
// ready, the image is known to fit the partition and every erase block of it is known to be
// good (a partition with a bad block is refused). Should an erase or a write fail, the old boot
// loader, read before the erase, is written back. The partition name is stored at offset 160 of the
// flag store on every path. Returns the write's result (0, -1, or the lookup's negative result)
// plus the flag-store write's result (0 or -1).
int dwo_fota_update_uboot(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                          int32_t i_len, int i_mode);

// True when the file system of i_dest (a device path) has room for a new file of i_size bytes
// beside the file it will replace (plat_fs_room); otherwise false with the free space in o_why.
bool dwo_room_for_new_file(const char *i_dest, int64_t i_size, std::string *o_why);
// Reports a new image or program that could not be written beside i_dest, with the bytes it
// needed; the old file is untouched.
void dwo_report_no_room(const char *i_tag, const char *i_part_name, const char *i_dest,
                        int64_t i_size, const std::string &i_why);
