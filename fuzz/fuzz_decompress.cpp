// Fuzz target of the compressed-block reader.
// Input: u32 output size (little-endian, cut to 256 KiB), one mode byte (bit 0:
// decode against the fixed old version below; bit 1: also compress the block
// bytes, with and without the old version, and check that they come back),
// then the block itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Services/Compress/CmpApi.h"

namespace {

constexpr uint32_t OLD_BYTES = 4096;
constexpr uint32_t MAX_OUTPUT = 1u << 18;

// The old version that the delta blocks of the corpus were made against.
const uint8_t* OldVersion() {
    static uint8_t s_old[OLD_BYTES];
    static bool s_made = false;
    if (!s_made) {
        static const char* words[] = {"mesh ", "voxel ", "chunk ", "vertex ", "index ", "normal ", "\n"};
        uint32_t x = 12345;
        uint32_t n = 0;
        while (n < OLD_BYTES) {
            x = x * 1103515245u + 12345u;
            const char* w = words[(x >> 16) % 7];
            for (; *w && n < OLD_BYTES; ++w)
                s_old[n++] = uint8_t(*w);
        }
        s_made = true;
    }
    return s_old;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    uint32_t outputBytes = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                           (uint32_t(data[3]) << 24);
    outputBytes &= MAX_OUTPUT - 1;
    bool withOld = data[4] & 1;
    const uint8_t* block = data + 5;
    uint32_t blockBytes = uint32_t(size - 5);

    // Exactly sized copies, so that any access outside them is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[blockBytes]);
    std::memcpy(in.get(), block, blockBytes);
    std::unique_ptr<uint8_t[]> out(new uint8_t[outputBytes]);
    CmpDecompress(out.get(), outputBytes, in.get(), blockBytes, withOld ? OldVersion() : nullptr,
                  withOld ? OLD_BYTES : 0);

    // The compressor must give back any data, with and without an old version.
    if ((data[4] & 2) && blockBytes <= 65536) {
        std::unique_ptr<uint8_t[]> packed(new uint8_t[blockBytes]);
        std::unique_ptr<uint8_t[]> back(new uint8_t[blockBytes]);
        for (int pass = 0; pass < 2; ++pass) {
            const uint8_t* old = pass ? OldVersion() : nullptr;
            uint32_t oldBytes = pass ? OLD_BYTES : 0;
            uint32_t packedBytes = 0;
            CmpCompress(packed.get(), &packedBytes, in.get(), blockBytes, old, oldBytes, 0);
            if (!CmpDecompress(back.get(), blockBytes, packed.get(), packedBytes, old, oldBytes) ||
                std::memcmp(back.get(), in.get(), blockBytes) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
