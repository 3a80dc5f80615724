// The simulated device of the fuzz targets that run the update driver: flash partitions uboot,
// uboot-mirr, rootfs, rootfs-mirror and fotaflag (256 KiB each, erase size 128 KiB), the image
// files, the installed version "DWO_V1.0", a mirror request already answered, the state files,
// and a root file system with /bin/app (the old image) and /etc/conf.
#pragma once

#include <string>

#include "fuzz_support.h"

inline constexpr const char *kFuzzVersion = "DWO_V1.0";

inline void fuzz_device()
{
    using fuzz::at;
    static const fuzz::bytes old = fuzz::old_image();
    std::string table = "dev:    size   erasesize  name\n";
    const char *names[] = {"uboot", "uboot-mirr", "rootfs", "rootfs-mirror", "fotaflag"};
    fuzz::bytes part(0x40000, 0xFF);
    std::copy(old.begin(), old.end(), part.begin());
    for (int i = 0; i < 5; ++i) {
        table += "mtd" + std::to_string(i) + ": 00040000 00020000 \"" + names[i] + "\"\n";
        fuzz::put(at("/dev/mtd" + std::to_string(i)), part);
    }
    fuzz::put(at("/proc/mtd"), table);
    fuzz::put(at("/etc_ro/dwo_version"), std::string("dwo_version=") + kFuzzVersion + "\n");
    for (const char *img : {"/mnt/imagefs/ap_cpuap.bin", "/mnt/imagefs/evb_cpuphy.bin",
                            "/mnt/imagefs/ap_recovery.bin", "/mnt/imagefs/nvrwall.bin"}) {
        fuzz::put(at(img), old);
    }
    fuzz::put(at("/bin/app"), old);
    fuzz::put(at("/etc/conf"), "option=1\n");
    fuzz::put(at("/cache/dwo_fota/rootfs-info"), "backup success\n");
    fuzz::put(at("/cache/dwo_fota/updateflag"), fuzz::bytes(256, 0));
    fuzz::put(at("/cache/dwo_fota/update_status"), "7");
}
