// A simulated device laid out from a release folder, and the comparison of a device with a
// release: what `validate` and `rehearse` build on.
//
// The device folder (the simulated backend's DWO_FOTA_ROOT) holds the release's root file system
// as "/", its image files in /mnt/imagefs, its recovery program in /recovery/bin, the agent's
// folders (/cache/dwo_fota, /dev/shm, /proc, /sys/class/block) and the flash partitions the agent
// uses: "rootfs" and its mirror "rootfs-mirror" (sized from the larger of the two trees), and,
// when the release has a boot loader, "uboot" and its mirror "uboot-mirr" (sized by
// uboot_partition_size, holding the old image followed by erased flash).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct simdev_layout {
    std::string root;
    uint64_t rootfs_size = 0;
    uint64_t uboot_size = 0;  // 0: no boot loader partition
    int rootfs_mtd = -1;
    int mirror_mtd = -1;
    int uboot_mtd = -1;
};

// Lays out a device holding the release in `release_dir` below the new folder `root`; the
// partition sizes allow for both releases (new_dir may be empty). 0, or -1 with *o_error.
int simdev_lay_out(const std::string &release_dir, const std::string &new_dir,
                   const std::string &root, simdev_layout *o, std::string *o_error);

// One line of a comparison.
struct simdev_check {
    std::string part;  // partition name
    std::string what;  // "rootfs", "cpuap (/mnt/imagefs/ap_cpuap.bin)", ...
    bool equal = false;
    std::string detail;  // "312 paths equal", or what differs
};

// Compares the device with the release in `want_dir` (for partitions the release leaves out,
// with `old_dir`, which the device should have kept): the root file system path by path (type,
// permission bits, content, link target; extra paths too), every image file, the boot loader
// partition and the recovery program. `parts` limits the comparison to those partition names
// (empty: all).
std::vector<simdev_check> simdev_compare(const simdev_layout &dev, const std::string &old_dir,
                                         const std::string &want_dir,
                                         const std::vector<std::string> &parts = {});

// Runs a program with DWO_FOTA_ROOT set to `root` and extra "NAME=value" environment entries,
// its standard output and error appended to `log_path`. The exit status (128 + signal).
int simdev_run(const std::vector<std::string> &argv, const std::string &root,
               const std::vector<std::string> &env, const std::string &log_path);

// True when `dir` can take a device the caller keeps: a new folder, or an empty one. Laid out
// over other files, a device would mix them in, and removing it would remove them.
bool simdev_folder_is_new_or_empty(const std::string &dir);

// Creates a fresh temporary folder. Empty on failure.
std::string simdev_temp_dir(const char *prefix);
// Removes a folder tree.
void simdev_remove_tree(const std::string &path);
// Reads a whole file; false when it cannot.
bool simdev_read(const std::string &path, std::vector<uint8_t> *out);

// Runs work(k) for k = 1..count in child processes, at most `jobs` at a time, each child on its
// own device (the caller has no threads, so a fork is safe). A child's result, a list of text
// fields, comes back over a pipe; done(k, fields) is called in the order of k (fields empty when
// the child ended without a report). The children are known to the interrupt handling (an
// interrupt ends them and removes what they registered). 0, or -1 with errno when a child cannot
// be started (the children already started are waited for first).
int simdev_pool_run(long count, long jobs,
                    const std::function<std::vector<std::string>(long k)> &work,
                    const std::function<void(long k, const std::vector<std::string> &fields)> &done);
