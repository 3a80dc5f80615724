// Partition-updated flag file, update status and backup record.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

// Keeps the update's lasting state in three small files, so that it outlives a restart. The flag
// file holds a little-endian word at offset 32 with one bit for each partition already updated and
// one for the recovery status; the setters read it, change a bit and replace the file through
// rewrite_word. As reading and replacing are separate steps, two setters must not run at the same
// time. The update status is a decimal number in a text file, and the backup record is a fixed
// binary layout. An empty path here makes the flag functions report an error and leave the file
// alone.
char updated_flag_path[256] = QEL_DUA_UPDATED_FLAG_FILE;

namespace {

// Reports an empty path setting for the operation `op`.
bool flag_path_missing(const char *op)
{
    if (updated_flag_path[0] != '\0') {
        return false;
    }
    qel_dua_report_empty_path(op);
    return true;
}

const qel_part_bit *find_part_bit(const char *part_name)
{
    for (const qel_part_bit *e = qel_part_bit_table.data(); e->name != nullptr; ++e) {
        if (strcmp(e->name, part_name) == 0) {
            return e;
        }
    }
    return nullptr;
}

bool read_word(FILE *f, uint32_t *o_word)
{
    uint8_t b[4];
    if (fread(b, 1, 4, f) != 4) {
        return false;
    }
    *o_word = le32_get(b);
    return true;
}

// Writes `word` at offset 32 of the flag file, durably (the whole file is replaced), with the
// messages of the setters.
void rewrite_word(const char *op, const char *open_msg, uint32_t word)
{
    uint8_t b[4];
    le32_put(b, word);
    // A result of -1 means the file could not be opened; another nonzero result means the write
    // failed. Callers get neither back, only the log tells.
    int rc = qel_flag_file_patch(QEL_DUA_STATUS_WORD_OFFSET, b, sizeof b);
    if (rc == -1) {
        QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
        return;
    }
    QEL_LOG(op, "%s", open_msg);
    if (rc == 0) {
        QEL_LOG(op, "write status to file success!!!\n");
    } else {
        QEL_LOG(op, "write QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
    }
}

}  // namespace

void qel_dua_report_empty_path(const char *i_op)
{
    printf("[%s:%s]fota_openfota_flag_partition_name  error\n", QEL_DUA_SOURCE_NAME, i_op);
    QEL_LOG(i_op, "fota_openfota_flag_partition_name error\r\n");
}

namespace {

// The partition's bit, as qel_dua_check_updated describes; with `report`, what it found is
// printed and logged.
int check_updated(const char *part_name, bool report)
{
    const char *op = "qel_dua_check_updated";
    if (updated_flag_path[0] == '\0') {
        if (report) {
            qel_dua_report_empty_path(op);
        }
        return -1;
    }
    FILE *f = qel_fopen(updated_flag_path, "rb");
    if (f == nullptr) {
        if (report) {
            QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n",
                    strerror(errno));
        }
        // A missing file, an unreadable word and the invalid word all give 0, the same as a
        // partition not yet updated. Only an empty path or a failed seek gives -1.
        return 0;
    }
    if (fseek(f, QEL_DUA_STATUS_WORD_OFFSET, SEEK_SET) != 0) {
        if (report) {
            QEL_LOG(op, "fseek QEL_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        }
        fclose(f);
        return -1;
    }
    uint32_t word = 0;
    if (!read_word(f, &word)) {
        if (report) {
            QEL_LOG(op, "qel_dua_check_updated, read QEL_DUA_PART_UPDATED_FLAG failed!\n");
        }
        fclose(f);
        return 0;
    }
    if (report) {
        QEL_LOG(op, "qel_dua_check_updated, read success!status=0x%x\n", word);
    }
    if (word == QEL_DUA_STATUS_INVALID) {
        if (report) {
            QEL_LOG(op, "qel_dua_check_updated, status value error!\n");
        }
        fclose(f);
        return 0;
    }
    int result = 0;
    // The result is the masked bit itself and not 1: a set "cpuap" gives 0x80, that is 128. The
    // table's bits are low enough that the cast to int stays positive. A name outside the table
    // gives 0 without a message.
    if (const qel_part_bit *e = find_part_bit(part_name)) {
        result = static_cast<int>(word & e->bit);
        if (result == 0 && report) {
            printf("%s need to update\n", part_name);
            QEL_LOG(op, "%s need to update\n", part_name);
        }
    }
    sync_and_close(f);
    return result;
}

}  // namespace

// Callers must tell three results apart: positive for updated, 0 for still to do, and -1 when the
// state could not be looked up.
int qel_dua_check_updated(const char *part_name) { return check_updated(part_name, true); }

// Comparing with > 0 turns the error result -1 into "not done". Being silent, it suits the
// progress code, which asks it about each entry of a list.
bool qel_dua_partition_done(const char *part_name) { return check_updated(part_name, false) > 0; }

// Adds the partition's bit to those already stored: a word of 0x1 becomes 0x101 for "uboot", and
// setting a bit twice changes nothing. It returns nothing, so a failure shows only in the log and
// the partition still counts as not updated.
void qel_dua_set_partition_updated(const char *part_name)
{
    const char *op = "qel_dua_set_partition_updated";
    if (flag_path_missing(op)) {
        return;
    }
    FILE *f = qel_fopen(updated_flag_path, "rb+");
    if (f == nullptr) {
        QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
        return;
    }
    QEL_LOG(op, "qel_dua_set_partition_updated, open rb+ success!\n");
    if (fseek(f, QEL_DUA_STATUS_WORD_OFFSET, SEEK_SET) != 0) {
        QEL_LOG(op, "fseek QEL_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        sync_and_close(f);
        return;
    }
    uint32_t word = 0;
    if (!read_word(f, &word)) {
        QEL_LOG(op,
                "qel_dua_set_partition_updated, read QEL_DUA_PART_UPDATED_FLAG failed! strerror "
                "is %s\n",
                strerror(errno));
        sync_and_close(f);
        return;
    }
    QEL_LOG(op, "qel_dua_set_partition_updated read status=0x%x\n", word);
    // The stream is closed before rewrite_word replaces the file by its path; nothing is written
    // through this stream.
    sync_and_close(f);
    // A bit added to the invalid word would make it look like a real state. It is left for
    // prepare_work, which resets it to 0.
    if (word == QEL_DUA_STATUS_INVALID) {
        QEL_LOG(op, "qel_dua_set_partition_updated, status value error!\n");
        return;
    }
    const qel_part_bit *e = find_part_bit(part_name);
    if (e == nullptr) {
        QEL_LOG(op, "set status failed!!!\n");
        return;
    }
    word |= e->bit;
    QEL_LOG(op, "status to write is 0x%x\n", word);
    rewrite_word(op, "qel_dua_set_partition_updated, open wb+ success!\n", word);
}

// Writes 0 over the whole word without reading it, so the recovery bit is cleared along with the
// partition bits, and an invalid word is replaced too.
void qel_dua_clear_updated_status()
{
    const char *op = "qel_dua_clear_updated_status";
    QEL_LOG(op, "qel_dua_clear_updated_status\n");
    if (flag_path_missing(op)) {
        return;
    }
    const uint8_t zero[4] = {0, 0, 0, 0};
    int rc = qel_flag_file_patch(QEL_DUA_STATUS_WORD_OFFSET, zero, sizeof zero);
    if (rc == -1) {
        QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
    } else if (rc != 0) {
        QEL_LOG(op, "write QEL_DUA_PART_UPDATED_FLAG failed!\n");
    }
}

void qel_dua_set_reco_status(unsigned int i_flag)
{
    const char *op = "qel_dua_set_reco_status";
    QEL_LOG(op, "qel_dua_set_reco_status start\n");
    // The flag is either set or cleared, so a value other than 0 and 1 is refused before the file
    // is touched.
    if (i_flag != 0 && i_flag != 1) {
        QEL_LOG(op, "qel_dua_set_reco_status param error!\n");
        return;
    }
    if (flag_path_missing(op)) {
        return;
    }
    FILE *f = qel_fopen(updated_flag_path, "rb+");
    if (f == nullptr) {
        QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
        return;
    }
    QEL_LOG(op, "open QEL_DUA_PART_UPDATED_FLAG success!\n");
    if (fseek(f, QEL_DUA_STATUS_WORD_OFFSET, SEEK_SET) != 0) {
        QEL_LOG(op, "fseek QEL_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        sync_and_close(f);
        return;
    }
    uint32_t word = 0;
    if (!read_word(f, &word)) {
        QEL_LOG(op, "read QEL_DUA_PART_UPDATED_FLAG failed!\n");
        sync_and_close(f);
        return;
    }
    sync_and_close(f);
    QEL_LOG(op, "read success! status=0x%x\n", word);
    if (word == QEL_DUA_STATUS_INVALID) {
        QEL_LOG(op, "status value error!\n");
        return;
    }
    // The recovery bit shares its word with the partition bits, so only this bit is changed and
    // the record of finished partitions stays.
    if (i_flag == 1) {
        word |= QEL_DUA_RECO_STATUS_BIT;
    } else {
        word &= ~QEL_DUA_RECO_STATUS_BIT;
    }
    QEL_LOG(op, "set flag success! status=0x%x\n", word);
    rewrite_word(op, "open wb+ success!\n", word);
}

int qel_dua_set_update_status(int i_update_status)
{
    const char *op = "qel_dua_set_update_status";
    QEL_LOG(op, "qel_dua_set_update_status start\n");
    // Replaced whole and durably: a cut leaves the old code or the new one, never an empty file
    // (which every reader would take for "no status").
    char text[16];
    // The longest int, -2147483648, takes 11 characters and the end mark, so 16 bytes hold any
    // status and n is the full text length.
    int n = snprintf(text, sizeof text, "%d", i_update_status);
    int rc = qel_atomic_replace(QEL_DUA_UPDATE_STATUS_FILE, text, static_cast<size_t>(n));
    if (rc != 0) {
        QEL_LOG(op, rc == -1 ? "open file error:%s\n" : "write file error:%s\n", strerror(errno));
        QEL_LOG(op, "qel_dua_set_update_status error\n");
        return -1;
    }
    QEL_LOG(op, "qel_dua_set_update_status end, i_update_status = %d.\n", i_update_status);
    return 0;
}

int qel_dua_peek_update_status(int *o_value)
{
    FILE *f = qel_fopen(QEL_DUA_UPDATE_STATUS_FILE, "rb");
    if (f == nullptr) {
        return -1;
    }
    int value = 0;
    const bool got = fscanf(f, "%d", &value) == 1;
    fclose(f);
    if (!got) {
        return -2;
    }
    *o_value = value;
    return 0;
}

namespace {

struct status_meaning {
    int code;
    const char *text;
};

// The update status codes, as the update scripts read them.
constexpr status_meaning kStatusMeanings[] = {
    {-1, "no status (set_update_flag after a finished update)"},
    {0, "the package passed verify"},
    {1, "the package failed verify"},
    {2, "the system (or recovery kernel) update is done"},
    {3, "the system update failed"},
    {4, "the recovery file system was updated; the system update comes next"},
    {5, "the recovery update failed"},
    {6, "nothing pending"},
    {7, "an update is requested"},
};

}  // namespace

const char *qel_dua_update_status_text(int i_status)
{
    for (const status_meaning &m : kStatusMeanings) {
        if (m.code == i_status) {
            return m.text;
        }
    }
    return "";
}

// Returns the stored number, or -1 when the file can't be opened or does not begin with a number.
// Opening with "rb+" needs write permission as well, so a read-only file counts as a failure for a
// caller without that right.
int qel_dua_get_update_status()
{
    const char *op = "qel_dua_get_update_status";
    QEL_LOG(op, "qel_dua_get_update_status start\n");
    FILE *f = qel_fopen(QEL_DUA_UPDATE_STATUS_FILE, "rb+");
    if (f == nullptr) {
        QEL_LOG(op, "open file error:%s\n", strerror(errno));
        QEL_LOG(op, "qel_dua_get_update_status error\n");
        return -1;
    }
    int value = -1;
    // Text that does not begin with a number reads like an empty file: no status.
    if (fscanf(f, "%d", &value) != 1) {
        QEL_LOG(op, "get info from file error:%s\n", strerror(errno));
        QEL_LOG(op, "qel_dua_get_update_status error\n");
        sync_and_close(f);
        return -1;
    }
    QEL_LOG(op, "update_status=%d\n", value);
    sync_and_close(f);
    QEL_LOG(op, "qel_dua_get_update_status end\n");
    return value;
}

// Fixes the layout on disk: the name first, then padding at 128, the size at 132, more padding at
// 136 and the status at 140, which ends the record at 144 bytes. Placing each field by hand keeps
// the file independent of the compiler's struct layout and the processor's byte order. The padding
// is carried along, so a decoded record encodes to the same bytes.
void dwo_backup_record_encode(const dwo_backup_record *rec, uint8_t out[DWO_BACKUP_RECORD_SIZE])
{
    memcpy(out, rec->name, DWO_BACKUP_NAME_LEN);
    memcpy(out + 128, rec->pad_128, 4);
    le32_put(out + 132, static_cast<uint32_t>(rec->size));
    memcpy(out + 136, rec->pad_136, 4);
    le32_put(out + 140, static_cast<uint32_t>(rec->status));
}

// Must mirror the offsets of the encoder. The name is copied as it is, so one that fills its field
// has no end mark.
void dwo_backup_record_decode(const uint8_t in[DWO_BACKUP_RECORD_SIZE], dwo_backup_record *rec)
{
    memcpy(rec->name, in, DWO_BACKUP_NAME_LEN);
    memcpy(rec->pad_128, in + 128, 4);
    rec->size = static_cast<int32_t>(le32_get(in + 132));
    memcpy(rec->pad_136, in + 136, 4);
    rec->status = static_cast<int32_t>(le32_get(in + 140));
}

void dwo_backup_record_fresh(dwo_backup_record *rec, const char *name, int32_t status)
{
    uint8_t raw[DWO_BACKUP_RECORD_SIZE];
    // Bytes of 0xFF make the size decode to -1 and fill the padding and the rest of the name
    // field.
    memset(raw, 0xFF, sizeof raw);
    dwo_backup_record_decode(raw, rec);
    // A longer name is cut to leave one byte for the end mark, so the stored name is a proper
    // string.
    size_t n = strnlen(name, DWO_BACKUP_NAME_LEN - 1);
    memcpy(rec->name, name, n);
    rec->name[n] = '\0';
    rec->status = status;
}

// A missing file is not an error: the result is 0 and the record is all zeros, so callers have to
// look at the record to know whether a backup was noted. Only a short read gives -1.
int dwo_get_backup_status(dwo_backup_record *o_record)
{
    const char *op = "dwo_get_backup_status";
    uint8_t raw[DWO_BACKUP_RECORD_SIZE];
    memset(raw, 0, sizeof raw);
    dwo_backup_record_decode(raw, o_record);
    FILE *f = qel_fopen(QEL_DUA_BACKUP_INFO_FILE, "rb+");
    if (f == nullptr) {
        printf("open %s failed! strerror is %s\n", QEL_DUA_BACKUP_INFO_FILE, strerror(errno));
        return 0;
    }
    size_t got = fread(raw, 1, sizeof raw, f);
    // Decoded before the length is tested, so after a short read the record holds the bytes that
    // came, with zeros behind them.
    dwo_backup_record_decode(raw, o_record);
    if (got < sizeof raw) {
        QEL_LOG(op, "dwo_get_backup_status, read failed!\n");
        fclose(f);
        return -1;
    }
    QEL_LOG(op, "dwo_get_backup_status, read success!\n");
    puts("dwo_get_backup_status, read success!");
    sync_and_close(f);
    return 0;
}

// Returns 0 when the file can't be opened as well as on success, so 0 alone does not prove that
// the record was stored; -1 stands for the other failures.
int dwo_set_backup_status(const dwo_backup_record *i_record)
{
    const char *op = "dwo_set_backup_status";
    uint8_t raw[DWO_BACKUP_RECORD_SIZE];
    dwo_backup_record_encode(i_record, raw);
    int rc = qel_atomic_replace(QEL_DUA_BACKUP_INFO_FILE, raw, sizeof raw);
    if (rc == -1) {
        printf("open %s failed! strerror is %s\n", QEL_DUA_BACKUP_INFO_FILE, strerror(errno));
        return 0;
    }
    if (rc != 0) {
        QEL_LOG(op, "dwo_set_backup_status, write failed!\n");
        return -1;
    }
    QEL_LOG(op, "dwo_set_backup_status, write success!\n");
    puts("dwo_set_backup_status, write success!");
    return 0;
}

namespace {

// The lines of the finished-entries record that name the package with this checksum: the entry
// names. A missing or unreadable record names none.
std::vector<std::string> finished_entries(uint32_t i_package_sum)
{
    std::vector<std::string> names;
    unique_file f(qel_fopen(QEL_DUA_FINISHED_FILE, "rb"));
    if (!f) {
        return names;
    }
    char line[QEL_FULL_NAME_LEN + 32];
    char want[16];
    snprintf(want, sizeof want, "%08x ", i_package_sum);
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        std::string l(line);
        if (l.empty() || l.back() != '\n' || l.compare(0, 9, want) != 0) {
            continue;  // another package's, or cut short
        }
        names.push_back(l.substr(9, l.size() - 10));
    }
    return names;
}

}  // namespace

int dwo_finished_mark(const char *i_part_name, uint32_t i_package_sum)
{
    std::vector<std::string> names = finished_entries(i_package_sum);
    if (std::find(names.begin(), names.end(), i_part_name) != names.end()) {
        return 0;
    }
    names.push_back(i_part_name);
    std::string text;
    char sum[16];
    snprintf(sum, sizeof sum, "%08x ", i_package_sum);
    for (const std::string &n : names) {
        text += sum + n + "\n";
    }
    return qel_atomic_replace(QEL_DUA_FINISHED_FILE, text.data(), text.size()) == 0 ? 0 : -1;
}

bool dwo_finished_by(const char *i_part_name, uint32_t i_package_sum)
{
    const std::vector<std::string> names = finished_entries(i_package_sum);
    return std::find(names.begin(), names.end(), i_part_name) != names.end();
}

void dwo_finished_clear()
{
    // Through the work folder's handle: a link at the name goes, never what it points to.
    (void)dwo_work_unlink(dwo_work_name(QEL_DUA_FINISHED_FILE).c_str());
}
