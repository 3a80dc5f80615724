// Whole-image and boot-loader writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "dwo_fota_override.h"
#include "patch_support.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"
#include "dwo_scratch.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

constexpr const char *kPackage = "/cache/dwo_fota/delta.package";
constexpr const char *kNvrwImage = "/mnt/imagefs/nvrwall.bin";

class OverrideTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        // A failed assertion in SetUp keeps the test body from running, so the tests can take the
        // work folder for granted.
        ASSERT_EQ(prepare_work(0, 0), 0);
    }
    void TearDown() override
    {
        qel_release_message_file();
        SimDevice::TearDown();
    }

    // Writes `entry` into a package file between two runs of other bytes; the entry's offset.
    int32_t put_entry(const bytes &entry)
    {
        // The entry sits at offset 300 with 2000 unrelated bytes behind it. Code that ignores the
        // offset or reads past the entry's length picks up foreign bytes, and the test notices.
        bytes pkg = simdev::random_bytes(300, 7);
        int32_t offset = static_cast<int32_t>(pkg.size());
        pkg.insert(pkg.end(), entry.begin(), entry.end());
        bytes after = simdev::random_bytes(2000, 8);
        pkg.insert(pkg.end(), after.begin(), after.end());
        simdev::write_bytes(at(kPackage), pkg);
        return offset;
    }

    std::string log() const { return simdev::read_text(at("/cache/dwo_fota/log_qel")); }
    // Nothing of the agent's is left in /dev/shm (what others put there is not removed).
    bool shm_empty() const { return simdev::scratch_empty(root); }
    bytes flag_store() const { return simdev::read_bytes(at("/cache/dwo_fota/updateflag")); }
};

TEST_F(OverrideTest, WholeImageIsCopiedExactlyWhateverItsLength)
{
    // The lengths cover an empty image, both sides of 1 KiB, one byte past 4 KiB and a longer
    // image with an odd length, where copying in blocks tends to lose or add bytes at the end.
    for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 4097u, 70001u}) {
        SCOPED_TRACE(len);
        bytes image = simdev::random_bytes(len, static_cast<uint32_t>(len) + 1);
        bytes gz = simdev::gzip_bytes(image);
        int32_t offset = put_entry(gz);
        // The old file has 5000 bytes, longer than all but the last image. If it were overwritten
        // without being cut to the new length, its tail would remain and the comparison below
        // would fail.
        simdev::write_bytes(at(kNvrwImage), simdev::random_bytes(5000, 99));

        // The last argument selects the pass: 0 writes, 1 is the verification pass, tested further
        // down.
        EXPECT_EQ(dwo_fota_override_partition("nvrw", kPackage, offset,
                                              static_cast<int32_t>(gz.size()), 0),
                  0);
        EXPECT_EQ(simdev::read_bytes(at(kNvrwImage)), image);
        EXPECT_TRUE(shm_empty());
        EXPECT_NE(log().find("write nvrw success! write len " + std::to_string(len) + "\n"),
                  std::string::npos);
    }
}

TEST_F(OverrideTest, EachPartitionHasItsOwnImageFile)
{
    for (const auto &[part, dest] : {std::pair{"nvrwo", "/mnt/imagefs/nvrwoall.bin"},
                                     std::pair{"cpurpm", "/mnt/imagefs/evb_cpurpm.img"}}) {
        bytes image = simdev::random_bytes(3000, 3);
        bytes gz = simdev::gzip_bytes(image);
        int32_t offset = put_entry(gz);
        EXPECT_EQ(
            dwo_fota_override_partition(part, kPackage, offset, static_cast<int32_t>(gz.size()), 0),
            0);
        EXPECT_EQ(simdev::read_bytes(at(dest)), image) << part;
    }
}

