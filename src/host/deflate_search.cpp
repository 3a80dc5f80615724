// Compressed files taken apart and their zlib parameters found (host/dwo_deflate_search.h).
#include "host/dwo_deflate_search.h"

#include <algorithm>
#include <cstring>

#include "host/dwo_bsdiff.h"
#include "qel_common.h"

namespace {

// The content is rebuilt in pieces of this size and compared as it comes, so that a wrong
// parameter set costs only the output up to its first wrong byte.
constexpr size_t kPiece = 16 * 1024;

// True when the rebuild with `d` gives `file` exactly.
bool rebuilds(const dwo_deflate_desc &d, const std::vector<uint8_t> &raw,
              const std::vector<uint8_t> &file)
{
    dwo_deflate_encoder e;
    std::string why;
    if (dwo_deflate_encoder_begin(&e, d, &why) != 0) {
        return false;
    }
    std::vector<uint8_t> out;
    size_t at = 0;
    size_t compared = 0;
    bool same = true;
    do {
        const size_t n = std::min(kPiece, raw.size() - at);
        const bool last = at + n == raw.size();
        out.clear();
        if (dwo_deflate_encoder_feed(&e, raw.data() + at, n, last, &out, &why) != 0 ||
            out.size() > file.size() - compared ||
            memcmp(out.data(), file.data() + compared, out.size()) != 0) {
            same = false;
            break;
        }
        compared += out.size();
        at += n;
        if (last) {
            break;
        }
    } while (true);
    dwo_deflate_encoder_end(&e);
    return same && compared == file.size();
}

}  // namespace

bool dwo_deflate_unpack(const std::vector<uint8_t> &file, dwo_deflate_unpacked *o_out)
{
    dwo_deflate_unpacked u;
    u.header_len = dwo_deflate_header_length(file.data(), file.size(), &u.wrapper);
    if (u.header_len == 0 || file.size() > DWO_BSDIFF_MAX_SIZE) {
        return false;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        return false;
    }
    zs.next_in = const_cast<Bytef *>(file.data() + u.header_len);
    zs.avail_in = static_cast<uInt>(file.size() - u.header_len);
    uint8_t piece[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        rc = inflate(&zs, Z_BLOCK);
        u.raw.insert(u.raw.end(), piece, piece + (sizeof piece - zs.avail_out));
        if (u.raw.size() >= DWO_BSDIFF_MAX_SIZE) {
            rc = Z_DATA_ERROR;
            break;
        }
        // Stopped at the end of a block that is not the last one.
        if (rc == Z_OK && (zs.data_type & 128) != 0 && (zs.data_type & 64) == 0 &&
            !u.raw.empty() && (u.block_ends.empty() || u.block_ends.back() != u.raw.size())) {
            u.block_ends.push_back(u.raw.size());
        }
        if (rc == Z_BUF_ERROR && zs.avail_in > 0) {
            rc = Z_OK;
        }
    }
    const size_t rest = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        return false;
    }
    // Offsets at the content's end are not block ends of this form: the final block follows.
    while (!u.block_ends.empty() && u.block_ends.back() >= u.raw.size()) {
        u.block_ends.pop_back();
    }
    const uint8_t *t = file.data() + (file.size() - rest);
    if (u.wrapper == DWO_DEFLATE_GZIP) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), u.raw.data(), static_cast<uInt>(u.raw.size())));
        if (rest != 8 || le32_get(t) != crc || le32_get(t + 4) != static_cast<uint32_t>(u.raw.size())) {
            return false;
        }
    } else {
        const uint32_t ad = static_cast<uint32_t>(
            adler32(adler32(0L, Z_NULL, 0), u.raw.data(), static_cast<uInt>(u.raw.size())));
        const uint32_t got = (static_cast<uint32_t>(t[0]) << 24) | (static_cast<uint32_t>(t[1]) << 16) |
                             (static_cast<uint32_t>(t[2]) << 8) | t[3];
        if (rest != 4 || got != ad) {
            return false;
        }
    }
    *o_out = std::move(u);
    return true;
}

int dwo_deflate_find(const std::vector<uint8_t> &file, dwo_deflate_desc *o_desc,
                     std::vector<uint8_t> *o_raw, std::string *o_why)
{
    dwo_deflate_unpacked u;
    if (!dwo_deflate_unpack(file, &u)) {
        *o_why = "not one whole gzip or zlib stream";
        return 0;
    }
    dwo_deflate_desc d;
    d.wrapper = u.wrapper;
    d.header.assign(file.begin(), file.begin() + static_cast<ptrdiff_t>(u.header_len));
    d.new_raw_size = u.raw.size();
    d.new_size = file.size();
    dwo_sha256(file.data(), file.size(), &d.new_sha);
    const size_t tl = u.wrapper == DWO_DEFLATE_GZIP ? 8 : 4;
    memcpy(d.trailer, file.data() + file.size() - tl, tl);

    // The order in which makers' settings are common: the level the header hints at, then
    // zlib's best and default levels, then the rest.
    std::vector<int> levels;
    if (u.wrapper == DWO_DEFLATE_GZIP && file[8] == 2) {
        levels.push_back(9);
    } else if (u.wrapper == DWO_DEFLATE_GZIP && file[8] == 4) {
        levels.push_back(1);
    } else if (u.wrapper == DWO_DEFLATE_ZLIB) {
        static const int kHint[] = {1, 5, 6, 9};  // FLEVEL 0..3 -> a level of its range
        levels.push_back(kHint[file[1] >> 6]);
    }
    for (int l : {9, 6, 1, 2, 3, 4, 5, 7, 8, 0}) {
        if (std::find(levels.begin(), levels.end(), l) == levels.end()) {
            levels.push_back(l);
        }
    }
    const int window = u.wrapper == DWO_DEFLATE_ZLIB ? (file[0] >> 4) + 8 : 15;
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
        for (int level : levels) {
            // Huffman-only and RLE do not depend on the level (but for 0, stored).
            if ((strategy == Z_HUFFMAN_ONLY || strategy == Z_RLE) && level != levels.front()) {
                continue;
            }
            for (int mem : {8, 9}) {
                for (bool ends : {false, true}) {
                    if (ends && u.block_ends.empty()) {
                        continue;
                    }
                    d.level = static_cast<uint8_t>(level);
                    d.mem_level = static_cast<uint8_t>(mem);
                    d.strategy = static_cast<uint8_t>(strategy);
                    d.window_bits = static_cast<uint8_t>(window);
                    d.block_ends = ends ? u.block_ends : std::vector<uint64_t>();
                    if (rebuilds(d, u.raw, file)) {
                        *o_desc = d;
                        *o_raw = std::move(u.raw);
                        return 1;
                    }
                }
            }
        }
    }
    *o_why = "no zlib parameter set rebuilds it";
    return 0;
}
