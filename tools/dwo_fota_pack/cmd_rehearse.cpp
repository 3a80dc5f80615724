// dwo_fota_pack rehearse OLD NEW PKG: a whole update on a simulated device, run with the agent
// binary in the order the device's update scripts follow, and the device compared with the new
// release afterwards.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dwo_partitions.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_package_table.h"
#include "pack_simdev.h"
#include "pack_util.h"
#include "host/dwo_bsdiff.h"
#include "qel_common.h"

void pack_rehearse_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack rehearse OLD NEW PKG [--cut N|all] [--agent PATH] [--keep DIR]\n"
            "                              [--json]\n"
            "       dwo_fota_pack rehearse OLD [NEW] PKG --layout-only DIR\n\n"
            "Lays out a simulated device holding the release in the folder OLD (root file\n"
            "system, image files, recovery program; the partitions rootfs and rootfs-mirror\n"
            "sized from the releases, uboot and uboot-mirr from uboot_partition_size), puts\n"
            "PKG in " QEL_DUA_DELTA_PACKAGE
            " and runs the agent as the update scripts do\n"
            "(docs/integrator.md): verify, then update_recoveryfs when the package carries the\n"
            "recovery program, then update_system after every reboot until the update status\n"
            "says done. Then it compares every file, image and partition of the device with the\n"
            "release in the folder NEW and prints a report.\n\n"
            "  --cut N       cut the power at the N-th decisive write point of the update (the\n"
            "                agent's checkpoints, counted from 1 over the whole rehearsal); the\n"
            "                device then starts again and the scripts go on. A point past the\n"
            "                last checkpoint is an error.\n"
            "  --cut all     one rehearsal without a cut, which counts the checkpoints, then one\n"
            "                with a cut at each of them, on a fresh device each: one line per cut\n"
            "                and a summary\n"
            "  --agent PATH  the agent binary (default: dwo_fota_reco beside this program, or\n"
            "                ../libexec/dwo_fota/dwo_fota_reco of an installed tool)\n"
            "  --keep DIR    lay the device out in DIR (new or empty) and keep it, with the\n"
            "                agent's output of every run in DIR/rehearse.log\n"
            "  --layout-only DIR  lay out the device holding OLD, with PKG in place, in DIR (new\n"
            "                or empty) and stop: a device to develop update scripts on\n"
            "                (DWO_FOTA_ROOT=DIR)\n"
            "  --json        the report as one JSON object on standard output (docs/json.md)\n\n"
            "A failed rehearsal prints the last lines of the agent's output and keeps all of\n"
            "it in a file it names, also without --keep.\n\n"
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

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<uint8_t> b;
    simdev_read(path, &b);
    std::vector<std::string> out;
    std::string line;
    for (uint8_t c : b) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) {
        out.push_back(line);
    }
    return out;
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

