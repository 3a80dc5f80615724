// Command "verify": checks the downloaded delta package and keeps a failed one for analysis.
#include <cstdio>
#include <ftw.h>
#include <glob.h>
#include <string>

#include "dwo_main.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

namespace {

// Removes one entry of a tree walked children first; links are removed, never followed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path);
    return 0;
}

// Every earlier log file goes, as "rm -rf /cache/dwo_fota/log*" would remove it; done in process,
// which spares the shell and the rm program on every verification. The tree walk of the C
// library does it without the C++ file-system library, which would bring its share of the
// standard C++ library into the agent.
void remove_earlier_logs()
{
    std::string pattern = plat_path(QEL_DUA_WORK_DIR) + "log*";
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            (void)nftw(found.gl_pathv[i], remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    globfree(&found);
}

// True for the statuses an update leaves while it is under way: the package verified, the
// recovery file system done, an update requested. Every other status says the last update
// finished (done or failed), or that none was started.
bool update_in_progress(int status)
{
    return status == QEL_STATUS_VERIFY_OK || status == QEL_STATUS_RECOVERYFS_DONE ||
           status == QEL_STATUS_UPDATE_REQUESTED;
}

}  // namespace

int do_verify()
{
    remove_earlier_logs();
    QEL_LOG("main", "verify start to prepare_work\n");
    (void)prepare_work(0, 0);
    const int before = qel_dua_get_update_status();

    if (dwo_dua_verify_delta() == 0) {
        // A package that passed starts a new update: partition bits left by an earlier update
        // that finished (a cut just after its final records) must not make this one skip
        // partitions. In the middle of an update (verified, recovery file system done, update
        // requested) the bits are its resume state: an update script that verifies again
        // before it resumes must not make the driver start over.
        if (!update_in_progress(before)) {
            qel_dua_clear_updated_status();
            dwo_finished_clear();
        } else {
            printf("update status %d: an update is in progress, its partition bits are kept\n",
                   before);
            QEL_LOG("do_verify", "update status %d: an update is in progress, its partition bits "
                                 "are kept\n",
                    before);
        }
        puts("delta verify is OK");
        QEL_LOG("do_verify", "delta verify is OK\n");
        return 0;
    }
    puts("delta verify is failed!!!");
    QEL_LOG("do_verify", "delta verify is failed!!!\n");
    puts("backup verify failed package for analyse");
    QEL_LOG("main", "backup verify failed package for analyse\n");
    return backup_failed_package(QEL_DUA_DELTA_VERIFY_FAILED, 1);
}
