// Bounds from the destination: an entry whose output cannot fit where it goes is refused with a
// clear message before anything is reserved or written, and decompression stops at the bound.
#include <gtest/gtest.h>

#include <filesystem>

#include "dwo_fota_image.h"
#include "dwo_fota_integrity.h"
#include "dwo_fota_override.h"
#include "dwo_fota_room.h"
#include "dwo_fota_rootfs.h"
#include "dwo_patch_format.h"
#include "host/file_record_writer.h"
#include "host/manifest_writer.h"
#include "patch_support.h"
#include "platform/platform.h"
#include "qel_file_package.h"
#include "qel_common.h"
#include "dwo_scratch.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

// A path as the device sees it: the agent gets it unchanged, while the tests read and write the
// same file through at(), which puts it below the simulated root.
constexpr const char *kPackage = "/cache/dwo_fota/delta.package";
// Free bytes per file system. Image, recovery and root have different values, so a bound taken
// from the wrong one of them shows up as a wrong number in the refusal texts, which quote the
// room.
constexpr int64_t kImagefsFree = 1 << 20;
constexpr int64_t kShmFree = 8 << 20;
constexpr int64_t kRecoveryFree = 64 << 10;
constexpr int64_t kRootFree = 256 << 10;
constexpr int64_t k512MiB = int64_t{512} << 20;
constexpr int64_t k2GiB = 0x7FFFFFFF;  // the largest size a patch header can announce

// The applier's refusal of a new image larger than the bound its caller passes.
std::string applier_refusal(int64_t newsize, int64_t bound)
{
    // Must match the agent's wording to the letter, because said() searches for it as a plain
    // substring. The bound is what the caller computed: for a 4000-byte image on /mnt/imagefs that
    // is 1048576 + 4000 = 1052576.
    return "newsize " + std::to_string(newsize) + " larger than the destination (" +
           std::to_string(bound) + " bytes)!";
}

// A patch header announcing `newsize` and nothing that would build it: every byte it makes the
// agent reserve is the size it announces.
bytes announcing(int64_t newsize) { return patchsup::make_patch(newsize, {{0, 0, 0}}, {}, {}); }

