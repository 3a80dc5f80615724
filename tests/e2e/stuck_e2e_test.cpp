// Faults that left a device stuck, half-updated or silently changed, through the agent binary:
// full and tight file systems, owners and links of replaced files, cuts in the middle of an
// in-place write. Each ends in the new release (status 2 or 4) or with the old files whole and
// a failure status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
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
constexpr const char *kCpuap = "/mnt/imagefs/ap_cpuap.bin";
constexpr const char *kRecoveryKernel = "/mnt/imagefs/ap_recovery.bin";
constexpr uint32_t kSmallRootfs = 0x100000;

size_t count(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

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


// A second run while one holds the lock: it says so, exits with 3 and touches nothing (no
// remount, no mirror request served, no state file written).
TEST_F(StuckE2E, SecondRunWhileOneHoldsTheLockDoesNothing)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::write_text(at("/cache/dwo_fota/update_status"), "0");
    simdev::write_text(at("/cache/dwo_fota/rootfs-info"), "backup rootfs\n");
    const int fd = open(at("/cache/dwo_fota.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const char *command : {"update_system", "verify", "clear_update_flag"}) {
        SCOPED_TRACE(command);
        run_result r = run(command);
        EXPECT_EQ(r.exit_status, 3);
        EXPECT_EQ(r.out,
                  "another dwo_fota_reco run holds /cache/dwo_fota.lock: this one does nothing "
                  "and exits with 3\n");
        EXPECT_TRUE(trace().empty());
        EXPECT_EQ(status(), "0");
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "backup rootfs\n");
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel")));
    }
    close(fd);
    // Once the other run has ended, the next one runs.
    EXPECT_EQ(run("clear_update_flag").exit_status, 0);
    EXPECT_EQ(status(), "6");
}

// An update script that verifies again before it resumes an interrupted update: the finished
// partition keeps its bit and is not patched a second time (without a manifest nothing else
// would tell the image is already new).
TEST_F(StuckE2E, VerifyBetweenTwoRunsOfAnInterruptedUpdateKeepsItsResumeState)
{
    const bytes old_cpuap = simdev::random_bytes(100000, 10);
    const bytes new_cpuap = simdev::next_version(old_cpuap, 11);
    const bytes new_nv = simdev::random_bytes(5000, 12);
    simdev::write_bytes(at(kCpuap), old_cpuap);
    simdev::write_bytes(at(kNvrw), simdev::random_bytes(5000, 13));
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
                                  static_cast<int32_t>(old_cpuap.size()), 0},
                                 {"nvrw", simdev::gzip_bytes(new_nv), 0, 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    ASSERT_EQ(run("update_system", "bit:cpuap").exit_status, 137);
    run_result v = run("verify");
    EXPECT_EQ(status(), "0");
    EXPECT_NE(v.out.find("update status 0: an update is in progress, its partition bits are "
                         "kept\n"),
              std::string::npos)
        << v.out;
    run_result r = run("update_system");
    EXPECT_EQ(status(), "2") << r.out;
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel"))
                  .find("the partition: cpuap was updated! continue!!!\n"),
              std::string::npos);
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
    EXPECT_EQ(simdev::read_bytes(at(kNvrw)), new_nv);
}

