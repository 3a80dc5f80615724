// The work folder handle and the trust check of the files in it (dwo_work_dir.h).
#include "dwo_work_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_work_dir";

int g_dir = -1;
std::string g_dir_path;  // the host path the handle was opened at

int fail_why(std::string *o_why, const std::string &why)
{
    if (o_why != nullptr) {
        *o_why = why;
    }
    return -1;
}

std::string mode_text(mode_t mode)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

const char *kind_of(mode_t mode)
{
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// The folders above the work folder (e.g. /cache), owner-only or sticky: otherwise another user
// could move the checked work folder aside and put their own in its place.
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
        if (dwo_owner_only(st, what, o_why, true) != 0) {
            return -1;
        }
    }
    return 0;
}

// The package and its kept copies: the download service's, handed over to root; their owner
// and mode are checked (and refused with the reason) by the package checks at every use.
bool is_package(const char *name)
{
    return strncmp(name, "delta.package", strlen("delta.package")) == 0;
}

// Why a file under a work folder name is not the agent's, or "" when it is.
std::string untrusted_why(const struct stat &st, const char *name, bool in_work_dir)
{
    if (!S_ISREG(st.st_mode)) {
        return std::string("it is ") + kind_of(st.st_mode);
    }
    if (in_work_dir && is_package(name)) {
        return "";
    }
    std::string why;
    if (dwo_owner_only(st, name, &why) != 0) {
        return why;
    }
    // A second name of the file elsewhere (a hard link made by someone else) is a file the agent
    // did not make here.
    if (st.st_nlink > 1) {
        return "it has " + std::to_string(st.st_nlink) + " names (hard links)";
    }
    return "";
}

// Renames what is under `name` in the folder `dir` (QEL_DUA_WORK_DIR or a folder in it, named
// by `folder` with its final slash) to "<name>.untrusted" (removing it when that fails), after
// saying why, so that nothing the agent did not write is read or written as its own.
void set_aside(int dir, const std::string &folder, const char *name, const std::string &why)
{
    // The package and its kept copies are the download service's: refused, never moved.
    if (folder == QEL_DUA_WORK_DIR && is_package(name)) {
        return;
    }
    const std::string aside = std::string(name) + DWO_UNTRUSTED_SUFFIX;
    printf("%s%s was not written by the agent (%s): it is set aside as %s and not used\n",
           folder.c_str(), name, why.c_str(), aside.c_str());
    QEL_LOG(kTag, "%s%s was not written by the agent (%s): it is set aside as %s and not used\n",
            folder.c_str(), name, why.c_str(), aside.c_str());
    if (renameat(dir, name, dir, aside.c_str()) != 0 && unlinkat(dir, name, 0) != 0) {
        QEL_LOG(kTag, "cannot set %s%s aside: %s\n", folder.c_str(), name, strerror(errno));
    }
    (void)fsync(dir);
}

