/*
 * Runs copy_partition_data, dwo_fota_read_partition_data_to_file, get_file_size and the plat_flash
 * calls against simulated MTD partitions. The fixture lays out four partitions of random content
 * and keeps that content in memory, so a test makes its call and then compares the partition read
 * back with the kept bytes. The copy and dump helpers catch stdout in one shared string that the
 * next call overwrites, so messages have to be checked before calling again. The tested code is
 * given device paths such as /dev/mtd1, while the tests reach the same files directly by passing
 * those paths through at().
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "platform/flash.h"
#include "qel_dua_mtd.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;
using simdev::SimDevice;

constexpr uint32_t kMiB = 0x100000;
// 128 KiB, the erase block size of both large partitions. The 0x1400000 bytes of the first test
// are 160 of these.
constexpr uint32_t kChunk = 0x20000;

// Takes an offset and a length, unlike all_ff, which takes a begin and an end: slice(b, 0x20000,
// 0x30000) covers 0x20000 up to 0x50000. Nothing checks the range, so from + len must not pass
// b.size().
bytes slice(const bytes &b, size_t from, size_t len)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

// True if the half-open range [from, to) holds only 0xFF, the state of erased flash. An empty
// range is true as well, so the result means something only when `to` lies past `from`.
bool all_ff(const bytes &b, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if (b[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// "rootfs" 21 MiB of data, "rootfs-mirror" 21 MiB of other data (not erased), "small" 5 erase
// blocks of 64 KiB, "neighbour" after it.
class PartitionCopyTest : public SimDevice {
protected:
    void SetUp() override
    {
        // Has to come first: add_partitions below builds on the inherited root.
        SimDevice::SetUp();
        // Each partition gets its own seed, so data from a wrong source or old data that survived
        // an erase shows up in a comparison.
        rootfs = simdev::random_bytes(21 * kMiB, 1);
        mirror_old = simdev::random_bytes(21 * kMiB, 2);
        small_old = simdev::random_bytes(0x50000, 3);
        neighbour = simdev::random_bytes(0x20000, 4);
        // The order of this list fixes both the indexes into mtd and the device numbers: "rootfs"
        // is mtd[0] and /dev/mtd0, "neighbour" is mtd[3] and /dev/mtd3. The tests spell out such
        // device names in expected messages, so a new entry belongs at the end.
        mtd = simdev::add_partitions(root, {
                                               {"rootfs", 21 * kMiB, kChunk, rootfs},
                                               {"rootfs-mirror", 21 * kMiB, kChunk, mirror_old},
                                               {"small", 0x50000, 0x10000, small_old},
                                               {"neighbour", 0x20000, 0x10000, neighbour},
                                           });
    }

    // Null names are passed on as they are. The assertion macros evaluate this call before they
    // stream `<< out`, so the text shown on a failure belongs to the call that failed.
    int copy(const char *src, const char *dst, int size)
    {
        testing::internal::CaptureStdout();
        int rc = copy_partition_data(src, dst, size);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // Compares all four partitions in full with what SetUp wrote, so a stray erase or write
    // anywhere is caught. It holds only while no copy in the same test has succeeded.
    void expect_untouched()
    {
        EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
        EXPECT_EQ(simdev::read_partition(root, mtd[1]), mirror_old);
        EXPECT_EQ(simdev::read_partition(root, mtd[2]), small_old);
        EXPECT_EQ(simdev::read_partition(root, mtd[3]), neighbour);
    }

    // Contents as SetUp wrote them. A copy changes the partition but not these, so after a
    // successful copy the destination must be read back.
    bytes rootfs, mirror_old, small_old, neighbour;
    std::vector<int> mtd;
    std::string out;
};

TEST_F(PartitionCopyTest, TwentyMegabytesGoOntoTheErasedMirror)
{
    ASSERT_EQ(copy("rootfs", "rootfs-mirror", 0x1400000), 0) << out;
    bytes mirror = simdev::read_partition(root, mtd[1]);
    // Stops the test on a short read, because slice and all_ff below would otherwise index past
    // the end.
    ASSERT_EQ(mirror.size(), 21u * kMiB);
    // 160 chunks of source data, and the rest of the partition erased.
    EXPECT_TRUE(slice(mirror, 0, 0x1400000) == slice(rootfs, 0, 0x1400000));
    // This last 1 MiB held random bytes before the copy, so finding 0xFF proves that the erase
    // covers the whole partition and not just the 160 chunks that get written.
    EXPECT_TRUE(all_ff(mirror, 0x1400000, mirror.size()));
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
    // The whole output is compared, so the order counts too: both names are resolved to devices
    // before the erase is reported. 20971520 bytes / 1024 gives the 20480 kb.
    EXPECT_EQ(out,
              "start to copy partition rootfs to partition rootfs-mirror, total data "
              "size:20971520...\n"
              "o_mtd_path = /dev/mtd0\n"
              "o_mtd_path = /dev/mtd1\n"
              "copy_partition_data the partition rootfs match the mtd device /dev/mtd0\n"
              "copy_partition_data the partition rootfs-mirror match the mtd device /dev/mtd1\n"
              "erase device /dev/mtd1 successfully.\n"
              "write len:20480 kb\n"
              "back partition rootfs to partition rootfs-mirror successfully.\n");
}

TEST_F(PartitionCopyTest, HundredBytesEraseAllAndWriteOnePaddedChunk)
{
    ASSERT_EQ(copy("rootfs", "rootfs-mirror", 100), 0) << out;
    bytes mirror = simdev::read_partition(root, mtd[1]);
    EXPECT_TRUE(slice(mirror, 0, 100) == slice(rootfs, 0, 100));
    // Starts inside the first chunk: if the padding after byte 100 were source data or leftovers
    // of a buffer, the bytes up to 0x1FFFF would not be 0xFF.
    EXPECT_TRUE(all_ff(mirror, 100, mirror.size()));
    // The count is in whole kilobytes, and 100 / 1024 rounds down to 0.
    EXPECT_NE(out.find("write len:0 kb\n"), std::string::npos) << out;
}

TEST_F(PartitionCopyTest, WithoutTheEraseTheCopyWouldBeCorrupt)
{
    // Programming flash only clears bits: the same chunk written over old data is garbage.
    int fd = plat_flash_open(simdev::mtd_device(mtd[1]).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Reports the full length although the result is wrong: each stored byte becomes old AND new,
    // so 0xF0 written over 0x3C leaves 0x30. Only reading back reveals it.
    ASSERT_EQ(plat_flash_write(fd, rootfs.data(), kChunk), static_cast<ssize_t>(kChunk));
    plat_flash_close(fd);
    bytes mirror = simdev::read_partition(root, mtd[1]);
    EXPECT_FALSE(slice(mirror, 0, kChunk) == slice(rootfs, 0, kChunk));

    // Starts from the garbage just written and still ends with the right data, because the copy
    // erases first.
    ASSERT_EQ(copy("rootfs", "rootfs-mirror", kChunk), 0) << out;
    mirror = simdev::read_partition(root, mtd[1]);
    EXPECT_TRUE(slice(mirror, 0, kChunk) == slice(rootfs, 0, kChunk));
}

TEST_F(PartitionCopyTest, SixtyFourKilobyteBlocksTakeDataThatIsNotWholeChunks)
{
    // "small" has 64 KiB erase blocks: 0x48000 bytes are four and a half of them, written one
    // erase block at a time; 128 KiB pieces would run past the end of the partition.
    ASSERT_EQ(copy("rootfs", "small", 0x48000), 0) << out;
    bytes small = simdev::read_partition(root, mtd[2]);
    ASSERT_EQ(small.size(), 0x50000u);
    EXPECT_TRUE(slice(small, 0, 0x48000) == slice(rootfs, 0, 0x48000));
    // The unwritten half of the last erase block, 0x8000 bytes.
    EXPECT_TRUE(all_ff(small, 0x48000, small.size()));
    // 0x48000 is 294912 bytes, and 294912 / 1024 = 288.
    EXPECT_NE(out.find("write len:288 kb\n"), std::string::npos) << out;
    EXPECT_EQ(simdev::read_partition(root, mtd[3]), neighbour);

    // And the whole partition, five erase blocks, back onto the start of rootfs-mirror.
    ASSERT_EQ(copy("small", "rootfs-mirror", 0x50000), 0) << out;
    bytes mirror = simdev::read_partition(root, mtd[1]);
    // Compared with `small` as read back above, not with small_old: the source now holds 0x48000
    // bytes of rootfs and 0x8000 bytes of 0xFF. On the 128 KiB blocks of the destination this is
    // two and a half chunks.
    EXPECT_TRUE(slice(mirror, 0, 0x50000) == small);
    EXPECT_TRUE(all_ff(mirror, 0x50000, mirror.size()));
}

TEST_F(PartitionCopyTest, DataLargerThanTheDestinationIsRefusedBeforeTheErase)
{
    // 0x60000 bytes of data do not fit the 0x50000 bytes of "small": nothing is erased.
    ASSERT_EQ(copy("rootfs", "small", 0x60000), -1);
    EXPECT_EQ(out.find("erase device /dev/mtd2"), std::string::npos) << out;
    EXPECT_NE(out.find("copy_partition_data: 393216 bytes of /dev/mtd0 to copy, device /dev/mtd2 "
                       "has 327680 bytes in good blocks (0 bad): nothing erased\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("backup partition rootfs to partition small failed.\n"), std::string::npos);
    expect_untouched();

    // More bytes than the source holds: refused before the erase too.
    ASSERT_EQ(copy("small", "rootfs-mirror", 0x50001), -1);
    // One byte too many is enough for the refusal; exactly 0x50000 bytes from the same source are
    // accepted in the test above.
    EXPECT_NE(out.find("copy_partition_data: 327681 bytes to copy, device /dev/mtd2 holds 327680: "
                       "nothing erased\n"),
              std::string::npos)
        << out;
    expect_untouched();
}

TEST_F(PartitionCopyTest, RefusedArgumentsAndUnknownNamesTouchNothing)
{
    struct {
        const char *src;
        const char *dst;
        int size;
        // One unknown name gives -1, two give -2, although the message is the same.
        int rc;
        const char *text;
    } cases[] = {
        {"rootfs", "rootfs-mirror", 0, -1, "copy_partition_data invalid paramter\n"},
        {"rootfs", "rootfs-mirror", -5, -1, "copy_partition_data invalid paramter\n"},
        {"", "rootfs-mirror", 100, -1, "copy_partition_data invalid paramter\n"},
        {"rootfs", nullptr, 100, -1, "copy_partition_data invalid paramter\n"},
        {"rootfs", "nowhere", 100, -1, "get mtd device by partition name failed\n"},
        {"nowhere", "rootfs", 100, -1, "get mtd device by partition name failed\n"},
        {"nowhere", "nothing", 100, -2, "get mtd device by partition name failed\n"},
        // One partition under two spellings: the erase would wipe the source.
        {"rootfs", "ROOTFS", 100, -1, "copy_partition_data invalid paramter\n"},
    };
    for (const auto &c : cases) {
        // A std::string cannot be built from a null pointer, hence the replacement text for dst.
        // src has no such guard, so a case with a null src would need one.
        SCOPED_TRACE(std::string(c.src) + " -> " + (c.dst ? c.dst : "(null)"));
        EXPECT_EQ(copy(c.src, c.dst, c.size), c.rc);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(out.find("erase device"), std::string::npos);
    }
    expect_untouched();
}

TEST_F(PartitionCopyTest, MissingDeviceNodeFailsBeforeTheErase)
{
    // The name still resolves to /dev/mtd1, as the expected message shows, so the failure comes
    // from opening the node.
    ASSERT_EQ(unlink(at(simdev::mtd_device(mtd[1])).c_str()), 0);
    EXPECT_EQ(copy("rootfs", "rootfs-mirror", 100), -1);
    EXPECT_NE(out.find("open device /dev/mtd1 failed <err No such file or directory>\n"),
              std::string::npos)
        << out;
    // expect_untouched cannot serve here, since the file behind mtd[1] is gone.
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
}

TEST_F(PartitionCopyTest, SimulatedFlashKeepsTheRulesOfFlash)
{
    int fd = plat_flash_open(simdev::mtd_device(mtd[2]).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    plat_mtd_info info{};
    ASSERT_EQ(plat_flash_getinfo(fd, &info), 0);
    EXPECT_EQ(info.size, 0x50000u);
    EXPECT_EQ(info.erasesize, 0x10000u);

    // In order: a start off the block boundary, half a block, a range ending at 0x60000 in a
    // partition of 0x50000, an empty range, and one valid block.
    struct {
        uint32_t start, length;
        int rc;
    } erases[] = {
        {0x8000, 0x10000, -1}, {0, 0x8000, -1}, {0x40000, 0x20000, -1}, {0, 0, -1},
        {0x10000, 0x10000, 0},
    };
    for (const auto &e : erases) {
        // Without the reset, EINVAL left by the previous case would satisfy the check below.
        errno = 0;
        EXPECT_EQ(plat_flash_erase(fd, e.start, e.length), e.rc) << e.start << "+" << e.length;
        if (e.rc != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // Only the second block may have changed, which also shows that the four refused erases did
    // nothing.
    bytes now = simdev::read_partition(root, mtd[2]);
    EXPECT_TRUE(slice(now, 0, 0x10000) == slice(small_old, 0, 0x10000));
    EXPECT_TRUE(all_ff(now, 0x10000, 0x20000));
    EXPECT_TRUE(slice(now, 0x20000, 0x30000) == slice(small_old, 0x20000, 0x30000));

    // A write that reaches the end is cut there; the next one fails with ENOSPC.
    ASSERT_EQ(lseek(fd, 0x48000, SEEK_SET), 0x48000);
    bytes zeros(0x10000, 0);
    // From 0x48000 there are 0x8000 bytes left before 0x50000, so half of the request is taken and
    // the position ends up at the end of the partition.
    EXPECT_EQ(plat_flash_write(fd, zeros.data(), zeros.size()), 0x8000);
    errno = 0;
    EXPECT_EQ(plat_flash_write(fd, zeros.data(), zeros.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    plat_flash_close(fd);
    // The file behind the partition must not have grown, nor the overrun have reached the next
    // partition.
    EXPECT_EQ(simdev::read_partition(root, mtd[2]).size(), 0x50000u);
    EXPECT_EQ(simdev::read_partition(root, mtd[3]), neighbour);

    // A file that is no MTD partition answers no MTD request.
    simdev::write_text(at("/dev/plain"), "x");
    fd = plat_flash_open("/dev/plain", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_flash_getinfo(fd, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(plat_flash_erase(fd, 0, 0x10000), -1);
    plat_flash_close(fd);
}

TEST_F(PartitionCopyTest, SimulatedFlashNoticesFilesRewrittenBehindTheSeam)
{
    std::string dev = simdev::mtd_device(mtd[3]);
    int fd = plat_flash_open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat_flash_erase(fd, 0, 0x20000), 0);
    // Rewritten by someone else: the erased state is gone.
    bytes zeros(0x20000, 0x00);
    simdev::write_bytes(at(dev), zeros);
    // Keeps the access time and sets the modification time to a fixed old value. The rewritten
    // file has the same size, and its timestamp could fall into the same clock tick as the erase,
    // so neither would reliably show the change.
    struct timespec later[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(dev).c_str(), later, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    bytes ones(0x100, 0xFF);
    // Programming 0xFF clears no bits, so zeros must stay zeros. Were the block still taken for
    // erased and the data stored as given, the first 0x100 bytes would read 0xFF.
    ASSERT_EQ(plat_flash_write(fd, ones.data(), ones.size()), 0x100);
    plat_flash_close(fd);
    EXPECT_EQ(simdev::read_partition(root, mtd[3]), zeros);
}

class PartitionDumpTest : public PartitionCopyTest {
protected:
    // `type` picks the character or the block device of the partition, and `path` is a device
    // path: the tests look for the result under at(path).
    int dump(const char *name, const char *path, int type, int size)
    {
        testing::internal::CaptureStdout();
        int rc = dwo_fota_read_partition_data_to_file(name, path, type, size);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(PartitionDumpTest, DumpsTheStartOfAPartition)
{
    // The directory has to exist beforehand; a dump into a missing one fails on opening the file.
    simdev::make_dirs(at("/cache/dwo_fota"));
    ASSERT_EQ(dump("small", "/cache/dwo_fota/small.bin", MTD_DEVICE_BLOCK, 3000), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/small.bin")), slice(small_old, 0, 3000));
    EXPECT_EQ(out, "o_mtd_path = /dev/mtdblock2\ntotal size:3000\nsave data to file success\n");

    // Without a positive size the whole partition is saved (over the earlier file).
    ASSERT_EQ(dump("neighbour", "/cache/dwo_fota/small.bin", MTD_DEVICE_CHAR, 0), 0) << out;
    // The earlier dump left 3000 bytes here, and the full 0x20000 bytes must replace them.
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/small.bin")), neighbour);
    EXPECT_NE(out.find("total size:131072\n"), std::string::npos) << out;
}

TEST_F(PartitionDumpTest, FailuresAreReported)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    EXPECT_EQ(dump(nullptr, "/cache/dwo_fota/x", MTD_DEVICE_CHAR, 10), -1);
    EXPECT_EQ(out, "dwo_fota_read_partition_data_to_file: invalid param\n");
    EXPECT_EQ(dump("nowhere", "/cache/dwo_fota/x", MTD_DEVICE_CHAR, 10), -1);
    EXPECT_EQ(out, "dwo_fota_read_partition_data_to_file: find mtd path fail\n");
    // The name is looked up before the output file is created, so an unknown partition leaves no
    // empty file.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/x")));
    EXPECT_EQ(dump("small", "/no/such/dir/x", MTD_DEVICE_CHAR, 10), -1);
    EXPECT_NE(out.find("Open file fail, error:No such file or directory, file path:/no/such/dir/x"),
              std::string::npos)
        << out;
    // Reading past the end of the partition.
    EXPECT_EQ(dump("small", "/cache/dwo_fota/x", MTD_DEVICE_CHAR, 0x50001), -1);
    EXPECT_NE(out.find("Read /cache/dwo_fota/x error:"), std::string::npos) << out;
    // A failed dump keeps what it had read: all 0x50000 bytes are in the file although the call
    // returned -1.
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/x")).size(), 0x50000u);
}

// A whole-partition dump of a partition past 2 GiB takes its whole size (a 32-bit size would
// turn it negative and report an empty dump as a success). The partition is a sparse file; the
// dump goes to a full device, so that it stops at its first write.
TEST_F(PartitionDumpTest, WholeDumpOfAPartitionPastTwoGiBTakesItsWholeSize)
{
    // 2147614720 bytes, a whole number of 128 KiB blocks. Held in a signed 32-bit integer it would
    // be -2147352576. The int64_t operand keeps the shift itself from overflowing.
    const int64_t size = (int64_t{2} << 30) + 0x20000;
    const std::string table = simdev::read_text(at("/proc/mtd"));
    char line[64];
    snprintf(line, sizeof line, "mtd9: %08llx 00020000 \"huge\"\n",
             static_cast<unsigned long long>(size));
    // Appended to the existing table, so the four partitions of SetUp stay known.
    simdev::write_text(at("/proc/mtd"), table + line);
    simdev::write_bytes(at("/dev/mtd9"), {});
    ASSERT_EQ(truncate(at("/dev/mtd9").c_str(), static_cast<off_t>(size)), 0);
    simdev::make_dirs(at("/cache/dwo_fota"));
    if (!simdev::make_full_device(at("/cache/dwo_fota/huge.bin"))) {
        // GTEST_SKIP returns from the test at once, so the cleanup at its end would not run.
        unlink(at("/dev/mtd9").c_str());
        GTEST_SKIP() << "device nodes cannot be created here";
    }
    EXPECT_EQ(dump("huge", "/cache/dwo_fota/huge.bin", MTD_DEVICE_CHAR, 0), -1);
    // The size is printed before the first write, so it can be checked even though the dump fails.
    EXPECT_NE(out.find("total size:" + std::to_string(size) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Write /cache/dwo_fota/huge.bin error:"), std::string::npos) << out;
    unlink(at("/dev/mtd9").c_str());
}

TEST_F(PartitionCopyTest, FileSizeOfDevicesAndFiles)
{
    EXPECT_EQ(get_file_size(simdev::mtd_device(mtd[2]).c_str()), 0x50000);
    EXPECT_EQ(get_file_size("/dev/mtdblock3"), 0x20000);
    EXPECT_EQ(get_file_size("/dev/mtd99"), -1);
    // Past 2 GiB and past 4 GiB (sparse files): the whole size on 32-bit targets too.
    for (int64_t size : {(int64_t{2} << 30) + 1, (int64_t{5} << 30) + 3}) {
        // The test opens the rooted path itself, while get_file_size is given the plain
        // /cache/big.bin; both lead to the same file.
        const std::string path = at("/cache/big.bin");
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The second size, 5368709123, cut to 32 bits would be 1073741827: positive and plausible,
        // so only comparing the exact value catches it.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        EXPECT_EQ(get_file_size("/cache/big.bin"), size);
        unlink(path.c_str());
    }
}

}  // namespace
