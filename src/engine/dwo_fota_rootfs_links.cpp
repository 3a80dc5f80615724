// The record kinds beyond the six file and folder kinds: symbolic links made, re-pointed and
// removed, owner, group and mode (set-user-ID and set-group-ID bits among them) of a path, and
// its extended attributes (a program's file capability).
// A link is made beside its name and renamed over it, so a cut leaves the old entry or the new
// link; no final link is followed, and no link is made whose target leaves the root.
#include "dwo_fota_rootfs_links.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/xattr.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_update_rootfs";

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
    std::vector<std::string> at;
    if (target[0] != '/') {
        at = components(name);
        if (!at.empty()) {
            at.pop_back();
        }
    }
    for (const std::string &c : components(target)) {
        if (c == "..") {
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

bool run_ok(const std::vector<std::string> &argv)
{
    int status = -1;
    return plat_run(argv, &status) == 0 && status == 0;
}

int apply_link(const file_head &h)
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
    const std::string real = plat_path_nofollow(h.name);
    if (lstat(real.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return refuse(h, "is a folder: a link does not replace it (its delete dir record "
                             "comes first): refused, nothing written");
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
            const ssize_t n = readlink(real.c_str(), buf.data(), buf.size() - 1);
            if (n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) == target) {
                say(h, "already links to " + target + ", nothing to do");
                return 0;
            }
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

int apply_delete_link(const file_head &h)
{
    const std::string real = plat_path_nofollow(h.name);
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            say(h, "already gone");
            return 0;
        }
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
    const int fd =
        open(plat_path_nofollow(h.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *o_why = std::string("cannot be opened: ") + strerror(errno);
        return -1;
    }
    struct stat fst;
    if (fstat(fd, &fst) != 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
        close(fd);
        *o_why = "changed while it was examined: " + nothing;
        return -1;
    }
    return fd;
}

int apply_owner(const file_head &h)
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
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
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
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

int apply_xattr(const file_head &h)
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

bool file_head_link_target(const file_head &h, std::string *o_target)
{
    const size_t n = bounded_strlen(h.name, FILE_HEAD_NAME_LEN);
    if (n + 1 >= FILE_HEAD_NAME_LEN) {
        return false;
    }
    const char *t = h.name + n + 1;
    const size_t tn = bounded_strlen(t, FILE_HEAD_NAME_LEN - n - 1);
    if (tn == 0 || tn == FILE_HEAD_NAME_LEN - n - 1) {
        return false;
    }
    o_target->assign(t, tn);
    return true;
}

const char *file_operate_word(uint32_t operate)
{
    static const char *const words[] = {"modify",     "add",     "delete",
                                        "modify dir", "add dir", "delete dir"};
    if (operate < sizeof words / sizeof words[0]) {
        return words[operate];
    }
    switch (operate) {
        case FILE_OP_LINK:
            return "link";
        case FILE_OP_DELETE_LINK:
            return "delete link";
        case FILE_OP_OWNER:
            return "owner";
        case FILE_OP_XATTR:
            return "xattr";
        default:
            return nullptr;
    }
}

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
    return true;
}

int dwo_rootfs_apply_extra(const file_head &h)
{
    switch (h.operate) {
        case FILE_OP_LINK:
            return apply_link(h);
        case FILE_OP_DELETE_LINK:
            return apply_delete_link(h);
        case FILE_OP_OWNER:
            return apply_owner(h);
        case FILE_OP_XATTR:
            return apply_xattr(h);
        default:
            // Unknown codes are skipped by their header alone.
            return 0;
    }
}
