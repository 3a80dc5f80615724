// Erase-block geometry, bad blocks and the good-block data reader.
#include "flash_blocks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "qel_common.h"
#include "qel_log_message.h"

uint32_t flash_layout::block_len(uint32_t block) const
{
    uint64_t start = block_start(block);
    if (start >= info.size) {
        return 0;
    }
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

int flash_layout_read(int fd, const char *i_dev_path, const char *i_tag, flash_layout *o_layout)
{
    flash_layout layout;
    if (plat_flash_getinfo(fd, &layout.info) != 0) {
        flash_report(i_tag, "get device %s meminfo failed <err %s>\n", i_dev_path, strerror(errno));
        return -1;
    }
    const plat_mtd_info &info = layout.info;
    if (info.erasesize == 0 || info.writesize == 0 || info.erasesize % info.writesize != 0) {
        flash_report(i_tag, "get device %s meminfo failed <err %s> (erase size %u, page size %u)\n",
                     i_dev_path, strerror(EINVAL), info.erasesize, info.writesize);
        return -1;
    }
    uint32_t blocks = static_cast<uint32_t>(
        (static_cast<uint64_t>(info.size) + info.erasesize - 1) / info.erasesize);
    layout.bad.assign(blocks, 0);
    for (uint32_t b = 0; b < blocks; ++b) {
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
        if (l.bad[r->block] == 0 && r->in_block < l.block_len(r->block)) {
            return true;
        }
        ++r->block;
        r->in_block = 0;
    }
    return false;
}

}  // namespace

ssize_t flash_data_read(flash_data_reader *io_reader, uint8_t *o_buf, size_t len)
{
    size_t done = 0;
    while (done < len && settle(io_reader)) {
        const flash_layout &l = *io_reader->layout;
        uint32_t avail = l.block_len(io_reader->block) - io_reader->in_block;
        size_t want = len - done < avail ? len - done : avail;
        off_t at = static_cast<off_t>(l.block_start(io_reader->block) + io_reader->in_block);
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