// A gzip stream may consist of several members, and their contents belong together. Here 1500 and
// 2500 bytes must give one image of 4000. A reader that stops after the first member would deliver
// 1500 bytes and still see a correct checksum.
TEST_F(OverrideTest, ConcatenatedGzipMembersMakeOneImage)
{
    bytes a = simdev::random_bytes(1500, 1);
    bytes b = simdev::random_bytes(2500, 2);
    bytes gz = simdev::gzip_bytes(a);
    bytes gz_b = simdev::gzip_bytes(b);
    gz.insert(gz.end(), gz_b.begin(), gz_b.end());
    int32_t offset = put_entry(gz);
    ASSERT_EQ(
        dwo_fota_override_partition("nvrw", kPackage, offset, static_cast<int32_t>(gz.size()), 0),
        0);
    bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(simdev::read_bytes(at(kNvrwImage)), want);
}

TEST_F(OverrideTest, BadImageNeverReachesTheDestination)
{
    bytes image = simdev::random_bytes(20000, 5);
    const bytes gz = simdev::gzip_bytes(image);
    auto with = [&](auto change) {
        bytes b = gz;
        change(b);
        return b;
    };
    struct {
        const char *what;
        bytes entry;
        const char *reason;
    } cases[] = {
        {"truncated", bytes(gz.begin(), gz.end() - 12), "truncated"},
        {"cut in the trailer", bytes(gz.begin(), gz.end() - 3), "truncated"},
        {"bad crc", with([](bytes &b) { b[b.size() - 8] ^= 0x01; }), "incorrect data check"},
        {"bad length", with([](bytes &b) { b[b.size() - 4] ^= 0x01; }), "incorrect length check"},
        {"damaged data", with([](bytes &b) { b[b.size() / 2] ^= 0xFF; }), "corrupt"},
        {"trailing garbage", with([](bytes &b) {
             b.insert(b.end(), {'j', 'u', 'n', 'k'});
         }),
         "unexpected bytes after the end"},
        {"trailing zeros", with([](bytes &b) { b.insert(b.end(), 16, 0); }),
         "unexpected bytes after the end"},
        {"not gzip", simdev::random_bytes(5000, 6), "corrupt"},
        {"empty entry", bytes{}, "empty"},
    };
    const bytes old_image = simdev::random_bytes(7777, 42);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at(kNvrwImage), old_image);
        int32_t offset = put_entry(c.entry);
        testing::internal::CaptureStdout();
        int rc = dwo_fota_override_partition("nvrw", kPackage, offset,
                                             static_cast<int32_t>(c.entry.size()), 0);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(simdev::read_bytes(at(kNvrwImage)), old_image);
        EXPECT_TRUE(shm_empty());
        EXPECT_NE(out.find("decompress " + dwo_override_gz_file() + " error!"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("nvrw is left as it is"), std::string::npos) << out;
    }
}

TEST_F(OverrideTest, EntryLongerThanThePackageIsRefused)
{
    bytes gz = simdev::gzip_bytes(simdev::random_bytes(5000, 9));
    simdev::write_bytes(at(kPackage), gz);
    simdev::write_bytes(at(kNvrwImage), {1, 2, 3});
    // The package ends inside the entry: the copy stops at its end and the stream is short.
    bytes cut(gz.begin(), gz.begin() + 100);
    simdev::write_bytes(at(kPackage), cut);
    // The package has 100 bytes, but the length passed in is that of the full stream.
    EXPECT_EQ(dwo_fota_override_partition("nvrw", kPackage, 0, static_cast<int32_t>(gz.size()), 0),
              -1);
    EXPECT_EQ(simdev::read_bytes(at(kNvrwImage)), (bytes{1, 2, 3}));
}

