// Subcommands of dwo_fota_pack. Each takes the arguments after its own name and returns the exit
// status; errors are one line on standard error naming what is wrong.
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
// create with a manifest: encodes the full layout with a manifest, signed with the private key
// file `sign_key` when not null. 0 with *out filled, or the exit status of a reported error.
int pack_create_with_manifest(bool compact, const char *version, const char *target_version,
                              const char *sign_key, const std::vector<dwo_package_entry> &entries,
                              std::vector<uint8_t> *out);
