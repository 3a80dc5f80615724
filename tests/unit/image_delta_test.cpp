#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_image.h"
#include "patch_support.h"
#include "sim_device.h"

namespace {

using simdev::bytes;

// The path as the device knows it. Update calls take it unchanged, while the tests go through at()
// to reach the same file in the simulated tree.
constexpr const char *kPackage = "/cache/dwo_fota/delta.package";

// Prepares the directory that holds the package, the backup copies and the temporary files, and
// offers helpers to build a package and to capture what a call prints.
class ImageDeltaTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
    }
    // A package file holding `entry` at offset `offset`, with other bytes around it.
    void write_package(const bytes &entry, size_t offset)
    {
        // Random bytes on both sides mean that a read from the wrong offset, or of the wrong
        // length, gives something other than the entry. With offset 0 the entry comes first and
        // only the 77 bytes after it remain.
        bytes pkg = simdev::random_bytes(offset, 99);
        pkg.insert(pkg.end(), entry.begin(), entry.end());
        bytes tail = simdev::random_bytes(77, 98);
        pkg.insert(pkg.end(), tail.begin(), tail.end());
        simdev::write_bytes(at(kPackage), pkg);
    }
    // Runs `f` capturing standard output and standard error (the log while none is open).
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
    // Text of the latest run, replaced by the next one, so it has to be checked in between.
    std::string out, err;
};

TEST_F(ImageDeltaTest, TableRowsOfTheImagePartitions)
{
    const image_file_entry *ap = image_file_find("cpuap");
    ASSERT_NE(ap, nullptr);
    EXPECT_STREQ(ap->live_file, "/mnt/imagefs/ap_cpuap.bin");
    EXPECT_STREQ(ap->backup_file, "/cache/dwo_fota/ap_cpuap_back.bin");
    EXPECT_STREQ(ap->new_file, "/cache/dwo_fota/ap_cpuap_new.bin");
    EXPECT_STREQ(image_file_find("cpuphy")->live_file, "/mnt/imagefs/evb_cpuphy.bin");
    EXPECT_STREQ(image_file_find("recovery-kernel")->backup_file,
                 "/cache/dwo_fota/ap_recovery_back.bin");
    // cpua is only a prefix of cpuap and must not match. The missing rootfs row is also what the
    // unknown partition case further down relies on.
    EXPECT_EQ(image_file_find("cpua"), nullptr);
    EXPECT_EQ(image_file_find("rootfs"), nullptr);
}

TEST_F(ImageDeltaTest, PatchedImageReplacesTheLiveFileAndTemporaryFilesGo)
{
    for (const char *part : {"cpuap", "cpuphy", "recovery-kernel"}) {
        SCOPED_TRACE(part);
        const image_file_entry *row = image_file_find(part);
        const bytes old_image = simdev::random_bytes(200000, 5);
        const bytes new_image = patchsup::next_version(old_image, 6);
        const bytes patch = patchsup::bsdiff(old_image, new_image);
        write_package(patch, 1000);
        // As the driver leaves it: the live image copied to the backup copy.
        simdev::write_bytes(at(row->live_file), old_image);
        // This copy is the old image that the patch is applied to, as the old file= line checked
        // below shows.
        simdev::write_bytes(at(row->backup_file), old_image);

        // The offset equals the one given to write_package, and the length is that of the patch
        // alone. The final 0 asks for a real update; a 1 there selects the verification pass.
        ASSERT_EQ(run([&] {
                      return dwo_fota_update_partition(part, kPackage, 1000,
                                                       static_cast<int32_t>(patch.size()), 0, 0);
                  }),
                  0)
            << out;
        // After success the live file holds the new image, and the backup, the new file and the
        // extracted patch are all gone. The backup may go only now, since a failed update has to
        // keep it.
        EXPECT_EQ(simdev::read_bytes(at(row->live_file)), new_image);
        EXPECT_FALSE(simdev::exists(at(row->backup_file)));
        EXPECT_FALSE(simdev::exists(at(row->new_file)));
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/patch")));
        // The success line is expected three times in a row, followed by an empty line.
        const std::string line =
            std::string("****************update ") + part + " success!**************\n";
        EXPECT_NE(out.find(std::string("old file=") + row->backup_file +
                           "\nnew file=" + row->new_file + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find("dwo_fota_applypatch success\n" + line + line + line + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(
            err.find(std::string("dwo_fota_update_partition : update ") + part + " success!n"),
            std::string::npos);
    }
}

TEST_F(ImageDeltaTest, EntryThatIsNotAPatchKeepsLiveImageAndBackup)
{
    const bytes old_image = simdev::random_bytes(5000, 1);
    // The package holds 64 + 300 + 77 bytes, so the entry itself is read in full and the failure
    // comes from the applier, which finds no patch in it.
    write_package(simdev::random_bytes(300, 2), 64);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_image);
    simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), old_image);
    EXPECT_EQ(run([&] { return dwo_fota_update_partition("cpuap", kPackage, 64, 300, 0, 0); }), -1);
    EXPECT_NE(out.find("dwo_fota_applypatch error\n"), std::string::npos) << out;
    EXPECT_NE(err.find("dwo_fota_update_partition : dwo_fota_applypatch error\n"),
              std::string::npos);
    // The patch is made against the old image, so the backup has to survive as the source for
    // another attempt.
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_image);
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin")), old_image);
}

