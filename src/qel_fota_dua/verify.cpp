// Package verification: mark, checksum, installed version and entry bounds of the delta package,
// and the key=value reader of the installed version file.
#include "qel_fota_dua_verify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "dwo_fota_integrity.h"
#include "dwo_fota_room.h"
#include "dwo_package_policy.h"
#include "dwo_fota_rootfs.h"
#include "dwo_package_pin.h"
#include "platform/platform.h"
#include "qel_dua_update.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"

namespace {

// Read size of the checksum pass. Large enough that the per-call cost vanishes, small enough that
// a block is still in the processor's cache when it is summed right after the read.
constexpr size_t kSumBlock = 256 * 1024;

// Pairs with the malloc in read_key_value: that buffer has to go back through free, not delete.
struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using unique_text = std::unique_ptr<char, free_deleter>;

// Size of the open file in bytes (its end position), or -1.
// The end of the furthest entry data the package's table names (offset + size, in 64 bits),
// read from the table after the header; 0 when the table cannot be read. The stream's position
// is left anywhere.
uint64_t table_end(FILE *f, const head_info &head)
{
    // The caller has already run the file to its end, so the walk starts by going back to the
    // first table entry.
    if (fseeko(f, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        return 0;
    }
    uint64_t end = 0;
    // This runs when the checksum has failed, so the count itself may be damaged. The cap keeps a
    // huge value from driving a long loop, and a negative one skips the loop and gives 0.
    for (int32_t i = 0; i < head.filetotal && i < 4096; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE] = {};
        if (fread(raw, 1, sizeof raw, f) < sizeof raw) {
            // A table cut short: the download stopped inside it.
            const uint64_t table = QEL_FULL_HEADER_SIZE +
                                   static_cast<uint64_t>(head.filetotal) * QEL_FULL_ENTRY_SIZE;
            return table > end ? table : end;
        }
        // Offset and size are widened before the addition, so the sum can't wrap: 4294967290 + 10
        // gives 4294967300 here, where 32 bits would give 4. That large end is what shows the file
        // to be too short.
        file_info e;
        file_info_decode(raw, &e);
        const uint64_t e_end = static_cast<uint64_t>(static_cast<uint32_t>(e.offset)) +
                               static_cast<uint64_t>(static_cast<uint32_t>(e.size));
        end = e_end > end ? e_end : end;
    }
    return end;
}

// True when the files at two paths of this build hold the same bytes.
bool same_bytes(const std::string &a, const std::string &b)
{
    unique_file fa(fopen(a.c_str(), "rb"));
    unique_file fb(fopen(b.c_str(), "rb"));
    // A copy that can't be opened counts as different, so a missing failed copy simply means that
    // this is no retry.
    if (!fa || !fb) {
        return false;
    }
    std::vector<char> ba(64 * 1024), bb(64 * 1024);
    for (;;) {
        const size_t na = fread(ba.data(), 1, ba.size(), fa.get());
        const size_t nb = fread(bb.data(), 1, bb.size(), fb.get());
        // fread fills the whole block unless the file ends or fails, so unequal counts mean
        // unequal lengths. The comparison of counts comes first, so memcmp sees only bytes that
        // both reads delivered.
        if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) {
            return false;
        }
        // A short block is the last one. Files of exactly 131072 bytes take three rounds, 65536,
        // 65536 and 0. A read error also gives a short block, so both streams are asked before the
        // files are called equal.
        if (na < ba.size()) {
            return ferror(fa.get()) == 0 && ferror(fb.get()) == 0;
        }
    }
}

// A package whose base version the device no longer runs may be verified again only as the
// retry of the update that failed with it: its failed copy is kept, byte for byte this package,
// and the update-command gate recognises every entry (by the manifest's digests) as applied or
// still to do on a device that runs the package's target. A package without a manifest, or any
// other package, is refused as before.
bool retry_of_failed_update(const char *tag)
{
    const std::string package = plat_path(QEL_DUA_DELTA_PACKAGE);
    const char *kept = nullptr;
    // Either kept copy will do, and the first that matches is the one named in the messages.
    for (const char *failed : {QEL_DUA_DELTA_SYSTEM_FAILED, QEL_DUA_DELTA_RECO_FAILED}) {
        if (same_bytes(package, plat_path(failed))) {
            kept = failed;
            break;
        }
    }
    if (kept == nullptr) {
        return false;
    }
    std::string why;
    // Matching bytes alone aren't enough: the gate must also accept the device's present state.
    // When it refuses, the caller goes on to report the version mismatch as for any other package.
    if (dwo_update_gate(system_update_list, &why) != 0) {
        printf("%s holds this package, but it cannot be retried: %s\n", kept, why.c_str());
        QEL_LOG(tag, "%s holds this package, but it cannot be retried: %s\n", kept, why.c_str());
        return false;
    }
    printf("the last update with this package failed (%s): verified again for a retry\n", kept);
    QEL_LOG(tag, "the last update with this package failed (%s): verified again for a retry\n",
            kept);
    return true;
}

