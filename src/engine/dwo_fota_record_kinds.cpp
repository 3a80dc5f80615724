// The root file system record kinds: one row each, and the functions that say from the file at
// a record's name whether the record is applied.
#include "dwo_fota_record_kinds.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dwo_fota_features.h"
#include "dwo_fota_rootfs_links.h"
#include "platform/platform.h"
#include "platform/xattr.h"
#include "qel_common.h"

namespace {

std::string record_name(const file_head &h)
{
    return std::string(h.name, bounded_strlen(h.name, FILE_HEAD_NAME_LEN));
}

// The entry at the record's name, a final link not followed. False when there is none (or it
// cannot be examined).
bool entry_at(const file_head &h, struct stat *o_st)
{
    return lstat(plat_path_nofollow(record_name(h).c_str()).c_str(), o_st) == 0;
}

// The file checksum of the regular file at the record's name (a final link followed, as the
// appliers write through it). False when there is no such file or it cannot be read.
bool content_checksum(const file_head &h, uint32_t *o_sum)
{
    unique_fd fd(open(plat_path(record_name(h).c_str()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) &&
           dwo_fd_checksum(fd.fd, o_sum) == 0;
}

// True when the record's mode text is octal and equals the permission bits of st; false when
// it cannot be compared.
bool mode_is(const file_head &h, const struct stat &st)
{
    mode_t want = 0;
    return dwo_rootfs_parse_mode(h.mode, &want) && (st.st_mode & 07777) == want;
}

// --- State functions, one per kind. ---

// A patched file: the new content is after (its mode is then set again if it differs); the
// old one before. When the record changes only the mode (the same checksum both sides), the
// mode decides.
dwo_record_state modify_state(const file_head &h)
{
    if (dwo_record_modify_is_add(h)) {
        return dwo_record_kind_find(FILE_OP_ADD)->state(h);
    }
    uint32_t sum = 0;
    struct stat st;
    if (!content_checksum(h, &sum) || stat(plat_path(record_name(h).c_str()).c_str(), &st) != 0) {
        return dwo_record_state::neither;
    }
    if (h.old_checksum == h.new_checksum && sum == h.new_checksum) {
        return mode_is(h, st) ? dwo_record_state::after : dwo_record_state::before;
    }
    if (sum == h.new_checksum) {
        return dwo_record_state::after;
    }
    return sum == h.old_checksum ? dwo_record_state::before : dwo_record_state::neither;
}

// A file written whole: the new content is after; no file, or (for a changed file that travels
// whole, which names the file it replaces) the old content, before.
dwo_record_state add_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st)) {
        return errno == ENOENT ? dwo_record_state::before : dwo_record_state::neither;
    }
    uint32_t sum = 0;
    if (!content_checksum(h, &sum)) {
        return dwo_record_state::neither;
    }
    if (sum == h.new_checksum) {
        return dwo_record_state::after;
    }
    const bool replaces = h.old_size != 0 || h.old_checksum != 0;
    return replaces && sum == h.old_checksum ? dwo_record_state::before : dwo_record_state::neither;
}

// A path removed (a file or link, or a folder with what it holds): gone is after, anything
// there before. A later record of the entry that makes the path again speaks for it.
dwo_record_state removed_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st)) {
        return errno == ENOENT ? dwo_record_state::after : dwo_record_state::neither;
    }
    return dwo_record_state::before;
}

// A folder's mode: a folder with it is after, with another before.
dwo_record_state modify_dir_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st) || !S_ISDIR(st.st_mode)) {
        return dwo_record_state::neither;
    }
    return mode_is(h, st) ? dwo_record_state::after : dwo_record_state::before;
}

// A folder made: missing, or there with another mode, is before.
dwo_record_state add_dir_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st)) {
        return errno == ENOENT ? dwo_record_state::before : dwo_record_state::neither;
    }
    if (!S_ISDIR(st.st_mode)) {
        return dwo_record_state::neither;
    }
    return mode_is(h, st) ? dwo_record_state::after : dwo_record_state::before;
}

// A link made or re-pointed: the link to the target is after; nothing there, another link or a
// file (which the link replaces) before; a folder neither (a link does not replace one).
dwo_record_state link_state(const file_head &h)
{
    std::string target;
    if (!file_head_link_target(h, &target)) {
        return dwo_record_state::neither;
    }
    struct stat st;
    const std::string real = plat_path_nofollow(record_name(h).c_str());
    if (lstat(real.c_str(), &st) != 0) {
        return errno == ENOENT ? dwo_record_state::before : dwo_record_state::neither;
    }
    if (S_ISDIR(st.st_mode)) {
        return dwo_record_state::neither;
    }
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
        const ssize_t n = readlink(real.c_str(), buf.data(), buf.size() - 1);
        if (n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) == target) {
            return dwo_record_state::after;
        }
    }
    return dwo_record_state::before;
}

dwo_record_state delete_link_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st)) {
        return errno == ENOENT ? dwo_record_state::after : dwo_record_state::neither;
    }
    return S_ISLNK(st.st_mode) ? dwo_record_state::before : dwo_record_state::neither;
}

bool has_owner_type(const struct stat &st, uint32_t type)
{
    return (type == FILE_OWNER_FILE && S_ISREG(st.st_mode)) ||
           (type == FILE_OWNER_DIR && S_ISDIR(st.st_mode)) ||
           (type == FILE_OWNER_LINK && S_ISLNK(st.st_mode));
}

