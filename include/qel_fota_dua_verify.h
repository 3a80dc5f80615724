// Package verification: the checks a downloaded delta package must pass before any partition is
// touched (mark, checksum, version against the installed firmware, entry bounds), the key=value
// reader that supplies the installed version, and a silent form of the same checks for tools.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qel_file_package.h"

#define QEL_DUA_VERSION_KEY "dwo_version"

// Value of the first line of the text file `path` (a device path) that holds an "=" and the key
// text anywhere. Blanks after the first "=" are passed over; the value ends before the next blank
// or newline (tabs and carriage returns belong to it). On success *o_value is a malloc'ed buffer
// of exactly *o_length bytes, not terminated, that the caller frees.
// -1: path, key, o_value or o_length null (or no memory); -2: the file cannot be opened; -3: the
// deciding line has nothing but blanks after its "="; 1: otherwise (outputs left untouched when no
// line matches).
int read_key_value(const char *path, const char *key, char **o_value, int *o_length);

// Checks the full-layout package at `i_package_path` (a device path) in this order: header
// present, mark, checksum, version against /etc_ro/dwo_version, every entry's data inside the
// file, non-negative entry count. 0 when every check passes, -1 at the first that fails.
int dwo_package_size_verify(const char *i_package_path);

// Verifies /cache/dwo_fota/delta.package and records update status 0 (passed) or 1 (failed).
// 0 when the package passed and its status was recorded, -1 otherwise.
int dwo_dua_verify_delta();

// Steps shared by the agent's verification and the tools.

// Adds every byte from the stream's position to its end into *io_sum (32-bit wrapping sum of
// unsigned bytes), in one sequential pass of large blocks. 0, or -1 on a read error.
int dwo_package_stream_sum(FILE *package, uint32_t *io_sum);

// True when the entry's data lie inside a file of `length` bytes. The end is computed without
// 32-bit wrap-around, so an entry cannot pass by wrapping past 4 GiB.
bool dwo_package_entry_in_bounds(const file_info &entry, uint64_t length);

// Version comparison: 0 equal, 1 lengths differ, 2 same length but different text.
int dwo_package_version_compare(const head_info &head, const char *value, int value_len);

// The first check a package fails, in the order the agent checks.
enum dwo_package_verdict : int {
    DWO_PACKAGE_OK = 0,
    DWO_PACKAGE_SHORT_HEADER,
    DWO_PACKAGE_BAD_MAGIC,
    DWO_PACKAGE_READ_ERROR,
    DWO_PACKAGE_BAD_CHECKSUM,
    DWO_PACKAGE_VERSION_LENGTH,
    DWO_PACKAGE_VERSION_TEXT,
    DWO_PACKAGE_SHORT_TABLE,
    DWO_PACKAGE_ENTRY_PAST_END,
    DWO_PACKAGE_NEGATIVE_COUNT,
};

struct dwo_package_check_result {
    dwo_package_verdict verdict;
    uint64_t length;       // bytes in the file
    head_info head;        // valid unless the header is short
    bool checksum_done;    // the sum below covers the whole file after the header
    uint32_t sum;          // byte sum after the header
    int32_t bad_entry;     // position (from 0) of the failing entry, or -1
    int32_t entries_read;  // table entries read before the verdict
};

// The agent's checks without its messages, on an open stream from its start. `i_version` (with
// `i_version_len` bytes) is the installed version, or null to leave the version uncompared.
// Returns 0 when the verdict is DWO_PACKAGE_OK, -1 otherwise; *o_result says why.
int dwo_package_check(FILE *package, const char *i_version, int i_version_len,
                      dwo_package_check_result *o_result);

// A short English name of a verdict ("ok", "bad mark", ...).
const char *dwo_package_verdict_text(dwo_package_verdict verdict);
