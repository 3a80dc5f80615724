// The update commands through the agent binary on a simulated device: the road of one system
// update, resumption after power cuts at the driver's decisive points, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/package_writer.h"
#include "host/file_record_writer.h"
#include "patch_support.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "release_dir.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::run_on_small_fs;
using simdev::run_result;

constexpr uint32_t kRootfsSize = 0x1400000;
constexpr uint32_t kUbootSize = 0x40000;
constexpr const char *kPackage = "/cache/dwo_fota/delta.package";
constexpr const char *kCpuap = "/mnt/imagefs/ap_cpuap.bin";

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The first byte of the text that is neither printable ASCII nor a line end or tab, as "at N:
// 0xXX", or "" when there is none: a captured log of the agent must stay text.
std::string first_unprintable(const std::string &s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c >= 0x7f) {
            char where[40];
            snprintf(where, sizeof where, "at %zu: 0x%02x", i, c);
            return where;
        }
    }
    return "";
}

size_t count(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Files of the root file system in the old and in the new release.
struct release_files {
    bytes app;
    bytes config;
    bytes version;
};

class UpdateE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        old_files = {simdev::random_bytes(30000, 1), text("mode=old\nlevel=3\n"),
                     text("dwo_version=DWO_V1.0\n")};
        new_files = {simdev::next_version(old_files.app, 2), text("mode=new\nlevel=4\n"),
                     text("dwo_version=DWO_V2.0\n")};
        old_cpuap = simdev::random_bytes(200000, 3);
        new_cpuap = simdev::next_version(old_cpuap, 4);
        old_uboot = simdev::random_bytes(100000, 5);
        new_uboot = simdev::next_version(old_uboot, 6);

        rootfs_raw = simdev::random_bytes(70000, 7);
        mtd = simdev::add_partitions(root, {{"rootfs", kRootfsSize, 0x20000, rootfs_raw},
                                            {"rootfs-mirror", kRootfsSize, 0x20000, {}},
                                            {"uboot", kUbootSize, 0x20000, old_uboot},
                                            {"uboot-mirr", kUbootSize, 0x20000, old_uboot}});
        rootfs_raw.resize(kRootfsSize, 0xFF);
        simdev::make_dirs(at("/usr/bin"));
        simdev::make_dirs(at("/etc"));
        simdev::write_bytes(at("/usr/bin/app"), old_files.app);
        simdev::write_bytes(at("/etc/config"), old_files.config);
        simdev::write_text(at("/etc/obsolete"), "gone in the new release\n");
        simdev::write_bytes(at("/etc_ro/dwo_version"), old_files.version);
        simdev::write_bytes(at(kCpuap), old_cpuap);
    }

    dwo_package_entry rootfs_entry() const
    {
        std::vector<dwo_file_record> records = {
            simdev::modify_record("/usr/bin/app", old_files.app, new_files.app, "755"),
            simdev::modify_record("/etc/config", old_files.config, new_files.config, "644"),
            simdev::delete_record("/etc/obsolete"),
            simdev::add_record("/etc/init.d/new_service", text("#!/bin/sh\nexit 0\n"), "755"),
            simdev::modify_record("/etc_ro/dwo_version", old_files.version, new_files.version,
                                  "644"),
        };
        return {"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())};
    }
    dwo_package_entry cpuap_entry() const
    {
        return {"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
                static_cast<int32_t>(old_cpuap.size()), 0};
    }
    dwo_package_entry uboot_entry() const
    {
        bytes partition = old_uboot;
        partition.resize(kUbootSize, 0xFF);
        return {"uboot", simdev::bsdiff_bytes(partition, new_uboot), 0, 0};
    }

    run_result run(const std::string &command, const std::string &cut = "") const
    {
        return simdev::run_program({DWO_FOTA_RECO_BIN, command},
                                   {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_CUT=" + cut});
    }
    std::string status() const { return simdev::read_text(at("/cache/dwo_fota/update_status")); }
    // Runs update_system as the update scripts would, again after each reboot, until the
    // status says done; the number of runs.
    int update_until_done(int max_runs = 4)
    {
        for (int i = 1; i <= max_runs; ++i) {
            run_result r = run("update_system");
            EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
            if (status() == "2") {
                return i;
            }
        }
        ADD_FAILURE() << "update not done after " << max_runs << " runs";
        return -1;
    }
    // Trace lines other than the start-up remounts, from line `from` on.
    std::vector<std::string> actions(size_t from = 0) const
    {
        std::vector<std::string> all = trace();
        std::vector<std::string> out;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].rfind("remount", 0) != 0) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
    uint8_t boot_mode() const
    {
        bytes f = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
        return f.size() > 68 ? f[68] : 0xEE;
    }
    uint32_t status_word() const
    {
        bytes f = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
        return f.size() >= 36 ? le32_get(f.data() + 32) : 0xDEADBEEF;
    }
    void expect_new_rootfs_files() const
    {
        EXPECT_EQ(simdev::read_bytes(at("/usr/bin/app")), new_files.app);
        EXPECT_EQ(simdev::read_bytes(at("/etc/config")), new_files.config);
        EXPECT_EQ(simdev::read_bytes(at("/etc_ro/dwo_version")), new_files.version);
        EXPECT_EQ(simdev::read_text(at("/etc/init.d/new_service")), "#!/bin/sh\nexit 0\n");
        EXPECT_FALSE(simdev::exists(at("/etc/obsolete")));
        EXPECT_EQ(
            std::filesystem::status(at("/usr/bin/app")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
    }
    bytes padded_new_uboot() const
    {
        bytes b = new_uboot;
        b.resize(kUbootSize, 0xFF);
        return b;
    }

    release_files old_files, new_files;
    bytes old_cpuap, new_cpuap, old_uboot, new_uboot, rootfs_raw;
    std::vector<int> mtd;  // rootfs, rootfs-mirror, uboot, uboot-mirr
};

TEST_F(UpdateE2E, RoadOfOneSystemUpdate)
{
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry()});
    run_result v = run("verify");
    ASSERT_EQ(v.exit_status, 0) << v.out;
    ASSERT_EQ(status(), "0");

    // Run 1: the first rootfs visit asks for the mirror and reboots; nothing else happens.
    size_t mark = trace().size();
    run_result r1 = run("update_system");
    EXPECT_EQ(r1.exit_status, 0) << r1.out << r1.err;
    EXPECT_NE(r1.out.find("ready to reboot system and backup rootfs\n"), std::string::npos);
    EXPECT_EQ(r1.out.find("qel_dua_update end"), std::string::npos);
    EXPECT_EQ(actions(mark),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 2", "reboot"}));
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "backup rootfs\n");
    EXPECT_EQ(status(), "0");
    EXPECT_EQ(simdev::read_bytes(at("/usr/bin/app")), old_files.app);
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/backup_info")));

    // Run 2: the mirror is made at start-up, then both partitions are updated.
    mark = trace().size();
    run_result r2 = run("update_system");
    EXPECT_EQ(r2.exit_status, 0) << r2.out << r2.err;
    EXPECT_NE(r2.out.find("Read:backup rootfs\n"), std::string::npos);
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), rootfs_raw);
    EXPECT_NE(r2.out.find("echo recovert rootfs to rootfs-info\n"), std::string::npos);
    EXPECT_NE(r2.out.find("update system is OK\n"), std::string::npos);
    EXPECT_NE(r2.out.find("system update success! Now will reboot to main system!\n"),
              std::string::npos);
    EXPECT_NE(r2.out.find("dwo_get_flag_from_flash:0x0\n"), std::string::npos);
    EXPECT_TRUE(r2.out.ends_with("reboot...\n")) << r2.out;
    EXPECT_EQ(actions(mark),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 0", "reboot"}));
    // The read-back of the cleared request flag (0xFF bytes) is shown as text.
    EXPECT_NE(r2.out.find("read_size = 32, buf:"), std::string::npos);
    EXPECT_EQ(first_unprintable(r1.out + r2.out), "");
    EXPECT_EQ(first_unprintable(r1.err + r2.err), "");

    expect_new_rootfs_files();
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
    EXPECT_EQ(status(), "2");
    EXPECT_EQ(boot_mode(), NORMAL_SYSTEM);
    bytes cleared(32, 0xFF);
    cleared[31] = 0;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/fotaflag")), cleared);
    EXPECT_EQ(status_word(), 0u);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
    EXPECT_TRUE(simdev::exists(at(kPackage)));
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(log.find("do_update_system : get update status is 2\n"), std::string::npos);
    EXPECT_NE(log.find("main : dwo_get_flag_from_flash:0x0\n"), std::string::npos);
}

