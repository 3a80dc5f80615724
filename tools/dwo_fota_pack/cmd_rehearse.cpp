// dwo_fota_pack rehearse OLD NEW PKG: a whole update on a simulated device, run with the agent
// binary in the order the device's update scripts follow, and the device compared with the new
// release afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pack_args.h"
#include "pack_commands.h"
#include "pack_package_table.h"
#include "pack_simdev.h"
#include "qel_common.h"

void pack_rehearse_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack rehearse OLD NEW PKG [--cut N] [--agent PATH] [--keep DIR]\n\n"
            "Lays out a simulated device holding the release in the folder OLD (root file\n"
            "system, image files, recovery program; the partitions rootfs and rootfs-mirror\n"
            "sized from the releases, uboot and uboot-mirr from uboot_partition_size), puts\n"
            "PKG in /cache/dwo_fota/delta.package and runs the agent as the update scripts do\n"
            "(docs/integrator.md): verify, then update_recoveryfs when the package carries the\n"
            "recovery program, then update_system after every reboot until the update status\n"
            "says done. Then it compares every file, image and partition of the device with the\n"
            "release in the folder NEW and prints a report.\n\n"
            "  --cut N       cut the power at the N-th decisive write point of the update (the\n"
            "                agent's checkpoints, counted from 1 over the whole rehearsal); the\n"
            "                device then starts again and the scripts go on\n"
            "  --agent PATH  the agent binary (default: dwo_fota_reco beside this program)\n"
            "  --keep DIR    lay the device out in DIR (new or empty) and keep it, with the\n"
            "                agent's output of every run in DIR/rehearse.log\n\n"
            "Exit status: 0 everything equals the new release, 1 something differs or the\n"
            "update failed, 2 an error.\n");
}

namespace {

std::string status_of(const std::string &root)
{
    std::vector<uint8_t> b;
    if (!simdev_read(root + QEL_DUA_UPDATE_STATUS_FILE, &b) || b.empty()) {
        return "none";
    }
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) {
        s.pop_back();
    }
    return s;
}

size_t count_lines(const std::string &path)
{
    std::vector<uint8_t> b;
    simdev_read(path, &b);
    size_t n = 0;
    for (uint8_t c : b) {
        n += c == '\n';
    }
    return n;
}

std::string self_dir()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return ".";
    }
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

const char *status_word(const std::string &s)
{
    if (s == "0") {
        return "package verified";
    }
    if (s == "1") {
        return "package refused";
    }
    if (s == "2") {
        return "update done";
    }
    if (s == "3") {
        return "system update failed";
    }
    if (s == "4") {
        return "recovery file system updated";
    }
    if (s == "5") {
        return "recovery update failed";
    }
    return "";
}

}  // namespace

