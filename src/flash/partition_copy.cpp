// Raw partition copy (erase, then whole erase blocks), partition dump and file size.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "flash_blocks.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kCopyName = "copy_partition_data";
constexpr const char *kDumpName = "dwo_fota_read_partition_data_to_file";
constexpr size_t kPathLen = 128;
constexpr size_t kCopyChunk = 0x20000;
constexpr size_t kDumpChunk = 1024;

constexpr size_t kPageSize = 4096;
struct page_free {
    void operator()(uint8_t *p) const { free(p); }
};

// The error text of a transfer that came back short: the system's when the call failed, the text
// of errno 0 when it only transferred fewer bytes.
const char *transfer_error(ssize_t got) { return strerror(got < 0 ? errno : 0); }

// True when the next len bytes of data of the reader are all erased (0xFF); -1 on a read error.
int rest_is_erased(flash_data_reader *io_reader, size_t len, uint8_t *buf, size_t buf_len)
{
    while (len > 0) {
        size_t want = len < buf_len ? len : buf_len;
        ssize_t got = flash_data_read(io_reader, buf, want);
        if (got < 0) {
            return -1;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] != 0xFF) {
                return 0;
            }
        }
        if (static_cast<size_t>(got) < want) {
            return 1;
        }
        len -= want;
    }
    return 1;
}

// Steps from the erase on; the caller prints the failure line. The data of the source (its good
// blocks, bad ones passed over) goes into the good blocks of the destination, one erase block
// of the destination per write, the last piece padded with 0xFF to whole pages: a copy back the
// other way reads the same data again, whichever blocks are bad on either side.
int copy_after_lookup(const char *src_path, const char *dst_path, int i_size)
{
    unique_flash_fd dst;
    dst.fd = plat_flash_open(dst_path, O_RDWR);
    if (dst.fd < 0) {
        flash_report(kCopyName, "open device %s failed <err %s>\n", dst_path, strerror(errno));
        return 1;  // before the erase: not reported as a failed backup
    }
    flash_layout dl;
    if (flash_layout_read(dst.fd, dst_path, kCopyName, &dl) != 0) {
        return -1;
    }
    unique_flash_fd src;
    src.fd = plat_flash_open(src_path, O_RDONLY);
    if (src.fd < 0) {
        flash_report(kCopyName, "open device %s failed <err %s>\n", src_path, strerror(errno));
        return -1;
    }
    flash_layout sl;
    if (flash_layout_read(src.fd, src_path, kCopyName, &sl) != 0) {
        return -1;
    }
    // Page-aligned, as the kernel copies to and from aligned user buffers fastest; one erase
    // block of the destination, and at least one chunk for the checks below.
    size_t chunk_len = dl.info.erasesize > kCopyChunk ? dl.info.erasesize : kCopyChunk;
    chunk_len = (chunk_len + kPageSize - 1) / kPageSize * kPageSize;
    std::unique_ptr<uint8_t, page_free> chunk(
        static_cast<uint8_t *>(aligned_alloc(kPageSize, chunk_len)));
    if (chunk == nullptr) {
        flash_report(kCopyName, "%s get mem failed <err %s>\n", kCopyName, strerror(ENOMEM));
        return -1;
    }

    if (static_cast<uint64_t>(i_size) > sl.info.size) {
        flash_report(kCopyName, "%s: %d bytes to copy, device %s holds %u: nothing erased\n",
                     kCopyName, i_size, src_path, sl.info.size);
        return -1;
    }
    // What is copied: i_size bytes of the source's data, or less where its bad blocks make the
    // source end first.
    // Data that finds no good block on the destination must be erased bytes, which the erased
    // destination holds anyway; otherwise the copy is refused before anything is erased.
    flash_data_reader probe{src.fd, &sl};
    uint64_t data_len = flash_data_skip(&probe, static_cast<size_t>(i_size));
    uint64_t room = dl.good_bytes();
    if (data_len > room) {
        flash_data_reader tail{src.fd, &sl};
        (void)flash_data_skip(&tail, static_cast<size_t>(room));
        int erased =
            rest_is_erased(&tail, static_cast<size_t>(data_len - room), chunk.get(), chunk_len);
        if (erased < 0) {
            flash_report(kCopyName, "%s read device %s error <err %s>\n", kCopyName, src_path,
                         strerror(errno));
            return -1;
        }
        if (erased == 0) {
            flash_report(kCopyName,
                         "%s: %llu bytes of %s to copy, device %s has %llu bytes in good blocks "
                         "(%u bad): nothing erased\n",
                         kCopyName, static_cast<unsigned long long>(data_len), src_path, dst_path,
                         static_cast<unsigned long long>(room), dl.bad_count);
            return -1;
        }
        data_len = room;
    }

    // A block that fails to erase or to write is marked bad and the data goes on in the next
    // good block while it still fits; the source is only read.
    if (flash_erase_good_blocks(dst.fd, dst_path, kCopyName, &dl) != 0) {
        return -1;
    }
    dst.reset();
    printf("erase device %s successfully.\n", dst_path);
    dst.fd = plat_flash_open(dst_path, O_RDWR);
    if (dst.fd < 0) {
        flash_report(kCopyName, "open device %s failed <err %s>\n", dst_path, strerror(errno));
        return -1;
    }

    flash_source in;
    in.kind = flash_source::flash;
    in.fd = src.fd;
    in.layout = &sl;
    in.name = src_path;
    in.len = data_len;
    if (flash_write_data(dst.fd, dst_path, kCopyName, &dl, in, chunk.get(), chunk_len, nullptr,
                         &data_len) != 0) {
        return -1;
    }
    printf("write len:%d kb\n", static_cast<int>(data_len / 1024));
    // MTD character devices have no fsync of their own; a failure there changes nothing.
    (void)fsync(src.fd);
    src.reset();
    (void)fsync(dst.fd);
    dst.reset();
    return 0;
}

}  // namespace

