// Simulated device: a folder named by DWO_FOTA_ROOT stands for the device's file system, and the
// actions that have no file effect are written to its platform.trace.
#include "platform/platform.h"
#include "platform/boot_flag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *root_dir()
{
    const char *root = getenv("DWO_FOTA_ROOT");
    return (root != nullptr && root[0] != '\0') ? root : nullptr;
}

int mkdir_parents(const std::string &dir)
{
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ? -1 : 0;
}

}  // namespace

int plat_init() { return plat_init_checked(true); }

int plat_init_checked(bool i_make_mount_points)
{
    const char *root = root_dir();
    struct stat st {};
    if (root == nullptr) {
        fprintf(stderr,
                "dwo_fota_reco: DWO_FOTA_ROOT is not set; this host build only runs against a "
                "simulated device folder named by DWO_FOTA_ROOT\n");
        return -1;
    }
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "dwo_fota_reco: DWO_FOTA_ROOT (%s) is not a folder\n", root);
        return -1;
    }
    if (!i_make_mount_points) {
        return 0;
    }
    // The device always has its mount points; a new simulated device gets them on first use.
    const std::string work = DWO_FOTA_WORK_DIR;
    const std::string work_parent = work.substr(0, work.rfind('/'));
    for (const std::string &mount :
         {work_parent, std::string(DWO_FOTA_IMAGE_FS), std::string("/etc_ro"),
          std::string("/dev/shm"), std::string(DWO_FOTA_RECOVERY_DIR)}) {
        if (mount.empty()) {
            continue;
        }
        std::string dir = plat_path(mount.c_str());
        if (access(dir.c_str(), F_OK) != 0 && mkdir_parents(dir) != 0) {
            fprintf(stderr, "dwo_fota_reco: cannot create %s: %s\n", dir.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

bool plat_is_device() { return false; }

namespace {

// Links followed in one resolution before it is given up, as the kernel's limit.
constexpr int kMaxLinks = 40;
// What a path resolves to when its links loop: a name below a descriptor that cannot exist,
// so that every open, stat, mkdir, cp, rm or chmod of it fails and none of them touches
// anything, in the root or outside it.
constexpr const char *kUnresolvable = "/proc/self/fd/-1/dwo-fota-link-loop";

std::vector<std::string> split_path(const std::string &p)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        if (j > i) {
            parts.push_back(p.substr(i, j - i));
        }
        i = j + 1;
    }
    return parts;
}

// Resolves an absolute device path below `root` as the kernel would resolve it inside a chroot
// at `root` (openat2 with RESOLVE_IN_ROOT): "." and ".." are taken component by component and
// ".." never climbs above the root; a symbolic link met on the way is read and its target is
// resolved in the root too (an absolute target starts again at the root, a relative one at the
// link's folder). Once a component does not exist, the rest is taken as written: nothing below
// it can be a link. `follow_last` says whether a link in the last component is followed, as
// open() does, or left as it is, as unlink(), lstat() and rm do; a trailing "/" always follows.
// The result names no link that any later open or command would follow out of the root.
std::string resolve_in_root(const std::string &root, const char *device_path, bool follow_last)
{
    std::string path(device_path);
    const bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
    std::vector<std::string> todo = split_path(path);
    std::reverse(todo.begin(), todo.end());  // the next component is at the back
    std::vector<std::string> done;           // resolved components: real folders (or missing)
    // done[missing_at] and everything after it do not exist (npos: everything so far exists).
    size_t missing_at = std::string::npos;
    int links = 0;
    auto joined = [&](const std::vector<std::string> &parts) {
        std::string out = root;
        for (const std::string &p : parts) {
            out += '/';
            out += p;
        }
        return out;
    };
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") {
            continue;
        }
        if (c == "..") {
            if (!done.empty()) {
                done.pop_back();
            }
            if (missing_at != std::string::npos && done.size() <= missing_at) {
                missing_at = std::string::npos;  // back on existing ground: look links up again
            }
            continue;
        }
        if (missing_at != std::string::npos) {
            done.push_back(c);
            continue;
        }
        std::string cand = joined(done) + '/' + c;
        struct stat st {};
        if (lstat(cand.c_str(), &st) != 0) {
            missing_at = done.size();
            done.push_back(c);
            continue;
        }
        const bool last = todo.empty();
        if (S_ISLNK(st.st_mode) && (!last || follow_last || trailing)) {
            if (++links > kMaxLinks) {
                return kUnresolvable;
            }
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
            ssize_t n = readlink(cand.c_str(), target.data(), target.size() - 1);
            if (n <= 0) {
                return kUnresolvable;
            }
            std::string t(target.data(), static_cast<size_t>(n));
            if (t[0] == '/') {
                done.clear();
            }
            std::vector<std::string> tparts = split_path(t);
            for (auto it = tparts.rbegin(); it != tparts.rend(); ++it) {
                todo.push_back(*it);
            }
            continue;
        }
        // A file that is not a folder in the middle of the path makes the rest unreachable:
        // every use fails with ENOTDIR.
        if (!S_ISDIR(st.st_mode) && !last) {
            missing_at = done.size();
        }
        done.push_back(c);
    }
    std::string out = joined(done);
    if (done.empty() || trailing) {
        out += '/';
    }
    return out;
}

std::string sim_root()
{
    const char *root = root_dir();
    std::string out = root != nullptr ? root : "/nonexistent-dwo-fota-root";
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    if (out == "/") {
        out.clear();
    }
    return out;
}

std::string sim_path(const char *device_path, bool follow_last)
{
    if (device_path == nullptr || device_path[0] != '/') {
        return device_path == nullptr ? std::string() : std::string(device_path);
    }
    return resolve_in_root(sim_root(), device_path, follow_last);
}

}  // namespace

std::string plat_path(const char *device_path) { return sim_path(device_path, true); }

std::string plat_path_nofollow(const char *device_path) { return sim_path(device_path, false); }

void plat_trace(const std::string &line)
{
    std::string path = plat_path("/platform.trace");
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    fprintf(f, "%s\n", line.c_str());
    fflush(f);
    fsync(fileno(f));
    fclose(f);
}

int plat_remount(const char *mount_args)
{
    plat_trace(std::string("remount ") + mount_args);
    return 0;
}

int plat_reboot()
{
    plat_trace("reboot");
    return 0;
}

int plat_boot_flag(int code)
{
    std::string line = dwo_boot_flag_trace(dwo_boot_flag_configured(), code);
    if (!line.empty()) {
        plat_trace(line);
    }
    return 0;
}

void plat_pause(unsigned seconds)
{
    const char *how = getenv("DWO_FOTA_SIM_PAUSE");
    if (how != nullptr && strcmp(how, "real") == 0) {
        (void)sleep(seconds);
    }
}

void plat_await_reboot()
{
    fflush(nullptr);
    exit(0);
}

void plat_checkpoint(const char *name)
{
    const char *cut = getenv("DWO_FOTA_SIM_CUT");
    // "#N": a cut at the N-th checkpoint of this run; every checkpoint passed is appended to
    // sim.checkpoints, so that a rehearsal can count them over several runs.
    if (cut != nullptr && cut[0] == '#' && name != nullptr) {
        static long passed = 0;
        if (FILE *f = fopen(plat_path("/sim.checkpoints").c_str(), "a")) {
            fprintf(f, "%s\n", name);
            fclose(f);
        }
        if (++passed == strtol(cut + 1, nullptr, 10)) {
            _exit(137);
        }
        return;
    }
    if (cut != nullptr && name != nullptr && strcmp(cut, name) == 0) {
        _exit(137);
    }
}