TEST_F(OverrideTest, VerificationPassAndMissingPackage)
{
    simdev::write_bytes(at(kNvrwImage), {9});
    // No package exists in this test. The verification pass still succeeds because it returns
    // before looking for one.
    EXPECT_EQ(dwo_fota_override_partition("nvrw", kPackage, 0, 10, 1), 0);
    EXPECT_NE(log().find("dwo_fota_override_partition : verify i_delta_path file. ignore\n"),
              std::string::npos);

    // A leftover from an earlier run must be cleared even when the call fails on the missing
    // package.
    simdev::write_bytes(at("/dev/shm/leftover"), {1});
    EXPECT_EQ(dwo_fota_override_partition("nvrw", kPackage, 0, 10, 0), -1);
    EXPECT_NE(log().find("open delta file error: No such file or directory\n"), std::string::npos);
    EXPECT_TRUE(shm_empty());
    EXPECT_EQ(simdev::read_bytes(at(kNvrwImage)), (bytes{9}));
}

// --- Boot loader ---

// A BSDIFF40 patch whose new file is empty (Debian's bsdiff cannot map an empty file): header
// with new size 0 and three empty bzip2 streams.
bytes empty_image_patch()
{
    simdev::run_result bz = simdev::run_program({"/bin/sh", "-c", "printf '' | bzip2 -c"});
    bytes stream(bz.out.begin(), bz.out.end());
    bytes patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The header is the 8-byte magic and three 8-byte numbers: the length of the control stream,
    // the length of the diff stream and the size of the new file. The extra stream has no length
    // of its own, it runs to the end of the patch.
    for (uint64_t field : {uint64_t{stream.size()}, uint64_t{stream.size()}, uint64_t{0}}) {
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first. The format keeps the sign in the top bit, so small positive
            // numbers like these are plain little-endian: 14, the length of an empty bzip2 stream,
            // becomes 0x0E and seven zeros.
            patch.push_back(static_cast<uint8_t>(field >> (8 * i)));
        }
    }
    for (int i = 0; i < 3; ++i) {
        patch.insert(patch.end(), stream.begin(), stream.end());
    }
    return patch;
}

constexpr uint32_t kUbootSize = 0x40000;  // two 128 KiB blocks
// 64 KiB, which makes four erase blocks in this partition.
constexpr uint32_t kUbootErase = 0x10000;

// Adds a "uboot" partition to the prepared work folder. The old boot loader fills 150000 of its
// 262144 bytes, and the remainder reads as 0xFF.
class UbootTest : public OverrideTest {
protected:
    void SetUp() override
    {
        OverrideTest::SetUp();
        old_uboot = simdev::random_bytes(150000, 11);
        mtd = simdev::add_partitions(root, {{"uboot", kUbootSize, kUbootErase, old_uboot}})[0];
    }
    // Writes a package entry patching the whole current partition into `new_image`.
    int32_t put_patch(const bytes &new_image, int32_t *o_len)
    {
        // The patch is made against all 262144 bytes, including the erased tail, and not against
        // old_uboot alone.
        bytes patch = simdev::bsdiff_bytes(simdev::read_partition(root, mtd), new_image);
        *o_len = static_cast<int32_t>(patch.size());
        return put_entry(patch);
    }
    std::string flag_name() const
    {
        // The name starts at byte 160 of the flag store. Exactly five characters are taken, enough
        // for "uboot"; a longer name would come back cut. A store that is too short gives an empty
        // string instead of a read past its end.
        bytes f = flag_store();
        return f.size() >= 165 ? std::string(f.begin() + 160, f.begin() + 165) : std::string();
    }
    bytes old_uboot;
    int mtd = -1;
};

// The same lookup for tests whose fixture does not derive from UbootTest.
std::string flag_name_of(const bytes &f)
{
    return f.size() >= 165 ? std::string(f.begin() + 160, f.begin() + 165) : std::string();
}

