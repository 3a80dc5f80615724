// Erase-block geometry, bad blocks and the good-block data reader.
#include "flash_blocks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

// Maps a flash partition into erase blocks, some of them bad, and reads, erases and writes it as
// if the good blocks were one continuous run of bytes. The layout is read from the device first;
// the readers, the erase and the write then all walk it in block order and skip blocks flagged
// bad. An erase or write that fails marks its block bad on the device and in the shared layout, so
// later steps pass over it. Writing relies on the good blocks having been erased beforehand.
// Failures are reported to both stdout and the log.
uint32_t flash_layout::block_len(uint32_t block) const
{
    uint64_t start = block_start(block);
    if (start >= info.size) {
        return 0;
    }
    // The last block may be short: with size 0x50000 and erase size 0x20000, a block starting at
    // 0x40000 has 0x10000 bytes.
    uint64_t left = info.size - start;
    return left < info.erasesize ? static_cast<uint32_t>(left) : info.erasesize;
}

uint64_t flash_layout::good_bytes() const
{
    uint64_t total = 0;
    for (uint32_t b = 0; b < block_count(); ++b) {
        if (bad[b] == 0) {
            total += block_len(b);
        }
    }
    return total;
}

// Text beyond 511 characters is cut off. The finished text goes to the log through "%s", so a
// percent sign in a path or error string is not parsed as a format again.
void flash_report(const char *i_tag, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, stdout);
    QEL_LOG(i_tag, "%s", text);
}

// The layout is built in a local and moved out only on success, so the caller's layout is
// unchanged when this returns -1.
int flash_layout_read(int fd, const char *i_dev_path, const char *i_tag, flash_layout *o_layout)
{
    flash_layout layout;
    if (plat_flash_getinfo(fd, &layout.info) != 0) {
        flash_report(i_tag, "get device %s meminfo failed <err %s>\n", i_dev_path, strerror(errno));
        return -1;
    }
    const plat_mtd_info &info = layout.info;
    // A zero erase size would divide by zero below, and the page padding in flash_write_data needs
    // a full block to be a whole number of pages.
    if (info.erasesize == 0 || info.writesize == 0 || info.erasesize % info.writesize != 0) {
        flash_report(i_tag, "get device %s meminfo failed <err %s> (erase size %u, page size %u)\n",
                     i_dev_path, strerror(EINVAL), info.erasesize, info.writesize);
        return -1;
    }
    // Rounds up so that a partial last block counts: size 0x50000 with erase size 0x20000 gives 3
    // blocks. The sum is done in 64 bits so that it cannot wrap.
    uint32_t blocks = static_cast<uint32_t>(
        (static_cast<uint64_t>(info.size) + info.erasesize - 1) / info.erasesize);
    layout.bad.assign(blocks, 0);
    for (uint32_t b = 0; b < blocks; ++b) {
        // A negative answer is a failed query and a positive one a bad block; a failed query ends
        // the whole read rather than letting the block pass as good.
        int r = plat_flash_block_isbad(fd, layout.block_start(b));
        if (r < 0) {
            flash_report(i_tag, "get device %s bad block at 0x%llx failed <err %s>\n", i_dev_path,
                         static_cast<unsigned long long>(layout.block_start(b)), strerror(errno));
            return -1;
        }
        if (r > 0) {
            layout.bad[b] = 1;
            ++layout.bad_count;
        }
    }
    *o_layout = std::move(layout);
    return 0;
}

namespace {

// Moves the reader past bad blocks and finished blocks; false at the end of the partition.
bool settle(flash_data_reader *r)
{
    const flash_layout &l = *r->layout;
    while (r->block < l.block_count()) {
        // After a read that ends exactly at a block's end, in_block equals the block length; the
        // step to the next block happens here, on the next call.
        if (l.bad[r->block] == 0 && r->in_block < l.block_len(r->block)) {
            return true;
        }
        ++r->block;
        r->in_block = 0;
    }
    return false;
}

}  // namespace

// Returns fewer than len bytes only when the good blocks run out, and 0 once none are left. On -1
// the reader may already have moved past pieces that were read before the failure.
ssize_t flash_data_read(flash_data_reader *io_reader, uint8_t *o_buf, size_t len)
{
    size_t done = 0;
    while (done < len && settle(io_reader)) {
        const flash_layout &l = *io_reader->layout;
        uint32_t avail = l.block_len(io_reader->block) - io_reader->in_block;
        // A piece stops at the block's end because the next block may be bad and has to be checked
        // by settle first.
        size_t want = len - done < avail ? len - done : avail;
        off_t at = static_cast<off_t>(l.block_start(io_reader->block) + io_reader->in_block);
        // Seeks for each piece, since skipped blocks leave gaps and the descriptor's own offset
        // may have been moved by other code.
        if (lseek(io_reader->fd, at, SEEK_SET) != at) {
            return -1;
        }
        ssize_t got = read_full(io_reader->fd, o_buf + done, want);
        if (got < 0) {
            return -1;
        }
        if (static_cast<size_t>(got) != want) {
            errno = EIO;  // the device ended before its stated size
            return -1;
        }
        done += want;
        io_reader->in_block += static_cast<uint32_t>(want);
    }
    return static_cast<ssize_t>(done);
}