// The same in the second format: a header that passes every check of its own (the extra
// stream's decoded length is the new size; the stream itself is empty).
bytes announcing2(int64_t newsize)
{
    // One control triple of three 8-byte numbers: bytes to add from the diff stream, bytes to copy
    // from the extra stream, and the seek in the old file. Only the middle one, at offset 8, is
    // set, so the triple alone accounts for the whole new size and agrees with the header.
    bytes ctrl(24, 0);
    patchsup::put_patch_int(ctrl.data() + 8, newsize);
    const bytes streams[3] = {patchsup::bz2(ctrl), patchsup::bz2({}), patchsup::bz2({})};
    dwo_patch2_header h;
    h.newsize = static_cast<uint64_t>(newsize);
    bytes body;
    // The header needs the packed sizes, so the streams are compressed first and gathered in body;
    // the encoded header goes in front at the end. The order is fixed: control, diff, extra.
    for (int i = 0; i < 3; ++i) {
        h.stream[i].codec = DWO_CODEC_BZIP2;
        h.stream[i].packed_size = streams[i].size();
        body.insert(body.end(), streams[i].begin(), streams[i].end());
    }
    // Decoded lengths: 24 is the single control triple, and the extra stream claims newsize
    // although it decodes to nothing. The mismatch could only be noticed by decompressing, which a
    // refusal based on the header never reaches.
    h.stream[0].raw_size = 24;
    h.stream[2].raw_size = static_cast<uint64_t>(newsize);
    bytes out(DWO_PATCH2_HEADER_SIZE);
    dwo_patch2_header_encode(h, out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Both formats' announcing patches.
std::vector<bytes> announcing_both(int64_t newsize)
{
    return {announcing(newsize), announcing2(newsize)};
}

// A simulated device with small file systems: /mnt/imagefs, /dev/shm, /recovery and the rest
// of the root file system offer the room declared above, /cache as much as /dev/shm.
class BoundsTest : public simdev::SimDevice {
protected:
    // The base class goes first because the at() paths used here lie below the root it prepares.
    // Each line of proc/fs_room is a mount point and its free bytes; a path under none of the
    // listed mounts, such as /data, counts against the "/" line.
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        simdev::make_dirs(at("/data"));
        simdev::write_text(at("/proc/fs_room"), "/ " + std::to_string(kRootFree) + "\n/cache " +
                                                    std::to_string(kShmFree) + "\n/mnt/imagefs " +
                                                    std::to_string(kImagefsFree) + "\n/dev/shm " +
                                                    std::to_string(kShmFree) + "\n/recovery " +
                                                    std::to_string(kRecoveryFree) + "\n");
    }
    // Replaces the package file with 100 bytes of noise followed by the entry, and returns the
    // entry's offset. The noise makes the offset matter: code that read from the start of the file
    // would not find the entry. There is no package header or manifest, so the callers pass offset
    // and size themselves.
    int32_t put_entry(const bytes &entry)
    {
        bytes pkg = simdev::random_bytes(100, 7);
        pkg.insert(pkg.end(), entry.begin(), entry.end());
        simdev::write_bytes(at(kPackage), pkg);
        return 100;
    }
    // Runs one agent call with both output streams captured and returns its result. out and err
    // are overwritten on each call, so said() and the checks on out speak of the latest run only.
    template <typename F>
    int run(F f)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = f();
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // True only if the text is in both streams: a message that reaches just one of them fails the
    // test.
    bool said(const std::string &text) const
    {
        return out.find(text) != std::string::npos && err.find(text) != std::string::npos;
    }
    // Nothing of the agent's is left in /dev/shm (what others put there is not removed).
    bool shm_empty() const { return simdev::scratch_empty(root); }
    std::string out, err;
};

// Asks dwo_file_room directly. The value leaves out the old file's size; the refusals in the other
// tests show callers adding it, as in 1048576 + 3000 for a 3000-byte image.
TEST_F(BoundsTest, RoomOfAFileIsTheRoomOfItsFileSystem)
{
    // The old file does not count: the new version is written beside it.
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), bytes(5000, 1));
    EXPECT_EQ(dwo_file_room("/mnt/imagefs/ap_cpuap.bin"), kImagefsFree);
    EXPECT_EQ(dwo_file_room("/mnt/imagefs/new_one"), kImagefsFree);
    // A folder that does not exist yet: the nearest one above it.
    EXPECT_EQ(dwo_file_room("/recovery/bin/deeper/still/x"), kRecoveryFree);
    // /data has no line of its own in proc/fs_room, so the "/" line applies: 262144 bytes.
    EXPECT_EQ(dwo_file_room("/data/x"), kRootFree);
    // Without a declaration the host's own free space holds.
    std::filesystem::remove(at("/proc/fs_room"));
    // The host's real free space cannot be known here, so any positive number will do.
    EXPECT_GT(dwo_file_room("/mnt/imagefs/new_one"), 0);
}

