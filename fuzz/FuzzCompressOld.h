// The fixed old version that the delta blocks of the compression fuzz
// corpora were made against (shared by fuzz_decompress and fuzz_compress).
#pragma once

#include <cstdint>

constexpr uint32_t FUZZ_COMPRESS_OLD_BYTES = 4096;

inline const uint8_t* FuzzCompressOldVersion() {
    static uint8_t s_old[FUZZ_COMPRESS_OLD_BYTES];
    static bool s_made = false;
    if (!s_made) {
        static const char* words[] = {"mesh ", "voxel ", "chunk ", "vertex ", "index ", "normal ", "\n"};
        uint32_t x = 12345;
        uint32_t n = 0;
        while (n < FUZZ_COMPRESS_OLD_BYTES) {
            x = x * 1103515245u + 12345u;
            const char* w = words[(x >> 16) % 7];
            for (; *w && n < FUZZ_COMPRESS_OLD_BYTES; ++w)
                s_old[n++] = uint8_t(*w);
        }
        s_made = true;
    }
    return s_old;
}
