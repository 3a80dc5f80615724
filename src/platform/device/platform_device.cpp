// Device backend: paths as written, the real shell commands and the platform's system call.
#include "platform/platform.h"
#include "platform/boot_flag.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Connects the platform interface to the running system: paths pass through unchanged, and tracing
// and checkpoints do nothing.
int plat_init() { return 0; }

int plat_init_checked(bool) { return 0; }

bool plat_is_device() { return true; }

std::string plat_path(const char *device_path)
{
    // Building a std::string from a null pointer is undefined, so null becomes an empty path.
    return device_path == nullptr ? std::string() : std::string(device_path);
}

std::string plat_path_nofollow(const char *device_path) { return plat_path(device_path); }

void plat_trace(const std::string &) {}

int plat_remount(const char *mount_args)
{
    std::string cmd = std::string("mount ") + mount_args;
    return system(cmd.c_str());
}

int plat_reboot() { return system("reboot"); }

int plat_boot_flag(int code) { return dwo_boot_flag_invoke(dwo_boot_flag_configured(), code); }

void plat_pause(unsigned seconds) { (void)sleep(seconds); }

void plat_await_reboot()
{
    // Buffered output would be lost if the reboot ends the process here.
    fflush(nullptr);
    // pause returns after a handled signal, so the loop waits again.
    for (;;) {
        pause();
    }
}

void plat_checkpoint(const char *) {}