// Opens `name` in the checked folder `dir` as dwo_work_open describes.
int open_trusted(int dir, const std::string &folder, const char *i_name, int i_flags,
                 mode_t i_mode)
{
    const bool in_work_dir = folder == QEL_DUA_WORK_DIR;
    // Twice at most: once more after something that was not the agent's was set aside.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat before {};
        if (fstatat(dir, i_name, &before, AT_SYMLINK_NOFOLLOW) == 0) {
            const std::string why = untrusted_why(before, i_name, in_work_dir);
            if (!why.empty()) {
                set_aside(dir, folder, i_name, why);
                if ((i_flags & O_CREAT) != 0) {
                    continue;
                }
                errno = EPERM;
                return -1;
            }
        } else if (errno != ENOENT || (i_flags & O_CREAT) == 0) {
            return -1;
        }
        // A name changed since the look (a link, a FIFO) is neither followed nor waited on.
        int fd = openat(dir, i_name, i_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, i_mode);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EWOULDBLOCK) {
                continue;
            }
            return -1;
        }
        struct stat st {};
        std::string why = fstat(fd, &st) != 0 ? std::string(strerror(errno))
                                               : untrusted_why(st, i_name, in_work_dir);
        if (!why.empty()) {
            close(fd);
            set_aside(dir, folder, i_name, why);
            if ((i_flags & O_CREAT) != 0) {
                continue;
            }
            errno = EPERM;
            return -1;
        }
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    errno = EPERM;
    return -1;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int dwo_owner_only(const struct stat &i_st, const std::string &i_what, std::string *o_why,
                   bool i_sticky_ok)
{
    if (i_st.st_uid != 0 && i_st.st_uid != geteuid()) {
        return fail_why(o_why, i_what + " belongs to the user " + std::to_string(i_st.st_uid) +
                                   ", not to root or the agent's user " +
                                   std::to_string(geteuid()));
    }
    if ((i_st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        !(i_sticky_ok && (i_st.st_mode & S_ISVTX) != 0)) {
        return fail_why(o_why, i_what + " may be written by other users (mode " +
                                   mode_text(i_st.st_mode) + ")");
    }
    return 0;
}

int dwo_work_dir_open(bool i_create, std::string *o_why)
{
    const std::string path = plat_path_nofollow(DWO_FOTA_WORK_DIR);
    struct stat now {};
    const bool present = lstat(path.c_str(), &now) == 0;
    if (g_dir >= 0) {
        // The held handle while the path still names it and it still passes the checks.
        struct stat held {};
        if (present && path == g_dir_path && fstat(g_dir, &held) == 0 && same_file(held, now)) {
            if (parents_owner_only(o_why) != 0 ||
                dwo_owner_only(held, "the work folder " DWO_FOTA_WORK_DIR, o_why) != 0) {
                dwo_work_dir_close();
                return -1;
            }
            return 0;
        }
        dwo_work_dir_close();
    }
    if (!present && i_create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail_why(o_why, std::string("cannot create the work folder " DWO_FOTA_WORK_DIR
                                           ": ") +
                                   strerror(errno));
    }
    if (parents_owner_only(o_why) != 0) {
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail_why(o_why, err == ELOOP || err == ENOTDIR
                                   ? std::string("the work folder " DWO_FOTA_WORK_DIR
                                                 " is not a folder (a link?)")
                                   : std::string("the work folder " DWO_FOTA_WORK_DIR
                                                 " cannot be read: ") +
                                         strerror(err));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 ||
        dwo_owner_only(st, "the work folder " DWO_FOTA_WORK_DIR, o_why) != 0) {
        close(fd);
        return -1;
    }
    g_dir = fd;
    g_dir_path = path;
    return 0;
}

int dwo_work_dir_fd()
{
    std::string why;
    if (dwo_work_dir_open(false, &why) != 0) {
        return -1;
    }
    return g_dir;
}

void dwo_work_dir_close()
{
    if (g_dir >= 0) {
        close(g_dir);
        g_dir = -1;
    }
    g_dir_path.clear();
}

std::string dwo_work_name(const char *i_device_path)
{
    if (i_device_path == nullptr) {
        return "";
    }
    constexpr size_t n = sizeof(QEL_DUA_WORK_DIR) - 1;
    if (strncmp(i_device_path, QEL_DUA_WORK_DIR, n) != 0) {
        return "";
    }
    const char *name = i_device_path + n;
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        return "";
    }
    return name;
}

int dwo_work_open(const char *i_name, int i_flags, mode_t i_mode)
{
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    return open_trusted(dir, QEL_DUA_WORK_DIR, i_name, i_flags, i_mode);
}

int dwo_work_subdir_open(const char *i_name, bool i_create)
{
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    // Twice at most: once more after something that was not the agent's was set aside.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (i_create && mkdirat(dir, i_name, 0700) == 0) {
            (void)fsync(dir);
        } else if (i_create && errno != EEXIST) {
            return -1;
        }
        int fd = openat(dir, i_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string why;
        struct stat st {};
        if (fd >= 0) {
            if (fstat(fd, &st) != 0) {
                why = strerror(errno);
            } else if (dwo_owner_only(st, i_name, &why) != 0) {
                // why names the owner or the mode
            } else {
                return fd;
            }
            close(fd);
        } else if (errno == ELOOP || errno == ENOTDIR) {
            why = fstatat(dir, i_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? std::string(strerror(errno))
                  : S_ISREG(st.st_mode) ? std::string("it is a file, not a folder")
                                        : std::string("it is ") + kind_of(st.st_mode);
        } else {
            return -1;
        }
        set_aside(dir, QEL_DUA_WORK_DIR, i_name, why);
        if (!i_create) {
            errno = EPERM;
            return -1;
        }
    }
    errno = EPERM;
    return -1;
}

int dwo_dir_open(int i_dir, const char *i_folder, const char *i_name, int i_flags, mode_t i_mode)
{
    if (i_dir < 0 || i_folder == nullptr) {
        errno = EBADF;
        return -1;
    }
    return open_trusted(i_dir, i_folder, i_name, i_flags, i_mode);
}

bool dwo_work_exists(const char *i_name)
{
    const int dir = dwo_work_dir_fd();
    struct stat st {};
    return dir >= 0 && fstatat(dir, i_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int dwo_work_unlink(const char *i_name)
{
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    if (unlinkat(dir, i_name, 0) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return fsync(dir) == 0 ? 0 : -1;
}

int dwo_work_rename(const char *i_from, const char *i_to)
{
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    if (renameat(dir, i_from, dir, i_to) != 0) {
        return -1;
    }
    return fsync(dir) == 0 ? 0 : -1;
}

int dwo_work_sync()
{
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    return fsync(dir);
}
