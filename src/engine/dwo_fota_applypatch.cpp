// The binary patch applier: a BSDIFF40 header and three bzip2 streams (control, diff, extra)
// turn the old image into the new image; or the same three streams in the second format
// (dwo_patch_format.h), each with the codec its header names (bzip2 or LZMA2).
//
// The applier streams: the new image leaves through a fixed output buffer as it is produced, and
// the old image is read through a fixed window where the patch points, so that the memory of one
// application is the same for a 1 MiB and a 1 GiB image (the three decompressors, the window and
// the output buffer). A patch is checked against the size of its destination before anything is
// reserved or written, and a control stream that goes on without producing output is cut off.
#include "dwo_fota_applypatch.h"
#include "dwo_fota_progress.h"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "dwo_patch_format.h"
#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_applypatch";
constexpr size_t kHeaderSize = DWO_BSDIFF40_HEADER_SIZE;
// stdio buffers of the three compressed streams: the library refills in pieces of a few KiB;
// large buffers turn that into few system calls. Supplied by the caller: glibc's setvbuf ignores
// the size when it is asked to allocate the buffer itself.
constexpr size_t kReadBuffer = 64 * 1024;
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

bool read_ok(int bz2err) { return bz2err == BZ_OK || bz2err == BZ_STREAM_END; }

// One compressed stream of a second-format patch: read with pread from its place in the patch
// file, decoded by the codec its descriptor names, and held to the lengths the header gives.
struct stream2 {
    const char *name = "";
    dwo_patch2_stream desc;
    uint64_t file_at = 0;      // where the next compressed bytes are read
    uint64_t packed_left = 0;  // compressed bytes not yet read from the file
    uint64_t raw_left = 0;     // decoded bytes the header still promises
    uint8_t *in = nullptr;
    bz_stream bz{};
    bool bz_open = false;
    lzma_stream lz = LZMA_STREAM_INIT;
    bool lz_open = false;
    const uint8_t *next_in = nullptr;  // compressed bytes read but not yet decoded
    size_t avail_in = 0;
    bool ended = false;  // the codec reported the end of its stream

    stream2() = default;
    stream2(const stream2 &) = delete;
    stream2 &operator=(const stream2 &) = delete;
    ~stream2()
    {
        if (bz_open) {
            BZ2_bzDecompressEnd(&bz);
        }
        if (lz_open) {
            lzma_end(&lz);
        }
        free(in);
    }
};

// Everything one application holds. The destructor is the clean-up of every path: library
// handles first, then the streams (flushed, synced, closed) and descriptors, then the buffers; a
// temporary new file that did not take the new file's place is removed.
struct patch_work {
    FILE *fp_patch = nullptr;
    FILE *cpf = nullptr;
    FILE *dpf = nullptr;
    FILE *epf = nullptr;
    BZFILE *cpfbz2 = nullptr;
    BZFILE *dpfbz2 = nullptr;
    BZFILE *epfbz2 = nullptr;
    char *cpf_buf = nullptr;
    char *dpf_buf = nullptr;
    char *epf_buf = nullptr;
    // Second format: the three streams (control, diff, extra) on the patch's descriptor.
    bool format2 = false;
    stream2 s2[3];
    int patch_fd = -1;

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
        int err;
        for (BZFILE **h : {&cpfbz2, &dpfbz2, &epfbz2}) {
            if (*h != nullptr) {
                BZ2_bzReadClose(&err, *h);
                *h = nullptr;
            }
        }
        for (FILE **f : {&cpf, &dpf, &epf, &fp_patch}) {
            sync_and_close(*f);
            *f = nullptr;
        }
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
        for (char *b : {cpf_buf, dpf_buf, epf_buf}) {
            free(b);
        }
        free(win);
        free(out);
    }
};

void set_stream_buffer(FILE *f, char **o_buf, size_t size)
{
    *o_buf = static_cast<char *>(malloc(size));
    if (*o_buf != nullptr) {
        setvbuf(f, *o_buf, _IOFBF, size);
    }
}

void report2(const char *stream, const char *why)
{
    QEL_LOG(kTag, "%s stream error: %s!\n", stream, why);
    printf("dwo_fota_applypatch : %s stream error: %s!\n", stream, why);
}

