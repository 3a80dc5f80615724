// The agent's progress file, /cache/dwo_fota/progress: a few key=value lines that the device's UI
// or scripts read to show how far an update has come, replaced as a whole by qel_atomic_replace
// (temporary file, fsync, rename, fsync of the folder) and at most about five times a second. The
// messages on standard output and in the log are not affected. Format (docs/integrator.md):
//
//   command=update_system        the command word of the run
//   partition=cpuap              the partition being worked on (empty before the first one)
//   step=apply                   start, backup, apply, done (one partition), finished, failed
//   bytes_done=1234              entry bytes of the partitions finished, of...
//   bytes_total=56789            ...the entry bytes of every partition of the command's list in
//                                the package (0 for commands without a list)
//
// The numbers advance by whole entries: a partition counts once it is done.
#pragma once

#include <cstdint>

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
// The partition of the last step is done.
void dwo_progress_partition_done();
// The command ended with the given exit result (>= 0 finished, < 0 failed); always written.
void dwo_progress_finish(int i_result);
