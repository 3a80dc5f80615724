// Helpers shared by the package commands of dwo_fota_pack: whole-file reads, number and entry
// name checks, folder creation and the options parser.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

bool read_whole_file(const char *path, std::vector<uint8_t> *out, std::string *err);
// Decimal or 0x-prefixed hexadecimal, the whole text, at most 0xFFFFFFFF.
bool parse_u32(const std::string &text, uint32_t *out);
bool is_plain_file_name(const std::string &name);
int ensure_dir(const char *dir);

// The options every subcommand shares: -o, --version, --compact, --verbose, positionals.
struct options {
    const char *output = nullptr;
    const char *version = nullptr;
    bool compact = false;
    bool verbose = false;
    bool files = false;
    bool json = false;
    const char *key = nullptr;                                // list --key PUB, create --sign KEY
    const char *target_version = nullptr;                     // create --target-version V
    bool manifest = false;                                    // create --manifest
    const char *old_release = nullptr;                        // list --old DIR
    std::vector<std::pair<std::string, std::string>> values;  // keeps get() results alive
    std::vector<const char *> positional;
};

// Parses argv with the tool's one parser against the options `allowed` ("ovcVfjkO" letters: -o,
// --version, --compact, --verbose, --files, --json, k for --key/--sign/--target-version/
// --manifest, and O for --old). 0, or the exit status of the error already reported.
int parse_options(const char *cmd, int argc, char **argv, const char *allowed, options *o);

// Which of the two package layouts a file holds, told from its header and table: the full
// layout (68-byte header, 272-byte entries, every region inside the file) or the compact one
// (16-byte header, 40-byte entries, regions back to back after the table up to the end).
enum class pack_layout { full, compact, unknown };
pack_layout detect_layout(FILE *f, uint64_t length);
const char *layout_name(pack_layout l);

// Writes bytes to a file, or to standard output for "-". 0, or -1 with errno set.
int write_output(const char *path, const std::vector<uint8_t> &bytes);

// A JSON string literal of the text (at most n bytes, up to a NUL).
std::string json_text(const char *s, size_t n);
std::string json_text(const std::string &s);

// An output file written beside its destination, as DEST.tmpPID, and renamed over it once whole
// and synced: the destination holds its old content or the whole new one, never a part. The
// temporary file is made by pack_output_open, before any work, so that a destination that
// cannot be written is reported first; it is removed when the owner goes out of scope
// uncommitted, and also when an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ends the program.
// "-" is standard output (refused when it is a terminal).
struct pack_output {
    std::string path;
    std::string temp;
    int fd = -1;
    bool to_stdout = false;
    pack_output() = default;
    pack_output(const pack_output &) = delete;
    pack_output &operator=(const pack_output &) = delete;
    ~pack_output();
};
// 0, or -1 with *err ("cannot write PATH: reason", "PATH is a folder", ...).
int pack_output_open(const char *path, pack_output *o, std::string *err);
// Writes the bytes, syncs and renames the file over its destination. 0, or -1 with *err (the
// temporary file is removed).
int pack_output_commit(pack_output *o, const std::vector<uint8_t> &bytes, std::string *err);
// Removes the temporary file (nothing for standard output or after a commit).
void pack_output_drop(pack_output *o);
// When the output file `path` (or the temporary file beside it) would lie inside one of the
// folders, or is one of them, the folder it lies in; "" otherwise (and for "-"). Links are
// followed, so that another name of a release folder is caught too. A package written there
// would be read back as part of that release, or overwrite one of its files.
std::string pack_output_inside(const char *path, const std::vector<std::string> &dirs);

// What an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) cleans up before the program ends by
// it, as for pack_output's temporary file: a folder tree removed whole (a simulated device), a
// child process ended (and waited for) first. A child made by fork forgets its parent's
// children with pack_interrupt_forget_all_children.
void pack_interrupt_remove_tree(const std::string &path);
void pack_interrupt_forget_tree(const std::string &path);
void pack_interrupt_end_child(pid_t pid);
void pack_interrupt_forget_child(pid_t pid);
void pack_interrupt_forget_all_children();
// Holds the interrupt signals while it lives: a fork and the registration of the child it makes
// happen together, so that an interrupt never finds a child it does not know. The child calls
// release() before it goes on (or execs).
struct pack_signals_held {
    sigset_t old;
    pack_signals_held();
    ~pack_signals_held();
    void release();
    bool held = true;
};

// Removes every file and folder tree registered above at once (an error that ends the program
// without unwinding to their owners).
void pack_remove_registered();

// Version of the --json outputs of list, validate, rehearse and delta (docs/json.md): raised
// when a field changes its meaning or goes away, not when one is added.
constexpr int PACK_JSON_SCHEMA = 2;
// The message of the last pack_fail (without the "dwo_fota_pack: " prefix).
const std::string &pack_last_error();
