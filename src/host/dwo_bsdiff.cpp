// BSDIFF40 patch generator.
//
// The old image is indexed by a suffix array (libdivsufsort). The new image is scanned from the
// start: at each position the longest match in the old image is looked up, and a match is taken
// once it beats what simply continuing at the current old/new offset would give by more than 8
// bytes (or equals it exactly, meaning the current alignment still holds). Between two taken
// matches the previous alignment is extended forwards and the new match backwards as far as
// they keep more equal bytes than different ones; where the two extensions overlap, the split
// point with the most equal bytes wins. Each step writes one control triple: the forward
// extension goes to the diff stream as byte differences (mostly zeros, which bzip2 packs well),
// the gap up to the backward extension goes to the extra stream verbatim.
//
// For speed on large images: the searches for consecutive positions run side by side (their
// cache misses overlap), and a long match that the current alignment already covers but for a
// few bytes is passed over whole rather than searched again at each of its positions.
//
// This file holds the search of one piece of the new image against one window of the old image;
// dwo_bsdiff_parallel.cpp cuts the images into pieces and windows and joins the results, and
// dwo_bsdiff_write.cpp writes the patch.
#include "host/dwo_bsdiff.h"

#include <sys/mman.h>
#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "bsdiff_internal.h"

namespace {

// Number of equal leading bytes of a[0..alen) and b[0..blen).
inline int64_t match_len(const uint8_t *a, int64_t alen, const uint8_t *b, int64_t blen)
{
    const int64_t n = std::min(alen, blen);
    int64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            uint64_t x;
            uint64_t y;
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y) {
                return i + (std::countr_zero(x ^ y) >> 3);
            }
            i += 8;
        }
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Suffix array of the old image, with the rank range of every two-byte prefix: a search starts
// inside its prefix's range, which saves the first, most cache-missing steps of the search.
struct old_index {
    const uint8_t *old;
    int64_t oldsize;
    const int32_t *sa;     // oldsize entries
    const int32_t *first;  // 65536 entries: first rank of the prefix, or -1
    const int32_t *last;   // 65536 entries: last rank of the prefix
};

void index_prefixes(const uint8_t *old, int64_t oldsize, const int32_t *sa, int32_t *first,
                    int32_t *last)
{
    std::fill(first, first + 65536, -1);
    for (int64_t rank = 0; rank < oldsize; ++rank) {
        const int64_t start = sa[rank];
        if (start + 2 <= oldsize) {
            const unsigned key = (unsigned{old[start]} << 8) | old[start + 1];
            if (first[key] < 0) {
                first[key] = static_cast<int32_t>(rank);
            }
            last[key] = static_cast<int32_t>(rank);
        }
    }
}

// One longest-match search: a binary search over the suffix array for p[0..plen) that starts
// each comparison after the prefix both bounds are known to share with p.
struct match_search {
    const uint8_t *p;
    int64_t plen;
    int64_t lo;
    int64_t hi;
    int64_t lo_lcp;
    int64_t hi_lcp;
    int64_t mid;
};

// Searches run side by side; 8 keep enough cache misses in flight.
constexpr int kLanes = 8;

inline int64_t lcp_at(const old_index &ix, const match_search &m, int64_t rank, int64_t known)
{
    const int64_t start = ix.sa[rank];
    return known + match_len(ix.old + start + known, ix.oldsize - start - known, m.p + known,
                             m.plen - known);
}

