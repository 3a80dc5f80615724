// Boot-mode byte (byte-access pair), recovery-request flag, block-device search, the platform
// system call and the remount helper.
#include "qel_fota_dua_flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_blocks.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

char fota_flag_path[256] = QEL_DUA_FOTA_FLAG_FILE;

namespace {

constexpr const char *kFlagTarget = "fotaflag";
constexpr int kMaxOffset = 0xFFFFF;
constexpr int kMaxFlagLen = 32;
constexpr size_t kDevNameMax = 29;
constexpr size_t kDevNameBuf = kDevNameMax + 1;
constexpr size_t kDevPathBuf = sizeof "/dev/" - 1 + kDevNameBuf;
constexpr const char *kBlockClassDir = "/sys/class/block";
constexpr size_t kFotaFlagSize = 32;
constexpr const char kRecoveryRequest[] = "FOTA-RECOVERY";
constexpr size_t kRecoveryRequestLen = sizeof kRecoveryRequest - 1;

constexpr const char *kRemountPoints[] = {DWO_FOTA_IMAGE_FS, "/mnt/resource", "/mnt/nvrofs"};

struct dir_closer {
    void operator()(DIR *d) const
    {
        if (d != nullptr) {
            closedir(d);
        }
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// The next entry of an open folder, or null at its end and on a read error. An error (EOVERFLOW
// for an inode number a 32-bit build without large-file support cannot hold, EIO, ...) is
// reported, so that a folder that cannot be read is not taken for one without the entry sought.
const dirent *next_entry(DIR *dir, const char *i_dir, const char *i_tag)
{
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr && errno != 0) {
        printf("%s : readdir %s error: %s\n", i_tag, i_dir, strerror(errno));
    }
    return entry;
}

// The target of the byte-access pair: "/cache/dwo_fota/updateflag" for "fotaflag", else
// "/dev/<block device>" built in o_path, with the device name in o_dev (empty for the flag file).
// Null, after the message, when no block device carries the name.
const char *flag_target_path(const char *i_name, char (&o_path)[kDevPathBuf],
                             char (&o_dev)[kDevNameBuf])
{
    memset(o_path, 0, sizeof o_path);
    memset(o_dev, 0, sizeof o_dev);
    if (strcmp(i_name, kFlagTarget) == 0) {
        return QEL_DUA_UPDATED_FLAG_FILE;
    }
    if (qel_find_block_device(o_dev, i_name) != 0) {
        printf("dwo_set_flag_to_flash : find device %s error\n", i_name);
        return nullptr;
    }
    snprintf(o_path, sizeof o_path, "/dev/%s", o_dev);
    return o_path;
}

bool flag_params_ok(const char *i_name, int i_offset, const void *i_data, int i_len)
{
    return i_name != nullptr && i_offset >= 1 && i_offset <= kMaxOffset && i_data != nullptr &&
           i_len >= 1 && i_len <= kMaxFlagLen;
}

// The first line of a sysfs name file less its trailing newline; false when nothing was read.
bool read_name_line(FILE *f, std::string *o_line)
{
    char line[128];
    memset(line, 0, sizeof line);
    if (fgets(line, sizeof line, f) == nullptr) {
        return false;
    }
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
        --len;
    }
    o_line->assign(line, len);
    return true;
}

}  // namespace

int dwo_get_flag_from_flash(const char *i_name, int i_offset, uint8_t *o_buf, int i_len)
{
    if (!flag_params_ok(i_name, i_offset, o_buf, i_len)) {
        puts("dwo_get_flag_from_flash : parma error");
        return -1;
    }
    char dev_path[kDevPathBuf];
    char dev_name[kDevNameBuf];
    const char *path = flag_target_path(i_name, dev_path, dev_name);
    if (path == nullptr) {
        return -1;
    }
    printf("mtd_path:%s\n", path);
    unique_file f(qel_fopen(path, "rb"));
    if (f == nullptr) {
        printf("dwo_get_flag_from_flash : open %s error\n", dev_name);
        return -1;
    }
    (void)fseek(f.get(), i_offset, SEEK_SET);
    if (fread(o_buf, 1, static_cast<size_t>(i_len), f.get()) != static_cast<size_t>(i_len)) {
        printf("dwo_get_flag_from_flash : read %s error\n", dev_name);
        return -1;
    }
    f.reset();
    printf("dwo_get_flag_from_flash : read %.*s from %s success\n", i_len,
           reinterpret_cast<const char *>(o_buf), i_name);
    return 0;
}

