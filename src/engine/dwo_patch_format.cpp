// The second patch format's header, and the agent's capability table.
#include "dwo_patch_format.h"

#include <cstring>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_features.h"
#include "dwo_patch_decoder.h"

namespace {

// Reads and writes the DWOPAT02 header, reads the BSDIFF40 one, and answers which codecs and
// features are known. The second format's numbers go through the four byte helpers, lowest byte
// first, so neither the host's byte order nor alignment matters. Decoding checks the whole header
// before the caller's copy is filled, while encoding writes the same layout without checking it.
// The feature functions all walk kFeatures, so a name added there shows up in each of them.
uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        // Goes from the highest byte down: 34 12 followed by six zero bytes gives 0x1234.
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened to unsigned first, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put64(uint64_t v, uint8_t *p)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put32(uint32_t v, uint8_t *p)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// DWO_FOTA_FEATURES_BEFORE_LINKS: the table of the agents before the link, owner and attribute
// records, which came before the deflate records too; DWO_FOTA_FEATURES_BEFORE_CHOICES: of the
// agents with the first form of deflate records only (test builds stand for such agents).
constexpr const char *kFeatures[] = {DWO_FEATURE_PATCH2, DWO_FEATURE_PATCH2_XZ,
#ifndef DWO_FOTA_FEATURES_BEFORE_LINKS
                                     DWO_FEATURE_LINKS, DWO_FEATURE_XATTRS, DWO_FEATURE_DEFLATE,
#ifndef DWO_FOTA_FEATURES_BEFORE_CHOICES
                                     DWO_FEATURE_DEFLATE_CHOICES
#endif
#endif
};

}  // namespace

const char *dwo_patch_codec_name(uint8_t codec)
{
    const dwo_patch_codec_ops *c = dwo_patch_codec_find(codec);
    return c == nullptr ? nullptr : c->name;
}

bool dwo_patch2_is_magic(const uint8_t *data, size_t len)
{
    // The length is tested first so that a short buffer is never read past its end.
    return len >= 8 && memcmp(data, DWO_PATCH2_MAGIC, 8) == 0;
}

int64_t dwo_patch_announced_size(const uint8_t *head, size_t n)
{
    // 32 bytes reach the end of newsize in both formats: it ends at byte 16 in DWOPAT02 and at
    // byte 32 in BSDIFF40.
    if (n < 32) {
        return -1;
    }
    if (dwo_patch2_is_magic(head, n)) {
        const uint64_t size = get64(head + 8);
        // The largest size accepted is 2147483647; one more gives -1, the same answer as for an
        // unknown format.
        return size >= (uint64_t{1} << 31) ? -1 : static_cast<int64_t>(size);
    }
    dwo_bsdiff40_header h;
    if (!dwo_bsdiff40_header_decode(head, n, &h)) {
        return -1;
    }
    return h.newsize < 0 ? -1 : static_cast<int64_t>(h.newsize);
}

// Checks only the length and the magic. The three numbers are signed and may come out negative, so
// their range is the caller's to check.
bool dwo_bsdiff40_header_decode(const uint8_t *in, size_t len, dwo_bsdiff40_header *o_header)
{
    if (len < DWO_BSDIFF40_HEADER_SIZE || memcmp(in, "BSDIFF40", 8) != 0) {
        return false;
    }
    o_header->ctrl_len = decode_patch_int(in + 8);
    o_header->diff_len = decode_patch_int(in + 16);
    o_header->newsize = decode_patch_int(in + 24);
    return true;
}