TEST_F(UbootTest, ImageIsWrittenInWholeBlocksPaddedWithErasedBytes)
{
    // One byte more than 128 KiB, so the image needs a second block for a single byte.
    bytes new_image = simdev::random_bytes(131073, 12);
    int32_t len = 0;
    int32_t offset = put_patch(new_image, &len);
    testing::internal::CaptureStdout();
    int rc = dwo_fota_update_uboot("uboot", kPackage, offset, len, 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    bytes want = new_image;
    want.resize(kUbootSize, 0xFF);  // 131071 bytes of 0xFF end the second block, the rest erased
    EXPECT_EQ(simdev::read_partition(root, mtd), want);
    EXPECT_NE(out.find("new file size:131073\n"), std::string::npos) << out;
    EXPECT_NE(out.find("write len:128 kb\n"), std::string::npos) << out;
    EXPECT_EQ(flag_name(), "uboot");
    EXPECT_TRUE(shm_empty());
}

TEST_F(UbootTest, FailedLookupStillRecordsTheName)
{
    int32_t len = 0;
    int32_t offset = put_patch(simdev::random_bytes(1000, 13), &len);
    // No partition has this name. The update fails, yet the name has been put in the flag store by
    // then.
    EXPECT_LT(dwo_fota_update_uboot("bootloader", kPackage, offset, len, 0), 0);
    bytes store = flag_store();
    // 160 bytes come before the name and "bootloader" takes 10. The size has to be asserted first,
    // because the next line builds a string from byte 160 on.
    ASSERT_EQ(store.size(), 170u);
    EXPECT_EQ(std::string(store.begin() + 160, store.end()), "bootloader");
    // The expected contents are the old boot loader followed by erased bytes up to the partition's
    // size.
    EXPECT_EQ(simdev::read_partition(root, mtd), [&] {
        bytes b = old_uboot;
        b.resize(kUbootSize, 0xFF);
        return b;
    }());
}

TEST_F(UbootTest, NothingIsErasedUnlessTheNewImageIsSound)
{
    // Read once for all cases, since none of them may change the partition.
    bytes before = simdev::read_partition(root, mtd);
    struct {
        const char *what;
        bytes entry;
    } cases[] = {
        {"not a patch", simdev::random_bytes(3000, 14)},
        {"image larger than the partition",
         simdev::bsdiff_bytes(before, simdev::random_bytes(kUbootSize + 1, 15))},
        {"empty image", empty_image_patch()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t offset = put_entry(c.entry);
        EXPECT_EQ(dwo_fota_update_uboot("uboot", kPackage, offset,
                                        static_cast<int32_t>(c.entry.size()), 0),
                  -1);
        EXPECT_EQ(simdev::read_partition(root, mtd), before);
        // The name is recorded although the update was refused.
        EXPECT_EQ(flag_name(), "uboot");
    }
}

// A patch whose new boot loader is larger than the partition is refused at its header: nothing
// reserved, nothing built in the scratch space, nothing erased.
TEST_F(UbootTest, NewImageLargerThanThePartitionIsRefusedAtTheHeader)
{
    const bytes before = simdev::read_partition(root, mtd);
    for (int64_t newsize : {int64_t{512} << 20, int64_t{0x7FFFFFFF}, int64_t{kUbootSize} + 1}) {
        SCOPED_TRACE(newsize);
        const bytes patch = patchsup::make_patch(newsize, {{0, 20, 0}}, {}, bytes(20, 3));
        const int32_t offset = put_entry(patch);
        testing::internal::CaptureStdout();
        const int rc =
            dwo_fota_update_uboot("uboot", kPackage, offset, static_cast<int32_t>(patch.size()), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(
            out.find("dwo_fota_applypatch : newsize " + std::to_string(newsize) +
                     " larger than the destination (" + std::to_string(kUbootSize) + " bytes)!\n"),
            std::string::npos)
            << out;
        EXPECT_EQ(simdev::read_partition(root, mtd), before);
        // The scratch file is made before the patch is applied; nothing is written into it.
        EXPECT_TRUE(simdev::read_bytes(at(dwo_scratch_path("new_uboot.bin"))).empty());
        EXPECT_FALSE(simdev::exists(at(dwo_scratch_path("new_uboot.bin.part"))));
    }
}

TEST_F(UbootTest, VerificationPassWritesOnlyTheName)
{
    bytes before = simdev::read_partition(root, mtd);
    // There is no package here, and offset 0 and length 10 point at nothing. This pass succeeds
    // without them, and its one lasting effect besides the log is the recorded name.
    EXPECT_EQ(dwo_fota_update_uboot("uboot", kPackage, 0, 10, 1), 0);
    EXPECT_NE(log().find("dwo_fota_update_uboot : verify file. ignore\n"), std::string::npos);
    EXPECT_EQ(flag_name(), "uboot");
    EXPECT_EQ(simdev::read_partition(root, mtd), before);
}

TEST_F(UbootTest, FailedFlagStoreWriteFailsTheEntry)
{
    bytes new_image = simdev::random_bytes(5000, 16);
    int32_t len = 0;
    int32_t offset = put_patch(new_image, &len);
    std::filesystem::remove(at("/cache/dwo_fota/updateflag"));
    // With the flag store gone the call returns -1, but the partition already holds the new image.
    // The failure is reported and the flash write is not undone.
    EXPECT_EQ(dwo_fota_update_uboot("uboot", kPackage, offset, len, 0), -1);
    bytes want = new_image;
    want.resize(kUbootSize, 0xFF);
    EXPECT_EQ(simdev::read_partition(root, mtd), want);
}

// Boot loader on other flash geometries: NAND pages and bad blocks, 64 KiB erase blocks.
class UbootFlashTest : public OverrideTest {
protected:
    // One "uboot" partition laid out as given; its old contents are random bytes.
    void lay_out(simdev::partition p)
    {
        // The caller's name and contents are replaced here, which is why the layouts below leave
        // them empty. `before` is the whole partition, the old boot loader and the erased bytes
        // after it.
        old_uboot = simdev::random_bytes(100000, 21);
        p.name = "uboot";
        p.contents = old_uboot;
        mtd = simdev::add_partitions(root, {p})[0];
        before = simdev::read_partition(root, mtd);
    }
    int update(const bytes &new_image)
    {
        // The patch is based on `before`, so lay_out() must have run, and the partition must still
        // be in that state when the update starts.
        bytes patch = simdev::bsdiff_bytes(before, new_image);
        int32_t offset = put_entry(patch);
        testing::internal::CaptureStdout();
        int rc =
            dwo_fota_update_uboot("uboot", kPackage, offset, static_cast<int32_t>(patch.size()), 0);
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    bytes padded(bytes image) const
    {
        // Expected contents after a successful write: the image, then 0xFF to the partition's
        // size. The image must not be longer than the partition, or resize would cut it.
        image.resize(before.size(), 0xFF);
        return image;
    }
    bytes old_uboot, before;
    int mtd = -1;
    std::string out;
};

TEST_F(UbootFlashTest, NandImageIsWrittenInWholePages)
{
    // 2 KiB pages: the simulated flash refuses any write that is not whole pages, so an image
    // that ends inside a page is only accepted padded with 0xFF to the page's end.
    lay_out({"", 0x40000, 0x20000, {}, 0x800});
    // 150001 = 73 * 2048 + 497, so the 74th page holds 497 bytes of the image and 1551 bytes of
    // padding.
    bytes new_image = simdev::random_bytes(150001, 22);
    ASSERT_EQ(update(new_image), 0) << out;
    EXPECT_EQ(simdev::read_partition(root, mtd), padded(new_image));
    // 150001 / 1024 is 146.48, and the printed figure is rounded down.
    EXPECT_NE(out.find("write len:146 kb\n"), std::string::npos) << out;
}

TEST_F(UbootFlashTest, SixtyFourKilobyteEraseBlocks)
{
    // 192 KiB of 64 KiB blocks: an image of 150001 bytes takes three of them, the last one
    // written up to the image's end only; 128 KiB pieces would not fit the partition.
    lay_out({"", 0x30000, 0x10000});
    // Two full blocks take 131072 bytes, which leaves 18929 for the third.
    bytes new_image = simdev::random_bytes(150001, 23);
    ASSERT_EQ(update(new_image), 0) << out;
    EXPECT_EQ(simdev::read_partition(root, mtd), padded(new_image));
}

TEST_F(UbootFlashTest, BadBlockLeavesTheOldBootLoaderAndRefusesTheUpdate)
{
    // Block 1 is marked bad from the start; with 128 KiB blocks it begins at 0x20000, the address
    // in the message. A bad block known beforehand stops the update, unlike a block that fails
    // along the way.
    lay_out({"", 0x40000, 0x20000, {}, 0x800, {1}});
    EXPECT_EQ(update(simdev::random_bytes(150001, 24)), -1);
    // Nothing was erased: the old boot loader is whole.
    EXPECT_EQ(simdev::read_partition(root, mtd), before);
    // The text printed at an erase must be absent, which confirms that the refusal came before the
    // first one.
    EXPECT_EQ(out.find("erase device"), std::string::npos) << out;
    const char *why =
        "device /dev/mtd0 has 1 bad erase block(s), the first at 0x20000: uboot is "
        "not erased, update refused\n";
    EXPECT_NE(out.find(why), std::string::npos) << out;
    EXPECT_NE(log().find(std::string("dwo_fota_update_uboot : ") + why), std::string::npos)
        << log();
    EXPECT_EQ(flag_name_of(flag_store()), "uboot");
}

TEST_F(UbootFlashTest, FailingEraseWritesTheOldBootLoaderBack)
{
    // Block 1 looks good but fails to erase (it wears out now): block 0 is already erased when
    // that happens, and gets the old boot loader back.
    lay_out({"", 0x40000, 0x20000, {}, 0x800, {}, {1}});
    // The partition has two blocks. Without block 1 there are 131072 bytes left: too few for the
    // 150001 of the new image, enough for the 100000 of the old one.
    EXPECT_EQ(update(simdev::random_bytes(150001, 25)), -1);
    // The whole partition matches, including block 1: the old boot loader ends inside block 0, so
    // block 1 held nothing but erased bytes.
    EXPECT_EQ(simdev::read_partition(root, mtd), before);
    std::string log_text = log();
    EXPECT_NE(log_text.find("dwo_fota_update_uboot : erase device /dev/mtd0 failed <err "
                            "Input/output error>\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("dwo_fota_update_uboot : the old boot loader is written back to "
                            "/dev/mtd0\n"),
              std::string::npos)
        << log_text;
}

// The bytes of the good blocks of a partition image, in order.
bytes good_blocks_of(const bytes &image, uint32_t block, const std::vector<uint32_t> &bad)
{
    bytes out;
    // With four blocks and block 1 bad, the result is blocks 0, 2 and 3 joined together. The
    // minimum below keeps the copy inside the image if its last block is not complete.
    for (size_t b = 0; b * block < image.size(); ++b) {
        if (std::find(bad.begin(), bad.end(), b) == bad.end()) {
            out.insert(out.end(), image.begin() + static_cast<long>(b * block),
                       image.begin() + static_cast<long>(std::min<size_t>((b + 1) * block,
                                                                           image.size())));
        }
    }
    return out;
}

// A block of "uboot" (4 NAND blocks of 128 KiB) that fails while the boot loader is erased or
// written (a block wearing out at its n-th erase or write). The boot loader is then in the good
// blocks, in order, where a boot ROM that passes over marked blocks reads it: the new one when
// it still fits, else the old one written back.
TEST_F(UbootFlashTest, BlockFailingDuringTheWriteIsMarkedBadAndPassedOver)
{
    constexpr uint32_t kBlock = 0x20000;
    struct {
        const char *what;
        // These lengths decide the outcome. The four blocks hold 524288 bytes, three hold 393216
        // and two hold 262144. With one block lost, 150001 and 350000 still fit but 450000 does
        // not; with two lost, 200000 fits and 350000 does not.
        size_t old_len, new_len;
        // Pairs of a block and the number of its erase or write that fails. {1, 1} hits the first
        // erase of block 1, {1, 2} the write after it, and {2, 3} comes late enough to fall into
        // the write back of the old boot loader.
        std::vector<std::pair<uint32_t, uint32_t>> wear;
        // The flash cannot mark blocks as bad. Nothing can then be passed over, so the update
        // fails and the old boot loader returns to its place.
        bool nomark;
        int rc;
        bool new_loader;  // false: the old one
        // The blocks that must carry a bad mark afterwards, in ascending order.
        std::vector<uint32_t> marked;
        const char *says;
    } cases[] = {
        {"the erase of block 1 fails", 100000, 150001, {{1, 1}}, false, 0, true, {1},
         "mark bad block at 0x20000 of device /dev/mtd0\n"},
        {"the write of block 1 fails", 100000, 150001, {{1, 2}}, false, 0, true, {1},
         "mark bad block at 0x20000 of device /dev/mtd0\n"},
        {"the new one no longer fits", 350000, 450000, {{1, 2}}, false, -1, false, {1},
         "the old boot loader is written back to /dev/mtd0\n"},
        {"a block fails during the write back too", 200000, 450000, {{1, 2}, {2, 3}}, false, -1,
         false, {1, 2}, "the old boot loader is written back to /dev/mtd0\n"},
        // No room is left for the old one either: said so, and left to the restore from the
        // mirror.
        {"nothing fits any more", 350000, 450000, {{1, 2}, {2, 3}}, false, -1, false, {1, 2},
         "the old boot loader could not be written back to /dev/mtd0\n"},
        {"flash without marks", 100000, 150001, {{1, 1}}, true, -1, false, {},
         "the old boot loader is written back to /dev/mtd0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case lays out its flash from nothing, without the tables, bad marks or wear of the
        // case before, and the partition is /dev/mtd0 again, as the expected messages say.
        for (const char *f : {"/proc/mtd", "/proc/mtd-nand", "/proc/mtd-wear"}) {
            std::filesystem::remove(at(f));
        }
        std::filesystem::remove(at("/dev/mtd0"));
        simdev::partition p{"uboot", 4 * kBlock, kBlock, {}, 0x800, {}, {}, c.wear, c.nomark};
        p.contents = simdev::random_bytes(c.old_len, 26);
        mtd = simdev::add_partitions(root, {p})[0];
        before = simdev::read_partition(root, mtd);
        bytes new_image = simdev::random_bytes(c.new_len, 27);
        EXPECT_EQ(update(new_image), c.rc) << out;
        EXPECT_EQ(simdev::bad_blocks(root, mtd), c.marked);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(log().find(std::string("dwo_fota_update_uboot : ") + c.says), std::string::npos)
            << log();
        bytes now = simdev::read_partition(root, mtd);
        // What the partition would hold if no block had failed: the new image padded with 0xFF, or
        // the old contents.
        const bytes full = c.new_loader ? padded(new_image) : before;
        bytes data = good_blocks_of(now, kBlock, c.marked);
        // Passing over a block moves everything behind it one block on, so the good blocks joined
        // together must equal the start of the wanted contents. With block 1 bad that is the first
        // 393216 bytes, spread over blocks 0, 2 and 3.
        bytes want(full.begin(), full.begin() + static_cast<long>(data.size()));
        // 350000 bytes cannot fit in the two blocks that are left, so no whole boot loader can be
        // expected. The case checks that and skips the checks for a complete one.
        if (strstr(c.says, "could not") != nullptr) {
            EXPECT_FALSE(data == want);
            continue;
        }
        EXPECT_TRUE(data == want) << "the boot loader is not whole";
        // What no good block holds is erased bytes.
        EXPECT_TRUE(std::all_of(full.begin() + static_cast<long>(data.size()), full.end(),
                                [](uint8_t v) { return v == 0xFF; }));
    }
}

}  // namespace
