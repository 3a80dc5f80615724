// A simulated device laid out from a release folder, and its comparison with a release.
#include "pack_simdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "host/dwo_delta.h"
#include "host/folder_names.h"
#include "pack_util.h"
#include "platform/xattr.h"
#include "qel_common.h"

// Lays out a simulated device under a host folder, runs programs on it and compares it with a
// release afterwards. simdev_lay_out copies the release's trees, renames extended attributes and
// writes flash partitions as plain files with matching /proc/mtd and sysfs entries. It records
// sizes and partition numbers in a simdev_layout, which simdev_compare needs later to find the
// same partitions. simdev_run starts the child processes, from the layout's cp calls to programs
// that are given the device through DWO_FOTA_ROOT. Folders from simdev_temp_dir are registered for
// removal on an interrupt and should go through simdev_remove_tree.
extern char **environ;

namespace {

// 128 KiB. The root file system partition is rounded to it, and the /proc/mtd text names it as
// 00020000 for each partition.
constexpr uint32_t kEraseSize = 0x20000;

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder that is already there is no error, so the layout can ask for the same path more than
// once. Failures come back as -1 and are not thrown.
int make_dirs(const std::string &p)
{
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return ec ? -1 : 0;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands on the left so that it runs after a short write too; it also flushes the
    // buffer, so a full disk may show up just here.
    ok = fclose(f) == 0 && ok;
    return ok;
}

// Copies a tree as it is (modes, links, hard links, extended attributes) with cp -a.
int copy_tree(const std::string &from, const std::string &to, std::string *o_error)
{
    if (make_dirs(to) != 0) {
        *o_error = "cannot create " + to;
        return -1;
    }
    // The "/." copies what is in the folder, hidden names included, into the existing target and
    // not into a new folder below it. Anything already in the target stays unless a copied file
    // replaces it.
    const int rc = simdev_run({"/bin/cp", "-a", "--", from + "/.", to + "/"}, "", {}, "/dev/null");
    if (rc != 0) {
        *o_error = "cannot copy " + from + " to " + to;
        return -1;
    }
    return 0;
}

struct node {
    mode_t mode = 0;
    uint64_t size = 0;
    std::string target;
    uid_t uid = 0;
    gid_t gid = 0;
    std::map<std::string, std::string> xattrs;  // name -> value, as the device names them
};

// The extended attribute names of a path (not following a link).
std::vector<std::string> xattr_names(const std::string &path)
{
    std::vector<std::string> out;
    const ssize_t len = llistxattr(path.c_str(), nullptr, 0);
    if (len <= 0) {
        return out;
    }
    std::vector<char> names(static_cast<size_t>(len));
    const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
    // The names lie one after another, each ended by a NUL. With "user.a" and "user.bc" got is 15
    // and at goes 0, 7, 15.
    for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
        out.emplace_back(names.data() + at);
        at += out.back().size() + 1;
    }
    return out;
}

std::string xattr_value(const std::string &path, const std::string &name)
{
    const ssize_t len = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (len <= 0) {
        return {};
    }
    std::string v(static_cast<size_t>(len), '\0');
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), v.data(), v.size());
    v.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return v;
}

// The attributes of a path by their device names: on the simulated device (`sim`), a name below
// the simulated backend's prefix stands for the name after it.
std::map<std::string, std::string> read_xattrs(const std::string &path, bool sim)
{
    std::map<std::string, std::string> out;
    const std::string prefix = PLAT_XATTR_SIM_PREFIX;
    for (const std::string &name : xattr_names(path)) {
        // Just the device side is translated: there the name after the prefix is what the release
        // calls the attribute, so the two maps can be compared directly.
        const bool mapped = sim && name.rfind(prefix, 0) == 0;
        out[mapped ? name.substr(prefix.size()) : name] = xattr_value(path, name);
    }
    return out;
}

