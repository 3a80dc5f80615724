// Durable whole-file replacement: temporary file beside the target, fsync, rename, fsync of the
// folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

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
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

namespace {

// The small state files must stay writable when their file system is full or refuses a new
// name: the bytes are written over the file itself, truncated to their length and synced. A cut
// during this write may leave the file mixed, which beats a state that cannot be changed at all
// (a recovery request that can never be withdrawn).
int replace_in_place(const char *i_real_path, const void *i_data, size_t i_len,
                     unsigned int i_mode, int i_tmp_errno)
{
    unique_fd fd(open(i_real_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, i_mode));
    if (fd.fd < 0) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(i_data);
    if (write_full(fd.fd, p, i_len) != i_len || ftruncate(fd.fd, static_cast<off_t>(i_len)) != 0 ||
        fd.sync_close() != 0) {
        return -1;
    }
    QEL_LOG("qel_atomic_replace", "%s: no temporary file (%s), written in place\n", i_real_path,
            strerror(i_tmp_errno));
    return 0;
}

}  // namespace

int qel_atomic_replace_real(const char *i_real_path, const void *i_data, size_t i_len,
                            unsigned int i_mode)
{
    if (i_real_path == nullptr || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string tmp = std::string(i_real_path) + ".dwo-tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        int err = errno;
        if (replace_in_place(i_real_path, i_data, i_len, i_mode, err) == 0) {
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
        (void)unlink(tmp.c_str());
        if (replace_in_place(i_real_path, i_data, i_len, i_mode, err) == 0) {
            return 0;
        }
        errno = err;
        return -2;
    }
    if (rename(tmp.c_str(), i_real_path) != 0) {
        err = errno;
        (void)unlink(tmp.c_str());
        errno = err;
        return -2;
    }
    return qel_sync_parent_dir(i_real_path) == 0 ? 0 : -2;
}

int qel_atomic_replace(const char *i_path, const void *i_data, size_t i_len)
{
    if (i_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The new file is renamed over the name itself, as rename does on the device: a final link
    // there is replaced, not followed.
    return qel_atomic_replace_real(plat_path_nofollow(i_path).c_str(), i_data, i_len, 0644);
}

int qel_flag_file_patch(size_t i_offset, const uint8_t *i_data, size_t i_len)
{
    if (updated_flag_path[0] == '\0' || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string real = plat_path(updated_flag_path);
    unique_fd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC));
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
    return qel_atomic_replace_real(plat_path_nofollow(updated_flag_path).c_str(), content.data(),
                                   content.size(), 0644) == 0
               ? 0
               : -2;
}
