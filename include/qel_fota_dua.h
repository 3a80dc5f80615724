// Persistent update state: work preparation, the partition-updated flag file (status word with
// one bit per partition and the recovery-status bit), the update-status file and the backup
// record. Every operation opens the file it needs by its device path and closes it before it
// returns; messages go to the message log under the operation's own name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dwo_partitions.h"

#define QEL_DUA_SOURCE_NAME "src/qel_fota_dua"

// Layout of the partition-updated flag file.
#define QEL_DUA_STATUS_WORD_OFFSET 32
#define QEL_DUA_BOOT_MODE_OFFSET 68
#define QEL_DUA_UBOOT_NAME_OFFSET 160
#define QEL_DUA_STATUS_INVALID 0xFFFFFFFFu
#define QEL_DUA_RECO_STATUS_BIT 0x100000u

// Path of the partition-updated flag file ("/cache/dwo_fota/updateflag"); never changed, but
// every operation tests that it is not empty.
extern char updated_flag_path[256];

// Reports an empty path setting of a flag file for the operation i_op: one line on standard
// output and one in the log under i_op.
void qel_dua_report_empty_path(const char *i_op);

struct qel_part_bit {
    const char *name;
    uint32_t bit;
};
// The partition bit table, ended by an entry with a null name: the partitions of the partition
// table (dwo_partitions.h) that have a bit.
inline constexpr auto qel_part_bit_table =
    dwo_partition_view<qel_part_bit, true>([](const dwo_partition &p) { return p.bit != 0; },
                                           [](const dwo_partition &p) {
                                               return qel_part_bit{p.part_name, p.bit};
                                           });

// Prepares the work directory, the message log (log_qel, or log_qel_reco when i_recovery is
// non-zero; appended when i_append is non-zero, truncated otherwise), the update-status file and
// the flag file. 0 on success, -1 on failure (callers go on regardless).
int prepare_work(int i_append, int i_recovery);

// The partition's bit when it is set; 0 when clear, unknown, invalid or unreadable; -1 when the
// path setting is empty or the seek fails.
int qel_dua_check_updated(const char *part_name);
// True when the partition's bit is set; the same reading, with nothing printed or logged (for
// the checks that look at the bits before the driver does).
bool qel_dua_partition_done(const char *part_name);
// Sets the partition's bit (file must exist; the invalid word is left alone).
void qel_dua_set_partition_updated(const char *part_name);
// Writes 0 to the whole status word (also repairs an invalid word).
void qel_dua_clear_updated_status();
// Flag 1 sets, 0 clears the recovery-status bit; other values are refused.
void qel_dua_set_reco_status(unsigned int i_flag);

// Update status: the code as decimal text in update_status.
int qel_dua_set_update_status(int i_update_status);
// The stored code, or -1 when the file cannot be opened or holds no number.
int qel_dua_get_update_status();
// The same without a log line or any other effect (for a status report): 0 with the code in
// *o_value, -1 when the file cannot be opened, -2 when it holds no number.
int qel_dua_peek_update_status(int *o_value);
// What an update status code means, in a few words ("" for a code that has none).
const char *qel_dua_update_status_text(int i_status);

// Backup record of backup_info: 144 bytes, little-endian.
#define DWO_BACKUP_RECORD_SIZE 144
#define DWO_BACKUP_NAME_LEN 128
struct dwo_backup_record {
    char name[DWO_BACKUP_NAME_LEN];  // NUL-terminated partition name
    int32_t size;                    // bytes of the partition's backup
    int32_t status;                  // 0 backup exists, 1 done, 255 no backup
    uint8_t pad_128[4];              // bytes 128..131, 0xFF from the driver
    uint8_t pad_136[4];              // bytes 136..139, 0xFF from the driver
};
// Field-by-field encoding of the record.
void dwo_backup_record_encode(const dwo_backup_record *rec, uint8_t out[DWO_BACKUP_RECORD_SIZE]);
void dwo_backup_record_decode(const uint8_t in[DWO_BACKUP_RECORD_SIZE], dwo_backup_record *rec);
// A record filled with 0xFF, then name and status set, as the driver builds a fresh one.
void dwo_backup_record_fresh(dwo_backup_record *rec, const char *name, int32_t status);

// 0 when read or missing (record all zero), -1 when the file is shorter than 144 bytes (the
// record keeps what was read).
int dwo_get_backup_status(dwo_backup_record *o_record);
// -1 when fewer than 144 bytes could be written; 0 otherwise (also when the open failed).
int dwo_set_backup_status(const dwo_backup_record *i_record);

// The entries the driver finished, beside the backup record: one line per entry, "<package
// checksum in hexadecimal> <entry name>", for the package that finished it (its header
// checksum). What a package without a manifest has applied is known from it alone. Marking an
// entry of another package drops the lines of the one before. 0, or -1 when the record cannot be
// written.
int dwo_finished_mark(const char *i_part_name, uint32_t i_package_sum);
// True when the record says the package with this checksum finished the entry.
bool dwo_finished_by(const char *i_part_name, uint32_t i_package_sum);
// Removes the record (durably): a new update starts, verified, with nothing finished.
void dwo_finished_clear();

// Durable replacement of a whole file, for every state, answer and progress file: the bytes go
// to a temporary file in the same folder ("<name>.dwo-tmp"), which is flushed and fsynced, then
// renamed over the target, and the folder is fsynced. After a power cut at any point the target
// holds either its old content or the new one, whole, never an empty or partial file.
// i_path is a device path. Where the temporary file cannot be created or written (a full or
// refusing file system), the bytes are written over the target in place, truncated and synced
// instead, and that is logged: a state file stays writable as long as the file itself can be.
// 0 on success; -1 with errno set on failure, the target then left as it was (a temporary file
// is removed): -1 when neither the temporary file nor the target could be written, -2 when
// writing it in place failed after a failed temporary file, or syncing or renaming failed.
int qel_atomic_replace(const char *i_path, const void *i_data, size_t i_len);
// The same for a path of this build's file system (already resolved), with the new file's mode.
int qel_atomic_replace_real(const char *i_real_path, const void *i_data, size_t i_len,
                            unsigned int i_mode);
// fsync of the folder that holds i_real_path (a resolved path), so that a rename, creation or
// removal in it survives a power cut. 0 or -1.
int qel_sync_parent_dir(const char *i_real_path);

// Durable change of i_len bytes at i_offset of the partition-updated flag file: the whole file is
// read, changed in memory (grown with zero bytes when shorter) and replaced with
// qel_atomic_replace. 0; -1 when the file cannot be read (errno ENOENT when it is missing); -2
// when the replacement failed.
int qel_flag_file_patch(size_t i_offset, const uint8_t *i_data, size_t i_len);
