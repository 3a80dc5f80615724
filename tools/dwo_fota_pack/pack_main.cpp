// dwo_fota_pack: builds and inspects delta packages for dwo_fota_reco.
#include <cstdarg>
#include <cstring>
#include <new>

#include "pack_commands.h"
#include "pack_json.h"
#include "pack_util.h"
#include <string>

// Dispatches the command word to a row of kCommands and turns the outcome into the process's exit
// status. main answers help and version requests itself, finds the row, and passes the row's run
// function the arguments after the command word. Errors go through fail_with, which prints the
// message and keeps it with its code in two globals; main reads them back after the run to write
// the JSON form of the error. The status 2 that fail_with returns links the two, so a command has
// to pass it on.
#define DWO_FOTA_PACK_VERSION "1.1"

// Each command's run and help functions, defined in its own cmd_*.cpp file.
// create, list, extract, split (cmd_create.cpp, cmd_list.cpp, cmd_extract.cpp, cmd_split.cpp).
int pack_create(int argc, char **argv);
void pack_create_help(FILE *out);
int pack_list(int argc, char **argv);
void pack_list_help(FILE *out);
int pack_extract(int argc, char **argv);
void pack_extract_help(FILE *out);
int pack_split(int argc, char **argv);
void pack_split_help(FILE *out);

// apply, rootfs (cmd_patch.cpp).
int pack_apply(int argc, char **argv);
void pack_apply_help(FILE *out);
int pack_rootfs(int argc, char **argv);
void pack_rootfs_help(FILE *out);

// Raw partition copy on a simulated device (cmd_flash.cpp).
int cmd_part_copy(int argc, char **argv);
void help_part_copy(FILE *out);

// NV region backup of a simulated device (cmd_nv.cpp).
int cmd_nv_backup(int argc, char **argv);
void help_nv_backup(FILE *out);

// diff, delta (cmd_diff.cpp, cmd_delta.cpp).
int pack_diff(int argc, char **argv);
void pack_diff_help(FILE *out);
int pack_features(int argc, char **argv);
void pack_features_help(FILE *out);
int pack_delta(int argc, char **argv);
void pack_delta_help(FILE *out);

// validate, rehearse (cmd_validate.cpp, cmd_rehearse.cpp).
int pack_validate(int argc, char **argv);
void pack_validate_help(FILE *out);
int pack_rehearse(int argc, char **argv);
void pack_rehearse_help(FILE *out);
// keygen, sign (cmd_sign.cpp).
int pack_keygen(int argc, char **argv);
void pack_keygen_help(FILE *out);
int pack_sign(int argc, char **argv);
void pack_sign_help(FILE *out);

