// The platform call that tells the boot path which system to start next (codes 0, 1, 2), as
// chosen when the agent is built (CMake option DWO_FOTA_BOOT_FLAG_CALL):
//  - syscall:N    system call N with the code as its one argument (default: 385, the device
//                 kernel's boot-flag call);
//  - none         nothing (a boot path that reads only the boot-mode byte and the flag file);
//  - command:PATH the program PATH with the code as its one argument, without a shell.
// The result of the call is ignored by the agent, as it always was.
#pragma once

#include <string>

enum class boot_flag_kind { none, syscall, command };

struct boot_flag_call {
    boot_flag_kind kind;
    long number;          // syscall: the system call number
    const char *command;  // command: the program's absolute path
};

// The choice this build was configured with.
boot_flag_call dwo_boot_flag_configured();

// "system call 385", "none", "command /sbin/bootflag": for --version.
std::string dwo_boot_flag_describe(const boot_flag_call &call);

// The trace line of the simulated device for `code`, empty for none: "syscall385 1",
// "command /sbin/bootflag 1".
std::string dwo_boot_flag_trace(const boot_flag_call &call, int code);

// Carries out `call` with `code` on this machine: the device backend's action. 0 when the call
// was made and succeeded (system call result >= 0, command exit status 0), -1 otherwise; none
// returns 0.
int dwo_boot_flag_invoke(const boot_flag_call &call, int code);
