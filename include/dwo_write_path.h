// The write path: how a new version of a file takes the place of the old one, the same way for
// root file system records, whole images, the image delta and the recovery program.
//
// A new file is written beside the old one ("<name>.dwo-tmp", exclusive create, no link
// followed), given the old file's owner and group and the wanted mode, synced and renamed over
// it, and the folder synced: a cut or a full file system leaves the old file whole. Where the new
// file fits only once the old one is gone, it is written in place, from a backup: the old file is
// first copied to the work folder and a journal names it, so that an update cut in the middle of
// the write puts the old file back (dwo_write_path_recover) before the entry is redone. A final
// symbolic link at the target's name is followed on every build: the link's target is written,
// the link stays.
#pragma once

#include <cstdint>
#include <string>

#include "dwo_digest.h"
#include "qel_common.h"

// The in-place journal: one line, the device path being written in place; and the copy of the
// old file it is restored from.
#define DWO_INPLACE_JOURNAL_FILE QEL_DUA_WORK_DIR "inplace-info"
#define DWO_INPLACE_BACKUP_FILE QEL_DUA_WORK_DIR "inplace_back.bin"

enum class dwo_place { beside, in_place, no_room };

// The room of the file system of the target and of the work folder, for one new file.
struct dwo_write_plan {
    dwo_place place = dwo_place::beside;
    int64_t room = -1;       // free bytes where the file goes, -1 unknown
    int64_t old_size = -1;   // the file it replaces, -1 none
    int64_t cache_room = -1; // free bytes in the work folder (for the in-place backup)
    std::string why;         // for no_room: what is short, with figures
};

// How a new file of i_new_size bytes would replace the file at i_dst (a device path; a final
// link is followed): beside when its file system has room for it whole, in place when it fits
// only once the old file is gone (and the work folder has room for the backup, unless
// i_backup_exists), else no_room. An unknown room counts as enough.
dwo_write_plan dwo_plan_write(const char *i_dst, int64_t i_new_size, bool i_backup_exists = false);

// The most bytes a new version of the file at i_dst can take: the room of its file system plus
// the old file, which an in-place write reuses. -1 when the room is unknown.
int64_t dwo_write_room(const char *i_dst);

struct dwo_write_source {
    const uint8_t *data = nullptr;  // the new content in memory, or
    size_t len = 0;
    const char *real_path = nullptr;  // a file of this build's file system holding it, or
    int fd = -1;  // an open file holding it, read from its start (the file the caller checked)
    // The copy advances the progress file within its current span (an image's copy over the
    // live image; not the many small files of a root file system entry).
    bool progress = false;
    // What the bytes copied must be, checked on those bytes as they are copied (the caller's
    // own check read the file before): the digest and size of the manifest's image, and/or the
    // file checksum of a root file system record. A source changed after the caller's check is
    // then never moved into place: the write fails as any failed write does.
    const dwo_digest *expect_sha = nullptr;
    uint64_t expect_size = 0;
    bool expect_checksum_set = false;
    uint32_t expect_checksum = 0;
};

struct dwo_write_options {
    // The new file's permission bits; -1 keeps the old file's (0644 for a new file).
    int mode = -1;
    // A permission text that is not plain octal ("u+x"): given to chmod as one argument. Used
    // when mode is -1 and this is set.
    const char *mode_text = nullptr;
    // A complete copy of the old file that the caller keeps and restores from after a cut (the
    // image backup copies): an in-place write then needs no backup or journal of its own.
    const char *backup_device_path = nullptr;
    // Never in place: the file is one the next boot may start (the recovery kernel while the
    // recovery system is selected), and a cut in an in-place write would leave it neither old
    // nor new. Where only in place fits, the write fails and the old file stays.
    bool beside_only = false;
};

enum class dwo_write_result { ok, failed, mode_failed };

// Writes the source as the new version of i_dst (device path) as described at the top. The
// owner and group of the file it replaces are kept; a new file belongs to the agent's user (the
// owner cp gave it). On failure the old file is whole (restored from the backup after an
// in-place attempt), no temporary or backup file is left, and o_why says why.
dwo_write_result dwo_write_file(const char *i_dst, const dwo_write_source &i_src,
                                const dwo_write_options &i_opts, std::string *o_why);

// The path this build writes for a device path: plat_path, then a final symbolic link followed
// (up to 40 links), relative or absolute, as the kernel's open would.
std::string dwo_write_target(const char *i_dst);

// Puts back a file whose in-place write an earlier run did not finish: when the journal exists,
// the backup is written over the file named in it, then journal and backup go. Logged under
// i_tag. 0 when nothing was pending or the file was restored, -1 when it could not be (the
// journal then stays for the next run).
int dwo_write_path_recover(const char *i_tag);

// Removes a partly written copy or work file (a device path) and syncs its folder.
void dwo_remove_partial(const char *i_device_path);
