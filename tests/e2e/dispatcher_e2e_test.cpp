// The agent binary: argument handling, command matching and the two flag commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sim_device.h"

namespace {

using simdev::SimDevice;

// Banner, then the mirror request handler finding no request.
constexpr const char *kBanner =
    ">>>>>>>>>>>>>>>dwo_fota_reco start!!<<<<<<<<<<<<<<<<\n"
    "/cache/dwo_fota/rootfs-info not exist!\n";

// Adds nothing to SimDevice. The check that must run without a device root is a plain TEST at the
// end, outside this fixture.
class DispatcherE2E : public SimDevice {};

// Goes through both wrong counts, none and two. The remounts in the trace show that they come
// before the count is checked, while the absent work folder shows that the agent stops there.
TEST_F(DispatcherE2E, WrongArgumentCountIsAnInputError)
{
    // "verify" is a known command, so the second list shows that a valid word does not make up for
    // an extra argument.
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"verify", "x"}}) {
        simdev::run_result r = reco(args);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, std::string(kBanner) + "Input error!\n");
        EXPECT_NE(r.err.find("main : Input error!\n"), std::string::npos) << r.err;
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota")));
        // The whole trace is compared, so any further platform call, or the two remounts in
        // another order, fails here.
        EXPECT_EQ(trace(), (std::vector<std::string>{"remount -o remount, rw /",
                                                     "remount -o remount, rw /mnt/imagefs"}));
        // The trace file grows from run to run. Without this the second round would find four
        // remounts and fail the exact comparison.
        simdev::remove_tree(at("/platform.trace"));
    }
}

// --help and --version are answered at once, before the banner, the remounts and the mirror
// request handler: nothing on the device is read or changed, not even without DWO_FOTA_ROOT.
TEST_F(DispatcherE2E, HelpAndVersionAnswerWithoutRemountOrPause)
{
    // Plants a pending mirror request, so that a request handler run by mistake would have
    // something to act on. The file is compared after every run.
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::write_text(at("/cache/dwo_fota/rootfs-info"), "recovery rootfs\n");
    struct info_case {
        const char *word;
        std::vector<std::string> wanted;  // texts standard output must hold
    };
    // The wanted texts are looked for anywhere in standard output, so a case pins the lines that
    // matter and leaves the rest free to change.
    const info_case cases[] = {
        {"--help",
         {"usage: dwo_fota_reco COMMAND\n", "  verify ", "  clear_update_flag ",
          "  set_update_flag ", "  update_recoveryfs ", "  update_recovery_kernel ",
          "  update_system ", "Exit statuses:\n", "  255 "}},
        {"--version",
         {"dwo_fota_reco 1.1\n", "build: simulated (",
          "signatures: required when the device holds /etc_ro/dwo_fota_pubkey.pem or "
          "/etc_ro/dwo_fota_signature_required\n",
          "boot-flag call: system call 385\n"}},
        // The short forms answer the same; --help also lists the update status codes.
        {"-h", {"usage: dwo_fota_reco COMMAND\n", "  update_system ", "Update status codes:\n",
                "  3    the system update failed\n", "  -1   no status"}},
        {"-V", {"dwo_fota_reco 1.1\n", "build: simulated ("}},
    };
    for (const info_case &c : cases) {
        // Real pauses, so that a pause before the answer would show in the time it takes.
        for (const std::vector<std::string> &env :
             {std::vector<std::string>{"DWO_FOTA_SIM_PAUSE=real"},
              std::vector<std::string>{"DWO_FOTA_ROOT=", "DWO_FOTA_SIM_PAUSE=real"}}) {
            auto start = std::chrono::steady_clock::now();
            // Uses run_program with its own environment, because the second one empties
            // DWO_FOTA_ROOT, the setting with which clear_update_flag is refused in
            // DispatcherHostGuard.
            simdev::run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, c.word}, env);
            auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(r.exit_status, 0) << c.word;
            EXPECT_EQ(r.err, "") << c.word;
            EXPECT_EQ(r.out.find("dwo_fota_reco start"), std::string::npos) << r.out;
            for (const std::string &w : c.wanted) {
                EXPECT_NE(r.out.find(w), std::string::npos) << c.word << " lacks " << w;
            }
            // The bound lies below the one-second pause of an unknown word, which the prefix test
            // below measures as at least 950 ms. One such pause would break it.
            EXPECT_LT(elapsed, std::chrono::milliseconds(900)) << c.word;
            EXPECT_TRUE(trace().empty()) << c.word;
            EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/rootfs-info")), "recovery rootfs\n");
            EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel")));
        }
    }
    // The agent built to require signatures says so.
    simdev::run_result sig = simdev::run_program({DWO_FOTA_RECO_SIGREQ_BIN, "--version"});
    EXPECT_NE(sig.out.find("signatures: required by this build (every package must be signed by "
                           "/etc_ro/dwo_fota_pubkey.pem)\n"),
              std::string::npos)
        << sig.out;
    // Only the exact words: anything else keeps the input error of every unknown word.
    simdev::remove_tree(at("/cache/dwo_fota/rootfs-info"));
    // The first list has a known word but the wrong count. The second shows that these options
    // take no trailing characters, unlike clear_update_flagXYZ further down.
    for (const auto &args : {std::vector<std::string>{"--help", "x"},
                             std::vector<std::string>{"--versions"}}) {
        simdev::run_result r = reco(args);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_NE(r.out.find("Input error!\n"), std::string::npos) << r.out;
    }
}

