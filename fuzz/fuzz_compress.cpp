// Fuzz target of the compressor's round trip: any data, compressed with and
// without the fixed old version (bit 0 of the first byte chooses), must
// decompress to itself. The rest of the input after the first byte is the data
// (at most 64 KiB).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Core/Basics/Log.h"
#include "Services/Compress/CmpApi.h"
#include "fuzz/FuzzCompressOld.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogSetDebugOutput(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > 65536)
        return 0;
    bool withOld = data[0] & 1;
    uint32_t bytes = uint32_t(size - 1);
    std::unique_ptr<uint8_t[]> in(new uint8_t[bytes]);
    std::memcpy(in.get(), data + 1, bytes);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[bytes]);
    std::unique_ptr<uint8_t[]> back(new uint8_t[bytes]);
    const uint8_t* old = withOld ? FuzzCompressOldVersion() : nullptr;
    uint32_t oldBytes = withOld ? FUZZ_COMPRESS_OLD_BYTES : 0;
    uint32_t packedBytes = 0;
    CmpCompress(packed.get(), &packedBytes, in.get(), bytes, old, oldBytes, 0);
    if (!CmpDecompress(back.get(), bytes, packed.get(), packedBytes, old, oldBytes) ||
        std::memcmp(back.get(), in.get(), bytes) != 0)
        __builtin_trap();
    return 0;
}
