// The three update commands and their flows: run the driver over one fixed list, record the
// outcome, set the boot-mode byte and the recovery-request flag (read back, up to three
// attempts), keep a failed package for analysis, and reboot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dwo_fota_room.h"
#include "dwo_main.h"
#include "platform/platform.h"
#include "dwo_fota_integrity.h"
#include "dwo_package_pin.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_log_message.h"

namespace {

constexpr int kReadBackLen = 20;
constexpr int kFirstAttempt = 2;
constexpr int kLastAttempt = 4;

constexpr const char *kRecoveryfsBanner =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>Begin to update recoveryfs................\n";
constexpr const char *kSystemBanner =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>Begin to update system................\n";

void write_boot_mode(uint8_t mode)
{
    (void)dwo_set_flag_to_flash("fotaflag", QEL_DUA_BOOT_MODE_OFFSET, &mode, 1);
}

// The read-back buffer as text: it need not be terminated within its 20 bytes.
int read_back_len(const char *buf) { return static_cast<int>(bounded_strlen(buf, kReadBackLen)); }

bool is_recovery_request(const char *buf) { return qel_fota_flag_is_request(buf, kReadBackLen); }

// Order of the final records of a successful flow: status (2, or 4), boot-mode byte,
// recovery-request flag (confirmed by its read-back), and only then the partition bits, which the
// driver leaves set. A cut anywhere before the bits are cleared leaves every bit set, so the run
// that follows skips every partition and only writes the final records again; a finished update
// is never started again from the top.
void clear_partition_bits_last() { qel_dua_clear_updated_status(); }

// Writes the recovery request (i_clear 0) or clears it, bracketed by the platform calls.
int bracketed_flag_write(int i_clear)
{
    qel_platform_syscall(1);
    qel_platform_syscall(0);
    int w = qel_set_fota_update_flag(i_clear);
    qel_platform_syscall(0);
    return w;
}

// Failure tail of the recovery flows (the same texts for both, under the flow's own tag);
// `bracketed` selects the platform calls around the clear.
int recovery_failure_tail(const char *kTag, bool bracketed)
{
    qel_dua_set_reco_status(0);
    int w = bracketed ? bracketed_flag_write(1) : qel_set_fota_update_flag(1);
    if (w < 0) {
        QEL_LOG(kTag, "error0: qel_dua_recoveryfs_update qel_set_fota_update_flag faild: %d %s\n",
                w, strerror(errno));
    }
    QEL_LOG(kTag, "qel_dua_recoveryfs_update error\n");
    puts("qel_dua_recoveryfs_update error");
    QEL_LOG(kTag, "recovery update failed! Now will reboot to try to update again!\n");
    if (bracketed) {
        puts("recovery update failed! Now will reboot to try to update again!");
    } else {
        fputs("recovery update failed! Now will reboot to try to update again!", stdout);
    }
    qel_release_message_file();
    return -1;
}

// The command's own gate before its driver runs (dwo_update_gate): false after the message
// when the package may not be applied to this device.
// On success the package stays pinned (dwo_package_pin.h) for the driver; the caller unpins it.
bool gate_passes(const char *kTag, const update_entry *list)
{
    std::string why;
    if (dwo_package_pin(&why) == 0 && dwo_update_gate(list, &why) == 0) {
        if (dwo_update_room_check(list, kTag, true)) {
            return true;
        }
        why = "not enough room for the update (the lines above say where)";
    }
    dwo_package_unpin();
    QEL_LOG(kTag, "update refused, nothing written: %s\n", why.c_str());
    printf("update refused, nothing written: %s\n", why.c_str());
    return false;
}

// The gate, then the driver over the list, on the one open package. 0, or -1.
int gated_update(const char *kTag, const update_entry *list)
{
    if (!gate_passes(kTag, list)) {
        return -1;
    }
    const int rc = qel_dua_update(list, 0);
    dwo_package_unpin();
    return rc < 0 ? -1 : 0;
}

}  // namespace

