// Helpers shared by the package commands of dwo_fota_pack: whole-file reads, number and entry
// name checks, folder creation and the options parser.
#pragma once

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
    const char *key = nullptr;             // list --key PUB, create --sign KEY
    const char *target_version = nullptr;  // create --target-version V
    bool manifest = false;                 // create --manifest
    std::vector<const char *> positional;
};

// Parses argv against the options `allowed` ("ovcVk" letters: -o, --version, --compact,
// --verbose, and k for --key/--sign/--target-version/--manifest). 0, or the exit status of the
// error already reported.
int parse_options(const char *cmd, int argc, char **argv, const char *allowed, options *o);
