// LZMA2 streams of a DWOPAT02 patch, raw (no container), with the dictionary and properties
// their descriptor names.
#include <lzma.h>

#include <new>

#include "dwo_fota_features.h"
#include "dwo_patch_decoder.h"

namespace {

class lzma2_decoder final : public dwo_stream_decoder {
public:
    lzma_stream lz = LZMA_STREAM_INIT;
    bool open = false;

    ~lzma2_decoder() override
    {
        if (open) {
            lzma_end(&lz);
        }
    }

    dwo_decode_step step(const uint8_t *in, size_t avail_in, bool input_done, uint8_t *out,
                         size_t room) override
    {
        dwo_decode_step r;
        lz.next_in = in;
        lz.avail_in = avail_in;
        lz.next_out = out;
        lz.avail_out = room;
        const lzma_ret rc = lzma_code(&lz, input_done ? LZMA_FINISH : LZMA_RUN);
        r.used_in = avail_in - lz.avail_in;
        r.made = room - lz.avail_out;
        r.code = rc;
        if (rc == LZMA_STREAM_END) {
            r.status = 1;
        } else if (rc == LZMA_MEM_ERROR) {
            r.status = -1;
            r.why = "out of memory";
        } else if (rc != LZMA_OK) {
            r.status = -1;
            r.why = input_done && rc == LZMA_BUF_ERROR ? "stream ends early" : "corrupt LZMA2 data";
        }
        return r;
    }
};

void options_of(const dwo_patch2_stream &d, lzma_options_lzma *o)
{
    *o = lzma_options_lzma{};
    o->dict_size = d.dict_size;
    o->lc = d.props % 9;
    o->lp = (d.props / 9) % 5;
    o->pb = d.props / 45;
}

const char *check(const dwo_patch2_stream &d)
{
    const unsigned lc = d.props % 9;
    const unsigned lp = (d.props / 9) % 5;
    if (d.props >= 9 * 5 * 5 || lc + lp > 4) {
        return "bad LZMA2 properties";
    }
    if (d.dict_size < DWO_PATCH2_MIN_DICT || d.dict_size > DWO_PATCH2_MAX_DICT) {
        return "LZMA2 dictionary above the 8 MiB bound (or below 4 KiB)";
    }
    return nullptr;
}

// The dictionary is the one the header names, checked against the bound already, so the
// decoder's memory is known before it starts; a stream cannot ask for more (a match farther back
// than the dictionary is a data error).
std::unique_ptr<dwo_stream_decoder> open(const dwo_patch2_stream &desc, int *o_code,
                                         const char **o_why)
{
    std::unique_ptr<lzma2_decoder> d(new (std::nothrow) lzma2_decoder);
    if (d == nullptr) {
        *o_code = LZMA_MEM_ERROR;
        *o_why = "out of memory";
        return nullptr;
    }
    lzma_options_lzma opt;
    options_of(desc, &opt);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&d->lz, filters);
    *o_code = rc;
    if (rc != LZMA_OK) {
        *o_why = "cannot start the LZMA2 decoder";
        return nullptr;
    }
    d->open = true;
    return d;
}

}  // namespace

extern const dwo_patch_codec_ops dwo_patch_codec_lzma2 = {DWO_CODEC_LZMA2, "xz",
                                                          DWO_FEATURE_PATCH2_XZ, check, open};
