// The room check of a whole update, before its first write.
#include "dwo_fota_room.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <deque>
#include <unistd.h>
#include <vector>

#include "dwo_fota_deflate.h"
#include "dwo_fota_image.h"
#include "dwo_partitions.h"
#include "dwo_fota_integrity.h"
#include "dwo_fota_leftovers.h"
#include "dwo_fota_record_kinds.h"
#include "dwo_fota_override.h"
#include "dwo_fota_progress.h"
#include "dwo_fota_rootfs.h"
#include "dwo_patch_format.h"
#include "dwo_write_path.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_dua_update.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kCache = "/cache";
constexpr const char *kShm = "/dev/shm";
// A new small file (the recovery request) takes one block of a file system.
constexpr int64_t kFlagFileRoom = PLAT_FS_BLOCK;
// The agent's own log in /cache: each update command's run may grow its log by this much (what
// the largest run of the project's sweep logs, about 37 KB, with room to spare), counted as
// needed room like the update's files. verify counts it for both logs the update's commands
// write (log_qel_reco stays while update_system runs); an update command for its own log.
// Where room is short the log is held to what the update leaves (qel_log_limit_growth).
constexpr int64_t kLogReserve = 64 * 1024;
// The plan counts files in bytes and the state files as free room; on the file system each of
// the few files /cache holds at once (the work files of one entry, the state files and their
// temporaries) takes whole 4 KiB blocks. The log's share leaves this much for that.
constexpr int64_t kBlockSlack = 8 * PLAT_FS_BLOCK;
// The records an update run writes in the work folder: what an earlier run wrote there counts
// as room (see of()), as this run replaces them, so that a resumed run finds at least the room
// the first one counted.
constexpr const char *kStateRecords[] = {QEL_DUA_UPDATE_STATUS_FILE, QEL_DUA_BACKUP_INFO_FILE,
                                         QEL_DUA_UPDATED_FLAG_FILE, DWO_FOTA_PROGRESS_FILE,
                                         QEL_DUA_FINISHED_FILE};

// The device's file systems an update writes to; any other path is on the root file system.
constexpr const char *kMounts[] = {kCache, DWO_FOTA_IMAGE_FS, DWO_FOTA_RECOVERY_DIR, kShm};

const char *mount_of(const char *device_path)
{
    const char *best = "/";
    size_t best_len = 0;
    for (const char *m : kMounts) {
        const size_t n = strlen(m);
        if (n > best_len && strncmp(device_path, m, n) == 0 &&
            (device_path[n] == '\0' || device_path[n] == '/')) {
            best = m;
            best_len = n;
        }
    }
    return best;
}

int64_t size_or_zero(const char *device_path)
{
    const int64_t n = device_path != nullptr ? get_file_size(device_path) : -1;
    return n > 0 ? n : 0;
}


