// Power cuts at every state-changing system call of one command (the tracer of tests/powercut
// kills the agent and every process it started before call N), in both models: the page cache
// kept, and unsynced data lost. What each cut leaves must be a state the next start can go on
// from. The whole update is swept by scripts/powercut.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "power_cut.h"
#include "qel_common.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::calls_naming;
using simdev::run_result;

class PowerCutE2E : public simdev::PowerCutDevice {
protected:
    // Cuts update_system, from the kept device, at the calls that the `list` of an uncut run
    // names `name` in and not `but`: every cut leaves the image at `live` whole, old or new.
    void every_cut_leaves_the_image_whole(const std::string &list, const char *name,
                                          const char *but, const char *live, const bytes &old_image,
                                          const bytes &new_image)
    {
        const std::vector<long> cuts = calls_naming(list, name, {but});
        std::filesystem::remove(list);
        ASSERT_FALSE(cuts.empty());
        for_each_cut(
            "update_system", cuts, [&] { restore_device(); },
            [&] {
                const bytes now = simdev::read_bytes(at(live));
                EXPECT_TRUE(now == old_image || now == new_image) << now.size() << " bytes";
            });
    }
    // The device holds `old_image` at `live` and runs DWO_V1.0; the package patches the image to
    // `new_image` as its entry `part`.
    void write_image_update(const char *part, const char *live, const bytes &old_image,
                            const bytes &new_image)
    {
        simdev::write_bytes(at(live), old_image);
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
        simdev::write_delta_package(root, "DWO_V1.0",
                                    {{part, simdev::bsdiff_bytes(old_image, new_image),
                                      static_cast<int32_t>(old_image.size()), 0}});
    }
    // A /cache of `capacity` bytes: the simulated device counts its room from what it holds at
    // every call, as a kernel does (the "size" line); the plain line after it gives the room it
    // leaves now, as the next run's start finds it, to an agent that reads plain lines only.
    void set_cache_room(int64_t capacity) const
    {
        simdev::write_text(at("/proc/fs_room"),
                           "/cache " + std::to_string(capacity) + " size\n/cache " +
                               std::to_string(capacity - cache_bytes()) + "\n");
    }
    // The bytes /cache holds, the logs and state-file temporaries aside: each update command
    // truncates its log and removes those temporaries before it counts the room, and the
    // simulated room stays what it is through a run.
    int64_t cache_bytes() const
    {
        int64_t used = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(at("/cache"))) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && !e.is_symlink() && name != "log_qel" &&
                name != "log_qel_reco" && !name.ends_with(".dwo-tmp")) {
                used += static_cast<int64_t>(e.file_size());
            }
        }
        return used;
    }
    // The smallest /cache, from `at_least` up in blocks, on which an uncut `command` on the
    // kept device ends with status 2; the device is then the kept one again.
    int64_t smallest_cache(const std::string &command, int64_t at_least)
    {
        for (int64_t capacity = at_least;; capacity += 4096) {
            restore_device();
            set_cache_room(capacity);
            run_result r = run(command);
            if (status() == "2" || capacity > at_least + (int64_t{1} << 20)) {
                EXPECT_EQ(status(), "2") << r.out;
                restore_device();
                return capacity;
            }
        }
    }
    // What the work folder holds besides the package, the state files and the logs.
    std::vector<std::string> work_leftovers() const
    {
        static const char *const kKept[] = {"delta.package", "update_status", "backup_info",
                                            "updateflag",    "log_qel",       "log_qel_reco",
                                            "fota_flag",     "progress",      ".lock",
                                            "finished_entries"};
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(at("/cache/dwo_fota"))) {
            const std::string name = e.path().filename().string();
            if (std::find(std::begin(kKept), std::end(kKept), name) == std::end(kKept)) {
                left.push_back(name);
            }
        }
        for (const auto &e : std::filesystem::directory_iterator(at("/mnt/imagefs"))) {
            if (e.path().filename().string().ends_with(".dwo-tmp")) {
                left.push_back(e.path().filename().string());
            }
        }
        return left;
    }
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
    for_each_cut(
        "set_update_flag", simdev::every_call(calls),
        [&] { simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0"); },
        [&] {
            std::string left = status();
            EXPECT_TRUE(left == "0" || left == "7") << "\"" << left << "\"";
            run_result again = reco({"set_update_flag"});
            EXPECT_EQ(again.exit_status, 0) << again.out;
            EXPECT_EQ(status(), "7");
        },
        true);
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
    keep_device();
    const long calls = count_calls("update_system");
    ASSERT_GT(calls, 5);
    for_each_cut(
        "update_system", simdev::every_call(calls), [&] { restore_device(); },
        [&] {
            if (simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE))) {
                EXPECT_EQ(simdev::read_text(at(QEL_DUA_ROOTFS_INFO_FILE)), "backup rootfs\n");
            }
            run_result next = reco({"clear_update_flag"});
            EXPECT_EQ(next.exit_status, 0) << next.out;
            EXPECT_EQ(status(), "6");
            EXPECT_EQ(next.out.find("Read file /cache/dwo_fota/rootfs-info error"),
                      std::string::npos);
        },
        true);
}

