// The release's version, read with the agent's own reader, and the device's acceptance.
#include "pack_release.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dwo_package_policy.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"

// Checks that the version file exists below the release's rootfs, then points DWO_FOTA_ROOT at
// that rootfs for one call of read_key_value. The variable is process-wide, so no other thread may
// use the environment meanwhile, and it is put back before any result is judged.
int pack_read_release_version(const std::string &release_dir, release_version *o,
                              std::string *o_error)
{
    *o = {};
    const std::string root = release_dir + "/rootfs";
    o->path = root + QEL_DUA_VERSION_FILE;
    struct stat st;
    if (stat(o->path.c_str(), &st) != 0) {
        o->problem = release_dir + " has no rootfs" QEL_DUA_VERSION_FILE;
        return 0;
    }
    // The reader opens device paths: the release's rootfs stands for the device's "/".
    const char *saved = getenv("DWO_FOTA_ROOT");
    // Copied because setenv may overwrite or free the text that getenv returned.
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);
    char *value = nullptr;
    int length = 0;
    const int rc = read_key_value(QEL_DUA_VERSION_FILE, QEL_DUA_VERSION_KEY, &value, &length);
    if (saved != nullptr) {
        setenv("DWO_FOTA_ROOT", saved_value.c_str(), 1);
    } else {
        unsetenv("DWO_FOTA_ROOT");
    }
    if (rc != 1 || value == nullptr || length <= 0) {
        free(value);
        *o_error = o->path + ": no " QEL_DUA_VERSION_KEY "=VALUE line the device could read";
        return -1;
    }
    o->value.assign(value, static_cast<size_t>(length));
    free(value);
    // Set last, so present is true only together with a value that is not empty.
    o->present = true;
    return 0;
}

namespace {

// The package's integrity and release checks as the agent's verify makes them, against the
// simulated device's key files and installed release (DWO_FOTA_ROOT is set): 0, -1 with *o_why
// for an integrity refusal (signature, manifest, digests), -2 for a release refusal.
int device_integrity(const std::string &package_path, std::string *o_why)
{
    unique_file f(fopen(package_path.c_str(), "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        *o_why = "the package cannot be read";
        return -1;
    }
    dwo_package_manifest pm;
    std::string read_why;
    const int read_rc =
        dwo_package_manifest_read(f.get(), static_cast<uint64_t>(st.st_size), &pm, &read_why);
    uint32_t sum = 0;
    std::vector<dwo_digest> entry_sha;
    if (fseeko(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
        dwo_package_scan(f.get(), read_rc == 0 ? &pm : nullptr, &sum, &entry_sha) != 0) {
        *o_why = "the package cannot be read";
        return -1;
    }
    // verify's verdict in its two parts, so that the refusal names its rule.
    dwo_device_key key;
    dwo_device_key_load(&key);
    if (dwo_package_integrity_check(pm, read_rc, read_why, entry_sha, key, o_why) != 0) {
        return -1;
    }
    if (dwo_package_release_check(pm.has_manifest ? &pm.manifest : nullptr, o_why) != 0) {
        return -2;
    }
    return 0;
}

}  // namespace

std::string pack_device_refusal(const std::string &old_dir)
{
    const std::string refuses = "a device holding " + old_dir + " refuses the package at verify: ";
    char *value = nullptr;
    int value_len = 0;
    const int vrc = read_key_value(QEL_DUA_VERSION_FILE, QEL_DUA_VERSION_KEY, &value, &value_len);
    free(value);
    if (vrc != 1) {
        return refuses + "it has no " QEL_DUA_VERSION_KEY "= line in " QEL_DUA_VERSION_FILE
                         " to check the package's version against (rule: installed version)";
    }
    std::string why;
    const std::string root = getenv("DWO_FOTA_ROOT") != nullptr ? getenv("DWO_FOTA_ROOT") : "";
    if (int irc = device_integrity(root + QEL_DUA_DELTA_PACKAGE, &why); irc != 0) {
        return refuses + why + (irc == -2 ? " (rule: release)" : " (rule: signature and digests)");
    }
    return "";
}
