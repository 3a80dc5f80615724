// File-level delta of a mounted file system: a run of file_head records, each patching, writing,
// deleting or creating one file or directory, with checksums on every file that is written.
#include "dwo_fota_rootfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_deflate.h"
#include "dwo_fota_deflate_choices.h"
#include "dwo_fota_integrity.h"
#include "dwo_fota_record_kinds.h"
#include "dwo_fota_image.h"
#include "dwo_fota_room.h"
#include "dwo_fota_rootfs_links.h"
#include "dwo_scratch.h"
#include "dwo_write_path.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_update_rootfs";
constexpr size_t kPathLen = 128;
constexpr size_t kChecksumBuffer = 64 * 1024;

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using unique_buf = std::unique_ptr<uint8_t, free_deleter>;


// Runs a command whose arguments may come from a record. It succeeds only when the command ran
// and exited with status 0: a copy onto a full file system or a mkdir below a read-only
// directory must fail the record, or a broken file system would be reported as updated.
bool run_ok(const std::vector<std::string> &argv)
{
    int status = -1;
    return plat_run(argv, &status) == 0 && status == 0;
}

// Writes `len` bytes to a new temporary file, durably. The messages are the caller's.
enum class write_result { ok, open_failed, write_failed, fileno_failed };

// `added_name` is the record's name for the add flow, which reports the open and an empty file.
write_result write_temp(const char *path, const uint8_t *data, uint32_t len, const char *added_name)
{
    FILE *f = qel_fopen(path, "wb");
    if (f == nullptr) {
        return write_result::open_failed;
    }
    if (added_name != nullptr) {
        QEL_LOG(kTag, "fopen new_file success\n");
        if (len == 0) {
            printf("new file %s size is 0\n", added_name);
            QEL_LOG(kTag, "new file %s size is 0\n", added_name);
        }
    }
    if (len > 0 && (fwrite(data, 1, len, f) != len || fflush(f) != 0)) {
        fclose(f);
        return write_result::write_failed;
    }
    int fd = fileno(f);
    if (fd < 0) {
        fclose(f);
        return write_result::fileno_failed;
    }
    bool synced = fsync(fd) == 0;
    bool closed = fclose(f) == 0;
    return synced && closed ? write_result::ok : write_result::write_failed;
}

// Reports a failed write_temp as the record operations do. -1 always.
int report_write(write_result r, int line)
{
    switch (r) {
        case write_result::open_failed:
            QEL_LOG(kTag, "fopen my patch file error!\n");
            break;
        case write_result::write_failed:
            QEL_LOG(kTag, "fwrite patch file error!\n");
            break;
        case write_result::fileno_failed:
            printf("%s<%d>, fileno error\n", kTag, line);
            break;
        case write_result::ok:
            break;
    }
    return -1;
}

// Checks the checksum of a temporary file. `log_too` also logs the two failure texts.
bool checksum_matches(const char *path, uint32_t want, bool log_too)
{
    uint32_t got = 0;
    if (calc_file_checksum(path, &got) != 0) {
        printf("check %s error\n", path);
        if (log_too) {
            QEL_LOG(kTag, "check %s error\n", path);
        }
        return false;
    }
    if (got != want) {
        printf("%s checks are not equal\n", path);
        if (log_too) {
            QEL_LOG(kTag, "%s checks are not equal\n", path);
        }
        return false;
    }
    return true;
}

// An added file of `size` bytes must fit both its scratch copy in /dev/shm and the file system
// of the live file it replaces (beside it, or in place of an old file of that name), before
// anything is written for it.
bool new_file_fits(const char *name, const char *tmp, int64_t size)
{
    const dwo_write_plan plan = dwo_plan_write(name, size);
    if (plan.place == dwo_place::no_room) {
        // The most it could take: its file system's room, plus the old file written over.
        const int64_t most = plan.old_size > 0 ? plan.room + plan.old_size : plan.room;
        if (size <= most) {
            // It would fit in place, but /cache cannot hold the backup that needs.
            printf("new file %s needs %lld bytes: %s: refused, nothing written\n", name,
                   static_cast<long long>(size), plan.why.c_str());
            QEL_LOG(kTag, "new file %s needs %lld bytes: %s: refused, nothing written\n", name,
                    static_cast<long long>(size), plan.why.c_str());
            return false;
        }
        return dwo_room_fits(kTag, "new file", size, name, most);
    }
    return dwo_room_fits(kTag, "new file", size, tmp, dwo_file_room(tmp));
}

