// dwo_fota_pack validate OLD [NEW] PKG: every entry applied on the host, against a simulated
// device holding the old release, by the agent's own appliers; each result compared with the
// new release.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "dwo_fota_image.h"
#include "dwo_package_policy.h"
#include "dwo_partitions.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_json.h"
#include "pack_package_table.h"
#include "pack_release.h"
#include "pack_simdev.h"
#include "pack_util.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

// Checks a package by laying out a simulated device from OLD, applying the entries there and
// comparing the outcome with NEW. parse_request fills a validate_request, run_validate turns it
// into a validate_result, and one of two renderers prints that result after the run has ended. A
// mismatch found beforehand keeps apply_all from running. DWO_FOTA_ROOT and the agent's log are
// process-wide, so the order is fixed: lay out the device, copy the package, set the variable,
// then check and apply.
void pack_validate_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack validate OLD [NEW] PKG [--keep DIR] [--verbose] [--json]\n\n"
            "Applies every entry of the package PKG on the host, with the agent's own appliers,\n"
            "to a simulated device holding the release in the folder OLD, and reports per entry\n"
            "whether the result equals the release in the folder NEW (when given; without it,\n"
            "whether the applier accepted the entry: the records' checksums and the patches'\n"
            "sizes are the package's own promises). The device's update flow (verify, reboots,\n"
            "backups) is not run: 'rehearse' does that.\n\n"
            "A package made for another base is named first, in one line, and nothing is\n"
            "applied: a header version other than OLD's dwo_version, an image the manifest\n"
            "expects that OLD does not hold, a target version other than NEW's.\n\n"
            "  --keep DIR  lay the device out in DIR (new or empty) and keep it\n"
            "  --verbose   show the appliers' messages on standard error\n"
            "  --json      the report as one JSON object on standard output (docs/json.md)\n\n"
            "Exit status: 0 every entry applied and equal, 1 an entry failed or differs or\n"
            "the package is for another base, 2 an error.\n");
}