int dwo_set_flag_to_flash(const char *i_name, int i_offset, const uint8_t *i_data, int i_len)
{
    if (!flag_params_ok(i_name, i_offset, i_data, i_len)) {
        puts("dwo_set_flag_to_flash : parma error");
        return -1;
    }
    char dev_path[kDevPathBuf];
    char dev_name[kDevNameBuf];
    const char *path = flag_target_path(i_name, dev_path, dev_name);
    if (path == nullptr) {
        return -1;
    }
    printf("mtd_path:%s\n", path);
    if (strcmp(i_name, kFlagTarget) == 0) {
        // The flag file is replaced whole and durably, so that a cut never leaves it torn.
        int rc =
            qel_flag_file_patch(static_cast<size_t>(i_offset), i_data, static_cast<size_t>(i_len));
        if (rc == -1) {
            printf("dwo_set_flag_to_flash : open %s error\n", dev_name);
            return -1;
        }
        if (rc != 0) {
            printf("dwo_set_flag_to_flash : write %s error\n", dev_name);
            return -1;
        }
        printf("dwo_set_flag_to_flash : set 0x%x to %s success\n",
               static_cast<unsigned int>(i_data[0]), i_name);
        return 0;
    }
    unique_file f(qel_fopen(path, "rb+"));
    if (f == nullptr) {
        printf("dwo_set_flag_to_flash : open %s error\n", dev_name);
        return -1;
    }
    (void)fseek(f.get(), i_offset, SEEK_SET);
    if (fwrite(i_data, 1, static_cast<size_t>(i_len), f.get()) != static_cast<size_t>(i_len)) {
        printf("dwo_set_flag_to_flash : write %s error\n", dev_name);
        return -1;
    }
    // The byte only counts once it is on the medium: a failed flush or fsync fails the write.
    if (sync_and_close(f.release()) != 0) {
        printf("dwo_set_flag_to_flash : write %s error\n", dev_name);
        return -1;
    }
    printf("dwo_set_flag_to_flash : set 0x%x to %s success\n", static_cast<unsigned int>(i_data[0]),
           i_name);
    return 0;
}

int qel_find_block_device(char *o_dev_name, const char *i_part_name)
{
    if (o_dev_name == nullptr || i_part_name == nullptr) {
        return -1;
    }
    unique_dir dir(opendir(plat_path(kBlockClassDir).c_str()));
    if (dir == nullptr) {
        printf("open dir %s failed\n", kBlockClassDir);
        return -1;
    }
    while (const dirent *entry = next_entry(dir.get(), kBlockClassDir, "qel_find_block_device")) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char name_path[512];
        snprintf(name_path, sizeof name_path, "%s/%s/%s", kBlockClassDir, entry->d_name,
                 "/device/name");
        struct stat st {};
        if (stat(plat_path(name_path).c_str(), &st) != 0) {
            continue;
        }
        unique_file f(qel_fopen(name_path, "r"));
        if (f == nullptr) {
            printf("open %s error\n", name_path);
            return -1;
        }
        // The name file holds the partition name and a newline; the whole name must match, so
        // that "rootfs" does not stand for "rootfs-mirror" and an empty file for everything.
        std::string line;
        if (!read_name_line(f.get(), &line) || line != i_part_name) {
            continue;
        }
        if (strlen(entry->d_name) > kDevNameMax) {
            return -1;
        }
        memcpy(o_dev_name, entry->d_name, strlen(entry->d_name) + 1);
        printf("find %s by %s\n", o_dev_name, i_part_name);
        return 0;
    }
    return -1;
}