std::string chmod_line(const std::vector<std::string> &argv_shown)
{
    std::string line;
    for (const std::string &a : argv_shown) {
        if (!line.empty()) {
            line += ' ';
        }
        line += a;
    }
    return line;
}

// --- Durable placement of a record's new file. ---

// fsync of a folder and of the folder above it, so that a folder just made survives a cut.
// The device's root folder has no folder above it that the agent may touch (in the simulated
// build that would be a host folder outside the device).
void sync_dir_and_parent(const std::string &dir_real)
{
    auto trimmed = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') {
            p.pop_back();
        }
        return p;
    };
    const std::string d = trimmed(dir_real);
    (void)qel_sync_parent_dir((d + "/.").c_str());
    if (d != trimmed(plat_path("/"))) {
        (void)qel_sync_parent_dir(d.c_str());
    }
}

}  // namespace

int dwo_fd_checksum(int fd, uint32_t *o_checksum)
{
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return -1;
    }
    std::vector<uint8_t> buf(kChecksumBuffer);
    uint32_t sum = 0;
    for (;;) {
        const ssize_t got = read_full(fd, buf.data(), buf.size());
        if (got < 0) {
            return -1;
        }
        sum -= calc_buffer_checksum(buf.data(), static_cast<size_t>(got));
        if (static_cast<size_t>(got) < buf.size()) {
            break;
        }
    }
    *o_checksum = 0u - sum;
    return 0;
}