int dwo_dua_recoveryfs_update()
{
    constexpr const char *kTag = "dwo_dua_recoveryfs_update";
    QEL_LOG(kTag, "dwo_dua_recoveryfs_update start\n");
    qel_dua_set_reco_status(1);
    if (gated_update(kTag, recoveryfs_update_list) != 0) {
        QEL_LOG(kTag, "update recoveryfs error\n");
        puts("update recoveryfs error");
        (void)qel_dua_set_update_status(QEL_STATUS_RECOVERY_FAILED);
        return recovery_failure_tail(kTag, true);
    }
    qel_dua_set_reco_status(0);
    if (qel_dua_set_update_status(QEL_STATUS_RECOVERYFS_DONE) != 0) {
        QEL_LOG(kTag, "set update status error\n");
        puts("set update status error");
        return recovery_failure_tail(kTag, true);
    }
    for (int attempt = kFirstAttempt; attempt <= kLastAttempt; ++attempt) {
        write_boot_mode(RECOVERY_SYSTEM);
        puts("dwo set RECOVERY_SYSTEM to flash");
        // The text echo would write, replaced whole and durably.
        static constexpr char kEnterRecovery[] = "ENTER_RECOVERY\n";
        (void)qel_atomic_replace(QEL_DUA_FOTA_FLAG_SCRIPT_FILE, kEnterRecovery,
                                 sizeof kEnterRecovery - 1);
        int w = bracketed_flag_write(0);
        if (w < 0) {
            QEL_LOG(kTag, "qel_dua_recoveryfs_update qel_set_fota_update_flag faild: %d %s\n", w,
                    strerror(errno));
            printf("qel_dua_recoveryfs_update qel_set_fota_update_flag faild: %d %s\n", w,
                   strerror(errno));
            return recovery_failure_tail(kTag, true);
        }
        fflush(stdout);
        plat_pause(1);
        char buf[kReadBackLen] = {};
        int g = qel_get_fota_update_flag(buf, kReadBackLen);
        if (g < 0) {
            QEL_LOG(kTag, "qel_dua_recoveryfs_update qel_get_fota_update_flag faild: %d %s\n", g,
                    strerror(errno));
            printf("qel_dua_recoveryfs_update qel_get_fota_update_flag faild: %d %s\n", g,
                   strerror(errno));
            return recovery_failure_tail(kTag, true);
        }
        if (is_recovery_request(buf)) {
            clear_partition_bits_last();
            QEL_LOG(kTag, "recoveryfs update end\n");
            QEL_LOG(kTag, "recovery update success! Now will reboot to enter recovery system!\n");
            puts("recoveryfs update end");
            puts("recovery update success! Now will reboot to enter recovery system!");
            qel_release_message_file();
            return 0;
        }
        QEL_LOG(kTag, "recovery start update flag set faild:%.*s\n", read_back_len(buf), buf);
        QEL_LOG(kTag, "try to write update flag the %d time\n", attempt);
    }
    puts("fota-flag readback check failed more than 3 times!");
    return recovery_failure_tail(kTag, true);
}

int dwo_dua_recovery_kernel_update()
{
    constexpr const char *kTag = "dwo_dua_recovery_kernel_update";
    QEL_LOG(kTag, "dwo_dua_recovery_kernel_update start\n");
    if (gated_update(kTag, recovery_kernel_update_list) != 0) {
        QEL_LOG(kTag, "update recovery kernel error\n");
        puts("update recovery kernel error");
        (void)qel_dua_set_update_status(QEL_STATUS_RECOVERY_FAILED);
        return recovery_failure_tail(kTag, false);
    }
    qel_dua_set_reco_status(0);
    if (qel_dua_set_update_status(QEL_STATUS_UPDATE_DONE) != 0) {
        QEL_LOG(kTag, "set update status error\n");
        puts("set update status error");
        return recovery_failure_tail(kTag, false);
    }
    clear_partition_bits_last();
    puts("recovery kernel update end...");
    puts("recovery update success! Now will reboot to enter normal system!");
    qel_release_message_file();
    return 0;
}

