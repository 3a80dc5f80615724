// Test support: a fresh simulated device folder per test, file helpers and a runner for the
// agent binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simdev {

using bytes = std::vector<uint8_t>;

// Creates a new, empty folder below the system's temporary directory.
std::string make_temp_dir(const char *prefix = "dwo_fota_test");
// Removes a folder and everything in it.
void remove_tree(const std::string &path);

bool exists(const std::string &path);
std::string read_text(const std::string &path);
bytes read_bytes(const std::string &path);
void write_text(const std::string &path, const std::string &text);
void write_bytes(const std::string &path, const bytes &data);
// Creates the folder and its parents.
void make_dirs(const std::string &path);
// Makes `path` a device node that refuses every write with ENOSPC, as /dev/full does: a node of
// the same device inside the simulated root, since a link to the host's /dev/full resolves
// inside the root like every other link. False (with the reason in the test's output) when this
// process may not create device nodes.
bool make_full_device(const std::string &path);
// Writes the recovery request ("FOTA-RECOVERY" in /mnt/imagefs/fotaflag) on the device at
// `root`: the state update_recoveryfs leaves, in which update_system runs.
void request_recovery(const std::string &root);
// True when the agent's scratch folders in the simulated /dev/shm ("dwo_fota.*") hold nothing;
// other files there are not the agent's and do not count.
bool scratch_empty(const std::string &root);
// Seeded pseudo-random bytes, the same for the same seed.
bytes random_bytes(size_t n, uint32_t seed);

struct run_result {
    int exit_status = -1;  // 0..255, or 128 + signal
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs a program with arguments and extra environment entries ("NAME=value"; "NAME=" removes
// it), capturing its output. The environment otherwise is the test's own.
run_result run_program(const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {});

// Runs the agent with `command` and `device_dir` (a folder of the simulated device) on a tmpfs
// of `size` holding what the folder held, in a mount namespace of its own, so that the host's
// mounts are never touched; afterwards the folder holds what the tmpfs held. With `fill` the
// tmpfs is filled up before the agent starts (the filler is gone afterwards): a full file
// system. Exit status 99: no tmpfs could be mounted here (not root, or no namespaces); 98: the
// folder's files do not fit the size.
run_result run_on_small_fs(const std::string &root, const std::string &device_dir,
                           const std::string &size, const std::string &command, bool fill = false);

// A simulated device: a temporary DWO_FOTA_ROOT with the device's folders (cache, mnt/imagefs,
// etc_ro, dev/shm, recovery/bin, proc, sys/class/block). The test process's DWO_FOTA_ROOT points
// at it while the fixture lives.
class SimDevice : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a device path ("/cache/dwo_fota/log_qel" -> "<root>/cache/dwo_fota/log_qel").
    std::string at(const std::string &device_path) const;
    // The agent binary with one or more arguments, run against this device.
    run_result reco(const std::vector<std::string> &args) const;
    // Lines of platform.trace.
    std::vector<std::string> trace() const;

    std::string root;
};

}  // namespace simdev
