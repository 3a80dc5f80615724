// dwo_fota_pack rehearse OLD NEW PKG: a whole update on a simulated device, run with the agent
// binary in the order the device's update scripts follow, and the device compared with the new
// release afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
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
#include "pack_json.h"
#include "pack_package_table.h"
#include "pack_simdev.h"
#include "pack_util.h"
#include "host/dwo_bsdiff.h"
#include "qel_common.h"

// Only the two-argument form of fprintf is used, so the whole text is a format string: a literal
// percent sign added to it would have to be written twice. QEL_DUA_DELTA_PACKAGE is pasted between
// the literals, so it must stay a string literal macro for the text to compile.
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

// Gives the update status as bare text that callers compare with "0" to "4". A file that cannot be
// read and an empty file both give "none", so a run that wrote no status never looks like one of
// the numbers.
std::string status_of(const std::string &root)
{
    std::vector<uint8_t> b;
    if (!simdev_read(root + QEL_DUA_UPDATE_STATUS_FILE, &b) || b.empty()) {
        return "none";
    }
    std::string s(b.begin(), b.end());
    // Trims the end only: "4\n" becomes "4", while leading blanks stay and would make the
    // comparisons fail. A file holding nothing but these characters gives an empty string, not
    // "none".
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) {
        s.pop_back();
    }
    return s;
}

// Splits at each newline and keeps empty lines, so "a\n\nb" gives three entries. run_update takes
// the size of the result as the number of checkpoints passed. The result of the read is not looked
// at, so a file that does not exist yet is no error here.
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
    // A last line without its newline counts as well; output of a run that was cut short may end
    // in the middle of a line.
    if (!line.empty()) {
        out.push_back(line);
    }
    return out;
}

// Asks the kernel for the path of the running program, so the answer depends neither on the
// working directory nor on how the program was called. Linux only, because of /proc.
std::string self_dir()
{
    char buf[4096];
    // readlink adds no terminating NUL, so the string below is built from the returned length.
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
    // When neither place has a runnable agent, the path beside the program is returned all the
    // same; the access check in load_inputs then fails and names that path in its error.
    return access(installed.c_str(), X_OK) == 0 ? installed : beside;
}

// The words for a status as status_of returns it. Other texts, "none" among them, give an empty
// string rather than a null pointer: run_update looks at the first character to decide whether to
// print the parentheses.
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

// What a rehearsal works from. parse_request fills the paths, load_inputs the package bytes and
// has_recovery; the rehearsals then only read it, so the trials of --cut all can share it.
struct rehearse_input {
    std::string old_dir;
    // Empty when --layout-only was given just OLD and PKG.
    std::string new_dir;
    std::string pkg;
    std::string agent;
    // The whole package in memory; lay_out writes it anew into each device, so the package file is
    // read in full just once.
    std::vector<uint8_t> package;
    // Set when an entry of the package table is the recovery partition; decides whether run_update
    // calls update_recoveryfs at all.
    bool has_recovery = false;
};

// What the command line asks for.
struct rehearse_request {
    pack_args args;  // holds the texts keep and layout_only point into
    rehearse_input in;
    // After parse_request it is also 0 for --cut all, where the trials get their cut as an
    // argument instead.
    long cut = 0;  // 0: no cut
    bool cut_all = false;
    // Null when the option was not given; rehearse_once then uses a scratch folder and removes it.
    const char *keep = nullptr;
    const char *layout_only = nullptr;
    bool json = false;
};

// The lines of progress a rehearsal prints as it goes (standard output, or nowhere). While
// `holding`, they are kept back: a single cut's rehearsal shows them only once the cut has
// fallen, so that a cut past the last checkpoint is reported alone.
struct progress_lines {
    FILE *out = nullptr;
    bool holding = false;
    std::string held;

