// The agent's own --help and --version: answered before the start-up remounts and before any
// file is read, so that an integrator can ask a board which agent it runs without changing it.
#include <cstdio>
#include <string>

#include "dwo_main.h"
#include "dwo_manifest.h"
#include "platform/boot_flag.h"
#include "platform/platform.h"
#include "qel_common.h"

namespace {

#define DWO_FOTA_RECO_VERSION "1.1"

std::string build_kind()
{
    return plat_is_device() ? "device (paths as written, real reboot, flash and system call)"
                            : "simulated (device tree below DWO_FOTA_ROOT; no reboot, remount "
                              "or flash access on this machine)";
}

// One line of --version each: "label: value". A build choice or device setting that an
// integrator needs to see gets one entry here.
struct version_fact {
    const char *label;
    std::string (*value)();
};

// The device paths of the build (CMake cache variables DWO_FOTA_WORK_DIR, DWO_FOTA_IMAGE_FS,
// DWO_FOTA_RECOVERY_DIR, DWO_FOTA_KEY_FILE).
std::string work_dir() { return DWO_FOTA_WORK_DIR; }
std::string image_fs() { return DWO_FOTA_IMAGE_FS; }
std::string recovery_dir() { return DWO_FOTA_RECOVERY_DIR; }
std::string key_file() { return DWO_FOTA_KEY_FILE; }

std::string signature_setting()
{
    return dwo_signature_required_by_build()
               ? "required by this build (every package must be signed by " DWO_FOTA_PUBKEY_FILE
                 ")"
               : "required when the device holds " DWO_FOTA_PUBKEY_FILE
                 " or " DWO_FOTA_SIGNATURE_REQUIRED_FILE;
}

std::string boot_flag_setting() { return dwo_boot_flag_describe(dwo_boot_flag_configured()); }

constexpr version_fact kVersionFacts[] = {
    {"build", build_kind},
    {"signatures", signature_setting},
    {"boot-flag call", boot_flag_setting},
    {"work folder", work_dir},
    {"image file system", image_fs},
    {"recovery folder", recovery_dir},
    {"key file", key_file},
};

constexpr const char *kUsage =
    "usage: dwo_fota_reco COMMAND\n"
    "       dwo_fota_reco --help | --version\n"
    "\n"
    "Commands (a word matches when the argument begins with it):\n"
    "  verify                  check " QEL_DUA_DELTA_PACKAGE "; status 0 passed, 1 refused\n"
    "  clear_update_flag       record status 6 (nothing pending)\n"
    "  set_update_flag         record status 7 (update requested), or -1 after a finished update\n"
    "  update_recoveryfs       install the recovery program, request the recovery system, reboot\n"
    "  update_recovery_kernel  update the recovery kernel image, reboot\n"
    "  update_system           update the main system partition by partition, reboot\n"
    "\n"
    "Exit statuses:\n"
    "  0    success, or a failure whose package was moved aside (read update_status)\n"
    "  1    a pending root file system mirror request could not be read\n"
    "  3    another run holds " DWO_FOTA_WORK_DIR ".lock; nothing was done\n"
    "  4    update_recoveryfs succeeded\n"
    "  255  a missing or unknown command word, or a status or package that could not be written\n"
    "       or moved\n"
    "\n"
    "The outcome of every command is the number in " QEL_DUA_UPDATE_STATUS_FILE ".\n";

}  // namespace

bool dwo_agent_info(int argc, char **argv, int *o_exit_status)
{
    if (argc != 2 || argv[1] == nullptr) {
        return false;
    }
    std::string word = argv[1];
    if (word == "--help") {
        fputs(kUsage, stdout);
    } else if (word == "--version") {
        printf("dwo_fota_reco %s\n", DWO_FOTA_RECO_VERSION);
        for (const version_fact &fact : kVersionFacts) {
            printf("%s: %s\n", fact.label, fact.value().c_str());
        }
    } else {
        return false;
    }
    fflush(stdout);
    *o_exit_status = 0;
    return true;
}
