// The partition update driver: walks a fixed update list, looks each partition up in the delta
// package, backs up (or, after an interrupted run, restores) what it is about to overwrite, hands
// the partition to its applier and records it as done.
#pragma once

#include <cstdint>

// One entry of an update list; a null part_name ends the list.
struct update_entry {
    const char *part_name;     // also the entry name looked up in the package
    const char *package_name;  // "<part_name>.mld"; not consulted
    int32_t part_type;         // 2 for file-system partitions, 1 for the others; not consulted
};

inline constexpr update_entry system_update_list[] = {
    {"rootfs", "rootfs.mld", 2},   {"userdata", "userdata.mld", 2},
    {"qloader", "qloader.mld", 1}, {"cpurpm", "cpurpm.mld", 1},
    {"nvro", "nvro.mld", 1},       {"nvrw", "nvrw.mld", 1},
    {"cpuphy", "cpuphy.mld", 1},   {"cpuap", "cpuap.mld", 1},
    {"uboot", "uboot.mld", 1},     {"recovery-kernel", "recovery-kernel.mld", 1},
    {nullptr, nullptr, 0},
};

inline constexpr update_entry recoveryfs_update_list[] = {
    {"recovery", "recovery.mld", 1},
    {nullptr, nullptr, 0},
};

inline constexpr update_entry recovery_kernel_update_list[] = {
    {"recovery-kernel", "recovery-kernel.mld", 1},
    {nullptr, nullptr, 0},
};

// Runs the list against "/cache/dwo_fota/delta.package". i_mode 0 updates, with the resume skip
// and the partition-updated bits; any other value turns those off and is handed to every applier
// (1: verification pass). Returns 0 at the end of the list, -1 when an entry failed. The first
// visit of "rootfs" in an update requests a mirror copy and a reboot, and then does not return:
// the process waits for the reboot (plat_await_reboot).
int qel_dua_update(const update_entry *i_list, int i_mode);
