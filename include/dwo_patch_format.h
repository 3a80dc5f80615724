// The second binary patch format, beside BSDIFF40: the same three streams (control triples,
// diff bytes, extra bytes) and the same control encoding, each stream compressed with a codec
// that the header names, with its decoded length and, for LZMA2, its dictionary size.
//
// Layout (integers unsigned, little-endian):
//
//   offset  size  field
//   0       8     magic "DWOPAT02"
//   8       8     newsize: size of the new image (below 2^31, as in BSDIFF40)
//   16      24    control stream descriptor
//   40      24    diff stream descriptor
//   64      24    extra stream descriptor
//   88      ...   the control, diff and extra streams, back to back, to the end of the file
//
// Stream descriptor (24 bytes):
//   0   1  codec: 1 bzip2, 2 LZMA2 (raw, no container)
//   1   1  LZMA2: its properties byte (lc + lp * 9 + pb * 45, lc + lp <= 4); bzip2: 0
//   2   2  zero
//   4   4  LZMA2: dictionary size in bytes (4 KiB .. DWO_PATCH2_MAX_DICT); bzip2: 0
//   8   8  compressed length in bytes
//   16  8  decoded length in bytes
//
// Unlike BSDIFF40, every stream must decode to exactly its decoded length and end exactly at its
// compressed length; the compressed lengths must add up to the rest of the file.
#pragma once

#include <cstddef>
#include <cstdint>

#define DWO_PATCH2_MAGIC "DWOPAT02"
constexpr size_t DWO_PATCH2_HEADER_SIZE = 88;
constexpr size_t DWO_PATCH2_DESCRIPTOR_SIZE = 24;
// The largest LZMA2 dictionary a patch may ask for: the decoder holds one per stream, so that
// the decompressors of one application never take more than three times this.
constexpr uint32_t DWO_PATCH2_MAX_DICT = 8u << 20;
constexpr uint32_t DWO_PATCH2_MIN_DICT = 4u << 10;

enum dwo_patch_codec : uint8_t {
    DWO_CODEC_BZIP2 = 1,
    DWO_CODEC_LZMA2 = 2,
};

struct dwo_patch2_stream {
    uint8_t codec = 0;
    uint8_t props = 0;
    uint32_t dict_size = 0;
    uint64_t packed_size = 0;
    uint64_t raw_size = 0;
};

struct dwo_patch2_header {
    uint64_t newsize = 0;
    dwo_patch2_stream stream[3];  // control, diff, extra
};

// The codec's name as the tools show it ("bzip2", "xz"), or null for an unknown code.
const char *dwo_patch_codec_name(uint8_t codec);

// True when the first bytes (at least 8) are the second format's magic.
bool dwo_patch2_is_magic(const uint8_t *data, size_t len);

// The BSDIFF40 header (32 bytes): the magic "BSDIFF40", then the compressed length of the
// control stream, the compressed length of the diff stream and the size of the new image, each
// 8 bytes in the patch's sign-and-magnitude form as the agent reads it (decode_patch_int: the
// magnitude from the low 4 bytes, the sign from the top bit of the 8th). The extra stream runs
// from after the diff stream to the end of the file. A negative field is out of range; what else
// is refused (a length past the file, a new image too large for its destination) is the
// reader's to say.
constexpr size_t DWO_BSDIFF40_HEADER_SIZE = 32;

struct dwo_bsdiff40_header {
    int32_t ctrl_len = 0;
    int32_t diff_len = 0;
    int32_t newsize = 0;
};

// Decodes the header from the first `len` bytes of a patch: true when there are at least 32 and
// they start with "BSDIFF40", false otherwise (*o_header then left as it was).
bool dwo_bsdiff40_header_decode(const uint8_t *in, size_t len, dwo_bsdiff40_header *o_header);

// The new size that the first `n` bytes of a patch of either format announce (BSDIFF40 or
// DWOPAT02; at least 32 bytes needed): 0 or more, or -1 for another magic, too few bytes or a
// size out of range.
int64_t dwo_patch_announced_size(const uint8_t *head, size_t n);

// Decodes and checks a header: the magic, known codecs, LZMA2 properties and dictionary within
// the bounds, zero reserved fields, newsize below 2^31, the control stream a whole number of
// triples, the stream lengths within `file_size` (88 + the three compressed lengths must be
// exactly file_size). 0, or -1 with a short reason in *o_why (a static text).
int dwo_patch2_header_decode(const uint8_t in[DWO_PATCH2_HEADER_SIZE], uint64_t file_size,
                             dwo_patch2_header *o_header, const char **o_why);

void dwo_patch2_header_encode(const dwo_patch2_header &h, uint8_t out[DWO_PATCH2_HEADER_SIZE]);
