// The partition update driver: walks a fixed update list, looks each partition up in the delta
// package, backs up (or, after an interrupted run, restores) what it is about to overwrite, hands
// the partition to its applier and records it as done.
#pragma once

#include <cstdint>

#include "dwo_partitions.h"
#include "qel_file_package.h"

// One entry of an update list; a null part_name ends the list.
struct update_entry {
    const char *part_name;     // also the entry name looked up in the package
    const char *package_name;  // "<part_name>.mld"; not consulted
    int32_t part_type;         // 2 for file-system partitions, 1 for the others; not consulted
};

// The three update lists: the partitions of each in the order of the partition table.
template <uint8_t List>
constexpr auto dwo_update_list_rows()
{
    return dwo_partition_view<update_entry, true>(
        [](const dwo_partition &p) { return (p.lists & List) != 0; },
        [](const dwo_partition &p) {
            return update_entry{p.part_name, p.package_name, p.part_type};
        });
}
inline constexpr auto dwo_system_update_rows = dwo_update_list_rows<DWO_LIST_SYSTEM>();
inline constexpr auto dwo_recoveryfs_update_rows = dwo_update_list_rows<DWO_LIST_RECOVERYFS>();
inline constexpr auto dwo_recovery_kernel_update_rows =
    dwo_update_list_rows<DWO_LIST_RECOVERY_KERNEL>();
inline constexpr const update_entry *system_update_list = dwo_system_update_rows.data();
inline constexpr const update_entry *recoveryfs_update_list = dwo_recoveryfs_update_rows.data();
inline constexpr const update_entry *recovery_kernel_update_list =
    dwo_recovery_kernel_update_rows.data();

// Runs the list against "/cache/dwo_fota/delta.package". i_mode 0 updates, with the resume skip
// and the partition-updated bits; any other value turns those off and is handed to every applier
// (1: verification pass). Returns 0 at the end of the list, -1 when an entry failed. The first
// visit of "rootfs" in an update requests a mirror copy and a reboot, and then does not return:
// the process waits for the reboot (plat_await_reboot).
int qel_dua_update(const update_entry *i_list, int i_mode);

// The driver's backup step of a partition backed up as a copy of its image file
// (dwo_part_backup::copy): the live image copied to the backup copy, a partial copy removed.
// 0 or -1.
int qel_dua_backup_image(const dwo_partition &i_img);
// The applier of a partition's entry as the driver's dispatch calls it once the backup step is
// done, without the announcement and, for the root file system, without the mirror handshake
// of an update run. The applier's result, or -2 when no applier writes the partition.
int qel_dua_apply_entry(const char *i_part_name, const file_info &i_info, int i_mode);
