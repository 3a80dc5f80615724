// dwo_fota_pack delta --old OLD --new NEW -o PKG: one update package from two release folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dwo_delta.h"
#include "host/manifest_writer.h"
#include "host/package_writer.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_json.h"
#include "pack_release.h"
#include "pack_util.h"
#include "qel_file_package.h"

// Prints to the stream the caller chooses. The options named here have to be kept in step with the
// table in parse_options_of by hand, because nothing ties the two together.
void pack_delta_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack delta --old OLD --new NEW -o PKG [--version V] [--allow-empty]\n"
            "                           [--sign KEY] [--target-version V] [--jobs N] [--quiet]\n"
            "                           [--allow-downgrade] [--codec NAME] [--json]\n\n"
            "Writes to PKG the update package that turns a device holding the release in the\n"
            "folder OLD into one holding the release in the folder NEW (docs/release.md\n"
            "describes the folders). The version the package applies to is read from\n"
            "OLD/rootfs/etc_ro/dwo_version, as the device reads its /etc_ro/dwo_version; the\n"
            "new release's version is read the same way and shown.\n\n"
            "  --version V    the version the package applies to, when OLD has no version\n"
            "                 file; when it has one, V must equal it\n"
            "  --allow-empty  write a package even when the releases do not differ\n"
            "  --allow-downgrade  write a package whose new release has a lower security\n"
            "                 version than the old one, or a version that sorts before the\n"
            "                 old one's (old and new swapped); devices still refuse a lower\n"
            "                 security version\n"
            "  --sign KEY     sign the manifest with an Ed25519 private key (keygen)\n"
            "  --target-version V  the new release's version, when its rootfs has no\n"
            "                 etc_ro/dwo_version; when it has one, V must equal it\n"
            "  -o PKG         the package file; '-' writes it to standard output\n"
            "  --jobs N       threads for building the entries (default: one per usable CPU)\n"
            "  --codec NAME   patch format of every patch: bzip2 (BSDIFF40), xz or best (the\n"
            "                 smallest, whatever the device reads); default: what the device's\n"
            "                 agent reads, from rootfs/etc_ro/dwo_fota_features of the old\n"
            "                 release (and of the new one for what its recovery program applies)\n"
            "  --quiet        no progress, only the summary and errors\n"
            "  --json         the summary also as one JSON object on standard output\n"
            "                 (docs/json.md); not with -o -\n\n"
            "Partitions that did not change get no entry. A name in the release folders that no\n"
            "part of the layout uses, or a tree change the file records cannot carry (an added\n"
            "or changed link or special file, extended attributes, a folder losing its\n"
            "set-group-ID bit), is refused before anything is written. Progress and a summary\n"
            "table go to standard error.\n\n"
            "The package's first entry is its manifest: the versions, every entry's size and\n"
            "SHA-256, a digest of the header and table, and the size and SHA-256 of each image\n"
            "the package expects and produces, and the new release's security version\n"
            "(rootfs/etc_ro/dwo_security_version) and device type (rootfs/etc_ro/dwo_device_type)\n"
            "where it has them.\n");
}

namespace {

// Compares two version texts as people read them: runs of digits by their value, everything
// else byte by byte. Negative, 0 or positive as a sorts before, with or after b.
int compare_versions(const std::string &a, const std::string &b)
{
    // i and j move separately, as equal numbers can be written with different lengths, such as 7
    // and 007.
    size_t i = 0;
    size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        // Only when both sides have a digit is it a comparison of numbers. A digit against another
        // character falls through to the plain byte comparison.
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && digit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && digit(b[ej])) {
                ++ej;
            }
            // Without leading zeros, the longer run is the larger number.
            std::string x = a.substr(i, ei - i);
            std::string y = b.substr(j, ej - j);
            // Keeps at least one digit: for 000 the search finds nothing and size() - 1 removes
            // two zeros, leaving 0. 007 becomes 7. The digits stay text, so a run of any length is
            // compared without overflow.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
            // 1.10 against 1.9 is decided here: the run 10 has two digits and 9 has one, so 1.10
            // sorts after.
            if (x.size() != y.size()) {
                return x.size() < y.size() ? -1 : 1;
            }
            // With equal lengths and no leading zeros, the order of the texts is the order of the
            // numbers.
            if (int c = x.compare(y); c != 0) {
                return c;
            }
            // Jumps over both runs. They had the same value, though perhaps not the same text, so
            // 1.0 and 1.00 compare as equal.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            // Compared as unsigned, because plain char may be signed and bytes above 0x7F would
            // then sort before the letters.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // At least one text is used up here. If the other has something left it sorts after: 1.2
    // against 1.2.1 gives 0 - 1, so -1.
    return (i < a.size()) - (j < b.size());
}

