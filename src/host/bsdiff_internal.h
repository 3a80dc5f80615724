// Internals of the patch generator shared by its files: the match search of one piece of the new
// image against one window of the old image, and the BSDIFF40 writer of the joined streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "host/dwo_patch_codec.h"

// Runs work(i) for every i in [0, n) on up to `jobs` threads (0: one per usable CPU), any thread taking
// the next index; a work that throws std::bad_alloc counts as failed. When fewer threads can be
// started than asked, the ones there are do the work. 0, or -1 when any call failed.
int bsdiff_for_each_index(size_t n, unsigned jobs, const std::function<int(size_t)> &work);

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

// The match search of the whole patch with `layout` on up to `jobs` threads (at least 1): the
// three raw streams in *o_streams, the same for any number of threads. 0, or -1.
int bsdiff_generate(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                    unsigned jobs, dwo_bsdiff_progress *progress, const dwo_bsdiff_layout &layout,
                    dwo_patch_streams *o_streams);

// Writes the BSDIFF40 patch of `streams` into *o_patch, the streams compressed on up to `jobs`
// threads (the bytes do not depend on it). 0, or -1.
int bsdiff_write_patch(const dwo_patch_streams &streams, unsigned jobs,
                       std::vector<uint8_t> *o_patch);

