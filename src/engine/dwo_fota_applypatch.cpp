// The binary patch applier: a BSDIFF40 header and three bzip2 streams (control, diff, extra)
// turn the old image into the new image, built whole in memory and then written out.
#include "dwo_fota_applypatch.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "dwo_fota_applypatch";
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kWritePiece = 1024;
// Stream buffers: the library refills in pieces of a few KiB, the new image leaves in 1 KiB
// pieces; large stdio buffers turn both into few system calls. They are supplied by the caller:
// glibc's setvbuf ignores the size when it is asked to allocate the buffer itself.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kWriteBuffer = 1024 * 1024;

// Everything one application holds. The destructor is the clean-up of every path: library
// handles first, then the streams (flushed, synced, closed), then the buffers.
struct patch_work {
    FILE *fp_patch = nullptr;
    FILE *cpf = nullptr;
    FILE *dpf = nullptr;
    FILE *epf = nullptr;
    BZFILE *cpfbz2 = nullptr;
    BZFILE *dpfbz2 = nullptr;
    BZFILE *epfbz2 = nullptr;
    FILE *fp_old = nullptr;
    FILE *fp_new = nullptr;
    uint8_t *old_buf = nullptr;
    uint8_t *new_buf = nullptr;
    // stdio buffers of the streams above; released after the streams are closed.
    char *cpf_buf = nullptr;
    char *dpf_buf = nullptr;
    char *epf_buf = nullptr;
    char *new_file_buf = nullptr;
    // Result of closing the new file, looked at by the success path only.
    int new_close_rc = 0;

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
        for (FILE **f : {&cpf, &dpf, &epf, &fp_patch, &fp_old}) {
            sync_and_close(*f);
            *f = nullptr;
        }
        close_new();
        free(old_buf);
        free(new_buf);
        for (char *b : {cpf_buf, dpf_buf, epf_buf, new_file_buf}) {
            free(b);
        }
    }
    void close_new()
    {
        if (fp_new != nullptr) {
            new_close_rc = sync_and_close(fp_new);
            fp_new = nullptr;
        }
    }
};

// Opens one compressed stream of the patch at `offset`. 0, or -1 after the stream's message.
// Gives `f` a stream buffer of `size` bytes held in *o_buf; the default one stays when there is
// no memory for it.
void set_stream_buffer(FILE *f, char **o_buf, size_t size)
{
    *o_buf = static_cast<char *>(malloc(size));
    if (*o_buf != nullptr) {
        setvbuf(f, *o_buf, _IOFBF, size);
    }
}

