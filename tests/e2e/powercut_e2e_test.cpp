// Power cuts at every state-changing system call of one command (the tracer of tests/powercut
// kills the agent and every process it started before call N), in both models: the page cache
// kept, and unsynced data lost. What each cut leaves must be a state the next start can go on
// from. The whole update is swept by scripts/powercut.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel_common.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::run_result;

// Copies the device folder `from` over `to` (which goes first).
void copy_device(const std::string &from, const std::string &to)
{
    std::filesystem::remove_all(to);
    std::filesystem::copy(
        from, to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// The call numbers of a calls list (one call a line, its number first) whose line names
// `name` and none of the names in `but`, each with the call after it.
std::vector<long> calls_naming(const std::string &list, const std::string &name,
                               const std::vector<std::string> &but = {})
{
    std::vector<long> cuts;
    std::string calls = simdev::read_text(list);
    size_t pos = 0;
    while (pos < calls.size()) {
        size_t end = calls.find('\n', pos);
        std::string line = calls.substr(pos, end - pos);
        pos = end == std::string::npos ? calls.size() : end + 1;
        bool skip = line.find(name) == std::string::npos;
        for (const std::string &b : but) {
            skip = skip || line.find(b) != std::string::npos;
        }
        if (!skip) {
            cuts.push_back(std::stol(line));
            cuts.push_back(std::stol(line) + 1);
        }
    }
    return cuts;
}

class PowerCutE2E : public simdev::SimDevice {
protected:
    // The tracer's record of unsynced writes lies beside the device folder: removed with it.
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove(unsynced(), ec);
        SimDevice::TearDown();
    }
    // Runs the agent under the tracer; with cut > 0 the power goes at that call.
    run_result traced(const std::string &command, long cut, const std::string &calls = "")
    {
        std::vector<std::string> argv = {DWO_POWERCUT_CUTTER, "-r", root, "-u", unsynced()};
        if (cut > 0) {
            argv.insert(argv.end(), {"-n", std::to_string(cut)});
        }
        if (!calls.empty()) {
            argv.insert(argv.end(), {"-l", calls});
        }
        argv.insert(argv.end(), {"--", DWO_FOTA_RECO_BIN, command});
        return simdev::run_program(argv, {"DWO_FOTA_ROOT=" + root});
    }
    long count_calls(const std::string &command)
    {
        std::string calls = root + ".calls";
        EXPECT_EQ(traced(command, 0, calls).exit_status != 137, true);
        std::string text = simdev::read_text(calls);
        std::filesystem::remove(calls);
        return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string unsynced() const { return root + ".unsynced"; }
    // The model that loses unsynced data: files created or truncated since their last fsync
    // become empty, files written since then go back to their synced size.
    void lose_unsynced()
    {
        std::string text = simdev::read_text(unsynced());
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            size_t t1 = line.find('\t');
            size_t t2 = line.find('\t', t1 + 1);
            std::string path = line.substr(t2 + 1);
            if (!std::filesystem::is_regular_file(path)) {
                continue;
            }
            uintmax_t size = line[0] == '1' ? 0 : std::stoull(line.substr(t1 + 1, t2 - t1 - 1));
            size = std::min(size, std::filesystem::file_size(path));
            std::filesystem::resize_file(path, size);
        }
    }
    std::string status() const { return simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)); }
};

// A cut inside a status write leaves the old status or the new one, never an empty file: the
// retried set_update_flag then records 7 (an empty file would read as -1, and the retry would
// record -1, losing the update request).
TEST_F(PowerCutE2E, StatusWriteLeavesTheOldOrTheNewStatus)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
    ASSERT_EQ(reco({"set_update_flag"}).exit_status, 0);  // the log and flag file now exist
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
    const long calls = count_calls("set_update_flag");
    ASSERT_GT(calls, 5);
    for (bool lose : {false, true}) {
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::to_string(n) + (lose ? " lost" : " kill"));
            simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
            ASSERT_EQ(traced("set_update_flag", n).exit_status, 137);
            if (lose) {
                lose_unsynced();
            }
            std::string left = status();
            EXPECT_TRUE(left == "0" || left == "7") << "\"" << left << "\"";
            run_result again = reco({"set_update_flag"});
            EXPECT_EQ(again.exit_status, 0) << again.out;
            EXPECT_EQ(status(), "7");
        }
    }
}