// A simulated device laid out from a release keeps every attribute outside user.* below the
// simulated backend's prefix, as the agent it runs sets them (no file capability of a release
// takes effect on the host).
void hide_xattrs(const std::string &root)
{
    std::vector<std::string> names;
    dwo_folder_names(root, &names);
    for (const std::string &name : names) {
        const std::string path = root + "/" + name;
        struct stat st;
        // Links are left alone and not followed, so the recursion stays inside the tree.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        for (const std::string &attr : xattr_names(path)) {
            if (attr.rfind("user.", 0) == 0) {
                continue;
            }
            // Read before the old name is removed below, since the copy under the new name is made
            // from it.
            const std::string v = xattr_value(path, attr);
            (void)lsetxattr(path.c_str(), plat_xattr_sim_name(attr).c_str(), v.data(), v.size(),
                            0);
            (void)lremovexattr(path.c_str(), attr.c_str());
        }
        if (S_ISDIR(st.st_mode)) {
            hide_xattrs(path);
        }
    }
}

// Fills out with nodes for the paths below root, keyed by the relative path without a leading
// slash, such as "etc_ro/dwo_version". root itself gets no node. Call it with an empty rel; the
// recursion passes the folders.
void walk(const std::string &root, const std::string &rel, std::map<std::string, node> *out,
          bool sim)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    dwo_folder_names(dir, &names);
    for (const std::string &name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat describes a link itself, so a link to a folder is recorded as a link and not
        // entered below. A path that cannot be examined is left out of the map.
        if (lstat((root + "/" + child).c_str(), &st) != 0) {
            continue;
        }
        node n;
        n.mode = st.st_mode;
        n.size = static_cast<uint64_t>(st.st_size);
        n.uid = st.st_uid;
        n.gid = st.st_gid;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t len = readlink((root + "/" + child).c_str(), buf, sizeof buf);
            n.target.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
        }
        n.xattrs = read_xattrs(root + "/" + child, sim);
        (*out)[child] = n;
        if (S_ISDIR(st.st_mode)) {
            walk(root, child, out, sim);
        }
    }
}