// Opens the decoder of one second-format stream. 0, or -1 after its message.
int open_stream2(stream2 &st)
{
    st.in = static_cast<uint8_t *>(malloc(kReadBuffer));
    if (st.in == nullptr) {
        report2(st.name, "out of memory");
        return -1;
    }
    st.packed_left = st.desc.packed_size;
    st.raw_left = st.desc.raw_size;
    if (st.desc.codec == DWO_CODEC_BZIP2) {
        if (BZ2_bzDecompressInit(&st.bz, 0, 0) != BZ_OK) {
            report2(st.name, "cannot start the bzip2 decoder");
            return -1;
        }
        st.bz_open = true;
        return 0;
    }
    // LZMA2 without a container: the dictionary is the one the header names, checked against
    // the bound already, so the decoder's memory is known before it starts; a stream cannot
    // ask for more (a match farther back than the dictionary is a data error).
    lzma_options_lzma opt{};
    opt.dict_size = st.desc.dict_size;
    opt.lc = st.desc.props % 9;
    opt.lp = (st.desc.props / 9) % 5;
    opt.pb = st.desc.props / 45;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&st.lz, filters) != LZMA_OK) {
        report2(st.name, "cannot start the LZMA2 decoder");
        return -1;
    }
    st.lz_open = true;
    return 0;
}

// Reads more compressed input once the decoder has used what it had. false on a read error.
bool refill2(int fd, stream2 &st)
{
    if (st.avail_in != 0 || st.packed_left == 0) {
        return true;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBuffer, st.packed_left));
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, st.in + got, want - got, static_cast<off_t>(st.file_at + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    st.file_at += got;
    st.packed_left -= got;
    st.next_in = st.in;
    st.avail_in = got;
    return true;
}

// Decodes up to `n` bytes into dst. The count decoded (less than n only where the codec reported
// the end of its stream), or -1 with *o_why: a read error, corrupt data, or input that ran out
// before the codec's end of stream.
int64_t decode2(int fd, stream2 &st, uint8_t *dst, size_t n, const char **o_why)
{
    size_t done = 0;
    while (done < n && !st.ended) {
        if (!refill2(fd, st)) {
            *o_why = "read error";
            return -1;
        }
        const bool input_done = st.avail_in == 0 && st.packed_left == 0;
        // Output in pieces the codecs' 32-bit counters take.
        const size_t room = std::min<size_t>(n - done, 1u << 30);
        size_t used_in = 0;
        size_t made = 0;
        if (st.desc.codec == DWO_CODEC_BZIP2) {
            st.bz.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(st.next_in));
            st.bz.avail_in = static_cast<unsigned>(st.avail_in);
            st.bz.next_out = reinterpret_cast<char *>(dst + done);
            st.bz.avail_out = static_cast<unsigned>(room);
            const int rc = BZ2_bzDecompress(&st.bz);
            used_in = st.avail_in - st.bz.avail_in;
            made = room - st.bz.avail_out;
            if (rc == BZ_STREAM_END) {
                st.ended = true;
            } else if (rc != BZ_OK) {
                *o_why = "corrupt bzip2 data";
                return -1;
            }
        } else {
            st.lz.next_in = st.next_in;
            st.lz.avail_in = st.avail_in;
            st.lz.next_out = dst + done;
            st.lz.avail_out = room;
            const lzma_ret rc = lzma_code(&st.lz, input_done ? LZMA_FINISH : LZMA_RUN);
            used_in = st.avail_in - st.lz.avail_in;
            made = room - st.lz.avail_out;
            if (rc == LZMA_STREAM_END) {
                st.ended = true;
            } else if (rc == LZMA_MEM_ERROR) {
                *o_why = "out of memory";
                return -1;
            } else if (rc != LZMA_OK) {
                *o_why = input_done && rc == LZMA_BUF_ERROR ? "stream ends early"
                                                            : "corrupt LZMA2 data";
                return -1;
            }
        }
        st.next_in += used_in;
        st.avail_in -= used_in;
        done += made;
        if (!st.ended && input_done && used_in == 0 && made == 0) {
            *o_why = "stream ends early";
            return -1;
        }
    }
    return static_cast<int64_t>(done);
}

// Reads exactly n bytes of a second-format stream into dst, within what its header promises.
// false after the stream's message.
bool read2(patch_work &w, stream2 &st, uint8_t *dst, size_t n)
{
    if (n > st.raw_left) {
        report2(st.name, "more data asked for than the header gives");
        return false;
    }
    const char *why = nullptr;
    const int64_t got = decode2(w.patch_fd, st, dst, n, &why);
    if (got < 0) {
        report2(st.name, why);
        return false;
    }
    if (static_cast<size_t>(got) < n) {
        report2(st.name, "stream ends early");
        return false;
    }
    st.raw_left -= n;
    return true;
}

