// Test support for the patch engine: BSDIFF40 patches made by Debian's bsdiff or assembled from
// control triples, bzip2 streams, and a count of open descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_device.h"

namespace patchsup {

using simdev::bytes;

// bzip2 stream of `data` (block size 9, like bsdiff).
bytes bz2(const bytes &data);
// The 8-byte sign-and-magnitude encoding of a patch value.
void put_patch_int(uint8_t out[8], int64_t value);
// A BSDIFF40 patch from its header values and the three stream contents (each compressed).
struct triple {
    int64_t diff, extra, seek;
};
bytes make_patch(int64_t newsize, const std::vector<triple> &ctrl, const bytes &diff,
                 const bytes &extra);
// Assembles a patch from three raw (already compressed or deliberately broken) streams.
bytes assemble_patch(int64_t ctrllen, int64_t datalen, int64_t newsize, const bytes &cstream,
                     const bytes &dstream, const bytes &estream);
// Runs Debian's bsdiff on two byte strings and returns the patch (empty on failure).
bytes bsdiff(const bytes &old_data, const bytes &new_data);
// Number of open descriptors of this process.
int open_fds();
// Old and new "versions" of a binary: seeded bytes, then scattered edits, an insertion and a
// deletion, the way a rebuilt program differs from its predecessor.
bytes next_version(const bytes &old_data, uint32_t seed);

}  // namespace patchsup
