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
#include "dwo_fota_override.h"
#include "dwo_fota_rootfs.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_package_table.h"
#include "pack_release.h"
#include "pack_simdev.h"
#include "pack_util.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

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

struct apply_ctx {
    file_info e;
    std::string name;
    int rc = 0;
};

int apply_entry(void *p)
{
    apply_ctx *c = static_cast<apply_ctx *>(p);
    const char *name = c->name.c_str();
    const int32_t off = static_cast<int32_t>(c->e.offset);
    const int32_t len = static_cast<int32_t>(c->e.size);
    if (c->name == "rootfs") {
        return dwo_fota_update_rootfs(name, QEL_DUA_DELTA_PACKAGE, off, len, c->e.file_count, 0);
    }
    if (const image_file_entry *img = image_file_find(name)) {
        // The driver's backup step: the patch is applied to the backup copy of the live image.
        if (copy_file(img->live_file, img->backup_file) != 0) {
            return -1;
        }
        return dwo_fota_update_partition(name, QEL_DUA_DELTA_PACKAGE, off, len, c->e.image_size, 0);
    }
    if (override_target_find(name) != nullptr) {
        return dwo_fota_override_partition(name, QEL_DUA_DELTA_PACKAGE, off, len, 0);
    }
    if (c->name == "uboot") {
        return dwo_fota_update_uboot(name, QEL_DUA_DELTA_PACKAGE, off, len, 0);
    }
    if (c->name == "recovery") {
        return dwo_fota_update_recoveryfs(name, QEL_DUA_DELTA_PACKAGE, off, c->e.size, 0);
    }
    return -2;
}

