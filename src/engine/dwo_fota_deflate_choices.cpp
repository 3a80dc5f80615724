// Deflate streams split into their content and their own choices, and coded again from them
// byte for byte (dwo_fota_deflate_choices.h). Everything runs with fixed buffers over readers
// and writers that are either memory or descriptors.
#include "dwo_fota_deflate_choices.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <zlib.h>

#include "qel_common.h"

namespace {

// Size of the read-ahead buffer and of the write buffer. dwo_deflate_split_fd parses the whole
// file header out of one such buffer.
constexpr size_t kBuf = 64 * 1024;
// The largest distance deflate can express, and also the number of slots in window::prev.
constexpr uint32_t kWindow = 32768;
// The positions a match's rank looks at, at most: bounds the work per match byte.
constexpr int kRankVisits = 64;

// Keeps the first reason: a general message added further out does not replace the precise one
// from inside. This works because the public functions clear *o_why when they start.
int fail(std::string *o_why, const std::string &why)
{
    if (o_why->empty()) {
        *o_why = why;
    }
    return -1;
}

// Bytes from memory or from a descriptor, read ahead in one buffer.
struct reader {
    // The bytes being read: the caller's memory, or `buf` for a descriptor. Unread bytes are those
    // from pos up to end.
    const uint8_t *p = nullptr;
    size_t pos = 0;
    size_t end = 0;
    int fd = -1;
    bool failed = false;
    std::vector<uint8_t> buf;

    // The memory is not copied and must outlive the reader. With fd at -1, fill() gives false, so
    // the end of the memory is the end of the input.
    reader(const uint8_t *data, size_t len) : p(data), end(len) {}
    // p points into the reader's own buf, so a copied reader would go on reading the first one's
    // buffer.
    explicit reader(int f) : fd(f), buf(kBuf) { p = buf.data(); }

    // The next byte, or -1 at the end (or on a read error: `failed`).
    int byte()
    {
        if (pos == end && !fill()) {
            return -1;
        }
        return p[pos++];
    }
    // Replaces the buffer's content, so it is called when nothing unread is left. At the end of
    // the file it gives false with `failed` still unset, which is how callers tell an end from an
    // error.
    bool fill()
    {
        if (fd < 0) {
            return false;
        }
        const ssize_t got = read_full(fd, buf.data(), buf.size());
        if (got < 0) {
            failed = true;
            return false;
        }
        pos = 0;
        end = static_cast<size_t>(got);
        return got > 0;
    }
    // An unsigned LEB128 number below 2^32; false when it ends or is longer.
    bool varint(uint32_t *o_v)
    {
        // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. Five bytes can
        // carry 35 bits, so the sum is kept in 64 bits and tested before it is narrowed.
        uint64_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            const int b = byte();
            if (b < 0) {
                return false;
            }
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                // For example FF FF FF FF 1F is 2^33 - 1 and is refused instead of being cut to 32
                // bits.
                if (v > UINT32_MAX) {
                    return false;
                }
                *o_v = static_cast<uint32_t>(v);
                return true;
            }
        }
        // Five bytes in a row asked for another one.
        return false;
    }
};

// Bytes to memory or to a descriptor, at most `most` of them, with their SHA-256 when asked.
struct writer {
    std::vector<uint8_t> *mem = nullptr;
    int fd = -1;
    uint64_t most = 0;
    // Counts the bytes accepted by put(), those still waiting in buf included.
    uint64_t written = 0;
    bool too_big = false;
    bool failed = false;
    // Not owned. It is fed in flush(), so the digest lacks whatever still waits in buf.
    dwo_sha256_ctx *sha = nullptr;
    std::vector<uint8_t> buf;

    // There is no destructor that flushes: whoever uses a writer must call flush() at the end or
    // the last part of the output is lost.
    writer(std::vector<uint8_t> *m, uint64_t limit) : mem(m), most(limit) { buf.reserve(kBuf); }
    writer(int f, uint64_t limit) : fd(f), most(limit) { buf.reserve(kBuf); }

    // False means either that the limit was reached (`too_big`) or that the write failed
    // (`failed`). Exactly `most` bytes are accepted and the next one is refused.
    bool put(uint8_t b)
    {
        if (written == most) {
            too_big = true;
            return false;
        }
        ++written;
        buf.push_back(b);
        // The buffer is emptied as soon as it reaches kBuf, so it does not outgrow its reserve.
        return buf.size() < kBuf || flush();
    }
    // The form reader::varint takes: 300 goes out as AC 02, and 0 as a single zero byte.
    bool put_varint(uint32_t v)
    {
        while (v >= 0x80) {
            if (!put(static_cast<uint8_t>(v | 0x80))) {
                return false;
            }
            v >>= 7;
        }
        return put(static_cast<uint8_t>(v));
    }
    bool flush()
    {
        if (buf.empty()) {
            return true;
        }
        // Hashing whole buffers here, not single bytes in put(), keeps the digest in the order of
        // the output.
        if (sha != nullptr) {
            dwo_sha256_update(sha, buf.data(), buf.size());
        }
        if (mem != nullptr) {
            mem->insert(mem->end(), buf.begin(), buf.end());
        } else if (write_full(fd, buf.data(), buf.size()) != buf.size()) {
            failed = true;
            return false;
        }
        buf.clear();
        return true;
    }
};

// Bits least first, from a reader; every bit read is also kept in `capture` when set.
struct bit_in {
    reader *r;
    // The bits already fetched but not yet used, the next one lowest. `bitcnt` tells how many are
    // valid.
    uint64_t bitbuf = 0;
    unsigned bitcnt = 0;
    std::vector<uint8_t> *capture = nullptr;
    uint32_t captured = 0;

