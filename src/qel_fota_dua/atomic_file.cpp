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

int qel_atomic_replace_real(const char *i_real_path, const void *i_data, size_t i_len,
                            unsigned int i_mode)
{
    if (i_real_path == nullptr || (i_data == nullptr && i_len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string tmp = std::string(i_real_path) + ".dwo-tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(i_data);
    bool ok = write_full(fd.fd, p, i_len) == i_len && fchmod(fd.fd, i_mode) == 0;
    int err = errno;
    if (ok && fd.sync_close() != 0) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), i_real_path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        fd.reset();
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
    return qel_atomic_replace_real(plat_path(i_path).c_str(), i_data, i_len, 0644);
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
    return qel_atomic_replace_real(real.c_str(), content.data(), content.size(), 0644) == 0 ? 0
                                                                                            : -2;
}
