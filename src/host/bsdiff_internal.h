// Internals of the patch generator shared by its files: the match search of one piece of the new
// image against one window of the old image, and the BSDIFF40 writer of the joined streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/dwo_bsdiff.h"

// Anonymous memory mapped in whole 2 MiB units and offered to the kernel for huge pages: the
// match search reads the suffix array and the old image at random places, and in huge pages
// (where the kernel grants them) most of those reads no longer miss the TLB.
struct bsdiff_big_buffer {
    void *data = nullptr;
    size_t size = 0;

    bsdiff_big_buffer() = default;
    bsdiff_big_buffer(const bsdiff_big_buffer &) = delete;
    bsdiff_big_buffer &operator=(const bsdiff_big_buffer &) = delete;
    ~bsdiff_big_buffer() { release(); }
    int allocate(size_t want);  // 0, or -1 (nothing held)
    void release();
};

// One window of the old image (a copy in huge pages) with its suffix array, ready to be searched
// by any number of threads at once.
struct bsdiff_window {
    bsdiff_big_buffer text;
    bsdiff_big_buffer sa;
    int64_t size = 0;
    std::unique_ptr<int32_t[]> first;  // rank range of every two-byte prefix
    std::unique_ptr<int32_t[]> last;
};

// A range of the old image that a window holds.
struct bsdiff_run {
    size_t old_at;
    size_t len;
};

// Copies the runs of old, one after the other, into the window and sorts its suffixes. 0, or -1
// (memory, or the sort failed).
int bsdiff_window_build(const uint8_t *old, const std::vector<bsdiff_run> &runs,
                        bsdiff_window *o_window);

// What the match search of one piece of the new image gives, in the window's coordinates.
struct bsdiff_piece {
    // Per step three values: the diff length, the extra length, and where in the window the
    // diff's old bytes start.
    std::vector<int64_t> steps;
    std::vector<uint8_t> diff;   // new minus old bytes of every step's diff, one after the other
    std::vector<uint8_t> extra;  // the new bytes of every step's extra
};

// Matches newp[0..newsize) against the window. Adds the bytes scanned to *scanned (when not null)
// as it goes. 0, or -1 when memory runs out.
int bsdiff_match_piece(const bsdiff_window &window, const uint8_t *newp, int64_t newsize,
                       bsdiff_piece *o_piece, std::atomic<uint64_t> *scanned);

// The three raw streams of a whole patch.
struct bsdiff_streams {
    std::vector<uint8_t> ctrl;  // triples of 8-byte values
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
};

// Writes the BSDIFF40 patch of `streams` for a new image of `newsize` bytes into *o_patch, the
// streams compressed on up to `jobs` threads (the bytes do not depend on it). 0, or -1.
int bsdiff_write_patch(const bsdiff_streams &streams, size_t newsize, unsigned jobs,
                       std::vector<uint8_t> *o_patch);

