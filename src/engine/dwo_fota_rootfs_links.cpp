// The record kinds beyond the six file and folder kinds: symbolic links made, re-pointed and
// removed, owner, group and mode (set-user-ID and set-group-ID bits among them) of a path, and
// its extended attributes (a program's file capability).
// A link is made beside its name and renamed over it, so a cut leaves the old entry or the new
// link; no final link is followed, and no link is made whose target leaves the root.
#include "dwo_fota_rootfs_links.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_record_kinds.h"
#include "platform/platform.h"
#include "dwo_write_path.h"
#include "platform/xattr.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_update_rootfs";

// Hands back -1 after reporting to standard output and the log, so a handler can end with "return
// refuse(...)". It undoes nothing: a temporary link or an open descriptor must be dealt with
// before the call.
int refuse(const file_head &h, const std::string &why)
{
    printf("%s: %s\n", h.name, why.c_str());
    QEL_LOG(kTag, "%s: %s\n", h.name, why.c_str());
    return -1;
}

void say(const file_head &h, const std::string &what)
{
    printf("%s: %s\n", h.name, what.c_str());
    QEL_LOG(kTag, "%s: %s\n", h.name, what.c_str());
}

// The components of a path, "" and "." left out.
std::vector<std::string> components(const std::string &p)
{
    std::vector<std::string> out;
    size_t i = 0;
    // The bound includes p.size(), so the piece after a final slash is also visited; it is empty
    // and gets dropped. "/usr//lib/" gives "usr" and "lib". A ".." is kept, for the callers to
    // judge.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        std::string c = p.substr(i, j - i);
        if (!c.empty() && c != ".") {
            out.push_back(c);
        }
        i = j + 1;
    }
    return out;
}

// True when the target, read from the folder of the link `name` as the kernel reads it, never
// climbs above the root. Links on the way are resolved at use, inside the same root.
bool target_stays_inside(const std::string &name, const std::string &target)
{
    // A stack of the folders below the root, empty at the root itself. A relative target starts in
    // the folder of the link, an absolute one at the root. For the link "/usr/lib/a", the target
    // "../../bin/b" pops "lib" and "usr" and is accepted, while "../../../b" meets a third ".." on
    // an empty stack and is refused.
    std::vector<std::string> at;
    if (target[0] != '/') {
        at = components(name);
        if (!at.empty()) {
            at.pop_back();
        }
    }
    for (const std::string &c : components(target)) {
        if (c == "..") {
            // The kernel would treat ".." at the root as the root itself; here such a target is
            // refused instead of being shortened.
            if (at.empty()) {
                return false;
            }
            at.pop_back();
        } else {
            at.push_back(c);
        }
    }
    return true;
}

// The device path of the folder at dir_real (a path of this build), its links resolved: true
// when it lies inside the root file system.
bool device_folder_of(const std::string &dir_real, std::string *o_dir)
{
    char *dir = realpath(dir_real.c_str(), nullptr);
    char *top = realpath(plat_path("/").c_str(), nullptr);
    bool inside = false;
    if (dir != nullptr && top != nullptr) {
        const std::string d(dir);
        std::string t(top);
        if (t == "/") {
            *o_dir = d;
            inside = true;
        } else if (d == t) {
            *o_dir = "/";
            inside = true;
        } else if (d.starts_with(t + "/")) {
            *o_dir = d.substr(t.size());
            inside = true;
        }
    }
    free(dir);
    free(top);
    return inside;
}

bool run_ok(const std::vector<std::string> &argv)
{
    // Starts as a failure, so a run that reports success without filling in an exit status does
    // not count as one.
    int status = -1;
    return plat_run(argv, &status) == 0 && status == 0;
}

