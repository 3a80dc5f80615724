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
#include "host/dwo_bsdiff.h"

#include <bzlib.h>
#include <sys/mman.h>
#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace {

// One bzip2 compressor writing into a growing buffer.
struct bz_sink {
    bz_stream strm{};
    bool open = false;
    std::vector<uint8_t> out;
    size_t used = 0;
};

struct bz_sink_closer {
    void operator()(bz_sink *s) const
    {
        if (s->open) {
            BZ2_bzCompressEnd(&s->strm);
            s->open = false;
        }
    }
};
using bz_sink_guard = std::unique_ptr<bz_sink, bz_sink_closer>;

int bz_sink_open(bz_sink *s)
{
    // 900 k blocks, the strongest setting: the streams of a patch are compressed once and read
    // on a small device, where the size counts.
    if (BZ2_bzCompressInit(&s->strm, 9, 0, 0) != BZ_OK) {
        return -1;
    }
    s->open = true;
    return 0;
}

// Runs the compressor with `action` until it has taken all input (BZ_RUN) or ended the stream
// (BZ_FINISH).
int bz_sink_pump(bz_sink *s, int action)
{
    for (;;) {
        constexpr size_t kMinRoom = 64 * 1024;
        if (s->out.size() - s->used < kMinRoom) {
            s->out.resize(s->used + std::max(kMinRoom, s->used / 2));
        }
        size_t room = std::min<size_t>(s->out.size() - s->used, 1u << 30);
        s->strm.next_out = reinterpret_cast<char *>(s->out.data() + s->used);
        s->strm.avail_out = static_cast<unsigned>(room);
        int rc = BZ2_bzCompress(&s->strm, action);
        s->used += room - s->strm.avail_out;
        if (action == BZ_RUN) {
            if (rc != BZ_RUN_OK) {
                return -1;
            }
            if (s->strm.avail_in == 0) {
                return 0;
            }
        } else {
            if (rc == BZ_STREAM_END) {
                return 0;
            }
            if (rc != BZ_FINISH_OK) {
                return -1;
            }
        }
    }
}

int bz_sink_write(bz_sink *s, const uint8_t *data, size_t len)
{
    while (len > 0) {
        size_t piece = std::min<size_t>(len, 1u << 30);
        s->strm.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
        s->strm.avail_in = static_cast<unsigned>(piece);
        if (bz_sink_pump(s, BZ_RUN) != 0) {
            return -1;
        }
        data += piece;
        len -= piece;
    }
    return 0;
}

int bz_sink_finish(bz_sink *s)
{
    s->strm.next_in = nullptr;
    s->strm.avail_in = 0;
    if (bz_sink_pump(s, BZ_FINISH) != 0) {
        return -1;
    }
    s->out.resize(s->used);
    return 0;
}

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

// Streams of the patch being built, with a staging buffer for the diff bytes.
struct patch_streams {
    bz_sink ctrl;
    bz_sink diff;
    bz_sink extra;
    uint8_t stage[64 * 1024];
};

int put_triple(patch_streams *ps, int64_t diff_len, int64_t extra_len, int64_t seek)
{
    uint8_t buf[24];
    dwo_bsdiff_put_int(diff_len, buf);
    dwo_bsdiff_put_int(extra_len, buf + 8);
    dwo_bsdiff_put_int(seek, buf + 16);
    return bz_sink_write(&ps->ctrl, buf, sizeof buf);
}

// new[n..n+len) minus old[o..o+len), byte by byte, into the diff stream.
int put_diff(patch_streams *ps, const uint8_t *newp, int64_t n, const uint8_t *old, int64_t o,
             int64_t len)
{
    while (len > 0) {
        const int64_t piece = std::min<int64_t>(len, sizeof ps->stage);
        for (int64_t i = 0; i < piece; ++i) {
            ps->stage[i] = static_cast<uint8_t>(newp[n + i] - old[o + i]);
        }
        if (bz_sink_write(&ps->diff, ps->stage, static_cast<size_t>(piece)) != 0) {
            return -1;
        }
        n += piece;
        o += piece;
        len -= piece;
    }
    return 0;
}

