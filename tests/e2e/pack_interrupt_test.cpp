// An interrupted dwo_fota_pack leaves no temporary file beside its output and does not touch the
// output itself. Each command is held while its temporary file exists: create, diff and sign read
// a named pipe that nobody writes, so they wait in open() until the test interrupts them; delta
// patches an 8 MiB image on one thread, seconds of work after its temporary file appears.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "release_dir.h"
#include "sim_device.h"

namespace {

using simdev::text_item;

// Starts the program; its standard output and error go to /dev/null; `tmpdir`, when given, is
// its TMPDIR.
pid_t start(const std::vector<std::string> &argv, const std::string &tmpdir = "")
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!tmpdir.empty()) {
            setenv("TMPDIR", tmpdir.c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        if (FILE *null = freopen("/dev/null", "w", stdout)) {
            (void)null;
        }
        if (FILE *null = freopen("/dev/null", "w", stderr)) {
            (void)null;
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Names in the folder that start with `prefix` and hold ".tmp".
std::vector<std::string> temps(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &p : simdev::tree_paths(dir)) {
        if (p.rfind(prefix, 0) == 0 && p.find(".tmp") != std::string::npos) {
            out.push_back(p);
        }
    }
    return out;
}

TEST(PackInterrupt, NoTemporaryFileIsLeftAndTheOutputIsKept)
{
    const std::string dir = simdev::make_temp_dir("dwo_pack_interrupt");
    const std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const simdev::bytes image = simdev::random_bytes(8 << 20, 22);
    simdev::bytes image2 = image;
    image2[1000] ^= 1;
    simdev::write_tree(dir + "/old", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
                                      simdev::file_item("imagefs/ap_cpuap.bin", image)});
    simdev::write_tree(dir + "/new", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R2\n"),
                                      simdev::file_item("imagefs/ap_cpuap.bin", image2)});
    const std::string key = dir + "/maker";
    ASSERT_EQ(simdev::run_program({DWO_FOTA_PACK_BIN, "keygen", "-o", key}).exit_status, 0);
    const std::string signed_pipe = dir + "/signed.package";
    ASSERT_EQ(mkfifo(signed_pipe.c_str(), 0600), 0);

    struct interrupted_run {
        const char *command;
        std::string output;  // holds "before" when the command starts (sign: the pipe itself)
        std::vector<std::string> argv;
    };
    const std::string pack = DWO_FOTA_PACK_BIN;
    const interrupted_run runs[] = {
        {"delta",
         dir + "/delta.package",
         {pack, "delta", "--old", dir + "/old", "--new", dir + "/new", "-o", dir + "/delta.package",
          "--quiet", "--jobs", "1"}},
        {"create",
         dir + "/create.package",
         {pack, "create", "--version", "R1", "-o", dir + "/create.package", "cpuap=" + pipe}},
        {"diff",
         dir + "/diff.patch",
         {pack, "diff", pipe, dir + "/old/rootfs/etc_ro/dwo_version", dir + "/diff.patch",
          "--quiet"}},
        {"sign", signed_pipe, {pack, "sign", signed_pipe, key + ".key"}},
    };
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const interrupted_run &r : runs) {
            SCOPED_TRACE(std::string(r.command) + " interrupted by signal " + std::to_string(sig));
            const bool output_is_pipe = r.output == signed_pipe;
            if (!output_is_pipe) {
                simdev::write_text(r.output, "before");
            }
            const std::string name = r.output.substr(dir.size() + 1);
            const pid_t pid = start(r.argv);
            ASSERT_GT(pid, 0);
            // The temporary file appears before the command reaches the pipe.
            bool seen = false;
            for (int i = 0; i < 1000 && !seen; ++i) {
                seen = !temps(dir, name).empty();
                if (!seen) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            int status = 0;
            if (!seen) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "no temporary file beside " << r.output << " appeared";
            }
            // The command waits in open() of the pipe (or patches) from here on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(kill(pid, sig), 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
                << "the interrupt must end the command as the signal does (status " << status
                << ")";
            EXPECT_EQ(temps(dir, name), std::vector<std::string>{});
            if (!output_is_pipe) {
                EXPECT_EQ(simdev::read_text(r.output), "before");
            } else {
                struct stat st;
                ASSERT_EQ(lstat(r.output.c_str(), &st), 0);
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            }
        }
    }
    simdev::remove_tree(dir);
}

// An interrupted rehearsal removes its simulated devices (each a whole device tree) and ends the
// agent it runs; with --cut all, the trials running side by side in their own processes too.
// The agent is a script that notes its process id and then waits: the rehearsal is held there
// until the test interrupts it (for --cut all the rehearsal without a cut runs the real agent,
// and only the trials wait).
TEST(PackInterrupt, RehearsalsLeaveNoSimulatedDevice)
{
    const std::string dir = simdev::make_temp_dir("dwo_pack_interrupt");
    const std::string tmp = dir + "/tmp";
    simdev::make_dirs(tmp);
    simdev::write_tree(dir + "/old", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
                                      text_item("imagefs/ap_cpuap.bin", "old image\n")});
    simdev::write_tree(dir + "/new", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R2\n"),
                                      text_item("imagefs/ap_cpuap.bin", "new image\n")});
    const std::string pkg = dir + "/delta.package";
    ASSERT_EQ(simdev::run_program({DWO_FOTA_PACK_BIN, "delta", "--old", dir + "/old", "--new",
                                   dir + "/new", "-o", pkg, "--quiet"})
                  .exit_status,
              0);
    const std::string mark = dir + "/agent-started";
    const std::string agent = dir + "/agent.sh";
    simdev::write_text(agent,
                       "#!/bin/sh\n"
                       "case \"$DWO_FOTA_SIM_CUT\" in \"#0\") exec " DWO_FOTA_RECO_BIN
                       " \"$@\" ;; esac\n"
                       "echo $$ >> " +
                           mark +
                           "\n"
                           "exec sleep 120\n");
    ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
    const std::string pack = DWO_FOTA_PACK_BIN;
    const std::vector<std::string> base = {pack, "rehearse", dir + "/old", dir + "/new",
                                           pkg,  "--agent",  agent};
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(all ? "--cut all" : "one rehearsal") +
                         " interrupted by signal " + std::to_string(sig));
            std::vector<std::string> argv = base;
            if (all) {
                argv.insert(argv.end(), {"--cut", "all"});
            } else {
                argv.insert(argv.end(), {"--cut", "1"});
            }
            simdev::remove_tree(mark);
            const pid_t pid = start(argv, tmp);
            ASSERT_GT(pid, 0);
            bool seen = false;
            for (int i = 0; i < 3000 && !seen; ++i) {
                seen = simdev::exists(mark);
                if (!seen) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            int status = 0;
            if (!seen) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "the agent was never started";
            }
            ASSERT_FALSE(simdev::tree_paths(tmp).empty()) << "no simulated device in TMPDIR";
            ASSERT_EQ(kill(pid, sig), 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(simdev::tree_paths(tmp), std::vector<std::string>{});
            // No agent is left waiting: every one started has been ended (and collected).
            const std::string pids = simdev::read_text(mark);
            size_t at = 0;
            while (at < pids.size()) {
                const size_t end = pids.find('\n', at);
                const pid_t agent_pid = static_cast<pid_t>(std::stol(pids.substr(at, end - at)));
                EXPECT_NE(kill(agent_pid, 0), 0) << "agent " << agent_pid << " still runs";
                at = end == std::string::npos ? pids.size() : end + 1;
            }
        }
    }
    simdev::remove_tree(dir);
}

}  // namespace
