// dwo_fota_pack create, list, extract and split: building and inspecting delta packages with the
// library's own package writer, decoders and checks.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/package_writer.h"
#include "pack_commands.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

namespace {

// Exit status of list for a package the agent would refuse (errors are 2, as pack_fail gives).
constexpr int kRejected = 1;

// Reads in pieces of 64 KiB until fread returns 0, then asks ferror whether that was an error or
// the end of the file. No size is needed beforehand. An empty file gives true and an empty vector.
// out is cleared only after the file has been opened, and after a read error it holds the part
// read so far.
bool read_whole_file(const char *path, std::vector<uint8_t> *out, std::string *err)
{
    unique_file f(fopen(path, "rb"));
    if (!f) {
        *err = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + got);
    }
    if (ferror(f.get()) != 0) {
        *err = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Decimal or 0x-prefixed hexadecimal, the whole text, at most 0xFFFFFFFF.
bool parse_u32(const std::string &text, uint32_t *out)
{
    // strtoull itself accepts a minus sign and wraps the value into the unsigned range, so a sign
    // at the front is refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // The base is chosen here because base 0 would read a leading zero as octal: 010 is 10 and
    // 0x10 is 16. A bare 0x is too short for the prefix, is read as decimal and then fails at the
    // x.
    int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    const char *start = text.c_str() + (base == 16 ? 2 : 0);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(start, &end, base);
    // end == start means that no digit was found, *end that something follows the number, and
    // errno that it is too large even for 64 bits. The last test brings the limit down to 32 bits,
    // so 4294967296 fails. out is not touched on failure.
    if (errno != 0 || end == start || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Refuses names that would lead out of DIR, or name a folder, when joined as DIR/NAME.
// pack_extract depends on it for names read from a package, pack_create for the names it puts into
// a compact one.
bool is_plain_file_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// NAME=FILE, for the full layout optionally followed by ",image_size=N" and/or ",file_count=N".
// Options are taken from the end, so a file name may itself hold commas.
struct entry_arg {
    std::string name;
    std::string file;
    uint32_t image_size = 0;
    uint32_t file_count = 0;
};

// Splits at the first '=' and then takes known options off the end, one per pass. From
// rootfs=a,b.bin,image_size=4096,file_count=3 it takes the name rootfs, then file_count 3, then
// image_size 4096, and stops at b.bin, which leaves the file a,b.bin. On false err holds the
// reason, and out may be partly filled.
bool parse_entry(const char *arg, bool compact, entry_arg *out, std::string *err)
{
    const char *eq = strchr(arg, '=');
    if (eq == nullptr || eq == arg) {
        *err = std::string("entry '") + arg + "' is not NAME=FILE";
        return false;
    }
    out->name.assign(arg, eq);
    std::string rest = eq + 1;
    bool have_image_size = false;
    bool have_file_count = false;
    for (size_t comma = rest.rfind(','); comma != std::string::npos; comma = rest.rfind(',')) {
        std::string option = rest.substr(comma + 1);
        // These two point at the flag and the value of the option that was recognised, so the
        // checks below are written once for both options. A new option needs only another branch
        // here.
        bool *seen = nullptr;
        uint32_t *field = nullptr;
        std::string key;
        if (option.rfind("image_size=", 0) == 0) {
            seen = &have_image_size;
            field = &out->image_size;
            key = "image_size";
        } else if (option.rfind("file_count=", 0) == 0) {
            seen = &have_file_count;
            field = &out->file_count;
            key = "file_count";
        } else {
            // The text after this comma is no option, so this comma and those before it belong to
            // the file name. In a,file_count=2,b the middle part is therefore not read as an
            // option.
            break;
        }
        if (compact) {
            *err = "entry '" + out->name + "': compact entries take no " + key;
            return false;
        }
        // The value alone could not show a repeat, as image_size=0 is a valid setting and equals
        // the default.
        if (*seen) {
            *err = "entry '" + out->name + "': " + key + " given twice";
            return false;
        }
        if (!parse_u32(option.substr(key.size() + 1), field)) {
            *err = "entry '" + out->name + "': " + key + " '" + option.substr(key.size() + 1) +
                   "' is not a number from 0 to 4294967295";
            return false;
        }
        *seen = true;
        // Cuts off the option together with its comma. The next search then sees the shortened
        // text, which is also what brings the loop to an end.
        rest.resize(comma);
    }
    // Reached by NAME= and also by NAME=,image_size=1, where nothing is left once the option has
    // been taken off.
    if (rest.empty()) {
        *err = "entry '" + out->name + "' names no file";
        return false;
    }
    out->file = rest;
    return true;
}

// Tries to create the folder first and looks only afterwards, so a folder that already exists is
// no error. When something else has that name, errno becomes ENOTDIR, which gives the callers a
// fitting text for strerror. Missing parent folders are not created.
int ensure_dir(const char *dir)
{
    if (mkdir(dir, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
    }
    return -1;
}

// The options every subcommand shares: -o, --version, --compact, --verbose, positionals.
struct options {
    const char *output = nullptr;
    const char *version = nullptr;
    bool compact = false;
    bool verbose = false;
    const char *key = nullptr;             // list --key PUB, create --sign KEY
    const char *target_version = nullptr;  // create --target-version V
    bool manifest = false;                 // create --manifest
    // Holds pointers into argv, as the option values above do, so an options object must not
    // outlive argv.
    std::vector<const char *> positional;
};

// Parses argv against the options `allowed` ("ovcV" letters: -o, --version, --compact,
// --verbose). 0, or the exit status of the error already reported.
int parse_options(const char *cmd, int argc, char **argv, const char *allowed, options *o)
{
    bool only_positional = false;
    // Starts at 0, so argv must hold only what follows the subcommand name.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // An empty argument counts as a positional. A single dash does not and ends as an unknown
        // option.
        if (only_positional || a.empty() || a[0] != '-') {
            o->positional.push_back(argv[i]);
        } else if (a == "--") {
            // From here on everything is a positional, which allows file names that begin with a
            // dash.
            only_positional = true;
        } else if ((a == "-o" || a == "--output") && strchr(allowed, 'o') != nullptr) {
            if (i + 1 >= argc) {
                return pack_fail("%s: %s needs a file name", cmd, a.c_str());
            }
            // Takes the next argument as it stands, even one that begins with a dash, and steps
            // over it so that the loop does not read it again.
            o->output = argv[++i];
        } else if (a == "--version" && strchr(allowed, 'v') != nullptr) {
            if (i + 1 >= argc) {
                return pack_fail("%s: --version needs a value", cmd);
            }
            o->version = argv[++i];
        } else if (a == "--compact" && strchr(allowed, 'c') != nullptr) {
            o->compact = true;
        } else if (a == "--verbose" && strchr(allowed, 'V') != nullptr) {
            o->verbose = true;
        } else if ((a == "--key" || a == "--sign" || a == "--target-version") &&
                   strchr(allowed, 'k') != nullptr) {
            // --key and --sign fill the same field, and which of them was typed is not kept. When
            // both are given, the later one counts.
            if (i + 1 >= argc) {
                return pack_fail("%s: %s needs a value", cmd, a.c_str());
            }
            (a == "--target-version" ? o->target_version : o->key) = argv[++i];
        } else if (a == "--manifest" && strchr(allowed, 'k') != nullptr) {
            o->manifest = true;
        } else {
            // An option that exists but whose letter is not in allowed ends here too, because each
            // test above includes that letter.
            return pack_fail("%s: unknown option '%s' (try %s --help)", cmd, a.c_str(), cmd);
        }
    }
    return 0;
}

}  // namespace

void pack_create_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack create --version V -o PKG ENTRY...\n"
            "       dwo_fota_pack create --compact -o PKG NAME=FILE...\n"
            "\n"
            "Writes a delta package: a header, a table of named entries and each entry's data\n"
            "back to back, in the order given.\n"
            "\n"
            "Full layout (the package dwo_fota_reco verifies and installs):\n"
            "  --version V  installed firmware version the package applies to (1..51 chars)\n"
            "  ENTRY        NAME=FILE[,image_size=N][,file_count=N]\n"
            "               NAME is the partition name (1..255 chars), FILE the entry's data;\n"
            "               image_size is the partition backup size of image partitions,\n"
            "               file_count the number of file records of a file-system entry\n"
            "               (both default to 0; decimal or 0x hex).\n"
            "\n"
            "Compact layout (taken apart by 'split'):\n"
            "  --compact    NAME=FILE entries, NAME 1..31 chars, a plain file name\n"
            "\n"
            "  -o PKG       package file to write (replaced)\n"
            "\n"
            "Manifest (full layout):\n"
            "  --manifest           add a manifest entry (entry names and digests, header digest)\n"
            "  --target-version V   the release the package installs (default: --version)\n"
            "  --sign KEY           sign the manifest with a private key (implies --manifest)\n");
}

// Checks the options against the layout, reads all entry files into memory, encodes the package
// there and calls dwo_package_write_file last. A wrong argument, an unreadable input or data too
// large for the layout therefore stops the command before it touches a package that already exists
// under the output name.
int pack_create(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("create", argc, argv, "ovck", &o); rc != 0) {
        return rc;
    }
    if (o.output == nullptr) {
        return pack_fail("create: no package named (-o PKG)");
    }
    if (o.compact && o.version != nullptr) {
        return pack_fail("create: a compact package has no version (drop --version)");
    }
    if (!o.compact && o.version == nullptr) {
        return pack_fail("create: no version given (--version V)");
    }
    // The version must leave one byte of its field for the closing zero. o.version can be read
    // here because the check above has already returned for a full package without one.
    if (!o.compact && (o.version[0] == '\0' || strlen(o.version) >= QEL_FULL_VERSION_LEN)) {
        return pack_fail("create: version '%s' must be 1 to %d characters", o.version,
                         QEL_FULL_VERSION_LEN - 1);
    }
    if (o.positional.empty()) {
        return pack_fail("create: no entries given (NAME=FILE...)");
    }
    // One less than the field, again for the closing zero: 31 characters in a compact package, 255
    // in a full one.
    size_t name_max = o.compact ? QEL_COMPACT_NAME_LEN - 1 : QEL_FULL_NAME_LEN - 1;
    std::vector<dwo_package_entry> entries;
    uint64_t total = 0;
    for (const char *arg : o.positional) {
        entry_arg arg_entry;
        std::string err;
        if (!parse_entry(arg, o.compact, &arg_entry, &err)) {
            return pack_fail("create: %s", err.c_str());
        }
        if (arg_entry.name.size() > name_max) {
            return pack_fail("create: entry name '%s' is longer than %zu characters",
                             arg_entry.name.c_str(), name_max);
        }
        // split writes compact entries to DIR/NAME, so the rule is applied when the package is
        // made. The names in a full package are partition names and are not limited here, but
        // extract refuses one that is not a plain file name.
        if (o.compact && !is_plain_file_name(arg_entry.name)) {
            return pack_fail("create: compact entry name '%s' must be a plain file name",
                             arg_entry.name.c_str());
        }
        dwo_package_entry e;
        e.name = arg_entry.name;
        e.image_size = static_cast<int32_t>(arg_entry.image_size);
        e.file_count = arg_entry.file_count;
        if (!read_whole_file(arg_entry.file.c_str(), &e.data, &err)) {
            return pack_fail("create: %s", err.c_str());
        }
        // Counts the entry data alone, without header and table, and is used only in the message
        // for data that do not fit. It has to be added up before the move below takes the data out
        // of e.
        total += e.data.size();
        entries.push_back(std::move(e));
    }
    std::vector<uint8_t> bytes;
    // Each of the three options asks for a manifest by itself. The compact flag is passed on and
    // not tested here, and a non-zero result becomes the exit status as it is.
    if (o.manifest || o.key != nullptr || o.target_version != nullptr) {
        if (int mrc = pack_create_with_manifest(o.compact, o.version, o.target_version, o.key,
                                                entries, &bytes);
            mrc != 0) {
            return mrc;
        }
    }
    // Bytes that are already there mean that the manifest path has built the package, so neither
    // plain encoder may run over it.
    int rc = !bytes.empty() ? 0
             : o.compact    ? dwo_package_encode_compact(entries, &bytes)
                            : dwo_package_encode_full(o.version, entries, &bytes);
    if (rc != 0) {
        return pack_fail("create: %" PRIu64 " bytes of entry data do not fit the %s layout", total,
                         o.compact ? "compact (2 GiB)" : "full (4 GiB)");
    }
    // The encoded package is complete in bytes, so the separate copies of the entry data can be
    // freed before the write.
    entries.clear();
    if (dwo_package_write_file(o.output, bytes) != 0) {
        return pack_fail("create: cannot write %s: %s", o.output, strerror(errno));
    }
    // entries is empty by now, so the number shown is that of the entries named on the command
    // line.
    printf("%s: %s layout, %zu entries, %zu bytes\n", o.output, o.compact ? "compact" : "full",
           o.positional.size(), bytes.size());
    return 0;
}

