// The second patch format (DWOPAT02): what the host writes applies byte for byte, in every codec
// mix; what breaks its header, its lengths or its codec streams is refused without a write.
#include <gtest/gtest.h>

#include <cstring>

#include "dwo_fota_applypatch.h"
#include "dwo_patch_format.h"
#include "host/dwo_bsdiff.h"
#include "host/dwo_patch_codec.h"
#include "patch_support.h"
#include "sim_device.h"

namespace {

using patchsup::triple;
using simdev::bytes;

// Packs each triple as three 8-byte numbers in the order diff, extra, seek, so one triple takes 24
// bytes. An empty list gives an empty stream.
bytes control(const std::vector<triple> &ctrl)
{
    bytes c;
    for (const triple &t : ctrl) {
        for (int64_t v : {t.diff, t.extra, t.seek}) {
            uint8_t b[8];
            patchsup::put_patch_int(b, v);
            c.insert(c.end(), b, b + 8);
        }
    }
    return c;
}

// One stream as it goes into a hand-made patch: its raw bytes, the codec, and what a test
// changes on its way in.
struct stream_part {
    stream_part(bytes r) : raw(std::move(r)) {}
    bytes raw;
    uint8_t codec = DWO_CODEC_LZMA2;
    size_t piece = size_t{32} << 20;  // LZMA2 pieces
    uint32_t dict = 0;                // 0: as the host chooses it
    bytes tail;                       // bytes after the compressed stream, counted in its length
    size_t cut = 0;                   // compressed bytes dropped from its end
    int64_t raw_delta = 0;            // added to the decoded length in the header
};

// LZMA2 properties as the host writes them for the diff stream (lc 3, lp 0, pb 0).
constexpr uint8_t kProps = 3;

bytes make_patch2(uint64_t newsize, std::vector<stream_part> s)
{
    dwo_patch2_header h;
    h.newsize = newsize;
    bytes body;
    for (int i = 0; i < 3; ++i) {
        bytes packed;
        if (s[i].codec == DWO_CODEC_BZIP2) {
            packed = patchsup::bz2(s[i].raw);
        } else {
            const uint32_t dict = s[i].dict ? s[i].dict : dwo_lzma2_dict_for(s[i].raw.size());
            EXPECT_EQ(dwo_lzma2_encode(s[i].raw.data(), s[i].raw.size(), dict, kProps, s[i].piece,
                                       2, &packed),
                      0);
            h.stream[i].props = kProps;
            h.stream[i].dict_size = dict;
        }
        packed.resize(packed.size() - std::min(packed.size(), s[i].cut));
        packed.insert(packed.end(), s[i].tail.begin(), s[i].tail.end());
        h.stream[i].codec = s[i].codec;
        h.stream[i].packed_size = packed.size();
        h.stream[i].raw_size =
            static_cast<uint64_t>(static_cast<int64_t>(s[i].raw.size()) + s[i].raw_delta);
        body.insert(body.end(), packed.begin(), packed.end());
    }
    bytes out(DWO_PATCH2_HEADER_SIZE);
    dwo_patch2_header_encode(h, out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class Patch2Test : public simdev::SimDevice {
protected:
    // Leaves /cache/new.bin alone, so a test can put content there first and check whether the
    // call replaced it or kept it. Both captures end before the return, so no later output is
    // swallowed.
    int apply(const bytes &old_data, const bytes &patch)
    {
        simdev::write_bytes(at("/cache/old.bin"), old_data);
        simdev::write_bytes(at("/cache/p.patch"), patch);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = dwo_fota_applypatch("/cache/old.bin", "/cache/new.bin", "/cache/p.patch");
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string out, log;
};

TEST_F(Patch2Test, RecodedPatchesApplyByteForByteInEveryMode)
{
    const bytes base = simdev::random_bytes(400000, 41);
    bytes moved = base;
    // Rotates left: the first 120000 bytes move to the end. Every byte of the new image exists in
    // the old one at a different offset, so the patch has to seek.
    std::rotate(moved.begin(), moved.begin() + 120000, moved.end());
    // The cases pull in different directions: mostly diff data, moved data, real executables from
    // the host, unrelated images that have little to match and also grow, and an image with no
    // bytes at all.
    struct {
        const char *what;
        bytes old_data, new_data;
    } cases[] = {
        {"next version", base, patchsup::next_version(base, 42)},
        {"moved", base, moved},
        {"real programs", simdev::read_bytes("/usr/bin/bsdiff"),
         simdev::read_bytes("/usr/bin/bspatch")},
        {"unrelated", simdev::random_bytes(20000, 43), simdev::random_bytes(30000, 44)},
        {"empty new image", base, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bsdiff40;
        ASSERT_EQ(dwo_bsdiff(c.old_data.data(), c.old_data.size(), c.new_data.data(),
                             c.new_data.size(), &bsdiff40),
                  0);
        // Debian's bsdiff writes the same format: its patches recode as well.
        const bytes foreign =
            c.new_data.empty() ? bytes() : patchsup::bsdiff(c.old_data, c.new_data);
        const bytes *sources[] = {&bsdiff40, &foreign};
        for (const bytes *source : sources) {
            // Only the foreign patch can be empty, in the case of the empty new image, where it is
            // not made.
            if (source->empty()) {
                continue;
            }
            for (dwo_codec_mode mode : {dwo_codec_mode::xz, dwo_codec_mode::best}) {
                std::vector<uint8_t> patch;
                std::string why;
                ASSERT_EQ(dwo_patch_recode(*source, mode, 0, &patch, &why), 0) << why;
                dwo_patch_summary s;
                ASSERT_EQ(dwo_patch_summarize(patch.data(), patch.size(), &s, &why), 0) << why;
                // Mode xz has to produce the new format. Mode best may settle on any format, so
                // only its size is bounded.
                if (mode == dwo_codec_mode::xz) {
                    EXPECT_TRUE(s.format2);
                    EXPECT_EQ(dwo_patch_codec_label(s), "xz");
                    EXPECT_EQ(dwo_patch_requires(s),
                              (std::vector<std::string>{"patch2", "patch2-xz"}));
                } else {
                    // Never larger than the patch it came from.
                    EXPECT_LE(patch.size(), source->size());
                }
                // Replaced on each round. For the empty new image this matters most: an apply that
                // wrote nothing would leave this text behind and fail the comparison.
                simdev::write_text(at("/cache/new.bin"), "previous content");
                ASSERT_EQ(apply(c.old_data, patch), 0) << out;
                EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), c.new_data);
            }
        }
    }
}

TEST_F(Patch2Test, PatchesMadeFromTheRawStreamsAreTheRecodedOnesOnAnyNumberOfThreads)
{
    // Images of 25 MiB: the diff stream is longer than the encoder's first LZMA2 piece (24 MiB),
    // so it is compressed in pieces side by side and joined.
    const bytes old_data = simdev::random_bytes(25u << 20, 61);
    const bytes new_data = patchsup::next_version(old_data, 62);
    dwo_patch_streams streams;
    ASSERT_EQ(dwo_patch_generate(old_data.data(), old_data.size(), new_data.data(),
                                 new_data.size(), 0, nullptr, &streams),
              0);
    // Guards the premise of the test: with a shorter diff stream there would be a single piece,
    // and comparing thread counts would prove nothing about joining.
    ASSERT_GT(streams.diff.size(), size_t{24} << 20);
    // The route through the generator's BSDIFF40 patch, decoded and compressed again.
    std::vector<uint8_t> bsdiff40;
    ASSERT_EQ(dwo_bsdiff_parallel(old_data.data(), old_data.size(), new_data.data(),
                                  new_data.size(), &bsdiff40, 0, nullptr),
              0);
    for (dwo_codec_mode mode : {dwo_codec_mode::bsdiff40, dwo_codec_mode::xz,
                                dwo_codec_mode::best}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::vector<uint8_t> want;
        std::string why;
        // `want` is the reference made by recoding. Each encoding of the raw streams below must
        // equal it byte for byte, in all three modes.
        ASSERT_EQ(dwo_patch_recode(bsdiff40, mode, 0, &want, &why), 0) << why;
        // One thread compresses the pieces in turn, three do so side by side.
        for (unsigned jobs : {1u, 3u}) {
            std::vector<uint8_t> made;
            ASSERT_EQ(dwo_patch_encode(streams, mode, jobs, &made, &why), 0) << why;
            EXPECT_TRUE(made == want) << jobs << " threads";
        }
        dwo_patch_summary s;
        ASSERT_EQ(dwo_patch_summarize(want.data(), want.size(), &s, &why), 0) << why;
        EXPECT_EQ(s.format2, mode != dwo_codec_mode::bsdiff40);
        // One apply per mode is enough, since the patches made with either number of threads were
        // compared with this one.
        ASSERT_EQ(apply(old_data, want), 0) << out;
        EXPECT_TRUE(simdev::read_bytes(at("/cache/new.bin")) == new_data);
    }
    // Streams that do not add up to the new size are refused, not written.
    dwo_patch_streams wrong = streams;
    // Diff and extra together are now one byte short of the announced size.
    wrong.newsize += 1;
    std::vector<uint8_t> made;
    std::string why;
    EXPECT_EQ(dwo_patch_encode(wrong, dwo_codec_mode::xz, 2, &made, &why), -1);
    EXPECT_TRUE(made.empty());
    EXPECT_NE(why.find("do not add up"), std::string::npos) << why;
}

TEST_F(Patch2Test, MixedCodecsAndLzma2PiecesJoinIntoOneStream)
{
    // Pieces of 64 KiB, each continuing from the dictionary before it: the content repeats at
    // distances across the piece boundaries, so a piece that did not see the bytes before it
    // would decode to something else.
    const bytes old_data = simdev::random_bytes(50000, 51);
    const bytes unit = simdev::random_bytes(20000, 52);
    bytes extra;
    for (int i = 0; i < 15; ++i) {
        extra.insert(extra.end(), unit.begin(), unit.end());
        extra.push_back(static_cast<uint8_t>(i));
    }
    const bytes diff(30000, 0);
    const std::vector<triple> ctrl = {{30000, static_cast<int64_t>(extra.size()), 0}};
    bytes want(old_data.begin(), old_data.begin() + 30000);
    want.insert(want.end(), extra.begin(), extra.end());
    for (uint8_t ctrl_codec : {DWO_CODEC_BZIP2, DWO_CODEC_LZMA2}) {
        stream_part c{control(ctrl)};
        c.codec = ctrl_codec;
        stream_part d{diff};
        d.codec = DWO_CODEC_BZIP2;
        stream_part e{extra};
        e.piece = 64 << 10;
        ASSERT_EQ(apply(old_data, make_patch2(want.size(), {c, d, e})), 0) << out;
        EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), want);
    }
    // The joined stream does not depend on the number of threads.
    std::vector<uint8_t> one;
    std::vector<uint8_t> many;
    ASSERT_EQ(dwo_lzma2_encode(extra.data(), extra.size(), 1 << 20, kProps, 64 << 10, 1, &one), 0);
    ASSERT_EQ(dwo_lzma2_encode(extra.data(), extra.size(), 1 << 20, kProps, 64 << 10, 7, &many), 0);
    EXPECT_EQ(one, many);
}

TEST_F(Patch2Test, BrokenHeadersLengthsAndStreamsAreRefusedWithoutAWrite)
{
    const bytes old_data = simdev::random_bytes(40000, 61);
    const bytes diff = simdev::random_bytes(30000, 62);
    const bytes extra = simdev::random_bytes(5000, 63);
    const std::vector<triple> ctrl = {{30000, 5000, 0}};
    const uint64_t newsize = 35000;
    auto good = [&] { return std::vector<stream_part>{{control(ctrl)}, {diff}, {extra}}; };
    auto with = [&](int stream, auto change) {
        std::vector<stream_part> s = good();
        change(s[static_cast<size_t>(stream)]);
        return make_patch2(newsize, s);
    };
    auto header = [&](auto change) {
        bytes p = make_patch2(newsize, good());
        change(p);
        return p;
    };
    // Repeats 300 KiB apart: decodable with a 1 MiB dictionary only.
    bytes far = simdev::random_bytes(300 << 10, 64);
    far.insert(far.end(), far.begin(), far.begin() + 1000);
    const std::vector<triple> far_ctrl = {{0, static_cast<int64_t>(far.size()), 0}};

    struct {
        const char *what;
        bytes patch;
        const char *text;
    } cases[] = {
        {"unknown codec", header([](bytes &p) { p[16 + 24] = 7; }), "unknown codec"},
        {"dictionary above the bound", header([](bytes &p) {
             p[16 + 24 + 4] = 0;
             p[16 + 24 + 5] = 0;
             p[16 + 24 + 6] = 0x90;  // 9 MiB
             p[16 + 24 + 7] = 0;
         }),
         "dictionary above the 8 MiB bound"},
        {"LZMA2 properties lc + lp > 4", header([](bytes &p) { p[16 + 1] = 4 + 1 * 9; }),
         "bad LZMA2 properties"},
        {"stream lengths past the file", header([](bytes &p) { p.pop_back(); }),
         "do not match the file size"},
        {"diff and extra do not add up to newsize", header([](bytes &p) { p[8] ^= 1; }),
         "do not add up to newsize"},
        {"diff stream ends early", with(1, [](stream_part &s) { s.cut = 40; }), "diff stream"},
        {"bzip2 stream ends early",
         with(1,
              [](stream_part &s) {
                  s.codec = DWO_CODEC_BZIP2;
                  s.cut = 30;
              }),
         "diff stream"},
        {"bytes after the end of a stream",
         with(2, [](stream_part &s) { s.tail = bytes(9, 0x55); }),
         "compressed bytes after the end of the stream"},
        {"control stream decodes to more than the header says",
         with(0,
              [&](stream_part &s) {
                  s.raw = control({{30000, 5000, 0}, {0, 0, 0}});
                  s.raw_delta = -24;
              }),
         "decodes to more than the header gives"},
        {"control asks for more than the header gives",
         make_patch2(newsize, {{control({{30001, 4999, 0}})}, {diff}, {extra}}),
         "more data asked for than the header gives"},
        {"a match farther back than the dictionary",
         make_patch2(far.size(), {{control(far_ctrl)},
                                  {bytes()},
                                  [&] {
                                      stream_part s{far};
                                      s.dict = 1 << 20;
                                      return s;
                                  }()}),
         nullptr},
        {"header cut short", header([](bytes &p) { p.resize(60); }), "Corrupt patch"},
    };
    // The last but one needs its dictionary shrunk in the header, after encoding.
    bytes &far_patch = cases[10].patch;
    const uint32_t small = 64 << 10;
    for (int i = 0; i < 4; ++i) {
        far_patch[16 + 48 + 4 + i] = static_cast<uint8_t>(small >> (8 * i));
    }

    const int fds_before = patchsup::open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_text(at("/cache/new.bin"), "previous content");
        EXPECT_EQ(apply(old_data, c.patch), -1) << out;
        if (c.text != nullptr) {
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("extra stream error: corrupt LZMA2 data"), std::string::npos) << out;
        }
        EXPECT_EQ(simdev::read_text(at("/cache/new.bin")), "previous content");
        EXPECT_FALSE(simdev::exists(at("/cache/new.bin.part")));
        EXPECT_EQ(patchsup::open_fds(), fds_before);
    }
    // The same far patch with its real dictionary applies.
    simdev::write_text(at("/cache/new.bin"), "previous content");
    const bytes far_ok = make_patch2(far.size(), {{control(far_ctrl)}, {bytes()}, [&] {
                                                      stream_part s{far};
                                                      s.dict = 1 << 20;
                                                      return s;
                                                  }()});
    ASSERT_EQ(apply(old_data, far_ok), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), far);
}

