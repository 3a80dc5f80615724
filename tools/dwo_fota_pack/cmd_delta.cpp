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
#include "host/manifest_writer.h"
#include "pack_commands.h"
#include "qel_file_package.h"

void pack_delta_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack delta --old OLD --new NEW --version V -o PKG [--sign KEY]\n\n"
            "Writes to PKG the update package that turns a device holding the release in the\n"
            "folder OLD into one holding the release in the folder NEW (docs/release.md\n"
            "describes the folders). V is the version the old release installs in\n"
            "/etc_ro/dwo_version; the agent refuses the package on any other version.\n"
            "Partitions that did not change get no entry. A tree change the file records cannot\n"
            "carry (an added or changed link or special file) is refused before anything is\n"
            "written. Progress and a summary table go to standard error.\n"
            "\n"
            "The package's first entry is its manifest: the versions, every entry's size and\n"
            "SHA-256, a digest of the header and table, and the size and SHA-256 of each image\n"
            "the package expects and produces.\n"
            "  --sign KEY            sign the manifest with an Ed25519 private key (keygen)\n"
            "  --target-version V    the new release's version, when its rootfs has no\n"
            "                        etc_ro/dwo_version\n");
}

int pack_delta(int argc, char **argv)
{
    const char *old_dir = nullptr;
    const char *new_dir = nullptr;
    const char *version = nullptr;
    const char *output = nullptr;
    const char *sign_key = nullptr;
    const char *target_version = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char **slot = nullptr;
        if (strcmp(argv[i], "--sign") == 0) {
            slot = &sign_key;
        } else if (strcmp(argv[i], "--target-version") == 0) {
            slot = &target_version;
        } else if (strcmp(argv[i], "--old") == 0) {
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

    dwo_signing_key key;
    std::string error;
    if (sign_key != nullptr && dwo_signing_key_load(sign_key, &key, &error) != 0) {
        return pack_fail("delta: %s", error.c_str());
    }
    dwo_delta_result result;
    if (dwo_delta_build(old_dir, new_dir, stderr, &result, &error) != 0) {
        fprintf(stderr, "dwo_fota_pack: delta: %s\n", error.c_str());
        fprintf(stderr, "dwo_fota_pack: delta: nothing written\n");
        return 2;
    }
    if (target_version != nullptr) {
        result.manifest.target_version = target_version;
    }
    if (result.manifest.target_version.empty()) {
        return pack_fail(
            "delta: the new release has no rootfs/etc_ro/dwo_version; give "
            "--target-version V");
    }
    std::vector<uint8_t> package;
    if (dwo_package_encode_with_manifest(version, result.entries, result.manifest,
                                         sign_key != nullptr ? &key : nullptr, &package,
                                         &error) != 0) {
        return pack_fail("delta: the package cannot be encoded: %s", error.c_str());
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