namespace {

// Carries one entry through the void pointer of pack_quiet_call to apply_entry.
struct apply_ctx {
    file_info e;
    std::string name;
    int rc = 0;
};

// The driver's own backup step (a copy of the live image, which the patch applies to) and its
// applier; -2 when no applier writes the partition.
int apply_entry(void *p)
{
    apply_ctx *c = static_cast<apply_ctx *>(p);
    const dwo_partition *part = dwo_partition_find(c->name.c_str());
    // The backup has to come before the applier, since the patch reads the copy. A name that the
    // partition table does not know gives a null part and skips the backup, leaving the answer to
    // qel_dua_apply_entry. A failed backup returns -1, which apply_all reports as a refusal and
    // not as a missing applier.
    if (part != nullptr && part->backup == dwo_part_backup::copy &&
        qel_dua_backup_image(*part) != 0) {
        return -1;
    }
    return qel_dua_apply_entry(c->name.c_str(), c->e, 0);
}

// What validate was asked.
struct validate_request {
    pack_args args;
    std::string old_dir;
    std::string new_dir;  // empty: no new release to compare with
    std::string pkg;
    // Points into args.values, so it is valid only while args is neither changed nor destroyed; a
    // copy of the request would still point into the original.
    const char *keep = nullptr;
    bool verbose = false;
    bool json = false;
    package_table table;
};

// One entry's outcome: "checked_by_verify", "no_applier", "refused", "applied", "equal",
// "differs", "missing_entry", with a text (and the comparisons of an entry compared with NEW).
struct entry_report {
    std::string name;
    std::string code;
    std::string text;
    // Set when checks came from simdev_compare; render_json tests it before it prints them.
    bool compared = false;
    std::vector<simdev_check> checks;
};

// Holds either mismatches or entries, never both, because apply_all runs only while mismatches is
// empty.
struct validate_result {
    std::vector<std::pair<std::string, std::string>> mismatches;  // code, text: nothing applied
    std::vector<entry_report> entries;
    // Starts true and is only ever lowered, by apply_all. It says nothing about mismatches, so
    // pack_validate tests both.
    bool all_good = true;
    std::string first_code;  // of the first entry that failed
    std::string first_text;
};

// ---- parse ------------------------------------------------------------------------------------

int parse_request(int argc, char **argv, validate_request *q)
{
    pack_args &a = q->args;
    if (int rc = pack_parse_args(
            "validate", argc, argv,
            {{"--keep", nullptr, true}, {"--verbose", "-v", false}, {"--json", nullptr, false}},
            &a);
        rc != 0) {
        return rc;
    }
    if (a.positional.size() != 2 && a.positional.size() != 3) {
        return pack_fail_as("usage",
                            "validate takes OLD [NEW] PKG (try 'dwo_fota_pack help validate')");
    }
    q->old_dir = a.positional[0];
    q->new_dir = a.positional.size() == 3 ? a.positional[1] : "";
    // The package is the last argument in both forms: positional[1] after OLD alone, positional[2]
    // after OLD and NEW.
    q->pkg = a.positional.back();
    q->keep = a.get("--keep");
    q->verbose = a.has("--verbose");
    q->json = a.has("--json");
    for (const std::string *d : {&q->old_dir, &q->new_dir}) {
        struct stat st;
        // new_dir is empty when NEW was not given, so an empty name is passed over instead of
        // being looked up.
        if (!d->empty() && (stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return pack_fail_as("not_release_folder", "validate: %s is not a release folder",
                                d->c_str());
        }
    }
    // The kept device goes into a folder of its own: a new one, or an empty one.
    if (q->keep != nullptr && !simdev_folder_is_new_or_empty(q->keep)) {
        return pack_fail_as("output_refused",
                            "validate: %s is not an empty folder: give a new or empty folder "
                            "for the device",
                            q->keep);
    }
    std::string err;
    // A package whose table cannot be read stops the command here, before a scratch folder is
    // made.
    if (read_package_table(q->pkg, &q->table, &err) != 0) {
        return pack_fail_as("cannot_read", "validate: %s", err.c_str());
    }
    return 0;
}

// ---- run --------------------------------------------------------------------------------------

// The releases' versions against the package's: a package for another base is named first.
// 0 with the mismatches added (and the manifest read, when it can be), or the exit status of the
// error reported.
int version_mismatches(const validate_request &q, dwo_package_manifest *manifest,
                       validate_result *res)
{
    release_version old_v;
    release_version new_v;
    std::string err;
    // strnlen stops at the field's length, so a version that fills the field without a closing
    // zero still gives a bounded string.
    const std::string header_version(q.table.head.version,
                                     strnlen(q.table.head.version, QEL_FULL_VERSION_LEN));
    if (pack_read_release_version(q.old_dir, &old_v, &err) != 0) {
        return pack_fail_as("version", "validate: %s", err.c_str());
    }
    // A release without a version cannot be compared and passes here; expected_images can still
    // find that its images are different ones.
    if (old_v.present && old_v.value != header_version) {
        res->mismatches.push_back(
            {"base_mismatch", "the package applies to version " + header_version + ", " +
                                  q.old_dir + " holds " + old_v.value + " (" + old_v.path +
                                  "): a device holding it refuses the package"});
    }
    dwo_package_manifest pm;
    unique_file pf(fopen(q.pkg.c_str(), "rb"));
    struct stat pst;
    // Failing to open, stat or parse the package at this point is not an error, it only leaves out
    // the target check. NEW's version is read only when a manifest names a target to hold it
    // against, so a package without a manifest is never reported as a target mismatch.
    if (pf && fstat(fileno(pf.get()), &pst) == 0 &&
        dwo_package_manifest_read(pf.get(), static_cast<uint64_t>(pst.st_size), &pm, &err) == 0 &&
        pm.has_manifest && !q.new_dir.empty()) {
        if (pack_read_release_version(q.new_dir, &new_v, &err) != 0) {
            return pack_fail_as("version", "validate: %s", err.c_str());
        }
        if (new_v.present && new_v.value != pm.manifest.target_version) {
            res->mismatches.push_back({"target_mismatch", "the package installs version " +
                                                              pm.manifest.target_version + ", " +
                                                              q.new_dir + " holds " + new_v.value +
                                                              " (" + new_v.path + ")"});
        }
    }
    *manifest = pm;
    return 0;
}

// The images the manifest expects, as the old release laid out holds them.
void expected_images(const validate_request &q, const dwo_package_manifest &manifest,
                     const simdev_layout &dev, validate_result *res)
{
    if (!manifest.has_manifest) {
        return;
    }
    // Each expected item is looked up as a file image first, then as the uboot partition if the
    // layout has one: uboot_mtd 3 gives /dev/mtd3. An item that fits neither is skipped without a
    // mismatch.
    for (const dwo_manifest_item &want : manifest.manifest.expect) {
        std::string device_path;
        if (const image_file_entry *img = image_file_find(want.name.c_str())) {
            device_path = img->live_file;
        } else if (dwo_partition_is(want.name.c_str(), dwo_part_kind::uboot) &&
                   dev.uboot_mtd >= 0) {
            device_path = "/dev/mtd" + std::to_string(dev.uboot_mtd);
        } else {
            continue;
        }
        dwo_digest have{};
        uint64_t size = 0;
        const bool readable = dwo_sha256_file(device_path.c_str(), &have, &size) == 0;
        // A different size or a different digest is enough on its own, and an image that cannot be
        // read counts as a mismatch too, shown as "none". The text gives only the first 4 bytes of
        // each digest, so two digests that differ further on look alike in the message.
        if (!readable || size != want.size || !(have == want.sha)) {
            res->mismatches.push_back(
                {"base_mismatch",
                 "the package expects " + want.name + " (" + device_path + ") of " +
                     std::to_string(want.size) + " bytes with SHA-256 " +
                     dwo_hex(want.sha.bytes, 4) + "..., " + q.old_dir + " gives " +
                     (readable ? std::to_string(size) + " bytes with SHA-256 " +
                                     dwo_hex(have.bytes, 4) + "..."
                               : std::string("none")) +
                     ": the package was built from another release"});
        }
    }
}

void note(validate_result *res, entry_report e)
{
    // Remembers only the first failure, which becomes the JSON verdict. The three codes tested
    // here are the ones that are not failures; another successful code would have to be added, or
    // it could be taken for the first failure. e is moved away last, after its code and text have
    // been read.
    if (res->first_code.empty() && e.code != "equal" && e.code != "applied" &&
        e.code != "checked_by_verify") {
        res->first_code = e.code;
        res->first_text = e.name + ": " + e.text;
    }
    res->entries.push_back(std::move(e));
}

// Every entry applied to the device by the agent's appliers, and compared with NEW when given.
void apply_all(const validate_request &q, const simdev_layout &dev, validate_result *res)
{
    // The work folder and the state files, as every command of the agent prepares them; the
    // agent's log goes to the device's /cache/dwo_fota/log_qel.
    std::string reason;
    (void)pack_quiet_call(
        q.verbose, [](void *) { return prepare_work(0, 0); }, nullptr, &reason, false);
    // The entries are applied in table order to one device, so each meets what the earlier ones
    // left there. A failed entry does not stop the rest; it only lowers all_good.
    for (const file_info &e : q.table.entries) {
        apply_ctx c{e, entry_name(e)};
        // The manifest is not handed to an applier or compared, and it leaves all_good as it is.
        if (c.name == "manifest") {
            note(res, {c.name, "checked_by_verify", "checked by verify on the device", false, {}});
            continue;
        }
        const int rc = pack_quiet_call(q.verbose, apply_entry, &c, &reason);
        // Must be tested before the general failure below, which would otherwise report the
        // missing applier as a refusal.
        if (rc == -2) {
            note(res, {c.name, "no_applier", "no applier of the agent writes this partition",
                       false, {}});
            res->all_good = false;
            continue;
        }
        if (rc != 0) {
            note(res, {c.name, "refused", "the applier refused the entry: " + reason, false, {}});
            res->all_good = false;
            continue;
        }
        // Without NEW there is nothing to compare with, so acceptance by the applier is the final
        // outcome.
        if (q.new_dir.empty()) {
            note(res, {c.name, "applied", "applied", false, {}});
            continue;
        }
        // Starts as "equal" and is lowered by the first check that fails. With checks equal,
        // unequal, unequal, the code becomes "differs" with the text of the second; the third
        // stays in checks, where both renderers still show it.
        entry_report r{c.name, "equal", "equal to the new release", true,
                       simdev_compare(dev, q.old_dir, q.new_dir, {c.name})};
        for (const simdev_check &chk : r.checks) {
            res->all_good = res->all_good && chk.equal;
            if (r.code == "equal" && !chk.equal) {
                r.code = "differs";
                r.text = chk.what + ": " + chk.detail;
            }
        }
        note(res, std::move(r));
    }
    // A partition that changed between the releases but has no entry is a fault of the package
    // too.
    if (!q.new_dir.empty()) {
        // Unlike the comparison for each entry, this one names no partition. Parts that have an
        // entry were judged above and are filtered out by name, so only an unequal part without an
        // entry counts. Two unequal checks of one such part give two "missing_entry" reports.
        for (const simdev_check &chk : simdev_compare(dev, q.old_dir, q.new_dir)) {
            bool has_entry = false;
            for (const file_info &e : q.table.entries) {
                has_entry = has_entry || entry_name(e) == chk.part;
            }
            if (!has_entry && !chk.equal) {
                // The failed check goes into the report because render_text reads checks[0] for
                // this code.
                note(res, {chk.part, "missing_entry",
                           "no entry in the package: " + chk.what + ": " + chk.detail, true,
                           {chk}});
                res->all_good = false;
            }
        }
    }
    // pack_quiet_call closes only a log it opened itself, and prepare_work ran with own_log false,
    // so the agent's log is released here, after the last entry has been applied.
    qel_release_message_file();
}

// Lays out the device holding OLD in `root` with the package in place and checks the package
// against it; when nothing stops it, applies every entry. 0 with *res filled, or the exit
// status of the error reported.
int run_validate(const validate_request &q, const std::string &root, validate_result *res)
{
    dwo_package_manifest manifest;
    // Only an error returns early. A mismatch is kept in res and the run goes on to the layout, so
    // that expected_images can add what it finds.
    if (int rc = version_mismatches(q, &manifest, res); rc != 0) {
        return rc;
    }
    simdev_layout dev;
    std::string err;
    if (simdev_lay_out(q.old_dir, q.new_dir, root, &dev, &err) != 0) {
        return pack_fail_as("release_layout", "validate: %s", err.c_str());
    }
    std::vector<uint8_t> bytes;
    // Here root is put in front of the device path by hand, because DWO_FOTA_ROOT is set only
    // afterwards.
    if (!simdev_read(q.pkg, &bytes) ||
        write_output((root + QEL_DUA_DELTA_PACKAGE).c_str(), bytes) != 0) {
        return pack_fail_as("scratch", "validate: cannot copy %s into the simulated device",
                            q.pkg.c_str());
    }
    // The steps below use device paths such as /dev/mtd3 without root in front, so the variable
    // has to be set before them. The last argument replaces a value inherited from the
    // environment, and the setting lasts for the rest of the process.
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);
    // What the agent of a device holding OLD decides at verify, by its own rules.
    if (res->mismatches.empty()) {
        if (const std::string refusal = pack_device_refusal(q.old_dir); !refusal.empty()) {
            res->mismatches.push_back({"device_refuses", refusal});
        }
    }
    expected_images(q, manifest, dev, res);
    if (res->mismatches.empty()) {
        apply_all(q, dev, res);
    }
    // Mismatches and failed entries also end in 0; pack_validate finds them in res.
    return 0;
}

// ---- render -----------------------------------------------------------------------------------

const char *mismatch_word(const std::string &code)
{
    // Whatever is not one of the two named codes is worded as the device's refusal, so a further
    // mismatch code needs its own case here.
    return code == "base_mismatch"     ? "base mismatch"
           : code == "target_mismatch" ? "target mismatch"
                                       : "refused by the device";
}

const char *summary_of(const validate_request &q, const validate_result &res)
{
    // Speaks for the entries alone. After a mismatch all_good is still true, so both renderers
    // must deal with mismatches before they use this text.
    return res.all_good
               ? (q.new_dir.empty() ? "every entry applied" : "every entry gives the new release")
               : "the package does not give what it promises";
}

void render_text(const validate_request &q, const validate_result &res)
{
    if (!res.mismatches.empty()) {
        // Every mismatch gets its line here, while the JSON verdict names only the first.
        for (const auto &[code, text] : res.mismatches) {
            printf("validate: %s: %s\n", mismatch_word(code), text.c_str());
        }
        printf("validate: nothing applied: %s is not a package from %s%s%s\n", q.pkg.c_str(),
               q.old_dir.c_str(), q.new_dir.empty() ? "" : " to ", q.new_dir.c_str());
        return;
    }
    printf("validate: %s against %s%s%s\n", q.pkg.c_str(), q.old_dir.c_str(),
           q.new_dir.empty() ? "" : ", expecting ", q.new_dir.c_str());
    for (const entry_report &e : res.entries) {
        const char *name = e.name.c_str();
        if (e.code == "checked_by_verify") {
            printf("  %-16s checked by verify on the device (dwo_fota_pack list shows it)\n", name);
        } else if (e.code == "no_applier") {
            printf("  %-16s not applied: %s\n", name, e.text.c_str());
        } else if (e.code == "refused") {
            // Cuts off the prefix that apply_all put before the reason: "the applier refused the
            // entry: bad size" leaves "bad size". The two literals must stay the same, since
            // substr throws when the text is shorter than the prefix.
            printf("  %-16s FAILED: the applier refused the entry (%s)\n", name,
                   e.text.substr(strlen("the applier refused the entry: ")).c_str());
        } else if (e.code == "applied") {
            printf("  %-16s applied\n", name);
        } else if (e.code == "missing_entry") {
            printf("  %-16s DIFFERS: no entry in the package: %s: %s\n", name,
                   e.checks[0].what.c_str(), e.checks[0].detail.c_str());
        } else {
            // "equal" and "differs" end up here with one line per check, so an entry that differs
            // also shows which of its checks passed.
            for (const simdev_check &chk : e.checks) {
                printf("  %-16s %s: %s: %s\n", name, chk.equal ? "equal" : "DIFFERS",
                       chk.what.c_str(), chk.detail.c_str());
            }
        }
    }
    printf("validate: %s\n", summary_of(q, res));
    if (q.keep != nullptr) {
        printf("validate: the device is kept in %s\n", q.keep);
    }
}

void render_json(const validate_request &q, const validate_result &res)
{
    json_writer j;
    j.begin_object().key("schema").num(PACK_JSON_SCHEMA).key("command").str("validate");
    j.key("package").str(q.pkg).key("old").str(q.old_dir).key("new").str_or_null(q.new_dir);
    j.key("mismatches").begin_array();
    for (const auto &[code, text] : res.mismatches) {
        j.begin_object().key("code").str(code).key("text").str(text).end_object();
    }
    j.end_array().key("entries").begin_array();
    for (const entry_report &e : res.entries) {
        j.begin_object().key("name").str(e.name).key("code").str(e.code).key("text").str(e.text);
        // A "missing_entry" has compared set as well, but its text already holds the one check, so
        // no array is written for it.
        if (e.compared && e.code != "missing_entry") {
            j.key("checks").begin_array();
            for (const simdev_check &chk : e.checks) {
                j.begin_object().key("what").str(chk.what).key("equal").boolean(chk.equal);
                j.key("detail").str(chk.detail).end_object();
            }
            j.end_array();
        }
        j.end_object();
    }
    j.end_array().key("verdict").begin_object();
    // The verdict takes the first mismatch if there is one, then "ok" if all_good held, and
    // otherwise the first failure kept by note. The mismatches must come first because all_good
    // stays true beside them.
    if (!res.mismatches.empty()) {
        j.key("code").str(res.mismatches[0].first).key("text").str(res.mismatches[0].second);
    } else {
        j.key("code").str(res.all_good ? "ok" : res.first_code);
        j.key("text").str(res.all_good ? std::string(summary_of(q, res)) : res.first_text);
    }
    json_print_line(j.end_object().end_object());
}

}  // namespace

int pack_validate(int argc, char **argv)
{
    validate_request q;
    if (int rc = parse_request(argc, argv, &q); rc != 0) {
        return rc;
    }
    // With --keep the root is the user's folder and stays; otherwise it is a scratch folder that
    // this function has to remove. An empty name means that none could be made.
    const std::string root = q.keep != nullptr ? q.keep : simdev_temp_dir("dwo_fota_validate");
    if (root.empty()) {
        return pack_fail_as("scratch", "validate: cannot create a scratch folder: %s",
                            strerror(errno));
    }
    validate_result res;
    const int rc = run_validate(q, root, &res);
    // Comes before rc is looked at, so a failed run leaves no scratch folder behind either. The
    // renderers need only q and res, not the tree.
    if (q.keep == nullptr) {
        simdev_remove_tree(root);
    }
    if (rc != 0) {
        return rc;
    }
    q.json ? render_json(q, res) : render_text(q, res);
    // Gives 1 for findings about the package, apart from the errors that returned above.
    return res.mismatches.empty() && res.all_good ? 0 : 1;
}
