// Raw partition copy (erase, then whole chunks), partition dump and file size.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/flash.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"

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

// Steps from the erase on; the caller prints the failure line.
int copy_after_lookup(const char *src_path, const char *dst_path, int i_size)
{
    unique_flash_fd dst;
    dst.fd = plat_flash_open(dst_path, O_RDWR);
    if (dst.fd < 0) {
        printf("open device %s failed <err %s>\n", dst_path, strerror(errno));
        return 1;  // before the erase: not reported as a failed backup
    }
    plat_mtd_info info{};
    if (plat_flash_getinfo(dst.fd, &info) != 0) {
        printf("get device %s meminfo failed <err %s>\n", dst_path, strerror(errno));
        return -1;
    }
    if (info.erasesize == 0) {
        // An erase size of 0 would never get through the partition.
        printf("get device %s meminfo failed <err %s>\n", dst_path, strerror(EINVAL));
        return -1;
    }
    for (uint64_t start = 0; start < info.size; start += info.erasesize) {
        if (plat_flash_erase(dst.fd, static_cast<uint32_t>(start), info.erasesize) != 0) {
            printf("erase device %s failed <err %s>\n", dst_path, strerror(errno));
            return -1;
        }
    }
    dst.reset();
    printf("erase device %s successfully.\n", dst_path);
    dst.fd = plat_flash_open(dst_path, O_RDWR);
    if (dst.fd < 0) {
        printf("open device %s failed <err %s>\n", dst_path, strerror(errno));
        return -1;
    }

    unique_flash_fd src;
    src.fd = plat_flash_open(src_path, O_RDONLY);
    if (src.fd < 0) {
        printf("open device %s failed <err %s>\n", src_path, strerror(errno));
        return -1;
    }
    // Page-aligned, as the kernel copies to and from aligned user buffers fastest.
    std::unique_ptr<uint8_t, page_free> chunk(
        static_cast<uint8_t *>(aligned_alloc(kPageSize, kCopyChunk)));
    if (chunk == nullptr) {
        printf("%s get mem failed <err %s>\n", kCopyName, strerror(ENOMEM));
        return -1;
    }

    size_t remaining = static_cast<size_t>(i_size);
    while (remaining > 0) {
        size_t want = remaining < kCopyChunk ? remaining : kCopyChunk;
        // The last chunk is padded with erased bytes: the destination always gets whole chunks.
        memset(chunk.get(), 0xFF, kCopyChunk);
        ssize_t got = read_full(src.fd, chunk.get(), want);
        if (got != static_cast<ssize_t>(want)) {
            printf("%s read device %s error <err %s>\n", kCopyName, src_path, transfer_error(got));
            return -1;
        }
        ssize_t put = plat_flash_write(dst.fd, chunk.get(), kCopyChunk);
        if (put != static_cast<ssize_t>(kCopyChunk)) {
            printf("%s write device %s error <err %s>\n", kCopyName, dst_path, transfer_error(put));
            return -1;
        }
        remaining -= want;
    }
    printf("write len:%d kb\n", i_size / 1024);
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
        puts("get mtd device by partition name failed");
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
        printf("backup partition %s to partition %s failed.\n", i_src_part, i_dst_part);
        return -1;
    }
    printf("back partition %s to partition %s successfully.\n", i_src_part, i_dst_part);
    return 0;
}

int dwo_fota_read_partition_data_to_file(const char *i_part_name, const char *i_file_path,
                                         int i_type, int i_size)
{
    if (i_part_name == nullptr || i_file_path == nullptr) {
        printf("%s: invalid param\n", kDumpName);
        return -1;
    }
    char dev_path[kPathLen] = {};
    if (qel_dua_mtd_find(i_part_name, dev_path, i_type, sizeof dev_path) != 0) {
        printf("%s: find mtd path fail\n", kDumpName);
        return -1;
    }
    unique_fd out;
    out.fd = open(plat_path(i_file_path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) {
        printf("Open file fail, error:%s, file path:%s", strerror(errno), i_file_path);
        return -1;
    }
    unique_fd dev;
    dev.fd = open(plat_path(dev_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (dev.fd < 0) {
        printf("Open file fail, error:%s, file path:%s", strerror(errno), i_part_name);
        return -1;
    }
    // Without a positive size the whole partition is dumped. A partition whose end cannot be
    // found is a failure, not an empty dump reported as a success.
    int64_t size = i_size;
    if (size <= 0) {
        off_t end = lseek(dev.fd, 0, SEEK_END);
        if (end < 0 || lseek(dev.fd, 0, SEEK_SET) != 0) {
            printf("Read %s error:%s\n", i_file_path, strerror(errno));
            return -1;
        }
        size = static_cast<int64_t>(end);
    }
    printf("total size:%lld\n", static_cast<long long>(size));

    uint8_t buf[kDumpChunk];
    for (int64_t remaining = size; remaining > 0;) {
        size_t want = remaining < static_cast<int64_t>(kDumpChunk) ? static_cast<size_t>(remaining)
                                                                   : kDumpChunk;
        ssize_t got = read_full(dev.fd, buf, want);
        if (got != static_cast<ssize_t>(want)) {
            printf("Read %s error:%s\n", i_file_path, transfer_error(got));
            return -1;
        }
        ssize_t put = write(out.fd, buf, want);
        if (put != got) {
            printf("Write %s error:%s, write_len:%d, read_len:%d\n", i_file_path,
                   transfer_error(put), static_cast<int>(put), static_cast<int>(got));
            return -1;
        }
        remaining -= static_cast<int64_t>(want);
    }
    if (fsync(out.fd) != 0) {
        printf("Write %s error:%s, write_len:%d, read_len:%d\n", i_file_path, strerror(errno), 0,
               0);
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
