// dwo_fota_pack diff OLD NEW PATCH: a BSDIFF40 patch from OLD to NEW, written to PATCH.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "host/progress_board.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_util.h"

void pack_diff_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack diff OLD NEW PATCH [--quiet]\n\n"
            "Writes to PATCH a BSDIFF40 binary patch that turns the file OLD into the file NEW,\n"
            "as the agent's patch applier and bspatch apply it. Both files must be smaller\n"
            "than 2 GiB. PATCH '-' writes the patch to standard output. Progress goes to\n"
            "standard error (a percentage on a terminal, plain lines otherwise) unless --quiet.\n");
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
    std::vector<uint8_t> old_bytes;
    std::vector<uint8_t> new_bytes;
    std::string err;
    if (!read_whole_file(old_path, &old_bytes, &err) ||
        !read_whole_file(new_path, &new_bytes, &err)) {
        return pack_fail("diff: %s", err.c_str());
    }
    if (old_bytes.size() >= DWO_BSDIFF_MAX_SIZE || new_bytes.size() >= DWO_BSDIFF_MAX_SIZE) {
        return pack_fail("diff: %s: files of 2 GiB or more cannot be patched",
                         old_bytes.size() >= DWO_BSDIFF_MAX_SIZE ? old_path : new_path);
    }
    dwo_progress_board board;
    dwo_progress_start(&board, a.has("--quiet") ? nullptr : stderr);
    dwo_progress_task *task = dwo_progress_add(&board, "diff", new_bytes.size(), true);
    task->state.store(1);
    std::vector<uint8_t> patch;
    const int rc = dwo_bsdiff_parallel(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                                       new_bytes.size(), &patch, 0, &task->patch);
    task->state.store(2);
    dwo_progress_stop(&board);
    if (rc != 0) {
        return pack_fail("diff: cannot make a patch from %s to %s (out of memory?)", old_path,
                         new_path);
    }
    if (write_output(patch_path, patch) != 0) {
        return pack_fail("diff: cannot write %s: %s", patch_path, strerror(errno));
    }
    if (!a.has("--quiet")) {
        fprintf(stderr, "diff: %s (%zu bytes) -> %s (%zu bytes): patch %s, %zu bytes\n", old_path,
                old_bytes.size(), new_path, new_bytes.size(), patch_path, patch.size());
    }
    return 0;
}