bool at_or_below(const std::string &rel, const std::string &folder)
{
    // The slash in the comparison keeps names with the same start apart: "dev/mtd0" is below
    // "dev", "device" is not.
    return rel == folder || rel.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Folders whose contents belong to the agent or to the simulated device, not to the tree.
constexpr const char *kDeviceFolders[] = {DWO_DEVICE_FOLDERS};
// Paths the simulated device adds at the top.
constexpr const char *kSimPaths[] = {"cache",       "dev",      "proc",           "sys",
                                     "mnt",         "recovery", "platform.trace", "sim.checkpoints",
                                     "rehearse.log"};

const char *type_word(mode_t m)
{
    if (S_ISREG(m)) {
        return "file";
    }
    if (S_ISDIR(m)) {
        return "folder";
    }
    if (S_ISLNK(m)) {
        return "symbolic link";
    }
    return "special file";
}

// Works in two passes: the release's paths against the device, then the device's paths for ones
// the release lacks. A path adds at most one difference, the first found in the order type, mode,
// link target, owner, attributes, content, so a reported mode says nothing about the content.
simdev_check compare_rootfs(const std::string &want_root, const std::string &dev_root)
{
    simdev_check c;
    c.what = "rootfs (the root file system)";
    std::map<std::string, node> want;
    std::map<std::string, node> have;
    walk(want_root, "", &want, false);
    walk(dev_root, "", &have, true);
    std::vector<std::string> diffs;
    size_t equal = 0;
    for (const auto &[rel, w] : want) {
        bool inside = false;
        for (const char *f : kDeviceFolders) {
            // The folder itself is still compared, for its mode and owner among others; what lies
            // below it is skipped.
            inside = inside || (at_or_below(rel, f) && rel != f);
        }
        if (inside) {
            continue;
        }
        auto h = have.find(rel);
        if (h == have.end()) {
            diffs.push_back("/" + rel + ": missing");
            continue;
        }
        const node &n = h->second;
        if ((w.mode & S_IFMT) != (n.mode & S_IFMT)) {
            diffs.push_back("/" + rel + ": a " + type_word(n.mode) + " where the release has a " +
                            type_word(w.mode));
            continue;
        }
        // The permission bits of a symbolic link carry no meaning on Linux, so links skip this
        // test.
        if (!S_ISLNK(w.mode) && (w.mode & 07777) != (n.mode & 07777)) {
            char buf[64];
            snprintf(buf, sizeof buf, ": mode %o, the release has %o", n.mode & 07777,
                     w.mode & 07777);
            diffs.push_back("/" + rel + buf);
            continue;
        }
        if (S_ISLNK(w.mode) && w.target != n.target) {
            diffs.push_back("/" + rel + ": link to " + n.target + ", the release has " + w.target);
            continue;
        }
        if (w.uid != n.uid || w.gid != n.gid) {
            diffs.push_back("/" + rel + ": owner " + std::to_string(n.uid) + ":" +
                            std::to_string(n.gid) + ", the release has " + std::to_string(w.uid) +
                            ":" + std::to_string(w.gid));
            continue;
        }
        if (w.xattrs != n.xattrs) {
            std::string names;
            // Both maps are gone through because an attribute present on one side alone shows up
            // just in that side's map.
            for (const auto *m : {&w.xattrs, &n.xattrs}) {
                for (const auto &[k, v] : *m) {
                    const auto *other = m == &w.xattrs ? &n.xattrs : &w.xattrs;
                    auto o = other->find(k);
                    if ((o == other->end() || o->second != v) &&
                        names.find(k) == std::string::npos) {
                        names += (names.empty() ? "" : ", ") + k;
                    }
                }
            }
            diffs.push_back("/" + rel + ": extended attributes differ (" + names + ")");
            continue;
        }
        if (S_ISREG(w.mode)) {
            std::vector<uint8_t> a;
            std::vector<uint8_t> b;
            if (!simdev_read(want_root + "/" + rel, &a) || !simdev_read(dev_root + "/" + rel, &b) ||
                a != b) {
                diffs.push_back("/" + rel + ": content differs (" + std::to_string(b.size()) +
                                " bytes, the release has " + std::to_string(a.size()) + ")");
                continue;
            }
        }
        ++equal;
    }
    for (const auto &[rel, n] : have) {
        bool sim = false;
        for (const char *f : kSimPaths) {
            sim = sim || at_or_below(rel, f);
        }
        // The device's own folders where the build puts them, the folders above them, and the
        // agent's lock file beside the work folder.
        for (const char *f : kDeviceFolders) {
            // The second test runs the other way round: with a device folder "a/b/c" the paths "a"
            // and "a/b" are accepted and "a/x" is reported.
            sim = sim || at_or_below(rel, f) || at_or_below(f, rel);
        }
        // The paths in have carry no leading slash, so starting at index 1 drops the one of the
        // constant.
        sim = sim || rel == std::string(&DWO_FOTA_WORK_DIR[1]) + ".lock";
        if (want.count(rel) == 0 && !sim) {
            diffs.push_back("/" + rel + ": not in the release");
        }
    }
    c.equal = diffs.empty();
    if (c.equal) {
        c.detail = std::to_string(equal) + " paths equal";
    } else {
        // The count is the full one, while the list stops at 20: with 23 differences the text
        // starts with "23 differences: " and ends in "; ...".
        c.detail = std::to_string(diffs.size()) + " differences: ";
        for (size_t i = 0; i < diffs.size() && i < 20; ++i) {
            c.detail += (i ? "; " : "") + diffs[i];
        }
        if (diffs.size() > 20) {
            c.detail += "; ...";
        }
    }
    return c;
}

// A null want says that the file should not exist: then absence is equal and presence is the
// difference. Otherwise the file must be there with the same bytes and the same length.
simdev_check compare_bytes(const std::string &what, const std::vector<uint8_t> *want,
                           const std::string &have_path)
{
    simdev_check c;
    c.what = what;
    std::vector<uint8_t> have;
    const bool there = simdev_read(have_path, &have) && is_file(have_path);
    if (want == nullptr) {
        c.equal = !there;
        c.detail = there ? "present, the releases have none" : "absent in both";
        return c;
    }
    if (!there) {
        c.detail = "missing";
        return c;
    }
    c.equal = have == *want;
    if (c.equal) {
        c.detail = std::to_string(have.size()) + " bytes equal";
    } else {
        // When one side is just the start of the other, the loop ends at the shorter length: 4
        // bytes against 6 with the same first 4 give byte 4.
        size_t at = 0;
        while (at < have.size() && at < want->size() && have[at] == (*want)[at]) {
            ++at;
        }
        c.detail = "differs from byte " + std::to_string(at) + " (" + std::to_string(have.size()) +
                   " bytes, the release has " + std::to_string(want->size()) + ")";
    }
    return c;
}

// The boot loader's partition size from release.conf, 0 when none is given.
uint64_t uboot_partition_size(const std::string &release_dir)
{
    std::vector<uint8_t> text;
    if (!simdev_read(release_dir + "/release.conf", &text)) {
        return 0;
    }
    std::string s(text.begin(), text.end());
    size_t at = s.find("uboot_partition_size");
    if (at == std::string::npos) {
        return 0;
    }
    at = s.find('=', at);
    if (at == std::string::npos) {
        return 0;
    }
    // Base 0 accepts decimal and hexadecimal, so 262144 and 0x40000 are the same size; text that
    // is no number gives 0, the same as no setting.
    return strtoull(s.c_str() + at + 1, nullptr, 0);
}

bool wanted(const std::vector<std::string> &parts, const char *name)
{
    // An empty list of parts selects everything.
    return parts.empty() || std::find(parts.begin(), parts.end(), name) != parts.end();
}

}  // namespace

