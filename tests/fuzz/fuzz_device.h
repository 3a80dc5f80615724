// The simulated device of the fuzz targets that run the update driver: flash partitions for each
// partition with a mirror, its mirror, and fotaflag (256 KiB each, erase size 128 KiB), the image
// files of the partition table, the installed version "DWO_V1.0", a mirror request already
// answered, the state files, and a root file system with /bin/app (the old image) and /etc/conf.
#pragma once

#include <string>
#include <vector>

#include "dwo_partitions.h"

#include "fuzz_support.h"

inline constexpr const char *kFuzzVersion = "DWO_V1.0";

inline void fuzz_device()
{
    using fuzz::at;
    static const fuzz::bytes old = fuzz::old_image();
    std::string table = "dev:    size   erasesize  name\n";
    // Every partition with a standing mirror, its mirror, and the flag partition.
    std::vector<const char *> names;
    for (const dwo_partition &p : dwo_partition_table) {
        if (p.backup == dwo_part_backup::mirror) {
            names.insert(names.end(), {p.part_name, p.mirror});
        }
    }
    names.push_back("fotaflag");
    fuzz::bytes part(0x40000, 0xFF);
    std::copy(old.begin(), old.end(), part.begin());
    for (size_t i = 0; i < names.size(); ++i) {
        table += "mtd" + std::to_string(i) + ": 00040000 00020000 \"" + names[i] + "\"\n";
        fuzz::put(at("/dev/mtd" + std::to_string(i)), part);
    }
    fuzz::put(at("/proc/mtd"), table);
    fuzz::put(at("/etc_ro/dwo_version"), std::string("dwo_version=") + kFuzzVersion + "\n");
    // Every image file the driver patches or replaces.
    for (const dwo_partition &p : dwo_partition_table) {
        if (p.kind == dwo_part_kind::image_delta || p.kind == dwo_part_kind::whole_image) {
            fuzz::put(at(p.live_file), old);
        }
    }
    fuzz::put(at("/bin/app"), old);
    fuzz::put(at("/etc/conf"), "option=1\n");
    fuzz::put(at("/cache/dwo_fota/rootfs-info"), "backup success\n");
    fuzz::put(at("/cache/dwo_fota/updateflag"), fuzz::bytes(256, 0));
    fuzz::put(at("/cache/dwo_fota/update_status"), "7");
}
