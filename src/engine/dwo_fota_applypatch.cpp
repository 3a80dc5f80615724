// The binary patch applier: three streams (control, diff, extra) turn the old image into the new
// image. A BSDIFF40 patch is three bzip2 streams; a second-format patch (dwo_patch_format.h) three
// streams with the codecs its header names. Both are read through the same stream reader
// (dwo_patch_decoder.h), so that the loop below does not depend on the format.
//
// The applier streams: the new image leaves through a fixed output buffer as it is produced, and
// the old image is read through a fixed window where the patch points, so that the memory of one
// application is the same for a 1 MiB and a 1 GiB image (the three decompressors, the window and
// the output buffer). A patch is checked against the size of its destination before anything is
// reserved or written, and a control stream that goes on without producing output is cut off.
#include "dwo_fota_applypatch.h"
#include "dwo_fota_progress.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "dwo_patch_decoder.h"
#include "dwo_patch_format.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_applypatch";
constexpr size_t kHeaderSize = DWO_BSDIFF40_HEADER_SIZE;
// The new image leaves in pieces of this size; the old image is read in windows of this size.
constexpr size_t kOutBuffer = 512 * 1024;
constexpr size_t kOldWindow = 512 * 1024;
// Where the old image can be mapped whole, it is read through a read-only mapping, which spares
// the copy of the old bytes. The mapped pages are let go whenever about this much of the old
// image may have been mapped since the last time, so that only the part the patch has just
// looked at counts as memory. Each touch of a new place maps the pages around it as well (the
// kernel's fault-around, 64 KiB by default), which is counted too.
constexpr uint64_t kOldMapRelease = 2u << 20;
constexpr uint64_t kFaultAround = 64u << 10;
// Written data is handed to the kernel's write-back every this many bytes, so that the final
// fsync finds little left to do on a disk.
constexpr uint64_t kWritebackStep = 8u << 20;
// Control triples in a row that produce no byte of the new image ((0, 0, x) triples) before the
// patch is refused: a generator never writes more than one in a row, and a hostile control
// stream could otherwise keep the applier busy for as long as it decompresses.
constexpr uint32_t kMaxIdleTriples = 1024;

// How a format's messages name a stream that fails: BSDIFF40 patches keep the messages the agent
// has always printed for them (the bzip2 library's names and result codes, as its BZFILE reader
// gave them); second-format patches name the stream and the reason.
struct patch_dialect {
    void (*read_failed)(int stream, const dwo_patch_stream_reader &r);
    void (*open_failed)(int stream, const dwo_patch_stream_reader &r);
    const char *opened;  // logged once the streams are open, or null
};

