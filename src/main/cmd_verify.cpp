// Command "verify": checks the downloaded delta package and keeps a failed one for analysis.
#include <cstdio>

#include "dwo_main.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

int do_verify()
{
    // Every earlier log file goes; the work directory reaches the shell as a parameter only.
    (void)plat_shell("rm -rf \"$1\"/log*", {"/cache/dwo_fota"});
    QEL_LOG("main", "verify start to prepare_work\n");
    (void)prepare_work(0, 0);

    if (dwo_dua_verify_delta() == 0) {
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
