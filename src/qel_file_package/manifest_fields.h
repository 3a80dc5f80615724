// Field readers and the failure helper shared by the manifest's text format, key file and
// package policy files (internal to src/qel_file_package; defined in manifest_text.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dwo_manifest_fields {

// Block size of the passes that read a package or an image whole.
constexpr size_t kScanBlock = 256 * 1024;

// A decimal number of at most 19 digits, no leading zero. False for anything else.
bool parse_decimal(const std::string &text, uint64_t *out);
// A name or version field: printable, no blank, not empty.
bool plain_word(const std::string &text, size_t max_len);
// Sets *o_why and returns -1.
int fail_why(std::string *o_why, const std::string &why);

}  // namespace dwo_manifest_fields