// Two limits are at work: 1048576 bytes fit beside the old image, and 1048576 + 3000 = 1051576 fit
// once it is gone. The cases sit on both edges: 1051576 bytes must succeed and 1051577 must fail.
TEST_F(BoundsTest, GzipImageStopsDecompressingAtTheRoomOfItsDestination)
{
    const bytes old_image = simdev::random_bytes(3000, 5);
    struct {
        const char *what;
        size_t image_size;
        bool fits;
    } cases[] = {
        {"a gzip bomb: 24 MiB of zeros in about 24 KB", 24u << 20, false},
        {"one byte more than the image file system holds once the old image is gone",
         kImagefsFree + 3001, false},
        {"fits only once the old image is gone: written in place", kImagefsFree + 3000, true},
        {"exactly the room of the image file system", kImagefsFree, true},
    };
    // The old image is written afresh in each pass, since a case that fits replaces it and the
    // second limit depends on its 3000 bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), old_image);
        // Zeros compress to almost nothing, so the entry stays small and only the expanded size
        // can break the bound.
        const bytes image(c.image_size, 0);
        const bytes gz = simdev::gzip_bytes(image);
        const int32_t offset = put_entry(gz);
        int rc = run([&] {
            return dwo_fota_override_partition("nvrw", kPackage, offset,
                                               static_cast<int32_t>(gz.size()), 0);
        });
        // Checked before the outcomes part ways: scratch files must be gone after a success as
        // well as after a refusal.
        EXPECT_TRUE(shm_empty());
        if (c.fits) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")).size(), c.image_size);
            continue;
        }
        EXPECT_EQ(rc, -1);
        // Nothing past the room is written; the rest is only counted, to say what was needed.
        EXPECT_TRUE(said("cannot write the new nvrw image beside /mnt/imagefs/nvrwall.bin (" +
                         std::to_string(kImagefsFree) + " bytes free, " +
                         std::to_string(kImagefsFree + 3000) +
                         " once the old file is gone): " + std::to_string(c.image_size) +
                         " bytes needed; /mnt/imagefs/nvrwall.bin is left as it is"))
            << out;
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), old_image);
    }
}

TEST_F(BoundsTest, ImagePatchAnnouncingMoreThanTheImageFileSystemHoldsIsRefused)
{
    const bytes old_image = simdev::random_bytes(4000, 1);
    // The last size is one byte over the limit: 1052577 against 1048576 + 4000 = 1052576. Each
    // size is tried in both patch formats, and both must give the same refusal text.
    for (int64_t newsize : {k512MiB, k2GiB, kImagefsFree + 4001})
    for (const bytes &patch : announcing_both(newsize)) {
        SCOPED_TRACE(newsize);
        simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_image);
        // The backup holds the same bytes as the live image, so the patch base is the same
        // whichever of the two is read.
        simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), old_image);
        const int32_t offset = put_entry(patch);
        EXPECT_EQ(run([&] {
                      return dwo_fota_update_partition("cpuap", kPackage, offset,
                                                       static_cast<int32_t>(patch.size()), 0, 0);
                  }),
                  -1);
        // The applier refuses it against the room its caller computed, before it reserves
        // anything.
        EXPECT_TRUE(said(applier_refusal(newsize, kImagefsFree + 4000))) << out;
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_image);
        EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin")), old_image);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin")));
    }
    // A patch whose image fits goes through.
    const bytes new_image = patchsup::next_version(old_image, 3);
    // Image and backup are those the refused runs left behind, so this success also shows that a
    // refusal does not block a later update.
    const bytes patch = patchsup::bsdiff(old_image, new_image);
    const int32_t offset = put_entry(patch);
    EXPECT_EQ(run([&] {
                  return dwo_fota_update_partition("cpuap", kPackage, offset,
                                                   static_cast<int32_t>(patch.size()), 0, 0);
              }),
              0)
        << out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), new_image);
}

TEST_F(BoundsTest, BootLoaderPatchAnnouncingMoreThanItsPartitionIsRefusedBeforeTheErase)
{
    // Four erase blocks of 0x20000 bytes. A partition cannot grow and nothing is written beside
    // it, so the bound is its plain size, with no old size added: 524289 bytes are refused against
    // 524288.
    constexpr uint32_t kSize = 0x80000;
    const bytes old_uboot = simdev::random_bytes(kSize, 11);
    // Created once, outside the loop: every refused run must leave the flash as it was, and the
    // comparison at the end of each pass would catch the first one that did not.
    const int mtd = simdev::add_partitions(root, {{"uboot", kSize, 0x20000, old_uboot}})[0];
    simdev::write_bytes(at("/mnt/imagefs/fotaflag"), {});
    for (int64_t newsize : {k512MiB, k2GiB, int64_t{kSize} + 1})
    for (const bytes &patch : announcing_both(newsize)) {
        SCOPED_TRACE(newsize);
        const int32_t offset = put_entry(patch);
        int rc = run([&] {
            return dwo_fota_update_uboot("uboot", kPackage, offset,
                                         static_cast<int32_t>(patch.size()), 0);
        });
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(said(applier_refusal(newsize, kSize))) << out;
        // The unchanged contents alone would not rule out an erase followed by writing the old
        // data back; the missing erase message covers that.
        EXPECT_EQ(out.find("erase device"), std::string::npos);
        EXPECT_EQ(simdev::read_partition(root, mtd), old_uboot);
    }
}

