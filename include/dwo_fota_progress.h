// The agent's progress file, /cache/dwo_fota/progress: a few key=value lines that the device's UI
// or scripts read to show how far an update has come, replaced as a whole by qel_atomic_replace
// (temporary file, fsync, rename, fsync of the folder) and at most about five times a second. The
// messages on standard output and in the log are not affected. Format (docs/integrator.md):
//
//   command=update_system        the command word of the run
//   partition=cpuap              the partition being worked on (empty before the first one)
//   step=apply                   start, backup, apply, done (one partition), finished, failed
//   bytes_done=1234              entry bytes of the partitions finished, plus the part of the
//                                current partition's entry that its work has covered, of...
//   bytes_total=56789            ...the entry bytes of every partition of the command's list in
//                                the package (0 for commands without a list)
//   image_done=1048576           image bytes the current work has written (the patch output,
//   image_total=50331648         the decompressed image, the copy over the live image, the
//                                backup copy) of those it writes; 0 and 0 between works
//
// Inside a partition the count advances with the work: the backup copy of an image is the first
// quarter of its entry's bytes (DWO_PROGRESS_BACKUP_END percent), the apply step the rest (for an
// image patch: the patch up to DWO_PROGRESS_PATCH_END, then the copy over the live image; a
// whole image: its decompression). It never goes back within a partition and reaches the whole
// entry when the partition is done.
#pragma once

#include <cstdint>
#include <vector>

#include "qel_common.h"

struct update_entry;

#define DWO_FOTA_PROGRESS_FILE QEL_DUA_WORK_DIR "progress"

// The command of this run (kept in memory; the file is written from the next call on). Only
// verify and the update commands are shown; for the others the calls below do nothing.
void dwo_progress_command(const char *i_command);
// The driver starts on a list: the total from the package, the partitions already done.
void dwo_progress_begin(const update_entry *i_list);
// The driver works on a partition (whose entry holds i_entry_size bytes) in a step; a null
// partition keeps the current one (the driver's "failed").
void dwo_progress_step(const char *i_part_name, const char *i_step, uint32_t i_entry_size);
// Percent of a partition's entry where the backup step ends and where an image patch ends (the
// copy over the live image follows).
#define DWO_PROGRESS_BACKUP_END 25
#define DWO_PROGRESS_PATCH_END 75
// The work that follows covers percent i_from to i_to of the current partition's entry.
void dwo_progress_span(int i_from, int i_to);
// The work of the current span has done i_done of i_total units (bytes copied, written or read);
// the file is rewritten when the interval allows it.
void dwo_progress_work(uint64_t i_done, uint64_t i_total);
// The partition of the last step is done.
void dwo_progress_partition_done();
// The command ended with the given exit result (>= 0 finished, < 0 failed); always written.
void dwo_progress_finish(int i_result);

// For tests: the least interval between two writes (default 200 ms, kept across commands), and
// the bytes_done of every write since the last dwo_progress_command.
void dwo_progress_set_interval_ms(int i_ms);
const std::vector<uint64_t> &dwo_progress_written();
