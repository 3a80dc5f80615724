// The patch generator on several cores for large images: the new image is cut into chunks, each
// chunk is diffed (dwo_bsdiff) against a window of the old image around the same place, on its
// own thread, and the chunk patches are joined into one BSDIFF40 patch: their three streams are
// decompressed, the control triples made to continue from one chunk's old position into the
// next chunk's window, and the joined streams compressed again.
//
// The suffix sort of the old image, most of a large patch's time, then runs on windows in
// parallel. The price is that a chunk finds only matches inside its window: content that moved
// farther than the margin is carried in the extra stream.
#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/dwo_bsdiff.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Decompresses one whole bzip2 stream. 0, or -1.
int bunzip(const uint8_t *in, size_t len, std::vector<uint8_t> *out)
{
    out->clear();
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        return -1;
    }
    s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    s.avail_in = static_cast<unsigned>(len);
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        const size_t used = out->size();
        out->resize(used + std::max<size_t>(1 << 20, used));
        s.next_out = reinterpret_cast<char *>(out->data() + used);
        s.avail_out = static_cast<unsigned>(out->size() - used);
        rc = BZ2_bzDecompress(&s);
        out->resize(out->size() - s.avail_out);
    }
    BZ2_bzDecompressEnd(&s);
    return rc == BZ_STREAM_END ? 0 : -1;
}

int bzip(const std::vector<uint8_t> &in, std::vector<uint8_t> *out)
{
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) {
        return -1;
    }
    out->resize(in.size() + in.size() / 100 + 600);
    s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    s.avail_in = static_cast<unsigned>(in.size());
    size_t used = 0;
    int rc = BZ_FINISH_OK;
    while (rc == BZ_FINISH_OK) {
        if (out->size() - used < 65536) {
            out->resize(out->size() + out->size() / 2 + 65536);
        }
        s.next_out = reinterpret_cast<char *>(out->data() + used);
        s.avail_out = static_cast<unsigned>(std::min<size_t>(out->size() - used, 1u << 30));
        const unsigned before = s.avail_out;
        rc = BZ2_bzCompress(&s, BZ_FINISH);
        used += before - s.avail_out;
    }
    BZ2_bzCompressEnd(&s);
    out->resize(used);
    return rc == BZ_STREAM_END ? 0 : -1;
}

int64_t get_int(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    const bool negative = (v >> 63) != 0;
    v &= ~(uint64_t{1} << 63);
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

struct chunk {
    size_t new_at = 0;
    size_t new_len = 0;
    size_t old_at = 0;  // window
    size_t old_len = 0;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> ctrl;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
    int rc = 0;
};

// The three raw streams of a patch made by dwo_bsdiff.
int split_patch(chunk *c)
{
    const std::vector<uint8_t> &p = c->patch;
    if (p.size() < 32 || memcmp(p.data(), "BSDIFF40", 8) != 0) {
        return -1;
    }
    const int64_t clen = get_int(p.data() + 8);
    const int64_t dlen = get_int(p.data() + 16);
    if (clen < 0 || dlen < 0 || static_cast<uint64_t>(32 + clen + dlen) > p.size()) {
        return -1;
    }
    const uint8_t *base = p.data() + 32;
    if (bunzip(base, static_cast<size_t>(clen), &c->ctrl) != 0 ||
        bunzip(base + clen, static_cast<size_t>(dlen), &c->diff) != 0 ||
        bunzip(base + clen + dlen, p.size() - 32 - static_cast<size_t>(clen + dlen), &c->extra) !=
            0 ||
        c->ctrl.size() % 24 != 0 || c->ctrl.empty()) {
        return -1;
    }
    c->patch.clear();
    c->patch.shrink_to_fit();
    return 0;
}

}  // namespace

