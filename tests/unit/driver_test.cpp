// The partition update driver, called in process over small lists and packages.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/package_writer.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

// Paths as the device sees them. File access in the tests goes through at(), whereas the driver's
// log shows the path unchanged, as the backup failure test expects.
constexpr const char *kCpuapLive = "/mnt/imagefs/ap_cpuap.bin";
constexpr const char *kCpuapBackup = "/cache/dwo_fota/ap_cpuap_back.bin";
// The size of the whole boot loader partition, 262144 bytes. Backup records and mirror copies are
// compared with this size and not with the length of the image inside.
constexpr uint32_t kUbootSize = 0x40000;

// Prepares a simulated device with its work folder and an old cpuap image in place. Tests put a
// package and, where needed, a backup record and a backup copy on it, call the driver, and then
// judge it by the files, the log and the stored record.
class DriverTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        // A fatal failure during set-up makes GoogleTest skip the test body, so no test runs the
        // driver without its work folder.
        ASSERT_EQ(prepare_work(0, 0), 0);
        old_cpuap = simdev::random_bytes(60000, 21);
        new_cpuap = simdev::next_version(old_cpuap, 22);
        simdev::write_bytes(at(kCpuapLive), old_cpuap);
    }
    void TearDown() override
    {
        // Done before the base class takes the device down, which is the reverse of the order in
        // SetUp.
        qel_release_message_file();
        SimDevice::TearDown();
    }

    // A patch from old_cpuap to new_cpuap, together with the old size of 60000. It gives the right
    // result only on an intact old image, which is how several tests below notice a wrong or
    // missing restore.
    dwo_package_entry cpuap_entry() const
    {
        return {"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
                static_cast<int32_t>(old_cpuap.size()), 0};
    }
    static dwo_package_entry whole_image(const char *name, const bytes &image)
    {
        return {name, simdev::gzip_bytes(image), 0, 0};
    }
    // Puts the device in the state that an earlier run would have left. In these tests status 0
    // stands for an update that was begun and not finished, and 1 for a finished one. The size is
    // set after the fresh record is built so that it is not overwritten.
    void set_record(const char *name, int32_t status, int32_t size = 0)
    {
        dwo_backup_record rec;
        dwo_backup_record_fresh(&rec, name, status);
        rec.size = size;
        ASSERT_EQ(dwo_set_backup_status(&rec), 0);
    }
    uint32_t status_word() const
    {
        bytes f = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
        // The partition bits are a little-endian word at offset 32, so the file needs at least 36
        // bytes. A shorter or missing file gives a value that no test expects, and so cannot pass
        // for cleared bits.
        return f.size() >= 36 ? le32_get(f.data() + 32) : 0xDEADBEEF;
    }
    std::string log() const { return simdev::read_text(at("/cache/dwo_fota/log_qel")); }
    // The log is read again on each call and holds everything since the start of the test. A check
    // that a line is absent therefore covers all earlier driver calls in the same test too.
    bool logged(const std::string &line) const { return log().find(line) != std::string::npos; }

    bytes old_cpuap;
    bytes new_cpuap;
};

// The driver leaves the partition bits set at the end of its list: the flow clears them as its
// last record, so that a run after a cut among the final records skips every partition.
TEST_F(DriverTest, EmptyListAndAbsentEntriesLeaveTheBitsToTheFlow)
{
    // The entry with a null name ends a list, so this one has no partitions to visit.
    constexpr update_entry empty[] = {{nullptr, nullptr, 0}};
    qel_dua_set_partition_updated("cpuphy");
    ASSERT_EQ(status_word(), 0x40u);
    EXPECT_EQ(qel_dua_update(empty, 0), 0);
    EXPECT_EQ(status_word(), 0x40u);
    EXPECT_TRUE(logged("qel_dua_update : qel_dua_update start\n"));
    EXPECT_TRUE(logged("qel_dua_update : qel_dua_update end\n"));

    // The package is valid but its only entry has a name that the system list does not contain.
    // Partitions without an entry are passed over, and no backup or record may be made for them.
    simdev::write_delta_package(root, "V1", {whole_image("other", bytes{1, 2, 3})});
    EXPECT_EQ(qel_dua_update(system_update_list, 0), 0);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/backup_info")));
    EXPECT_FALSE(simdev::exists(at(kCpuapBackup)));
    EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), old_cpuap);
}

