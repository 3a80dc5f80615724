// Fuzz target: the whole-image write: a gzip entry decompressed in process and written over
// the image file. The input is the entry's data.
//
// Checks: the result is 0 or -1; /dev/shm is empty afterwards; a failure leaves the image file
// as it was; a success writes exactly what an independent decompression gives (gzip members
// back to back, each complete with its CRC and length, nothing else after them), and the result
// agrees with it; decompression stops at the room of the destination (the device offers 2 MiB
// on /mnt/imagefs), so that a gzip bomb is refused instead of written; no path leaves the root.
#include <zlib.h>

#include "dwo_fota_override.h"
#include "dwo_scratch.h"
#include "dwo_fota_room.h"
#include "fuzz_support.h"
#include "platform/fs_room.h"
#include "qel_common.h"

namespace {

// 0 and the image; -1 when the data is not a clean run of gzip members; -2 when the image
// would pass `cap` bytes.
int reference_gunzip(const uint8_t *d, size_t n, fuzz::bytes *out, size_t cap)
{
    out->clear();
    size_t pos = 0;
    int members = 0;
    fuzz::bytes buf(65536);
    while (pos < n) {
        if (members > 0 && d[pos] != 0x1f) {
            return -1;
        }
        z_stream zs{};
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
            return -1;
        }
        zs.next_in = const_cast<Bytef *>(d + pos);
        zs.avail_in = static_cast<uInt>(n - pos);
        int rc;
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            out->insert(out->end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
            if (out->size() > cap) {
                inflateEnd(&zs);
                return -2;
            }
        } while (rc == Z_OK);
        const size_t used = (n - pos) - zs.avail_in;
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) {
            return -1;
        }
        pos += used;
        ++members;
    }
    return members > 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("gzip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz::bytes old = fuzz::old_image();
    fuzz::reset_device();
    const std::string dest = fuzz::at("/mnt/imagefs/nvrwall.bin");
    fuzz::put(dest, old);
    fuzz::bytes pkg(16, 0xEE);
    pkg.insert(pkg.end(), data, data + size);
    fuzz::put(fuzz::at(QEL_DUA_DELTA_PACKAGE), pkg);
    const int64_t room = plat_room_min(dwo_file_room("/mnt/imagefs/nvrwall.bin"),
                                       dwo_file_room(dwo_override_new_file().c_str()));
    int rc;
    {
        // The image is written beside its name and renamed over it; leftovers are checked below.
        fuzz::watch w({"/mnt/imagefs/", "/dev/shm/"});
        rc = dwo_fota_override_partition("nvrw", QEL_DUA_DELTA_PACKAGE, 16,
                                         static_cast<int32_t>(size), 0);
    }
    fuzz::show("whole image %d", rc);
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_fota_override_partition returned %d", rc);
    }
    for (const std::string &p : fuzz::tree()) {
        // The agent's own scratch folder stays for the run; nothing may be left in it.
        if (p.rfind("/dev/shm/", 0) == 0 && p != "/dev/shm/" && p != dwo_scratch_dir() + "/") {
            fuzz::fail("%s is left in /dev/shm (result %d)", p.c_str(), rc);
        }
        if (p.rfind("/mnt/imagefs/", 0) == 0 && p != "/mnt/imagefs/" &&
            p != "/mnt/imagefs/nvrwall.bin") {
            fuzz::fail("%s is left in /mnt/imagefs (result %d)", p.c_str(), rc);
        }
    }
    fuzz::bytes want;
    int want_rc = reference_gunzip(data, size, &want, static_cast<size_t>(room));
    if (want_rc == -2) {
        want_rc = -1;  // larger than its destination: refused
    }
    fuzz::bytes got;
    (void)fuzz::get(dest, &got);
    if (rc != want_rc) {
        fuzz::fail("result %d, but the independent decompression says %d", rc, want_rc);
    }
    if (rc == 0 && got != want) {
        fuzz::fail("an image of %zu bytes written, %zu expected", got.size(), want.size());
    }
    if (rc != 0 && got != old) {
        fuzz::fail("a failure, but the image file changed");
    }
    fuzz::check_canary();
    return 0;
}