    explicit bit_in(reader *rd) : r(rd) {}
    // Fetches a byte only when the bits at hand do not suffice, so fewer than eight are left over
    // after a call and no whole byte is taken from the reader too early. The callers rely on this
    // for the padding and for what follows the stream. With n = 0 it reads nothing and gives 0.
    bool bits(unsigned n, uint32_t *o_v)
    {
        while (bitcnt < n) {
            const int b = r->byte();
            if (b < 0) {
                return false;
            }
            bitbuf |= static_cast<uint64_t>(b) << bitcnt;
            bitcnt += 8;
        }
        const uint32_t v = static_cast<uint32_t>(bitbuf & ((uint64_t{1} << n) - 1));
        bitbuf >>= n;
        bitcnt -= n;
        *o_v = v;
        if (capture != nullptr) {
            // Packs the bits into bytes in the order they were read. Each new byte starts at zero,
            // so the unused high bits of the last one are zero, which code_stream insists on.
            for (unsigned i = 0; i < n; ++i, ++captured) {
                if (captured % 8 == 0) {
                    capture->push_back(0);
                }
                capture->back() |= static_cast<uint8_t>(((v >> i) & 1) << (captured % 8));
            }
        }
        return true;
    }
};

// Bits least first, to a writer.
struct bit_out {
    writer *w;
    uint64_t bitbuf = 0;
    unsigned bitcnt = 0;

    explicit bit_out(writer *wr) : w(wr) {}
    // v must have no bits set above the lowest n, since they would run into the next field. Whole
    // bytes leave at once, so fewer than eight bits wait between calls.
    bool put(uint32_t v, unsigned n)
    {
        bitbuf |= static_cast<uint64_t>(v) << bitcnt;
        bitcnt += n;
        while (bitcnt >= 8) {
            if (!w->put(static_cast<uint8_t>(bitbuf))) {
                return false;
            }
            bitbuf >>= 8;
            bitcnt -= 8;
        }
        return true;
    }
    // The bits missing to the next byte boundary: 5 when three are waiting, 0 when none are.
    unsigned to_byte() const { return (8 - bitcnt % 8) % 8; }
};

// A canonical Huffman code from its code lengths.
struct huff {
    // How many symbols have a code of each length. Together with `sym` this is all that decoding
    // needs.
    uint16_t count[16] = {};
    // The symbols in the order of their codes: by length, then by number.
    uint16_t sym[320] = {};
    // Code length per symbol, 0 for a symbol without a code. The encoder looks symbols up here and
    // in `rev`.
    uint8_t len[320] = {};
    uint16_t rev[320] = {};  // the code bit-reversed, as it goes out least bit first
    int n = 0;
};

// False when the lengths over-subscribe the code or leave it incomplete, as the common
// decoders refuse it: but for a code with no symbols, or, beside the code-length code, a code of
// one symbol of length 1.
bool huff_build(huff *h, const uint8_t *lens, int n, bool code_lengths = false)
{
    *h = huff{};
    h->n = n;
    for (int s = 0; s < n; ++s) {
        h->len[s] = lens[s];
        ++h->count[lens[s]];
    }
    // Symbols without a code were counted under length 0 and must not enter the sums below.
    h->count[0] = 0;
    // `left` is the number of codes still free at each length. For the lengths 1, 2, 2 it goes 1,
    // 1, 0, a complete code. Three codes of length 1 give 2 - 3 = -1 and are refused.
    int left = 1;
    int symbols = 0;
    for (int l = 1; l < 16; ++l) {
        left = left * 2 - h->count[l];
        symbols += h->count[l];
        if (left < 0) {
            return false;
        }
    }
    // The exceptions are needed for distance codes: a block without matches may have none at all,
    // and one that uses a single distance symbol has one code of length 1, which leaves half of
    // the code free.
    if (left > 0 && symbols != 0 && (code_lengths || symbols != 1 || h->count[1] != 1)) {
        return false;
    }
    // Where the symbols of each length start in `sym`.
    uint16_t offs[16] = {};
    for (int l = 1; l < 15; ++l) {
        offs[l + 1] = static_cast<uint16_t>(offs[l] + h->count[l]);
    }
    // The first code of each length (the count of length 0 taken as none).
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int l = 1; l < 16; ++l) {
        // Each length continues after the last code of the shorter one, with a bit added. For the
        // lengths 1, 2, 2 the first codes are 0 and (0 + 1) << 1 = 2, so the codes are 0, 10 and
        // 11.
        code = (code + (l > 1 ? h->count[l - 1] : 0)) << 1;
        next[l] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int l = lens[s];
        if (l == 0) {
            continue;
        }
        // Symbols are met in rising order, which gives the order by number within a length that
        // canonical codes ask for.
        h->sym[offs[l]++] = static_cast<uint16_t>(s);
        uint32_t c = next[l]++;
        uint32_t r = 0;
        // Deflate sends a code's highest bit first while bit_out sends the lowest first, so the
        // code is turned round once here: 10 is kept as 01.
        for (int i = 0; i < l; ++i) {
            r = (r << 1) | (c & 1);
            c >>= 1;
        }
        h->rev[s] = static_cast<uint16_t>(r);
    }
    return true;
}

