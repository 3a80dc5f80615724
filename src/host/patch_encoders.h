// The host's encoders of patch streams beside BSDIFF40's bzip2 (dwo_bsdiff_write.cpp): each
// compresses the three raw streams of a patch and fills their descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "dwo_patch_format.h"

// LZMA2 of the control, diff and extra streams (raw[0..3)), side by side on up to `jobs` threads
// (0: one per core; the bytes do not depend on it), into packed[0..3); o_desc gets each stream's
// codec, properties, dictionary and decoded length. 0, or -1.
int patch_encode_lzma2(const std::vector<uint8_t> *const raw[3], unsigned jobs,
                       std::vector<uint8_t> packed[3], dwo_patch2_stream o_desc[3]);
