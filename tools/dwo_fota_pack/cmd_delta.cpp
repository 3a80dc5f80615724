// dwo_fota_pack delta --old OLD --new NEW --version V -o PKG: one update package from two
// release folders.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/package_writer.h"
#include "host/dwo_delta.h"
#include "pack_commands.h"
#include "qel_file_package.h"

void pack_delta_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack delta --old OLD --new NEW --version V -o PKG\n\n"
            "Writes to PKG the update package that turns a device holding the release in the\n"
            "folder OLD into one holding the release in the folder NEW (docs/release.md\n"
            "describes the folders). V is the version the old release installs in\n"
            "/etc_ro/dwo_version; the agent refuses the package on any other version.\n"
            "Partitions that did not change get no entry. A tree change the file records cannot\n"
            "carry (an added or changed link or special file) is refused before anything is\n"
            "written. Progress and a summary table go to standard error.\n");
}

int pack_delta(int argc, char **argv)
{
    const char *old_dir = nullptr;
    const char *new_dir = nullptr;
    const char *version = nullptr;
    const char *output = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char **slot = nullptr;
        if (strcmp(argv[i], "--old") == 0) {
            slot = &old_dir;
        } else if (strcmp(argv[i], "--new") == 0) {
            slot = &new_dir;
        } else if (strcmp(argv[i], "--version") == 0) {
            slot = &version;
        } else if (strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--output") == 0) {
            slot = &output;
        } else {
            return pack_fail("delta: unexpected argument '%s' (try 'dwo_fota_pack delta --help')",
                             argv[i]);
        }
        if (i + 1 >= argc) {
            return pack_fail("delta: %s needs a value", argv[i]);
        }
        *slot = argv[++i];
    }
    if (old_dir == nullptr || new_dir == nullptr || version == nullptr || output == nullptr) {
        return pack_fail(
            "delta needs --old, --new, --version and -o (try 'dwo_fota_pack delta "
            "--help')");
    }
    if (strlen(version) == 0 || strlen(version) >= QEL_FULL_VERSION_LEN) {
        return pack_fail("delta: the version must be 1 to %d characters", QEL_FULL_VERSION_LEN - 1);
    }

    dwo_delta_result result;
    std::string error;
    if (dwo_delta_build(old_dir, new_dir, stderr, &result, &error) != 0) {
        fprintf(stderr, "dwo_fota_pack: delta: %s\n", error.c_str());
        fprintf(stderr, "dwo_fota_pack: delta: nothing written\n");
        return 2;
    }
    std::vector<uint8_t> package;
    if (dwo_package_encode_full(version, result.entries, &package) != 0) {
        return pack_fail(
            "delta: the package cannot be encoded (an entry name or size does not "
            "fit)");
    }
    // Written beside the target and renamed over it: PKG is either the whole new package or
    // left as it was.
    std::string temp = std::string(output) + ".tmp" + std::to_string(getpid());
    if (dwo_package_write_file(temp, package) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return pack_fail("delta: cannot write %s: %s", output, strerror(err));
    }
    if (rename(temp.c_str(), output) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return pack_fail("delta: cannot write %s: %s", output, strerror(err));
    }
    dwo_delta_print_summary(stderr, result.rows);
    fprintf(stderr, "delta: %s: %zu entries, %zu bytes, for version %s\n", output,
            result.entries.size(), package.size(), version);
    return 0;
}
