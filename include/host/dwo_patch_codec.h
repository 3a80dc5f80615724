// How the host writes and reads the streams of a binary patch: BSDIFF40 (three bzip2 streams)
// or the second format (dwo_patch_format.h), whose streams each carry their own codec. The
// generator's match search (dwo_bsdiff.h) gives the three raw streams; dwo_patch_encode
// compresses them once, straight into the format and codecs a device reads (dwo_patch_make does
// both). dwo_patch_recode turns an existing BSDIFF40 patch into another format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/dwo_bsdiff.h"

// Which format and codecs a patch may use.
enum class dwo_codec_mode {
    bsdiff40,  // BSDIFF40 as the generator made it: what every agent reads
    xz,        // the second format, every stream LZMA2
    best,      // the smallest of BSDIFF40 and the second format with, stream by stream, the
               // smaller of bzip2 and LZMA2
};

// "bzip2"/"bsdiff40", "xz", "best" -> mode; false for any other name.
bool dwo_codec_mode_parse(const std::string &name, dwo_codec_mode *o_mode);

// The three raw (decoded) streams of a patch: the control triples (8-byte values), the diff
// bytes and the extra bytes.
struct dwo_patch_streams {
    uint64_t newsize = 0;
    std::vector<uint8_t> ctrl;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
};

// What a patch's header says, for listings.
struct dwo_patch_summary {
    bool format2 = false;
    uint64_t newsize = 0;
    uint8_t codec[3] = {};  // dwo_patch_codec of control, diff, extra (BSDIFF40: all bzip2)
    uint32_t dict[3] = {};
    uint64_t packed[3] = {};
    uint64_t raw[3] = {};  // second format only
};

// Reads the header of a patch of either format. 0, or -1 with *o_why.
int dwo_patch_summarize(const uint8_t *patch, size_t len, dwo_patch_summary *o_summary,
                        std::string *o_why);

// "bsdiff40" for BSDIFF40; otherwise the codecs of the three streams, "xz" when all three are
// the same, else "control/diff/extra" ("xz/xz/bzip2").
std::string dwo_patch_codec_label(const dwo_patch_summary &s);

// The capabilities (dwo_fota_features.h) an agent needs to apply the patch: none for BSDIFF40.
std::vector<std::string> dwo_patch_requires(const dwo_patch_summary &s);

// Decodes the three streams of a patch of either format. 0, or -1 with *o_why.
int dwo_patch_unpack(const uint8_t *patch, size_t len, dwo_patch_streams *o_streams,
                     std::string *o_why);

// The raw streams of the patch that turns old into new, as dwo_bsdiff_parallel finds them
// (the same for every `jobs`, 0: one thread per core), before any compression. 0, or -1 (an
// input too large, or out of memory).
int dwo_patch_generate(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                       unsigned jobs, dwo_bsdiff_progress *progress, dwo_patch_streams *o_streams);

// The patch of `streams` in the mode's format, in *o_patch: for bsdiff40 what
// dwo_bsdiff_parallel writes; for xz every stream LZMA2; for best the smallest of BSDIFF40 and
// the second format with, stream by stream, the smaller of bzip2 and LZMA2. Compressed on up to
// `jobs` threads (0: one per core); the bytes do not depend on `jobs`. 0, or -1 with *o_why.
int dwo_patch_encode(const dwo_patch_streams &streams, dwo_codec_mode mode, unsigned jobs,
                     std::vector<uint8_t> *o_patch, std::string *o_why);

// dwo_patch_generate, then dwo_patch_encode. 0, or -1 with *o_why.
int dwo_patch_make(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                   dwo_codec_mode mode, unsigned jobs, dwo_bsdiff_progress *progress,
                   std::vector<uint8_t> *o_patch, std::string *o_why);

// Turns a BSDIFF40 patch (ours, or another tool's) into the mode's format, in *o_patch; for
// bsdiff40 a copy; best compares with the patch's own bzip2 streams. The same bytes as
// dwo_patch_encode of its streams otherwise. 0, or -1 with *o_why.
int dwo_patch_recode(const std::vector<uint8_t> &bsdiff40, dwo_codec_mode mode, unsigned jobs,
                     std::vector<uint8_t> *o_patch, std::string *o_why);

// Raw LZMA2 (preset 9e, dictionary `dict` bytes, properties byte `props`) of data, compressed in
// pieces of `piece` bytes (the first longer by up to the dictionary; the offsets follow from
// `len`, `dict` and `piece` alone) side by side on up to `jobs` threads and joined into one
// stream that any raw LZMA2 decoder reads; each piece after the first is given the dictionary's
// worth of data before it. The bytes do not depend on `jobs`. 0, or -1.
int dwo_lzma2_encode(const uint8_t *data, size_t len, uint32_t dict, uint8_t props, size_t piece,
                     unsigned jobs, std::vector<uint8_t> *out);

// The dictionary the encoder uses for a stream of `len` bytes: the stream's size, within
// 4 KiB .. 8 MiB, so that a small stream asks the device for no more memory than it needs.
uint32_t dwo_lzma2_dict_for(uint64_t len);

// The capability file of a release (one name a line, '#' comments, blank lines ignored): the
// names in *o_names. 1 when read, 0 when the file does not exist, -1 with *o_why otherwise.
int dwo_features_file_read(const std::string &host_path, std::vector<std::string> *o_names,
                           std::string *o_why);
