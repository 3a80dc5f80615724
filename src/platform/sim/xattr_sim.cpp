// Simulated backend of the extended attributes: every name outside user.* is kept below
// PLAT_XATTR_SIM_PREFIX, so no attribute of a package takes effect on the host.
#include "platform/xattr.h"

#include <cerrno>
#include <sys/xattr.h>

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
