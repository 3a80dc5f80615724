// Image delta of the partitions whose image is a file on /mnt/imagefs, the recovery program
// install, and the whole-file copy that the driver uses for backups.
#include "dwo_fota_image.h"
#include "dwo_work_dir.h"
#include "dwo_fota_progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_integrity.h"
#include "dwo_fota_leftovers.h"
#include "dwo_fota_room.h"
#include "dwo_write_path.h"
#include "dwo_fota_override.h"
#include "platform/fs_room.h"
#include "platform/platform.h"
#include "qel_dua_mtd.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kPartitionTag = "dwo_fota_update_partition";
constexpr const char *kRecoveryTag = "dwo_fota_update_recoveryfs";
constexpr const char *kPatchFile = QEL_DUA_WORK_DIR "patch";
constexpr const char *kRecoveryProgram = DWO_FOTA_RECOVERY_PROGRAM;
constexpr size_t kPathLen = 128;
constexpr size_t kCopyBuffer = 10240;

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using unique_buf = std::unique_ptr<uint8_t, free_deleter>;

void set_path(char (&dst)[kPathLen], const char *src)
{
    memset(dst, 0, sizeof dst);
    if (src != nullptr) {
        snprintf(dst, sizeof dst, "%s", src);
    }
}

void remove_device_file(const char *device_path)
{
    std::string real = plat_path_nofollow(device_path);
    (void)remove(real.c_str());
}

}  // namespace

const image_file_entry *image_file_find(const char *part_name)
{
    return dwo_partition_find(part_name, dwo_part_kind::image_delta);
}

// The most the new image of a live image file may take: the room left in the image file system
// plus what the live image, which it replaces, holds now. No bound when the room is unknown.
int64_t image_room(const char *i_live_file)
{
    const int64_t room = plat_fs_room(DWO_FOTA_IMAGE_FS);
    if (room < 0) {
        return DWO_PATCH_NO_BOUND;
    }
    const int64_t live = i_live_file[0] != '\0' ? get_file_size(i_live_file) : -1;
    return live > 0 ? room + live : room;
}

