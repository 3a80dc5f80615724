// The room check of a whole update, before its first write.
#include "dwo_fota_room.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_image.h"
#include "dwo_fota_override.h"
#include "platform/fs_room.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_dua_update.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kRecoveryProgram = "/recovery/bin/dwo_fota_reco";

// What one file system must hold: growth that stays (new files larger than the old ones) plus
// the largest set of temporary files one entry keeps there at once.
struct fs_need {
    const char *mount;
    int64_t growth = 0;
    int64_t peak = 0;
};

fs_need *need_of(std::vector<fs_need> &needs, const char *mount)
{
    for (fs_need &n : needs) {
        if (strcmp(n.mount, mount) == 0) {
            return &n;
        }
    }
    needs.push_back(fs_need{mount});
    return &needs.back();
}

// Reads `len` bytes at `offset` of the package.
bool read_at(uint64_t offset, uint8_t *buf, size_t len)
{
    unique_file f(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    return f && fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
           fread(buf, 1, len, f.get()) == len;
}

// The new size a patch entry announces, -1 when it has no readable header.
int64_t patch_new_size(const file_info &e)
{
    uint8_t header[32] = {};
    if (e.size < sizeof header || !read_at(e.offset, header, sizeof header) ||
        memcmp(header, "BSDIFF40", 8) != 0) {
        return -1;
    }
    const int32_t size = decode_patch_int(header + 24);
    return size < 0 ? -1 : size;
}

// The size a gzip entry expands to, from its trailer (modulo 4 GiB, as gzip keeps it).
int64_t gzip_new_size(const file_info &e)
{
    uint8_t trailer[4] = {};
    if (e.size < 18 || !read_at(static_cast<uint64_t>(e.offset) + e.size - 4, trailer, 4)) {
        return -1;
    }
    return le32_get(trailer);
}

int64_t size_or_zero(const char *device_path)
{
    const int64_t n = device_path != nullptr ? get_file_size(device_path) : -1;
    return n > 0 ? n : 0;
}

int64_t grow(int64_t new_size, int64_t old_size)
{
    return new_size > old_size ? new_size - old_size : 0;
}

void peak(fs_need *n, int64_t bytes)
{
    if (bytes > n->peak) {
        n->peak = bytes;
    }
}

}  // namespace

bool dwo_update_room_check(const update_entry *i_list, const char *i_tag, bool i_skip_updated)
{
    std::vector<fs_need> needs;
    needs.reserve(8);
    for (const update_entry *u = i_list; u != nullptr && u->part_name != nullptr; ++u) {
        file_info e{};
        if (dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, u->part_name, &e) <= 0 ||
            (i_skip_updated && qel_dua_check_updated(u->part_name) > 0)) {
            continue;
        }
        if (const image_file_entry *img = image_file_find(u->part_name)) {
            // Backup copy, patch and new image in /cache; the new image replaces the live one.
            const int64_t live = size_or_zero(img->live_file);
            const int64_t made = patch_new_size(e);
            if (made >= 0) {
                // What an interrupted run already left there takes no room again.
                const int64_t there = size_or_zero(img->backup_file) +
                                      size_or_zero(img->new_file) +
                                      size_or_zero("/cache/dwo_fota/patch");
                peak(need_of(needs, "/cache"), grow(live + e.size + made, there));
                need_of(needs, "/mnt/imagefs")->growth += grow(made, live);
            }
        } else if (const char *dest = override_target_find(u->part_name)) {
            // The gzip entry and the image it expands to in /dev/shm; in place needs a backup.
            const int64_t old_size = size_or_zero(dest);
            const int64_t made = gzip_new_size(e);
            if (made >= 0) {
                peak(need_of(needs, "/dev/shm"), e.size + made);
                need_of(needs, "/mnt/imagefs")->growth += grow(made, old_size);
            }
        } else if (strcmp(u->part_name, "recovery") == 0 && e.size > 0) {
            need_of(needs, "/recovery")->growth += grow(e.size, size_or_zero(kRecoveryProgram));
        }
    }
    bool fits = true;
    for (const fs_need &n : needs) {
        const int64_t need = n.growth + n.peak;
        const int64_t room = plat_fs_room(n.mount);
        if (need == 0 || room < 0 || need <= room) {
            continue;
        }
        fits = false;
        printf("not enough room on %s: the update needs %lld bytes there, %lld are free\n",
               n.mount, static_cast<long long>(need), static_cast<long long>(room));
        QEL_LOG(i_tag, "not enough room on %s: the update needs %lld bytes there, %lld are free\n",
                n.mount, static_cast<long long>(need), static_cast<long long>(room));
    }
    return fits;
}
