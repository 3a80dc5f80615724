// The delta builder's release reading: release.conf and plain file reads.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "delta_internal.h"
#include "host/dwo_bsdiff.h"

namespace dwo_delta_detail {

// errno must still hold the failed call's value, so callers use this directly after the failure.
std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

int read_file(const std::string &path, std::vector<uint8_t> *out, std::string *o_error)
{
    out->clear();
    unique_host_file f(fopen(path.c_str(), "rb"));
    if (f == nullptr) {
        *o_error = sys_error("cannot open " + path);
        return -1;
    }
    struct stat st;
    // The size only serves to reserve memory; the loop below reads to the end of the file whatever
    // fstat says.
    if (fstat(fileno(f.get()), &st) == 0 && st.st_size > 0) {
        out->reserve(static_cast<size_t>(st.st_size));
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. On
    // an error *out may already hold part of the file.
    if (ferror(f.get())) {
        *o_error = sys_error("cannot read " + path);
        return -1;
    }
    return 0;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 1 when the path is a regular file, 0 when nothing is there, -1 (with *o_error) otherwise.
int probe_file(const std::string &path, std::string *o_error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // stat follows links, so a dangling link counts as absent too, while other failures, such
        // as a directory that may not be searched, are errors.
        if (errno == ENOENT) {
            return 0;
        }
        *o_error = sys_error("cannot stat " + path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *o_error = path + " is not a regular file";
        return -1;
    }
    return 1;
}

namespace {

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A size in decimal or 0x-prefixed hexadecimal.
bool parse_size(const std::string &text, uint64_t *out)
{
    if (text.empty()) {
        return false;
    }
    int base = 10;
    size_t at = 0;
    // A bare "0x" is too short for this test and stays decimal, where the 'x' is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    uint64_t v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Tested before multiplying, as unsigned overflow would wrap unnoticed. In decimal with v
        // = 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the
        // limit drops to 1844674407370955160, so the text is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *out = v;
    return true;
}

}  // namespace

int read_release_conf(const std::string &dir, release_conf *out, std::string *o_error)
{
    const std::string path = dir + "/" DWO_RELEASE_CONF;
    std::string err;
    int present = probe_file(path, &err);
    if (present <= 0) {
        *o_error = err;
        return present;  // 0: no manifest, nothing set
    }
    std::vector<uint8_t> bytes;
    if (read_file(path, &bytes, o_error) != 0) {
        return -1;
    }
    std::string text(bytes.begin(), bytes.end());
    size_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in the file.
        ++line_no;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        if (eq == std::string::npos) {
            *o_error = where + "expected key = value";
            return -1;
        }
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "uboot_partition_size") {
            if (!parse_size(value, &out->uboot_partition_size) || out->uboot_partition_size == 0 ||
                out->uboot_partition_size >= DWO_BSDIFF_MAX_SIZE) {
                *o_error = where +
                           "uboot_partition_size must be a size in bytes (decimal or "
                           "0x...) above 0 and below 2 GiB";
                return -1;
            }
            // Set only once the size has passed the checks above. A repeated key is accepted, and
            // the later size replaces the earlier one.
            out->has_uboot_size = true;
        } else {
            *o_error = where + "unknown key '" + key + "'";
            return -1;
        }
    }
    return 0;
}

}  // namespace dwo_delta_detail