// A device in service after January 2038: every file and folder of the device, the package
// and the flash included, dated in 2040 (all but the simulated device's own root folder, which
// stands for no file of the device). With a 32-bit time_t (32-bit ARM without 64-bit time)
// stat of such a file fails with EOVERFLOW and the update stops at the first one it touches.
// The dates are set by touch, which needs no 64-bit time in the test itself.
TEST_F(UpdateE2E, FilesDatedAfter2038AreUpdated)
{
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry()});
    constexpr const char *kIn2040 = "@2222222222";  // 2040-06-02
    run_result t = simdev::run_program({"/usr/bin/find", root, "-mindepth", "1", "-exec",
                                        "/usr/bin/touch", "-h", "-d", kIn2040, "{}", "+"});
    ASSERT_EQ(t.exit_status, 0) << t.err;
    EXPECT_EQ(simdev::run_program({"/usr/bin/stat", "-c", "%Y", at(kCpuap)}).out, "2222222222\n");

    run_result v = run("verify");
    ASSERT_EQ(v.exit_status, 0) << v.out << v.err;
    ASSERT_EQ(status(), "0") << v.out;
    EXPECT_EQ(update_until_done(), 2);
    expect_new_rootfs_files();
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), rootfs_raw);
}

TEST_F(UpdateE2E, CutDuringTheImageUpdateResumes)
{
    // Each cut point of the "cpuap" entry; after the record the live image is also damaged, as a
    // half-done copy would leave it.
    for (const char *cut : {"record:cpuap", "applied:cpuap", "bit:cpuap"}) {
        SCOPED_TRACE(cut);
        simdev::write_bytes(at(kCpuap), old_cpuap);
        simdev::write_delta_package(root, "DWO_V1.0", {cpuap_entry(), uboot_entry()});
        simdev::write_bytes(at("/cache/dwo_fota/update_status"), text("0"));
        run_result cut_run = run("update_system", cut);
        ASSERT_EQ(cut_run.exit_status, 137) << cut_run.out;
        if (std::string(cut) == "record:cpuap") {
            simdev::write_bytes(at(kCpuap), bytes(old_cpuap.begin(), old_cpuap.begin() + 5000));
        }

        run_result resumed = run("update_system");
        EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
        EXPECT_EQ(status(), "2");
        EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
        EXPECT_EQ(simdev::read_partition(root, mtd[2]), padded_new_uboot());
        if (std::string(cut) == "record:cpuap") {
            EXPECT_NE(resumed.out.find("Maybe upgrade cpuap failed and needs to recovery it\n"),
                      std::string::npos);
        }
        if (std::string(cut) == "applied:cpuap") {
            EXPECT_NE(resumed.out.find("backup /cache/dwo_fota/ap_cpuap_back.bin is gone: cpuap "
                                       "was updated before the interruption\n"),
                      std::string::npos);
        }
        if (std::string(cut) == "bit:cpuap") {
            std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
            EXPECT_NE(log.find("the partition: cpuap was updated! continue!!!\n"),
                      std::string::npos);
        }
        // The boot loader is back at its old contents for the next case.
        bytes old_part = old_uboot;
        old_part.resize(kUbootSize, 0xFF);
        simdev::write_bytes(at("/dev/mtd" + std::to_string(mtd[2])), old_part);
    }
}

