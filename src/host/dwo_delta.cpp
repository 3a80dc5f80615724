// The delta builder: two release folders in, the entries of one update package out.
#include "host/dwo_delta.h"
#include "host/folder_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "delta_internal.h"
#include "dwo_fota_features.h"
#include "dwo_fota_record_kinds.h"
#include "host/dwo_patch_codec.h"
#include "host/package_writer.h"

using namespace dwo_delta_detail;

namespace {

// The agent reads entry offsets and lengths as signed 32-bit values.
constexpr uint64_t kMaxPackageSize = uint64_t{1} << 31;

// Levenshtein distance, to tell a misspelt layout name from an unrelated file.
size_t edit_distance(const std::string &a, const std::string &b)
{
    // Only one row of the table is kept. Before row i is worked out, row[j] is the distance from
    // the first i - 1 characters of a to the first j of b; the starting row stands for an empty a,
    // so it costs j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // diag keeps the previous row's value at j - 1, which the write to row[j - 1] has already
        // replaced.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // The cheapest of a deletion (the value above), an insertion (the value to the left)
            // and a match or replacement (the diagonal). "boot" against "bot" gives 1, "recvoery"
            // against "recovery" gives 2, since a swap counts as two edits.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::string &dir)
{
    std::vector<std::string> names;
    // A partly filled list is dropped on failure, so a release without imagefs/ or recovery/
    // raises no problem in check_layout_names.
    if (dwo_folder_names(dir, &names) != 0) {
        names.clear();
    }
    return names;
}

// Names in the release folder that no part of the layout uses. Inside imagefs/ and recovery/,
// and for folders or names close to a layout name at the top, they are errors (a misspelt image
// is otherwise left out without a word); other top-level files are only reported.
void check_layout_names(const std::string &dir, std::vector<std::string> *o_problems,
                        std::vector<std::string> *o_notes)
{
    // The top-level names are those of the partitions' files (their first folder), sorted.
    std::vector<std::string> known_parts;
    std::vector<std::string> known_images;
    for (const dwo_release_item &it : dwo_release_items) {
        const std::string rel = it.rel_path;
        // "imagefs/a.img" gives "imagefs"; for a path without a slash find() returns npos and
        // substr() keeps the whole name.
        known_parts.push_back(rel.substr(0, rel.find('/')));
        if (rel.rfind("imagefs/", 0) == 0) {
            // 8 is the length of "imagefs/".
            known_images.push_back(rel.substr(8));
        }
    }
    std::sort(known_parts.begin(), known_parts.end());
    // unique() drops equal neighbours only, so the sort has to come first; items in the same
    // folder then give one name.
    known_parts.erase(std::unique(known_parts.begin(), known_parts.end()), known_parts.end());
    std::vector<std::string> known_top = {DWO_RELEASE_ROOTFS_DIR, DWO_RELEASE_CONF};
    known_top.insert(known_top.end(), known_parts.begin(), known_parts.end());
    auto closest = [](const std::string &name, const std::vector<std::string> &known) {
        std::string best;
        // Starting at 4 lets only names at distance 3 or less count as close. The comparison is
        // strict, so of equally close names the first in the list wins, and an empty result means
        // that none is close.
        size_t best_d = 4;
        for (const std::string &k : known) {
            const size_t d = edit_distance(name, k);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        return best;
    };
    for (const std::string &name : folder_names(dir)) {
        if (std::find(known_top.begin(), known_top.end(), name) != known_top.end()) {
            continue;
        }
        const std::string path = dir + "/" + name;
        const std::string near = closest(name, known_top);
        // A folder is a problem even when no known name is close to it; a plain file is one only
        // when it looks like a misspelling.
        if (is_dir(path) || !near.empty()) {
            o_problems->push_back(path + ": no part of the release layout is named so" +
                                  (near.empty() ? std::string() : " (did you mean " + near + "?)") +
                                  "; see docs/release.md");
        } else {
            o_notes->push_back(path + ": not part of the release layout; ignored");
        }
    }
    // Here an unknown name is a problem in any case; a close known name only adds the hint to the
    // message.
    for (const std::string &name : folder_names(dir + "/imagefs")) {
        if (std::find(known_images.begin(), known_images.end(), name) == known_images.end()) {
            const std::string near = closest(name, known_images);
            o_problems->push_back(dir + "/imagefs/" + name + ": no partition has this image file" +
                                  (near.empty() ? std::string() : " (did you mean " + near + "?)") +
                                  "; see docs/release.md");
        }
    }
    for (const std::string &name : folder_names(dir + "/recovery")) {
        if (name != "bin") {
            o_problems->push_back(dir + "/recovery/" + name +
                                  ": the recovery folder holds only bin/dwo_fota_reco");
        }
    }
    for (const std::string &name : folder_names(dir + "/recovery/bin")) {
        if (name != "dwo_fota_reco") {
            o_problems->push_back(dir + "/recovery/bin/" + name +
                                  ": the recovery folder holds only bin/dwo_fota_reco");
        }
    }
}

std::string join_lines(const std::vector<std::string> &lines)
{
    std::string msg;
    for (const std::string &l : lines) {
        // The line break goes in front of each later line, so the message does not end with one.
        msg += (msg.empty() ? "" : "\n") + l;
    }
    return msg;
}

}  // namespace

// Runs the tree comparison alone, with 0 as the job count and the default capabilities and codec
// mode. The byte counts and the number of unlinked names are needed by the call but dropped here.
// The board is stopped before the result is returned, on failure as well.
int dwo_delta_rootfs_records(const std::string &old_root, const std::string &new_root,
                             FILE *progress, std::vector<dwo_file_record> *o_records,
                             std::string *o_error)
{
    uint64_t old_bytes = 0;
    uint64_t new_bytes = 0;
    size_t unlinked = 0;
    dwo_progress_board board;
    dwo_progress_start(&board, progress);
    const int rc = rootfs_records(old_root, new_root, &board, 0, o_records, o_error, &old_bytes,
                                  &new_bytes, &unlinked);
    dwo_progress_stop(&board);
    return rc;
}

// The short form: default options with only the progress stream set.
int dwo_delta_build(const std::string &old_dir, const std::string &new_dir, FILE *progress,
                    dwo_delta_result *o_result, std::string *o_error)
{
    dwo_delta_options opts;
    opts.progress = progress;
    return dwo_delta_build(old_dir, new_dir, opts, o_result, o_error);
}

// Works from cheap to costly: names and sizes of both folders, then versions and the codec plan,
// then the parallel comparison, then joining and the size limit. On -1 *o_result may already be
// partly filled (notes, versions, entries), so callers must not use it.
int dwo_delta_build(const std::string &old_dir, const std::string &new_dir,
                    const dwo_delta_options &opts, dwo_delta_result *o_result, std::string *o_error)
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
    // Only a negative result stops the build; a positive one is accepted like 0.
    if (read_release_conf(old_dir, &old_conf, o_error) < 0 ||
        read_release_conf(new_dir, &new_conf, o_error) < 0) {
        return -1;
    }

    // Everything that can be told from names and sizes, for every partition, first.
    std::vector<std::string> problems;
    // Problems are gathered from both folders and all partitions before the build gives up, so one
    // run reports them together.
    check_layout_names(old_dir, &problems, &o_result->notes);
    check_layout_names(new_dir, &problems, &o_result->notes);
    std::vector<item_state> items;
    for (const dwo_release_item &it : dwo_release_items) {
        // The states follow the order of the item table. Task t below takes items[t - 1], and the
        // joined package keeps that order, so nothing may be skipped or reordered here.
        items.push_back({&it});
        preflight_item(old_dir, new_dir, &items.back(), old_conf, new_conf, &problems);
    }
    const std::string old_rootfs = old_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const std::string new_rootfs = new_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const bool rootfs_old = is_dir(old_rootfs);
    const bool rootfs_new = is_dir(new_rootfs);
    // The opposite case, a tree only in the old release, is no problem: task 0 below just notes
    // that it is left as it is.
    if (rootfs_new && !rootfs_old) {
        problems.push_back("rootfs: the new release has a " DWO_RELEASE_ROOTFS_DIR
                           "/ tree but the old one does not; the records are computed from "
                           "both trees");
    }
    if (!problems.empty()) {
        *o_error = join_lines(problems);
        return -1;
    }

    // The manifest takes its values from the new release; those of the old one are stored apart,
    // as the base.
    o_result->manifest.target_version = release_version(new_rootfs);
    if (release_security(new_rootfs, &o_result->manifest.security_version,
                         &o_result->manifest.device_type, o_error) != 0 ||
        release_security(old_rootfs, &o_result->base_security_version,
                         &o_result->base_device_type, o_error) != 0) {
        return -1;
    }
    // Whether the package will carry the recovery program decides who applies the
    // update_system entries, and so which capability file counts for them.
    bool has_recovery = false;
    for (const item_state &st : items) {
        if (st.item->kind == dwo_release_item::recovery && st.in_new) {
            std::vector<uint8_t> a;
            std::vector<uint8_t> b;
            if (read_file(new_dir + "/" + st.item->rel_path, &a, o_error) != 0 ||
                (st.in_old && read_file(old_dir + "/" + st.item->rel_path, &b, o_error) != 0)) {
                return -1;
            }
            // A recovery program with the same bytes in both releases does not count as carried;
            // one that the old release lacks does. The plan below depends on this flag, so it must
            // be settled first.
            has_recovery = !st.in_old || a != b;
        }
    }
    dwo_codec_plan plan;
    if (dwo_delta_codec_plan(old_dir, new_dir, opts.codec, has_recovery, &plan, o_error) != 0) {
        return -1;
    }
    // Filled by task 0 alone and read only after parallel_for has returned, so it needs no lock.
    std::vector<std::string> rootfs_caps;
    // Link, owner and attribute records only for an agent that reads them: the one that applies
    // the rootfs entry (the package's own recovery program when it brings one), by its
    // capability file.
    plan_caps rootfs_can;
    {
        const std::string caps_file =
            (dwo_codec_plan_after_recovery(plan, DWO_ROOTFS_ENTRY) ? new_dir : old_dir) +
            "/" DWO_RELEASE_ROOTFS_DIR DWO_FOTA_FEATURES_FILE;
        std::vector<std::string> caps;
        std::string why;
        // Only 1 means that the file was read. A missing file (0) and an unreadable or malformed
        // one (-1) both leave rootfs_can at its defaults, and the reason is dropped.
        if (dwo_features_file_read(caps_file, &caps, &why) > 0) {
            rootfs_can.links =
                std::find(caps.begin(), caps.end(), DWO_FEATURE_LINKS) != caps.end();
            rootfs_can.xattrs =
                std::find(caps.begin(), caps.end(), DWO_FEATURE_XATTRS) != caps.end();
            rootfs_can.deflate =
                std::find(caps.begin(), caps.end(), DWO_FEATURE_DEFLATE) != caps.end();
            // The choices capability counts only together with the plain deflate one.
            rootfs_can.deflate_choices =
                rootfs_can.deflate && std::find(caps.begin(), caps.end(),
                                                DWO_FEATURE_DEFLATE_CHOICES) != caps.end();
        }
    }
    // Task 0 is the root file system, tasks 1.. the partitions of the item table; they run on
    // all cores, each into its own result, joined in table order.
    dwo_progress_board board;
    dwo_progress_start(&board, opts.progress);
    // One slot for each task, so the threads share no result: slot 0 is the root file system, slot
    // t the partition items[t - 1].
    std::vector<dwo_delta_result> parts(items.size() + 1);
    std::vector<std::string> errors(items.size() + 1);
    const int rc = parallel_for(items.size() + 1, opts.jobs, [&](size_t t) -> int {
        if (t > 0) {
            return build_item(old_dir, new_dir, items[t - 1], old_conf, plan, &board, opts.jobs,
                              &parts[t], &errors[t]);
        }
        // Without a new tree there is nothing to compare. The task succeeds without an entry, and
        // a row is noted only if the old release had a tree.
        if (!rootfs_new) {
            if (rootfs_old) {
                note_row(&parts[0], DWO_ROOTFS_ENTRY, 0, 0, "not in the new release: left as it is",
                         false);
            }
            return 0;
        }
        std::vector<dwo_file_record> records;
        uint64_t old_bytes = 0;
        uint64_t new_bytes = 0;
        size_t unlinked = 0;
        // rootfs_can is handed down so that records are made only for what the applying agent
        // reads.
        if (rootfs_records(old_rootfs, new_rootfs, &board, opts.jobs, &records, &errors[0],
                           &old_bytes, &new_bytes, &unlinked, rootfs_can,
                           dwo_codec_plan_mode(plan, DWO_ROOTFS_ENTRY)) != 0) {
            return -1;
        }
        // What the records need of the agent: the capability of each kind they use, as the
        // record kind table names it, in the table's order.
        size_t kinds = 0;
        const dwo_record_kind *table = dwo_record_kinds(&kinds);
        for (size_t k = 0; k < kinds; ++k) {
            const char *cap = table[k].capability;
            // A null capability marks a kind that needs none. Kinds that share a capability add it
            // once, and a kind that no record uses adds nothing.
            if (cap != nullptr &&
                std::find(rootfs_caps.begin(), rootfs_caps.end(), cap) == rootfs_caps.end() &&
                std::any_of(records.begin(), records.end(), [&](const dwo_file_record &r) {
                    return r.operate == table[k].code;
                })) {
                rootfs_caps.push_back(cap);
            }
        }
        // Equal trees give a row in the report but no entry in the package; rootfs_caps is still
        // empty then, as no record matched a kind.
        if (records.empty()) {
            note_row(&parts[0], DWO_ROOTFS_ENTRY, old_bytes, new_bytes, "unchanged");
            return 0;
        }
        if (dwo_delta_record_codecs(records, &rootfs_caps, &errors[0]) != 0) {
            return -1;
        }
        std::vector<uint8_t> data;
        for (const dwo_file_record &rec : records) {
            // The records are appended one after another to the same buffer, in list order; their
            // number goes to add_entry separately. One name that cannot be encoded fails the whole
            // build.
            if (dwo_file_record_encode(rec, &data) != 0) {
                errors[0] = "rootfs: " + rec.name + ": the record cannot hold this name";
                return -1;
            }
        }
        const size_t count = records.size();
        std::string note = std::to_string(count) + " records";
        if (unlinked > 0) {
            note += ", " + std::to_string(unlinked) + " hard-linked names as files of their own";
        }
        const auto deflated = std::count_if(records.begin(), records.end(), [](const dwo_file_record &r) {
            return r.operate == FILE_OP_DEFLATE;
        });
        if (deflated > 0) {
            note += ", " + std::to_string(deflated) + " compressed files as their content";
        }
        add_entry(&parts[0], DWO_ROOTFS_ENTRY, std::move(data), 0, static_cast<uint32_t>(count),
                  old_bytes, new_bytes, note);
        return 0;
    });
    dwo_progress_stop(&board);
    // The slots are searched from 0 upwards, so with several failed tasks the message reported is
    // that of the lowest one, not of the one that failed first in time.
    if (rc != 0) {
        for (const std::string &e : errors) {
            if (!e.empty()) {
                *o_error = e;
                break;
            }
        }
        return -1;
    }
    // Joining by slot makes the order of entries, rows and manifest items independent of which
    // task finished first.
    for (dwo_delta_result &p : parts) {
        for (dwo_package_entry &e : p.entries) {
            o_result->entries.push_back(std::move(e));
        }
        for (dwo_delta_row &r : p.rows) {
            o_result->rows.push_back(std::move(r));
        }
        for (dwo_manifest_item &i : p.manifest.expect) {
            o_result->manifest.expect.push_back(std::move(i));
        }
        for (dwo_manifest_item &i : p.manifest.produce) {
            o_result->manifest.produce.push_back(std::move(i));
        }
    }

    // Needs the joined entries, so it comes after the loop above.
    if (dwo_delta_entry_codecs(plan, o_result, rootfs_caps, o_error) != 0) {
        return -1;
    }
    if (!plan.source.empty()) {
        o_result->notes.push_back("patch formats: " + plan.source);
    }

    // Counted in 64 bits, so that the sum can pass the limit without wrapping. Three entries of
    // 1000 bytes give the package header, three entry headers and 3000 bytes.
    uint64_t total = QEL_FULL_HEADER_SIZE;
    for (const dwo_package_entry &e : o_result->entries) {
        total += QEL_FULL_ENTRY_SIZE + e.data.size();
    }
    // Exactly 2 GiB is refused too: the largest size accepted is 2147483647, the highest signed
    // 32-bit value.
    if (total >= kMaxPackageSize) {
        *o_error = "the package would be " + std::to_string(total) +
                   " bytes; the agent reads packages below 2 GiB only";
        return -1;
    }
    return 0;
}
