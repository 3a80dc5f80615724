// dwo_fota_pack create: a delta package from entry files, with the library's own package writer.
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
#include "pack_util.h"

namespace {

// NAME=FILE, for the full layout optionally followed by ",image_size=N" and/or ",file_count=N".
// Options are taken from the end, so a file name may itself hold commas.
struct entry_arg {
    std::string name;
    std::string file;
    uint32_t image_size = 0;
    uint32_t file_count = 0;
};

// The name ends at the first '=', and options are then cut off from the right.
// "rootfs=a,b.bin,image_size=0x100,file_count=3" loses file_count, then image_size, and stops at
// "b.bin", which is no option, so the file is "a,b.bin".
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
            // Text after a comma that is not a known option counts as part of the file name, so a
            // misspelt option shows up later as a file that cannot be read.
            break;
        }
        if (compact) {
            *err = "entry '" + out->name + "': compact entries take no " + key;
            return false;
        }
        if (*seen) {
            *err = "entry '" + out->name + "': " + key + " given twice";
            return false;
        }
        // The extra 1 skips the '=' after the key.
        if (!parse_u32(option.substr(key.size() + 1), field)) {
            *err = "entry '" + out->name + "': " + key + " '" + option.substr(key.size() + 1) +
                   "' is not a number from 0 to 4294967295";
            return false;
        }
        *seen = true;
        // This drops the option together with its comma, so the text gets shorter on each pass and
        // the loop has to end.
        rest.resize(comma);
    }
    // This catches "a=" as well as "a=,image_size=4", where nothing is left once the option has
    // been cut off.
    if (rest.empty()) {
        *err = "entry '" + out->name + "' names no file";
        return false;
    }
    out->file = rest;
    return true;
}

}  // namespace

void pack_create_help(FILE *out)
{
    // The length limits in this text are written out by hand, while pack_create takes them from
    // the QEL_ constants, so a changed constant needs a change here too.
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
    // One byte of the version field is kept for the terminator, so 51 characters pass and 52 are
    // refused. The checks above have already made sure that a full package has a version.
    if (!o.compact && (o.version[0] == '\0' || strlen(o.version) >= QEL_FULL_VERSION_LEN)) {
        return pack_fail("create: version '%s' must be 1 to %d characters", o.version,
                         QEL_FULL_VERSION_LEN - 1);
    }
    if (o.positional.empty()) {
        return pack_fail("create: no entries given (NAME=FILE...)");
    }
    // The destination first: one that cannot be written is reported before any entry is read.
    pack_output out;
    if (std::string err; pack_output_open(o.output, &out, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    // Names keep a byte for the terminator too, which leaves 31 characters in the compact layout
    // and 255 in the full one.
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
        if (o.compact && !is_plain_file_name(arg_entry.name)) {
            return pack_fail("create: compact entry name '%s' must be a plain file name",
                             arg_entry.name.c_str());
        }
        dwo_package_entry e;
        e.name = arg_entry.name;
        // The option accepts the whole unsigned 32-bit range but the entry field is signed, so a
        // value above 2147483647 keeps its bits and reads as negative: 4294967295 becomes -1.
        e.image_size = static_cast<int32_t>(arg_entry.image_size);
        e.file_count = arg_entry.file_count;
        if (!read_whole_file(arg_entry.file.c_str(), &e.data, &err)) {
            return pack_fail("create: %s", err.c_str());
        }
        // The size is added before the entry is moved into the list, because the move leaves
        // e.data without its contents. The 64-bit total can still report an amount that is too
        // large for either layout.
        total += e.data.size();
        entries.push_back(std::move(e));
    }
    std::vector<uint8_t> bytes;
    // A key or a target version is enough to ask for a manifest, even without --manifest.
    if (o.manifest || o.key != nullptr || o.target_version != nullptr) {
        if (int mrc = pack_create_with_manifest(o.compact, o.version, o.target_version, o.key,
                                                entries, &bytes);
            mrc != 0) {
            return mrc;
        }
    }
    // Bytes already present mean that the manifest path has built the whole package, so encoding
    // again would replace it with one without a manifest. Otherwise the layout picks the encoder.
    int rc = !bytes.empty() ? 0
             : o.compact    ? dwo_package_encode_compact(entries, &bytes)
                            : dwo_package_encode_full(o.version, entries, &bytes);
    if (rc != 0) {
        return pack_fail("create: %" PRIu64 " bytes of entry data do not fit the %s layout", total,
                         o.compact ? "compact (2 GiB)" : "full (4 GiB)");
    }
    // The encoded package holds its own copy of the data, so the entries' buffers are released
    // before writing. The summary below therefore counts the arguments, and an added manifest
    // entry is not included in its number.
    entries.clear();
    if (std::string err; pack_output_commit(&out, bytes, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    // With "-o -" the package itself goes to standard output, so the summary moves to standard
    // error to stay out of its bytes.
    fprintf(strcmp(o.output, "-") == 0 ? stderr : stdout, "%s: %s layout, %zu entries, %zu bytes\n",
            o.output, o.compact ? "compact" : "full", o.positional.size(), bytes.size());
    return 0;
}
