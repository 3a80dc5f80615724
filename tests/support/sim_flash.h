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
// entry sys/class/block/mtdblockN/device/name holding the name and a newline. A partition with a
// page size (NAND) also gets a line "mtdN: <page size> bad <blocks> worn <blocks> wear
// <block>@<n>... [nomark]" in proc/mtd-nand: writes must then be whole pages, bad blocks are
// reported by the bad-block query, erasing or writing a bad or worn block fails with EIO, and so
// does a block with a wear limit from its n-th erase or write on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim_device.h"

namespace simdev {

struct partition {
    std::string name;
    uint32_t size = 0;
    uint32_t erasesize = 0x20000;
    bytes contents{};              // at most `size` bytes; the rest reads as erased (0xFF)
    uint32_t writesize = 0;        // page size; 0: NOR-like (not listed in proc/mtd-nand)
    std::vector<uint32_t> bad{};   // bad erase blocks, counted from the start of the partition
    std::vector<uint32_t> worn{};  // blocks reported good that fail to erase and write
    // Blocks that wear out during the update: {block, n} works for n - 1 erases and writes and
    // fails from the n-th on (counted across runs).
    std::vector<std::pair<uint32_t, uint32_t>> wear{};
    bool nomark = false;  // the flash cannot mark bad blocks (MEMSETBADBLOCK fails, as on NOR)
};

// The proc/mtd-nand words of a wear list: " wear 3@2 5@1", or nothing for an empty list.
std::string wear_words(const std::vector<std::pair<uint32_t, uint32_t>> &wear);

// The bad-block marks of partition mtd as the flash keeps them (proc/mtd-nand), in order.
std::vector<uint32_t> bad_blocks(const std::string &root, int mtd);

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