void pack_list_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack list PKG [--version V] [--key PUB]\n"
            "\n"
            "Shows the header and every entry (name, size, offset, image_size, file_count) of a\n"
            "full-layout package, and the verdict of the checks dwo_fota_reco verify makes:\n"
            "mark, checksum and entry bounds. The version is shown; with --version V it is also\n"
            "compared, as the agent compares it with the installed version. A manifest is shown\n"
            "with each of its checks (layout and head digest, entry digests, signature); with\n"
            "--key PUB the signature is checked against that public key, as a device holding it\n"
            "would, and a package without a valid signature by it is rejected.\n"
            "\n"
            "Exit status: 0 the package passes, 1 the agent would refuse it, 2 an error.\n");
}

// Lets the agent's check run once, then walks the table itself and prints while reading, so a
// package the agent refuses is still shown as far as it goes. The manifest comes after the table
// and the verdict line last. The result is 0, kRejected or the status of an error.
int pack_list(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("list", argc, argv, "vk", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 1) {
        return pack_fail("list: expected one package (list PKG [--version V])");
    }
    const char *path = o.positional[0];
    unique_file f(fopen(path, "rb"));
    if (!f) {
        return pack_fail("list: cannot open %s: %s", path, strerror(errno));
    }
    dwo_package_check_result r;
    int version_len = o.version != nullptr ? static_cast<int>(strlen(o.version)) : 0;
    (void)dwo_package_check(f.get(), o.version, version_len, &r);
    // Tested before anything from r is printed, because a failed read is an error of the command
    // and no verdict on the package.
    if (r.verdict == DWO_PACKAGE_READ_ERROR) {
        return pack_fail("list: cannot read %s: %s", path, strerror(errno));
    }
    printf("package:    %s (%" PRIu64 " bytes)\n", path, r.length);
    if (r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        printf("header:     short (%" PRIu64 " of %d bytes)\n", r.length, QEL_FULL_HEADER_SIZE);
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(r.verdict));
        return kRejected;
    }
    const head_info &h = r.head;
    printf("mark:       0x%08x %s\n", h.magic, h.magic == QEL_PACKAGE_MAGIC ? "ok" : "bad");
    int vlen = text_width(h.version, QEL_FULL_VERSION_LEN);
    printf("version:    \"%.*s\"", vlen, h.version);
    if (o.version != nullptr) {
        int cmp = dwo_package_version_compare(h, o.version, version_len);
        printf(" %s \"%s\"", cmp == 0 ? "matches" : "differs from", o.version);
    }
    printf("\n");
    // The agent sums only after a good mark; the listing shows the sum either way.
    uint32_t sum = r.sum;
    // The check may have stopped before it summed. The sum is then made here from the first byte
    // after the header, which leaves the file position at the end of the data.
    if (!r.checksum_done) {
        sum = 0;
        if (fseek(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_stream_sum(f.get(), &sum) != 0) {
            return pack_fail("list: cannot read %s: %s", path, strerror(errno));
        }
    }
    // The crc is the negated sum, shown as a signed number like the stored field: a sum of 5 needs
    // a crc of -5.
    int32_t want = static_cast<int32_t>(0u - sum);
    printf("crc:        %d, computed %d %s\n", h.crc, want, want == h.crc ? "ok" : "mismatch");
    printf("filetotal:  %d%s\n", h.filetotal, h.filetotal < 0 ? " (negative)" : "");

    if (h.filetotal > 0) {
        printf("  %-4s %-24s %10s %10s %10s %10s  %s\n", "#", "name", "size", "offset",
               "image_size", "file_count", "bounds");
    }
    // The check and the sum have moved the file position, so it is set back to the first table
    // row. The loop reads nothing but rows and needs no further seek.
    if (fseek(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        return pack_fail("list: cannot read %s: %s", path, strerror(errno));
    }
    for (int32_t i = 0; i < h.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f.get()) < sizeof raw) {
            printf("  (the table ends after %d of %d entries)\n", i, h.filetotal);
            break;
        }
        file_info e;
        file_info_decode(raw, &e);
        // The result only marks the row. Size and offset are shown as they are stored, and the
        // listing goes on with the next entry.
        bool inside = dwo_package_entry_in_bounds(e, r.length);
        printf("  %-4d %-24.*s %10u %10u %10d %10u  %s\n", i, text_width(e.name, QEL_FULL_NAME_LEN),
               e.name, e.size, e.offset, e.image_size, e.file_count, inside ? "ok" : "past end");
    }
    int manifest_verdict = 0;
    // With a key the manifest is checked even when the agent refuses the package, so the signature
    // result is still shown. The refusal then decides the exit status, unless the manifest check
    // itself fails with an error.
    if (r.verdict == DWO_PACKAGE_OK || o.key != nullptr) {
        manifest_verdict = pack_list_manifest(f.get(), r.length, o.key);
        // A value above kRejected is an error and not a verdict, so it is returned unchanged and
        // no verdict line is printed.
        if (manifest_verdict > kRejected) {
            return manifest_verdict;
        }
    }
    if (r.verdict == DWO_PACKAGE_OK) {
        printf("verdict:    %s\n", manifest_verdict == 0 ? "ok" : "rejected: manifest");
        return manifest_verdict;
    }
    if (r.bad_entry >= 0) {
        printf("verdict:    rejected: %s (entry %d)\n", dwo_package_verdict_text(r.verdict),
               r.bad_entry);
    } else {
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(r.verdict));
    }
    return kRejected;
}