TEST_F(BoundsTest, RecoveryProgramLargerThanRecoveryIsRefusedBeforeItIsRead)
{
    simdev::write_bytes(at("/recovery/bin/dwo_fota_reco"), bytes(1000, 3));
    // One byte over the limit: 65536 + 1001 = 66537, where 65536 + 1000 = 66536 would fit once the
    // old program is gone. The entry is the program itself, not a patch, so its size is known
    // without reading it.
    const bytes program = simdev::random_bytes(kRecoveryFree + 1001, 4);
    const int32_t offset = put_entry(program);
    EXPECT_EQ(run([&] {
                  return dwo_fota_update_recoveryfs("recovery", kPackage, offset,
                                                    static_cast<uint32_t>(program.size()), 0);
              }),
              -1);
    EXPECT_TRUE(said("cannot write the new recovery image beside /recovery/bin/dwo_fota_reco (" +
                     std::to_string(kRecoveryFree) + " bytes free, " +
                     std::to_string(kRecoveryFree + 1000) + " once the old file is gone): " +
                     std::to_string(program.size()) + " bytes needed"))
        << out;
    EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), bytes(1000, 3));

    // Exactly the free room, so it fits beside the old program without counting on that one's 1000
    // bytes.
    const bytes fits = simdev::random_bytes(kRecoveryFree, 5);
    const int32_t at_fit = put_entry(fits);
    EXPECT_EQ(run([&] {
                  return dwo_fota_update_recoveryfs("recovery", kPackage, at_fit,
                                                    static_cast<uint32_t>(fits.size()), 0);
              }),
              0);
    EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), fits);
}