TEST_F(DriverTest, FinishedPartitionIsSkippedExceptInAVerificationPass)
{
    constexpr update_entry list[] = {{"nvrw", "nvrw.mld", 1}, {nullptr, nullptr, 0}};
    simdev::write_delta_package(root, "V1", {whole_image("nvrw", bytes(3000, 0x5A))});
    // A single byte that the package would never produce, as its image is 3000 bytes long. If it
    // survives, the partition was not written.
    simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), {7});
    qel_dua_set_partition_updated("nvrw");

    EXPECT_EQ(qel_dua_update(list, 0), 0);
    EXPECT_TRUE(logged("the partition: nvrw was updated! continue!!!\n"));
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), (bytes{7}));

    // In mode 1 the bit does not lead to a skip: the entry is started and looked at, but the live
    // file keeps its content.
    qel_dua_set_partition_updated("nvrw");
    EXPECT_EQ(qel_dua_update(list, 1), 0);
    EXPECT_TRUE(logged("start update nvrw, mode is 1\n"));
    EXPECT_TRUE(logged("verify i_delta_path file. ignore\n"));
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), (bytes{7}));
    EXPECT_EQ(status_word(), 0x20u);  // mode 1 keeps the bits
}

TEST_F(DriverTest, LookupErrorOnALaterEntryKeepsTheEarlierOnesAndStops)
{
    // The order matters. The first two names are in the package, cpuap is the one whose lookup
    // fails, and uboot stands behind it to show that the driver does not go on after the error.
    constexpr update_entry list[] = {{"nvrw", "nvrw.mld", 1},
                                     {"cpurpm", "cpurpm.mld", 1},
                                     {"cpuap", "cpuap.mld", 1},
                                     {"uboot", "uboot.mld", 1},
                                     {nullptr, nullptr, 0}};
    int mtd = simdev::add_partitions(root, {{"uboot", kUbootSize, 0x20000, bytes(100, 1)}})[0];
    bytes uboot_before = simdev::read_partition(root, mtd);
    bytes nvrw = simdev::random_bytes(4000, 23);
    bytes cpurpm = simdev::random_bytes(5000, 24);
    simdev::write_delta_package(root, "V1",
                                {whole_image("nvrw", nvrw), whole_image("cpurpm", cpurpm)});
    // A table that claims more entries than the file holds: the first two are found, a name
    // beyond them runs into the end of the file.
    bytes pkg = simdev::read_bytes(at("/cache/dwo_fota/delta.package"));
    // The entry count sits at offset 4 of the package. With 1000 claimed and two present, a
    // missing name can no longer be told apart from a damaged table, so the lookup reports an
    // error where it would otherwise report an absent entry.
    le32_put(pkg.data() + 4, 1000);
    simdev::write_bytes(at("/cache/dwo_fota/delta.package"), pkg);

    EXPECT_EQ(qel_dua_update(list, 0), -1);
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), nvrw);
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/evb_cpurpm.img")), cpurpm);
    EXPECT_TRUE(logged("qel_dua_update : get infile offset error\n"));
    EXPECT_TRUE(logged("qel_dua_update : qel_dua_update error\n"));
    EXPECT_FALSE(logged("update uboot"));
    EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), old_cpuap);
    EXPECT_EQ(simdev::read_partition(root, mtd), uboot_before);
    // After a failed run no bit is left, not even for the two images that were written. The backup
    // record is what still names cpurpm as the last finished partition.
    EXPECT_EQ(status_word(), 0u);
    EXPECT_EQ(simdev::read_backup_record(root).name, "cpurpm");
    EXPECT_EQ(simdev::read_backup_record(root).status, 1);
}

constexpr update_entry kCpuapList[] = {{"cpuap", "cpuap.mld", 1}, {nullptr, nullptr, 0}};