// The new image must fit the image file system: its room (here set in the simulated device's
// proc/fs_room) plus the live image it replaces. A patch announcing more is refused before
// anything is reserved or written.
TEST_F(ImageDeltaTest, NewImageMustFitTheImageFileSystem)
{
    const bytes old_image = simdev::random_bytes(200000, 11);
    // The recovery system is selected, as while update_system runs: cpuap is not the image the
    // next boot starts, and may be written in place.
    simdev::request_recovery(root);
    struct {
        const char *what;
        int64_t newsize;
        int64_t room;
        bool fits;
    } cases[] = {
        {"512 MiB image, 1 MiB free", int64_t{512} << 20, int64_t{1} << 20, false},
        {"2 GiB header, 1 MiB free", 0x7FFFFFFF, int64_t{1} << 20, false},
        {"as large as the live image, nothing free", 200000, 0, true},
        {"one byte larger than the live image, nothing free", 200001, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_text(at("/proc/fs_room"), "/mnt/imagefs " + std::to_string(c.room) + "\n");
        const bytes new_image =
            simdev::random_bytes(c.fits ? static_cast<size_t>(c.newsize) : 0, 12);
        const bytes patch = c.fits
                                ? patchsup::bsdiff(old_image, new_image)
                                : patchsup::make_patch(c.newsize, {{0, 20, 0}}, {}, bytes(20, 3));
        write_package(patch, 100);
        simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_image);
        simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), old_image);
        const int rc = run([&] {
            return dwo_fota_update_partition("cpuap", kPackage, 100,
                                             static_cast<int32_t>(patch.size()), 0, 0);
        });
        if (c.fits) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), new_image);
            continue;
        }
        EXPECT_EQ(rc, -1);
        const std::string text = "newsize " + std::to_string(c.newsize) +
                                 " larger than the destination (" +
                                 std::to_string(c.room + 200000) + " bytes)!\n";
        EXPECT_NE(err.find("dwo_fota_applypatch : " + text), std::string::npos) << err;
        EXPECT_NE(out.find("dwo_fota_applypatch error\n"), std::string::npos) << out;
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_image);
        EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin")), old_image);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin")));
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin.part")));
    }
}

// An entry length of 0xFFFFFFFF: one byte more would wrap the allocation size to 0 on a 32-bit
// target, and the read of 4 GiB would go into it. The entry is refused and no patch is written.
TEST_F(ImageDeltaTest, EntryOfFourGiBIsRefused)
{
    // The package is only 10 + 1000 + 77 = 1087 bytes long, so even a granted 4 GiB buffer could
    // not be filled from it.
    write_package(simdev::random_bytes(1000, 13), 10);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), bytes(100, 1));
    simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), bytes(100, 1));
    // The length is passed as a signed 32-bit value, so -1 carries the bits of 0xFFFFFFFF.
    EXPECT_EQ(run([&] { return dwo_fota_update_partition("cpuap", kPackage, 10, -1, 0, 0); }), -1);
    if (sizeof(size_t) == 4) {
        EXPECT_NE(out.find("malloc patch buff failed\n"), std::string::npos) << out;
    } else {
        // Held (or not) as any other large entry: the read of the entry comes up short.
        EXPECT_TRUE(out.find("malloc patch buff failed\n") != std::string::npos ||
                    err.find("read patch len from delta file error!\n") != std::string::npos)
            << out << err;
    }
    // The entry has to be read in full before the patch file is written, so a refused entry leaves
    // none.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/patch")));
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), bytes(100, 1));
}

