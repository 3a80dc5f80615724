// Simulated backend: the room of a file system from the simulated device's /proc/fs_room table,
// so that tests can give a mount point the small room of a modem; folders without a line get the
// room of the host folder that stands for them.
#include "platform/fs_room.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/statvfs.h>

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
        while (fgets(line, sizeof line, table.get()) != nullptr) {
            char mount[256] = {};
            int64_t bytes = 0;
            if (sscanf(line, "%255s %" SCNd64, mount, &bytes) == 2 && below(device_dir, mount) &&
                strlen(mount) >= best_len) {
                best_len = strlen(mount);
                best = bytes;
            }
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