TEST_F(BoundsTest, RootfsFileLargerThanItsFileSystemIsRefusedAndNothingWritten)
{
    const bytes old_file = simdev::random_bytes(2000, 8);
    // Builds one record. A modify also carries the size and checksum of the old file; they are the
    // true ones, so that the refusal seen is about the size and not about a file that does not
    // match.
    auto record = [&](uint32_t op, const std::string &name, const bytes &data) {
        dwo_file_record r;
        r.operate = op;
        r.name = name;
        r.mode = "644";
        r.data = data;
        if (op == FILE_OP_MODIFY) {
            r.old_size = static_cast<uint32_t>(old_file.size());
            r.old_checksum = calc_buffer_checksum(old_file.data(), old_file.size());
        }
        return r;
    };
    struct {
        const char *what;
        dwo_file_record r;
        int64_t size;
    } cases[] = {
        {"a modify whose patch announces 512 MiB",
         record(FILE_OP_MODIFY, "/data/live", announcing(k512MiB)), k512MiB},
        {"a modify whose patch announces 2 GiB",
         record(FILE_OP_MODIFY, "/data/live", announcing(k2GiB)), k2GiB},
        {"a modify whose DWOPAT02 patch announces 2 GiB",
         record(FILE_OP_MODIFY, "/data/live", announcing2(k2GiB)), k2GiB},
        {"an add one byte larger than its file system once the old file is gone",
         record(FILE_OP_ADD, "/data/live", bytes(kRootFree + 2001, 1)), kRootFree + 2001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The add case names a file that already exists, so its 2000 bytes count as room too:
        // 262144 + 2000 = 264144, one less than the 264145 the record brings.
        simdev::write_bytes(at("/data/live"), old_file);
        bytes entry;
        ASSERT_EQ(dwo_file_record_encode(c.r, &entry), 0);
        const int32_t offset = put_entry(entry);
        EXPECT_EQ(run([&] {
                      return dwo_fota_update_rootfs("rootfs", kPackage, offset,
                                                    static_cast<int32_t>(entry.size()), 1, 0);
                  }),
                  -1);
        // A modify is refused by the applier against the room its caller computed, an add by
        // the record's own check.
        const std::string refusal = c.r.operate == FILE_OP_MODIFY
                                        ? applier_refusal(c.size, kRootFree + 2000)
                                        : "new file needs " + std::to_string(c.size) +
                                              " bytes, but /data/live has room for " +
                                              std::to_string(kRootFree + 2000) +
                                              ": refused, nothing written";
        EXPECT_TRUE(said(refusal)) << out;
        EXPECT_EQ(simdev::read_bytes(at("/data/live")), old_file);
        // file_size throws if the file is missing, so this asks for a scratch file that exists and
        // is still empty: no byte of the new version got as far as that.
        EXPECT_EQ(std::filesystem::file_size(at(dwo_scratch_path("new_rootfs.bin"))), 0u);
    }
}

// Both outputs, 65536 and 8000 bytes, would fit easily into the 1 MiB of /mnt/imagefs. Only the
// manifest's smaller promises can cause these refusals.
TEST_F(BoundsTest, OutputsPastTheSizeTheManifestPromisesAreRefused)
{
    // A package whose manifest promises a 1000-byte nvrw image and a 5000-byte cpuap image,
    // while the gzip entry expands to 64 KiB and the patch announces 8000 bytes.
    const bytes old_image = simdev::random_bytes(4000, 1);
    simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), old_image);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_image);
    simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), old_image);
    dwo_package_entry nvrw;
    nvrw.name = "nvrw";
    nvrw.data = simdev::gzip_bytes(bytes(64 << 10, 0));
    dwo_package_entry cpuap;
    cpuap.name = "cpuap";
    cpuap.data = announcing(8000);
    dwo_manifest_info info;
    info.target_version = "V2";
    info.produce = {{"nvrw", 1000, {}}, {"cpuap", 5000, {}}};
    bytes pkg;
    std::string error;
    ASSERT_EQ(dwo_package_encode_with_manifest("V1", {nvrw, cpuap}, info, nullptr, &pkg, &error), 0)
        << error;
    simdev::write_bytes(at(kPackage), pkg);
    std::string why;
    // The promises are known from this call until dwo_integrity_end(), so it must come before the
    // updates. A name the manifest does not list gives -1, as does every name asked for here after
    // the end.
    ASSERT_EQ(dwo_integrity_begin(kPackage, &why), 0) << why;
    EXPECT_EQ(dwo_integrity_promised_size("nvrw"), 1000);
    EXPECT_EQ(dwo_integrity_promised_size("cpuphy"), -1);

    file_info e{};
    // This is a real package, so offset and size come from its own entry table, not from
    // put_entry. The same struct is filled again for cpuap below.
    ASSERT_GT(dwo_get_partfile_info(kPackage, "nvrw", &e), 0);
    EXPECT_EQ(run([&] {
                  return dwo_fota_override_partition("nvrw", kPackage,
                                                     static_cast<int32_t>(e.offset),
                                                     static_cast<int32_t>(e.size), 0);
              }),
              -1);
    EXPECT_TRUE(
        said("the image expands to 65536 bytes, more than the 1000 the manifest promises, "
             "nvrw is left as it is"))
        << out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), old_image);

    ASSERT_GT(dwo_get_partfile_info(kPackage, "cpuap", &e), 0);
    EXPECT_EQ(run([&] {
                  return dwo_fota_update_partition("cpuap", kPackage,
                                                   static_cast<int32_t>(e.offset),
                                                   static_cast<int32_t>(e.size), 0, 0);
              }),
              -1);
    // The 8000 is read from the patch header alone: the patch holds no data for such an image, so
    // the refusal cannot come from building it.
    EXPECT_TRUE(
        said("new image of cpuap announces 8000 bytes, but the manifest promises 5000: "
             "refused, nothing written"))
        << out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_image);
    // Drops the promises, so that tests run later in the same process are not held to this
    // manifest.
    dwo_integrity_end();
    EXPECT_EQ(dwo_integrity_promised_size("nvrw"), -1);
}

}  // namespace