// Owner, group and (when given) mode of a path of the record's type: all of them as the record
// says is after, the path of that type otherwise before.
dwo_record_state owner_state(const file_head &h)
{
    struct stat st;
    if (!entry_at(h, &st) || !has_owner_type(st, h.new_checksum)) {
        return dwo_record_state::neither;
    }
    const bool owner = st.st_uid == static_cast<uid_t>(h.old_size) &&
                       st.st_gid == static_cast<gid_t>(h.old_checksum);
    const bool mode = h.mode[0] == '\0' || mode_is(h, st);
    return owner && mode ? dwo_record_state::after : dwo_record_state::before;
}

// An attribute set to its value (or removed) is after; the path of the record's type without it
// before.
dwo_record_state xattr_state(const file_head &h)
{
    std::string text;
    struct stat st;
    if (!file_head_link_target(h, &text) || !entry_at(h, &st) ||
        !has_owner_type(st, h.new_checksum) || S_ISLNK(st.st_mode)) {
        return dwo_record_state::neither;
    }
    const size_t eq = text.find('=');
    const std::string attr = plat_xattr_name(text.substr(0, eq));
    const std::string real = plat_path_nofollow(record_name(h).c_str());
    std::vector<uint8_t> have(256);
    const ssize_t n = lgetxattr(real.c_str(), attr.c_str(), have.data(), have.size());
    if (n < 0 && errno != ENODATA && errno != ERANGE) {
        return dwo_record_state::neither;
    }
    if (h.old_size == FILE_XATTR_REMOVE) {
        return n < 0 && errno == ENODATA ? dwo_record_state::after : dwo_record_state::before;
    }
    if (n < 0 || eq == std::string::npos) {
        return dwo_record_state::before;
    }
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (ssize_t i = 0; i < n; ++i) {
        hex += digits[have[static_cast<size_t>(i)] >> 4];
        hex += digits[have[static_cast<size_t>(i)] & 15];
    }
    return hex == text.substr(eq + 1) ? dwo_record_state::after : dwo_record_state::before;
}

// --- Room needs. ---

dwo_record_room modify_room(const file_head &h)
{
    return dwo_record_modify_is_add(h) ? dwo_record_room::whole_file
                                       : dwo_record_room::patched_file;
}
dwo_record_room whole_room(const file_head &) { return dwo_record_room::whole_file; }
dwo_record_room frees_room(const file_head &) { return dwo_record_room::frees_file; }
dwo_record_room no_room(const file_head &) { return dwo_record_room::none; }
dwo_record_room rebuilt_room(const file_head &) { return dwo_record_room::rebuilt_file; }

constexpr dwo_record_kind kKinds[] = {
    {FILE_OP_MODIFY, "modify", true, false, nullptr, dwo_apply_modify, modify_room, modify_state},
    {FILE_OP_ADD, "add", true, false, nullptr, dwo_apply_add, whole_room, add_state},
    {FILE_OP_DELETE, "delete", false, true, nullptr, dwo_apply_delete, frees_room, removed_state},
    {FILE_OP_MODIFY_DIR, "modify dir", false, false, nullptr, dwo_apply_modify_dir, no_room,
     modify_dir_state},
    {FILE_OP_ADD_DIR, "add dir", false, false, nullptr, dwo_apply_add_dir, no_room, add_dir_state},
    {FILE_OP_DELETE_DIR, "delete dir", false, true, nullptr, dwo_apply_delete_dir, no_room,
     removed_state},
    {FILE_OP_LINK, "link", false, false, DWO_FEATURE_LINKS, dwo_apply_link, no_room, link_state},
    {FILE_OP_DELETE_LINK, "delete link", false, true, DWO_FEATURE_LINKS, dwo_apply_delete_link,
     no_room, delete_link_state},
    {FILE_OP_OWNER, "owner", false, false, DWO_FEATURE_LINKS, dwo_apply_owner, no_room, owner_state},
    {FILE_OP_XATTR, "xattr", false, false, DWO_FEATURE_XATTRS, dwo_apply_xattr, no_room, xattr_state},
    // The compressed files' checksums stand in the header as a modify record's do.
    {FILE_OP_DEFLATE, "deflate", true, false, DWO_FEATURE_DEFLATE, dwo_apply_deflate, rebuilt_room,
     modify_state},
};

}  // namespace

const dwo_record_kind *dwo_record_kind_find(uint32_t code)
{
    for (const dwo_record_kind &k : kKinds) {
        if (k.code == code) {
            return &k;
        }
    }
    return nullptr;
}

std::string dwo_record_kind_token(const dwo_record_kind &k)
{
    std::string t = k.word;
    for (char &c : t) {
        if (c == ' ') {
            c = '_';
        }
    }
    return t;
}

const dwo_record_kind *dwo_record_kind_by_token(const std::string &token)
{
    for (const dwo_record_kind &k : kKinds) {
        if (dwo_record_kind_token(k) == token) {
            return &k;
        }
    }
    return nullptr;
}

const dwo_record_kind *dwo_record_kinds(size_t *o_count)
{
    *o_count = sizeof kKinds / sizeof kKinds[0];
    return kKinds;
}

dwo_record_state dwo_record_state_of(const file_head &h)
{
    const dwo_record_kind *k = dwo_record_kind_find(h.operate);
    return k == nullptr ? dwo_record_state::after : k->state(h);
}

// Kept for the callers that ask by code alone.
bool carries_data(uint32_t operate)
{
    const dwo_record_kind *k = dwo_record_kind_find(operate);
    return k != nullptr && k->carries_data;
}

const char *file_operate_word(uint32_t operate)
{
    const dwo_record_kind *k = dwo_record_kind_find(operate);
    return k == nullptr ? nullptr : k->word;
}
