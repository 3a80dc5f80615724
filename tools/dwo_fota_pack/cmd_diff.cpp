// dwo_fota_pack diff OLD NEW PATCH: a BSDIFF40 patch from OLD to NEW, written to PATCH.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "pack_commands.h"

namespace {

// Reads a whole host file. 0, or -1 with errno set.
int read_host_file(const char *path, std::vector<uint8_t> *out)
{
    out->clear();
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return -1;
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    int err = ferror(f) ? EIO : 0;
    fclose(f);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int write_host_file(const char *path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        return -1;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (fflush(f) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    return ok ? 0 : -1;
}

}  // namespace

void pack_diff_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack diff OLD NEW PATCH\n\n"
            "Writes to PATCH a BSDIFF40 binary patch that turns the file OLD into the file NEW,\n"
            "as the agent's patch applier and bspatch apply it. Both files must be smaller\n"
            "than 2 GiB.\n");
}

int pack_diff(int argc, char **argv)
{
    if (argc != 3) {
        return pack_fail("diff takes OLD NEW PATCH (try 'dwo_fota_pack diff --help')");
    }
    std::vector<uint8_t> old_bytes;
    std::vector<uint8_t> new_bytes;
    if (read_host_file(argv[0], &old_bytes) != 0) {
        return pack_fail("cannot read %s: %s", argv[0], strerror(errno));
    }
    if (read_host_file(argv[1], &new_bytes) != 0) {
        return pack_fail("cannot read %s: %s", argv[1], strerror(errno));
    }
    if (old_bytes.size() >= DWO_BSDIFF_MAX_SIZE || new_bytes.size() >= DWO_BSDIFF_MAX_SIZE) {
        return pack_fail("%s: files of 2 GiB or more cannot be patched",
                         old_bytes.size() >= DWO_BSDIFF_MAX_SIZE ? argv[0] : argv[1]);
    }
    std::vector<uint8_t> patch;
    if (dwo_bsdiff(old_bytes.data(), old_bytes.size(), new_bytes.data(), new_bytes.size(),
                   &patch) != 0) {
        return pack_fail("cannot make a patch from %s to %s (out of memory?)", argv[0], argv[1]);
    }
    if (write_host_file(argv[2], patch) != 0) {
        return pack_fail("cannot write %s: %s", argv[2], strerror(errno));
    }
    fprintf(stderr, "diff: %s (%zu bytes) -> %s (%zu bytes): patch %s, %zu bytes\n", argv[0],
            old_bytes.size(), argv[1], new_bytes.size(), argv[2], patch.size());
    return 0;
}
