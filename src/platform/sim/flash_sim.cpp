// Simulated flash: /dev/mtdN below DWO_FOTA_ROOT is a regular file that behaves like flash.
// Size and erase size come from the line of mtdN in the simulated /proc/mtd; an erase must be
// aligned to the erase size and sets bytes to 0xFF; a write can only clear bits (new = old AND
// data). As on the kernel's MTD character device, a write that reaches past the end of the
// partition is cut at the end, and a write at the end fails with ENOSPC.
//
// NAND: the simulated /proc/mtd-nand gives, per partition, a page size and its bad erase blocks,
// one line "mtdN: <page size, hex> [bad <block>...] [worn <block>...] [wear <block>@<n>...]
// [nomark]" (block numbers and counts decimal, blocks counted from the start of the partition).
// A write must then start on a page and cover whole pages (EINVAL). A bad block is reported by
// the bad-block query; a worn block is reported good but fails like one (a block that has gone
// bad without being marked); a block with a wear limit n works for its first n - 1 erases and
// writes and fails from the n-th on (a block that wears out during the update; the erases and
// writes of such blocks are counted in /proc/mtd-wear, lines "mtdN <block> <count>", so that the
// count goes on across runs). Erasing or writing a failing block fails with EIO and leaves its
// bytes as they were. Marking a block bad appends "bad <block>" to the partition's line, as the
// kernel keeps the mark in the flash; with "nomark" the flash cannot be marked (EOPNOTSUPP, as
// NOR). Partitions not listed are NOR-like: page size 1, no bad blocks, no marks.
#include "platform/flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace {

enum class block_state : uint8_t { good, bad, worn };

// What the seam knows of an open MTD descriptor.
struct sim_mtd {
    int number = -1;  // mtdN
    plat_mtd_info info{};
    std::vector<block_state> blocks;      // one per erase block
    std::map<uint32_t, uint32_t> wear;    // block -> the erase or write that first fails
    bool nand = false;                    // listed in /proc/mtd-nand
    bool can_mark = false;                // bad blocks can be marked
};
std::map<int, sim_mtd> g_open_mtd;

// The partition number of a device path "/dev/mtdN", or -1 for any other path.
int mtd_number(const char *device_path)
{
    constexpr const char kPrefix[] = "/dev/mtd";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    if (device_path == nullptr || strncmp(device_path, kPrefix, kPrefixLen) != 0) {
        return -1;
    }
    const char *digits = device_path + kPrefixLen;
    if (*digits == '\0' || strlen(digits) > 6) {
        return -1;
    }
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
    }
    return atoi(digits);
}