int qel_dua_system_update()
{
    constexpr const char *kTag = "qel_dua_system_update";
    QEL_LOG(kTag, "qel_dua_system_update start\n");
    if (qel_dua_update(system_update_list, 0) < 0) {
        QEL_LOG(kTag, "update system error\n");
        puts("update system error");
        (void)qel_dua_set_update_status(QEL_STATUS_SYSTEM_FAILED);
    } else if (qel_dua_set_update_status(QEL_STATUS_UPDATE_DONE) == 0) {
        plat_checkpoint("status:2");
        fputs("qel_dua_system_update end \n", stderr);
        QEL_LOG(kTag, "qel_dua_system_update end\n");
        puts("qel_dua_system_update end");
        return 0;
    } else {
        QEL_LOG(kTag, "set update status error\n");
        puts("set update status error");
    }
    write_boot_mode(BACKUP_SYSTEM);
    puts("dwo set BACKUP_SYSTEM to flash");
    return -1;
}

int do_update_recoveryfs()
{
    QEL_LOG("main", "update recoveryfs start to prepare_work\n");
    (void)prepare_work(0, 1);
    write_boot_mode(BACKUP_SYSTEM);
    puts("dwo set BACKUP_SYSTEM to flash");
    for (int i = 0; i < 4; ++i) {
        fputs(kRecoveryfsBanner, stderr);
    }
    int result = QEL_STATUS_RECOVERYFS_DONE;
    if (dwo_dua_recoveryfs_update() != 0) {
        puts("Recovery update failed!Backup package for analyse");
        QEL_LOG("main", "Recovery update failed!Backup package for analyse\n");
        result = backup_failed_package(QEL_DUA_DELTA_RECO_FAILED, 1);
    }
    do_reboot();
    return result;
}

int do_update_recovery_kernel()
{
    QEL_LOG("main", "update recovery kernel start to prepare_work\n");
    (void)prepare_work(0, 1);
    int result = dwo_dua_recovery_kernel_update();
    if (result < 0) {
        puts("Recovery update failed!Backup package for analyse");
        QEL_LOG("main", "Recovery update failed!Backup package for analyse\n");
        result = backup_failed_package(QEL_DUA_DELTA_RECO_FAILED, 1);
    }
    do_reboot();
    return result;
}