void bsdiff40_read_failed(int stream, const dwo_patch_stream_reader &r)
{
    if (stream == 0) {
        // A read after the end of the stream is the library's sequence error.
        const int lenread = static_cast<int>(r.got());
        const int err = r.ended_before() ? BZ_SEQUENCE_ERROR : r.code();
        QEL_LOG(kTag, "cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, err);
        printf("dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread,
               err);
        return;
    }
    const char *name = stream == 1 ? "dpfbz2" : "epfbz2";
    QEL_LOG(kTag, "%s BZ2_bzRead error!\n", name);
    printf("dwo_fota_applypatch : %s BZ2_bzRead error!\n", name);
}

void bsdiff40_open_failed(int stream, const dwo_patch_stream_reader &r)
{
    static const char *const kNames[3] = {"cpfbz2", "dpfbz2", "epfbz2"};
    QEL_LOG(kTag, "%s BZ2_bzReadOpen error! bz2err = %d\n", kNames[stream], r.code());
    printf("dwo_fota_applypatch : %s BZ2_bzReadOpen error! bz2err = %d\n", kNames[stream],
           r.code());
}

void report2(int stream, const dwo_patch_stream_reader &r)
{
    static const char *const kNames[3] = {"control", "diff", "extra"};
    QEL_LOG(kTag, "%s stream error: %s!\n", kNames[stream], r.why());
    printf("dwo_fota_applypatch : %s stream error: %s!\n", kNames[stream], r.why());
}

constexpr patch_dialect kBsdiff40 = {bsdiff40_read_failed, bsdiff40_open_failed,
                                     "epfbz2 BZ2_bzReadOpen success!\n"};
constexpr patch_dialect kPatch2 = {report2, report2, nullptr};

// Everything one application holds. The destructor is the clean-up of every path: the streams'
// decoders, then the descriptors, then the buffers; a temporary new file that did not take the
// new file's place is removed.
struct patch_work {
    FILE *fp_patch = nullptr;
    // The three streams (control, diff, extra), read from the patch's descriptor.
    dwo_patch_stream_layout layout[3];
    dwo_patch_stream_reader rd[3];
    const patch_dialect *dialect = &kBsdiff40;

    // Old image: descriptor, size and the window [win_start, win_start + win_len) at win_data:
    // the whole image mapped read-only (map, map_len) or, where it cannot be mapped (a flash
    // device, no address space for it), the read buffer `win`.
    int old_fd = -1;
    int64_t oldsize = 0;
    uint8_t *win = nullptr;
    const uint8_t *win_data = nullptr;
    int64_t win_start = 0;
    size_t win_len = 0;
    void *map = nullptr;
    size_t map_len = 0;
    uint64_t map_touched = 0;

    // New image: output buffer and its fill, the descriptor written to.
    uint8_t *out = nullptr;
    size_t out_fill = 0;
    int new_fd = -1;
    bool own_new_fd = false;  // opened here (the path form); closed and removed on failure
    std::string tmp_real;     // temporary file that becomes the new file, when there is one
    uint64_t written = 0;
    uint64_t new_size = 0;  // as the patch's header announces it
    uint64_t writeback_from = 0;

    patch_work() = default;
    patch_work(const patch_work &) = delete;
    patch_work &operator=(const patch_work &) = delete;
    ~patch_work()
    {
        sync_and_close(fp_patch);
        fp_patch = nullptr;
        if (map != nullptr) {
            munmap(map, map_len);
        }
        if (old_fd >= 0) {
            close(old_fd);
        }
        if (own_new_fd && new_fd >= 0) {
            close(new_fd);
        }
        if (!tmp_real.empty()) {
            unlink(tmp_real.c_str());
        }
        free(win);
        free(out);
    }
};

// Reads exactly n bytes of stream s into dst. false after the stream's message.
bool read_stream(patch_work &w, int s, uint8_t *dst, size_t n)
{
    if (w.rd[s].read(dst, n)) {
        return true;
    }
    w.dialect->read_failed(s, w.rd[s]);
    return false;
}

// Starts the decoders of the three streams on the patch's descriptor. false after the message.
bool open_streams(patch_work &w)
{
    const int fd = fileno(w.fp_patch);
    for (int s = 0; s < 3; ++s) {
        if (!w.rd[s].open(w.layout[s], fd, nullptr)) {
            w.dialect->open_failed(s, w.rd[s]);
            return false;
        }
    }
    return true;
}

void add_bytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    typedef uint8_t v16 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v16 a, b;
        memcpy(&a, dst + i, 16);
        memcpy(&b, src + i, 16);
        a += b;
        memcpy(dst + i, &a, 16);
    }
    for (; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
    }
}

// Maps the whole old image read-only, where that can be done; otherwise the read window serves.
void map_old(patch_work &w)
{
    if (static_cast<uint64_t>(w.oldsize) > SIZE_MAX / 2) {
        return;
    }
    const size_t len = static_cast<size_t>(w.oldsize);
    void *p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, w.old_fd, 0);
    if (p == MAP_FAILED) {
        return;
    }
    w.map = p;
    w.map_len = len;
    w.win_start = 0;
    w.win_len = len;
    w.win_data = static_cast<const uint8_t *>(p);
}

// Counts `n` bytes of the mapped old image as touched, and lets the mapped pages go once enough
// has been; they stay in the page cache and come back at the next touch.
void touch_old(patch_work &w, size_t n)
{
    w.map_touched += n + kFaultAround;
    if (w.map_touched >= kOldMapRelease) {
        (void)madvise(w.map, w.map_len, MADV_DONTNEED);
        w.map_touched = 0;
    }
}