namespace {

// Puts the checked new content (src_real, in /dev/shm) in place of the file at the record's
// name through the write path: beside the target and renamed over it (a cut leaves the old file
// or the new one, a running program is replaced, other hard links keep the old content), or in
// place from a backup where only that fits. The owner and group of the old file are kept; a
// final link at the name is followed, its target written.
dwo_write_result install_new_file(const std::string &src_real, const char *name,
                                  const char *mode_text, uint32_t want_checksum,
                                  bool *o_changed, std::string *o_why)
{
    // The scratch file was checked by its name: the bytes that take the live name are read
    // from one open file and checked again first, so a file put in its place is never written.
    *o_changed = false;
    unique_fd checked(open(src_real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    uint32_t got = 0;
    if (checked.fd < 0 || dwo_fd_checksum(checked.fd, &got) != 0) {
        *o_why = std::string("cannot read ") + src_real + ": " + strerror(errno);
        return dwo_write_result::failed;
    }
    if (got != want_checksum) {
        *o_changed = true;
        *o_why = src_real + " changed after its check";
        return dwo_write_result::failed;
    }
    dwo_write_source src;
    src.fd = checked.fd;
    src.expect_checksum_set = true;
    src.expect_checksum = want_checksum;
    dwo_write_options opts;
    mode_t mode = 0;
    if (dwo_rootfs_parse_mode(mode_text, &mode)) {
        opts.mode = static_cast<int>(mode);
    } else {
        opts.mode_text = mode_text;
    }
    return dwo_write_file(name, src, opts, o_why);
}

// install_new_file with the record operations' messages. 0 or -1.
int install_reported(const std::string &src_real, const char *name, const char *mode_text,
                     const char *chmod_failed_text, uint32_t want_checksum)
{
    std::string why;
    bool changed = false;
    switch (install_new_file(src_real, name, mode_text, want_checksum, &changed, &why)) {
        case dwo_write_result::ok:
            return 0;
        case dwo_write_result::failed:
            if (changed) {
                printf("%s, %s is left as it is\n", why.c_str(), name);
                QEL_LOG(kTag, "%s, nothing written\n", why.c_str());
            }
            QEL_LOG(kTag, "cp new file error!\n");
            break;
        case dwo_write_result::mode_failed:
            QEL_LOG(kTag, "%s", chmod_failed_text);
            break;
    }
    printf("%s: %s\n", name, why.c_str());
    QEL_LOG(kTag, "%s: %s\n", name, why.c_str());
    return -1;
}

int add_flow(const dwo_record &r, bool from_modify)
{
    const file_head &h = r.head;
    const std::string name_real = plat_path(h.name);
    if (from_modify) {
        puts("add_flow handle this time");
        QEL_LOG(kTag, "add_flow handle this time\n");
    }
    char new_tmp[kPathLen];
    make_shm_temp_file(r.part_name, 1, new_tmp);
    if (!new_file_fits(h.name, new_tmp, h.data_len)) {
        return -1;
    }
    write_result wr = write_temp(new_tmp, r.data, h.data_len, h.name);
    if (wr != write_result::ok) {
        return report_write(wr, __LINE__);
    }

    // The directory is the name up to and including its last "/"; names are absolute, so
    // there always is one.
    std::string dir(h.name, strrchr(h.name, '/') + 1);
    QEL_LOG(kTag, "file dir %s\n", dir.c_str());
    const std::string dir_real = plat_path(dir.c_str());
    struct stat st;
    if (stat(dir_real.c_str(), &st) != 0) {
        if (!run_ok({"mkdir", "-p", "--", dir_real})) {
            QEL_LOG(kTag, "mkdir error!\n");
            return -1;
        }
        sync_dir_and_parent(dir_real);
        QEL_LOG(kTag, "mkdir success!\n");
    }
    if (!checksum_matches(new_tmp, h.new_checksum, false)) {
        return -1;
    }
    QEL_LOG(kTag, "chmod sys_cmd %s\n", chmod_line({"chmod", "--", h.mode, h.name}).c_str());
    return install_reported(plat_path(new_tmp), h.name, h.mode, "chmod error!\n",
                            h.new_checksum);
}

// The most the new file of a modify record may take: it is built in the scratch space and then
// replaces the old file in its folder. No bound when neither room is known.
int64_t record_room(const file_head &h)
{
    const std::string name(h.name, bounded_strlen(h.name, FILE_HEAD_NAME_LEN));
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos || slash == 0 ? "/" : name.substr(0, slash);
    int64_t in_place = plat_fs_room(dir.c_str());
    if (in_place >= 0) {
        in_place += h.old_size;
    }
    const int64_t bound = plat_room_min(plat_fs_room("/dev/shm"), in_place);
    return bound < 0 ? DWO_PATCH_NO_BOUND : bound;
}

// Applied already (a repeated or resumed run): the new content is not built again; only a mode
// that differs is set, by writing the same content (copied to old_tmp) with it. True with the
// result in *o_rc when that is so.
bool settled_already(const file_head &h, const std::string &name_real, const char *old_tmp,
                     int *o_rc)
{
    if (dwo_record_state_of(h) != dwo_record_state::after) {
        return false;
    }
    struct stat st;
    mode_t want = 0;
    if (stat(name_real.c_str(), &st) == 0 && dwo_rootfs_parse_mode(h.mode, &want) &&
        (st.st_mode & 07777) == want) {
        printf("%s already holds its new content and mode, nothing to do\n", h.name);
        QEL_LOG(kTag, "%s already holds its new content and mode, nothing to do\n", h.name);
        *o_rc = 0;
        return true;
    }
    printf("%s already holds its new content, its mode is set\n", h.name);
    QEL_LOG(kTag, "%s already holds its new content, its mode is set\n", h.name);
    *o_rc = install_reported(plat_path(old_tmp), h.name, h.mode, "file chmod error!\n",
                             h.new_checksum);
    return true;
}

// The scratch files of a record that patches its old file: the new file, the patch, the copy of
// the old file.
struct patch_stage {
    char new_tmp[kPathLen];
    char patch_tmp[kPathLen];
    char old_tmp[kPathLen];
};

// Stages a record that patches its old file: the scratch names, the patch (patch_len bytes at
// patch) written to /dev/shm, the old file copied in process (no scratch name is handed to
// another program). A record applied already is settled here (settled_already), and the old
// copy's checksum is checked. True when the patch is to be applied; false with the record's
// result in *o_rc otherwise (after its message).
bool stage_patch(const dwo_record &r, const uint8_t *patch, uint32_t patch_len, patch_stage *o,
                 int *o_rc)
{
    const file_head &h = r.head;
    *o_rc = -1;
    make_shm_temp_file(r.part_name, 1, o->new_tmp);
    make_shm_temp_file(r.part_name, -1, o->patch_tmp);
    const write_result wr = write_temp(o->patch_tmp, patch, patch_len, nullptr);
    if (wr != write_result::ok) {
        *o_rc = report_write(wr, __LINE__);
        return false;
    }
    make_shm_temp_file(r.part_name, 0, o->old_tmp);
    if (copy_file(h.name, o->old_tmp) != 0) {
        QEL_LOG(kTag, "touch old file error!\n");
        return false;
    }
    if (settled_already(h, plat_path(h.name), o->old_tmp, o_rc)) {
        return false;
    }
    return checksum_matches(o->old_tmp, h.old_checksum, true);
}

int modify_flow(const dwo_record &r)
{
    const file_head &h = r.head;
    if (dwo_record_modify_is_add(h)) {
        printf("old file size is 0, goto add flow!");
        QEL_LOG(kTag, "old file size is 0, goto add flow!");
        return add_flow(r, true);
    }
    patch_stage s;
    if (int rc = 0; !stage_patch(r, r.data, h.data_len, &s, &rc)) {
        return rc;
    }
    QEL_LOG(kTag, "\napply patch start!\n");
    if (dwo_fota_applypatch_bounded(s.old_tmp, s.new_tmp, s.patch_tmp, record_room(h)) == -1) {
        QEL_LOG(kTag, "apply patch error!\n");
        return -1;
    }
    QEL_LOG(kTag, "apply patch success!\n");
    if (!checksum_matches(s.new_tmp, h.new_checksum, false)) {
        return -1;
    }
    return install_reported(plat_path(s.new_tmp), h.name, h.mode, "file chmod error!\n",
                            h.new_checksum);
}

// Opens a scratch file of /dev/shm (made afresh by make_shm_temp_file) without following a link.
int open_scratch(const char *path, int flags)
{
    return open(plat_path(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// A deflate record fails as a whole with one reason; nothing has been moved then.
int deflate_refused(const file_head &h, const std::string &why)
{
    printf("%s: %s: refused, nothing written\n", h.name, why.c_str());
    QEL_LOG(kTag, "%s: %s: refused, nothing written\n", h.name, why.c_str());
    return -1;
}

// A compressed file carried as its content: the old file is checked and decompressed, patched
// to the new content, and the new file rebuilt from it byte for byte; it takes the live name
// only after its SHA-256 (the record's), size and file checksum are the new file's.
int deflate_flow(const dwo_record &r)
{
    const file_head &h = r.head;
    dwo_deflate_desc d;
    size_t patch_at = 0;
    std::string why;
    if (dwo_deflate_desc_decode(r.data, h.data_len, &d, &patch_at, &why) != 0) {
        return deflate_refused(h, why);
    }
    QEL_LOG(kTag, "rebuilt from its content: %s\n", dwo_deflate_desc_label(d).c_str());
    patch_stage s;
    const uint32_t patch_len = static_cast<uint32_t>(h.data_len - patch_at);
    if (int rc = 0; !stage_patch(r, r.data + patch_at, patch_len, &s, &rc)) {
        return rc;
    }
    // The decompressed contents beside them.
    char old_raw[kPathLen];
    char new_raw[kPathLen];
    make_shm_temp_file(r.part_name, 2, old_raw);
    make_shm_temp_file(r.part_name, 3, new_raw);
    // The two contents and the rebuilt file sit in /dev/shm beside the old copy and the patch.
    const int64_t shm_room = dwo_file_room(s.new_tmp);
    if (!dwo_room_fits(kTag, "old content", static_cast<int64_t>(d.old_raw_size), old_raw,
                       shm_room) ||
        !dwo_room_fits(kTag, "new content", static_cast<int64_t>(d.new_raw_size), new_raw,
                       shm_room < 0 ? shm_room
                                    : shm_room - static_cast<int64_t>(d.old_raw_size)) ||
        !new_file_fits(h.name, s.new_tmp, static_cast<int64_t>(d.new_size))) {
        return -1;
    }
    const bool choices = d.form == DWO_DEFLATE_CHOICES;
    char old_ch[kPathLen];
    char new_ch[kPathLen];
    char ch_patch[kPathLen];
    if (choices) {
        make_shm_temp_file(r.part_name, 4, old_ch);
        make_shm_temp_file(r.part_name, 5, new_ch);
        make_shm_temp_file(r.part_name, 6, ch_patch);
        const int64_t left = shm_room < 0 ? shm_room
                                          : shm_room - static_cast<int64_t>(d.old_raw_size +
                                                                            d.new_raw_size);
        if (!dwo_room_fits(kTag, "descriptions",
                           static_cast<int64_t>(d.old_choices_size + d.new_choices_size), old_ch,
                           left)) {
            return -1;
        }
        const write_result wr = write_temp(ch_patch, r.data + d.choices_patch_at,
                                           static_cast<uint32_t>(d.choices_patch_len), nullptr);
        if (wr != write_result::ok) {
            return report_write(wr, __LINE__);
        }
    }
    {
        unique_fd in(open_scratch(s.old_tmp, O_RDONLY));
        unique_fd out(open_scratch(old_raw, O_WRONLY | O_TRUNC));
        unique_fd ch_out(choices ? open_scratch(old_ch, O_WRONLY | O_TRUNC) : -1);
        if (in.fd < 0 || out.fd < 0 || (choices && ch_out.fd < 0)) {
            return deflate_refused(h, std::string("scratch file: ") + strerror(errno));
        }
        if (choices ? dwo_deflate_split_fd(in.fd, out.fd, ch_out.fd, d.old_raw_size,
                                           d.old_choices_size, &why) != 0
                    : dwo_deflate_inflate_fd(in.fd, out.fd, d.old_raw_size, &why) != 0) {
            return deflate_refused(h, why);
        }
    }
    if (choices && dwo_fota_applypatch_bounded(old_ch, new_ch, ch_patch,
                                               static_cast<int64_t>(d.new_choices_size)) == -1) {
        QEL_LOG(kTag, "apply patch error!\n");
        return deflate_refused(h, "the description's patch does not apply");
    }
    QEL_LOG(kTag, "\napply patch start!\n");
    if (dwo_fota_applypatch_bounded(old_raw, new_raw, s.patch_tmp,
                                    static_cast<int64_t>(d.new_raw_size)) == -1) {
        QEL_LOG(kTag, "apply patch error!\n");
        return -1;
    }
    QEL_LOG(kTag, "apply patch success!\n");
    {
        unique_fd in(open_scratch(new_raw, O_RDONLY));
        unique_fd out(open_scratch(s.new_tmp, O_WRONLY | O_TRUNC));
        unique_fd ch_in(choices ? open_scratch(new_ch, O_RDONLY) : -1);
        if (in.fd < 0 || out.fd < 0 || (choices && ch_in.fd < 0)) {
            return deflate_refused(h, std::string("scratch file: ") + strerror(errno));
        }
        if (choices ? dwo_deflate_choices_rebuild_fd(d, in.fd, ch_in.fd, out.fd, &why) != 0
                    : dwo_deflate_rebuild_fd(d, in.fd, out.fd, &why) != 0) {
            return deflate_refused(h, why);
        }
        if (fsync(out.fd) != 0) {
            return deflate_refused(h, std::string("the rebuilt file cannot be synced: ") +
                                          strerror(errno));
        }
    }
    if (!checksum_matches(s.new_tmp, h.new_checksum, false)) {
        return -1;
    }
    return install_reported(plat_path(s.new_tmp), h.name, h.mode, "file chmod error!\n",
                            h.new_checksum);
}

// rm's own status is not used (a name already gone is the normal case); the name must be gone
// afterwards. A link is removed itself, never what it points at.
int remove_entry(const file_head &h, bool folder)
{
    const char *failed = folder ? "rm dir error!\n" : "rm file error!\n";
    const std::string gone = plat_path_nofollow(h.name);
    std::vector<std::string> argv = {"rm", "-f"};
    if (folder) {
        argv.push_back("-r");
    }
    argv.push_back("--");
    argv.push_back(gone);
    if (plat_run(argv) != 0) {
        QEL_LOG(kTag, "%s", failed);
        return -1;
    }
    struct stat st;
    if (lstat(gone.c_str(), &st) == 0 || errno != ENOENT) {
        printf("%s is still there after rm: not deleted\n", h.name);
        QEL_LOG(kTag, "%s", failed);
        QEL_LOG(kTag, "%s is still there after rm: not deleted\n", h.name);
        return -1;
    }
    (void)qel_sync_parent_dir(plat_path(h.name).c_str());
    return 0;
}

// Reports a record that cannot be taken from the entry data. -1 always.
int refuse_record(uint32_t number, const char *why)
{
    printf("file_head<%u> %s\n", number, why);
    QEL_LOG(kTag, "file_head<%u> %s\n", number, why);
    return -1;
}

}  // namespace

int dwo_apply_modify(const dwo_record &r) { return modify_flow(r); }

int dwo_apply_add(const dwo_record &r) { return add_flow(r, false); }

int dwo_apply_deflate(const dwo_record &r) { return deflate_flow(r); }

int dwo_apply_delete(const dwo_record &r) { return remove_entry(r.head, false); }

int dwo_apply_delete_dir(const dwo_record &r) { return remove_entry(r.head, true); }

namespace {

// A folder record acts on the folder at its name itself: a final link there is never followed
// (a link /data/y -> .. would otherwise hand the device's root folder to the record).
bool is_real_folder(const file_head &h, const std::string &name_real)
{
    struct stat st {};
    if (lstat(name_real.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return true;  // a missing folder is made by mkdir, which never follows a final link
    }
    printf("%s is %s, not a folder: the folder record does not follow it, nothing written\n",
           h.name, S_ISLNK(st.st_mode) ? "a symbolic link" : "a file");
    QEL_LOG(kTag, "%s is %s, not a folder: the folder record does not follow it, nothing "
                  "written\n",
            h.name, S_ISLNK(st.st_mode) ? "a symbolic link" : "a file");
    return false;
}

}  // namespace

int dwo_apply_modify_dir(const dwo_record &r)
{
    const file_head &h = r.head;
    const std::string name_real = plat_path_nofollow(h.name);
    if (!is_real_folder(h, name_real)) {
        return -1;
    }
    if (!run_ok({"chmod", "--", h.mode, name_real})) {
        QEL_LOG(kTag, "dir chmod error!\n");
        return -1;
    }
    sync_dir_and_parent(name_real);
    return 0;
}

int dwo_apply_add_dir(const dwo_record &r)
{
    const file_head &h = r.head;
    const std::string name_real = plat_path_nofollow(h.name);
    if (!is_real_folder(h, name_real)) {
        return -1;
    }
    if (!run_ok({"mkdir", "-p", "--", name_real})) {
        QEL_LOG(kTag, "mkdir error!\n");
        return -1;
    }
    if (!is_real_folder(h, name_real) || !run_ok({"chmod", "--", h.mode, name_real})) {
        QEL_LOG(kTag, "dir chmod error!\n");
        return -1;
    }
    sync_dir_and_parent(name_real);
    return 0;
}

int dwo_rootfs_package_allowed(const char *i_package_path, const char *i_tag)
{
    file_info e{};
    if (dwo_get_partfile_info(i_package_path, dwo_partition_name(dwo_part_kind::rootfs), &e) <= 0) {
        return 0;  // no root file system entry (or the package checks report the package)
    }
    unique_file package(qel_fopen(i_package_path, "rb"));
    if (!package) {
        return 0;
    }
    const uint64_t end = static_cast<uint64_t>(e.offset) + static_cast<uint64_t>(e.size);
    uint64_t pos = static_cast<uint64_t>(e.offset);
    for (uint32_t number = 1; number <= e.file_count && end - pos >= FILE_HEAD_SIZE; ++number) {
        uint8_t raw[FILE_HEAD_SIZE];
        if (fseeko(package.get(), static_cast<off_t>(pos), SEEK_SET) != 0 ||
            fread(raw, 1, sizeof raw, package.get()) != sizeof raw) {
            return 0;
        }
        file_head h{};
        file_head_decode(raw, &h);
        pos += FILE_HEAD_SIZE;
        const dwo_record_kind *kind = dwo_record_kind_find(h.operate);
        if (kind != nullptr && kind->carries_data) {
            if (h.data_len > end - pos) {
                return 0;  // the applier refuses it before any field is used
            }
            pos += h.data_len;
        }
        if (bounded_strlen(h.name, FILE_HEAD_NAME_LEN) == FILE_HEAD_NAME_LEN ||
            bounded_strlen(h.mode, FILE_HEAD_MODE_LEN) == FILE_HEAD_MODE_LEN) {
            continue;
        }
        if (std::string why; kind != nullptr && !dwo_rootfs_name_safe(h, &why)) {
            printf("rootfs record %u (%s %s) refused: %s\n", number, kind->word, h.name,
                   why.c_str());
            QEL_LOG(i_tag, "rootfs record %u (%s %s) refused: %s\n", number, kind->word,
                    h.name, why.c_str());
            return -1;
        }
    }
    return 0;
}

void file_head_decode(const uint8_t in[FILE_HEAD_SIZE], file_head *out)
{
    memcpy(out->name, in, FILE_HEAD_NAME_LEN);
    out->data_len = le32_get(in + 256);
    out->reserved = le32_get(in + 260);
    out->old_size = le32_get(in + 264);
    out->operate = le32_get(in + 268);
    out->old_checksum = le32_get(in + 272);
    out->new_checksum = le32_get(in + 276);
    memcpy(out->mode, in + 280, FILE_HEAD_MODE_LEN);
}

int dwo_fota_update_rootfs(const char *i_part_name, const char *i_package_path,
                           int32_t i_data_offset, int32_t i_data_len, uint32_t i_file_count,
                           int i_mode)
{
    if (i_package_path == nullptr) {
        QEL_LOG(kTag, "dwo_fota_update_userdata input error!\n");
        return -1;
    }
    if (i_mode == 1) {
        QEL_LOG(kTag, "verify file. ignore\n");
        return 0;
    }
    if (i_part_name == nullptr) {
        i_part_name = "";
    }
    FILE *package = qel_fopen(i_package_path, "rb");
    if (package == nullptr) {
        QEL_LOG(kTag, "open delta file error: %s\n", strerror(errno));
        return -1;
    }
    QEL_LOG(kTag, "i_data_offset = %d i_data_len = %d\n", i_data_offset, i_data_len);
    if (fseek(package, static_cast<long>(i_data_offset), SEEK_SET) != 0) {
        QEL_LOG(kTag, "offset delta file error!\n");
        fclose(package);
        return -1;
    }
    // A negative length cannot be read; it is refused like a short read.
    const size_t len = i_data_len < 0 ? 0 : static_cast<size_t>(i_data_len);
    unique_buf entry(static_cast<uint8_t *>(malloc(len + 1)));
    if (i_data_len < 0 || entry == nullptr || fread(entry.get(), 1, len, package) != len) {
        QEL_LOG(kTag, "read patch len from delta file error!\n");
        fclose(package);
        return -1;
    }
    sync_and_close(package);
    // The records are applied from this one read of the entry, hashed as read: a change of the
    // package file during the run never reaches a record, and an entry that is not the signed
    // one writes nothing at all.
    if (dwo_integrity_check_bytes(kTag, i_part_name, entry.get(), len) != 0) {
        return -1;
    }

    // Every record is checked against the end of the entry data before any field is used.
    size_t pos = 0;
    for (uint32_t number = 1; number <= i_file_count && number != 0; ++number) {
        if (len - pos < FILE_HEAD_SIZE) {
            return refuse_record(number, "runs past the end of the entry data");
        }
        dwo_record r{};
        file_head_decode(entry.get() + pos, &r.head);
        r.part_name = i_part_name;
        pos += FILE_HEAD_SIZE;
        const file_head &h = r.head;
        if (bounded_strlen(h.name, FILE_HEAD_NAME_LEN) == FILE_HEAD_NAME_LEN) {
            return refuse_record(number, "name has no terminator");
        }
        if (bounded_strlen(h.mode, FILE_HEAD_MODE_LEN) == FILE_HEAD_MODE_LEN) {
            return refuse_record(number, "mode has no terminator");
        }
        // A relative name would act on whatever the current directory is; on the host build it
        // would also leave the simulated device.
        if (h.name[0] != '/') {
            return refuse_record(number, "name is not an absolute path");
        }
        if (std::string why; !dwo_rootfs_name_safe(h, &why) ||
                             !dwo_rootfs_resolved_allowed(h, &why)) {
            return refuse_record(number, why.c_str());
        }
        const dwo_record_kind *kind = dwo_record_kind_find(h.operate);
        if (kind != nullptr && kind->carries_data) {
            if (h.data_len > len - pos) {
                return refuse_record(number, "data runs past the end of the entry data");
            }
            r.data = entry.get() + pos;
            pos += h.data_len;
        }

        QEL_LOG(kTag, "file_head->name : %s\n", h.name);
        printf("\nfile_head->name : %s\n", h.name);
        if (kind != nullptr) {
            QEL_LOG(kTag, "file_head->operate : %s\n", kind->word);
            printf("file_head->operate : %s\n", kind->word);
        }
        // A code no kind has is skipped by its header alone.
        if (kind != nullptr && kind->apply(r) != 0) {
            return -1;
        }
        printf("*************update %s<%dth> success!*****************\n\n", h.name,
               static_cast<int>(number));
        QEL_LOG(kTag, "*************update %s<%dth> success!*****************\n\n", h.name,
                static_cast<int>(number));
    }

    puts("*************update rootfs success!*****************");
    puts("*************update rootfs success!*****************");
    puts("*************update rootfs success!*****************");
    // Every record above is durable (each rename and removal was followed by an fsync of its
    // folder), so removing the request now marks the root file system done; the removal is made
    // durable before the driver records the partition.
    const std::string request = plat_path_nofollow(QEL_DUA_ROOTFS_INFO_FILE);
    (void)unlink(request.c_str());
    (void)qel_sync_parent_dir(request.c_str());
    dwo_scratch_clean();
    return 0;
}

void make_shm_temp_file(const char *i_part_name, int i_kind, char o_path[128])
{
    memset(o_path, 0, kPathLen);
    const char *format = i_kind == 1   ? "%s/new_%s.bin"
                         : i_kind == 0 ? "%s/old_%s.bin"
                         : i_kind == 2 ? "%s/old_%s.raw"
                         : i_kind == 3 ? "%s/new_%s.raw"
                         : i_kind == 4 ? "%s/old_%s.dch"
                         : i_kind == 5 ? "%s/new_%s.dch"
                         : i_kind == 6 ? "%s/%s.dch.patch"
                                       : "%s/%s.patch";
    // In the agent's own 0700 folder under /dev/shm (no other user can put anything there),
    // made afresh, exclusively, without following a link. Without it the name stays empty, so
    // that every later use of it fails instead of reaching a file someone else made.
    const std::string dir = dwo_scratch_dir();
    if (dir.empty()) {
        return;
    }
    snprintf(o_path, kPathLen, format, dir.c_str(), i_part_name);
    if (qel_make_private_file(o_path) != 0) {
        QEL_LOG(kTag, "cannot make the scratch file %s: %s\n", o_path, strerror(errno));
        memset(o_path, 0, kPathLen);
    }
}

uint32_t calc_buffer_checksum(const uint8_t *data, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += data[i];
    }
    return 0u - sum;
}

int calc_file_checksum(const char *i_path, uint32_t *o_checksum)
{
    FILE *f = qel_fopen(i_path, "rb");
    if (f == nullptr) {
        printf("fopen %s error\n", i_path);
        return -1;
    }
    unique_file owner(f);
    const int64_t size = get_stream_size(f);
    if (size == 0) {
        puts("file size = 0, check sum = 0");
        *o_checksum = 0;
        return 0;
    }
    // Summed through a fixed buffer: the same result as one read of the whole file, without
    // holding a copy of it.
    unique_buf buf(static_cast<uint8_t *>(malloc(kChecksumBuffer)));
    if (size < 0 || buf == nullptr) {
        printf("fread %s error??\n", i_path);
        return -1;
    }
    uint32_t sum = 0;
    uint64_t left = static_cast<uint64_t>(size);
    while (left > 0) {
        const size_t want = left < kChecksumBuffer ? static_cast<size_t>(left) : kChecksumBuffer;
        if (fread(buf.get(), 1, want, f) != want) {
            printf("fread %s error??\n", i_path);
            return -1;
        }
        sum -= calc_buffer_checksum(buf.get(), want);
        left -= want;
    }
    *o_checksum = 0u - sum;
    return 0;
}
