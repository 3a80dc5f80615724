#include "qel_common.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/platform.h"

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

FILE *qel_fopen(const char *device_path, const char *mode)
{
    std::string real = plat_path(device_path);
    return fopen(real.c_str(), mode);
}

void unique_fd::reset()
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int unique_fd::sync_close()
{
    int rc = (fsync(fd) != 0) ? -1 : 0;
    if (close(fd) != 0) {
        rc = -1;
    }
    fd = -1;
    return rc;
}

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
