// The patch generator: BSDIFF40 patches (header and three bzip2 streams) that the agent's patch
// applier and Debian's bspatch both apply.
//
// Layout written: "BSDIFF40", the compressed length of the control stream, the compressed length
// of the diff stream and the new size, each 8 bytes sign-and-magnitude least significant byte
// first; then the control stream (triples: diff length, extra length, old-position adjustment),
// the diff stream (new minus old bytes) and the extra stream (new bytes), each one bzip2 stream.
//
// The agent's applier decodes only the low 32 bits of every value and keeps its positions in
// 32-bit signed integers, so both inputs must be smaller than 2 GiB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <stdint.h>

// Largest size of either input (exclusive): 2 GiB.
constexpr size_t DWO_BSDIFF_MAX_SIZE = size_t{1} << 31;
// Largest old input (exclusive) that this build can index: its suffix array holds 4 bytes per old
// byte (rounded up to 2 MiB), which must be addressable: 2 GiB on 64-bit hosts, just under 1 GiB
// on 32-bit ones.
constexpr size_t DWO_BSDIFF_MAX_OLD_SIZE =
    (SIZE_MAX - (size_t{2} << 20)) / sizeof(int32_t) < DWO_BSDIFF_MAX_SIZE
        ? (SIZE_MAX - (size_t{2} << 20)) / sizeof(int32_t)
        : DWO_BSDIFF_MAX_SIZE;

// Makes a patch that turns old[0..oldsize) into newp[0..newsize) and stores it in *o_patch
// (replacing what it held). Either input may be empty (a null pointer is allowed with size 0).
// Returns 0 on success; -1 when an input is 2 GiB or larger, the old input is too large to be
// indexed (DWO_BSDIFF_MAX_OLD_SIZE), memory runs out, or the compressor fails; *o_patch is then
// empty.
int dwo_bsdiff(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
               std::vector<uint8_t> *o_patch);

// How far one patch has come, for another thread to show while dwo_bsdiff works.
struct dwo_bsdiff_progress {
    std::atomic<int> phase{0};         // 0 indexing the old image, 1 scanning the new, 2 done
    std::atomic<uint64_t> scanned{0};  // bytes of the new image scanned
};

// As above, keeping *progress up to date (when not null).
int dwo_bsdiff(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
               std::vector<uint8_t> *o_patch, dwo_bsdiff_progress *progress);

// Encodes v as 8 bytes, sign and magnitude, least significant byte first (bit 7 of byte 7 is the
// sign), as the patch header and the control stream carry it.
void dwo_bsdiff_put_int(int64_t v, uint8_t out[8]);

// The CPUs this process may run on (its scheduling affinity, as taskset or a container's cpuset
// set it), at least 1: what "one per core" means for every thread and process count of the host
// side.
unsigned dwo_usable_cpus();

// The same, on up to `jobs` threads (0: one per usable CPU). The patch does not depend on `jobs`:
// dwo_bsdiff is this with one thread. An old image larger than 8 MiB is matched in pieces of
// 2 MiB of the new image, each against the parts of the old image where its content lies, found
// over the whole old image (see dwo_bsdiff_parallel.cpp); the new image is scanned in parts of
// 1 MiB side by side.
int dwo_bsdiff_parallel(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                        std::vector<uint8_t> *o_patch, unsigned jobs,
                        dwo_bsdiff_progress *progress);

// How the generator cuts its work: the new image in pieces of `piece` bytes (one piece when it is
// smaller than two), each matched against a window of at most `window_room` bytes of the old
// image, made of `granule`-byte ranges of the old image where the piece's content lies, with
// `margin` bytes on both sides; or the whole new image against the whole old image when that is
// no larger than `window_room`. The new bytes of a window are scanned in parts of `scan` bytes
// side by side. It depends on the sizes only, never on the threads.
struct dwo_bsdiff_layout {
    size_t piece;
    size_t scan;
    size_t window_room;
    size_t granule;
    size_t margin;
};
extern const dwo_bsdiff_layout DWO_BSDIFF_LAYOUT;  // the one dwo_bsdiff_parallel uses

// dwo_bsdiff_parallel with another layout (tests cut small images into many pieces with it).
int dwo_bsdiff_with_layout(const uint8_t *old, size_t oldsize, const uint8_t *newp,
                           size_t newsize, std::vector<uint8_t> *o_patch, unsigned jobs,
                           dwo_bsdiff_progress *progress, const dwo_bsdiff_layout &layout);
