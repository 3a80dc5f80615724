#include <gtest/gtest.h>

#include <string>

#include "qel_common.h"
#include "qel_fota_dua.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;
using simdev::SimDevice;

constexpr uint32_t kMiB = 0x100000;

// Every trace expected below starts with these two remounts. Traces are compared whole and in
// order, so a changed space or one more startup command fails those tests.
const std::vector<std::string> kStartupTrace = {"remount -o remount, rw /",
                                                "remount -o remount, rw /mnt/imagefs"};

// "rootfs" and "rootfs-mirror" of 21 MiB with different contents; the command word after the
// request is clear_update_flag, which leaves update_status "6" behind.
class RootfsRequestTest : public SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        rootfs = simdev::random_bytes(21 * kMiB, 11);
        mirror = simdev::random_bytes(21 * kMiB, 12);
        // The returned numbers follow the order of the list: mtd[0] is rootfs, mtd[1] is
        // rootfs-mirror. Swapping the two entries would reverse the direction each test checks.
        mtd = simdev::add_partitions(root, {{"rootfs", 21 * kMiB, 0x20000, rootfs},
                                            {"rootfs-mirror", 21 * kMiB, 0x20000, mirror}});
    }

    // A request as the driver leaves it: with the update in progress (status 7) and the backup
    // record of rootfs that claims the mirror.
    void request(const std::string &text)
    {
        simdev::write_text(at(QEL_DUA_ROOTFS_INFO_FILE), text);
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
        dwo_backup_record rec{};
        dwo_backup_record_fresh(&rec, "rootfs", 0);
        ASSERT_EQ(dwo_set_backup_status(&rec), 0);
    }
    std::string answer() { return simdev::read_text(at(QEL_DUA_ROOTFS_INFO_FILE)); }
    bool command_ran() { return simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)) == "6"; }

    // The copy covers the whole partition, not a fixed 20 MiB.
    static void expect_copy_of(const bytes &part, const bytes &from)
    {
        // A fatal failure here returns from this helper only; the calling test goes on with its
        // next check.
        ASSERT_EQ(part.size(), from.size());
        EXPECT_TRUE(part == from);
    }

    bytes rootfs, mirror;
    std::vector<int> mtd;
};

TEST_F(RootfsRequestTest, BackupCopiesRootfsToTheMirrorAndGoesOn)
{
    request("backup rootfs\n");
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // Two line ends: the first was read from the file, the second is added by the message.
    EXPECT_NE(r.out.find("Read:backup rootfs\n\n"), std::string::npos) << r.out;
    // 21 MiB is 21 * 1024 = 21504 kb; a copy stopped at 20 MiB would report 20480.
    EXPECT_NE(r.out.find("write len:21504 kb\n"), std::string::npos) << r.out;
    expect_copy_of(simdev::read_partition(root, mtd[1]), rootfs);
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
    EXPECT_EQ(answer(), "backup success\n");
    // Nothing follows the remounts: unlike a recovery, a backup sets no boot flag and does not
    // reboot.
    EXPECT_EQ(trace(), kStartupTrace);
    EXPECT_TRUE(command_ran());

    // The answer is not acted upon again.
    r = reco({"clear_update_flag"});
    EXPECT_NE(r.out.find("Read:backup success\n\nunknown message\n"), std::string::npos) << r.out;
    EXPECT_EQ(answer(), "backup success\n");
}

TEST_F(RootfsRequestTest, RecoveryCopiesTheMirrorBackAndReboots)
{
    request("recovery rootfs\n");
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    expect_copy_of(simdev::read_partition(root, mtd[0]), mirror);
    // The source must come out unchanged, since a copy in the wrong direction would also leave the
    // two partitions equal.
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), mirror);
    EXPECT_EQ(answer(), "recovery success\n");
    std::vector<std::string> want = kStartupTrace;
    // The order counts: the three boot-flag calls with 1, 0 and 2 come first and the reboot last,
    // since the whole trace is compared.
    want.insert(want.end(), {"syscall385 1", "syscall385 0", "syscall385 2", "reboot"});
    EXPECT_EQ(trace(), want);
    // The command word is still processed while the device goes down.
    EXPECT_TRUE(command_ran());
}