// A cut anywhere in the image delta's update of cpuap leaves the live image whole, old or new:
// the new image is written beside it and renamed over it (it was written over the live file,
// which a cut left partial until a later run restored it from the backup copy).
TEST_F(PowerCutE2E, ImageDeltaNeverLeavesAPartialLiveImage)
{
    const char *live = "/mnt/imagefs/ap_cpuap.bin";
    const bytes old_image = simdev::random_bytes(300000, 11);
    const bytes new_image = simdev::next_version(old_image, 12);
    write_image_update("cpuap", live, old_image, new_image);
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    keep_device();
    const std::string list = root + ".calls";
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    // The calls that touch the live image's name.
    every_cut_leaves_the_image_whole(list, "ap_cpuap.bin", "ap_cpuap_back.bin", live, old_image,
                                     new_image);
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
    write_image_update("recovery-kernel", live, old_image, new_image);
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    const std::string list = root + ".calls";
    keep_device();
    // The first run, cut when the new image is about to be written beside the live one: the
    // backup copy is whole and the record says the update of recovery-kernel was under way.
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    const std::vector<long> first = calls_naming(list, "ap_recovery.bin.dwo-tmp");
    ASSERT_FALSE(first.empty());
    restore_device();
    ASSERT_EQ(traced("update_system", first.front()).exit_status, 137);
    ASSERT_EQ(simdev::read_bytes(at(live)), old_image);
    ASSERT_TRUE(simdev::exists(at("/cache/dwo_fota/ap_recovery_back.bin")));
    keep_device();
    // The resumed run puts the backup back first ("Maybe upgrade ... needs to recovery it").
    run_result resumed = traced("update_system", 0, list);
    ASSERT_NE(resumed.exit_status, 137);
    ASSERT_NE(resumed.out.find("Maybe upgrade recovery-kernel failed"), std::string::npos)
        << resumed.out;
    EXPECT_EQ(simdev::read_bytes(at(live)), new_image);
    every_cut_leaves_the_image_whole(list, "ap_recovery.bin", "ap_recovery_back", live, old_image,
                                     new_image);
}