int dwo_fota_update_partition(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                              int32_t i_len, int32_t i_image_size, int i_mode)
{
    (void)i_image_size;
    char patch_file[kPathLen] = {};
    char old_file[kPathLen] = {};
    char new_file[kPathLen] = {};
    char remove_file[kPathLen] = {};

    if (i_package_path == nullptr) {
        QEL_LOG(kPartitionTag, "dwo_fota_update_partition input error!\n");
        return -1;
    }
    if (i_mode == 1) {
        QEL_LOG(kPartitionTag, "verify file. ignore\n");
        return 0;
    }
    FILE *package = qel_fopen(i_package_path, "rb");
    if (package == nullptr) {
        QEL_LOG(kPartitionTag, "open delta file error: %s\n", strerror(errno));
        return -1;
    }
    QEL_LOG(kPartitionTag, "open delta file success!\n");
    if (fseek(package, static_cast<long>(i_offset), SEEK_SET) != 0) {
        QEL_LOG(kPartitionTag, "offset delta file error!\n");
        fclose(package);
        return -1;
    }
    QEL_LOG(kPartitionTag, "seek delta file success!\n");

    // The entry length is an unsigned size in the package table. On a 32-bit target the byte
    // after the largest one (0xFFFFFFFF) would wrap the allocation size to 0; such an entry
    // cannot be held and is refused like any other allocation that cannot be made.
    const size_t len = static_cast<uint32_t>(i_len);
    unique_buf patch(len < SIZE_MAX ? static_cast<uint8_t *>(malloc(len + 1)) : nullptr);
    if (patch == nullptr) {
        puts("malloc patch buff failed");
        fclose(package);
        return -1;
    }
    if (fread(patch.get(), 1, len, package) != len) {
        QEL_LOG(kPartitionTag, "read patch len from delta file error!\n");
        puts("read patch len from delta file error!");
        fclose(package);
        return -1;
    }
    sync_and_close(package);
    if (dwo_integrity_check_bytes(kPartitionTag, i_part_name, patch.get(), len) != 0) {
        return -1;
    }

    FILE *pf = qel_fopen(kPatchFile, "wb+");
    if (pf == nullptr) {
        QEL_LOG(kPartitionTag, "open patch file failed\n");
        puts("open patch file failed");
        return -1;
    }
    if (fwrite(patch.get(), 1, len, pf) != len) {
        QEL_LOG(kPartitionTag, "write patch error!\n");
        puts("write patch error!");
        fclose(pf);
        return -1;
    }
    if (sync_and_close(pf) != 0) {
        // The patch did not reach the file whole; applying it would fail or mislead.
        QEL_LOG(kPartitionTag, "write patch error!\n");
        puts("write patch error!");
        return -1;
    }
    patch.reset();

    set_path(patch_file, kPatchFile);
    const image_file_entry *row = image_file_find(i_part_name);
    if (row != nullptr) {
        set_path(old_file, row->backup_file);
        set_path(new_file, row->new_file);
        set_path(remove_file, row->backup_file);
    }
    const char *dest = row != nullptr ? row->live_file : "";

    printf("old file=%s\n", old_file);
    printf("new file=%s\n", new_file);
    // The new image must fit both the live image's file system and the work folder it is built
    // in, and must have the size the manifest promises, before anything is reserved for it.
    const int64_t announced = dwo_patch_new_size(patch_file);
    if (announced >= 0 && !dwo_promise_kept(kPartitionTag, "new image", i_part_name, announced)) {
        return -1;
    }
    const int64_t bound = plat_room_min(image_room(dest), dwo_file_room(new_file));
    dwo_progress_span(DWO_PROGRESS_BACKUP_END, DWO_PROGRESS_PATCH_END);
    if (dwo_fota_applypatch_bounded(old_file, new_file, patch_file, bound) < 0) {
        QEL_LOG(kPartitionTag, "dwo_fota_applypatch error\n");
        puts("dwo_fota_applypatch error");
        return -1;
    }
    puts("dwo_fota_applypatch success");
    QEL_LOG(kPartitionTag, "dwo_fota_applypatch success\n");
    // Checked through the open file that the write path then reads: nothing put in its place
    // after the check is written. Beside the live image and renamed over it where the image
    // file system has room, so that a cut or a full file system leaves the live image whole;
    // else in place, as the driver restores it from the backup copy after a cut.
    unique_fd produced(qel_open(new_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (produced.fd < 0 ||
        dwo_integrity_check_produced_fd(kPartitionTag, i_part_name, new_file, produced.fd) != 0) {
        return -1;
    }
    dwo_progress_span(DWO_PROGRESS_PATCH_END, 100);
    dwo_write_source src;
    src.fd = produced.fd;
    src.progress = true;
    src.expect_sha = dwo_integrity_produce(i_part_name, &src.expect_size);
    dwo_write_options opts;
    opts.backup_device_path = old_file;
    opts.beside_only = dwo_boot_may_start(i_part_name);
    std::string why;
    if (dwo_write_file(dest, src, opts, &why) != dwo_write_result::ok) {
        printf("copy %s to %s failed: %s\n", new_file, dest, why.c_str());
        QEL_LOG(kPartitionTag, "copy %s to %s failed: %s\n", new_file, dest, why.c_str());
        return -1;
    }
    remove_device_file(new_file);
    remove_device_file(patch_file);
    remove_device_file(remove_file);

    QEL_LOG(kPartitionTag, "update %s success!n", i_part_name);
    printf("****************update %s success!**************\n", i_part_name);
    printf("****************update %s success!**************\n", i_part_name);
    printf("****************update %s success!**************\n\n", i_part_name);
    return 0;
}

int dwo_fota_update_recoveryfs(const char *i_part_name, const char *i_package_path,
                               int32_t i_offset, uint32_t i_len, int i_mode)
{
    if (i_package_path == nullptr) {
        QEL_LOG(kRecoveryTag, "dwo_fota_update_partion input error!\n");
        return -1;
    }
    if (i_mode == 1) {
        QEL_LOG(kRecoveryTag, "verify file. ignore\n");
        return 0;
    }
    if (i_len == 0) {
        QEL_LOG(kRecoveryTag, "dwo_fota_reco no need update. ignore\n");
        return 0;
    }
    FILE *package = qel_fopen(i_package_path, "rb");
    if (package == nullptr) {
        QEL_LOG(kRecoveryTag, "fopen delta file error\n");
        fprintf(stderr, "fopen delta file error\n");
        return -1;
    }
    if (fseek(package, static_cast<long>(i_offset), SEEK_SET) != 0) {
        QEL_LOG(kRecoveryTag, "offset delta file error!\n");
        fprintf(stderr, "offset delta file error!\n");
        fclose(package);
        return -1;
    }
    QEL_LOG(kRecoveryTag, "fopen and offset delta file success for recovery!\n");
    // The program must fit /recovery (beside the old one, or in place of it from a backup)
    // before it is read into memory and written.
    const dwo_write_plan plan = dwo_plan_write(kRecoveryProgram, static_cast<int64_t>(i_len));
    if (plan.place == dwo_place::no_room) {
        dwo_report_no_room(kRecoveryTag, dwo_partition_name(dwo_part_kind::recovery),
                           kRecoveryProgram, static_cast<int64_t>(i_len), plan.why);
        fclose(package);
        return -1;
    }

    unique_buf program(static_cast<uint8_t *>(malloc(i_len)));
    if (program == nullptr) {
        fclose(package);
        return -1;
    }
    if (fread(program.get(), 1, i_len, package) != i_len) {
        QEL_LOG(kRecoveryTag, "read recovery data from delta file error!\n");
        fprintf(stderr, "read recovery data from delta file error!\n");
        fclose(package);
        return -1;
    }
    sync_and_close(package);
    if (dwo_integrity_check_bytes(kRecoveryTag, i_part_name, program.get(), i_len) != 0) {
        return -1;
    }

    // Through the write path: beside the installed program and renamed over it once whole,
    // executable and on storage (a full /recovery or a cut leaves the old program, a running one
    // is replaced rather than written into), or in place from a backup where only that fits.
    // The mode is the one "chmod 777" gave the installed program.
    dwo_write_source src;
    src.data = program.get();
    src.len = i_len;
    dwo_write_options opts;
    opts.mode = 0777;
    std::string why;
    const dwo_write_result written = dwo_write_file(kRecoveryProgram, src, opts, &why);
    program.reset();
    if (written != dwo_write_result::ok) {
        QEL_LOG(kRecoveryTag, "write dwo_fota_reco error\n");
        fprintf(stderr, "write dwo_fota_reco error\n");
        dwo_report_no_room(kRecoveryTag, dwo_partition_name(dwo_part_kind::recovery),
                           kRecoveryProgram, static_cast<int64_t>(i_len), why);
        return -1;
    }

    QEL_LOG(kRecoveryTag, "update recoveryfs success!\n");
    fprintf(stderr, "************update recoveryfs success!*****************\n");
    fprintf(stderr, "************update recoveryfs success!*****************\n");
    fprintf(stderr, "************update recoveryfs success!*****************\n\n");
    return 0;
}

int copy_file(const char *i_src, const char *i_dst)
{
    if (i_src == nullptr || i_dst == nullptr) {
        printf("NULL file name find. Abort.");
        return -1;
    }
    FILE *src = qel_fopen(i_src, "rb");
    if (src == nullptr) {
        printf(" Open %s errno=%d", i_src, errno);
        return -1;
    }
    const int rc = copy_stream(src, i_dst);
    return rc;
}

int copy_stream(FILE *src, const char *i_dst)
{
    // Root's own (0600) and never through a link at its name: a link put there would make the
    // agent write an image copy wherever it points.
    const std::string dst_real = plat_path_nofollow(i_dst);
    // A work file through the work folder's handle (never a FIFO or another user's file).
    const int dst_fd =
        dwo_work_name(i_dst).empty()
            ? open(dst_real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
            : qel_open(i_dst, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE *dst = dst_fd >= 0 ? fdopen(dst_fd, "wb") : nullptr;
    if (dst == nullptr) {
        if (dst_fd >= 0) {
            close(dst_fd);
        }
        printf("open %s error\n", i_dst);
        fclose(src);
        return -1;
    }
    uint8_t buf[kCopyBuffer];
    struct stat st;
    const uint64_t size =
        fstat(fileno(src), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t copied = 0;
    for (;;) {
        size_t got = fread(buf, 1, sizeof buf, src);
        if (got == 0) {
            break;
        }
        copied += got;
        dwo_progress_work(copied, size);
        size_t put = fwrite(buf, 1, got, dst);
        if (put != got) {
            printf(" read %d, but write %d, abort.", static_cast<int>(got), static_cast<int>(put));
            sync_and_close(src);
            sync_and_close(dst);
            return -1;
        }
    }
    const bool read_failed = ferror(src) != 0;
    sync_and_close(src);
    if (sync_and_close(dst) != 0 || read_failed) {
        // Data still buffered at the close did not reach the destination, or the source could
        // not be read to its end.
        printf(" write %s failed at close, abort.", i_dst);
        return -1;
    }
    return 0;
}
