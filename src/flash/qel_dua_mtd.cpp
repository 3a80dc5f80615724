// MTD partition lookup: partition name to device path through the kernel's /proc/mtd.
#include "qel_dua_mtd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kTag = "qel_dua_mtd_find";
constexpr size_t kLineLen = 80;
// The longest prefix ("/dev/mtdblock") and its terminator.
constexpr unsigned int kMinPathLen = 14;

const char *device_prefix(int type)
{
    switch (type) {
        case MTD_DEVICE_CHAR:
            return "/dev/mtd";
        case MTD_DEVICE_BLOCK:
            return "/dev/mtdblock";
        case MTD_DEVICE_QFTL:
            return "/dev/qftl";
        default:
            return nullptr;
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-string comparison of [name, name + len) with `want`, ignoring the case of ASCII letters.
bool same_name(const char *name, size_t len, const char *want)
{
    if (strlen(want) != len) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        if (ascii_lower(name[i]) != ascii_lower(want[i])) {
            return false;
        }
    }
    return true;
}

// The partition number of a line "mtdN: ..." as [*o_num, *o_num + *o_len); false when the text
// before the first colon is not "mtd" followed by decimal digits.
bool line_number(const char *line, const char **o_num, size_t *o_len)
{
    const char *colon = strchr(line, ':');
    if (colon == nullptr || colon - line < 4 || strncmp(line, "mtd", 3) != 0) {
        return false;
    }
    for (const char *c = line + 3; c < colon; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    *o_num = line + 3;
    *o_len = static_cast<size_t>(colon - (line + 3));
    return true;
}

}  // namespace

int qel_dua_mtd_find(const char *i_part_name, char *o_mtd_path, int i_type, unsigned int i_len)
{
    if (i_part_name == nullptr || o_mtd_path == nullptr) {
        return -1;
    }
    if (i_len == 0) {
        QEL_LOG(kTag, "open file error:%s\n", strerror(EINVAL));
        return -1;
    }
    unique_file mtd(qel_fopen("/proc/mtd", "r"));
    if (mtd == nullptr) {
        QEL_LOG(kTag, "open file error:%s\n", strerror(errno));
        return -1;
    }

    char line[kLineLen];
    memset(line, 0, sizeof line);
    // Each read takes at most 79 characters; the rest of a longer line is read as a line of its
    // own.
    while (fgets(line, sizeof line, mtd.get()) != nullptr) {
        const char *open_quote = strchr(line, '"');
        const char *close_quote = open_quote == nullptr ? nullptr : strchr(open_quote + 1, '"');
        if (close_quote == nullptr) {
            continue;
        }
        size_t name_len = static_cast<size_t>(close_quote - open_quote - 1);
        if (!same_name(open_quote + 1, name_len, i_part_name)) {
            continue;
        }
        const char *number = nullptr;
        size_t number_len = 0;
        if (!line_number(line, &number, &number_len)) {
            // Not a partition line of the kernel's form: it names no device.
            continue;
        }

        memset(o_mtd_path, 0, i_len);
        if (i_len < kMinPathLen) {
            QEL_LOG(kTag, "o_mtd_path_len too small 1\n");
            return -1;
        }
        const char *prefix = device_prefix(i_type);
        if (prefix == nullptr) {
            QEL_LOG(kTag, "unknown device type %d", i_type);
            return -1;
        }
        size_t prefix_len = strlen(prefix);
        if (prefix_len + number_len >= i_len) {
            QEL_LOG(kTag, "o_mtd_path_len too small 3\n");
            return -1;
        }
        memcpy(o_mtd_path, prefix, prefix_len);
        memcpy(o_mtd_path + prefix_len, number, number_len);
        printf("o_mtd_path = %s\n", o_mtd_path);
        return 0;
    }
    return -1;
}