// Size and erase size of mtdN from the simulated /proc/mtd.
bool lookup_geometry(int number, plat_mtd_info *o_info)
{
    std::string path = plat_path("/proc/mtd");
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char want[32];
    snprintf(want, sizeof want, "mtd%d:", number);
    size_t want_len = strlen(want);
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned int size = 0;
        unsigned int erasesize = 0;
        if (strncmp(line, want, want_len) == 0 &&
            sscanf(line + want_len, "%x %x", &size, &erasesize) == 2) {
            o_info->size = size;
            o_info->erasesize = erasesize;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

// Page size and bad blocks of mtdN from the simulated /proc/mtd-nand, when it lists mtdN.
void lookup_nand(int number, sim_mtd *io_mtd)
{
    io_mtd->info.writesize = 1;
    uint32_t count =
        io_mtd->info.erasesize == 0
            ? 0
            : (io_mtd->info.size + io_mtd->info.erasesize - 1) / io_mtd->info.erasesize;
    io_mtd->blocks.assign(count, block_state::good);
    std::string path = plat_path("/proc/mtd-nand");
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return;
    }
    char want[32];
    snprintf(want, sizeof want, "mtd%d:", number);
    size_t want_len = strlen(want);
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, want, want_len) != 0) {
            continue;
        }
        char *save = nullptr;
        char *word = strtok_r(line + want_len, " \t\r\n", &save);
        if (word == nullptr) {
            break;
        }
        unsigned long page = strtoul(word, nullptr, 16);
        io_mtd->info.writesize = page == 0 ? 1 : static_cast<uint32_t>(page);
        io_mtd->nand = true;
        io_mtd->can_mark = true;
        enum { list_bad, list_worn, list_wear } kind = list_bad;
        while ((word = strtok_r(nullptr, " \t\r\n", &save)) != nullptr) {
            if (strcmp(word, "bad") == 0) {
                kind = list_bad;
            } else if (strcmp(word, "worn") == 0) {
                kind = list_worn;
            } else if (strcmp(word, "wear") == 0) {
                kind = list_wear;
            } else if (strcmp(word, "nomark") == 0) {
                io_mtd->can_mark = false;
            } else {
                char *end = nullptr;
                unsigned long block = strtoul(word, &end, 10);
                if (block >= io_mtd->blocks.size()) {
                    continue;
                }
                if (kind == list_wear) {
                    unsigned long nth = *end == '@' ? strtoul(end + 1, nullptr, 10) : 1;
                    io_mtd->wear[static_cast<uint32_t>(block)] =
                        static_cast<uint32_t>(nth == 0 ? 1 : nth);
                } else if (kind == list_worn) {
                    if (io_mtd->blocks[block] != block_state::bad) {
                        io_mtd->blocks[block] = block_state::worn;
                    }
                } else {
                    io_mtd->blocks[block] = block_state::bad;  // a mark outlasts everything
                }
            }
        }
        break;
    }
    fclose(f);
}

const sim_mtd *known_mtd(int fd)
{
    auto it = g_open_mtd.find(fd);
    return it == g_open_mtd.end() ? nullptr : &it->second;
}

const plat_mtd_info *known(int fd)
{
    const sim_mtd *m = known_mtd(fd);
    return m == nullptr ? nullptr : &m->info;
}

// Erases and writes so far of a block with a wear limit, from /proc/mtd-wear.
uint32_t wear_count(int number, uint32_t block)
{
    FILE *f = fopen(plat_path("/proc/mtd-wear").c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    int n = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    while (fscanf(f, " mtd%d %u %u", &n, &b, &c) == 3) {
        if (n == number && b == block) {
            count = c;
        }
    }
    fclose(f);
    return count;
}

void wear_count_set(int number, uint32_t block, uint32_t count)
{
    std::string path = plat_path("/proc/mtd-wear");
    FILE *f = fopen(path.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "mtd%d %u %u\n", number, block, count);  // the last line of a block counts
        fclose(f);
    }
}

// One more erase or write of [start, end): true when it touches a bad or worn block, or a block
// that wears out with it.
bool touches_failing_block(const sim_mtd &m, uint64_t start, uint64_t end)
{
    if (m.info.erasesize == 0 || end <= start) {
        return false;
    }
    bool fails = false;
    for (uint64_t b = start / m.info.erasesize; b <= (end - 1) / m.info.erasesize; ++b) {
        if (b >= m.blocks.size()) {
            continue;
        }
        if (m.blocks[b] != block_state::good) {
            fails = true;
            continue;
        }
        auto limit = m.wear.find(static_cast<uint32_t>(b));
        if (limit != m.wear.end()) {
            uint32_t count = wear_count(m.number, limit->first) + 1;
            wear_count_set(m.number, limit->first, count);
            fails = fails || count >= limit->second;
        }
    }
    return fails;
}

bool pwrite_all(int fd, const uint8_t *data, size_t len, off_t pos)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, pos);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        pos += n;
    }
    return true;
}

// dst[i] &= src[i], eight bytes at a time.
void and_into(uint8_t *dst, const uint8_t *src, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t a;
        uint64_t b;
        memcpy(&a, dst + i, 8);
        memcpy(&b, src + i, 8);
        a &= b;
        memcpy(dst + i, &a, 8);
    }
    for (; i < len; ++i) {
        dst[i] &= src[i];
    }
}