TEST_F(Patch2Test, NewImageLargerThanItsDestinationIsRefused)
{
    const bytes old_data = simdev::random_bytes(1000, 71);
    const bytes extra = simdev::random_bytes(5000, 72);
    // No diff data, only 5000 bytes of extra, so the new image does not depend on the old one.
    const bytes patch = make_patch2(5000, {{control({{0, 5000, 0}})}, {bytes()}, {extra}});
    simdev::write_bytes(at("/cache/old.bin"), old_data);
    simdev::write_bytes(at("/cache/p.patch"), patch);
    testing::internal::CaptureStdout();
    // The bound is one byte below the new size. The apply helper passes no bound, so the files are
    // written here by hand.
    const int rc =
        dwo_fota_applypatch_bounded("/cache/old.bin", "/cache/new.bin", "/cache/p.patch", 4999);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(text.find("newsize 5000 larger than the destination (4999 bytes)"), std::string::npos)
        << text;
    // Nothing was put at the destination beforehand, so its absence shows that the refusal comes
    // before the file is created.
    EXPECT_FALSE(simdev::exists(at("/cache/new.bin")));
}

}  // namespace

namespace {

// Both formats announce their new size to the room checks and to the driver's no-manifest
// test of whether an image is already new (which once read BSDIFF40 headers only).
TEST(PatchAnnouncedSize, BothFormats)
{
    // One triple with an empty diff and 1234 bytes of extra. Recoding it gives the same image in
    // the other format, so both must announce 1234.
    const bytes bsdiff40 = patchsup::make_patch(1234, {{0, 1234, 0}}, {}, bytes(1234, 7));
    std::vector<uint8_t> xz;
    std::string why;
    ASSERT_EQ(dwo_patch_recode(bsdiff40, dwo_codec_mode::xz, 1, &xz, &why), 0) << why;
    EXPECT_EQ(dwo_patch_announced_size(bsdiff40.data(), bsdiff40.size()), 1234);
    EXPECT_EQ(dwo_patch_announced_size(xz.data(), xz.size()), 1234);
    bytes huge = xz;
    // Byte 11 is the fourth of the little-endian size at byte 8, so its top bit is bit 31. The
    // resulting 2147484882 no longer fits a signed 32-bit integer, and the answer is -1 rather
    // than a negative or cut size.
    huge[11] = 0x80;  // 2^31 + 1234
    EXPECT_EQ(dwo_patch_announced_size(huge.data(), huge.size()), -1);
    // The size field lies within these 31 bytes, yet the answer is -1: a header that is too short
    // is not read in part.
    EXPECT_EQ(dwo_patch_announced_size(xz.data(), 31), -1);
    bytes other = xz;
    // Breaks the first byte of the magic, so the data matches neither format.
    other[0] = 'X';
    EXPECT_EQ(dwo_patch_announced_size(other.data(), other.size()), -1);
}

}  // namespace