namespace {

// Step 8 of the system update command; the exit result.
int system_failure_tail()
{
    constexpr const char *kTag = "do_update_system";
    // The run ends as failed, with its package moved aside as failed: the status says so too,
    // also when the driver had recorded the update done before the request could be cleared.
    if (qel_dua_get_update_status() == QEL_STATUS_UPDATE_DONE) {
        (void)qel_dua_set_update_status(QEL_STATUS_SYSTEM_FAILED);
    }
    if (bracketed_flag_write(1) != 0) {
        QEL_LOG(kTag, "error0: qel_set_fota_update_flag is error\n");
        puts("error0: qel_set_fota_update_flag is error");
    }
    QEL_LOG(kTag, "system update failed! Now will reboot to main system!\n");
    puts("system update failed! Now will reboot to main system!");
    qel_release_message_file();
    puts("System update failed!Backup package for analyse");
    return backup_failed_package(QEL_DUA_DELTA_SYSTEM_FAILED, 0);
}

// Steps 5 to 7 once the driver succeeded: 0 when the cleared request was read back, or the
// failure tail's result.
int confirm_system_update()
{
    constexpr const char *kTag = "do_update_system";
    QEL_LOG(kTag, "update system is OK\n");
    puts("update system is OK");
    QEL_LOG(kTag, "get update status is %d\n", qel_dua_get_update_status());
    write_boot_mode(NORMAL_SYSTEM);
    puts("dwo set NORMAL_SYSTEM to flash");
    QEL_LOG(kTag, "dwo set NORMAL_SYSTEM to flash\n");
    for (int attempt = kFirstAttempt; attempt <= kLastAttempt; ++attempt) {
        qel_platform_syscall(1);
        qel_platform_syscall(0);
        if (qel_set_fota_update_flag(1) != 0) {
            QEL_LOG(kTag, "qel_set_fota_update_flag is error\n");
            puts("qel_set_fota_update_flag is error");
            return system_failure_tail();
        }
        qel_platform_syscall(0);
        char buf[kReadBackLen] = {};
        int g = qel_get_fota_update_flag(buf, kReadBackLen);
        if (g < 0) {
            QEL_LOG(kTag, "qel_dua_recoveryfs_update qel_get_fota_update_flag faild: %d %s\n", g,
                    strerror(errno));
            printf("qel_dua_recoveryfs_update qel_get_fota_update_flag faild: %d %s\n", g,
                   strerror(errno));
            return system_failure_tail();
        }
        if (!is_recovery_request(buf)) {
            clear_partition_bits_last();
            QEL_LOG(kTag, "system update success! Now will reboot to main system!\n");
            puts("system update success! Now will reboot to main system!");
            return 0;
        }
        QEL_LOG(kTag, "recovery start update flag set faild:%.*s\n", read_back_len(buf), buf);
        QEL_LOG(kTag, "try to write update flag the %d time\n", attempt);
    }
    puts("fota-flag readback check failed more than 3 times!");
    return system_failure_tail();
}

// True when a partition of the list is marked updated: an update of the list is under way (or
// was cut among its final records, which clear the bits last).
bool any_partition_bit(const update_entry *list)
{
    for (const update_entry *e = list; e != nullptr && e->part_name != nullptr; ++e) {
        if (qel_dua_partition_done(e->part_name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int dwo_system_update_done()
{
    std::string why;
    if (dwo_package_pin(&why) != 0) {
        return -1;
    }
    const int done = dwo_update_list_done(system_update_list, &why);
    dwo_package_unpin();
    return done;
}

int do_update_system()
{
    constexpr const char *kTag = "do_update_system";
    QEL_LOG("main", "update system start to prepare_work\n");
    (void)prepare_work(0, 0);
    for (int i = 0; i < 4; ++i) {
        fputs(kSystemBanner, stderr);
    }
    int result;
    int status = qel_dua_get_update_status();
    if (status == QEL_STATUS_NONE || status == QEL_STATUS_NOTHING_PENDING) {
        QEL_LOG(kTag, "No need to update system\n");
        puts("No need to update system");
        result = system_failure_tail();
    } else if (status == QEL_STATUS_UPDATE_DONE && !any_partition_bit(system_update_list) &&
               dwo_system_update_done() == 1) {
        // Status 2 and every entry of the list applied, by the package and the device: status 2
        // alone may be update_recovery_kernel's, which never stands for this list. Nothing is
        // applied again, and no new mirror cycle starts; only the final records are confirmed.
        // (A run after a cut among the final records finds partition bits set and goes through
        // the driver, which skips every entry.)
        printf("the update is done (update status %d): nothing is applied again\n", status);
        QEL_LOG(kTag, "the update is done (update status %d): nothing is applied again\n",
                status);
        result = confirm_system_update();
    } else if (!gate_passes(kTag, system_update_list)) {
        // Nothing was written: the failure is recorded, the boot mode stays as it is.
        (void)qel_dua_set_update_status(QEL_STATUS_SYSTEM_FAILED);
        result = system_failure_tail();
    } else if (const int rc = qel_dua_system_update(); dwo_package_unpin(), rc != 0) {
        QEL_LOG(kTag, "update system is error\n");
        puts("update system is error");
        result = system_failure_tail();
    } else {
        result = confirm_system_update();
    }
    uint8_t boot_mode = 0xFF;
    (void)dwo_get_flag_from_flash("fotaflag", QEL_DUA_BOOT_MODE_OFFSET, &boot_mode, 1);
    printf("dwo_get_flag_from_flash:0x%x\n", static_cast<unsigned>(boot_mode));
    QEL_LOG("main", "dwo_get_flag_from_flash:0x%x\n", static_cast<unsigned>(boot_mode));
    do_reboot();
    return result;
}