// --status reports the update status, the progress file and the recovery request as text or as
// one JSON object, and changes nothing: no remount, no lock, no log, no file made or rewritten.
TEST_F(DispatcherE2E, StatusReportsWithoutTouchingTheDevice)
{
    // One device state and what both output forms must say about it. A null pointer or an empty
    // flag leaves the file out, which is a state of its own and not an empty file.
    struct status_case {
        const char *update_status;  // nullptr: no file
        const char *progress;       // nullptr: no file
        // A std::string and not a C string, because the flag contents hold zero bytes that must
        // reach the file.
        std::string flag;           // "": no file
        std::vector<std::string> text;
        std::vector<std::string> json;
    };
    // A flag without a request: 31 bytes of 0xff and a closing zero, 32 in all. The agent must
    // report it as "none" and false.
    std::string cleared(32, '\xff');
    cleared[31] = '\0';
    // The 13 characters of the request word and 19 zero bytes give the same 32 bytes as the
    // cleared flag.
    std::string request = std::string("FOTA-RECOVERY") + std::string(19, '\0');
    // The three cases cover the three answers on the recovery request: false for a cleared flag,
    // true for a request, and null when there is no flag file to read.
    const status_case cases[] = {
        {"3",
         "command=update_system\npartition=cpuap\nstep=apply\nbytes_done=1713\nbytes_total=56789\n",
         cleared,
         {"update status: 3 (the system update failed)\n",
          "progress: command update_system, partition cpuap, step apply, 1713 of 56789 bytes\n",
          "recovery request: none\n"},
         {"\"update_status\": 3,", "\"bytes_done\": 1713,", "\"bytes_total\": 56789}",
          "\"partition\": \"cpuap\"", "\"recovery_request\": false}"}},
        {"4", nullptr, request,
         {"update status: 4 (the recovery file system was updated; the system update comes next)\n",
          "progress: none (no /cache/dwo_fota/progress)\n",
          "recovery request: FOTA-RECOVERY"},
         {"\"update_status\": 4,", "\"progress\": null,", "\"recovery_request\": true}"}},
        {nullptr, nullptr, "",
         {"update status: none (no /cache/dwo_fota/update_status)\n",
          "recovery request: unknown"},
         {"\"update_status\": null,", "\"recovery_request\": null}"}},
    };
    for (const status_case &c : cases) {
        // Starts each case from an empty root. Files left by the case before would otherwise turn
        // the "no file" cases into something else.
        simdev::remove_tree(root);
        simdev::make_dirs(root);
        // The work folder is made only when a file goes into it. The last case therefore runs on a
        // bare root, where a folder created by --status would show in the listing.
        if (c.update_status != nullptr || c.progress != nullptr) {
            simdev::make_dirs(at("/cache/dwo_fota"));
        }
        if (c.update_status != nullptr) {
            simdev::write_text(at("/cache/dwo_fota/update_status"), c.update_status);
        }
        if (c.progress != nullptr) {
            simdev::write_text(at("/cache/dwo_fota/progress"), c.progress);
        }
        if (!c.flag.empty()) {
            simdev::make_dirs(at("/mnt/imagefs"));
            simdev::write_text(at("/mnt/imagefs/fotaflag"), c.flag);
        }
        // Lists path, size and modification time of everything below the root. Folders are
        // included, and their time changes when an entry is made or removed, so even a temporary
        // file that is deleted again leaves a difference.
        const std::string before =
            simdev::run_program({"/usr/bin/find", root, "-printf", "%p %s %T@\n"}).out;
        simdev::run_result t = reco({"--status"});
        // Both forms run between the two listings, so the one comparison at the end covers them
        // together.
        simdev::run_result j = reco({"--status", "--json"});
        EXPECT_EQ(t.exit_status, 0) << t.out << t.err;
        EXPECT_EQ(j.exit_status, 0) << j.out << j.err;
        EXPECT_EQ(t.err + j.err, "");
        for (const std::string &w : c.text) {
            EXPECT_NE(t.out.find(w), std::string::npos) << t.out << " lacks " << w;
        }
        EXPECT_TRUE(j.out.starts_with("{\"schema\": 1, \"command\": \"status\", ")) << j.out;
        // Exactly one newline: the JSON answer is a single line that a script can read as one
        // record.
        EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
        for (const std::string &w : c.json) {
            EXPECT_NE(j.out.find(w), std::string::npos) << j.out << " lacks " << w;
        }
        EXPECT_EQ(simdev::run_program({"/usr/bin/find", root, "-printf", "%p %s %T@\n"}).out,
                  before);
    }
}

