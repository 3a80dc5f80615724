// The delta package pinned for a command (dwo_package_pin.h).
#include "dwo_package_pin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dwo_digest.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"

namespace {

// The head of the package that its identity covers: header, entry table, manifest and signature
// (with the size, which the header's checksum ties to every other byte).
constexpr size_t kIdentityHead = 1 << 20;

int g_fd = -1;
// The pinned package's identity, made on first use.
bool g_identity_made = false;
dwo_digest g_identity{};

int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

}  // namespace

int dwo_package_owner_check(int fd, std::string *o_why)
{
    if (dwo_work_dir_open(false, o_why) != 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail_why(o_why, std::string("cannot read the package: ") + strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail_why(o_why, "the package " QEL_DUA_DELTA_PACKAGE " is not a regular file");
    }
    return dwo_owner_only(st, "the package " QEL_DUA_DELTA_PACKAGE, o_why);
}

int dwo_package_pin(std::string *o_why)
{
    dwo_package_unpin();
    if (dwo_work_dir_open(false, o_why) != 0) {
        return -1;
    }
    // The file of that name in the checked folder: no link followed, no wait on a FIFO.
    unique_fd fd(openat(dwo_work_dir_fd(), "delta.package",
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) {
        return fail_why(o_why, std::string("cannot read the package: ") +
                                   (errno == ELOOP ? "it is a symbolic link" : strerror(errno)));
    }
    if (dwo_package_owner_check(fd.fd, o_why) != 0) {
        return -1;
    }
    const int fl = fcntl(fd.fd, F_GETFL);
    if (fl < 0 || fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return fail_why(o_why, std::string("cannot read the package: ") + strerror(errno));
    }
    g_fd = fd.fd;
    fd.fd = -1;
    qel_pin_path(QEL_DUA_DELTA_PACKAGE, g_fd);
    return 0;
}

const dwo_digest *dwo_package_identity()
{
    if (g_fd < 0) {
        return nullptr;
    }
    if (!g_identity_made) {
        struct stat st {};
        if (fstat(g_fd, &st) != 0) {
            return nullptr;
        }
        uint8_t size[8];
        for (int i = 0; i < 8; ++i) {
            size[i] = static_cast<uint8_t>(static_cast<uint64_t>(st.st_size) >> (8 * i));
        }
        dwo_sha256_ctx ctx;
        dwo_sha256_init(&ctx);
        dwo_sha256_update(&ctx, size, sizeof size);
        std::vector<uint8_t> head(kIdentityHead);
        const ssize_t got = pread(g_fd, head.data(), head.size(), 0);
        if (got < 0) {
            return nullptr;
        }
        dwo_sha256_update(&ctx, head.data(), static_cast<size_t>(got));
        dwo_sha256_final(&ctx, &g_identity);
        g_identity_made = true;
    }
    return &g_identity;
}

std::string dwo_package_identity_hex()
{
    const dwo_digest *id = dwo_package_identity();
    return id == nullptr ? std::string("none") : dwo_hex(id->bytes, sizeof id->bytes);
}

void dwo_package_unpin()
{
    g_identity_made = false;
    qel_pin_path(nullptr, -1);
    if (g_fd >= 0) {
        close(g_fd);
        g_fd = -1;
    }
}
