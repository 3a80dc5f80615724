// Field readers and the failure helper shared by the manifest's text format, key file and
// package policy files (internal to src/qel_file_package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dwo_manifest_fields {

// Block size of the passes that read a package or an image whole.
constexpr size_t kScanBlock = 256 * 1024;

inline bool parse_decimal(const std::string &text, uint64_t *out)
{
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// A name or version field: printable, no blank, not empty.
inline bool plain_word(const std::string &text, size_t max_len)
{
    if (text.empty() || text.size() > max_len) {
        return false;
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return false;
        }
    }
    return true;
}

inline int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

}  // namespace dwo_manifest_fields