TEST_F(UpdateE2E, CutDuringTheBootLoaderUpdateResumesFromItsMirror)
{
    bytes old_part = old_uboot;
    old_part.resize(kUbootSize, 0xFF);
    for (const char *cut :
         {"record:uboot", "uboot_erased", "uboot_block", "applied:uboot", "bit:uboot"}) {
        SCOPED_TRACE(cut);
        simdev::write_bytes(at("/dev/mtd" + std::to_string(mtd[2])), old_part);
        simdev::write_delta_package(root, "DWO_V1.0", {uboot_entry()});
        simdev::write_bytes(at("/cache/dwo_fota/update_status"), text("7"));
        run_result cut_run = run("update_system", cut);
        ASSERT_EQ(cut_run.exit_status, 137) << cut_run.out;
        if (std::string(cut) == "uboot_erased") {
            EXPECT_EQ(simdev::read_partition(root, mtd[2]), bytes(kUbootSize, 0xFF));
        }

        run_result resumed = run("update_system");
        EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
        EXPECT_EQ(status(), "2");
        EXPECT_EQ(simdev::read_partition(root, mtd[2]), padded_new_uboot());
        EXPECT_EQ(simdev::read_partition(root, mtd[3]), old_part);
        bytes flags = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
        ASSERT_GE(flags.size(), 165u);
        EXPECT_EQ(std::string(flags.begin() + 160, flags.begin() + 165), "uboot");
    }
}

