/*
 * Checks the backup of NVRO regions and the NV item client against a simulated device tree below a
 * temporary root. The backup tests lay out flash partitions with known contents, run the code and
 * compare the saved files, the partition and the printed text with those contents. The item tests
 * go through the client's functions and then read the plain file that stands for the device, so
 * the message format is checked byte by byte. The client keeps its descriptor in the global
 * cpnv_fd, which outlives a single test, so the second fixture resets it before and after each
 * one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpnv.h"
#include "nvro_backup.h"
#include "platform/cpnv_dev.h"
#include "qel_common.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;
using simdev::SimDevice;

struct region_case {
    const char *name;
    uint32_t offset, size;
};
// The regions lie end to end: each offset is the previous offset plus the previous size, for
// example 0x8000 + 0x40000 = 0x48000. The last one ends at 0xd8000, inside the 0x100000 byte
// partition most tests use. The order matters too, because the position in this table is the
// number expected in "nvro fd[i]".
constexpr region_case kRegions[] = {
    {"amt_comm", 0x0, 0x8000},           {"phy_lte_amt", 0x8000, 0x40000},
    {"phy_tds_amt", 0x48000, 0x8000},    {"phy_gge_amt", 0x50000, 0x8000},
    {"phy_wcdma_amt", 0x58000, 0x20000}, {"phy_ltea_amt", 0x78000, 0x50000},
    {"wifi_nvro", 0xc8000, 0x8000},      {"locknet_nvro", 0xd0000, 0x8000},
};

// Copies the half-open range from `from` to `from + len`. There is no bounds check, so the caller
// must keep the range inside `b`.
bytes slice(const bytes &b, size_t from, size_t len)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

class NvroBackupTest : public SimDevice {
protected:
    // "uboot" goes first so that "nvro" gets index 1. The tests rely on that in the expected name
    // /dev/qftl1 and in read_partition(root, 1).
    void add_nvro(uint32_t size)
    {
        nvro = simdev::random_bytes(size, 21);
        simdev::add_partitions(root,
                               {{"uboot", 0x20000, 0x20000, {}}, {"nvro", size, 0x20000, nvro}});
    }

    // Runs `f`, keeps what it printed in `out` and passes its result through. Each call replaces
    // `out`, so a test must check the text before the next captured call. The result can also be a
    // descriptor, as with nvro_open_partition.
    template <typename F>
    int captured(F f)
    {
        testing::internal::CaptureStdout();
        int rc = f();
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    std::string region_file(const char *name) { return at(std::string(NVRO_TEMP_DIR) + name); }

    // The bytes the partition was created with, kept as the reference for saved files and for
    // proving that the partition was not altered.
    bytes nvro;
    std::string out;
};

TEST_F(NvroBackupTest, SavesTheEightRegions)
{
    add_nvro(0x100000);
    ASSERT_EQ(captured([] { return nvro_backup_regions("nvro-r"); }), 0) << out;
    // The whole output is built up and compared for equality, so an extra, missing or reordered
    // line fails the test as well.
    std::string want = "o_mtd_path = /dev/qftl1\npartition name is /dev/qftl1\n";
    for (size_t i = 0; i < std::size(kRegions); ++i) {
        const region_case &r = kRegions[i];
        SCOPED_TRACE(r.name);
        bytes file = simdev::read_bytes(region_file(r.name));
        EXPECT_EQ(file.size(), r.size);
        EXPECT_TRUE(file == slice(nvro, r.offset, r.size));
        want += "nvro fd[" + std::to_string(i) + "],name [" + r.name + "]\n";
        want += "nvro fd[" + std::to_string(i) + "],name [" + r.name + "] save to file sucess!\n";
    }
    EXPECT_EQ(out, want);
    struct stat st {};
    ASSERT_EQ(stat(at("/cache/dwo_fota/nvro_temp").c_str(), &st), 0);
    // The mask drops the file type bits. The region folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Run again over the existing files, opened for writing this time: the same result.
    ASSERT_EQ(captured([] { return nvro_backup_regions("nvro-w"); }), 0) << out;
    EXPECT_EQ(simdev::read_bytes(region_file("locknet_nvro")), slice(nvro, 0xd0000, 0x8000));
    // Even with a writable descriptor the backup must leave the partition byte for byte as it was.
    EXPECT_EQ(simdev::read_partition(root, 1), nvro);
}

TEST_F(NvroBackupTest, ShortPartitionFailsAtTheRegionItCuts)
{
    // The fifth region runs from 0x58000 to 0x78000, so a partition of 0x60000 bytes holds just
    // 0x8000 of its 0x20000 bytes. The read comes back short without a system error, which is why
    // the text below ends in "Success".
    add_nvro(0x60000);  // ends inside phy_wcdma_amt
    ASSERT_EQ(captured([] { return nvro_backup_regions("nvro-r"); }), -1);
    EXPECT_NE(out.find("nvro fd[4],name [phy_wcdma_amt]\n"
                       "Read file error, len:131072, error:Success\n"
                       "Read data from nvro fail\n"),
              std::string::npos)
        << out;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(simdev::read_bytes(region_file(kRegions[i].name)),
                  slice(nvro, kRegions[i].offset, kRegions[i].size));
    }
    // The region that was cut must not leave a partial file, and the regions after it must not be
    // tried.
    for (size_t i = 4; i < std::size(kRegions); ++i) {
        EXPECT_FALSE(simdev::exists(region_file(kRegions[i].name))) << kRegions[i].name;
    }
}

TEST_F(NvroBackupTest, PartitionAndFolderFailures)
{
    // No partition has been added yet, so the lookup by name fails before anything is opened.
    EXPECT_EQ(captured([] { return nvro_backup_regions("nvro-r"); }), -1);
    EXPECT_EQ(out, "partition name is not find\nGet nvro fd fail!\n");

    add_nvro(0x100000);
    // A mode other than "nvro-r" and "nvro-w" gets past the partition lookup, as the two printed
    // lines show, and is refused at the open.
    EXPECT_EQ(captured([] { return nvro_backup_regions("nvro-x"); }), -1);
    EXPECT_EQ(out,
              "o_mtd_path = /dev/qftl1\npartition name is /dev/qftl1\n"
              "open flash error:Invalid argument\nGet nvro fd fail!\n");

    // The work folder is a file: the region folder cannot be made.
    simdev::write_text(at("/cache/dwo_fota"), "not a folder");
    EXPECT_EQ(captured([] { return nvro_backup_regions("nvro-r"); }), -1);
    EXPECT_NE(out.find("failed to mkdir /cache/dwo_fota/nvro_temp/\n"
                       "failed to mkdir nvro file path\n"),
              std::string::npos)
        << out;
}

TEST_F(NvroBackupTest, PathsThatDoNotFit)
{
    char buf[64];
    // The filler shows which bytes the function touches: a refused call must leave buf[0] alone,
    // an accepted one must stop at the size it was given.
    memset(buf, 'z', sizeof buf);
    // "amt_comm" is 8 characters: 39 bytes are needed.
    EXPECT_EQ(nvro_region_file_path("amt_comm", buf, 38), -1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(nvro_region_file_path("amt_comm", buf, 39), 0);
    EXPECT_STREQ(buf, "/cache/dwo_fota/nvro_temp/amt_comm");
    // The path takes 34 characters (26 for the folder, 8 for the name) and the 5 bytes after it
    // must be zero, which gives the 39 needed. Byte 39 is the first one outside and keeps its
    // filler.
    EXPECT_EQ(std::string(buf + 34, 5), std::string(5, '\0'));
    EXPECT_EQ(buf[39], 'z');

    // Every folder part before a slash must fit 127 bytes.
    std::string deep = "/cache/" + std::string(121, 'd') + "/x";
    // "/cache/" is 7 characters, so with 121 more the folder part is 128 long, one too many. With
    // 120 it is exactly 127 and passes.
    EXPECT_EQ(make_dir_recursive(deep.c_str(), 0700), -1);
    EXPECT_FALSE(simdev::exists(at("/cache/" + std::string(121, 'd'))));
    std::string fits = "/cache/" + std::string(120, 'd') + "/x";
    EXPECT_EQ(make_dir_recursive(fits.c_str(), 0700), 0);
    // The last part, "x", is created as well although no slash follows it.
    EXPECT_TRUE(simdev::exists(at(fits)));
    EXPECT_EQ(make_dir_recursive(fits.c_str(), 0700), 0);  // already there

    // The result is a yes or no value, 1 or 0, unlike the 0 and -1 of the neighbouring functions.
    // Empty and null paths count as not readable.
    EXPECT_EQ(path_readable(""), 0);
    EXPECT_EQ(path_readable(nullptr), 0);
    EXPECT_EQ(path_readable("/cache/none"), 0);
    EXPECT_EQ(path_readable(fits.c_str()), 1);
}

TEST_F(NvroBackupTest, RegionFileAndPartitionWrites)
{
    // nvro_save_region_file does not create the folder, as the "/none/r" case below shows, so it
    // has to exist first.
    simdev::make_dirs(at("/cache/dwo_fota"));
    bytes data = simdev::random_bytes(2500, 5);
    EXPECT_EQ(nvro_save_region_file("/cache/dwo_fota/r", data.data(), 2500), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/r")), data);
    EXPECT_EQ(captured([&] { return nvro_save_region_file(nullptr, data.data(), 1); }), -1);
    EXPECT_EQ(out, "Input para is invalid, null point!\n");
    EXPECT_EQ(captured([&] { return nvro_save_region_file("/none/r", data.data(), 1); }), -1);
    EXPECT_EQ(out, "Open file fail, error:No such file or directory, file path:/none/r\n");

    add_nvro(0x100000);
    int fd = captured([] { return nvro_open_partition("nvro-w"); });
    ASSERT_GE(fd, 0);
    // nvro_write_partition takes no offset: it writes at the descriptor's current position, which
    // the caller has to set.
    ASSERT_EQ(lseek(fd, 0x1000, SEEK_SET), 0x1000);
    EXPECT_EQ(captured([&] { return nvro_write_partition(fd, data.data(), 2500); }), 0);
    EXPECT_EQ(out, "before fsyncafter fsync");
    // A length of 0 succeeds and still goes through the sync, as the same two messages show.
    EXPECT_EQ(captured([&] { return nvro_write_partition(fd, data.data(), 0); }), 0);
    EXPECT_EQ(out, "before fsyncafter fsync");
    close(fd);
    bytes part = simdev::read_partition(root, 1);
    EXPECT_EQ(slice(part, 0x1000, 2500), data);
    // The bytes on both sides of the 2500 written ones must be the old ones, so a write that is
    // rounded up or misplaced is noticed.
    EXPECT_EQ(slice(part, 0, 0x1000), slice(nvro, 0, 0x1000));
    EXPECT_EQ(slice(part, 0x1000 + 2500, 0x1000), slice(nvro, 0x1000 + 2500, 0x1000));

    EXPECT_EQ(captured([&] { return nvro_write_partition(-1, data.data(), 10); }), -1);
    EXPECT_EQ(out, "parti file desc error:-1");
    // A read-only descriptor refuses the first piece.
    fd = open(at("/cache/dwo_fota/r").c_str(), O_RDONLY);
    EXPECT_EQ(captured([&] { return nvro_write_partition(fd, data.data(), 10); }), -1);
    EXPECT_EQ(out, "write failed, error:Bad file descriptor");
    close(fd);
}

TEST_F(NvroBackupTest, HostToolSavesTheRegions)
{
    add_nvro(0x100000);
    simdev::run_result r = simdev::run_program({DWO_FOTA_PACK_BIN, "nv-backup", root});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(simdev::read_bytes(region_file("phy_ltea_amt")), slice(nvro, 0x78000, 0x50000));
    // A root that does not exist gives exit status 2.
    r = simdev::run_program({DWO_FOTA_PACK_BIN, "nv-backup", root + "/missing"});
    EXPECT_EQ(r.exit_status, 2);
}

// The NV item client over the simulated device, whose store is the file dev/cpnv.
class CpnvTest : public SimDevice {
protected:
    // The base class comes first because at() needs its root. The descriptor is dropped before the
    // new store is made, otherwise the client would go on using the store of an earlier test. The
    // store starts as an empty file because the client does not create it.
    void SetUp() override
    {
        SimDevice::SetUp();
        forget_device();
        simdev::make_dirs(at("/dev"));
        simdev::write_text(at(CPNV_DEVICE), "");
    }
    void TearDown() override
    {
        forget_device();
        SimDevice::TearDown();
    }
    // As a new process would start: no descriptor yet.
    static void forget_device()
    {
        if (cpnv_fd >= 0) {
            close(cpnv_fd);
        }
        // -1 is the client's mark for "not open", and makes its next operation open the device
        // again.
        cpnv_fd = -1;
    }
    bytes store() { return simdev::read_bytes(at(CPNV_DEVICE)); }

    // The same as `captured` in the other fixture, but for stderr, where the client reports its
    // errors.
    template <typename F>
    int captured_err(F f)
    {
        testing::internal::CaptureStderr();
        int rc = f();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    std::string err;
};

// Builds the expected message: three little-endian 32-bit words (command, item id, data length),
// the data from byte 12 on, and zeros up to `total`. With 4 data bytes and a total of 128, bytes
// 12 to 15 are data and 16 to 127 are zero. `total` must be at least 12 plus the data length, or
// the copy runs past the end.
bytes message(uint32_t cmd, uint32_t id, const bytes &data, size_t total)
{
    bytes m(total, 0);
    le32_put(m.data(), cmd);
    le32_put(m.data() + 4, id);
    le32_put(m.data() + 8, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), m.begin() + 12);
    return m;
}

TEST_F(CpnvTest, WriteMessagesAndReadBack)
{
    struct {
        uint32_t cmd;
        uint32_t id;
        size_t len;
        // The larger of 128 and 12 + len. 116 bytes of data just fill the 128-byte block, 117 make
        // the first message that is longer, 129 bytes.
        size_t sent;  // message bytes on the device
    } cases[] = {
        {17, 0x1234, 4, 128},
        {18, 0x20, 116, 128},
        {19, 0x21, 117, 129},
        {17, 0x22, 5000, 5012},
    };
    bytes want_store;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        bytes data = simdev::random_bytes(c.len, c.id);
        int rc = c.cmd == 17   ? cpnv_item_write_17(c.id, data.data(), static_cast<int>(c.len))
                 : c.cmd == 18 ? cpnv_item_write_18(c.id, data.data(), static_cast<int>(c.len))
                               : cpnv_item_write_19(c.id, data.data(), static_cast<int>(c.len));
        ASSERT_EQ(rc, 0);
        // In the store each message follows its own length, a 4-byte little-endian word. Records
        // are appended, so the expected store grows by one per case. As it is compared after the
        // reads of earlier cases, those reads must not add to it.
        bytes record(4);
        le32_put(record.data(), static_cast<uint32_t>(c.sent));
        bytes msg = message(c.cmd, c.id, data, c.sent);
        record.insert(record.end(), msg.begin(), msg.end());
        want_store.insert(want_store.end(), record.begin(), record.end());
        EXPECT_EQ(store(), want_store);

        bytes got(c.len, 0xEE);
        EXPECT_EQ(cpnv_NvItemRead(c.id, got.data(), static_cast<int>(c.len)), 0);
        EXPECT_EQ(got, data);
    }
}

TEST_F(CpnvTest, ShortItemsGoThroughAFourByteRequest)
{
    const uint8_t item[2] = {0xA5, 0x5A};
    ASSERT_EQ(cpnv_item_write_17(7, item, 2), 0);
    uint8_t got[4] = {0, 0, 0xEE, 0xEE};
    EXPECT_EQ(cpnv_NvItemRead(7, got, 2), 0);
    EXPECT_EQ(got[0], 0xA5);
    EXPECT_EQ(got[1], 0x5A);
    EXPECT_EQ(got[2], 0xEE);  // only the caller's 2 bytes are written
    EXPECT_EQ(got[3], 0xEE);
}

TEST_F(CpnvTest, FailedReadClearsTheCallersData)
{
    uint8_t got[8];
    memset(got, 0xEE, sizeof got);
    EXPECT_EQ(captured_err([&] { return cpnv_NvItemRead(99, got, 8); }), -1);
    EXPECT_EQ(err, "cpnv read error\n: No such file or directory\n");
    EXPECT_EQ(bytes(got, got + 8), bytes(8, 0));
    // One byte more than the length passed on, so that clearing a short item too far would show in
    // two[2].
    uint8_t two[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(captured_err([&] { return cpnv_NvItemRead(99, two, 2); }), -1);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(two[2], 0xEE);
}

TEST_F(CpnvTest, RefusedArgumentsOpenNothing)
{
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(cpnv_write(17, 1, nullptr, 4), -1);
    EXPECT_EQ(cpnv_write(17, 1, data, 0), -1);
    EXPECT_EQ(cpnv_write(17, 1, data, -3), -1);
    EXPECT_EQ(cpnv_NvItemRead(1, nullptr, 4), -1);
    EXPECT_EQ(cpnv_NvItemRead(1, data, 0), -1);
    // The arguments are checked before the device is opened: the descriptor is still unset and the
    // store still empty.
    EXPECT_EQ(cpnv_fd, -1);
    EXPECT_EQ(store(), bytes());
}

TEST_F(CpnvTest, MissingDeviceFailsEveryOperation)
{
    ASSERT_EQ(unlink(at(CPNV_DEVICE).c_str()), 0);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(captured_err([&] { return cpnv_item_write_18(1, data, 4); }), -1);
    EXPECT_EQ(err, "open cpnv dev fd fail\n: No such file or directory\n");
    EXPECT_EQ(captured_err([&] { return cpnv_NvItemRead(1, data, 4); }), -1);
    EXPECT_EQ(captured_err([] { return cpnv_control_1(); }), -1);
    EXPECT_EQ(cpnv_fd, -1);
    // A failed open must not create the device file as a side effect.
    EXPECT_FALSE(simdev::exists(at(CPNV_DEVICE)));
}

TEST_F(CpnvTest, ControlRequestsAreRecorded)
{
    EXPECT_EQ(cpnv_control_1(), 0);
    EXPECT_EQ(cpnv_control_2(), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"cpnv ioctl 0x2001", "cpnv ioctl 0x2002"}));
    int fd = cpnv_fd;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(cpnv_control_1(), 0);
    EXPECT_EQ(cpnv_fd, fd);  // opened once, kept open
    // The simulated device accepts 0x2001 and 0x2002, and refuses this request.
    EXPECT_EQ(plat_cpnv_ioctl(cpnv_fd, 0x2003), -1);
}

TEST_F(CpnvTest, ItemsLastIntoALaterRun)
{
    bytes data = simdev::random_bytes(300, 3);
    // Buffered output is flushed before the fork so that the child does not hold a second copy of
    // it.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = cpnv_item_write_19(0x4242, data.data(), 300);
        // _exit ends the child without running exit handlers or the rest of the test, and hands
        // the write's result to the parent as its status.
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child opened the device in its own memory. The parent has no descriptor yet, so what it
    // reads below can come from nowhere but the store file.
    EXPECT_EQ(cpnv_fd, -1);

    // A newer write of the same item wins.
    bytes got(300, 0);
    EXPECT_EQ(cpnv_NvItemRead(0x4242, got.data(), 300), 0);
    EXPECT_EQ(got, data);
    bytes newer = simdev::random_bytes(300, 4);
    // The item was first written with command 19 and is now replaced with command 17: the id
    // decides which item it is, not the command.
    ASSERT_EQ(cpnv_item_write_17(0x4242, newer.data(), 300), 0);
    forget_device();
    EXPECT_EQ(cpnv_NvItemRead(0x4242, got.data(), 300), 0);
    EXPECT_EQ(got, newer);
}

TEST_F(CpnvTest, StandInRefusesMalformedMessages)
{
    // The platform layer is called directly here, because the client would never build such
    // messages. cpnv_fd stays unset, so the test closes this descriptor itself.
    int fd = plat_cpnv_open(CPNV_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    bytes data(4, 1);
    bytes exact = message(17, 1, data, 16);  // a short item must come as a 128-byte block
    EXPECT_EQ(plat_cpnv_write(fd, exact.data(), exact.size()), -1);
    bytes cut = message(17, 1, bytes(200, 1), 212);
    cut.resize(128);  // a long item cut to 128 bytes
    EXPECT_EQ(plat_cpnv_write(fd, cut.data(), cut.size()), -1);
    // 8 bytes end before the length word, so the 12-byte message header is not complete.
    EXPECT_EQ(plat_cpnv_write(fd, exact.data(), 8), -1);
    close(fd);
    EXPECT_EQ(store(), bytes());
}

}  // namespace