// The agent beside this program (a build folder), or where an installation puts it.
std::string default_agent()
{
    const std::string dir = self_dir();
    const std::string beside = dir + "/dwo_fota_reco";
    if (access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    const std::string installed = dir + "/../libexec/dwo_fota/dwo_fota_reco";
    return access(installed.c_str(), X_OK) == 0 ? installed : beside;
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

struct rehearse_input {
    std::string old_dir;
    std::string new_dir;
    std::string pkg;
    std::string agent;
    std::vector<uint8_t> package;
    bool has_recovery = false;
};

struct run_line {
    std::string label;
    int exit_status = 0;
    std::string update_status;
};

// One rehearsal on one device folder.
struct rehearse_outcome {
    simdev_layout dev;
    std::vector<run_line> runs;
    std::vector<simdev_check> checks;
    // Verdict: "equal", "differs", "refused" (verify), "update_failed"; with a text.
    std::string code;
    std::string text;
    long checkpoints = 0;   // checkpoints counted (all of them when no cut fell)
    bool cut_done = false;  // the cut asked for fell
    std::string cut_point;  // its checkpoint's name
    std::string cut_run;    // the run it fell in
    std::string log;        // the agent's output
    double seconds = 0;
};

// Lays the device out in root and puts the package in place. 0, or -1 with *o_error.
int lay_out(const rehearse_input &in, const std::string &root, simdev_layout *dev,
            std::string *o_error)
{
    if (simdev_lay_out(in.old_dir, in.new_dir, root, dev, o_error) != 0) {
        return -1;
    }
    FILE *f = fopen((root + QEL_DUA_DELTA_PACKAGE).c_str(), "wb");
    const bool copied =
        f != nullptr && fwrite(in.package.data(), 1, in.package.size(), f) == in.package.size();
    if (f == nullptr || fclose(f) != 0 || !copied) {
        *o_error = "cannot copy " + in.pkg + " into the simulated device";
        return -1;
    }
    return 0;
}

// Runs the update scripts' order on a laid-out device, with a cut at checkpoint `cut` (0: none;
// the checkpoints are counted either way), lines of progress to `say` (may be null).
void run_update(const rehearse_input &in, const std::string &root, long cut, FILE *say,
                rehearse_outcome *o)
{
    const auto start = std::chrono::steady_clock::now();
    o->log = root + "/rehearse.log";
    // The checkpoints of every run are counted in one file; a run gets the cut that falls into
    // it, and after the cut no other.
    const std::string points = root + "/sim.checkpoints";
    auto run = [&](const char *command, const std::string &label) {
        std::vector<std::string> env;
        if (!o->cut_done) {
            const long passed = static_cast<long>(read_lines(points).size());
            env.push_back("DWO_FOTA_SIM_CUT=#" + std::to_string(cut > 0 ? cut - passed : 0));
        }
        if (FILE *lf = fopen(o->log.c_str(), "a")) {
            fprintf(lf, "===== %s\n", label.c_str());
            fclose(lf);
        }
        const int rc = simdev_run({in.agent, command}, root, env, o->log);
        const std::string s = status_of(root);
        o->runs.push_back({label, rc, s});
        if (say != nullptr) {
            fprintf(say, "rehearse: %-28s exit %d, update_status %s%s%s%s\n", label.c_str(), rc,
                    s.c_str(), *status_word(s) ? " (" : "", status_word(s),
                    *status_word(s) ? ")" : "");
        }
        if (rc == 137 && cut > 0 && !o->cut_done) {
            const std::vector<std::string> names = read_lines(points);
            o->cut_point = names.empty() ? "" : names.back();
            o->cut_run = label;
            if (say != nullptr) {
                fprintf(say,
                        "rehearse: power cut at checkpoint %ld (%s); the device starts again\n",
                        cut, o->cut_point.c_str());
            }
            o->cut_done = true;
        }
        return rc;
    };

    bool failed = false;
    int rc = run("verify", "verify");
    if (rc == 137) {
        rc = run("verify", "verify (again)");
    }
    if (status_of(root) != "0") {
        failed = true;
        o->code = "refused";
        o->text = "the agent refuses the package at verify (update_status " + status_of(root) + ")";
    }
    if (!failed && in.has_recovery) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            rc = run("update_recoveryfs",
                     attempt == 1 ? "update_recoveryfs" : "update_recoveryfs (again)");
            if (rc != 137) {
                break;
            }
        }
        if (rc != QEL_STATUS_RECOVERYFS_DONE || status_of(root) != "4") {
            failed = true;
            o->code = "update_failed";
            o->text = "update_recoveryfs did not end with exit status 4 and update_status 4";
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
            o->code = "update_failed";
            o->text = "update_system did not reach update_status 2 (" + status_of(root) + ")";
        }
    }
    if (!o->cut_done) {
        o->checkpoints = static_cast<long>(read_lines(points).size());
    }
    bool all_equal = true;
    o->checks = simdev_compare(o->dev, in.old_dir, in.new_dir);
    for (const simdev_check &c : o->checks) {
        all_equal = all_equal && c.equal;
    }
    if (!failed) {
        o->code = all_equal ? "equal" : "differs";
        o->text = all_equal ? "every file, image and partition equals the new release"
                            : "the device does not hold the new release";
        for (const simdev_check &c : o->checks) {
            if (!c.equal) {
                o->text += std::string(all_equal ? "" : ": ") + c.what + ": " + c.detail;
                break;
            }
        }
    }
    o->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's output kept after a failure without --keep: a file beside the scratch folders.
std::string keep_log(const std::string &log)
{
    std::string path =
        (std::filesystem::temp_directory_path() / "dwo_fota_rehearse.XXXXXX.log").string();
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        return "";
    }
    std::vector<uint8_t> bytes;
    simdev_read(log, &bytes);
    const bool ok = write_full(fd, bytes.data(), bytes.size()) == bytes.size();
    if (close(fd) != 0 || !ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

void print_tail(FILE *out, const std::string &log, size_t lines)
{
    const std::vector<std::string> all = read_lines(log);
    const size_t from = all.size() > lines ? all.size() - lines : 0;
    fprintf(out, "rehearse: the agent's last %zu lines of output:\n", all.size() - from);
    for (size_t i = from; i < all.size(); ++i) {
        fprintf(out, "  | %s\n", all[i].c_str());
    }
}

std::string json_checks(const std::vector<simdev_check> &checks)
{
    std::string j = "[";
    for (size_t i = 0; i < checks.size(); ++i) {
        const simdev_check &c = checks[i];
        j += std::string(i ? ", " : "") + "{\"part\": " + json_text(c.part) +
             ", \"what\": " + json_text(c.what) + ", \"equal\": " + (c.equal ? "true" : "false") +
             ", \"detail\": " + json_text(c.detail) + "}";
    }
    return j + "]";
}

// The update status read after a run, as a JSON number (as exit_status is), or null when the
// file held no number.
std::string json_status(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN ||
        v > INT32_MAX) {
        return "null";
    }
    return std::to_string(v);
}

std::string json_runs(const std::vector<run_line> &runs)
{
    std::string j = "[";
    for (size_t i = 0; i < runs.size(); ++i) {
        j += std::string(i ? ", " : "") + "{\"label\": " + json_text(runs[i].label) +
             ", \"exit_status\": " + std::to_string(runs[i].exit_status) +
             ", \"update_status\": " + json_status(runs[i].update_status) + "}";
    }
    return j + "]";
}

std::string json_verdict(const std::string &code, const std::string &text)
{
    return "{\"code\": " + json_text(code) + ", \"text\": " + json_text(text) + "}";
}

}  // namespace

