// Deflate streams told as their own choices: streams of every block type split and coded back
// byte for byte, and hostile descriptions refused with their reason within the bounds given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "dwo_fota_deflate_choices.h"

namespace {

using bytes = std::vector<uint8_t>;

// The generator starts from a fixed number, so each run codes the same content, and the repeated
// words give deflate both matches and literals.
bytes text(size_t n)
{
    static const char *const kWords[] = {"update ", "device ", "record ", "the ", "flash ",
                                         "image\n", "of ", "bytes "};
    std::string t;
    uint32_t s = 11;
    while (t.size() < n) {
        s = s * 1103515245u + 12345u;
        // The word is picked by bits 16 to 18, as the low bits of a generator modulo 2^32 repeat
        // after a few steps: the lowest one just alternates.
        t += kWords[(s >> 16) % 8];
    }
    t.resize(n);
    return bytes(t.begin(), t.end());
}

// A raw deflate stream of zlib with the level and strategy, a full flush every `flush_every`
// bytes (0: none).
bytes raw_deflate(const bytes &in, int level, int strategy, size_t flush_every)
{
    // The zeroed allocator fields must be in place before the init call; they select zlib's own
    // allocation. Negative window bits give a raw stream, without zlib header or checksum.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound reckons with a single finishing call, so flushes need room of their own.
    // Cutting 200000 bytes every 7777 makes 26 pieces and 25 flushes, each adding an empty stored
    // block of a few bytes.
    bytes out(deflateBound(&zs, in.size()) + 1024);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    // The body runs once even for empty input, as the stream is complete only after a Z_FINISH
    // call.
    do {
        const size_t n = flush_every == 0 ? in.size() - at : std::min(flush_every, in.size() - at);
        zs.next_in = const_cast<Bytef *>(in.data() + at);
        zs.avail_in = static_cast<uInt>(n);
        // Advanced before the call, so that the last piece, 5575 bytes after 25 of 7777, already
        // sees at == in.size() and finishes the stream instead of flushing it.
        at += n;
        EXPECT_GE(deflate(&zs, at == in.size() ? Z_FINISH : Z_FULL_FLUSH), Z_OK);
    } while (at < in.size());
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(DeflateChoices, StreamsOfEveryBlockTypeSplitAndCodeBackExactly)
{
    const bytes t = text(200000);
    struct made {
        const char *what;
        int level;
        int strategy;
        size_t flush_every;
    };
    const made cases[] = {
        {"dynamic blocks, level 9", 9, Z_DEFAULT_STRATEGY, 0},
        {"dynamic blocks, level 1", 1, Z_DEFAULT_STRATEGY, 0},
        {"fixed blocks", 6, Z_FIXED, 0},
        {"literals only", 6, Z_HUFFMAN_ONLY, 0},
        {"matches at distance 1", 6, Z_RLE, 0},
        {"stored blocks", 0, Z_DEFAULT_STRATEGY, 0},
        {"full flushes: empty stored blocks, pad bits", 6, Z_DEFAULT_STRATEGY, 7777},
    };
    for (const made &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes s = raw_deflate(t, c.level, c.strategy, c.flush_every);
        bytes raw, ch, again;
        size_t used = 0;
        std::string why;
        ASSERT_EQ(dwo_deflate_split_bytes(s.data(), s.size(), t.size(), &raw, &ch, &used, &why), 0)
            << why;
        EXPECT_EQ(used, s.size());
        EXPECT_EQ(raw, t);
        // The limit is the exact size of the stream, so the coder must accept a result that just
        // reaches it.
        ASSERT_EQ(dwo_deflate_code_bytes(raw.data(), raw.size(), ch.data(), ch.size(), s.size(),
                                         &again, &why),
                  0)
            << why;
        EXPECT_EQ(again, s);
        // A content larger than allowed is refused while splitting.
        EXPECT_EQ(dwo_deflate_split_bytes(s.data(), s.size(), t.size() - 1, &raw, &ch, &used, &why),
                  -1);
    }
}

// Appends v seven bits at a time, lowest first, with the top bit set on each byte that has a
// successor: 300 becomes AC 02. Zero still takes one byte.
void varint(bytes *b, uint32_t v)
{
    while (v >= 0x80) {
        b->push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    b->push_back(static_cast<uint8_t>(v));
}

// A description from its parts: {block byte, numbers...} as varints after the block byte.
bytes desc(std::initializer_list<uint32_t> numbers)
{
    bytes b;
    for (uint32_t n : numbers) {
        varint(&b, n);
    }
    return b;
}

TEST(DeflateChoices, HostileDescriptionsAreRefusedWithTheirReason)
{
    const std::string abc = "abcabcabcabc";
    const bytes content(abc.begin(), abc.end());
    // Endless: 200000 empty fixed blocks that are never the last.
    bytes endless;
    // One such block codes to 10 bits, a 3-bit header and a 7-bit end code, so 800 of them fill
    // the 1000 bytes allowed, long before the description ends.
    for (int i = 0; i < 200000; ++i) {
        endless.insert(endless.end(), {1, 0, 0});
    }
    bytes big_header = desc({2 | 4, DWO_DEFLATE_MAX_HEADER_BITS + 1});
    // A dynamic header of 288 literal codes (HLIT 31), its 14 bits and nothing after.
    bytes many_codes = desc({2 | 4, 14});
    // The low five bits of 1F give 31, and 31 + 257 is 288 codes, above the 286 a header may have.
    many_codes.insert(many_codes.end(), {0x1F, 0x00});
    struct hostile {
        const char *what;
        bytes description;
        uint64_t most;  // stream bytes allowed
        const char *said;
    };
    // The block byte holds the type in its low two bits and 4 for the last block. In a fixed block
    // a literal count is followed by a match: its length less 2, then (distance - 1) * 2 + 1 or 2
    // * rank. A length field of 0 ends the block. So 3, 1, 3 after the block byte means three
    // literals, then three bytes from 2 back, where the content has bca and not abc.
    const hostile cases[] = {
        {"nothing", {}, 1000, "the description ends early"},
        {"no last block", desc({1, 0, 0}), 1000, "the description ends early"},
        {"an endless stream", endless, 1000, "the rebuilt file grows past the record's size"},
        {"a block type 3", desc({3 | 4}), 1000, "a block of no known type"},
        {"an oversized block header", big_header, 1000, "a block header's length is out of range"},
        {"too many codes", many_codes, 1000, "a block header with too many codes"},
        {"a stored block of 70000 bytes", desc({0 | 4, 70000, 0}), 100000,
         "a stored block's length is out of range"},
        {"a match past the content", desc({1 | 4, 3, 256, (3 - 1) * 2 + 1, 0, 0, 0}), 1000,
         "the description takes more content than there is"},
        {"a match before the content", desc({1 | 4, 0, 1, (1 - 1) * 2 + 1, 0, 0, 0}), 1000,
         "a match reaches before the content"},
        {"a rank no position has", desc({1 | 4, 3, 1, 2 * 5, 0, 0, 0}), 1000,
         "a match reaches before the content"},
        {"a distance of 32769", desc({1 | 4, 3, 1, 32768 * 2 + 1, 0, 0, 0}), 1000,
         "a match distance out of range"},
        {"a match of other bytes", desc({1 | 4, 3, 1, (2 - 1) * 2 + 1, 0, 0, 0}), 1000,
         "a match of the description is not the content's"},
        {"a length code past 258", desc({1 | 4, 3, 258, 0}), 1000,
         "a match length out of range"},
        {"more after the last block", desc({1 | 4, 12, 0, 0, 0}), 1000,
         "the description goes on after the last block"},
        {"content left over", desc({1 | 4, 11, 0, 0}), 1000,
         "the content goes on after the description's end"},
        {"more literals than content", desc({1 | 4, 13, 0, 0}), 1000,
         "the description takes more content than there is"},
    };
    // The reason is compared too, so a case refused by some other check fails. The 70000-byte
    // block is allowed 100000 stream bytes, as with 1000 the size limit could refuse it first.
    for (const hostile &c : cases) {
        SCOPED_TRACE(c.what);
        bytes out;
        std::string why;
        EXPECT_EQ(dwo_deflate_code_bytes(content.data(), content.size(), c.description.data(),
                                         c.description.size(), c.most, &out, &why),
                  -1);
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
    }
    // The same content told well: 3 literals and a match of 9 bytes from 3 back (rank 0),
    // then the end of the block and the last byte's pad bits.
    bytes out, raw, ch;
    std::string why;
    const bytes good = desc({1 | 4, 3, 7, 0, 0, 0, 0});
    ASSERT_EQ(dwo_deflate_code_bytes(content.data(), content.size(), good.data(), good.size(), 1000,
                                     &out, &why),
              0)
        << why;
    size_t used = 0;
    ASSERT_EQ(dwo_deflate_split_bytes(out.data(), out.size(), 100, &raw, &ch, &used, &why), 0);
    EXPECT_EQ(raw, content);
    // The splitter must come to the form the description was written in: distance 3 as rank 0, not
    // as the explicit number 5.
    EXPECT_EQ(ch, good);
}

}  // namespace
