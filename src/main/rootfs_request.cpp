// Start-up handler of the root file system mirror requests left in rootfs-info by the update
// driver: "backup rootfs" copies rootfs to its mirror, "recovery rootfs" copies it back and
// reboots. The answer replaces the request in the same file, durably; a copy that failed is
// answered as a failure ("backup failed", "recovery failed"), so that the driver never goes on
// without a mirror.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "dwo_main.h"
#include "dwo_partitions.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "qel_handle_rootfs_request";
// The root file system and its mirror partition.
constexpr const dwo_partition *kRootfs =
    dwo_partition_find(dwo_partition_name(dwo_part_kind::rootfs));
constexpr size_t kRequestLen = 32;
constexpr const char kBackupRequest[] = "backup rootfs";
constexpr const char *kRequestName = "rootfs-info";
constexpr const char *kRequestAside = "rootfs-info" DWO_UNTRUSTED_SUFFIX;
constexpr const char kRecoveryRequest[] = "recovery rootfs";
// Copies of the mirror onto rootfs tried in one start before the restore is answered as failed.
constexpr int kRestoreAttempts = 3;

bool starts_with(const char *buf, const char *word)
{
    return strncmp(buf, word, strlen(word)) == 0;
}

// A request file that cannot be opened or read (an empty file left by a cut) is no request: it
// is reported and removed, so that it can never stop the agent from starting.
void drop_unreadable_request()
{
    printf("%s cannot be read, it is removed and no mirror request is served\n",
           QEL_DUA_ROOTFS_INFO_FILE);
    QEL_LOG(kTag, "%s cannot be read, it is removed and no mirror request is served\n",
            QEL_DUA_ROOTFS_INFO_FILE);
    if (dwo_work_unlink(kRequestName) != 0) {
        printf("remove %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
        QEL_LOG(kTag, "remove %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
    }
}

// A request counts only as a step of the update in progress: an update status that an update
// leaves while it runs (package verified, recovery file system done, update requested, update
// done while the package's system list is not applied; for a copy back onto rootfs also a
// failed system update) and, for a copy back, the backup record of
// rootfs that the driver wrote before it asked.
// Both files pass the work folder's trust check. Otherwise the request is set aside unserved.
bool request_of_update_in_progress(bool i_restore, std::string *o_why)
{
    // A system update that failed while rootfs was in progress still has its copy back to
    // make: the mirror is whole and rootfs must not stay half written.
    // Status 2 is the recovery kernel's too (update_recovery_kernel records it before the
    // system update runs): a package that can be read and checked, whose system list is not
    // applied yet, keeps the update in progress.
    const int status = qel_dua_get_update_status();
    if (status != QEL_STATUS_VERIFY_OK && status != QEL_STATUS_RECOVERYFS_DONE &&
        status != QEL_STATUS_UPDATE_REQUESTED &&
        !(i_restore && status == QEL_STATUS_SYSTEM_FAILED) &&
        !(status == QEL_STATUS_UPDATE_DONE && dwo_system_update_done() == 0)) {
        *o_why = "no update is in progress (update status " + std::to_string(status) + ")";
        return false;
    }
    if (!i_restore) {
        return true;
    }
    dwo_backup_record rec{};
    if (dwo_get_backup_status(&rec) != 0 ||
        strncmp(rec.name, kRootfs->part_name, sizeof rec.name) != 0 || rec.status != 0) {
        *o_why = "no backup record of rootfs claims the mirror";
        return false;
    }
    return true;
}

void set_request_aside(const std::string &why)
{
    printf("%s holds a request that is not part of an update in progress (%s): it is not "
           "served and is set aside as %s\n",
           QEL_DUA_ROOTFS_INFO_FILE, why.c_str(), kRequestAside);
    QEL_LOG(kTag,
            "%s holds a request that is not part of an update in progress (%s): it is not "
            "served and is set aside as %s\n",
            QEL_DUA_ROOTFS_INFO_FILE, why.c_str(), kRequestAside);
    if (dwo_work_rename(kRequestName, kRequestAside) != 0) {
        (void)dwo_work_unlink(kRequestName);
    }
}

void answer(const char *text)
{
    if (qel_atomic_replace(QEL_DUA_ROOTFS_INFO_FILE, text, strlen(text)) != 0) {
        printf("write %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
        QEL_LOG(kTag, "write %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
    }
}

// Copies the whole source partition onto the destination: 0, or -1 after a message when the
// sizes cannot be found, the destination is smaller, or the copy failed.
int copy_whole_partition(const char *i_src, const char *i_dst)
{
    long src_size = rootfs_partition_size(i_src);
    long dst_size = rootfs_partition_size(i_dst);
    if (src_size <= 0 || dst_size <= 0) {
        printf("cannot find the size of %s or %s, no copy is made\n", i_src, i_dst);
        QEL_LOG(kTag, "cannot find the size of %s or %s, no copy is made\n", i_src, i_dst);
        return -1;
    }
    if (dst_size < src_size) {
        printf("%s (%ld bytes) is smaller than %s (%ld bytes), no copy is made\n", i_dst, dst_size,
               i_src, src_size);
        QEL_LOG(kTag, "%s (%ld bytes) is smaller than %s (%ld bytes), no copy is made\n", i_dst,
                dst_size, i_src, src_size);
        return -1;
    }
    return copy_partition_data(i_src, i_dst, static_cast<int>(src_size)) == 0 ? 0 : -1;
}

}  // namespace

long rootfs_partition_size(const char *i_part_name)
{
    char dev[128] = {};
    if (qel_dua_mtd_find(i_part_name, dev, MTD_DEVICE_CHAR, sizeof dev) != 0) {
        return -1;
    }
    return get_file_size(dev);
}

void qel_handle_rootfs_request()
{
    char buf[kRequestLen];
    memset(buf, 0, sizeof buf);

    if (!dwo_work_exists(kRequestName)) {
        printf("%s not exist!\n", QEL_DUA_ROOTFS_INFO_FILE);
        return;
    }
    // Through the work folder's handle: a request the agent did not write is set aside unread.
    int fd = qel_open(QEL_DUA_ROOTFS_INFO_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Open file fail. err:<%s>\n", strerror(errno));
        if (errno != EPERM) {
            drop_unreadable_request();
        }
        return;
    }
    errno = 0;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) {
        printf("Read file %s error. err:<%s>\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
        close(fd);
        drop_unreadable_request();
        return;
    }
    close(fd);
    printf("Read:%.*s\n", static_cast<int>(sizeof buf), buf);

    // Requests are told by their leading bytes; a newline and anything after it are ignored.
    const bool restore = starts_with(buf, kRecoveryRequest) ||
                         starts_with(buf, QEL_DUA_MIRROR_RESTORE_FAILED);
    if (std::string why; (restore || starts_with(buf, kBackupRequest)) &&
                         !request_of_update_in_progress(restore, &why)) {
        set_request_aside(why);
        return;
    }
    if (starts_with(buf, kBackupRequest)) {
        bool ok = copy_whole_partition(kRootfs->part_name, kRootfs->mirror) == 0;
        answer(ok ? QEL_DUA_MIRROR_BACKUP_DONE "\n" : QEL_DUA_MIRROR_BACKUP_FAILED "\n");
        return;
    }
    // A restore that failed is asked for again at every start: the mirror is still complete,
    // and a root file system left half restored must not stay so (nor every later update fail).
    const bool retry = starts_with(buf, QEL_DUA_MIRROR_RESTORE_FAILED);
    if (starts_with(buf, kRecoveryRequest) || retry) {
        // The driver asks for a restore only after it read "backup success": the mirror is
        // complete. A failed copy is tried again a few times before the answer says it failed.
        bool ok = false;
        for (int attempt = 1; attempt <= kRestoreAttempts && !ok; ++attempt) {
            if (attempt > 1 || retry) {
                printf("restore rootfs from rootfs-mirror: attempt %d of %d\n", attempt,
                       kRestoreAttempts);
                QEL_LOG(kTag, "restore rootfs from rootfs-mirror: attempt %d of %d\n", attempt,
                        kRestoreAttempts);
            }
            ok = copy_whole_partition(kRootfs->mirror, kRootfs->part_name) == 0;
        }
        answer(ok ? QEL_DUA_MIRROR_RESTORE_DONE "\n" : QEL_DUA_MIRROR_RESTORE_FAILED "\n");
        (void)qel_platform_syscall(1);
        (void)qel_platform_syscall(0);
        (void)qel_platform_syscall(2);
        (void)plat_reboot();
        return;
    }
    puts("unknown message");
}