// Without a manifest: a repeated update_recovery_kernel finds the recovery kernel finished by
// this package (and of the new image's size) and does not patch it again; a repeated update_system after a finished update
// (status 2, package still there) applies nothing and starts no mirror cycle.
TEST_F(StuckE2E, RepeatedUpdatesWithoutAManifestPatchNothingTwice)
{
    const bytes old_kernel = simdev::random_bytes(120000, 14);
    bytes new_kernel = simdev::next_version(old_kernel, 15);
    new_kernel.resize(old_kernel.size() + 777, 0x5A);
    simdev::write_bytes(at(kRecoveryKernel), old_kernel);
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"recovery-kernel", simdev::bsdiff_bytes(old_kernel, new_kernel),
                                  static_cast<int32_t>(old_kernel.size()), 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        run_result r = run("update_recovery_kernel");
        EXPECT_EQ(status(), "2") << r.out;
        EXPECT_EQ(simdev::read_bytes(at(kRecoveryKernel)), new_kernel);
        if (i == 1) {
            EXPECT_NE(r.out.find("recovery-kernel is already up to date, nothing to write\n"),
                      std::string::npos)
                << r.out;
        }
    }
    // A wrong image (neither size) is not patched either.
    simdev::write_bytes(at(kRecoveryKernel), bytes(1000, 1));
    run_result wrong = run("update_recovery_kernel");
    EXPECT_EQ(status(), "5");
    EXPECT_NE(wrong.out.find("a wrong image, not patched\n"), std::string::npos) << wrong.out;
    EXPECT_EQ(simdev::read_bytes(at(kRecoveryKernel)), bytes(1000, 1));

    // The system update with a root file system entry, to its end; then once more.
    simdev::add_partitions(root, {{"rootfs", kSmallRootfs, 0x20000, simdev::random_bytes(5000, 16)},
                                  {"rootfs-mirror", kSmallRootfs, 0x20000, {}}});
    std::vector<dwo_file_record> records = {simdev::add_record("/etc/added", text("new\n"))};
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
    ASSERT_EQ(run("verify").exit_status, 0);
    for (int i = 0; i < 3 && status() != "2"; ++i) {
        ASSERT_EQ(run("update_system").exit_status, 0);
    }
    ASSERT_EQ(status(), "2");
    run_result again = run("update_system");
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_NE(again.out.find("the update is done (update status 2): nothing is applied again\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("ready to reboot system and backup rootfs"), std::string::npos);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    EXPECT_EQ(status(), "2");
    EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/delta.package")));
}

// Without a manifest, old and new recovery kernels of the same size: the size cannot tell them
// apart, the record of what this package finished does. A repeated update_recovery_kernel leaves
// the new kernel as it is, and the system update after it applies the rest of its list.
TEST_F(StuckE2E, SameSizeImagesWithoutAManifestArePatchedOnce)
{
    const bytes old_kernel = simdev::random_bytes(120000, 24);
    bytes new_kernel = old_kernel;
    for (size_t i = 1000; i < 1400; ++i) {
        new_kernel[i] ^= 0x5A;
    }
    const bytes old_cpuap = simdev::random_bytes(50000, 25);
    const bytes new_cpuap = simdev::next_version(old_cpuap, 26);
    simdev::write_bytes(at(kRecoveryKernel), old_kernel);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_cpuap);
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"recovery-kernel", simdev::bsdiff_bytes(old_kernel, new_kernel),
          static_cast<int32_t>(old_kernel.size()), 0},
         {"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
          static_cast<int32_t>(old_cpuap.size()), 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        run_result r = run("update_recovery_kernel");
        EXPECT_EQ(status(), "2") << r.out;
        EXPECT_EQ(simdev::read_bytes(at(kRecoveryKernel)), new_kernel) << r.out;
    }
    run_result sys = run("update_system");
    EXPECT_EQ(status(), "2") << sys.out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), new_cpuap) << sys.out;
    EXPECT_EQ(simdev::read_bytes(at(kRecoveryKernel)), new_kernel) << sys.out;
}