// The host reads a patch's streams through the agent's own reader: a stream the agent refuses
// (cut short, compressed bytes after its end, a decoded length other than its header's), in
// either codec, is refused by the host too, and a sound one is read by both.
TEST_F(Patch2Test, TheHostAndTheAgentAgreeOnEveryStream)
{
    const bytes old_data = simdev::random_bytes(40000, 71);
    const bytes diff = simdev::random_bytes(30000, 72);
    const bytes extra = simdev::random_bytes(5000, 73);
    const uint64_t newsize = 35000;
    struct {
        const char *what;
        void (*change)(stream_part &s);
    } defects[] = {
        {"sound", nullptr},
        {"cut short", [](stream_part &s) { s.cut = 30; }},
        {"bytes after its end", [](stream_part &s) { s.tail = bytes(9, 0x55); }},
        {"decodes to more than its header says", [](stream_part &s) { s.raw_delta = -24; }},
    };
    for (uint8_t codec : {DWO_CODEC_BZIP2, DWO_CODEC_LZMA2}) {
        for (const auto &d : defects) {
            for (int stream = 1; stream < 3; ++stream) {
                SCOPED_TRACE(std::string(dwo_patch_codec_name(codec)) + ", stream " +
                             std::to_string(stream) + ": " + d.what);
                std::vector<stream_part> s = {{control({{30000, 5000, 0}})}, {diff}, {extra}};
                s[static_cast<size_t>(stream)].codec = codec;
                if (d.change != nullptr) {
                    d.change(s[static_cast<size_t>(stream)]);
                }
                if (s[static_cast<size_t>(stream)].raw_delta != 0) {
                    // The other stream makes up the length, so that the header stays whole.
                    s[static_cast<size_t>(3 - stream)].raw_delta = 24;
                }
                const bytes patch = make_patch2(newsize, s);
                dwo_patch_streams raw;
                std::string why;
                const int host = dwo_patch_unpack(patch.data(), patch.size(), &raw, &why);
                const int agent = apply(old_data, patch);
                EXPECT_EQ(host, agent) << why << "\n" << out;
                EXPECT_EQ(agent, d.change == nullptr ? 0 : -1) << out;
            }
        }
    }
}