int copy_partition_data(const char *i_src_part, const char *i_dst_part, int i_size)
{
    if (i_src_part == nullptr || i_src_part[0] == '\0' || i_dst_part == nullptr ||
        i_dst_part[0] == '\0' || i_size <= 0) {
        printf("%s invalid paramter\n", kCopyName);
        return -1;
    }
    printf("start to copy partition %s to partition %s, total data size:%d...\n", i_src_part,
           i_dst_part, i_size);

    char src_path[kPathLen] = {};
    char dst_path[kPathLen] = {};
    int src_found = qel_dua_mtd_find(i_src_part, src_path, MTD_DEVICE_CHAR, sizeof src_path);
    int dst_found = qel_dua_mtd_find(i_dst_part, dst_path, MTD_DEVICE_CHAR, sizeof dst_path);
    if (src_found != 0 || dst_found != 0) {
        flash_report(kCopyName, "get mtd device by partition name failed\n");
        return src_found + dst_found;
    }
    printf("%s the partition %s match the mtd device %s\n", kCopyName, i_src_part, src_path);
    printf("%s the partition %s match the mtd device %s\n", kCopyName, i_dst_part, dst_path);

    // The erase would wipe the source before it is read.
    if (strcmp(src_path, dst_path) == 0) {
        printf("%s invalid paramter\n", kCopyName);
        return -1;
    }
    int rc = copy_after_lookup(src_path, dst_path, i_size);
    if (rc > 0) {
        return -1;
    }
    if (rc < 0) {
        flash_report(kCopyName, "backup partition %s to partition %s failed.\n", i_src_part,
                     i_dst_part);
        return -1;
    }
    printf("back partition %s to partition %s successfully.\n", i_src_part, i_dst_part);
    return 0;
}

int compare_partition_data(const char *i_a_part, const char *i_b_part, int i_size)
{
    constexpr const char *kCompareName = "compare_partition_data";
    char paths[2][kPathLen] = {};
    const char *parts[2] = {i_a_part, i_b_part};
    unique_flash_fd fds[2];
    flash_layout layouts[2];
    flash_data_reader readers[2];
    if (i_size <= 0) {
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (parts[i] == nullptr ||
            qel_dua_mtd_find(parts[i], paths[i], MTD_DEVICE_CHAR, sizeof paths[i]) != 0) {
            return -1;
        }
        fds[i].fd = plat_flash_open(paths[i], O_RDONLY);
        if (fds[i].fd < 0) {
            flash_report(kCompareName, "open device %s failed <err %s>\n", paths[i],
                         strerror(errno));
            return -1;
        }
        if (flash_layout_read(fds[i].fd, paths[i], kCompareName, &layouts[i]) != 0) {
            return -1;
        }
        readers[i] = flash_data_reader{fds[i].fd, &layouts[i]};
    }
    std::unique_ptr<uint8_t[]> bufs[2] = {std::make_unique<uint8_t[]>(kCopyChunk),
                                          std::make_unique<uint8_t[]>(kCopyChunk)};
    for (size_t left = static_cast<size_t>(i_size); left > 0;) {
        size_t want = left < kCopyChunk ? left : kCopyChunk;
        for (int i = 0; i < 2; ++i) {
            ssize_t got = flash_data_read(&readers[i], bufs[i].get(), want);
            if (got < 0) {
                flash_report(kCompareName, "%s read device %s error <err %s>\n", kCompareName,
                             paths[i], strerror(errno));
                return -1;
            }
            // Past the end of a partition's data its bytes count as erased.
            memset(bufs[i].get() + got, 0xFF, want - static_cast<size_t>(got));
        }
        if (memcmp(bufs[0].get(), bufs[1].get(), want) != 0) {
            return 0;
        }
        left -= want;
    }
    return 1;
}