// A delete record whose name is still there afterwards (rm ran but could not remove it) fails
// the update instead of being logged as a success.
TEST_F(StuckE2E, DeleteRecordWhoseNameStaysFailsTheUpdate)
{
    simdev::add_partitions(root, {{"rootfs", kSmallRootfs, 0x20000, simdev::random_bytes(5000, 17)},
                                  {"rootfs-mirror", kSmallRootfs, 0x20000, {}}});
    simdev::make_dirs(at("/etc/debug.conf"));
    simdev::write_text(at("/etc/debug.conf/inside"), "rm -f cannot remove a folder\n");
    std::vector<dwo_file_record> records = {simdev::delete_record("/etc/debug.conf")};
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
    ASSERT_EQ(run("verify").exit_status, 0);
    std::string out;
    for (int i = 0; i < 3 && status() == "0"; ++i) {
        out += run("update_system").out;
    }
    EXPECT_EQ(status(), "3") << out;
    EXPECT_NE(out.find("/etc/debug.conf is still there after rm: not deleted\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("update /etc/debug.conf<1th> success!"), std::string::npos) << out;
}

// Refusals name what they compare: the two versions, and a download that stopped early.
TEST_F(StuckE2E, VerifyMessagesNameWhatTheyCompare)
{
    simdev::write_bytes(at(kNvrw), bytes(100, 1));
    simdev::write_delta_package(root, "DWO_V0.9", {{"nvrw", simdev::gzip_bytes(bytes(50, 2)), 0, 0}});
    run_result r = run("verify");
    const std::string versions =
        "package applies to version DWO_V0.9; this device runs version DWO_V1.0\n";
    EXPECT_NE(r.out.find(versions), std::string::npos) << r.out;
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel")).find(versions), std::string::npos);
    EXPECT_EQ(status(), "1");

    simdev::write_delta_package(
        root, "DWO_V1.0", {{"nvrw", simdev::gzip_bytes(simdev::random_bytes(5000, 3)), 0, 0}});
    const std::string pkg = at("/cache/dwo_fota/delta.package");
    const uintmax_t whole = std::filesystem::file_size(pkg);
    std::filesystem::resize_file(pkg, whole - 1000);
    r = run("verify");
    const std::string cut = "package is " + std::to_string(whole - 1000) + " bytes, its table needs " +
                            std::to_string(whole) + ": the download is incomplete\n";
    EXPECT_NE(r.out.find(cut), std::string::npos) << r.out;
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel")).find(cut), std::string::npos);
    EXPECT_EQ(status(), "1");
}

// A mirror restore that fails (here: the rootfs partition cannot be sized) is tried again, three
// times per start and at every later start, instead of "recovery failed" stopping every later
// update; once the partition works again the same package ends in the new release.
TEST_F(StuckE2E, FailedMirrorRestoresAreRetried)
{
    for (int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        simdev::remove_tree(root);
        SetUp();
        const bytes raw = simdev::random_bytes(5000, 18);
        const int mtd = simdev::add_partitions(
            root, {{"rootfs", kSmallRootfs, 0x20000, raw}, {"rootfs-mirror", kSmallRootfs, 0x20000, {}}})[0];
        const std::string dev = at("/dev/mtd" + std::to_string(mtd));
        std::vector<dwo_file_record> records = {simdev::add_record("/etc/added", text("new\n"))};
        simdev::write_delta_package(
            root, "DWO_V1.0",
            {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
        ASSERT_EQ(run("verify").exit_status, 0);
        ASSERT_EQ(run("update_system").exit_status, 0);  // asks for the mirror
        ASSERT_EQ(run("update_system", "applying:rootfs").exit_status, 137);
        const bytes partition = simdev::read_bytes(dev);
        std::filesystem::resize_file(dev, 0);
        for (int i = 0; i < failures; ++i) {
            run_result r = run("update_system");
            EXPECT_EQ(count(r.out, "cannot find the size of rootfs-mirror or rootfs"), 3u) << r.out;
            EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "recovery failed\n");
            EXPECT_EQ(status(), "3");
            std::filesystem::rename(at("/cache/dwo_fota/delta.package.systemFailed"),
                                    at("/cache/dwo_fota/delta.package"));
        }
        simdev::write_bytes(dev, partition);
        // The next start (whatever its command) restores rootfs from its mirror.
        run_result r = run("verify");
        EXPECT_NE(r.out.find("restore rootfs from rootfs-mirror: attempt 1 of 3\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "recovery success\n");
        EXPECT_EQ(status(), "0");
        for (int i = 0; i < 3 && status() != "2"; ++i) {
            r = run("update_system");
        }
        EXPECT_EQ(status(), "2") << r.out;
        EXPECT_EQ(simdev::read_text(at("/etc/added")), "new\n");
    }
}


// Runs the shell words `call` with scripts/lib/packages.sh sourced, from the top of the source
// tree; `args` become $1, $2, ...
run_result packages_sh(const std::string &call, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "cd \"$0\" && . scripts/lib/packages.sh && " + call,
                                  DWO_SOURCE_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    return simdev::run_program(argv, env);
}

// The set-up scripts wait while another apt or dpkg run holds the package lock (an apt-get that
// fails twice on the lock, then works) instead of failing at once; other failures still fail.
TEST(SetUpScripts, WaitForTheDpkgLockInsteadOfFailing)
{
    const std::string dir = simdev::make_temp_dir("dwo_apt_stub");
    simdev::write_text(dir + "/apt-get",
                       "#!/bin/sh\n"
                       "n=$(cat \"$STUB_COUNT\" 2>/dev/null || echo 0); n=$((n + 1))\n"
                       "echo $n > \"$STUB_COUNT\"\n"
                       "case \"$STUB_MODE\" in\n"
                       "lock) [ $n -ge 3 ] && exit 0\n"
                       "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                       "process 1 (apt-get)' >&2; exit 100 ;;\n"
                       "*) echo 'E: Unable to locate package nothing' >&2; exit 100 ;;\n"
                       "esac\n");
    ASSERT_EQ(chmod((dir + "/apt-get").c_str(), 0755), 0);
    const char *path = getenv("PATH");
    struct {
        const char *mode;
        int exit_status;
        const char *calls;
    } cases[] = {{"lock", 0, "3\n"}, {"other", 1, "1\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(dir + "/count");
        run_result r = packages_sh(
            "apt_get update", {},
            {"PATH=" + dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"), "APT_LOCK_WAIT=0",
             "STUB_COUNT=" + dir + "/count", std::string("STUB_MODE=") + c.mode});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(simdev::read_text(dir + "/count"), c.calls);
        EXPECT_EQ(r.err.find("apt is busy") != std::string::npos, c.exit_status == 0) << r.err;
    }
    simdev::remove_tree(dir);
}

// The scripts read their package lists from one file by role: a role may name another
// ("@libs", or "@libs:armhf" for the same packages of another architecture) and go on over
// indented lines; a role that is not there fails instead of installing nothing.
TEST(SetUpScripts, PackageListsComeFromOneFileByRole)
{
    const std::string dir = simdev::make_temp_dir("dwo_pkg_list");
    simdev::write_text(dir + "/list",
                       "# comment\n"
                       "libs: liba-dev libb-dev\n"
                       "\n"
                       "host: cmake @libs\n"
                       "  tail\n"
                       "cross: gcc-cross @libs:armhf libc6:armhf\n"
                       "loop: @missing\n");
    struct {
        const char *role;
        int exit_status;
        const char *out;
    } cases[] = {
        {"host", 0, "cmake liba-dev libb-dev tail\n"},
        {"cross", 0, "gcc-cross liba-dev:armhf libb-dev:armhf libc6:armhf\n"},
        {"nope", 1, ""},
        {"loop", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        run_result r =
            packages_sh("packages_for \"$1\"", {c.role}, {"DWO_PACKAGES_FILE=" + dir + "/list"});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.find("packages_for: no role") != std::string::npos, c.exit_status != 0)
            << r.err;
    }
    simdev::remove_tree(dir);
    // The project's own list: every library goes to each build that links it, as it is for the
    // host builds and with :armhf for the cross builds.
    auto role = [](const char *name) {
        run_result r = packages_sh("packages_for \"$1\"", {name});
        EXPECT_EQ(r.exit_status, 0) << name << ": " << r.err;
        return " " + r.out.substr(0, r.out.find('\n')) + " ";
    };
    const std::string libs = role("libs");
    ASSERT_NE(libs.find(" liblzma-dev "), std::string::npos) << libs;
    const std::string roles[] = {role("build"), role("fuzz"), role("vm"), role("vm-arm")};
    const std::string cross[] = {role("armhf"), role("vm-arm")};
    size_t from = 1;
    while (from < libs.size()) {
        const size_t end = libs.find(' ', from);
        const std::string lib = libs.substr(from, end - from);
        for (const std::string &r : roles) {
            EXPECT_NE(r.find(" " + lib + " "), std::string::npos) << lib << " in" << r;
        }
        for (const std::string &r : cross) {
            EXPECT_NE(r.find(" " + lib + ":armhf "), std::string::npos) << lib << " in" << r;
        }
        from = end + 1;
    }
}


// The room of the whole update is added up at verify and again at the start of the update
// command: a /cache too small for cpuap's backup copy, patch and new image, or an image file
// system too small for what a whole image grows by, is refused before anything is written,
// one line per short file system.
TEST_F(StuckE2E, RoomIsCheckedBeforeAnythingIsWritten)
{
    const bytes old_cpuap = simdev::random_bytes(100000, 20);
    const bytes new_cpuap = simdev::next_version(old_cpuap, 21);
    const bytes old_nv = simdev::random_bytes(10000, 22);
    const bytes new_nv = simdev::random_bytes(30000, 23);
    struct {
        const char *what;
        dwo_package_entry entry;
        const char *table;
        std::string line;
    } cases[] = {
        {"cpuap on a short /cache",
         {"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
          static_cast<int32_t>(old_cpuap.size()), 0},
         "/cache 150000\n", "not enough room on /cache: the update needs "},
        {"nvrw growing past the image file system",
         {"nvrw", simdev::gzip_bytes(new_nv), 0, 0},
         "/mnt/imagefs 15000\n",
         "not enough room on /mnt/imagefs: the update needs 20000 bytes there, 15000 are free\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_bytes(at(kCpuap), old_cpuap);
        simdev::write_bytes(at(kNvrw), old_nv);
        simdev::write_delta_package(root, "DWO_V1.0", {c.entry});
        simdev::write_text(at("/proc/fs_room"), c.table);
        run_result v = run("verify");
        EXPECT_EQ(status(), "1");
        EXPECT_NE(v.out.find(c.line), std::string::npos) << v.out;
        // With room at verify, but not any more when the update starts.
        std::filesystem::rename(at("/cache/dwo_fota/delta.package.verifyFailed"),
                                at("/cache/dwo_fota/delta.package"));
        std::filesystem::remove(at("/proc/fs_room"));
        ASSERT_EQ(run("verify").exit_status, 0);
        ASSERT_EQ(status(), "0");
        simdev::write_text(at("/proc/fs_room"), c.table);
        run_result u = run("update_system");
        EXPECT_NE(u.out.find(c.line), std::string::npos) << u.out;
        EXPECT_EQ(status(), "3");
        EXPECT_EQ(simdev::read_bytes(at(kCpuap)), old_cpuap);
        EXPECT_EQ(simdev::read_bytes(at(kNvrw)), old_nv);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
        std::filesystem::remove(at("/proc/fs_room"));
        std::filesystem::remove(at("/cache/dwo_fota/delta.package.systemFailed"));
    }
}

// The room check adds up the root file system's records in their order (each new file beside
// the old one while the room left holds it, else in place) and counts the /cache backup that a
// file or whole image written in place needs. The update is refused at verify and again when it
// starts, before the mirror request or any record; on the host's room (unlike the device's) the
// first cases all passed verify, and the update then stopped part-way, some records applied.
TEST_F(StuckE2E, RoomCheckCountsRootfsRecordsAndInPlaceBackups)
{
    simdev::add_partitions(root, {{"rootfs", kRootfsSize, 0x20000, simdev::random_bytes(5000, 30)},
                                  {"rootfs-mirror", kRootfsSize, 0x20000, {}}});
    const bytes old_a = simdev::random_bytes(10000, 31);
    const bytes old_b = simdev::random_bytes(10000, 32);
    bytes new_a = old_a, new_b = old_b;
    const bytes more = simdev::random_bytes(12000, 33);
    new_a.insert(new_a.end(), more.begin(), more.end());
    new_b.insert(new_b.begin(), more.begin(), more.end());
    const bytes big = simdev::random_bytes(30000, 34);
    const bytes old_nv = simdev::random_bytes(20000, 35);
    const bytes new_nv = simdev::random_bytes(30000, 36);
    auto rootfs = [](const std::vector<dwo_file_record> &records) {
        return dwo_package_entry{"rootfs", simdev::records_entry(records), 0,
                                 static_cast<uint32_t>(records.size())};
    };
    // Room everywhere but where a case says otherwise (the root file system's line covers every
    // folder without one of its own).
    const std::string roomy = "/cache 10000000\n/dev/shm 10000000\n/mnt/imagefs 10000000\n";
    struct {
        const char *what;
        dwo_package_entry entry;
        std::string table;
        const char *line;  // the refusal, or nullptr: the update fits
        int64_t cache_need = 0;  // /cache cases: the backup's bytes, before the log reserve
    } cases[] = {
        {"an added file larger than the root file system's room",
         rootfs({simdev::add_record("/usr/bin/c", big)}), "/ 20000\n" + roomy,
         "not enough room on /: the update needs 30000 bytes there, 20000 are free\n"},
        {"two patched files that each fit in place, but not both",
         rootfs({simdev::modify_record("/usr/bin/a", old_a, new_a),
                 simdev::modify_record("/usr/bin/b", old_b, new_b)}),
         "/ 20000\n" + roomy,
         "not enough room on /: the update needs 24000 bytes there, 20000 are free\n"},
        // On /cache the figure adds the log reserve: 64 KiB for each log still to be written,
        // both at verify, the command's own when it runs (kLogs below).
        {"a patched file that fits in place, with /cache short for its backup",
         rootfs({simdev::modify_record("/usr/bin/a", old_a, new_a)}),
         "/ 15000\n/cache 5000\n/dev/shm 10000000\n/mnt/imagefs 10000000\n",
         "not enough room on /cache", 10000},
        {"a whole image that fits in place, with /cache short for its backup",
         {"nvrw", simdev::gzip_bytes(new_nv), 0, 0},
         "/mnt/imagefs 15000\n/cache 10000\n", "not enough room on /cache", 20000},
        {"a deleted file makes room for the file added after it",
         rootfs({simdev::delete_record("/usr/bin/big"), simdev::add_record("/usr/bin/new", big)}),
         "/ 10000\n" + roomy, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::make_dirs(at("/usr/bin"));
        simdev::write_bytes(at("/usr/bin/a"), old_a);
        simdev::write_bytes(at("/usr/bin/b"), old_b);
        simdev::write_bytes(at("/usr/bin/big"), big);
        simdev::write_bytes(at(kNvrw), old_nv);
        simdev::write_delta_package(root, "DWO_V1.0", {c.entry});
        simdev::write_text(at("/proc/fs_room"), c.table);
        run_result v = run("verify");
        if (c.line == nullptr) {
            EXPECT_EQ(status(), "0") << v.out;
            EXPECT_EQ(v.out.find("not enough room"), std::string::npos) << v.out;
            std::filesystem::remove(at("/proc/fs_room"));
            continue;
        }
        // The state files there count as free room (the update replaces them).
        auto line = [&c](int64_t logs) {
            return c.cache_need == 0 ? std::string(c.line)
                                     : "not enough room on /cache: the update needs " +
                                           std::to_string(c.cache_need + logs * 65536) +
                                           " bytes there, ";
        };
        EXPECT_EQ(status(), "1");
        EXPECT_NE(v.out.find(line(2)), std::string::npos) << v.out;
        EXPECT_EQ(count(v.out, "not enough room"), 1u) << v.out;
        if (!simdev::exists(at("/cache/dwo_fota/delta.package.verifyFailed"))) {
            continue;  // verify let it through: reported above
        }
        // With room at verify, but not any more when the update starts.
        std::filesystem::rename(at("/cache/dwo_fota/delta.package.verifyFailed"),
                                at("/cache/dwo_fota/delta.package"));
        std::filesystem::remove(at("/proc/fs_room"));
        ASSERT_EQ(run("verify").exit_status, 0);
        simdev::write_text(at("/proc/fs_room"), c.table);
        run_result u = run("update_system");
        EXPECT_NE(u.out.find(line(1)), std::string::npos) << u.out;
        EXPECT_EQ(status(), "3");
        EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
        EXPECT_EQ(simdev::read_bytes(at("/usr/bin/a")), old_a);
        EXPECT_EQ(simdev::read_bytes(at("/usr/bin/b")), old_b);
        EXPECT_EQ(simdev::read_bytes(at(kNvrw)), old_nv);
        EXPECT_FALSE(simdev::exists(at("/usr/bin/big.dwo-tmp")));
        std::filesystem::remove(at("/proc/fs_room"));
        std::filesystem::remove(at("/cache/dwo_fota/delta.package.systemFailed"));
    }
}


// The checks that look at the partition bits before the driver (the room check, the progress
// count, the finished-update test) do so quietly: "<part> need to update" is printed and logged
// once per partition, by the driver (the room check and the progress count printed it twice
// more).
TEST_F(StuckE2E, EachPartitionIsAnnouncedOnceByTheDriver)
{
    const bytes old_nv = simdev::random_bytes(10000, 40);
    const bytes new_nv = simdev::random_bytes(12000, 41);
    simdev::write_bytes(at(kNvrw), old_nv);
    simdev::write_delta_package(root, "DWO_V1.0", {{"nvrw", simdev::gzip_bytes(new_nv), 0, 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    run_result u = run("update_system");
    ASSERT_EQ(status(), "2") << u.out;
    EXPECT_EQ(count(u.out, "nvrw need to update\n"), 1u) << u.out;
    EXPECT_EQ(count(simdev::read_text(at(QEL_DUA_LOG_FILE)), "nvrw need to update\n"), 1u);
    EXPECT_EQ(simdev::read_bytes(at(kNvrw)), new_nv);
}


}  // namespace
