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

// Where the data written by flash_write_data come from: bytes in memory, a file read at the data
// offset, or the data of a flash partition (its good blocks).
struct flash_source {
    enum source_kind { memory, file, flash } kind = memory;
    const uint8_t *mem = nullptr;          // memory
    int fd = -1;                           // file or flash
    const flash_layout *layout = nullptr;  // flash
    const char *name = "";                 // in messages
    uint64_t len = 0;                      // bytes of data
};

// Reads len bytes of the source's data from byte `at` on: 0, or -1 on a read error or when the
// source ends first (errno set).
int flash_source_read(const flash_source &i_src, uint64_t at, uint8_t *o_buf, size_t len);

// Marks erase block i_block bad after its erase or write failed (MEMSETBADBLOCK) and records it
// in the layout, so that what follows passes over it. Printed and logged under i_tag either way;
// 0, or -1 where the flash cannot mark it (NOR, or the mark itself failed): a block that stays
// unmarked would be read again as good, so nothing may be written around it.
int flash_mark_failed(int fd, const char *i_dev_path, const char *i_tag, flash_layout *io_layout,
                      uint32_t i_block);

// Erases every good erase block of the open device; bad ones are passed over with a line "skip
// bad block at 0x... of device ...". A block whose erase fails is marked bad and passed over
// too; one that cannot be marked is left as it is and the others are still erased. 0, or -1
// when a failed block could not be marked (every failure printed and logged).
int flash_erase_good_blocks(int fd, const char *i_dev_path, const char *i_tag,
                            flash_layout *io_layout);

// Writes the source's data into the good erase blocks of the open device, in order from block
// 0, each block with one write (the last piece padded with 0xFF to whole pages); the good blocks
// must be erased (a piece of erased bytes only is not written). A block whose write fails is marked bad and the data goes on in the next good
// block, as long as the rest still fits: what finds no good block must be erased bytes (0xFF),
// which the erased blocks hold anyway. io_buf (io_buf_len bytes, at least one erase block) is
// the caller's, made ready before the erase. i_checkpoint (when not null) is passed to
// plat_checkpoint after each block written. 0 with the bytes written in *o_written (the data,
// less an erased tail that found no block); -1 on a read error, a block that could not be marked
// or data that no longer fit, printed and logged under i_tag.
int flash_write_data(int fd, const char *i_dev_path, const char *i_tag, flash_layout *io_layout,
                     const flash_source &i_src, uint8_t *io_buf, size_t io_buf_len,
                     const char *i_checkpoint, uint64_t *o_written);

// The text is printed and also logged under the tag (flash errors go to both).
void flash_report(const char *i_tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