// Erase blocks that this process erased and has not written since, per backing file: a write into
// them needs no read of the old bytes (old AND data is data). The memory is dropped whenever the
// file's size or modification time is not the one left by the seam's own last change, so that a
// file rewritten behind the seam is read again.
struct erased_blocks {
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t erasesize = 0;
    off_t size = -1;
    struct timespec mtime {};
    std::vector<bool> clean;
};
std::vector<erased_blocks> g_erased;

erased_blocks *erased_for(int fd, const plat_mtd_info &info)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return nullptr;
    }
    for (erased_blocks &e : g_erased) {
        if (e.dev == st.st_dev && e.ino == st.st_ino) {
            if (e.erasesize != info.erasesize || e.size != st.st_size ||
                e.mtime.tv_sec != st.st_mtim.tv_sec || e.mtime.tv_nsec != st.st_mtim.tv_nsec) {
                e.erasesize = info.erasesize;
                e.clean.assign(e.clean.size(), false);
            }
            return &e;
        }
    }
    erased_blocks e;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.erasesize = info.erasesize;
    e.clean.assign(info.erasesize == 0 ? 0 : info.size / info.erasesize + 1, false);
    g_erased.push_back(std::move(e));
    return &g_erased.back();
}

// Records the file's state after a change made through the seam.
void erased_stamp(int fd, erased_blocks *e)
{
    struct stat st {};
    if (e == nullptr) {
        return;
    }
    if (fstat(fd, &st) != 0) {
        e->clean.assign(e->clean.size(), false);
        return;
    }
    e->size = st.st_size;
    e->mtime = st.st_mtim;
}

}  // namespace

int plat_flash_open(const char *device_path, int oflags)
{
    std::string real = plat_path(device_path);
    int fd = open(real.c_str(), oflags | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    sim_mtd mtd;
    int number = mtd_number(device_path);
    mtd.number = number;
    if (number >= 0 && lookup_geometry(number, &mtd.info)) {
        lookup_nand(number, &mtd);
        g_open_mtd[fd] = std::move(mtd);
    } else {
        g_open_mtd.erase(fd);
    }
    return fd;
}

int plat_flash_getinfo(int fd, plat_mtd_info *o_info)
{
    const plat_mtd_info *info = known(fd);
    if (info == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    *o_info = *info;
    return 0;
}

int plat_flash_block_isbad(int fd, uint64_t offset)
{
    const sim_mtd *m = known_mtd(fd);
    if (m == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    if (offset >= m->info.size || m->info.erasesize == 0) {
        errno = EINVAL;
        return -1;
    }
    return m->blocks[offset / m->info.erasesize] == block_state::bad ? 1 : 0;
}

int plat_flash_mark_bad(int fd, uint64_t offset)
{
    auto it = g_open_mtd.find(fd);
    if (it == g_open_mtd.end()) {
        errno = ENOTTY;
        return -1;
    }
    sim_mtd &m = it->second;
    if (offset >= m.info.size || m.info.erasesize == 0) {
        errno = EINVAL;
        return -1;
    }
    if (!m.can_mark) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const uint32_t block = static_cast<uint32_t>(offset / m.info.erasesize);
    // The mark is kept on the partition's line, as the flash keeps it in the block.
    std::string path = plat_path("/proc/mtd-nand");
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    std::string text;
    char want[32];
    snprintf(want, sizeof want, "mtd%d:", m.number);
    bool found = false;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (l.rfind(want, 0) == 0) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
                l.pop_back();
            }
            l += " bad " + std::to_string(block) + "\n";
            found = true;
        }
        text += l;
    }
    fclose(f);
    if (!found) {
        errno = EOPNOTSUPP;
        return -1;
    }
    std::string tmp = path + ".tmp";
    FILE *out = fopen(tmp.c_str(), "w");
    if (out == nullptr) {
        return -1;
    }
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        (void)unlink(tmp.c_str());
        return -1;
    }
    // Every open descriptor of the partition sees the mark.
    for (auto &entry : g_open_mtd) {
        if (entry.second.number == m.number && block < entry.second.blocks.size()) {
            entry.second.blocks[block] = block_state::bad;
        }
    }
    return 0;
}