// After the last triple: every stream delivered all it promised, then its codec's end of
// stream, exactly at the end of its compressed bytes. false after the stream's message.
bool finish2(patch_work &w, stream2 &st)
{
    if (st.raw_left != 0) {
        report2(st.name, "fewer bytes used than the header gives");
        return false;
    }
    uint8_t extra = 0;
    const char *why = nullptr;
    const int64_t got = decode2(w.patch_fd, st, &extra, 1, &why);
    if (got < 0) {
        report2(st.name, why);
        return false;
    }
    if (got > 0) {
        report2(st.name, "decodes to more than the header gives");
        return false;
    }
    if (st.avail_in != 0 || st.packed_left != 0) {
        report2(st.name, "compressed bytes after the end of the stream");
        return false;
    }
    return true;
}

// Opens one compressed stream of the patch at `offset`. 0, or -1 after the stream's message.
int open_stream(const char *i_patch_path, uint32_t offset, const char *name, FILE **o_file,
                char **o_buf, BZFILE **o_handle)
{
    int bz2err = BZ_OK;
    *o_file = qel_fopen(i_patch_path, "rb");
    if (*o_file != nullptr) {
        set_stream_buffer(*o_file, o_buf, kReadBuffer);
        if (fseeko(*o_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            // A position the stream cannot take: the first read of it fails.
            clearerr(*o_file);
        }
    }
    // A null stream is refused by the library with its parameter error.
    *o_handle = BZ2_bzReadOpen(&bz2err, *o_file, 0, 0, nullptr, 0);
    if (*o_handle == nullptr) {
        QEL_LOG(kTag, "%s BZ2_bzReadOpen error! bz2err = %d\n", name, bz2err);
        printf("dwo_fota_applypatch : %s BZ2_bzReadOpen error! bz2err = %d\n", name, bz2err);
        return -1;
    }
    return 0;
}

// dst[i] += src[i] (mod 256) for n bytes, 16 at a time: nearly every byte of the new image goes
// through here.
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
        if (w.format2) {
            if (!read2(w, w.s2[1], dst, piece)) {
                return -1;
            }
        } else {
            int dbz2err = BZ_OK;
            const int lenread = BZ2_bzRead(&dbz2err, w.dpfbz2, dst, static_cast<int>(piece));
            if (lenread < static_cast<int>(piece) || !read_ok(dbz2err)) {
                QEL_LOG(kTag, "dpfbz2 BZ2_bzRead error!\n");
                puts("dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!");
                return -1;
            }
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
        if (w.format2) {
            if (!read2(w, w.s2[2], w.out + w.out_fill, piece)) {
                return -1;
            }
        } else {
            int ebz2err = BZ_OK;
            const int lenread =
                BZ2_bzRead(&ebz2err, w.epfbz2, w.out + w.out_fill, static_cast<int>(piece));
            if (lenread < static_cast<int>(piece) || !read_ok(ebz2err)) {
                QEL_LOG(kTag, "epfbz2 BZ2_bzRead error!\n");
                puts("dwo_fota_applypatch : epfbz2 BZ2_bzRead error!");
                return -1;
            }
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

// A second-format patch, whose first 32 bytes are in `head`: the rest of the header, its checks
// (codecs, dictionary bound, lengths against the file), the three decoders. 0, or -1 after the
// message.
int apply2(patch_work &w, const char *i_old_path, new_target i_new, int64_t i_new_size_bound,
           const uint8_t head[kHeaderSize])
{
    uint8_t header[DWO_PATCH2_HEADER_SIZE] = {};
    memcpy(header, head, kHeaderSize);
    const size_t rest = DWO_PATCH2_HEADER_SIZE - kHeaderSize;
    if (fread(header + kHeaderSize, 1, rest, w.fp_patch) < rest) {
        puts("Corrupt patch");
        puts("dwo_fota_applypatch : fread(fp_patch)");
        return -1;
    }
    w.patch_fd = fileno(w.fp_patch);
    struct stat st {};
    if (fstat(w.patch_fd, &st) != 0) {
        puts("dwo_fota_applypatch : fread(fp_patch)");
        return -1;
    }
    dwo_patch2_header h;
    const char *why = nullptr;
    if (dwo_patch2_header_decode(header, static_cast<uint64_t>(st.st_size), &h, &why) != 0) {
        QEL_LOG(kTag, "patch header error: %s!\n", why);
        printf("dwo_fota_applypatch : patch header error: %s!\n", why);
        return -1;
    }
    const int32_t newsize = static_cast<int32_t>(h.newsize);
    if (static_cast<int64_t>(newsize) > i_new_size_bound) {
        QEL_LOG(kTag, "newsize %d larger than the destination (%lld bytes)!\n", newsize,
                static_cast<long long>(i_new_size_bound));
        printf("dwo_fota_applypatch : newsize %d larger than the destination (%lld bytes)!\n",
               newsize, static_cast<long long>(i_new_size_bound));
        return -1;
    }
    w.format2 = true;
    static const char *const kNames[3] = {"control", "diff", "extra"};
    uint64_t at = DWO_PATCH2_HEADER_SIZE;
    for (int s = 0; s < 3; ++s) {
        w.s2[s].name = kNames[s];
        w.s2[s].desc = h.stream[s];
        w.s2[s].file_at = at;
        at += h.stream[s].packed_size;
        if (open_stream2(w.s2[s]) != 0) {
            return -1;
        }
    }
    return run_patch(w, i_old_path, i_new, newsize);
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
    if (dwo_patch2_is_magic(header, kHeaderSize)) {
        return apply2(w, i_old_path, i_new, i_new_size_bound, header);
    }
    dwo_bsdiff40_header h;
    if (!dwo_bsdiff40_header_decode(header, kHeaderSize, &h)) {
        QEL_LOG(kTag, "check magic error!\n");
        puts("dwo_fota_applypatch : check magic error!");
        return -1;
    }
    const int32_t bzctrllen = h.ctrl_len;
    const int32_t bzdatalen = h.diff_len;
    const int32_t newsize = h.newsize;
    if (bzctrllen < 0 || bzdatalen < 0) {
        QEL_LOG(kTag, "bzctrllen error!\n");
        puts("dwo_fota_applypatch : len error!");
        return -1;
    }
    if (newsize < 0) {
        QEL_LOG(kTag, "newsize error!\n");
        puts("dwo_fota_applypatch : newsize error!");
        return -1;
    }
    // The new image must fit where it goes: refused before anything is reserved or written.
    if (static_cast<int64_t>(newsize) > i_new_size_bound) {
        QEL_LOG(kTag, "newsize %d larger than the destination (%lld bytes)!\n", newsize,
                static_cast<long long>(i_new_size_bound));
        printf("dwo_fota_applypatch : newsize %d larger than the destination (%lld bytes)!\n",
               newsize, static_cast<long long>(i_new_size_bound));
        return -1;
    }

    const uint32_t ctrl_at = 32u;
    const uint32_t diff_at = ctrl_at + static_cast<uint32_t>(bzctrllen);
    const uint32_t extra_at = diff_at + static_cast<uint32_t>(bzdatalen);
    if (open_stream(i_patch_path, ctrl_at, "cpfbz2", &w.cpf, &w.cpf_buf, &w.cpfbz2) != 0 ||
        open_stream(i_patch_path, diff_at, "dpfbz2", &w.dpf, &w.dpf_buf, &w.dpfbz2) != 0 ||
        open_stream(i_patch_path, extra_at, "epfbz2", &w.epf, &w.epf_buf, &w.epfbz2) != 0) {
        return -1;
    }
    QEL_LOG(kTag, "epfbz2 BZ2_bzReadOpen success!\n");
    return run_patch(w, i_old_path, i_new, newsize);
}

// Reads one control value. false after the control stream's message.
bool read_ctrl_value(patch_work &w, int32_t *o_value)
{
    uint8_t buf[8] = {};
    if (w.format2) {
        if (!read2(w, w.s2[0], buf, 8)) {
            return false;
        }
    } else {
        int cbz2err = BZ_OK;
        int lenread = BZ2_bzRead(&cbz2err, w.cpfbz2, buf, 8);
        if (lenread < 8 || !read_ok(cbz2err)) {
            QEL_LOG(kTag, "cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
            printf("dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n",
                   lenread, cbz2err);
            return false;
        }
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

    if (w.format2) {
        for (stream2 &st : w.s2) {
            if (!finish2(w, st)) {
                return -1;
            }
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
