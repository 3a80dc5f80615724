// Device backend: the room of a file system from statvfs.
#include "platform/fs_room.h"

#include <sys/statvfs.h>

int64_t plat_fs_room(const char *device_dir)
{
    struct statvfs st {};
    if (device_dir == nullptr || statvfs(device_dir, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}
