// Simulated NV item device: a log of the write messages it was sent, kept in the file that stands
// for /dev/cpnv below DWO_FOTA_ROOT.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/cpnv_dev.h"
#include "platform/platform.h"
#include "qel_common.h"

namespace {

constexpr size_t kHeaderLen = 12;  // command, item id, item length
constexpr size_t kShortMessageLen = 128;
constexpr unsigned long kControlRequests[] = {0x2001, 0x2002};

bool pread_all(int fd, uint8_t *buf, size_t len, off_t pos)
{
    while (len > 0) {
        ssize_t n = pread(fd, buf, len, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        pos += n;
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t *buf, size_t len, off_t pos)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, buf, len, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        pos += n;
    }
    return true;
}

// A message is the 12-byte header and the item data: at exactly 12 + length bytes, or as a
// 128-byte block when that is longer.
bool well_formed(const uint8_t *msg, size_t len)
{
    if (len < kHeaderLen) {
        return false;
    }
    uint64_t item_len = le32_get(msg + 8);
    uint64_t exact = kHeaderLen + item_len;
    return exact <= kShortMessageLen ? len == kShortMessageLen : len == exact;
}

}  // namespace

int plat_cpnv_open(const char *device_path, int oflags)
{
    std::string real = plat_path(device_path);
    // The device exists or it does not: never created here.
    return open(real.c_str(), (oflags & ~O_CREAT) | O_CLOEXEC);
}

ssize_t plat_cpnv_write(int fd, const void *msg, size_t len)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(msg);
    if (msg == nullptr || len > 0x7FFFFFFFu || !well_formed(bytes, len)) {
        errno = EINVAL;
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        return -1;
    }
    uint8_t record_len[4];
    le32_put(record_len, static_cast<uint32_t>(len));
    if (!pwrite_all(fd, record_len, sizeof record_len, end) ||
        !pwrite_all(fd, bytes, len, end + 4) || fsync(fd) != 0) {
        // A record cut short is cut off again, so that the log stays readable.
        (void)ftruncate(fd, end);
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

ssize_t plat_cpnv_read(int fd, void *buf, size_t len)
{
    if (buf == nullptr || len < 4) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t want_id = le32_get(out);

    // The newest record of the item counts.
    std::vector<uint8_t> found;
    bool have = false;
    off_t pos = 0;
    for (;;) {
        uint8_t head[4 + kHeaderLen];
        if (!pread_all(fd, head, sizeof head, pos)) {
            break;
        }
        uint32_t msg_len = le32_get(head);
        if (msg_len < kHeaderLen) {
            errno = EIO;
            return -1;
        }
        if (le32_get(head + 8) == want_id) {
            uint32_t item_len = le32_get(head + 12);
            found.resize(item_len);
            if (item_len > msg_len - kHeaderLen ||
                !pread_all(fd, found.data(), item_len, pos + 4 + kHeaderLen)) {
                errno = EIO;
                return -1;
            }
            have = true;
        }
        pos += 4 + static_cast<off_t>(msg_len);
    }
    if (!have) {
        errno = ENOENT;
        return -1;
    }
    size_t n = found.size() < len ? found.size() : len;
    memcpy(out, found.data(), n);
    memset(out + n, 0, len - n);
    return static_cast<ssize_t>(n);
}

int plat_cpnv_ioctl(int fd, unsigned long request)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (unsigned long known : kControlRequests) {
        if (request == known) {
            char line[32];
            snprintf(line, sizeof line, "cpnv ioctl 0x%lx", request);
            plat_trace(line);
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int plat_cpnv_close(int fd) { return close(fd); }