int qel_fota_browse_fotaflag(const char *i_dir, char *o_name, unsigned int i_len)
{
    puts("qel_fota_browse_fotaflag start!");
    if (i_dir == nullptr || o_name == nullptr || i_len == 0) {
        puts("qel_fota_browse_fotaflag has invalid parameter!");
        return 1;
    }
    unique_dir dir(opendir(plat_path(i_dir).c_str()));
    if (dir == nullptr) {
        printf("qel_fota_browse_fotaflag opendir %s error!\n", i_dir);
        return 1;
    }
    while (const dirent *entry = next_entry(dir.get(), i_dir, "qel_fota_browse_fotaflag")) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char name_path[512];
        snprintf(name_path, sizeof name_path, "%s/%s/%s", i_dir, entry->d_name, "/device/name");
        struct stat st {};
        if (stat(plat_path(name_path).c_str(), &st) != 0) {
            continue;
        }
        unique_file f(qel_fopen(name_path, "r"));
        if (f == nullptr) {
            printf("qel_fota_browse_fotaflag fopen %s failed!\n", name_path);
            return 1;
        }
        char line[128];
        memset(line, 0, sizeof line);
        if (fgets(line, sizeof line, f.get()) == nullptr || strncmp(line, "fotaflag", 8) != 0) {
            continue;
        }
        size_t name_len = strlen(entry->d_name);
        if (name_len > i_len - 1) {
            printf(
                "qel_fota_browse_fotaflag over_array_range error!pentry->d_name=%s, "
                "strlen(pentry->d_name)=%d\n",
                entry->d_name, static_cast<int>(name_len));
            return 1;
        }
        memset(o_name, 0, i_len);
        memcpy(o_name, entry->d_name, name_len);
        printf("qel_fota_browse_fotaflag succeed! fota_flag_part_name=%s\n", o_name);
        return 0;
    }
    printf("qel_fota_browse_fotaflag failed!fota_flag_part_name=%s\n", o_name);
    return 1;
}

int qel_set_fota_update_flag(int i_clear)
{
    constexpr const char *kTag = "qel_set_fota_update_flag";
    uint8_t flag[kFotaFlagSize];
    if (i_clear == 0) {
        memset(flag, 0, sizeof flag);
        memcpy(flag, kRecoveryRequest, kRecoveryRequestLen);
    } else {
        memset(flag, 0xFF, sizeof flag);
        flag[kFotaFlagSize - 1] = 0;
    }
    if (fota_flag_path[0] == '\0') {
        qel_dua_report_empty_path(kTag);
        return -1;
    }
    // Replaced whole and durably: all 32 bytes reach the medium, or the old flag stays.
    int rc = qel_atomic_replace(fota_flag_path, flag, sizeof flag);
    if (rc == -1) {
        QEL_LOG(kTag, "ERROR!Fota flag file does not exist!\n");
        return -1;
    }
    if (rc != 0) {
        QEL_LOG(kTag, "ERROR! Write fota_flag_file failed!\n");
        return -1;
    }
    printf("write_size = %d, write fota_flag_file success!\n", static_cast<int>(sizeof flag));
    return 0;
}

bool qel_fota_flag_is_request(const char *i_flag, size_t i_len)
{
    return i_len >= kRecoveryRequestLen && memcmp(i_flag, kRecoveryRequest, kRecoveryRequestLen) == 0;
}

int qel_peek_recovery_request()
{
    if (fota_flag_path[0] == '\0') {
        return -1;
    }
    FILE *f = qel_fopen(fota_flag_path, "rb");
    if (f == nullptr) {
        return -1;
    }
    char buf[kFotaFlagSize] = {};
    const size_t got = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (got == 0) {
        return -1;
    }
    return qel_fota_flag_is_request(buf, got) ? 1 : 0;
}

int qel_get_fota_update_flag(char *o_flag, int i_len)
{
    constexpr const char *kTag = "qel_get_fota_update_flag";
    if (o_flag == nullptr) {
        QEL_LOG(kTag, "qel_get_fota_update_flag flag is NULL!\n");
        return -3;
    }
    if (fota_flag_path[0] == '\0') {
        qel_dua_report_empty_path(kTag);
        return -1;
    }
    FILE *f = qel_fopen(fota_flag_path, "rb");
    if (f == nullptr) {
        QEL_LOG(kTag, "qel_get_fota_update_flag ERROR!Fota flag file does not exist!\n");
        return -1;
    }
    unsigned char buf[kFotaFlagSize];
    memset(buf, 0, sizeof buf);
    size_t got = fread(buf, 1, sizeof buf, f);
    if (got == 0) {
        QEL_LOG(kTag, "ERROR! read fota_flag_file failed!\n");
        (void)sync_and_close(f);
        return -2;
    }
    // The flag's text as far as it goes, each byte that is not printable shown as '.': a
    // cleared flag is 0xFF bytes, which would make a captured log binary.
    char shown[kFotaFlagSize + 1];
    size_t n = 0;
    for (; n < got && n < kFotaFlagSize && buf[n] != 0; ++n) {
        shown[n] = isprint(buf[n]) ? static_cast<char>(buf[n]) : '.';
    }
    shown[n] = '\0';
    printf("read_size = %d, buf:%s<%x%x%x%x>\n", static_cast<int>(got), shown, buf[0], buf[1],
           buf[2], buf[3]);
    (void)sync_and_close(f);

    // strncpy rules: stop at the first zero byte, zero-fill the rest, add no terminator.
    size_t span = i_len <= 0 ? 0 : std::min(static_cast<size_t>(i_len), got);
    size_t i = 0;
    for (; i < span && buf[i] != 0; ++i) {
        o_flag[i] = static_cast<char>(buf[i]);
    }
    for (; i < span; ++i) {
        o_flag[i] = 0;
    }
    return 0;
}

