// bzip2 streams of a patch: the three streams of BSDIFF40, and a codec of DWOPAT02 that every
// agent with the second format reads.
#include <bzlib.h>

#include <new>

#include "dwo_patch_decoder.h"

namespace {

// Decodes bzip2 streams by lending the caller's input and output buffers to one libbz2 state for
// the length of each step. check vets a descriptor without touching the library, open hands out a
// decoder only once the library has started, and step carries the stream on from wherever the last
// call left bz.
class bzip2_decoder final : public dwo_stream_decoder {
public:
    bz_stream bz{};
    bool open = false;

    ~bzip2_decoder() override
    {
        // The library may only be asked to release a state it has set up, so a decoder whose start
        // failed skips this.
        if (open) {
            BZ2_bzDecompressEnd(&bz);
        }
    }

    dwo_decode_step step(const uint8_t *in, size_t avail_in, bool input_done, uint8_t *out,
                         size_t room) override
    {
        dwo_decode_step r;
        bz.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
        // The library counts in 32 bits; the stream reader never offers more than 1 GiB at a time,
        // so nothing is cut off here.
        bz.avail_in = static_cast<unsigned>(avail_in);
        bz.next_out = reinterpret_cast<char *>(out);
        bz.avail_out = static_cast<unsigned>(room);
        const int rc = BZ2_bzDecompress(&bz);
        // The library counts avail_in down: 100 bytes offered and 30 left means 70 used.
        r.used_in = avail_in - bz.avail_in;
        r.made = room - bz.avail_out;
        r.code = rc;
        if (rc == BZ_STREAM_END) {
            r.status = 1;
        } else if (rc != BZ_OK) {
            r.status = -1;
            r.why = "corrupt bzip2 data";
        } else if (input_done && r.made == 0 && room > 0) {
            // The library waits for input that will not come: the stream is cut short.
            r.status = -1;
            r.why = "stream ends early";
            r.code = BZ_UNEXPECTED_EOF;
        }
        return r;
    }
};

const char *check(const dwo_patch2_stream &d)
{
    return d.props != 0 || d.dict_size != 0 ? "bzip2 stream with LZMA2 parameters" : nullptr;
}

std::unique_ptr<dwo_stream_decoder> open(const dwo_patch2_stream &, int *o_code,
                                         const char **o_why)
{
    std::unique_ptr<bzip2_decoder> d(new (std::nothrow) bzip2_decoder);
    if (d == nullptr) {
        *o_code = BZ_MEM_ERROR;
        *o_why = "out of memory";
        return nullptr;
    }
    *o_code = BZ2_bzDecompressInit(&d->bz, 0, 0);
    // d is freed on this return with open still false.
    if (*o_code != BZ_OK) {
        *o_why = "cannot start the bzip2 decoder";
        return nullptr;
    }
    d->open = true;
    return d;
}

}  // namespace

extern const dwo_patch_codec_ops dwo_patch_codec_bzip2 = {DWO_CODEC_BZIP2, "bzip2", nullptr,
                                                          check, open};
