// Durable whole-file replacement: temporary file beside the target, fsync, rename, fsync of the
// folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

// Gives the folder whose fsync makes a rename of `path` durable: "/a/b" gives "/a", "/a" gives
// "/", and a bare "a" gives ".".
std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// A rename changes the folder, not the file, so syncing the file alone would not keep the new name
// across a power cut.
int qel_sync_parent_dir(const char *i_real_path)
{
    if (i_real_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(parent_of(i_real_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    // close() may change errno, so the value left by fsync is put back for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

namespace {

std::string base_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the name in dir for writing without following a link or waiting on a FIFO: a regular
// file only. -1 (errno) otherwise.
int open_regular_at(int dir, const char *name, int flags, mode_t mode)
{
    unique_fd fd(openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat st {};
    if (fd.fd < 0) {
        return -1;
    }
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fl = fcntl(fd.fd, F_GETFL);
    if (fl < 0 || fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return -1;
    }
    const int out = fd.fd;
    fd.fd = -1;
    return out;
}

// The small state files must stay writable when their file system is full or refuses a new
// name: the bytes are written over the file itself, truncated to their length and synced. A cut
// during this write may leave the file mixed, which beats a state that cannot be changed at all
// (a recovery request that can never be withdrawn).
int replace_in_place(int dir, const char *name, bool work, const void *i_data, size_t i_len,
                     unsigned int i_mode, int i_tmp_errno)
{
    unique_fd fd(work ? dwo_work_open(name, O_WRONLY | O_CREAT, i_mode)
                      : open_regular_at(dir, name, O_WRONLY | O_CREAT, i_mode));
    if (fd.fd < 0) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(i_data);
    if (write_full(fd.fd, p, i_len) != i_len || ftruncate(fd.fd, static_cast<off_t>(i_len)) != 0 ||
        fd.sync_close() != 0) {
        return -1;
    }
    QEL_LOG("qel_atomic_replace", "%s: no temporary file (%s), written in place\n", name,
            strerror(i_tmp_errno));
    return 0;
}

// The replacement of `name` in the open folder dir (the work folder's handle when `work`):
// "<name>.dwo-tmp" made afresh (exclusive, no link followed), written, synced, renamed over the
// name, the folder synced. 0; -1 when nothing was written; -2 when the write failed after the
// file was opened.
int replace_at(int dir, const char *name, bool work, const void *i_data, size_t i_len,
               unsigned int i_mode)
{
    const std::string tmp = std::string(name) + ".dwo-tmp";
    (void)unlinkat(dir, tmp.c_str(), 0);  // a leftover of a cut run, or whatever was put there
    unique_fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (fd.fd < 0) {
        int err = errno;
        if (replace_in_place(dir, name, work, i_data, i_len, i_mode, err) == 0) {
            return 0;
        }
        errno = err;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(i_data);
    bool written = write_full(fd.fd, p, i_len) == i_len && fchmod(fd.fd, i_mode) == 0;
    int err = errno;
    if (written && fd.sync_close() != 0) {
        written = false;
        err = errno;
    }
    if (!written) {
        fd.reset();
        (void)unlinkat(dir, tmp.c_str(), 0);
        if (replace_in_place(dir, name, work, i_data, i_len, i_mode, err) == 0) {
            return 0;
        }
        errno = err;
        return -2;
    }
    if (renameat(dir, tmp.c_str(), dir, name) != 0) {
        err = errno;
        (void)unlinkat(dir, tmp.c_str(), 0);
        errno = err;
        return -2;
    }
    return fsync(dir) == 0 ? 0 : -2;
}

}  // namespace

int qel_atomic_replace_real(const char *i_real_path, const void *i_data, size_t i_len,
                            unsigned int i_mode)
{
    if (i_real_path == nullptr || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd dir(open(parent_of(i_real_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return -1;
    }
    const std::string name = base_of(i_real_path);
    return replace_at(dir.fd, name.c_str(), false, i_data, i_len, i_mode);
}

int qel_atomic_replace(const char *i_path, const void *i_data, size_t i_len)
{
    if (i_path == nullptr || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string work_name = dwo_work_name(i_path);
    if (work_name.empty()) {
        // Renamed over the name itself, as rename does on the device: a final link there is
        // replaced, not followed.
        return qel_atomic_replace_real(plat_path_nofollow(i_path).c_str(), i_data, i_len, 0644);
    }
    const int dir = dwo_work_dir_fd();
    if (dir < 0) {
        errno = EPERM;
        return -1;
    }
    return replace_at(dir, work_name.c_str(), true, i_data, i_len, 0644);
}

int qel_flag_file_patch(size_t i_offset, const uint8_t *i_data, size_t i_len)
{
    if (updated_flag_path[0] == '\0' || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd fd(qel_open(updated_flag_path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) {
        return -1;
    }
    std::string content(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read_full(fd.fd, reinterpret_cast<uint8_t *>(content.data()), content.size());
    if (got < 0) {
        return -1;
    }
    content.resize(static_cast<size_t>(got));
    fd.reset();
    if (content.size() < i_offset + i_len) {
        content.resize(i_offset + i_len, '\0');
    }
    if (i_len > 0) {
        memcpy(content.data() + i_offset, i_data, i_len);
    }
    return qel_atomic_replace(updated_flag_path, content.data(), content.size()) == 0 ? 0 : -2;
}
