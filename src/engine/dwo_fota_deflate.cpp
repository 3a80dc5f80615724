// Deflate records: the record's description, the streaming decompression of the old file and
// the exact rebuild of the new one (dwo_fota_deflate.h).
#include "dwo_fota_deflate.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "qel_common.h"

namespace {

// Read size for the old file and the new content. In dwo_deflate_rebuild_fd a read shorter than
// this marks the end of the content.
constexpr size_t kChunk = 64 * 1024;
// Size of the stack buffer one deflate() call fills. It is also the headroom added to the output
// reserve in dwo_deflate_rebuild_fd.
constexpr size_t kOutPiece = 16 * 1024;

// Reads a little-endian number by going from the highest byte down: the bytes 01 02 followed by
// six zeros give 0x0201 = 513. Eight bytes must be readable at p.
uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Appends the low byte first, so 0x01020304 goes out as 04 03 02 01.
void add32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The counterpart of get64: what this appends, get64 reads back to the same value.
void add64(std::vector<uint8_t> *out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Sets the reason, replacing one already there, and gives -1 so that callers can return it in one
// statement.
int fail(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

// The trailer the content gives: gzip CRC-32 and size (mod 2^32), zlib Adler-32 big-endian.
void make_trailer(uint8_t wrapper, uint32_t check, uint64_t raw_size, uint8_t out[8])
{
    // All eight bytes are set, so a zlib trailer ends in four zeros. dwo_deflate_encoder_feed
    // compares eight bytes for both wrappers and relies on that.
    memset(out, 0, 8);
    if (wrapper == DWO_DEFLATE_GZIP) {
        for (int i = 0; i < 4; ++i) {
            out[i] = static_cast<uint8_t>(check >> (8 * i));
            // The cast keeps the low byte of each shift, and four shifts cover the low 32 bits,
            // which is what takes the size mod 2^32.
            out[4 + i] = static_cast<uint8_t>(raw_size >> (8 * i));
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            // The highest byte goes first: 0x11223344 gives 11 22 33 44.
            out[i] = static_cast<uint8_t>(check >> (8 * (3 - i)));
        }
    }
}

size_t trailer_length(uint8_t wrapper)
{
    return wrapper == DWO_DEFLATE_GZIP ? 8 : 4;
}

// Runs deflate with `flush` over what zs holds, appending everything it gives to *out. For
// Z_NO_FLUSH until the input is taken, for Z_BLOCK until the block is out, for Z_FINISH until
// the stream ends. -1 when zlib fails, -2 as soon as *out would hold more than `most` bytes.
int run_deflate(z_stream *zs, int flush, size_t most, std::vector<uint8_t> *out)
{
    uint8_t piece[kOutPiece];
    for (;;) {
        // A fresh piece for each call: avail_out afterwards tells how much deflate gave and
        // whether it had room to spare.
        zs->next_out = piece;
        zs->avail_out = sizeof piece;
        const int rc = deflate(zs, flush);
        // Z_BUF_ERROR means that no progress was possible, as when the previous call filled the
        // piece exactly and nothing was left to give. It ends the loop below and is no failure.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            return -1;
        }
        // The inner min keeps the subtraction from wrapping when *out is already past `most`. With
        // most 100 and 90 bytes held, a piece of 16 exceeds the 10 left and gives -2. The test
        // comes before the insert, so *out is not grown past the limit.
        if (sizeof piece - zs->avail_out > most - std::min(most, out->size())) {
            return -2;
        }
        out->insert(out->end(), piece, piece + (sizeof piece - zs->avail_out));
        // With Z_FINISH, leftover room in the piece does not prove the end, Z_STREAM_END does, so
        // the call is repeated until that comes.
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) {
                return 0;
            }
            continue;
        }
        // Room left in the piece means deflate has nothing more to hand out for this flush. A full
        // piece may hide pending output, so the loop goes round again.
        if (zs->avail_out != 0 && zs->avail_in == 0) {
            return 0;
        }
    }
}

}  // namespace