    // The implicit object is argument 1 of a member function, so the format is argument 2 and the
    // values start at 3. The attribute lets the compiler check the values against the format.
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...)
    {
        if (out == nullptr) {
            return;
        }
        va_list args;
        va_start(args, format);
        if (!holding) {
            vfprintf(out, format, args);
            va_end(args);
            return;
        }
        // The first vsnprintf only measures and uses up its argument list; the second one, which
        // writes, needs a copy taken before that.
        va_list again;
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (n > 0) {
            // One more byte than the measured length, since vsnprintf writes a terminating NUL;
            // pop_back takes it off again so that no NUL ends up inside the held text.
            std::string line(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(line.data(), line.size(), format, again);
            line.pop_back();
            held += line;
        }
        va_end(again);
    }
    // Prints what was held and lets later lines through directly. Calling it again, or when
    // nothing was held, prints nothing, which is why run_single can call it at its end whether or
    // not run_update did so at the cut.
    void release()
    {
        if (holding && out != nullptr) {
            fputs(held.c_str(), out);
        }
        holding = false;
        held.clear();
    }
};

// One call of the agent. update_status is the text read from the device right after the run, so it
// may be "none", or a value left by an earlier run.
struct run_line {
    std::string label;
    int exit_status = 0;
    std::string update_status;
};

