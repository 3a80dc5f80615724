// The LZMA2 encoder of patch streams: raw LZMA2 (no container), preset 9e, in pieces compressed
// side by side and joined into one stream that any raw LZMA2 decoder reads.
#include <lzma.h>

#include <algorithm>
#include <new>

#include "bsdiff_internal.h"
#include "host/dwo_patch_codec.h"
#include "patch_encoders.h"

namespace {

// LZMA2 streams are compressed in pieces of this many bytes, side by side on the cores; each piece
// after the first starts with fresh probabilities, which costs about 600 bytes of output, and
// reads the dictionary's worth of bytes before it again, which costs about half the time of
// compressing them. 16 MiB (the first piece 24 MiB) keeps both small while a 160 MiB image's
// diff stream still has ten pieces (measured on kernel module images, against 32 MiB pieces:
// +0.1% size, a third less wall time, about 10% more CPU for the encoder at 160 MiB).
constexpr size_t kLzmaPiece = size_t{16} << 20;
// LZMA2 properties (lc + lp * 9 + pb * 45) per stream, from measurements on kernel module
// images: the control stream is 8-byte values (positions aligned to 8: lp 3, pb 3, lc 1, about
// 5% smaller than liblzma's defaults); the diff and extra streams have no alignment (pb 0).
constexpr uint8_t kLzmaProps[3] = {1 + 3 * 9 + 3 * 45, 3, 3};

// Ends a codec stream on every way out of the function that started it, a std::bad_alloc from
// the output buffer included (an LZMA2 encoder at preset 9 holds about ten times its dictionary).
template <typename Stream, typename End>
struct stream_end {
    Stream *s;
    End end;
    ~stream_end() { end(s); }
};
template <typename Stream, typename End>
stream_end<Stream, End> ends_with(Stream *s, End end)
{
    return {s, end};
}

// One piece of raw LZMA2 with its end marker. With `preset` bytes before it (the bytes that
// precede the piece in the stream, at most a dictionary), the piece starts without a dictionary
// reset and may refer to them, as a decoder of the whole stream has them in its dictionary.
int lzma_piece(const uint8_t *data, size_t len, size_t preset, uint32_t dict, uint8_t props,
               std::vector<uint8_t> *out)
{
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME)) {
        return -1;
    }
    opt.dict_size = dict;
    if (preset > 0) {
        opt.preset_dict = data - preset;
        opt.preset_dict_size = static_cast<uint32_t>(preset);
    }
    opt.lc = props % 9;
    opt.lp = (props / 9) % 5;
    opt.pb = props / 45;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) {
        return -1;
    }
    const auto guard = ends_with(&s, lzma_end);
    // Patch streams compress well (the diff stream to a few percent): the output starts small
    // and grows, so that pieces side by side do not each hold their input's size in zeros.
    out->resize(len / 16 + 65536);
    s.next_in = data;
    s.avail_in = len;
    size_t used = 0;
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
        if (out->size() - used < 65536) {
            out->resize(out->size() + out->size() / 2 + 65536);
        }
        s.next_out = out->data() + used;
        s.avail_out = out->size() - used;
        const size_t before = s.avail_out;
        rc = lzma_code(&s, LZMA_FINISH);
        used += before - s.avail_out;
    }
    out->resize(used);
    return rc == LZMA_STREAM_END ? 0 : -1;
}

// One stream for lzma2_encode_all.
struct lzma2_input {
    const uint8_t *data;
    size_t len;
    uint32_t dict;
    uint8_t props;
};

// Raw LZMA2 of each of the n inputs into out[0..n), all their pieces (of `piece` bytes, the first
// longer, at offsets fixed by each stream's length) compressed side by side on up to `jobs`
// threads, the largest first.
// The first piece of a stream resets the dictionary; every other one is given the bytes before
// it, up to the dictionary, as a preset and starts without a reset. Each piece ends with the end
// marker (one 0x00 byte); without the markers between them the pieces are one stream, the same
// bytes whatever the number of threads. 0, or -1.
int lzma2_encode_all(const lzma2_input *in, size_t n, size_t piece, unsigned jobs,
                     std::vector<uint8_t> *out)
{
    if (piece == 0) {
        return -1;
    }
    struct task {
        size_t stream;
        size_t at;
        size_t len;
    };
    std::vector<task> tasks;
    std::vector<size_t> first(n + 1, 0);  // tasks of stream i: first[i] .. first[i + 1] - 1
    for (size_t i = 0; i < n; ++i) {
        first[i] = tasks.size();
        // The first piece has no dictionary to read first: it is longer by what the others
        // read (at most a piece more), so that all take about the same time.
        const size_t lead = std::min(in[i].len, piece + std::min<size_t>(in[i].dict, piece));
        tasks.push_back({i, 0, lead});
        for (size_t at = lead; at < in[i].len; at += piece) {
            tasks.push_back({i, at, std::min(piece, in[i].len - at)});
        }
    }
    first[n] = tasks.size();
    std::vector<size_t> order(tasks.size());
    for (size_t t = 0; t < order.size(); ++t) {
        order[t] = t;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return tasks[x].len > tasks[y].len; });
    std::vector<std::vector<uint8_t>> parts(tasks.size());
    if (bsdiff_for_each_index(order.size(), jobs, [&](size_t k) {
            const task &t = tasks[order[k]];
            const lzma2_input &s = in[t.stream];
            const size_t preset = std::min<size_t>(t.at, s.dict);
            if (lzma_piece(s.data + t.at, t.len, preset, s.dict, s.props, &parts[order[k]]) != 0 ||
                parts[order[k]].empty() || parts[order[k]].back() != 0x00) {
                return -1;
            }
            return 0;
        }) != 0) {
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> &o = out[i];
        o.clear();
        size_t total = 0;
        for (size_t t = first[i]; t < first[i + 1]; ++t) {
            total += parts[t].size();
        }
        o.reserve(total);
        for (size_t t = first[i]; t < first[i + 1]; ++t) {
            o.insert(o.end(), parts[t].begin(), parts[t].end() - (t + 1 < first[i + 1] ? 1 : 0));
            std::vector<uint8_t>().swap(parts[t]);
        }
    }
    return 0;
}

}  // namespace

uint32_t dwo_lzma2_dict_for(uint64_t len)
{
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(len, DWO_PATCH2_MIN_DICT, DWO_PATCH2_MAX_DICT));
}

int dwo_lzma2_encode(const uint8_t *data, size_t len, uint32_t dict, uint8_t props, size_t piece,
                     unsigned jobs, std::vector<uint8_t> *out)
{
    const lzma2_input in{data, len, dict, props};
    try {
        if (lzma2_encode_all(&in, 1, piece, jobs, out) == 0) {
            return 0;
        }
    } catch (const std::bad_alloc &) {
    }
    out->clear();
    out->shrink_to_fit();
    return -1;
}

int patch_encode_lzma2(const std::vector<uint8_t> *const raw[3], unsigned jobs,
                       std::vector<uint8_t> packed[3], dwo_patch2_stream o_desc[3])
{
    lzma2_input in[3];
    for (int i = 0; i < 3; ++i) {
        in[i] = {raw[i]->data(), raw[i]->size(), dwo_lzma2_dict_for(raw[i]->size()),
                 kLzmaProps[i]};
        dwo_patch2_stream &d = o_desc[i];
        d.raw_size = raw[i]->size();
        d.codec = DWO_CODEC_LZMA2;
        d.props = in[i].props;
        d.dict_size = in[i].dict;
    }
    return lzma2_encode_all(in, 3, kLzmaPiece, jobs, packed);
}
