// The build's boot-flag call (see platform/boot_flag.h), shared by both backends.
#include "platform/boot_flag.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"

#ifndef DWO_FOTA_BOOT_FLAG_KIND
// The call of the device's kernel, as before the call could be chosen.
#define DWO_FOTA_BOOT_FLAG_KIND 1
// This number belongs to the default kind only. A build that sets the kind itself gets 0 from the
// fallback below unless it defines the number too.
#define DWO_FOTA_BOOT_FLAG_SYSCALL 385
#endif
#ifndef DWO_FOTA_BOOT_FLAG_SYSCALL
#define DWO_FOTA_BOOT_FLAG_SYSCALL 0
#endif
#ifndef DWO_FOTA_BOOT_FLAG_COMMAND
#define DWO_FOTA_BOOT_FLAG_COMMAND ""
#endif

// Packs the build's macros into one record, which the functions below take as a parameter instead
// of reading the macros themselves.
boot_flag_call dwo_boot_flag_configured()
{
    // The macro value is the index, so the order must stay 0 none, 1 syscall, 2 command.
    constexpr boot_flag_kind kinds[] = {boot_flag_kind::none, boot_flag_kind::syscall,
                                        boot_flag_kind::command};
    static_assert(DWO_FOTA_BOOT_FLAG_KIND >= 0 && DWO_FOTA_BOOT_FLAG_KIND <= 2,
                  "DWO_FOTA_BOOT_FLAG_KIND is 0 (none), 1 (syscall) or 2 (command)");
    return {kinds[DWO_FOTA_BOOT_FLAG_KIND], DWO_FOTA_BOOT_FLAG_SYSCALL, DWO_FOTA_BOOT_FLAG_COMMAND};
}

std::string dwo_boot_flag_describe(const boot_flag_call &call)
{
    switch (call.kind) {
    case boot_flag_kind::syscall:
        return "system call " + std::to_string(call.number);
    case boot_flag_kind::command:
        return std::string("command ") + call.command;
    case boot_flag_kind::none:
        break;
    }
    return "none";
}

// Number 385 with code 1 gives "syscall385 1". For kind none the result is empty, unlike the
// "none" of the description.
std::string dwo_boot_flag_trace(const boot_flag_call &call, int code)
{
    switch (call.kind) {
    case boot_flag_kind::syscall:
        return "syscall" + std::to_string(call.number) + " " + std::to_string(code);
    case boot_flag_kind::command:
        return std::string("command ") + call.command + " " + std::to_string(code);
    case boot_flag_kind::none:
        break;
    }
    return "";
}

// Kind none does nothing and counts as success.
int dwo_boot_flag_invoke(const boot_flag_call &call, int code)
{
    switch (call.kind) {
    case boot_flag_kind::syscall:
        return syscall(call.number, static_cast<long>(code)) >= 0 ? 0 : -1;
    case boot_flag_kind::command: {
        int status = -1;
        // plat_run returning 0 only means the program ran, so its exit status must be 0 as well.
        // No shell splits the command: the whole string is the program name and the code its
        // single argument.
        return plat_run({call.command, std::to_string(code)}, &status) == 0 && status == 0 ? 0 : -1;
    }
    case boot_flag_kind::none:
        break;
    }
    return 0;
}
