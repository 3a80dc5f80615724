// Simulated backend: the room of a file system from the simulated device's /proc/fs_room table,
// so that tests can give a mount point the small room of a modem; folders without a line get the
// room of the host folder that stands for them. A line "<mount point> <bytes> size" gives the
// file system's size instead: its room is then what the files below the mount point leave of
// it, at every call, as a kernel counts it (each file in whole 4 KiB blocks; a file written
// takes room, a file removed gives it back); it wins over a plain line of the same mount point.
#include "platform/fs_room.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include "platform/platform.h"
#include "qel_common.h"

namespace {

// True when `dir` is `mount` or lies below it.
bool below(const char *dir, const char *mount)
{
    const size_t n = strlen(mount);
    if (n == 1 && mount[0] == '/') {
        return dir[0] == '/';
    }
    return strncmp(dir, mount, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

constexpr int64_t kBlock = PLAT_FS_BLOCK;

// Folders of the other mount points of the table, below the one being counted.
std::vector<std::string> g_skip;
int64_t g_used = 0;

int count_file(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D) {
        for (const std::string &skip : g_skip) {
            if (skip == path) {
                return FTW_SKIP_SUBTREE;
            }
        }
    } else if (type == FTW_F && S_ISREG(st->st_mode)) {
        // In whole blocks, as a file system allocates them.
        g_used += (static_cast<int64_t>(st->st_size) + kBlock - 1) / kBlock * kBlock;
    }
    return FTW_CONTINUE;
}

// The bytes of the regular files below the mount point, the nested mount points aside.
int64_t used_below(const std::string &mount, const std::vector<std::string> &mounts)
{
    g_skip.clear();
    for (const std::string &m : mounts) {
        if (m != mount && below(m.c_str(), mount.c_str())) {
            g_skip.push_back(plat_path_nofollow(m.c_str()));
        }
    }
    g_used = 0;
    const std::string top = plat_path(mount.c_str());
    if (nftw(top.c_str(), count_file, 16, FTW_PHYS | FTW_ACTIONRETVAL) != 0) {
        return -1;
    }
    return g_used;
}

}  // namespace

int64_t plat_fs_room(const char *device_dir)
{
    if (device_dir == nullptr) {
        return -1;
    }
    unique_file table(qel_fopen("/proc/fs_room", "r"));
    if (table) {
        char line[512];
        size_t best_len = 0;
        int64_t best = -1;
        bool best_is_size = false;
        std::string best_mount;
        std::vector<std::string> mounts;
        while (fgets(line, sizeof line, table.get()) != nullptr) {
            char mount[256] = {};
            char kind[16] = {};
            int64_t bytes = 0;
            const int got = sscanf(line, "%255s %" SCNd64 " %15s", mount, &bytes, kind);
            if (got < 2) {
                continue;
            }
            mounts.emplace_back(mount);
            const bool is_size = got == 3 && strcmp(kind, "size") == 0;
            if (below(device_dir, mount) &&
                (strlen(mount) > best_len ||
                 (strlen(mount) == best_len && (is_size || !best_is_size)))) {
                best_len = strlen(mount);
                best = bytes;
                best_is_size = is_size;
                best_mount = mount;
            }
        }
        if (best_len > 0 && best_is_size) {
            const int64_t used = used_below(best_mount, mounts);
            return used < 0 ? -1 : best > used ? best - used : 0;
        }
        if (best_len > 0) {
            return best;
        }
    }
    struct statvfs st {};
    if (statvfs(plat_path(device_dir).c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}
