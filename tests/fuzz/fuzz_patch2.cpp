// Fuzz target: the second patch format's decoders. The input is a DWOPAT02 patch whose header
// is first made consistent (magic, known codecs, properties and dictionary within the bounds,
// lengths that add up to the file and to the new size), so that nearly every input reaches the
// bzip2 and LZMA2 decoders and the control loop instead of stopping at a header check (the
// applypatch target covers those checks).
//
// Checks, against a fixed 4 KiB old image with a room of 1 MiB: the result is 0 or -1; the old
// file and the patch are unchanged; on success the new file holds exactly newsize bytes; nothing
// but the new file is left in the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dwo_fota_applypatch.h"
#include "dwo_patch_format.h"
#include "fuzz_support.h"

namespace {
constexpr int64_t kRoom = 1 << 20;
fuzz::bytes g_old;

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The input with its header made consistent (the input is at least a header long).
fuzz::bytes repaired(const uint8_t *data, size_t size)
{
    fuzz::bytes p(data, data + size);
    dwo_patch2_header h;
    uint64_t body = size - DWO_PATCH2_HEADER_SIZE;
    for (int s = 0; s < 3; ++s) {
        const uint8_t *d = data + 16 + DWO_PATCH2_DESCRIPTOR_SIZE * s;
        dwo_patch2_stream &st = h.stream[s];
        st.codec = (d[0] & 1) ? DWO_CODEC_LZMA2 : DWO_CODEC_BZIP2;
        if (st.codec == DWO_CODEC_LZMA2) {
            const unsigned p = d[1] % 225u;
            const unsigned lp = (p / 9) % 5;
            const unsigned lc = std::min(p % 9, 4 - lp);
            st.props = static_cast<uint8_t>(lc + lp * 9 + (p / 45) * 45);
            st.dict_size = DWO_PATCH2_MIN_DICT +
                           get32(d + 4) % (DWO_PATCH2_MAX_DICT - DWO_PATCH2_MIN_DICT + 1);
        }
        st.packed_size = s == 2 ? body : get64(d + 8) % (body + 1);
        body -= st.packed_size;
        st.raw_size = get64(d + 16) % (kRoom / 2);
    }
    h.stream[0].raw_size -= h.stream[0].raw_size % 24;
    h.newsize = h.stream[1].raw_size + h.stream[2].raw_size;
    dwo_patch2_header_encode(h, p.data());
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("patch2");
    g_old = fuzz::old_image();
    fuzz::put(fuzz::at("/cache/old.bin"), g_old);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < DWO_PATCH2_HEADER_SIZE) {
        return 0;
    }
    const fuzz::bytes input = repaired(data, size);
    dwo_patch2_header h;
    const char *why = nullptr;
    if (dwo_patch2_header_decode(input.data(), input.size(), &h, &why) != 0) {
        fuzz::fail("the repaired header is refused: %s", why);
    }
    const std::string patch = fuzz::at("/cache/p.patch");
    const std::string new_file = fuzz::at("/cache/new.bin");
    fuzz::put(patch, input.data(), input.size());
    (void)unlink(new_file.c_str());
    int rc = -1;
    {
        fuzz::watch w({"/cache/"});
        rc = dwo_fota_applypatch_bounded("/cache/old.bin", "/cache/new.bin", "/cache/p.patch",
                                         kRoom);
    }
    fuzz::show("applier %d, newsize %llu", rc, static_cast<unsigned long long>(h.newsize));
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_fota_applypatch returned %d", rc);
    }
    for (const std::string &p : fuzz::tree()) {
        if (p.rfind("/cache/", 0) == 0 && p != "/cache/" && p != "/cache/old.bin" &&
            p != "/cache/p.patch" && p != "/cache/new.bin" && p != "/cache/dwo_fota/") {
            fuzz::fail("%s is left behind (result %d)", p.c_str(), rc);
        }
    }
    fuzz::bytes now;
    if (!fuzz::get(fuzz::at("/cache/old.bin"), &now) || now != g_old) {
        fuzz::fail("the old file changed");
    }
    if (!fuzz::get(patch, &now) || now != input) {
        fuzz::fail("the patch file changed");
    }
    if (rc == 0) {
        if (!fuzz::get(new_file, &now) || now.size() != h.newsize) {
            fuzz::fail("success, but the new file holds %zu bytes of %llu", now.size(),
                       static_cast<unsigned long long>(h.newsize));
        }
    } else if (fuzz::exists(new_file)) {
        fuzz::fail("a refused patch left a new file");
    }
    return 0;
}
