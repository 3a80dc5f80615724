// The BSDIFF40 writer: header and the three streams, each compressed into one bzip2 stream.
//
// A stream is compressed on several threads without changing the format: the input is cut where
// a bzip2 block of the strongest setting fills up, each piece is compressed on its own into a
// stream of exactly one block, and the blocks are joined bit by bit into one stream whose
// combined checksum is worked out from theirs. Where the input is cut depends only on the input,
// so the patch is the same whatever the number of threads.
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bsdiff_internal.h"
#include "host/dwo_bsdiff.h"

namespace {

// What one block of the strongest setting holds after the first run-length step (900 000 bytes
// less the 19 that the library keeps free).
constexpr size_t kBlockRoom = 900000 - 19;

// Ends of the pieces of in[0..len) that each fill at most one block: the library turns each run
// of 4 to 255 equal bytes into 5 bytes and keeps shorter runs as they are.
std::vector<size_t> block_cuts(const uint8_t *in, size_t len)
{
    std::vector<size_t> cuts;
    size_t used = 0;
    size_t at = 0;
    while (at < len) {
        size_t run = 1;
        while (at + run < len && run < 255 && in[at + run] == in[at]) {
            ++run;
        }
        const size_t cost = run < 4 ? run : 5;
        if (used + cost > kBlockRoom - 1) {
            cuts.push_back(at);
            used = 0;
        }
        used += cost;
        at += run;
    }
    cuts.push_back(len);
    return cuts;
}

int bzip_whole(const uint8_t *in, size_t len, std::vector<uint8_t> *out)
{
    if (len > (size_t{1} << 31)) {
        return -1;
    }
    static const uint8_t kNothing = 0;
    unsigned room = static_cast<unsigned>(len + len / 100 + 600);
    out->resize(room);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out->data()), &room,
                                 const_cast<char *>(reinterpret_cast<const char *>(
                                     in != nullptr ? in : &kNothing)),
                                 static_cast<unsigned>(len), 9, 0, 0) != BZ_OK) {
        out->clear();
        return -1;
    }
    out->resize(room);
    return 0;
}

uint64_t get_bits(const std::vector<uint8_t> &b, size_t from, int count)
{
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        const size_t bit = from + static_cast<size_t>(i);
        v = (v << 1) | ((b[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return v;
}

// One compressed piece: a stream of one block, and where its block's bits lie.
struct piece_stream {
    std::vector<uint8_t> bytes;
    size_t block_end = 0;  // bit after the block (the block starts at bit 32)
    uint32_t crc = 0;
};

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;

// Finds the end of the one block of p->bytes: the stream ends with the end mark, the combined
// checksum (that of its one block) and up to 7 zero bits. 0, or -1 when it does not look so.
int locate_block(piece_stream *p)
{
    const std::vector<uint8_t> &b = p->bytes;
    if (b.size() < 4 + 10 + 10 || get_bits(b, 32, 48) != kBlockMagic) {
        return -1;
    }
    p->crc = static_cast<uint32_t>(get_bits(b, 80, 32));
    const size_t total = b.size() * 8;
    for (int pad = 0; pad < 8; ++pad) {
        const size_t end = total - static_cast<size_t>(pad);
        if (get_bits(b, end - 80, 48) == kEndMagic && get_bits(b, end - 32, 32) == p->crc &&
            (pad == 0 || get_bits(b, end, pad) == 0)) {
            p->block_end = end - 80;
            return 0;
        }
    }
    return -1;
}

// Bits appended most significant first.
struct bit_writer {
    std::vector<uint8_t> *out;
    uint32_t acc = 0;
    int n = 0;

    void put(uint64_t v, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1u);
            if (++n == 8) {
                out->push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // Bits [from, to) of b.
    void copy(const std::vector<uint8_t> &b, size_t from, size_t to)
    {
        while (from < to && (from & 7) != 0) {
            put(get_bits(b, from, 1), 1);
            ++from;
        }
        if (n == 0) {
            const size_t whole = (to - from) / 8;
            out->insert(out->end(), b.begin() + static_cast<long>(from / 8),
                        b.begin() + static_cast<long>(from / 8 + whole));
            from += whole * 8;
        } else {
            for (; from + 8 <= to; from += 8) {
                put(b[from / 8], 8);
            }
        }
        for (; from < to; ++from) {
            put(get_bits(b, from, 1), 1);
        }
    }
    void finish()
    {
        if (n > 0) {
            out->push_back(static_cast<uint8_t>(acc << (8 - n)));
            acc = 0;
            n = 0;
        }
    }
};

struct stream_job {
    const std::vector<uint8_t> *in;
    std::vector<size_t> cuts;
    std::vector<piece_stream> pieces;
    std::vector<uint8_t> out;
};

}  // namespace

int bsdiff_write_patch(const dwo_patch_streams &streams, unsigned jobs,
                       std::vector<uint8_t> *o_patch)
{
    stream_job sj[3] = {{&streams.ctrl, {}, {}, {}},
                        {&streams.diff, {}, {}, {}},
                        {&streams.extra, {}, {}, {}}};
    struct task {
        int stream;
        size_t piece;
    };
    std::vector<task> tasks;
    for (int s = 0; s < 3; ++s) {
        sj[s].cuts = block_cuts(sj[s].in->data(), sj[s].in->size());
        sj[s].pieces.resize(sj[s].cuts.size());
        for (size_t i = 0; i < sj[s].cuts.size(); ++i) {
            tasks.push_back({s, i});
        }
    }
    if (bsdiff_for_each_index(tasks.size(), jobs, [&](size_t t) {
            stream_job &j = sj[tasks[t].stream];
            const size_t i = tasks[t].piece;
            const size_t from = i == 0 ? 0 : j.cuts[i - 1];
            if (j.cuts.size() == 1) {
                return bzip_whole(j.in->data(), j.in->size(), &j.out);
            }
            piece_stream &p = j.pieces[i];
            if (bzip_whole(j.in->data() + from, j.cuts[i] - from, &p.bytes) != 0) {
                return -1;
            }
            return locate_block(&p);
        }) != 0) {
        return -1;
    }
    for (stream_job &j : sj) {
        if (j.cuts.size() == 1) {
            continue;
        }
        j.out.reserve(64);
        j.out.assign({'B', 'Z', 'h', '9'});
        bit_writer w{&j.out};
        uint32_t combined = 0;
        for (piece_stream &p : j.pieces) {
            w.copy(p.bytes, 32, p.block_end);
            combined = ((combined << 1) | (combined >> 31)) ^ p.crc;
            std::vector<uint8_t>().swap(p.bytes);
        }
        w.put(kEndMagic, 48);
        w.put(combined, 32);
        w.finish();
    }

    std::vector<uint8_t> &out = *o_patch;
    out.resize(32);
    memcpy(out.data(), "BSDIFF40", 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(sj[0].out.size()), out.data() + 8);
    dwo_bsdiff_put_int(static_cast<int64_t>(sj[1].out.size()), out.data() + 16);
    dwo_bsdiff_put_int(static_cast<int64_t>(streams.newsize), out.data() + 24);
    out.reserve(32 + sj[0].out.size() + sj[1].out.size() + sj[2].out.size());
    for (const stream_job &j : sj) {
        out.insert(out.end(), j.out.begin(), j.out.end());
    }
    return 0;
}
