// Simulated backend of the extended attributes: every name outside user.* is kept below
// PLAT_XATTR_SIM_PREFIX, so no attribute of a package takes effect on the host.
#include "platform/xattr.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

std::string plat_xattr_name(const std::string &device_name)
{
    return plat_xattr_sim_name(device_name);
}

int plat_fsetxattr(int fd, const std::string &device_name, const void *value, size_t len)
{
    return fsetxattr(fd, plat_xattr_name(device_name).c_str(), value, len, 0);
}

int plat_fremovexattr(int fd, const std::string &device_name)
{
    if (fremovexattr(fd, plat_xattr_name(device_name).c_str()) != 0 && errno != ENODATA) {
        return -1;
    }
    return 0;
}

int plat_fchown(int fd, uid_t uid, gid_t gid)
{
    if (fchown(fd, uid, gid) != 0) {
        return -1;
    }
    // The host kernel has cleared the set-ID bits; the capability it cannot see goes as the
    // device's kernel would drop it.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        return 0;
    }
    mode_t kept = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID);
    if ((kept & S_IXGRP) != 0) {
        kept &= ~static_cast<mode_t>(S_ISGID);
    }
    if (kept != (st.st_mode & 07777) && fchmod(fd, kept) != 0) {
        return -1;
    }
    return plat_fremovexattr(fd, "security.capability");
}
