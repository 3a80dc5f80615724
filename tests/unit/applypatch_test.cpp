/*
 * Runs the BSDIFF40 patch applier on files of a simulated device and checks its return code, its
 * printed and logged text and the file it leaves behind. Patches come from the bsdiff tool or are
 * assembled from hand-written control triples (diff length, extra length, move in the old file),
 * so that a test can place a single value just inside or outside a limit. Success cases compare
 * the new file with bytes worked out separately in the test. Refusal cases put a marker at the new
 * file's path first and expect to find it again. Output is captured per call, so checks on it must
 * come before the next call.
 */
#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dwo_fota_applypatch.h"
#include "patch_support.h"
#include "sim_device.h"

namespace {

using patchsup::assemble_patch;
using patchsup::bz2;
using patchsup::make_patch;
using patchsup::triple;
using simdev::bytes;

// The applier is given bare device paths such as /cache/old.bin, while the test reaches the same
// files through at(). Both sides must name the same path, or a test would compare a file the
// applier did not touch.
class ApplyPatchTest : public simdev::SimDevice {
protected:
    // Writes old and patch to the device, applies, and keeps what was printed and logged (with
    // no log open, the log lines go to standard error).
    int apply(const bytes &old_data, const bytes &patch)
    {
        // The inputs are rewritten on each call, so a loop of cases starts from its own old image
        // and patch and not from those of the case before.
        simdev::write_bytes(at("/cache/old.bin"), old_data);
        simdev::write_bytes(at("/cache/p.patch"), patch);
        // gtest allows one open capture per stream. Both are therefore closed before apply()
        // returns, which also lets the message of a later failing assertion reach the console.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = dwo_fota_applypatch("/cache/old.bin", "/cache/new.bin", "/cache/p.patch");
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
    // Each apply() overwrites these. Tests that call another entry point of the applier fill them
    // by hand.
    std::string out, log;
};

// A patch integer takes eight bytes: the decoder uses bytes 0 to 3, lowest first, as the magnitude
// and the top bit of byte 7 as the sign, and it ignores the rest.
TEST(DecodePatchInt, SignAndMagnitudeFromTheLowFourBytes)
{
    // Worked values: 5 with the sign bit set gives -5. FF FF FF FF without the sign bit is kept as
    // a 32-bit pattern and so reads as -1, and 00 00 00 80 reads as INT32_MIN. A length above 31
    // bits thus turns negative, which is how the header checks catch it.
    struct {
        uint8_t in[8];
        int32_t want;
    } cases[] = {
        {{0x10, 0, 0, 0, 0x01, 0, 0, 0}, 16},  // bytes 4..6 do not contribute
        {{0x10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 16},
        {{5, 0, 0, 0, 0, 0, 0, 0x80}, -5},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0},  // sign without magnitude
        {{0, 0, 0, 0x80, 0, 0, 0, 0}, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, -1},
        {{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, 0x12345678},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode_patch_int(c.in), c.want) << c.want;
    }
}

// Finding a size by seeking must put the position back, or the caller's next read would start in
// the wrong place.
TEST_F(ApplyPatchTest, StreamSizeKeepsThePosition)
{
    simdev::write_bytes(at("/cache/f"), simdev::random_bytes(5000, 1));
    FILE *f = fopen(at("/cache/f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starting at 123 and not at 0 tells a restored position from a plain rewind.
    ASSERT_EQ(fseek(f, 123, SEEK_SET), 0);
    EXPECT_EQ(get_stream_size(f), 5000);
    EXPECT_EQ(ftell(f), 123);
    fclose(f);
}

// Round trip with the real patch generator: whatever bsdiff encodes from old to new, the applier
// has to rebuild byte for byte.
TEST_F(ApplyPatchTest, ReproducesBsdiffOutput)
{
    const bytes base = simdev::random_bytes(300000, 7);
    bytes shorter = base;
    // Takes out bytes 1000 to 89999, so 89000 bytes go and the new image has 211000. The patch has
    // to move forward in the old image to get past the gap.
    shorter.erase(shorter.begin() + 1000, shorter.begin() + 90000);
    bytes longer = base;
    bytes block = simdev::random_bytes(70000, 9);
    // Puts 70000 unrelated bytes at offset 150000, giving 370000. They have no counterpart in the
    // old image.
    longer.insert(longer.begin() + 150000, block.begin(), block.end());
    struct {
        const char *what;
        bytes old_data, new_data;
    } cases[] = {
        {"next version", base, patchsup::next_version(base, 3)},
        {"deletion", base, shorter},
        {"insertion", base, longer},
        {"real programs", simdev::read_bytes("/usr/bin/bsdiff"),
         simdev::read_bytes("/usr/bin/bspatch")},
        {"unrelated", simdev::random_bytes(20000, 11), simdev::random_bytes(30000, 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The applier refuses an empty old file, so a case without old data would fail for a
        // reason that has nothing to do with the patch.
        ASSERT_FALSE(c.old_data.empty());
        bytes patch = patchsup::bsdiff(c.old_data, c.new_data);
        ASSERT_FALSE(patch.empty());
        // The path already holds other text, so the comparison below also shows that it is
        // replaced and not appended to.
        simdev::write_text(at("/cache/new.bin"), "previous content");
        ASSERT_EQ(apply(c.old_data, patch), 0) << out;
        EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), c.new_data);
        // Both inputs must come through unchanged, since an update that is interrupted can be
        // repeated only while they are intact.
        EXPECT_EQ(simdev::read_bytes(at("/cache/old.bin")), c.old_data);
        EXPECT_EQ(simdev::read_bytes(at("/cache/p.patch")), patch);
        // This line is expected on every successful run. The test of the destination bound relies
        // on the same words being absent, which proves something only because they do appear here.
        EXPECT_NE(log.find("dwo_fota_applypatch : epfbz2 BZ2_bzReadOpen success!\n"),
                  std::string::npos);
    }
}

// The three header numbers go through the same reduced decoding as the control values, so noise in
// their unused bytes must not change the result.
TEST_F(ApplyPatchTest, HeaderLengthsIgnoreBytesFourToSix)
{
    const bytes old_data = simdev::random_bytes(50000, 21);
    const bytes new_data = patchsup::next_version(old_data, 22);
    bytes patch = patchsup::bsdiff(old_data, new_data);
    // The highest index written below is 24 + 6 = 30, so the patch has to hold at least the whole
    // 32-byte header.
    ASSERT_GT(patch.size(), 32u);
    // After the 8-byte magic come the control length at 8, the diff length at 16 and the new size
    // at 24. Byte 7 of each field is left alone because it holds the sign. Read as a full 64-bit
    // number, each field would now be enormous.
    for (size_t field : {8, 16, 24}) {
        patch[field + 4] = 0x01;
        patch[field + 5] = 0xA5;
        patch[field + 6] = 0xFF;
    }
    ASSERT_EQ(apply(old_data, patch), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), new_data);
}

TEST_F(ApplyPatchTest, NewSizeZeroWritesAnEmptyFileWithoutReadingControlData)
{
    // Debian's bsdiff cannot write a patch to an empty file (it maps the new file); this is the
    // patch it would write: three empty bzip2 streams. The second one has streams that are not
    // bzip2 at all and a size of 0 written with the sign bit: nothing may read them.
    bytes garbage = assemble_patch(4, 4, 0, bytes(4, 'x'), bytes(4, 'y'), bytes(4, 'z'));
    // Index 31 is byte 7 of the new size field (24 + 7). With a magnitude of 0 the sign bit
    // changes nothing, so the size still reads as 0 and not as a negative value.
    garbage[31] = 0x80;
    for (const bytes &patch : {make_patch(0, {}, {}, {}), garbage}) {
        // An existing file must end up empty. Returning early because there is nothing to write
        // would leave this text in place.
        simdev::write_text(at("/cache/new.bin"), "previous content");
        ASSERT_EQ(apply(simdev::random_bytes(10, 1), patch), 0) << out;
        EXPECT_TRUE(simdev::exists(at("/cache/new.bin")));
        EXPECT_TRUE(simdev::read_bytes(at("/cache/new.bin")).empty());
    }
}

// Diff bytes whose old position lies outside the old image are copied without an addition, and the
// patch still succeeds. Positions may be negative, past the end or beyond the 32-bit range.
TEST_F(ApplyPatchTest, OldPositionsOutsideTheOldImageLeaveDiffBytesAsTheyAre)
{
    // Adding 0x80 flips the top bit of a byte, so with this constant old image an addition that is
    // wrongly made or wrongly left out shows in every affected byte.
    const bytes old_data(16, 0x80);
    // Triples: 4 diff bytes at old 0..3, then old moves to -5; 10 diff bytes at old -5..4 (the
    // last five inside); old moves to 0x7FFFFFF5; 10 diff bytes past the end and 2 extra bytes;
    // 6 diff bytes at old 0x7FFFFFFF.. (wrapping to negative 32-bit positions).
    const std::vector<triple> ctrl = {{4, 0, -9}, {10, 0, 0x7FFFFFF0}, {10, 2, 0}, {6, 0, 0}};
    // One byte for each diff position in the triples: 4 + 10 + 10 + 6 = 30.
    const bytes diff = simdev::random_bytes(30, 5);
    const bytes extra = {0xEE, 0xEF};
    // The expected image is put together run by run. The first run adds old bytes 0 to 3, after
    // which the old position is 4 - 9 = -5.
    bytes want;
    for (size_t i = 0; i < 4; ++i)
        want.push_back(static_cast<uint8_t>(diff[i] + 0x80));
    // Diff bytes 4 to 8 fall on old positions -5 to -1, before the image, and stay as they are.
    for (size_t i = 4; i < 9; ++i)
        want.push_back(diff[i]);
    // Diff bytes 9 to 13 fall on old positions 0 to 4, so the addition must resume in the middle
    // of a run. Afterwards the old position is 5 + 0x7FFFFFF0 = 0x7FFFFFF5.
    for (size_t i = 9; i < 14; ++i)
        want.push_back(static_cast<uint8_t>(diff[i] + 0x80));
    // Diff bytes 14 to 23 fall on 0x7FFFFFF5 to 0x7FFFFFFE, far past the 16 bytes of the old
    // image.
    for (size_t i = 14; i < 24; ++i)
        want.push_back(diff[i]);
    // The extra bytes belong to the third triple, so they come after its diff run and before the
    // last six diff bytes.
    want.insert(want.end(), extra.begin(), extra.end());
    // The last run starts at 0x7FFFFFFF, and its second byte already passes the largest signed
    // 32-bit value.
    for (size_t i = 24; i < 30; ++i)
        want.push_back(diff[i]);
    // 30 diff bytes and 2 extra bytes must add up to the new size given to make_patch() below.
    ASSERT_EQ(want.size(), 32u);

    ASSERT_EQ(apply(old_data, make_patch(32, ctrl, diff, extra)), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), want);
}

TEST_F(ApplyPatchTest, LargeImagesAddAcrossTheWholeRange)
{
    // Long diff runs at odd offsets and lengths, against an old image that is shifted: the
    // sums must wrap per byte.
    const bytes old_data = simdev::random_bytes(3000001, 31);
    // The length equals the two diff runs below, 1000003 + 1999987.
    const bytes diff = simdev::random_bytes(2999990, 32);
    const std::vector<triple> ctrl = {{1000003, 0, -7}, {1999987, 0, 0}};
    bytes want(diff.size());
    for (size_t i = 0; i < 1000003; ++i)
        want[i] = static_cast<uint8_t>(diff[i] + old_data[i]);
    // After the first run the old position is 1000003 - 7 = 999996 while the output stands at
    // 1000003, so from here on output byte i takes old byte i - 7. The cast keeps the low byte:
    // 200 + 100 gives 44. The last old index is 2999982, still inside the old image.
    for (size_t i = 1000003; i < want.size(); ++i) {
        want[i] = static_cast<uint8_t>(diff[i] + old_data[i - 7]);
    }
    ASSERT_EQ(apply(old_data, make_patch(static_cast<int64_t>(want.size()), ctrl, diff, {})), 0)
        << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), want);
}

