// NV partition backup into region files, and the raw write back to the open partition.
#include "nvro_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_work_dir.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"

// Copies the named regions of one flash partition into one file each, and separately writes a
// caller's buffer to an already open partition descriptor. The backup opens the partition, makes
// sure the folder exists, then takes each table entry through read, path building and save, and
// stops at the first failure; files saved before that stay in place. The entries lie back to back,
// each offset being the previous offset plus size (0x8000 + 0x40000 = 0x48000). The entry with the
// null name ends the loop, so it must stay last.
const nvro_region nvro_region_table[9] = {
    {"amt_comm", 0x0, 0x8000},
    {"phy_lte_amt", 0x8000, 0x40000},
    {"phy_tds_amt", 0x48000, 0x8000},
    {"phy_gge_amt", 0x50000, 0x8000},
    {"phy_wcdma_amt", 0x58000, 0x20000},
    {"phy_ltea_amt", 0x78000, 0x50000},
    {"wifi_nvro", 0xc8000, 0x8000},
    {"locknet_nvro", 0xd0000, 0x8000},
    {nullptr, 0, 0},
};

namespace {

// Longest parent prefix in characters; the buffer that holds it has one more byte for the
// terminator.
constexpr size_t kPathPartMax = 127;
constexpr size_t kWritePiece = 1024;
// Room the region path needs beyond the name: the folder (26 characters) and a margin.
constexpr size_t kPathReserve = 31;

// Any stat failure counts as absent, so the mkdir that follows is what reports the real error.
bool path_exists(const char *device_path)
{
    struct stat st {};
    return stat(plat_path(device_path).c_str(), &st) == 0;
}

int make_dir(const char *device_path, mode_t mode)
{
    return mkdir(plat_path(device_path).c_str(), mode);
}

// The region folder's name in the work folder ("nvro_temp").
std::string temp_dir_name()
{
    std::string name = NVRO_TEMP_DIR + (sizeof(QEL_DUA_WORK_DIR) - 1);
    name.pop_back();
    return name;
}

// The region folder, made when missing, held open: it and the files in it are the agent's own
// (no link followed, nothing another user made or may write). A descriptor or -1.
int open_temp_dir()
{
    std::string why;
    if (dwo_work_dir_open(true, &why) != 0) {
        return -1;
    }
    return dwo_work_subdir_open(temp_dir_name().c_str(), true);
}

// A region file made or truncated for writing: through the region folder's handle for a file in
// it, else by its path without following a final link.
int open_region_file(const char *device_path)
{
    constexpr size_t n = sizeof(NVRO_TEMP_DIR) - 1;
    const char *name = device_path + n;
    if (strncmp(device_path, NVRO_TEMP_DIR, n) == 0 && name[0] != '\0' &&
        strchr(name, '/') == nullptr && strcmp(name, "..") != 0 && strcmp(name, ".") != 0) {
        unique_fd dir(open_temp_dir());
        if (dir.fd < 0) {
            return -1;
        }
        return dwo_dir_open(dir.fd, NVRO_TEMP_DIR, name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    return qel_open(device_path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// Accepts exactly "nvro-r" or "nvro-w"; null or any other string gives -1. On success the caller
// owns the descriptor and has to close it.
int nvro_open_partition(const char *i_access)
{
    char dev_path[NVRO_PATH_LEN] = {};
    if (qel_dua_mtd_find(NVRO_PART_NAME, dev_path, MTD_DEVICE_QFTL, sizeof dev_path) != 0) {
        puts("partition name is not find");
        return -1;
    }
    printf("partition name is %s\n", dev_path);
    // -1 stands for "no mode chosen", because 0 is a real value here: O_RDONLY.
    int flags = -1;
    if (i_access != nullptr && strcmp(i_access, "nvro-r") == 0) {
        flags = O_RDONLY;
    } else if (i_access != nullptr && strcmp(i_access, "nvro-w") == 0) {
        flags = O_RDWR;
    }
    if (flags < 0) {
        printf("open flash error:%s\n", strerror(EINVAL));
        return -1;
    }
    int fd = open(plat_path(dev_path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        printf("open flash error:%s\n", strerror(errno));
        return -1;
    }
    return fd;
}

// The caller provides at least i_size bytes in io_buf->data. io_buf->len is set only after a
// complete read, so a failure leaves it as it was. The call moves the file position of i_fd.
int nvro_read_region(int i_fd, uint32_t i_offset, uint32_t i_size, nvro_buffer *io_buf)
{
    if (io_buf == nullptr || io_buf->data == nullptr) {
        puts("Input para is invalid, null point!");
        return -1;
    }
    if (lseek(i_fd, static_cast<off_t>(i_offset), SEEK_SET) < 0) {
        printf("Seek to file %d fail!", static_cast<int>(i_offset));
        return -1;
    }
    ssize_t got = read_full(i_fd, io_buf->data, i_size);
    // A short count is a failure too, but it carries no error code, hence 0 instead of a stale
    // errno in the message.
    if (got != static_cast<ssize_t>(i_size)) {
        printf("Read file error, len:%d, error:%s\n", static_cast<int>(i_size),
               strerror(got < 0 ? errno : 0));
        return -1;
    }
    io_buf->len = i_size;
    return 0;
}

int nvro_save_region_file(const char *i_path, const uint8_t *i_data, uint32_t i_len)
{
    if (i_path == nullptr || i_data == nullptr) {
        puts("Input para is invalid, null point!");
        return -1;
    }
    unique_fd f;
    f.fd = open_region_file(i_path);
    if (f.fd < 0) {
        printf("Open file fail, error:%s, file path:%s\n", strerror(errno), i_path);
        return -1;
    }
    ssize_t put = write(f.fd, i_data, i_len);
    if (put != static_cast<ssize_t>(i_len)) {
        printf("Write data to file fail, error:%s, file path:%s\n", strerror(put < 0 ? errno : 0),
               i_path);
        return -1;
    }
    if (fsync(f.fd) != 0) {
        printf("Sync Failed:%s, file path:%s\n", strerror(errno), i_path);
        return -1;
    }
    return 0;
}

// The size check comes before anything is written, so a refused call leaves o_path untouched. For
// "amt_comm" (8 characters) i_len must be at least 8 + 31 = 39.
int nvro_region_file_path(const char *i_name, char *o_path, unsigned int i_len)
{
    if (i_name == nullptr || o_path == nullptr || i_len < strlen(i_name) + kPathReserve) {
        return -1;
    }
    memset(o_path, 0, i_len);
    snprintf(o_path, i_len, "%s%s", NVRO_TEMP_DIR, i_name);
    return 0;
}

// Returns 1 or 0, not the 0 or -1 of the neighbouring functions, so callers compare with 1.
int path_readable(const char *i_path)
{
    if (i_path == nullptr || i_path[0] == '\0') {
        return 0;
    }
    return access(plat_path(i_path).c_str(), R_OK) == 0 ? 1 : 0;
}

// Creates the parents from the top down, then the full path: "/a/b/c" gives "/a", "/a/b" and last
// "/a/b/c". Parents made before a failure are not removed.
int make_dir_recursive(const char *i_path, mode_t i_mode)
{
    if (i_path == nullptr || i_path[0] == '\0') {
        return -1;
    }
    // Starting one character in skips a leading slash, which would otherwise give an empty first
    // part.
    for (const char *slash = strchr(i_path + 1, '/'); slash != nullptr;
         slash = strchr(slash + 1, '/')) {
        size_t len = static_cast<size_t>(slash - i_path);
        if (len > kPathPartMax) {
            return -1;
        }
        char part[kPathPartMax + 1] = {};
        memcpy(part, i_path, len);
        if (!path_exists(part)) {
            int rc = make_dir(part, i_mode);
            // EEXIST is accepted because the directory can appear between the check and the mkdir.
            if (rc != 0 && errno != EEXIST) {
                return rc;
            }
        }
    }
    int rc = make_dir(i_path, i_mode);
    return (rc != 0 && errno != EEXIST) ? rc : 0;
}

int nvro_prepare_temp_dir()
{
    unique_fd dir(open_temp_dir());
    if (dir.fd >= 0) {
        return 0;
    }
    printf("failed to mkdir %s\n", NVRO_TEMP_DIR);
    return -1;
}

// Returns 0 only when every region in the table has been saved.
int nvro_backup_regions(const char *i_access)
{
    unique_fd part;
    part.fd = nvro_open_partition(i_access);
    if (part.fd < 0) {
        puts("Get nvro fd fail!");
        return -1;
    }
    if (nvro_prepare_temp_dir() != 0) {
        puts("failed to mkdir nvro file path");
        return -1;
    }
    for (int i = 0; nvro_region_table[i].name != nullptr; ++i) {
        const nvro_region &region = nvro_region_table[i];
        printf("nvro fd[%d],name [%s]\n", i, region.name);
        // Each pass has its own buffer, freed at the end of the pass, so memory peaks at the
        // largest region, 0x50000 = 327680 bytes. With nothrow, a failed allocation gives null and
        // takes the ordinary error path.
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[region.size]);
        if (data == nullptr) {
            puts("Read data from nvro fail");
            return -1;
        }
        nvro_buffer buf{data.get(), 0};
        if (nvro_read_region(part.fd, region.offset, region.size, &buf) != 0) {
            puts("Read data from nvro fail");
            return -1;
        }
        char path[NVRO_PATH_LEN];
        if (nvro_region_file_path(region.name, path, sizeof path) != 0 ||
            nvro_save_region_file(path, buf.data, buf.len) != 0) {
            puts("Save data to file fail, file path");
            return -1;
        }
        printf("nvro fd[%d],name [%s] save to file sucess!\n", i, region.name);
    }
    return 0;
}

// Writes from the descriptor's current position, so the caller must seek first if needed. A zero
// or negative length writes nothing but still syncs.
int nvro_write_partition(int i_fd, const uint8_t *i_data, int i_len)
{
    if (i_fd < 0) {
        printf("parti file desc error:%d", i_fd);
        return -1;
    }
    if (i_len > 0 && i_data == nullptr) {
        printf("write failed, error:%s", strerror(EINVAL));
        return -1;
    }
    for (int done = 0; done < i_len;) {
        // The last piece is whatever remains: 2500 bytes go out as 1024, 1024 and 452.
        size_t piece = static_cast<size_t>(i_len - done) < kWritePiece
                           ? static_cast<size_t>(i_len - done)
                           : kWritePiece;
        ssize_t put = write(i_fd, i_data + done, piece);
        // A failed or short piece ends the call at once, with the earlier pieces already written
        // and no fsync done.
        if (put != static_cast<ssize_t>(piece)) {
            printf("write failed, error:%s", strerror(put < 0 ? errno : 0));
            return -1;
        }
        done += static_cast<int>(piece);
    }
    printf("before fsync");
    // The data only counts once it is on the medium.
    int synced = fsync(i_fd);
    printf("after fsync");
    return synced == 0 ? 0 : -1;
}
