#include "Port/D3d9/Gl/GlPixelTurn.h"

#include <immintrin.h>

#include <cstring>

namespace {

// Pixels x .. w - 1 of a row turned one at a time (the end of a row shorter
// than a vector).
void TurnPixels(u8* row, u32 x, u32 w, u32 top) {
    for (; x < w; ++x) {
        u32 v;
        std::memcpy(&v, row + x * 4, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | top;
        std::memcpy(row + x * 4, &v, 4);
    }
}

}  // namespace

__attribute__((target("avx2"))) void SwapRedBlueRowsWide(u8* bits, u32 pitch, u32 w, u32 h, u32 top) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i topBits = _mm256_set1_epi32(i32(top));
    for (u32 y = 0; y < h; ++y) {
        u8* row = bits + size_t(y) * pitch;
        // Four vectors a step (the loop's own count and test once per 32
        // pixels), through a pointer (no index arithmetic per vector).
        u8* at = row;
        for (u8* end = row + size_t(w / 32) * 128; at != end; at += 128) {
#pragma GCC unroll 4
            for (u32 k = 0; k < 128; k += 32) {
                __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
                v = _mm256_or_si256(_mm256_shuffle_epi8(v, order), topBits);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + k), v);
            }
        }
        for (u8* end = row + size_t(w / 8) * 32; at != end; at += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            v = _mm256_or_si256(_mm256_shuffle_epi8(v, order), topBits);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
        }
        const u32 x = w / 8 * 8;
        TurnPixels(row, x, w, top);
    }
}

void SwapRedBlueRowsNarrow(u8* bits, u32 pitch, u32 w, u32 h, u32 top) {
    const __m128i low = _mm_set1_epi32(0x00FF00FF), high = _mm_set1_epi32(i32(0xFF00FF00u)),
                  topBits = _mm_set1_epi32(i32(top));
    for (u32 y = 0; y < h; ++y) {
        u8* row = bits + size_t(y) * pitch;
        u32 x = 0;
        for (; x + 4 <= w; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4));
            // The 16-bit halves of each pixel exchanged put blue and red in each other's place.
            __m128i turned = _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16));
            v = _mm_or_si128(_mm_or_si128(_mm_and_si128(turned, low), _mm_and_si128(v, high)), topBits);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x * 4), v);
        }
        TurnPixels(row, x, w, top);
    }
}

bool SwapRedBlueRowsHasWide() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

void SwapRedBlueRows(u8* bits, u32 pitch, u32 w, u32 h, u32 top) {
    if (SwapRedBlueRowsHasWide())
        SwapRedBlueRowsWide(bits, pitch, w, h, top);
    else
        SwapRedBlueRowsNarrow(bits, pitch, w, h, top);
}
