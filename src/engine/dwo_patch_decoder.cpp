// The table of patch stream codecs, where each format's streams lie, and the stream reader that
// every reader of a patch (the agent's applier, the host tool) decodes them with.
#include "dwo_patch_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

// Finds codecs by code, works out where the three streams of either patch format lie, and decodes
// one stream piece by piece. A layout goes to open(), which starts its codec; read() then gets
// bytes through decode(), which calls refill() whenever the codec has used up its input, and
// finish() checks that nothing is left over. Input comes from memory when a pointer is given,
// otherwise from the descriptor with pread, which leaves the file offset alone.
extern const dwo_patch_codec_ops dwo_patch_codec_bzip2;
extern const dwo_patch_codec_ops dwo_patch_codec_lzma2;

namespace {

// Every codec a DWOPAT02 stream may name.
const dwo_patch_codec_ops *const kCodecs[] = {
    &dwo_patch_codec_bzip2,
    &dwo_patch_codec_lzma2,
};

// Compressed input is read in pieces of this size: the codecs take a few KiB at a time; large
// pieces turn that into few system calls.
constexpr size_t kReadBuffer = 64 * 1024;
// Pieces handed to a codec at a time: what their 32-bit counters take.
constexpr size_t kStepMax = size_t{1} << 30;

}  // namespace

const dwo_patch_codec_ops *dwo_patch_codec_find(uint8_t code)
{
    for (const dwo_patch_codec_ops *c : kCodecs) {
        if (c->code == code) {
            return c;
        }
    }
    return nullptr;
}

void dwo_bsdiff40_streams(const dwo_bsdiff40_header &h, uint64_t file_size,
                          dwo_patch_stream_layout o_streams[3])
{
    // The streams follow the header back to back: with ctrl_len 100 and diff_len 50 they start 0,
    // 100 and 150 bytes after it.
    const uint64_t at[3] = {DWO_BSDIFF40_HEADER_SIZE,
                            DWO_BSDIFF40_HEADER_SIZE + static_cast<uint64_t>(h.ctrl_len),
                            DWO_BSDIFF40_HEADER_SIZE + static_cast<uint64_t>(h.ctrl_len) +
                                static_cast<uint64_t>(h.diff_len)};
    for (int s = 0; s < 3; ++s) {
        dwo_patch_stream_layout &o = o_streams[s];
        o = dwo_patch_stream_layout{};
        o.desc.codec = DWO_CODEC_BZIP2;
        // Each stream may read up to the end of the file, as bzip2 data marks its own end. A start
        // at or past the end gives 0 instead of a difference that wraps.
        o.desc.packed_size = at[s] < file_size ? file_size - at[s] : 0;
        o.at = at[s];
        o.exact = false;
    }
}

void dwo_patch2_streams(const dwo_patch2_header &h, dwo_patch_stream_layout o_streams[3])
{
    uint64_t at = DWO_PATCH2_HEADER_SIZE;
    for (int s = 0; s < 3; ++s) {
        o_streams[s].desc = h.stream[s];
        o_streams[s].at = at;
        o_streams[s].exact = true;
        // Packed sizes of 10 and 20 put the third stream 30 bytes after the header.
        at += h.stream[s].packed_size;
    }
}

dwo_patch_stream_reader::~dwo_patch_stream_reader() { free(buf_); }

bool dwo_patch_stream_reader::open(const dwo_patch_stream_layout &layout, int fd, const uint8_t *mem)
{
    const dwo_patch_codec_ops *codec = dwo_patch_codec_find(layout.desc.codec);
    if (codec == nullptr) {
        why_ = "unknown codec";
        return false;
    }
    fd_ = fd;
    mem_ = mem;
    file_at_ = layout.at;
    packed_left_ = layout.desc.packed_size;
    exact_ = layout.exact;
    // UINT64_MAX stands for no limit and is never counted down, so finish() can only succeed on an
    // exact stream.
    raw_left_ = exact_ ? layout.desc.raw_size : UINT64_MAX;
    if (mem_ == nullptr) {
        buf_ = static_cast<uint8_t *>(malloc(kReadBuffer));
        if (buf_ == nullptr) {
            why_ = "out of memory";
            return false;
        }
    }
    dec_ = codec->open(layout.desc, &code_, &why_);
    return dec_ != nullptr;
}

