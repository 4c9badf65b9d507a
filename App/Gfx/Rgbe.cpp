/*
 * Packs half-float cube maps into 8-bit texels whose three colours share one exponent.
 * RgbeEncodeCubeDds validates the DDS header and sizes, then passes level 0 of each face texel by
 * texel to RgbeEncodePixel, which widens the halves, finds the exponent of the brightest channel
 * and scales all three by it. Both the search and the scaling read one global table of powers of
 * two, which is filled on first use.
 */
#include "App/Gfx/Rgbe.h"

#include <cmath>
#include <cstring>

#include "Engine/Gr/Img/ImgDds.h"
#include "Engine/Gr/Img/ImgMem.h"

float g_rgbeExponentTable[257];

void RgbeExponentTableInit() {
    // The last entry, 2^128, is beyond a float and becomes infinity, so an infinite input still
    // finds an entry that is not below it.
    for (int i = 0; i <= 256; ++i)
        g_rgbeExponentTable[i] = std::ldexp(1.0f, i - 128);
}

namespace {
void EnsureTable() {
    // Entry 128 is 2^0 = 1 once the table is filled and 0 before that, so it serves as the
    // "filled" mark.
    if (g_rgbeExponentTable[128] != 1.0f)
        RgbeExponentTableInit();
}

u32 Read32(const byte* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

int RgbeExponent(float m) {
    EnsureTable();
    // Smallest i in 1 .. 256 with m <= table[i]; 256 when there is none.
    int lo = 1, hi = 256;
    // 1.0 ends at index 128 and gives 0, while 1.5 ends at 129 and gives 1. A NaN fails each
    // comparison and drives lo up to 256.
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (m <= g_rgbeExponentTable[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - 128;
}

float RgbeHalfToFloat(u16 h) {
    // 0x3C00 has exponent 15 and mantissa 0, so it becomes 1024 * 2^(15 - 25) = 1.
    const u32 sign = u32(h >> 15) << 31, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float value;
    if (exponent == 0)
        value = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        value = mantissa ? std::nanf("") : INFINITY;
    else
        value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
    return sign ? -value : value;
}

// Red 1.0, green 0.5 and blue 0.25 give e = 0 and the bytes 63, 127, 255, 128; fractions are cut
// off, not rounded.
void RgbeEncodePixel(const u16 half[4], u8 out[4]) {
    // Negative and NaN channels carry no light.
    auto light = [](u16 h) {
        const float v = RgbeHalfToFloat(h);
        return v > 0.0f ? v : 0.0f;
    };
    const float r = light(half[0]), g = light(half[1]), b = light(half[2]);
    float m = r > g ? r : g;
    m = m > b ? m : b;
    // Only infinity (or NaN turned 0 above) reaches 128, which a byte cannot
    // hold with its bias: such texels take the top exponent and saturate.
    int e = RgbeExponent(m);
    if (e > 127)
        e = 127;
    const float scale = g_rgbeExponentTable[e + 128];
    auto mantissa = [scale](float v) {
        float x = std::isinf(v) ? 1.0f : v / scale;
        if (!(x >= 0.0f))
            x = 0.0f;
        if (x > 1.0f)
            x = 1.0f;
        return u8(x * 255.0f);
    };
    out[0] = mantissa(b);
    out[1] = mantissa(g);
    out[2] = mantissa(r);
    out[3] = u8(e + 128);
}

ERgbeResult RgbeEncodeCubeDds(const byte* data, u64 bytes, ImgFileData* out, u32* format) {
    *format = 0;
    if (bytes < 128 || std::memcmp(data, "DDS ", 4) != 0 || Read32(data + 4) != 124)
        return RGBE_NOT_A_CUBE;
    const u32 height = Read32(data + 12), width = Read32(data + 16), mips = Read32(data + 28);
    const u32 pfFlags = Read32(data + 80), fourCC = Read32(data + 84), bitCount = Read32(data + 88);
    const u32 caps2 = Read32(data + 112);
    // The mask joins the cube-map bit 0x200 with the six face bits 0xFC00, so a cube with a face
    // left out is refused.
    if ((caps2 & 0xFE00) != 0xFE00 || width == 0 || width != height || width > 16384)
        return RGBE_NOT_A_CUBE;
    u64 offset = 128;
    if (pfFlags & 0x4) {  // a four-character code
        if (fourCC == 0x30315844) {  // 'DX10'
            if (bytes < 148)
                return RGBE_NOT_A_CUBE;
            const u32 dxgi = Read32(data + 128);
            *format = dxgi == 10 ? RGBE_FORMAT_A16B16G16R16F : 1000 + dxgi;
            // The DX10 header adds 20 bytes between the main header and the texels.
            offset = 148;
        } else {
            *format = fourCC;
        }
    } else if ((pfFlags & 0x40) && bitCount == 32 && Read32(data + 92) == 0x00FF0000u) {
        *format = RGBE_FORMAT_A8R8G8B8;
    }
    if (*format != RGBE_FORMAT_A16B16G16R16F)
        return RGBE_UNSUPPORTED_FORMAT;
    // Each face: level 0, then the rest of its chain.
    const u32 levels = mips == 0 ? 1 : mips > 15 ? 15 : mips;
    u64 chain = 0;
    for (u32 l = 0; l < levels; ++l) {
        const u64 side = width >> l ? width >> l : 1;
        chain += side * side * 8;
    }
    // All six chains are checked here because the copy loop below reads without further tests.
    if (offset + 6 * chain > bytes)
        return RGBE_NOT_A_CUBE;
    EnsureTable();
    const Coord2u dims = {width, width};
    ImgMemCubeBlock cube = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, dims, 1);
    if (!cube)
        return RGBE_NOT_A_CUBE;
    const u64 texels = u64(width) * width;
    for (u32 f = 0; f < 6; ++f) {
        // Faces lie a whole mip chain apart, although just the first level of each is read.
        const byte* src = data + offset + f * chain;
        byte* dst = cube[f][0];
        for (u64 i = 0; i < texels; ++i) {
            u16 half[4];
            std::memcpy(half, src + i * 8, 8);
            RgbeEncodePixel(half, dst + i * 4);
        }
    }
    const bool written = ImgDdsWriteCube(cube, GR_FORMAT_ARGB_8888, dims, 1, out);
    ImgMemCubeFree(cube);
    return written ? RGBE_OK : RGBE_NOT_A_CUBE;
}
