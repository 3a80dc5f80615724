// The delta builder's tree comparison: walks both root file system trees and plans the
// records that turn one into the other, refusing what the records cannot carry.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "delta_internal.h"
#include "dwo_fota_rootfs_links.h"
#include "host/folder_names.h"
#include "dwo_fota_rootfs.h"
#include "qel_common.h"

namespace dwo_delta_detail {

namespace {

// The extended attributes of a path (not following links) as "name=hex value" lines, sorted.
std::string read_xattrs(const std::string &path)
{
    ssize_t len = llistxattr(path.c_str(), nullptr, 0);
    if (len <= 0) {
        return {};
    }
    std::vector<char> names(static_cast<size_t>(len));
    len = llistxattr(path.c_str(), names.data(), names.size());
    if (len <= 0) {
        return {};
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < static_cast<size_t>(len);) {
        const std::string name = names.data() + at;
        at += name.size() + 1;
        std::string line = name + "=";
        ssize_t vlen = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (vlen > 0) {
            std::vector<uint8_t> value(static_cast<size_t>(vlen));
            vlen = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
            static const char hex[] = "0123456789abcdef";
            for (ssize_t i = 0; i < vlen; ++i) {
                line += hex[value[static_cast<size_t>(i)] >> 4];
                line += hex[value[static_cast<size_t>(i)] & 15];
            }
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines) {
        out += l + "\n";
    }
    return out;
}

// "security.capability, user.x" from the lines of read_xattrs.
std::string xattr_names(const std::string &xattrs)
{
    std::string out;
    for (size_t at = 0; at < xattrs.size();) {
        size_t end = xattrs.find('\n', at);
        const std::string line = xattrs.substr(at, end - at);
        out += (out.empty() ? "" : ", ") + line.substr(0, line.find('='));
        at = end + 1;
    }
    return out;
}

}  // namespace

int walk_tree(const std::string &root, const std::string &rel, tree_map *out, std::string *o_error)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    if (dwo_folder_names(dir, &names) != 0) {
        *o_error = sys_error("cannot read the folder " + dir);
        return -1;
    }
    for (const std::string &name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + child;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            *o_error = sys_error("cannot stat " + path);
            return -1;
        }
        tree_node node{node_kind::special,
                       static_cast<uint32_t>(st.st_mode & 07777),
                       static_cast<uint32_t>(st.st_mode & S_IFMT),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<uint64_t>(st.st_rdev),
                       {},
                       static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_nlink),
                       read_xattrs(path),
                       static_cast<uint32_t>(st.st_uid),
                       static_cast<uint32_t>(st.st_gid)};
        if (S_ISREG(st.st_mode)) {
            node.kind = node_kind::file;
        } else if (S_ISDIR(st.st_mode)) {
            node.kind = node_kind::dir;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = node_kind::link;
            std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
            ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) {
                *o_error = sys_error("cannot read the link " + path);
                return -1;
            }
            node.target.assign(buf.data(), static_cast<size_t>(n));
        }
        const bool is_dir = node.kind == node_kind::dir;
        (*out)[child] = std::move(node);
        if (is_dir && walk_tree(root, child, out, o_error) != 0) {
            return -1;
        }
    }
    return 0;
}

std::string mode_text(uint32_t perm)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%o", perm & 07777);
    return buf;
}

std::string device_name(const std::string &rel) { return "/" + rel; }

