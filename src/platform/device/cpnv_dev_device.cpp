// Device NV item access: the character device as it is.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/cpnv_dev.h"

// Passes each call straight to the character device, so results and errno are those of the system
// calls; only O_CLOEXEC is added, keeping the descriptor out of exec'd programs.
int plat_cpnv_open(const char *device_path, int oflags)
{
    return open(device_path, oflags | O_CLOEXEC);
}

ssize_t plat_cpnv_write(int fd, const void *msg, size_t len) { return write(fd, msg, len); }

ssize_t plat_cpnv_read(int fd, void *buf, size_t len) { return read(fd, buf, len); }

int plat_cpnv_ioctl(int fd, unsigned long request) { return ioctl(fd, request); }

int plat_cpnv_close(int fd) { return close(fd); }