int apply_link_record(const file_head &h)
{
    std::string target;
    if (!file_head_link_target(h, &target)) {
        return refuse(h, "a link record without a target: refused, nothing written");
    }
    say(h, "link to " + target);
    if (!target_stays_inside(h.name, target)) {
        return refuse(h, "link target " + target +
                             " leaves the root file system: refused, nothing written");
    }
    // The folder of the link: links on the way are followed inside the root, the final name is
    // not. A missing folder is made, as for an added file.
    const std::string name(h.name);
    const size_t slash = name.rfind('/');
    if (slash + 1 >= name.size()) {
        return refuse(h, "names no link: refused, nothing written");
    }
    const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
    const std::string dir_real = plat_path(dir.c_str());
    struct stat st;
    if (stat(dir_real.c_str(), &st) != 0) {
        if (!run_ok({"mkdir", "-p", "--", dir_real})) {
            QEL_LOG(kTag, "mkdir error!\n");
            return -1;
        }
        (void)qel_sync_parent_dir(dir_real.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        return refuse(h, dir + " is not a folder: refused, nothing written");
    }
    // The target judged again from the folder the link is really made in: links made by
    // earlier records on the way (/data/e -> /) move it.
    if (std::string made_in; !device_folder_of(dir_real, &made_in) ||
                             !target_stays_inside(made_in + "/" + name.substr(slash + 1), target)) {
        return refuse(h, "link target " + target + " leaves the root file system from " +
                             (made_in.empty() ? dir : made_in) +
                             ", where the link is made: refused, nothing written");
    }
    const std::string real = plat_path_nofollow(h.name);
    if (lstat(real.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return refuse(h, "is a folder: a link does not replace it (its delete dir record "
                             "comes first): refused, nothing written");
        }
        if (dwo_record_state_of(h) == dwo_record_state::after) {
            say(h, "already links to " + target + ", nothing to do");
            return 0;
        }
    } else if (errno != ENOENT) {
        return refuse(h, std::string("cannot be examined: ") + strerror(errno));
    }
    // Made beside and renamed over: the old file or link stays whole until the rename.
    const std::string tmp = real + ".dwo-lnk";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return refuse(h, tmp + " is in the way: " + strerror(errno));
    }
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        return refuse(h, std::string("link not made: ") + strerror(errno));
    }
    if (rename(tmp.c_str(), real.c_str()) != 0) {
        const int err = errno;
        (void)unlink(tmp.c_str());
        return refuse(h, std::string("link not renamed into place: ") + strerror(err));
    }
    if (qel_sync_parent_dir(real.c_str()) != 0) {
        return refuse(h, "the folder of the link could not be synced");
    }
    return 0;
}

