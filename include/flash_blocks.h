// Erase-block geometry and bad blocks of an open flash partition, and a reader of its data.
//
// The data of a partition is the bytes of its good erase blocks in order, bad blocks passed
// over: a copy writes the data of the source into the good blocks of the destination, so that
// copying it back (or comparing the two) reads the same bytes again whichever blocks are bad on
// either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "platform/flash.h"

struct flash_layout {
    plat_mtd_info info{};
    std::vector<uint8_t> bad;  // one per erase block: 1 for a bad block
    uint32_t bad_count = 0;

    uint32_t block_count() const { return static_cast<uint32_t>(bad.size()); }
    uint64_t block_start(uint32_t block) const
    {
        return static_cast<uint64_t>(block) * info.erasesize;
    }
    // Bytes of the block, the last one cut at the end of the partition.
    uint32_t block_len(uint32_t block) const;
    // Bytes in the good blocks.
    uint64_t good_bytes() const;
};

// MEMGETINFO and the bad-block query of every erase block of the open device i_dev_path. A
// failure, or a geometry that cannot be right (erase size 0, a page size that does not divide
// the erase size), is printed and logged under i_tag; 0 or -1.
int flash_layout_read(int fd, const char *i_dev_path, const char *i_tag, flash_layout *o_layout);

// Sequential reader of a partition's data (good blocks only).
struct flash_data_reader {
    int fd = -1;
    const flash_layout *layout = nullptr;
    uint32_t block = 0;     // current erase block
    uint32_t in_block = 0;  // bytes of it already passed
};

// Reads up to len bytes of data: the count read, short only at the end of the partition, or -1
// on a read error (errno set).
ssize_t flash_data_read(flash_data_reader *io_reader, uint8_t *o_buf, size_t len);
// Passes over up to len bytes of data without reading them: the count passed.
size_t flash_data_skip(flash_data_reader *io_reader, size_t len);

// The text is printed and also logged under the tag (flash errors go to both).
void flash_report(const char *i_tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
