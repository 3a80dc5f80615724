// Root file system records (host side): encodes the records the agent's file-level delta reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dwo_fota_rootfs.h"

// One record for the writer: header fields and the data that follows (patch or content).
struct dwo_file_record {
    std::string name;
    uint32_t operate = FILE_OP_ADD;
    uint32_t old_size = 0;
    uint32_t old_checksum = 0;
    uint32_t new_checksum = 0;
    std::string mode;  // permission text, at most 7 characters
    std::vector<uint8_t> data;
    // FILE_OP_LINK: the link's target, FILE_OP_XATTR: "attribute=hex value" (or the attribute
    // alone, to remove it); stored after the name's NUL within the name field.
    std::string link_target;
};
// Appends the encoded record to `out`. -1 when the name or mode text does not fit.
int dwo_file_record_encode(const dwo_file_record &rec, std::vector<uint8_t> *out);