// Gives the length of the gzip or zlib header at `data`, or 0 when there is no whole, acceptable
// one. *o_wrapper is set in either case: the two gzip magic bytes settle on gzip even when the
// rest is refused, and everything else is reported as zlib. A caller must therefore test the
// result before using the wrapper.
size_t dwo_deflate_header_length(const uint8_t *data, size_t len, uint8_t *o_wrapper)
{
    if (len >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        *o_wrapper = DWO_DEFLATE_GZIP;
        // The fixed part of a gzip header is ten bytes. The method must be 8 (deflate) and the
        // three reserved flag bits zero, since a reserved bit could announce a field this parser
        // does not know how to step over.
        if (len < 10 || data[2] != 8 || (data[3] & 0xE0) != 0) {
            return 0;
        }
        const uint8_t flags = data[3];
        size_t p = 10;
        // The optional fields must end within this limit, so a header longer than the maximum is
        // refused even where the data goes on. Each step of p below is first checked against lim -
        // p.
        const size_t lim = len < DWO_DEFLATE_MAX_HEADER ? len : DWO_DEFLATE_MAX_HEADER;
        if (flags & 4) {
            if (lim - p < 2) {
                return 0;
            }
            // The extra field has a little-endian length in front: 06 00 at offset 10 moves p to
            // 12 and then to 18.
            const size_t xlen = data[p] | (static_cast<size_t>(data[p + 1]) << 8);
            p += 2;
            if (lim - p < xlen) {
                return 0;
            }
            p += xlen;
        }
        // The file name (8) and the comment (16), in the order gzip stores them. Each is ended by
        // a zero byte, so an empty one still takes one byte.
        for (const uint8_t text_flag : {uint8_t{8}, uint8_t{16}}) {
            if (flags & text_flag) {
                const void *nul = memchr(data + p, 0, lim - p);
                if (nul == nullptr) {
                    return 0;
                }
                p = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) + 1;
            }
        }
        // The two bytes of the header's own CRC are counted into the length. Their value is not
        // compared with anything here.
        if (flags & 2) {
            if (lim - p < 2) {
                return 0;
            }
            p += 2;
        }
        return p;
    }
    *o_wrapper = DWO_DEFLATE_ZLIB;
    // CM 8, a window of at most 32 KiB, the check bits right, no preset dictionary.
    if (len >= 2 && (data[0] & 0x0F) == 8 && (data[0] >> 4) <= 7 &&
        ((static_cast<unsigned>(data[0]) << 8) | data[1]) % 31 == 0 && (data[1] & 0x20) == 0) {
        // For example 78 9C: the low nibble is 8, the high nibble 7 means a 32 KiB window, 0x789C
        // = 30876 = 31 * 996, and bit 0x20 of 9C is clear.
        return 2;
    }
    return 0;
}

