// dwo_fota_pack diff OLD NEW PATCH: a binary patch from OLD to NEW, written to PATCH: BSDIFF40,
// or with --codec the second format.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "dwo_fota_features.h"
#include "host/dwo_patch_codec.h"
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
    // The size is asked of the open file, not of the path, so it belongs to the file that is then
    // read.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) {
        // fclose may change errno, so the reason for the failure is kept across it for the
        // caller's message.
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
        // reserve leaves size() at 0, so the loop below can append from the start and the length
        // test there counts bytes really read.
        out->reserve(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
        fclose(f);
        errno = ENOMEM;
        return -1;
    }
    uint8_t buf[1 << 16];
    size_t n;
    // Ends in two ways: n is 0 at the end of the file or on an error, or n is above 0 when the
    // block would reach the limit and was not appended. With a limit of 100, 90 bytes held and 10
    // just read, 100 < 100 fails and n stays 10.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() + n < limit) {
        out->insert(out->end(), buf, buf + n);
    }
    // The error flag has to be read before the file is closed. It carries no cause, so EIO stands
    // in for one.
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
            "usage: dwo_fota_pack diff OLD NEW PATCH [--jobs N] [--codec NAME] [--quiet]\n\n"
            "Writes to PATCH a BSDIFF40 binary patch that turns the file OLD into the file NEW,\n"
            "as the agent's patch applier and bspatch apply it. --codec xz writes the second\n"
            "patch format (DWOPAT02) with LZMA2 streams, which agents with the capability\n"
            "patch2-xz apply (not bspatch); --codec best the smallest of both formats, stream\n"
            "by stream; --codec bzip2 (the default) BSDIFF40. Both files must be smaller\n"
            "than 2 GiB; on a 32-bit host the old file must be smaller than 1 GiB (its index\n"
            "takes four bytes per byte). Large files are patched on all usable CPUs (--jobs N: on N\n"
            "threads; the patch is the same for every N). PATCH '-' writes the patch to\n"
            "standard output. Progress goes to standard error (a percentage on a\n"
            "terminal, plain lines otherwise) unless --quiet.\n");
}

// Makes the patch in two stages: dwo_patch_generate compares the files and yields streams, then
// dwo_patch_encode packs them in the chosen format. Arguments and destination are checked before
// either file is read, and the patch is committed only when both stages succeeded.
int pack_diff(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("diff", argc, argv,
                                  {{"--quiet", "-q", false},
                                   {"--jobs", "-j", true},
                                   {"--codec", nullptr, true}},
                                  &a);
        rc != 0) {
        return rc;
    }
    // This default stays when --codec is missing, since the parser is then not called at all.
    dwo_codec_mode mode = dwo_codec_mode::bsdiff40;
    if (const char *c = a.get("--codec"); c != nullptr && !dwo_codec_mode_parse(c, &mode)) {
        return pack_fail("--codec %s: unknown codec (bzip2, xz or best)", c);
    }
    if (a.positional.size() != 3) {
        return pack_fail("diff takes OLD NEW PATCH (try 'dwo_fota_pack help diff')");
    }
    // 0 means that no thread count was given. The range check below refuses a typed 0, so the two
    // cannot be confused.
    unsigned jobs = 0;
    if (const char *text = a.get("--jobs")) {
        char *end = nullptr;
        const long n = strtol(text, &end, 10);
        if (end == text || *end != '\0' || n < 1 || n > 1024) {
            return pack_fail("diff: --jobs '%s' is not a number from 1 to 1024", text);
        }
        jobs = static_cast<unsigned>(n);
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
    // Tested before the general failure because -2 sets no errno to report.
    if (rc == -2) {
        // The limit for the old file can be lower than the general one. Where it is, the message
        // names the host's index as the reason; where both are equal, the 2 GiB text applies.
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
    // The state goes to 1 before the work and to 2 after it, on failure as well, so the task is
    // not left at 1 when the board stops.
    task->state.store(1);
    std::vector<uint8_t> patch;
    dwo_patch_streams streams;
    rc = dwo_patch_generate(old_bytes.data(), old_bytes.size(), new_bytes.data(), new_bytes.size(),
                            jobs, &task->patch, &streams);
    // The sizes are kept for the summary line, because both vectors are emptied before it is
    // printed.
    const size_t old_size = old_bytes.size();
    const size_t new_size = new_bytes.size();
    // The images are not needed any more: their memory goes back before the compressors take
    // theirs.
    std::vector<uint8_t>().swap(old_bytes);
    // Swapping with a temporary gives it the buffer, which is freed at the end of the statement;
    // clear() would keep the capacity.
    std::vector<uint8_t>().swap(new_bytes);
    std::string why;
    // After a failed comparison the encoder is skipped and why stays empty, which selects the
    // message without a reason further down.
    if (rc == 0) {
        rc = dwo_patch_encode(streams, mode, jobs, &patch, &why);
    }
    // The encoded patch is complete or has failed by now, so the streams need not be held while it
    // is written.
    streams = dwo_patch_streams();
    task->state.store(2);
    // The board writes to standard error too, so it is stopped before the error or summary line
    // goes there.
    dwo_progress_stop(&board);
    if (rc != 0) {
        return why.empty() ? pack_fail("cannot make a patch from %s to %s (out of memory?)",
                                       old_path, new_path)
                           : pack_fail("cannot make a patch from %s to %s: %s", old_path,
                                       new_path, why.c_str());
    }
    if (std::string err; pack_output_commit(&out, patch, &err) != 0) {
        return pack_fail("%s", err.c_str());
    }
    // Here --quiet drops the summary as well, unlike in pack_delta, which prints its summary
    // regardless.
    if (!a.has("--quiet")) {
        fprintf(stderr, "diff: %s (%zu bytes) -> %s (%zu bytes): patch %s, %zu bytes\n", old_path,
                old_size, new_path, new_size, patch_path, patch.size());
    }
    return 0;
}

void pack_features_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack features\n\n"
            "Prints the capability file of the agent built with this tool: what it reads, one\n"
            "name per line. Install it with the agent as rootfs/etc_ro/dwo_fota_features of a\n"
            "release, so that packages made from that release use what the agent reads (see\n"
            "docs/release.md).\n");
}

int pack_features(int argc, char **argv)
{
    pack_args a;
    // The option table is empty: this command defines no options of its own, and the check below
    // refuses positional arguments.
    if (int rc = pack_parse_args("features", argc, argv, {}, &a); rc != 0) {
        return rc;
    }
    if (!a.positional.empty()) {
        return pack_fail("features takes no arguments");
    }
    // fputs adds no line break and reads no format in the text, so standard output can be
    // redirected straight into the capability file.
    fputs(dwo_features_text().c_str(), stdout);
    return 0;
}