// On a /cache just large enough for the update, a cut while the backup copy of cpuphy is made
// leaves a partial copy: the resumed run counts it as room it reuses (it replaces it), so it
// never refuses the update the cut run began (it counted the copy as used, found "not enough
// room on /cache" for cpuap, recorded status 3 and moved the package aside after the cut run
// had written nothing of cpuap yet). Every end leaves the work folder clean.
TEST_F(PowerCutE2E, AResumedRunOnATightCacheNeverRefusesTheUpdate)
{
    no_pauses = true;
    const bytes old_phy = simdev::random_bytes(100000, 31);
    const bytes new_phy = simdev::next_version(old_phy, 32);
    const bytes old_ap = simdev::random_bytes(300000, 33);
    const bytes new_ap = simdev::next_version(old_ap, 34);
    simdev::write_bytes(at("/mnt/imagefs/evb_cpuphy.bin"), old_phy);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_ap);
    simdev::request_recovery(root);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    const bytes patch_phy = simdev::bsdiff_bytes(old_phy, new_phy);
    const bytes patch_ap = simdev::bsdiff_bytes(old_ap, new_ap);
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuphy", patch_phy, static_cast<int32_t>(old_phy.size()), 0},
                                 {"cpuap", patch_ap, static_cast<int32_t>(old_ap.size()), 0}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    keep_device();
    // At least what it holds, and the backup copy, patch and new image of cpuap at once.
    const int64_t capacity = smallest_cache(
        "update_system",
        cache_bytes() + static_cast<int64_t>(old_ap.size() + patch_ap.size() + new_ap.size()));
    const std::string list = root + ".calls";
    set_cache_room(capacity);
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    ASSERT_EQ(status(), "2");
    const std::vector<long> cuts = calls_naming(list, "evb_cpuphy_back.bin");
    std::filesystem::remove(list);
    ASSERT_FALSE(cuts.empty());
    const auto reset = [&] {
        restore_device();
        set_cache_room(capacity);
    };
    for_each_cut("update_system", cuts, reset, [&] {
        run_result next;
        for (int runs = 0;
             runs < 4 && status() != "2" && !simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED));
             ++runs) {
            set_cache_room(capacity);
            next = run("update_system");
        }
        EXPECT_EQ(status(), "2") << next.out;
        EXPECT_EQ(next.out.find("not enough room"), std::string::npos) << next.out;
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/evb_cpuphy.bin")), new_phy);
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), new_ap);
        EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
    });
}

// A run cut after its log grew (cpuap backed up and recorded), then resumed on a /cache with room
// for exactly the files the resumed run holds at its peak (the state files, the package, cpuap's
// backup copy, patch and new image) and the first block of its log: the run never refuses a
// begun update, and its log may not take the blocks its patch needs. It ended with "newsize N
// larger than the destination", status 3 and the package moved to .systemFailed; now the log
// stops, saying so, and the update ends new.
TEST_F(PowerCutE2E, AResumedRunNeverFailsForItsOwnLog)
{
    const bytes old_ap = simdev::random_bytes(300000, 51);
    const bytes new_ap = simdev::next_version(old_ap, 52);
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_ap);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    const bytes patch_ap = simdev::bsdiff_bytes(old_ap, new_ap);
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuap", patch_ap, static_cast<int32_t>(old_ap.size()), 0}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    run_result cut = simdev::run_program({DWO_FOTA_RECO_BIN, "update_system"},
                                         {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_CUT=record:cpuap"});
    ASSERT_EQ(cut.exit_status, 137) << cut.out;
    ASSERT_TRUE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
    auto blocks = [](int64_t n) { return (n + 4095) / 4096 * 4096; };
    int64_t held = 0;  // what /cache keeps through the resumed run, in whole blocks
    for (const auto &e : std::filesystem::directory_iterator(at("/cache/dwo_fota"))) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name != "log_qel" && name != "ap_cpuap_back.bin") {
            held += blocks(static_cast<int64_t>(e.file_size()));
        }
    }
    const int64_t peak = blocks(static_cast<int64_t>(old_ap.size())) +
                         blocks(static_cast<int64_t>(patch_ap.size())) +
                         blocks(static_cast<int64_t>(new_ap.size()));
    simdev::write_text(at("/proc/fs_room"),
                       "/cache " + std::to_string(held + peak + 4096) + " size\n");
    run_result next = run("update_system");
    EXPECT_EQ(status(), "2") << next.out;
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED))) << next.out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), new_ap);
    EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
    const std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(log.find("QEL_LOG : log stopped: /cache keeps its room for the update\n"),
              std::string::npos)
        << log;
    EXPECT_LE(log.size(), 4096u);
}

