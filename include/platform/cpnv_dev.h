// The NV item character device through the platform seam.
// Device backend: open(2), write(2), read(2) and ioctl(2) on "/dev/cpnv".
// Simulated backend: "/dev/cpnv" below DWO_FOTA_ROOT is a regular file that stands for the device
// and keeps what it is told, so that items last from one run to the next. The device is there when
// the file exists (an empty file is a device without items). Each write message (command, item
// id, item length, data; 32-bit little-endian) is checked and appended to the file as a record
// (message length, 32-bit little-endian, then the message as sent); a read answers with the data
// of the newest record of the item id found in the first 4 bytes of the reader's buffer; the
// control requests 0x2001 and 0x2002 are lines "cpnv ioctl 0x2001" in platform.trace.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Opens the device by device path with open(2) flags; a descriptor or -1 (errno set).
int plat_cpnv_open(const char *device_path, int oflags);
// Sends one message; bytes taken or -1 (errno set; simulated: EINVAL for a malformed message).
ssize_t plat_cpnv_write(int fd, const void *msg, size_t len);
// One read of len bytes on a buffer that starts with the item id; bytes of item data delivered or
// -1 (errno set; simulated: ENOENT for an item never written, the buffer left as it was).
ssize_t plat_cpnv_read(int fd, void *buf, size_t len);
// A control request without payload; the request's result, or -1 (errno set).
int plat_cpnv_ioctl(int fd, unsigned long request);
int plat_cpnv_close(int fd);