// Parses into a local description and sets *o_desc and *o_patch_at after the last check, so a
// refused record leaves both untouched. The checks build on each other: a length is tested before
// the bytes it covers are read.
int dwo_deflate_desc_decode(const uint8_t *data, size_t len, dwo_deflate_desc *o_desc,
                            size_t *o_patch_at, std::string *o_why)
{
    // The length is tested first: every read at a fixed offset below relies on it.
    if (len < DWO_DEFLATE_FIXED_SIZE || memcmp(data, DWO_DEFLATE_MAGIC, 8) != 0) {
        return fail(o_why, "not a deflate record's data");
    }
    dwo_deflate_desc d;
    d.wrapper = data[8];
    d.level = data[9];
    d.mem_level = data[10];
    d.strategy = data[11];
    d.window_bits = data[12];
    // These are the ranges deflateInit2 takes for a raw stream in dwo_deflate_encoder_begin. The
    // three spare bytes must be zero, as dwo_deflate_desc_encode writes them.
    if ((d.wrapper != DWO_DEFLATE_GZIP && d.wrapper != DWO_DEFLATE_ZLIB) || d.level > 9 ||
        d.mem_level < 1 || d.mem_level > 9 || d.strategy > Z_FIXED || d.window_bits < 9 ||
        d.window_bits > 15 || data[13] != 0 || data[14] != 0 || data[15] != 0) {
        return fail(o_why, "deflate parameters out of range");
    }
    const uint32_t header_len = le32_get(data + 16);
    const uint32_t ends = le32_get(data + 20);
    d.old_raw_size = get64(data + 24);
    d.new_raw_size = get64(data + 32);
    d.new_size = get64(data + 40);
    memcpy(d.new_sha.bytes, data + 48, DWO_SHA256_LEN);
    memcpy(d.trailer, data + 80, 8);
    // Files and contents below 2 GiB, as every file a record carries.
    if (d.old_raw_size >= DWO_DEFLATE_MAX_SIZE || d.new_raw_size >= DWO_DEFLATE_MAX_SIZE ||
        d.new_size >= DWO_DEFLATE_MAX_SIZE) {
        return fail(o_why, "a size of 2 GiB or more");
    }
    // The subtraction cannot wrap, because len was found to be at least DWO_DEFLATE_FIXED_SIZE
    // above.
    if (header_len == 0 || header_len > DWO_DEFLATE_MAX_HEADER ||
        header_len > len - DWO_DEFLATE_FIXED_SIZE) {
        return fail(o_why, "deflate header length out of range");
    }
    const uint8_t *header = data + DWO_DEFLATE_FIXED_SIZE;
    uint8_t kind = 0;
    // The parsed length must equal the stored one, so neither a cut header nor one with bytes
    // after it gets through. The header must also be of the wrapper that the description names.
    if (dwo_deflate_header_length(header, header_len, &kind) != header_len || kind != d.wrapper) {
        return fail(o_why, "the stored header is not a whole " +
                               std::string(d.wrapper == DWO_DEFLATE_GZIP ? "gzip" : "zlib") +
                               " header");
    }
    // The high nibble plus 8 is the window's exponent: a first byte 0x48 declares 12 bits, so
    // window_bits 13 is refused because a decoder could be given distances beyond its window.
    if (d.wrapper == DWO_DEFLATE_ZLIB && (header[0] >> 4) + 8 < d.window_bits) {
        return fail(o_why, "the window is larger than the zlib header allows");
    }
    // Each block holds at least one byte of content; the last one ends at the content's end.
    if (ends > DWO_DEFLATE_MAX_BLOCKS || ends > d.new_raw_size) {
        return fail(o_why, "more block ends than the content allows");
    }
    const size_t at = DWO_DEFLATE_FIXED_SIZE + header_len;
    // Widened to 64 bits before the multiplication so that the product cannot overflow. `at` is at
    // most len by the header check, so len - at does not wrap.
    if (static_cast<uint64_t>(ends) * 8 > len - at) {
        return fail(o_why, "the block ends run past the end of the record's data");
    }
    // The smallest file the description can give: header, an empty final block, trailer.
    if (d.new_size < header_len + 2 + trailer_length(d.wrapper)) {
        // An empty final block with the fixed codes takes 3 + 7 = 10 bits, hence two bytes. With a
        // ten-byte gzip header the least size is 10 + 2 + 8 = 20.
        return fail(o_why, "the rebuilt file is smaller than its header and trailer");
    }
    // The unused half must be zero because the rebuild compares all eight bytes with the output of
    // make_trailer.
    if (d.wrapper == DWO_DEFLATE_ZLIB &&
        (d.trailer[4] | d.trailer[5] | d.trailer[6] | d.trailer[7]) != 0) {
        return fail(o_why, "a zlib trailer has four bytes");
    }
    d.header.assign(header, header + header_len);
    // `ends` has been held against the data's length by now, so a false count cannot ask for a
    // huge reserve.
    d.block_ends.reserve(ends);
    uint64_t prev = 0;
    // Offsets must rise strictly from above 0 and stay below the content's size. With new_raw_size
    // 100, the ends 40 and 70 pass, while 40, 40 or a final 100 are refused.
    // dwo_deflate_encoder_feed depends on this when it subtracts `fed` from the next end.
    for (uint32_t i = 0; i < ends; ++i) {
        const uint64_t off = get64(data + at + 8 * static_cast<size_t>(i));
        if (off <= prev || off >= d.new_raw_size) {
            return fail(o_why, "the block ends do not rise within the content");
        }
        d.block_ends.push_back(off);
        prev = off;
    }
    *o_patch_at = at + 8 * static_cast<size_t>(ends);
    *o_desc = std::move(d);
    return 0;
}