namespace {

const char *kind_word(const tree_node &n)
{
    switch (n.kind) {
        case node_kind::link:
            return "symbolic link";
        case node_kind::special:
            switch (n.format) {
                case S_IFCHR:
                    return "character device";
                case S_IFBLK:
                    return "block device";
                case S_IFIFO:
                    return "named pipe";
                case S_IFSOCK:
                    return "socket";
                default:
                    return "special file";
            }
        case node_kind::dir:
            return "directory";
        case node_kind::file:
            break;
    }
    return "file";
}

// Folders that the agent itself uses while the root file system is updated, or that are other
// file systems mounted on it: a record that removed one would take the work directory with the
// package, the image files or the recovery program with it.
// (Relative to the root: the device paths without their leading "/".)
constexpr const char *kAgentFolders[] = {DWO_DEVICE_FOLDERS, "etc_ro"};
// The agent's scratch space: what a record put there would be overwritten or removed.
constexpr const char *kScratchFolders[] = {&DWO_FOTA_WORK_DIR[1], "dev/shm"};

bool is_at_or_below(const std::string &rel, const std::string &folder)
{
    return rel == folder || rel.compare(0, folder.size() + 1, folder + "/") == 0;
}

void refuse_unsafe(const plan_item &p, std::vector<std::string> *o_refused)
{
    if (p.op == plan_op::delete_file || p.op == plan_op::delete_dir) {
        for (const char *folder : kAgentFolders) {
            if (is_at_or_below(folder, p.rel)) {
                o_refused->push_back(device_name(p.rel) + ": removing it would remove /" + folder +
                                     ", which the agent needs during the update");
                return;
            }
        }
    }
    for (const char *folder : kScratchFolders) {
        if (is_at_or_below(p.rel, folder)) {
            o_refused->push_back(device_name(p.rel) + ": it lies in /" + folder +
                                 ", the agent's scratch space");
            return;
        }
    }
    // What the agent refuses at verify: another partition's mount point or the agent's own
    // folders.
    if (dwo_rootfs_path_forbidden(device_name(p.rel))) {
        o_refused->push_back(device_name(p.rel) +
                             ": it lies outside the root file system's own files (another "
                             "partition's mount point or the agent's folders)");
    }
}

}  // namespace

namespace {

constexpr const char *kCapability = "security.capability";

// "name=hex" lines of read_xattrs as name -> hex value.
std::map<std::string, std::string> xattr_map(const std::string &xattrs)
{
    std::map<std::string, std::string> out;
    for (size_t at = 0; at < xattrs.size();) {
        const size_t end = xattrs.find('\n', at);
        const std::string line = xattrs.substr(at, end - at);
        const size_t eq = line.find('=');
        out[line.substr(0, eq)] = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        at = end == std::string::npos ? xattrs.size() : end + 1;
    }
    return out;
}

std::string owner_text(const tree_node &n)
{
    return std::to_string(n.uid) + ":" + std::to_string(n.gid);
}

// The owner record of a path, when one is needed: an entry the agent makes (added, or of another
// kind than before) belongs to root until its owner record; an entry kept keeps its owner (a
// file written anew too), so it needs one only when the owner changes, or when a folder loses a
// set-ID bit that the device's chmod keeps (the owner record sets the mode with fchmod).
void plan_owner(const std::string &rel, const tree_node *old_node, const tree_node &node,
                bool fresh, const plan_caps &caps, std::vector<plan_item> *o_plan,
                std::vector<std::string> *o_refused)
{
    const bool owner_changed = fresh ? (node.uid != 0 || node.gid != 0)
                                     : (node.uid != old_node->uid || node.gid != old_node->gid);
    const uint32_t lost = !fresh && node.kind == node_kind::dir
                              ? old_node->perm & ~node.perm & 06000
                              : 0;
    if (!owner_changed && lost == 0) {
        return;
    }
    if (caps.links) {
        o_plan->push_back({rel, plan_op::owner});
        return;
    }
    if (owner_changed) {
        o_refused->push_back(device_name(rel) + ": owner " +
                             (fresh ? std::string("0:0 (a new entry)") : owner_text(*old_node)) +
                             " -> " + owner_text(node) +
                             "; the agent does not read owner records (capability links)");
    }
    if (lost != 0) {
        o_refused->push_back(device_name(rel) + ": the folder loses its " +
                             (lost & 02000 ? "set-group-ID" : "set-user-ID") + " bit (" +
                             mode_text(old_node->perm) + " -> " + mode_text(node.perm) +
                             "), which the device's chmod keeps on folders; the agent does not "
                             "read owner records (capability links), which would clear it");
    }
}

// The attribute records of a path: every attribute that is new or changed, removals of those
// gone; for a file that may be written anew (item `content`), every attribute it keeps too, as
// the new file is made without them (used only when that file's record is written).
void plan_xattrs(const std::string &rel, const tree_node *old_node, const tree_node &node,
                 bool fresh, size_t content, const plan_caps &caps,
                 std::vector<plan_item> *o_plan, std::vector<std::string> *o_refused)
{
    const std::string old_xattrs = fresh || old_node == nullptr ? std::string() : old_node->xattrs;
    const bool differ = node.xattrs != old_xattrs;
    // The device's kernel drops a file capability at every change of owner (root's too), so a
    // kept capability of a file whose owner record is written is set again after it.
    const std::map<std::string, std::string> kept_caps =
        !fresh && old_node != nullptr && node.kind == node_kind::file &&
                (node.uid != old_node->uid || node.gid != old_node->gid)
            ? xattr_map(node.xattrs)
            : std::map<std::string, std::string>();
    const bool cap_dropped = kept_caps.count(kCapability) != 0 &&
                             xattr_map(old_xattrs).count(kCapability) != 0 &&
                             kept_caps.at(kCapability) == xattr_map(old_xattrs).at(kCapability);
    if (!differ && !cap_dropped && (content == SIZE_MAX || node.xattrs.empty())) {
        return;
    }
    if (node.kind == node_kind::link || !caps.xattrs) {
        if (cap_dropped && !differ) {
            o_refused->push_back(device_name(rel) + ": its owner changes (" + owner_text(*old_node) +
                                 " -> " + owner_text(node) +
                                 "), which drops its file capability (security.capability) on "
                                 "the device; the agent does not read attribute records "
                                 "(capability xattrs)");
        } else if (differ) {
            o_refused->push_back(device_name(rel) + ": extended attributes (" +
                                 xattr_names(node.xattrs.empty() ? old_xattrs : node.xattrs) +
                                 ") " + (node.xattrs.empty() ? "removed" : "set") +
                                 (node.kind == node_kind::link
                                      ? " on a symbolic link; the records cannot carry them"
                                      : "; the file records cannot carry them (capability xattrs)"));
        } else {
            // Refused later, when the file is written anew (rootfs_records): kept as a marker.
            plan_item p{rel, plan_op::xattr};
            p.xattr = xattr_names(node.xattrs);
            p.after_rewrite_of = content;
            o_plan->push_back(p);
        }
        return;
    }
    const std::map<std::string, std::string> was = xattr_map(old_xattrs);
    const std::map<std::string, std::string> now = xattr_map(node.xattrs);
    for (const auto &[name, value] : was) {
        if (now.count(name) == 0) {
            plan_item p{rel, plan_op::xattr};
            p.xattr = name;
            p.xattr_remove = true;
            o_plan->push_back(p);
        }
    }
    for (const auto &[name, value] : now) {
        auto w = was.find(name);
        plan_item p{rel, plan_op::xattr};
        p.xattr = name + "=" + value;
        if (w == was.end() || w->second != value || (cap_dropped && name == kCapability)) {
            o_plan->push_back(p);
        } else if (content != SIZE_MAX) {
            p.after_rewrite_of = content;
            o_plan->push_back(p);
        }
    }
}

}  // namespace