TEST_F(DriverTest, FailedApplierKeepsItsRecordAndTheLiveImage)
{
    // Random bytes in place of a patch make the applier fail after the backup was taken. The copy
    // and the record at status 0 must both survive, since the next run needs the pair to restore
    // the image.
    simdev::write_delta_package(root, "V1", {{"cpuap", simdev::random_bytes(500, 25), 60000, 0}});
    EXPECT_EQ(qel_dua_update(kCpuapList, 0), -1);
    EXPECT_TRUE(logged("image cpuap update error, mode is 0\n"));
    simdev::stored_record rec = simdev::read_backup_record(root);
    EXPECT_EQ(rec.name, "cpuap");
    EXPECT_EQ(rec.status, 0);
    EXPECT_EQ(rec.size, 60000);
    EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), old_cpuap);
    EXPECT_EQ(simdev::read_bytes(at(kCpuapBackup)), old_cpuap);
}

TEST_F(DriverTest, InterruptedPartitionIsRestoredFromItsBackupAndRedone)
{
    simdev::write_delta_package(root, "V1", {cpuap_entry()});
    set_record("cpuap", 0, 60000);
    simdev::write_bytes(at(kCpuapBackup), old_cpuap);
    // The live image is cut down to its first 1000 bytes, as if the write had been interrupted.
    // The patch needs all 60000 old bytes, so new_cpuap can only come out if the copy was put back
    // first.
    simdev::write_bytes(at(kCpuapLive), bytes(old_cpuap.begin(), old_cpuap.begin() + 1000));

    EXPECT_EQ(qel_dua_update(kCpuapList, 0), 0);
    EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), new_cpuap);
    EXPECT_FALSE(simdev::exists(at(kCpuapBackup)));
    simdev::stored_record rec = simdev::read_backup_record(root);
    EXPECT_EQ(rec.name, "cpuap");
    EXPECT_EQ(rec.status, 1);
}

TEST_F(DriverTest, FinishedOrUnbackedRecordLeadsToAFreshBackup)
{
    // With either status the copy on the device must not be used for a restore. Each round puts
    // the old image and the record back because the round before has changed them.
    for (int32_t status : {1, 255}) {
        SCOPED_TRACE(status);
        qel_dua_clear_updated_status();  // as the flow does after the earlier round
        simdev::write_bytes(at(kCpuapLive), old_cpuap);
        simdev::write_delta_package(root, "V1", {cpuap_entry()});
        set_record("cpuap", status, 60000);
        // A stale copy that a restore would put back.
        simdev::write_bytes(at(kCpuapBackup), simdev::random_bytes(60000, 26));
        EXPECT_EQ(qel_dua_update(kCpuapList, 0), 0);
        EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), new_cpuap);
    }
}

TEST_F(DriverTest, InterruptionAfterTheNewImageWasInPlaceIsNotRedone)
{
    // The image delta removes the backup copy only after the new image is in place; a cut
    // between that and the partition's bit leaves the record at status 0 without its copy.
    simdev::write_delta_package(root, "V1", {cpuap_entry()});
    // The same record as in the interrupted case, but no copy beside it. That absence is the sign
    // that the new image is complete; patching it again would start from the wrong bytes.
    set_record("cpuap", 0, 60000);
    simdev::write_bytes(at(kCpuapLive), new_cpuap);

    EXPECT_EQ(qel_dua_update(kCpuapList, 0), 0);
    EXPECT_EQ(simdev::read_bytes(at(kCpuapLive)), new_cpuap);
    EXPECT_FALSE(logged("start update cpuap"));
    EXPECT_EQ(simdev::read_backup_record(root).status, 1);
}

TEST_F(DriverTest, BackupThatCannotBeMadeStopsBeforeTheApplier)
{
    simdev::write_delta_package(root, "V1", {cpuap_entry()});
    // A finished record of another partition. It has to be there unchanged afterwards, which
    // proves that the driver writes its own record only once the copy has been made.
    set_record("rootfs", 1, 5);
    std::filesystem::remove(at(kCpuapLive));
    EXPECT_EQ(qel_dua_update(kCpuapList, 0), -1);
    EXPECT_FALSE(logged("start update cpuap"));
    EXPECT_TRUE(
        logged("back up /mnt/imagefs/ap_cpuap.bin to /cache/dwo_fota/ap_cpuap_back.bin "
               "failed, cpuap is left as it is\n"));
    EXPECT_EQ(simdev::read_backup_record(root).name, "rootfs");
    EXPECT_FALSE(simdev::exists(at(kCpuapLive)));
}