// What delta was asked, with the releases' versions read and checked.
struct delta_request {
    pack_args args;  // holds the texts the pointers below point into
    const char *old_dir = nullptr;
    const char *new_dir = nullptr;
    const char *output = nullptr;
    // Null when the option was not given. The version then has to come from the new release.
    const char *target_version = nullptr;
    // Null means an unsigned package, and key below is then never loaded or used.
    const char *sign_key = nullptr;
    bool json = false;
    bool allow_empty = false;
    bool allow_downgrade = false;
    dwo_delta_options opts;
    // Filled by check_request. It may lack a version, which only counts as an error in
    // refuse_result when no target version was given either.
    release_version new_v;
    std::string applies_to;  // the version the device must have installed
    dwo_signing_key key;
};

// What delta wrote.
struct delta_outcome {
    dwo_delta_result result;
    // The size of the whole encoded package, manifest included.
    size_t bytes = 0;
    // Taken from the opened output, so that the summary does not print a dash as the file name.
    bool to_stdout = false;
};

// ---- parse ------------------------------------------------------------------------------------

// The options: 0, or the exit status of the error reported.
int parse_options_of(int argc, char **argv, delta_request *q)
{
    pack_args &a = q->args;
    // Each row holds the long name, the short one or null, and whether a value follows. The
    // lookups below use the long name, also when the user typed the short one.
    if (int rc = pack_parse_args("delta", argc, argv,
                                 {{"--old", nullptr, true},
                                  {"--new", nullptr, true},
                                  {"--version", nullptr, true},
                                  {"--output", "-o", true},
                                  {"--allow-empty", nullptr, false},
                                  {"--allow-downgrade", nullptr, false},
                                  {"--sign", nullptr, true},
                                  {"--target-version", nullptr, true},
                                  {"--jobs", "-j", true},
                                  {"--codec", nullptr, true},
                                  {"--quiet", "-q", false},
                                  {"--json", nullptr, false}},
                                 &a);
        rc != 0) {
        return rc;
    }
    q->old_dir = a.get("--old");
    q->new_dir = a.get("--new");
    q->output = a.get("--output");
    q->target_version = a.get("--target-version");
    q->sign_key = a.get("--sign");
    q->allow_empty = a.has("--allow-empty");
    q->allow_downgrade = a.has("--allow-downgrade");
    // Every input of delta has an option of its own, so a stray word is most likely a mistyped
    // option or a path with an unquoted space.
    if (!a.positional.empty()) {
        return pack_fail_as("usage",
                            "delta: unexpected argument '%s' (try 'dwo_fota_pack help delta')",
                            a.positional[0]);
    }
    if (q->old_dir == nullptr || q->new_dir == nullptr || q->output == nullptr) {
        return pack_fail_as("usage",
                            "delta needs --old, --new and -o (try 'dwo_fota_pack help delta')");
    }
    q->json = a.has("--json");
    // The package and the JSON object would be mixed in one stream, and neither could be read
    // back.
    if (q->json && strcmp(q->output, "-") == 0) {
        return pack_fail_as("usage", "delta: --json and -o - would both write to standard output");
    }
    if (const char *jobs = a.get("--jobs")) {
        char *end = nullptr;
        const long n = strtol(jobs, &end, 10);
        // Turns down text without a number, text after the number such as 8x, and values out of
        // range. A number too large for long is covered as well, since strtol then returns the
        // largest long, which is above 1024.
        if (end == jobs || *end != '\0' || n < 1 || n > 1024) {
            return pack_fail_as("usage", "delta: --jobs '%s' is not a number from 1 to 1024", jobs);
        }
        q->opts.jobs = static_cast<unsigned>(n);
    }
    // A null stream turns the progress off. Errors, notes and the summary are printed elsewhere
    // and still appear.
    q->opts.progress = a.has("--quiet") ? nullptr : stderr;
    if (const char *codec = a.get("--codec")) {
        // Passed on as typed. Without the option the default of dwo_delta_options stays, which
        // leaves the choice to what the device reads.
        q->opts.codec = codec;
    }
    return 0;
}