// Adds the old bytes [pos, pos + n) (all inside the old image) to dst, seeing the old image
// through the window. false after a failed read.
bool add_old(patch_work &w, uint8_t *dst, int64_t pos, size_t n)
{
    while (n > 0) {
        if (pos < w.win_start || pos >= w.win_start + static_cast<int64_t>(w.win_len)) {
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(kOldWindow), w.oldsize - pos));
            if (lseek(w.old_fd, static_cast<off_t>(pos), SEEK_SET) < 0 ||
                read_full(w.old_fd, w.win, want) != static_cast<ssize_t>(want)) {
                w.win_len = 0;
                return false;
            }
            w.win_start = pos;
            w.win_len = want;
            w.win_data = w.win;
        }
        const size_t at = static_cast<size_t>(pos - w.win_start);
        const size_t take = std::min(n, w.win_len - at);
        add_bytes(dst, w.win_data + at, take);
        if (w.map != nullptr) {
            touch_old(w, take);
        }
        dst += take;
        pos += static_cast<int64_t>(take);
        n -= take;
    }
    return true;
}

// Writes the output buffer out. false after a short write.
bool flush_out(patch_work &w)
{
    if (w.out_fill == 0) {
        return true;
    }
    if (write_full(w.new_fd, w.out, w.out_fill) != w.out_fill) {
        return false;
    }
    w.written += w.out_fill;
    w.out_fill = 0;
    dwo_progress_work(w.written, w.new_size);
#ifdef SYNC_FILE_RANGE_WRITE
    // Start the write-back of what is complete; the final fsync waits for it. Not supported by
    // every file (a pipe, a device): then the fsync does all of it.
    if (w.own_new_fd && w.written - w.writeback_from >= kWritebackStep) {
        (void)sync_file_range(w.new_fd, static_cast<off_t>(w.writeback_from),
                              static_cast<off_t>(w.written - w.writeback_from),
                              SYNC_FILE_RANGE_WRITE);
        w.writeback_from = w.written;
    }
#endif
    return true;
}

void report_old_read() { puts("dwo_fota_applypatch : old file fread error"); }
void report_write() { puts("write new file error"); }

// Diff part: `count` bytes of the diff stream, each added to the old byte at the same relative
// position (old positions outside the old image add nothing). 0 or -1 after its message.
int diff_part(patch_work &w, int32_t count, int64_t oldstart)
{
    if (count < 0) {
        // The library refuses a negative count with its parameter error.
        QEL_LOG(kTag, "dpfbz2 BZ2_bzRead error!\n");
        puts("dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!");
        return -1;
    }
    int64_t done = 0;
    while (done < count) {
        const size_t piece = std::min(static_cast<size_t>(count - done), kOutBuffer - w.out_fill);
        uint8_t *dst = w.out + w.out_fill;
        if (!read_stream(w, 1, dst, piece)) {
            return -1;
        }
        // Only the old positions inside the old image contribute: clip once per piece, then add
        // without a test per byte.
        const int64_t start = oldstart + done;
        const int64_t lo = std::max<int64_t>(0, -start);
        const int64_t hi = std::min<int64_t>(static_cast<int64_t>(piece), w.oldsize - start);
        if (lo < hi && !add_old(w, dst + lo, start + lo, static_cast<size_t>(hi - lo))) {
            report_old_read();
            return -1;
        }
        w.out_fill += piece;
        done += static_cast<int64_t>(piece);
        if (w.out_fill == kOutBuffer && !flush_out(w)) {
            report_write();
            return -1;
        }
    }
    return 0;
}

// Extra part: `count` bytes of the extra stream copied as they are. 0 or -1 after its message.
int extra_part(patch_work &w, int32_t count)
{
    if (count < 0) {
        QEL_LOG(kTag, "epfbz2 BZ2_bzRead error!\n");
        puts("dwo_fota_applypatch : epfbz2 BZ2_bzRead error!");
        return -1;
    }
    int64_t done = 0;
    while (done < count) {
        const size_t piece = std::min(static_cast<size_t>(count - done), kOutBuffer - w.out_fill);
        if (!read_stream(w, 2, w.out + w.out_fill, piece)) {
            return -1;
        }
        w.out_fill += piece;
        done += static_cast<int64_t>(piece);
        if (w.out_fill == kOutBuffer && !flush_out(w)) {
            report_write();
            return -1;
        }
    }
    return 0;
}

// Where the new image goes: a descriptor the caller gives, or a path.
struct new_target {
    int fd = -1;
    const char *path = nullptr;
};

