// The package container: record decoders, the full-layout lookup used by the update driver, and
// the compact-layout lookup and extraction tools.
#include "qel_file_package.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel_common.h"
#include "qel_log_message.h"

namespace {

// Only sets how many bytes move per read; the copied result is the same for another value. A
// 250-byte entry goes through as 100, 100 and 50.
constexpr size_t kCopyChunk = 100;

// Width of a text field that need not be terminated, as an int for "%.*s".

// Exact byte comparison of a bounded name field with a terminated name.
bool name_equals(const char *field, size_t width, const char *name)
{
    // The field may fill its whole width without a zero byte, so its length is bounded by `width`.
    // Lengths are compared first, which keeps memcmp inside both strings and stops "boot" from
    // matching "boot2". Bytes after the first zero in the field are ignored.
    size_t n = strnlen(field, width);
    return strlen(name) == n && memcmp(field, name, n) == 0;
}

// A compact entry name becomes one path component below the target folder: it must not be empty,
// "." or "..", nor contain a '/'.
bool is_plain_file_name(const char *field, size_t width)
{
    // The slash search covers just the `n` bytes before the terminator, since later bytes never
    // reach the path. Names that merely begin with dots, such as "..a", are accepted.
    size_t n = strnlen(field, width);
    if (n == 0 || memchr(field, '/', n) != nullptr) {
        return false;
    }
    return !(n == 1 && field[0] == '.') && !(n == 2 && field[0] == '.' && field[1] == '.');
}

// Copies `size` bytes from the package's current position to `out` through the 100-byte buffer.
// Returns 0, 1 when a read delivered nothing, 2 when a write fell short.
int copy_chunks(FILE *package, FILE *out, uint32_t size)
{
    // Reads and writes start at the current positions of both streams and leave them just after
    // the last byte moved, so consecutive calls walk through adjacent data. A size of 0 returns 0
    // without any read. On failure the bytes already written stay in `out`.
    uint8_t buf[kCopyChunk];
    uint32_t written = 0;
    while (written < size) {
        memset(buf, 0, sizeof buf);
        // The last request is cut to what remains, so the copy never reads into the data after the
        // entry. `written` cannot pass `size`, so the subtraction does not wrap.
        size_t want = size - written < kCopyChunk ? size - written : kCopyChunk;
        size_t got = fread(buf, 1, want, package);
        // A short read that delivered something is not an error: its bytes are written and the
        // loop asks for the rest. Giving up at zero bytes keeps a truncated package from looping
        // forever.
        if (got == 0) {
            return 1;
        }
        size_t put = fwrite(buf, 1, got, out);
        if (put < got) {
            return 2;
        }
        written += static_cast<uint32_t>(put);
    }
    return 0;
}

}  // namespace

void qel_assert_fail(const char *expr, const char *module, unsigned line, const char *function)
{
    // abort() need not flush stdio buffers, so pending output is pushed out first; it then also
    // appears before the assertion message.
    fflush(stdout);
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
            module, line, function, expr);
    abort();
}

// Fields are taken from fixed little-endian positions rather than by overlaying the struct, so
// host byte order and padding do not matter. Nothing is validated here. `filetotal` is signed: a
// stored 0xFFFFFFFF becomes -1, and a loop counting up to it runs zero times.
void head_info_decode(const uint8_t in[QEL_FULL_HEADER_SIZE], head_info *out)
{
    out->magic = le32_get(in);
    out->filetotal = static_cast<int32_t>(le32_get(in + 4));
    memcpy(out->version, in + 8, QEL_FULL_VERSION_LEN);
    out->crc = static_cast<int32_t>(le32_get(in + 60));
}

void file_info_decode(const uint8_t in[QEL_FULL_ENTRY_SIZE], file_info *out)
{
    // The name is copied as raw bytes and gets no terminator, so readers must bound it with
    // QEL_FULL_NAME_LEN, as name_equals and the "%.*s" logging do.
    memcpy(out->name, in, QEL_FULL_NAME_LEN);
    out->size = le32_get(in + 256);
    out->offset = le32_get(in + 260);
    out->image_size = static_cast<int32_t>(le32_get(in + 264));
    out->file_count = le32_get(in + 268);
}

// The name may be unterminated here as well. The offset is decoded as signed because it is handed
// to fseek, where a negative value such as -1 is refused.
void compact_file_info_decode(const uint8_t in[QEL_COMPACT_ENTRY_SIZE], compact_file_info *out)
{
    memcpy(out->name, in, QEL_COMPACT_NAME_LEN);
    out->size = le32_get(in + 32);
    out->offset = static_cast<int32_t>(le32_get(in + 36));
}

