// The one seam between the agent and the device.
//
// Every module that needs the device goes through these calls: the path of every fixed file or
// device, commands, reboot, remounts and the boot-flag call (system call 385 by default). Two backends implement them:
//  - device (CMake option DWO_FOTA_DEVICE=ON): paths as written, real commands and calls;
//  - simulated (the default host build): every absolute path resolves below the folder named by
//    DWO_FOTA_ROOT, and actions without a file effect are appended as one line each to
//    $DWO_FOTA_ROOT/platform.trace instead of being carried out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Checks that the build may run here. The simulated backend needs DWO_FOTA_ROOT to name an
// existing folder; without it one line goes to standard error and -1 is returned, before anything
// is read or written. The device backend always returns 0.
int plat_init();
// The same check; with i_make_mount_points false the simulated backend also leaves a new device
// folder as it is (for a run that only reads, such as the agent's --status). plat_init is this
// with true.
int plat_init_checked(bool i_make_mount_points);

// True for the device backend.
bool plat_is_device();

// The path at which this build finds `device_path`, a path of the device's own file system.
// Device backend: the path as given. Simulated backend: an absolute path is resolved below
// DWO_FOTA_ROOT as the kernel resolves it in a chroot there: "." and ".." never climb above the
// root, and every symbolic link on the way, absolute or relative, is followed inside the root
// (as openat2 with RESOLVE_IN_ROOT does), so the host path returned names no link that leads
// out of it; a path whose links loop becomes a name that cannot be opened or created. The
// result may be used for the agent's own file operations and as an argument of the commands it
// runs. A relative path is returned as given.
std::string plat_path(const char *device_path);

// As plat_path, except that a link in the last component is not followed: the path for
// removing a name (rm, unlink), which on the device removes the link itself and never what it
// points at. A trailing "/" follows the link, as it does on the device.
std::string plat_path_nofollow(const char *device_path);

// Runs a program with an argument vector, without a shell; argv[0] is looked up in PATH.
// Returns -1 only when the program cannot be run at all (no such program, fork failure), 0 when
// it ran; its exit status (0..255, or 128 + signal) is stored through o_exit_status if given.
// Arguments are passed as they are: the caller resolves device paths with plat_path.
int plat_run(const std::vector<std::string> &argv, int *o_exit_status = nullptr);

// Runs a fixed shell script with /bin/sh. The script is a constant text of the program; every
// device path it works on is passed as a positional parameter ($1, $2, ...) after resolution with
// plat_path, so that no outside text is ever interpreted by the shell. Results as plat_run.
int plat_shell(const char *script, std::initializer_list<const char *> device_paths = {},
               int *o_exit_status = nullptr);

// "mount <mount_args>" on the device (through the shell, as the fixed start-up lines do).
// Simulated: the trace line "remount <mount_args>" and result 0. Device: the shell's result.
int plat_remount(const char *mount_args);

// The shell command "reboot" on the device; simulated: the trace line "reboot". Returns the
// shell's result (0 in the simulation); the caller goes on as the process would on the device.
int plat_reboot();

// The boot-flag call of this build (platform/boot_flag.h) with `code`: 0 when it was made and
// succeeded, -1 otherwise. Simulated: its trace line ("syscall385 <code>" by default), nothing
// for none; result 0.
int plat_boot_flag(int code);

// The agent's fixed pauses (1 s before an unknown command word is reported, 1 s between
// read-backs of the recovery request, 2 s before a reboot). Device backend: sleep(3) for
// `seconds`. Simulated backend: returns at once, as nothing on the simulated device changes
// meanwhile, so that the tests and rehearsals do not wait; no trace line, as a pause is no
// action of the device. With DWO_FOTA_SIM_PAUSE=real in the environment it pauses for real, for
// a test of the pause itself or of what happens on the device while the agent waits.
void plat_pause(unsigned seconds);

// After a reboot has been requested and the run must go no further: on the device, waits for the
// system to take the process down; simulated, ends the process (exit status 0) at once, leaving
// every file as it is.
[[noreturn]] void plat_await_reboot();

// Appends one line to the trace of the simulated device (no effect on the device backend).
void plat_trace(const std::string &line);

// A named point of an update at which a power cut is tested. Device backend: nothing.
// Simulated backend: when the environment variable DWO_FOTA_SIM_CUT equals `name`, the process
// ends at once with _exit(137), as a power cut would end it: no buffered output is flushed and
// every file stays as the durable writes before this point left it.
void plat_checkpoint(const char *name);
