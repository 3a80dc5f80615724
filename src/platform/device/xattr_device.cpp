// Device backend of the extended attributes: the names as they are.
#include "platform/xattr.h"

#include <cerrno>
#include <sys/xattr.h>
#include <unistd.h>

std::string plat_xattr_name(const std::string &device_name) { return device_name; }

int plat_fsetxattr(int fd, const std::string &device_name, const void *value, size_t len)
{
    return fsetxattr(fd, device_name.c_str(), value, len, 0);
}

int plat_fremovexattr(int fd, const std::string &device_name)
{
    if (fremovexattr(fd, device_name.c_str()) != 0 && errno != ENODATA) {
        return -1;
    }
    return 0;
}

int plat_fchown(int fd, uid_t uid, gid_t gid) { return fchown(fd, uid, gid); }