TEST_F(DriverTest, BootLoaderMirrorIsMadeCurrentBeforeTheUpdate)
{
    constexpr update_entry list[] = {{"uboot", "uboot.mld", 1}, {nullptr, nullptr, 0}};
    // Three generations are needed to see the order of the steps. The mirror starts one behind; it
    // must end with what uboot held before the update, while uboot itself moves on to the next
    // one.
    bytes older = simdev::random_bytes(90000, 27);
    bytes current = simdev::next_version(older, 28);
    bytes next = simdev::next_version(current, 29);
    std::vector<int> mtd = simdev::add_partitions(
        root,
        {{"uboot", kUbootSize, 0x20000, current}, {"uboot-mirr", kUbootSize, 0x20000, older}});
    // The patch is made against the partition as read back, all 0x40000 bytes with the filler
    // behind the image, and not against the shorter image.
    bytes current_part = simdev::read_partition(root, mtd[0]);
    simdev::write_delta_package(root, "V1",
                                {{"uboot", simdev::bsdiff_bytes(current_part, next), 0, 0}});

    EXPECT_EQ(qel_dua_update(list, 0), 0);
    bytes want = next;
    // The new image is shorter than the partition. The rest must read as 0xFF, the state of erased
    // flash.
    want.resize(kUbootSize, 0xFF);
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), want);
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), current_part);
    simdev::stored_record rec = simdev::read_backup_record(root);
    EXPECT_EQ(rec.name, "uboot");
    EXPECT_EQ(rec.size, static_cast<int32_t>(kUbootSize));
    EXPECT_EQ(rec.status, 1);
}

// After a cut in the boot loader update the partition is restored from its mirror; a restore that
// fails (no mirror partition here) stops the entry instead of patching a broken partition, and a
// backup record that cannot be written stops it before anything is changed.
TEST_F(DriverTest, FailedRestoreOrRecordStopsTheEntry)
{
    constexpr update_entry list[] = {{"uboot", "uboot.mld", 1}, {nullptr, nullptr, 0}};
    int mtd = simdev::add_partitions(root, {{"uboot", kUbootSize, 0x20000, bytes(100, 1)}})[0];
    bytes before = simdev::read_partition(root, mtd);
    simdev::write_delta_package(root, "V1", {{"uboot", bytes(200, 2), 0, 0}});
    set_record("uboot", 0, static_cast<int32_t>(kUbootSize));
    EXPECT_EQ(qel_dua_update(list, 0), -1);
    EXPECT_TRUE(logged("cannot restore uboot from uboot-mirr, the update of uboot stops here\n"));
    EXPECT_FALSE(logged("start update uboot"));
    EXPECT_EQ(simdev::read_partition(root, mtd), before);

    constexpr update_entry nv_list[] = {{"nvrw", "nvrw.mld", 1}, {nullptr, nullptr, 0}};
    simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), bytes(10, 3));
    simdev::write_delta_package(root, "V1", {whole_image("nvrw", bytes(3000, 4))});
    simdev::remove_tree(at("/cache/dwo_fota/backup_info"));
    simdev::make_dirs(at("/cache/dwo_fota/backup_info/x"));  // cannot be replaced
    // nor set aside: the name it would be moved to is taken by another folder that is not empty
    simdev::make_dirs(at("/cache/dwo_fota/backup_info.untrusted/x"));
    EXPECT_EQ(qel_dua_update(nv_list, 0), -1);
    EXPECT_TRUE(logged("cannot record the backup of nvrw, nvrw is left as it is\n"));
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), bytes(10, 3));
}

TEST_F(DriverTest, QloaderEntryIsRefused)
{
    // The entry is refused and the run fails. Compare the userdata test below, where an entry
    // without an applier is let through and the run succeeds.
    simdev::write_delta_package(root, "V1", {{"qloader", simdev::random_bytes(100, 30), 0, 0}});
    EXPECT_EQ(qel_dua_update(system_update_list, 0), -1);
    EXPECT_TRUE(
        logged("no applier for partition qloader, its entry cannot be written: update "
               "refused\n"));
    EXPECT_TRUE(logged("image qloader update error, mode is 0\n"));
}