// Longest matches in the old image of newp[first + i .. newsize), i in [0, count): the length in
// o_len[i], the old position in o_pos[i] (0 and 0 when nothing matches). The searches are
// independent; they advance in lockstep, and each step first prefetches what every search is
// about to read, so that the cache misses of the random suffix-array accesses overlap instead
// of following one another.
void longest_matches(const old_index &ix, const uint8_t *newp, int64_t newsize, int64_t first,
                     int count, int64_t *o_len, int64_t *o_pos)
{
    match_search lane[kLanes];
    int active[kLanes];
    int n_active = 0;
    for (int i = 0; i < count; ++i) {
        o_len[i] = 0;
        o_pos[i] = 0;
        match_search &m = lane[i];
        m.p = newp + first + i;
        m.plen = newsize - first - i;
        if (ix.oldsize == 0 || m.plen <= 0) {
            continue;
        }
        m.lo = 0;
        m.hi = ix.oldsize - 1;
        int64_t known = 0;
        if (m.plen >= 2) {
            const unsigned key = (unsigned{m.p[0]} << 8) | m.p[1];
            if (ix.first[key] >= 0) {
                // Every suffix that shares two bytes or more with p lies in this range.
                m.lo = ix.first[key];
                m.hi = ix.last[key];
                known = 2;
            }
        }
        m.lo_lcp = known;
        m.hi_lcp = known;
        __builtin_prefetch(&ix.sa[m.lo]);
        __builtin_prefetch(&ix.sa[m.hi]);
        active[n_active++] = i;
    }
    for (int a = 0; a < n_active; ++a) {
        const match_search &m = lane[active[a]];
        __builtin_prefetch(ix.old + ix.sa[m.lo] + m.lo_lcp);
        __builtin_prefetch(ix.old + ix.sa[m.hi] + m.hi_lcp);
    }
    for (int a = 0; a < n_active; ++a) {
        match_search &m = lane[active[a]];
        m.lo_lcp = lcp_at(ix, m, m.lo, m.lo_lcp);
        m.hi_lcp = lcp_at(ix, m, m.hi, m.hi_lcp);
    }
    const int searched = n_active;
    int searched_lanes[kLanes];
    std::copy(active, active + n_active, searched_lanes);
    for (;;) {
        int still = 0;
        for (int a = 0; a < n_active; ++a) {
            match_search &m = lane[active[a]];
            if (m.hi - m.lo >= 2) {
                m.mid = m.lo + (m.hi - m.lo) / 2;
                __builtin_prefetch(&ix.sa[m.mid]);
                active[still++] = active[a];
            }
        }
        n_active = still;
        if (n_active == 0) {
            break;
        }
        for (int a = 0; a < n_active; ++a) {
            const match_search &m = lane[active[a]];
            __builtin_prefetch(ix.old + ix.sa[m.mid] + std::min(m.lo_lcp, m.hi_lcp));
        }
        for (int a = 0; a < n_active; ++a) {
            match_search &m = lane[active[a]];
            const int64_t l = lcp_at(ix, m, m.mid, std::min(m.lo_lcp, m.hi_lcp));
            const int64_t start = ix.sa[m.mid];
            // The suffix sorts before p when it differs by a smaller byte, or when it ends
            // first: it is then a proper prefix of p (a long run of one byte value is the
            // common case), and taking it for a larger one would lead the search away from the
            // longest matches.
            const int64_t suffix_len = ix.oldsize - start;
            const bool suffix_first = l < m.plen && (l == suffix_len || ix.old[start + l] < m.p[l]);
            if (suffix_first) {
                m.lo = m.mid;
                m.lo_lcp = l;
            } else {
                m.hi = m.mid;
                m.hi_lcp = l;
            }
        }
    }
    for (int a = 0; a < searched; ++a) {
        const int i = searched_lanes[a];
        const match_search &m = lane[i];
        if (m.lo_lcp > m.hi_lcp) {
            o_len[i] = m.lo_lcp;
            o_pos[i] = ix.sa[m.lo];
        } else {
            o_len[i] = m.hi_lcp;
            o_pos[i] = ix.sa[m.hi];
        }
    }
}

// Longest matches for consecutive new positions, searched kLanes at a time: the scan asks for
// position after position while it finds nothing worth switching to.
struct match_cache {
    const old_index &ix;
    const uint8_t *newp;
    int64_t newsize;
    int64_t base = -1;
    int count = 0;
    int64_t len[kLanes] = {};
    int64_t pos[kLanes] = {};