// The folders, the output's place, the versions and the key. 0, or the exit status of the error
// reported.
int check_request(delta_request *q)
{
    // Both folders first: a mistyped one is named as such, not as a missing version.
    for (const char *d : {q->old_dir, q->new_dir}) {
        struct stat st;
        // stat follows links, so a symbolic link to a release folder is accepted too.
        if (stat(d, &st) != 0 || !S_ISDIR(st.st_mode)) {
            return pack_fail_as("not_release_folder", "delta: %s is not a release folder", d);
        }
    }
    // The package (and its temporary file beside it) never goes inside a release: it would be
    // read as a file of the new tree and sent to every device, or overwrite an input.
    const std::string inside = pack_output_inside(q->output, {q->old_dir, q->new_dir});
    // An empty text means the output is outside both folders; otherwise it is the folder that
    // contains it.
    if (!inside.empty()) {
        return pack_fail_as("output_refused",
                            "delta: the output %s lies inside the release folder %s: write it "
                            "outside both releases (nothing written)",
                            q->output, inside.c_str());
    }

    // The version the device must have installed: the old release's own, or the one given.
    release_version old_v;
    std::string err;
    // A release without a version file passes this call, with present unset and the reason in
    // problem, and is dealt with below. The second read is skipped if the first fails, so err
    // belongs to the one that failed.
    if (pack_read_release_version(q->old_dir, &old_v, &err) != 0 ||
        pack_read_release_version(q->new_dir, &q->new_v, &err) != 0) {
        return pack_fail_as("version", "delta: %s", err.c_str());
    }
    if (const char *version = q->args.get("--version")) {
        // Compared as exact text, not with compare_versions: 1.0 and 1.00 count as different here,
        // because the device is expected to hold precisely this version.
        if (old_v.present && old_v.value != version) {
            return pack_fail_as(
                "version",
                "delta: --version %s differs from the old release's version %s (%s); the "
                "device holding that release would refuse the package",
                version, old_v.value.c_str(), old_v.path.c_str());
        }
        q->applies_to = version;
    } else if (old_v.present) {
        q->applies_to = old_v.value;
    } else {
        return pack_fail_as("version",
                            "delta: %s; give the version the package applies to with --version",
                            old_v.problem.c_str());
    }
    // One place of the limit is kept for the terminator, hence size() below QEL_FULL_VERSION_LEN
    // and one less in the message. An empty --version is caught here as well.
    if (q->applies_to.empty() || q->applies_to.size() >= QEL_FULL_VERSION_LEN) {
        return pack_fail_as("version", "delta: the version must be 1 to %d characters",
                            QEL_FULL_VERSION_LEN - 1);
    }
    const release_version &new_v = q->new_v;
    // Only a contradiction is an error at this point. If both sources are missing, refuse_result
    // says so after the build.
    if (q->target_version != nullptr && new_v.present && new_v.value != q->target_version) {
        return pack_fail_as(
            "version", "delta: --target-version %s differs from the new release's version %s (%s)",
            q->target_version, new_v.value.c_str(), new_v.path.c_str());
    }
    // Loaded before anything is built, so a wrong path or a damaged key file is reported right
    // away.
    if (q->sign_key != nullptr && dwo_signing_key_load(q->sign_key, &q->key, &err) != 0) {
        return pack_fail_as("key", "delta: %s", err.c_str());
    }
    return 0;
}

// ---- run --------------------------------------------------------------------------------------