bool simdev_folder_is_new_or_empty(const std::string &dir)
{
    std::error_code ec;
    return !std::filesystem::exists(dir, ec) ||
           (std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec));
}

std::string simdev_temp_dir(const char *prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    // mkdtemp replaces the six X in place, so tmpl then holds the real name. The caller gets an
    // empty string when no folder could be made.
    if (mkdtemp(tmpl.data()) == nullptr) {
        return {};
    }
    // A simulated device is removed on an interrupt too.
    pack_interrupt_remove_tree(tmpl);
    return tmpl;
}

void simdev_remove_tree(const std::string &path)
{
    std::error_code ec;
    // Removed first and forgotten after, so that the tree is still registered if an interrupt
    // comes during the removal.
    std::filesystem::remove_all(path, ec);
    pack_interrupt_forget_tree(path);
}

// Replaces what out held. An empty file gives true with no bytes; after a read error the result is
// false and out may hold the part read so far.
bool simdev_read(const std::string &path, std::vector<uint8_t> *out)
{
    out->clear();
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// Waits for the program and returns its exit status, 128 plus the signal number when a signal
// ended it (137 for SIGKILL), 127 when it could not be started, or -1 when fork or waitpid failed.
// argv[0] must be a path, as execv does not search PATH.
int simdev_run(const std::vector<std::string> &argv, const std::string &root,
               const std::vector<std::string> &env, const std::string &log_path)
{
    fflush(nullptr);
    // Kept from before the fork until the pid is registered below, so that no child is running
    // unregistered once the hold is released. The child releases its own copy before it starts the
    // program.
    pack_signals_held held;
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        held.release();
        // Appends, so that several runs can share a log; both streams go to it. If it cannot be
        // opened, the child keeps the inherited ones.
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        if (!root.empty()) {
            setenv("DWO_FOTA_ROOT", root.c_str(), 1);
        }
        for (const std::string &e : env) {
            // Split at the first equals sign: "A=b=c" sets A to "b=c".
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    pack_interrupt_end_child(pid);
    held.release();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            pack_interrupt_forget_child(pid);
            return -1;
        }
    }
    pack_interrupt_forget_child(pid);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

int simdev_lay_out(const std::string &release_dir, const std::string &new_dir,
                   const std::string &root, simdev_layout *o, std::string *o_error)
{
    *o = {};
    o->root = root;
    if (is_dir(release_dir + "/rootfs") && copy_tree(release_dir + "/rootfs", root, o_error) != 0) {
        return -1;
    }
    hide_xattrs(root);
    for (const char *d : {DWO_DEVICE_FOLDERS, "sys/class/block", "etc_ro"}) {
        if (make_dirs(root + "/" + d) != 0) {
            *o_error = "cannot create " + root + "/" + d;
            return -1;
        }
    }
    if (is_dir(release_dir + "/imagefs") &&
        copy_tree(release_dir + "/imagefs", root + DWO_FOTA_IMAGE_FS, o_error) != 0) {
        return -1;
    }
    const dwo_partition *program = dwo_partition_find(dwo_partition_name(dwo_part_kind::recovery));
    const std::string reco = std::string("/") + program->release_file;
    if (is_file(release_dir + reco) &&
        simdev_run({"/bin/cp", "-p", "--", release_dir + reco, root + program->live_file}, "", {},
                   "/dev/null") != 0) {
        *o_error = "cannot copy " + release_dir + reco;
        return -1;
    }

    // Partitions. The root file system partition stands for the flash that holds the tree: big
    // enough for either release's files, rounded to erase blocks; its bytes are a pattern whose
    // copy on the mirror shows the start-up handler's work.
    uint64_t tree = 0;
    for (const std::string &dir : {release_dir, new_dir}) {
        if (dir.empty()) {
            continue;
        }
        std::error_code ec;
        uint64_t sum = 0;
        // Errors go to ec and end the loop, so a release without a rootfs adds 0 and does not stop
        // the layout.
        for (auto it = std::filesystem::recursive_directory_iterator(dir + "/rootfs", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                sum += it->file_size(ec);
            }
        }
        tree = std::max(tree, sum);
    }
    // A quarter and 1 MiB are added as room, then the sum is rounded up to whole erase blocks:
    // 10,000,000 bytes become 13,548,576 and then 104 blocks, 13,631,488 bytes.
    o->rootfs_size = (tree + tree / 4 + 0x100000 + kEraseSize - 1) / kEraseSize * kEraseSize;
    o->uboot_size = uboot_partition_size(release_dir);
    struct part {
        const char *name;
        uint64_t size;
        std::vector<uint8_t> contents;
    };
    std::vector<part> parts;
    std::vector<uint8_t> pattern(static_cast<size_t>(o->rootfs_size));
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Bytes 0 and 1 come out as 0x00 and 0xBB. Varying contents can be told apart from the
        // 0xFF fill that the empty mirror starts with.
        pattern[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    // The partitions with a standing mirror, each followed by its mirror: the root file system
    // (raw contents of its own, an empty mirror) and the boot loader (the release's image in
    // both, when the release gives the partition's size).
    for (const dwo_partition &p : dwo_partition_table) {
        if (p.backup != dwo_part_backup::mirror) {
            continue;
        }
        if (p.kind == dwo_part_kind::rootfs) {
            // Taken before the push_back, when the vector's size is the index of the part about to
            // be added. That index becomes the mtd number, so the order of the push_back calls
            // matters.
            o->rootfs_mtd = static_cast<int>(parts.size());
            parts.push_back({p.part_name, o->rootfs_size, pattern});
            o->mirror_mtd = static_cast<int>(parts.size());
            parts.push_back({p.mirror, o->rootfs_size, {}});
        } else if (p.kind == dwo_part_kind::uboot && o->uboot_size > 0) {
            std::vector<uint8_t> uboot;
            simdev_read(release_dir + "/" + p.release_file, &uboot);
            // Tested here because the resize to the partition's size further down would cut a
            // longer image silently.
            if (uboot.size() > o->uboot_size) {
                *o_error =
                    release_dir + "/" + p.release_file + " is larger than uboot_partition_size";
                return -1;
            }
            o->uboot_mtd = static_cast<int>(parts.size());
            parts.push_back({p.part_name, o->uboot_size, uboot});
            parts.push_back({p.mirror, o->uboot_size, uboot});
        }
    }
    std::string table = "dev:    size   erasesize  name\n";
    if (make_dirs(root + "/dev") != 0) {
        *o_error = "cannot create " + root + "/dev";
        return -1;
    }
    for (size_t n = 0; n < parts.size(); ++n) {
        const part &p = parts[n];
        char line[128];
        snprintf(line, sizeof line, "mtd%zu: %08llx %08x \"%s\"\n", n,
                 static_cast<unsigned long long>(p.size), kEraseSize, p.name);
        table += line;
        std::vector<uint8_t> flash = p.contents;
        // Fills the rest with 0xFF, the value of erased flash; a mirror with no contents becomes
        // 0xFF throughout.
        flash.resize(static_cast<size_t>(p.size), 0xFF);
        const std::string dev = root + "/dev/mtd" + std::to_string(n);
        const std::string block = "/sys/class/block/mtdblock" + std::to_string(n) + "/device";
        const std::string name_line = std::string(p.name) + "\n";
        if (!write_file(dev, flash) || make_dirs(root + block) != 0 ||
            !write_file(root + block + "/name",
                        std::vector<uint8_t>(name_line.begin(), name_line.end()))) {
            *o_error = "cannot write the partition " + dev;
            return -1;
        }
        for (const char *view : {"mtdblock", "qftl"}) {
            const std::string link = root + "/dev/" + view + std::to_string(n);
            // symlink fails on a name that exists, so one that came with the release's tree or an
            // earlier layout goes first.
            unlink(link.c_str());
            // The target is relative, so it resolves inside the device folder wherever that
            // stands.
            if (symlink(("mtd" + std::to_string(n)).c_str(), link.c_str()) != 0) {
                *o_error = "cannot create " + link;
                return -1;
            }
        }
    }
    if (!write_file(root + "/proc/mtd", std::vector<uint8_t>(table.begin(), table.end()))) {
        *o_error = "cannot write " + root + "/proc/mtd";
        return -1;
    }
    return 0;
}

std::vector<simdev_check> simdev_compare(const simdev_layout &dev, const std::string &old_dir,
                                         const std::string &want_dir,
                                         const std::vector<std::string> &parts)
{
    std::vector<simdev_check> out;
    // Looks an item up in the wanted release first and in the old one next: a part that the new
    // release leaves out is expected to be as it was. Empty when neither has it.
    auto pick = [&](const std::string &rel) -> std::string {
        if (!want_dir.empty() && (is_file(want_dir + "/" + rel) || is_dir(want_dir + "/" + rel))) {
            return want_dir + "/" + rel;
        }
        if (is_file(old_dir + "/" + rel) || is_dir(old_dir + "/" + rel)) {
            return old_dir + "/" + rel;
        }
        return {};
    };
    if (wanted(parts, DWO_ROOTFS_ENTRY)) {
        const std::string tree = pick(DWO_RELEASE_ROOTFS_DIR);
        if (!tree.empty()) {
            out.push_back(compare_rootfs(tree, dev.root));
            out.back().part = DWO_ROOTFS_ENTRY;
        }
    }
    for (const dwo_release_item &it : dwo_release_items) {
        if (!wanted(parts, it.part_name)) {
            continue;
        }
        const std::string src = pick(it.rel_path);
        std::vector<uint8_t> want;
        // Without a readable source, compare_bytes gets null for a live file and expects that file
        // to be absent.
        const bool have_want = !src.empty() && simdev_read(src, &want);
        const std::string name = it.part_name;
        switch (it.kind) {
            case dwo_release_item::image_delta:
            case dwo_release_item::whole_image:
            case dwo_release_item::recovery: {
                // A file on the device: the image or program the partition's entry replaces.
                const char *file = dwo_partition_find(it.part_name)->live_file;
                out.push_back(compare_bytes(name + " (" + file + ")", have_want ? &want : nullptr,
                                            dev.root + file));
                out.back().part = it.part_name;
                break;
            }
            case dwo_release_item::uboot:
                if (dev.uboot_mtd >= 0) {
                    // Padded with 0xFF as simdev_lay_out pads the partition, since the whole
                    // partition is read back and not just the image's length.
                    want.resize(static_cast<size_t>(dev.uboot_size), 0xFF);
                    out.push_back(compare_bytes(
                        name + " (partition, " + std::to_string(dev.uboot_size) + " bytes)", &want,
                        dev.root + "/dev/mtd" + std::to_string(dev.uboot_mtd)));
                    out.back().part = it.part_name;
                }
                break;
        }
    }
    return out;
}
