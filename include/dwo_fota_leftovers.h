// The work files an update makes and what a cut can leave of them: which they are, what they
// hold of a file system's room, and removing them once they serve nothing. Every end of a run
// (success, failure, a resumed run that finds an entry done) leaves the work folder with the
// package and the state files only, apart from the backup copy of the entry a cut interrupted.
#pragma once

#include <cstdint>

struct update_entry;

// Removes the temporaries that a cut in the replacement of a state file leaves
// ("<state file>.dwo-tmp" for the update status, backup record, flag file, mirror request,
// recovery-request flag, progress record and in-place journal). Called at every start.
void dwo_remove_state_temps();

// Removes the work files of the entries of `i_list` (backup copies, patch, new images and their
// partial forms, and the temporaries beside the live files) except the backup copy of the entry
// that the backup record says was cut in the middle of its update (status 0), which its resumed
// run restores from. Called at the start of a run of the driver, after the in-place recovery.
void dwo_remove_list_leftovers(const update_entry *i_list);

// Removes the work files of one entry (its backup copy, new image, the patch): the entry is done.
void dwo_remove_entry_work_files(const char *i_part_name);

// The bytes that the work files of `i_list` and the state temporaries found now hold on the file
// system mounted at `i_mount`, each in whole 4 KiB blocks: room a run of the list reuses, as it
// replaces or removes them.
int64_t dwo_leftover_bytes(const update_entry *i_list, const char *i_mount);

// True when an earlier run of `i_list` has begun the update: a partition of the list is marked
// done, the backup record names one of its partitions as in progress, the root file system's
// mirror request exists (system list), or a file is being written in place.
bool dwo_update_begun(const update_entry *i_list);

// True when the next boot starts the recovery system: the recovery request is set in
// /mnt/imagefs/fotaflag or the boot-mode byte is RECOVERY_SYSTEM.
bool dwo_boot_selects_recovery();

// True when the next boot may start the image of `i_part_name`: "recovery-kernel" while the
// recovery system is selected (dwo_boot_selects_recovery), "cpuap" while it is not.
bool dwo_boot_may_start(const char *i_part_name);