// Walks the entry table from the front and stops at the first matching name, so a duplicate
// further on is never seen. Returns the 1-based position of the entry, 0 when the table holds no
// such name, and -1 when the package cannot be opened or read. `o_file_info` is written only on a
// match.
int dwo_get_partfile_info(const char *i_package_path, const char *i_infile_name,
                          file_info *o_file_info)
{
    const char *tag = "dwo_get_partfile_info";
    uint8_t head[QEL_FULL_HEADER_SIZE];
    uint8_t entry[QEL_FULL_ENTRY_SIZE];
    memset(head, 0, sizeof head);
    memset(entry, 0, sizeof entry);

    unique_file package(qel_fopen(i_package_path, "rb+"));
    if (!package) {
        QEL_LOG(tag, "open file error:%s\n", strerror(errno));
        QEL_LOG(tag, "dwo_get_partfile_info error\n");
        return -1;
    }
    if (fread(head, 1, sizeof head, package.get()) < sizeof head) {
        QEL_LOG(tag, "read file block:%s\n", strerror(errno));
        QEL_LOG(tag, "dwo_get_partfile_info error\n");
        return -1;
    }
    head_info header;
    head_info_decode(head, &header);

    int result = 0;
    for (int32_t i = 0; i < header.filetotal; ++i) {
        size_t got = fread(entry, 1, sizeof entry, package.get());
        file_info info;
        file_info_decode(entry, &info);
        QEL_LOG(tag, "file_info.name=%.*s,file_info.size=%d,file_info.offset=%d\n",
                text_width(info.name, QEL_FULL_NAME_LEN), info.name, static_cast<int>(info.size),
                static_cast<int>(info.offset));
        // The entry has been decoded and logged by now, but after a short read its values are not
        // a complete record, so this test has to come before the name comparison.
        if (got < sizeof entry) {
            QEL_LOG(tag, "read file:%s\n", strerror(errno));
            QEL_LOG(tag, "dwo_get_partfile_info error\n");
            return -1;
        }
        if (name_equals(info.name, QEL_FULL_NAME_LEN, i_infile_name)) {
            *o_file_info = info;
            // Counting from 1 keeps 0 free for "not found": a match at i = 0 returns 1, one at i =
            // 4 returns 5.
            result = i + 1;
            break;
        }
    }
    (void)sync_and_close(package.release());
    QEL_LOG(tag, "dwo_get_partfile_info end\n");
    return result;
}

