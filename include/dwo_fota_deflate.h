// Compressed files carried as their content: the data of a deflate record (FILE_OP_DEFLATE)
// and the two streaming halves the device runs for it: the old file decompressed, and the new
// file rebuilt byte for byte from its decompressed content.
//
// A gzip file (or a whole-file zlib stream) is diffed decompressed: the record carries a patch
// from the old file's content to the new file's, the new file's header and trailer as they
// were, and how its deflate stream was made: the zlib parameters (level, memory level, window,
// strategy) that reproduce it and the raw offsets at which its blocks end where those are not
// zlib's own choice. The rebuilt file is checked against the record's SHA-256 (and its file
// checksum) before it takes the live name.
//
// Data of a deflate record, integers little-endian:
//   0   8  magic "DWODEFL1"
//   8   1  wrapper: 1 gzip, 2 zlib
//   9   1  level 0..9
//   10  1  memory level 1..9
//   11  1  strategy 0..4 (zlib's Z_DEFAULT_STRATEGY .. Z_FIXED)
//   12  1  window bits 9..15
//   13  3  zero
//   16  4  header length (gzip: the whole member header with its optional fields; zlib: 2)
//   20  4  block ends: how many offsets follow the header
//   24  8  size of the old file's content (decompressed)
//   32  8  size of the new file's content
//   40  8  size of the new file
//   48  32 SHA-256 of the new file
//   80  8  trailer: gzip CRC-32 and size of the content; zlib Adler-32 (big-endian) and 4 zero
//   88  ..  the header bytes, then the block ends (8 bytes each: content offsets, strictly
//           rising, each below the content size), then the patch of the content (either patch
//           format the agent reads) up to the end of the record's data.
//
// The second form, for files no parameter set rebuilds, tells the stream's own choices
// (dwo_fota_deflate_choices.h). Its magic is "DWODEFC1" and an agent reads it only with the
// capability `deflate-choices`. The layout is the same but:
//   9   7  zero (no parameters)
//   20  4  length of the patch of the description
//   88  8  size of the old file's description (the device makes it from the old file)
//   96  8  size of the new file's description
//   104 ..  the header bytes, then the patch from the old description to the new one, then the
//           patch of the content up to the end of the record's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "dwo_digest.h"

#define DWO_DEFLATE_MAGIC "DWODEFL1"
#define DWO_DEFLATE_CHOICES_MAGIC "DWODEFC1"
#define DWO_DEFLATE_FIXED_SIZE 88
// The fixed part of the second form, and what the room check reads of a record.
#define DWO_DEFLATE_CHOICES_FIXED_SIZE 104
#define DWO_DEFLATE_MAX_HEADER 4096
// Every size in a description is below this (2 GiB).
#define DWO_DEFLATE_MAX_SIZE (uint64_t{1} << 31)
// A block holds at least one symbol, and a rebuilt file has no more blocks than this.
#define DWO_DEFLATE_MAX_BLOCKS (1u << 20)

enum dwo_deflate_wrapper : uint8_t {
    DWO_DEFLATE_GZIP = 1,
    DWO_DEFLATE_ZLIB = 2,
};

enum dwo_deflate_form : uint8_t {
    DWO_DEFLATE_PARAMETERS = 1,  // zlib parameters and block ends
    DWO_DEFLATE_CHOICES = 2,     // the stream's own choices
};

struct dwo_deflate_desc {
    uint8_t form = DWO_DEFLATE_PARAMETERS;
    uint8_t wrapper = DWO_DEFLATE_GZIP;
    uint8_t level = 9;
    uint8_t mem_level = 8;
    uint8_t strategy = 0;
    uint8_t window_bits = 15;
    uint64_t old_raw_size = 0;
    uint64_t new_raw_size = 0;
    uint64_t new_size = 0;
    dwo_digest new_sha{};
    uint8_t trailer[8] = {};
    std::vector<uint8_t> header;
    std::vector<uint64_t> block_ends;
    // The second form: the two descriptions' sizes, and where the patch from the old one to
    // the new one stands in the record's data (decode) or what it is (encode).
    uint64_t old_choices_size = 0;
    uint64_t new_choices_size = 0;
    size_t choices_patch_at = 0;
    size_t choices_patch_len = 0;
};

