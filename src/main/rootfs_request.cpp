// Start-up handler of the root file system mirror requests left in rootfs-info by the update
// driver: "backup rootfs" copies rootfs to its mirror, "recovery rootfs" copies it back and
// reboots. The answer replaces the request in the same file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "dwo_main.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua_flags.h"

namespace {

constexpr size_t kRequestLen = 32;
constexpr int kMirrorCopySize = 0x1400000;
constexpr const char kBackupRequest[] = "backup rootfs";
constexpr const char kRecoveryRequest[] = "recovery rootfs";

bool starts_with(const char *buf, const char *word)
{
    return strncmp(buf, word, strlen(word)) == 0;
}

}  // namespace

void qel_handle_rootfs_request()
{
    char buf[kRequestLen];
    memset(buf, 0, sizeof buf);

    std::string path = plat_path(QEL_DUA_ROOTFS_INFO_FILE);
    if (access(path.c_str(), F_OK) != 0) {
        printf("%s not exist!\n", QEL_DUA_ROOTFS_INFO_FILE);
        return;
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("Open file fail. err:<%s>\n", strerror(errno));
        exit(1);
    }
    errno = 0;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) {
        printf("Read file %s error. err:<%s>\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
        close(fd);
        exit(1);
    }
    close(fd);
    printf("Read:%.*s\n", static_cast<int>(sizeof buf), buf);

    // Requests are told by their leading bytes; echo's newline and anything after it are ignored.
    if (starts_with(buf, kBackupRequest)) {
        (void)copy_partition_data("rootfs", "rootfs-mirror", kMirrorCopySize);
        (void)plat_shell("echo \"backup success\" > \"$1\"", {QEL_DUA_ROOTFS_INFO_FILE});
        return;
    }
    if (starts_with(buf, kRecoveryRequest)) {
        (void)copy_partition_data("rootfs-mirror", "rootfs", kMirrorCopySize);
        (void)plat_shell("echo \"recovery success\" > \"$1\"", {QEL_DUA_ROOTFS_INFO_FILE});
        (void)qel_platform_syscall(1);
        (void)qel_platform_syscall(0);
        (void)qel_platform_syscall(2);
        (void)plat_reboot();
        return;
    }
    puts("unknown message");
}