void pack_extract_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack extract PKG DIR\n"
            "\n"
            "Writes the data of every entry of a full-layout package to DIR/NAME (DIR is created\n"
            "when missing). Every entry is checked before anything is written: its name must be\n"
            "a plain file name and its data must lie inside the file. An entry whose name\n"
            "repeats an earlier one is skipped, as the agent only ever finds the first.\n");
}

// Goes through the table twice: the first pass reads and checks all rows, the second writes the
// files. A bad last row thus stops the command before DIR is created. A failure in the second pass
// leaves the files written up to then. The mark and the checksum are left to list.
int pack_extract(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("extract", argc, argv, "", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 2) {
        return pack_fail("extract: expected a package and a folder (extract PKG DIR)");
    }
    const char *path = o.positional[0];
    const char *dir = o.positional[1];
    unique_file f(fopen(path, "rb"));
    if (!f) {
        return pack_fail("extract: cannot open %s: %s", path, strerror(errno));
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        return pack_fail("extract: cannot read %s: %s", path, strerror(errno));
    }
    // Taken once from the open file and used as the limit for every entry below.
    uint64_t length = static_cast<uint64_t>(st.st_size);
    uint8_t raw_head[QEL_FULL_HEADER_SIZE];
    if (fread(raw_head, 1, sizeof raw_head, f.get()) < sizeof raw_head) {
        return pack_fail("extract: %s: header shorter than %d bytes", path, QEL_FULL_HEADER_SIZE);
    }
    head_info h;
    head_info_decode(raw_head, &h);
    if (h.filetotal < 0) {
        return pack_fail("extract: %s: negative entry count %d", path, h.filetotal);
    }
    std::vector<file_info> entries;
    std::set<std::string> names;
    for (int32_t i = 0; i < h.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f.get()) < sizeof raw) {
            return pack_fail("extract: %s: the table ends after %d of %d entries", path, i,
                             h.filetotal);
        }
        file_info e;
        file_info_decode(raw, &e);
        // strnlen stops at the field length, so a name that fills its field without a closing zero
        // is not read past its end.
        std::string name(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
        if (!is_plain_file_name(name)) {
            return pack_fail("extract: %s: entry %d name '%s' is not a plain file name", path, i,
                             name.c_str());
        }
        if (!dwo_package_entry_in_bounds(e, length)) {
            return pack_fail("extract: %s: entry %d '%s' reaches past the end of the file", path, i,
                             name.c_str());
        }
        // Without this test a later entry would overwrite the file of the earlier one in DIR. It
        // comes after the checks on name and bounds, so a repeated entry must pass those as well,
        // or the whole package is refused.
        if (!names.insert(name).second) {
            fprintf(stderr,
                    "dwo_fota_pack: extract: entry %d '%s' repeats an earlier name; "
                    "skipped\n",
                    i, name.c_str());
            continue;
        }
        entries.push_back(e);
    }
    if (ensure_dir(dir) != 0) {
        return pack_fail("extract: cannot create folder %s: %s", dir, strerror(errno));
    }
    std::vector<uint8_t> buf(1 << 20);
    for (const file_info &e : entries) {
        std::string name(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
        std::string out_path = std::string(dir) + "/" + name;
        unique_file out(fopen(out_path.c_str(), "wb"));
        if (!out) {
            return pack_fail("extract: cannot create %s: %s", out_path.c_str(), strerror(errno));
        }
        if (fseeko(f.get(), static_cast<off_t>(e.offset), SEEK_SET) != 0) {
            return pack_fail("extract: cannot read %s: %s", path, strerror(errno));
        }
        // An entry of size 0 skips the loop and still leaves an empty file, since the file has
        // been created above.
        for (uint32_t left = e.size; left > 0;) {
            // Limits the read to this entry's data, which the next entry may follow directly. An
            // entry of 2500000 bytes is asked for as 1048576, 1048576 and 402848 bytes.
            size_t want = left < buf.size() ? left : buf.size();
            size_t got = fread(buf.data(), 1, want, f.get());
            // The bounds were checked against the length at the start, so this is reached when a
            // read fails or the file has become shorter since. errno describes only the first
            // case, hence the ferror test.
            if (got == 0) {
                return pack_fail("extract: cannot read %s: %s", path,
                                 ferror(f.get()) ? strerror(errno) : "unexpected end of file");
            }
            if (fwrite(buf.data(), 1, got, out.get()) != got) {
                return pack_fail("extract: cannot write %s: %s", out_path.c_str(), strerror(errno));
            }
            // Counts what was really read, because fread may deliver less than was asked for.
            left -= static_cast<uint32_t>(got);
        }
        // release gives up ownership, so unique_file does not close the stream a second time. The
        // result matters because buffered data may fail to reach the disk only at this point.
        if (sync_and_close(out.release()) != 0) {
            return pack_fail("extract: cannot write %s: %s", out_path.c_str(), strerror(errno));
        }
    }
    return 0;
}