int make_streams(const uint8_t *old, int64_t oldsize, const uint8_t *newp, int64_t newsize,
                 const int32_t *sa, patch_streams *ps, dwo_bsdiff_progress *progress)
{
    std::unique_ptr<int32_t[]> first(new (std::nothrow) int32_t[65536]);
    std::unique_ptr<int32_t[]> last(new (std::nothrow) int32_t[65536]);
    if (!first || !last) {
        return -1;
    }
    index_prefixes(old, oldsize, sa, first.get(), last.get());
    const old_index ix{old, oldsize, sa, first.get(), last.get()};
    match_cache matches{ix, newp, newsize};
    auto same_at = [&](int64_t o, int64_t n) { return o >= 0 && o < oldsize && old[o] == newp[n]; };

    int64_t scan = 0;
    int64_t len = 0;
    int64_t pos = 0;
    int64_t lastscan = 0;
    int64_t lastpos = 0;
    int64_t lastoffset = 0;
    while (scan < newsize) {
        if (progress != nullptr) {
            progress->scanned.store(static_cast<uint64_t>(scan), std::memory_order_relaxed);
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
        if (put_diff(ps, newp, lastscan, old, lastpos, lenf) != 0 ||
            bz_sink_write(&ps->extra, newp + lastscan + lenf, static_cast<size_t>(extra_len)) !=
                0 ||
            put_triple(ps, lenf, extra_len, (pos - lenb) - (lastpos + lenf)) != 0) {
            return -1;
        }
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    return 0;
}

// Anonymous memory mapped in whole 2 MiB units and offered to the kernel for huge pages.
struct big_buffer {
    void *data = nullptr;
    size_t size = 0;

    int allocate(size_t want)
    {
        constexpr size_t kHuge = size_t{2} << 20;
        if (want > SIZE_MAX - kHuge) {
            return -1;
        }
        size = (want + kHuge - 1) / kHuge * kHuge;
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            size = 0;
            return -1;
        }
        data = p;
        (void)madvise(data, size, MADV_HUGEPAGE);
        return 0;
    }
    void release()
    {
        if (data != nullptr) {
            munmap(data, size);
            data = nullptr;
            size = 0;
        }
    }
    ~big_buffer() { release(); }
};

int build_patch(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                std::vector<uint8_t> *o_patch, dwo_bsdiff_progress *progress)
{
    // The match search reads the suffix array and the old image at random places: in huge
    // pages (where the kernel grants them) most of those reads no longer miss the TLB.
    big_buffer sa_buf;
    big_buffer old_buf;
    const int32_t *sa = nullptr;
    if (oldsize > 0) {
        if (sa_buf.allocate(oldsize * sizeof(int32_t)) != 0 || old_buf.allocate(oldsize) != 0) {
            return -1;
        }
        memcpy(old_buf.data, old, oldsize);
        old = static_cast<const uint8_t *>(old_buf.data);
        int32_t *sa_out = static_cast<int32_t *>(sa_buf.data);
        if (divsufsort(old, sa_out, static_cast<saidx_t>(oldsize)) != 0) {
            return -1;
        }
        sa = sa_out;
    }

    if (progress != nullptr) {
        progress->phase.store(1);
    }
    auto ps = std::make_unique<patch_streams>();
    bz_sink_guard ctrl_guard(&ps->ctrl);
    bz_sink_guard diff_guard(&ps->diff);
    bz_sink_guard extra_guard(&ps->extra);
    if (bz_sink_open(&ps->ctrl) != 0 || bz_sink_open(&ps->diff) != 0 ||
        bz_sink_open(&ps->extra) != 0) {
        return -1;
    }
    if (make_streams(old, static_cast<int64_t>(oldsize), newp, static_cast<int64_t>(newsize), sa,
                     ps.get(), progress) != 0) {
        return -1;
    }
    sa_buf.release();
    old_buf.release();
    if (bz_sink_finish(&ps->ctrl) != 0 || bz_sink_finish(&ps->diff) != 0 ||
        bz_sink_finish(&ps->extra) != 0) {
        return -1;
    }

    std::vector<uint8_t> &out = *o_patch;
    out.resize(32);
    memcpy(out.data(), "BSDIFF40", 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(ps->ctrl.out.size()), out.data() + 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(ps->diff.out.size()), out.data() + 16);
    dwo_bsdiff_put_int(static_cast<int64_t>(newsize), out.data() + 24);
    out.reserve(32 + ps->ctrl.out.size() + ps->diff.out.size() + ps->extra.out.size());
    out.insert(out.end(), ps->ctrl.out.begin(), ps->ctrl.out.end());
    out.insert(out.end(), ps->diff.out.begin(), ps->diff.out.end());
    out.insert(out.end(), ps->extra.out.begin(), ps->extra.out.end());
    return 0;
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
    o_patch->clear();
    if (oldsize >= DWO_BSDIFF_MAX_SIZE || newsize >= DWO_BSDIFF_MAX_SIZE ||
        oldsize >= DWO_BSDIFF_MAX_OLD_SIZE) {
        return -1;
    }
    static const uint8_t kNothing = 0;
    if (old == nullptr) {
        old = &kNothing;  // only with oldsize 0: never read
    }
    if (newp == nullptr) {
        newp = &kNothing;
    }
    int rc;
    try {
        rc = build_patch(old, oldsize, newp, newsize, o_patch, progress);
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    if (rc != 0) {
        o_patch->clear();
        o_patch->shrink_to_fit();
    }
    if (progress != nullptr) {
        progress->scanned.store(newsize);
        progress->phase.store(2);
    }
    return rc;
}