// Compact-layout counterpart of dwo_get_partfile_info with the same result convention: 1-based
// position, 0 for no match, -1 for failure. It also refuses a package whose magic differs.
// `o_file_info` keeps its old content unless a name matches.
int get_infile_info(const char *i_package_path, const char *i_infile_name,
                    compact_file_info *o_file_info)
{
    const char *tag = "get_infile_info";
    QEL_ASSERT_ARG(i_package_path, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_ASSERT_ARG(i_infile_name, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_ASSERT_ARG(o_file_info, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_LOG(tag, "get_infile_info start, package path=%s, infile name=%s\n", i_package_path,
            i_infile_name);

    // Every failure after the argument checks leaves through this helper, so the log ends with the
    // same line and the caller gets -1; the open package is closed by its unique_file.
    auto fail = [&]() {
        QEL_LOG(tag, "get_infile_info error\n");
        return -1;
    };
    unique_file package(qel_fopen(i_package_path, "rb+"));
    if (!package) {
        QEL_LOG(tag, "open file error:%s\n", strerror(errno));
        return fail();
    }
    uint8_t head[QEL_COMPACT_HEADER_SIZE] = {};
    if (fread(head, 1, sizeof head, package.get()) < sizeof head) {
        QEL_LOG(tag, "read file block:%s\n", strerror(errno));
        return fail();
    }
    uint32_t magic = le32_get(head);
    int32_t filetotal = static_cast<int32_t>(le32_get(head + 4));
    QEL_LOG(tag, "%s,head_info.magic=0x%x,head_info.filetotal=%d\n", "get_infile_info", magic,
            filetotal);
    // Tested after the header has been logged, so a refused package still shows the magic it
    // carried.
    if (magic != QEL_PACKAGE_MAGIC) {
        QEL_LOG(tag, "magic error\n");
        return fail();
    }
    int result = 0;
    // A count of zero or below skips the loop and gives 0, the same answer as a table without the
    // name.
    for (int32_t i = 0; i < filetotal; ++i) {
        uint8_t raw[QEL_COMPACT_ENTRY_SIZE] = {};
        size_t got = fread(raw, 1, sizeof raw, package.get());
        compact_file_info info;
        compact_file_info_decode(raw, &info);
        QEL_LOG(tag, "file_info.name=%.*s,file_info.size=%d,file_info.offset=%d\n",
                text_width(info.name, QEL_COMPACT_NAME_LEN), info.name, static_cast<int>(info.size),
                info.offset);
        if (got < sizeof raw) {
            QEL_LOG(tag, "read file:%s\n", strerror(errno));
            return fail();
        }
        if (name_equals(info.name, QEL_COMPACT_NAME_LEN, i_infile_name)) {
            *o_file_info = info;
            result = i + 1;
            break;
        }
    }
    package.reset();
    QEL_LOG(tag, "get_infile_info end\n");
    return result;
}

// Looks the entry up by name, seeks to its offset and copies its bytes to the output path. Unlike
// get_infile_info, a missing name is a failure here and returns -1; success is 0, not a position.
// The output is opened only after the entry is found, so a failed lookup leaves an existing output
// file as it was, whereas a later copy failure leaves it truncated or partly written.
int package_split_file(const char *i_package_path, const char *i_infile_name,
                       const char *i_output_path)
{
    const char *tag = "package_split_file";
    QEL_ASSERT_ARG(i_package_path, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_ASSERT_ARG(i_infile_name, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_LOG(tag, "package_split_file start, package path=%s, infile name=%s\n, output path=%s",
            i_package_path, i_infile_name, i_output_path != nullptr ? i_output_path : "(null)");

    auto fail = [&]() {
        QEL_LOG(tag, "package_split_file error\n");
        return -1;
    };
    unique_file package(qel_fopen(i_package_path, "rb+"));
    if (!package) {
        QEL_LOG(tag, "open file error:%s\n", strerror(errno));
        return fail();
    }
    uint8_t head[QEL_COMPACT_HEADER_SIZE] = {};
    if (fread(head, 1, sizeof head, package.get()) < sizeof head) {
        QEL_LOG(tag, "read file error:%s\n", strerror(errno));
        return fail();
    }
    if (le32_get(head) != QEL_PACKAGE_MAGIC) {
        QEL_LOG(tag, "magic error:%s\n", strerror(errno));
        return fail();
    }
    int32_t filetotal = static_cast<int32_t>(le32_get(head + 4));
    compact_file_info info;
    bool found = false;
    // `found` ends the loop before the next decode, so `info` still holds the matching entry
    // afterwards. Without a match it holds the last entry read, or nothing at all for an empty
    // table, and must not be used.
    for (int32_t i = 0; i < filetotal && !found; ++i) {
        uint8_t raw[QEL_COMPACT_ENTRY_SIZE] = {};
        size_t got = fread(raw, 1, sizeof raw, package.get());
        compact_file_info_decode(raw, &info);
        QEL_LOG(tag, "file_info.name=%.*s,file_info.size=%d,file_info.offset=%d\n",
                text_width(info.name, QEL_COMPACT_NAME_LEN), info.name, static_cast<int>(info.size),
                info.offset);
        if (got < sizeof raw) {
            QEL_LOG(tag, "read package file error:%s\n", strerror(errno));
            return fail();
        }
        found = name_equals(info.name, QEL_COMPACT_NAME_LEN, i_infile_name);
    }
    if (!found) {
        QEL_LOG(tag, "not found the file\n");
        return fail();
    }
    if (i_output_path == nullptr) {
        // No library call has failed at this point, so the message names EINVAL itself instead of
        // reading errno.
        QEL_LOG(tag, "open split file error:%s\n", strerror(EINVAL));
        return fail();
    }
    unique_file out(qel_fopen(i_output_path, "wb+"));
    if (!out) {
        QEL_LOG(tag, "open split file error:%s\n", strerror(errno));
        return fail();
    }
    // A negative offset cannot be sought to; copying from wherever the stream stands would
    // deliver the wrong bytes.
    if (fseek(package.get(), info.offset, SEEK_SET) != 0) {
        QEL_LOG(tag, "seek package file error:%s\n", strerror(errno));
        return fail();
    }
    // The seek has placed the package at the entry's first byte, counted from the start of the
    // file. An entry of size 0 succeeds and leaves an empty output file.
    int rc = copy_chunks(package.get(), out.get(), info.size);
    if (rc == 1) {
        QEL_LOG(tag, "read %s file error:%s\n", i_output_path, strerror(errno));
        return fail();
    }
    if (rc == 2) {
        QEL_LOG(tag, "write package file error:%s\n", strerror(errno));
        return fail();
    }
    out.reset();
    package.reset();
    QEL_LOG(tag, "package_split_file end\n");
    return 0;
}

// Extracts every entry into the target folder and writes a listing of names and sizes beside them.
// Entry offsets are not consulted: the data is read straight on after the table, so it must lie
// there without gaps and in table order. With sizes 150 and 30, the first file takes bytes 0 to
// 149 after the table and the second 150 to 179. A failure midway returns -1 and leaves the files
// already extracted.
int package_split_all(const char *i_package_path, const char *i_target_dir)
{
    const char *tag = "package_split_all";
    QEL_ASSERT_ARG(i_package_path, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_ASSERT_ARG(i_target_dir, QEL_FILE_PACKAGE_SOURCE_NAME);
    QEL_LOG(tag, "package_split_all start, package path=%s, target dir=%s\n", i_package_path,
            i_target_dir);
    uint8_t head[QEL_COMPACT_HEADER_SIZE];
    uint8_t table[QEL_SPLIT_MAX_ENTRIES * QEL_COMPACT_ENTRY_SIZE];
    char path[QEL_SPLIT_PATH_LEN];
    memset(head, 0, sizeof head);
    memset(table, 0, sizeof table);

    auto fail = [&]() {
        QEL_LOG(tag, "package_split_all error\n");
        return -1;
    };
    // Builds "<target>/<name>" in the path buffer; false when it would not fit.
    auto build_path = [&](const char *name, int name_len) {
        memset(path, 0, sizeof path);
        int n = snprintf(path, sizeof path, "%s/%.*s", i_target_dir, name_len, name);
        // snprintf returns the length it wanted to write, without the terminator. A result equal
        // to the buffer size therefore already means a lost last character and is refused, since a
        // cut path would name a different file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            QEL_LOG(tag, "path too long:%s/%.*s\n", i_target_dir, name_len, name);
            return false;
        }
        return true;
    };

    unique_file package(qel_fopen(i_package_path, "rb+"));
    if (!package) {
        QEL_LOG(tag, "open package error:%s\n", strerror(errno));
        return fail();
    }
    if (fread(head, 1, sizeof head, package.get()) < sizeof head) {
        QEL_LOG(tag, "read package file error:%s\n", strerror(errno));
        return fail();
    }
    if (le32_get(head) != QEL_PACKAGE_MAGIC) {
        QEL_LOG(tag, "magic error:%s\n", strerror(errno));
        return fail();
    }
    int32_t filetotal = static_cast<int32_t>(le32_get(head + 4));
    // The table has room for 32 entries; a count outside 0..32 is refused before any read.
    if (filetotal < 0 || filetotal > QEL_SPLIT_MAX_ENTRIES) {
        QEL_LOG(tag, "filetotal error:%d, allowed 0..%d\n", filetotal, QEL_SPLIT_MAX_ENTRIES);
        return fail();
    }
    // The range check above makes the cast and the product harmless. A count of 0 asks for 0
    // bytes, which passes the length test, and the run ends with an empty listing.
    size_t table_len = static_cast<size_t>(filetotal) * QEL_COMPACT_ENTRY_SIZE;
    if (fread(table, 1, table_len, package.get()) < table_len) {
        QEL_LOG(tag, "read package file error:%s\n", strerror(errno));
        return fail();
    }
    // The listing is opened before the loop because `path` is one shared buffer that each entry
    // name overwrites.
    if (!build_path("split_file_info", static_cast<int>(strlen("split_file_info")))) {
        return fail();
    }
    unique_file listing(qel_fopen(path, "wb+"));
    if (!listing) {
        QEL_LOG(tag, "open split info file:%s\n", strerror(errno));
        return fail();
    }
    for (int32_t i = 0; i < filetotal; ++i) {
        compact_file_info info;
        compact_file_info_decode(table + static_cast<size_t>(i) * QEL_COMPACT_ENTRY_SIZE, &info);
        int name_len = text_width(info.name, QEL_COMPACT_NAME_LEN);
        // The name is one file below the target folder, never a way out of it.
        if (!is_plain_file_name(info.name, QEL_COMPACT_NAME_LEN)) {
            QEL_LOG(tag, "illegal file name:%.*s\n", name_len, info.name);
            return fail();
        }
        if (!build_path(info.name, name_len)) {
            return fail();
        }
        unique_file entry(qel_fopen(path, "wb+"));
        if (!entry) {
            QEL_LOG(tag, "open %.*s file error:%s\n", name_len, info.name, strerror(errno));
            return fail();
        }
        // Must consume exactly `info.size` bytes: the next entry's data begins where this copy
        // stops.
        int rc = copy_chunks(package.get(), entry.get(), info.size);
        if (rc == 1) {
            QEL_LOG(tag, "read %.*s file error:%s\n", name_len, info.name, strerror(errno));
            return fail();
        }
        if (rc == 2) {
            QEL_LOG(tag, "write package file error\n");
            return fail();
        }
        // The entry's file is closed before its record goes into the listing, so the listing holds
        // no entry whose copy was cut short.
        entry.reset();
        fprintf(listing.get(), "%.*s %d", name_len, info.name, static_cast<int>(info.size));
    }
    listing.reset();
    package.reset();
    QEL_LOG(tag, "package_split_all end\n");
    return 0;
}