namespace {

// Erases the first good erase block of the flag partition, where a reader that passes over bad
// blocks finds the flag: bad blocks are passed over, and a block whose erase fails is marked bad
// and the next one erased instead. 0, or -1 when no block could be erased (logged under i_tag).
int erase_first_good_block(int fd, const char *i_path, const char *i_tag)
{
    flash_layout layout;
    if (flash_layout_read(fd, i_path, i_tag, &layout) != 0) {
        return -1;
    }
    for (uint32_t b = 0; b < layout.block_count(); ++b) {
        const unsigned long long at = layout.block_start(b);
        if (layout.bad[b] != 0) {
            QEL_LOG(i_tag, "skip bad block at 0x%llx of device %s\n", at, i_path);
            continue;
        }
        if (plat_flash_erase(fd, static_cast<uint32_t>(at), layout.block_len(b)) == 0) {
            return 0;
        }
        QEL_LOG(i_tag, "flash erase error:%s\n", strerror(errno));
        if (flash_mark_failed(fd, i_path, i_tag, &layout, b) != 0) {
            return -1;
        }
    }
    QEL_LOG(i_tag, "no good erase block left on %s\n", i_path);
    return -1;
}

}  // namespace

int qel_dua_clr_update_flag()
{
    constexpr const char *kTag = "qel_dua_clr_update_flag";
    QEL_LOG(kTag, "qel_dua_clr_update_flag start\n");
    char mtd_path[128] = {};
    int fd = -1;
    plat_mtd_info info{};
    if (qel_dua_mtd_find(kFlagTarget, mtd_path, MTD_DEVICE_CHAR, sizeof mtd_path) != 0) {
        QEL_LOG(kTag, "fota partition is not find\n");
    } else if ((fd = plat_flash_open(mtd_path, O_RDWR)) < 0) {
        QEL_LOG(kTag, "open flash error:%s\n", strerror(errno));
    } else if (plat_flash_getinfo(fd, &info) != 0) {
        QEL_LOG(kTag, "get flash info error:%s\n", strerror(errno));
        plat_flash_close(fd);
    } else if (erase_first_good_block(fd, mtd_path, kTag) != 0) {
        plat_flash_close(fd);
    } else {
        plat_flash_close(fd);
        QEL_LOG(kTag, "qel_dua_clr_update_flag end\n");
        return 0;
    }
    QEL_LOG(kTag, "qel_dua_clr_update_flag error\n");
    return -1;
}

int qel_platform_syscall(unsigned int i_code)
{
    if (i_code > 2) {
        return -1;
    }
    (void)plat_boot_flag(static_cast<int>(i_code));
    return 0;
}

int qel_remount_partition(int i_index, int i_rw)
{
    if (i_index < 0 || i_index > 2) {
        return -1;
    }
    // "mount " is added by the seam; the 64-byte command buffer keeps its limit.
    char cmd[64];
    int n = snprintf(cmd, sizeof cmd, "mount -o remount,%s %s", i_rw != 0 ? "rw" : "ro",
                     kRemountPoints[i_index]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
        return -1;
    }
    return plat_remount(cmd + strlen("mount ")) == 0 ? 0 : -1;
}

int qel_remount_nvrofs(int i_rw) { return qel_remount_partition(2, i_rw); }