// The bytes of a state record, 0 unless it is a regular file (a folder planted at its name
// gives back nothing).
int64_t state_size(const char *device_path)
{
    struct stat st {};
    return lstat(plat_path_nofollow(device_path).c_str(), &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<int64_t>(st.st_size)
               : 0;
}

// One file system through the update, in the order the entries and records are applied: what
// the update has added to it so far (less what it removed) and the most it holds at once.
struct fs_use {
    const char *mount;
    int64_t room;      // free before the update, -1 unknown
    int64_t used = 0;  // net bytes the update has added so far
    int64_t peak = 0;  // the most added at any moment
};

class room_plan {
public:
    explicit room_plan(const update_entry *list) : list_(list) {}
    // The room of a file system as this run finds it: what is free, and what the work files an
    // earlier run left there hold (the run replaces or removes them before it needs the room).
    fs_use &of(const char *mount)
    {
        for (fs_use &f : fs_) {
            if (strcmp(f.mount, mount) == 0) {
                return f;
            }
        }
        int64_t room = plat_fs_room(mount);
        if (room >= 0) {
            room += dwo_leftover_bytes(list_, mount);
            for (const char *state : kStateRecords) {
                if (strcmp(mount_of(state), mount) == 0) {
                    room += plat_in_blocks(state_size(state));
                }
            }
            // The open log is held to its share of the log reserve (qel_log_limit): what it
            // holds now is part of that share.
            if (strcmp(mount, kCache) == 0 && g_log_info != nullptr &&
                g_log_info->stream != nullptr) {
                const uint32_t log = qel_message_file_size(g_log_info);
                room += log != 0xFFFFFFFFu ? plat_in_blocks(log) : 0;
            }
        }
        fs_.push_back(fs_use{mount, room});
        return fs_.back();
    }
    // Bytes held for a while on top of what the update has added so far.
    void hold(fs_use &f, int64_t bytes) { f.peak = std::max(f.peak, f.used + bytes); }
    // Bytes the update adds (or, negative, removes) for good.
    void change(fs_use &f, int64_t delta)
    {
        f.used += delta;
        f.peak = std::max(f.peak, f.used);
    }
    // A new file of new_size bytes in place of a file of old_size bytes (-1: none) on the file
    // system of device_path, as the write path places it: beside the old one and renamed over
    // it when the room left holds it whole; else in place, which needs the growth only, and a
    // backup of the old file in /cache unless the caller keeps one.
    // With boot_image, the file is one the next boot may start while it is written: only beside
    // will do.
    void replace(const char *device_path, int64_t new_size, int64_t old_size, bool backup_kept,
                 bool boot_image = false)
    {
        fs_use &f = of(mount_of(device_path));
        const int64_t old_bytes = old_size > 0 ? old_size : 0;
        const int64_t left = f.room < 0 ? INT64_MAX : f.room - f.used;
        if (new_size <= left) {
            hold(f, new_size);
        } else if (boot_image && old_size >= 0) {
            char line[512];
            snprintf(line, sizeof line,
                     "%s: the next boot may start this image, and %s has room for it only in "
                     "place: it needs %lld bytes beside the live image, %lld are free",
                     device_path, f.mount, static_cast<long long>(new_size),
                     static_cast<long long>(left < 0 ? 0 : left));
            refusals_.push_back(line);
            hold(f, new_size);
        } else {
            // In place (or, where even that does not fit, the least the file needs there).
            hold(f, std::max<int64_t>(new_size - old_bytes, 0));
            if (old_size >= 0 && !backup_kept) {
                hold(of(kCache), old_size);
            }
        }
        change(f, new_size - old_bytes);
    }
    // One line per file system the update does not fit and per image only an in-place write
    // would fit; true when it fits everywhere. An update that an earlier run began is never
    // refused: what it wrote cannot be taken back, so the shortfall is reported and the run
    // goes on (a write that finds no room fails on its own, leaving its file as it was).
    // Whether the room of `mount` is known, and what the update leaves of it at its peak
    // (negative: the update is short by that much).
    bool spare(const char *mount, int64_t *o_spare)
    {
        const fs_use &f = of(mount);
        *o_spare = f.room - f.peak;
        return f.room >= 0;
    }
    bool report(const char *i_tag, bool begun) const
    {
        bool fits = true;
        for (const std::string &r : refusals_) {
            fits = false;
            printf("%s\n", r.c_str());
            QEL_LOG(i_tag, "%s\n", r.c_str());
        }
        for (const fs_use &f : fs_) {
            if (f.room < 0 || f.peak <= f.room) {
                continue;
            }
            fits = false;
            printf("not enough room on %s: the update needs %lld bytes there, %lld are free\n",
                   f.mount, static_cast<long long>(f.peak), static_cast<long long>(f.room));
            QEL_LOG(i_tag,
                    "not enough room on %s: the update needs %lld bytes there, %lld are free\n",
                    f.mount, static_cast<long long>(f.peak), static_cast<long long>(f.room));
        }
        if (!fits && begun) {
            printf("an earlier run began this update: it goes on\n");
            QEL_LOG(i_tag, "an earlier run began this update: it goes on\n");
            return true;
        }
        return fits;
    }

private:
    const update_entry *list_;
    std::deque<fs_use> fs_;  // a reference to one stays good as others are added
    std::vector<std::string> refusals_;
};

// Reads `len` bytes at `offset` of the open package.
bool read_at(FILE *package, uint64_t offset, uint8_t *buf, size_t len)
{
    return fseeko(package, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           fread(buf, 1, len, package) == len;
}

// The new size a patch at `offset` (`len` bytes, either patch format) announces, -1 when it has
// no readable header.
int64_t patch_new_size(FILE *package, uint64_t offset, uint64_t len)
{
    uint8_t header[32] = {};
    if (len < sizeof header || !read_at(package, offset, header, sizeof header)) {
        return -1;
    }
    return dwo_patch_announced_size(header, sizeof header);
}

// The size a gzip entry expands to, from its trailer (modulo 4 GiB, as gzip keeps it).
int64_t gzip_new_size(FILE *package, const file_info &e)
{
    uint8_t trailer[4] = {};
    if (e.size < 18 || !read_at(package, static_cast<uint64_t>(e.offset) + e.size - 4, trailer, 4)) {
        return -1;
    }
    return le32_get(trailer);
}

// The size of the regular file a record replaces (a final link followed, as the write path
// does), -1 when there is none.
int64_t live_size(const char *device_path)
{
    struct stat st {};
    const std::string real = dwo_write_target(device_path);
    return stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size)
                                                               : -1;
}

// The records of a root file system entry, in their order: each new file in /dev/shm (the
// scratch files stay there from one record to the next, each record truncating the ones it
// uses, until the entry ends) and in place of its live file; a deleted file gives its bytes
// back unless another name keeps them.
void plan_rootfs(room_plan &plan, FILE *package, const file_info &e)
{
    fs_use &shm = plan.of(kShm);
    int64_t shm_patch = 0, shm_old = 0, shm_new = 0;
    auto set_slot = [&](int64_t &slot, int64_t bytes) {
        plan.change(shm, bytes - slot);
        slot = bytes;
    };
    const uint64_t end = static_cast<uint64_t>(e.offset) + e.size;
    uint64_t pos = e.offset;
    for (uint32_t n = 0; n < e.file_count && end - pos >= FILE_HEAD_SIZE; ++n) {
        uint8_t raw[FILE_HEAD_SIZE];
        if (!read_at(package, pos, raw, sizeof raw)) {
            break;
        }
        file_head h{};
        file_head_decode(raw, &h);
        pos += FILE_HEAD_SIZE;
        const uint64_t data_at = pos;
        const dwo_record_kind *kind = dwo_record_kind_find(h.operate);
        if (kind == nullptr) {
            continue;  // skipped by its header alone
        }
        if (kind->carries_data) {
            if (h.data_len > end - pos) {
                break;  // the applier refuses the record; nothing after it is written
            }
            pos += h.data_len;
        }
        if (bounded_strlen(h.name, FILE_HEAD_NAME_LEN) == FILE_HEAD_NAME_LEN || h.name[0] != '/') {
            continue;
        }
        const dwo_record_room need = kind->room(h);
        if (need == dwo_record_room::whole_file) {
            set_slot(shm_new, 0);
            set_slot(shm_new, h.data_len);
            plan.replace(h.name, h.data_len, live_size(h.name), false);
        } else if (need == dwo_record_room::patched_file) {
            const int64_t made = patch_new_size(package, data_at, h.data_len);
            const int64_t old_size = live_size(h.name);
            set_slot(shm_new, 0);
            set_slot(shm_patch, h.data_len);
            set_slot(shm_old, old_size > 0 ? old_size : 0);
            if (made >= 0) {
                set_slot(shm_new, made);
                plan.replace(h.name, made, old_size, false);
            }
        } else if (need == dwo_record_room::rebuilt_file) {
            // The old file and both contents beside the patch, then the rebuilt file.
            uint8_t fixed[DWO_DEFLATE_CHOICES_FIXED_SIZE];
            uint64_t old_raw = 0, new_raw = 0, new_size = 0, choices = 0;
            const size_t n = std::min<size_t>(sizeof fixed, h.data_len);
            if (h.data_len < DWO_DEFLATE_FIXED_SIZE || !read_at(package, data_at, fixed, n) ||
                !dwo_deflate_sizes(fixed, n, &old_raw, &new_raw, &new_size, &choices)) {
                continue;  // the applier refuses the record
            }
            // The second form's two descriptions sit beside the contents.
            old_raw += choices;
            const int64_t old_size = live_size(h.name);
            const int64_t made = static_cast<int64_t>(new_size);
            set_slot(shm_new, 0);
            set_slot(shm_patch, h.data_len);
            set_slot(shm_old, (old_size > 0 ? old_size : 0) + static_cast<int64_t>(old_raw + new_raw));
            set_slot(shm_new, made);
            plan.replace(h.name, made, old_size, false);
        } else if (need == dwo_record_room::frees_file) {
            struct stat st {};
            if (lstat(plat_path_nofollow(h.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_nlink == 1) {
                plan.change(plan.of(mount_of(h.name)), -static_cast<int64_t>(st.st_size));
            }
        }
    }
    // The entry ends by emptying /dev/shm.
    set_slot(shm_patch, 0);
    set_slot(shm_old, 0);
    set_slot(shm_new, 0);
}

}  // namespace

bool dwo_update_room_check(const update_entry *i_list, const char *i_tag, bool i_skip_updated)
{
    unique_file package(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    if (!package) {
        return true;  // the update itself reports the package it cannot read
    }
    room_plan plan(i_list);
    // The log lines of the update's runs, in /cache with the update's work files: verify
    // counts both logs once, with the system update that runs last.
    const int64_t logs = i_skip_updated ? 1 : i_list == system_update_list ? 2 : 0;
    plan.change(plan.of(kCache), logs * kLogReserve);
    // The recovery request that update_recoveryfs writes, and that update_system clears, in a
    // file of its own on /mnt/imagefs: a new file takes a block of its file system.
    if ((i_list == system_update_list || i_list == recoveryfs_update_list) &&
        access(plat_path(fota_flag_path).c_str(), F_OK) != 0) {
        plan.change(plan.of(DWO_FOTA_IMAGE_FS), kFlagFileRoom);
    }
    for (const update_entry *u = i_list; u != nullptr && u->part_name != nullptr; ++u) {
        file_info e{};
        if (dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, u->part_name, &e) <= 0 ||
            (i_skip_updated && qel_dua_partition_done(u->part_name))) {
            continue;
        }
        // An update command does not count an entry the device already holds (a run cut after
        // the entry was finished): nothing is written for it.
        if (std::string why; i_skip_updated && dwo_integrity_entry_state(u->part_name, &why) ==
                                                   dwo_entry_state::after) {
            continue;
        }
        if (dwo_partition_is(u->part_name, dwo_part_kind::rootfs)) {
            plan_rootfs(plan, package.get(), e);
        } else if (const image_file_entry *img = image_file_find(u->part_name)) {
            // Backup copy, patch and new image in /cache (what an interrupted run left there
            // counts as room, see of()); the new image then replaces the live one, in place
            // from that backup copy where only in place fits, unless the next boot may start it
            // while it is written.
            const int64_t live = size_or_zero(img->live_file);
            const int64_t made = patch_new_size(package.get(), e.offset, e.size);
            if (made >= 0) {
                const bool boot_image = i_skip_updated ? dwo_boot_may_start(u->part_name)
                                                       : i_list == system_update_list &&
                                                             img->boot == dwo_part_boot::recovery;
                plan.hold(plan.of(kCache), live + e.size + made);
                plan.replace(img->live_file, made, live, true, boot_image);
            }
        } else if (const char *dest = override_target_find(u->part_name)) {
            // The gzip entry and the image it expands to in /dev/shm, then the image in place
            // of the old one.
            const int64_t made = gzip_new_size(package.get(), e);
            if (made >= 0) {
                plan.hold(plan.of(kShm), e.size + made);
                plan.replace(dest, made, live_size(dest), false);
            }
        } else if (dwo_partition_is(u->part_name, dwo_part_kind::uboot)) {
            // The patch and the new boot loader in /dev/shm; the partition is written in place.
            const int64_t made = patch_new_size(package.get(), e.offset, e.size);
            if (made >= 0) {
                plan.hold(plan.of(kShm), e.size + made);
            }
        } else if (dwo_partition_is(u->part_name, dwo_part_kind::recovery) && e.size > 0) {
            plan.replace(DWO_FOTA_RECOVERY_PROGRAM, e.size, live_size(DWO_FOTA_RECOVERY_PROGRAM),
                         false);
        }
    }
    const bool fits = plan.report(i_tag, i_skip_updated && dwo_update_begun(i_list));
    if (i_skip_updated) {
        // This run's log may hold its reserve and what the update leaves beyond it, less the
        // block slack, never more; a resumed run short of room keeps its log to the blocks it
        // holds: it logs less rather than fail its update. The recovery commands' log stays
        // while update_system runs, so it keeps to its reserve.
        if (int64_t spare = 0; plan.spare(kCache, &spare)) {
            const int64_t mine = spare >= 0 ? spare + kLogReserve - kBlockSlack : 0;
            qel_log_limit(i_list == system_update_list ? mine : std::min(mine, kLogReserve));
        }
    }
    return fits;
}
