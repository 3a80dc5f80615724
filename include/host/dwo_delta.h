// The delta builder behind `dwo_fota_pack delta`: reads two release folders (described in
// docs/release.md) and computes the entries of one full-layout package that turns a device
// holding the old release into one holding the new release.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/package_writer.h"
#include "host/file_record_writer.h"
#include "host/dwo_patch_codec.h"
#include "host/manifest_writer.h"
#include "dwo_fota_rootfs.h"
#include "dwo_partitions.h"
#include "qel_file_package.h"

// Files of a release folder, by the partition they update. The image files carry the names
// they have on the device's image file system.
struct dwo_release_item {
    const char *part_name;  // package entry name
    const char *rel_path;   // path in the release folder
    enum kind_t { image_delta, whole_image, uboot, recovery } kind;
};
// The partitions of the partition table (dwo_partitions.h) that have a file of their own in a
// release folder, in the table's order: that of the agent's update lists (system update, then
// the recovery system).
constexpr dwo_release_item::kind_t dwo_release_kind(dwo_part_kind i_kind)
{
    switch (i_kind) {
        case dwo_part_kind::whole_image:
            return dwo_release_item::whole_image;
        case dwo_part_kind::uboot:
            return dwo_release_item::uboot;
        case dwo_part_kind::recovery:
            return dwo_release_item::recovery;
        default:
            return dwo_release_item::image_delta;
    }
}
inline constexpr auto dwo_release_items = dwo_partition_view<dwo_release_item, false>(
    [](const dwo_partition &p) { return p.release_file != nullptr; },
    [](const dwo_partition &p) {
        return dwo_release_item{p.part_name, p.release_file, dwo_release_kind(p.kind)};
    });

#define DWO_RELEASE_ROOTFS_DIR "rootfs"
// The package entry of the root file system.
inline constexpr const char *DWO_ROOTFS_ENTRY = dwo_partition_name(dwo_part_kind::rootfs);
#define DWO_RELEASE_CONF "release.conf"

// One line of the summary: an entry written, or a partition left out and why.
struct dwo_delta_row {
    std::string entry;
    bool written = false;
    bool sized = true;        // old_size and new_size are known
    uint64_t old_size = 0;    // old image or partition, or all old files of the tree
    uint64_t new_size = 0;    // likewise for the new release
    uint64_t entry_size = 0;  // bytes of the entry's data in the package
    std::string note;         // "patch", "gzip", "12 records", "unchanged", ...
};

struct dwo_delta_result {
    std::vector<dwo_package_entry> entries;
    std::vector<dwo_delta_row> rows;
    std::vector<std::string> notes;  // things reported but not refused (ignored files)
    // For the manifest: the images each image entry expects and produces, and the new
    // release's version (from its rootfs/etc_ro/dwo_version; empty when it has none).
    dwo_manifest_info manifest;
    // The old release's security version and device type (the new release's are in manifest).
    uint64_t base_security_version = 0;
    std::string base_device_type;
};

struct dwo_delta_options {
    FILE *progress = nullptr;  // progress lines (null: none)
    unsigned jobs = 0;         // threads; 0: one per core
    std::string codec;         // patch codec for every entry ("bzip2", "xz", "best"); empty:
                               // from the releases' capability files
};

// The patch format of each entry (see docs/release.md, "What the device reads").
struct dwo_codec_plan {
    dwo_codec_mode installed = dwo_codec_mode::bsdiff40;       // entries the installed agent applies
    dwo_codec_mode after_recovery = dwo_codec_mode::bsdiff40;  // update_system entries of a
                                                               // package with a recovery program
    bool has_recovery = false;
    std::string source;  // where the choice came from, for the summary
};

// The plan from --codec (when not empty) or from the capability files
// rootfs/etc_ro/dwo_fota_features of the old release (the installed agent) and, when the package
// carries the recovery program, of the new release. 0, or -1 with *o_error.
int dwo_delta_codec_plan(const std::string &old_dir, const std::string &new_dir,
                         const std::string &codec, bool has_recovery, dwo_codec_plan *o_plan,
                         std::string *o_error);
// True for an entry that the package's own recovery program applies under the plan.
bool dwo_codec_plan_after_recovery(const dwo_codec_plan &plan, const char *entry);
dwo_codec_mode dwo_codec_plan_mode(const dwo_codec_plan &plan, const char *entry);
// The patches are made in the plan's format of their entry; these read back what was written.
// Adds the capabilities the patches of modified-file records need to *io_caps.
int dwo_delta_record_codecs(const std::vector<dwo_file_record> &records,
                            std::vector<std::string> *io_caps, std::string *o_error);
// Notes each image patch entry's codec in its summary row and sets the manifest's requires and
// recovery_requires (with the root file system's capabilities).
int dwo_delta_entry_codecs(const dwo_codec_plan &plan, dwo_delta_result *io,
                           const std::vector<std::string> &rootfs_caps, std::string *o_error);

// The file_head records that turn the tree at old_root into the tree at new_root (host folders
// standing for the device's "/"): deletions first, children before their parents; then, parents
// before children, added and changed directories with their mode texts, and added and modified
// files (a patch, or the whole content through the add path when that is no larger, or when the
// old file is empty, which the patch applier refuses). Unchanged entries get no record.
// Links and special files cannot be carried: unchanged ones are left alone and removed ones get
// a delete record, but an added or changed one is refused, as is a name longer than the record
// holds; every such path is named in *o_error, and the refusal comes before any content is
// read. Progress lines go to `progress` when it is not null. 0, or -1 with *o_error set.
int dwo_delta_rootfs_records(const std::string &old_root, const std::string &new_root,
                             FILE *progress, std::vector<dwo_file_record> *o_records,
                             std::string *o_error);

// Builds the entries for every partition that the two releases describe and that changed, in
// the order of the update lists, with image_size (the old image's size, for the image-file
// partitions) and file_count (records of "rootfs") set as the agent uses them. Checks both
// releases in full before any patch is made, among that the names in both folders: a name that
// no part of the layout uses is an error inside imagefs/ and recovery/ and for folders and
// near-misses at the top (other files are listed in notes). Entries are built in parallel.
// 0, or -1 with a reason (one or more lines) in *o_error.
int dwo_delta_build(const std::string &old_dir, const std::string &new_dir, FILE *progress,
                    dwo_delta_result *o_result, std::string *o_error);

int dwo_delta_build(const std::string &old_dir, const std::string &new_dir,
                    const dwo_delta_options &opts, dwo_delta_result *o_result,
                    std::string *o_error);

// Prints the summary table of `rows` to `out`.
void dwo_delta_print_summary(FILE *out, const std::vector<dwo_delta_row> &rows);