TEST_F(ImageDeltaTest, PackageProblemsAndUnknownPartitionsFail)
{
    // A well-formed patch that yields four bytes. In the unknown partition row the failure thus
    // comes from the missing old image and not from the patch.
    const bytes patch = patchsup::make_patch(4, {{0, 4, 0}}, {}, bytes{1, 2, 3, 4});
    write_package(patch, 10);
    struct {
        // Each row stops at a later step than the one before: opening the package, seeking to the
        // offset, reading the entry, applying the patch.
        const char *what, *part, *package;
        int32_t offset, len;
        const char *text;
    } cases[] = {
        {"no package", "cpuap", "/cache/dwo_fota/none", 10, 4,
         "dwo_fota_update_partition : open delta file error: No such file or directory\n"},
        {"negative offset", "cpuap", kPackage, -1, 4,
         "dwo_fota_update_partition : offset delta file error!\n"},
        {"entry past the end", "cpuap", kPackage, 10, 100000,
         "dwo_fota_update_partition : read patch len from delta file error!\n"},
        // No row: the applier has no old image to open.
        {"unknown partition", "rootfs", kPackage, 10, static_cast<int32_t>(patch.size()),
         "dwo_fota_update_partition : dwo_fota_applypatch error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run([&] {
                      return dwo_fota_update_partition(c.part, c.package, c.offset, c.len, 0, 0);
                  }),
                  -1);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    // A null package name is refused by the check of the arguments, with a message of its own.
    EXPECT_EQ(run([] { return dwo_fota_update_partition("cpuap", nullptr, 0, 0, 0, 0); }), -1);
    EXPECT_NE(err.find("dwo_fota_update_partition input error!\n"), std::string::npos);
}

// With the last argument set to 1 both update calls return 0 at once and only log that they ignore
// the request.
TEST_F(ImageDeltaTest, VerificationPassDoesNotOpenThePackage)
{
    EXPECT_EQ(run([] { return dwo_fota_update_partition("cpuap", kPackage, 0, 10, 0, 1); }), 0);
    EXPECT_NE(err.find("dwo_fota_update_partition : verify file. ignore\n"), std::string::npos);
    EXPECT_EQ(run([] { return dwo_fota_update_recoveryfs("recovery", kPackage, 0, 10, 1); }), 0);
    EXPECT_NE(err.find("dwo_fota_update_recoveryfs : verify file. ignore\n"), std::string::npos);
    // No package was written in this test, so a call that had tried to open one would have failed.
    EXPECT_FALSE(simdev::exists(at(kPackage)));
}