// "update_recovery" begins both update_recoveryfs and update_recovery_kernel. It must select
// neither, since a match on a shortened word would start an update nobody named.
TEST_F(DispatcherE2E, AProperPrefixSelectsNothingAndIsAnsweredAfterOneSecond)
{
    auto start = std::chrono::steady_clock::now();
    // Asks for real pauses, because the delay before the answer is itself under test.
    simdev::run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, "update_recovery"},
                                               {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_PAUSE=real"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, std::string(kBanner) + "Input error!\n");
    EXPECT_EQ(r.err, "main : Input error!\n");
    // 50 ms less than the second, as a margin in the measurement. There is no upper bound, so a
    // slow host does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota")));
}

TEST_F(DispatcherE2E, ClearUpdateFlagOnAnEmptyDeviceAndTwiceAppends)
{
    // Removes what the fixture set up, so the command has to create the work folder itself.
    // set_update_flag does not do that, as the next test shows.
    simdev::remove_tree(root);
    simdev::make_dirs(root);  // an empty folder
    simdev::run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "6");
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/updateflag")).size(), 36u);
    // The first line is logged before the log is open, so it reaches standard error.
    EXPECT_EQ(r.err, "main : clear update result start to prepare_work\n");
    std::string first = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    EXPECT_NE(first.find("prepare_work : prepare success!\n"), std::string::npos);

    // Trailing characters after the word still select it.
    r = reco({"clear_update_flagXYZ"});
    EXPECT_EQ(r.exit_status, 0);
    std::string second = simdev::read_text(at("/cache/dwo_fota/log_qel"));
    // rfind with position 0 can match only at the start, so this says that the second log begins
    // with the whole first one: it was appended to, not truncated.
    EXPECT_EQ(second.rfind(first, 0), 0u);
    // Needed beside the prefix check, which a log left unchanged by the second run would also
    // pass.
    EXPECT_GT(second.size(), first.size());
}

// Walks through the states in order: no work folder, a folder without a status file, then each
// recorded status. The missing log is checked before the loop, because the runs that end in 7 open
// it.
TEST_F(DispatcherE2E, SetUpdateFlagFollowsTheRecordedStatus)
{
    // Without a work directory the write of -1 fails, and so does the command.
    simdev::run_result r = reco({"set_update_flag"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota")));

    // No status file: -1 is recorded and no log is opened.
    simdev::make_dirs(at("/cache/dwo_fota"));
    r = reco({"set_update_flag"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "update status:-1, return\n");
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "-1");
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel")));

    // Recorded statuses 2 and -1 end as -1 without any preparation. The others listed, 0, 3, 6 and
    // 7, prepare the work folder and end as 7.
    struct {
        const char *status;
        const char *want;
    } cases[] = {{"2", "-1"}, {"-1", "-1"}, {"0", "7"}, {"3", "7"}, {"6", "7"}, {"7", "7"}};
    for (const auto &c : cases) {
        // Written anew each round, because the command replaces the status with its result.
        simdev::write_text(at("/cache/dwo_fota/update_status"), c.status);
        r = reco({"set_update_flag"});
        EXPECT_EQ(r.exit_status, 0) << c.status;
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), c.want) << c.status;
        // The wanted status also decides whether the prepare message must appear. For "0" it must
        // be on standard error, for "2" it must not.
        bool proceeds = std::string(c.want) == "7";
        EXPECT_EQ(
            r.err.find("main : set update result start to prepare_work\n") != std::string::npos,
            proceeds)
            << r.err;
    }
    // Checked once after the loop, since the log keeps the lines of every run that went on to 7.
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel"))
                  .find("qel_dua_set_update_status end, i_update_status = 7.\n"),
              std::string::npos);
}

// A plain TEST, so no simulated device stands behind it. With an empty DWO_FOTA_ROOT the agent
// must stop before the banner, with a single line that names the variable.
TEST(DispatcherHostGuard, WithoutTheRootVariableNothingIsTouched)
{
    // An empty folder of its own as working directory, so that anything written relative to it
    // would be found by the checks below.
    std::string cwd = simdev::make_temp_dir("dwo_fota_cwd");
    // The shell is there only to change the folder. exec puts the agent in its place, so the exit
    // status and both outputs are the agent's own.
    simdev::run_result r = simdev::run_program(
        {"/bin/sh", "-c",
         std::string("cd '") + cwd + "' && exec " + DWO_FOTA_RECO_BIN + " clear_update_flag"},
        {"DWO_FOTA_ROOT="});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("DWO_FOTA_ROOT"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_FALSE(simdev::exists(cwd + "/cache"));
    EXPECT_FALSE(simdev::exists(cwd + "/platform.trace"));
    simdev::remove_tree(cwd);
}

}  // namespace