// A reason of several lines as one line: every error is one line.
std::string one_line(const std::string &err)
{
    // Lines are joined with a semicolon, or with a space after one that ends in a colon. A heading
    // "cannot read:" with the indented lines a and b below it becomes "cannot read: a; b".
    std::string line;
    // The bound includes size() so that the last line is taken also without a newline at its end.
    // at then becomes size() + 1 and the loop ends, for an empty text after one round.
    for (size_t at = 0; at <= err.size();) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) {
            end = err.size();
        }
        std::string part = err.substr(at, end - at);
        // Only leading spaces are removed, which is the indentation of the detail lines. A line of
        // nothing but spaces becomes empty and is dropped below.
        const size_t lead = part.find_first_not_of(' ');
        part = lead == std::string::npos ? "" : part.substr(lead);
        if (!part.empty()) {
            line += (line.empty() ? "" : (line.back() == ':' ? " " : "; ")) + part;
        }
        at = end + 1;
    }
    return line;
}

// What the built package must not be: empty, without a target version, a step back. 0, or the
// exit status of the error reported.
int refuse_result(const delta_request &q, dwo_delta_result *result)
{
    // Entries here are those of the partitions; the manifest is added later by the encoder and
    // does not make a package count as non-empty.
    if (result->entries.empty() && !q.allow_empty) {
        return pack_fail_as(
            "refused",
            "delta: the releases do not differ in anything the package carries: the package "
            "would have no entries (nothing written; --allow-empty writes it anyway)");
    }
    if (q.target_version == nullptr && !q.new_v.present) {
        return pack_fail_as("version",
                            "delta: %s; give the version it installs with --target-version",
                            q.new_v.problem.c_str());
    }
    // Has to be set before the early return below, as the encoder and both summaries use it, with
    // --allow-downgrade too. This is why the result is not const.
    result->manifest.target_version =
        q.target_version != nullptr ? q.target_version : q.new_v.value;
    // A package that takes a device back is refused unless asked for: it would undo the fixes of
    // the old release (security version), or old and new were given the wrong way round.
    if (q.allow_downgrade) {
        return 0;
    }
    // Equal security versions pass; only a lower one is a step back.
    if (result->manifest.security_version < result->base_security_version) {
        return pack_fail_as(
            "refused",
            "delta: the new release's security version %llu is below the old release's "
            "%llu: devices refuse it (no rollback); were --old and --new swapped? (nothing "
            "written; --allow-downgrade writes it anyway)",
            static_cast<unsigned long long>(result->manifest.security_version),
            static_cast<unsigned long long>(result->base_security_version));
    }
    // Uses the order of numbers, so going from 2.9 to 2.10 is an upgrade, while plain text order
    // would call it a step back. The same version on both sides is allowed.
    if (compare_versions(result->manifest.target_version, q.applies_to) < 0) {
        return pack_fail_as(
            "refused",
            "delta: the new release's version %s sorts before the old release's %s: "
            "--old and --new look swapped (nothing written; --allow-downgrade writes it "
            "anyway)",
            result->manifest.target_version.c_str(), q.applies_to.c_str());
    }
    return 0;
}