// Unlike the image partitions, this entry is no patch: its bytes become the program as they are.
TEST_F(ImageDeltaTest, RecoveryProgramIsRewrittenAndMadeExecutable)
{
    const std::string program = at("/recovery/bin/dwo_fota_reco");
    // The old program is longer than the new one, 9000 bytes against 4000, so an update that did
    // not cut the file would leave old bytes at the end.
    simdev::write_bytes(program, simdev::random_bytes(9000, 3));
    // Starting without execute permission proves that the mode found below was set by the update.
    ASSERT_EQ(chmod(program.c_str(), 0600), 0);
    const bytes fresh = simdev::random_bytes(4000, 4);
    write_package(fresh, 333);
    ASSERT_EQ(run([] { return dwo_fota_update_recoveryfs("recovery", kPackage, 333, 4000, 0); }),
              0);
    EXPECT_EQ(simdev::read_bytes(program), fresh);
    struct stat st;
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    const std::string line = "************update recoveryfs success!*****************\n";
    EXPECT_NE(err.find(line + line + line + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("dwo_fota_update_recoveryfs : update recoveryfs success!\n"),
              std::string::npos);
}

// Length 0 means that the package has nothing for the recovery program, which counts as success.
TEST_F(ImageDeltaTest, RecoveryEntryOfLengthZeroLeavesTheProgram)
{
    const std::string program = at("/recovery/bin/dwo_fota_reco");
    simdev::write_text(program, "installed");
    write_package(bytes(10, 1), 0);
    EXPECT_EQ(run([] { return dwo_fota_update_recoveryfs("recovery", kPackage, 0, 0, 0); }), 0);
    EXPECT_NE(err.find("dwo_fota_reco no need update. ignore\n"), std::string::npos);
    EXPECT_EQ(simdev::read_text(program), "installed");

    // A short package fails without touching the program.
    EXPECT_EQ(run([] { return dwo_fota_update_recoveryfs("recovery", kPackage, 0, 500, 0); }), -1);
    // Only 10 + 77 = 87 bytes exist where 500 are asked for. The entry must be read in full before
    // the program is opened for writing, or a short package would destroy it.
    EXPECT_NE(err.find("read recovery data from delta file error!\n"), std::string::npos);
    EXPECT_EQ(simdev::read_text(program), "installed");
}

// Covers empty, long, missing and null sources, then destinations that must be refused.
TEST_F(ImageDeltaTest, CopyFile)
{
    simdev::write_bytes(at("/cache/empty"), {});
    // An empty source is no error and must still create the destination.
    ASSERT_EQ(run([] { return copy_file("/cache/empty", "/cache/empty_copy"); }), 0);
    EXPECT_TRUE(simdev::exists(at("/cache/empty_copy")));
    EXPECT_TRUE(simdev::read_bytes(at("/cache/empty_copy")).empty());

    // Several rounds of the 10240-byte buffer, over an existing longer destination.
    const bytes data = simdev::random_bytes(10240 * 3 + 17, 8);
    simdev::write_bytes(at("/cache/src"), data);
    // The source is 30737 bytes, three full rounds and one of 17. Unless the old 50000 bytes are
    // cut off first, 19263 of them would remain behind the copy.
    simdev::write_bytes(at("/cache/dst"), simdev::random_bytes(50000, 9));
    ASSERT_EQ(run([] { return copy_file("/cache/src", "/cache/dst"); }), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/dst")), data);

    // The source is opened before the destination is created, so a missing source, errno 2, leaves
    // no empty file behind.
    EXPECT_EQ(run([] { return copy_file("/cache/missing", "/cache/never"); }), -1);
    EXPECT_EQ(out, " Open /cache/missing errno=2");
    EXPECT_FALSE(simdev::exists(at("/cache/never")));

    EXPECT_EQ(run([] { return copy_file(nullptr, "/cache/never"); }), -1);
    EXPECT_EQ(out, "NULL file name find. Abort.");

    // A link put at the destination's name (another user's file elsewhere) is not written
    // through: the copy fails and the file it points to keeps its bytes.
    simdev::write_text(at("/cache/kept"), "root:x:\n");
    // The target is relative and so resolves beside the link, to the kept file within the
    // simulated tree.
    ASSERT_EQ(symlink("kept", at("/cache/linked").c_str()), 0);
    EXPECT_EQ(run([] { return copy_file("/cache/src", "/cache/linked"); }), -1);
    EXPECT_EQ(simdev::read_text(at("/cache/kept")), "root:x:\n");
    struct stat st {};
    ASSERT_EQ(stat(at("/cache/empty_copy").c_str(), &st), 0);
    // The copy made at the start of this test must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Bytes that stay in the stream buffer until the close must still count: a destination
    // that refuses them fails the copy.
    if (!simdev::make_full_device(at("/cache/full"))) {
        // Skipping leaves the test at this point, so the part that needs a device node comes last,
        // after the other checks have run.
        GTEST_SKIP() << "device nodes cannot be created here";
    }
    // A hundred bytes fit in the stream buffer, so the refusal shows up only at the close. The
    // 30737 bytes of src exceed a usual buffer, so there a write during the copy is refused too.
    simdev::write_bytes(at("/cache/small"), bytes(100, 1));
    EXPECT_EQ(run([] { return copy_file("/cache/small", "/cache/full"); }), -1);
    EXPECT_EQ(run([] { return copy_file("/cache/src", "/cache/full"); }), -1);
}

}  // namespace
