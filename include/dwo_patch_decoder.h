// How the three streams of a binary patch are read, on the device and on the host alike: one
// decoder interface that every codec implements in its own file (src/engine/dwo_patch_codec_*.cpp),
// the table of those codecs, and one stream reader on top that knows nothing of the codec.
//
// Both patch formats are three streams (control, diff, extra) described the same way: a BSDIFF40
// patch is three bzip2 streams (dwo_bsdiff40_streams), a DWOPAT02 patch three streams with the
// codecs its header names (dwo_patch2_streams). Whoever reads a patch asks one of those two for
// the streams and reads them through dwo_patch_stream_reader.
//
// Adding a codec: a file with its decoder and its dwo_patch_codec_ops, an entry in the table of
// src/engine/dwo_patch_decoder.cpp, and its capability (dwo_fota_features.h and the agent's table
// in dwo_patch_format.cpp) where an agent must say it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dwo_patch_format.h"

// The outcome of one decoding step.
struct dwo_decode_step {
    size_t used_in = 0;         // compressed bytes taken
    size_t made = 0;            // decoded bytes written
    int status = 0;             // 0: more to come; 1: the codec's end of stream; -1: an error
    const char *why = nullptr;  // the error, a static text
    int code = 0;               // the codec library's own result code
};

// One codec's decoder of one stream.
class dwo_stream_decoder {
public:
    virtual ~dwo_stream_decoder() = default;
    // Decodes from in[0, avail_in) into out[0, room); room and avail_in below 2^30. input_done:
    // no compressed byte follows (avail_in is then 0), so a decoder that needs more input has
    // met a stream that ends early.
    virtual dwo_decode_step step(const uint8_t *in, size_t avail_in, bool input_done,
                                 uint8_t *out, size_t room) = 0;
};

// One codec of the patch streams.
struct dwo_patch_codec_ops {
    uint8_t code;         // its byte in a DWOPAT02 stream descriptor (dwo_patch_codec)
    const char *name;     // as the tools show it ("bzip2", "xz")
    const char *feature;  // the capability an agent needs to read it in a DWOPAT02 patch, beyond
                          // DWO_FEATURE_PATCH2; null when none
    // The descriptor's codec fields (props, dict_size) checked: null when they are valid, else a
    // short reason (a static text).
    const char *(*check)(const dwo_patch2_stream &d);
    // A decoder for a stream with this descriptor (checked already), or null with the library's
    // code and a short reason.
    std::unique_ptr<dwo_stream_decoder> (*open)(const dwo_patch2_stream &d, int *o_code,
                                                const char **o_why);
};

// The codec of a descriptor's code byte, or null for an unknown code.
const dwo_patch_codec_ops *dwo_patch_codec_find(uint8_t code);

// Where one stream lies in a patch and how it is read.
struct dwo_patch_stream_layout {
    dwo_patch2_stream desc;  // codec and its parameters; packed_size: the compressed bytes the
                             // reader may take; raw_size: the decoded length (exact only)
    uint64_t at = 0;         // its first compressed byte in the patch
    bool exact = false;      // it must decode to exactly raw_size bytes and end exactly at its
                             // last compressed byte (DWOPAT02); otherwise it ends where its
                             // codec's end of stream is, and no length is promised (BSDIFF40)
};

// The streams of a BSDIFF40 patch of file_size bytes, from its decoded header: three bzip2
// streams at 32, 32 + ctrl_len and 32 + ctrl_len + diff_len (lengths 0 or more), each read from
// its start to its own end of stream, the rest of the file open to it.
void dwo_bsdiff40_streams(const dwo_bsdiff40_header &h, uint64_t file_size,
                          dwo_patch_stream_layout o_streams[3]);

// The streams of a decoded DWOPAT02 header: back to back after the header, each exact.
void dwo_patch2_streams(const dwo_patch2_header &h, dwo_patch_stream_layout o_streams[3]);

// Reads one stream through its codec's decoder, from a descriptor (pread, in pieces of a fixed
// buffer) or from memory holding the whole patch.
class dwo_patch_stream_reader {
public:
    dwo_patch_stream_reader() = default;
    dwo_patch_stream_reader(const dwo_patch_stream_reader &) = delete;
    dwo_patch_stream_reader &operator=(const dwo_patch_stream_reader &) = delete;
    ~dwo_patch_stream_reader();

    // Starts the stream's decoder, reading from fd (mem null) or from mem (the whole patch).
    // false with why() and code() set.
    bool open(const dwo_patch_stream_layout &layout, int fd, const uint8_t *mem);
    // Reads exactly n bytes into dst. false with why() set, got() the bytes decoded by this call
    // before its end of stream, code() the codec's code, ended_before() when the stream had
    // ended before this call.
    bool read(uint8_t *dst, size_t n);
    // Reads the rest of a stream to its end of stream into *out (appended; on the host). false
    // with why() set.
    template <typename Bytes>
    bool read_to_end(Bytes *out);
    // After the last read of an exact stream: it delivered all it promised, then its end of
    // stream, exactly at its last compressed byte. false with why() set.
    bool finish();

    const char *why() const { return why_; }
    int code() const { return code_; }
    size_t got() const { return got_; }
    bool ended_before() const { return ended_before_; }
    // The decoded bytes the stream still promises (exact streams).
    uint64_t raw_left() const { return raw_left_; }

private:
    bool refill();
    // Decodes up to n bytes into dst: the count, less than n only at the codec's end of stream;
    // -1 on an error (why_, code_ set).
    int64_t decode(uint8_t *dst, size_t n);

    std::unique_ptr<dwo_stream_decoder> dec_;
    int fd_ = -1;
    const uint8_t *mem_ = nullptr;
    uint8_t *buf_ = nullptr;  // the read buffer of the descriptor form
    uint64_t file_at_ = 0;
    uint64_t packed_left_ = 0;
    uint64_t raw_left_ = 0;
    bool exact_ = false;
    const uint8_t *next_in_ = nullptr;
    size_t avail_in_ = 0;
    bool ended_ = false;
    bool ended_before_ = false;
    const char *why_ = nullptr;
    int code_ = 0;
    size_t got_ = 0;
};

template <typename Bytes>
bool dwo_patch_stream_reader::read_to_end(Bytes *out)
{
    while (!ended_) {
        const size_t used = out->size();
        out->resize(used + (used / 2 > (size_t{1} << 20) ? used / 2 : size_t{1} << 20));
        const int64_t n = decode(out->data() + used, out->size() - used);
        if (n < 0) {
            out->resize(used);
            return false;
        }
        out->resize(used + static_cast<size_t>(n));
    }
    return true;
}
