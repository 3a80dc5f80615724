// Fuzz target: deflate streams split into their content and choices, and coded again from them.
//
// Input: a mode byte, then
//   0: a raw deflate stream. Where it splits, the content and description code back to the
//      stream's bytes exactly, and where zlib also decodes the stream, to the same content.
//   1: a content length (2 bytes, little-endian), the content, then a description. Where they
//      code to a stream, zlib decodes it to that content and the stream splits back to the same
//      content and codes again to the same bytes.
// The sizes are bounded (1 MiB of content, 4 MiB of stream); a hostile description (oversized
// tables, a stream that never ends, matches past the content) must be refused within them and
// the time limit of scripts/fuzz.sh.
#include <cstring>
#include <zlib.h>

#include "dwo_fota_deflate_choices.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t kMostRaw = 1u << 20;
constexpr uint64_t kMostStream = 4u << 20;

// zlib's decoding of a raw deflate stream: true with the content when the stream is whole.
bool zlib_inflate(const uint8_t *data, size_t len, fuzz::bytes *o_raw)
{
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        fuzz::fail("zlib does not start");
    }
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = static_cast<uInt>(len);
    uint8_t piece[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        rc = inflate(&zs, Z_NO_FLUSH);
        o_raw->insert(o_raw->end(), piece, piece + (sizeof piece - zs.avail_out));
        if (o_raw->size() > kMostRaw) {
            rc = Z_DATA_ERROR;
        }
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::string why;
    if (data[0] == 0) {
        const uint8_t *s = data + 1;
        const size_t n = size - 1;
        fuzz::bytes raw, ch, again;
        size_t used = 0;
        if (dwo_deflate_split_bytes(s, n, kMostRaw, &raw, &ch, &used, &why) != 0) {
            return 0;
        }
        if (used > n) {
            fuzz::fail("the split used %zu of %zu bytes", used, n);
        }
        if (dwo_deflate_code_bytes(raw.data(), raw.size(), ch.data(), ch.size(), kMostStream,
                                   &again, &why) != 0) {
            fuzz::fail("a split stream does not code again: %s", why.c_str());
        }
        if (again.size() != used || memcmp(again.data(), s, used) != 0) {
            fuzz::fail("a split stream codes to other bytes (%zu of %zu)", again.size(), used);
        }
        fuzz::bytes z;
        if (zlib_inflate(s, n, &z) && z != raw) {
            fuzz::fail("the split content is not zlib's");
        }
        return 0;
    }
    if (data[0] != 1 || size < 3) {
        return 0;
    }
    const size_t raw_len = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
    const uint8_t *raw = data + 3;
    const uint8_t *ch = raw + raw_len;
    const size_t ch_len = size - 3 - raw_len;
    fuzz::bytes stream;
    if (dwo_deflate_code_bytes(raw, raw_len, ch, ch_len, kMostStream, &stream, &why) != 0) {
        return 0;
    }
    fuzz::bytes z;
    if (!zlib_inflate(stream.data(), stream.size(), &z) ||
        z != fuzz::bytes(raw, raw + raw_len)) {
        fuzz::fail("a coded stream does not decode to its content");
    }
    fuzz::bytes raw2, ch2, again;
    size_t used = 0;
    if (dwo_deflate_split_bytes(stream.data(), stream.size(), kMostRaw, &raw2, &ch2, &used,
                                &why) != 0 ||
        used != stream.size() || raw2 != z) {
        fuzz::fail("a coded stream does not split back: %s", why.c_str());
    }
    if (dwo_deflate_code_bytes(raw2.data(), raw2.size(), ch2.data(), ch2.size(), kMostStream,
                               &again, &why) != 0 ||
        again != stream) {
        fuzz::fail("a coded stream's own choices code to other bytes");
    }
    return 0;
}
