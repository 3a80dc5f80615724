/*
 * Opens, creates, flushes and closes files named by device path, and moves whole buffers through
 * descriptors. An open picks its route in a fixed order: the pinned path goes to the pinned
 * descriptor, a path for which dwo_work_name returns a name goes through dwo_work_open, and the
 * rest goes through plat_path. The pin is a pair of globals set by qel_pin_path, so it must be set
 * before the opens that rely on it and cleared before its descriptor is closed.
 */
#include "qel_common.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "dwo_work_dir.h"
#include "platform/platform.h"

// Each step runs even when an earlier one failed, so a non-null stream is always closed and must
// not be used afterwards. fflush comes before fsync because fsync covers only what has left the
// stdio buffer.
int sync_and_close(FILE *stream)
{
    if (stream == nullptr) {
        return 0;
    }
    int rc = 0;
    if (fflush(stream) != 0) {
        rc = -1;
    }
    if (fsync(fileno(stream)) != 0) {
        rc = -1;
    }
    if (fclose(stream) != 0) {
        rc = -1;
    }
    return rc;
}

namespace {

// The one pinned device path and its descriptor (the delta package during a command).
std::string g_pinned_path;
int g_pinned_fd = -1;

bool pinned(const char *device_path)
{
    return g_pinned_fd >= 0 && device_path != nullptr && g_pinned_path == device_path;
}

std::string resolve(const char *device_path)
{
    if (pinned(device_path)) {
        // A new open file of the same file, with an offset of its own.
        return "/proc/self/fd/" + std::to_string(g_pinned_fd);
    }
    return plat_path(device_path);
}

// open(2) flags of an fopen mode ("r", "w+", "ab", ...).
int fopen_flags(const char *mode)
{
    const bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

}  // namespace

int qel_make_private_file(const char *device_path)
{
    const std::string work_name = dwo_work_name(device_path);
    if (!work_name.empty()) {
        // In the work folder through its handle: whatever had the name goes first.
        (void)dwo_work_unlink(work_name.c_str());
        unique_fd fd(dwo_work_open(work_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        return fd.fd >= 0 ? 0 : -1;
    }
    const std::string real = plat_path_nofollow(device_path);
    (void)unlink(real.c_str());
    unique_fd fd(open(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.fd >= 0 ? 0 : -1;
}

// A negative fd clears the pin. Only the number is stored, so the caller still owns the
// descriptor.
void qel_pin_path(const char *device_path, int fd)
{
    g_pinned_fd = fd;
    g_pinned_path = fd >= 0 && device_path != nullptr ? device_path : "";
}

FILE *qel_fopen(const char *device_path, const char *mode)
{
    const std::string work_name = pinned(device_path) ? "" : dwo_work_name(device_path);
    if (!work_name.empty()) {
        const int flags = fopen_flags(mode);
        if (flags < 0) {
            errno = EINVAL;
            return nullptr;
        }
        int fd = dwo_work_open(work_name.c_str(), flags, 0644);
        if (fd < 0) {
            return nullptr;
        }
        // On success the stream owns fd. On failure it is closed here, with errno saved because
        // close may change it.
        FILE *f = fdopen(fd, mode);
        if (f == nullptr) {
            const int err = errno;
            close(fd);
            errno = err;
        }
        return f;
    }
    std::string real = resolve(device_path);
    return fopen(real.c_str(), mode);
}

int qel_open(const char *device_path, int flags, mode_t mode)
{
    const std::string work_name = pinned(device_path) ? "" : dwo_work_name(device_path);
    if (!work_name.empty()) {
        return dwo_work_open(work_name.c_str(), flags & ~O_CLOEXEC, mode);
    }
    std::string real = resolve(device_path);
    return open(real.c_str(), flags, mode);
}

void unique_fd::reset()
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reports a failed flush or close, which reset does not. fd becomes -1 either way, so a later
// reset does nothing.
int unique_fd::sync_close()
{
    int rc = (fsync(fd) != 0) ? -1 : 0;
    if (close(fd) != 0) {
        rc = -1;
    }
    fd = -1;
    return rc;
}

// A result below len means the end of the file: for len 10, reads of 6 and then 0 give 6. An error
// gives -1 even when some bytes were already read.
ssize_t read_full(int fd, uint8_t *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// An error is not returned as such: the caller has to compare the result with len.
size_t write_full(int fd, const uint8_t *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}
