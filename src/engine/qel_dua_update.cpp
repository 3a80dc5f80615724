// The partition update driver.
#include "qel_dua_update.h"

#include "dwo_fota_progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_image.h"
#include "dwo_fota_integrity.h"
#include "dwo_fota_leftovers.h"
#include "dwo_patch_format.h"
#include "dwo_fota_override.h"
#include "dwo_fota_rootfs.h"
#include "dwo_write_path.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "qel_dua_update";

// True when the partition is known and of kind i_kind.
bool is_kind(const dwo_partition *p, dwo_part_kind i_kind)
{
    return p != nullptr && p->kind == i_kind;
}

std::string checkpoint_name(const char *point, const char *part_name)
{
    return std::string(point) + ":" + part_name;
}

// Partition size from its MTD character device, -1 when it cannot be found or opened, or when
// it does not fit the backup record's signed 32-bit size field.
int32_t partition_size(const char *part_name)
{
    char dev[128] = {};
    if (qel_dua_mtd_find(part_name, dev, MTD_DEVICE_CHAR, sizeof dev) != 0) {
        return -1;
    }
    const int64_t size = get_file_size(dev);
    return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

// True when the first `size` bytes of two partitions are equal and both could be read whole.
// The data of two partitions (good blocks only, as the copy writes them) is the same.
bool partitions_equal(const char *a_part, const char *b_part, int32_t size)
{
    return size > 0 && compare_partition_data(a_part, b_part, size) == 1;
}

// The boot loader is restored from "uboot-mirr" after an interruption, and its patch applies to
// the partition as it is now: the mirror must hold exactly the current boot loader before the
// update starts, or a restore would put back an older one and the redone patch would build a
// wrong image. After an earlier update the mirror still holds the boot loader before it, so it
// is brought up to date first. 0 when the mirror matches, -1 when it could not be made to.
int refresh_uboot_mirror(const dwo_partition &uboot, int32_t size)
{
    const char *part = uboot.part_name;
    const char *mirror = uboot.mirror;
    if (partitions_equal(part, mirror, size)) {
        return 0;
    }
    printf("%s differs from %s, copy %s to %s first\n", mirror, part, part, mirror);
    QEL_LOG(kTag, "%s differs from %s, copy %s to %s first\n", mirror, part, part, mirror);
    if (copy_partition_data(part, mirror, size) != 0 || !partitions_equal(part, mirror, size)) {
        return -1;
    }
    return 0;
}

// True when the mirror request file of the root file system exists: the mirror has been
// requested in this update (and made, once a run got past start-up).
bool rootfs_mirror_requested()
{
    return access(plat_path(QEL_DUA_ROOTFS_INFO_FILE).c_str(), F_OK) == 0;
}

// True when the mirror handler's answer in the request file says the mirror is complete:
// "backup success", or "recovery success" (rootfs was then restored from that mirror). A failed
// copy is answered "backup failed" or "recovery failed"; the update never goes on without a
// complete mirror. The answer text goes to o_text for the messages.
bool rootfs_mirror_ready(std::string *o_text)
{
    char buf[32] = {};
    o_text->clear();
    unique_file f(qel_fopen(QEL_DUA_ROOTFS_INFO_FILE, "rb"));
    if (!f) {
        return false;
    }
    size_t got = fread(buf, 1, sizeof buf, f.get());
    o_text->assign(buf, strnlen(buf, got));
    while (!o_text->empty() && (o_text->back() == '\n' || o_text->back() == '\r')) {
        o_text->pop_back();
    }
    return o_text->rfind(QEL_DUA_MIRROR_BACKUP_DONE, 0) == 0 ||
           o_text->rfind(QEL_DUA_MIRROR_RESTORE_DONE, 0) == 0;
}

void report_mirror_not_ready(const std::string &answer)
{
    printf("rootfs-mirror is not usable (%s: \"%s\"), rootfs is left as it is\n",
           QEL_DUA_ROOTFS_INFO_FILE, answer.c_str());
    QEL_LOG(kTag, "rootfs-mirror is not usable (%s: \"%s\"), rootfs is left as it is\n",
            QEL_DUA_ROOTFS_INFO_FILE, answer.c_str());
}

void write_mirror_request(const char *text)
{
    if (qel_atomic_replace(QEL_DUA_ROOTFS_INFO_FILE, text, strlen(text)) != 0) {
        printf("write %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
        QEL_LOG(kTag, "write %s failed: %s\n", QEL_DUA_ROOTFS_INFO_FILE, strerror(errno));
    }
}

// --- Appliers, adapted to one signature for the dispatch table. ---

using applier_fn = int (*)(const char *part_name, const file_info &info, int mode);

// The root file system mirror handshake, before the file-level delta: 0 when the mirror is
// ready, -1 when it failed; on the first visit it requests the mirror and does not return.
int rootfs_mirror_handshake()
{
    if (!rootfs_mirror_requested()) {
        // First visit in this update: have the start-up handler copy the root file system to
        // its mirror before anything in it changes; the entry is applied on the next run.
        write_mirror_request("backup rootfs\n");
        puts("ready to reboot system and backup rootfs");
        qel_platform_syscall(1);
        qel_platform_syscall(0);
        qel_platform_syscall(2);
        (void)plat_reboot();
        // Neither success nor failure may reach the flow: it would record a final status and
        // boot mode for an update that has not run yet.
        plat_await_reboot();
    }
    std::string answer;
    if (!rootfs_mirror_ready(&answer)) {
        // A restore that failed: rootfs may be partly erased, and no record may be applied.
        report_mirror_not_ready(answer);
        return -1;
    }
    write_mirror_request("recovery rootfs\n");
    puts("echo recovert rootfs to rootfs-info");
    plat_checkpoint("applying:rootfs");
    return 0;
}

int apply_rootfs(const char *part_name, const file_info &info, int mode)
{
    return dwo_fota_update_rootfs(part_name, QEL_DUA_DELTA_PACKAGE,
                                  static_cast<int32_t>(info.offset),
                                  static_cast<int32_t>(info.size), info.file_count, mode);
}

int apply_recoveryfs(const char *part_name, const file_info &info, int mode)
{
    return dwo_fota_update_recoveryfs(part_name, QEL_DUA_DELTA_PACKAGE,
                                      static_cast<int32_t>(info.offset), info.size, mode);
}

int apply_override(const char *part_name, const file_info &info, int mode)
{
    return dwo_fota_override_partition(part_name, QEL_DUA_DELTA_PACKAGE,
                                       static_cast<int32_t>(info.offset),
                                       static_cast<int32_t>(info.size), mode);
}

int apply_image_delta(const char *part_name, const file_info &info, int mode)
{
    return dwo_fota_update_partition(part_name, QEL_DUA_DELTA_PACKAGE,
                                     static_cast<int32_t>(info.offset),
                                     static_cast<int32_t>(info.size), info.image_size, mode);
}

int apply_uboot(const char *part_name, const file_info &info, int mode)
{
    return dwo_fota_update_uboot(part_name, QEL_DUA_DELTA_PACKAGE,
                                 static_cast<int32_t>(info.offset), static_cast<int32_t>(info.size),
                                 mode);
}

// No writer exists for a "qloader" image: the entry is refused rather than reported as applied,
// so that the update fails visibly and the package is kept for analysis. A verification pass
// refuses it too: the package cannot be applied on this device.
int refuse_without_applier(const char *part_name, const file_info &, int)
{
    QEL_LOG(kTag, "no applier for partition %s, its entry cannot be written: update refused\n",
            part_name);
    printf("no applier for partition %s, its entry cannot be written: update refused\n", part_name);
    return -1;
}

enum class announce_style { rootfs, recoveryfs, image, uboot, none };

// The applier of each kind of partition (dwo_partitions.h); a partition of another kind, or one
// the table does not know, has none: its entry counts as done.
struct dispatch_entry {
    dwo_part_kind kind;
    announce_style announce;
    int (*before)();  // a step of the update run before the applier, or null
    applier_fn apply;
};

constexpr dispatch_entry kDispatch[] = {
    {dwo_part_kind::rootfs, announce_style::rootfs, rootfs_mirror_handshake, apply_rootfs},
    {dwo_part_kind::recovery, announce_style::recoveryfs, nullptr, apply_recoveryfs},
    {dwo_part_kind::whole_image, announce_style::image, nullptr, apply_override},
    {dwo_part_kind::image_delta, announce_style::image, nullptr, apply_image_delta},
    {dwo_part_kind::uboot, announce_style::uboot, nullptr, apply_uboot},
    {dwo_part_kind::refused, announce_style::none, nullptr, refuse_without_applier},
};

const dispatch_entry *dispatch_find(const char *part_name)
{
    const dwo_partition *p = dwo_partition_find(part_name);
    if (p == nullptr) {
        return nullptr;
    }
    for (const dispatch_entry &d : kDispatch) {
        if (d.kind == p->kind) {
            return &d;
        }
    }
    return nullptr;
}

void announce(announce_style style, const char *part_name)
{
    switch (style) {
        case announce_style::rootfs:
            QEL_LOG(kTag, "update rootfs!!!!!!\n");
            puts("\n->>>>>>>>>>>>>>>>>update rootfs!!!!!!");
            puts("->>>>>>>>>>>>>>>>>update rootfs!!!!!!");
            puts("->>>>>>>>>>>>>>>>>update rootfs!!!!!!");
            break;
        case announce_style::recoveryfs:
            QEL_LOG(kTag, "update recoveryfs!!!!!!\n");
            for (int i = 0; i < 3; ++i) {
                fputs("->>>>>>>>>>>>>>>>>update recoveryfs!!!!!!\n", stderr);
            }
            break;
        case announce_style::image:
            QEL_LOG(kTag, "update %s!!!!!!\n", part_name);
            printf("\n->>>>>>>>>>>>>>>>>update %s!!!!!!\n", part_name);
            printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", part_name);
            printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", part_name);
            break;
        case announce_style::uboot:
            QEL_LOG(kTag, "update uboot!!!!!!\n");
            puts("\n->>>>>>>>>>>>>>>>>update uboot!!!!!!");
            puts("->>>>>>>>>>>>>>>>>update uboot!!!!!!");
            puts("->>>>>>>>>>>>>>>>>update uboot!!!!!!");
            break;
        case announce_style::none:
            break;
    }
}

int end_with_failure(int mode)
{
    dwo_progress_step(nullptr, "failed", 0);
    dwo_integrity_end();
    if (mode == 0) {
        qel_dua_clear_updated_status();
    }
    QEL_LOG(kTag, "qel_dua_update error\n");
    return -1;
}

// What the backup and restore step decided for the entry.
enum class prepared { apply, already_applied, failed };

void report_integrity(const char *part_name, const std::string &why)
{
    QEL_LOG(kTag, "package integrity error: %s: %s\n", part_name, why.c_str());
    printf("package integrity error: %s: %s\n", part_name, why.c_str());
}

// The image the applier is about to read, against the manifest: already the produced image
// means the partition is up to date and nothing is written (the backup copy just taken goes);
// neither the expected nor the produced image fails the entry before anything is written.
prepared check_image_before(const char *part_name)
{
    std::string why;
    switch (dwo_integrity_check_before(part_name, &why)) {
        case dwo_image_state::apply:
            return prepared::apply;
        case dwo_image_state::up_to_date:
            printf("%s is already up to date, nothing to write\n", part_name);
            QEL_LOG(kTag, "%s is already up to date, nothing to write\n", part_name);
            if (const image_file_entry *img = image_file_find(part_name)) {
                (void)unlink(plat_path_nofollow(img->backup_file).c_str());
            }
            return prepared::already_applied;
        case dwo_image_state::failed:
            break;
    }
    report_integrity(part_name, why);
    return prepared::failed;
}

// Step 5: an earlier run was cut off while it updated this partition; put its backup back.
prepared restore_partition(const char *part_name, const dwo_backup_record &record)
{
    const dwo_partition *part = dwo_partition_find(part_name);
    printf("Maybe upgrade %.*s failed and needs to recovery it\n",
           static_cast<int>(bounded_strlen(record.name, sizeof record.name)), record.name);
    if (const image_file_entry *img = image_file_find(part_name)) {
        printf("src file:%s\n", img->backup_file);
        printf("dst file:%s\n", img->live_file);
        // The backup copy is removed only once the new image has been copied over the live
        // file, so a record still at status 0 without its backup copy means the cut came after
        // that: the partition holds its new image and only the bookkeeping is missing.
        std::string why;
        const dwo_restore_choice choice = dwo_integrity_restore_choice(part_name, &why);
        switch (choice) {
            case dwo_restore_choice::live_is_new:
                // The live image is checked before a backup copy is trusted.
                printf("%s is already the new image, nothing to restore\n", img->live_file);
                QEL_LOG(kTag, "%s is already the new image, nothing to restore\n", img->live_file);
                (void)unlink(plat_path_nofollow(img->backup_file).c_str());
                return prepared::already_applied;
            case dwo_restore_choice::live_is_old:
                printf("%s is the image the patch expects: it is backed up again, not restored\n",
                       img->live_file);
                QEL_LOG(kTag,
                        "%s is the image the patch expects: it is backed up again, not "
                        "restored\n",
                        img->live_file);
                if (copy_file(img->live_file, img->backup_file) != 0) {
                    return prepared::failed;
                }
                return prepared::apply;
            case dwo_restore_choice::failed:
                report_integrity(part_name, why);
                return prepared::failed;
            case dwo_restore_choice::restore_backup:
            case dwo_restore_choice::unknown:
                break;
        }
        // Through the work folder's handle: a link, FIFO or another user's file at the name is
        // not the copy the interrupted run made; it is set aside, never read or waited on.
        unique_fd backup(qel_open(img->backup_file, O_RDONLY));
        if (backup.fd < 0 && errno == ENOENT) {
            printf("backup %s is gone: %s was updated before the interruption\n", img->backup_file,
                   part_name);
            QEL_LOG(kTag, "backup %s is gone: %s was updated before the interruption\n",
                    img->backup_file, part_name);
            return prepared::already_applied;
        }
        if (backup.fd < 0) {
            const std::string err = strerror(errno);
            printf("the backup copy %s cannot be used (%s): %s is left as it is\n",
                   img->backup_file, err.c_str(), img->live_file);
            QEL_LOG(kTag, "the backup copy %s cannot be used (%s): %s is left as it is\n",
                    img->backup_file, err.c_str(), img->live_file);
            return prepared::failed;
        }
        // Beside the live image and renamed over it, so that a cut in the restore leaves the
        // image as the cut before left it (the recovery kernel may be the one the next boot
        // starts); in place only where the image file system has no room for a second copy.
        // A backup copy found to be the expected image is copied only if the bytes copied are
        // that image still: a copy changed after its check leaves the live image untouched and
        // fails the entry. Without a manifest a failed restore is not looked at: the patch then
        // fails on the image it reads.
        dwo_write_source src;
        src.fd = backup.fd;
        if (choice == dwo_restore_choice::restore_backup) {
            src.expect_sha = dwo_integrity_expect(part_name, &src.expect_size);
        }
        dwo_write_options opts;
        opts.backup_device_path = img->backup_file;
        opts.beside_only = dwo_boot_may_start(part_name);
        std::string write_why;
        if (dwo_write_file(img->live_file, src, opts, &write_why) != dwo_write_result::ok) {
            printf("restore %s from %s failed: %s\n", img->live_file, img->backup_file,
                   write_why.c_str());
            QEL_LOG(kTag, "restore %s from %s failed: %s\n", img->live_file, img->backup_file,
                    write_why.c_str());
            if (src.expect_sha != nullptr) {
                report_integrity(part_name, std::string("the backup copy ") + img->backup_file +
                                                " was not restored: " + write_why + "; " +
                                                img->live_file + " is left as it is");
                return prepared::failed;
            }
        }
    } else if (is_kind(part, dwo_part_kind::uboot)) {
        // The patch reads the partition as it is: a restore that failed must stop the entry.
        if (copy_partition_data(part->mirror, part_name, record.size) != 0) {
            printf("cannot restore %s from %s, the update of %s stops here\n", part_name,
                   part->mirror, part_name);
            QEL_LOG(kTag, "cannot restore %s from %s, the update of %s stops here\n", part_name,
                    part->mirror, part_name);
            return prepared::failed;
        }
    } else if (is_kind(part, dwo_part_kind::rootfs) && !rootfs_mirror_requested()) {
        // The record is written only once the mirror request exists, and the file-level delta
        // removes the request only after every record was applied: the interrupted run had
        // finished the root file system. Redoing it would request a mirror of the new root file
        // system and fail on the checksums of the files already patched.
        printf("%s is gone: rootfs was updated before the interruption\n",
               QEL_DUA_ROOTFS_INFO_FILE);
        QEL_LOG(kTag, "%s is gone: rootfs was updated before the interruption\n",
                QEL_DUA_ROOTFS_INFO_FILE);
        return prepared::already_applied;
    } else {
        // The root file system is rolled back by the start-up handler from its mirror; this
        // call only reports its parameter refusal.
        (void)copy_partition_data("", part_name, record.size);
    }
    return prepared::apply;
}

// The new size the image patch of an entry announces in its header (read from the package),
// -1 when the header cannot be read.
int64_t entry_patch_new_size(const file_info &info)
{
    unique_file f(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    uint8_t header[32] = {};
    if (!f || fseeko(f.get(), static_cast<off_t>(info.offset), SEEK_SET) != 0 ||
        fread(header, 1, sizeof header, f.get()) != sizeof header) {
        return -1;
    }
    return dwo_patch_announced_size(header, sizeof header);
}

// Without a manifest the entry's image_size (the old image's size) is all that tells the image
// a patch applies to: a live image of another size is not patched. Of the new size it is taken
// as already patched (a repeated run of a finished update); of any other size the entry fails.
// With a manifest (or no size in the entry) the digests decide later.
prepared check_image_size(const char *part_name, const file_info &info,
                          const image_file_entry &img)
{
    if (info.image_size <= 0 || dwo_integrity_promised_size(part_name) >= 0) {
        return prepared::apply;
    }
    const int64_t live = get_file_size(img.live_file);
    if (live < 0 || live == info.image_size) {  // a missing image fails at its backup copy
        return prepared::apply;
    }
    const int64_t new_size = entry_patch_new_size(info);
    if (live >= 0 && live == new_size) {
        printf("%s is %lld bytes, the size of the image the patch of %s makes, not the %d of the "
               "image it applies to: taken as already updated, not patched again\n",
               img.live_file, static_cast<long long>(live), part_name, info.image_size);
        QEL_LOG(kTag,
                "%s is %lld bytes, the size of the image the patch of %s makes, not the %d of the "
                "image it applies to: taken as already updated, not patched again\n",
                img.live_file, static_cast<long long>(live), part_name, info.image_size);
        return prepared::already_applied;
    }
    printf("%s is %lld bytes, neither the %d of the image the patch of %s applies to nor the "
           "%lld it makes: a wrong image, not patched\n",
           img.live_file, static_cast<long long>(live), info.image_size, part_name,
           static_cast<long long>(new_size));
    QEL_LOG(kTag,
            "%s is %lld bytes, neither the %d of the image the patch of %s applies to nor the "
            "%lld it makes: a wrong image, not patched\n",
            img.live_file, static_cast<long long>(live), info.image_size, part_name,
            static_cast<long long>(new_size));
    return prepared::failed;
}

// Step 6: back up what the applier is about to overwrite and write the record.
prepared backup_partition(const char *part_name, const file_info &info, dwo_backup_record *record)
{
    printf("partition name:%s,%d\n", part_name, static_cast<int>(strlen(part_name)));
    const dwo_partition *part = dwo_partition_find(part_name);
    const dwo_part_backup form = part != nullptr ? part->backup : dwo_part_backup::kept;
    const bool rootfs = is_kind(part, dwo_part_kind::rootfs);
    if (form == dwo_part_backup::mirror) {
        puts("\n********************Backup partition already exist");
        puts("********************Backup partition already exist");
        puts("********************Backup partition already exist");
        if (rootfs && !rootfs_mirror_requested()) {
            // First visit: the mirror is made at the next start, so no backup exists yet and
            // no record claims one. The entry is applied by the run after the mirror copy.
            return prepared::apply;
        }
        std::string answer;
        if (rootfs && !rootfs_mirror_ready(&answer)) {
            // The mirror copy failed: no record claims a backup, and the request file goes, so
            // that the next update starts with a new mirror copy.
            report_mirror_not_ready(answer);
            std::string req = plat_path_nofollow(QEL_DUA_ROOTFS_INFO_FILE);
            (void)unlink(req.c_str());
            (void)qel_sync_parent_dir(req.c_str());
            return prepared::failed;
        }
        dwo_backup_record_fresh(record, part_name, 0);
        record->size = partition_size(part_name);
        if (is_kind(part, dwo_part_kind::uboot) && refresh_uboot_mirror(*part, record->size) != 0) {
            printf("cannot make %s a copy of %s, %s is left as it is\n", part->mirror, part_name,
                   part_name);
            QEL_LOG(kTag, "cannot make %s a copy of %s, %s is left as it is\n", part->mirror,
                    part_name, part_name);
            return prepared::failed;
        }
    } else if (form == dwo_part_backup::none) {
        puts("No need to backup");
        dwo_backup_record_fresh(record, part_name, 255);
    } else if (const image_file_entry *img = form == dwo_part_backup::copy ? part : nullptr) {
        if (const prepared by_size = check_image_size(part_name, info, *img);
            by_size != prepared::apply) {
            dwo_backup_record_fresh(record, part_name, 255);  // no backup was taken
            return by_size;
        }
        printf("src file:%s\n", img->live_file);
        printf("dst file:%s\n", img->backup_file);
        // The image delta builds the new image from this copy: an incomplete copy would be
        // patched into a wrong image, so the update stops here instead.
        if (qel_dua_backup_image(*img) != 0) {
            printf("back up %s to %s failed, %s is left as it is\n", img->live_file,
                   img->backup_file, part_name);
            QEL_LOG(kTag, "back up %s to %s failed, %s is left as it is\n", img->live_file,
                    img->backup_file, part_name);
            return prepared::failed;
        }
        printf("\n*******************Back up %s success\n", part_name);
        printf("*******************Back up %s success\n", part_name);
        printf("*******************Back up %s success\n", part_name);
        dwo_backup_record_fresh(record, part_name, 0);
        record->size = info.image_size;
    }
    // Without its record an interrupted update of this partition could not be rolled back.
    if (dwo_set_backup_status(record) != 0) {
        printf("cannot record the backup of %s, %s is left as it is\n", part_name, part_name);
        QEL_LOG(kTag, "cannot record the backup of %s, %s is left as it is\n", part_name,
                part_name);
        return prepared::failed;
    }
    plat_checkpoint(checkpoint_name("record", part_name).c_str());
    return prepared::apply;
}

}  // namespace

int qel_dua_backup_image(const dwo_partition &i_img)
{
    if (copy_file(i_img.live_file, i_img.backup_file) != 0) {
        // A partial copy would only fill /cache (and keep the failure status from being
        // written); it goes.
        dwo_remove_partial(i_img.backup_file);
        return -1;
    }
    return 0;
}

int qel_dua_apply_entry(const char *i_part_name, const file_info &i_info, int i_mode)
{
    const dwo_partition *p = dwo_partition_find(i_part_name);
    const dispatch_entry *d = dispatch_find(i_part_name);
    if (p == nullptr || !dwo_partition_has_writer(*p) || d == nullptr) {
        return -2;
    }
    return d->apply(i_part_name, i_info, i_mode);
}

int qel_dua_update(const update_entry *i_list, int i_mode)
{
    QEL_LOG(kTag, "qel_dua_update start\n");
    dwo_progress_begin(i_list);
    // A file that an interrupted run was writing in place gets its old content back first; the
    // entry it belonged to is then redone from the start.
    if (i_mode == 0 && dwo_write_path_recover(kTag) != 0) {
        return end_with_failure(i_mode);
    }
    // Work files that a cut left and nothing will read again (all but the backup copy of the
    // entry that was cut in its update) go before they take room from this run.
    if (i_mode == 0) {
        dwo_remove_list_leftovers(i_list);
    }
    // The manifest (and, with a device key, its signature) again: the package may have changed
    // since it was verified.
    if (std::string why; dwo_integrity_begin(QEL_DUA_DELTA_PACKAGE, &why) != 0 ||
                         (i_list == system_update_list && dwo_integrity_recovery_requires(&why) != 0)) {
        report_integrity("package", why);
        return end_with_failure(i_mode);
    }
    uint32_t package_sum = 0;
    const bool have_sum = dwo_package_sum(&package_sum);
    for (const update_entry *entry = i_list; entry != nullptr && entry->part_name != nullptr;
         ++entry) {
        const char *part_name = entry->part_name;
        if (i_mode == 0 && qel_dua_check_updated(part_name) > 0) {
            QEL_LOG(kTag, "the partition: %s was updated! continue!!!\n", part_name);
            continue;
        }
        file_info info{};
        int result = dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, part_name, &info);
        if (result < 0) {
            QEL_LOG(kTag, "get infile offset error\n");
            puts("get infile offset error");
            return end_with_failure(i_mode);
        }
        if (result == 0) {
            continue;
        }
        if (std::string why; dwo_integrity_check_entry(QEL_DUA_DELTA_PACKAGE, info, &why) != 0) {
            report_integrity(part_name, why);
            return end_with_failure(i_mode);
        }

        dwo_progress_step(part_name, "backup", info.size);
        dwo_progress_span(0, DWO_PROGRESS_BACKUP_END);
        dwo_backup_record record{};
        (void)dwo_get_backup_status(&record);
        printf("backup info-->name:%.*s\n",
               static_cast<int>(bounded_strlen(record.name, sizeof record.name)), record.name);
        printf("backup info-->status:%d\n", record.status);

        bool resume =
            strncmp(record.name, part_name, sizeof record.name) == 0 && record.status == 0;
        prepared step = prepared::apply;
        std::string state_why;
        if (!resume && i_mode == 0 &&
            dwo_integrity_entry_state(part_name, &state_why) == dwo_entry_state::after) {
            // Applied already, by the digests or, without a manifest, by this very package:
            // nothing is backed up or written (and no mirror of the root file system is made).
            printf("%s is already up to date, nothing to write\n", part_name);
            QEL_LOG(kTag, "%s is already up to date, nothing to write\n", part_name);
            step = prepared::already_applied;
        } else {
            step = resume ? restore_partition(part_name, record)
                          : backup_partition(part_name, info, &record);
        }
        if (step == prepared::apply && i_mode == 0) {
            step = check_image_before(part_name);
        }
        if (step == prepared::failed) {
            QEL_LOG(kTag, "image %s update error, mode is %d\n", part_name, i_mode);
            printf("image %s update error, mode is %d\n", part_name, i_mode);
            return end_with_failure(i_mode);
        }

        if (step == prepared::apply) {
            QEL_LOG(kTag, "start update %s, mode is %d\n", part_name, i_mode);
            dwo_progress_step(part_name, "apply", info.size);
            dwo_progress_span(DWO_PROGRESS_BACKUP_END, 100);
            if (const dispatch_entry *d = dispatch_find(part_name)) {
                announce(d->announce, part_name);
                result = d->before != nullptr ? d->before() : 0;
                if (result >= 0) {
                    result = d->apply(part_name, info, i_mode);
                }
            }
            if (result < 0) {
                QEL_LOG(kTag, "image %s update error, mode is %d\n", part_name, i_mode);
                printf("image %s update error, mode is %d\n", part_name, i_mode);
                return end_with_failure(i_mode);
            }
            plat_checkpoint(checkpoint_name("applied", part_name).c_str());
        }

        if (i_mode == 0) {
            // Which package finished the entry: what tells a repeated run of a package without
            // a manifest that the entry is applied, whatever the image sizes.
            if (have_sum && dwo_finished_mark(part_name, package_sum) != 0) {
                printf("cannot record that %s is finished\n", part_name);
                QEL_LOG(kTag, "cannot record that %s is finished\n", part_name);
                return end_with_failure(i_mode);
            }
            // Also when a resumed run finds the entry done: what the cut run left of its work
            // files goes before the entry is marked.
            dwo_remove_entry_work_files(part_name);
            qel_dua_set_partition_updated(part_name);
            plat_checkpoint(checkpoint_name("bit", part_name).c_str());
        }
        record.status = 1;
        (void)dwo_set_backup_status(&record);
        printf("end update %s, mode is %d\n", part_name, i_mode);
        dwo_progress_partition_done();
    }
    if (std::string why; i_mode == 0 && dwo_integrity_check_done(i_list, &why) != 0) {
        report_integrity("done", why);
        return end_with_failure(i_mode);
    }
    dwo_integrity_end();
    // The partition bits stay set: they are what tells a run after a cut among the final records
    // that every partition is done. The flow clears them as its last record (update_flows.cpp).
    QEL_LOG(kTag, "qel_dua_update end\n");
    puts("qel_dua_update end");
    return 0;
}
