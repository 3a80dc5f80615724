// The host's side of the patch formats: reading either format's streams (through the agent's
// stream reader), writing them in a mode's format and codecs (the encoders: BSDIFF40's bzip2 in
// dwo_bsdiff_write.cpp, LZMA2 in patch_encode_lzma2.cpp), recoding a BSDIFF40 patch, and the
// release's capability file.
#include "host/dwo_patch_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "bsdiff_internal.h"
#include "patch_encoders.h"
#include "dwo_fota_applypatch.h"
#include "dwo_fota_features.h"
#include "dwo_patch_decoder.h"
#include "dwo_patch_format.h"

namespace {

// Returns -1 so that callers can write "return fail(...)"; a null o_why drops the reason.
int fail(std::string *o_why, const std::string &why)
{
    if (o_why != nullptr) {
        *o_why = why;
    }
    return -1;
}

// A stream length of a BSDIFF40 header; a negative one, which the agent refuses, as no length
// the file can hold.
uint64_t bsdiff_len(int32_t v)
{
    return v < 0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

}  // namespace

// "bzip2" and "bsdiff40" mean the same mode. For an unknown name *o_mode stays as it was.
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

// Reads the header only; no stream is decompressed, so damaged stream data goes unnoticed until
// dwo_patch_unpack. *o_summary is written only on success.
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
        // The order of the tests matters: c is checked first so that len - 32 - c cannot wrap
        // below zero. With len 100 and c 50, 18 bytes are left, so d = 30 is refused and d = 10
        // leaves 8 for the extra stream.
        if (c > len - 32 || d > len - 32 - c || n < 0) {
            return fail(o_why, "BSDIFF40 header lengths out of range");
        }
        s.newsize = static_cast<uint64_t>(n);
        s.packed[0] = c;
        s.packed[1] = d;
        // This header has no length for the extra stream, which takes all that is left. Nor does
        // it give unpacked sizes, so raw keeps its defaults.
        s.packed[2] = len - 32 - c - d;
        for (uint8_t &codec : s.codec) {
            codec = DWO_CODEC_BZIP2;
        }
    }
    *o_summary = s;
    return 0;
}

// One name when the three streams share a codec, otherwise three names in the order control, diff,
// extra. A codec without a known name shows as "?".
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

