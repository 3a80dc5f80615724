// The one package writer of the project (host side): encodes the full and the compact layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel_file_package.h"

// One entry for the package writer.
struct dwo_package_entry {
    std::string name;
    std::vector<uint8_t> data;
    int32_t image_size = 0;
    uint32_t file_count = 0;
};

// Encodes a full-layout package (header, table, data back to back, crc) into `out`.
// Returns 0, or -1 when a field does not fit (name or version too long, more than 4 GiB).
int dwo_package_encode_full(const std::string &version,
                            const std::vector<dwo_package_entry> &entries,
                            std::vector<uint8_t> *out);
// Encodes a compact-layout package.
int dwo_package_encode_compact(const std::vector<dwo_package_entry> &entries,
                               std::vector<uint8_t> *out);
// Writes the encoded bytes to a host path (durably). 0 or -1.
int dwo_package_write_file(const std::string &host_path, const std::vector<uint8_t> &bytes);