TEST_F(UpdateE2E, CutDuringTheRootFileSystemUpdateIsRolledBackFromTheMirror)
{
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry()});
    ASSERT_EQ(run("verify").exit_status, 0);
    ASSERT_EQ(run("update_system").exit_status, 0);  // requests the mirror
    run_result cut_run = run("update_system", "applying:rootfs");
    ASSERT_EQ(cut_run.exit_status, 137) << cut_run.out;
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "recovery rootfs\n");
    // Damage the partition as an interrupted update would.
    simdev::write_bytes(at("/dev/mtd" + std::to_string(mtd[0])), bytes(kRootfsSize, 0x00));

    size_t mark = trace().size();
    run_result resumed = run("update_system");
    EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
    EXPECT_NE(resumed.out.find("Read:recovery rootfs\n"), std::string::npos);
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs_raw);
    std::vector<std::string> acts = actions(mark);
    ASSERT_GE(acts.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(acts.begin(), acts.begin() + 4),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 2", "reboot"}));
    EXPECT_EQ(status(), "2");
    expect_new_rootfs_files();
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
}

TEST_F(UpdateE2E, CutsAroundTheRootFileSystemUpdateResume)
{
    for (const char *cut : {"record:rootfs", "applied:rootfs", "bit:rootfs"}) {
        SCOPED_TRACE(cut);
        simdev::write_bytes(at("/usr/bin/app"), old_files.app);
        simdev::write_bytes(at("/etc/config"), old_files.config);
        simdev::write_bytes(at("/etc_ro/dwo_version"), old_files.version);
        simdev::write_text(at("/etc/obsolete"), "gone in the new release\n");
        std::filesystem::remove(at("/etc/init.d/new_service"));
        simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry()});
        ASSERT_EQ(run("verify").exit_status, 0);
        ASSERT_EQ(run("update_system").exit_status, 0);  // requests the mirror
        ASSERT_EQ(run("update_system", cut).exit_status, 137);
        EXPECT_GE(update_until_done(), 1);
        expect_new_rootfs_files();
        EXPECT_EQ(simdev::read_partition(root, mtd[1]), rootfs_raw);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    }
}

TEST_F(UpdateE2E, SkippedSystemUpdateKeepsThePackageAndReboots)
{
    simdev::write_delta_package(root, "DWO_V1.0", {cpuap_entry()});
    ASSERT_EQ(run("clear_update_flag").exit_status, 0);
    size_t mark = trace().size();
    run_result r = run("update_system");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    for (const char *line :
         {"No need to update system\n", "system update failed! Now will reboot to main system!\n",
          "System update failed!Backup package for analyse\n", "backup delta.package succeed!\n",
          "dwo_get_flag_from_flash:0xff\n", "reboot...\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(actions(mark),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 0", "reboot"}));
    EXPECT_FALSE(simdev::exists(at(kPackage)));
    EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/delta.package.systemFailed")));
    EXPECT_EQ(status(), "6");
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
    // The log was closed by the failure tail: the final report went to standard error.
    EXPECT_NE(r.err.find("main : dwo_get_flag_from_flash:0xff\n"), std::string::npos);
}

TEST_F(UpdateE2E, FailedSystemUpdateRecordsItsFailure)
{
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuap", simdev::random_bytes(400, 9), 200000, 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    run_result r = run("update_system");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("image cpuap update error, mode is 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("update system is error\n"), std::string::npos);
    EXPECT_NE(r.out.find("dwo_get_flag_from_flash:0x2\n"), std::string::npos);
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_mode(), BACKUP_SYSTEM);
    EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/delta.package.systemFailed")));
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
    simdev::stored_record rec = simdev::read_backup_record(root);
    EXPECT_EQ(rec.name, "cpuap");
    EXPECT_EQ(rec.status, 0);
}

