// Texel sampling of DXT5 alpha.
#include "Engine/Gr/Img/ImgSample.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgDxt.h"

namespace {

// floor(t x (extent - 1)), at most extent - 1.
u32 TexelIndex(float t, u32 extent) {
    const float f = std::floor(t * float(extent - 1));
    const u32 i = u32(f);
    return i < extent ? i : extent - 1;
}

}  // namespace

u32 ImgSampleAlphaDxt5(const void* bits, EGrFormat format, Coord2u dims, float u, float v) {
    ASSERT(bits);
    ASSERT(format == GR_FORMAT_DXT5);
    ASSERT(dims.x && dims.y);
    ASSERTMSG(u >= 0 && u <= 1 && v >= 0 && v <= 1, "uv.x >= 0 && uv.x <= 1 && uv.y >= 0 && uv.y <= 1");
    const u32 x = TexelIndex(u, dims.x);
    const u32 y = TexelIndex(v, dims.y);
    const u64 blocksPerRow = (u64(dims.x) + 3) / 4;
    const byte* block = static_cast<const byte*>(bits) + 16 * (u64(y / 4) * blocksPerRow + x / 4);

    const u32 p = (y % 4) * 4 + (x % 4);
    const byte* group = block + (p < 8 ? 2 : 5);
    const u32 word = u32(group[0]) | (u32(group[1]) << 8) | (u32(group[2]) << 16);
    const u32 code = (word >> (3 * (p % 8))) & 7;
    const u32 a0 = block[0];
    const u32 a1 = block[1];
    // The eight-value mode reads as the block decoder does; the five-step
    // interpolation of the six-value mode rounds with + 3 (the decoder uses
    // + 2), so a sample can be one above the decoded texel.
    if (code < 2 || a0 > a1)
        return ImgDxtAlphaInterpValue(a0, a1, code);
    if (code == 6)
        return 0;
    if (code == 7)
        return 255;
    return ((6 - code) * a0 + (code - 1) * a1 + 3) / 5;
}
