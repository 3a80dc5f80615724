// Command front end: the dispatcher, the command bodies, the failed-package keeper and the
// reboot routine.
#pragma once

// Exit status of a run that found another run holding the agent's lock: it did nothing.
#define DWO_EXIT_LOCKED 3

// The agent's main: banner, start-up remounts, the mirror request handler, then one command word.
int dwo_fota_reco_main(int argc, char **argv);

// Answers "--help" and "--version" (the only argument, exact words) on standard output: true
// with *o_exit_status 0 when it did, false for every other argument list. Nothing is read,
// written or remounted.
bool dwo_agent_info(int argc, char **argv, int *o_exit_status);

// Moves the delta package to i_target_path (rename, then "mv" as a fallback). With i_logged the
// two messages also go to the log. 0 when the rename succeeded, -1 otherwise.
int backup_failed_package(const char *i_target_path, int i_logged);

// Closes the message log for good and reboots the device; returns to the caller afterwards.
void do_reboot();

// Command bodies; each returns the exit result of main.
int do_verify();
int do_clear_update_flag();
int do_set_update_flag(bool *o_early_return);
// The update commands: each runs its flow, keeps a failed package, and ends with do_reboot().
int do_update_recoveryfs();
int do_update_recovery_kernel();
int do_update_system();
// Whether the package on the device is applied: 1 when every entry of the system update list it
// carries is after, 0 when one is not, -1 when the package cannot be read or checked
// (dwo_update_list_done, on the package pinned as an update pins it). What status 2 means for
// the system update: update_recovery_kernel writes it too.
int dwo_system_update_done();

// Update flows over the three update lists. Each returns 0 on success, -1 on failure; the two
// recovery flows close the message log before they return, the system flow leaves it open.
int qel_dua_system_update();
int dwo_dua_recoveryfs_update();
int dwo_dua_recovery_kernel_update();

// Serves a pending root-file-system mirror request at start-up. A request file that exists but
// cannot be opened or read is reported, removed and treated as no request.
void qel_handle_rootfs_request();

// Size in bytes of a partition found by name (from its MTD character device), -1 when it cannot
// be found or opened. The root file system mirror copies cover this whole size.
long rootfs_partition_size(const char *i_part_name);
