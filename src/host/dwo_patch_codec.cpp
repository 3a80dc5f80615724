// The host's side of the patch formats: reading either format's streams, recoding the
// generator's BSDIFF40 into the second format, and the release's capability file.
#include "host/dwo_patch_codec.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "bsdiff_internal.h"
#include "dwo_fota_applypatch.h"
#include "dwo_fota_features.h"
#include "dwo_patch_decoder.h"
#include "dwo_patch_format.h"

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

int fail(std::string *o_why, const std::string &why)
{
    if (o_why != nullptr) {
        *o_why = why;
    }
    return -1;
}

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

// A stream length of a BSDIFF40 header; a negative one, which the agent refuses, as no length
// the file can hold.
uint64_t bsdiff_len(int32_t v)
{
    return v < 0 ? UINT64_MAX : static_cast<uint64_t>(v);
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

bool dwo_codec_mode_parse(const std::string &name, dwo_codec_mode *o_mode)
{
    if (name == "bzip2" || name == "bsdiff40") {
        *o_mode = dwo_codec_mode::bsdiff40;
    } else if (name == "xz") {
        *o_mode = dwo_codec_mode::xz;
    } else if (name == "best") {
        *o_mode = dwo_codec_mode::best;
    } else {
        return false;
    }
    return true;
}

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

int dwo_patch_summarize(const uint8_t *patch, size_t len, dwo_patch_summary *o_summary,
                        std::string *o_why)
{
    dwo_patch_summary s;
    if (dwo_patch2_is_magic(patch, len)) {
        if (len < DWO_PATCH2_HEADER_SIZE) {
            return fail(o_why, "patch shorter than its header");
        }
        dwo_patch2_header h;
        const char *why = nullptr;
        if (dwo_patch2_header_decode(patch, len, &h, &why) != 0) {
            return fail(o_why, why);
        }
        s.format2 = true;
        s.newsize = h.newsize;
        for (int i = 0; i < 3; ++i) {
            s.codec[i] = h.stream[i].codec;
            s.dict[i] = h.stream[i].dict_size;
            s.packed[i] = h.stream[i].packed_size;
            s.raw[i] = h.stream[i].raw_size;
        }
    } else {
        dwo_bsdiff40_header h;
        if (!dwo_bsdiff40_header_decode(patch, len, &h)) {
            return fail(o_why, "not a BSDIFF40 or DWOPAT02 patch");
        }
        const uint64_t c = bsdiff_len(h.ctrl_len);
        const uint64_t d = bsdiff_len(h.diff_len);
        const int32_t n = h.newsize;
        if (c > len - 32 || d > len - 32 - c || n < 0) {
            return fail(o_why, "BSDIFF40 header lengths out of range");
        }
        s.newsize = static_cast<uint64_t>(n);
        s.packed[0] = c;
        s.packed[1] = d;
        s.packed[2] = len - 32 - c - d;
        for (uint8_t &codec : s.codec) {
            codec = DWO_CODEC_BZIP2;
        }
    }
    *o_summary = s;
    return 0;
}

std::string dwo_patch_codec_label(const dwo_patch_summary &s)
{
    if (!s.format2) {
        return "bsdiff40";
    }
    auto name = [](uint8_t c) {
        const char *n = dwo_patch_codec_name(c);
        return std::string(n != nullptr ? n : "?");
    };
    if (s.codec[0] == s.codec[1] && s.codec[1] == s.codec[2]) {
        return name(s.codec[0]);
    }
    return name(s.codec[0]) + "/" + name(s.codec[1]) + "/" + name(s.codec[2]);
}

std::vector<std::string> dwo_patch_requires(const dwo_patch_summary &s)
{
    std::vector<std::string> r;
    if (!s.format2) {
        return r;
    }
    r.push_back(DWO_FEATURE_PATCH2);
    for (uint8_t c : s.codec) {
        const dwo_patch_codec_ops *codec = dwo_patch_codec_find(c);
        if (codec != nullptr && codec->feature != nullptr &&
            std::find(r.begin(), r.end(), codec->feature) == r.end()) {
            r.push_back(codec->feature);
        }
    }
    return r;
}

int dwo_patch_unpack(const uint8_t *patch, size_t len, dwo_patch_streams *o_streams,
                     std::string *o_why)
{
    dwo_patch_summary s;
    if (dwo_patch_summarize(patch, len, &s, o_why) != 0) {
        return -1;
    }
    // The streams where the device finds them, read by the device's own stream reader.
    dwo_patch_stream_spec spec[3];
    if (s.format2) {
        dwo_patch2_header h;
        const char *why = nullptr;
        (void)dwo_patch2_header_decode(patch, len, &h, &why);
        dwo_patch2_streams(h, spec);
    } else {
        dwo_bsdiff40_header h;
        (void)dwo_bsdiff40_header_decode(patch, len, &h);
        dwo_bsdiff40_streams(h, len, spec);
    }
    dwo_patch_streams out;
    out.newsize = s.newsize;
    std::vector<uint8_t> *dst[3] = {&out.ctrl, &out.diff, &out.extra};
    static const char *const kNames[3] = {"control", "diff", "extra"};
    for (int i = 0; i < 3; ++i) {
        dwo_patch_stream_reader r;
        bool ok = r.open(spec[i], -1, patch);
        if (ok && spec[i].exact) {
            dst[i]->resize(static_cast<size_t>(spec[i].desc.raw_size));
            ok = r.read(dst[i]->data(), dst[i]->size()) && r.finish();
        } else if (ok) {
            ok = r.read_to_end(dst[i]);
        }
        if (!ok) {
            return fail(o_why, std::string("the ") + kNames[i] + " stream does not decode");
        }
    }
    *o_streams = std::move(out);
    return 0;
}

namespace {

// The patch of `streams` in the mode's format. `bsdiff40`, when not null, is a BSDIFF40 patch of
// the same streams whose bzip2 streams `best` compares with (otherwise they are made here).
int encode(const dwo_patch_streams &streams, dwo_codec_mode mode, unsigned jobs,
           const std::vector<uint8_t> *bsdiff40, std::vector<uint8_t> *o_patch,
           std::string *o_why)
{
    o_patch->clear();
    if (streams.ctrl.size() % 24 != 0 ||
        streams.diff.size() + streams.extra.size() != streams.newsize) {
        return fail(o_why, "the patch's streams do not add up to its new size");
    }
    std::vector<uint8_t> made;
    if (mode == dwo_codec_mode::bsdiff40 ||
        (mode == dwo_codec_mode::best && bsdiff40 == nullptr)) {
        if (bsdiff_write_patch(streams, jobs, &made) != 0) {
            return fail(o_why, "the bzip2 compressor failed");
        }
        if (mode == dwo_codec_mode::bsdiff40) {
            o_patch->swap(made);
            return 0;
        }
        bsdiff40 = &made;
    }
    const std::vector<uint8_t> *raw[3] = {&streams.ctrl, &streams.diff, &streams.extra};
    lzma2_input in[3];
    dwo_patch2_header h;
    h.newsize = streams.newsize;
    for (int i = 0; i < 3; ++i) {
        in[i] = {raw[i]->data(), raw[i]->size(), dwo_lzma2_dict_for(raw[i]->size()),
                 kLzmaProps[i]};
        dwo_patch2_stream &d = h.stream[i];
        d.raw_size = raw[i]->size();
        d.codec = DWO_CODEC_LZMA2;
        d.props = in[i].props;
        d.dict_size = in[i].dict;
    }
    std::vector<uint8_t> packed[3];
    if (lzma2_encode_all(in, 3, kLzmaPiece, jobs, packed) != 0) {
        return fail(o_why, "the LZMA2 encoder failed");
    }
    if (mode == dwo_codec_mode::best) {
        dwo_patch_summary sum;
        if (dwo_patch_summarize(bsdiff40->data(), bsdiff40->size(), &sum, o_why) != 0) {
            return -1;
        }
        // The BSDIFF40 patch's bzip2 stream is kept where it is the smaller.
        size_t bz_at = 32;
        for (int i = 0; i < 3; ++i) {
            const size_t bz_len = static_cast<size_t>(sum.packed[i]);
            if (bz_len <= packed[i].size()) {
                packed[i].assign(bsdiff40->begin() + static_cast<ptrdiff_t>(bz_at),
                                 bsdiff40->begin() + static_cast<ptrdiff_t>(bz_at + bz_len));
                h.stream[i].codec = DWO_CODEC_BZIP2;
                h.stream[i].props = 0;
                h.stream[i].dict_size = 0;
            }
            bz_at += bz_len;
        }
    }
    for (int i = 0; i < 3; ++i) {
        h.stream[i].packed_size = packed[i].size();
    }
    const size_t total =
        DWO_PATCH2_HEADER_SIZE + packed[0].size() + packed[1].size() + packed[2].size();
    if (mode == dwo_codec_mode::best && bsdiff40->size() <= total) {
        *o_patch = *bsdiff40;
        return 0;
    }
    o_patch->resize(DWO_PATCH2_HEADER_SIZE);
    dwo_patch2_header_encode(h, o_patch->data());
    o_patch->reserve(total);
    for (const std::vector<uint8_t> &p : packed) {
        o_patch->insert(o_patch->end(), p.begin(), p.end());
    }
    return 0;
}

}  // namespace

int dwo_patch_generate(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                       unsigned jobs, dwo_bsdiff_progress *progress, dwo_patch_streams *o_streams)
{
    return bsdiff_generate(old, oldsize, newp, newsize, jobs, progress, DWO_BSDIFF_LAYOUT,
                           o_streams);
}

int dwo_patch_encode(const dwo_patch_streams &streams, dwo_codec_mode mode, unsigned jobs,
                     std::vector<uint8_t> *o_patch, std::string *o_why)
{
    int rc;
    try {
        rc = encode(streams, mode, jobs, nullptr, o_patch, o_why);
    } catch (const std::bad_alloc &) {
        rc = fail(o_why, "out of memory");
    }
    if (rc != 0) {
        o_patch->clear();
    }
    return rc;
}

int dwo_patch_make(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                   dwo_codec_mode mode, unsigned jobs, dwo_bsdiff_progress *progress,
                   std::vector<uint8_t> *o_patch, std::string *o_why)
{
    o_patch->clear();
    dwo_patch_streams streams;
    if (dwo_patch_generate(old, oldsize, newp, newsize, jobs, progress, &streams) != 0) {
        return fail(o_why, "cannot make a patch (out of memory?)");
    }
    return dwo_patch_encode(streams, mode, jobs, o_patch, o_why);
}

int dwo_patch_recode(const std::vector<uint8_t> &bsdiff40, dwo_codec_mode mode, unsigned jobs,
                     std::vector<uint8_t> *o_patch, std::string *o_why)
{
    o_patch->clear();
    if (mode == dwo_codec_mode::bsdiff40) {
        *o_patch = bsdiff40;
        return 0;
    }
    dwo_patch_summary sum;
    if (dwo_patch_summarize(bsdiff40.data(), bsdiff40.size(), &sum, o_why) != 0) {
        return -1;
    }
    if (sum.format2) {
        return fail(o_why, "recode expects a BSDIFF40 patch");
    }
    dwo_patch_streams raw;
    if (dwo_patch_unpack(bsdiff40.data(), bsdiff40.size(), &raw, o_why) != 0) {
        return -1;
    }
    int rc;
    try {
        rc = encode(raw, mode, jobs, &bsdiff40, o_patch, o_why);
    } catch (const std::bad_alloc &) {
        rc = fail(o_why, "out of memory");
    }
    if (rc != 0) {
        o_patch->clear();
    }
    return rc;
}

int dwo_features_file_read(const std::string &host_path, std::vector<std::string> *o_names,
                           std::string *o_why)
{
    o_names->clear();
    std::ifstream in(host_path);
    if (!in) {
        if (errno == ENOENT) {
            return 0;
        }
        return fail(o_why, host_path + ": " + strerror(errno));
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#') {
            continue;
        }
        const size_t b = line.find_last_not_of(" \t\r");
        const std::string name = line.substr(a, b - a + 1);
        if (name.find_first_of(" \t") != std::string::npos) {
            return fail(o_why, host_path + ": a line holds more than one name: " + name);
        }
        if (std::find(o_names->begin(), o_names->end(), name) == o_names->end()) {
            o_names->push_back(name);
        }
    }
    if (in.bad()) {
        return fail(o_why, host_path + ": read error");
    }
    return 1;
}
