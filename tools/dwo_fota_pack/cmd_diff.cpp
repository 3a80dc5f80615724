// dwo_fota_pack diff OLD NEW PATCH: a BSDIFF40 patch from OLD to NEW, written to PATCH.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "host/progress_board.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_util.h"

namespace {

// Reads a whole host file of fewer than `limit` bytes. 0; -1 with errno set; -2 when the file is
// `limit` bytes or larger (nothing read).
int read_host_file(const char *path, size_t limit, std::vector<uint8_t> *out)
{
    out->clear();
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return -1;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) {
        const int err = errno;
        fclose(f);
        errno = err;
        return -1;
    }
    // The size is known before anything is held: a file that cannot be patched is refused, and
    // one that does not fit in memory is an error, not an uncaught std::bad_alloc.
    if (static_cast<uint64_t>(st.st_size) >= limit) {
        fclose(f);
        return -2;
    }
    try {
        out->reserve(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
        fclose(f);
        errno = ENOMEM;
        return -1;
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() + n < limit) {
        out->insert(out->end(), buf, buf + n);
    }
    int err = ferror(f) ? EIO : 0;
    fclose(f);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return n > 0 ? -2 : 0;  // grew past the limit while it was read
}

}  // namespace

void pack_diff_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack diff OLD NEW PATCH [--quiet]\n\n"
            "Writes to PATCH a BSDIFF40 binary patch that turns the file OLD into the file NEW,\n"
            "as the agent's patch applier and bspatch apply it. Both files must be smaller\n"
            "than 2 GiB; on a 32-bit host the old file must be smaller than 1 GiB (its index\n"
            "takes four bytes per byte). Large files are patched on all cores. PATCH '-' writes\n"
            "the patch to standard output. Progress goes to standard error (a percentage on a\n"
            "terminal, plain lines otherwise) unless --quiet.\n");
}

int pack_diff(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("diff", argc, argv, {{"--quiet", "-q", false}}, &a); rc != 0) {
        return rc;
    }
    if (a.positional.size() != 3) {
        return pack_fail("diff takes OLD NEW PATCH (try 'dwo_fota_pack help diff')");
    }
    const char *old_path = a.positional[0];
    const char *new_path = a.positional[1];
    const char *patch_path = a.positional[2];
    // The destination first: one that cannot be written is reported before the work.
    pack_output out;
    if (std::string err; pack_output_open(patch_path, &out, &err) != 0) {
        return pack_fail("%s", err.c_str());
    }
    std::vector<uint8_t> old_bytes;
    std::vector<uint8_t> new_bytes;
    int rc = read_host_file(old_path, DWO_BSDIFF_MAX_OLD_SIZE, &old_bytes);
    if (rc == -2) {
        return DWO_BSDIFF_MAX_OLD_SIZE < DWO_BSDIFF_MAX_SIZE
                   ? pack_fail(
                         "%s: an old file of %zu bytes or more cannot be indexed on this "
                         "host",
                         old_path, DWO_BSDIFF_MAX_OLD_SIZE)
                   : pack_fail("%s: files of 2 GiB or more cannot be patched", old_path);
    }
    if (rc != 0) {
        return pack_fail("cannot read %s: %s", old_path, strerror(errno));
    }
    rc = read_host_file(new_path, DWO_BSDIFF_MAX_SIZE, &new_bytes);
    if (rc == -2) {
        return pack_fail("%s: files of 2 GiB or more cannot be patched", new_path);
    }
    if (rc != 0) {
        return pack_fail("cannot read %s: %s", new_path, strerror(errno));
    }
    dwo_progress_board board;
    dwo_progress_start(&board, a.has("--quiet") ? nullptr : stderr);
    dwo_progress_task *task = dwo_progress_add(&board, "diff", new_bytes.size(), true);
    task->state.store(1);
    std::vector<uint8_t> patch;
    rc = dwo_bsdiff_parallel(old_bytes.data(), old_bytes.size(), new_bytes.data(), new_bytes.size(),
                             &patch, 0, &task->patch);
    task->state.store(2);
    dwo_progress_stop(&board);
    if (rc != 0) {
        return pack_fail("cannot make a patch from %s to %s (out of memory?)", old_path, new_path);
    }
    if (std::string err; pack_output_commit(&out, patch, &err) != 0) {
        return pack_fail("%s", err.c_str());
    }
    if (!a.has("--quiet")) {
        fprintf(stderr, "diff: %s (%zu bytes) -> %s (%zu bytes): patch %s, %zu bytes\n", old_path,
                old_bytes.size(), new_path, new_bytes.size(), patch_path, patch.size());
    }
    return 0;
}
