// The agent's own --help, --version and --status: answered before the start-up remounts and
// the lock, so that an integrator can ask a board which agent it runs and how far an update has
// come without changing anything (--status only reads the state files).
#include <cstdio>
#include <cstring>
#include <string>

#include "dwo_main.h"
#include "dwo_device_key.h"
#include "platform/boot_flag.h"
#include "platform/platform.h"
#include "dwo_fota_progress.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"

namespace {

// Appears only in the first line of --version, as "dwo_fota_reco 1.1".
#define DWO_FOTA_RECO_VERSION "1.1"

// Asks the platform layer, so the text follows the platform code that is linked in.
std::string build_kind()
{
    return plat_is_device() ? "device (paths as written, real reboot, flash and system call)"
                            : "simulated (device tree below DWO_FOTA_ROOT; no reboot, remount "
                              "or flash access on this machine)";
}

// One line of --version each: "label: value". A build choice or device setting that an
// integrator needs to see gets one entry here.
struct version_fact {
    // A function instead of a string, because some values come from calls made at run time. The
    // table can so be constexpr, and a value is computed only when --version prints it.
    const char *label;
    std::string (*value)();
};

// The device paths of the build (CMake cache variables DWO_FOTA_WORK_DIR, DWO_FOTA_IMAGE_FS,
// DWO_FOTA_RECOVERY_DIR, DWO_FOTA_KEY_FILE).
std::string work_dir() { return DWO_FOTA_WORK_DIR; }
std::string image_fs() { return DWO_FOTA_IMAGE_FS; }
std::string recovery_dir() { return DWO_FOTA_RECOVERY_DIR; }
std::string key_file() { return DWO_FOTA_KEY_FILE; }

// A build that requires signatures says so whatever the device holds; otherwise the text names the
// two files that make them required. It describes the rule and does not look for the files.
std::string signature_setting()
{
    return dwo_signature_required_by_build()
               ? "required by this build (every package must be signed by " DWO_FOTA_PUBKEY_FILE ")"
               : "required when the device holds " DWO_FOTA_PUBKEY_FILE
                 " or " DWO_FOTA_SIGNATURE_REQUIRED_FILE;
}

std::string boot_flag_setting() { return dwo_boot_flag_describe(dwo_boot_flag_configured()); }

// The order here is the order of the output lines.
constexpr version_fact kVersionFacts[] = {
    {"build", build_kind},
    {"signatures", signature_setting},
    {"boot-flag call", boot_flag_setting},
    {"work folder", work_dir},
    {"image file system", image_fs},
    {"recovery folder", recovery_dir},
    {"key file", key_file},
};

// One literal, joined by the compiler from its pieces, so the path macros used in it must be
// string literals themselves. The list of status codes is not part of it; dwo_agent_info prints
// that after it from kStatusCodes.
constexpr const char *kUsage =
    "usage: dwo_fota_reco COMMAND\n"
    "       dwo_fota_reco --help | -h | --version | -V\n"
    "       dwo_fota_reco --status [--json]\n"
    "\n"
    "Commands (a word matches when the argument begins with it):\n"
    "  verify                  check " QEL_DUA_DELTA_PACKAGE
    "; status 0 passed, 1 refused\n"
    "  clear_update_flag       record status 6 (nothing pending)\n"
    "  set_update_flag         record status 7 (update requested), or -1 after a finished update\n"
    "  update_recoveryfs       install the recovery program, request the recovery system, reboot\n"
    "  update_recovery_kernel  update the recovery kernel image, reboot\n"
    "  update_system           update the main system partition by partition, reboot\n"
    "\n"
    "Exit statuses:\n"
    "  0    success, or a failure whose package was moved aside (read update_status)\n"
    "  1    a pending root file system mirror request could not be read\n"
    "  3    another run holds " DWO_FOTA_WORK_DIR
    ".lock; nothing was done\n"
    "  4    update_recoveryfs succeeded\n"
    "  255  a missing or unknown command word, or a status or package that could not be written\n"
    "       or moved\n"
    "\n"
    "The outcome of every command is the number in " QEL_DUA_UPDATE_STATUS_FILE
    ".\n"
    "--status prints it, the progress file and the recovery request (--json: as one JSON\n"
    "object), reading them only.\n";

// Update status codes as --help lists them.
constexpr int kStatusCodes[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7};

// Text for JSON: quotes, backslashes and control bytes escaped, anything not printable ASCII
// as \u00XX, so that the output stays one printable line.
std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape is six characters and a NUL, which fits.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Printable text: bytes that are not printable ASCII shown as '.'.
std::string printable(const std::string &s)
{
    std::string out;
    // One output character per input byte, so a line break or terminal control byte in the
    // progress file cannot disturb the output.
    for (unsigned char c : s) {
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    return out;
}

// The progress file as --status shows it. present separates a missing file from one that lacks
// some keys, whose fields stay empty.
struct progress_view {
    bool present = false;
    std::string command, partition, step;
    std::string bytes_done, bytes_total;  // digits only, or empty
};

// Reads key=value lines. Unknown keys are skipped, and of a repeated key the last accepted value
// counts.
progress_view read_progress()
{
    progress_view v;
    // A file that cannot be opened, for whatever reason, is reported as no progress.
    FILE *f = qel_fopen(DWO_FOTA_PROGRESS_FILE, "rb");
    if (f == nullptr) {
        return v;
    }
    v.present = true;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l = line;
        // Removes the line end, CR LF included, which would otherwise become part of the value.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        // The first '=' divides the line, so "step=a=b" gives the value "a=b".
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = l.substr(0, eq);
        const std::string value = l.substr(eq + 1);
        // The byte counts go into the JSON output without quotes, so only digits are let through.
        // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. A refused
        // value leaves the field as it was.
        const bool digits = !value.empty() && value.size() <= 20 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        if (key == "command") {
            v.command = value;
        } else if (key == "partition") {
            v.partition = value;
        } else if (key == "step") {
            v.step = value;
        } else if (key == "bytes_done" && digits) {
            v.bytes_done = value;
        } else if (key == "bytes_total" && digits) {
            v.bytes_total = value;
        }
    }
    fclose(f);
    return v;
}

// --status: the update status, the progress and the recovery request; nothing is written.
int print_status(bool json)
{
    // Without a working platform layer nothing is printed, and the exit status is the only answer.
    if (plat_init_checked(false) != 0) {
        return 255;
    }
    int status = 0;
    // 0 means that status holds a number, -1 that there is no status file, and any other result
    // that the file holds no number.
    const int got = qel_dua_peek_update_status(&status);
    const progress_view p = read_progress();
    // Negative when the flag cannot be read, 1 when recovery is requested; other values are shown
    // as no request.
    const int request = qel_peek_recovery_request();
    if (json) {
        // Stays the bare word null when there is no progress file, so the "progress" key is
        // present in every answer.
        std::string progress = "null";
        if (p.present) {
            progress =
                "{\"command\": " + json_text(p.command) +
                ", \"partition\": " + json_text(p.partition) + ", \"step\": " + json_text(p.step) +
                ", \"bytes_done\": " + (p.bytes_done.empty() ? "null" : p.bytes_done) +
                ", \"bytes_total\": " + (p.bytes_total.empty() ? "null" : p.bytes_total) + "}";
        }
        // Unknown values are printed as null, so the set of keys does not vary. The temporary
        // strings behind the c_str() calls live until printf returns, which is why they have to
        // stay inside this one statement.
        printf(
            "{\"schema\": 1, \"command\": \"status\", \"update_status\": %s, "
            "\"update_status_text\": %s, \"progress\": %s, \"recovery_request\": %s}\n",
            got == 0 ? std::to_string(status).c_str() : "null",
            json_text(got == 0 ? qel_dua_update_status_text(status)
                               : (got == -1 ? "no status file" : "no number in the file"))
                .c_str(),
            progress.c_str(), request < 0 ? "null" : (request == 1 ? "true" : "false"));
    } else {
        if (got == 0) {
            // For a code without a text the parentheses are left out as well, so the line is just
            // the number.
            const char *text = qel_dua_update_status_text(status);
            printf("update status: %d%s%s%s\n", status, *text != '\0' ? " (" : "", text,
                   *text != '\0' ? ")" : "");
        } else {
            printf("update status: none (%s)\n",
                   got == -1 ? "no " QEL_DUA_UPDATE_STATUS_FILE : "no number in the file");
        }
        if (p.present) {
            // Empty fields show a placeholder: with no partition and no total the line reads
            // "partition -" and "of ? bytes".
            printf("progress: command %s, partition %s, step %s, %s of %s bytes\n",
                   printable(p.command).c_str(),
                   p.partition.empty() ? "-" : printable(p.partition).c_str(),
                   printable(p.step).c_str(), p.bytes_done.empty() ? "?" : p.bytes_done.c_str(),
                   p.bytes_total.empty() ? "?" : p.bytes_total.c_str());
        } else {
            puts("progress: none (no " DWO_FOTA_PROGRESS_FILE ")");
        }
        printf("recovery request: %s\n",
               request < 0
                   ? "unknown (the flag cannot be read)"
                   : (request == 1 ? "FOTA-RECOVERY (the next boot starts the recovery system)"
                                   : "none"));
    }
    fflush(stdout);
    return 0;
}

}  // namespace

// Returns true when the arguments were one of the information options and have been answered, with
// *o_exit_status set. On false nothing was printed and *o_exit_status is untouched, so the caller
// can treat the arguments as a command.
bool dwo_agent_info(int argc, char **argv, int *o_exit_status)
{
    if (argc < 2 || argc > 3 || argv[1] == nullptr) {
        return false;
    }
    const std::string word = argv[1];
    if (word == "--status") {
        // The only word accepted after --status is --json; anything else makes the whole call not
        // an information request.
        if (argc == 3 && (argv[2] == nullptr || strcmp(argv[2], "--json") != 0)) {
            return false;
        }
        *o_exit_status = print_status(argc == 3);
        return true;
    }
    // The remaining options stand alone: "--help x" is not answered here.
    if (argc != 2) {
        return false;
    }
    // These options are compared whole, unlike the command words, which by the usage text match as
    // a beginning.
    if (word == "--help" || word == "-h") {
        fputs(kUsage, stdout);
        puts("\nUpdate status codes:");
        // Takes the texts from the same function as --status, so both describe a code in the same
        // words.
        for (int code : kStatusCodes) {
            printf("  %-4d %s\n", code, qel_dua_update_status_text(code));
        }
    } else if (word == "--version" || word == "-V") {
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
