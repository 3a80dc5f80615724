// Helpers shared by the package commands of dwo_fota_pack.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/package_writer.h"
#include "pack_commands.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"
#include "pack_util.h"

bool read_whole_file(const char *path, std::vector<uint8_t> *out, std::string *err)
{
    unique_file f(fopen(path, "rb"));
    if (!f) {
        *err = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + got);
    }
    if (ferror(f.get()) != 0) {
        *err = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool parse_u32(const std::string &text, uint32_t *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    const char *start = text.c_str() + (base == 16 ? 2 : 0);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(start, &end, base);
    if (errno != 0 || end == start || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool is_plain_file_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int ensure_dir(const char *dir)
{
    if (mkdir(dir, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
    }
    return -1;
}

int parse_options(const char *cmd, int argc, char **argv, const char *allowed, options *o)
{
    bool only_positional = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (only_positional || a.empty() || a[0] != '-') {
            o->positional.push_back(argv[i]);
        } else if (a == "--") {
            only_positional = true;
        } else if ((a == "-o" || a == "--output") && strchr(allowed, 'o') != nullptr) {
            if (i + 1 >= argc) {
                return pack_fail("%s: %s needs a file name", cmd, a.c_str());
            }
            o->output = argv[++i];
        } else if (a == "--version" && strchr(allowed, 'v') != nullptr) {
            if (i + 1 >= argc) {
                return pack_fail("%s: --version needs a value", cmd);
            }
            o->version = argv[++i];
        } else if (a == "--compact" && strchr(allowed, 'c') != nullptr) {
            o->compact = true;
        } else if (a == "--verbose" && strchr(allowed, 'V') != nullptr) {
            o->verbose = true;
        } else if ((a == "--key" || a == "--sign" || a == "--target-version") &&
                   strchr(allowed, 'k') != nullptr) {
            if (i + 1 >= argc) {
                return pack_fail("%s: %s needs a value", cmd, a.c_str());
            }
            (a == "--target-version" ? o->target_version : o->key) = argv[++i];
        } else if (a == "--manifest" && strchr(allowed, 'k') != nullptr) {
            o->manifest = true;
        } else {
            return pack_fail("%s: unknown option '%s' (try %s --help)", cmd, a.c_str(), cmd);
        }
    }
    return 0;
}