// Takes more compressed input once the decoder has used what it had. false on a read error.
bool dwo_patch_stream_reader::refill()
{
    // Input is replaced only when all of it is used, because next_in_ may point into buf_, which
    // the next read overwrites.
    if (avail_in_ != 0 || packed_left_ == 0) {
        return true;
    }
    if (mem_ != nullptr) {
        next_in_ = mem_ + file_at_;
        avail_in_ = static_cast<size_t>(std::min<uint64_t>(packed_left_, kStepMax));
        file_at_ += avail_in_;
        packed_left_ -= avail_in_;
        return true;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBuffer, packed_left_));
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd_, buf_ + got, want - got, static_cast<off_t>(file_at_ + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ends before the packed size is reached, which is as much a failure
        // as a read error.
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    // The position moves only after the whole piece has arrived.
    file_at_ += got;
    packed_left_ -= got;
    next_in_ = buf_;
    avail_in_ = got;
    return true;
}

// Returns fewer than n bytes only when the stream has ended, and 0 on each call after that; -1
// means an error, with why_ and code_ telling which.
int64_t dwo_patch_stream_reader::decode(uint8_t *dst, size_t n)
{
    size_t done = 0;
    while (done < n && !ended_) {
        if (!refill()) {
            why_ = "read error";
            return -1;
        }
        // Worked out after the refill, so it is true only when neither the buffer nor the file has
        // anything left for the codec.
        const bool input_done = avail_in_ == 0 && packed_left_ == 0;
        const size_t room = std::min(n - done, kStepMax);
        const dwo_decode_step r = dec_->step(next_in_, avail_in_, input_done, dst + done, room);
        code_ = r.code;
        if (r.status < 0) {
            why_ = r.why;
            return -1;
        }
        next_in_ += r.used_in;
        avail_in_ -= r.used_in;
        done += r.made;
        ended_ = r.status == 1;
        // Without this check a codec that reports success but neither takes nor makes anything
        // would keep the loop running forever.
        if (!ended_ && input_done && r.used_in == 0 && r.made == 0) {
            why_ = "stream ends early";
            return -1;
        }
    }
    return static_cast<int64_t>(done);
}

bool dwo_patch_stream_reader::read(uint8_t *dst, size_t n)
{
    got_ = 0;
    // Tells a stream that had already ended before this call from one that runs out during it; a
    // request for 0 bytes does not count.
    ended_before_ = ended_ && n > 0;
    if (n > raw_left_) {
        why_ = "more data asked for than the header gives";
        return false;
    }
    const int64_t got = decode(dst, n);
    if (got < 0) {
        return false;
    }
    got_ = static_cast<size_t>(got);
    if (got_ < n) {
        why_ = "stream ends early";
        return false;
    }
    // Only a complete read is counted: of 100 raw bytes, a read of 60 leaves 40, and a request for
    // 41 is then refused before decoding.
    if (exact_) {
        raw_left_ -= n;
    }
    return true;
}

bool dwo_patch_stream_reader::finish()
{
    if (raw_left_ != 0) {
        why_ = "fewer bytes used than the header gives";
        return false;
    }
    // One more byte is asked for even though none is expected: the last read may have filled its
    // output before the codec reached the end mark, and this lets it get there.
    uint8_t extra = 0;
    const int64_t got = decode(&extra, 1);
    if (got < 0) {
        return false;
    }
    if (got > 0) {
        why_ = "decodes to more than the header gives";
        return false;
    }
    // Both the bytes already fetched and those still in the file count as left over.
    if (avail_in_ != 0 || packed_left_ != 0) {
        why_ = "compressed bytes after the end of the stream";
        return false;
    }
    return true;
}
