// Bounds from the destination: how large a new file, image or boot loader may be before anything
// is reserved or written for it. Every entry of a package is checked against the room its
// destination offers, so that a small entry that announces or expands to a huge output is
// refused with a clear message instead of filling memory, /dev/shm or a file system in the
// middle of an update.
#pragma once

#include <cstdint>

// The most bytes a new version of the file at `i_device_path` can take where it goes: the room
// of the file system that holds it (the file's folder, or the nearest folder above it that
// exists; plat_fs_room). The old file does not count: a new version is written beside it and
// renamed over it, so both exist until the rename. -1 when the file system cannot be asked.
// The smaller of two rooms: plat_room_min.
int64_t dwo_file_room(const char *i_device_path);

// The size of the MTD partition behind the character device `i_mtd_path` (MEMGETINFO), the room
// of a boot-loader image. -1 when it cannot be read.
int64_t dwo_partition_room(const char *i_mtd_path);

// The new size a binary patch file announces in its header, read before any of its streams is
// opened: 0 or more, or -1 when the file has no readable header or a negative size (the applier
// refuses those itself).
int64_t dwo_patch_new_size(const char *i_patch_path);

// True when `size` fits `room` (a room of -1 is unknown and lets everything through: the write
// itself then fails if it must). Otherwise prints and logs under `i_tag`
// "<what> needs <size> bytes, but <where> has room for <room>: refused, nothing written" and
// returns false.
bool dwo_room_fits(const char *i_tag, const char *i_what, int64_t size, const char *i_where,
                   int64_t room);

// True unless the manifest promises a size for the partition's new image and `announced`
// differs from it. Otherwise prints and logs under `i_tag` "<what> of <part> announces <size>
// bytes, but the manifest promises <promised>: refused, nothing written" and returns false.
bool dwo_promise_kept(const char *i_tag, const char *i_what, const char *i_part_name,
                      int64_t announced);

struct update_entry;

// The room the whole update of `i_list` needs on each file system, added up from the package's
// entries before anything is written, entry by entry and root file system record by record in
// the order they are applied: every new file, image and program beside the one it replaces while
// the room left holds it whole, else in place (its growth, and a backup of the old file in
// /cache; an image delta restores from its own backup copy); the backup copies, patches and new
// images an image delta builds in /cache; the scratch copies of a whole image, of the boot
// loader and of the root file system's files in /dev/shm; a deleted file's bytes given back. With
// i_skip_updated, partitions marked updated do not count. Compared with the room each file
// system offers (plat_fs_room; an unknown room lets everything through). True when everything
// fits; otherwise false after one line per short file system, under `i_tag`:
// "not enough room on <fs>: the update needs <N> bytes there, <M> are free".
bool dwo_update_room_check(const update_entry *i_list, const char *i_tag, bool i_skip_updated);
