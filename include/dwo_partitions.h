// What a partition is: one row per partition the agent knows. The update lists, the partition
// bit table, the image file and whole-image tables, the release folder's layout and every
// "which kind of partition is this" question are views of this one table.
#pragma once

#include <array>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel_common.h"

// How a package entry of the partition is applied.
enum class dwo_part_kind : uint8_t {
    rootfs,       // file-level delta records over the root file system
    image_delta,  // binary patch of an image file on the image file system, through a backup copy
    whole_image,  // gzip image that replaces a file on the image file system
    uboot,        // binary patch of the boot loader's raw partition
    recovery,     // the recovery program, a plain file
    listed,       // no applier: an entry counts as done as it stands
    refused,      // no writer exists for its image: an entry is refused
};

// What the driver keeps so that an interrupted update of the partition can be rolled back.
enum class dwo_part_backup : uint8_t {
    kept,    // nothing: the backup record stays as it was read
    none,    // "No need to backup": a fresh record with status 255
    mirror,  // a standing mirror partition; the record holds the partition size
    copy,    // a copy of the live image file in the work directory
};

// Which boot may start the partition's image (it is then replaced beside, never in place).
enum class dwo_part_boot : uint8_t { none, normal, recovery };

// The update lists a partition is in. Each list holds its partitions in the table's order.
enum : uint8_t {
    DWO_LIST_SYSTEM = 1,           // system_update_list (update_system)
    DWO_LIST_RECOVERYFS = 2,       // recoveryfs_update_list (update_recoveryfs)
    DWO_LIST_RECOVERY_KERNEL = 4,  // recovery_kernel_update_list (update_recovery_kernel)
};

struct dwo_partition {
    const char *part_name;     // package entry name and MTD partition name
    const char *package_name;  // update_entry::package_name; not consulted
    int32_t part_type;         // update_entry::part_type: 2 file systems, 1 the others
    dwo_part_kind kind;
    uint8_t lists;  // DWO_LIST_* bits
    uint32_t bit;   // its bit in the partition-updated status word; 0: none
    dwo_part_backup backup;
    dwo_part_boot boot;
    const char *mirror;        // backup mirror: the mirror partition
    const char *live_file;     // image_delta, whole_image, recovery: the device file it replaces
    const char *backup_file;   // backup copy: the copy in the work directory
    const char *new_file;      // image_delta: the patched image in the work directory
    const char *release_file;  // the partition's file in a release folder; null: none of its own
};

// An image file patched through a backup copy: live image, backup copy, patch result, and its
// file in a release folder ("imagefs/" and the live image's name).
#define DWO_PART_IMAGE_FILES(stem)                                        \
    DWO_FOTA_IMAGE_FS "/" stem ".bin", QEL_DUA_WORK_DIR stem "_back.bin", \
        QEL_DUA_WORK_DIR stem "_new.bin", "imagefs/" stem ".bin"
// A whole image on the image file system, and its file in a release folder.
#define DWO_PART_WHOLE_IMAGE(file) DWO_FOTA_IMAGE_FS "/" file, nullptr, nullptr, "imagefs/" file

