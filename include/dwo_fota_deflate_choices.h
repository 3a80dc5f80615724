// A deflate stream told as its own choices: the content it decompresses to plus a description
// of how the stream's maker coded it, from which the exact stream is coded again. Used where
// no zlib parameter set rebuilds a compressed file (files made by other compressors).
//
// The description ("choices"), one block after the other, numbers as unsigned LEB128 varints:
//   u8      block: bits 0-1 the block type (0 stored, 1 fixed, 2 dynamic), bit 2 the last block
//   stored: varint length (<= 65535), u8 the bits skipped to the byte boundary before it;
//           the block's bytes are the next `length` bytes of the content
//   dynamic: varint n, then ceil(n / 8) bytes: the n bits of the block's code-length header
//           exactly as they stood in the stream (after the 3 block-type bits), least bit first
//   fixed and dynamic: items until the block's end:
//           varint literals (the next bytes of the content, each a literal), varint m:
//           0 ends the block; 1..256 a match of length m + 2; 257 a match of length 258 coded
//           as length code 284 with all extra bits set; then varint r: for an even r the match
//           copies from the (r / 2)-th nearest earlier position (0 the nearest, r / 2 < 64)
//           that holds the match's bytes, among at most 64 positions of the chain of positions
//           by their first three bytes; for an odd r from distance (r - 1) / 2 + 1 (<= 32768)
//   after the last block: u8 the unused high bits of the stream's last byte.
// Nothing follows. Every literal and match must be the content's own (a match copies bytes the
// content has 1..32768 bytes back), and the blocks take the whole content exactly.
//
// The old file's description is made on the device from the old file itself; the record
// carries a patch from it to the new file's description, which a small change to the content
// leaves small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dwo_fota_deflate.h"

// A dynamic block's code-length header has at most this many bits.
#define DWO_DEFLATE_MAX_HEADER_BITS (5 + 5 + 4 + 19 * 3 + (286 + 30) * (7 + 7))

// Host and tests: a raw deflate stream in memory split into its content and description.
// `most_raw` bounds the content. *o_used is the stream's length in bytes. 0, or -1 with *o_why.
int dwo_deflate_split_bytes(const uint8_t *stream, size_t len, uint64_t most_raw,
                            std::vector<uint8_t> *o_raw, std::vector<uint8_t> *o_choices,
                            size_t *o_used, std::string *o_why);

// Host and tests: the raw deflate stream the description and content code to (no header,
// no trailer), at most `most` bytes. 0, or -1 with *o_why.
int dwo_deflate_code_bytes(const uint8_t *raw, size_t raw_len, const uint8_t *choices,
                           size_t choices_len, uint64_t most, std::vector<uint8_t> *o_stream,
                           std::string *o_why);

// Device: the whole compressed file in in_fd (its header, one deflate stream, its trailer and
// nothing after) split, with fixed buffers, into its content (to raw_fd, exactly `expect_raw`
// bytes) and its description (to choices_fd, exactly `expect_choices` bytes). 0, or -1.
int dwo_deflate_split_fd(int in_fd, int raw_fd, int choices_fd, uint64_t expect_raw,
                         uint64_t expect_choices, std::string *o_why);

// Device and host: the new file rebuilt from its content (raw_fd) and description
// (choices_fd): header, stream, trailer, to out_fd; its size, trailer and SHA-256 are the
// record's or it fails. 0, or -1 with *o_why.
int dwo_deflate_choices_rebuild_fd(const dwo_deflate_desc &d, int raw_fd, int choices_fd,
                                   int out_fd, std::string *o_why);
// The same in memory (host, tests and the fuzz target).
int dwo_deflate_choices_rebuild_bytes(const dwo_deflate_desc &d, const uint8_t *raw,
                                      size_t raw_len, const uint8_t *choices, size_t choices_len,
                                      std::vector<uint8_t> *o_file, std::string *o_why);
