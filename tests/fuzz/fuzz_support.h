// Support of the fuzz targets: one scratch simulated device per process, a watch on every path
// the agent's code hands to the C library, and the agent's few commands carried out in process
// (fork and exec per input would make the targets a hundred times slower) with their arguments
// checked.
//
// The device is a folder under $TMPDIR (default /dev/shm) named after the target and the process.
// Beside it, outside the root, lies a canary folder; the device carries symbolic links that
// point at it (absolute and climbing relative ones), as a tree copied from a real root file
// system would, so that a path that escaped the root through a link would change the canary.
// The device declares small file systems (/proc/fs_room), so that what an input can make the
// agent write stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using bytes = std::vector<uint8_t>;

// Creates the device and the canary for this process, sets DWO_FOTA_ROOT and runs plat_init.
// Both are removed at exit.
void start_device(const char *target);
// Empties the device and builds it again: mount points, the planted links, /proc/fs_room.
void reset_device();
// Host path of a device path.
std::string at(const std::string &device_path);
const std::string &root();

void put(const std::string &host_path, const uint8_t *data, size_t len);
void put(const std::string &host_path, const bytes &data);
void put(const std::string &host_path, const std::string &text);
// False when the file cannot be read.
bool get(const std::string &host_path, bytes *out);
bool exists(const std::string &host_path);
// The files below the device root (relative device paths, folders with a trailing "/"),
// sorted, without following links.
std::vector<std::string> tree();

// Ends the process with a report (libFuzzer then saves the input as a crash).
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error when FUZZ_SHOW is set in the environment: what an input did, for
// checking that the seeds reach what they are meant to reach.
void show(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Aborts when anything in the canary folder changed.
void check_canary();

// While a watch lives, every path the code under test opens, creates, removes, renames,
// stats or lists must lie inside the device root, also after following the links on it; a path
// that changes something must also lie below one of `writable` (device paths; empty: anywhere
// in the root; the simulated device's /platform.trace is always writable). The commands the code
// runs are checked the same way.
struct watch {
    explicit watch(std::vector<std::string> writable = {});
    ~watch();
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
};

// The 4 KiB old image of the patch targets: text, a counter, noise, runs of 0x00 and 0xFF.
bytes old_image();

}  // namespace fuzz