// The next symbol, or -1 (the stream ends or the bits are outside the code).
int huff_decode(bit_in *in, const huff &h)
{
    // `first` is the first code of the current length and `index` its place in sym. For the
    // lengths 1, 2, 2 and the bits 1, 1: at length 1 the code 1 is not below 1, so index becomes 1
    // and first 2. At length 2 the code is 3, and sym[1 + 1] is the third symbol.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int l = 1; l < 16; ++l) {
        uint32_t b = 0;
        if (!in->bits(1, &b)) {
            return -1;
        }
        code |= static_cast<int>(b);
        const int count = h.count[l];
        if (code - first < count) {
            return h.sym[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    // No code of up to 15 bits matched, which can happen with an empty code or one with a single
    // symbol.
    return -1;
}

// Gives false for a symbol without a code as well as for a full writer. code_stream tests the
// lengths of literals and matches beforehand so that its message names the right cause.
bool huff_put(bit_out *out, const huff &h, int s)
{
    return s < h.n && h.len[s] != 0 && out->put(h.rev[s], h.len[s]);
}

// The shortest length of each length symbol, counted from symbol 257. Length 20 belongs to entry
// 12 (base 19) with the value 1 in its two extra bits.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The nearest distance of each distance symbol. Distance 100 belongs to entry 13 (base 97) with
// the value 3 in five extra bits. The last entry reaches 24577 + 8191 = 32768.
constexpr uint16_t kDistBase[30] = {1,   2,   3,    4,    5,    7,    9,    13,    17,    25,
                                    33,  49,  65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void fixed_tables(huff *lit, huff *dist)
{
    uint8_t l[288];
    for (int s = 0; s < 288; ++s) {
        // The code lengths the deflate format lays down for fixed blocks. Symbols 286 and 287 are
        // part of the code without a meaning, and split_stream refuses them where they turn up.
        l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    huff_build(lit, l, 288);
    // Distance codes 30 and 31 complete the code; they are refused where they are met.
    uint8_t d[32];
    memset(d, 5, sizeof d);
    huff_build(dist, d, 32);
}

// A dynamic block's code-length header read from `in` into the two codes. -1 with *o_why.
int read_dynamic_header(bit_in *in, huff *lit, huff *dist, std::string *o_why)
{
    // The order in which the format sends the lengths of the code-length code. Those not sent stay
    // 0.
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!in->bits(5, &hlit) || !in->bits(5, &hdist) || !in->bits(4, &hclen)) {
        return fail(o_why, "the stream ends in a block header");
    }
    const int nlen = static_cast<int>(hlit) + 257;
    const int ndist = static_cast<int>(hdist) + 1;
    // The limits also keep nlen + ndist within the `lens` array below.
    if (nlen > 286 || ndist > 30) {
        return fail(o_why, "a block header with too many codes");
    }
    uint8_t cl[19] = {};
    // hclen has four bits, so at most 15 + 4 = 19 lengths are read, the size of cl and kOrder.
    for (uint32_t i = 0; i < hclen + 4; ++i) {
        uint32_t v = 0;
        if (!in->bits(3, &v)) {
            return fail(o_why, "the stream ends in a block header");
        }
        cl[kOrder[i]] = static_cast<uint8_t>(v);
    }
    huff clh;
    if (!huff_build(&clh, cl, 19, true)) {
        return fail(o_why, "a block header's code-length code is over-subscribed or incomplete");
    }
    // Literal and distance lengths are decoded as one sequence, because a repeat may begin among
    // the former and end among the latter.
    uint8_t lens[286 + 30] = {};
    int at = 0;
    while (at < nlen + ndist) {
        const int s = huff_decode(in, clh);
        if (s < 0) {
            return fail(o_why, "a block header's code lengths do not decode");
        }
        if (s < 16) {
            lens[at++] = static_cast<uint8_t>(s);
            continue;
        }
        uint32_t extra = 0;
        uint8_t value = 0;
        int rep = 0;
        // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives
        // 11 to 138 zeros. For the last two `value` keeps its 0.
        if (s == 16) {
            if (at == 0) {
                return fail(o_why, "a block header repeats a length before the first");
            }
            value = lens[at - 1];
            if (!in->bits(2, &extra)) {
                return fail(o_why, "the stream ends in a block header");
            }
            rep = 3 + static_cast<int>(extra);
        } else if (s == 17) {
            if (!in->bits(3, &extra)) {
                return fail(o_why, "the stream ends in a block header");
            }
            rep = 3 + static_cast<int>(extra);
        } else {
            if (!in->bits(7, &extra)) {
                return fail(o_why, "the stream ends in a block header");
            }
            rep = 11 + static_cast<int>(extra);
        }
        // Tested before anything is written, so a repeat cannot run past the end of `lens`.
        if (at + rep > nlen + ndist) {
            return fail(o_why, "a block header's lengths run past its codes");
        }
        while (rep-- > 0) {
            lens[at++] = value;
        }
    }
    // Without symbol 256 the block could not end, and code_stream counts on being able to send it.
    if (lens[256] == 0) {
        return fail(o_why, "a block without an end-of-block code");
    }
    if (!huff_build(lit, lens, nlen) || !huff_build(dist, lens + nlen, ndist)) {
        return fail(o_why, "a block's code is over-subscribed or incomplete");
    }
    return 0;
}

// A window of the last 32 KiB of content, for matches.
// The content seen so far (the last 64 KiB: the window and a match ahead of it) and chains of
// the earlier positions by their first three bytes, which turn a match's distance into its
// rank: how many nearer positions hold the same `length` bytes. Makers mostly take the nearest
// one, so the rank is mostly 0 and stays so where the content between moves.
struct window {
    // Twice the window. A match is looked up after its own bytes were added, so up to 32768 + 258
    // bytes back must still be there.
    static constexpr uint32_t kRing = 65536;
    static constexpr uint32_t kHash = 1u << 15;
    std::vector<uint8_t> w = std::vector<uint8_t>(kRing);
    std::vector<uint32_t> head = std::vector<uint32_t>(kHash);   // position + 1, 0 for none
    // For each position in the window, the next older position with the same hash, again plus 1
    // and 0 for none. The slot is the position modulo kWindow, so a new position takes the slot of
    // the one 32768 before it.
    std::vector<uint32_t> prev = std::vector<uint32_t>(kWindow);
    uint64_t total = 0;
    // The next position to go into the chains. It trails behind `total` and catches up when a
    // match is looked up.
    uint64_t inserted = 0;

    void add(uint8_t b) { w[total++ % kRing] = b; }
    uint8_t at(uint64_t p) const { return w[p % kRing]; }
    // Distance 1 is the byte added last. The distance must lie between 1 and `total`.
    uint8_t back(uint32_t dist) const { return at(total - dist); }
    // Needs three bytes from p on. Different bytes can share a hash, so a candidate from a chain
    // is still compared by same().
    uint32_t hash(uint64_t p) const
    {
        return ((uint32_t{at(p)} << 10) ^ (uint32_t{at(p + 1)} << 5) ^ at(p + 2)) & (kHash - 1);
    }
    // The positions before `pos` into the chains (the `length` >= 3 bytes from pos are here).
    void insert_below(uint64_t pos)
    {
        // Positions out of the window are never met again (and may be out of the ring).
        if (pos > kWindow && inserted < pos - kWindow) {
            inserted = pos - kWindow;
        }
        for (; inserted < pos; ++inserted) {
            // The hash of the last position inserted, pos - 1, reads up to pos + 1, which is
            // present because the match of at least three bytes has been added.
            const uint32_t h = hash(inserted);
            prev[inserted % kWindow] = head[h];
            // The newest position becomes the head, so a chain runs from near to far. Positions
            // are kept in 32 bits, which holds while the content stays below 4 GiB.
            head[h] = static_cast<uint32_t>(inserted + 1);
        }
    }
    // The two ranges may overlap, as with a distance shorter than the length. That works because
    // the bytes of the match itself are in the ring already.
    bool same(uint64_t c, uint64_t pos, uint32_t length) const
    {
        for (uint32_t i = 0; i < length; ++i) {
            if (at(c + i) != at(pos + i)) {
                return false;
            }
        }
        return true;
    }
    // Walks the nearer positions holding the `length` bytes at pos, at most kRankVisits
    // positions of the chain: the rank of `dist` (-1 when not met), or with dist 0 the distance
    // of rank `want` (0 when not met).
    int64_t walk(uint64_t pos, uint32_t length, uint32_t dist, uint32_t want)
    {
        // split_stream and code_stream must both come here with the same pos, length and content.
        // Then they build the same chains and stop after the same number of visits, and a rank
        // written by one leads the other to the same distance. Any change to the hash, the
        // insertion or the visit limit changes what a stored rank means.
        insert_below(pos);
        uint32_t rank = 0;
        // pos itself is not in the chains yet, so the first candidate lies at least one byte back.
        uint32_t link = head[hash(pos)];
        for (int visits = 0; link != 0 && visits < kRankVisits; ++visits) {
            const uint64_t c = link - 1;
            // The chain runs to ever older positions, so nothing beyond this one can be in the
            // window. Slots of older positions may also have been taken over by newer ones.
            if (pos - c > kWindow) {
                break;
            }
            // In abcXabcYabc the last abc, at position 8, finds position 4 with rank 0 and
            // position 0 with rank 1. Candidates that merely share the hash use up a visit but do
            // not raise the rank.
            if (same(c, pos, length)) {
                if (dist != 0 && pos - c == dist) {
                    return rank;
                }
                if (dist == 0 && rank == want) {
                    return static_cast<int64_t>(pos - c);
                }
                ++rank;
            }
            link = prev[c % kWindow];
        }
        return dist != 0 ? -1 : 0;
    }
};

// The stream in `bits` split: content to `raw` (with its CRC-32 / Adler-32 in *io_check),
// description to `ch`. 0, or -1 with *o_why.
int split_stream(bit_in *in, writer *raw, writer *ch, uint8_t wrapper, uint32_t *io_check,
                 std::string *o_why)
{
    // Chains and content run on across the blocks, since a match may reach back into an earlier
    // block.
    window win;
    huff lit, dist;
    std::vector<uint8_t> header_bits;
    uint8_t piece[4096];
    size_t piece_n = 0;
    // Every byte of content passes through here, so window, check and output see the same
    // sequence. The check is taken 4096 bytes at a time, and what is left in `piece` is added
    // after the last block.
    auto emit = [&](uint8_t b) {
        win.add(b);
        piece[piece_n++] = b;
        if (piece_n == sizeof piece) {
            *io_check = wrapper == DWO_DEFLATE_GZIP
                            ? static_cast<uint32_t>(crc32(*io_check, piece, sizeof piece))
                            : static_cast<uint32_t>(adler32(*io_check, piece, sizeof piece));
            piece_n = 0;
        }
        return raw->put(b);
    };
    const char *const kFull = "the content or its description is larger than the record says";
    for (;;) {
        uint32_t final = 0, type = 0;
        if (!in->bits(1, &final) || !in->bits(2, &type)) {
            return fail(o_why, "the compressed stream ends early");
        }
        if (type == 3) {
            return fail(o_why, "a block of the reserved type");
        }
        // One byte per block: the type in bits 0 and 1, the final flag in bit 2. A final dynamic
        // block gives 2 + 4 = 6.
        if (!ch->put(static_cast<uint8_t>(type | (final << 2)))) {
            return fail(o_why, kFull);
        }
        if (type == 0) {
            uint32_t pad = 0, len = 0, nlen = 0;
            // A stored block starts at the next byte boundary. The bits skipped need not be zero,
            // so they are kept in the description to let the rebuild match bit for bit.
            if (!in->bits(in->bitcnt % 8, &pad) || !in->bits(16, &len) || !in->bits(16, &nlen)) {
                return fail(o_why, "the compressed stream ends early");
            }
            // The second number must be the complement of the first. It can be computed again, so
            // the description stores the length alone.
            if ((len ^ 0xFFFF) != nlen) {
                return fail(o_why, "a stored block's length check is wrong");
            }
            if (!ch->put_varint(len) || !ch->put(static_cast<uint8_t>(pad))) {
                return fail(o_why, kFull);
            }
            for (uint32_t i = 0; i < len; ++i) {
                uint32_t b = 0;
                if (!in->bits(8, &b)) {
                    return fail(o_why, "the compressed stream ends early");
                }
                if (!emit(static_cast<uint8_t>(b))) {
                    return fail(o_why, kFull);
                }
            }
        } else {
            if (type == 1) {
                fixed_tables(&lit, &dist);
            } else {
                header_bits.clear();
                // The header is kept as its own bits, because the same code lengths can be written
                // with different repeats. Capturing covers just the header and is switched off
                // before rc is examined.
                in->capture = &header_bits;
                in->captured = 0;
                const int rc = read_dynamic_header(in, &lit, &dist, o_why);
                const uint32_t n = in->captured;
                in->capture = nullptr;
                if (rc != 0) {
                    return -1;
                }
                // The length goes out in bits, so the rebuild knows where the header ends within
                // its last byte.
                if (!ch->put_varint(n)) {
                    return fail(o_why, kFull);
                }
                for (uint8_t b : header_bits) {
                    if (!ch->put(b)) {
                        return fail(o_why, kFull);
                    }
                }
            }
            // Literals are only counted, as their values are in the content. Five literals, a
            // match of length 10 with rank 0, two literals and the block's end are written as 5,
            // 8, 0, 2, 0.
            uint32_t literals = 0;
            for (;;) {
                const int s = huff_decode(in, lit);
                if (s < 0) {
                    return fail(o_why, "a symbol outside the block's code");
                }
                if (s < 256) {
                    if (!emit(static_cast<uint8_t>(s))) {
                        return fail(o_why, kFull);
                    }
                    ++literals;
                    continue;
                }
                // The count goes out before every match and before the block's end, even when it
                // is 0, so the reader of the description always knows which number comes next.
                if (!ch->put_varint(literals)) {
                    return fail(o_why, kFull);
                }
                literals = 0;
                if (s == 256) {
                    // 0 in the place of a match length ends the block. Real matches give at least
                    // 1.
                    if (!ch->put_varint(0)) {
                        return fail(o_why, kFull);
                    }
                    break;
                }
                const int li = s - 257;
                if (li >= 29) {
                    return fail(o_why, "an invalid length code");
                }
                uint32_t extra = 0;
                if (!in->bits(kLenExtra[li], &extra)) {
                    return fail(o_why, "the compressed stream ends early");
                }
                const uint32_t length = kLenBase[li] + extra;
                // Length 258 can be coded as symbol 285 or as symbol 284 with extra 31 (227 + 31).
                // The former gives 258 - 2 = 256 and the latter 257, so the choice survives. All
                // other lengths are stored less 2, from 3 as 1.
                const uint32_t m = length == 258 && li == 27 ? 257 : length - 2;
                const int ds = huff_decode(in, dist);
                // The fixed code contains distance symbols 30 and 31, which have no distance.
                // Refusing them here also keeps the table lookups in range.
                if (ds < 0 || ds >= 30) {
                    return fail(o_why, "an invalid distance code");
                }
                if (!in->bits(kDistExtra[ds], &extra)) {
                    return fail(o_why, "the compressed stream ends early");
                }
                const uint32_t d = kDistBase[ds] + extra;
                if (d > win.total) {
                    return fail(o_why, "a match reaches before the content");
                }
                // Copied byte by byte, because a match may reach into its own output: with
                // distance 1 the last byte is repeated `length` times.
                for (uint32_t i = 0; i < length; ++i) {
                    if (!emit(win.back(d))) {
                        return fail(o_why, kFull);
                    }
                }
                // The rank where the chain meets it, else the distance itself.
                const int64_t rank = win.walk(win.total - length, length, d, 0);
                // The lowest bit tells the two forms apart. Rank 1 becomes 2, while a distance of
                // 300 that the walk did not meet becomes 299 * 2 + 1 = 599.
                const uint32_t coded =
                    rank >= 0 ? static_cast<uint32_t>(rank) * 2 : (d - 1) * 2 + 1;
                if (!ch->put_varint(m) || !ch->put_varint(coded)) {
                    return fail(o_why, kFull);
                }
            }
        }
        if (final != 0) {
            break;
        }
    }
    // The bits between the last block and the byte boundary are kept too, so that the last byte of
    // the stream can be restored exactly.
    uint32_t pad = 0;
    if (!in->bits(in->bitcnt % 8, &pad) || !ch->put(static_cast<uint8_t>(pad))) {
        return fail(o_why, kFull);
    }
    *io_check = wrapper == DWO_DEFLATE_GZIP
                    ? static_cast<uint32_t>(crc32(*io_check, piece, static_cast<uInt>(piece_n)))
                    : static_cast<uint32_t>(adler32(*io_check, piece, static_cast<uInt>(piece_n)));
    // The writers still hold their last partial buffers. Without this the ends of both outputs
    // would be missing.
    if (!raw->flush() || !ch->flush()) {
        return fail(o_why, std::string("cannot write: ") + strerror(errno));
    }
    return 0;
}

// The stream coded again from the content (`raw`) and the description (`ch`) into `out`;
// the content's check in *io_check. 0, or -1 with *o_why.
int code_stream(reader *raw, reader *ch, bit_out *out, uint8_t wrapper, uint32_t *io_check,
                std::string *o_why)
{
    window win;
    huff lit, dist;
    uint8_t piece[4096];
    size_t piece_n = 0;
    // The mirror of `emit` in split_stream: each byte of content goes through the window and the
    // check, here on its way from the reader to the encoder.
    auto take = [&](uint8_t *o_b) {
        const int b = raw->byte();
        if (b < 0) {
            return false;
        }
        *o_b = static_cast<uint8_t>(b);
        win.add(*o_b);
        piece[piece_n++] = *o_b;
        if (piece_n == sizeof piece) {
            *io_check = wrapper == DWO_DEFLATE_GZIP
                            ? static_cast<uint32_t>(crc32(*io_check, piece, sizeof piece))
                            : static_cast<uint32_t>(adler32(*io_check, piece, sizeof piece));
            piece_n = 0;
        }
        return true;
    };
    const char *const kShort = "the description ends early";
    const char *const kBig = "the rebuilt file grows past the record's size";
    const char *const kContent = "the description takes more content than there is";
    for (;;) {
        const int bt = ch->byte();
        if (bt < 0) {
            return fail(o_why, kShort);
        }
        // Leaves the values 0, 1, 2 and 4, 5, 6: one of three types, with or without the final
        // flag.
        if ((bt & ~7) != 0 || (bt & 3) == 3) {
            return fail(o_why, "a block of no known type in the description");
        }
        const uint32_t type = static_cast<uint32_t>(bt & 3);
        const uint32_t final = static_cast<uint32_t>(bt >> 2);
        // The deflate format puts the final flag first and the two type bits after it.
        if (!out->put(final, 1) || !out->put(type, 2)) {
            return fail(o_why, kBig);
        }
        if (type == 0) {
            uint32_t len = 0;
            if (!ch->varint(&len) || len > 0xFFFF) {
                return fail(o_why, "a stored block's length is out of range");
            }
            const int p = ch->byte();
            const unsigned padbits = out->to_byte();
            // Anything above the bits really missing would spill into the length that follows. If
            // the output is already on a boundary, the byte must be 0.
            if (p < 0 || (static_cast<uint32_t>(p) >> padbits) != 0) {
                return fail(o_why, "a stored block's skipped bits are out of range");
            }
            if (!out->put(static_cast<uint32_t>(p), padbits) || !out->put(len, 16) ||
                !out->put(len ^ 0xFFFF, 16)) {
                return fail(o_why, kBig);
            }
            for (uint32_t i = 0; i < len; ++i) {
                uint8_t b = 0;
                if (!take(&b)) {
                    return fail(o_why, kContent);
                }
                if (!out->put(b, 8)) {
                    return fail(o_why, kBig);
                }
            }
        } else {
            if (type == 1) {
                fixed_tables(&lit, &dist);
            } else {
                uint32_t n = 0;
                // The upper limit is what keeps the bytes read below within `bits`.
                if (!ch->varint(&n) || n == 0 || n > DWO_DEFLATE_MAX_HEADER_BITS) {
                    return fail(o_why, "a block header's length is out of range");
                }
                uint8_t bits[(DWO_DEFLATE_MAX_HEADER_BITS + 7) / 8];
                const size_t nbytes = (n + 7) / 8;
                for (size_t i = 0; i < nbytes; ++i) {
                    const int b = ch->byte();
                    if (b < 0) {
                        return fail(o_why, kShort);
                    }
                    bits[i] = static_cast<uint8_t>(b);
                }
                reader hr(bits, nbytes);
                bit_in hin(&hr);
                std::string why;
                // The header is parsed for its codes and to be checked, yet it is the stored bits
                // that go out below. Its errors land in `why` so that the message can say where
                // the header came from.
                if (read_dynamic_header(&hin, &lit, &dist, &why) != 0) {
                    return fail(o_why, "the description's block header: " + why);
                }
                // The header read must be exactly the n bits, the rest of its last byte zero.
                const uint64_t used = uint64_t{hr.pos} * 8 - hin.bitcnt;
                // For n = 100, 13 bytes are read and the parse must leave 104 - 100 = 4 bits, all
                // zero. A header that ends earlier or later than its stated length is refused.
                if (used != n || hin.bitbuf != 0) {
                    return fail(o_why, "a block header's length is not its own");
                }
                for (size_t i = 0; i < nbytes; ++i) {
                    // The last byte may be partial: with n = 100, twelve bytes go out whole and
                    // then 100 - 96 = 4 bits.
                    const unsigned nb = i + 1 < nbytes ? 8 : n - 8 * (nbytes - 1);
                    if (!out->put(bits[i] & ((1u << nb) - 1), nb)) {
                        return fail(o_why, kBig);
                    }
                }
            }
            for (;;) {
                // Each round takes a count of literals, then a match length or 0 for the end, and
                // for a match its coded distance.
                uint32_t literals = 0, m = 0;
                if (!ch->varint(&literals)) {
                    return fail(o_why, kShort);
                }
                for (uint32_t i = 0; i < literals; ++i) {
                    uint8_t b = 0;
                    if (!take(&b)) {
                        return fail(o_why, kContent);
                    }
                    // Tested apart from huff_put, whose false would otherwise be reported as a
                    // file that grew too large.
                    if (lit.len[b] == 0) {
                        return fail(o_why, "a literal outside the block's code");
                    }
                    if (!huff_put(out, lit, b)) {
                        return fail(o_why, kBig);
                    }
                }
                if (!ch->varint(&m) || m > 257) {
                    return fail(o_why, "a match length out of range in the description");
                }
                if (m == 0) {
                    if (!huff_put(out, lit, 256)) {
                        return fail(o_why, kBig);
                    }
                    break;
                }
                uint32_t coded = 0;
                // A distance has to stay within 32768 and a rank below kRankVisits, since the walk
                // that produced it looked at no more positions than that.
                if (!ch->varint(&coded) || ((coded & 1) != 0 && coded / 2 >= kWindow) ||
                    ((coded & 1) == 0 && coded / 2 >= kRankVisits)) {
                    return fail(o_why, "a match distance out of range in the description");
                }
                const uint32_t length = m == 257 ? 258 : m + 2;
                // The match's bytes first: its rank is found among the positions that hold them.
                const uint64_t pos = win.total;
                // The match's bytes are read from the content, not copied from the window, because
                // the content holds them as well and must be used up in step.
                for (uint32_t i = 0; i < length; ++i) {
                    uint8_t b = 0;
                    if (!take(&b)) {
                        return fail(o_why, kContent);
                    }
                }
                const uint32_t d = (coded & 1) != 0
                                       ? coded / 2 + 1
                                       : static_cast<uint32_t>(win.walk(pos, length, 0, coded / 2));
                // Zero comes from a rank the walk did not meet. A distance stored outright may
                // reach back beyond the first byte.
                if (d == 0 || d > pos) {
                    return fail(o_why, "a match reaches before the content");
                }
                // A decoder would copy the bytes at distance d, so they must equal the content.
                // For a distance stored outright nothing has compared them yet.
                if (!win.same(pos - d, pos, length)) {
                    return fail(o_why, "a match of the description is not the content's");
                }
                // Finds the last symbol whose base is not above the length: 257 steps down from
                // 258 to 227 with extra 30. For a plain 258 the search stops at once, while m =
                // 257 demands symbol 284, which the search would not choose.
                int li = 28;
                if (m == 257) {
                    li = 27;
                } else {
                    while (li > 0 && kLenBase[li] > length) {
                        --li;
                    }
                }
                // The same search for the distance: 100 stops at entry 13, base 97.
                int di = 29;
                while (di > 0 && kDistBase[di] > d) {
                    --di;
                }
                // A dynamic block may define fewer than 30 distance codes, so di is held against
                // dist.n before its length is looked up.
                if (lit.len[257 + li] == 0 || di >= 30 || dist.n <= di || dist.len[di] == 0) {
                    return fail(o_why, "a match outside the block's code");
                }
                // The order the format asks for: length symbol, its extra bits, distance symbol,
                // its extra bits.
                if (!huff_put(out, lit, 257 + li) ||
                    !out->put(length - kLenBase[li], kLenExtra[li]) || !huff_put(out, dist, di) ||
                    !out->put(d - kDistBase[di], kDistExtra[di])) {
                    return fail(o_why, kBig);
                }
            }
        }
        if (final != 0) {
            break;
        }
    }
    // Restores the bits after the last block. The output then stands on a byte boundary with no
    // bits waiting, so the trailer can go straight to the writer.
    const int p = ch->byte();
    const unsigned padbits = out->to_byte();
    if (p < 0 || (static_cast<uint32_t>(p) >> padbits) != 0) {
        return fail(o_why, "the stream's last bits are out of range");
    }
    if (!out->put(static_cast<uint32_t>(p), padbits)) {
        return fail(o_why, kBig);
    }
    // Both inputs must be used up exactly, so leftover description or content is refused. `failed`
    // separates a read error from a proper end, as byte() gives -1 for both.
    if (ch->byte() >= 0 || ch->failed) {
        return fail(o_why, ch->failed ? "cannot read the description"
                                      : "the description goes on after the last block");
    }
    if (raw->byte() >= 0 || raw->failed) {
        return fail(o_why, raw->failed ? "cannot read the content"
                                       : "the content goes on after the description's end");
    }
    *io_check = wrapper == DWO_DEFLATE_GZIP
                    ? static_cast<uint32_t>(crc32(*io_check, piece, static_cast<uInt>(piece_n)))
                    : static_cast<uint32_t>(adler32(*io_check, piece, static_cast<uInt>(piece_n)));
    return 0;
}

// 0 for CRC-32 and 1 for Adler-32, the values from which the running check is carried on.
uint32_t check_start(uint8_t wrapper)
{
    return wrapper == DWO_DEFLATE_GZIP ? static_cast<uint32_t>(crc32(0L, Z_NULL, 0))
                                       : static_cast<uint32_t>(adler32(0L, Z_NULL, 0));
}

// gzip takes the check and the size mod 2^32, low byte first; zlib takes the check alone, high
// byte first. The last four bytes then stay zero, and rebuild() compares all eight.
void make_trailer(uint8_t wrapper, uint32_t check, uint64_t raw_size, uint8_t out[8])
{
    memset(out, 0, 8);
    for (int i = 0; i < 4; ++i) {
        if (wrapper == DWO_DEFLATE_GZIP) {
            out[i] = static_cast<uint8_t>(check >> (8 * i));
            out[4 + i] = static_cast<uint8_t>(raw_size >> (8 * i));
        } else {
            out[i] = static_cast<uint8_t>(check >> (8 * (3 - i)));
        }
    }
}

// Header, stream and trailer all go through one writer, so its byte count and its digest cover the
// whole file and its limit holds for the whole. Bytes may have reached the output before the last
// comparison, so the output counts only when the result is 0.
int rebuild(const dwo_deflate_desc &d, reader *raw, reader *ch, writer *w, std::string *o_why)
{
    dwo_sha256_ctx sha;
    dwo_sha256_init(&sha);
    // The writer keeps a pointer to this local context, so it must not be flushed again after the
    // return.
    w->sha = &sha;
    for (uint8_t b : d.header) {
        if (!w->put(b)) {
            return fail(o_why, "the rebuilt file grows past the record's size");
        }
    }
    bit_out out(w);
    uint32_t check = check_start(d.wrapper);
    if (code_stream(raw, ch, &out, d.wrapper, &check, o_why) != 0) {
        return -1;
    }
    uint8_t trailer[8];
    make_trailer(d.wrapper, check, d.new_raw_size, trailer);
    // Catches content that differs from the record's before the trailer is written.
    if (memcmp(trailer, d.trailer, 8) != 0) {
        return fail(o_why, "the content does not give the record's trailer");
    }
    for (size_t i = 0; i < (d.wrapper == DWO_DEFLATE_GZIP ? 8u : 4u); ++i) {
        if (!w->put(trailer[i])) {
            return fail(o_why, "the rebuilt file grows past the record's size");
        }
    }
    // The writer hashes when it flushes, so this has to come before dwo_sha256_final or the last
    // bytes would be missing from the digest.
    if (!w->flush()) {
        return fail(o_why, std::string("cannot write the rebuilt file: ") + strerror(errno));
    }
    dwo_digest got{};
    dwo_sha256_final(&sha, &got);
    if (w->written != d.new_size || !(got == d.new_sha)) {
        return fail(o_why, "the rebuilt file is not the record's (size " +
                               std::to_string(w->written) + " of " +
                               std::to_string(d.new_size) + ", or its SHA-256 differs)");
    }
    return 0;
}

}  // namespace

// Splits a bare deflate stream, without header or trailer, held in memory. *o_used is set on
// success to the number of stream bytes taken, so a caller can find what follows the stream.
// Content beyond most_raw is a failure. After a failure the output vectors may hold a part.
int dwo_deflate_split_bytes(const uint8_t *stream, size_t len, uint64_t most_raw,
                            std::vector<uint8_t> *o_raw, std::vector<uint8_t> *o_choices,
                            size_t *o_used, std::string *o_why)
{
    o_raw->clear();
    o_choices->clear();
    o_why->clear();
    reader r(stream, len);
    bit_in in(&r);
    writer raw(o_raw, most_raw);
    writer ch(o_choices, DWO_DEFLATE_MAX_SIZE);
    // There is no trailer to compare with, so the check that split_stream computes is dropped.
    uint32_t check = 0;
    if (split_stream(&in, &raw, &ch, DWO_DEFLATE_GZIP, &check, o_why) != 0) {
        return -1;
    }
    *o_used = r.pos - in.bitcnt / 8;
    return 0;
}

// The reverse of dwo_deflate_split_bytes: the content and its choices give the stream again. The
// result is limited to `most` bytes, and a failure may leave a part of it in *o_stream.
int dwo_deflate_code_bytes(const uint8_t *raw, size_t raw_len, const uint8_t *choices,
                           size_t choices_len, uint64_t most, std::vector<uint8_t> *o_stream,
                           std::string *o_why)
{
    o_stream->clear();
    o_why->clear();
    reader r(raw, raw_len);
    reader c(choices, choices_len);
    writer w(o_stream, most);
    bit_out out(&w);
    uint32_t check = 0;
    // code_stream does not flush the writer, so it is done here after a success. If code_stream
    // gave a reason, fail() keeps that one.
    if (code_stream(&r, &c, &out, DWO_DEFLATE_GZIP, &check, o_why) != 0 || !w.flush()) {
        return fail(o_why, "the stream cannot be coded");
    }
    return 0;
}

// Splits a whole gzip or zlib file into content and choices and verifies its trailer. Both outputs
// are written along the way and count only when the result is 0.
int dwo_deflate_split_fd(int in_fd, int raw_fd, int choices_fd, uint64_t expect_raw,
                         uint64_t expect_choices, std::string *o_why)
{
    o_why->clear();
    reader r(in_fd);
    // The header first: at most DWO_DEFLATE_MAX_HEADER bytes, which the buffer holds.
    if (!r.fill()) {
        return fail(o_why, "the old file is empty or cannot be read");
    }
    uint8_t wrapper = 0;
    const size_t hl = dwo_deflate_header_length(r.p, r.end, &wrapper);
    if (hl == 0) {
        return fail(o_why, "the old file has no gzip or zlib header");
    }
    // The stream starts right after the header, in the buffer that is already filled.
    r.pos = hl;
    bit_in in(&r);
    // The expected sizes serve as limits, so an output that is too large stops early. One that is
    // too small is found by the comparison after the split.
    writer raw(raw_fd, expect_raw);
    writer ch(choices_fd, expect_choices);
    uint32_t check = check_start(wrapper);
    if (split_stream(&in, &raw, &ch, wrapper, &check, o_why) != 0) {
        return -1;
    }
    if (raw.written != expect_raw || ch.written != expect_choices) {
        return fail(o_why, "the old file's content or description is not the size the record says");
    }
    // The trailer: what the bit reader holds, then the rest of the file, and nothing more.
    uint8_t t[9];
    // t has one byte more than the longest trailer, so a file that goes on after its trailer makes
    // tn differ from tl.
    size_t tn = 0;
    while (in.bitcnt >= 8 && tn < sizeof t) {
        t[tn++] = static_cast<uint8_t>(in.bitbuf);
        in.bitbuf >>= 8;
        in.bitcnt -= 8;
    }
    // Stops at nine bytes or at the end of the file, whichever comes first. Even a long tail is
    // therefore not read through.
    for (int b = 0; tn < sizeof t && (b = r.byte()) >= 0;) {
        t[tn++] = static_cast<uint8_t>(b);
    }
    const size_t tl = wrapper == DWO_DEFLATE_GZIP ? 8 : 4;
    uint8_t want[8];
    make_trailer(wrapper, check, raw.written, want);
    // The length is compared before the bytes, so a short trailer never gets as far as memcmp.
    if (r.failed || tn != tl || memcmp(t, want, tl) != 0) {
        return fail(o_why, "the old file's trailer is not its content's");
    }
    return 0;
}

// The descriptor form: content and choices are read from their current positions, and the writer's
// limit is the record's file size. out_fd receives data before the SHA-256 is known, so the caller
// must wait for 0.
int dwo_deflate_choices_rebuild_fd(const dwo_deflate_desc &d, int raw_fd, int choices_fd,
                                   int out_fd, std::string *o_why)
{
    o_why->clear();
    reader raw(raw_fd);
    reader ch(choices_fd);
    writer w(out_fd, d.new_size);
    return rebuild(d, &raw, &ch, &w, o_why);
}

// The memory form of the same rebuild. Unlike the descriptor form it can take back its output, and
// *o_file is empty after a failure.
int dwo_deflate_choices_rebuild_bytes(const dwo_deflate_desc &d, const uint8_t *raw,
                                      size_t raw_len, const uint8_t *choices, size_t choices_len,
                                      std::vector<uint8_t> *o_file, std::string *o_why)
{
    o_file->clear();
    o_why->clear();
    reader r(raw, raw_len);
    reader c(choices, choices_len);
    writer w(o_file, d.new_size);
    const int rc = rebuild(d, &r, &c, &w, o_why);
    if (rc != 0) {
        o_file->clear();
    }
    return rc;
}