namespace dwo_partition_rows {
using k_ = dwo_part_kind;
using b_ = dwo_part_backup;
using boot_ = dwo_part_boot;

// The order is that of the update lists; the release items and their package entries follow it.
inline constexpr dwo_partition rows[] = {
    {"rootfs", "rootfs.mld", 2, k_::rootfs, DWO_LIST_SYSTEM, 0x1, b_::mirror, boot_::none,
     "rootfs-mirror", nullptr, nullptr, nullptr, nullptr},
    {"userdata", "userdata.mld", 2, k_::listed, DWO_LIST_SYSTEM, 0x2, b_::kept, boot_::none,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"qloader", "qloader.mld", 1, k_::refused, DWO_LIST_SYSTEM, 0x4, b_::kept, boot_::none, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {"cpurpm", "cpurpm.mld", 1, k_::whole_image, DWO_LIST_SYSTEM, 0x8, b_::none, boot_::none,
     nullptr, DWO_PART_WHOLE_IMAGE("evb_cpurpm.img")},
    {"nvro", "nvro.mld", 1, k_::listed, DWO_LIST_SYSTEM, 0x10, b_::kept, boot_::none, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {"nvrw", "nvrw.mld", 1, k_::whole_image, DWO_LIST_SYSTEM, 0x20, b_::none, boot_::none, nullptr,
     DWO_PART_WHOLE_IMAGE("nvrwall.bin")},
    {"cpuphy", "cpuphy.mld", 1, k_::image_delta, DWO_LIST_SYSTEM, 0x40, b_::copy, boot_::none,
     nullptr, DWO_PART_IMAGE_FILES("evb_cpuphy")},
    {"cpuap", "cpuap.mld", 1, k_::image_delta, DWO_LIST_SYSTEM, 0x80, b_::copy, boot_::normal,
     nullptr, DWO_PART_IMAGE_FILES("ap_cpuap")},
    {"uboot", "uboot.mld", 1, k_::uboot, DWO_LIST_SYSTEM, 0x100, b_::mirror, boot_::none,
     "uboot-mirr", nullptr, nullptr, nullptr, "uboot.bin"},
    {"recovery-kernel", "recovery-kernel.mld", 1, k_::image_delta,
     DWO_LIST_SYSTEM | DWO_LIST_RECOVERY_KERNEL, 0x400, b_::copy, boot_::recovery, nullptr,
     DWO_PART_IMAGE_FILES("ap_recovery")},
    // Written by a package that carries it, although no update list names it.
    {"nvrwo", "nvrwo.mld", 1, k_::whole_image, 0, 0, b_::none, boot_::none, nullptr,
     DWO_PART_WHOLE_IMAGE("nvrwoall.bin")},
    {"recovery", "recovery.mld", 1, k_::recovery, DWO_LIST_RECOVERYFS, 0x200, b_::none, boot_::none,
     nullptr, DWO_FOTA_RECOVERY_PROGRAM, nullptr, nullptr, "recovery/bin/dwo_fota_reco"},
};

}  // namespace dwo_partition_rows

inline constexpr const auto &dwo_partition_table = dwo_partition_rows::rows;

#undef DWO_PART_IMAGE_FILES
#undef DWO_PART_WHOLE_IMAGE

// The row of a partition, or null (also for a null name).
constexpr const dwo_partition *dwo_partition_find(const char *i_part_name)
{
    if (i_part_name == nullptr) {
        return nullptr;
    }
    for (const dwo_partition &p : dwo_partition_table) {
        if (std::string_view(p.part_name) == i_part_name) {
            return &p;
        }
    }
    return nullptr;
}

// The row of a partition when it is of kind i_kind, or null.
constexpr const dwo_partition *dwo_partition_find(const char *i_part_name, dwo_part_kind i_kind)
{
    const dwo_partition *p = dwo_partition_find(i_part_name);
    return p != nullptr && p->kind == i_kind ? p : nullptr;
}

constexpr bool dwo_partition_is(const char *i_part_name, dwo_part_kind i_kind)
{
    return dwo_partition_find(i_part_name, i_kind) != nullptr;
}

// The name of the one partition of a kind that has a single partition (the root file system,
// the boot loader, the recovery program).
constexpr const char *dwo_partition_name(dwo_part_kind i_kind)
{
    for (const dwo_partition &p : dwo_partition_table) {
        if (p.kind == i_kind) {
            return p.part_name;
        }
    }
    return nullptr;
}

// True when an applier writes the partition's entries (not for the listed and refused kinds).
constexpr bool dwo_partition_has_writer(const dwo_partition &i_p)
{
    return i_p.kind != dwo_part_kind::listed && i_p.kind != dwo_part_kind::refused;
}

// True for the entries of update_system that the package's own recovery program applies once
// update_recoveryfs has installed it, so that their patch format may follow that program: the
// patched entries of the system list. The recovery kernel has its own command as well, which
// may run before that, so it keeps to what the installed agent reads.
constexpr bool dwo_partition_after_recovery(const dwo_partition &i_p)
{
    const bool patched = i_p.kind == dwo_part_kind::rootfs ||
                         i_p.kind == dwo_part_kind::image_delta || i_p.kind == dwo_part_kind::uboot;
    return patched && (i_p.lists & DWO_LIST_SYSTEM) != 0 &&
           (i_p.lists & DWO_LIST_RECOVERY_KERNEL) == 0;
}

// A view of the table: the rows that i_keep accepts, mapped by i_make, in the table's order,
// with i_end after them when i_ended.
template <typename T, bool Ended, typename Keep, typename Make>
constexpr auto dwo_partition_view(Keep i_keep, Make i_make, T i_end = T{})
{
    constexpr size_t n = [] {
        size_t c = 0;
        for (const dwo_partition &p : dwo_partition_table) {
            c += Keep{}(p) ? 1 : 0;
        }
        return c;
    }();
    std::array<T, n + (Ended ? 1 : 0)> out{};
    size_t i = 0;
    for (const dwo_partition &p : dwo_partition_table) {
        if (i_keep(p)) {
            out[i++] = i_make(p);
        }
    }
    if constexpr (Ended) {
        out[n] = i_end;
    }
    return out;
}

// What a new row must keep: a name of its own, a bit of its own (one bit of the status word),
// and the files and mirror its kind and backup form need.
constexpr bool dwo_partition_table_sound()
{
    const size_t n = std::size(dwo_partition_table);
    for (size_t i = 0; i < n; ++i) {
        const dwo_partition &p = dwo_partition_table[i];
        if ((p.bit & (p.bit - 1)) != 0 ||
            (p.backup == dwo_part_backup::mirror) != (p.mirror != nullptr) ||
            (p.backup == dwo_part_backup::copy) != (p.backup_file != nullptr) ||
            (p.kind == dwo_part_kind::image_delta) !=
                (p.new_file != nullptr && p.backup == dwo_part_backup::copy) ||
            ((p.kind == dwo_part_kind::whole_image || p.kind == dwo_part_kind::recovery ||
              p.kind == dwo_part_kind::image_delta) != (p.live_file != nullptr))) {
            return false;
        }
        for (size_t j = i + 1; j < n; ++j) {
            const dwo_partition &q = dwo_partition_table[j];
            if (std::string_view(p.part_name) == q.part_name || (p.bit != 0 && p.bit == q.bit)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(dwo_partition_table_sound(), "dwo_partition_table: a row breaks its rules");
