// The host side of deflate records: a compressed file taken apart (its content and the raw
// offsets where its deflate blocks end), and the search for the zlib parameters that rebuild it
// byte for byte (dwo_fota_deflate.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dwo_fota_deflate.h"

// A whole file that is one gzip member or one zlib stream, with nothing after it.
struct dwo_deflate_unpacked {
    uint8_t wrapper = 0;
    size_t header_len = 0;
    std::vector<uint8_t> raw;          // the content
    std::vector<uint64_t> block_ends;  // content offsets where a block ends, the last left out
};

// Decompresses the file, checking its trailer. True when it is exactly one stream.
bool dwo_deflate_unpack(const std::vector<uint8_t> &file, dwo_deflate_unpacked *o_out);

// How the file can be rebuilt from its content: the first parameter set (level, memory level,
// strategy, window; first with zlib's own block ends, then with the stream's) whose rebuild is
// the file byte for byte. 1 with *o_desc (old_raw_size left 0) and the content in *o_raw; 0
// when the file is not one stream or no parameter set rebuilds it (*o_why says which).
int dwo_deflate_find(const std::vector<uint8_t> &file, dwo_deflate_desc *o_desc,
                     std::vector<uint8_t> *o_raw, std::string *o_why);