// One rehearsal on one device folder.
struct rehearse_outcome {
    simdev_layout dev;
    std::vector<run_line> runs;
    // Filled by judge even when a step failed, so a failed report still shows the state of the
    // device.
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

// One cut of --cut all, as its trial reports it.
struct cut_trial {
    // The fields stand in the order in which cut_trial_fields returns its strings; run_cut_all
    // fills them by position, so a change here has to be made in both.
    std::string code;
    std::string point;
    std::string run;
    std::string log;
    std::string text;
};

// The result of --cut all.
struct cut_all_result {
    rehearse_outcome base;  // the rehearsal without a cut
    // Entry i is taken as cut i + 1 by render_cut_all_json; nothing in the entry itself holds the
    // number.
    std::vector<cut_trial> cuts;
    long equal = 0;
    bool stopped = false;  // the rehearsal without a cut failed: no cuts were tried
    std::string code;
    std::string text;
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
    // The order of the tests matters: fclose runs whenever the file was opened, also after a short
    // write, so the handle is not leaked. Its result counts too, because buffered bytes may reach
    // the disk only at the close.
    if (f == nullptr || fclose(f) != 0 || !copied) {
        *o_error = "cannot copy " + in.pkg + " into the simulated device";
        return -1;
    }
    return 0;
}

// The device's state after the runs: the comparison with the new release and the verdict
// (when no step failed before).
void judge(const rehearse_input &in, bool failed, rehearse_outcome *o)
{
    // The comparison runs in either case. After a failed step the code and text set by run_update
    // stay, since they name the cause, and the differences found here are only its result.
    bool all_equal = true;
    o->checks = simdev_compare(o->dev, in.old_dir, in.new_dir);
    for (const simdev_check &c : o->checks) {
        all_equal = all_equal && c.equal;
    }
    if (failed) {
        return;
    }
    o->code = all_equal ? "equal" : "differs";
    o->text = all_equal ? "every file, image and partition equals the new release"
                        : "the device does not hold the new release";
    // The text names just the first check that differs; the complete list is in checks, which the
    // reports print separately.
    for (const simdev_check &c : o->checks) {
        if (!c.equal) {
            o->text += std::string(all_equal ? "" : ": ") + c.what + ": " + c.detail;
            break;
        }
    }
}

// Runs the update scripts' order on a laid-out device, with a cut at checkpoint `cut` (0: none;
// the checkpoints are counted either way), lines of progress to `say`.
void run_update(const rehearse_input &in, const std::string &root, long cut, progress_lines *say,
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
            // The cut is counted over the whole rehearsal, but each run counts from its own start,
            // so the checkpoints already passed are taken off: with cut 5 and 2 lines in the file,
            // the next run gets #3. Without a cut it gets #0, which still lets the checkpoints be
            // counted. This works only because the file is kept between the runs.
            const long passed = static_cast<long>(read_lines(points).size());
            env.push_back("DWO_FOTA_SIM_CUT=#" + std::to_string(cut > 0 ? cut - passed : 0));
        }
        // The heading is written and the file closed before the agent starts, so the output of the
        // run, appended to the same log, comes below its own heading. If the log cannot be opened,
        // the heading is left out and the run goes on.
        if (FILE *lf = fopen(o->log.c_str(), "a")) {
            fprintf(lf, "===== %s\n", label.c_str());
            fclose(lf);
        }
        const int rc = simdev_run({in.agent, command}, root, env, o->log);
        const std::string s = status_of(root);
        o->runs.push_back({label, rc, s});
        say->say("rehearse: %-28s exit %d, update_status %s%s%s%s\n", label.c_str(), rc,
                 s.c_str(), *status_word(s) ? " (" : "", status_word(s),
                 *status_word(s) ? ")" : "");
        // 137 is 128 + 9, the usual status of a process ended by SIGKILL. It counts as the
        // requested cut only if one was asked for and has not fallen yet; cut_done then keeps the
        // variable out of the environment of the later runs, so there is no second cut.
        if (rc == 137 && cut > 0 && !o->cut_done) {
            const std::vector<std::string> names = read_lines(points);
            // The last line in the file is taken as the checkpoint at which the run was stopped.
            o->cut_point = names.empty() ? "" : names.back();
            o->cut_run = label;
            say->say("rehearse: power cut at checkpoint %ld (%s); the device starts again\n", cut,
                     o->cut_point.c_str());
            say->release();
            o->cut_done = true;
        }
        return rc;
    };

    bool failed = false;
    int rc = run("verify", "verify");
    // Starts verify once more after a cut. Later cuts cannot come from this rehearsal, so one
    // repetition is enough here.
    if (rc == 137) {
        rc = run("verify", "verify (again)");
    }
    // The verdict rests on the status file and not on the exit status; a run that left no status
    // gives "none" and is refused too.
    if (status_of(root) != "0") {
        failed = true;
        o->code = "refused";
        o->text = "the agent refuses the package at verify (update_status " + status_of(root) + ")";
    }
    if (!failed && in.has_recovery) {
        // Repeats only after 137; another exit status, good or bad, ends the loop at once. The
        // limit of three keeps an agent that is killed each time from holding up the rehearsal for
        // ever.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            rc = run("update_recoveryfs",
                     attempt == 1 ? "update_recoveryfs" : "update_recoveryfs (again)");
            if (rc != 137) {
                break;
            }
        }
        // Both signs are required: a right exit status with a wrong status file, or the other way
        // round, is a failure.
        if (rc != QEL_STATUS_RECOVERYFS_DONE || status_of(root) != "4") {
            failed = true;
            o->code = "update_failed";
            o->text = "update_recoveryfs did not end with exit status 4 and update_status 4";
        }
    }
    if (!failed) {
        int runs = 0;
        // Each pass stands for one start of the device. The status is "0" or "4" on entry, so at
        // least one run takes place. Exit status 0 or 137 without status "2" means another start,
        // for example run 1 cut and run 2 finishing the work. Eight runs are the limit for an
        // agent that never gets to the end.
        while (status_of(root) != "2" && runs < 8) {
            ++runs;
            rc = run("update_system", "update_system (run " + std::to_string(runs) + ")");
            // Status "3", or an exit status other than 0 and 137, is final: starting again would
            // only hide the failure.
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
    // After a cut the later runs get no DWO_FOTA_SIM_CUT, so the file is not taken as a full count
    // and checkpoints stays 0.
    if (!o->cut_done) {
        o->checkpoints = static_cast<long>(read_lines(points).size());
    }
    // Called before the time is taken, so seconds includes the comparison as well as the runs.
    judge(in, failed, o);
    o->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's output kept after a failure without --keep: a file beside the scratch folders.
std::string keep_log(const std::string &log)
{
    std::string path =
        (std::filesystem::temp_directory_path() / "dwo_fota_rehearse.XXXXXX.log").string();
    // mkstemps replaces the six X in the string itself, so path then holds the real name. The 4 is
    // the length of the ending ".log", which has to be changed together with the pattern.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        return "";
    }
    std::vector<uint8_t> bytes;
    simdev_read(log, &bytes);
    const bool ok = write_full(fd, bytes.data(), bytes.size()) == bytes.size();
    // close comes first in the test so that the descriptor is closed after a short write too. An
    // incomplete copy is deleted rather than offered as the log.
    if (close(fd) != 0 || !ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

void print_tail(progress_lines *out, const std::string &log, size_t lines)
{
    const std::vector<std::string> all = read_lines(log);
    // The comparison before the subtraction keeps the unsigned value from wrapping: 35 lines with
    // a limit of 20 start at 15, and 8 lines start at 0.
    const size_t from = all.size() > lines ? all.size() - lines : 0;
    out->say("rehearse: the agent's last %zu lines of output:\n", all.size() - from);
    for (size_t i = from; i < all.size(); ++i) {
        // The line is passed as a value and not as the format, so percent signs in the agent's
        // output are printed as they are.
        out->say("  | %s\n", all[i].c_str());
    }
}

// ---- parse ------------------------------------------------------------------------------------

// The options and their checks. 0, or the exit status of the error reported.
int parse_request(int argc, char **argv, rehearse_request *r)
{
    // The third value of each entry says whether the option takes a value, which only --json does
    // not. The number of positional arguments is checked before they are read by index, and
    // nothing on disk is looked at before load_inputs, except for the search for the default
    // agent.
    pack_args &a = r->args;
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
    r->layout_only = a.get("--layout-only");
    r->keep = a.get("--keep");
    r->json = a.has("--json");
    if (r->layout_only != nullptr) {
        if (a.positional.size() != 2 && a.positional.size() != 3) {
            return pack_fail_as("usage",
                                "rehearse --layout-only takes OLD [NEW] PKG (try 'dwo_fota_pack "
                                "help rehearse')");
        }
        // These options say how to run or report a rehearsal, and --layout-only returns before
        // there is one.
        if (a.has("--cut") || r->keep != nullptr || r->json) {
            return pack_fail_as("usage",
                                "rehearse: --layout-only lays the device out and runs nothing: "
                                "drop --cut, --keep and --json");
        }
    } else if (a.positional.size() != 3) {
        return pack_fail_as("usage",
                            "rehearse takes OLD NEW PKG (try 'dwo_fota_pack help rehearse')");
    }
    rehearse_input &in = r->in;
    in.old_dir = a.positional[0];
    // Two arguments are possible only with --layout-only and mean OLD PKG; with three, NEW stands
    // between them. The package is the last one in both forms.
    in.new_dir = a.positional.size() == 3 ? a.positional[1] : "";
    in.pkg = a.positional.back();
    if (const char *c = a.get("--cut")) {
        char *end = nullptr;
        r->cut = strtol(c, &end, 10);
        r->cut_all = strcmp(c, "all") == 0;
        // The whole text must be a number: "7" passes, "7x" stops at the x, an empty value has no
        // digits, and "0" is below 1. "all" has no digits either, so cut_all has to be tested
        // first.
        if (!r->cut_all && (end == c || *end != '\0' || r->cut < 1)) {
            return pack_fail_as("usage",
                                "rehearse: --cut '%s' is not a number from 1 up, nor 'all'", c);
        }
        if (r->cut_all && r->keep != nullptr) {
            return pack_fail_as("usage",
                                "rehearse: --cut all runs on a fresh device per cut: drop --keep");
        }
        if (r->cut_all) {
            // Keeps r->cut > 0 as the sign of a single cut, which run_single and
            // render_single_json rely on.
            r->cut = 0;
        }
    }
    in.agent = a.get("--agent") != nullptr ? a.get("--agent") : default_agent();
    return 0;
}

// The folders, the agent and the package the request names. 0, or the exit status of the error
// reported.
int load_inputs(rehearse_request *r)
{
    // Everything that can be refused without a device is checked here, so a wrong path is reported
    // before a folder is laid out. Errors return at once, and only the package and has_recovery
    // are filled in.
    rehearse_input &in = r->in;
    // The device goes into a folder of its own: a new one, or an empty one.
    for (const char *dir : {r->layout_only, r->keep}) {
        // Null means that the option was not given. The check protects existing files of the user,
        // since the device is written into this folder.
        if (dir != nullptr && !simdev_folder_is_new_or_empty(dir)) {
            return pack_fail_as("output_refused",
                                "rehearse: %s is not an empty folder: give a new or empty folder "
                                "for the device",
                                dir);
        }
    }
    // --layout-only runs no agent, so a machine without one can still lay out a device.
    if (r->layout_only == nullptr && access(in.agent.c_str(), X_OK) != 0) {
        return pack_fail_as("usage", "rehearse: the agent %s cannot be run (--agent PATH)",
                            in.agent.c_str());
    }
    struct stat st;
    for (const std::string *d : {&in.old_dir, &in.new_dir}) {
        // An empty path passes: it is the NEW left out with --layout-only.
        if (!d->empty() && (stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return pack_fail_as("not_release_folder", "rehearse: %s is not a release folder",
                                d->c_str());
        }
    }
    package_table table;
    std::string err;
    // Reading the table first means that a file which is no readable package is refused before its
    // bytes are loaded.
    if (read_package_table(in.pkg, &table, &err) != 0) {
        return pack_fail_as("cannot_read", "rehearse: %s", err.c_str());
    }
    if (!simdev_read(in.pkg, &in.package)) {
        return pack_fail_as("cannot_read", "rehearse: cannot read %s: %s", in.pkg.c_str(),
                            strerror(errno));
    }
    // One recovery entry anywhere in the table is enough, and later entries do not reset the flag.
    for (const file_info &e : table.entries) {
        in.has_recovery =
            in.has_recovery || dwo_partition_is(entry_name(e).c_str(), dwo_part_kind::recovery);
    }
    return 0;
}

// ---- run --------------------------------------------------------------------------------------

// One rehearsal in a folder of its own (or the --keep folder). 0 with *o filled, or 2 after an
// error was reported.
int rehearse_once(const rehearse_request &r, long cut_at, progress_lines *lines,
                  rehearse_outcome *o)
{
    // An update that fails still returns 0 here, with the verdict in o->code; only a device that
    // could not be set up is an error. Each call without --keep gets a scratch folder of its own,
    // which is what lets the trials of --cut all run side by side.
    const std::string root = r.keep != nullptr ? r.keep : simdev_temp_dir("dwo_fota_rehearse");
    if (root.empty()) {
        return pack_fail_as("scratch", "rehearse: cannot create a scratch folder: %s",
                            strerror(errno));
    }
    std::string why;
    if (lay_out(r.in, root, &o->dev, &why) != 0) {
        // Only a scratch folder is removed. With --keep the folder belongs to the user, and what
        // was laid out so far stays for inspection.
        if (r.keep == nullptr) {
            simdev_remove_tree(root);
        }
        return pack_fail_as("release_layout", "rehearse: %s", why.c_str());
    }
    lines->say("rehearse: device with %s: rootfs and rootfs-mirror %llu bytes",
               r.in.old_dir.c_str(), static_cast<unsigned long long>(o->dev.rootfs_size));
    // The line is put together from up to three calls, which also works while lines are held
    // because each piece is appended to the same text.
    if (o->dev.uboot_size > 0) {
        lines->say(", uboot and uboot-mirr %llu bytes",
                   static_cast<unsigned long long>(o->dev.uboot_size));
    }
    lines->say("\n");
    run_update(r.in, root, cut_at, lines, o);
    if (r.keep == nullptr) {
        // A failure keeps the agent's output in a file of its own; the device goes.
        o->log = o->code != "equal" ? keep_log(o->log) : "";
        if (o->code != "equal") {
            // Reads the log in the device folder and not o->log, which may be empty by now; so it
            // has to come before the removal too.
            print_tail(lines, root + "/rehearse.log", 20);
        }
        simdev_remove_tree(root);
    }
    return 0;
}

// A single rehearsal, with a cut at r.cut when asked. 0 with *o filled, or the exit status of
// the error reported (a cut past the last checkpoint among them).
int run_single(const rehearse_request &r, progress_lines *say, rehearse_outcome *o)
{
    // The number of checkpoints is known only once the agent has run: until the cut falls, the
    // rehearsal's lines are held back, and dropped when it does not.
    say->holding = r.cut > 0;
    if (int rc = rehearse_once(r, r.cut, say, o); rc != 0) {
        return rc;
    }
    // The agent has gone through the whole update without reaching the cut, so checkpoints holds
    // the full count that the error gives as the upper limit.
    if (r.cut > 0 && !o->cut_done) {
        say->holding = false;
        say->held.clear();
        // If that rehearsal failed as well, its kept log is deleted, because the error does not
        // name it. With --keep the log is part of the user's folder and stays.
        if (!o->log.empty() && r.keep == nullptr) {
            unlink(o->log.c_str());
        }
        return pack_fail_as("cut_out_of_range",
                            "rehearse: --cut %ld is past the last checkpoint: this rehearsal "
                            "has %ld (--cut 1 to %ld, or --cut all)",
                            r.cut, o->checkpoints, o->checkpoints);
    }
    say->release();
    return 0;
}

// One cut of --cut all in a child process: its outcome as the fields of a cut_trial.
std::vector<std::string> cut_trial_fields(const rehearse_request &r, long k)
{
    // With out left null this swallows the progress lines, which would otherwise mix with those of
    // the trials running at the same time.
    progress_lines quiet;
    rehearse_outcome o;
    std::vector<std::string> f;
    if (rehearse_once(r, k, &quiet, &o) != 0) {
        // An error takes the place of a verdict: its code and message travel in the first and last
        // field, so the parent can report the trial as failed without knowing how it failed.
        f = {pack_last_error_code(), "", "", "", pack_last_error()};
    } else {
        // Overrides even "equal": a trial in which the power was never cut proves nothing about
        // that checkpoint and must not count as passed.
        if (!o.cut_done) {
            o.code = "no_cut";
            o.text = "the cut did not fall: this rehearsal passed fewer checkpoints";
        }
        f = {o.code, o.cut_point, o.cut_run, o.log, o.text};
    }
    // Each field is printed on one line.
    for (std::string &s : f) {
        // A newline inside a text would otherwise split one field in two, and the parent, which
        // expects five, would lose the report.
        std::replace(s.begin(), s.end(), '\n', ' ');
    }
    return f;
}

// --cut all: the uncut rehearsal counts the checkpoints; then one cut at each, side by side on
// fresh devices, each cut's line printed as it comes. 0 with *res filled, or the exit status of
// the error reported.
int run_cut_all(const rehearse_request &r, progress_lines *say, cut_all_result *res)
{
    const auto start = std::chrono::steady_clock::now();
    progress_lines quiet;
    // This rehearsal comes first because its count sets the number of trials, and because cuts
    // tell nothing if the update fails without one.
    if (int rc = rehearse_once(r, 0, &quiet, &res->base); rc != 0) {
        return rc;
    }
    const rehearse_outcome &base = res->base;
    say->say("rehearse: without a cut: %s (%ld checkpoints)\n", base.text.c_str(),
             base.checkpoints);
    res->stopped = base.code != "equal";
    // One trial per usable processor, within 1 to 8: 2 processors give 2 at a time, 32 give 8.
    const long jobs = std::clamp<long>(dwo_usable_cpus(), 1, 8);
    const int pool_rc = simdev_pool_run(
        res->stopped ? 0 : base.checkpoints, jobs,
        [&](long k) { return cut_trial_fields(r, k); },
        [&](long k, const std::vector<std::string> &f) {
            // Anything but five fields means that the child ended before it could report; it
            // becomes a failed trial instead of being read past the end.
            cut_trial t = f.size() == 5 ? cut_trial{f[0], f[1], f[2], f[3], f[4]}
                                        : cut_trial{"failed", "", "", "",
                                                    "the trial ended without a report"};
            const bool ok = t.code == "equal";
            res->equal += ok ? 1 : 0;
            say->say("rehearse: cut %ld/%ld at %s in %s: %s%s%s\n", k, base.checkpoints,
                     t.point.c_str(), t.run.c_str(), ok ? "" : "FAILED: ", t.text.c_str(),
                     t.log.empty() ? "" : (" (the agent's output: " + t.log + ")").c_str());
            if (say->out != nullptr) {
                // Shows each line as soon as its trial ends, also when standard output is a pipe
                // or file and therefore buffered.
                fflush(say->out);
            }
            res->cuts.push_back(std::move(t));
        });
    if (pool_rc != 0) {
        return pack_fail_as("scratch", "rehearse: cannot start a trial: %s", strerror(errno));
    }
    res->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Passes only if every checkpoint counted without a cut has a trial ending in "equal": 11 of
    // 12 gives "differs". An update with no checkpoints passes with 0 of 0.
    const bool all_ok = !res->stopped && res->equal == base.checkpoints;
    // After a stop the code of the base is passed on, so the report tells a refused package from a
    // failed update.
    res->code = all_ok ? "equal" : (res->stopped ? base.code : "differs");
    res->text =
        res->stopped ? "the rehearsal without a cut fails already: " + base.text
                     : std::to_string(res->equal) + " of " + std::to_string(base.checkpoints) +
                           " cuts end with every file, image and partition equal to the new "
                           "release";
    return 0;
}

// ---- render -----------------------------------------------------------------------------------

void json_checks(json_writer &j, const std::vector<simdev_check> &checks)
{
    j.begin_array();
    for (const simdev_check &c : checks) {
        j.begin_object();
        j.key("part").str(c.part).key("what").str(c.what);
        j.key("equal").boolean(c.equal).key("detail").str(c.detail);
        j.end_object();
    }
    j.end_array();
}

// The update status read after a run, as a JSON number (as exit_status is), or null when the
// file held no number.
void json_status(json_writer &j, const std::string &text)
{
    char *end = nullptr;
    // strtol sets errno only on a failure and leaves it alone otherwise, so it is cleared first to
    // keep an older error from counting.
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    // "4" becomes 4, while "none", an empty text and "4x" become null. The range test matters
    // where long has 64 bits and would accept larger numbers.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN ||
        v > INT32_MAX) {
        j.null();
    } else {
        j.num(v);
    }
}

void json_runs(json_writer &j, const std::vector<run_line> &runs)
{
    j.begin_array();
    for (const run_line &r : runs) {
        j.begin_object();
        j.key("label").str(r.label).key("exit_status").num(r.exit_status);
        j.key("update_status");
        json_status(j, r.update_status);
        j.end_object();
    }
    j.end_array();
}

// The one shape of a verdict, used for a single rehearsal, for the uncut one, for each cut and for
// the total.
void json_verdict(json_writer &j, const std::string &code, const std::string &text)
{
    j.begin_object().key("code").str(code).key("text").str(text).end_object();
}

// Leaves the object open so that the caller can add its own keys; each caller has to close it with
// end_object.
void json_head(json_writer &j, const rehearse_input &in)
{
    j.begin_object();
    j.key("schema").num(PACK_JSON_SCHEMA).key("command").str("rehearse");
    j.key("old").str(in.old_dir).key("new").str(in.new_dir).key("package").str(in.pkg);
}

void render_single_json(const rehearse_request &r, const rehearse_outcome &o)
{
    json_writer j;
    json_head(j, r.in);
    j.key("cut");
    // run_single reports an error when the cut did not fall, so here the name and the run of a
    // requested cut have been set by run_update.
    if (r.cut > 0) {
        j.begin_object().key("checkpoint").num(r.cut);
        j.key("name").str(o.cut_point).key("run").str(o.cut_run).end_object();
    } else {
        j.null();
    }
    j.key("runs");
    json_runs(j, o.runs);
    j.key("checks");
    json_checks(j, o.checks);
    j.key("verdict");
    json_verdict(j, o.code, o.text);
    // The path is empty after a success without --keep, since no log was kept.
    j.key("log").str_or_null(o.log).key("seconds").fixed(o.seconds, 1);
    json_print_line(j.end_object());
}

void render_single_text(const rehearse_request &r, const rehearse_outcome &o)
{
    printf("rehearse: the device compared with %s:\n", r.in.new_dir.c_str());
    for (const simdev_check &c : o.checks) {
        printf("  %-7s %s: %s\n", c.equal ? "equal" : "DIFFERS", c.what.c_str(),
               c.detail.c_str());
    }
    // Only failures of a step are explained here; for "differs" the lines above already show what
    // is different.
    if (o.code == "refused" || o.code == "update_failed") {
        printf("rehearse: FAILED: %s\n", o.text.c_str());
    }
    printf("rehearse: %s (%.1f s)\n",
           o.code == "equal" ? "every file, image and partition equals the new release"
                             : "the device does not hold the new release",
           o.seconds);
    // With --keep the log lies in the device folder, also after a success; otherwise it exists
    // only as the copy made after a failure.
    if (r.keep != nullptr) {
        printf("rehearse: the device is kept in %s, the agent's output in %s\n", r.keep,
               o.log.c_str());
    } else if (!o.log.empty()) {
        printf("rehearse: the agent's output is kept in %s\n", o.log.c_str());
    }
}

void render_cut_all_json(const rehearse_request &r, const cut_all_result &res)
{
    json_writer j;
    json_head(j, r.in);
    j.key("cut").str("all").key("checkpoints").num(res.base.checkpoints);
    // The uncut rehearsal has its own runs, checks and verdict, so when it failed and cuts is
    // empty, the report still shows why.
    j.key("uncut").begin_object();
    j.key("runs");
    json_runs(j, res.base.runs);
    j.key("checks");
    json_checks(j, res.base.checks);
    j.key("verdict");
    json_verdict(j, res.base.code, res.base.text);
    j.key("log").str_or_null(res.base.log).end_object();
    j.key("cuts").begin_array();
    for (size_t i = 0; i < res.cuts.size(); ++i) {
        const cut_trial &t = res.cuts[i];
        // As a single --cut reports it: the checkpoint's number and its name.
        const long k = static_cast<long>(i) + 1;
        j.begin_object().key("cut").num(k).key("checkpoint").num(k);
        j.key("name").str(t.point).key("run").str(t.run).key("verdict");
        json_verdict(j, t.code, t.text);
        j.key("log").str_or_null(t.log).end_object();
    }
    j.end_array().key("verdict");
    json_verdict(j, res.code, res.text);
    j.key("seconds").fixed(res.seconds, 1);
    json_print_line(j.end_object());
}

void render_cut_all_text(const cut_all_result &res)
{
    // A base that did not stop the run was equal and kept no log, and the logs of single cuts were
    // named on their own lines.
    if (res.stopped && !res.base.log.empty()) {
        printf("rehearse: the agent's output is kept in %s\n", res.base.log.c_str());
    }
    printf("rehearse: --cut all: %s (%.1f s)\n", res.text.c_str(), res.seconds);
}

// Ends before an agent run or a comparison, so NEW may be empty here. The folder was checked by
// load_inputs and is left in place, also when the layout fails.
int lay_out_only(const rehearse_request &r)
{
    simdev_layout dev;
    std::string err;
    if (lay_out(r.in, r.layout_only, &dev, &err) != 0) {
        return pack_fail_as("release_layout", "rehearse: %s", err.c_str());
    }
    printf(
        "rehearse: a device holding %s, with %s as %s, is laid out in %s; nothing was "
        "run (DWO_FOTA_ROOT=%s dwo_fota_reco verify)\n",
        r.in.old_dir.c_str(), r.in.pkg.c_str(), QEL_DUA_DELTA_PACKAGE, r.layout_only,
        r.layout_only);
    return 0;
}

}  // namespace

// Parses, then checks the inputs, then runs, then reports; a nonzero result of a step is returned
// as the exit status at once, without a report. A finished rehearsal gives 0 only for "equal" and
// 1 for each other verdict.
int pack_rehearse(int argc, char **argv)
{
    rehearse_request r;
    if (int rc = parse_request(argc, argv, &r); rc != 0) {
        return rc;
    }
    if (int rc = load_inputs(&r); rc != 0) {
        return rc;
    }
    if (r.layout_only != nullptr) {
        return lay_out_only(r);
    }
    progress_lines say;
    // With --json the progress is dropped, so that standard output carries the one JSON object and
    // nothing else.
    say.out = r.json ? nullptr : stdout;
    if (!r.cut_all) {
        rehearse_outcome o;
        if (int rc = run_single(r, &say, &o); rc != 0) {
            return rc;
        }
        r.json ? render_single_json(r, o) : render_single_text(r, o);
        return o.code == "equal" ? 0 : 1;
    }
    cut_all_result res;
    if (int rc = run_cut_all(r, &say, &res); rc != 0) {
        return rc;
    }
    r.json ? render_cut_all_json(r, res) : render_cut_all_text(res);
    return res.code == "equal" ? 0 : 1;
}
