// Simulated NAND (pages, bad, worn and wearing blocks, bad-block marks), the partition copy over
// bad blocks and over blocks that fail during the copy, and the partition dump.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/flash.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;

bytes slice(const bytes &b, size_t from, size_t len)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

// The bytes of the good blocks of a partition image, in order.
bytes good_data(const bytes &image, const std::vector<uint32_t> &bad)
{
    bytes out;
    for (size_t b = 0; b * kBlock < image.size(); ++b) {
        if (std::find(bad.begin(), bad.end(), b) == bad.end()) {
            bytes part = slice(image, b * kBlock, kBlock);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    return out;
}

bytes erased(size_t n) { return bytes(n, 0xFF); }

class NandFlashTest : public simdev::SimDevice {
protected:
    void TearDown() override
    {
        qel_release_message_file();
        SimDevice::TearDown();
    }
    int copy(const char *src, const char *dst, int size)
    {
        testing::internal::CaptureStdout();
        int rc = copy_partition_data(src, dst, size);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string out;
};

TEST_F(NandFlashTest, SimulatedNandKeepsPagesAndBadBlocks)
{
    bytes old = simdev::random_bytes(4 * kBlock, 1);
    int mtd = simdev::add_partitions(root, {{"nand", 4 * kBlock, kBlock, old, kPage, {1}, {2}}})[0];
    int fd = plat_flash_open(simdev::mtd_device(mtd).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    plat_mtd_info info{};
    ASSERT_EQ(plat_flash_getinfo(fd, &info), 0);
    EXPECT_EQ(info.writesize, kPage);
    // Block 1 is reported bad; block 2 (worn) is reported good but fails like a bad one.
    int expect_bad[] = {0, 1, 0, 0};
    for (uint32_t b = 0; b < 4; ++b) {
        EXPECT_EQ(plat_flash_block_isbad(fd, b * kBlock + 5), expect_bad[b]) << b;
    }
    struct {
        uint32_t block;
        int err;  // 0: the erase succeeds
    } erases[] = {{0, 0}, {1, EIO}, {2, EIO}, {3, 0}};
    for (const auto &e : erases) {
        errno = 0;
        EXPECT_EQ(plat_flash_erase(fd, e.block * kBlock, kBlock), e.err == 0 ? 0 : -1);
        EXPECT_EQ(errno, e.err) << e.block;
    }
    struct {
        uint32_t at;
        size_t len;
        int err;
    } writes[] = {
        {0, kPage, 0},
        {kPage, 1000, EINVAL},
        {kPage + 8, kPage, EINVAL},
        {kPage, 3 * kPage, 0},
        {kBlock, kPage, EIO},
        {2 * kBlock, kPage, EIO},
        {3 * kBlock, kBlock, 0},
        {kBlock - kPage, 2 * kPage, EIO},
    };
    bytes zeros(kBlock, 0);
    for (const auto &w : writes) {
        ASSERT_EQ(lseek(fd, w.at, SEEK_SET), static_cast<off_t>(w.at));
        errno = 0;
        EXPECT_EQ(plat_flash_write(fd, zeros.data(), w.len),
                  w.err == 0 ? static_cast<ssize_t>(w.len) : -1)
            << w.at << "+" << w.len;
        EXPECT_EQ(errno, w.err) << w.at << "+" << w.len;
    }
    plat_flash_close(fd);
    bytes now = simdev::read_partition(root, mtd);
    EXPECT_EQ(slice(now, 0, 4 * kPage), bytes(4 * kPage, 0));
    EXPECT_EQ(slice(now, 4 * kPage, kBlock - 4 * kPage), erased(kBlock - 4 * kPage));
    // The bad and the worn block keep their bytes; the last block took the whole-block write.
    EXPECT_EQ(slice(now, kBlock, 2 * kBlock), slice(old, kBlock, 2 * kBlock));
    EXPECT_EQ(slice(now, 3 * kBlock, kBlock), bytes(kBlock, 0));
}

// rootfs of 12 blocks with data in the first 10, rootfs-mirror of 12 blocks with block 3 bad.
class MirrorBadBlockTest : public NandFlashTest {
protected:
    void SetUp() override
    {
        NandFlashTest::SetUp();
        rootfs = simdev::random_bytes(10 * kBlock, 2);
        mirror_old = simdev::random_bytes(12 * kBlock, 3);
        mtd = simdev::add_partitions(
            root, {
                      {"rootfs", 12 * kBlock, kBlock, rootfs, kPage},
                      {"rootfs-mirror", 12 * kBlock, kBlock, mirror_old, kPage, {3}},
                  });
        rootfs.resize(12 * kBlock, 0xFF);
    }
    bytes rootfs, mirror_old;
    std::vector<int> mtd;
};

TEST_F(MirrorBadBlockTest, BackupPassesOverTheBadBlockAndTheRestoreReadsItBack)
{
    ASSERT_EQ(copy("rootfs", "rootfs-mirror", 12 * kBlock), 0) << out;
    bytes mirror = simdev::read_partition(root, mtd[1]);
    // The bad block is left alone; the data goes on in the next good block.
    EXPECT_EQ(slice(mirror, 3 * kBlock, kBlock), slice(mirror_old, 3 * kBlock, kBlock));
    EXPECT_EQ(good_data(mirror, {3}), slice(rootfs, 0, 11 * kBlock));
    EXPECT_NE(out.find("skip bad block at 0x60000 of device /dev/mtd1\n"), std::string::npos)
        << out;
    EXPECT_EQ(compare_partition_data("rootfs", "rootfs-mirror", 12 * kBlock), 1);

    // rootfs changes; the restore puts back exactly what was there.
    int fd = plat_flash_open(simdev::mtd_device(mtd[0]).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat_flash_erase(fd, 0, 12 * kBlock), 0);
    plat_flash_close(fd);
    EXPECT_EQ(compare_partition_data("rootfs", "rootfs-mirror", 12 * kBlock), 0);
    ASSERT_EQ(copy("rootfs-mirror", "rootfs", 12 * kBlock), 0) << out;
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
}

TEST_F(MirrorBadBlockTest, DataThatDoesNotFitTheGoodBlocksIsRefusedBeforeTheErase)
{
    // Data in all 12 blocks of rootfs: the mirror has 11 good ones.
    bytes full = simdev::random_bytes(12 * kBlock, 4);
    simdev::write_bytes(at(simdev::mtd_device(mtd[0])), full);
    ASSERT_EQ(prepare_work(0, 0), 0);
    EXPECT_EQ(copy("rootfs", "rootfs-mirror", 12 * kBlock), -1);
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), mirror_old);
    const char *why =
        "copy_partition_data: 1572864 bytes of /dev/mtd0 to copy, device /dev/mtd1 "
        "has 1441792 bytes in good blocks (1 bad): nothing erased\n";
    EXPECT_NE(out.find(why), std::string::npos) << out;
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(log.find(std::string("copy_partition_data : ") + why), std::string::npos) << log;
    EXPECT_NE(log.find("copy_partition_data : backup partition rootfs to partition rootfs-mirror "
                       "failed.\n"),
              std::string::npos)
        << log;
}

TEST_F(MirrorBadBlockTest, BadBlockInTheSourceIsPassedOver)
{
    // The restore direction with the bad block on the source side: the good blocks of the
    // mirror, in order, become rootfs.
    bytes mirror_data = good_data(mirror_old, {3});
    ASSERT_EQ(copy("rootfs-mirror", "rootfs", 12 * kBlock), 0) << out;
    bytes now = simdev::read_partition(root, mtd[0]);
    EXPECT_EQ(slice(now, 0, 11 * kBlock), mirror_data);
    EXPECT_EQ(slice(now, 11 * kBlock, kBlock), erased(kBlock));
}

// Removes the flash of the simulated device, so that a table case lays out its own.
void remove_flash(const std::string &root)
{
    for (const char *f : {"/proc/mtd", "/proc/mtd-nand", "/proc/mtd-wear"}) {
        std::filesystem::remove(root + f);
    }
    std::filesystem::remove_all(root + "/sys/class/block");
    for (const auto &e : std::filesystem::directory_iterator(root + "/dev")) {
        if (e.path().filename().string().rfind("mtd", 0) == 0 ||
            e.path().filename().string().rfind("qftl", 0) == 0) {
            std::filesystem::remove(e.path());
        }
    }
}

TEST_F(NandFlashTest, SimulatedBlocksWearOutAndKeepTheirMarks)
{
    std::vector<int> mtd = simdev::add_partitions(
        root, {
                  {"nand", 4 * kBlock, kBlock, {}, kPage, {}, {}, {{1, 3}, {2, 1}}},
                  {"nomark", 2 * kBlock, kBlock, {}, kPage, {}, {}, {}, true},
                  {"nor", 2 * kBlock, kBlock},
              });
    const std::string dev = simdev::mtd_device(mtd[0]);
    int fd = plat_flash_open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    bytes zeros(kPage, 0);
    auto write_at = [&](uint32_t at) {
        return lseek(fd, at, SEEK_SET) == static_cast<off_t>(at) &&
               plat_flash_write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(kPage);
    };
    // Block 1 takes two operations and fails from its third on; block 2 fails at once.
    EXPECT_EQ(plat_flash_erase(fd, kBlock, kBlock), 0);
    EXPECT_TRUE(write_at(kBlock));
    errno = 0;
    EXPECT_EQ(plat_flash_erase(fd, kBlock, kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(write_at(kBlock + kPage));
    EXPECT_EQ(plat_flash_erase(fd, 2 * kBlock, kBlock), -1);
    EXPECT_EQ(plat_flash_erase(fd, 0, kBlock), 0);
    // A worn-out block is still reported good until it is marked.
    EXPECT_EQ(plat_flash_block_isbad(fd, kBlock), 0);
    EXPECT_EQ(plat_flash_mark_bad(fd, kBlock + 5), 0);
    EXPECT_EQ(plat_flash_block_isbad(fd, kBlock), 1);
    plat_flash_close(fd);
    // The mark and the wear outlast the descriptor, as the flash keeps them.
    EXPECT_EQ(simdev::bad_blocks(root, mtd[0]), std::vector<uint32_t>{1});
    fd = plat_flash_open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_flash_block_isbad(fd, kBlock), 1);
    EXPECT_EQ(plat_flash_block_isbad(fd, 2 * kBlock), 0);
    EXPECT_EQ(plat_flash_erase(fd, 2 * kBlock, kBlock), -1);
    plat_flash_close(fd);
    bytes now = simdev::read_partition(root, mtd[0]);
    EXPECT_EQ(slice(now, kBlock, kPage), bytes(kPage, 0));  // the failed erase left it as it was
    // Flash without marks: NOR, and NAND listed with "nomark".
    for (int m : {mtd[1], mtd[2]}) {
        fd = plat_flash_open(simdev::mtd_device(m).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(plat_flash_mark_bad(fd, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(plat_flash_block_isbad(fd, 0), 0);
        plat_flash_close(fd);
    }
}

// A block of rootfs-mirror that fails while the copy erases or writes it (a block wearing out at
// its n-th erase or write). rootfs has 12 blocks with data in the first 10; so has the mirror.
TEST_F(NandFlashTest, BlockFailingDuringTheCopyIsMarkedBadAndPassedOver)
{
    struct {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> wear;
        bool nomark;
        int rc;
        std::vector<uint32_t> marked;
        const char *says;
    } cases[] = {
        {"the erase of block 3 fails", {{3, 1}}, false, 0, {3},
         "mark bad block at 0x60000 of device /dev/mtd1\n"},
        {"the write of block 3 fails", {{3, 2}}, false, 0, {3},
         "mark bad block at 0x60000 of device /dev/mtd1\n"},
        {"an erase and a write fail", {{3, 1}, {7, 2}}, false, 0, {3, 7},
         "mark bad block at 0xe0000 of device /dev/mtd1\n"},
        {"the data no longer fit", {{3, 1}, {7, 2}, {9, 2}}, false, -1, {3, 7, 9},
         "copy_partition_data: 1310720 bytes of /dev/mtd0 to write, device /dev/mtd1 has 1179648 "
         "bytes in good blocks (3 bad)\n"},
        {"the block cannot be marked", {{3, 1}}, true, -1, {},
         "cannot mark the block at 0x60000 of device /dev/mtd1 bad <err Operation not "
         "supported>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove_flash(root);
        bytes rootfs = simdev::random_bytes(10 * kBlock, 31);
        bytes mirror_old = simdev::random_bytes(12 * kBlock, 32);
        std::vector<int> mtd = simdev::add_partitions(
            root, {
                      {"rootfs", 12 * kBlock, kBlock, rootfs, kPage},
                      {"rootfs-mirror", 12 * kBlock, kBlock, mirror_old, kPage, {}, {}, c.wear,
                       c.nomark},
                  });
        const bytes rootfs_part = simdev::read_partition(root, mtd[0]);
        qel_release_message_file();
        ASSERT_EQ(prepare_work(0, 0), 0);
        EXPECT_EQ(copy("rootfs", "rootfs-mirror", 12 * kBlock), c.rc) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
        EXPECT_NE(log.find(std::string("copy_partition_data : ") + c.says), std::string::npos)
            << log;
        EXPECT_EQ(simdev::bad_blocks(root, mtd[1]), c.marked);
        // The source is only read.
        EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs_part);
        if (c.rc != 0) {
            EXPECT_NE(log.find("copy_partition_data : backup partition rootfs to partition "
                               "rootfs-mirror failed.\n"),
                      std::string::npos)
                << log;
            continue;
        }
        // The mirror holds the data of rootfs in its good blocks, and gives it back.
        bytes mirror = simdev::read_partition(root, mtd[1]);
        EXPECT_EQ(slice(good_data(mirror, c.marked), 0, 10 * kBlock), rootfs);
        EXPECT_EQ(compare_partition_data("rootfs", "rootfs-mirror", 12 * kBlock), 1);
        simdev::write_bytes(at(simdev::mtd_device(mtd[0])), bytes(12 * kBlock, 0));
        ASSERT_EQ(copy("rootfs-mirror", "rootfs", 12 * kBlock), 0) << out;
        EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs_part);
    }
}

// The dump of raw flash is the data of its good blocks; its failures are logged.
TEST_F(NandFlashTest, DumpPassesOverBadBlocksAndLogsItsErrors)
{
    bytes data = simdev::random_bytes(4 * kBlock, 33);
    int mtd = simdev::add_partitions(root, {{"nvdump", 4 * kBlock, kBlock, data, kPage, {1}}})[0];
    ASSERT_EQ(prepare_work(0, 0), 0);
    auto dump = [&](const char *name, const char *path, int size) {
        testing::internal::CaptureStdout();
        int rc = dwo_fota_read_partition_data_to_file(name, path, MTD_DEVICE_CHAR, size);
        out = testing::internal::GetCapturedStdout();
        return rc;
    };
    ASSERT_EQ(dump("nvdump", "/cache/whole.bin", 0), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/whole.bin")), good_data(data, {1}));
    EXPECT_NE(out.find("skip bad block at 0x20000 of device /dev/mtd0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("total size:393216\n"), std::string::npos) << out;
    ASSERT_EQ(dump("nvdump", "/cache/part.bin", 0x30000), 0) << out;
    EXPECT_EQ(simdev::read_bytes(at("/cache/part.bin")), slice(good_data(data, {1}), 0, 0x30000));
    (void)mtd;

    // Failures are printed and logged: a size past the data, an unknown partition, a path that
    // cannot be created.
    struct {
        const char *name;
        const char *path;
        int size;
        const char *says;
    } failures[] = {
        {"nvdump", "/cache/long.bin", 4 * kBlock, "Read /cache/long.bin error:Success\n"},
        {"nothere", "/cache/x.bin", 10, "dwo_fota_read_partition_data_to_file: find mtd path fail\n"},
        {"nvdump", "/no/such/dir/x.bin", 10,
         "Open file fail, error:No such file or directory, file path:/no/such/dir/x.bin"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(dump(f.name, f.path, f.size), -1);
        EXPECT_NE(out.find(f.says), std::string::npos) << out;
        std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
        EXPECT_NE(log.find(std::string("dwo_fota_read_partition_data_to_file : ") + f.says),
                  std::string::npos)
            << log;
    }
}

}  // namespace