// Reads just the three sizes from the fixed part, for use before the whole record is at hand. The
// outputs are written even when the result is false, so they mean something only after true.
bool dwo_deflate_sizes(const uint8_t fixed[DWO_DEFLATE_FIXED_SIZE], uint64_t *o_old_raw,
                       uint64_t *o_new_raw, uint64_t *o_new_size)
{
    *o_old_raw = get64(fixed + 24);
    *o_new_raw = get64(fixed + 32);
    *o_new_size = get64(fixed + 40);
    return memcmp(fixed, DWO_DEFLATE_MAGIC, 8) == 0 && *o_old_raw < DWO_DEFLATE_MAX_SIZE &&
           *o_new_raw < DWO_DEFLATE_MAX_SIZE && *o_new_size < DWO_DEFLATE_MAX_SIZE;
}

// Appends the layout that dwo_deflate_desc_decode reads by offset, so the two must change
// together: magic at 0, parameters at 8, header length and end count at 16 and 20, sizes from 24,
// SHA-256 at 48, trailer at 80, then the header and the block ends. Nothing is validated here.
void dwo_deflate_desc_encode(const dwo_deflate_desc &d, std::vector<uint8_t> *out)
{
    const char *magic = DWO_DEFLATE_MAGIC;
    out->insert(out->end(), magic, magic + 8);
    out->push_back(d.wrapper);
    out->push_back(d.level);
    out->push_back(d.mem_level);
    out->push_back(d.strategy);
    out->push_back(d.window_bits);
    // The three zero bytes fill the parameters up to offset 16, and decode insists on them.
    out->insert(out->end(), 3, 0);
    add32(out, static_cast<uint32_t>(d.header.size()));
    add32(out, static_cast<uint32_t>(d.block_ends.size()));
    add64(out, d.old_raw_size);
    add64(out, d.new_raw_size);
    add64(out, d.new_size);
    out->insert(out->end(), d.new_sha.bytes, d.new_sha.bytes + DWO_SHA256_LEN);
    out->insert(out->end(), d.trailer, d.trailer + 8);
    out->insert(out->end(), d.header.begin(), d.header.end());
    for (uint64_t off : d.block_ends) {
        add64(out, off);
    }
}

// Builds a text such as "gzip, zlib level 6, memory 8, window 15, strategy default, 2 block ends".
// The part about block ends is left out when there are none.
std::string dwo_deflate_desc_label(const dwo_deflate_desc &d)
{
    // Indexed by zlib's strategy values, Z_DEFAULT_STRATEGY (0) to Z_FIXED (4). The test where it
    // is used keeps a larger value from reading past the table.
    static const char *const kStrategy[] = {"default", "filtered", "huffman-only", "rle", "fixed"};
    std::string t = d.wrapper == DWO_DEFLATE_GZIP ? "gzip" : "zlib";
    t += ", zlib level " + std::to_string(d.level) + ", memory " + std::to_string(d.mem_level) +
         ", window " + std::to_string(d.window_bits) + ", strategy " +
         (d.strategy <= Z_FIXED ? kStrategy[d.strategy] : "?");
    if (!d.block_ends.empty()) {
        t += ", " + std::to_string(d.block_ends.size()) + " block end" +
             (d.block_ends.size() == 1 ? "" : "s");
    }
    return t;
}

