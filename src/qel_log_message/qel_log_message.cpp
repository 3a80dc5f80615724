/*
 * Writes tagged printf-style messages to an open log file, or to stderr while g_log_info has no
 * open stream. Before each file write the size is read back from the file system and checked
 * against a fixed cap and an optional block-aligned limit. Opening a log clears that limit, so it
 * has to be set after the open. The limit and its stopped flag are shared by the whole process,
 * not kept per log, and nothing here takes a lock.
 */
#include "qel_log_message.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_common.h"

log_info *g_log_info = nullptr;

namespace {

constexpr const char *kSourceName = "src/qel_log_message";

// The size the open log may reach under qel_log_limit_growth, and whether it stopped there.
constexpr uint64_t kNoLimit = UINT64_MAX;
uint64_t g_limit = kNoLimit;
bool g_stopped = false;
constexpr uint64_t kBlock = PLAT_FS_BLOCK;
constexpr char kStopTag[] = "QEL_LOG";
constexpr char kStopLine[] = "log stopped: /cache keeps its room for the update\n";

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
    // The zero fill and the copy of one byte less than the array keep the name terminated; a
    // longer path is cut.
    memset(rec->log_file_name, 0, sizeof rec->log_file_name);
    strncpy(rec->log_file_name, real.c_str(), sizeof rec->log_file_name - 1);
    g_limit = kNoLimit;
    g_stopped = false;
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
    // If stat fails, the zeroed struct makes the result 0, not the error value.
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
    // The null stream makes a second close a no-op and sends later messages to stderr. The record
    // itself stays allocated.
    p_log_info->stream = nullptr;
    memset(p_log_info->log_file_name, 0, sizeof p_log_info->log_file_name);
}

void qel_release_message_file()
{
    qel_close_message_file(g_log_info);
    free(g_log_info);
    g_log_info = nullptr;
}

void qel_log_limit(int64_t i_bytes)
{
    g_limit = kNoLimit;
    g_stopped = false;
    if (i_bytes < 0 || g_log_info == nullptr || g_log_info->stream == nullptr) {
        return;
    }
    const uint64_t size = qel_message_file_size(g_log_info);
    if (size == 0xFFFFFFFFu) {
        return;
    }
    // The current size rounds up and the request rounds down to whole blocks. With 4096-byte
    // blocks, a 5000-byte log and a request of 20000 give 16384; a request of 3000 gives 8192, the
    // block already in use.
    g_limit = std::max((size + kBlock - 1) / kBlock * kBlock,
                       static_cast<uint64_t>(i_bytes) / kBlock * kBlock);
}

namespace {

// True when `len` more bytes keep the log within its bound; the first message that does not
// fit leaves the stop line instead, while that still fits.
bool within_limit(uint64_t size, size_t len)
{
    if (g_limit == kNoLimit) {
        return true;
    }
    // Tag 7, separator 3 and text 50 make 60 bytes, held back from each message. At limit 8192 and
    // size 8100, 32 bytes still fit; 33 bring the stop line.
    const size_t stop_len = sizeof kStopTag - 1 + 3 + sizeof kStopLine - 1;
    if (!g_stopped && size + len + stop_len <= g_limit) {
        return true;
    }
    if (!g_stopped && size + stop_len <= g_limit) {
        fprintf(g_log_info->stream, "%s : %s", kStopTag, kStopLine);
        fflush(g_log_info->stream);
    }
    // Stays set, so later messages are dropped even if short enough to fit.
    g_stopped = true;
    return false;
}

}  // namespace

void QEL_LOG(const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (g_log_info == nullptr || g_log_info->stream == nullptr) {
        fprintf(stderr, "%s : ", tag);
        vfprintf(stderr, format, args);
        fflush(stderr);
    } else if (const uint32_t size = qel_message_file_size(g_log_info); size < QEL_LOG_SIZE_CAP) {
        size_t len = 0;
        if (g_limit != kNoLimit) {
            va_list measure;
            // Measuring consumes an argument list, and the real write below still needs args.
            va_copy(measure, args);
            const int n = vsnprintf(nullptr, 0, format, measure);
            va_end(measure);
            len = strlen(tag) + 3 + (n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (within_limit(size, len)) {
            fprintf(g_log_info->stream, "%s : ", tag);
            vfprintf(g_log_info->stream, format, args);
            // The next size check asks the file system, which cannot see bytes still in the
            // stream's buffer.
            fflush(g_log_info->stream);
        }
    }
    va_end(args);
}