// Builds the package and writes it. 0 with *o filled, or the exit status of the error reported
// (nothing written then).
int run_delta(const delta_request &q, delta_outcome *o)
{
    // From a successful open onwards, each way out before the commit has to call pack_output_drop,
    // so that a refused or failed build leaves no output behind.
    pack_output out;
    std::string err;
    // Opened before the build, so that an output that cannot be written is reported before the
    // work and not after it.
    if (pack_output_open(q.output, &out, &err) != 0) {
        return pack_fail_as("output_refused", "delta: %s", err.c_str());
    }
    dwo_delta_result &result = o->result;
    if (dwo_delta_build(q.old_dir, q.new_dir, q.opts, &result, &err) != 0) {
        pack_output_drop(&out);
        // The build may explain itself in several lines, so its reason goes through one_line.
        return pack_fail_as("refused", "delta: %s (nothing written)", one_line(err).c_str());
    }
    // Printed before the checks of refuse_result, so the notes are seen even when the package is
    // refused, and often help to explain why.
    for (const std::string &note : result.notes) {
        fprintf(stderr, "delta: %s\n", note.c_str());
    }
    // This may also change the result: it fills in the target version that the encoder needs next.
    if (int rc = refuse_result(q, &result); rc != 0) {
        pack_output_drop(&out);
        return rc;
    }
    std::vector<uint8_t> package;
    // The whole package is made in memory first, so a failure to encode or sign happens before
    // anything is handed to the output.
    if (dwo_package_encode_with_manifest(q.applies_to, result.entries, result.manifest,
                                         q.sign_key != nullptr ? &q.key : nullptr, &package,
                                         &err) != 0) {
        pack_output_drop(&out);
        return pack_fail_as("failed", "delta: the package cannot be encoded: %s", err.c_str());
    }
    // Only here does the package reach its destination. The counts for the summary are set after
    // it, so *o describes a package that was really written.
    if (pack_output_commit(&out, package, &err) != 0) {
        return pack_fail_as("output_refused", "delta: %s", err.c_str());
    }
    o->bytes = package.size();
    o->to_stdout = out.to_stdout;
    return 0;
}

// ---- render -----------------------------------------------------------------------------------

// The summary on standard error (standard output may hold the package).
void render_text(const delta_request &q, const delta_outcome &o)
{
    dwo_delta_print_summary(stderr, o.result.rows);
    // The manifest is named apart from the count, because entries holds only what the build made
    // for the partitions.
    fprintf(stderr,
            "delta: %s: %zu entries and the manifest, %zu bytes, for version %s, installs %s%s\n",
            o.to_stdout ? "standard output" : q.output, o.result.entries.size(), o.bytes,
            q.applies_to.c_str(), o.result.manifest.target_version.c_str(),
            q.sign_key != nullptr ? ", signed" : "");
}

// Carries the same facts as the text summary for a program to read. It goes to standard output,
// which is free for it since parse_options_of refuses --json together with -o -.
void render_json(const delta_request &q, const delta_outcome &o)
{
    json_writer j;
    j.begin_object().key("schema").num(PACK_JSON_SCHEMA).key("command").str("delta");
    j.key("package").str(q.output).key("bytes").unum(o.bytes);
    j.key("base_version").str(q.applies_to);
    j.key("target_version").str(o.result.manifest.target_version);
    // As in the text summary, this number leaves out the manifest.
    j.key("signed").boolean(q.sign_key != nullptr).key("entries").unum(o.result.entries.size());
    j.key("rows").begin_array();
    for (const dwo_delta_row &r : o.result.rows) {
        j.begin_object().key("entry").str(r.entry).key("written").boolean(r.written);
        j.key("old_size");
        // A row without sizes gives null and not 0, which would read as an empty image.
        r.sized ? j.unum(r.old_size) : j.null();
        j.key("new_size");
        r.sized ? j.unum(r.new_size) : j.null();
        j.key("entry_size").unum(r.entry_size).key("note").str(r.note).end_object();
    }
    j.end_array().key("notes").begin_array();
    for (const std::string &n : o.result.notes) {
        j.str(n);
    }
    // Always ok, because this is reached only after the package was written. Failures leave
    // through pack_fail_as long before.
    j.end_array().key("verdict").begin_object().key("code").str("ok");
    j.key("text").str("package written").end_object();
    json_print_line(j.end_object());
}

}  // namespace

// Runs the stages in a fixed order: parse, check, build and write, then report. Each stage relies
// on what the one before put into the request, and the first non-zero result ends the command as
// its exit status, with the error already reported.
int pack_delta(int argc, char **argv)
{
    delta_request q;
    if (int rc = parse_options_of(argc, argv, &q); rc != 0) {
        return rc;
    }
    if (int rc = check_request(&q); rc != 0) {
        return rc;
    }
    delta_outcome o;
    if (int rc = run_delta(q, &o); rc != 0) {
        return rc;
    }
    // Printed also with --quiet and --json, as it goes to standard error and mixes with neither
    // the package nor the JSON.
    render_text(q, o);
    if (q.json) {
        render_json(q, o);
    }
    return 0;
}
