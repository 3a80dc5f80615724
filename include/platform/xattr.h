// Extended attributes of the root file system's files (a program's file capability,
// security.capability, among them), set and removed on an open file.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The prefix under which the simulated backend keeps every attribute outside the user.
// namespace: a simulated device lives in a folder of the host, where a real security.capability
// would give a program of the package privileges on the host.
#define PLAT_XATTR_SIM_PREFIX "user.dwo_sim."

// The name an attribute of the device has in this build's files: the device backend uses the
// name as it is; the simulated one keeps user.* as it is and puts every other name below
// PLAT_XATTR_SIM_PREFIX.
std::string plat_xattr_name(const std::string &device_name);

// The name under which the simulated backend keeps `device_name` (PLAT_XATTR_SIM_PREFIX before
// it, user.* as it is), whichever backend this build has: for the host tool's simulated device.
inline std::string plat_xattr_sim_name(const std::string &device_name)
{
    return device_name.rfind("user.", 0) == 0 ? device_name : PLAT_XATTR_SIM_PREFIX + device_name;
}

// Sets (fsetxattr) or removes (fremovexattr; an attribute already absent is fine) the
// attribute `device_name` of the open file fd. 0, or -1 with errno set.
int plat_fsetxattr(int fd, const std::string &device_name, const void *value, size_t len);
int plat_fremovexattr(int fd, const std::string &device_name);

// Changes the owner and group of the open file fd (fchown), with what a change of owner does on
// the device's kernel: the set-user-ID bit, the set-group-ID bit of a group-executable file and
// the file capability (security.capability) of anything but a folder are gone afterwards, root
// included. The simulated backend, which keeps the capability below PLAT_XATTR_SIM_PREFIX where
// the host kernel does not see it, removes it itself. 0, or -1 with errno set.
int plat_fchown(int fd, uid_t uid, gid_t gid);
