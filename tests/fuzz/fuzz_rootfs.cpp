// Fuzz target: the file-level delta: file_head records decoded and applied to a scratch root
// file system that carries links out of the device root.
//
// Input: the record count (one byte), then the entry data. The whole applier runs: its
// commands (cp, mkdir, chmod, rm) are carried out in process with every path argument checked,
// and the watch checks every path the code itself opens. Checks: the result is 0 or -1; no path
// leaves the device root, also through the planted links; the folder outside the root is
// unchanged. (A record may name any file of the device, the package included: the entry is
// read whole before the first record is applied.)
#include "dwo_fota_rootfs.h"
#include "fuzz_support.h"
#include "qel_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("rootfs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const fuzz::bytes old = fuzz::old_image();
    fuzz::reset_device();
    fuzz::put(fuzz::at("/bin/app"), old);
    fuzz::put(fuzz::at("/etc/conf"), "option=1\n");
    // 16 bytes in front of the entry, so that its offset counts.
    fuzz::bytes pkg(16, 0xEE);
    pkg.insert(pkg.end(), data + 1, data + size);
    fuzz::put(fuzz::at(QEL_DUA_DELTA_PACKAGE), pkg);
    int rc;
    {
        fuzz::watch w;
        rc = dwo_fota_update_rootfs("rootfs", QEL_DUA_DELTA_PACKAGE, 16,
                                    static_cast<int32_t>(size - 1), data[0], 0);
    }
    fuzz::show("records %d (count %d)", rc, data[0]);
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_fota_update_rootfs returned %d", rc);
    }
    fuzz::check_canary();
    return 0;
}