TEST_F(DriverTest, EntryWithoutApplierCountsAsDone)
{
    constexpr update_entry list[] = {{"userdata", "userdata.mld", 2}, {nullptr, nullptr, 0}};
    simdev::write_delta_package(root, "V1", {{"userdata", bytes(10, 1), 0, 0}});
    // The size 77 is just a recognisable value. Finding cpuphy and 77 afterwards shows that
    // userdata did not put a record of its own in place of the stored one.
    set_record("cpuphy", 1, 77);
    EXPECT_EQ(qel_dua_update(list, 0), 0);
    EXPECT_TRUE(logged("start update userdata, mode is 0\n"));
    simdev::stored_record rec = simdev::read_backup_record(root);
    EXPECT_EQ(rec.name, "cpuphy");  // written back as read
    EXPECT_EQ(rec.size, 77);
}

// Adds a root partition and a package whose records create /etc/motd with the text "hi". The three
// tests differ in the backup record and the rootfs-info file they start with, and these two decide
// which step the driver takes.
class DriverRootfsTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        simdev::add_partitions(root, {{"rootfs", 0x80000, 0x20000, bytes(10, 3)}});
        simdev::write_delta_package(
            root, "V1",
            {{"rootfs", simdev::records_entry({simdev::add_record("/etc/motd", {'h', 'i'})}), 0,
              1}});
    }
};

TEST_F(DriverRootfsTest, FirstVisitRequestsTheMirrorAndNeverReturns)
{
    // The call ends in a reboot, so GoogleTest runs it in a child process and expects exit code 0.
    // Changes to memory are lost with the child; the checks below rest on what it left on disk.
    EXPECT_EXIT(qel_dua_update(system_update_list, 0), testing::ExitedWithCode(0), "");
    // With neither a record nor this file present, the driver takes the visit as the first one. It
    // leaves the request here and restarts without touching the root file system.
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "backup rootfs\n");
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"syscall385 1", "syscall385 0", "syscall385 2", "reboot"}));
    // No backup exists before the mirror copy, so no record claims one.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/backup_info")));
    EXPECT_FALSE(simdev::exists(at("/etc/motd")));
}

TEST_F(DriverRootfsTest, InterruptionAfterTheRecordsWereAppliedIsNotRedone)
{
    // The file-level delta removed the request file, the cut came before the partition's bit.
    set_record("rootfs", 0, 0x80000);
    // Puts the result of the records in place by hand. The record at status 0 is what sets this
    // case apart from a first visit, as rootfs-info is missing in both; a driver that looked at
    // the file alone would ask for the mirror again.
    simdev::make_dirs(at("/etc"));
    simdev::write_text(at("/etc/motd"), "hi");
    EXPECT_EQ(qel_dua_update(system_update_list, 0), 0);
    EXPECT_TRUE(trace().empty());
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    EXPECT_FALSE(logged("start update rootfs"));
    EXPECT_TRUE(
        logged("/cache/dwo_fota/rootfs-info is gone: rootfs was updated before the "
               "interruption\n"));
    EXPECT_EQ(simdev::read_backup_record(root).status, 1);
}

TEST_F(DriverRootfsTest, VisitAfterTheMirrorWasMadeAppliesTheRecords)
{
    // This text is the answer to the request "backup rootfs". Together with the record at status 0
    // it tells the driver that the mirror exists and the records may now be applied.
    simdev::write_text(at("/cache/dwo_fota/rootfs-info"), "backup success\n");
    set_record("rootfs", 0, 0x80000);
    EXPECT_EQ(qel_dua_update(system_update_list, 0), 0);
    EXPECT_EQ(simdev::read_text(at("/etc/motd")), "hi");
    // The file must be gone once the records are applied. Its absence is how a run after an
    // interruption recognises that the work was already done.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(simdev::read_backup_record(root).status, 1);
}

}  // namespace
