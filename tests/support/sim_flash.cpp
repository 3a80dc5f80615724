/*
 * Represents flash partitions as ordinary files plus the text tables that describe them. Adding
 * partitions reads the existing tables, appends a line per partition while creating its image,
 * links and sysfs name, and writes the tables back at the end. The partition number ties all of
 * these together and is what callers pass on to read an image or its bad blocks. Reading the bad
 * blocks parses the same NAND table, so the writer and the parser must agree on its keywords.
 */
#include "sim_flash.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace simdev {

namespace {

constexpr const char *kProcMtdHeader = "dev:    size   erasesize  name\n";

// Number of partition lines already in proc/mtd.
int next_mtd_number(const std::string &proc_mtd)
{
    // Numbering continues from the count of lines, which assumes existing entries run from 0
    // without gaps. The header starts with "dev:" and is not counted; a missing file gives 0.
    int count = 0;
    std::istringstream in(read_text(proc_mtd));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("mtd", 0) == 0) {
            ++count;
        }
    }
    return count;
}

}  // namespace

std::string wear_words(const std::vector<std::pair<uint32_t, uint32_t>> &wear)
{
    std::string words;
    // The keyword is written only before the first pair, so an empty list adds no words to the
    // line.
    for (const auto &w : wear) {
        words += (words.empty() ? " wear " : " ") + std::to_string(w.first) + "@" +
                 std::to_string(w.second);
    }
    return words;
}

std::vector<uint32_t> bad_blocks(const std::string &root, int mtd)
{
    std::vector<uint32_t> bad;
    std::istringstream in(read_text(root + "/proc/mtd-nand"));
    // The colon keeps mtd1 from matching the line of mtd10.
    const std::string want = "mtd" + std::to_string(mtd) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(want, 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(want.size()));
        std::string word;
        words >> word;  // page size
        bool in_bad = false;
        while (words >> word) {
            // A keyword opens a new list and only numbers after "bad" are taken, so wear pairs
            // such as "3@2" never reach stoul. For "mtd2: 00000800 bad 7 3 worn 9" the result is
            // 3, 7.
            if (word == "bad" || word == "worn" || word == "wear" || word == "nomark") {
                in_bad = word == "bad";
            } else if (in_bad) {
                uint32_t b = static_cast<uint32_t>(std::stoul(word));
                // A block may be named more than once for the same partition; it is returned once.
                if (std::find(bad.begin(), bad.end(), b) == bad.end()) {
                    bad.push_back(b);
                }
            }
        }
    }
    std::sort(bad.begin(), bad.end());
    return bad;
}

std::string mtd_device(int mtd) { return "/dev/mtd" + std::to_string(mtd); }

std::vector<int> add_partitions(const std::string &root, const std::vector<partition> &parts)
{
    make_dirs(root + "/proc");
    make_dirs(root + "/dev");
    std::string proc_mtd = root + "/proc/mtd";
    // Existing lines are kept, so repeated calls on the same root extend the table instead of
    // replacing it.
    std::string table = exists(proc_mtd) ? read_text(proc_mtd) : kProcMtdHeader;
    int number = next_mtd_number(proc_mtd);
    std::string nand_path = root + "/proc/mtd-nand";
    std::string nand = exists(nand_path) ? read_text(nand_path) : "";
    std::vector<int> numbers;
    for (const partition &p : parts) {
        EXPECT_LE(p.contents.size(), p.size) << "contents larger than partition " << p.name;
        char line[160];
        snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", number, p.size, p.erasesize,
                 p.name.c_str());
        table += line;
        // Without a page size the partition gets no NAND line, and its bad, worn, wear and nomark
        // settings have no effect.
        if (p.writesize != 0) {
            std::string nand_line = "mtd" + std::to_string(number) + ": ";
            char page[16];
            snprintf(page, sizeof page, "%08x", p.writesize);
            nand_line += page;
            if (!p.bad.empty()) {
                nand_line += " bad";
                for (uint32_t b : p.bad) {
                    nand_line += " " + std::to_string(b);
                }
            }
            if (!p.worn.empty()) {
                nand_line += " worn";
                for (uint32_t b : p.worn) {
                    nand_line += " " + std::to_string(b);
                }
            }
            nand_line += wear_words(p.wear);
            if (p.nomark) {
                nand_line += " nomark";
            }
            nand += nand_line + "\n";
        }

        bytes image(p.size, 0xFF);
        // The copy is limited to the partition size, so oversized contents fail the expectation
        // above without writing past the image. Three bytes in a 0x20000 partition leave 0x1FFFD
        // bytes of 0xFF.
        std::copy_n(p.contents.begin(), std::min<size_t>(p.contents.size(), p.size), image.begin());
        std::string dev = "mtd" + std::to_string(number);
        write_bytes(root + "/dev/" + dev, image);
        std::error_code ec;
        // The link target is relative, so it resolves beside the link wherever the root folder
        // lies. The error code keeps an already existing link from throwing.
        std::filesystem::create_symlink(dev, root + "/dev/mtdblock" + std::to_string(number), ec);
        std::filesystem::create_symlink(dev, root + "/dev/qftl" + std::to_string(number), ec);
        std::string entry = root + "/sys/class/block/mtdblock" + std::to_string(number) + "/device";
        make_dirs(entry);
        write_text(entry + "/name", p.name + "\n");
        // Stores the current number, then advances it for the next partition.
        numbers.push_back(number++);
    }
    write_text(proc_mtd, table);
    // A device with only NOR-like partitions gets no NAND table at all.
    if (!nand.empty()) {
        write_text(nand_path, nand);
    }
    return numbers;
}

bytes read_partition(const std::string &root, int mtd)
{
    return read_bytes(root + "/dev/mtd" + std::to_string(mtd));
}

// Leaves proc/mtd alone, so the entry can be found through sysfs but takes no mtd number. The
// device itself is a regular file with the given bytes.
void add_block_device(const std::string &root, const std::string &entry,
                      const std::string &name_file, const bytes &dev_bytes)
{
    std::string dir = root + "/sys/class/block/" + entry + "/device";
    make_dirs(dir);
    write_text(dir + "/name", name_file);
    make_dirs(root + "/dev");
    write_bytes(root + "/dev/" + entry, dev_bytes);
}

}  // namespace simdev