// What the records must do, in record order; the paths the records cannot carry in *o_refused.
void plan_tree_change(const tree_map &old_tree, const tree_map &new_tree,
                      std::vector<plan_item> *o_plan, std::vector<std::string> *o_refused,
                      const plan_caps &caps)
{
    auto same_kind = [](const tree_node &a, const tree_node &b) { return a.kind == b.kind; };
    for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
        auto n = new_tree.find(it->first);
        if (n == new_tree.end() || !same_kind(it->second, n->second)) {
            o_plan->push_back({it->first, it->second.kind == node_kind::dir
                                              ? plan_op::delete_dir
                                              : plan_op::delete_file});
        }
    }
    for (const auto &[rel, node] : new_tree) {
        auto o = old_tree.find(rel);
        const bool fresh = o == old_tree.end() || !same_kind(o->second, node);
        const tree_node *old_node = o == old_tree.end() ? nullptr : &o->second;
        size_t content = SIZE_MAX;  // a file record that may or may not be written
        bool carried = true;        // the entry itself travels (not refused)
        // What the agent refuses at verify: a mode that is set-ID and writable by others.
        if ((node.kind == node_kind::file || node.kind == node_kind::dir) &&
            (node.perm & (S_ISUID | S_ISGID)) != 0 && (node.perm & S_IWOTH) != 0 &&
            (fresh || o->second.perm != node.perm)) {
            o_refused->push_back(device_name(rel) + ": mode " + mode_text(node.perm) +
                                 " is set-ID and writable by others");
        }
        switch (node.kind) {
            case node_kind::dir:
                if (fresh) {
                    o_plan->push_back({rel, plan_op::add_dir});
                } else if (o->second.perm != node.perm) {
                    o_plan->push_back({rel, plan_op::modify_dir});
                }
                break;
            case node_kind::file: {
                plan_item item{rel, fresh ? plan_op::add_file : plan_op::modify_file};
                item.linked = !fresh && !other_link_names(old_tree, rel).empty();
                if (!fresh) {
                    content = o_plan->size();
                }
                o_plan->push_back(item);
                break;
            }
            case node_kind::link:
                if (caps.links && (fresh || o->second.target != node.target)) {
                    // Made beside its name and renamed over it by the agent; name and target
                    // share the record's name field.
                    if (device_name(rel).size() + 1 + node.target.size() >= FILE_HEAD_NAME_LEN) {
                        o_refused->push_back(device_name(rel) + ": a link whose name and target (" +
                                             node.target + ") do not fit " +
                                             std::to_string(FILE_HEAD_NAME_LEN - 2) + " bytes");
                    }
                    // The same limit the agent applies at verify: a link into another
                    // partition or the agent's folders would let later records write there.
                    {
                        const std::string name = device_name(rel);
                        const std::string from =
                            node.target.empty() || node.target[0] == '/'
                                ? node.target
                                : name.substr(0, name.rfind('/') + 1) + node.target;
                        if (!from.empty() && dwo_rootfs_path_forbidden(from)) {
                            o_refused->push_back(name + ": a link to " + node.target +
                                                 ", outside the root file system's own files");
                        }
                    }
                    o_plan->push_back({rel, plan_op::link});
                } else if (fresh) {
                    carried = false;
                    o_refused->push_back(device_name(rel) + ": an added symbolic link (-> " +
                                         node.target + ")");
                } else if (o->second.target != node.target) {
                    carried = false;
                    o_refused->push_back(device_name(rel) + ": a changed symbolic link (" +
                                         o->second.target + " -> " + node.target + ")");
                }
                break;
            case node_kind::special:
                carried = false;
                if (fresh) {
                    o_refused->push_back(device_name(rel) + ": an added " + kind_word(node));
                } else if (o->second.format != node.format || o->second.rdev != node.rdev ||
                           o->second.perm != node.perm) {
                    o_refused->push_back(device_name(rel) + ": a changed " + kind_word(node));
                }
                break;
        }
        if (carried) {
            plan_owner(rel, old_node, node, fresh, caps, o_plan, o_refused);
        }
        // Attributes come after the owner: a change of owner drops a file capability.
        plan_xattrs(rel, old_node, node, fresh, content, caps, o_plan, o_refused);
    }
    const std::string *last = nullptr;
    for (const plan_item &p : *o_plan) {
        if (p.op == plan_op::xattr && caps.xattrs &&
            !dwo_rootfs_xattr_allowed(p.xattr.substr(0, p.xattr.find('=')))) {
            o_refused->push_back(device_name(p.rel) + ": the extended attribute " +
                                 p.xattr.substr(0, p.xattr.find('=')) +
                                 " is not one a package may set (security.capability, user.*)");
        }
        if (p.op == plan_op::xattr && caps.xattrs &&
            device_name(p.rel).size() + 1 + p.xattr.size() >= FILE_HEAD_NAME_LEN) {
            o_refused->push_back(device_name(p.rel) + ": the extended attribute " +
                                 p.xattr.substr(0, p.xattr.find('=')) +
                                 " and the name do not fit the record's " +
                                 std::to_string(FILE_HEAD_NAME_LEN - 2) + " bytes");
        }
        // One path may have several records (content, owner, attributes): checked once.
        if (last != nullptr && *last == p.rel) {
            continue;
        }
        last = &p.rel;
        refuse_unsafe(p, o_refused);
        if (device_name(p.rel).size() >= FILE_HEAD_NAME_LEN) {
            o_refused->push_back(device_name(p.rel) + ": a name longer than " +
                                 std::to_string(FILE_HEAD_NAME_LEN - 1) + " bytes");
        }
    }
}

std::string other_link_names(const tree_map &tree, const std::string &rel)
{
    const tree_node &n = tree.at(rel);
    if (n.kind != node_kind::file || n.nlink < 2) {
        return {};
    }
    std::string out;
    for (const auto &[other, node] : tree) {
        if (other != rel && node.kind == node_kind::file && node.dev == n.dev &&
            node.ino == n.ino) {
            out += (out.empty() ? "" : ", ") + device_name(other);
        }
    }
    return out;
}

uint64_t file_bytes(const tree_map &tree)
{
    uint64_t sum = 0;
    for (const auto &[rel, node] : tree) {
        if (node.kind == node_kind::file) {
            sum += node.size;
        }
    }
    return sum;
}

}  // namespace dwo_delta_detail