// Starts a rebuild. The reset drops whatever *e held, so an encoder still open must go through
// dwo_deflate_encoder_end first. Once open, *e must stay where it is: zlib's internal state points
// back to the z_stream inside it.
int dwo_deflate_encoder_begin(dwo_deflate_encoder *e, const dwo_deflate_desc &d,
                              std::string *o_why)
{
    *e = dwo_deflate_encoder{};
    e->desc = d;
    // The start value of the check, 0 for CRC-32 and 1 for Adler-32.
    e->check = d.wrapper == DWO_DEFLATE_GZIP ? crc32(0L, Z_NULL, 0) : adler32(0L, Z_NULL, 0);
    // Negative window bits ask zlib for a raw stream without header or trailer. Both are added by
    // dwo_deflate_encoder_feed, the header from the record and the trailer from the content.
    if (deflateInit2(&e->zs, d.level, Z_DEFLATED, -static_cast<int>(d.window_bits), d.mem_level,
                     d.strategy) != Z_OK) {
        return fail(o_why, "the deflate encoder cannot start (out of memory?)");
    }
    // Set after deflateInit2 succeeded, so that dwo_deflate_encoder_end does not call deflateEnd
    // on a stream that was never set up.
    e->open = true;
    dwo_sha256_init(&e->sha);
    return 0;
}

// May be called more than once: `open` is cleared by the first call and later ones do nothing.
void dwo_deflate_encoder_end(dwo_deflate_encoder *e)
{
    if (e->open) {
        deflateEnd(&e->zs);
        e->open = false;
    }
}

// Takes the next `len` bytes of content and appends what they give to *out, with the file header
// before the first output and the trailer after the last. The content is cut at the record's block
// ends, whatever the sizes of the calls. Exactly the last call passes `last`, possibly with no
// bytes. After a failure *out may hold part of the file and the encoder should just be ended.
int dwo_deflate_encoder_feed(dwo_deflate_encoder *e, const uint8_t *data, size_t len, bool last,
                             std::vector<uint8_t> *out, std::string *o_why)
{
    const dwo_deflate_desc &d = e->desc;
    if (!e->open || e->finished) {
        return fail(o_why, "the rebuild is not running");
    }
    // The bytes made by this call start here. Just these are counted and hashed, so a caller may
    // keep earlier output in *out.
    const size_t out_start = out->size();
    // `written` rises at the end of a successful call, and a decoded header is never empty, so the
    // header goes out once.
    if (e->written == 0) {
        out->insert(out->end(), d.header.begin(), d.header.end());
    }
    // `fed` never passes new_raw_size, because this test comes before any of the bytes are taken.
    if (len > d.new_raw_size - e->fed) {
        return fail(o_why, "more content than the record describes");
    }
    // The second condition covers a last call without bytes, after the content was already
    // complete or when it is empty: the stream must still be closed with Z_FINISH. That round
    // leaves through the break.
    while (len > 0 || (last && e->fed == d.new_raw_size)) {
        const uint64_t limit =
            e->next_end < d.block_ends.size() ? d.block_ends[e->next_end] : d.new_raw_size;
        // Takes up to the next cut. With one block end at 100 and 250 bytes of content in a single
        // call, the first round takes 100 with Z_BLOCK and the second 150 with Z_FINISH.
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(len), limit - e->fed));
        const bool at_end = e->fed + take == limit;
        int flush = Z_NO_FLUSH;
        if (at_end && e->next_end < d.block_ends.size()) {
            // Z_BLOCK closes the block at this exact content offset without padding the output to
            // a byte, so the next block follows bit by bit.
            flush = Z_BLOCK;
        } else if (at_end && last && take == len) {
            // When the content is complete but the caller has not said `last`, the flush stays
            // Z_NO_FLUSH and a later empty call finishes the stream.
            flush = Z_FINISH;
        }
        // zlib declares next_in without const by default, though deflate does not write through
        // it.
        e->zs.next_in = const_cast<Bytef *>(data);
        e->zs.avail_in = static_cast<uInt>(take);
        // What the file may still take, the trailer left out.
        const uint64_t left = d.new_size - std::min<uint64_t>(d.new_size, e->written);
        // run_deflate compares with the whole size of *out, so the room left is added to where
        // this call began. The cap at SIZE_MAX / 2 holds the 64-bit value within size_t on a
        // 32-bit target.
        const size_t most = out_start + static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX / 2));
        if (const int rc = run_deflate(&e->zs, flush, most, out); rc != 0) {
            return fail(o_why, rc == -2 ? "the rebuilt file grows past the record's size"
                                        : "the deflate encoder failed");
        }
        // zlib's crc32 and adler32 return their start value for a null pointer, so an empty last
        // call with null data would wipe out the check gathered so far.
        if (take > 0) {
            e->check = d.wrapper == DWO_DEFLATE_GZIP
                           ? static_cast<uint32_t>(crc32(e->check, data, static_cast<uInt>(take)))
                           : static_cast<uint32_t>(adler32(e->check, data, static_cast<uInt>(take)));
        }
        e->fed += take;
        data += take;
        len -= take;
        // Moves on to the next cut once the block is out. The limit of the next round then lies
        // beyond `fed` again.
        if (flush == Z_BLOCK) {
            ++e->next_end;
        }
        if (e->written + (out->size() - out_start) > d.new_size) {
            return fail(o_why, "the rebuilt file grows past the record's size");
        }
        if (flush == Z_FINISH) {
            e->finished = true;
            break;
        }
    }
    // The loop can run out of bytes before the end: 200 bytes in all for a record of 250 stop
    // here.
    if (last && !e->finished) {
        return fail(o_why, "less content than the record describes");
    }
    if (e->finished) {
        uint8_t trailer[8];
        make_trailer(d.wrapper, e->check, d.new_raw_size, trailer);
        // Compares the check and size of the content itself with the record before the trailer is
        // appended. The zero padding makes eight bytes right for zlib too.
        if (memcmp(trailer, d.trailer, 8) != 0) {
            return fail(o_why, "the content does not give the record's trailer");
        }
        out->insert(out->end(), trailer, trailer + trailer_length(d.wrapper));
    }
    const size_t made = out->size() - out_start;
    if (e->written + made > d.new_size) {
        return fail(o_why, "the rebuilt file grows past the record's size");
    }
    // Header, stream and trailer pass through here in file order, so the digest covers the whole
    // rebuilt file.
    dwo_sha256_update(&e->sha, out->data() + out_start, made);
    e->written += made;
    if (e->finished) {
        dwo_digest got{};
        dwo_sha256_final(&e->sha, &got);
        // The final word on the rebuild: even content with the right trailer fails here if this
        // zlib coded it to other bytes than the record expects.
        if (e->written != d.new_size || !(got == d.new_sha)) {
            return fail(o_why, "the rebuilt file is not the record's (size " +
                                   std::to_string(e->written) + " of " +
                                   std::to_string(d.new_size) + ", or its SHA-256 differs)");
        }
    }
    return 0;
}

