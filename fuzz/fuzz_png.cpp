// Fuzz target of the PNG decoder of the D3DX stand-in: decode within the
// texture limits, then encode what was decoded and decode that again, which
// must give the same pixels.
//
// What it covers is the wrapper only (the limits, the conversion to ARGB, the
// error paths): the decoding itself is the system's libpng, which is not built
// with the fuzzer's coverage, so the fuzzer cannot steer inputs into it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Port/D3dx/Png/D3dxPng.h"

namespace {

void Quiet(int, const wchar*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = [] {
        ErrorStartup();
        LogAddCallback(Quiet);
        return true;
    }();
    (void)s_started;
    TArray<byte> pixels;
    u32 width = 0, height = 0;
    // Small images only, to keep runs quick.
    if (!D3dxPngDecode(data, size, 1024, 1u << 20, &pixels, &width, &height))
        return 0;
    if (pixels.Count() != width * height * 4)
        __builtin_trap();
    TArray<byte> file;
    if (!D3dxPngEncode(pixels.Ptr(), width, height, width * 4, &file))
        __builtin_trap();
    TArray<byte> again;
    u32 w2 = 0, h2 = 0;
    if (!D3dxPngDecode(file.Ptr(), file.Count(), 1024, 1u << 20, &again, &w2, &h2) || w2 != width ||
        h2 != height || std::memcmp(again.Ptr(), pixels.Ptr(), pixels.Count()) != 0)
        __builtin_trap();
    return 0;
}
