// Work preparation: work directory, message log, update-status file and flag file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_leftovers.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

// Brings the work area into a known state before a command runs, in an order that later steps
// depend on. The directory comes first because mkdir makes it on a new device, then the message
// log, the update-status file and last the flag file. Existing status and flag files are kept, so
// records from an earlier run survive, and only a flag word with the invalid value is set back to
// 0. Each failed step ends the run with -1.
constexpr const char *kTag = "prepare_work";
constexpr const char *kCheckTag = "qel_dua_check_part_flag";

int error_end()
{
    puts("prepare error 2!");
    return -1;
}

// Creates a missing flag file: 32 zero bytes, then the word 0.
int create_flag_file()
{
    QEL_LOG(kTag, "QEL_DUA_PART_UPDATED_FLAG doesn't exist\n");
    // Created whole and durably: 32 zero bytes, then the word 0.
    const uint8_t zero[QEL_DUA_STATUS_WORD_OFFSET + 4] = {};
    int rc = qel_atomic_replace(updated_flag_path, zero, sizeof zero);
    // The replacement has two kinds of failure: -1 is reported as a failed open with errno, any
    // other nonzero value further down as a failed write.
    if (rc == -1) {
        QEL_LOG(kTag, "open file error:%s\n", strerror(errno));
        return error_end();
    }
    QEL_LOG(kTag, "create QEL_DUA_PART_UPDATED_FLAG success!\n");
    if (rc != 0) {
        QEL_LOG(kTag, "write QEL_DUA_PART_UPDATED_FLAG error!!\n");
        return error_end();
    }
    return 0;
}

// Checks the word of an existing flag file and rewrites the invalid word as 0.
int check_flag_file()
{
    QEL_LOG(kTag, "check partition flag!!\n");
    QEL_LOG(kCheckTag, "check status value if correct\n");
    FILE *f = qel_fopen(updated_flag_path, "rb+");
    if (f == nullptr) {
        QEL_LOG(kCheckTag, "open QEL_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        return error_end();
    }
    QEL_LOG(kCheckTag, "open QEL_DUA_PART_UPDATED_FLAG rb+ success!\n");
    if (fseek(f, QEL_DUA_STATUS_WORD_OFFSET, SEEK_SET) != 0) {
        QEL_LOG(kCheckTag, "fseek QEL_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        fclose(f);
        return error_end();
    }
    uint8_t b[4];
    // Seeking past the end of a file succeeds, so a flag file too short to hold the word is caught
    // here by the short read. It is reported as an error and not created anew.
    if (fread(b, 1, 4, f) != 4) {
        QEL_LOG(kCheckTag, "read QEL_DUA_PART_UPDATED_FLAG failed!\n");
        fclose(f);
        return error_end();
    }
    uint32_t word = le32_get(b);
    QEL_LOG(kCheckTag, "read success!status=0x%x\n", word);
    fclose(f);
    // Any other word is left as it is, since its bits record the partitions that are already
    // updated.
    if (word != QEL_DUA_STATUS_INVALID) {
        return 0;
    }
    QEL_LOG(kCheckTag, "status value error!reset it\n");
    const uint8_t zero[4] = {0, 0, 0, 0};
    int rc = qel_flag_file_patch(QEL_DUA_STATUS_WORD_OFFSET, zero, sizeof zero);
    if (rc == -1) {
        QEL_LOG(kCheckTag, "open file QEL_DUA_PART_UPDATED_FLAG:%s\n", strerror(errno));
        return error_end();
    }
    QEL_LOG(kCheckTag, "open QEL_DUA_PART_UPDATED_FLAG wb+ success!\n");
    if (rc != 0) {
        QEL_LOG(kCheckTag, "write QEL_DUA_PART_UPDATED_FLAG error!!\n");
        return error_end();
    }
    return 0;
}

}  // namespace

int prepare_work(int i_append, int i_recovery)
{
    // The folder is made when missing and checked before anything in it, the log included, is
    // opened; a folder that is not root's own is not used at all.
    std::string why;
    const bool missing = access(plat_path_nofollow(DWO_FOTA_WORK_DIR).c_str(), F_OK) != 0;
    if (dwo_work_dir_open(true, &why) != 0) {
        if (missing) {
            printf("mkdir %s error\n", QEL_DUA_WORK_DIR);
            QEL_LOG(kTag, "mkdir %s error\n", QEL_DUA_WORK_DIR);
        } else {
            printf("%s: nothing in it is read or written\n", why.c_str());
            QEL_LOG(kTag, "%s: nothing in it is read or written\n", why.c_str());
        }
        return error_end();
    }
    // What a cut left of a state file's replacement serves nothing: the state file itself is
    // the old or the new one.
    dwo_remove_state_temps();

    if (i_recovery != 0) {
        qel_release_message_file();
        if (qel_open_message_file(&g_log_info, QEL_DUA_RECO_LOG_FILE, i_append) != 0) {
            puts("create reco message file error");
            QEL_LOG(kTag, "create reco message file error\n");
            return error_end();
        }
    } else if (qel_open_message_file(&g_log_info, QEL_DUA_LOG_FILE, i_append) != 0) {
        puts("create message file error");
        QEL_LOG(kTag, "create message file error\n");
        return error_end();
    }

    unique_fd status(qel_open(QEL_DUA_UPDATE_STATUS_FILE, O_RDONLY));
    if (status.fd < 0) {
        (void)qel_dua_set_update_status(QEL_STATUS_NOTHING_PENDING);
    }

    if (updated_flag_path[0] == '\0') {
        qel_dua_report_empty_path(kTag);
        return -1;
    }

    unique_fd flag(qel_open(updated_flag_path, O_RDONLY));
    const bool flag_missing = flag.fd < 0;
    flag.reset();
    int rc = flag_missing ? create_flag_file() : check_flag_file();
    if (rc != 0) {
        return rc;
    }
    QEL_LOG(kTag, "prepare success!\n");
    return 0;
}