int dwo_patch2_header_decode(const uint8_t in[DWO_PATCH2_HEADER_SIZE], uint64_t file_size,
                             dwo_patch2_header *o_header, const char **o_why)
{
    // Filled locally, so that *o_header stays untouched when any check fails.
    dwo_patch2_header h;
    if (!dwo_patch2_is_magic(in, DWO_PATCH2_HEADER_SIZE)) {
        *o_why = "not a DWOPAT02 patch";
        return -1;
    }
    h.newsize = get64(in + 8);
    if (h.newsize >= (uint64_t{1} << 31)) {
        *o_why = "newsize out of range";
        return -1;
    }
    uint64_t packed_total = 0;
    for (int s = 0; s < 3; ++s) {
        const uint8_t *d = in + 16 + DWO_PATCH2_DESCRIPTOR_SIZE * s;
        dwo_patch2_stream &st = h.stream[s];
        st.codec = d[0];
        st.props = d[1];
        st.dict_size = get32(d + 4);
        st.packed_size = get64(d + 8);
        st.raw_size = get64(d + 16);
        // A header that uses these bytes is refused rather than read with their meaning ignored.
        if (d[2] != 0 || d[3] != 0) {
            *o_why = "reserved header bytes not zero";
            return -1;
        }
        const dwo_patch_codec_ops *codec = dwo_patch_codec_find(st.codec);
        if (codec == nullptr) {
            *o_why = "unknown codec";
            return -1;
        }
        // The codec judges its own parameters here, so an LZMA2 dictionary size is bounded before
        // any decoder is opened with it.
        if (const char *bad = codec->check(st); bad != nullptr) {
            *o_why = bad;
            return -1;
        }
        // Every length is bounded by the file (packed) or the 2 GiB image (raw), so that the
        // sums below cannot wrap.
        if (st.packed_size > file_size || st.raw_size >= (uint64_t{1} << 40)) {
            *o_why = "stream length out of range";
            return -1;
        }
        packed_total += st.packed_size;
    }
    // A triple is three 8-byte numbers: 48 bytes are two triples, 50 are refused.
    if (h.stream[0].raw_size % 24 != 0) {
        *o_why = "control stream not a whole number of triples";
        return -1;
    }
    // Each byte of the new image comes from one of these two streams: 70 and 30 fit a newsize of
    // 100.
    if (h.stream[1].raw_size + h.stream[2].raw_size != h.newsize) {
        *o_why = "diff and extra lengths do not add up to newsize";
        return -1;
    }
    // The first test keeps the subtraction from wrapping. Demanding equality refuses both a
    // truncated file and one with bytes after the last stream.
    if (file_size < DWO_PATCH2_HEADER_SIZE || packed_total != file_size - DWO_PATCH2_HEADER_SIZE) {
        *o_why = "stream lengths do not match the file size";
        return -1;
    }
    *o_header = h;
    return 0;
}

void dwo_patch2_header_encode(const dwo_patch2_header &h, uint8_t out[DWO_PATCH2_HEADER_SIZE])
{
    // The loop below does not write descriptor bytes 2 and 3, which decoding requires to be zero.
    memset(out, 0, DWO_PATCH2_HEADER_SIZE);
    memcpy(out, DWO_PATCH2_MAGIC, 8);
    put64(h.newsize, out + 8);
    for (int s = 0; s < 3; ++s) {
        uint8_t *d = out + 16 + DWO_PATCH2_DESCRIPTOR_SIZE * s;
        const dwo_patch2_stream &st = h.stream[s];
        d[0] = st.codec;
        d[1] = st.props;
        put32(st.dict_size, d + 4);
        put64(st.packed_size, d + 8);
        put64(st.raw_size, d + 16);
    }
}

bool dwo_feature_known(const std::string &name)
{
    for (const char *f : kFeatures) {
        // Compares the text, not the pointers, and only a whole name matches.
        if (name == f) {
            return true;
        }
    }
    return false;
}

std::string dwo_features_list()
{
    std::string t;
    for (const char *f : kFeatures) {
        // The space goes before every name but the first, so the list has none at its end.
        t += t.empty() ? "" : " ";
        t += f;
    }
    return t;
}

std::string dwo_features_text()
{
    std::string t = "# what this dwo_fota_reco reads; one capability per line\n";
    for (const char *f : kFeatures) {
        t += f;
        t += '\n';
    }
    return t;
}