int apply_delete_link_record(const file_head &h)
{
    const std::string real = plat_path_nofollow(h.name);
    if (dwo_record_state_of(h) == dwo_record_state::after) {
        say(h, "already gone");
        return 0;
    }
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        return refuse(h, std::string("cannot be examined: ") + strerror(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
        return refuse(h, "is not a symbolic link: not removed");
    }
    if (unlink(real.c_str()) != 0) {
        return refuse(h, std::string("link not removed: ") + strerror(errno));
    }
    (void)qel_sync_parent_dir(real.c_str());
    return 0;
}

// The words serve the messages, and nullptr doubles as the test for an unknown type code in
// apply_owner.
const char *type_word(uint32_t type)
{
    switch (type) {
        case FILE_OWNER_FILE:
            return "a file";
        case FILE_OWNER_DIR:
            return "a folder";
        case FILE_OWNER_LINK:
            return "a symbolic link";
        default:
            return nullptr;
    }
}

// An unknown type code matches nothing, and neither does a device, pipe or socket, whatever the
// code.
bool has_type(const struct stat &st, uint32_t type)
{
    return (type == FILE_OWNER_FILE && S_ISREG(st.st_mode)) ||
           (type == FILE_OWNER_DIR && S_ISDIR(st.st_mode)) ||
           (type == FILE_OWNER_LINK && S_ISLNK(st.st_mode));
}

// The record's path, not following a final link, checked to be of the type the record names
// (`word`); `nothing` ends the refusals ("no owner set"). 0 with *o_st, or -1 after the refusal.
int examine(const file_head &h, const char *word, const std::string &nothing, struct stat *o_st)
{
    if (lstat(plat_path_nofollow(h.name).c_str(), o_st) != 0) {
        return refuse(h, errno == ENOENT ? "does not exist: " + nothing
                                         : std::string("cannot be examined: ") + strerror(errno));
    }
    // In owner and attribute records the new_checksum field carries the type code of the path, not
    // a checksum.
    if (!has_type(*o_st, h.new_checksum)) {
        return refuse(h, std::string("is not ") + word + ": " + nothing);
    }
    return 0;
}

// The path examined, opened without following a link and checked to be the same inode: the
// descriptor, or -1 with *o_why.
int open_examined(const file_head &h, const struct stat &st, const std::string &nothing,
                  std::string *o_why)
{
    // O_NOFOLLOW makes the open fail if a link has taken the place of the path since lstat, and
    // O_NONBLOCK keeps it from waiting on a pipe put there. Read access is enough to change owner,
    // mode and attributes through the descriptor, and a folder cannot be opened for writing.
    const int fd =
        open(plat_path_nofollow(h.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *o_why = std::string("cannot be opened: ") + strerror(errno);
        return -1;
    }
    struct stat fst;
    // An inode number is unique only within its device, so both are compared. On success the
    // descriptor belongs to the caller, who closes it.
    if (fstat(fd, &fst) != 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
        close(fd);
        *o_why = "changed while it was examined: " + nothing;
        return -1;
    }
    return fd;
}

int apply_owner_record(const file_head &h)
{
    const uid_t uid = static_cast<uid_t>(h.old_size);
    const gid_t gid = static_cast<gid_t>(h.old_checksum);
    const char *word = type_word(h.new_checksum);
    if (word == nullptr) {
        return refuse(h, "an owner record of unknown type " + std::to_string(h.new_checksum) +
                             ": refused");
    }
    mode_t mode = 0;
    const bool mode_given = h.mode[0] != '\0';
    if (mode_given && (!dwo_rootfs_parse_mode(h.mode, &mode) || h.new_checksum == FILE_OWNER_LINK)) {
        return refuse(h, std::string("mode ") + h.mode + " cannot be set on " + word +
                             " by an owner record: refused");
    }
    say(h, "owner " + std::to_string(uid) + ":" + std::to_string(gid) +
               (mode_given ? std::string(" mode ") + h.mode : std::string()));
    const std::string real = plat_path_nofollow(h.name);
    struct stat st;
    if (examine(h, word, "no owner set", &st) != 0) {
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (fchownat(AT_FDCWD, real.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return refuse(h, std::string("owner not set: ") + strerror(errno));
        }
        (void)qel_sync_parent_dir(real.c_str());
        return 0;
    }
    std::string why;
    const int fd = open_examined(h, st, "no owner set", &why);
    if (fd < 0) {
        return refuse(h, why);
    }
    if ((st.st_uid != uid || st.st_gid != gid) && plat_fchown(fd, uid, gid) != 0) {
        why = std::string("owner not set: ") + strerror(errno);
    } else if (fchmod(fd, mode_given ? mode : (st.st_mode & 07777)) != 0) {
        // Also without a mode of its own: the change of owner cleared the set-ID bits.
        why = std::string("mode not set: ") + strerror(errno);
    } else if (fsync(fd) != 0) {
        why = std::string("not synced: ") + strerror(errno);
    }
    close(fd);
    return why.empty() ? 0 : refuse(h, why);
}

// "0100000002" -> bytes; false for an odd length or a character that is no hexadecimal digit.
bool parse_hex(const std::string &text, std::vector<uint8_t> *out)
{
    auto digit = [](char c) {
        // Lower case only: 'a' gives 10, while 'A' gives -1 and makes the text unreadable.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // An empty text passes and yields no bytes, so an attribute can be set to an empty value.
    if (text.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // The first digit is the high half: "2f" becomes 2 * 16 + 15 = 47. After a false return
        // the output may hold the bytes read so far and must not be used.
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

int apply_xattr_record(const file_head &h)
{
    std::string text;
    if (!file_head_link_target(h, &text)) {
        return refuse(h, "an attribute record without an attribute: refused");
    }
    const bool remove = h.old_size == FILE_XATTR_REMOVE;
    const size_t eq = text.find('=');
    const std::string attr = text.substr(0, eq);
    std::vector<uint8_t> value;
    if (attr.empty() || (h.old_size != FILE_XATTR_SET && !remove) ||
        (remove && eq != std::string::npos) ||
        (!remove && (eq == std::string::npos || !parse_hex(text.substr(eq + 1), &value)))) {
        return refuse(h, "an attribute record that cannot be read (" + text + "): refused");
    }
    const char *word = type_word(h.new_checksum);
    if (h.new_checksum != FILE_OWNER_FILE && h.new_checksum != FILE_OWNER_DIR) {
        return refuse(h, "an attribute record for " + std::string(word ? word : "an unknown type") +
                             ": refused");
    }
    say(h, (remove ? "attribute removed: " : "attribute set: ") + attr);
    struct stat st;
    if (examine(h, word, "no attribute set", &st) != 0) {
        return -1;
    }
    std::string why;
    const int fd = open_examined(h, st, "no attribute set", &why);
    if (fd < 0) {
        return refuse(h, why);
    }
    if ((remove ? plat_fremovexattr(fd, attr)
                       : plat_fsetxattr(fd, attr, value.data(), value.size())) != 0) {
        why = "attribute " + attr + " not " + (remove ? "removed: " : "set: ") + strerror(errno);
    } else if (fsync(fd) != 0) {
        why = std::string("not synced: ") + strerror(errno);
    }
    close(fd);
    return why.empty() ? 0 : refuse(h, why);
}

}  // namespace

// The name field holds two terminated strings, the path and then the link target or attribute
// text. The output is assigned only on success.
bool file_head_link_target(const file_head &h, std::string *o_target)
{
    const size_t n = bounded_strlen(h.name, FILE_HEAD_NAME_LEN);
    if (n + 1 >= FILE_HEAD_NAME_LEN) {
        return false;
    }
    const char *t = h.name + n + 1;
    const size_t tn = bounded_strlen(t, FILE_HEAD_NAME_LEN - n - 1);
    // A length equal to the space left means that no terminator was found. Were the field 16
    // bytes, the path "/bin/sh" (7) would leave 8, room for a text of at most 7 characters.
    if (tn == 0 || tn == FILE_HEAD_NAME_LEN - n - 1) {
        return false;
    }
    o_target->assign(t, tn);
    return true;
}

// Reads one to four octal digits, so the result cannot exceed 07777. "4755" builds up as 4, 39,
// 317, 2541, which is 04755. The output is left untouched on failure.
bool dwo_rootfs_parse_mode(const char *text, mode_t *o_mode)
{
    const size_t n = bounded_strlen(text, FILE_HEAD_MODE_LEN);
    if (n == 0 || n > 4) {
        return false;
    }
    mode_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '7') {
            return false;
        }
        m = (m << 3) | static_cast<mode_t>(text[i] - '0');
    }
    *o_mode = m;
    return true;
}

bool dwo_rootfs_name_safe(const file_head &h, std::string *o_why)
{
    for (const std::string &c : components(std::string(h.name))) {
        if (c == "..") {
            *o_why = "name has a \"..\" component";
            return false;
        }
    }
    return dwo_rootfs_record_allowed(h, o_why);
}

namespace {

#ifndef DWO_FOTA_EXTRA_XATTRS
#define DWO_FOTA_EXTRA_XATTRS ""
#endif

// The places that are not the root file system's own files: other partitions' mount points,
// the agent's work and scratch folders, kernel file systems, and the configured device paths.
constexpr const char *kForeignPlaces[] = {
    DWO_FOTA_IMAGE_FS, DWO_FOTA_RECOVERY_DIR, DWO_FOTA_WORK_DIR, "/cache", "/dev", "/proc",
    "/sys",
};

// "/a//b/./c" -> "/a/b/c", ".." taken back (never above "/").
std::string normal_path(const std::string &p)
{
    std::vector<std::string> parts;
    for (const std::string &c : components(p)) {
        if (c == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else {
            parts.push_back(c);
        }
    }
    std::string out;
    for (const std::string &c : parts) {
        out += "/" + c;
    }
    return out.empty() ? "/" : out;
}

std::string foreign_why(const std::string &path)
{
    const std::string n = normal_path(path);
    for (const char *place : kForeignPlaces) {
        const std::string f = normal_path(place);
        if (f != "/" && (n == f || n.starts_with(f + "/"))) {
            return n + " lies in " + f + ", outside the root file system's own files";
        }
    }
    return "";
}

// An attribute of the allowed list: a program's file capability, user attributes, and what the
// build adds (DWO_FOTA_EXTRA_XATTRS: names, or prefixes ending in ".", separated by ",").
bool xattr_allowed(const std::string &attr)
{
    if (attr == "security.capability" || (attr.starts_with("user.") && attr.size() > 5)) {
        return true;
    }
    const std::string extra = DWO_FOTA_EXTRA_XATTRS;
    for (size_t at = 0; at < extra.size();) {
        size_t end = extra.find(',', at);
        if (end == std::string::npos) {
            end = extra.size();
        }
        const std::string item = extra.substr(at, end - at);
        if (!item.empty() &&
            (attr == item || (item.back() == '.' && attr.starts_with(item) && attr.size() > item.size()))) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A mode that others may write and that runs with its owner's or group's rights.
bool setid_writable(const char *mode_text)
{
    mode_t mode = 0;
    if (mode_text[0] == '\0') {
        return false;
    }
    if (dwo_rootfs_parse_mode(mode_text, &mode)) {
        return (mode & (S_ISUID | S_ISGID)) != 0 && (mode & S_IWOTH) != 0;
    }
    // A permission text for chmod ("u+s,o+w"): refused when it may give both.
    const std::string t(mode_text, bounded_strlen(mode_text, FILE_HEAD_MODE_LEN));
    return t.find('s') != std::string::npos && t.find('w') != std::string::npos;
}

}  // namespace

bool dwo_rootfs_xattr_allowed(const std::string &i_name) { return xattr_allowed(i_name); }

bool dwo_rootfs_path_forbidden(const std::string &i_device_path)
{
    return !foreign_why(i_device_path).empty();
}

bool dwo_rootfs_record_allowed(const file_head &h, std::string *o_why)
{
    const std::string name(h.name, bounded_strlen(h.name, FILE_HEAD_NAME_LEN));
    if (std::string why = foreign_why(name); !why.empty()) {
        *o_why = "name " + why;
        return false;
    }
    if (h.operate == FILE_OP_LINK) {
        std::string target;
        if (file_head_link_target(h, &target) && !target.empty()) {
            const size_t slash = name.rfind('/');
            const std::string from = target[0] == '/' ? target
                                                      : name.substr(0, slash + 1) + target;
            if (std::string why = foreign_why(from); !why.empty()) {
                *o_why = "link target " + why;
                return false;
            }
        }
    }
    if (h.operate == FILE_OP_XATTR) {
        std::string text;
        if (file_head_link_target(h, &text)) {
            const std::string attr = text.substr(0, text.find('='));
            if (!xattr_allowed(attr)) {
                *o_why = "attribute " + attr +
                         " is not one a package may set (security.capability, user.*)";
                return false;
            }
        }
    }
    if (setid_writable(h.mode)) {
        *o_why = std::string("mode ") + std::string(h.mode, bounded_strlen(h.mode, FILE_HEAD_MODE_LEN)) +
                 " is set-ID and writable by others";
        return false;
    }
    return true;
}

bool dwo_rootfs_resolved_allowed(const file_head &h, std::string *o_why)
{
    // The nearest existing folder on the way, its links resolved, then the rest as named; for
    // the kinds that write through a final link (the write path follows one), that link too.
    std::string name(h.name, bounded_strlen(h.name, FILE_HEAD_NAME_LEN));
    const bool follows_final = h.operate == FILE_OP_ADD || h.operate == FILE_OP_MODIFY;
    std::string real = follows_final ? dwo_write_target(name.c_str())
                                     : plat_path_nofollow(name.c_str());
    std::string rest;
    for (int i = 0; i < 64; ++i) {
        const size_t slash = real.rfind('/');
        if (slash == std::string::npos) {
            return true;
        }
        rest = real.substr(slash) + rest;
        real = slash == 0 ? "/" : real.substr(0, slash);
        std::string dir;
        if (device_folder_of(real, &dir)) {
            const std::string resolved = normal_path(dir + rest);
            if (std::string why = foreign_why(resolved); !why.empty()) {
                *o_why = "name " + name + " resolves to " + resolved + ", which " +
                         why.substr(why.find(" lies in ") + 1);
                return false;
            }
            return true;
        }
        struct stat st {};
        if (lstat(real.c_str(), &st) == 0) {
            // An existing folder that resolves outside the root: never written through.
            *o_why = "name " + name + " resolves outside the root file system";
            return false;
        }
    }
    return true;
}

int dwo_apply_link(const dwo_record &r) { return apply_link_record(r.head); }
int dwo_apply_delete_link(const dwo_record &r) { return apply_delete_link_record(r.head); }
int dwo_apply_owner(const dwo_record &r) { return apply_owner_record(r.head); }
int dwo_apply_xattr(const dwo_record &r) { return apply_xattr_record(r.head); }
