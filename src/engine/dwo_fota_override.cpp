// Whole-image and boot-loader writes.
#include "dwo_fota_override.h"
#include "dwo_scratch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_integrity.h"
#include "dwo_partitions.h"
#include "dwo_fota_progress.h"
#include "dwo_fota_room.h"
#include "dwo_write_path.h"
#include "platform/fs_room.h"
#include "dwo_fota_rootfs.h"
#include "flash_blocks.h"
#include "platform/flash.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_log_message.h"

const char *override_target_find(const char *i_part_name)
{
    const dwo_partition *p = dwo_partition_find(i_part_name, dwo_part_kind::whole_image);
    return p != nullptr ? p->live_file : nullptr;
}

namespace {

constexpr const char *kOverrideTag = "dwo_fota_override_partition";
constexpr const char *kUbootTag = "dwo_fota_update_uboot";
constexpr size_t kOverrideBlock = 1024;
constexpr size_t kInflateChunk = 64 * 1024;
// How far an image past its bound is counted (about a second of decompression).
constexpr uint64_t kCountCap = uint64_t{1} << 30;

int open_device_path(const char *device_path, int flags, mode_t mode = 0600)
{
    return qel_open(device_path, flags, mode);
}

void clean_shm() { dwo_scratch_clean(); }

struct inflate_owner {
    z_stream zs{};
    bool live = false;
    ~inflate_owner()
    {
        if (live) {
            inflateEnd(&zs);
        }
    }
};

// Decompresses the gzip file i_src into i_dst (device paths). The image is accepted only when
// every member ends with a matching CRC-32 and length, and the input holds nothing after the
// last member: a stream that stops short, a damaged member or bytes that are not another
// member all fail, with the reason in o_why (-1). Nothing more is written once the output would
// pass i_bound bytes (-1: no bound), so that a small entry that expands without end fills
// neither memory nor a file system: the rest is only counted, up to kCountCap bytes, so that
// the caller can say how much room the image needed (-2, the count in *o_total). The source,
// read through the open file `i_in` (its own descriptor, read from its start), is removed after
// a clean decompression, as the external decompressor would do.
int gunzip_image(int i_in, const char *i_src, const char *i_dst, int64_t i_bound,
                 uint64_t *o_total, std::string *o_why)
{
    const int own = lseek(i_in, 0, SEEK_SET) == 0 ? dup(i_in) : -1;
    unique_file in(own >= 0 ? fdopen(own, "rb") : nullptr);
    if (!in && own >= 0) {
        close(own);
    }
    if (!in) {
        *o_why = std::string("cannot open it: ") + strerror(errno);
        return -1;
    }
    unique_file out(qel_fopen(i_dst, "wb"));
    if (!out) {
        *o_why = std::string("cannot create ") + i_dst + ": " + strerror(errno);
        return -1;
    }
    inflate_owner inf;
    if (inflateInit2(&inf.zs, 16 + MAX_WBITS) != Z_OK) {
        *o_why = "cannot start the decompressor";
        return -1;
    }
    inf.live = true;
    std::vector<uint8_t> ibuf(kInflateChunk);
    std::vector<uint8_t> obuf(kInflateChunk);
    // Progress: the compressed bytes read, of the file's size.
    struct stat in_st;
    const uint64_t in_size = fstat(fileno(in.get()), &in_st) == 0 && in_st.st_size > 0
                                 ? static_cast<uint64_t>(in_st.st_size)
                                 : 0;
    uint64_t in_read = 0;
    bool member_open = false;  // a member has started and not yet ended
    bool any_member = false;
    bool at_eof = false;
    uint64_t total = 0;  // bytes of image so far
    bool over = false;   // past the bound: nothing more is written, the rest is only counted
    for (;;) {
        if (inf.zs.avail_in == 0 && !at_eof) {
            size_t n = fread(ibuf.data(), 1, ibuf.size(), in.get());
            if (ferror(in.get())) {
                *o_why = std::string("read error: ") + strerror(errno);
                return -1;
            }
            if (n == 0) {
                at_eof = true;
            }
            in_read += n;
            dwo_progress_work(in_read, in_size);
            inf.zs.next_in = ibuf.data();
            inf.zs.avail_in = static_cast<uInt>(n);
        }
        if (inf.zs.avail_in == 0 && at_eof) {
            if (member_open) {
                *o_why = "the image is truncated (the gzip stream stops before its end)";
                return over ? -2 : -1;
            }
            if (!any_member) {
                *o_why = "the image is empty";
                return -1;
            }
            break;
        }
        if (!member_open) {
            // A new member must start with the gzip magic; anything else after a complete
            // member is trailing data that does not belong to the image.
            if (any_member && inf.zs.next_in[0] != 0x1f) {
                *o_why = "unexpected bytes after the end of the gzip stream";
                return over ? -2 : -1;
            }
            if (any_member && inflateReset(&inf.zs) != Z_OK) {
                *o_why = "cannot restart the decompressor";
                return -1;
            }
            member_open = true;
            any_member = true;
        }
        inf.zs.next_out = obuf.data();
        inf.zs.avail_out = static_cast<uInt>(obuf.size());
        int rc = inflate(&inf.zs, Z_NO_FLUSH);
        size_t produced = obuf.size() - inf.zs.avail_out;
        if (!over && i_bound >= 0 && produced > static_cast<uint64_t>(i_bound) - total) {
            over = true;
        }
        total += produced;
        *o_total = total;
        if (over && total > kCountCap) {
            return -2;
        }
        if (!over && produced > 0 && fwrite(obuf.data(), 1, produced, out.get()) != produced) {
            *o_why = std::string("write error: ") + strerror(errno);
            return -1;
        }
        if (rc == Z_STREAM_END) {
            member_open = false;
        } else if (rc == Z_BUF_ERROR) {
            // No progress possible: more input is needed (handled above) or none is left.
            if (inf.zs.avail_in != 0) {
                *o_why = "the decompressor made no progress";
                return -1;
            }
        } else if (rc != Z_OK) {
            const char *msg = inf.zs.msg != nullptr ? inf.zs.msg : "corrupt data";
            *o_why = std::string("the image is corrupt (") + msg + ")";
            return over ? -2 : -1;
        }
    }
    if (over) {
        return -2;
    }
    if (sync_and_close(out.release()) != 0) {
        *o_why = std::string("cannot write ") + i_dst + ": " + strerror(errno);
        return -1;
    }
    in.reset();
    (void)unlink(plat_path_nofollow(i_src).c_str());
    return 0;
}

// Steps 2 to 15 of the whole-image write; the caller cleans /dev/shm on failure.
int override_body(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                  int32_t i_len)
{
    unique_fd src(open_device_path(i_package_path, O_RDONLY));
    if (src.fd < 0) {
        QEL_LOG(kOverrideTag, "open delta file error: %s\n", strerror(errno));
        printf("open delta file error: %s\n", strerror(errno));
        return -1;
    }
    QEL_LOG(kOverrideTag, "open delta file success! fd_src = %d\n", src.fd);
    if (i_offset < 0 || lseek(src.fd, static_cast<off_t>(i_offset), SEEK_SET) < 0) {
        QEL_LOG(kOverrideTag, "offset delta file error!\n");
        return -1;
    }
    // Truncated on open: a file left behind by an interrupted run must not lengthen the image.
    // Both scratch files of /dev/shm made afresh as root's own before anything goes in them.
    if (qel_make_private_file(dwo_override_gz_file().c_str()) != 0 ||
        qel_make_private_file(dwo_override_new_file().c_str()) != 0) {
        QEL_LOG(kOverrideTag, "create %s error: %s\n", dwo_override_gz_file().c_str(), strerror(errno));
        return -1;
    }
    unique_fd gz(open_device_path(dwo_override_gz_file().c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW, 0600));
    if (gz.fd < 0) {
        QEL_LOG(kOverrideTag, "write %s partition error! strerror is %s\n", i_part_name,
                strerror(errno));
        printf("write %s partition error! strerror is %s\n", i_part_name, strerror(errno));
        return -1;
    }
    // The entry is hashed as it is read, and the copy that is decompressed is the one written
    // from these same blocks, through this same descriptor: a change of the package file after
    // the entry's check never reaches the decompressor.
    dwo_sha256_ctx entry_hash;
    dwo_sha256_init(&entry_hash);
    uint64_t hashed = 0;
    uint8_t block[kOverrideBlock];
    size_t remaining = i_len > 0 ? static_cast<size_t>(i_len) : 0;
    while (remaining > 0) {
        size_t want = remaining < sizeof block ? remaining : sizeof block;
        ssize_t got = read(src.fd, block, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            break;
        }
        if (got < 0 ||
            write_full(gz.fd, block, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
            QEL_LOG(kOverrideTag, "write %s partition error! strerror is %s\n", i_part_name,
                    strerror(errno));
            printf("write %s partition error! strerror is %s\n", i_part_name, strerror(errno));
            return -1;
        }
        dwo_sha256_update(&entry_hash, block, static_cast<size_t>(got));
        hashed += static_cast<uint64_t>(got);
        remaining -= static_cast<size_t>(got);
    }
    (void)src.sync_close();
    dwo_digest entry_sha{};
    dwo_sha256_final(&entry_hash, &entry_sha);
    if (dwo_integrity_check_digest(kOverrideTag, i_part_name, entry_sha, hashed) != 0) {
        return -1;
    }
    if (fsync(gz.fd) != 0) {
        QEL_LOG(kOverrideTag, "write %s partition error! strerror is %s\n", i_part_name,
                strerror(errno));
        printf("write %s partition error! strerror is %s\n", i_part_name, strerror(errno));
        return -1;
    }
    if (access(plat_path(dwo_override_gz_file().c_str()).c_str(), F_OK) != 0) {
        printf("get %s failed, exit...\n", dwo_override_gz_file().c_str());
        QEL_LOG(kOverrideTag, "get %s failed, exit...\n", dwo_override_gz_file().c_str());
        return -1;
    }
    QEL_LOG(kOverrideTag, "get %s success!\n", dwo_override_gz_file().c_str());

    // The image may be no larger than what its destination and the scratch copy can hold.
    // Where the manifest promises the image's size, the image may be no larger than that.
    const char *bound_dest = override_target_find(i_part_name);
    const int64_t room = plat_room_min(bound_dest != nullptr ? dwo_write_room(bound_dest) : -1,
                                       dwo_file_room(dwo_override_new_file().c_str()));
    const int64_t promised = dwo_integrity_promised_size(i_part_name);
    const bool by_promise = promised >= 0 && (room < 0 || promised < room);
    std::string why;
    uint64_t total = 0;
    const int gz_rc = gunzip_image(gz.fd, dwo_override_gz_file().c_str(), dwo_override_new_file().c_str(),
                                   by_promise ? promised : room, &total, &why);
    gz.reset();
    const std::string needed =
        total > kCountCap ? "more than " + std::to_string(kCountCap) : std::to_string(total);
    if (gz_rc == -2 && by_promise) {
        QEL_LOG(kOverrideTag,
                "decompress %s error! the image expands to %s bytes, more than the %lld the "
                "manifest promises, %s is left as it is\n",
                dwo_override_gz_file().c_str(), needed.c_str(), static_cast<long long>(promised),
                i_part_name);
        printf(
            "decompress %s error! the image expands to %s bytes, more than the %lld the "
            "manifest promises, %s is left as it is\n",
            dwo_override_gz_file().c_str(), needed.c_str(), static_cast<long long>(promised), i_part_name);
        return -1;
    }
    if (gz_rc == -2) {
        const int64_t need =
            total > kCountCap ? static_cast<int64_t>(kCountCap) + 1 : static_cast<int64_t>(total);
        // The room the image's own file system offers (beside the old image, or in its place),
        // where that is what is short; else the scratch copy's.
        const dwo_write_plan plan =
            bound_dest != nullptr ? dwo_plan_write(bound_dest, need) : dwo_write_plan{};
        dwo_report_no_room(kOverrideTag, i_part_name, bound_dest != nullptr ? bound_dest : "", need,
                           plan.place == dwo_place::no_room ? plan.why
                                                            : std::to_string(room) + " bytes free");
        return -1;
    }
    if (gz_rc != 0) {
        QEL_LOG(kOverrideTag, "decompress %s error! %s, %s is left as it is\n",
                dwo_override_gz_file().c_str(), why.c_str(), i_part_name);
        printf("decompress %s error! %s, %s is left as it is\n", dwo_override_gz_file().c_str(), why.c_str(),
               i_part_name);
        return -1;
    }

    const char *dest = override_target_find(i_part_name);
    if (dest == nullptr) {
        QEL_LOG(kOverrideTag, "no image file for partition %s\n", i_part_name);
        puts("open file fail.");
        return -1;
    }
    // Checked through the open file that the write path then reads: nothing put in its place
    // after the check is written.
    unique_fd produced(qel_open(dwo_override_new_file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (produced.fd < 0) {
        puts("open file fail.");
        return -1;
    }
    if (dwo_integrity_check_produced_fd(kOverrideTag, i_part_name, dwo_override_new_file().c_str(),
                                        produced.fd) != 0) {
        return -1;
    }
    printf("file name:%s\n", dest);
    struct stat produced_st {};
    const int64_t new_size =
        fstat(produced.fd, &produced_st) == 0 ? static_cast<int64_t>(produced_st.st_size) : -1;
    if (new_size < 0) {
        puts("open file fail.");
        return -1;
    }
    printf("new file size:%d\n", static_cast<int>(new_size));
    // Through the write path: beside the destination and renamed over it once whole and on
    // storage (a full file system or a cut leaves the old image), or in place from a backup in
    // /cache where the new image fits only once the old one is gone. The old image's owner,
    // group and mode are kept.
    dwo_write_source image;
    image.fd = produced.fd;
    image.expect_sha = dwo_integrity_produce(i_part_name, &image.expect_size);
    why.clear();
    if (dwo_write_file(dest, image, dwo_write_options{}, &why) != dwo_write_result::ok) {
        QEL_LOG(kOverrideTag, "write %s error! write len %d\n", i_part_name, 0);
        dwo_report_no_room(kOverrideTag, i_part_name, dest, new_size, why);
        return -1;
    }
    QEL_LOG(kOverrideTag, "write %s success! write len %d\n", i_part_name,
            static_cast<int>(new_size));
    QEL_LOG(kOverrideTag, "******update %s success!!!******\n\n", i_part_name);
    return 0;
}

struct block_buffer {
    uint8_t *p = nullptr;
    ~block_buffer() { free(p); }
};

// After a failed erase or write: erases the boot-loader partition again and writes the old boot
// loader back into its good blocks, in order, as the new one was written: a block that failed
// is marked bad and passed over, so the boot ROM, which passes over marked blocks, reads the old
// boot loader whole. It counts as written back when the partition's data read back equal it
// (a block that could not be erased or marked may still hold its old bytes). What cannot be
// written back is restored from "uboot-mirr" by the driver's next run, which copies into the
// good blocks the same way.
void write_back_old_image(int fd, const char *dev_path, flash_layout *io_layout,
                          const std::vector<uint8_t> &old_image, uint8_t *buf, size_t buf_len)
{
    flash_source old;
    old.mem = old_image.data();
    old.len = old_image.size();
    old.name = "the old boot loader";
    uint64_t written = 0;
    (void)flash_erase_good_blocks(fd, dev_path, kUbootTag, io_layout);
    bool whole = flash_write_data(fd, dev_path, kUbootTag, io_layout, old, buf, buf_len, nullptr,
                                  &written) == 0;
    // Read back: the data of the good blocks, then erased bytes where no good block is left.
    flash_data_reader back{fd, io_layout};
    for (uint64_t at = 0; whole && at < old_image.size();) {
        size_t want = old_image.size() - at < buf_len ? static_cast<size_t>(old_image.size() - at)
                                                      : buf_len;
        ssize_t got = flash_data_read(&back, buf, want);
        if (got < 0) {
            whole = false;
            break;
        }
        memset(buf + got, 0xFF, want - static_cast<size_t>(got));
        whole = memcmp(buf, old_image.data() + at, want) == 0;
        at += want;
    }
    if (whole) {
        flash_report(kUbootTag, "the old boot loader is written back to %s\n", dev_path);
    } else {
        flash_report(kUbootTag, "the old boot loader could not be written back to %s\n",
                     dev_path);
    }
}

// Steps 2 to 19 of the boot-loader write: the write's result.
int uboot_write(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                int32_t i_len)
{
    unique_fd src(open_device_path(i_package_path, O_RDONLY));
    if (src.fd < 0) {
        QEL_LOG(kUbootTag, "open delta file error: %s\n", strerror(errno));
        return -1;
    }
    QEL_LOG(kUbootTag, "open delta file success! fd_src = %d\n", src.fd);
    if (i_offset < 0 || lseek(src.fd, static_cast<off_t>(i_offset), SEEK_SET) < 0) {
        QEL_LOG(kUbootTag, "offset delta file error!\n");
        return -1;
    }
    QEL_LOG(kUbootTag, "lseek delta file success!\n");
    if (i_len < 0) {
        QEL_LOG(kUbootTag, "read patch len from delta file error!\n");
        return -1;
    }
    size_t patch_len = static_cast<size_t>(i_len);
    std::unique_ptr<uint8_t[]> patch(new (std::nothrow) uint8_t[patch_len + 1]);
    if (!patch || read_full(src.fd, patch.get(), patch_len) != static_cast<ssize_t>(patch_len)) {
        QEL_LOG(kUbootTag, "read patch len from delta file error!\n");
        return -1;
    }
    QEL_LOG(kUbootTag, "read patch %d bytes from delta file success!\n", i_len);
    (void)src.sync_close();
    // The patch applied is the one read here, hashed as read: nothing else reaches /dev/shm.
    if (dwo_integrity_check_bytes(kUbootTag, i_part_name, patch.get(), patch_len) != 0) {
        return -1;
    }

    char patch_path[128] = {};
    make_shm_temp_file(i_part_name, -1, patch_path);
    if (patch_path[0] == '\0') {
        QEL_LOG(kUbootTag, "get patch file error!\n");
        return -1;
    }
    QEL_LOG(kUbootTag, "get patch file success!\n");
    {
        unique_fd pf(open_device_path(patch_path, O_RDWR | O_TRUNC));
        if (pf.fd < 0 || write_full(pf.fd, patch.get(), patch_len) != patch_len) {
            QEL_LOG(kUbootTag, "write patch file error!\n");
            return -1;
        }
        QEL_LOG(kUbootTag, "write patch file success!\n");
        if (pf.sync_close() != 0) {
            QEL_LOG(kUbootTag, "write patch file error!\n");
            return -1;
        }
    }
    patch.reset();

    char new_path[128] = {};
    make_shm_temp_file(i_part_name, 1, new_path);
    char dev_path[128] = {};
    int found = qel_dua_mtd_find(i_part_name, dev_path, MTD_DEVICE_CHAR, sizeof dev_path);
    if (found < 0) {
        return found;
    }
    printf("old file=%s\n", dev_path);
    // The new boot loader must fit its partition, and the scratch space it is built in, and must
    // have the size the manifest promises.
    const int64_t announced = dwo_patch_new_size(patch_path);
    if (announced >= 0 && !dwo_promise_kept(kUbootTag, "new boot loader", i_part_name, announced)) {
        return -1;
    }
    const int64_t bound = plat_room_min(get_file_size(dev_path), plat_fs_room("/dev/shm"));
    if (dwo_fota_applypatch_bounded(dev_path, new_path, patch_path,
                                    bound < 0 ? DWO_PATCH_NO_BOUND : bound) < 0) {
        QEL_LOG(kUbootTag, "dwo_fota_applypatch error\n");
        return -1;
    }
    QEL_LOG(kUbootTag, "dwo_fota_applypatch success\n");

    unique_flash_fd dev(plat_flash_open(dev_path, O_RDWR));
    if (dev.fd < 0) {
        flash_report(kUbootTag, "open device %s failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    flash_layout layout;
    if (flash_layout_read(dev.fd, dev_path, kUbootTag, &layout) != 0) {
        return -1;
    }
    const plat_mtd_info &info = layout.info;
    // The boot ROM reads the boot loader from consecutive erase blocks: it cannot be written
    // around a bad one, so a partition with a bad block is not touched at all.
    if (layout.bad_count > 0) {
        uint32_t first = 0;
        while (layout.bad[first] == 0) {
            ++first;
        }
        flash_report(kUbootTag,
                     "device %s has %u bad erase block(s), the first at 0x%llx: %s is not "
                     "erased, update refused\n",
                     dev_path, layout.bad_count,
                     static_cast<unsigned long long>(layout.block_start(first)), i_part_name);
        return -1;
    }
    unique_fd img(open_device_path(new_path, O_RDONLY));
    if (img.fd < 0) {
        flash_report(kUbootTag, "open %s failed <err %s>\n", new_path, strerror(errno));
        return -1;
    }
    block_buffer buf;
    buf.p = static_cast<uint8_t *>(malloc(info.erasesize));
    if (buf.p == nullptr) {
        flash_report(kUbootTag, "%s get mem failed <err %s>\n", kUbootTag, strerror(errno));
        return -1;
    }
    // Everything that could stop the write is settled before the erase, so that no failure
    // of ours leaves an erased boot loader behind.
    struct stat st {};
    if (fstat(img.fd, &st) != 0) {
        flash_report(kUbootTag, "open %s failed <err %s>\n", new_path, strerror(errno));
        return -1;
    }
    uint64_t image_size = static_cast<uint64_t>(st.st_size);
    uint64_t padded = (image_size + info.writesize - 1) / info.writesize * info.writesize;
    if (image_size == 0) {
        printf("new image %s is empty, %s is left as it is\n", new_path, i_part_name);
        QEL_LOG(kUbootTag, "new image %s is empty, nothing written\n", new_path);
        return -1;
    }
    if (padded > info.size) {
        flash_report(kUbootTag,
                     "new image %s (%llu bytes) does not fit device %s (%u bytes, erase size %u, "
                     "page size %u), %s is left as it is\n",
                     new_path, static_cast<unsigned long long>(image_size), dev_path, info.size,
                     info.erasesize, info.writesize, i_part_name);
        return -1;
    }
    // The new boot loader, read once into memory (it fits its partition) and checked there: the
    // flash is written from exactly the bytes checked, whatever happens to the file afterwards.
    std::vector<uint8_t> new_image(image_size);
    if (read_full(img.fd, new_image.data(), new_image.size()) !=
        static_cast<ssize_t>(new_image.size())) {
        flash_report(kUbootTag, "%s read device %s error <err %s>\n", kUbootTag, new_path,
                     strerror(errno));
        return -1;
    }
    if (dwo_integrity_check_produced_bytes(kUbootTag, i_part_name, new_path, new_image.data(),
                                           new_image.size()) != 0) {
        return -1;
    }
    // The old boot loader, kept to be written back should an erase or a write fail.
    std::vector<uint8_t> old_image(info.size);
    if (lseek(dev.fd, 0, SEEK_SET) != 0 || read_full(dev.fd, old_image.data(), old_image.size()) !=
                                               static_cast<ssize_t>(old_image.size())) {
        flash_report(kUbootTag, "%s read device %s error <err %s>\n", kUbootTag, dev_path,
                     strerror(errno));
        return -1;
    }

    // A block that fails to erase or to write is marked bad and the image goes on in the next
    // good block while it still fits; otherwise the old boot loader is written back.
    if (flash_erase_good_blocks(dev.fd, dev_path, kUbootTag, &layout) != 0) {
        write_back_old_image(dev.fd, dev_path, &layout, old_image, buf.p, info.erasesize);
        return -1;
    }
    printf("erase device %s successfully.\n", dev_path);
    plat_checkpoint("uboot_erased");
    printf("new file size:%d\n", static_cast<int>(image_size));
    flash_source image;
    image.mem = new_image.data();
    image.name = new_path;
    image.len = image_size;
    uint64_t written = 0;
    if (flash_write_data(dev.fd, dev_path, kUbootTag, &layout, image, buf.p, info.erasesize,
                         "uboot_block", &written) != 0) {
        write_back_old_image(dev.fd, dev_path, &layout, old_image, buf.p, info.erasesize);
        return -1;
    }
    printf("write len:%d kb\n", static_cast<int>(image_size / 1024));
    (void)img.sync_close();
    (void)fsync(dev.fd);
    (void)plat_flash_close(dev.fd);
    dev.fd = -1;
    for (int i = 0; i < 3; ++i) {
        puts("****************update uboot success!****************");
    }
    clean_shm();
    return 0;
}

}  // namespace

std::string dwo_override_gz_file() { return dwo_scratch_path("new.gz"); }
std::string dwo_override_new_file() { return dwo_scratch_path("new"); }

bool dwo_room_for_new_file(const char *i_dest, int64_t i_size, std::string *o_why)
{
    std::string dir(i_dest);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
    const int64_t room = plat_fs_room(dir.c_str());
    if (room < 0 || i_size <= room) {
        return true;  // nothing known: the write itself tells
    }
    *o_why = std::to_string(room) + " bytes free";
    return false;
}

void dwo_report_no_room(const char *i_tag, const char *i_part_name, const char *i_dest,
                        int64_t i_size, const std::string &i_why)
{
    printf("cannot write the new %s image beside %s (%s): %lld bytes needed; %s is left as it is\n",
           i_part_name, i_dest, i_why.c_str(), static_cast<long long>(i_size), i_dest);
    QEL_LOG(
        i_tag,
        "cannot write the new %s image beside %s (%s): %lld bytes needed; %s is left as it is\n",
        i_part_name, i_dest, i_why.c_str(), static_cast<long long>(i_size), i_dest);
}

int dwo_fota_override_partition(const char *i_part_name, const char *i_package_path,
                                int32_t i_offset, int32_t i_len, int i_mode)
{
    if (i_mode == 1) {
        QEL_LOG(kOverrideTag, "verify i_delta_path file. ignore\n");
        puts("verify i_delta_path file. ignore");
        return 0;
    }
    if (override_body(i_part_name, i_package_path, i_offset, i_len) != 0) {
        clean_shm();
        return -1;
    }
    clean_shm();
    for (int i = 0; i < 2; ++i) {
        printf("*********************update %s success!!!******************\n", i_part_name);
    }
    printf("*********************update %s success!!!******************\n\n", i_part_name);
    return 0;
}

int dwo_fota_update_uboot(const char *i_part_name, const char *i_package_path, int32_t i_offset,
                          int32_t i_len, int i_mode)
{
    int write_result = 0;
    if (i_mode == 1) {
        QEL_LOG(kUbootTag, "verify file. ignore\n");
    } else {
        write_result = uboot_write(i_part_name, i_package_path, i_offset, i_len);
    }
    int flag_result = dwo_set_flag_to_flash("fotaflag", QEL_DUA_UBOOT_NAME_OFFSET,
                                            reinterpret_cast<const uint8_t *>(i_part_name),
                                            static_cast<int>(strlen(i_part_name)));
    return write_result + flag_result;
}
