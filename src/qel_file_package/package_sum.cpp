// The byte sum that the full layout's crc is made of, shared by the reader and the writer.
#include <cstring>

#include "qel_file_package.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Lanes of 16 bits take at most 2 * 255 per word; 128 words keep every lane below 65536.
constexpr size_t kWordsPerFold = 128;
constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;

}  // namespace

uint32_t dwo_package_byte_sum(const uint8_t *data, size_t len, uint32_t start)
{
#if defined(__SSE2__)
    // Sixty-four bytes per step: each sum of absolute differences against zero adds eight bytes
    // into a 64-bit lane, four independent accumulators keep the adds apart.
    if (len >= 64) {
        const __m128i zero = _mm_setzero_si128();
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        while (len >= 64) {
            __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
            __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16));
            __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 32));
            __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 48));
            acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(v0, zero));
            acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(v1, zero));
            acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(v2, zero));
            acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(v3, zero));
            data += 64;
            len -= 64;
        }
        __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc);
        start += static_cast<uint32_t>(lanes[0] + lanes[1]);
    }
#endif
    // Eight bytes per step: the even and the odd bytes of a word are added into four 16-bit lanes
    // at once, and the lanes are folded into the total every 128 words.
    uint64_t total = start;
    while (len >= kWordsPerFold * 8) {
        uint64_t lanes = 0;
        for (size_t k = 0; k < kWordsPerFold; ++k) {
            uint64_t w;
            memcpy(&w, data + k * 8, 8);
            lanes += (w & kEvenBytes) + ((w >> 8) & kEvenBytes);
        }
        total +=
            (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
        data += kWordsPerFold * 8;
        len -= kWordsPerFold * 8;
    }
    for (size_t i = 0; i < len; ++i) {
        total += data[i];
    }
    return static_cast<uint32_t>(total);
}