// A cut while the first update_system run asks for the mirror never leaves an empty request
// file, and the next start goes on (an empty one stopped every later start with exit status 1
// before the command ran; clear_update_flag stands for any command here).
TEST_F(PowerCutE2E, MirrorRequestIsNeverLeftEmpty)
{
    simdev::add_partitions(root, {{"rootfs", 0x100000, 0x20000, simdev::random_bytes(5000, 1)},
                                  {"rootfs-mirror", 0x100000, 0x20000, {}}});
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    std::vector<dwo_file_record> records = {simdev::add_record("/etc/other", bytes(10, 'b'))};
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    const std::string before = root + ".before";
    copy_device(root, before);
    const long calls = count_calls("update_system");
    ASSERT_GT(calls, 5);
    for (bool lose : {false, true}) {
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::to_string(n) + (lose ? " lost" : " kill"));
            copy_device(before, root);
            ASSERT_EQ(traced("update_system", n).exit_status, 137);
            if (lose) {
                lose_unsynced();
            }
            if (simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE))) {
                EXPECT_EQ(simdev::read_text(at(QEL_DUA_ROOTFS_INFO_FILE)), "backup rootfs\n");
            }
            run_result next = reco({"clear_update_flag"});
            EXPECT_EQ(next.exit_status, 0) << next.out;
            EXPECT_EQ(status(), "6");
            EXPECT_EQ(next.out.find("Read file /cache/dwo_fota/rootfs-info error"),
                      std::string::npos);
        }
    }
    std::filesystem::remove_all(before);
}

// A cut anywhere in the image delta's update of cpuap leaves the live image whole, old or new:
// the new image is written beside it and renamed over it (it was written over the live file,
// which a cut left partial until a later run restored it from the backup copy).
TEST_F(PowerCutE2E, ImageDeltaNeverLeavesAPartialLiveImage)
{
    const char *live = "/mnt/imagefs/ap_cpuap.bin";
    const bytes old_image = simdev::random_bytes(300000, 11);
    const bytes new_image = simdev::next_version(old_image, 12);
    simdev::write_bytes(at(live), old_image);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuap", simdev::bsdiff_bytes(old_image, new_image),
                                  static_cast<int32_t>(old_image.size()), 0}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    const std::string before = root + ".before";
    copy_device(root, before);
    const std::string list = root + ".calls";
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    // The calls that touch the live image's name.
    const std::vector<long> cuts = calls_naming(list, "ap_cpuap.bin", {"ap_cpuap_back.bin"});
    std::filesystem::remove(list);
    ASSERT_FALSE(cuts.empty());
    for (bool lose : {false, true}) {
        for (long n : cuts) {
            SCOPED_TRACE(std::to_string(n) + (lose ? " lost" : " kill"));
            copy_device(before, root);
            if (traced("update_system", n).exit_status != 137) {
                continue;
            }
            if (lose) {
                lose_unsynced();
            }
            const bytes now = simdev::read_bytes(at(live));
            EXPECT_TRUE(now == old_image || now == new_image) << now.size() << " bytes";
        }
    }
    std::filesystem::remove_all(before);
}

// The run after a cut in the image delta of the recovery kernel, for a package without a
// manifest (nothing tells the live image from the backup but the backup record): a second cut
// anywhere in it leaves ap_recovery.bin whole, old or new. Its backup copy is put back beside
// the live image and renamed over it; the copy over the live file in place left it partial (or
// empty) while the recovery system, which boots this kernel, was selected.
TEST_F(PowerCutE2E, RestoreOfABackupCopyNeverLeavesAPartialLiveImage)
{
    const char *live = "/mnt/imagefs/ap_recovery.bin";
    const bytes old_image = simdev::random_bytes(200000, 21);
    const bytes new_image = simdev::next_version(old_image, 22);
    simdev::write_bytes(at(live), old_image);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"recovery-kernel", simdev::bsdiff_bytes(old_image, new_image),
                                  static_cast<int32_t>(old_image.size()), 0}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    const std::string before = root + ".before";
    const std::string list = root + ".calls";
    copy_device(root, before);
    // The first run, cut when the new image is about to be written beside the live one: the
    // backup copy is whole and the record says the update of recovery-kernel was under way.
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    const std::vector<long> first = calls_naming(list, "ap_recovery.bin.dwo-tmp");
    ASSERT_FALSE(first.empty());
    copy_device(before, root);
    ASSERT_EQ(traced("update_system", first.front()).exit_status, 137);
    ASSERT_EQ(simdev::read_bytes(at(live)), old_image);
    ASSERT_TRUE(simdev::exists(at("/cache/dwo_fota/ap_recovery_back.bin")));
    copy_device(root, before);
    // The resumed run puts the backup back first ("Maybe upgrade ... needs to recovery it").
    run_result resumed = traced("update_system", 0, list);
    ASSERT_NE(resumed.exit_status, 137);
    ASSERT_NE(resumed.out.find("Maybe upgrade recovery-kernel failed"), std::string::npos)
        << resumed.out;
    EXPECT_EQ(simdev::read_bytes(at(live)), new_image);
    const std::vector<long> cuts = calls_naming(list, "ap_recovery.bin", {"ap_recovery_back"});
    std::filesystem::remove(list);
    ASSERT_FALSE(cuts.empty());
    for (bool lose : {false, true}) {
        for (long n : cuts) {
            SCOPED_TRACE(std::to_string(n) + (lose ? " lost" : " kill"));
            copy_device(before, root);
            if (traced("update_system", n).exit_status != 137) {
                continue;
            }
            if (lose) {
                lose_unsynced();
            }
            const bytes now = simdev::read_bytes(at(live));
            EXPECT_TRUE(now == old_image || now == new_image) << now.size() << " bytes";
        }
    }
    std::filesystem::remove_all(before);
}

}  // namespace
