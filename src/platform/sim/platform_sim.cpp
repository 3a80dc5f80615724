// Simulated device: a folder named by DWO_FOTA_ROOT stands for the device's file system, and the
// actions that have no file effect are written to its platform.trace.
#include "platform/platform.h"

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

int plat_init()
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
    // The device always has its mount points; a new simulated device gets them on first use.
    for (const char *mount : {"/cache", "/mnt/imagefs", "/etc_ro", "/dev/shm", "/recovery"}) {
        std::string dir = plat_path(mount);
        if (access(dir.c_str(), F_OK) != 0 && mkdir_parents(dir) != 0) {
            fprintf(stderr, "dwo_fota_reco: cannot create %s: %s\n", dir.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

bool plat_is_device() { return false; }

std::string plat_path(const char *device_path)
{
    if (device_path == nullptr || device_path[0] != '/') {
        return device_path == nullptr ? std::string() : std::string(device_path);
    }
    // Lexical normalisation: a path can never climb above the simulated root.
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&]() {
        if (cur == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (const char *c = device_path; *c != '\0'; ++c) {
        if (*c == '/') {
            flush();
        } else {
            cur.push_back(*c);
        }
    }
    bool trailing_slash = cur.empty();
    flush();

    const char *root = root_dir();
    std::string out = root != nullptr ? root : "/nonexistent-dwo-fota-root";
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    for (const std::string &p : parts) {
        out += '/';
        out += p;
    }
    if (parts.empty() || trailing_slash) {
        out += '/';
    }
    return out;
}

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

void plat_syscall385(int code) { plat_trace("syscall385 " + std::to_string(code)); }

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
