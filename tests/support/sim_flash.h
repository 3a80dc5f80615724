// Test support: flash partitions of a simulated device.
//
//   std::vector<int> mtd = simdev::add_partitions(root, {
//       {"rootfs", 0x1400000, 0x20000, simdev::random_bytes(0x1400000, 1)},
//       {"rootfs-mirror", 0x1400000, 0x20000},
//   });
//   simdev::bytes mirror = simdev::read_partition(root, mtd[1]);
//
// Each partition gets a line "mtdN: <size> <erasesize> \"<name>\"" in proc/mtd (numbers go on
// from the lines already there), a file dev/mtdN of exactly `size` bytes (the contents, then 0xFF
// as erased flash), the views dev/mtdblockN and dev/qftlN (symbolic links to mtdN), and the sysfs
// entry sys/class/block/mtdblockN/device/name holding the name and a newline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_device.h"

namespace simdev {

struct partition {
    std::string name;
    uint32_t size = 0;
    uint32_t erasesize = 0x20000;
    bytes contents;  // at most `size` bytes; the rest reads as erased (0xFF)
};

// Adds the partitions below `root`; returns their mtd numbers in the order given.
std::vector<int> add_partitions(const std::string &root, const std::vector<partition> &parts);

// The bytes of dev/mtdN.
bytes read_partition(const std::string &root, int mtd);

// Device path "/dev/mtdN".
std::string mtd_device(int mtd);

// A sysfs block entry sys/class/block/<entry>/device/name holding exactly `name_file` (no
// newline added), for searches by partition name; also creates dev/<entry> with `dev_bytes`.
void add_block_device(const std::string &root, const std::string &entry,
                      const std::string &name_file, const bytes &dev_bytes = {});

}  // namespace simdev