// A small image patch whose header announces a new image far larger than the image file system
// can take: the entry fails before anything is reserved or written, the live image stays.
TEST_F(UpdateE2E, ImagePatchLargerThanTheImageFileSystemFailsTheEntry)
{
    simdev::write_text(at("/proc/fs_room"), "/mnt/imagefs 1048576\n");
    simdev::request_recovery(root);  // the flag file exists: its room is not counted
    for (int64_t newsize : {int64_t{512} << 20, int64_t{0x7FFFFFFF}}) {
        SCOPED_TRACE(newsize);
        simdev::write_delta_package(
            root, "DWO_V1.0",
            {{"cpuap", patchsup::make_patch(newsize, {{0, 20, 0}}, {}, bytes(20, 3)), 200000, 0}});
        // The room of the whole update is added up at verify: the image the patch announces
        // does not fit the image file system even in place of the old one.
        run_result r = run("verify");
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_NE(r.out.find("not enough room on /mnt/imagefs: the update needs " +
                             std::to_string(newsize - static_cast<int64_t>(old_cpuap.size())) +
                             " bytes there, 1048576 are free\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(status(), "1");
        std::filesystem::remove(at("/cache/dwo_fota/delta.package.verifyFailed"));
        simdev::write_text(at("/cache/dwo_fota/update_status"), "3");
        EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin")));
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin.part")));
        // The next attempt starts from a fresh status.
        simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
    }
}

TEST_F(UpdateE2E, NandWithBadBlocksInTheBootLoaderAndTheMirror)
{
    // 2 KiB pages everywhere; block 2 of rootfs-mirror and block 1 of uboot are bad.
    simdev::write_text(at("/proc/mtd-nand"),
                       "mtd0: 00000800\nmtd1: 00000800 bad 2\n"
                       "mtd2: 00000800 bad 1\nmtd3: 00000800\n");
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry(), uboot_entry()});
    ASSERT_EQ(run("verify").exit_status, 0);
    run_result r1 = run("update_system");
    ASSERT_NE(r1.out.find("ready to reboot system and backup rootfs\n"), std::string::npos);
    run_result r2 = run("update_system");
    // The mirror holds the data of rootfs in its good blocks, the bad one passed over.
    EXPECT_NE(r2.out.find("skip bad block at 0x40000 of device /dev/mtd1\n"), std::string::npos)
        << r2.out;
    bytes mirror = simdev::read_partition(root, mtd[1]);
    bytes mirror_data(mirror.begin(), mirror.begin() + 0x40000);
    mirror_data.insert(mirror_data.end(), mirror.begin() + 0x60000, mirror.end());
    EXPECT_TRUE(std::equal(mirror_data.begin(), mirror_data.end(), rootfs_raw.begin()));
    // The boot loader is refused before anything is erased; the update fails on it.
    bytes old_part = old_uboot;
    old_part.resize(kUbootSize, 0xFF);
    EXPECT_EQ(simdev::read_partition(root, mtd[2]), old_part);
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(log.find("dwo_fota_update_uboot : device /dev/mtd2 has 1 bad erase block(s), the "
                       "first at 0x20000: uboot is not erased, update refused\n"),
              std::string::npos)
        << log;
    EXPECT_NE(r2.out.find("image uboot update error, mode is 0\n"), std::string::npos);
    EXPECT_EQ(status(), "3");
    expect_new_rootfs_files();
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);

    // A restore from the mirror puts back exactly the old raw rootfs.
    bytes zeros(kRootfsSize, 0);
    simdev::write_bytes(at(simdev::mtd_device(mtd[0])), zeros);
    simdev::write_text(at("/cache/dwo_fota/rootfs-info"), "recovery rootfs\n");
    // As the driver leaves it when rootfs is cut: its record claims the mirror.
    dwo_backup_record rec{};
    dwo_backup_record_fresh(&rec, "rootfs", 0);
    ASSERT_EQ(dwo_set_backup_status(&rec), 0);
    run_result r3 = run("verify");
    EXPECT_NE(r3.out.find("back partition rootfs-mirror to partition rootfs successfully.\n"),
              std::string::npos)
        << r3.out;
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs_raw);
}

// Block 1 of uboot wears out at its first erase during the update (2 KiB pages everywhere): it is
// marked bad and the new boot loader goes into the good blocks; the mirror keeps the old one.
TEST_F(UpdateE2E, BootLoaderBlockWearingOutDuringTheUpdateIsMarkedAndPassedOver)
{
    simdev::write_text(at("/proc/mtd-nand"), "mtd0: 00000800\nmtd1: 00000800\n"
                                             "mtd2: 00000800 wear 1@1\nmtd3: 00000800\n");
    simdev::write_delta_package(root, "DWO_V1.0", {cpuap_entry(), uboot_entry()});
    ASSERT_EQ(run("verify").exit_status, 0);
    run_result r = run("update_system");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(status(), "2") << r.out;
    EXPECT_EQ(simdev::bad_blocks(root, mtd[2]), std::vector<uint32_t>{1});
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(log.find("dwo_fota_update_uboot : mark bad block at 0x20000 of device /dev/mtd2\n"),
              std::string::npos)
        << log;
    // The new boot loader (one block) is in the first good block.
    const bytes want = padded_new_uboot();
    bytes now = simdev::read_partition(root, mtd[2]);
    EXPECT_EQ(bytes(now.begin(), now.begin() + 0x20000),
              bytes(want.begin(), want.begin() + 0x20000));
    bytes old_part = old_uboot;
    old_part.resize(kUbootSize, 0xFF);
    EXPECT_EQ(simdev::read_partition(root, mtd[3]), old_part);
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
}

