// Fuzz target of the compressed-block reader: decoding only.
// Input: u32 output size (little-endian, cut to 256 KiB), one mode byte (bit 0:
// decode against the fixed old version of FuzzCompressOldVersion; the other
// bits are ignored), then the block itself. The compressor's round trip has
// its own target, fuzz_compress.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Core/Basics/Log.h"
#include "Services/Compress/CmpApi.h"
#include "fuzz/FuzzCompressOld.h"

namespace {

constexpr uint32_t MAX_OUTPUT = 1u << 18;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every rejected block logs "corrupt data": the lines would cost more
    // than the decoding.
    LogSetDebugOutput(false);
    return 0;
}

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
    CmpDecompress(out.get(), outputBytes, in.get(), blockBytes, withOld ? FuzzCompressOldVersion() : nullptr,
                  withOld ? FUZZ_COMPRESS_OLD_BYTES : 0);
    return 0;
}