namespace {

// Subcommands, in the order --help lists them.
constexpr pack_command kCommands[] = {
    {"create", "write a delta package from entry files", pack_create, pack_create_help, false},
    {"list", "show a package's header, entries and verdict", pack_list, pack_list_help, true},
    {"extract", "write each entry's data to DIR/NAME", pack_extract, pack_extract_help, false},
    {"split", "take a compact package apart into DIR", pack_split, pack_split_help, false},
    {"apply", "apply a BSDIFF40 or DWOPAT02 patch to a host file with the agent's applier",
     pack_apply, pack_apply_help, false},
    {"rootfs", "build a root file system entry (file_head records) from a manifest", pack_rootfs,
     pack_rootfs_help, false},
    {"part-copy", "copy one partition of a simulated device onto another", cmd_part_copy,
     help_part_copy, false},
    {"nv-backup", "save the NV regions of a simulated device into files", cmd_nv_backup,
     help_nv_backup, false},
    {"diff", "make a BSDIFF40 (or --codec: DWOPAT02) patch from one file to another", pack_diff,
     pack_diff_help, false},
    {"features", "print the capability file of this build's agent", pack_features,
     pack_features_help, false},
    {"delta", "make the update package from an old and a new release folder", pack_delta,
     pack_delta_help, true},
    {"keygen", "make an Ed25519 key pair for signing packages", pack_keygen, pack_keygen_help,
     false},
    {"sign", "add or replace the signature of a package's manifest", pack_sign, pack_sign_help,
     false},
    {"validate", "apply a package's entries to a release on the host and compare", pack_validate,
     pack_validate_help, true},
    {"rehearse", "run a whole update from a package on a simulated device", pack_rehearse,
     pack_rehearse_help, true},
    {nullptr, nullptr, nullptr, nullptr, false},
};

// Names are padded to 10 columns so that the summaries line up, which holds while no command name
// is longer. The last row of kCommands has a null name and is skipped.
void usage(FILE *out)
{
    fprintf(out, "usage: dwo_fota_pack COMMAND [ARGS...]\n\ncommands:\n");
    for (const pack_command &c : kCommands) {
        if (c.name != nullptr) {
            fprintf(out, "  %-10s %s\n", c.name, c.summary);
        }
    }
    fprintf(out,
            "\n'dwo_fota_pack help COMMAND' (or 'COMMAND --help') describes one command;\n"
            "'dwo_fota_pack --version' shows the version.\n");
}

// Needs an exact, case-sensitive match. The null test comes first because strcmp may not be given
// the null name of the last row. Gives null for an unknown word, which both calls in main turn
// into an error.
const pack_command *find_command(const char *name)
{
    for (const pack_command &c : kCommands) {
        if (c.name != nullptr && strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

namespace {
// The last reported failure, overwritten by the next one; main reads text and code after the
// command has returned.
std::string g_last_error;
// Holds the pointer, not a copy, so a code must outlive the call that sets it; a string literal
// does.
const char *g_last_code = "failed";

int fail_with(const char *code, const char *format, va_list args)
{
    char text[4096];
    // A message longer than 4095 characters is cut here, and the cut text is what both standard
    // error and the JSON get.
    vsnprintf(text, sizeof text, format, args);
    g_last_error = text;
    g_last_code = code;
    // Printed through %s, so a percent sign that came in with a file name is not taken as a format
    // again.
    fprintf(stderr, "dwo_fota_pack: %s\n", text);
    return 2;
}
}  // namespace

// Returns 2, so a caller can report and leave in one statement: return pack_fail(...).
int pack_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = fail_with("failed", format, args);
    va_end(args);
    return rc;
}

// Works as pack_fail, with a code of the caller's own that main writes under verdict in the JSON
// error.
int pack_fail_as(const char *code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = fail_with(code, format, args);
    va_end(args);
    return rc;
}

const char *pack_last_error_code() { return g_last_code; }

const std::string &pack_last_error() { return g_last_error; }

// Looks no further than "--", so in "create -- --help" the last word is an operand and not a
// request for help.
bool pack_wants_help(int argc, char **argv)
{
    for (int i = 0; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        return pack_fail("no command given (try 'dwo_fota_pack --help')");
    }
    const char *word = argv[1];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 ||
        (strcmp(word, "help") == 0 && argc == 2)) {
        usage(stdout);
        return 0;
    }
    if (strcmp(word, "--version") == 0 || strcmp(word, "version") == 0) {
        printf("dwo_fota_pack %s\n", DWO_FOTA_PACK_VERSION);
        return 0;
    }
    if (strcmp(word, "help") == 0) {
        // argv[2] exists: "help" alone was answered by usage above, so argc is at least 3 here.
        const pack_command *c = find_command(argv[2]);
        if (c == nullptr) {
            return pack_fail("help: unknown command '%s' (try 'dwo_fota_pack --help')", argv[2]);
        }
        c->help(stdout);
        return 0;
    }
    const pack_command *c = find_command(word);
    if (c == nullptr) {
        return pack_fail("unknown command '%s' (try 'dwo_fota_pack --help')", word);
    }
    // Tested before run, so "create --help" prints the help whatever else is on the line before
    // "--", and the command does no work.
    if (pack_wants_help(argc - 2, argv + 2)) {
        c->help(stdout);
        return 0;
    }
    int status;
    try {
        status = c->run(argc - 2, argv + 2);
    } catch (const std::bad_alloc &) {
        // The output's temporary file went with the unwinding; the simulated devices go here.
        pack_remove_registered();
        status = pack_fail_as("out_of_memory",
                              "%s: out of memory (nothing written; a smaller input, fewer --jobs "
                              "or more memory may help)",
                              c->name);
    }
    // A command asked for JSON answers an error with a JSON object too (docs/json.md), beside
    // the line on standard error.
    if (status == 2 && c->json) {
        bool json = false;
        // The same stop at "--" as in pack_wants_help: a file named --json after it does not ask
        // for JSON.
        for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; ++i) {
            json = json || strcmp(argv[i], "--json") == 0;
        }
        if (json) {
            json_writer j;
            // Gives {"schema": N, "command": "list", "verdict": {"code": "failed", "text": "..."}}
            // for a list that failed through pack_fail.
            j.begin_object().key("schema").num(PACK_JSON_SCHEMA).key("command").str(c->name);
            j.key("verdict").begin_object().key("code").str(g_last_code);
            j.key("text").str(g_last_error).end_object();
            json_print_line(j.end_object());
        }
    }
    return status;
}