int pack_rehearse(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("rehearse", argc, argv,
                                 {{"--cut", nullptr, true},
                                  {"--agent", nullptr, true},
                                  {"--keep", nullptr, true},
                                  {"--layout-only", nullptr, true},
                                  {"--json", nullptr, false}},
                                 &a);
        rc != 0) {
        return rc;
    }
    const char *layout_only = a.get("--layout-only");
    const bool json = a.has("--json");
    if (layout_only != nullptr) {
        if (a.positional.size() != 2 && a.positional.size() != 3) {
            return pack_fail_as("usage",
                                "rehearse --layout-only takes OLD [NEW] PKG (try 'dwo_fota_pack "
                                "help rehearse')");
        }
        if (a.has("--cut") || a.has("--keep") || json) {
            return pack_fail_as("usage",
                                "rehearse: --layout-only lays the device out and runs nothing: "
                                "drop --cut, --keep and --json");
        }
    } else if (a.positional.size() != 3) {
        return pack_fail_as("usage",
                            "rehearse takes OLD NEW PKG (try 'dwo_fota_pack help rehearse')");
    }
    rehearse_input in;
    in.old_dir = a.positional[0];
    in.new_dir = a.positional.size() == 3 ? a.positional[1] : "";
    in.pkg = a.positional.back();
    long cut = 0;
    bool cut_all = false;
    if (const char *c = a.get("--cut")) {
        char *end = nullptr;
        cut = strtol(c, &end, 10);
        cut_all = strcmp(c, "all") == 0;
        if (!cut_all && (end == c || *end != '\0' || cut < 1)) {
            return pack_fail_as("usage",
                                "rehearse: --cut '%s' is not a number from 1 up, nor 'all'", c);
        }
        if (cut_all && a.has("--keep")) {
            return pack_fail_as("usage",
                                "rehearse: --cut all runs on a fresh device per cut: drop --keep");
        }
    }
    in.agent = a.get("--agent") != nullptr ? a.get("--agent") : default_agent();
    // The device goes into a folder of its own: a new one, or an empty one. Laid out over
    // other files, it would mix them into the device, and removing it would remove them.
    for (const char *dir : {layout_only, a.get("--keep")}) {
        if (dir == nullptr) {
            continue;
        }
        std::error_code ec;
        if (std::filesystem::exists(dir, ec) &&
            (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec))) {
            return pack_fail_as("output_refused",
                                "rehearse: %s is not an empty folder: give a new or empty folder "
                                "for the device",
                                dir);
        }
    }
    if (layout_only == nullptr && access(in.agent.c_str(), X_OK) != 0) {
        return pack_fail_as("usage", "rehearse: the agent %s cannot be run (--agent PATH)",
                            in.agent.c_str());
    }
    struct stat st;
    for (const std::string *d : {&in.old_dir, &in.new_dir}) {
        if (!d->empty() && (stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return pack_fail_as("not_release_folder", "rehearse: %s is not a release folder",
                                d->c_str());
        }
    }
    package_table table;
    std::string err;
    if (read_package_table(in.pkg, &table, &err) != 0) {
        return pack_fail_as("cannot_read", "rehearse: %s", err.c_str());
    }
    if (!simdev_read(in.pkg, &in.package)) {
        return pack_fail_as("cannot_read", "rehearse: cannot read %s: %s", in.pkg.c_str(),
                            strerror(errno));
    }
    for (const file_info &e : table.entries) {
        in.has_recovery =
            in.has_recovery || dwo_partition_is(entry_name(e).c_str(), dwo_part_kind::recovery);
    }

    if (layout_only != nullptr) {
        simdev_layout dev;
        if (lay_out(in, layout_only, &dev, &err) != 0) {
            return pack_fail_as("release_layout", "rehearse: %s", err.c_str());
        }
        printf(
            "rehearse: a device holding %s, with %s as %s, is laid out in %s; nothing was "
            "run (DWO_FOTA_ROOT=%s dwo_fota_reco verify)\n",
            in.old_dir.c_str(), in.pkg.c_str(), QEL_DUA_DELTA_PACKAGE, layout_only, layout_only);
        return 0;
    }

    FILE *say = json ? nullptr : stdout;
    // One rehearsal in a folder of its own (or the --keep folder). 0 with *o filled, or 2 after
    // an error was reported.
    const char *keep = a.get("--keep");
    auto rehearse = [&](long cut_at, FILE *lines, rehearse_outcome *o, bool keep_failed_log) {
        const std::string root = keep != nullptr ? keep : simdev_temp_dir("dwo_fota_rehearse");
        if (root.empty()) {
            return pack_fail_as("scratch", "rehearse: cannot create a scratch folder: %s",
                                strerror(errno));
        }
        std::string why;
        if (lay_out(in, root, &o->dev, &why) != 0) {
            if (keep == nullptr) {
                simdev_remove_tree(root);
            }
            return pack_fail_as("release_layout", "rehearse: %s", why.c_str());
        }
        if (lines != nullptr) {
            fprintf(lines, "rehearse: device with %s: rootfs and rootfs-mirror %llu bytes",
                    in.old_dir.c_str(), static_cast<unsigned long long>(o->dev.rootfs_size));
            if (o->dev.uboot_size > 0) {
                fprintf(lines, ", uboot and uboot-mirr %llu bytes",
                        static_cast<unsigned long long>(o->dev.uboot_size));
            }
            fprintf(lines, "\n");
        }
        run_update(in, root, cut_at, lines, o);
        if (keep == nullptr) {
            // A failure keeps the agent's output in a file of its own; the device goes.
            o->log = o->code != "equal" && keep_failed_log ? keep_log(o->log) : "";
            if (o->code != "equal" && lines != nullptr) {
                print_tail(lines, root + "/rehearse.log", 20);
            }
            simdev_remove_tree(root);
        }
        return 0;
    };

    if (!cut_all) {
        rehearse_outcome o;
        if (int rc = rehearse(cut, say, &o, true); rc != 0) {
            return rc;
        }
        if (cut > 0 && !o.cut_done) {
            if (!o.log.empty() && keep == nullptr) {
                unlink(o.log.c_str());
            }
            return pack_fail_as("cut_out_of_range",
                                "rehearse: --cut %ld is past the last checkpoint: this rehearsal "
                                "has %ld (--cut 1 to %ld, or --cut all)",
                                cut, o.checkpoints, o.checkpoints);
        }
        if (json) {
            printf(
                "{\"schema\": %d, \"command\": \"rehearse\", \"old\": %s, \"new\": %s, "
                "\"package\": %s, \"cut\": %s, \"runs\": %s, \"checks\": %s, \"verdict\": "
                "%s, \"log\": %s, \"seconds\": %.1f}\n",
                PACK_JSON_SCHEMA, json_text(in.old_dir).c_str(), json_text(in.new_dir).c_str(),
                json_text(in.pkg).c_str(),
                cut > 0 ? ("{\"checkpoint\": " + std::to_string(cut) + ", \"name\": " +
                           json_text(o.cut_point) + ", \"run\": " + json_text(o.cut_run) + "}")
                              .c_str()
                        : "null",
                json_runs(o.runs).c_str(), json_checks(o.checks).c_str(),
                json_verdict(o.code, o.text).c_str(),
                o.log.empty() ? "null" : json_text(o.log).c_str(), o.seconds);
            return o.code == "equal" ? 0 : 1;
        }
        printf("rehearse: the device compared with %s:\n", in.new_dir.c_str());
        for (const simdev_check &c : o.checks) {
            printf("  %-7s %s: %s\n", c.equal ? "equal" : "DIFFERS", c.what.c_str(),
                   c.detail.c_str());
        }
        if (o.code == "refused" || o.code == "update_failed") {
            printf("rehearse: FAILED: %s\n", o.text.c_str());
        }
        printf("rehearse: %s (%.1f s)\n",
               o.code == "equal" ? "every file, image and partition equals the new release"
                                 : "the device does not hold the new release",
               o.seconds);
        if (keep != nullptr) {
            printf("rehearse: the device is kept in %s, the agent's output in %s\n", keep,
                   o.log.c_str());
        } else if (!o.log.empty()) {
            printf("rehearse: the agent's output is kept in %s\n", o.log.c_str());
        }
        return o.code == "equal" ? 0 : 1;
    }

    // --cut all: the uncut rehearsal counts the checkpoints; then one cut at each.
    const auto start = std::chrono::steady_clock::now();
    rehearse_outcome base;
    if (int rc = rehearse(0, nullptr, &base, true); rc != 0) {
        return rc;
    }
    if (say != nullptr) {
        printf("rehearse: without a cut: %s (%ld checkpoints)\n", base.text.c_str(),
               base.checkpoints);
    }
    const bool stopped = base.code != "equal";
    // The cuts run side by side, one child process each (the parent has no threads, so a fork
    // is safe), each on its own device; a child reports its outcome as one line on a pipe.
    const long jobs = std::clamp<long>(dwo_usable_cpus(), 1, 8);
    struct trial {
        pid_t pid = -1;
        int fd = -1;
        std::string report;
        bool done = false;
    };
    std::vector<trial> trials(stopped ? 0 : static_cast<size_t>(base.checkpoints));
    auto start_trial = [&](long k) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        fflush(nullptr);
        pack_signals_held held;
        const pid_t pid = fork();
        if (pid < 0) {
            close(p[0]);
            close(p[1]);
            return false;
        }
        if (pid == 0) {
            // The other trials are the parent's to end on an interrupt, not this one's.
            pack_interrupt_forget_all_children();
            held.release();
            close(p[0]);
            rehearse_outcome o;
            std::string line;
            if (rehearse(k, nullptr, &o, true) != 0) {
                line = std::string(pack_last_error_code()) + "\t\t\t\t" + pack_last_error();
            } else {
                if (!o.cut_done) {
                    o.code = "no_cut";
                    o.text = "the cut did not fall: this rehearsal passed fewer checkpoints";
                }
                line =
                    o.code + "\t" + o.cut_point + "\t" + o.cut_run + "\t" + o.log + "\t" + o.text;
            }
            for (char &c : line) {
                c = c == '\n' ? ' ' : c;
            }
            line += "\n";
            const bool ok = write_full(p[1], reinterpret_cast<const uint8_t *>(line.data()),
                                       line.size()) == line.size();
            _exit(ok ? 0 : 1);
        }
        close(p[1]);
        pack_interrupt_end_child(pid);
        held.release();
        trials[static_cast<size_t>(k - 1)].pid = pid;
        trials[static_cast<size_t>(k - 1)].fd = p[0];
        return true;
    };
    auto finish_trial = [&](trial &t) {
        char buf[4096];
        ssize_t n;
        while ((n = read(t.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                t.report.append(buf, static_cast<size_t>(n));
            }
        }
        close(t.fd);
        int status = 0;
        while (waitpid(t.pid, &status, 0) < 0 && errno == EINTR) {
        }
        pack_interrupt_forget_child(t.pid);
        t.done = true;
    };
    std::string cuts_json = "[";
    long equal = 0;
    long next = 1;
    for (long k = 1; k <= static_cast<long>(trials.size()); ++k) {
        // Keep `jobs` children going; the oldest is collected first, so the lines come in order.
        while (next <= static_cast<long>(trials.size()) && next - k < jobs) {
            if (!start_trial(next)) {
                return pack_fail_as("scratch", "rehearse: cannot start a trial: %s",
                                    strerror(errno));
            }
            ++next;
        }
        trial &t = trials[static_cast<size_t>(k - 1)];
        finish_trial(t);
        std::vector<std::string> f;
        std::string rest = t.report;
        while (!rest.empty() && rest.back() == '\n') {
            rest.pop_back();
        }
        for (int i = 0; i < 4; ++i) {
            const size_t tab = rest.find('\t');
            f.push_back(tab == std::string::npos ? rest : rest.substr(0, tab));
            rest = tab == std::string::npos ? "" : rest.substr(tab + 1);
        }
        f.push_back(rest);
        if (t.report.empty()) {
            f = {"failed", "", "", "", "the trial ended without a report"};
        }
        const std::string &code = f[0];
        const std::string &point = f[1];
        const std::string &run_label = f[2];
        const std::string &log = f[3];
        const std::string &text = f[4];
        const bool ok = code == "equal";
        equal += ok ? 1 : 0;
        if (say != nullptr) {
            printf("rehearse: cut %ld/%ld at %s in %s: %s%s%s\n", k, base.checkpoints,
                   point.c_str(), run_label.c_str(), ok ? "" : "FAILED: ", text.c_str(),
                   log.empty() ? "" : (" (the agent's output: " + log + ")").c_str());
            fflush(stdout);
        }
        // As a single --cut reports it: the checkpoint's number and its name.
        cuts_json += std::string(k > 1 ? ", " : "") + "{\"cut\": " + std::to_string(k) +
                     ", \"checkpoint\": " + std::to_string(k) + ", \"name\": " + json_text(point) +
                     ", \"run\": " + json_text(run_label) +
                     ", \"verdict\": " + json_verdict(code, text) +
                     ", \"log\": " + (log.empty() ? "null" : json_text(log)) + "}";
    }
    cuts_json += "]";
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool all_ok = !stopped && equal == base.checkpoints;
    std::string code = all_ok ? "equal" : (stopped ? base.code : "differs");
    std::string text =
        stopped ? "the rehearsal without a cut fails already: " + base.text
                : std::to_string(equal) + " of " + std::to_string(base.checkpoints) +
                      " cuts end with every file, image and partition equal to the new release";
    if (json) {
        printf(
            "{\"schema\": %d, \"command\": \"rehearse\", \"old\": %s, \"new\": %s, "
            "\"package\": %s, \"cut\": \"all\", \"checkpoints\": %ld, \"uncut\": {\"runs\": "
            "%s, \"checks\": %s, \"verdict\": %s, \"log\": %s}, \"cuts\": %s, \"verdict\": %s, "
            "\"seconds\": %.1f}\n",
            PACK_JSON_SCHEMA, json_text(in.old_dir).c_str(), json_text(in.new_dir).c_str(),
            json_text(in.pkg).c_str(), base.checkpoints, json_runs(base.runs).c_str(),
            json_checks(base.checks).c_str(), json_verdict(base.code, base.text).c_str(),
            base.log.empty() ? "null" : json_text(base.log).c_str(), cuts_json.c_str(),
            json_verdict(code, text).c_str(), secs);
    } else {
        if (stopped && !base.log.empty()) {
            printf("rehearse: the agent's output is kept in %s\n", base.log.c_str());
        }
        printf("rehearse: --cut all: %s (%.1f s)\n", text.c_str(), secs);
    }
    return all_ok ? 0 : 1;
}
