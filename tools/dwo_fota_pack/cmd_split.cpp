// dwo_fota_pack split: a compact-layout package taken apart by the agent's package_split_all.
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

// Splits a compact-layout package into one file per entry by handing the work to
// package_split_all. pack_split first checks the layout itself, then creates the folder, arranges
// where the module's log goes and makes the call. On a failure it reads the tail of that log back
// to build the one-line error. The order matters: the layout check stands before anything is
// created, so its "nothing written" messages hold.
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
    {
        unique_file f(fopen(path, "rb"));
        struct stat st;
        if (!f || fstat(fileno(f.get()), &st) != 0) {
            return pack_fail("split: cannot open %s: %s", path, strerror(errno));
        }
        const pack_layout l = detect_layout(f.get(), static_cast<uint64_t>(st.st_size));
        if (l == pack_layout::full) {
            return pack_fail(
                "split: %s holds a full-layout package; split takes compact-layout packages "
                "apart (use 'extract' for this one); nothing written",
                path);
        }
        // A layout that is neither full nor compact ends here, while a full one has its own
        // message above because another command can handle it.
        if (l != pack_layout::compact) {
            return pack_fail(
                "split: %s is not a compact-layout package (its table does not describe the "
                "file); nothing written",
                path);
        }
    }
    if (ensure_dir(dir) != 0) {
        return pack_fail("split: cannot create folder %s: %s", dir, strerror(errno));
    }
    // The module opens device paths; on the host they are the paths as given.
    setenv("DWO_FOTA_ROOT", "/", 1);

    // Without --verbose the module's log goes to a scratch file, whose last message names the
    // reason of a failure.
    std::string log_path;
    // With --verbose log_path stays empty, and that emptiness later tells that there is no scratch
    // log to read or unlink.
    if (!o.verbose) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "dwo_fota_pack_split.XXXXXX").string();
        // mkstemp writes the unique name into tmpl in place. Only the name is needed, as the log
        // module opens the file by path, so the descriptor is closed at once.
        int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            return pack_fail("split: cannot create a scratch file: %s", strerror(errno));
        }
        close(fd);
        log_path = tmpl;
        if (qel_open_message_file(&g_log_info, log_path.c_str(), 0) != 0) {
            unlink(log_path.c_str());
            return pack_fail("split: cannot open the scratch log %s", log_path.c_str());
        }
    }
    int rc = package_split_all(path, dir);
    qel_release_message_file();
    std::string reason = "see --verbose";
    if (!log_path.empty()) {
        std::vector<uint8_t> text;
        std::string err;
        // The log is read only after a failure. If it cannot be read, reason keeps its "see
        // --verbose" text.
        if (rc != 0 && read_whole_file(log_path.c_str(), &text, &err)) {
            // Lines are "package_split_all : <message>"; the last one is the closing "error".
            std::vector<std::string> lines;
            std::string cur;
            for (uint8_t c : text) {
                if (c == '\n') {
                    lines.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(static_cast<char>(c));
                }
            }
            const std::string prefix = "package_split_all : ";
            // The size test keeps the index from wrapping below zero. For the lines
            // "package_split_all : bad size" and "package_split_all : error" the reason becomes
            // "bad size". Text after the last newline is not counted as a line.
            if (lines.size() >= 2 && lines[lines.size() - 2].rfind(prefix, 0) == 0) {
                reason = lines[lines.size() - 2].substr(prefix.size());
            }
        }
        unlink(log_path.c_str());
    }
    if (rc != 0) {
        // pack_fail turns whatever nonzero value the module returned into exit status 2.
        return pack_fail("split: cannot split %s: %s", path, reason.c_str());
    }
    return 0;
}