// A hostile patch: refused with its message, -1, the new file untouched, nothing left open.
struct hostile_case {
    // The entries in hostile_cases() fill these fields by position, so a new field or another
    // order has to be carried through the whole table.
    const char *what;
    bytes patch;
    bytes old_data;
    const char *stdout_text;  // must appear in standard output
    const char *log_text;     // must appear in the log, or null
};

// Raw (uncompressed) control stream of some triples.
bytes control(const std::vector<triple> &ctrl)
{
    // Each triple becomes 24 bytes, three 8-byte values in the order the applier reads them as
    // ctrl[0], ctrl[1] and ctrl[2]. For {10, 0, 0} that is a byte 0x0A followed by 23 zero bytes.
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

// A patch from three streams as they are, with header lengths that locate them.
bytes with(int64_t newsize, const bytes &c, const bytes &d, const bytes &e)
{
    // The header stores the packed lengths of the control and diff streams. The extra stream has
    // no length of its own and simply starts where the other two end, at 32 + c.size() + d.size().
    return assemble_patch(static_cast<int64_t>(c.size()), static_cast<int64_t>(d.size()), newsize,
                          c, d, e);
}

bytes cut(bytes b, size_t keep)
{
    // keep must not exceed the size, because resize() would then pad with zeros instead of
    // cutting. The argument is a copy, so the caller's stream stays whole.
    b.resize(keep);
    return b;
}

// Each entry spoils one thing and leaves what comes before it valid, so that the expected message
// belongs to the check meant and not to an earlier one.
std::vector<hostile_case> hostile_cases()
{
    const bytes old_data = simdev::random_bytes(1000, 41);
    const bytes diff20(20, 1);
    const bytes good_c = bz2(control({{10, 0, 0}}));
    const bytes good_d = bz2(diff20), good_e = bz2(bytes(10, 2));
    // Random bytes hardly compress, so cutting such a stream in half removes data that the control
    // triple really asks for.
    const bytes long_d = bz2(simdev::random_bytes(5000, 3));
    const bytes long_e = bz2(simdev::random_bytes(5000, 4));
    bytes wrong_magic = make_patch(10, {{10, 0, 0}}, diff20, {});
    // Changes the last character of the magic. The rest of the patch is valid, so nothing but the
    // magic comparison can refuse it.
    wrong_magic[7] = '1';
    bytes big_ctrl = make_patch(10, {{10, 0, 0}}, diff20, {});
    // The low four bytes become 00 00 00 80, which decodes to INT32_MIN, so the check for a
    // negative length answers here too.
    patchsup::put_patch_int(big_ctrl.data() + 8, 0x80000000LL);  // magnitude 2^31, sign clear

    // The bzip2 codes in the messages are -5 for data without the bzip2 magic, 4 for the end of
    // the stream and -1 for a read after that end. A control stream cut to 20 bytes holds two
    // whole values and half of the third, hence lenread=4. A negative count passes the position
    // check when the sum stays in range: with 10 bytes written and a new size of 20, -5 gives 5,
    // and the refusal then comes from the read of the stream.
    return {
        {"short header", bytes{'B', 'S', 'D', 'I', 'F', 'F', '4', '0', 1, 2}, old_data,
         "Corrupt patch\ndwo_fota_applypatch : fread(fp_patch)\n", nullptr},
        {"wrong magic", wrong_magic, old_data, "dwo_fota_applypatch : check magic error!\n",
         "check magic error!\n"},
        {"negative bzctrllen", assemble_patch(-1, 10, 10, good_c, good_d, good_e), old_data,
         "dwo_fota_applypatch : len error!\n", "bzctrllen error!\n"},
        {"negative bzdatalen", assemble_patch(10, -1, 10, good_c, good_d, good_e), old_data,
         "dwo_fota_applypatch : len error!\n", "bzctrllen error!\n"},
        {"bzctrllen 0x80000000", big_ctrl, old_data, "dwo_fota_applypatch : len error!\n",
         "bzctrllen error!\n"},
        {"negative newsize", assemble_patch(10, 10, -10, good_c, good_d, good_e), old_data,
         "dwo_fota_applypatch : newsize error!\n", "newsize error!\n"},
        // The control stream always starts at 32; the lengths only place the other two.
        {"diff offset past the file", assemble_patch(0x7FFFFF00, 10, 10, good_c, good_d, good_e),
         old_data, "dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!\n",
         "dpfbz2 BZ2_bzRead error!\n"},
        {"extra offset past the file",
         assemble_patch(static_cast<int64_t>(good_c.size()), 0x7FFFFF00, 20,
                        bz2(control({{10, 10, 0}})), good_d, good_e),
         old_data, "dwo_fota_applypatch : epfbz2 BZ2_bzRead error!\n",
         "epfbz2 BZ2_bzRead error!\n"},
        // 32 + 2 x 0x7FFFFFFF wraps to 30: the extra stream would start inside the header.
        {"extra offset wrapping past 4 GiB",
         assemble_patch(0x7FFFFFFF, 0x7FFFFFFF, 5, bz2(control({{0, 5, 0}})), good_d, good_e),
         old_data, "dwo_fota_applypatch : epfbz2 BZ2_bzRead error!\n",
         "epfbz2 BZ2_bzRead error!\n"},
        {"control stream not bzip2", with(10, bytes(40, 'c'), good_d, good_e), old_data,
         "dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-5\n",
         "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-5\n"},
        {"diff stream not bzip2", with(10, good_c, bytes(40, 'd'), good_e), old_data,
         "dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!\n", "dpfbz2 BZ2_bzRead error!\n"},
        {"extra stream not bzip2",
         with(20, bz2(control({{10, 10, 0}})), bz2(bytes(10, 1)), bytes(40, 'e')), old_data,
         "dwo_fota_applypatch : epfbz2 BZ2_bzRead error!\n", "epfbz2 BZ2_bzRead error!\n"},
        {"truncated diff stream",
         with(5000, bz2(control({{5000, 0, 0}})), cut(long_d, long_d.size() / 2), bz2({})),
         old_data, "dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!\n",
         "dpfbz2 BZ2_bzRead error!\n"},
        {"truncated extra stream",
         with(5000, bz2(control({{0, 5000, 0}})), bz2({}), cut(long_e, long_e.size() / 2)),
         old_data, "dwo_fota_applypatch : epfbz2 BZ2_bzRead error!\n",
         "epfbz2 BZ2_bzRead error!\n"},
        {"ctrl[0] negative", make_patch(20, {{-5, 0, 0}}, diff20, {}), old_data,
         "dwo_fota_applypatch : newpos + ctrl[0] error!\n", "newpos + ctrl[0] error!\n"},
        {"ctrl[0] negative within newsize", make_patch(20, {{10, 0, 0}, {-5, 0, 0}}, diff20, {}),
         old_data, "dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!\n",
         "dpfbz2 BZ2_bzRead error!\n"},
        {"ctrl[0] past newsize", make_patch(10, {{11, 0, 0}}, diff20, {}), old_data,
         "dwo_fota_applypatch : newpos + ctrl[0] error!\n", "newpos + ctrl[0] error!\n"},
        {"ctrl[1] negative", make_patch(20, {{0, -1, 0}}, diff20, bytes(10, 2)), old_data,
         "newpos + ctrl[1] error!\n", "newpos + ctrl[1] error!\n"},
        {"ctrl[1] negative within newsize", make_patch(20, {{10, -5, 0}}, diff20, bytes(10, 2)),
         old_data, "dwo_fota_applypatch : epfbz2 BZ2_bzRead error!\n",
         "epfbz2 BZ2_bzRead error!\n"},
        {"ctrl[1] past newsize", make_patch(20, {{10, 11, 0}}, diff20, bytes(20, 2)), old_data,
         "newpos + ctrl[1] error!\n", "newpos + ctrl[1] error!\n"},
        {"control stream ends early", make_patch(20, {{10, 0, 0}}, diff20, {}), old_data,
         "dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n", nullptr},
        {"zero triple at the end of the control stream", make_patch(20, {{0, 0, 0}}, {}, {}),
         old_data, "dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n",
         nullptr},
        {"control stream cut inside a value",
         with(20, bz2(cut(control({{10, 0, 0}}), 20)), good_d, good_e), old_data,
         "dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=4 cbz2err=4\n", nullptr},
        {"diff stream shorter than ctrl[0]", make_patch(20, {{20, 0, 0}}, bytes(19, 1), {}),
         old_data, "dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!\n", nullptr},
        {"empty old file",
         make_patch(10, {{0, 10, 0}}, {}, bytes(10, 3)),
         {},
         "dwo_fota_applypatch : oldsize error!\n",
         "oldsize error!\n"},
        {"huge newsize, tiny patch", make_patch(0x7FFFFFFF, {{10, 0, 0}}, diff20, {}), old_data,
         "dwo_fota_applypatch : cpfbz2 BZ2_bzRead error!", nullptr},
    };
}

TEST_F(ApplyPatchTest, HostilePatchesAreRefused)
{
    // Counted once before the loop, so a descriptor left open by one refusal shows up in the case
    // that leaked it.
    const int fds_before = patchsup::open_fds();
    for (const hostile_case &c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        // Written again for each case, so that damage done in one case is not blamed on the next.
        simdev::write_text(at("/cache/new.bin"), "untouched");
        EXPECT_EQ(apply(c.old_data, c.patch), -1);
        EXPECT_NE(out.find(c.stdout_text), std::string::npos) << out;
        if (c.log_text != nullptr) {
            // The table leaves the function name out of log_text, so it is added here. stdout_text
            // is compared as it stands, because some messages are printed without that name.
            EXPECT_NE(log.find(std::string("dwo_fota_applypatch : ") + c.log_text),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(simdev::read_text(at("/cache/new.bin")), "untouched");
        EXPECT_EQ(patchsup::open_fds(), fds_before);
    }
}

// The bound is compared with the size in the header alone. A patch of a few bytes must not be able
// to claim more memory or disk space than its destination has.
TEST_F(ApplyPatchTest, NewImageLargerThanItsDestinationIsRefusedBeforeAnythingIsReserved)
{
    const bytes old_data = simdev::random_bytes(100, 31);
    const bytes diff20(20, 1);
    // The last two pairs sit at the edge: 21 against 20, and 20 against 0. In the last one the
    // triple makes exactly the announced 20 bytes, so the bound is the only ground for refusing
    // it.
    struct {
        const char *what;
        int64_t newsize, bound;
    } cases[] = {
        {"512 MiB new image, 1 MiB destination", int64_t{512} << 20, int64_t{1} << 20},
        {"2 GiB header, 64 MiB destination", 0x7FFFFFFF, int64_t{64} << 20},
        {"one byte more than the destination", 21, 20},
        {"no room at all", 20, 0},
    };
    const int fds_before = patchsup::open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at("/cache/old.bin"), old_data);
        simdev::write_bytes(at("/cache/p.patch"), make_patch(c.newsize, {{20, 0, 0}}, diff20, {}));
        simdev::write_text(at("/cache/new.bin"), "untouched");
        // apply() calls the entry point without a bound, so the capture is done by hand here.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = dwo_fota_applypatch_bounded("/cache/old.bin", "/cache/new.bin",
                                                   "/cache/p.patch", c.bound);
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        // Both figures are printed in bytes, for example "newsize 21 larger than the destination
        // (20 bytes)!".
        const std::string text = "newsize " + std::to_string(c.newsize) +
                                 " larger than the destination (" + std::to_string(c.bound) +
                                 " bytes)!\n";
        EXPECT_NE(out.find("dwo_fota_applypatch : " + text), std::string::npos) << out;
        EXPECT_NE(log.find("dwo_fota_applypatch : " + text), std::string::npos) << log;
        // Refused at the header: no stream opened, nothing written.
        EXPECT_EQ(log.find("BZ2_bzReadOpen success"), std::string::npos) << log;
        EXPECT_EQ(simdev::read_text(at("/cache/new.bin")), "untouched");
        // The temporary file beside the new one must not exist either, as creating it would
        // already take space at the destination.
        EXPECT_FALSE(simdev::exists(at("/cache/new.bin.part")));
        EXPECT_EQ(patchsup::open_fds(), fds_before);
    }
    // A new image exactly as large as its destination fits.
    simdev::write_bytes(at("/cache/p.patch"), make_patch(20, {{20, 0, 0}}, diff20, {}));
    // The comparison is strict: 20 bytes into a destination of 20 must succeed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dwo_fota_applypatch_bounded("/cache/old.bin", "/cache/new.bin", "/cache/p.patch", 20),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")).size(), 20u);
}