// A cut after a block of uboot went bad during the erase: the next run restores the boot loader
// from uboot-mirr into the good blocks, where the write put it, and the update of uboot is then
// refused (uboot has a bad block) and reported, the old boot loader whole.
TEST_F(UpdateE2E, RestoreAfterABootLoaderBlockWentBadLandsInTheGoodBlocks)
{
    simdev::write_text(at("/proc/mtd-nand"), "mtd0: 00000800\nmtd1: 00000800\n"
                                             "mtd2: 00000800 wear 1@1\nmtd3: 00000800\n");
    simdev::write_delta_package(root, "DWO_V1.0", {uboot_entry()});
    simdev::write_bytes(at("/cache/dwo_fota/update_status"), text("7"));
    run_result cut = run("update_system", "uboot_erased");
    ASSERT_EQ(cut.exit_status, 137) << cut.out;
    EXPECT_EQ(simdev::bad_blocks(root, mtd[2]), std::vector<uint32_t>{1});
    run_result resumed = run("update_system");
    EXPECT_EQ(resumed.exit_status, 0) << resumed.out;
    EXPECT_NE(resumed.out.find("back partition uboot-mirr to partition uboot successfully.\n"),
              std::string::npos)
        << resumed.out;
    EXPECT_NE(resumed.out.find("image uboot update error, mode is 0\n"), std::string::npos)
        << resumed.out;
    EXPECT_EQ(status(), "3");
    // The old boot loader (one block) is in the first good block, the rest erased data.
    bytes old_part = old_uboot;
    old_part.resize(kUbootSize, 0xFF);
    bytes now = simdev::read_partition(root, mtd[2]);
    EXPECT_EQ(bytes(now.begin(), now.begin() + 0x20000),
              bytes(old_part.begin(), old_part.begin() + 0x20000));
    EXPECT_EQ(simdev::read_partition(root, mtd[3]), old_part);
}

TEST_F(UpdateE2E, RecoveryFileSystemUpdateRequestsTheRecoverySystem)
{
    bytes program = text("#!/bin/sh\necho recovery agent 2\n");
    simdev::write_delta_package(root, "DWO_V1.0", {{"recovery", program, 0, 0}});
    size_t mark = trace().size();
    run_result r = run("update_recoveryfs");
    EXPECT_EQ(r.exit_status, 4) << r.out << r.err;
    EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), program);
    EXPECT_EQ(count(r.out, "dwo set RECOVERY_SYSTEM to flash\n"), 1u);
    EXPECT_NE(r.out.find("recovery update success! Now will reboot to enter recovery system!\n"),
              std::string::npos);
    EXPECT_EQ(count(r.err,
                    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>Begin to update "
                    "recoveryfs................\n"),
              4u);
    EXPECT_EQ(actions(mark),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 0", "reboot"}));
    bytes flag = simdev::read_bytes(at("/mnt/imagefs/fotaflag"));
    ASSERT_EQ(flag.size(), 32u);
    EXPECT_EQ(std::string(flag.begin(), flag.begin() + 13), "FOTA-RECOVERY");
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/fota_flag")), "ENTER_RECOVERY\n");
    EXPECT_EQ(boot_mode(), RECOVERY_SYSTEM);
    EXPECT_EQ(status(), "4");
    EXPECT_EQ(status_word(), 0u);
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel_reco"));
    EXPECT_NE(log.find("dwo_dua_recoveryfs_update : recoveryfs update end\n"), std::string::npos);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel")));
}