// An agent built with the boot-flag call as a command issues the same sequence through it.
TEST_F(RootfsRequestTest, RecoveryIssuesTheBootFlagCallTheBuildChose)
{
    request("recovery rootfs\n");
    // The other build is started by its own path, so the simulated root has to be passed in the
    // environment here.
    simdev::run_result r = simdev::run_program({DWO_FOTA_RECO_BOOTCMD_BIN, "clear_update_flag"},
                                               {"DWO_FOTA_ROOT=" + root});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(answer(), "recovery success\n");
    std::vector<std::string> want = kStartupTrace;
    want.insert(want.end(), {"command /sbin/bootflag 1", "command /sbin/bootflag 0",
                             "command /sbin/bootflag 2", "reboot"});
    EXPECT_EQ(trace(), want);
    simdev::run_result v = simdev::run_program({DWO_FOTA_RECO_BOOTCMD_BIN, "--version"});
    EXPECT_NE(v.out.find("boot-flag call: command /sbin/bootflag\n"), std::string::npos) << v.out;
}

TEST_F(RootfsRequestTest, OtherContentsAreLeftAlone)
{
    struct {
        std::string content;
        // Text that must appear in the output. In the last case "backup rootfs" (13 bytes) and 19
        // x fill the 32 bytes; the line end right after them proves that "tail" was not printed.
        std::string printed;
        // Whether the content counts as a backup request; it decides both the expected answer and
        // whether a copy may start.
        bool copies;
    } cases[] = {
        {"backup success\n", "Read:backup success\n\nunknown message\n", false},
        {"recovery success\n", "Read:recovery success\n\nunknown message\n", false},
        {"backup", "Read:backup\nunknown message\n", false},
        {"Backup rootfs\n", "Read:Backup rootfs\n\nunknown message\n", false},
        // 32 bytes without a zero: printed as 32 characters and matched by its leading bytes.
        {"backup rootfs" + std::string(19, 'x') + "tail",
         "Read:backup rootfs" + std::string(19, 'x') + "\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        request(c.content);
        simdev::run_result r = reco({"clear_update_flag"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        // A text that is not a request must still be in the file byte for byte.
        EXPECT_EQ(answer(), c.copies ? "backup success\n" : c.content);
        EXPECT_EQ(r.out.find("start to copy partition") != std::string::npos, c.copies);
        EXPECT_TRUE(command_ran());
    }
    // Only rootfs is compared after the loop, because the last case does overwrite the mirror.
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
}

TEST_F(RootfsRequestTest, NoRequestFileIsTheNormalCase)
{
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("/cache/dwo_fota/rootfs-info not exist!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_TRUE(command_ran());
}

// An empty request file (a cut while it was written) or one that cannot be read is reported,
// removed and taken as no request: it never stops the agent.
TEST_F(RootfsRequestTest, UnreadableRequestIsRemovedAndTheCommandRuns)
{
    request("");
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Read file /cache/dwo_fota/rootfs-info error. err:<"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("/cache/dwo_fota/rootfs-info cannot be read, it is removed and no mirror "
                         "request is served\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_TRUE(command_ran());
    // Neither partition may change: an unreadable request must not be taken for a backup or a
    // recovery.
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), mirror);

    // A request "file" that cannot be opened (an empty folder here) goes the same way.
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
    simdev::make_dirs(at(QEL_DUA_ROOTFS_INFO_FILE));
    r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    // The status was set back to 0 before this run, so the 6 comes from it and not from the first
    // one.
    EXPECT_TRUE(command_ran());
}

// A copy that failed, or that cannot cover the whole source, is answered as a failure.
TEST_F(RootfsRequestTest, FailedCopiesAreAnsweredAsFailures)
{
    // The mirror partition is missing from the partition table: no copy can be made.
    simdev::write_text(at("/proc/mtd"),
                       "dev:    size   erasesize  name\n"
                       "mtd0: 01500000 00020000 \"rootfs\"\n");
    // The table now lists only rootfs, 0x01500000 bytes or 21 MiB, so rootfs-mirror cannot be
    // found as target here or as source below.
    request("backup rootfs\n");
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(answer(), "backup failed\n");
    EXPECT_TRUE(command_ran());

    request("recovery rootfs\n");
    r = reco({"clear_update_flag"});
    EXPECT_EQ(answer(), "recovery failed\n");
    // A recovery without a source must fail before it touches rootfs, which still holds its old
    // contents.
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs);
}

TEST(RootfsMirrorSize, SmallerMirrorIsRefusedAndA24MiBPartitionIsCopiedWhole)
{
    struct {
        uint32_t rootfs_size, mirror_size;
        const char *backup_answer;
    } cases[] = {
        {24 * kMiB, 24 * kMiB, "backup success\n"},
        {24 * kMiB, 20 * kMiB, "backup failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mirror_size);
        std::string root = simdev::make_temp_dir();
        simdev::make_dirs(root + "/cache/dwo_fota");
        bytes rootfs = simdev::random_bytes(c.rootfs_size, 31);
        bytes mirror = simdev::random_bytes(c.mirror_size, 32);
        std::vector<int> mtd =
            simdev::add_partitions(root, {{"rootfs", c.rootfs_size, 0x20000, rootfs},
                                          {"rootfs-mirror", c.mirror_size, 0x20000, mirror}});
        simdev::write_text(root + QEL_DUA_ROOTFS_INFO_FILE, "backup rootfs\n");
        // The update that asked: in progress, and rootfs's record claims the mirror.
        simdev::write_text(root + QEL_DUA_UPDATE_STATUS_FILE, "7");
        dwo_backup_record rec{};
        dwo_backup_record_fresh(&rec, "rootfs", 0);
        simdev::bytes raw(DWO_BACKUP_RECORD_SIZE);
        dwo_backup_record_encode(&rec, raw.data());
        simdev::write_bytes(root + QEL_DUA_BACKUP_INFO_FILE, raw);
        simdev::run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, "clear_update_flag"},
                                                   {"DWO_FOTA_ROOT=" + root});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(simdev::read_text(root + QEL_DUA_ROOTFS_INFO_FILE), c.backup_answer);
        if (c.mirror_size >= c.rootfs_size) {
            // All 24 MiB, the last 4 MiB included; and back again.
            EXPECT_TRUE(simdev::read_partition(root, mtd[1]) == rootfs);
            simdev::write_bytes(root + "/dev/mtd" + std::to_string(mtd[0]),
                                bytes(c.rootfs_size, 0));
            simdev::write_text(root + QEL_DUA_ROOTFS_INFO_FILE, "recovery rootfs\n");
            simdev::write_text(root + QEL_DUA_UPDATE_STATUS_FILE, "7");
            r = simdev::run_program({DWO_FOTA_RECO_BIN, "clear_update_flag"},
                                    {"DWO_FOTA_ROOT=" + root});
            EXPECT_EQ(simdev::read_text(root + QEL_DUA_ROOTFS_INFO_FILE), "recovery success\n");
            EXPECT_TRUE(simdev::read_partition(root, mtd[0]) == rootfs);
        } else {
            EXPECT_NE(r.out.find("rootfs-mirror (20971520 bytes) is smaller than rootfs (25165824 "
                                 "bytes), no copy is made\n"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(simdev::read_partition(root, mtd[1]) == mirror);
        }
        simdev::remove_tree(root);
    }
}

}  // namespace