// update_recovery_kernel on a /cache just large enough, cut at every state-changing call: the
// next run ends with the new recovery kernel and status 2 (it counted a state temporary or a
// partial new image as used room, asked for room for a kernel already new, and refused the
// update with status 5), and nothing is left of the work files (a cut after the new image was
// renamed in left the new image and the patch for good, a cut in a state file's replacement
// its temporary).
TEST_F(PowerCutE2E, EveryCutOfTheRecoveryKernelUpdateEndsNewAndClean)
{
    no_pauses = true;
    const bytes old_image = simdev::random_bytes(200000, 41);
    const bytes new_image = simdev::next_version(old_image, 42);
    simdev::write_bytes(at("/mnt/imagefs/ap_recovery.bin"), old_image);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    const bytes patch = simdev::bsdiff_bytes(old_image, new_image);
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"recovery-kernel", patch,
                                  static_cast<int32_t>(old_image.size()), 0}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    keep_device();
    const int64_t capacity = smallest_cache(
        "update_recovery_kernel",
        cache_bytes() + static_cast<int64_t>(old_image.size() + patch.size() + new_image.size()));
    set_cache_room(capacity);
    const long calls = count_calls("update_recovery_kernel");
    ASSERT_GT(calls, 10);
    const auto reset = [&] {
        restore_device();
        set_cache_room(capacity);
    };
    for_each_cut("update_recovery_kernel", simdev::every_call(calls), reset, [&] {
        set_cache_room(capacity);
        run_result next = run("update_recovery_kernel");
        EXPECT_EQ(next.exit_status, 0) << next.out;
        EXPECT_EQ(status(), "2") << next.out;
        EXPECT_FALSE(simdev::exists(at(QEL_DUA_DELTA_RECO_FAILED)));
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_recovery.bin")), new_image);
        EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
    });
}

// A tight /mnt/imagefs, where the new recovery kernel fits only in place of the old one, while
// the recovery system (which boots it) is selected: verify refuses the package naming the image
// and the room it needs, and an update_system run anyway writes nothing of it, so that no cut
// can leave a recovery kernel that is neither old nor new for the next boot (it was written in
// place from its backup in /cache, which only an agent booted by that kernel could put back).
TEST_F(PowerCutE2E, TheRecoveryKernelIsNeverWrittenInPlaceWhileTheRecoverySystemIsSelected)
{
    no_pauses = true;
    const char *live = "/mnt/imagefs/ap_recovery.bin";
    const bytes old_image = simdev::random_bytes(200000, 51);
    const bytes new_image = simdev::next_version(old_image, 52);
    ASSERT_GT(new_image.size(), old_image.size());
    const int64_t growth = static_cast<int64_t>(new_image.size() - old_image.size());
    write_image_update("recovery-kernel", live, old_image, new_image);
    simdev::request_recovery(root);
    // Room for the growth, not for a second copy.
    simdev::write_text(at("/proc/fs_room"), "/mnt/imagefs " + std::to_string(growth + 1000) + "\n");
    run_result v = reco({"verify"});
    EXPECT_NE(v.out.find("/mnt/imagefs/ap_recovery.bin: the next boot may start this image, and "
                         "/mnt/imagefs has room for it only in place: it needs " +
                         std::to_string(new_image.size()) + " bytes beside the live image"),
              std::string::npos)
        << v.out;
    EXPECT_EQ(status(), "1");
    // The same package run as if verify had passed.
    ASSERT_NO_FATAL_FAILURE(take_refused_package());
    const std::string list = root + ".calls";
    keep_device();
    ASSERT_NE(traced("update_system", 0, list).exit_status, 137);
    EXPECT_EQ(simdev::read_bytes(at(live)), old_image);
    std::vector<long> cuts = calls_naming(list, "ap_recovery.bin", {"ap_recovery_back"});
    std::filesystem::remove(list);
    for_each_cut(
        "update_system", cuts, [&] { restore_device(); },
        [&] { EXPECT_EQ(simdev::read_bytes(at(live)), old_image); });
}

}  // namespace
