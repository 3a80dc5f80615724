// Room of destinations: file systems, MTD partitions, and the size a patch announces.
#include "dwo_fota_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_integrity.h"
#include "dwo_patch_format.h"
#include "platform/flash.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr size_t kPatchHeader = 32;

}  // namespace

// Finds the room for a file that need not exist yet, nor its folder: the last path component is
// cut off until a directory is found. With /cache/a missing, "/cache/a/b.img" tries /cache/a, then
// /cache. A result of -1 means unknown, not full.
int64_t dwo_file_room(const char *i_device_path)
{
    if (i_device_path == nullptr || i_device_path[0] == '\0') {
        return -1;
    }
    // The nearest folder that exists, from the file's own folder upwards.
    std::string device(i_device_path);
    for (;;) {
        size_t slash = device.find_last_of('/');
        if (slash == std::string::npos) {
            return -1;
        }
        // A slash at index 0 is kept, so "/x" becomes "/" and not an empty string; the root test
        // below then ends the loop, since "/" can't get any shorter.
        device.erase(slash == 0 ? 1 : slash);
        struct stat st {};
        if (stat(plat_path(device.c_str()).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return plat_fs_room(device.c_str());
        }
        if (device == "/") {
            return -1;
        }
    }
}

// Gives the partition's whole size as the flash layer reports it, with nothing taken off for bad
// blocks, or -1 if it can't be opened or queried.
int64_t dwo_partition_room(const char *i_mtd_path)
{
    unique_flash_fd dev(plat_flash_open(i_mtd_path, O_RDONLY));
    if (dev.fd < 0) {
        return -1;
    }
    plat_mtd_info info{};
    if (plat_flash_getinfo(dev.fd, &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.size);
}

// A patch shorter than the 32-byte header gives -1, like one that can't be opened. uboot_write
// skips its promise check on a negative result.
int64_t dwo_patch_new_size(const char *i_patch_path)
{
    unique_file f(qel_fopen(i_patch_path, "rb"));
    uint8_t header[kPatchHeader] = {};
    if (!f || fread(header, 1, sizeof header, f.get()) != sizeof header) {
        return -1;
    }
    return dwo_patch_announced_size(header, sizeof header);
}

bool dwo_room_fits(const char *i_tag, const char *i_what, int64_t size, const char *i_where,
                   int64_t room)
{
    // Unknown room passes, so a true result doesn't prove that the data fits. An exact fit passes
    // too: 4096 bytes into 4096, but not 4097.
    if (room < 0 || size <= room) {
        return true;
    }
    printf("%s needs %lld bytes, but %s has room for %lld: refused, nothing written\n", i_what,
           static_cast<long long>(size), i_where, static_cast<long long>(room));
    QEL_LOG(i_tag, "%s needs %lld bytes, but %s has room for %lld: refused, nothing written\n",
            i_what, static_cast<long long>(size), i_where, static_cast<long long>(room));
    return false;
}

bool dwo_promise_kept(const char *i_tag, const char *i_what, const char *i_part_name,
                      int64_t announced)
{
    const int64_t promised = dwo_integrity_promised_size(i_part_name);
    // The sizes must be equal, so a smaller image is refused as well: 999 announced against 1000
    // promised fails. Without a promise anything passes; with one, an unknown size of -1 is
    // refused, so callers must sort that case out first.
    if (promised < 0 || announced == promised) {
        return true;
    }
    printf(
        "%s of %s announces %lld bytes, but the manifest promises %lld: refused, nothing "
        "written\n",
        i_what, i_part_name, static_cast<long long>(announced), static_cast<long long>(promised));
    QEL_LOG(i_tag,
            "%s of %s announces %lld bytes, but the manifest promises %lld: refused, nothing "
            "written\n",
            i_what, i_part_name, static_cast<long long>(announced),
            static_cast<long long>(promised));
    return false;
}