TEST_F(UpdateE2E, RecoveryRequestThatNeverReadsBackTakesThreeAttempts)
{
    simdev::write_delta_package(root, "DWO_V1.0", {{"recovery", text("x"), 0, 0}});
    // A flag that does not keep what is written to it: while the agent runs, the cleared state
    // is put back every few milliseconds (by rename, so a reader never sees a partial file).
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        bytes cleared(32, 0xFF);
        cleared[31] = 0;
        std::string tmp = at("/mnt/imagefs/.fotaflag.new");
        while (!stop) {
            simdev::write_bytes(tmp, cleared);
            std::filesystem::rename(tmp, at("/mnt/imagefs/fotaflag"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    size_t mark = trace().size();
    // Real pauses between the write and each read-back: the window in which the flag loses it.
    run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, "update_recoveryfs"},
                                       {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_PAUSE=real"});
    stop = true;
    clearer.join();
    EXPECT_EQ(r.exit_status, 0) << r.out;  // the package was moved aside
    EXPECT_EQ(count(r.out, "dwo set RECOVERY_SYSTEM to flash\n"), 3u);
    EXPECT_NE(r.out.find("fota-flag readback check failed more than 3 times!\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("recovery update failed! Now will reboot to try to update again!\n"),
              std::string::npos);
    EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/delta.package.recoFailed")));
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel_reco"));
    for (int attempt : {2, 3, 4}) {
        EXPECT_NE(log.find("try to write update flag the " + std::to_string(attempt) + " time\n"),
                  std::string::npos)
            << attempt;
    }
    EXPECT_EQ(count(log,
                    "recovery start update flag set faild:\xff\xff\xff\xff\xff\xff\xff\xff"
                    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\n"),
              3u);
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
        want.insert(want.end(), {"syscall385 1", "syscall385 0", "syscall385 0"});
    }
    want.push_back("reboot");
    EXPECT_EQ(actions(mark), want);
    EXPECT_EQ(status(), "4");
}

TEST_F(UpdateE2E, RecoveryKernelUpdateLogsNothingOfItsOwnOnSuccess)
{
    bytes old_kernel = simdev::random_bytes(50000, 10);
    bytes new_kernel = simdev::next_version(old_kernel, 11);
    simdev::write_bytes(at("/mnt/imagefs/ap_recovery.bin"), old_kernel);
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"recovery-kernel", simdev::bsdiff_bytes(old_kernel, new_kernel), 50000, 0}});
    run_result r = run("update_recovery_kernel");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_recovery.bin")), new_kernel);
    EXPECT_NE(r.out.find("recovery kernel update end...\n"
                         "recovery update success! Now will reboot to enter normal system!\n"),
              std::string::npos);
    EXPECT_EQ(status(), "2");
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel_reco"));
    EXPECT_EQ(count(log, "dwo_dua_recovery_kernel_update : "), 1u);
    EXPECT_NE(log.find("dwo_dua_recovery_kernel_update : dwo_dua_recovery_kernel_update start\n"),
              std::string::npos);
}

}  // namespace

// --- Crash safety: failures told as failures, durable placement of files, final-record order. ---

namespace {

// Replaces the size of partition mtdN in the simulated partition table and cuts its file to it.
void shrink_partition(const std::string &root, int mtd, uint32_t size)
{
    std::string table = simdev::read_text(root + "/proc/mtd");
    std::string prefix = "mtd" + std::to_string(mtd) + ": ";
    size_t at = table.find(prefix);
    ASSERT_NE(at, std::string::npos);
    char hex[9];
    snprintf(hex, sizeof hex, "%08x", size);
    table.replace(at + prefix.size(), 8, hex);
    simdev::write_text(root + "/proc/mtd", table);
    std::filesystem::resize_file(root + "/dev/mtd" + std::to_string(mtd), size);
}

}  // namespace

// A whole image that does not fit a full image file system even once the old one is gone, and
// a recovery program that does not fit on /recovery: the entry fails with the old file whole,
// saying how much space was needed.
TEST_F(UpdateE2E, FullFileSystemsLeaveTheOldFilesWhole)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
    }
    std::filesystem::remove(at(kCpuap));  // only the file at stake is on the small file system
    simdev::request_recovery(root);       // the flag file exists: its room is not counted
    const bytes old_nv = simdev::random_bytes(150 * 1024, 41);
    const bytes new_nv = simdev::random_bytes(300 * 1024, 42);
    const bytes old_reco = simdev::random_bytes(150 * 1024, 43);
    const bytes new_reco = simdev::random_bytes(300 * 1024, 44);
    struct {
        const char *what;
        const char *dir;
        const char *file;
        const bytes &old_content;
        dwo_package_entry entry;
        const char *command;
        const char *status;
        const char *kept_as;
    } cases[] = {
        {"nvrw on a full image file system",
         "/mnt/imagefs",
         "/mnt/imagefs/nvrwall.bin",
         old_nv,
         {"nvrw", simdev::gzip_bytes(new_nv), 0, 0},
         "update_system",
         "3",
         QEL_DUA_DELTA_SYSTEM_FAILED},
        {"recovery program on a full /recovery",
         "/recovery",
         "/recovery/bin/dwo_fota_reco",
         old_reco,
         {"recovery", new_reco, 0, 0},
         "update_recoveryfs",
         "5",
         QEL_DUA_DELTA_RECO_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at(c.file), c.old_content);
        simdev::write_delta_package(root, "DWO_V1.0", {c.entry});
        ASSERT_EQ(run("verify").exit_status, 0);
        run_result r = run_on_small_fs(root, c.dir, "256k", c.command);
        if (r.exit_status == 99) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        ASSERT_NE(r.exit_status, 98) << "the old files do not fit the small file system";
        EXPECT_EQ(simdev::read_bytes(at(c.file)), c.old_content);
        // Refused by the room check of the update command, before anything is written: what
        // the new file grows by does not fit.
        EXPECT_NE(r.out.find(std::string("not enough room on ") + c.dir +
                             ": the update needs " + std::to_string(300 * 1024 - 150 * 1024) +
                             " bytes there, "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(status(), c.status);
        EXPECT_TRUE(simdev::exists(at(c.kept_as)));
        EXPECT_FALSE(simdev::exists(at(std::string(c.file) + ".dwo-tmp")));
        std::filesystem::remove(at(c.kept_as));
    }
}

// The mirror copy cannot be made (the mirror is smaller than rootfs): the handler answers
// "backup failed", and the update fails before any root file system record, the package kept.
TEST_F(UpdateE2E, FailedMirrorBackupFailsTheUpdateBeforeAnyRecord)
{
    shrink_partition(root, mtd[1], 0x100000);
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry()});
    ASSERT_EQ(run("verify").exit_status, 0);
    ASSERT_EQ(run("update_system").exit_status, 0);  // requests the mirror
    run_result r = run("update_system");
    EXPECT_NE(r.out.find("rootfs-mirror (1048576 bytes) is smaller than rootfs (20971520 bytes), "
                         "no copy is made\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("rootfs-mirror is not usable (/cache/dwo_fota/rootfs-info: \"backup "
                         "failed\"), rootfs is left as it is\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_TRUE(simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED)));
    EXPECT_EQ(simdev::read_bytes(at("/usr/bin/app")), old_files.app);
    EXPECT_EQ(simdev::read_bytes(at("/etc/config")), old_files.config);
    EXPECT_TRUE(simdev::exists(at("/etc/obsolete")));
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
    // The next update starts with a new mirror request.
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_BACKUP_INFO_FILE)));
}

