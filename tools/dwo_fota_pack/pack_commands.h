// What the subcommands of dwo_fota_pack share. Each command takes the arguments after its own
// name and returns the exit status; errors are one line on standard error naming what is wrong.
// A command is its own cmd_*.cpp file (its run and help functions) and one entry of the command
// table in pack_main.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct dwo_package_entry;

struct pack_command {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
    void (*help)(FILE *out);
    bool json;  // takes --json (docs/json.md)
};

// Prints "dwo_fota_pack: <message>" on standard error and returns 2.
int pack_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same with the code the JSON error object carries (docs/json.md): "usage",
// "not_release_folder", "cannot_read", "output_refused", "version", "cut_out_of_range",
// "refused" (delta refuses the releases), "release_layout" (a release that cannot be laid out on
// the simulated device), "key", "scratch" (the tool's own scratch files or
// processes), "out_of_memory", "interrupted"; pack_fail is this with "failed".
int pack_fail_as(const char *code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The code of the last pack_fail or pack_fail_as.
const char *pack_last_error_code();

// True when argv holds "--help" or "-h" (before a "--").
bool pack_wants_help(int argc, char **argv);

// create with a manifest: encodes the full layout with a manifest, signed with the private key
// file `sign_key` when not null. 0 with *out filled, or the exit status of a reported error.
int pack_create_with_manifest(bool compact, const char *version, const char *target_version,
                              const char *sign_key, const std::vector<dwo_package_entry> &entries,
                              std::vector<uint8_t> *out);
