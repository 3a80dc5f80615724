// Faults that left a device stuck, half-updated or silently changed, through the agent binary:
// full and tight file systems, owners and links of replaced files, cuts in the middle of an
// in-place write. Each ends in the new release (status 2 or 4) or with the old files whole and
// a failure status.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "qel_common.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::run_result;

constexpr uint32_t kRootfsSize = 0x1400000;
constexpr const char *kNvrw = "/mnt/imagefs/nvrwall.bin";
constexpr const char *kRecoveryProgram = "/recovery/bin/dwo_fota_reco";
constexpr const char *kFotaFlag = "/mnt/imagefs/fotaflag";

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

class StuckE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
        simdev::make_dirs(at("/recovery/bin"));
    }
    run_result run(const std::string &command, const std::string &cut = "") const
    {
        return simdev::run_program({DWO_FOTA_RECO_BIN, command},
                                   {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_CUT=" + cut});
    }
    std::string status() const { return simdev::read_text(at("/cache/dwo_fota/update_status")); }
    void request_recovery() const
    {
        bytes flag(32, 0);
        memcpy(flag.data(), "FOTA-RECOVERY", 13);
        simdev::write_bytes(at(kFotaFlag), flag);
    }
    bool recovery_requested() const
    {
        bytes flag = simdev::read_bytes(at(kFotaFlag));
        return flag.size() >= 13 && memcmp(flag.data(), "FOTA-RECOVERY", 13) == 0;
    }
};

// A full image file system: the recovery request is still withdrawn (the flag is written in
// place when no temporary file can be made), and a whole image that fits in place of the old
// one is written there. The device boots the main system with the new image, status 2.
TEST_F(StuckE2E, FullImageFileSystemStillWithdrawsTheRecoveryRequest)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
    }
    const bytes old_nv = simdev::random_bytes(40 * 1024, 1);
    const bytes new_nv = simdev::random_bytes(40 * 1024, 2);
    simdev::write_bytes(at(kNvrw), old_nv);
    request_recovery();
    simdev::write_delta_package(root, "DWO_V1.0", {{"nvrw", simdev::gzip_bytes(new_nv), 0, 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    run_result r = simdev::run_on_small_fs(root, "/mnt/imagefs", "256k", "update_system", true);
    if (r.exit_status == 99) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    ASSERT_NE(r.exit_status, 98);
    EXPECT_EQ(r.out.find("Write fota_flag_file failed"), std::string::npos) << r.out;
    EXPECT_FALSE(recovery_requested()) << r.out;
    EXPECT_EQ(status(), "2") << r.out;
    EXPECT_EQ(simdev::read_bytes(at(kNvrw)), new_nv);
    EXPECT_FALSE(simdev::exists(at(std::string(kNvrw) + ".dwo-tmp")));
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace_back.bin")));
}

// Files that fit only once the old one is gone are written in place from a backup copy in
// /cache: a 30,000-byte recovery program over a 40,000-byte one with 24 KiB free, a whole image
// larger than the room beside it. A cut right after the in-place write is put back from the
// backup by the next run, which then writes the file again.
TEST_F(StuckE2E, TightFileSystemsAreUpdatedInPlaceFromABackup)
{
    const bytes old_reco = simdev::random_bytes(40000, 3);
    const bytes new_reco = simdev::random_bytes(30000, 4);
    const bytes old_nv = simdev::random_bytes(150 * 1024, 5);
    const bytes new_nv = simdev::random_bytes(200 * 1024, 6);
    struct {
        const char *what;
        const char *file;
        const bytes &old_content;
        const bytes &new_content;
        dwo_package_entry entry;
        const char *room;
        const char *command;
        const char *done;
        unsigned mode;
    } cases[] = {
        {"recovery program on a tight /recovery", kRecoveryProgram, old_reco, new_reco,
         {"recovery", new_reco, 0, 0}, "/recovery 24576\n", "update_recoveryfs", "4", 0777},
        {"nvrw image on a tight image file system", kNvrw, old_nv, new_nv,
         {"nvrw", simdev::gzip_bytes(new_nv), 0, 0}, "/mnt/imagefs 61440\n", "update_system", "2",
         0640},
    };
    for (const auto &c : cases) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (cut ? ", cut after the write" : ""));
            simdev::write_bytes(at(c.file), c.old_content);
            ASSERT_EQ(chmod(at(c.file).c_str(), 0640), 0);
            simdev::write_text(at("/proc/fs_room"), c.room);
            simdev::write_delta_package(root, "DWO_V1.0", {c.entry});
            ASSERT_EQ(run("verify").exit_status, 0);
            if (cut) {
                ASSERT_EQ(run(c.command, "in-place-written").exit_status, 137);
                EXPECT_EQ(simdev::read_bytes(at(c.file)), c.new_content);
                EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/inplace-info")));
            }
            run_result r = run(c.command);
            if (cut) {
                EXPECT_NE(r.out.find(std::string(c.file) +
                                     " was cut while written in place: restored from "
                                     "/cache/dwo_fota/inplace_back.bin\n"),
                          std::string::npos)
                    << r.out;
            }
            EXPECT_NE(r.out.find(std::string(c.file) +
                                 ": no room beside it, written in place from a backup\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(status(), c.done) << r.out;
            EXPECT_EQ(simdev::read_bytes(at(c.file)), c.new_content);
            struct stat st {};
            ASSERT_EQ(stat(at(c.file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace-info")));
            EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace_back.bin")));
            std::filesystem::remove(at("/proc/fs_room"));
        }
    }
}

// Root file system records keep the owner and group of the file they replace (a modify record
// renamed a new file owned by root over it), and a record whose name is a link writes the
// link's target, the link staying a link.
TEST_F(StuckE2E, RootfsRecordsKeepOwnersAndFollowAFinalLink)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files another owner";
    }
    simdev::add_partitions(root, {{"rootfs", kRootfsSize, 0x20000, simdev::random_bytes(5000, 7)},
                                  {"rootfs-mirror", kRootfsSize, 0x20000, {}}});
    const bytes old_app = simdev::random_bytes(20000, 8);
    const bytes new_app = simdev::next_version(old_app, 9);
    const bytes old_conf = text("level=1\n");
    const bytes new_conf = text("level=2\n");
    simdev::make_dirs(at("/usr/bin"));
    simdev::make_dirs(at("/data"));
    simdev::make_dirs(at("/etc"));
    simdev::write_bytes(at("/usr/bin/app"), old_app);
    ASSERT_EQ(chown(at("/usr/bin/app").c_str(), 1000, 1000), 0);
    simdev::write_bytes(at("/data/x"), old_conf);
    ASSERT_EQ(chown(at("/data/x").c_str(), 1001, 1002), 0);
    std::filesystem::create_symlink("/data/x", at("/etc/x"));
    std::vector<dwo_file_record> records = {
        simdev::modify_record("/usr/bin/app", old_app, new_app, "755"),
        simdev::modify_record("/etc/x", old_conf, new_conf, "644"),
    };
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
    ASSERT_EQ(run("verify").exit_status, 0);
    for (int i = 0; i < 3 && status() != "2"; ++i) {
        run_result r = run("update_system");
        ASSERT_EQ(r.exit_status, 0) << r.out;
    }
    ASSERT_EQ(status(), "2");
    EXPECT_EQ(simdev::read_bytes(at("/usr/bin/app")), new_app);
    struct stat st {};
    ASSERT_EQ(stat(at("/usr/bin/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_symlink(at("/etc/x")));
    EXPECT_EQ(simdev::read_bytes(at("/data/x")), new_conf);
    ASSERT_EQ(stat(at("/data/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1002u);
}

}  // namespace