    int64_t at(int64_t scan, int64_t *o_pos)
    {
        if (base < 0 || scan < base || scan >= base + count) {
            base = scan;
            count = static_cast<int>(std::min<int64_t>(kLanes, newsize - scan));
            longest_matches(ix, newp, newsize, scan, count, len, pos);
        }
        *o_pos = pos[scan - base];
        return len[scan - base];
    }
};

// A match at least this long that the current alignment nearly covers is passed over whole.
constexpr int64_t kLongMatch = 256;

// new[n..n+len) minus old[o..o+len), byte by byte, appended to *diff.
void put_diff(std::vector<uint8_t> *diff, const uint8_t *newp, int64_t n, const uint8_t *old,
              int64_t o, int64_t len)
{
    const size_t at = diff->size();
    diff->resize(at + static_cast<size_t>(len));
    uint8_t *out = diff->data() + at;
    for (int64_t i = 0; i < len; ++i) {
        out[i] = static_cast<uint8_t>(newp[n + i] - old[o + i]);
    }
}

void match_piece(const old_index &ix, const uint8_t *newp, int64_t newsize, bsdiff_piece *out,
                 std::atomic<uint64_t> *progress)
{
    const uint8_t *old = ix.old;
    const int64_t oldsize = ix.oldsize;
    match_cache matches{ix, newp, newsize};
    auto same_at = [&](int64_t o, int64_t n) { return o >= 0 && o < oldsize && old[o] == newp[n]; };

    int64_t scan = 0;
    int64_t len = 0;
    int64_t pos = 0;
    int64_t lastscan = 0;
    int64_t lastpos = 0;
    int64_t lastoffset = 0;
    int64_t reported = 0;
    while (scan < newsize) {
        if (progress != nullptr && scan - reported >= (int64_t{1} << 20)) {
            progress->fetch_add(static_cast<uint64_t>(scan - reported), std::memory_order_relaxed);
            reported = scan;
        }
        // Look for the next match worth switching to. `oldscore` counts the bytes of the
        // candidate match that the current alignment (lastoffset) already gets right.
        int64_t oldscore = 0;
        scan += len;
        int64_t scored = scan;
        for (; scan < newsize; ++scan) {
            len = matches.at(scan, &pos);
            for (; scored < scan + len; ++scored) {
                if (same_at(scored + lastoffset, scored)) {
                    ++oldscore;
                }
            }
            if ((len == oldscore && len != 0) || len > oldscore + 8) {
                break;
            }
            if (same_at(scan + lastoffset, scan)) {
                --oldscore;
            }
            // A long match that the current alignment gets right but for a few bytes: moving
            // on one position at a time would search again at every position of it, each time
            // comparing most of it (long runs of one byte value make that quadratic). The
            // current alignment carries these bytes as well, so go on near the match's end.
            if (len >= kLongMatch) {
                const int64_t skip_to = scan + len - kLongMatch / 8;
                while (scan + 1 < skip_to) {
                    ++scan;
                    if (same_at(scan + lastoffset, scan)) {
                        --oldscore;
                    }
                }
            }
        }
        if (len == oldscore && scan != newsize) {
            continue;  // the current alignment still holds: keep going with it
        }

        // Forward extension of the previous match.
        int64_t lenf = 0;
        {
            int64_t equal = 0;
            int64_t best = 0;
            for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[lastpos + i] == newp[lastscan + i]) {
                    ++equal;
                }
                ++i;
                if (equal * 2 - i > best * 2 - lenf) {
                    best = equal;
                    lenf = i;
                }
            }
        }
        // Backward extension of the new match.
        int64_t lenb = 0;
        if (scan < newsize) {
            int64_t equal = 0;
            int64_t best = 0;
            for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == newp[scan - i]) {
                    ++equal;
                }
                if (equal * 2 - i > best * 2 - lenb) {
                    best = equal;
                    lenb = i;
                }
            }
        }
        // Where they overlap, split at the point that keeps the most equal bytes.
        if (lastscan + lenf > scan - lenb) {
            const int64_t overlap = (lastscan + lenf) - (scan - lenb);
            int64_t score = 0;
            int64_t best = 0;
            int64_t keep = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (newp[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) {
                    ++score;
                }
                if (newp[scan - lenb + i] == old[pos - lenb + i]) {
                    --score;
                }
                if (score > best) {
                    best = score;
                    keep = i + 1;
                }
            }
            lenf += keep - overlap;
            lenb -= keep;
        }

        const int64_t extra_len = (scan - lenb) - (lastscan + lenf);
        put_diff(&out->diff, newp, lastscan, old, lastpos, lenf);
        out->extra.insert(out->extra.end(), newp + lastscan + lenf,
                          newp + lastscan + lenf + extra_len);
        out->steps.insert(out->steps.end(), {lenf, extra_len, lastpos});
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    if (progress != nullptr) {
        progress->fetch_add(static_cast<uint64_t>(newsize - reported), std::memory_order_relaxed);
    }
}

}  // namespace

