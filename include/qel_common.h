// Shared declarations: fixed paths of the work directory, status codes, byte helpers and the
// durable close that ends every state-file write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/types.h>

// Sizes and offsets of partitions, images and packages pass 2 GiB; the build defines
// _FILE_OFFSET_BITS=64 so that they do on 32-bit targets too.
static_assert(sizeof(off_t) == 8, "64-bit off_t required: build with -D_FILE_OFFSET_BITS=64");
// Files on a device in service after January 2038 carry times past a 32-bit time_t; the build
// defines _TIME_BITS=64 (with _FILE_OFFSET_BITS=64, as the C library requires).
static_assert(sizeof(time_t) == 8, "64-bit time_t required: build with -D_TIME_BITS=64");

// The device paths, set by the build (CMake cache variables of the same names); the defaults are
// the device's own. Absolute, without a trailing "/".
#ifndef DWO_FOTA_WORK_DIR
#define DWO_FOTA_WORK_DIR "/cache/dwo_fota"
#endif
#ifndef DWO_FOTA_IMAGE_FS
#define DWO_FOTA_IMAGE_FS "/mnt/imagefs"
#endif
#ifndef DWO_FOTA_RECOVERY_DIR
#define DWO_FOTA_RECOVERY_DIR "/recovery"
#endif
#ifndef DWO_FOTA_KEY_FILE
#define DWO_FOTA_KEY_FILE "/etc_ro/dwo_fota_pubkey.pem"
#endif

// Work directory and the files that live in it.
#define QEL_DUA_WORK_DIR DWO_FOTA_WORK_DIR "/"
#define QEL_DUA_DELTA_PACKAGE QEL_DUA_WORK_DIR "delta.package"
#define QEL_DUA_DELTA_VERIFY_FAILED QEL_DUA_WORK_DIR "delta.package.verifyFailed"
#define QEL_DUA_DELTA_RECO_FAILED QEL_DUA_WORK_DIR "delta.package.recoFailed"
#define QEL_DUA_DELTA_SYSTEM_FAILED QEL_DUA_WORK_DIR "delta.package.systemFailed"
#define QEL_DUA_LOG_FILE QEL_DUA_WORK_DIR "log_qel"
#define QEL_DUA_RECO_LOG_FILE QEL_DUA_WORK_DIR "log_qel_reco"
#define QEL_DUA_UPDATE_STATUS_FILE QEL_DUA_WORK_DIR "update_status"
#define QEL_DUA_BACKUP_INFO_FILE QEL_DUA_WORK_DIR "backup_info"
#define QEL_DUA_UPDATED_FLAG_FILE QEL_DUA_WORK_DIR "updateflag"
#define QEL_DUA_ROOTFS_INFO_FILE QEL_DUA_WORK_DIR "rootfs-info"
#define QEL_DUA_FINISHED_FILE QEL_DUA_WORK_DIR "finished_entries"
#define QEL_DUA_FOTA_FLAG_SCRIPT_FILE QEL_DUA_WORK_DIR "fota_flag"
#define QEL_DUA_FOTA_FLAG_FILE DWO_FOTA_IMAGE_FS "/fotaflag"
#define QEL_DUA_VERSION_FILE "/etc_ro/dwo_version"
// The recovery system's update program.
#define DWO_FOTA_RECOVERY_PROGRAM DWO_FOTA_RECOVERY_DIR "/bin/dwo_fota_reco"

// Answers of the root file system mirror handler in rootfs-info (each written with a newline).
#define QEL_DUA_MIRROR_BACKUP_DONE "backup success"
#define QEL_DUA_MIRROR_BACKUP_FAILED "backup failed"
#define QEL_DUA_MIRROR_RESTORE_DONE "recovery success"
#define QEL_DUA_MIRROR_RESTORE_FAILED "recovery failed"

// Update status codes stored in update_status.
enum qel_update_status : int {
    QEL_STATUS_NONE = -1,
    QEL_STATUS_VERIFY_OK = 0,
    QEL_STATUS_VERIFY_FAILED = 1,
    QEL_STATUS_UPDATE_DONE = 2,
    QEL_STATUS_SYSTEM_FAILED = 3,
    QEL_STATUS_RECOVERYFS_DONE = 4,
    QEL_STATUS_RECOVERY_FAILED = 5,
    QEL_STATUS_NOTHING_PENDING = 6,
    QEL_STATUS_UPDATE_REQUESTED = 7,
};

// Boot-mode byte values.
enum qel_boot_mode : uint8_t {
    NORMAL_SYSTEM = 0,
    RECOVERY_SYSTEM = 1,
    BACKUP_SYSTEM = 2,
};

// Flushes the stream, fsyncs its descriptor and closes it. Nothing for a null stream.
// Returns 0, or -1 when the flush, the fsync or the close failed.
int sync_and_close(FILE *stream);

// Owner of a FILE* that closes it (without sync) when it goes out of scope; release() hands the
// stream back, for the paths that end it with sync_and_close.
struct file_closer {
    void operator()(FILE *f) const
    {
        if (f != nullptr) {
            fclose(f);
        }
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Owner of a plain descriptor: closed when it goes out of scope.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }
    void reset();
    // fsync, then close; the descriptor is forgotten either way. 0, or -1 when either failed.
    int sync_close();
};

// Reads up to len bytes, going on after interrupted or partial reads: the count read (short only
// at the end of the file), or -1 on an error.
ssize_t read_full(int fd, uint8_t *buf, size_t len);
// Writes all of len bytes, going on after interrupted or partial writes: the count written (short
// only on an error).
size_t write_full(int fd, const uint8_t *buf, size_t len);

// fopen of a device path, resolved through the platform seam. The pinned package
// (dwo_package_pin.h) is reopened from its open file, not by its name.
FILE *qel_fopen(const char *device_path, const char *mode);
// open(2) of a device path, with the same resolution.
int qel_open(const char *device_path, int flags, mode_t mode = 0600);
// Makes the device path a new empty file of the agent's own, 0600: whatever had the name
// (a file or a link someone else made in a folder every user may write, as /dev/shm) is removed
// first, and the file is created exclusively without following a link. Later opens by the name
// find this file: in a sticky folder nobody else can replace or write it. 0, or -1.
int qel_make_private_file(const char *device_path);
// Pins an open descriptor to a device path for qel_fopen and qel_open; fd -1 unpins. The caller
// keeps the descriptor and closes it after unpinning.
void qel_pin_path(const char *device_path, int fd);

// Little-endian field access on byte records.
inline uint32_t le32_get(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void le32_put(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Length of a text field that need not be terminated within its width.
inline size_t bounded_strlen(const char *s, size_t width) { return strnlen(s, width); }
// The same length as the precision of a "%.*s" conversion.
inline int text_width(const char *s, size_t width) { return static_cast<int>(strnlen(s, width)); }