// A triple (0, 0, x) is legal but makes no output. A long row of them could keep the applier busy
// without progress, so their number in a row is limited.
TEST_F(ApplyPatchTest, ControlTriplesWithoutOutputAreCutOff)
{
    const bytes old_data = simdev::random_bytes(100, 41);
    // With a diff of zeros the output is a plain copy of old bytes, which shows directly where the
    // old position stood.
    const bytes diff20(20, 0);
    const bytes want(old_data.begin() + 7, old_data.begin() + 27);
    // Runs of (0, 0, x) triples, then one that produces the image from old position 7 on.
    auto with_idle = [&](size_t idle) {
        // idle must be at least 1, since the first element is given the seek on the next line.
        std::vector<triple> ctrl(idle, triple{0, 0, 0});
        // The move to old position 7 sits in the first idle triple, so the image comes out right
        // only if triples without output still move the old position.
        ctrl[0].seek = 7;
        ctrl.push_back({20, 0, 0});
        return make_patch(20, ctrl, diff20, {});
    };
    for (size_t idle : {size_t{1}, size_t{2}, size_t{1023}}) {
        SCOPED_TRACE(idle);
        ASSERT_EQ(apply(old_data, with_idle(idle)), 0) << out;
        EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), want);
    }
    // Both runs are stopped at the 1025th idle triple, so the longer one reports 1025 as well and
    // not its full 100000.
    for (size_t idle : {size_t{1025}, size_t{100000}}) {
        SCOPED_TRACE(idle);
        simdev::write_text(at("/cache/new.bin"), "untouched");
        EXPECT_EQ(apply(old_data, with_idle(idle)), -1);
        const char *text = "ctrl error! 1025 control triples in a row without output\n";
        EXPECT_NE(out.find(std::string("dwo_fota_applypatch : ") + text), std::string::npos)
            << out.substr(0, 300);
        EXPECT_NE(log.find(std::string("dwo_fota_applypatch : ") + text), std::string::npos);
        // The valid triple at the end of the row must not be reached, so the marker stays.
        EXPECT_EQ(simdev::read_text(at("/cache/new.bin")), "untouched");
        EXPECT_FALSE(simdev::exists(at("/cache/new.bin.part")));
    }
}

