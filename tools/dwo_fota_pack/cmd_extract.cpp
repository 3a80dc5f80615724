// dwo_fota_pack extract: the data of every entry of a full-layout package into a folder.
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

// Takes a full-layout package apart into one file per entry. pack_extract makes two passes over
// one open file: the first reads header and table in sequence, checks names and ranges and
// collects the entries to keep, the second seeks to the data of each and copies it in blocks. The
// folder is created between the passes, so a bad table is refused before anything is written. The
// unique_file handles close themselves on the early returns.
void pack_extract_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack extract PKG DIR\n"
            "\n"
            "Writes the data of every entry of a full-layout package to DIR/NAME (DIR is created\n"
            "when missing). A compact-layout package is refused (use split) before anything is\n"
            "written. Every entry is checked before anything is written: its name must be\n"
            "a plain file name and its data must lie inside the file. An entry whose name\n"
            "repeats an earlier one is skipped, as the agent only ever finds the first.\n");
}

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
    // The real file length is what the range of each entry is checked against later.
    uint64_t length = static_cast<uint64_t>(st.st_size);
    if (detect_layout(f.get(), length) == pack_layout::compact) {
        return pack_fail(
            "extract: %s holds a compact-layout package; extract takes full-layout packages "
            "apart (use 'split' for this one); nothing written",
            path);
    }
    uint8_t raw_head[QEL_FULL_HEADER_SIZE];
    // Reads from the current position, so detect_layout has to leave the file at its start.
    if (fread(raw_head, 1, sizeof raw_head, f.get()) < sizeof raw_head) {
        return pack_fail("extract: %s: header shorter than %d bytes", path, QEL_FULL_HEADER_SIZE);
    }
    head_info h;
    head_info_decode(raw_head, &h);
    // A negative count would skip the loop below and pass for an empty package. A count of 0 is
    // accepted and gives just the folder.
    if (h.filetotal < 0) {
        return pack_fail("extract: %s: negative entry count %d", path, h.filetotal);
    }
    std::vector<file_info> entries;
    std::set<std::string> names;
    // The count reserves no memory, so one that is larger than the table simply runs into the
    // short read and is reported with the number of entries found.
    for (int32_t i = 0; i < h.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f.get()) < sizeof raw) {
            return pack_fail("extract: %s: the table ends after %d of %d entries", path, i,
                             h.filetotal);
        }
        file_info e;
        file_info_decode(raw, &e);
        // A name may fill its field without a terminating zero, so strnlen keeps the length inside
        // the field.
        std::string name(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
        // The name is appended to the folder path below, so one with path parts could place the
        // file outside that folder.
        if (!is_plain_file_name(name)) {
            return pack_fail("extract: %s: entry %d name '%s' is not a plain file name", path, i,
                             name.c_str());
        }
        // Checked before the repeat test, so a repeated entry with a bad range fails the command
        // instead of being skipped.
        if (!dwo_package_entry_in_bounds(e, length)) {
            return pack_fail("extract: %s: entry %d '%s' reaches past the end of the file", path, i,
                             name.c_str());
        }
        // insert reports false for a name already present. Skipping it keeps the first entry's
        // data; written out, the later one would replace it in the same file.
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
        // Mode "wb" empties a file of that name left in the folder from before.
        unique_file out(fopen(out_path.c_str(), "wb"));
        if (!out) {
            return pack_fail("extract: cannot create %s: %s", out_path.c_str(), strerror(errno));
        }
        // The first pass left the position behind the table, and offsets need not follow table
        // order, so each entry is sought afresh.
        if (fseeko(f.get(), static_cast<off_t>(e.offset), SEEK_SET) != 0) {
            return pack_fail("extract: cannot read %s: %s", path, strerror(errno));
        }
        for (uint32_t left = e.size; left > 0;) {
            // Never asks for more than is left: an entry of 2621440 bytes is read as 1048576,
            // 1048576 and 524288. That also keeps the subtraction below from wrapping. An entry of
            // size 0 skips the loop and gives an empty file.
            size_t want = left < buf.size() ? left : buf.size();
            size_t got = fread(buf.data(), 1, want, f.get());
            // A short read that returned something is written and the loop goes on; only 0 is a
            // failure, and ferror tells a read error from a file that ended early.
            if (got == 0) {
                return pack_fail("extract: cannot read %s: %s", path,
                                 ferror(f.get()) ? strerror(errno) : "unexpected end of file");
            }
            if (fwrite(buf.data(), 1, got, out.get()) != got) {
                return pack_fail("extract: cannot write %s: %s", out_path.c_str(), strerror(errno));
            }
            left -= static_cast<uint32_t>(got);
        }
        // release() gives up ownership so that the file is not closed a second time by
        // unique_file. The result matters because buffered data may fail to reach the disk only at
        // this point.
        if (sync_and_close(out.release()) != 0) {
            return pack_fail("extract: cannot write %s: %s", out_path.c_str(), strerror(errno));
        }
    }
    return 0;
}
