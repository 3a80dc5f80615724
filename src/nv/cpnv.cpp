// NV item client over the NV item device.
#include "cpnv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

#include "platform/cpnv_dev.h"
#include "qel_common.h"

// Shared by the reads, writes and controls below. While it is negative each of them tries the open
// again, so a failed open is not final; once open, it is kept for later calls.
int cpnv_fd = -1;

namespace {

// Three little-endian 32-bit words precede the data: command, item id, data length.
constexpr size_t kHeaderLen = 12;
constexpr size_t kShortMessageLen = 128;
constexpr size_t kRequestLen = 4;

// The device descriptor, opened on first use; -1 when it cannot be opened.
int device_fd()
{
    if (cpnv_fd < 0) {
        cpnv_fd = lib_init();
    }
    return cpnv_fd;
}

// Passes on the driver's non-negative result, so success is not necessarily 0.
int control(unsigned long request)
{
    if (device_fd() < 0) {
        return -1;
    }
    int rc = plat_cpnv_ioctl(cpnv_fd, request);
    if (rc < 0) {
        perror("cpnv ioctrl error\n");
        return -1;
    }
    return rc;
}

}  // namespace

// Opens a new descriptor on each call and leaves cpnv_fd alone; storing the result is up to the
// caller, as device_fd() does.
int lib_init()
{
    int fd = plat_cpnv_open(CPNV_DEVICE, O_RDWR);
    if (fd < 0) {
        perror("open cpnv dev fd fail\n");
        return -1;
    }
    return fd;
}

int cpnv_write(uint32_t i_cmd, uint32_t i_item_id, const void *i_data, int i_len)
{
    if (i_data == nullptr || i_len <= 0) {
        return -1;
    }
    if (device_fd() < 0) {
        return -1;
    }
    size_t item_len = static_cast<size_t>(i_len);
    size_t exact = kHeaderLen + item_len;
    // Short messages are padded to 128 bytes: 4 data bytes make 16 but 128 are sent, 116 fill it
    // exactly, and 117 send 129 from the heap.
    size_t msg_len = exact <= kShortMessageLen ? kShortMessageLen : exact;

    uint8_t short_msg[kShortMessageLen];
    std::unique_ptr<uint8_t[]> long_msg;
    uint8_t *msg = short_msg;
    if (msg_len > kShortMessageLen) {
        long_msg.reset(new (std::nothrow) uint8_t[msg_len]);
        if (long_msg == nullptr) {
            return -1;
        }
        msg = long_msg.get();
    }
    // Clears the padding too, so no stale stack bytes reach the device.
    memset(msg, 0, msg_len);
    le32_put(msg, i_cmd);
    le32_put(msg + 4, i_item_id);
    le32_put(msg + 8, static_cast<uint32_t>(item_len));
    memcpy(msg + kHeaderLen, i_data, item_len);

    // A partial write counts as a failure.
    if (plat_cpnv_write(cpnv_fd, msg, msg_len) != static_cast<ssize_t>(msg_len)) {
        perror("cpnv write error\n");
        return -1;
    }
    return 0;
}

int cpnv_item_write_17(uint32_t i_item_id, const void *i_data, int i_len)
{
    return cpnv_write(CPNV_CMD_WRITE_17, i_item_id, i_data, i_len);
}

int cpnv_item_write_18(uint32_t i_item_id, const void *i_data, int i_len)
{
    return cpnv_write(CPNV_CMD_WRITE_18, i_item_id, i_data, i_len);
}

int cpnv_item_write_19(uint32_t i_item_id, const void *i_data, int i_len)
{
    return cpnv_write(CPNV_CMD_WRITE_19, i_item_id, i_data, i_len);
}

int cpnv_NvItemRead(uint32_t i_item_id, void *o_data, int i_len)
{
    if (o_data == nullptr || i_len <= 0) {
        return -1;
    }
    if (device_fd() < 0) {
        return -1;
    }
    size_t len = static_cast<size_t>(i_len);
    // A request needs 4 bytes for the item id; shorter items are read through a request buffer.
    uint8_t request[kRequestLen];
    // The same buffer carries the item id in and the data out. For a 2-byte item, 4 bytes are read
    // into request and the first 2 copied back.
    uint8_t *buf = len >= kRequestLen ? static_cast<uint8_t *>(o_data) : request;
    size_t buf_len = len >= kRequestLen ? len : kRequestLen;
    le32_put(buf, i_item_id);
    ssize_t got = plat_cpnv_read(cpnv_fd, buf, buf_len);
    if (got < 1) {
        perror("cpnv read error\n");
        // Otherwise the caller could take the item id, already written into its buffer, for data.
        memset(o_data, 0, len);
        return -1;
    }
    if (buf == request) {
        memcpy(o_data, request, len);
    }
    return 0;
}

int cpnv_control_1() { return control(CPNV_CONTROL_1); }

int cpnv_control_2() { return control(CPNV_CONTROL_2); }