// Measures by seeking to the end and then back to the start, so the callers can read the header
// straight after it. A stream that can't seek gives -1.
int64_t stream_length(FILE *f)
{
    if (fseeko(f, 0, SEEK_END) != 0) {
        return -1;
    }
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        return -1;
    }
    return static_cast<int64_t>(end);
}

}  // namespace

// Returns 1 when the file was read, -1 for a null argument or no memory, -2 when the file can't be
// opened and -3 when the key has an empty value. The outputs are written only when a value is
// found. The caller owns the buffer and releases it with free.
int read_key_value(const char *path, const char *key, char **o_value, int *o_length)
{
    if (path == nullptr || key == nullptr || o_value == nullptr || o_length == nullptr) {
        return -1;
    }
    unique_file f(qel_fopen(path, "r"));
    if (!f) {
        return -2;
    }
    char line[1024];
    for (;;) {
        memset(line, 0, sizeof line);
        // At most 1023 characters arrive per call. A longer line comes in pieces, and each piece
        // is handled as a line of its own.
        if (fgets(line, sizeof line, f.get()) == nullptr) {
            break;
        }
        char *eq = strchr(line, '=');
        if (eq == nullptr || strstr(line, key) == nullptr) {
            continue;
        }
        const char *value = eq + 1;
        while (*value == ' ') {
            ++value;
        }
        // Nothing after the blanks, whether the line ends in a newline or the file ends there.
        if (*value == '\n' || *value == '\0') {
            return -3;
        }
        // The value stops at the first blank or newline: from "KEY = 1.2 rc" the blanks after the
        // sign are skipped and "1.2" is taken, with length 3. The check above ensures that the
        // length is at least 1.
        size_t len = strcspn(value, " \n");
        // The copy holds exactly len bytes and no terminating zero, so it must always be used
        // together with the length, as in "%.*s" or memcmp.
        char *copy = static_cast<char *>(malloc(len));
        if (copy == nullptr) {
            return -1;
        }
        memcpy(copy, value, len);
        *o_value = copy;
        *o_length = static_cast<int>(len);
        return 1;
    }
    // Reaching the end without a match also returns 1, with the outputs untouched. A caller must
    // therefore start with a null pointer and test it as well as the return value.
    return 1;
}