TEST_F(ApplyPatchTest, NewImageGoesToTheCallersDescriptor)
{
    const bytes old_data = simdev::random_bytes(300000, 51);
    const bytes new_data = patchsup::next_version(old_data, 52);
    simdev::write_bytes(at("/cache/old.bin"), old_data);
    simdev::write_bytes(at("/cache/p.patch"), patchsup::bsdiff(old_data, new_data));
    const std::string path = at("/cache/out.bin");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // These four bytes move the descriptor's position to 4. The image has to continue from there,
    // without going back to the start or truncating the file.
    ASSERT_EQ(write(fd, "head", 4), 4);
    testing::internal::CaptureStdout();
    // The bound equals the new size exactly, which is allowed.
    const int rc = dwo_fota_applypatch_fd("/cache/old.bin", fd, "/cache/p.patch",
                                          static_cast<int64_t>(new_data.size()));
    testing::internal::GetCapturedStdout();
    // The test opened the descriptor and closes it itself, before the file is read back through
    // its path.
    close(fd);
    ASSERT_EQ(rc, 0);
    bytes want = {'h', 'e', 'a', 'd'};
    want.insert(want.end(), new_data.begin(), new_data.end());
    EXPECT_EQ(simdev::read_bytes(path), want);
}

// An old image past 2 GiB (a sparse file): its size is taken whole, and the bytes the patch
// points at just below 2 GiB are read where they are. On a 32-bit target the image cannot be
// mapped and is read through the window.
TEST_F(ApplyPatchTest, OldImagePastTwoGiBIsReadWhereThePatchPoints)
{
    const std::string old_path = at("/cache/big.bin");
    // 2 GiB + 1 MiB is 2148532224, more than a signed 32-bit size can hold.
    const int64_t size = (int64_t{2} << 30) + (int64_t{1} << 20);
    // 2147479552 still fits the 32-bit seek of a control triple, and the marker's last byte lands
    // on 0x7FFFFFFF.
    const int64_t at_pos = (int64_t{2} << 30) - 4096;
    const bytes marker = simdev::random_bytes(4096, 61);
    {
        const int fd = open(old_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending by ftruncate() leaves a hole that reads as zeros, so an old position that is
        // off by any amount brings zeros into the result and fails the comparison.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(at_pos)), 4096);
        close(fd);
    }
    bytes diff(4096, 0);
    diff[0] = 1;  // one byte differs from the old one
    // The first triple makes no output and moves to the marker. The second adds 4096 diff bytes to
    // it and appends 10 extra bytes, 4106 in total.
    simdev::write_bytes(at("/cache/p.patch"),
                        make_patch(4096 + 10, {{0, 0, at_pos}, {4096, 10, 0}}, diff, bytes(10, 9)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = dwo_fota_applypatch("/cache/big.bin", "/cache/new.bin", "/cache/p.patch");
    out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Removed before the first assertion, because a failing ASSERT returns at once and would leave
    // the file behind.
    unlink(old_path.c_str());
    ASSERT_EQ(rc, 0) << out;
    bytes want = marker;
    want[0] = static_cast<uint8_t>(want[0] + 1);
    want.insert(want.end(), 10, 9);
    EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), want);
}

// Whatever lies at the temporary name beside the new file (left by an earlier run, or put there)
// is replaced, never written through: a hard link to another file keeps that file as it was, and
// a symbolic link does not stop the apply.
TEST_F(ApplyPatchTest, TemporaryFileIsMadeAfreshBesideTheNewFile)
{
    const bytes old_data = simdev::random_bytes(100, 1);
    // The triple {0, 10, 0} takes all ten bytes from the extra stream, so the result does not
    // depend on the old image.
    const bytes patch = make_patch(10, {{0, 10, 0}}, {}, bytes(10, 7));
    const bytes victim = simdev::random_bytes(64, 2);
    struct {
        const char *what;
        bool hard;
    } cases[] = {{"hard link to another file", true}, {"symbolic link to another file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at("/cache/victim"), victim);
        ::unlink(at("/cache/new.bin.part").c_str());
        ::unlink(at("/cache/new.bin").c_str());
        // link() and symlink() fail when the name exists, which is why both names are removed
        // first. Through either link, opening the temporary name for writing and truncating it
        // would destroy the victim's content.
        const int made = c.hard ? ::link(at("/cache/victim").c_str(), at("/cache/new.bin.part").c_str())
                                : ::symlink(at("/cache/victim").c_str(),
                                            at("/cache/new.bin.part").c_str());
        ASSERT_EQ(made, 0);
        ASSERT_EQ(apply(old_data, patch), 0) << out;
        EXPECT_EQ(simdev::read_bytes(at("/cache/new.bin")), bytes(10, 7));
        // The victim keeps its 64 bytes only if the link was removed and a new file created under
        // that name.
        EXPECT_EQ(simdev::read_bytes(at("/cache/victim")), victim);
        EXPECT_FALSE(simdev::exists(at("/cache/new.bin.part")));
    }
}

TEST_F(ApplyPatchTest, MissingFilesAndFailedWritesAreFailures)
{
    const bytes old_data = simdev::random_bytes(100, 1);
    const bytes patch = make_patch(10, {{0, 10, 0}}, {}, bytes(10, 7));
    simdev::write_bytes(at("/cache/old.bin"), old_data);
    simdev::write_bytes(at("/cache/p.patch"), patch);
    // Each case changes one path of a call that would otherwise succeed, so the message can be
    // tied to that path.
    struct {
        const char *what, *old_path, *new_path, *patch_path, *stdout_text;
    } cases[] = {
        {"no patch", "/cache/old.bin", "/cache/new.bin", "/cache/none",
         "fopen(/cache/none) error!\n"},
        {"no old file", "/cache/none", "/cache/new.bin", "/cache/p.patch",
         "open /cache/none error\n"},
        {"new file cannot be created", "/cache/old.bin", "/cache/no/dir/new.bin", "/cache/p.patch",
         "dwo_fota_applypatch : open /cache/no/dir/new.bin error\n"},
        // The pieces sit in the stream buffer; the failure shows at the flush.
        {"new file on a full device", "/cache/old.bin", "/cache/full", "/cache/p.patch",
         "write new file error\n"},
    };
    // GTEST_SKIP returns from the test, so where the device node cannot be made the other three
    // cases do not run either.
    if (!simdev::make_full_device(at("/cache/full"))) {
        GTEST_SKIP() << "device nodes cannot be created here";
    }
    const int fds_before = patchsup::open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = dwo_fota_applypatch(c.old_path, c.new_path, c.patch_path);
        std::string printed = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(printed.find(c.stdout_text), std::string::npos) << printed;
        EXPECT_EQ(patchsup::open_fds(), fds_before);
    }
    // No test step creates new.bin, so its absence shows that the failed runs left nothing under
    // the final name.
    EXPECT_FALSE(simdev::exists(at("/cache/new.bin")));
    // The applier must not create missing parent folders for the new file.
    EXPECT_FALSE(simdev::exists(at("/cache/no")));
}

}  // namespace