// The capabilities an agent needs for this patch: none for BSDIFF40; otherwise the format's own
// first, then that of each codec, listed once. A codec that is unknown or has no feature adds
// nothing.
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
    dwo_patch_stream_layout layout[3];
    // The summary above has already decoded this same header with success, so the results of the
    // second decode are ignored.
    if (s.format2) {
        dwo_patch2_header h;
        const char *why = nullptr;
        (void)dwo_patch2_header_decode(patch, len, &h, &why);
        dwo_patch2_streams(h, layout);
    } else {
        dwo_bsdiff40_header h;
        (void)dwo_bsdiff40_header_decode(patch, len, &h);
        dwo_bsdiff40_streams(h, len, layout);
    }
    // Collected in a local and moved out only when all three streams decode, so a failure leaves
    // *o_streams untouched.
    dwo_patch_streams out;
    out.newsize = s.newsize;
    std::vector<uint8_t> *dst[3] = {&out.ctrl, &out.diff, &out.extra};
    static const char *const kNames[3] = {"control", "diff", "extra"};
    for (int i = 0; i < 3; ++i) {
        dwo_patch_stream_reader r;
        bool ok = r.open(layout[i], -1, patch);
        // With an exact layout the unpacked size is known beforehand: the buffer is sized once,
        // and both the full read and finish() must succeed. Otherwise the stream is read until it
        // ends.
        if (ok && layout[i].exact) {
            dst[i]->resize(static_cast<size_t>(layout[i].desc.raw_size));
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
    // A control entry is three 8-byte numbers, hence 24. Each byte of the new file comes from
    // either the diff or the extra stream, so 900 and 100 bytes must go with a new size of 1000.
    if (streams.ctrl.size() % 24 != 0 ||
        streams.diff.size() + streams.extra.size() != streams.newsize) {
        return fail(o_why, "the patch's streams do not add up to its new size");
    }
    std::vector<uint8_t> made;
    // xz mode skips this step, and so does best when the caller brought a BSDIFF40 patch.
    if (mode == dwo_codec_mode::bsdiff40 ||
        (mode == dwo_codec_mode::best && bsdiff40 == nullptr)) {
        if (bsdiff_write_patch(streams, jobs, &made) != 0) {
            return fail(o_why, "the bzip2 compressor failed");
        }
        if (mode == dwo_codec_mode::bsdiff40) {
            o_patch->swap(made);
            return 0;
        }
        // From here on the pointer is set whenever the mode is best; made lives until the function
        // returns.
        bsdiff40 = &made;
    }
    const std::vector<uint8_t> *raw[3] = {&streams.ctrl, &streams.diff, &streams.extra};
    dwo_patch2_header h;
    h.newsize = streams.newsize;
    std::vector<uint8_t> packed[3];
    // The encoder has to fill h.stream completely: the code below changes only packed_size and,
    // for a stream that goes back to bzip2, its codec, props and dict_size.
    if (patch_encode_lzma2(raw, jobs, packed, h.stream) != 0) {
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
            // A tie goes to bzip2. With bzip2 sizes 40, 500 and 200 against 60, 450 and 200, the
            // control and extra streams stay bzip2 and the diff stream is LZMA2.
            if (bz_len <= packed[i].size()) {
                packed[i].assign(bsdiff40->begin() + static_cast<ptrdiff_t>(bz_at),
                                 bsdiff40->begin() + static_cast<ptrdiff_t>(bz_at + bz_len));
                h.stream[i].codec = DWO_CODEC_BZIP2;
                h.stream[i].props = 0;
                h.stream[i].dict_size = 0;
            }
            // Moves on whether or not the stream was taken, as the offset is that in the BSDIFF40
            // patch: 32, 72 and 572 in the example above.
            bz_at += bz_len;
        }
    }
    // Set only now, because the choice above may have replaced the packed bytes.
    for (int i = 0; i < 3; ++i) {
        h.stream[i].packed_size = packed[i].size();
    }
    const size_t total =
        DWO_PATCH2_HEADER_SIZE + packed[0].size() + packed[1].size() + packed[2].size();
    // The choice by stream ignores the header, so the whole patches are compared as well. In the
    // example BSDIFF40 takes 772 bytes and the mixed streams 690, so the new format wins only if
    // its header is below 82 bytes. A tie keeps BSDIFF40, which needs no capability.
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

// Passes no BSDIFF40 patch, so best mode compresses the bzip2 streams itself. Running out of
// memory becomes an ordinary failure, and *o_patch is empty after any failure.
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

// Changes the compression without needing the old or new file: the streams are unpacked and
// encoded again. o_patch must not be the input vector, since it is cleared first.
int dwo_patch_recode(const std::vector<uint8_t> &bsdiff40, dwo_codec_mode mode, unsigned jobs,
                     std::vector<uint8_t> *o_patch, std::string *o_why)
{
    o_patch->clear();
    // The input is copied as it is in this mode, without a look at its header.
    if (mode == dwo_codec_mode::bsdiff40) {
        *o_patch = bsdiff40;
        return 0;
    }
    dwo_patch_summary sum;
    if (dwo_patch_summarize(bsdiff40.data(), bsdiff40.size(), &sum, o_why) != 0) {
        return -1;
    }
    // dwo_patch_unpack would take either format, but encode() reads the given patch's bzip2
    // streams from offset 32, which holds for BSDIFF40 only.
    if (sum.format2) {
        return fail(o_why, "recode expects a BSDIFF40 patch");
    }
    dwo_patch_streams raw;
    if (dwo_patch_unpack(bsdiff40.data(), bsdiff40.size(), &raw, o_why) != 0) {
        return -1;
    }
    int rc;
    try {
        // Handing over the input lets best mode reuse its bzip2 streams instead of compressing
        // them again.
        rc = encode(raw, mode, jobs, &bsdiff40, o_patch, o_why);
    } catch (const std::bad_alloc &) {
        rc = fail(o_why, "out of memory");
    }
    if (rc != 0) {
        o_patch->clear();
    }
    return rc;
}

// Returns 1 when the file was read, 0 when it does not exist and -1 on failure. After -1 *o_names
// may hold the names read so far.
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
        // A # starts a comment only as the first character after blanks; "name # note" is refused
        // below as more than one name. Trimming \r accepts files with CRLF line ends.
        if (a == std::string::npos || line[a] == '#') {
            continue;
        }
        const size_t b = line.find_last_not_of(" \t\r");
        const std::string name = line.substr(a, b - a + 1);
        if (name.find_first_of(" \t") != std::string::npos) {
            return fail(o_why, host_path + ": a line holds more than one name: " + name);
        }
        // Repeated names are kept once, at their first place.
        if (std::find(o_names->begin(), o_names->end(), name) == o_names->end()) {
            o_names->push_back(name);
        }
    }
    // getline() also stops at the normal end of the file; bad() tells a real read error from that.
    if (in.bad()) {
        return fail(o_why, host_path + ": read error");
    }
    return 1;
}