int dwo_bsdiff_parallel(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                        std::vector<uint8_t> *o_patch, unsigned jobs, dwo_bsdiff_progress *progress)
{
    if (jobs == 0) {
        jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    constexpr size_t kChunk = 8 * kMiB;
    constexpr size_t kMargin = 2 * kMiB;
    if (jobs < 2 || oldsize < 2 * kChunk || newsize < 2 * kChunk ||
        oldsize >= DWO_BSDIFF_MAX_SIZE || newsize >= DWO_BSDIFF_MAX_SIZE) {
        return dwo_bsdiff(old, oldsize, newp, newsize, o_patch, progress);
    }
    o_patch->clear();
    std::vector<chunk> chunks;
    for (size_t at = 0; at < newsize; at += kChunk) {
        chunk c;
        c.new_at = at;
        c.new_len = std::min(kChunk, newsize - at);
        // The same place in the old image, scaled, with a margin on both sides.
        const size_t centre = static_cast<size_t>(static_cast<double>(at) * oldsize / newsize);
        c.old_at = centre > kMargin ? centre - kMargin : 0;
        const size_t end = std::min(oldsize, centre + c.new_len + kMargin);
        c.old_len = end > c.old_at ? end - c.old_at : 0;
        chunks.push_back(std::move(c));
    }
    if (progress != nullptr) {
        progress->phase.store(1);
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next.fetch_add(1); i < chunks.size(); i = next.fetch_add(1)) {
            chunk &c = chunks[i];
            c.rc = dwo_bsdiff(old + c.old_at, c.old_len, newp + c.new_at, c.new_len, &c.patch);
            if (c.rc == 0) {
                c.rc = split_patch(&c);
            }
            if (progress != nullptr) {
                progress->scanned.fetch_add(c.new_len);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min<size_t>(jobs, chunks.size()); ++t) {
        threads.emplace_back(worker);
    }
    worker();
    for (std::thread &t : threads) {
        t.join();
    }
    for (const chunk &c : chunks) {
        if (c.rc != 0) {
            return -1;
        }
    }

    // Join: each chunk's triples start at its window's first byte; the last triple of the chunk
    // before seeks there from wherever that chunk ended in the old image.
    std::vector<uint8_t> ctrl;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
    int64_t end_of_previous = 0;  // where the previous chunk left the old position
    for (size_t i = 0; i < chunks.size(); ++i) {
        chunk &c = chunks[i];
        if (i > 0) {
            const size_t last = ctrl.size() - 24;
            const int64_t seek = get_int(ctrl.data() + last + 16);
            dwo_bsdiff_put_int(seek + static_cast<int64_t>(c.old_at) - end_of_previous,
                               ctrl.data() + last + 16);
        } else if (c.old_at != 0) {
            return -1;  // the applier starts at the old image's first byte
        }
        int64_t moved = 0;
        for (size_t t = 0; t < c.ctrl.size(); t += 24) {
            moved += get_int(c.ctrl.data() + t) + get_int(c.ctrl.data() + t + 16);
        }
        end_of_previous = static_cast<int64_t>(c.old_at) + moved;
        ctrl.insert(ctrl.end(), c.ctrl.begin(), c.ctrl.end());
        diff.insert(diff.end(), c.diff.begin(), c.diff.end());
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        std::vector<uint8_t>().swap(c.ctrl);
        std::vector<uint8_t>().swap(c.diff);
        std::vector<uint8_t>().swap(c.extra);
    }
    std::vector<uint8_t> zc;
    std::vector<uint8_t> zd;
    std::vector<uint8_t> ze;
    int rc_c = 0;
    int rc_e = 0;
    std::thread tc([&] { rc_c = bzip(ctrl, &zc); });
    std::thread te([&] { rc_e = bzip(extra, &ze); });
    const int rc_d = bzip(diff, &zd);
    tc.join();
    te.join();
    if (rc_c != 0 || rc_d != 0 || rc_e != 0) {
        return -1;
    }
    std::vector<uint8_t> &out = *o_patch;
    out.resize(32);
    memcpy(out.data(), "BSDIFF40", 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(zc.size()), out.data() + 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(zd.size()), out.data() + 16);
    dwo_bsdiff_put_int(static_cast<int64_t>(newsize), out.data() + 24);
    out.insert(out.end(), zc.begin(), zc.end());
    out.insert(out.end(), zd.begin(), zd.end());
    out.insert(out.end(), ze.begin(), ze.end());
    if (progress != nullptr) {
        progress->phase.store(2);
    }
    return 0;
}