// A cut after status 2 and before the recovery request is cleared: the device boots the
// recovery system again and update_system runs again. It must only redo the final records.
TEST_F(UpdateE2E, CutAfterStatusTwoEndsInUpdateDone)
{
    simdev::write_delta_package(root, "DWO_V1.0", {rootfs_entry(), cpuap_entry()});
    ASSERT_EQ(run("verify").exit_status, 0);
    ASSERT_EQ(run("update_system").exit_status, 0);  // requests the mirror
    // The recovery request is still set, as update_recoveryfs left it.
    bytes request(32, 0);
    memcpy(request.data(), "FOTA-RECOVERY", 13);
    simdev::write_bytes(at("/mnt/imagefs/fotaflag"), request);
    ASSERT_EQ(run("update_system", "status:2").exit_status, 137);
    EXPECT_EQ(status(), "2");

    size_t mark = trace().size();
    run_result r = run("update_system");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("system update success! Now will reboot to main system!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("ready to reboot system and backup rootfs"), std::string::npos);
    EXPECT_EQ(actions(mark),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 0", "reboot"}));
    EXPECT_EQ(status(), "2");
    EXPECT_EQ(status_word(), 0u);
    expect_new_rootfs_files();
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED)));
}

// A record replaces a program that is running, and a file with a second hard link: the new file
// takes the name, the running program goes on from its old file, the other name keeps the old
// content.
TEST_F(UpdateE2E, RunningProgramAndHardLinkedFileAreReplaced)
{
    const bytes old_daemon = simdev::read_bytes(simdev::find_program("sleep"));
    const bytes new_daemon = text("#!/bin/sh\necho daemon 2\n");
    simdev::write_bytes(at("/usr/bin/daemon"), old_daemon);
    std::filesystem::permissions(at("/usr/bin/daemon"), std::filesystem::perms(0755));
    simdev::write_text(at("/etc/shared"), "shared old\n");
    std::filesystem::create_hard_link(at("/etc/shared"), at("/etc/shared-link"));
    std::vector<dwo_file_record> records = {
        simdev::modify_record("/usr/bin/daemon", old_daemon, new_daemon, "755"),
        simdev::modify_record("/etc/shared", text("shared old\n"), text("shared new\n"), "644"),
    };
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});

    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        std::string path = at("/usr/bin/daemon");
        execl(path.c_str(), "daemon", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Wait until the program really runs from that file.
    std::string exe = "/proc/" + std::to_string(daemon) + "/exe";
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string() != at("/usr/bin/daemon");
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run("verify").exit_status, 0);
    int runs = update_until_done();
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(simdev::read_bytes(at("/usr/bin/daemon")), new_daemon);
    EXPECT_EQ(simdev::read_text(at("/etc/shared")), "shared new\n");
    EXPECT_EQ(simdev::read_text(at("/etc/shared-link")), "shared old\n");
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_EQ(log.find("cp new file error!"), std::string::npos) << log;
    EXPECT_FALSE(simdev::exists(at("/usr/bin/daemon.dwo-new")));
}