// Opens the new file of the path form. A new file that does not exist yet or is a regular file
// is built in a temporary file beside it that takes its place at the end, so that a failure
// leaves the new file as it was; anything else (a device, a link) is written in place.
bool open_new(patch_work &w, const char *i_new_path)
{
    // A work file of the agent's folder is always made afresh: a link or FIFO found there was
    // not put there by the agent.
    const bool work_file = !dwo_work_name(i_new_path).empty();
    const std::string real = work_file ? plat_path_nofollow(i_new_path) : plat_path(i_new_path);
    struct stat st {};
    const bool replace = work_file || (lstat(real.c_str(), &st) != 0 ? errno == ENOENT
                                                                     : S_ISREG(st.st_mode));
    if (replace) {
        // Made afresh: whatever is at the name (a leftover, a link) is removed, never written
        // through.
        const std::string tmp = real + ".part";
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            return false;
        }
        w.new_fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (w.new_fd >= 0) {
            w.tmp_real = tmp;
        }
    } else {
        w.new_fd = open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    w.own_new_fd = w.new_fd >= 0;
    return w.new_fd >= 0;
}

// Flushes, syncs and closes the new file of the path form and puts it in place. false after a
// failure (the temporary file is removed by the clean-up).
bool finish_new(patch_work &w, const char *i_new_path)
{
    const int fd = w.new_fd;
    w.new_fd = -1;
    w.own_new_fd = false;
    const bool synced = fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!synced || !closed) {
        return false;
    }
    if (!w.tmp_real.empty()) {
        const std::string real = dwo_work_name(i_new_path).empty()
                                     ? plat_path(i_new_path)
                                     : plat_path_nofollow(i_new_path);
        if (rename(w.tmp_real.c_str(), real.c_str()) != 0) {
            return false;
        }
        w.tmp_real.clear();
    }
    return true;
}

int run_patch(patch_work &w, const char *i_old_path, new_target i_new, int32_t newsize);

// Refuses a new image larger than its destination: before anything is reserved or written.
bool fits(int32_t newsize, int64_t i_new_size_bound)
{
    if (static_cast<int64_t>(newsize) <= i_new_size_bound) {
        return true;
    }
    QEL_LOG(kTag, "newsize %d larger than the destination (%lld bytes)!\n", newsize,
            static_cast<long long>(i_new_size_bound));
    printf("dwo_fota_applypatch : newsize %d larger than the destination (%lld bytes)!\n",
           newsize, static_cast<long long>(i_new_size_bound));
    return false;
}

