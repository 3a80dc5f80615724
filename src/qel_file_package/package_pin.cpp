// The delta package pinned for a command (dwo_package_pin.h).
#include "dwo_package_pin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "qel_common.h"

namespace {

int g_fd = -1;

int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

std::string mode_text(mode_t mode)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Owned by root or the agent's user (root on the device) and writable by nobody else: another
// user could otherwise change or replace what the agent checked. A folder with the sticky bit,
// where others cannot rename what is not theirs, may be writable by others when `sticky_ok`.
int owner_only(const struct stat &st, const std::string &what, std::string *o_why,
               bool sticky_ok = false)
{
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return fail_why(o_why, what + " belongs to the user " + std::to_string(st.st_uid) +
                                   ", not to root or the agent's user " +
                                   std::to_string(geteuid()));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_ok && (st.st_mode & S_ISVTX) != 0)) {
        return fail_why(
            o_why, what + " may be written by other users (mode " + mode_text(st.st_mode) + ")");
    }
    return 0;
}

// The folders above the work folder (e.g. /cache), as the work folder itself or sticky:
// otherwise another user could move the checked work folder aside and put their own in its
// place between the check and the use.
int parents_owner_only(std::string *o_why)
{
    const std::string work = DWO_FOTA_WORK_DIR;
    for (size_t slash = work.find('/', 1); slash != std::string::npos;
         slash = work.find('/', slash + 1)) {
        const std::string folder = work.substr(0, slash);
        const std::string what = "the folder " + folder + " above the work folder";
        struct stat st {};
        if (stat(plat_path(folder.c_str()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail_why(o_why, what + " cannot be read");
        }
        if (owner_only(st, what, o_why, true) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int dwo_package_owner_check(int fd, std::string *o_why)
{
    if (parents_owner_only(o_why) != 0) {
        return -1;
    }
    struct stat dir {};
    const std::string folder = plat_path_nofollow(DWO_FOTA_WORK_DIR);
    if (lstat(folder.c_str(), &dir) != 0) {
        return fail_why(o_why,
                        std::string("the work folder " DWO_FOTA_WORK_DIR " cannot be read: ") +
                            strerror(errno));
    }
    if (!S_ISDIR(dir.st_mode)) {
        return fail_why(o_why, "the work folder " DWO_FOTA_WORK_DIR " is not a folder (a link?)");
    }
    if (owner_only(dir, "the work folder " DWO_FOTA_WORK_DIR, o_why) != 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail_why(o_why, std::string("cannot read the package: ") + strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail_why(o_why, "the package " QEL_DUA_DELTA_PACKAGE " is not a regular file");
    }
    return owner_only(st, "the package " QEL_DUA_DELTA_PACKAGE, o_why);
}

int dwo_package_pin(std::string *o_why)
{
    dwo_package_unpin();
    // No link in the last component: the package is the file of that name in the folder.
    const std::string real = plat_path_nofollow(QEL_DUA_DELTA_PACKAGE);
    unique_fd fd(open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        return fail_why(o_why, std::string("cannot read the package: ") +
                                   (errno == ELOOP ? "it is a symbolic link" : strerror(errno)));
    }
    if (dwo_package_owner_check(fd.fd, o_why) != 0) {
        return -1;
    }
    g_fd = fd.fd;
    fd.fd = -1;
    qel_pin_path(QEL_DUA_DELTA_PACKAGE, g_fd);
    return 0;
}

void dwo_package_unpin()
{
    qel_pin_path(nullptr, -1);
    if (g_fd >= 0) {
        close(g_fd);
        g_fd = -1;
    }
}