int open_stream(const char *i_patch_path, uint32_t offset, const char *name, FILE **o_file,
                char **o_buf, BZFILE **o_handle)
{
    int bz2err = BZ_OK;
    *o_file = qel_fopen(i_patch_path, "rb");
    if (*o_file != nullptr) {
        set_stream_buffer(*o_file, o_buf, kReadBuffer);
        if (fseek(*o_file, static_cast<long>(offset), SEEK_SET) != 0) {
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

// Heap buffer for a whole image. Large images are placed on a huge-page boundary and offered to
// the kernel for huge pages, which saves most of the page faults of filling them; elsewhere
// this is a plain allocation.
uint8_t *alloc_image(size_t size)
{
    constexpr size_t kHuge = 2u << 20;
    if (size < 4 * kHuge) {
        return static_cast<uint8_t *>(malloc(size));
    }
    void *p = nullptr;
    if (posix_memalign(&p, kHuge, size) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    (void)madvise(p, size & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t *>(p);
}

bool read_ok(int bz2err) { return bz2err == BZ_OK || bz2err == BZ_STREAM_END; }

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

int dwo_fota_applypatch(const char *i_old_path, const char *i_new_path, const char *i_patch_path)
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
    if (memcmp(header, "BSDIFF40", 8) != 0) {
        QEL_LOG(kTag, "check magic error!\n");
        puts("dwo_fota_applypatch : check magic error!");
        return -1;
    }
    const int32_t bzctrllen = decode_patch_int(header + 8);
    const int32_t bzdatalen = decode_patch_int(header + 16);
    const int32_t newsize = decode_patch_int(header + 24);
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

    const uint32_t ctrl_at = 32u;
    const uint32_t diff_at = ctrl_at + static_cast<uint32_t>(bzctrllen);
    const uint32_t extra_at = diff_at + static_cast<uint32_t>(bzdatalen);
    if (open_stream(i_patch_path, ctrl_at, "cpfbz2", &w.cpf, &w.cpf_buf, &w.cpfbz2) != 0 ||
        open_stream(i_patch_path, diff_at, "dpfbz2", &w.dpf, &w.dpf_buf, &w.dpfbz2) != 0 ||
        open_stream(i_patch_path, extra_at, "epfbz2", &w.epf, &w.epf_buf, &w.epfbz2) != 0) {
        return -1;
    }
    QEL_LOG(kTag, "epfbz2 BZ2_bzReadOpen success!\n");

    w.fp_old = qel_fopen(i_old_path, "rb");
    if (w.fp_old == nullptr) {
        printf("open %s error\n", i_old_path);
        return -1;
    }
    const int64_t oldsize = get_stream_size(w.fp_old);
    if (oldsize <= 0) {
        QEL_LOG(kTag, "oldsize error!\n");
        puts("dwo_fota_applypatch : oldsize error!");
        return -1;
    }
    w.old_buf = alloc_image(static_cast<size_t>(oldsize) + 1);
    if (w.old_buf == nullptr) {
        puts("malloc old buff failed");
        return -1;
    }
    if (fread(w.old_buf, 1, static_cast<size_t>(oldsize), w.fp_old) !=
        static_cast<size_t>(oldsize)) {
        puts("dwo_fota_applypatch : old file fread error");
        return -1;
    }

    const uint32_t unewsize = static_cast<uint32_t>(newsize);
    w.new_buf = alloc_image(static_cast<size_t>(unewsize) + 1);
    if (w.new_buf == nullptr) {
        puts("malloc new buff failed");
        return -1;
    }

    // Positions are 32-bit and wrap; the unsigned forms keep the wrap defined.
    uint32_t newpos = 0;
    uint32_t oldpos = 0;
    while (newpos < unewsize) {
        int32_t ctrl[3];
        for (int32_t &value : ctrl) {
            uint8_t buf[8] = {};
            int cbz2err = BZ_OK;
            int lenread = BZ2_bzRead(&cbz2err, w.cpfbz2, buf, 8);
            if (lenread < 8 || !read_ok(cbz2err)) {
                QEL_LOG(kTag, "cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
                printf("dwo_fota_applypatch : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n",
                       lenread, cbz2err);
                return -1;
            }
            value = decode_patch_int(buf);
        }

        // Diff part: bytes added to the old image at the same relative position.
        if (newpos + static_cast<uint32_t>(ctrl[0]) > unewsize) {
            QEL_LOG(kTag, "newpos + ctrl[0] error!\n");
            puts("dwo_fota_applypatch : newpos + ctrl[0] error!");
            return -1;
        }
        int dbz2err = BZ_OK;
        // A negative count is refused by the library (parameter error) before it writes.
        int lenread = BZ2_bzRead(&dbz2err, w.dpfbz2, w.new_buf + newpos, ctrl[0]);
        if (lenread < ctrl[0] || !read_ok(dbz2err)) {
            QEL_LOG(kTag, "dpfbz2 BZ2_bzRead error!\n");
            puts("dwo_fota_applypatch : dpfbz2 BZ2_bzRead error!");
            return -1;
        }
        // Only the old positions inside the old image contribute: clip the range once, then
        // add without a test per byte.
        {
            const int64_t count = ctrl[0];
            const int64_t start = static_cast<int32_t>(oldpos);
            const int64_t lo = std::max<int64_t>(0, -start);
            const int64_t hi = std::min<int64_t>(count, static_cast<int64_t>(oldsize) - start);
            if (lo < hi) {
                add_bytes(w.new_buf + newpos + lo, w.old_buf + (start + lo),
                          static_cast<size_t>(hi - lo));
            }
        }
        newpos += static_cast<uint32_t>(ctrl[0]);
        oldpos += static_cast<uint32_t>(ctrl[0]);

        // Extra part: new bytes copied as they are.
        if (newpos + static_cast<uint32_t>(ctrl[1]) > unewsize) {
            QEL_LOG(kTag, "newpos + ctrl[1] error!\n");
            puts("newpos + ctrl[1] error!");
            return -1;
        }
        int ebz2err = BZ_OK;
        lenread = BZ2_bzRead(&ebz2err, w.epfbz2, w.new_buf + newpos, ctrl[1]);
        if (lenread < ctrl[1] || !read_ok(ebz2err)) {
            QEL_LOG(kTag, "epfbz2 BZ2_bzRead error!\n");
            puts("dwo_fota_applypatch : epfbz2 BZ2_bzRead error!");
            return -1;
        }
        newpos += static_cast<uint32_t>(ctrl[1]);
        oldpos += static_cast<uint32_t>(ctrl[2]);
    }

    // Only the new image is held while it is written.
    free(w.old_buf);
    w.old_buf = nullptr;

    w.fp_new = qel_fopen(i_new_path, "wb");
    if (w.fp_new == nullptr) {
        QEL_LOG(kTag, "open new file error!\n");
        printf("dwo_fota_applypatch : open %s error\n", i_new_path);
        return -1;
    }
    set_stream_buffer(w.fp_new, &w.new_file_buf, kWriteBuffer);
    for (uint32_t pos = 0; pos < unewsize;) {
        const uint32_t piece = std::min(kWritePiece, unewsize - pos);
        if (fwrite(w.new_buf + pos, 1, piece, w.fp_new) != piece) {
            puts("write new file error");
            return -1;
        }
        pos += piece;
    }
    // The buffered pieces reach the file at the flush: a failure there is a short write too.
    w.close_new();
    if (w.new_close_rc != 0) {
        puts("write new file error");
        return -1;
    }
    return 0;
}