// Decodes the record's data: *o_desc and, in *o_patch_at, where the patch starts. Refuses
// anything outside the layout above (bad magic, values out of range, a header that is not a
// gzip or zlib header, a size of 2 GiB or more, more block ends than the content allows, offsets not rising, a rebuilt
// file smaller than its header and trailer). 0, or -1 with *o_why.
int dwo_deflate_desc_decode(const uint8_t *data, size_t len, dwo_deflate_desc *o_desc,
                            size_t *o_patch_at, std::string *o_why);

// The sizes from the fixed part of a description alone (the room check reads no more of a
// record than `len` <= DWO_DEFLATE_CHOICES_FIXED_SIZE bytes): the two contents, the new file,
// and the scratch the second form's descriptions take (0 for the first form). False when the
// magic is not there, the part is short or a size is 2 GiB or more.
bool dwo_deflate_sizes(const uint8_t *fixed, size_t len, uint64_t *o_old_raw,
                       uint64_t *o_new_raw, uint64_t *o_new_size, uint64_t *o_choices);

// Appends the encoded description (everything before the patches; for the second form the
// patch of the description follows, choices_patch_len bytes) to *out.
void dwo_deflate_desc_encode(const dwo_deflate_desc &d, std::vector<uint8_t> *out);

// "gzip, zlib level 9, memory 8, window 15, strategy default, 3 block ends": how the bytes are
// rebuilt, for listings.
std::string dwo_deflate_desc_label(const dwo_deflate_desc &d);

// The length of a gzip member header at the start of data (with FEXTRA, FNAME, FCOMMENT,
// FHCRC), or of a zlib header (2 bytes, no preset dictionary); 0 when there is none within
// `len` (or DWO_DEFLATE_MAX_HEADER) bytes. *o_wrapper tells which.
size_t dwo_deflate_header_length(const uint8_t *data, size_t len, uint8_t *o_wrapper);

// The rebuilder: the content in, the exact compressed file out, in pieces of bounded size.
struct dwo_deflate_encoder {
    z_stream zs{};
    bool open = false;
    dwo_deflate_desc desc;
    uint64_t fed = 0;       // content bytes taken so far
    size_t next_end = 0;    // index of the next block end
    uint64_t written = 0;   // file bytes given out so far
    uint32_t check = 0;     // CRC-32 or Adler-32 of the content so far
    bool finished = false;
    dwo_sha256_ctx sha{};
};

// Starts a rebuild; the header goes out with the first piece. 0, or -1 with *o_why.
int dwo_deflate_encoder_begin(dwo_deflate_encoder *e, const dwo_deflate_desc &d,
                              std::string *o_why);
// Takes the next `len` bytes of the content (`last` with the final ones; the content must then
// have exactly the description's size) and appends the file bytes they make to *out. Refuses
// more content than described and a file that grows past its described size. After the last
// piece the trailer and the digest are checked. 0, or -1 with *o_why.
int dwo_deflate_encoder_feed(dwo_deflate_encoder *e, const uint8_t *data, size_t len, bool last,
                             std::vector<uint8_t> *out, std::string *o_why);
void dwo_deflate_encoder_end(dwo_deflate_encoder *e);

// The whole rebuild in memory (the host's search and the tests). 0, or -1 with *o_why.
int dwo_deflate_rebuild_bytes(const dwo_deflate_desc &d, const uint8_t *raw, size_t len,
                              std::vector<uint8_t> *o_file, std::string *o_why);

// Device side, on open descriptors read and written from their current offsets, with fixed
// buffers: the old file (one gzip member or one zlib stream, nothing after it) decompressed to
// out_fd, which must come to exactly `expect_raw` bytes; and the new file rebuilt from the
// content in raw_fd. 0, or -1 with *o_why.
int dwo_deflate_inflate_fd(int in_fd, int out_fd, uint64_t expect_raw, std::string *o_why);
int dwo_deflate_rebuild_fd(const dwo_deflate_desc &d, int raw_fd, int out_fd,
                           std::string *o_why);
