// dwo_fota_pack list: a package's header, entries and the agent's verdict.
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

namespace {

// Exit status of list for a package the agent would refuse (errors are 2, as pack_fail gives).
constexpr int kRejected = 1;

}  // namespace

void pack_list_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack list PKG [--version V] [--key PUB]\n"
            "\n"
            "Shows the header and every entry (name, size, offset, image_size, file_count) of a\n"
            "full-layout package, and the verdict of the checks dwo_fota_reco verify makes:\n"
            "mark, checksum and entry bounds. The version is shown; with --version V it is also\n"
            "compared, as the agent compares it with the installed version. A manifest is shown\n"
            "with each of its checks (layout and head digest, entry digests, signature); with\n"
            "--key PUB the signature is checked against that public key, as a device holding it\n"
            "would, and a package without a valid signature by it is rejected.\n"
            "\n"
            "Exit status: 0 the package passes, 1 the agent would refuse it, 2 an error.\n");
}

int pack_list(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("list", argc, argv, "vk", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 1) {
        return pack_fail("list: expected one package (list PKG [--version V])");
    }
    const char *path = o.positional[0];
    unique_file f(fopen(path, "rb"));
    if (!f) {
        return pack_fail("list: cannot open %s: %s", path, strerror(errno));
    }
    dwo_package_check_result r;
    int version_len = o.version != nullptr ? static_cast<int>(strlen(o.version)) : 0;
    (void)dwo_package_check(f.get(), o.version, version_len, &r);
    if (r.verdict == DWO_PACKAGE_READ_ERROR) {
        return pack_fail("list: cannot read %s: %s", path, strerror(errno));
    }
    printf("package:    %s (%" PRIu64 " bytes)\n", path, r.length);
    if (r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        printf("header:     short (%" PRIu64 " of %d bytes)\n", r.length, QEL_FULL_HEADER_SIZE);
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(r.verdict));
        return kRejected;
    }
    const head_info &h = r.head;
    printf("mark:       0x%08x %s\n", h.magic, h.magic == QEL_PACKAGE_MAGIC ? "ok" : "bad");
    int vlen = text_width(h.version, QEL_FULL_VERSION_LEN);
    printf("version:    \"%.*s\"", vlen, h.version);
    if (o.version != nullptr) {
        int cmp = dwo_package_version_compare(h, o.version, version_len);
        printf(" %s \"%s\"", cmp == 0 ? "matches" : "differs from", o.version);
    }
    printf("\n");
    // The agent sums only after a good mark; the listing shows the sum either way.
    uint32_t sum = r.sum;
    if (!r.checksum_done) {
        sum = 0;
        if (fseek(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_stream_sum(f.get(), &sum) != 0) {
            return pack_fail("list: cannot read %s: %s", path, strerror(errno));
        }
    }
    int32_t want = static_cast<int32_t>(0u - sum);
    printf("crc:        %d, computed %d %s\n", h.crc, want, want == h.crc ? "ok" : "mismatch");
    printf("filetotal:  %d%s\n", h.filetotal, h.filetotal < 0 ? " (negative)" : "");

    if (h.filetotal > 0) {
        printf("  %-4s %-24s %10s %10s %10s %10s  %s\n", "#", "name", "size", "offset",
               "image_size", "file_count", "bounds");
    }
    if (fseek(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0) {
        return pack_fail("list: cannot read %s: %s", path, strerror(errno));
    }
    for (int32_t i = 0; i < h.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f.get()) < sizeof raw) {
            printf("  (the table ends after %d of %d entries)\n", i, h.filetotal);
            break;
        }
        file_info e;
        file_info_decode(raw, &e);
        bool inside = dwo_package_entry_in_bounds(e, r.length);
        printf("  %-4d %-24.*s %10u %10u %10d %10u  %s\n", i, text_width(e.name, QEL_FULL_NAME_LEN),
               e.name, e.size, e.offset, e.image_size, e.file_count, inside ? "ok" : "past end");
    }
    int manifest_verdict = 0;
    if (r.verdict == DWO_PACKAGE_OK || o.key != nullptr) {
        manifest_verdict = pack_list_manifest(f.get(), r.length, o.key);
        if (manifest_verdict > kRejected) {
            return manifest_verdict;
        }
    }
    if (r.verdict == DWO_PACKAGE_OK) {
        printf("verdict:    %s\n", manifest_verdict == 0 ? "ok" : "rejected: manifest");
        return manifest_verdict;
    }
    if (r.bad_entry >= 0) {
        printf("verdict:    rejected: %s (entry %d)\n", dwo_package_verdict_text(r.verdict),
               r.bad_entry);
    } else {
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(r.verdict));
    }
    return kRejected;
}
