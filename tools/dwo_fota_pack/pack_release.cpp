// The release's version, read with the agent's own reader.
#include "pack_release.h"

#include <sys/stat.h>

#include <cstdlib>

#include "qel_common.h"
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