void pack_split_help(FILE *out)
{
    fprintf(
        out,
        "usage: dwo_fota_pack split PKG DIR [--verbose]\n"
        "\n"
        "Takes a compact-layout package apart with the agent's package_split_all: each\n"
        "entry's data goes to DIR/NAME and the listing DIR/split_file_info holds \"NAME SIZE\"\n"
        "records back to back. DIR is created when missing. At most 32 entries, and every\n"
        "path DIR/NAME must fit 127 characters.\n"
        "  --verbose    show the module's log on standard error\n");
}

// Prepares the root and the log for the agent's splitter, calls it once and, in a quiet run, looks
// up the reason for a failure in the log. The log has to be set up before package_split_all runs
// and released before it is read back and deleted.
int pack_split(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("split", argc, argv, "V", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 2) {
        return pack_fail("split: expected a package and a folder (split PKG DIR)");
    }
    const char *path = o.positional[0];
    const char *dir = o.positional[1];
    if (ensure_dir(dir) != 0) {
        return pack_fail("split: cannot create folder %s: %s", dir, strerror(errno));
    }
    // The module opens device paths; on the host they are the paths as given.
    setenv("DWO_FOTA_ROOT", "/", 1);

    // Without --verbose the module's log goes to a scratch file, whose last message names the
    // reason of a failure.
    std::string log_path;
    if (!o.verbose) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "dwo_fota_pack_split.XXXXXX").string();
        // mkstemp writes the unique ending into the text it is given, so it needs a string of its
        // own that can be changed. Afterwards tmpl holds the real path.
        int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            return pack_fail("split: cannot create a scratch file: %s", strerror(errno));
        }
        // Only the unique name is needed here, as the log module opens the file by its path.
        close(fd);
        log_path = tmpl;
        if (qel_open_message_file(&g_log_info, log_path.c_str(), 0) != 0) {
            // The scratch file already exists, and this return skips the unlink at the end, so it
            // has to be removed here too.
            unlink(log_path.c_str());
            return pack_fail("split: cannot open the scratch log %s", log_path.c_str());
        }
    }
    int rc = package_split_all(path, dir);
    qel_release_message_file();
    // Stays as the answer when the run was verbose, the log cannot be read or its lines do not
    // have the expected form.
    std::string reason = "see --verbose";
    if (!log_path.empty()) {
        std::vector<uint8_t> text;
        std::string err;
        // The log is read only after a failure. If reading it fails as well, err is dropped,
        // because the failed split is what has to be reported.
        if (rc != 0 && read_whole_file(log_path.c_str(), &text, &err)) {
            // Lines are "package_split_all : <message>"; the last one is the closing "error".
            std::vector<std::string> lines;
            std::string cur;
            // Only lines closed by a newline are collected. An unfinished last line stays in cur
            // and is not looked at.
            for (uint8_t c : text) {
                if (c == '\n') {
                    lines.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(static_cast<char>(c));
                }
            }
            const std::string prefix = "package_split_all : ";
            // The reason is the last line but one. From "package_split_all : no space" followed by
            // "package_split_all : error" it takes "no space". The size test keeps the index from
            // wrapping with fewer than two lines, and rfind with position 0 checks that the line
            // starts with the prefix.
            if (lines.size() >= 2 && lines[lines.size() - 2].rfind(prefix, 0) == 0) {
                reason = lines[lines.size() - 2].substr(prefix.size());
            }
        }
        // Runs after success and failure alike, so a quiet run leaves no scratch file behind. With
        // --verbose log_path is empty and there is nothing to remove.
        unlink(log_path.c_str());
    }
    if (rc != 0) {
        return pack_fail("split: cannot split %s: %s", path, reason.c_str());
    }
    return 0;
}