// Sums from the stream's current position to its end, carrying on from the value in io_sum, so the
// caller places the stream after the header and sets the starting sum. The block is shared by all
// calls, so two passes must not run at the same time.
int dwo_package_stream_sum(FILE *package, uint32_t *io_sum)
{
    // One block for the whole process: the pass runs in constant memory without allocating.
    alignas(64) static uint8_t block[kSumBlock];
    (void)posix_fadvise(fileno(package), 0, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t sum = *io_sum;
    for (;;) {
        // A block that isn't full marks the end or an error. Its bytes are still added, and ferror
        // after the loop tells the two apart.
        size_t got = fread(block, 1, sizeof block, package);
        sum = dwo_package_byte_sum(block, got, sum);
        if (got < sizeof block) {
            break;
        }
    }
    *io_sum = sum;
    return ferror(package) != 0 ? -1 : 0;
}

// The sum is made in 64 bits, so offset 4294967290 with size 10 is refused for a small file
// instead of wrapping to 4. An entry that ends exactly at the end of the file is in bounds: 100 +
// 20 fits a length of 120.
bool dwo_package_entry_in_bounds(const file_info &entry, uint64_t length)
{
    return uint64_t{entry.offset} + uint64_t{entry.size} <= length;
}

// Returns 0 for equal versions, 1 when the lengths differ and 2 when only the text differs;
// callers choose their message by this. Settling the length first keeps memcmp inside value, which
// has no terminating zero. "1.2" against "1.2.1" gives 1, against "1.3" gives 2.
int dwo_package_version_compare(const head_info &head, const char *value, int value_len)
{
    int head_len = text_width(head.version, QEL_FULL_VERSION_LEN);
    if (value_len != head_len) {
        return 1;
    }
    return memcmp(value, head.version, static_cast<size_t>(head_len)) == 0 ? 0 : 2;
}

// Checks run in a fixed order: header mark, checksum, installed version, entry bounds, then the
// manifest verdict on the digests collected during the checksum pass. The first failure prints its
// reason and returns -1; 0 means that all of them passed. It changes no update status, which is
// left to dwo_dua_verify_delta.
int dwo_package_size_verify(const char *i_package_path)
{
    const char *tag = "dwo_package_size_verify";
    QEL_ASSERT_ARG(i_package_path, QEL_DUA_SOURCE_NAME);
    QEL_LOG(tag, "dwo_package_number_verify, package path=%s\n", i_package_path);

    // Shared exit for failures: it adds the closing error text after the specific reason and
    // supplies the -1. The package and the version text are released by their owning pointers on
    // the way out.
    auto fail = [&]() {
        QEL_LOG(tag, "dwo_package_number_verify error\n");
        puts("dwo_package_number_verify error");
        return -1;
    };
    unique_file package(qel_fopen(i_package_path, "rb"));
    if (!package) {
        QEL_LOG(tag, "open package file error:%s\n", strerror(errno));
        return fail();
    }
    QEL_LOG(tag, "open package file success!\n");
    // The owner check applies only to the delta package at its fixed path, and it looks at the
    // file already open here rather than opening the path again.
    if (std::string why; strcmp(i_package_path, QEL_DUA_DELTA_PACKAGE) == 0 &&
                         dwo_package_owner_check(fileno(package.get()), &why) != 0) {
        printf("package integrity error: %s\n", why.c_str());
        QEL_LOG(tag, "package integrity error: %s\n", why.c_str());
        return fail();
    }

    int64_t length = stream_length(package.get());
    if (length < 0) {
        QEL_LOG(tag, "seek package file error:%s\n", strerror(errno));
        return fail();
    }
    // The length is reported as the 32-bit value the format's fields can address.
    int shown_length = static_cast<int>(static_cast<uint32_t>(length));
    printf("dwo_package_file_max_offset=%d\n", shown_length);
    QEL_LOG(tag, "dwo_package_file_max_offset=%d\n", shown_length);

    uint8_t raw_head[QEL_FULL_HEADER_SIZE] = {};
    if (fread(raw_head, 1, sizeof raw_head, package.get()) < sizeof raw_head) {
        const char *err = strerror(errno);
        printf("read file header error:%s\n", err);
        QEL_LOG(tag, "read file header error:%s\n", err);
        return fail();
    }
    head_info head;
    head_info_decode(raw_head, &head);
    if (head.magic != QEL_PACKAGE_MAGIC) {
        QEL_LOG(tag, "package head magic error\n");
        return fail();
    }

    // The manifest and the table are read first, so that the one pass below both sums the file
    // and hashes every entry's data.
    dwo_package_manifest pm;
    std::string manifest_why;
    // A failure here isn't acted on yet. The code and its reason are kept for the verdict at the
    // end, so checksum and version errors are reported first.
    const int manifest_rc =
        dwo_package_manifest_read(package.get(), static_cast<uint64_t>(length), &pm, &manifest_why);
    // Reading the manifest may have moved the stream, and the sum covers only what follows the
    // header.
    if (fseeko(package.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        QEL_LOG(tag, "seek package file error:%s\n", strerror(errno));
        return fail();
    }
    uint32_t sum = 0;
    std::vector<dwo_digest> entry_sha;
    // Without a readable manifest the scan gets a null pointer, but the checksum is still needed
    // and still computed.
    if (dwo_package_scan(package.get(), manifest_rc == 0 ? &pm : nullptr, &sum, &entry_sha) != 0) {
        const char *err = strerror(errno);
        printf("read package file error:%s\n", err);
        QEL_LOG(tag, "read package file error:%s\n", err);
        return fail();
    }
    // The header holds the negated sum, so that the two add up to zero modulo 2^32. A byte sum of
    // 1000 becomes 4294966296 unsigned, which is -1000 as the signed field.
    int32_t check_sum = static_cast<int32_t>(0u - sum);
    if (check_sum != head.crc) {
        printf("check_sum(%d) not equal crc(%d)\n", check_sum, head.crc);
        QEL_LOG(tag, "check_sum(%d) not equal crc(%d)\n", check_sum, head.crc);
        // What the two sums hide: a download that stopped early, or damaged bytes.
        const uint64_t needed = table_end(package.get(), head);
        // The file is too short for its own table only when the download stopped early. If the
        // length suffices, the bytes themselves must differ from what the header was made for.
        if (needed > static_cast<uint64_t>(length)) {
            printf("package is %lld bytes, its table needs %llu: the download is incomplete\n",
                   static_cast<long long>(length), static_cast<unsigned long long>(needed));
            QEL_LOG(tag, "package is %lld bytes, its table needs %llu: the download is incomplete\n",
                    static_cast<long long>(length), static_cast<unsigned long long>(needed));
        } else {
            printf("package is %lld bytes as its table says, but its bytes sum to %d, not the %d "
                   "its header gives: the package is damaged\n",
                   static_cast<long long>(length), check_sum, head.crc);
            QEL_LOG(tag,
                    "package is %lld bytes as its table says, but its bytes sum to %d, not the %d "
                    "its header gives: the package is damaged\n",
                    static_cast<long long>(length), check_sum, head.crc);
        }
        return fail();
    }
    // The scan has run past the table, so the stream goes back to the first entry for the bounds
    // loop below. Nothing between here and that loop reads from the package.
    if (fseek(package.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        QEL_LOG(tag, "seek package file error:%s\n", strerror(errno));
        return fail();
    }

    char *value_raw = nullptr;
    int value_len = 0;
    int rc = read_key_value(QEL_DUA_VERSION_FILE, QEL_DUA_VERSION_KEY, &value_raw, &value_len);
    // Ownership is taken before the return code is looked at, so every return below frees the
    // buffer. Null is fine, since nothing is then freed.
    unique_text value(value_raw);
    int head_len = text_width(head.version, QEL_FULL_VERSION_LEN);
    printf("old_version:(%.*s)\n", head_len, head.version);
    // Both tests are needed, because a file without the key gives 1 and a null value.
    if (rc != 1 || !value) {
        printf("read current version error!(%d)\n", rc);
        QEL_LOG(tag, "read current version error!(%d)\n", rc);
        return fail();
    }
    int cmp = dwo_package_version_compare(head, value.get(), value_len);
    // The retry test compares whole files, so it comes last and runs only for a version mismatch
    // on the delta package itself.
    if (cmp != 0 && strcmp(i_package_path, QEL_DUA_DELTA_PACKAGE) == 0 &&
        retry_of_failed_update(tag)) {
        printf("package applies to version %.*s; this device runs version %.*s\n", head_len,
               head.version, value_len, value.get());
        QEL_LOG(tag, "package applies to version %.*s; this device runs version %.*s\n", head_len,
                head.version, value_len, value.get());
        // An accepted retry is treated as a version match, but the entry bounds and the manifest
        // verdict below still have to pass.
        cmp = 0;
    }
    // The two versions, named, after the fixed texts below, which give them unlabelled or not
    // at all.
    auto name_versions = [&]() {
        printf("package applies to version %.*s; this device runs version %.*s\n", head_len,
               head.version, value_len, value.get());
        QEL_LOG(tag, "package applies to version %.*s; this device runs version %.*s\n", head_len,
                head.version, value_len, value.get());
    };
    if (cmp == 1) {
        printf("package head version len not equal current version len! (%d)!=(%d)\n", value_len,
               head_len);
        QEL_LOG(tag, "package head version len not equal current version len!(%d)!=(%d)\n",
                value_len, head_len);
        name_versions();
        return fail();
    }
    if (cmp == 2) {
        printf("package head version not equal current version!(%.*s)(%.*s)\n", value_len,
               value.get(), head_len, head.version);
        QEL_LOG(tag, "package head version not equal current version!\n");
        name_versions();
        return fail();
    }

    int32_t i = 0;
    // The bounds are checked against the real file length for each entry. A negative count skips
    // the loop and is refused just after it, with i still 0.
    for (; i < head.filetotal; ++i) {
        uint8_t raw_entry[QEL_FULL_ENTRY_SIZE] = {};
        if (fread(raw_entry, 1, sizeof raw_entry, package.get()) < sizeof raw_entry) {
            const char *err = strerror(errno);
            QEL_LOG(tag, "read file info error:%s\n", err);
            printf("read file info error:%s\n", err);
            return fail();
        }
        file_info part_head;
        file_info_decode(raw_entry, &part_head);
        int name_len = text_width(part_head.name, QEL_FULL_NAME_LEN);
        // Shown as the 32-bit sum the field arithmetic gives; the bound itself is exact.
        int end = static_cast<int>(part_head.offset + part_head.size);
        QEL_LOG(tag, "part_head.name=%.*s\n", name_len, part_head.name);
        QEL_LOG(tag, "part_head.offset+part_head.size=%d\n", end);
        printf("part_head.name=%.*s\n", name_len, part_head.name);
        printf("part_head.offset+part_head.size=%d\n", end);
        if (!dwo_package_entry_in_bounds(part_head, static_cast<uint64_t>(length))) {
            QEL_LOG(tag, "dwo_package_number_verify error!\n");
            puts("dwo_package_number_verify error!");
            // The index printed is counted from 0.
            printf("file_number error=%d\n", i);
            return fail();
        }
    }
    if (head.filetotal < 0) {
        QEL_LOG(tag, "head_info.filetotal != file_number,(%d) != (%d)\n", head.filetotal, i);
        printf("head_info.filetotal != file_number,(%d) != (%d)\n", head.filetotal, i);
        return fail();
    }
    package.reset();
    std::string why;
    // The package is already closed: the verdict needs only the manifest, its read result and the
    // digests from the scan.
    if (dwo_package_integrity_verdict(pm, manifest_rc, manifest_why, entry_sha, &why) != 0) {
        printf("package integrity error: %s\n", why.c_str());
        QEL_LOG(tag, "package integrity error: %s\n", why.c_str());
        return fail();
    }
    // A reason left by a successful verdict is a note to pass on, not an error.
    if (!why.empty()) {
        printf("%s\n", why.c_str());
        QEL_LOG(tag, "%s\n", why.c_str());
    }
    QEL_LOG(tag, "dwo_package_number_verify success\n");
    puts("dwo_package_number_verify success");
    return 0;
}

// Runs the package checks, the root file system rule and the room check in that order, and records
// the outcome as the update status. A failed check sets the verify-failed status and returns -1;
// the verify-ok status is written only after all have passed.
int dwo_dua_verify_delta()
{
    const char *tag = "dwo_dua_verify_delta";
    QEL_LOG(tag, "dwo_dua_verify_delta start\n");
    if (dwo_package_size_verify(QEL_DUA_DELTA_PACKAGE) == -1) {
        puts("dwo_package_number_verify error");
        QEL_LOG(tag, "dwo_package_number_verify error\n");
        (void)qel_dua_set_update_status(QEL_STATUS_VERIFY_FAILED);
        QEL_LOG(tag, "dwo_dua_verify_delta error\n");
        return -1;
    }
    // What the root file system records ask for stays inside the root file system.
    if (dwo_rootfs_package_allowed(QEL_DUA_DELTA_PACKAGE, tag) != 0) {
        puts("dwo_package_number_verify error");
        QEL_LOG(tag, "dwo_package_number_verify error\n");
        (void)qel_dua_set_update_status(QEL_STATUS_VERIFY_FAILED);
        QEL_LOG(tag, "dwo_dua_verify_delta error\n");
        return -1;
    }
    // The room the update needs, on every file system, before anything is written for it.
    const bool room_ok = dwo_update_room_check(system_update_list, tag, false);
    // The recovery list is checked first in this condition, so its shortage is looked for even
    // when the system list has already failed. Putting room_ok first would skip that second check.
    if (!dwo_update_room_check(recoveryfs_update_list, tag, false) || !room_ok) {
        puts("dwo_package_number_verify error");
        QEL_LOG(tag, "dwo_package_number_verify error\n");
        (void)qel_dua_set_update_status(QEL_STATUS_VERIFY_FAILED);
        QEL_LOG(tag, "dwo_dua_verify_delta error\n");
        return -1;
    }
    // A good package whose status can't be stored still counts as a failure, so 0 means that the
    // verify-ok status was set successfully.
    if (qel_dua_set_update_status(QEL_STATUS_VERIFY_OK) != 0) {
        puts("set recovery verify status error");
        QEL_LOG(tag, "set recovery verify status error\n");
        QEL_LOG(tag, "dwo_dua_verify_delta error\n");
        return -1;
    }
    QEL_LOG(tag, "dwo_dua_verify_delta success\n");
    return 0;
}

// Does the mark, checksum, version and bounds checks on a stream the caller has opened, and gives
// the outcome in o_result instead of printing it. It doesn't close the stream, and it leaves out
// the manifest and retry steps of dwo_package_size_verify. The result is filled in on failure too,
// with what was learned up to that point.
int dwo_package_check(FILE *package, const char *i_version, int i_version_len,
                      dwo_package_check_result *o_result)
{
    dwo_package_check_result r{};
    // Entry 0 is a valid index, so -1 stands for no bad entry.
    r.bad_entry = -1;
    // Every return goes through here, so the verdict and the fields gathered so far always reach
    // the caller.
    auto finish = [&](dwo_package_verdict v) {
        r.verdict = v;
        *o_result = r;
        return v == DWO_PACKAGE_OK ? 0 : -1;
    };
    int64_t length = stream_length(package);
    if (length < 0) {
        return finish(DWO_PACKAGE_READ_ERROR);
    }
    r.length = static_cast<uint64_t>(length);
    uint8_t raw_head[QEL_FULL_HEADER_SIZE] = {};
    if (fread(raw_head, 1, sizeof raw_head, package) < sizeof raw_head) {
        return finish(DWO_PACKAGE_SHORT_HEADER);
    }
    head_info_decode(raw_head, &r.head);
    if (r.head.magic != QEL_PACKAGE_MAGIC) {
        return finish(DWO_PACKAGE_BAD_MAGIC);
    }
    // The header read has left the stream just behind the header, where the sum has to begin, and
    // r.sum starts at 0 from the initialisation above.
    if (dwo_package_stream_sum(package, &r.sum) != 0) {
        return finish(DWO_PACKAGE_READ_ERROR);
    }
    // Set before the comparison, so after a mismatch the caller can tell that r.sum is the
    // complete sum and not a partial one.
    r.checksum_done = true;
    if (static_cast<int32_t>(0u - r.sum) != r.head.crc) {
        return finish(DWO_PACKAGE_BAD_CHECKSUM);
    }
    if (fseek(package, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        return finish(DWO_PACKAGE_READ_ERROR);
    }
    // A null version skips this check, which allows a package to be examined without an installed
    // version to compare it with.
    if (i_version != nullptr) {
        int cmp = dwo_package_version_compare(r.head, i_version, i_version_len);
        if (cmp != 0) {
            return finish(cmp == 1 ? DWO_PACKAGE_VERSION_LENGTH : DWO_PACKAGE_VERSION_TEXT);
        }
    }
    // Only accepted entries are counted. If the third of five runs past the end, entries_read and
    // bad_entry are both 2.
    for (; r.entries_read < r.head.filetotal; ++r.entries_read) {
        uint8_t raw_entry[QEL_FULL_ENTRY_SIZE] = {};
        if (fread(raw_entry, 1, sizeof raw_entry, package) < sizeof raw_entry) {
            r.bad_entry = r.entries_read;
            return finish(DWO_PACKAGE_SHORT_TABLE);
        }
        file_info entry;
        file_info_decode(raw_entry, &entry);
        if (!dwo_package_entry_in_bounds(entry, r.length)) {
            r.bad_entry = r.entries_read;
            return finish(DWO_PACKAGE_ENTRY_PAST_END);
        }
    }
    // A negative count never enters the loop, so it would pass as an empty table without this
    // test.
    if (r.head.filetotal < 0) {
        return finish(DWO_PACKAGE_NEGATIVE_COUNT);
    }
    return finish(DWO_PACKAGE_OK);
}

// Returns fixed strings that the caller must not free. The switch has no default, so a compiler
// can warn when a new verdict lacks a text; a value outside the list gives "unknown".
const char *dwo_package_verdict_text(dwo_package_verdict verdict)
{
    switch (verdict) {
        case DWO_PACKAGE_OK:
            return "ok";
        case DWO_PACKAGE_SHORT_HEADER:
            return "header shorter than 68 bytes";
        case DWO_PACKAGE_BAD_MAGIC:
            return "bad mark";
        case DWO_PACKAGE_READ_ERROR:
            return "read error";
        case DWO_PACKAGE_BAD_CHECKSUM:
            return "checksum mismatch";
        case DWO_PACKAGE_VERSION_LENGTH:
            return "version length differs";
        case DWO_PACKAGE_VERSION_TEXT:
            return "version differs";
        case DWO_PACKAGE_SHORT_TABLE:
            return "entry table cut short";
        case DWO_PACKAGE_ENTRY_PAST_END:
            return "entry data past the end of the file";
        case DWO_PACKAGE_NEGATIVE_COUNT:
            return "negative entry count";
    }
    return "unknown";
}
