// The process-wide message log. Every message is tagged with the name of the operation that
// speaks; it goes to the open log file while that is below 4 MiB, and to standard error while no
// log is open.
#pragma once

#include <cstdint>
#include <cstdio>

#define QEL_LOG_NAME_LEN 512
#define QEL_LOG_SIZE_CAP 0x400000u

struct log_info {
    FILE *stream;                          // null when closed
    char log_file_name[QEL_LOG_NAME_LEN];  // all zero when closed
};

// The open log; null before the first open and after the owner released the record.
extern log_info *g_log_info;

// Allocates a record (stored through pp_log_info before anything else) and opens `path` (a device
// path) with "a+" when i_append is non-zero, "w+" otherwise. 0 on success; -1 on failure, with a
// coloured prefix and the system error on standard error, the record released and *pp_log_info
// set to null.
int qel_open_message_file(log_info **pp_log_info, const char *path, int i_append);

// Current size of the log file by name (stat), or 0xFFFFFFFF for a missing record or name.
uint32_t qel_message_file_size(const log_info *p_log_info);

// Flushes and closes the stream and clears the record; no effect on a null or closed record.
void qel_close_message_file(log_info *p_log_info);

// Closes the log for good: close, release the record, null g_log_info. Harmless when none.
void qel_release_message_file();

// Bounds the open log, for the rest of this run, to `i_bytes` rounded down to whole 4 KiB blocks,
// or to the blocks it holds now where that is more (negative: no bound), so that the agent's own
// lines never take room the update needs. A message that would pass the bound is dropped like
// one past the size cap; the first one dropped leaves, while it still fits, the line "log
// stopped: /cache keeps its room for the update" under the tag "QEL_LOG". Reopening the log
// lifts the bound.
void qel_log_limit(int64_t i_bytes);

// Writes "<tag> : " and the formatted message, as described above.
void QEL_LOG(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
