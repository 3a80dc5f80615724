// Fuzz target: /proc/mtd parsing and the partition lookup. Input: one byte that chooses the
// device type (bits 0-1) and the buffer's capacity (the rest), then the text of /proc/mtd.
// Each lookup writes into a heap buffer of exactly the capacity it is given, so that a write
// past it is an AddressSanitizer report. Checks: the result is 0 or -1; on 0 the buffer holds
// the type's prefix and a partition number that some "mtdN:" of the text carries, terminated
// within the capacity and zero to its end.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "qel_dua_mtd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("mtd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const char *const kNames[] = {"rootfs", "ROOTFS", "uboot", "fotaflag", "nvro", "", "a"};
    static const unsigned kCapacities[] = {1, 13, 14, 15, 128, 256};
    static const char *const kPrefixes[] = {"/dev/mtd", "/dev/mtdblock", "/dev/qftl"};
    const int type = data[0] & 3;
    const unsigned cap = kCapacities[(data[0] >> 2) % 6];
    fuzz::put(fuzz::at("/proc/mtd"), data + 1, size - 1);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::watch w({"/nothing"});
    for (const char *name : kNames) {
        char *buf = static_cast<char *>(malloc(cap));
        memset(buf, 0x5A, cap);
        const int rc = qel_dua_mtd_find(name, buf, type, cap);
        if (rc != 0 && rc != -1) {
            fuzz::fail("qel_dua_mtd_find returned %d", rc);
        }
        if (rc == 0) {
            if (type > 2) {
                fuzz::fail("a path for the unknown device type %d", type);
            }
            const size_t len = strnlen(buf, cap);
            const size_t pl = strlen(kPrefixes[type]);
            if (len >= cap || len <= pl || strncmp(buf, kPrefixes[type], pl) != 0 ||
                strspn(buf + pl, "0123456789") != len - pl) {
                fuzz::fail("bad device path for %s, type %d, capacity %u", name, type, cap);
            }
            for (size_t i = len; i < cap; ++i) {
                if (buf[i] != 0) {
                    fuzz::fail("the buffer is not zero after the path");
                }
            }
            const std::string dev = "mtd" + std::string(buf + pl, len - pl) + ":";
            if (text.find(dev) == std::string::npos) {
                fuzz::fail("%s is not in the text", dev.c_str());
            }
        }
        free(buf);
    }
    return 0;
}