// Moves the position by the same rules as flash_data_read but without touching the device, so
// skipping n bytes lands where reading n bytes would.
size_t flash_data_skip(flash_data_reader *io_reader, size_t len)
{
    size_t done = 0;
    while (done < len && settle(io_reader)) {
        const flash_layout &l = *io_reader->layout;
        uint32_t avail = l.block_len(io_reader->block) - io_reader->in_block;
        size_t step = len - done < avail ? len - done : avail;
        done += step;
        io_reader->in_block += static_cast<uint32_t>(step);
    }
    return done;
}

// Reads exactly len bytes at offset `at`, or returns -1 with errno set; a short read is never
// passed off as success.
int flash_source_read(const flash_source &i_src, uint64_t at, uint8_t *o_buf, size_t len)
{
    // Compared by subtraction, because at + len could wrap around and pass the check.
    if (at > i_src.len || len > i_src.len - at) {
        errno = EIO;
        return -1;
    }
    switch (i_src.kind) {
        case flash_source::memory:
            memcpy(o_buf, i_src.mem + at, len);
            return 0;
        case flash_source::file: {
            size_t done = 0;
            while (done < len) {
                // pread may return less than asked, so the loop goes on from what has arrived.
                ssize_t got = pread(i_src.fd, o_buf + done, len - done,
                                    static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    if (got == 0) {
                        errno = EIO;  // the file ended before its data
                    }
                    return -1;
                }
                done += static_cast<size_t>(got);
            }
            return 0;
        }
        case flash_source::flash: {
            // Here `at` counts bytes of good blocks, not device offsets: if block 0 is bad, offset
            // 0 is the first byte of block 1. Each call walks the layout afresh, so calls may come
            // in any order.
            flash_data_reader r{i_src.fd, i_src.layout};
            if (flash_data_skip(&r, static_cast<size_t>(at)) != at) {
                errno = EIO;
                return -1;
            }
            ssize_t got = flash_data_read(&r, o_buf, len);
            if (got < 0) {
                return -1;
            }
            if (static_cast<size_t>(got) != len) {
                errno = EIO;
                return -1;
            }
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

// The layout changes only after the device has accepted the mark, so the two agree. The check on
// the old flag keeps bad_count right if the block was already flagged.
int flash_mark_failed(int fd, const char *i_dev_path, const char *i_tag, flash_layout *io_layout,
                      uint32_t i_block)
{
    const unsigned long long at = io_layout->block_start(i_block);
    if (plat_flash_mark_bad(fd, at) != 0) {
        flash_report(i_tag, "cannot mark the block at 0x%llx of device %s bad <err %s>\n", at,
                     i_dev_path, strerror(errno));
        return -1;
    }
    if (io_layout->bad[i_block] == 0) {
        io_layout->bad[i_block] = 1;
        ++io_layout->bad_count;
    }
    flash_report(i_tag, "mark bad block at 0x%llx of device %s\n", at, i_dev_path);
    return 0;
}

// A block that fails to erase but can be marked bad does not make the result -1, as later writes
// will skip it. Only a failed mark does, because the layout would still list that block as good.
int flash_erase_good_blocks(int fd, const char *i_dev_path, const char *i_tag,
                            flash_layout *io_layout)
{
    flash_layout &l = *io_layout;
    int result = 0;
    for (uint32_t b = 0; b < l.block_count(); ++b) {
        if (l.bad[b] != 0) {
            flash_report(i_tag, "skip bad block at 0x%llx of device %s\n",
                         static_cast<unsigned long long>(l.block_start(b)), i_dev_path);
            continue;
        }
        if (plat_flash_erase(fd, static_cast<uint32_t>(l.block_start(b)), l.block_len(b)) != 0) {
            flash_report(i_tag, "erase device %s failed <err %s>\n", i_dev_path, strerror(errno));
            flash_report(i_tag, "the erase block at 0x%llx of device %s failed\n",
                         static_cast<unsigned long long>(l.block_start(b)), i_dev_path);
            // An unmarked block is left as it is; the others are still erased.
            if (flash_mark_failed(fd, i_dev_path, i_tag, io_layout, b) != 0) {
                result = -1;
            }
        }
    }
    return result;
}

namespace {

// Bytes of the good blocks from block `from` on.
uint64_t good_bytes_from(const flash_layout &l, uint32_t from)
{
    uint64_t total = 0;
    for (uint32_t b = from; b < l.block_count(); ++b) {
        if (l.bad[b] == 0) {
            total += l.block_len(b);
        }
    }
    return total;
}

// 1 when [from, from + len) of the source is all erased bytes, 0 when it is not, -1 on a read
// error.
int source_erased(const flash_source &i_src, uint64_t from, uint64_t len, uint8_t *buf,
                  size_t buf_len)
{
    while (len > 0) {
        size_t want = len < buf_len ? static_cast<size_t>(len) : buf_len;
        if (flash_source_read(i_src, from, buf, want) != 0) {
            return -1;
        }
        for (size_t i = 0; i < want; ++i) {
            if (buf[i] != 0xFF) {
                return 0;
            }
        }
        from += want;
        len -= want;
    }
    return 1;
}

}  // namespace

// `done` is the offset in the source and moves on only when a piece is stored or needs no write,
// while `b` moves on every pass. If block 1 fails, the piece meant for it is read again and put
// into the next good block. The layout must be current and the good blocks already erased.
int flash_write_data(int fd, const char *i_dev_path, const char *i_tag, flash_layout *io_layout,
                     const flash_source &i_src, uint8_t *io_buf, size_t io_buf_len,
                     const char *i_checkpoint, uint64_t *o_written)
{
    flash_layout &l = *io_layout;
    const uint32_t page = l.info.writesize;
    uint64_t data_len = i_src.len;
    uint64_t done = 0;
    bool check_room = true;
    for (uint32_t b = 0; done < data_len; ++b) {
        if (check_room) {
            // Data that finds no good block must be erased bytes; the erased blocks hold them.
            const uint64_t room = done + good_bytes_from(l, b);
            // For example, with 0x20000 done and two good blocks of 0x20000 left, room is 0x60000;
            // for data of 0x64000 the last 0x4000 bytes must all be 0xFF, or nothing more is
            // written.
            if (data_len > room) {
                int erased = source_erased(i_src, room, data_len - room, io_buf, io_buf_len);
                if (erased < 0) {
                    flash_report(i_tag, "%s read device %s error <err %s>\n", i_tag, i_src.name,
                                 strerror(errno));
                    return -1;
                }
                if (erased == 0) {
                    flash_report(i_tag,
                                 "%s: %llu bytes of %s to write, device %s has %llu bytes in "
                                 "good blocks (%u bad)\n",
                                 i_tag, static_cast<unsigned long long>(data_len), i_src.name,
                                 i_dev_path, static_cast<unsigned long long>(room), l.bad_count);
                    return -1;
                }
                // The erased tail is dropped from the job, which also keeps the loop from running
                // past the last block.
                data_len = room;
                if (done >= data_len) {
                    break;
                }
            }
            check_room = false;
        }
        if (b >= l.block_count()) {  // not reached: the room was checked
            flash_report(i_tag, "%s write device %s error <err %s>\n", i_tag, i_dev_path,
                         strerror(ENOSPC));
            return -1;
        }
        if (l.bad[b] != 0) {
            continue;
        }
        const uint32_t block_len = l.block_len(b);
        const uint64_t left = data_len - done;
        const size_t want = left < block_len ? static_cast<size_t>(left) : block_len;
        // A piece is up to one whole erase block, so the buffer has to hold that much.
        if (want > io_buf_len) {
            errno = EINVAL;
            return -1;
        }
        if (flash_source_read(i_src, done, io_buf, want) != 0) {
            flash_report(i_tag, "%s read device %s error <err %s>\n", i_tag, i_src.name,
                         strerror(errno));
            return -1;
        }
        // A piece of erased bytes only is already in the erased block.
        bool erased_only = true;
        for (size_t i = 0; i < want && erased_only; ++i) {
            erased_only = io_buf[i] == 0xFF;
        }
        if (erased_only) {
            done += want;
            if (i_checkpoint != nullptr) {
                plat_checkpoint(i_checkpoint);
            }
            continue;
        }
        // The last piece is padded with erased bytes to whole pages, as NAND takes only those.
        size_t put_len = (want + page - 1) / page * page;
        // A short last block need not be a whole number of pages, so the rounding could reach past
        // its end. As want is at most block_len, the padding length below cannot go negative.
        if (put_len > block_len) {
            put_len = block_len;
        }
        memset(io_buf + want, 0xFF, put_len - want);
        const off_t at = static_cast<off_t>(l.block_start(b));
        ssize_t put = -1;
        if (lseek(fd, at, SEEK_SET) == at) {
            put = plat_flash_write(fd, io_buf, put_len);
        }
        // A partial write counts as a failure too; the whole piece is then written again
        // elsewhere.
        if (put != static_cast<ssize_t>(put_len)) {
            flash_report(i_tag, "%s write device %s error <err %s>\n", i_tag, i_dev_path,
                         strerror(put < 0 ? errno : 0));
            flash_report(i_tag, "the write at 0x%llx of device %s failed\n",
                         static_cast<unsigned long long>(at), i_dev_path);
            // Once marked, the block no longer counts as room, so the check must run again with
            // the smaller total. If it cannot be marked, the write stops.
            if (flash_mark_failed(fd, i_dev_path, i_tag, io_layout, b) != 0) {
                return -1;
            }
            check_room = true;  // the same data goes into the next good block
            continue;
        }
        done += want;
        if (i_checkpoint != nullptr) {
            plat_checkpoint(i_checkpoint);
        }
    }
    *o_written = done;
    return 0;
}
