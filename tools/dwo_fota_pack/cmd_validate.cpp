// dwo_fota_pack validate OLD [NEW] PKG: every entry applied on the host, against a simulated
// device holding the old release, by the agent's own appliers; each result compared with the
// new release.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dwo_fota_image.h"
#include "dwo_fota_override.h"
#include "dwo_fota_rootfs.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_package_table.h"
#include "pack_simdev.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

void pack_validate_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack validate OLD [NEW] PKG [--keep DIR] [--verbose]\n\n"
            "Applies every entry of the package PKG on the host, with the agent's own appliers,\n"
            "to a simulated device holding the release in the folder OLD, and reports per entry\n"
            "whether the result equals the release in the folder NEW (when given; without it,\n"
            "whether the applier accepted the entry: the records' checksums and the patches'\n"
            "sizes are the package's own promises). The device's update flow (verify, reboots,\n"
            "backups) is not run: 'rehearse' does that.\n\n"
            "  --keep DIR  lay the device out in DIR (new or empty) and keep it\n"
            "  --verbose   show the appliers' messages on standard error\n\n"
            "Exit status: 0 every entry applied and equal, 1 an entry failed or differs,\n"
            "2 an error.\n");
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

}  // namespace

int pack_validate(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("validate", argc, argv,
                                 {{"--keep", nullptr, true}, {"--verbose", "-v", false}}, &a);
        rc != 0) {
        return rc;
    }
    if (a.positional.size() != 2 && a.positional.size() != 3) {
        return pack_fail("validate takes OLD [NEW] PKG (try 'dwo_fota_pack help validate')");
    }
    const std::string old_dir = a.positional[0];
    const std::string new_dir = a.positional.size() == 3 ? a.positional[1] : "";
    const std::string pkg = a.positional.back();
    package_table table;
    std::string err;
    if (read_package_table(pkg, &table, &err) != 0) {
        return pack_fail("validate: %s", err.c_str());
    }
    const char *keep = a.get("--keep");
    const std::string root = keep != nullptr ? keep : simdev_temp_dir("dwo_fota_validate");
    if (root.empty()) {
        return pack_fail("validate: cannot create a scratch folder: %s", strerror(errno));
    }
    simdev_layout dev;
    if (simdev_lay_out(old_dir, new_dir, root, &dev, &err) != 0) {
        if (keep == nullptr) {
            simdev_remove_tree(root);
        }
        return pack_fail("validate: %s", err.c_str());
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
        return pack_fail("validate: cannot copy %s into the simulated device", pkg.c_str());
    }
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);

    printf("validate: %s against %s%s%s\n", pkg.c_str(), old_dir.c_str(),
           new_dir.empty() ? "" : ", expecting ", new_dir.c_str());
    // The work folder and the state files, as every command of the agent prepares them; the
    // agent's log goes to the device's /cache/dwo_fota/log_qel.
    std::string reason;
    (void)pack_quiet_call(
        a.has("--verbose"), [](void *) { return prepare_work(0, 0); }, nullptr, &reason, false);
    bool all_good = true;
    for (const file_info &e : table.entries) {
        apply_ctx c{e, entry_name(e)};
        if (c.name == "manifest") {
            printf("  %-16s checked by verify on the device (dwo_fota_pack list shows it)\n",
                   c.name.c_str());
            continue;
        }
        const int rc = pack_quiet_call(a.has("--verbose"), apply_entry, &c, &reason);
        if (rc == -2) {
            printf("  %-16s not applied: no applier of the agent writes this partition\n",
                   c.name.c_str());
            all_good = false;
            continue;
        }
        if (rc != 0) {
            printf("  %-16s FAILED: the applier refused the entry (%s)\n", c.name.c_str(),
                   reason.c_str());
            all_good = false;
            continue;
        }
        if (new_dir.empty()) {
            printf("  %-16s applied\n", c.name.c_str());
            continue;
        }
        for (const simdev_check &chk : simdev_compare(dev, old_dir, new_dir, {c.name})) {
            printf("  %-16s %s: %s: %s\n", c.name.c_str(), chk.equal ? "equal" : "DIFFERS",
                   chk.what.c_str(), chk.detail.c_str());
            all_good = all_good && chk.equal;
        }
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
                printf("  %-16s DIFFERS: no entry in the package: %s: %s\n", chk.part.c_str(),
                       chk.what.c_str(), chk.detail.c_str());
                all_good = false;
            }
        }
    }
    printf("validate: %s\n", all_good ? (new_dir.empty() ? "every entry applied"
                                                         : "every entry gives the new release")
                                      : "the package does not give what it promises");
    qel_release_message_file();
    if (keep == nullptr) {
        simdev_remove_tree(root);
    } else {
        printf("validate: the device is kept in %s\n", root.c_str());
    }
    return all_good ? 0 : 1;
}