// Rebuilds the file with one feed that is both first and last. *o_file is empty after any failure,
// so a partial file is not handed out.
int dwo_deflate_rebuild_bytes(const dwo_deflate_desc &d, const uint8_t *raw, size_t len,
                              std::vector<uint8_t> *o_file, std::string *o_why)
{
    o_file->clear();
    dwo_deflate_encoder e;
    if (dwo_deflate_encoder_begin(&e, d, o_why) != 0) {
        return -1;
    }
    const int rc = dwo_deflate_encoder_feed(&e, raw, len, true, o_file, o_why);
    // Ended before rc is looked at, so zlib's memory is released on success and on failure alike.
    dwo_deflate_encoder_end(&e);
    if (rc != 0) {
        o_file->clear();
    }
    return rc;
}

// Decompresses exactly one stream from in_fd, with nothing after it and exactly expect_raw bytes
// of content. Content is written as it comes, so after -1 out_fd may hold a part of it, and the
// caller must go by the result.
int dwo_deflate_inflate_fd(int in_fd, int out_fd, uint64_t expect_raw, std::string *o_why)
{
    z_stream zs{};
    // 32 + window: a gzip or a zlib header, told apart by the stream itself.
    if (inflateInit2(&zs, 32 + MAX_WBITS) != Z_OK) {
        return fail(o_why, "the inflater cannot start (out of memory?)");
    }
    // Calls inflateEnd on every return below. It stands after the successful inflateInit2, so a
    // failed start is not ended.
    struct ender {
        z_stream *zs;
        ~ender() { inflateEnd(zs); }
    } guard{&zs};
    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> outbuf(kChunk);
    uint64_t made = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const ssize_t got = read_full(in_fd, in.data(), in.size());
        if (got < 0) {
            return fail(o_why, std::string("cannot read the old file: ") + strerror(errno));
        }
        // Input ran out before Z_STREAM_END, which also covers an empty file.
        if (got == 0) {
            return fail(o_why, "the old file's compressed stream ends early");
        }
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(got);
        while (zs.avail_in > 0 && rc != Z_STREAM_END) {
            zs.next_out = outbuf.data();
            zs.avail_out = static_cast<uInt>(outbuf.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            // inflate is called with both input and output room, so Z_BUF_ERROR is not to be
            // expected. Z_NEED_DICT is refused here as well, and as it may come without a message,
            // msg is tested for null.
            if (rc != Z_OK && rc != Z_STREAM_END) {
                return fail(o_why, std::string("the old file does not decompress: ") +
                                       (zs.msg != nullptr ? zs.msg : "bad data"));
            }
            const size_t n = outbuf.size() - zs.avail_out;
            // Tested before the write, so out_fd does not get more than expect_raw bytes and
            // expect_raw - made does not wrap.
            if (n > expect_raw - made) {
                return fail(o_why, "the old file's content is larger than the record says");
            }
            if (n > 0 && write_full(out_fd, outbuf.data(), n) != n) {
                return fail(o_why, std::string("cannot write the old content: ") +
                                       strerror(errno));
            }
            made += n;
        }
        if (rc == Z_STREAM_END && zs.avail_in > 0) {
            return fail(o_why, "the old file holds more than one compressed stream");
        }
    }
    // The test in the loop sees only what the last chunk held. When the stream ends exactly at the
    // chunk's end, this one-byte read finds out whether the file goes on.
    uint8_t extra = 0;
    const ssize_t more = read_full(in_fd, &extra, 1);
    if (more != 0) {
        return fail(o_why, "the old file holds more than one compressed stream");
    }
    if (made != expect_raw) {
        return fail(o_why, "the old file's content is not the size the record says");
    }
    return 0;
}

