// The command dispatcher of dwo_fota_reco.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "dwo_fota_progress.h"
#include "dwo_main.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

// Exit result of one command. `skip_common_exit` is set by set_update_flag's early return.
struct command_outcome {
    int result;
    bool skip_common_exit;
};

using command_fn = command_outcome (*)();

struct command_entry {
    const char *word;
    command_fn run;
};

command_outcome run_verify() { return {do_verify(), false}; }

command_outcome run_clear_update_flag() { return {do_clear_update_flag(), false}; }

command_outcome run_set_update_flag()
{
    bool early = false;
    int result = do_set_update_flag(&early);
    return {result, early};
}

command_outcome run_update_recoveryfs() { return {do_update_recoveryfs(), false}; }
command_outcome run_update_recovery_kernel() { return {do_update_recovery_kernel(), false}; }
command_outcome run_update_system() { return {do_update_system(), false}; }

// Tested in this order; a word matches when the argument begins with it.
constexpr command_entry kCommands[] = {
    {"verify", run_verify},
    {"clear_update_flag", run_clear_update_flag},
    {"set_update_flag", run_set_update_flag},
    {"update_recoveryfs", run_update_recoveryfs},
    {"update_recovery_kernel", run_update_recovery_kernel},
    {"update_system", run_update_system},
};

// One agent at a time: the lock on this file is held from the start of a run to its end (the
// descriptor closes with the process, also when the device reboots under it).
constexpr const char *kLockFile = DWO_FOTA_WORK_DIR ".lock";

// Why the file at the lock's name is not root's own lock (a link, a folder, a FIFO, a file of
// another user or that others may write), or "" when it is.
std::string lock_untrusted_why(const struct stat &st)
{
    if (!S_ISREG(st.st_mode)) {
        return S_ISLNK(st.st_mode) ? "it is a symbolic link"
               : S_ISDIR(st.st_mode) ? "it is a folder"
                                     : "it is not a regular file";
    }
    std::string why;
    (void)dwo_owner_only(st, "it", &why);
    if (why.empty() && st.st_nlink > 1) {
        why = "it has other names (hard links)";
    }
    return why;
}

// Takes the lock. 0 when it is held now, or when no lock file can be made (a device without a
// writable /cache: the run goes on as before); 1 when another run holds it; 2 when something
// that is not root's own lock is at its name and cannot be replaced (*o_why says what).
// The lock is root's: made without following a link, and anything else found at its name (a
// link, a folder, a file another user made and may hold locked) is replaced, never used.
int take_agent_lock(unique_fd *o_lock, std::string *o_why)
{
    const std::string work = DWO_FOTA_WORK_DIR;
    const std::string parent = work.substr(0, work.rfind('/'));
    const std::string name = work.substr(work.rfind('/') + 1) + ".lock";
    unique_fd dir(open(plat_path(parent.empty() ? "/" : parent.c_str()).c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const std::string why = lock_untrusted_why(st); !why.empty()) {
                printf("%s is not root's lock (%s): it is replaced\n", kLockFile, why.c_str());
                const std::string aside = name + DWO_UNTRUSTED_SUFFIX;
                if (renameat(dir.fd, name.c_str(), dir.fd, aside.c_str()) != 0 &&
                    unlinkat(dir.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
                    *o_why = why + ", and it cannot be replaced: " + strerror(errno);
                    return 2;
                }
                continue;
            }
        }
        o_lock->fd = openat(dir.fd, name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (o_lock->fd < 0) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
                continue;  // changed since the look: looked at again
            }
            return 0;
        }
        if (fstat(o_lock->fd, &st) != 0 || !lock_untrusted_why(st).empty()) {
            o_lock->reset();
            continue;
        }
        if (flock(o_lock->fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        const bool held = errno == EWOULDBLOCK;
        o_lock->reset();
        return held ? 1 : 0;
    }
    *o_why = "it keeps changing";
    return 2;
}

}  // namespace

int do_clear_update_flag()
{
    QEL_LOG("main", "clear update result start to prepare_work\n");
    prepare_work(1, 0);
    return qel_dua_set_update_status(QEL_STATUS_NOTHING_PENDING);
}