int pack_rehearse(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args(
            "rehearse", argc, argv,
            {{"--cut", nullptr, true}, {"--agent", nullptr, true}, {"--keep", nullptr, true}}, &a);
        rc != 0) {
        return rc;
    }
    if (a.positional.size() != 3) {
        return pack_fail("rehearse takes OLD NEW PKG (try 'dwo_fota_pack help rehearse')");
    }
    const std::string old_dir = a.positional[0];
    const std::string new_dir = a.positional[1];
    const std::string pkg = a.positional[2];
    long cut = 0;
    if (const char *c = a.get("--cut")) {
        char *end = nullptr;
        cut = strtol(c, &end, 10);
        if (end == c || *end != '\0' || cut < 1) {
            return pack_fail("rehearse: --cut '%s' is not a number from 1 up", c);
        }
    }
    const std::string agent =
        a.get("--agent") != nullptr ? a.get("--agent") : self_dir() + "/dwo_fota_reco";
    if (access(agent.c_str(), X_OK) != 0) {
        return pack_fail("rehearse: the agent %s cannot be run (--agent PATH)", agent.c_str());
    }
    struct stat st;
    for (const std::string *d : {&old_dir, &new_dir}) {
        if (stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return pack_fail("rehearse: %s is not a release folder", d->c_str());
        }
    }
    package_table table;
    std::string err;
    if (read_package_table(pkg, &table, &err) != 0) {
        return pack_fail("rehearse: %s", err.c_str());
    }
    const auto start = std::chrono::steady_clock::now();
    const char *keep = a.get("--keep");
    const std::string root = keep != nullptr ? keep : simdev_temp_dir("dwo_fota_rehearse");
    if (root.empty()) {
        return pack_fail("rehearse: cannot create a scratch folder: %s", strerror(errno));
    }
    const std::string log = root + "/rehearse.log";
    auto cleanup = [&] {
        if (keep == nullptr) {
            simdev_remove_tree(root);
        }
    };
    simdev_layout dev;
    if (simdev_lay_out(old_dir, new_dir, root, &dev, &err) != 0) {
        cleanup();
        return pack_fail("rehearse: %s", err.c_str());
    }
    std::vector<uint8_t> bytes;
    FILE *f =
        simdev_read(pkg, &bytes) ? fopen((root + QEL_DUA_DELTA_PACKAGE).c_str(), "wb") : nullptr;
    const bool copied = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f == nullptr || fclose(f) != 0 || !copied) {
        cleanup();
        return pack_fail("rehearse: cannot copy %s into the simulated device", pkg.c_str());
    }
    bool has_recovery = false;
    for (const file_info &e : table.entries) {
        has_recovery = has_recovery || entry_name(e) == "recovery";
    }
    printf("rehearse: device with %s: rootfs and rootfs-mirror %llu bytes", old_dir.c_str(),
           static_cast<unsigned long long>(dev.rootfs_size));
    if (dev.uboot_size > 0) {
        printf(", uboot and uboot-mirr %llu bytes",
               static_cast<unsigned long long>(dev.uboot_size));
    }
    printf("\n");

    // The checkpoints of every run are counted in one file; a run gets the cut that falls into
    // it, and after the cut no other.
    const std::string points = root + "/sim.checkpoints";
    bool cut_done = cut == 0;
    auto run = [&](const char *command, const std::string &label) {
        std::vector<std::string> env;
        if (!cut_done) {
            const long passed = static_cast<long>(count_lines(points));
            env.push_back("DWO_FOTA_SIM_CUT=#" + std::to_string(cut - passed));
        }
        FILE *lf = fopen(log.c_str(), "a");
        if (lf != nullptr) {
            fprintf(lf, "===== %s\n", label.c_str());
            fclose(lf);
        }
        const int rc = simdev_run({agent, command}, root, env, log);
        const std::string s = status_of(root);
        printf("rehearse: %-28s exit %d, update_status %s%s%s%s\n", label.c_str(), rc, s.c_str(),
               *status_word(s) ? " (" : "", status_word(s), *status_word(s) ? ")" : "");
        if (rc == 137) {
            printf("rehearse: power cut at checkpoint %ld; the device starts again\n", cut);
            cut_done = true;
        }
        return rc;
    };

    bool failed = false;
    std::string why;
    int rc = run("verify", "verify");
    if (rc == 137) {
        rc = run("verify", "verify (again)");
    }
    if (status_of(root) != "0") {
        failed = true;
        why = "the agent refuses the package at verify (update_status " + status_of(root) +
              "; see its output in " + (keep ? log : std::string("--keep DIR")) + ")";
    }
    if (!failed && has_recovery) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            rc = run("update_recoveryfs",
                     attempt == 1 ? "update_recoveryfs" : "update_recoveryfs (again)");
            if (rc != 137) {
                break;
            }
        }
        if (rc != QEL_STATUS_RECOVERYFS_DONE || status_of(root) != "4") {
            failed = true;
            why = "update_recoveryfs did not end with exit status 4 and update_status 4";
        }
    }
    if (!failed) {
        int runs = 0;
        while (status_of(root) != "2" && runs < 8) {
            ++runs;
            rc = run("update_system", "update_system (run " + std::to_string(runs) + ")");
            if (status_of(root) == "3" || (rc != 0 && rc != 137)) {
                break;
            }
        }
        if (status_of(root) != "2") {
            failed = true;
            why = "update_system did not reach update_status 2 (" + status_of(root) + ")";
        }
    }

    bool all_equal = true;
    printf("rehearse: the device compared with %s:\n", new_dir.c_str());
    for (const simdev_check &c : simdev_compare(dev, old_dir, new_dir)) {
        printf("  %-7s %s: %s\n", c.equal ? "equal" : "DIFFERS", c.what.c_str(), c.detail.c_str());
        all_equal = all_equal && c.equal;
    }
    if (failed) {
        printf("rehearse: FAILED: %s\n", why.c_str());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = !failed && all_equal;
    printf("rehearse: %s (%.1f s)\n",
           ok ? "every file, image and partition equals the new release"
              : "the device does not hold the new release",
           secs);
    if (keep != nullptr) {
        printf("rehearse: the device is kept in %s, the agent's output in %s\n", root.c_str(),
               log.c_str());
    }
    cleanup();
    return ok ? 0 : 1;
}