// Rebuilds from a descriptor, chunk by chunk. Output is written before the last feed has compared
// size and SHA-256, so out_fd holds the right file only if the result is 0.
int dwo_deflate_rebuild_fd(const dwo_deflate_desc &d, int raw_fd, int out_fd, std::string *o_why)
{
    dwo_deflate_encoder e;
    if (dwo_deflate_encoder_begin(&e, d, o_why) != 0) {
        return -1;
    }
    // Releases the encoder on each way out of the loop.
    struct ender {
        dwo_deflate_encoder *e;
        ~ender() { dwo_deflate_encoder_end(e); }
    } guard{&e};
    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> out;
    // Room for a chunk that hardly compresses plus one piece. clear() keeps the capacity, so the
    // rounds share one allocation.
    out.reserve(kChunk + kOutPiece);
    for (;;) {
        const ssize_t got = read_full(raw_fd, in.data(), in.size());
        if (got < 0) {
            return fail(o_why, std::string("cannot read the new content: ") + strerror(errno));
        }
        // A short read means the end. Content of exactly 131072 bytes is read as 65536, 65536 and
        // 0, and that last empty feed finishes the stream.
        const bool last = static_cast<size_t>(got) < in.size();
        out.clear();
        if (dwo_deflate_encoder_feed(&e, in.data(), static_cast<size_t>(got), last, &out,
                                     o_why) != 0) {
            return -1;
        }
        // deflate may hold back its output for several feeds, so an empty result is normal.
        if (!out.empty() &&
            write_full(out_fd, out.data(), out.size()) != out.size()) {
            return fail(o_why, std::string("cannot write the rebuilt file: ") + strerror(errno));
        }
        if (last) {
            return 0;
        }
    }
}