int do_set_update_flag(bool *o_early_return)
{
    int status = qel_dua_get_update_status();
    if (status == QEL_STATUS_NONE || status == QEL_STATUS_UPDATE_DONE) {
        int result = qel_dua_set_update_status(QEL_STATUS_NONE);
        QEL_LOG("main", "update status:%d, return\n", status);
        printf("update status:%d, return\n", status);
        *o_early_return = true;
        return result;
    }
    QEL_LOG("main", "set update result start to prepare_work\n");
    prepare_work(1, 0);
    return qel_dua_set_update_status(QEL_STATUS_UPDATE_REQUESTED);
}

int backup_failed_package(const char *i_target_path, int i_logged)
{
    // Within the checked work folder, through its handle.
    const std::string to_name = dwo_work_name(i_target_path);
    if (to_name.empty() || dwo_work_rename("delta.package", to_name.c_str()) != 0) {
        const bool no_folder = errno == EPERM;
        puts("backup delta.package failed!");
        if (i_logged != 0) {
            QEL_LOG("main", "backup delta.package failed!\n");
        }
        // The fallback runs without a shell: both paths are single arguments; never in a work
        // folder that failed its check.
        if (!no_folder) {
            (void)plat_run({"mv", plat_path_nofollow(QEL_DUA_DELTA_PACKAGE),
                            plat_path_nofollow(i_target_path)});
        }
        return -1;
    }
    puts("backup delta.package succeed!");
    if (i_logged != 0) {
        QEL_LOG("main", "backup delta.package succeed!\n");
    }
    return 0;
}

void do_reboot()
{
    qel_release_message_file();
    puts("reboot...");
    fflush(stdout);
    plat_pause(2);
    (void)plat_reboot();
}

int dwo_fota_reco_main(int argc, char **argv)
{
    int info_status = 0;
    if (dwo_agent_info(argc, argv, &info_status)) {
        return info_status;
    }
    if (plat_init() != 0) {
        return 1;
    }
    unique_fd lock;
    std::string lock_why;
    const int locked = take_agent_lock(&lock, &lock_why);
    if (locked == 2) {
        printf("%s is not root's lock and cannot be replaced (%s): this run does nothing and "
               "exits with %d\n",
               kLockFile, lock_why.c_str(), DWO_EXIT_LOCKED);
        return DWO_EXIT_LOCKED;
    }
    if (locked != 0) {
        // Nothing is remounted, read or written: the other run owns the device's state.
        printf("another dwo_fota_reco run holds %s: this one does nothing and exits with %d\n",
               kLockFile, DWO_EXIT_LOCKED);
        QEL_LOG("main", "another dwo_fota_reco run holds %s: this one does nothing and exits with "
                        "%d\n",
                kLockFile, DWO_EXIT_LOCKED);
        return DWO_EXIT_LOCKED;
    }
    // The work folder is checked and held before anything in it is opened (work preparation
    // makes a missing one and reports a folder that fails the check).
    {
        std::string why;
        (void)dwo_work_dir_open(false, &why);
    }
    puts(">>>>>>>>>>>>>>>dwo_fota_reco start!!<<<<<<<<<<<<<<<<");
    (void)plat_remount("-o remount, rw /");
    (void)plat_remount("-o remount, rw " DWO_FOTA_IMAGE_FS);
    qel_handle_rootfs_request();

    int result = -1;
    bool skip_common_exit = false;
    if (argc != 2 || argv[1] == nullptr) {
        puts("Input error!");
        QEL_LOG("main", "Input error!\n");
        result = -1;
    } else {
        const command_entry *found = nullptr;
        for (const command_entry &cmd : kCommands) {
            if (strncmp(argv[1], cmd.word, strlen(cmd.word)) == 0) {
                found = &cmd;
                break;
            }
        }
        if (found == nullptr) {
            plat_pause(1);
            QEL_LOG("main", "Input error!\n");
            puts("Input error!");
            result = -1;
        } else {
            dwo_progress_command(found->word);
            command_outcome out = found->run();
            dwo_progress_finish(out.result);
            result = out.result;
            skip_common_exit = out.skip_common_exit;
        }
    }
    if (!skip_common_exit) {
        qel_release_message_file();
    }
    dwo_work_dir_close();
    return result;
}