void dwo_bsdiff_put_int(int64_t v, uint8_t out[8])
{
    uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(magnitude >> (8 * i));
    }
    out[7] &= 0x7F;
    if (v < 0) {
        out[7] |= 0x80;
    }
}

int dwo_bsdiff(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
               std::vector<uint8_t> *o_patch)
{
    return dwo_bsdiff(old, oldsize, newp, newsize, o_patch, nullptr);
}

int dwo_bsdiff(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
               std::vector<uint8_t> *o_patch, dwo_bsdiff_progress *progress)
{
    return dwo_bsdiff_parallel(old, oldsize, newp, newsize, o_patch, 1, progress);
}

int bsdiff_big_buffer::allocate(size_t want)
{
    release();
    constexpr size_t kHuge = size_t{2} << 20;
    if (want > SIZE_MAX - kHuge) {
        return -1;
    }
    const size_t rounded = (want + kHuge - 1) / kHuge * kHuge;
    if (rounded == 0) {
        return 0;
    }
    void *p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return -1;
    }
    data = p;
    size = rounded;
    (void)madvise(data, size, MADV_HUGEPAGE);
    return 0;
}

void bsdiff_big_buffer::release()
{
    if (data != nullptr) {
        munmap(data, size);
        data = nullptr;
        size = 0;
    }
}

int bsdiff_window_build(const uint8_t *old, const std::vector<bsdiff_run> &runs,
                        bsdiff_window *o_window)
{
    bsdiff_window &w = *o_window;
    w.size = 0;
    size_t size = 0;
    for (const bsdiff_run &r : runs) {
        size += r.len;
    }
    w.first.reset(new (std::nothrow) int32_t[65536]);
    w.last.reset(new (std::nothrow) int32_t[65536]);
    if (!w.first || !w.last || size >= DWO_BSDIFF_MAX_OLD_SIZE ||
        w.text.allocate(size) != 0 || w.sa.allocate(size * sizeof(int32_t)) != 0) {
        return -1;
    }
    if (size > 0) {
        uint8_t *to = static_cast<uint8_t *>(w.text.data);
        for (const bsdiff_run &r : runs) {
            memcpy(to, old + r.old_at, r.len);
            to += r.len;
        }
        const uint8_t *text = static_cast<const uint8_t *>(w.text.data);
        int32_t *sa = static_cast<int32_t *>(w.sa.data);
        if (divsufsort(text, sa, static_cast<saidx_t>(size)) != 0) {
            return -1;
        }
        index_prefixes(text, static_cast<int64_t>(size), sa, w.first.get(), w.last.get());
    } else {
        std::fill(w.first.get(), w.first.get() + 65536, -1);
    }
    w.size = static_cast<int64_t>(size);
    return 0;
}

int bsdiff_match_piece(const bsdiff_window &window, const uint8_t *newp, int64_t newsize,
                       bsdiff_piece *o_piece, std::atomic<uint64_t> *scanned)
{
    static const uint8_t kNothing = 0;
    const old_index ix{window.size > 0 ? static_cast<const uint8_t *>(window.text.data) : &kNothing,
                       window.size, static_cast<const int32_t *>(window.sa.data),
                       window.first.get(), window.last.get()};
    try {
        match_piece(ix, newp, newsize, o_piece, scanned);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}