namespace {

// A dump failure: printed as the text stands and logged as a line of its own.
void dump_report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void dump_report(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, stdout);
    size_t len = strlen(text);
    QEL_LOG(kDumpName, "%s%s", text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
}

}  // namespace

int dwo_fota_read_partition_data_to_file(const char *i_part_name, const char *i_file_path,
                                         int i_type, int i_size)
{
    if (i_part_name == nullptr || i_file_path == nullptr) {
        dump_report("%s: invalid param\n", kDumpName);
        return -1;
    }
    char dev_path[kPathLen] = {};
    if (qel_dua_mtd_find(i_part_name, dev_path, i_type, sizeof dev_path) != 0) {
        dump_report("%s: find mtd path fail\n", kDumpName);
        return -1;
    }
    unique_fd out;
    out.fd = open(plat_path(i_file_path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) {
        dump_report("Open file fail, error:%s, file path:%s", strerror(errno), i_file_path);
        return -1;
    }
    // The character device is raw flash: its data is that of the good blocks, bad ones passed
    // over as the copy does. The block devices are read as they stand.
    const bool raw_flash = i_type == MTD_DEVICE_CHAR;
    unique_flash_fd dev;
    dev.fd = raw_flash ? plat_flash_open(dev_path, O_RDONLY)
                       : open(plat_path(dev_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (dev.fd < 0) {
        dump_report("Open file fail, error:%s, file path:%s", strerror(errno), i_part_name);
        return -1;
    }
    flash_layout layout;
    if (raw_flash && flash_layout_read(dev.fd, dev_path, kDumpName, &layout) != 0) {
        return -1;
    }
    if (raw_flash) {
        for (uint32_t b = 0; b < layout.block_count(); ++b) {
            if (layout.bad[b] != 0) {
                flash_report(kDumpName, "skip bad block at 0x%llx of device %s\n",
                             static_cast<unsigned long long>(layout.block_start(b)), dev_path);
            }
        }
    }
    // Without a positive size the whole partition is dumped. A partition whose end cannot be
    // found is a failure, not an empty dump reported as a success.
    int64_t size = i_size;
    if (size <= 0 && raw_flash) {
        size = static_cast<int64_t>(layout.good_bytes());
    } else if (size <= 0) {
        off_t end = lseek(dev.fd, 0, SEEK_END);
        if (end < 0 || lseek(dev.fd, 0, SEEK_SET) != 0) {
            dump_report("Read %s error:%s\n", i_file_path, strerror(errno));
            return -1;
        }
        size = static_cast<int64_t>(end);
    }
    printf("total size:%lld\n", static_cast<long long>(size));

    flash_data_reader reader{dev.fd, &layout};
    uint8_t buf[kDumpChunk];
    for (int64_t remaining = size; remaining > 0;) {
        size_t want = remaining < static_cast<int64_t>(kDumpChunk) ? static_cast<size_t>(remaining)
                                                                   : kDumpChunk;
        ssize_t got = raw_flash ? flash_data_read(&reader, buf, want) : read_full(dev.fd, buf, want);
        if (got != static_cast<ssize_t>(want)) {
            dump_report("Read %s error:%s\n", i_file_path, transfer_error(got));
            return -1;
        }
        ssize_t put = write(out.fd, buf, want);
        if (put != got) {
            dump_report("Write %s error:%s, write_len:%d, read_len:%d\n", i_file_path,
                        transfer_error(put), static_cast<int>(put), static_cast<int>(got));
            return -1;
        }
        remaining -= static_cast<int64_t>(want);
    }
    if (fsync(out.fd) != 0) {
        dump_report("Write %s error:%s, write_len:%d, read_len:%d\n", i_file_path,
                    strerror(errno), 0, 0);
        return -1;
    }
    puts("save data to file success");
    return 0;
}

int64_t get_file_size(const char *i_path)
{
    if (i_path == nullptr) {
        return -1;
    }
    unique_fd f;
    f.fd = open(plat_path(i_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        return -1;
    }
    off_t end = lseek(f.fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}
