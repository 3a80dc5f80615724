// The write path: beside-and-rename, or in place from a backup where only that fits.
#include "dwo_write_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dwo_fota_progress.h"
#include "dwo_package_pin.h"
#include "dwo_work_dir.h"
#include "dwo_fota_rootfs.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "platform/xattr.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;
// Names of the journal and its backup in the work folder, and the words of the journal's lines.
constexpr const char *kJournalName = "inplace-info";
constexpr const char *kBackupName = "inplace_back.bin";
constexpr const char *kPackageWord = "package ";
constexpr const char *kBackupWord = "backup ";
// Bounds the walk in dwo_write_target, so links that point at each other end it instead of hanging
// it.
constexpr int kMaxLinks = 40;

// "/etc/x" gives "/etc", "/x" gives "/" and a bare "x" gives ".".
std::string dir_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string errtext(int err) { return strerror(err); }

// Copies the source into fd from its start; the bytes written, -1 on a failure (errno set).
// o_sha, when given, gets the digest of the bytes copied.
int64_t copy_into(int fd, const dwo_write_source &src, dwo_digest *o_sha = nullptr)
{
    if (src.real_path == nullptr && src.fd < 0) {
        return write_full(fd, src.data, src.len) == src.len ? static_cast<int64_t>(src.len) : -1;
    }
    unique_fd in(src.fd >= 0 ? dup(src.fd) : open(src.real_path, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0 || (src.fd >= 0 && lseek(in.fd, 0, SEEK_SET) != 0)) {
        return -1;
    }
    std::vector<uint8_t> buf(kCopyChunk);
    int64_t total = 0;
    struct stat st {};
    const uint64_t size = fstat(in.fd, &st) == 0 && st.st_size > 0
                              ? static_cast<uint64_t>(st.st_size)
                              : 0;
    dwo_sha256_ctx sha;
    dwo_sha256_init(&sha);
    uint32_t sum = 0;
    for (;;) {
        ssize_t got = read_full(in.fd, buf.data(), buf.size());
        if (got < 0) {
            return -1;
        }
        if (write_full(fd, buf.data(), static_cast<size_t>(got)) != static_cast<size_t>(got)) {
            return -1;
        }
        if (src.expect_sha != nullptr || o_sha != nullptr) {
            dwo_sha256_update(&sha, buf.data(), static_cast<size_t>(got));
        }
        if (src.expect_checksum_set) {
            sum -= calc_buffer_checksum(buf.data(), static_cast<size_t>(got));
        }
        total += got;
        if (src.progress) {
            dwo_progress_work(static_cast<uint64_t>(total), size);
        }
        if (static_cast<size_t>(got) < buf.size()) {
            break;
        }
    }
    // The bytes written are the bytes checked here, whatever happened to the source since the
    // caller's own check.
    dwo_digest got_sha{};
    dwo_sha256_final(&sha, &got_sha);
    if (o_sha != nullptr) {
        *o_sha = got_sha;
    }
    if ((src.expect_sha != nullptr &&
         (static_cast<uint64_t>(total) != src.expect_size || !(got_sha == *src.expect_sha))) ||
        (src.expect_checksum_set && 0u - sum != src.expect_checksum)) {
        errno = EBADMSG;
        return -1;
    }
    return total;
}

// The reason of a failed copy: a source that is not the checked content, or errno's text.
std::string copy_error(int err)
{
    return err == EBADMSG ? std::string("the source changed after its check (it is not the "
                                        "checked content)")
                          : strerror(err);
}

// Follows the same order as copy_into: descriptor, then memory, then path. On -1 the caller plans
// with size 0, and the unreadable source then shows up as a copy failure.
int64_t source_size(const dwo_write_source &src)
{
    struct stat st {};
    if (src.fd >= 0) {
        return fstat(src.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    if (src.real_path == nullptr) {
        return static_cast<int64_t>(src.len);
    }
    return stat(src.real_path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Mode and owner of the new content on fd: the owner and group of the old file (when there was
// one; root may always give them), then the mode (after the owner: chown clears set-id bits).
dwo_write_result set_mode_and_owner(int fd, const std::string &path_for_chmod,
                                    const struct stat *old, const dwo_write_options &opts,
                                    std::string *o_why)
{
    if (old != nullptr && plat_fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM) {
        *o_why = "cannot keep the owner: " + errtext(errno);
        return dwo_write_result::failed;
    }
    if (opts.mode >= 0 || opts.mode_text == nullptr) {
        const mode_t mode = opts.mode >= 0        ? static_cast<mode_t>(opts.mode)
                            : old != nullptr ? (old->st_mode & 07777)
                                             : 0644;
        if (fchmod(fd, mode) != 0) {
            *o_why = "cannot set the mode: " + errtext(errno);
            return dwo_write_result::mode_failed;
        }
        return dwo_write_result::ok;
    }
    int status = -1;
    if (plat_run({"chmod", "--", opts.mode_text, path_for_chmod}, &status) != 0 || status != 0) {
        *o_why = std::string("chmod ") + opts.mode_text + " failed";
        return dwo_write_result::mode_failed;
    }
    return dwo_write_result::ok;
}

// True for the failures that a write in place may get past: no room (or no inode) for a second
// copy.
bool room_error(int err) { return err == ENOSPC || err == EDQUOT; }

// Beside the old file, then renamed over it. *o_errno tells a caller whether in place may help.
dwo_write_result write_beside(const std::string &real, const dwo_write_source &src,
                              const struct stat *old, const dwo_write_options &opts,
                              std::string *o_why, int *o_errno)
{
    // The temporary file sits in the target's own folder so that rename stays within one file
    // system and swaps the content in one step. Until then the old file is untouched.
    const std::string tmp = real + ".dwo-tmp";
    (void)unlink(tmp.c_str());  // a leftover of a cut run
    unique_fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    *o_errno = 0;
    // Every failure leaves through here: the descriptor is closed and the temporary file removed,
    // which also gives its space back before a try in place. Callers save errno first, since this
    // cleanup may change it.
    auto fail = [&](int err, const std::string &what, dwo_write_result r) {
        out.reset();
        (void)unlink(tmp.c_str());
        *o_errno = err;
        *o_why = what;
        return r;
    };
    if (out.fd < 0) {
        int err = errno;
        return fail(err, "cannot create " + tmp + ": " + errtext(err), dwo_write_result::failed);
    }
    if (copy_into(out.fd, src) < 0) {
        int err = errno;
        return fail(err, "cannot write " + tmp + ": " + copy_error(err), dwo_write_result::failed);
    }
    std::string why;
    // Mode and owner are set before the sync and the rename, so the target's name never shows the
    // new content with the temporary 0600.
    dwo_write_result m = set_mode_and_owner(out.fd, tmp, old, opts, &why);
    if (m != dwo_write_result::ok) {
        return fail(0, why, m);
    }
    // The content must be on disk before the rename, or a power cut could leave the new name on
    // incomplete data.
    if (out.sync_close() != 0) {
        int err = errno;
        return fail(err, "cannot sync " + tmp + ": " + errtext(err), dwo_write_result::failed);
    }
    if (rename(tmp.c_str(), real.c_str()) != 0) {
        int err = errno;
        // An error of 0 is reported here and for mode failures, so that dwo_write_file does not
        // take them for a lack of room.
        return fail(0, "cannot rename " + tmp + ": " + errtext(err), dwo_write_result::failed);
    }
    (void)qel_sync_parent_dir(real.c_str());
    return dwo_write_result::ok;
}

// Writes the source over the file at real (which exists), truncated to its length, synced.
bool overwrite(const std::string &real, const dwo_write_source &src, std::string *o_why)
{
    // Opened without O_TRUNC, so the old blocks are reused as the new bytes go over them. The tail
    // is cut only afterwards: 60 bytes over an old 100 leave 100 until ftruncate drops the last
    // 40. A failure midway leaves a mix of both, which is why callers need a backup.
    unique_fd out(open(real.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (out.fd < 0) {
        *o_why = "cannot open " + real + ": " + errtext(errno);
        return false;
    }
    const int64_t n = copy_into(out.fd, src);
    if (n < 0 || ftruncate(out.fd, static_cast<off_t>(n)) != 0 || out.sync_close() != 0) {
        *o_why = "cannot write " + real + " in place: " + copy_error(errno);
        return false;
    }
    return true;
}

// A whole copy of the file at real into the backup file of the work folder (made afresh,
// exclusive, through the folder's handle), synced; the partial copy goes. o_sha and o_size get
// the digest and size of the copy, which the journal carries.
bool make_backup(const std::string &real, dwo_digest *o_sha, int64_t *o_size, std::string *o_why)
{
    (void)dwo_work_unlink(kBackupName);
    unique_fd out(dwo_work_open(kBackupName, O_WRONLY | O_CREAT | O_EXCL, 0600));
    dwo_write_source src;
    src.real_path = real.c_str();
    *o_size = out.fd < 0 ? -1 : copy_into(out.fd, src, o_sha);
    if (*o_size < 0 || out.sync_close() != 0) {
        *o_why = "cannot back up " + real + " to " + DWO_INPLACE_BACKUP_FILE + ": " +
                 errtext(errno);
        out.reset();
        (void)dwo_work_unlink(kBackupName);
        return false;
    }
    (void)dwo_work_sync();
    return true;
}

void end_journal()
{
    (void)dwo_work_unlink(kJournalName);
    (void)dwo_work_unlink(kBackupName);
}

// In place, from a backup: the backup (own, journaled, unless the caller keeps one), the
// overwrite, mode and owner, and on failure the old content back.
dwo_write_result write_in_place(const char *i_dst, const std::string &real,
                                const dwo_write_source &src, const struct stat &old,
                                const dwo_write_options &opts, std::string *o_why)
{
    const bool own_backup = opts.backup_device_path == nullptr;
    if (own_backup) {
        dwo_digest backup_sha{};
        int64_t backup_size = -1;
        if (!make_backup(real, &backup_sha, &backup_size, o_why)) {
            return dwo_write_result::failed;
        }
        // The journal names the file, its mode, the update it belongs to and the copy it
        // restores: a later run acts on it only for the same package and that very copy.
        char mode[16];
        snprintf(mode, sizeof mode, "%o\n", static_cast<unsigned>(old.st_mode & 07777));
        const std::string line = std::string(i_dst) + "\n" + mode + kPackageWord +
                                 dwo_package_identity_hex() + "\n" + kBackupWord +
                                 dwo_hex(backup_sha.bytes, sizeof backup_sha.bytes) + " " +
                                 std::to_string(backup_size) + "\n";
        if (qel_atomic_replace(DWO_INPLACE_JOURNAL_FILE, line.data(), line.size()) != 0) {
            *o_why = std::string("cannot write ") + DWO_INPLACE_JOURNAL_FILE + ": " +
                     errtext(errno);
            end_journal();
            return dwo_write_result::failed;
        }
    }
    std::string why;
    dwo_write_result r = dwo_write_result::ok;
    if (!overwrite(real, src, &why)) {
        r = dwo_write_result::failed;
    } else {
        plat_checkpoint("in-place-written");
        unique_fd fd(open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        r = fd.fd < 0 ? dwo_write_result::failed
                      : set_mode_and_owner(fd.fd, real, &old, opts, &why);
        if (r == dwo_write_result::ok && fd.sync_close() != 0) {
            r = dwo_write_result::failed;
            why = "cannot sync " + real + ": " + errtext(errno);
        }
    }
    if (r == dwo_write_result::ok) {
        if (own_backup) {
            end_journal();
        }
        return r;
    }
    *o_why = why;
    // The old content back, from whichever backup there is.
    // Through the work folder's handle, as every backup in it: never a link or a FIFO.
    dwo_write_source back;
    unique_fd backup(
        qel_open(own_backup ? DWO_INPLACE_BACKUP_FILE : opts.backup_device_path, O_RDONLY));
    back.fd = backup.fd;
    std::string restore_why = "cannot read the backup";
    if (backup.fd >= 0 && overwrite(real, back, &restore_why)) {
        (void)fchmodat(AT_FDCWD, real.c_str(), old.st_mode & 07777, 0);
        if (own_backup) {
            end_journal();
        }
    } else {
        *o_why += "; " + restore_why + " (restored from the backup by the next run)";
    }
    return r;
}

}  // namespace

// Follows links by hand so that the file behind them is replaced and the links themselves survive.
// A name that does not exist yet is returned as it is, which is the normal case for a new file.
std::string dwo_write_target(const char *i_dst)
{
    std::string real = plat_path(i_dst);
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return real;
        }
        std::vector<char> buf(PATH_MAX + 1, '\0');
        ssize_t n = readlink(real.c_str(), buf.data(), PATH_MAX);
        if (n <= 0) {
            return real;
        }
        // readlink adds no terminator, so the length comes from its return value.
        std::string target(buf.data(), static_cast<size_t>(n));
        // An absolute target is a path of the device; a relative one starts at the link's
        // folder.
        real = target[0] == '/' ? plat_path(target.c_str()) : dir_of(real) + "/" + target;
    }
    return real;
}

dwo_write_plan dwo_plan_write(const char *i_dst, int64_t i_new_size, bool i_backup_exists)
{
    dwo_write_plan plan;
    const std::string real = dwo_write_target(i_dst);
    struct stat st {};
    if (stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        plan.old_size = static_cast<int64_t>(st.st_size);
    }
    plan.room = plat_fs_room(dir_of(i_dst).c_str());
    // A negative room means it could not be learned, and writing beside is then simply tried.
    if (plan.room < 0 || i_new_size <= plan.room) {
        plan.place = dwo_place::beside;
        return plan;
    }
    // With 10 bytes free, an old file of 50 and a new one of 55, a second copy does not fit but 55
    // <= 60 does in place. That still needs 50 bytes for the backup in the work folder, unless the
    // caller already has one.
    if (plan.old_size >= 0 && i_new_size <= plan.room + plan.old_size) {
        plan.cache_room = plat_fs_room(QEL_DUA_WORK_DIR);
        if (i_backup_exists || plan.cache_room < 0 || plan.old_size <= plan.cache_room) {
            plan.place = dwo_place::in_place;
            return plan;
        }
        plan.place = dwo_place::no_room;
        plan.why = std::to_string(plan.room) + " bytes free; in place it needs a backup of " +
                   std::to_string(plan.old_size) + " bytes in /cache, which has " +
                   std::to_string(plan.cache_room);
        return plan;
    }
    plan.place = dwo_place::no_room;
    plan.why = std::to_string(plan.room) + " bytes free";
    if (plan.old_size >= 0) {
        plan.why += ", " + std::to_string(plan.room + plan.old_size) + " once the old file is gone";
    }
    return plan;
}

int64_t dwo_write_room(const char *i_dst)
{
    // Size 0 fits any known room, so the plan's verdict is of no interest here, just its
    // measurements: 10 bytes free and an old file of 50 give 60.
    const dwo_write_plan plan = dwo_plan_write(i_dst, 0);
    if (plan.room < 0) {
        return -1;
    }
    return plan.old_size > 0 ? plan.room + plan.old_size : plan.room;
}

dwo_write_result dwo_write_file(const char *i_dst, const dwo_write_source &i_src,
                                const dwo_write_options &i_opts, std::string *o_why)
{
    std::string unused;
    std::string *why = o_why != nullptr ? o_why : &unused;
    why->clear();
    if (i_dst == nullptr || i_dst[0] != '/') {
        *why = "no absolute path to write";
        return dwo_write_result::failed;
    }
    const std::string real = dwo_write_target(i_dst);
    struct stat old {};
    const bool has_old = lstat(real.c_str(), &old) == 0;
    if (has_old && !S_ISREG(old.st_mode)) {
        *why = real + " is not a regular file";
        return dwo_write_result::failed;
    }
    const int64_t size = source_size(i_src);
    dwo_write_plan plan =
        dwo_plan_write(i_dst, size < 0 ? 0 : size, i_opts.backup_device_path != nullptr);
    if (plan.place == dwo_place::no_room) {
        *why = plan.why;
        return dwo_write_result::failed;
    }
    int err = 0;
    if (plan.place == dwo_place::beside) {
        dwo_write_result r = write_beside(real, i_src, has_old ? &old : nullptr, i_opts, why, &err);
        // A file system that turned out fuller than it said: in place may still fit.
        if (r != dwo_write_result::failed || !has_old || !room_error(err)) {
            return r;
        }
    }
    if (!has_old) {
        *why = plan.why;
        return dwo_write_result::failed;
    }
    if (i_opts.beside_only) {
        *why = "no room beside it (" + std::to_string(plan.room) +
               " bytes free), and the next boot may start it: not written in place";
        return dwo_write_result::failed;
    }
    printf("%s: no room beside it, written in place from a backup\n", i_dst);
    QEL_LOG("dwo_write_file", "%s: no room beside it (%lld bytes free), written in place from a "
                              "backup\n",
            i_dst, static_cast<long long>(plan.room));
    return write_in_place(i_dst, real, i_src, old, i_opts, why);
}

int dwo_write_path_recover(const char *i_tag)
{
    if (!dwo_work_exists(kJournalName)) {
        return 0;
    }
    char text[2048] = {};
    {
        // Through the trust check: a journal the agent did not write is set aside unread.
        unique_fd f(qel_open(DWO_INPLACE_JOURNAL_FILE, O_RDONLY));
        if (f.fd >= 0) {
            (void)!read_full(f.fd, reinterpret_cast<uint8_t *>(text), sizeof text - 1);
        }
    }
    std::vector<std::string> lines;
    for (const char *p = text; *p != '\0';) {
        const char *end = strchr(p, '\n');
        if (end == nullptr) {
            break;  // a line without its end was never completed
        }
        lines.emplace_back(p, end);
        p = end + 1;
    }
    if (lines.empty() || lines[0].empty() || lines[0][0] != '/' ||
        !dwo_work_exists(kBackupName)) {
        // The journal is written only once the backup is whole: without a name or a backup
        // nothing was overwritten.
        end_journal();
        return 0;
    }
    const std::string &name = lines[0];
    auto refuse = [&](const std::string &why) {
        printf("%s names %s but %s: it is not acted on and is removed\n",
               DWO_INPLACE_JOURNAL_FILE, name.c_str(), why.c_str());
        QEL_LOG(i_tag, "%s names %s but %s: it is not acted on and is removed\n",
                DWO_INPLACE_JOURNAL_FILE, name.c_str(), why.c_str());
        end_journal();
        return 0;
    };
    char *mode_end = nullptr;
    const char *mode_text = lines.size() > 1 ? lines[1].c_str() : "";
    const unsigned long mode = strtoul(mode_text, &mode_end, 8);
    const bool has_mode = mode_end != mode_text && *mode_end == '\0' && mode <= 07777;
    const std::string package = lines.size() > 2 && lines[2].starts_with(kPackageWord)
                                    ? lines[2].substr(strlen(kPackageWord))
                                    : "";
    if (package != dwo_package_identity_hex()) {
        return refuse("it belongs to another update than the package of this run");
    }
    dwo_digest want{};
    uint64_t want_size = 0;
    {
        const std::string rec = lines.size() > 3 && lines[3].starts_with(kBackupWord)
                                    ? lines[3].substr(strlen(kBackupWord))
                                    : "";
        char hex[2 * DWO_SHA256_LEN + 1] = {};
        unsigned long long size = 0;
        if (sscanf(rec.c_str(), "%64[0-9a-f] %llu", hex, &size) != 2 ||
            strlen(hex) != 2 * DWO_SHA256_LEN) {
            return refuse("it carries no digest of its backup");
        }
        for (size_t i = 0; i < DWO_SHA256_LEN; ++i) {
            unsigned byte = 0;
            (void)sscanf(hex + 2 * i, "%2x", &byte);
            want.bytes[i] = static_cast<uint8_t>(byte);
        }
        want_size = size;
    }
    unique_fd backup(qel_open(DWO_INPLACE_BACKUP_FILE, O_RDONLY));
    if (backup.fd < 0) {
        return refuse(std::string("its backup cannot be used: ") + strerror(errno));
    }
    // The copy is checked whole before one byte of it is written, and again as it is copied.
    dwo_digest got{};
    uint64_t got_size = 0;
    {
        dwo_sha256_ctx ctx;
        dwo_sha256_init(&ctx);
        std::vector<uint8_t> buf(kCopyChunk);
        for (;;) {
            const ssize_t n = read_full(backup.fd, buf.data(), buf.size());
            if (n < 0) {
                return refuse(std::string("its backup cannot be read: ") + strerror(errno));
            }
            dwo_sha256_update(&ctx, buf.data(), static_cast<size_t>(n));
            got_size += static_cast<uint64_t>(n);
            if (static_cast<size_t>(n) < buf.size()) {
                break;
            }
        }
        dwo_sha256_final(&ctx, &got);
    }
    if (got_size != want_size || !(got == want)) {
        return refuse(std::string(DWO_INPLACE_BACKUP_FILE) + " is not the copy it names");
    }
    dwo_write_source src;
    src.fd = backup.fd;
    src.expect_sha = &want;
    src.expect_size = want_size;
    std::string why;
    const std::string real = dwo_write_target(name.c_str());
    if (!overwrite(real, src, &why)) {
        printf("cannot restore %s from %s: %s\n", name.c_str(), DWO_INPLACE_BACKUP_FILE,
               why.c_str());
        QEL_LOG(i_tag, "cannot restore %s from %s: %s\n", name.c_str(), DWO_INPLACE_BACKUP_FILE,
                why.c_str());
        return -1;
    }
    if (has_mode) {
        (void)chmod(real.c_str(), static_cast<mode_t>(mode));
    }
    printf("%s was cut while written in place: restored from %s\n", name.c_str(),
           DWO_INPLACE_BACKUP_FILE);
    QEL_LOG(i_tag, "%s was cut while written in place: restored from %s\n", name.c_str(),
            DWO_INPLACE_BACKUP_FILE);
    end_journal();
    return 0;
}

// A file that is not there is no error, so callers may use this without checking. The folder is
// synced only after a real removal, so that the name does not return after a power cut.
void dwo_remove_partial(const char *i_device_path)
{
    const std::string real = plat_path_nofollow(i_device_path);
    if (unlink(real.c_str()) == 0) {
        (void)qel_sync_parent_dir(real.c_str());
    }
}