// The size of the patch file. -1 after the message.
int64_t patch_size(patch_work &w)
{
    struct stat st {};
    if (fstat(fileno(w.fp_patch), &st) != 0) {
        puts("dwo_fota_applypatch : fread(fp_patch)");
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// A second-format patch, whose first 32 bytes are in `head`: the rest of the header and its
// checks (codecs, dictionary bound, lengths against the file). 0, or -1 after the message.
int header2(patch_work &w, int64_t i_new_size_bound, const uint8_t head[kHeaderSize],
            int32_t *o_newsize)
{
    uint8_t header[DWO_PATCH2_HEADER_SIZE] = {};
    memcpy(header, head, kHeaderSize);
    const size_t rest = DWO_PATCH2_HEADER_SIZE - kHeaderSize;
    if (fread(header + kHeaderSize, 1, rest, w.fp_patch) < rest) {
        puts("Corrupt patch");
        puts("dwo_fota_applypatch : fread(fp_patch)");
        return -1;
    }
    const int64_t size = patch_size(w);
    if (size < 0) {
        return -1;
    }
    dwo_patch2_header h;
    const char *why = nullptr;
    if (dwo_patch2_header_decode(header, static_cast<uint64_t>(size), &h, &why) != 0) {
        QEL_LOG(kTag, "patch header error: %s!\n", why);
        printf("dwo_fota_applypatch : patch header error: %s!\n", why);
        return -1;
    }
    *o_newsize = static_cast<int32_t>(h.newsize);
    if (!fits(*o_newsize, i_new_size_bound)) {
        return -1;
    }
    w.dialect = &kPatch2;
    dwo_patch2_streams(h, w.layout);
    return 0;
}

// A BSDIFF40 patch, whose header is in `head`: its checks. 0, or -1 after the message.
int header_bsdiff40(patch_work &w, int64_t i_new_size_bound, const uint8_t head[kHeaderSize],
                    int32_t *o_newsize)
{
    dwo_bsdiff40_header h;
    if (!dwo_bsdiff40_header_decode(head, kHeaderSize, &h)) {
        QEL_LOG(kTag, "check magic error!\n");
        puts("dwo_fota_applypatch : check magic error!");
        return -1;
    }
    if (h.ctrl_len < 0 || h.diff_len < 0) {
        QEL_LOG(kTag, "bzctrllen error!\n");
        puts("dwo_fota_applypatch : len error!");
        return -1;
    }
    if (h.newsize < 0) {
        QEL_LOG(kTag, "newsize error!\n");
        puts("dwo_fota_applypatch : newsize error!");
        return -1;
    }
    *o_newsize = h.newsize;
    if (!fits(h.newsize, i_new_size_bound)) {
        return -1;
    }
    const int64_t size = patch_size(w);
    if (size < 0) {
        return -1;
    }
    w.dialect = &kBsdiff40;
    dwo_bsdiff40_streams(h, static_cast<uint64_t>(size), w.layout);
    return 0;
}

int apply(const char *i_old_path, new_target i_new, const char *i_patch_path,
          int64_t i_new_size_bound)
{
    patch_work w;

    w.fp_patch = qel_fopen(i_patch_path, "rb");
    if (w.fp_patch == nullptr) {
        printf("fopen(%s) error!\n", i_patch_path);
        return -1;
    }
    uint8_t header[kHeaderSize] = {};
    if (fread(header, 1, kHeaderSize, w.fp_patch) < kHeaderSize) {
        if (feof(w.fp_patch) != 0) {
            puts("Corrupt patch");
        }
        puts("dwo_fota_applypatch : fread(fp_patch)");
        return -1;
    }
    int32_t newsize = 0;
    const int rc = dwo_patch2_is_magic(header, kHeaderSize)
                       ? header2(w, i_new_size_bound, header, &newsize)
                       : header_bsdiff40(w, i_new_size_bound, header, &newsize);
    if (rc != 0 || !open_streams(w)) {
        return -1;
    }
    if (w.dialect->opened != nullptr) {
        QEL_LOG(kTag, "%s", w.dialect->opened);
    }
    return run_patch(w, i_old_path, i_new, newsize);
}

// Reads one control value. false after the control stream's message.
bool read_ctrl_value(patch_work &w, int32_t *o_value)
{
    uint8_t buf[8] = {};
    if (!read_stream(w, 0, buf, 8)) {
        return false;
    }
    *o_value = decode_patch_int(buf);
    return true;
}

// The application itself, once the streams are open: the old image, the new file, the control
// loop. 0, or -1 after the message.
int run_patch(patch_work &w, const char *i_old_path, new_target i_new, int32_t newsize)
{
    w.old_fd = qel_open(i_old_path, O_RDONLY | O_CLOEXEC);
    if (w.old_fd < 0) {
        printf("open %s error\n", i_old_path);
        return -1;
    }
    const off_t old_end = lseek(w.old_fd, 0, SEEK_END);
    if (old_end <= 0) {
        QEL_LOG(kTag, "oldsize error!\n");
        puts("dwo_fota_applypatch : oldsize error!");
        return -1;
    }
    w.oldsize = static_cast<int64_t>(old_end);
    w.win = static_cast<uint8_t *>(malloc(kOldWindow));
    if (w.win == nullptr) {
        puts("malloc old buff failed");
        return -1;
    }
    map_old(w);
    w.out = static_cast<uint8_t *>(malloc(kOutBuffer));
    if (w.out == nullptr) {
        puts("malloc new buff failed");
        return -1;
    }

    if (i_new.path != nullptr) {
        if (!open_new(w, i_new.path)) {
            QEL_LOG(kTag, "open new file error!\n");
            printf("dwo_fota_applypatch : open %s error\n", i_new.path);
            return -1;
        }
    } else {
        w.new_fd = i_new.fd;
    }

    // Positions are 32-bit and wrap; the unsigned forms keep the wrap defined.
    const uint32_t unewsize = static_cast<uint32_t>(newsize);
    w.new_size = unewsize;
    uint32_t newpos = 0;
    uint32_t oldpos = 0;
    uint32_t idle = 0;
    // All the triples of a patch: every productive one makes at least one byte and a generator
    // writes at most one idle triple between two of them, so a patch needs no more than about
    // two per byte of the new image. Idle runs shorter than the limit above cannot reset this.
    const uint64_t max_triples = 2 * uint64_t{unewsize} + kMaxIdleTriples + 1;
    uint64_t triples = 0;
    while (newpos < unewsize) {
        if (++triples > max_triples) {
            QEL_LOG(kTag, "ctrl error! more than %llu control triples for a new image of %u bytes\n",
                    static_cast<unsigned long long>(max_triples), unewsize);
            printf("dwo_fota_applypatch : ctrl error! more than %llu control triples for a new "
                   "image of %u bytes\n",
                   static_cast<unsigned long long>(max_triples), unewsize);
            return -1;
        }
        int32_t ctrl[3];
        for (int32_t &value : ctrl) {
            if (!read_ctrl_value(w, &value)) {
                return -1;
            }
        }
        if (ctrl[0] == 0 && ctrl[1] == 0) {
            if (++idle > kMaxIdleTriples) {
                QEL_LOG(kTag, "ctrl error! %u control triples in a row without output\n", idle);
                printf(
                    "dwo_fota_applypatch : ctrl error! %u control triples in a row without "
                    "output\n",
                    idle);
                return -1;
            }
        } else {
            idle = 0;
        }

        // Diff part: bytes added to the old image at the same relative position.
        if (newpos + static_cast<uint32_t>(ctrl[0]) > unewsize) {
            QEL_LOG(kTag, "newpos + ctrl[0] error!\n");
            puts("dwo_fota_applypatch : newpos + ctrl[0] error!");
            return -1;
        }
        if (diff_part(w, ctrl[0], static_cast<int32_t>(oldpos)) != 0) {
            return -1;
        }
        newpos += static_cast<uint32_t>(ctrl[0]);
        oldpos += static_cast<uint32_t>(ctrl[0]);

        // Extra part: new bytes copied as they are.
        if (newpos + static_cast<uint32_t>(ctrl[1]) > unewsize) {
            QEL_LOG(kTag, "newpos + ctrl[1] error!\n");
            puts("newpos + ctrl[1] error!");
            return -1;
        }
        if (extra_part(w, ctrl[1]) != 0) {
            return -1;
        }
        newpos += static_cast<uint32_t>(ctrl[1]);
        oldpos += static_cast<uint32_t>(ctrl[2]);
    }

    // A stream that promises its lengths (the second format) has kept its promise.
    for (int s = 0; s < 3; ++s) {
        if (w.layout[s].exact && !w.rd[s].finish()) {
            w.dialect->read_failed(s, w.rd[s]);
            return -1;
        }
    }
    if (!flush_out(w)) {
        report_write();
        return -1;
    }
    if (i_new.path != nullptr && !finish_new(w, i_new.path)) {
        report_write();
        return -1;
    }
    return 0;
}

}  // namespace

int32_t decode_patch_int(const uint8_t buf[8])
{
    uint32_t magnitude = le32_get(buf);
    if ((buf[7] & 0x80u) != 0) {
        magnitude = 0u - magnitude;
    }
    return static_cast<int32_t>(magnitude);
}

int64_t get_stream_size(FILE *stream)
{
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    const off_t size = ftello(stream);
    if (fseeko(stream, here, SEEK_SET) != 0) {
        return -1;
    }
    return static_cast<int64_t>(size);
}

int dwo_fota_applypatch_bounded(const char *i_old_path, const char *i_new_path,
                                const char *i_patch_path, int64_t i_new_size_bound)
{
    new_target target;
    target.path = i_new_path;
    return apply(i_old_path, target, i_patch_path, i_new_size_bound);
}

int dwo_fota_applypatch(const char *i_old_path, const char *i_new_path, const char *i_patch_path)
{
    return dwo_fota_applypatch_bounded(i_old_path, i_new_path, i_patch_path, DWO_PATCH_NO_BOUND);
}

int dwo_fota_applypatch_fd(const char *i_old_path, int i_new_fd, const char *i_patch_path,
                           int64_t i_new_size_bound)
{
    new_target target;
    target.fd = i_new_fd;
    return apply(i_old_path, target, i_patch_path, i_new_size_bound);
}