int plat_flash_erase(int fd, uint32_t start, uint32_t length)
{
    const plat_mtd_info *info = known(fd);
    if (info == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    uint64_t end = static_cast<uint64_t>(start) + length;
    if (info->erasesize == 0 || length == 0 || start % info->erasesize != 0 ||
        length % info->erasesize != 0 || end > info->size) {
        errno = EINVAL;
        return -1;
    }
    if (touches_failing_block(*known_mtd(fd), start, end)) {
        errno = EIO;
        return -1;
    }
    erased_blocks *memory = erased_for(fd, *info);
    alignas(4096) static uint8_t erased_bytes[128 * 1024];
    static const bool filled = (memset(erased_bytes, 0xFF, sizeof erased_bytes), true);
    (void)filled;
    const std::string_view erased(reinterpret_cast<const char *>(erased_bytes),
                                  sizeof erased_bytes);
    for (uint64_t pos = start; pos < end;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(erased.size(), end - pos));
        if (!pwrite_all(fd, reinterpret_cast<const uint8_t *>(erased.data()), n,
                        static_cast<off_t>(pos))) {
            if (memory != nullptr) {
                memory->clean.assign(memory->clean.size(), false);
            }
            return -1;
        }
        pos += n;
    }
    if (memory != nullptr) {
        for (uint64_t b = start / info->erasesize; b < end / info->erasesize; ++b) {
            memory->clean[b] = true;
        }
        erased_stamp(fd, memory);
    }
    return 0;
}

ssize_t plat_flash_write(int fd, const void *data, size_t len)
{
    const plat_mtd_info *info = known(fd);
    if (info == nullptr) {
        // Not a simulated MTD device: an ordinary file write.
        return write(fd, data, len);
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    uint64_t upos = static_cast<uint64_t>(pos);
    if (upos >= info->size) {
        errno = ENOSPC;
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    // NAND programs whole pages only.
    if (upos % info->writesize != 0 || len % info->writesize != 0) {
        errno = EINVAL;
        return -1;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, info->size - upos));
    if (touches_failing_block(*known_mtd(fd), upos, upos + n)) {
        errno = EIO;
        return -1;
    }

    // Flash programming only clears bits: the new content is old AND data.
    erased_blocks *memory = erased_for(fd, *info);
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // One chunk of the partition copy per pass; kept between calls (the agent is single-threaded).
    alignas(4096) static uint8_t merge_buf[128 * 1024];
    uint8_t *merged = merge_buf;
    for (size_t done = 0; done < n;) {
        uint64_t at = upos + done;
        uint64_t block = at / info->erasesize;
        uint64_t block_end = (block + 1) * info->erasesize;
        size_t part =
            static_cast<size_t>(std::min<uint64_t>({sizeof merge_buf, n - done, block_end - at}));
        bool erased = memory != nullptr && block < memory->clean.size() && memory->clean[block];
        const uint8_t *out = in + done;
        if (!erased) {
            ssize_t got = pread(fd, merged, part, static_cast<off_t>(at));
            if (got < 0) {
                if (memory != nullptr) {
                    memory->clean.assign(memory->clean.size(), false);
                }
                return -1;
            }
            // Bytes past the end of the backing file read as erased.
            memset(merged + got, 0xFF, part - static_cast<size_t>(got));
            and_into(merged, in + done, part);
            out = merged;
        }
        if (memory != nullptr && block < memory->clean.size()) {
            memory->clean[block] = false;
        }
        if (!pwrite_all(fd, out, part, static_cast<off_t>(at))) {
            return -1;
        }
        done += part;
    }
    erased_stamp(fd, memory);
    if (lseek(fd, pos + static_cast<off_t>(n), SEEK_SET) < 0) {
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int plat_flash_close(int fd)
{
    g_open_mtd.erase(fd);
    return close(fd);
}
