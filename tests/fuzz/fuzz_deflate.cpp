// Fuzz target: the deflate record and the exact rebuild of a compressed file from its content.
//
// Input: the new file's checksum (4 bytes, little-endian) and the record's data (description,
// block ends, patch of the content). The old file is a fixed gzip file on the device; the record
// is applied by the whole root file system applier. The description is also decoded on its own
// and, where it decodes, the rest of the input is rebuilt as content through the streaming
// encoder. Checks: the applier's result is 0 or -1; a failure leaves the old file as it was and
// no file beside it; a success writes exactly the file the record's size and SHA-256 describe;
// a rebuild passes only as the described file; no path leaves the root. The limits of
// scripts/fuzz.sh (10 s and 2 GiB per input) bound what a hostile description (block ends,
// sizes, a content that never ends) may cost.
#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "dwo_fota_deflate.h"
#include "dwo_fota_rootfs.h"
#include "fuzz_support.h"
#include "qel_common.h"

namespace {

constexpr const char *kName = "/etc/changelog.gz";

fuzz::bytes old_gzip()
{
    const fuzz::bytes text = fuzz::old_image();
    z_stream zs{};
    fuzz::bytes out(compressBound(static_cast<uLong>(text.size())) + 64);
    if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fuzz::fail("zlib does not start");
    }
    zs.next_in = const_cast<Bytef *>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        fuzz::fail("zlib does not finish");
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("deflate");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    static const fuzz::bytes old = old_gzip();
    const uint8_t *rec = data + 4;
    const size_t rec_len = size - 4;

    // The description alone, and the encoder over the rest of the input as content.
    dwo_deflate_desc d;
    size_t patch_at = 0;
    std::string why;
    const bool decoded = dwo_deflate_desc_decode(rec, rec_len, &d, &patch_at, &why) == 0;
    if (decoded) {
        if (patch_at > rec_len) {
            fuzz::fail("the patch starts at %zu of %zu bytes", patch_at, rec_len);
        }
        // Only contents the description allows are fed whole; the encoder refuses more.
        const size_t raw_len = rec_len - patch_at;
        fuzz::bytes file;
        const int rc = dwo_deflate_rebuild_bytes(d, rec + patch_at, raw_len, &file, &why);
        if (rc == 0) {
            dwo_digest sha{};
            dwo_sha256(file.data(), file.size(), &sha);
            if (file.size() != d.new_size || !(sha == d.new_sha)) {
                fuzz::fail("a rebuild passed that is not the described file");
            }
        }
    }

    // The record applied to the device's old file.
    fuzz::reset_device();
    fuzz::put(fuzz::at(kName), old);
    fuzz::bytes entry(FILE_HEAD_SIZE, 0);
    memcpy(entry.data(), kName, strlen(kName));
    put32(entry.data() + 256, static_cast<uint32_t>(rec_len));
    put32(entry.data() + 264, static_cast<uint32_t>(old.size()));
    put32(entry.data() + 268, FILE_OP_DEFLATE);
    put32(entry.data() + 272, calc_buffer_checksum(old.data(), old.size()));
    put32(entry.data() + 276, le32_get(data));
    memcpy(entry.data() + 280, "644", 3);
    entry.insert(entry.end(), rec, rec + rec_len);
    fuzz::bytes pkg(16, 0xEE);
    pkg.insert(pkg.end(), entry.begin(), entry.end());
    fuzz::put(fuzz::at(QEL_DUA_DELTA_PACKAGE), pkg);
    const std::vector<std::string> before = fuzz::tree();
    int rc;
    {
        fuzz::watch w({"/etc/", "/dev/shm/", "/cache/"});
        rc = dwo_fota_update_rootfs("rootfs", QEL_DUA_DELTA_PACKAGE, 16,
                                    static_cast<int32_t>(entry.size()), 1, 0);
    }
    fuzz::show("deflate record %d (description %s)", rc, decoded ? "decoded" : why.c_str());
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_fota_update_rootfs returned %d", rc);
    }
    fuzz::bytes now;
    if (!fuzz::get(fuzz::at(kName), &now)) {
        fuzz::fail("the file is gone (result %d)", rc);
    }
    for (const std::string &p : fuzz::tree()) {
        if (p.rfind("/etc/", 0) == 0 && std::find(before.begin(), before.end(), p) == before.end()) {
            fuzz::fail("%s is left beside the file (result %d)", p.c_str(), rc);
        }
    }
    if (rc != 0 && now != old) {
        fuzz::fail("a failure, but the file changed");
    }
    if (rc == 0 && now != old) {
        dwo_digest sha{};
        dwo_sha256(now.data(), now.size(), &sha);
        if (!decoded || now.size() != d.new_size || !(sha == d.new_sha)) {
            fuzz::fail("a file was written that is not the record's");
        }
    }
    fuzz::check_canary();
    return 0;
}
