#include "qel_log_message.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "qel_common.h"

log_info *g_log_info = nullptr;

namespace {

constexpr const char *kSourceName = "src/qel_log_message";

void open_failure_prefix() { fprintf(stderr, "\033[47;34m%s:\033[0m", "qel_open_message_file"); }

}  // namespace

int qel_open_message_file(log_info **pp_log_info, const char *path, int i_append)
{
    *pp_log_info = static_cast<log_info *>(malloc(sizeof(log_info)));
    if (*pp_log_info == nullptr) {
        open_failure_prefix();
        perror("malloc");
        return -1;
    }
    log_info *rec = *pp_log_info;
    // Through the work folder's handle for the agent's logs: never a link's target, never a
    // FIFO, never a file someone else made.
    std::string real = plat_path_nofollow(path);
    rec->stream = qel_fopen(path, i_append != 0 ? "a+" : "w+");
    if (rec->stream == nullptr) {
        open_failure_prefix();
        perror("file open");
        free(rec);
        *pp_log_info = nullptr;
        return -1;
    }
    memset(rec->log_file_name, 0, sizeof rec->log_file_name);
    strncpy(rec->log_file_name, real.c_str(), sizeof rec->log_file_name - 1);
    return 0;
}

uint32_t qel_message_file_size(const log_info *p_log_info)
{
    if (p_log_info == nullptr) {
        printf("[%s : %d] p_log_info = NULL\n", kSourceName, 19);
        return 0xFFFFFFFFu;
    }
    if (p_log_info->log_file_name[0] == '\0') {
        printf("[%s : %d] log_file_name illegal.\n", kSourceName, 23);
        return 0xFFFFFFFFu;
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    (void)stat(p_log_info->log_file_name, &st);
    if (st.st_size < 0) {
        return 0xFFFFFFFFu;
    }
    // Sizes beyond 32 bits are far above the cap: report them as at the limit.
    if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(st.st_size);
}

void qel_close_message_file(log_info *p_log_info)
{
    if (p_log_info == nullptr || p_log_info->stream == nullptr) {
        return;
    }
    fflush(p_log_info->stream);
    fclose(p_log_info->stream);
    p_log_info->stream = nullptr;
    memset(p_log_info->log_file_name, 0, sizeof p_log_info->log_file_name);
}

void qel_release_message_file()
{
    qel_close_message_file(g_log_info);
    free(g_log_info);
    g_log_info = nullptr;
}

void QEL_LOG(const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (g_log_info == nullptr || g_log_info->stream == nullptr) {
        fprintf(stderr, "%s : ", tag);
        vfprintf(stderr, format, args);
        fflush(stderr);
    } else if (qel_message_file_size(g_log_info) < QEL_LOG_SIZE_CAP) {
        fprintf(g_log_info->stream, "%s : ", tag);
        vfprintf(g_log_info->stream, format, args);
        fflush(g_log_info->stream);
    }
    va_end(args);
}