// The package's integrity and release checks as the agent's verify makes them, against the
// simulated device's key files and installed release (DWO_FOTA_ROOT is set): 0, -1 with *o_why
// for an integrity refusal (signature, manifest, digests), -2 for a release refusal.
int device_integrity(const std::string &package_path, std::string *o_why)
{
    unique_file f(fopen(package_path.c_str(), "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        *o_why = "the package cannot be read";
        return -1;
    }
    dwo_package_manifest pm;
    std::string read_why;
    const int read_rc =
        dwo_package_manifest_read(f.get(), static_cast<uint64_t>(st.st_size), &pm, &read_why);
    uint32_t sum = 0;
    std::vector<dwo_digest> entry_sha;
    if (fseeko(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
        dwo_package_scan(f.get(), read_rc == 0 ? &pm : nullptr, &sum, &entry_sha) != 0) {
        *o_why = "the package cannot be read";
        return -1;
    }
    if (dwo_package_integrity_verdict(pm, read_rc, read_why, entry_sha, o_why) != 0) {
        return -1;
    }
    if (dwo_package_release_check(pm.has_manifest ? &pm.manifest : nullptr, o_why) != 0) {
        return -2;
    }
    return 0;
}

}  // namespace

int pack_validate(int argc, char **argv)
{
    pack_args a;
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
    const std::string old_dir = a.positional[0];
    const std::string new_dir = a.positional.size() == 3 ? a.positional[1] : "";
    const std::string pkg = a.positional.back();
    for (const std::string *d : {&old_dir, &new_dir}) {
        struct stat st;
        if (!d->empty() && (stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return pack_fail_as("not_release_folder", "validate: %s is not a release folder",
                                d->c_str());
        }
    }
    package_table table;
    std::string err;
    dwo_package_manifest manifest;
    if (read_package_table(pkg, &table, &err) != 0) {
        return pack_fail_as("cannot_read", "validate: %s", err.c_str());
    }
    const bool json = a.has("--json");
    // Human lines go to standard output, or nowhere with --json.
    FILE *say = json ? fopen("/dev/null", "w") : stdout;
    if (say == nullptr) {
        return pack_fail_as("scratch", "validate: cannot open /dev/null: %s", strerror(errno));
    }
    struct close_say {
        FILE *f;
        ~close_say()
        {
            if (f != stdout) {
                fclose(f);
            }
        }
    } say_owner{say};
    // The releases' versions against the package's: a package for another base is named first.
    std::vector<std::pair<std::string, std::string>> mismatches;  // code, text
    {
        release_version old_v;
        release_version new_v;
        const std::string header_version(table.head.version,
                                         strnlen(table.head.version, QEL_FULL_VERSION_LEN));
        if (pack_read_release_version(old_dir, &old_v, &err) != 0) {
            return pack_fail_as("version", "validate: %s", err.c_str());
        }
        if (old_v.present && old_v.value != header_version) {
            mismatches.push_back(
                {"base_mismatch", "the package applies to version " + header_version + ", " +
                                      old_dir + " holds " + old_v.value + " (" + old_v.path +
                                      "): a device holding it refuses the package"});
        }
        dwo_package_manifest pm;
        unique_file pf(fopen(pkg.c_str(), "rb"));
        struct stat pst;
        if (pf && fstat(fileno(pf.get()), &pst) == 0 &&
            dwo_package_manifest_read(pf.get(), static_cast<uint64_t>(pst.st_size), &pm, &err) ==
                0 &&
            pm.has_manifest && !new_dir.empty()) {
            if (pack_read_release_version(new_dir, &new_v, &err) != 0) {
                return pack_fail_as("version", "validate: %s", err.c_str());
            }
            if (new_v.present && new_v.value != pm.manifest.target_version) {
                mismatches.push_back({"target_mismatch", "the package installs version " +
                                                             pm.manifest.target_version + ", " +
                                                             new_dir + " holds " + new_v.value +
                                                             " (" + new_v.path + ")"});
            }
        }
        manifest = pm;
    }
    const char *keep = a.get("--keep");
    const std::string root = keep != nullptr ? keep : simdev_temp_dir("dwo_fota_validate");
    if (root.empty()) {
        return pack_fail_as("scratch", "validate: cannot create a scratch folder: %s",
                            strerror(errno));
    }
    simdev_layout dev;
    if (simdev_lay_out(old_dir, new_dir, root, &dev, &err) != 0) {
        if (keep == nullptr) {
            simdev_remove_tree(root);
        }
        return pack_fail_as("release_layout", "validate: %s", err.c_str());
    }
    std::vector<uint8_t> bytes;
    if (!simdev_read(pkg, &bytes) || [&] {
            FILE *f = fopen((root + QEL_DUA_DELTA_PACKAGE).c_str(), "wb");
            if (f == nullptr) {
                return true;
            }
            const bool bad = fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size();
            return (fclose(f) != 0) || bad;
        }()) {
        if (keep == nullptr) {
            simdev_remove_tree(root);
        }
        return pack_fail_as("scratch", "validate: cannot copy %s into the simulated device",
                            pkg.c_str());
    }
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);

    // What the agent of a device holding OLD decides at verify, by its own rules: the installed
    // version file must be there to compare with, and the package's integrity (its signature,
    // where that release holds a key or requires signatures) and release checks (security
    // version, device type) must pass.
    if (mismatches.empty()) {
        const std::string refuses =
            "a device holding " + old_dir + " refuses the package at verify: ";
        char *value = nullptr;
        int value_len = 0;
        const int vrc =
            read_key_value(QEL_DUA_VERSION_FILE, QEL_DUA_VERSION_KEY, &value, &value_len);
        free(value);
        std::string why;
        if (vrc != 1) {
            mismatches.push_back({"device_refuses", refuses + "it has no " QEL_DUA_VERSION_KEY
                                                              "= line in " QEL_DUA_VERSION_FILE
                                                              " to check the package's version "
                                                              "against (rule: installed version)"});
        } else if (int irc = device_integrity(root + QEL_DUA_DELTA_PACKAGE, &why); irc != 0) {
            mismatches.push_back(
                {"device_refuses",
                 refuses + why +
                     (irc == -2 ? " (rule: release)" : " (rule: signature and digests)")});
        }
    }

    // The images the manifest expects, as the old release laid out holds them.
    if (manifest.has_manifest) {
        for (const dwo_manifest_item &want : manifest.manifest.expect) {
            std::string device_path;
            if (const image_file_entry *img = image_file_find(want.name.c_str())) {
                device_path = img->live_file;
            } else if (want.name == "uboot" && dev.uboot_mtd >= 0) {
                device_path = "/dev/mtd" + std::to_string(dev.uboot_mtd);
            } else {
                continue;
            }
            dwo_digest have{};
            uint64_t size = 0;
            const bool readable = dwo_sha256_file(device_path.c_str(), &have, &size) == 0;
            if (!readable || size != want.size || !(have == want.sha)) {
                mismatches.push_back(
                    {"base_mismatch",
                     "the package expects " + want.name + " (" + device_path + ") of " +
                         std::to_string(want.size) + " bytes with SHA-256 " +
                         dwo_hex(want.sha.bytes, 4) + "..., " + old_dir + " gives " +
                         (readable ? std::to_string(size) + " bytes with SHA-256 " +
                                         dwo_hex(have.bytes, 4) + "..."
                                   : std::string("none")) +
                         ": the package was built from another release"});
            }
        }
    }
    if (!mismatches.empty()) {
        for (const auto &[code, text] : mismatches) {
            fprintf(say, "validate: %s: %s\n",
                    code == "base_mismatch"
                        ? "base mismatch"
                        : (code == "target_mismatch" ? "target mismatch" : "refused by the device"),
                    text.c_str());
        }
        fprintf(say, "validate: nothing applied: %s is not a package from %s%s%s\n", pkg.c_str(),
                old_dir.c_str(), new_dir.empty() ? "" : " to ", new_dir.c_str());
        if (json) {
            std::string list = "[";
            for (size_t i = 0; i < mismatches.size(); ++i) {
                list += std::string(i ? ", " : "") +
                        "{\"code\": " + json_text(mismatches[i].first) +
                        ", \"text\": " + json_text(mismatches[i].second) + "}";
            }
            printf(
                "{\"schema\": %d, \"command\": \"validate\", \"package\": %s, \"old\": %s, "
                "\"new\": %s, \"mismatches\": %s], \"entries\": [], \"verdict\": {\"code\": "
                "%s, \"text\": %s}}\n",
                PACK_JSON_SCHEMA, json_text(pkg).c_str(), json_text(old_dir).c_str(),
                new_dir.empty() ? "null" : json_text(new_dir).c_str(), list.c_str(),
                json_text(mismatches[0].first).c_str(), json_text(mismatches[0].second).c_str());
        }
        if (keep == nullptr) {
            simdev_remove_tree(root);
        }
        return 1;
    }
    fprintf(say, "validate: %s against %s%s%s\n", pkg.c_str(), old_dir.c_str(),
            new_dir.empty() ? "" : ", expecting ", new_dir.c_str());
    // The work folder and the state files, as every command of the agent prepares them; the
    // agent's log goes to the device's /cache/dwo_fota/log_qel.
    std::string reason;
    (void)pack_quiet_call(
        a.has("--verbose"), [](void *) { return prepare_work(0, 0); }, nullptr, &reason, false);
    bool all_good = true;
    std::string entries_json;
    std::string first_problem;  // code and text of the verdict when something fails
    std::string first_problem_text;
    auto note = [&](const std::string &name, const char *code, const std::string &text,
                    const std::string &checks) {
        entries_json += std::string(entries_json.empty() ? "" : ", ") +
                        "{\"name\": " + json_text(name) + ", \"code\": \"" + code +
                        "\", \"text\": " + json_text(text) +
                        (checks.empty() ? "" : ", \"checks\": " + checks) + "}";
        if (first_problem.empty() && strcmp(code, "equal") != 0 && strcmp(code, "applied") != 0 &&
            strcmp(code, "checked_by_verify") != 0) {
            first_problem = code;
            first_problem_text = name + ": " + text;
        }
    };
    for (const file_info &e : table.entries) {
        apply_ctx c{e, entry_name(e)};
        if (c.name == "manifest") {
            fprintf(say, "  %-16s checked by verify on the device (dwo_fota_pack list shows it)\n",
                    c.name.c_str());
            note(c.name, "checked_by_verify", "checked by verify on the device", "");
            continue;
        }
        const int rc = pack_quiet_call(a.has("--verbose"), apply_entry, &c, &reason);
        if (rc == -2) {
            fprintf(say, "  %-16s not applied: no applier of the agent writes this partition\n",
                    c.name.c_str());
            note(c.name, "no_applier", "no applier of the agent writes this partition", "");
            all_good = false;
            continue;
        }
        if (rc != 0) {
            fprintf(say, "  %-16s FAILED: the applier refused the entry (%s)\n", c.name.c_str(),
                    reason.c_str());
            note(c.name, "refused", "the applier refused the entry: " + reason, "");
            all_good = false;
            continue;
        }
        if (new_dir.empty()) {
            fprintf(say, "  %-16s applied\n", c.name.c_str());
            note(c.name, "applied", "applied", "");
            continue;
        }
        bool equal = true;
        std::string checks = "[";
        std::string text;
        for (const simdev_check &chk : simdev_compare(dev, old_dir, new_dir, {c.name})) {
            fprintf(say, "  %-16s %s: %s: %s\n", c.name.c_str(), chk.equal ? "equal" : "DIFFERS",
                    chk.what.c_str(), chk.detail.c_str());
            all_good = all_good && chk.equal;
            checks += std::string(checks.size() > 1 ? ", " : "") +
                      "{\"what\": " + json_text(chk.what) +
                      ", \"equal\": " + (chk.equal ? "true" : "false") +
                      ", \"detail\": " + json_text(chk.detail) + "}";
            if (equal && !chk.equal) {
                text = chk.what + ": " + chk.detail;
            }
            equal = equal && chk.equal;
        }
        note(c.name, equal ? "equal" : "differs", equal ? "equal to the new release" : text,
             checks + "]");
    }
    // A partition that changed between the releases but has no entry is a fault of the package
    // too.
    if (!new_dir.empty()) {
        for (const simdev_check &chk : simdev_compare(dev, old_dir, new_dir)) {
            bool has_entry = false;
            for (const file_info &e : table.entries) {
                has_entry = has_entry || entry_name(e) == chk.part;
            }
            if (!has_entry && !chk.equal) {
                fprintf(say, "  %-16s DIFFERS: no entry in the package: %s: %s\n", chk.part.c_str(),
                        chk.what.c_str(), chk.detail.c_str());
                note(chk.part, "missing_entry",
                     "no entry in the package: " + chk.what + ": " + chk.detail, "");
                all_good = false;
            }
        }
    }
    const char *summary =
        all_good ? (new_dir.empty() ? "every entry applied" : "every entry gives the new release")
                 : "the package does not give what it promises";
    fprintf(say, "validate: %s\n", summary);
    if (json) {
        printf(
            "{\"schema\": %d, \"command\": \"validate\", \"package\": %s, \"old\": %s, "
            "\"new\": %s, \"mismatches\": [], \"entries\": [%s], \"verdict\": {\"code\": "
            "%s, \"text\": %s}}\n",
            PACK_JSON_SCHEMA, json_text(pkg).c_str(), json_text(old_dir).c_str(),
            new_dir.empty() ? "null" : json_text(new_dir).c_str(), entries_json.c_str(),
            json_text(all_good ? "ok" : first_problem).c_str(),
            json_text(all_good ? std::string(summary) : first_problem_text).c_str());
    }
    qel_release_message_file();
    if (keep == nullptr) {
        simdev_remove_tree(root);
    } else {
        fprintf(say, "validate: the device is kept in %s\n", root.c_str());
    }
    return all_good ? 0 : 1;
}
