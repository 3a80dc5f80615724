// The patch formats of a package's entries: what the device's agent reads (its capability file
// in the old release), what the package's own recovery program reads (the new release's, for
// the entries it applies), or what --codec asks for; the patches are made in that format, and
// the capabilities they need are written into the manifest.
#include <algorithm>
#include <cstring>

#include "delta_internal.h"
#include "dwo_fota_deflate.h"
#include "dwo_fota_features.h"
#include "dwo_patch_format.h"
#include "host/dwo_patch_codec.h"

namespace {

// Both capabilities have to be in the list for the better format. A list with just one of them, or
// an empty one, gives BSDIFF40.
dwo_codec_mode mode_for_caps(const std::vector<std::string> &caps)
{
    auto has = [&](const char *c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
    return has(DWO_FEATURE_PATCH2) && has(DWO_FEATURE_PATCH2_XZ) ? dwo_codec_mode::best
                                                                 : dwo_codec_mode::bsdiff40;
}

// Merges without duplicates and keeps the order of first appearance: adding {b, c} to {a, b} gives
// {a, b, c}. Callers can therefore add the needs of one patch after another to the same list.
void add_caps(std::vector<std::string> *to, const std::vector<std::string> &caps)
{
    for (const std::string &c : caps) {
        if (std::find(to->begin(), to->end(), c) == to->end()) {
            to->push_back(c);
        }
    }
}

// The capabilities a written patch needs, added to *io_caps, and its codec's label.
int note_patch(const std::vector<uint8_t> &patch, std::vector<std::string> *io_caps,
               std::string *o_label, std::string *o_why)
{
    dwo_patch_summary s;
    // A patch that cannot be summarized returns before *io_caps is touched, with the reason in
    // *o_why; the callers put the entry or file name in front of it.
    if (dwo_patch_summarize(patch.data(), patch.size(), &s, o_why) != 0) {
        return -1;
    }
    add_caps(io_caps, dwo_patch_requires(s));
    if (o_label != nullptr) {
        *o_label = dwo_patch_codec_label(s);
    }
    return 0;
}

}  // namespace

int dwo_delta_codec_plan(const std::string &old_dir, const std::string &new_dir,
                         const std::string &codec, bool has_recovery, dwo_codec_plan *o_plan,
                         std::string *o_error)
{
    // The plan is built in a local copy and handed out only on the successful returns, so *o_plan
    // is unchanged after an error.
    dwo_codec_plan p;
    p.has_recovery = has_recovery;
    // An explicit codec wins over the capability files, which are then not read at all. It applies
    // to both groups of entries, those the installed agent applies and those left to the recovery
    // program.
    if (!codec.empty()) {
        if (!dwo_codec_mode_parse(codec, &p.installed)) {
            *o_error = "--codec " + codec + ": unknown codec (bzip2, xz or best)";
            return -1;
        }
        p.after_recovery = p.installed;
        p.source = "--codec " + codec;
        *o_plan = p;
        return 0;
    }
    const std::string rel = "/" DWO_RELEASE_ROOTFS_DIR DWO_FOTA_FEATURES_FILE;
    std::vector<std::string> old_caps;
    std::vector<std::string> new_caps;
    // The result has three cases: negative is an error, 0 means there is no such file, and a
    // positive value means the list was read.
    const int old_rc = dwo_features_file_read(old_dir + rel, &old_caps, o_error);
    if (old_rc < 0) {
        return -1;
    }
    if (old_rc == 0) {
        // An agent without a capability file reads today's formats only, and no manifest
        // line it does not know: every entry stays BSDIFF40.
        *o_plan = p;
        return 0;
    }
    p.installed = mode_for_caps(old_caps);
    // Without a recovery program, or when the new release has no capability file, both groups
    // share the installed agent's mode. If the old list lacks PATCH2_XZ and the new one has both
    // capabilities, installed is bsdiff40 and after_recovery is best.
    p.after_recovery = p.installed;
    if (has_recovery) {
        const int new_rc = dwo_features_file_read(new_dir + rel, &new_caps, o_error);
        if (new_rc < 0) {
            return -1;
        }
        if (new_rc > 0) {
            p.after_recovery = mode_for_caps(new_caps);
        }
    }
    p.source = "capabilities from " + old_dir + rel +
               (has_recovery && p.after_recovery != p.installed ? " and " + new_dir + rel : "");
    *o_plan = p;
    return 0;
}

bool dwo_codec_plan_after_recovery(const dwo_codec_plan &plan, const char *entry)
{
    // An entry name that is not in the partition table counts as one for the installed agent, as
    // does each entry of a package without a recovery program.
    const dwo_partition *p = dwo_partition_find(entry);
    return plan.has_recovery && p != nullptr && dwo_partition_after_recovery(*p);
}

dwo_codec_mode dwo_codec_plan_mode(const dwo_codec_plan &plan, const char *entry)
{
    return dwo_codec_plan_after_recovery(plan, entry) ? plan.after_recovery : plan.installed;
}

int dwo_delta_record_codecs(const std::vector<dwo_file_record> &records,
                            std::vector<std::string> *io_caps, std::string *o_error)
{
    for (const dwo_file_record &rec : records) {
        // The other operations carry no patch in their data, so they ask for no patch capability.
        if (rec.operate != FILE_OP_MODIFY && rec.operate != FILE_OP_DEFLATE) {
            continue;
        }
        std::string why;
        std::vector<uint8_t> inner;
        const std::vector<uint8_t> *patch = &rec.data;
        if (rec.operate == FILE_OP_DEFLATE) {
            dwo_deflate_desc d;
            size_t at = 0;
            // The decoder reports in `at` where the description ends for this purpose; the bytes
            // from there to the end of the record are taken as the content's patch.
            if (dwo_deflate_desc_decode(rec.data.data(), rec.data.size(), &d, &at, &why) != 0) {
                *o_error = "rootfs: " + rec.name + ": " + why;
                return -1;
            }
            inner.assign(rec.data.begin() + static_cast<ptrdiff_t>(at), rec.data.end());
            patch = &inner;
            if (d.form == DWO_DEFLATE_CHOICES) {
                // A record of the choices form holds a second patch, for the stream's choices. It
                // may use a codec other than the content's patch, so its needs are noted
                // separately.
                const auto from = rec.data.begin() + static_cast<ptrdiff_t>(d.choices_patch_at);
                const std::vector<uint8_t> choices(
                    from, from + static_cast<ptrdiff_t>(d.choices_patch_len));
                if (note_patch(choices, io_caps, nullptr, &why) != 0) {
                    *o_error = "rootfs: " + rec.name + ": " + why;
                    return -1;
                }
                if (std::find(io_caps->begin(), io_caps->end(), DWO_FEATURE_DEFLATE_CHOICES) ==
                    io_caps->end()) {
                    io_caps->push_back(DWO_FEATURE_DEFLATE_CHOICES);
                }
            }
        }
        if (note_patch(*patch, io_caps, nullptr, &why) != 0) {
            *o_error = "rootfs: " + rec.name + ": " + why;
            return -1;
        }
    }
    return 0;
}

int dwo_delta_entry_codecs(const dwo_codec_plan &plan, dwo_delta_result *io,
                           const std::vector<std::string> &rootfs_caps, std::string *o_error)
{
    std::vector<std::string> installed;
    std::vector<std::string> after;
    add_caps(dwo_codec_plan_after_recovery(plan, DWO_ROOTFS_ENTRY) ? &after : &installed,
             rootfs_caps);
    for (dwo_package_entry &e : io->entries) {
        const bool patch =
            std::any_of(io->rows.begin(), io->rows.end(), [&](const dwo_delta_row &r) {
                // rfind with position 0 is a test for a prefix. It accepts the notes "patch" and
                // "patch against the ...-byte partition" that build_item writes, and passes over
                // "gzip" and "program file", whose data is no patch.
                return r.written && r.entry == e.name && r.note.rfind("patch", 0) == 0;
            });
        if (!patch) {
            continue;
        }
        std::vector<std::string> caps;
        std::string label;
        std::string why;
        if (note_patch(e.data, &caps, &label, &why) != 0) {
            *o_error = e.name + ": " + why;
            return -1;
        }
        add_caps(dwo_codec_plan_after_recovery(plan, e.name.c_str()) ? &after : &installed, caps);
        for (dwo_delta_row &r : io->rows) {
            if (r.written && r.entry == e.name) {
                r.entry_size = e.data.size();
                // The label is appended to the row's note, so a second call on the same result
                // would append it twice.
                r.note += " (" + label + ")";
            }
        }
    }
    io->manifest.requires_caps = installed;
    // What the installed agent is asked for already is not asked of the recovery program again.
    std::vector<std::string> rest;
    // The manifest's two lists are kept disjoint: with {a} for the agent and {a, b} for the
    // recovery program, recovery_requires becomes {b}.
    for (const std::string &c : after) {
        if (std::find(installed.begin(), installed.end(), c) == installed.end()) {
            rest.push_back(c);
        }
    }
    io->manifest.recovery_requires = rest;
    return 0;
}
