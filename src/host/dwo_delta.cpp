// The delta builder: two release folders in, the entries of one update package out.
#include "host/dwo_delta.h"

#include "delta_internal.h"
#include "host/package_writer.h"

using namespace dwo_delta_detail;

namespace {

// The agent reads entry offsets and lengths as signed 32-bit values.
constexpr uint64_t kMaxPackageSize = uint64_t{1} << 31;

}  // namespace

int dwo_delta_rootfs_records(const std::string &old_root, const std::string &new_root,
                             FILE *progress, std::vector<dwo_file_record> *o_records,
                             std::string *o_error)
{
    uint64_t old_bytes = 0;
    uint64_t new_bytes = 0;
    return rootfs_records(old_root, new_root, progress, o_records, o_error, &old_bytes, &new_bytes);
}

int dwo_delta_build(const std::string &old_dir, const std::string &new_dir, FILE *progress,
                    dwo_delta_result *o_result, std::string *o_error)
{
    *o_result = {};
    for (const std::string *d : {&old_dir, &new_dir}) {
        if (!is_dir(*d)) {
            *o_error = *d + " is not a release folder";
            return -1;
        }
    }
    release_conf old_conf;
    release_conf new_conf;
    if (read_release_conf(old_dir, &old_conf, o_error) < 0 ||
        read_release_conf(new_dir, &new_conf, o_error) < 0) {
        return -1;
    }

    // Everything that can be told from names and sizes, for every partition, first.
    std::vector<std::string> problems;
    std::vector<item_state> items;
    for (const dwo_release_item &it : dwo_release_items) {
        items.push_back({&it});
        preflight_item(old_dir, new_dir, &items.back(), old_conf, new_conf, &problems);
    }
    const std::string old_rootfs = old_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const std::string new_rootfs = new_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const bool rootfs_old = is_dir(old_rootfs);
    const bool rootfs_new = is_dir(new_rootfs);
    if (rootfs_new && !rootfs_old) {
        problems.push_back("rootfs: the new release has a " DWO_RELEASE_ROOTFS_DIR
                           "/ tree but the old one does not; the records are computed from "
                           "both trees");
    }
    if (!problems.empty()) {
        std::string msg = problems[0];
        for (size_t i = 1; i < problems.size(); ++i) {
            msg += "\n" + problems[i];
        }
        *o_error = msg;
        return -1;
    }

    o_result->manifest.target_version = release_version(new_rootfs);
    if (rootfs_new) {
        std::vector<dwo_file_record> records;
        uint64_t old_bytes = 0;
        uint64_t new_bytes = 0;
        if (rootfs_records(old_rootfs, new_rootfs, progress, &records, o_error, &old_bytes,
                           &new_bytes) != 0) {
            return -1;
        }
        if (records.empty()) {
            note_row(o_result, "rootfs", old_bytes, new_bytes, "unchanged");
        } else {
            std::vector<uint8_t> data;
            for (const dwo_file_record &rec : records) {
                if (dwo_file_record_encode(rec, &data) != 0) {
                    *o_error = "rootfs: " + rec.name + ": the record cannot hold this name";
                    return -1;
                }
            }
            const size_t count = records.size();
            add_entry(o_result, "rootfs", std::move(data), 0, static_cast<uint32_t>(count),
                      old_bytes, new_bytes, std::to_string(count) + " records");
        }
    } else if (rootfs_old) {
        note_row(o_result, "rootfs", 0, 0, "not in the new release: left as it is", false);
    }

    for (const item_state &st : items) {
        if (build_item(old_dir, new_dir, st, old_conf, progress, o_result, o_error) != 0) {
            return -1;
        }
    }

    uint64_t total = QEL_FULL_HEADER_SIZE;
    for (const dwo_package_entry &e : o_result->entries) {
        total += QEL_FULL_ENTRY_SIZE + e.data.size();
    }
    if (total >= kMaxPackageSize) {
        *o_error = "the package would be " + std::to_string(total) +
                   " bytes; the agent reads packages below 2 GiB only";
        return -1;
    }
    return 0;
}
