// Work files of an update and what a cut leaves of them.
#include "dwo_fota_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dwo_fota_image.h"
#include "dwo_partitions.h"
#include "dwo_fota_override.h"
#include "dwo_fota_progress.h"
#include "dwo_work_dir.h"
#include "dwo_write_path.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"

namespace {

constexpr const char *kPatchFile = QEL_DUA_WORK_DIR "patch";
constexpr const char *kTmp = ".dwo-tmp";
constexpr const char *kPart = ".part";

// The files replaced whole by a temporary beside them.
const char *const kStateFiles[] = {
    QEL_DUA_UPDATE_STATUS_FILE, QEL_DUA_BACKUP_INFO_FILE,    QEL_DUA_UPDATED_FLAG_FILE,
    QEL_DUA_ROOTFS_INFO_FILE,   QEL_DUA_FOTA_FLAG_SCRIPT_FILE, QEL_DUA_FOTA_FLAG_FILE,
    DWO_FOTA_PROGRESS_FILE,     DWO_INPLACE_JOURNAL_FILE,    QEL_DUA_FINISHED_FILE,
};

void add_with_forms(std::vector<std::string> *out, const char *device_path,
                    std::initializer_list<const char *> suffixes)
{
    for (const char *s : suffixes) {
        out->push_back(std::string(device_path) + s);
    }
}

// The work files of one entry; with i_with_backup its backup copy too.
void entry_files(const char *part_name, bool with_backup, std::vector<std::string> *out)
{
    if (const image_file_entry *img = image_file_find(part_name)) {
        add_with_forms(out, img->new_file, {"", kPart});
        add_with_forms(out, img->live_file, {kTmp});
        out->push_back(kPatchFile);
        if (with_backup) {
            out->push_back(img->backup_file);
        }
    } else if (const char *dest = override_target_find(part_name)) {
        add_with_forms(out, dest, {kTmp});
    } else if (dwo_partition_is(part_name, dwo_part_kind::recovery)) {
        add_with_forms(out, DWO_FOTA_RECOVERY_PROGRAM, {kTmp});
    }
}

// Files of the work folder are looked at and removed through its handle, never through a link.
bool exists(const char *device_path)
{
    const std::string name = dwo_work_name(device_path);
    if (!name.empty()) {
        return dwo_work_exists(name.c_str());
    }
    struct stat st {};
    return lstat(plat_path_nofollow(device_path).c_str(), &st) == 0;
}

void remove_file(const char *device_path)
{
    const std::string name = dwo_work_name(device_path);
    if (!name.empty()) {
        (void)dwo_work_unlink(name.c_str());
    } else {
        dwo_remove_partial(device_path);
    }
}

// The partition the backup record says was cut in the middle of its update, or "".
std::string interrupted_partition()
{
    if (!exists(QEL_DUA_BACKUP_INFO_FILE)) {
        return std::string();  // read quietly: no record is the normal case
    }
    dwo_backup_record record{};
    (void)dwo_get_backup_status(&record);
    if (record.status != 0) {
        return std::string();
    }
    return std::string(record.name, bounded_strlen(record.name, sizeof record.name));
}

std::vector<std::string> list_files(const update_entry *list, bool with_kept_backup)
{
    std::vector<std::string> files;
    const std::string interrupted = interrupted_partition();
    for (const update_entry *e = list; e != nullptr && e->part_name != nullptr; ++e) {
        entry_files(e->part_name, with_kept_backup || interrupted != e->part_name, &files);
    }
    return files;
}

// Only what is there is removed: no call at all for a file that is not.
void remove_files(const std::vector<std::string> &files)
{
    for (const std::string &f : files) {
        if (exists(f.c_str())) {
            remove_file(f.c_str());
        }
    }
}

// A regular file's size (not following a final link), 0 for anything else.
int64_t file_bytes(const std::string &device_path)
{
    struct stat st {};
    const std::string name = dwo_work_name(device_path.c_str());
    const int dir = name.empty() ? -1 : dwo_work_dir_fd();
    const bool found =
        name.empty() ? lstat(plat_path_nofollow(device_path.c_str()).c_str(), &st) == 0
                     : dir >= 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return found && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool below(const std::string &path, const char *mount)
{
    const size_t n = strlen(mount);
    return path.compare(0, n, mount) == 0 && (path.size() == n || path[n] == '/');
}

}  // namespace

void dwo_remove_state_temps()
{
    std::vector<std::string> temps;
    for (const char *f : kStateFiles) {
        temps.push_back(std::string(f) + kTmp);
    }
    remove_files(temps);
}

void dwo_remove_list_leftovers(const update_entry *i_list) { remove_files(list_files(i_list, false)); }

void dwo_remove_entry_work_files(const char *i_part_name)
{
    std::vector<std::string> files;
    entry_files(i_part_name, true, &files);
    remove_files(files);
}

int64_t dwo_leftover_bytes(const update_entry *i_list, const char *i_mount)
{
    std::vector<std::string> files = list_files(i_list, true);
    for (const char *f : kStateFiles) {
        files.push_back(std::string(f) + kTmp);
    }
    // A file an earlier run was writing in place is restored from this copy, which then goes.
    files.push_back(DWO_INPLACE_BACKUP_FILE);
    int64_t total = 0;
    std::vector<std::string> seen;
    for (const std::string &f : files) {
        bool again = false;
        for (const std::string &s : seen) {
            again = again || s == f;
        }
        if (!again && below(f, i_mount)) {
            seen.push_back(f);
            // In whole blocks: what removing or replacing the file gives back.
            total += plat_in_blocks(file_bytes(f));
        }
    }
    return total;
}

bool dwo_update_begun(const update_entry *i_list)
{
    const std::string interrupted = interrupted_partition();
    for (const update_entry *e = i_list; e != nullptr && e->part_name != nullptr; ++e) {
        if (qel_dua_partition_done(e->part_name) || interrupted == e->part_name) {
            return true;
        }
    }
    return (i_list == system_update_list && exists(QEL_DUA_ROOTFS_INFO_FILE)) ||
           exists(DWO_INPLACE_JOURNAL_FILE);
}

bool dwo_boot_selects_recovery()
{
    char request[32] = {};
    if (unique_file f{qel_fopen(fota_flag_path, "rb")}) {
        const size_t got = fread(request, 1, sizeof request, f.get());
        if (got >= 13 && memcmp(request, "FOTA-RECOVERY", 13) == 0) {
            return true;
        }
    }
    uint8_t flag[QEL_DUA_BOOT_MODE_OFFSET + 1] = {};
    unique_file f{qel_fopen(QEL_DUA_UPDATED_FLAG_FILE, "rb")};
    return f && fread(flag, 1, sizeof flag, f.get()) == sizeof flag &&
           flag[QEL_DUA_BOOT_MODE_OFFSET] == RECOVERY_SYSTEM;
}

bool dwo_boot_may_start(const char *i_part_name)
{
    const dwo_partition *p = dwo_partition_find(i_part_name);
    if (p == nullptr || p->boot == dwo_part_boot::none) {
        return false;
    }
    return dwo_boot_selects_recovery() == (p->boot == dwo_part_boot::recovery);
}
