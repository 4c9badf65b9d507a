// Bicubic resampling.
#include "Engine/Gr/Img/ImgScale.h"

#include <vector>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Services/Math/Math.h"

// Resizes a 32-bit image with a cubic filter of four by four taps. MakeTaps works out, once per
// destination column and once per row, which source texels to read and how much each counts; the
// pixel loop in ImgScale multiplies the two weights. The four weights add up to 1 for any t and a,
// so flat areas keep their value.
float ImgScaleB0(float t, float a) { return -a * t * t * t + 2 * a * t * t - a * t; }
// At t = 0 this weight is 1 and the other three are 0: a sample that falls on a texel returns it
// unchanged.
float ImgScaleB1(float t, float a) { return (2 - a) * t * t * t + (a - 3) * t * t + 1; }
float ImgScaleB2(float t, float a) { return (a - 2) * t * t * t + (3 - 2 * a) * t * t + a * t; }
float ImgScaleB3(float t, float a) { return a * t * t * t - a * t * t; }

namespace {

// The four taps of one destination column or row: source indices (wrapped)
// and weights.
struct Taps {
    u32 index[4];
    float weight[4];
};

// The remainder has the sign of i: -1 with size 8 gives -1, then 7.
u32 Wrap(int i, u32 size) {
    const int m = i % int(size);
    return u32(m < 0 ? m + int(size) : m);
}

void MakeTaps(std::vector<Taps>& taps, u32 destSize, u32 sourceSize, float sharpness, bool halving) {
    taps.resize(destSize);
    float b03 = 0, b12 = 0;
    if (halving) {
        // Every tap sits half-way: B0(0.5) = B3(0.5) and B1(0.5) = B2(0.5).
        b03 = ImgScaleB0(0.5f, sharpness);
        b12 = ImgScaleB1(0.5f, sharpness);
        ASSERTMSG(b12 == ImgScaleB2(0.5f, sharpness), "b12 == B2(0.5f, sharpness)");
        ASSERTMSG(b03 == ImgScaleB3(0.5f, sharpness), "b03 == B3(0.5f, sharpness)");
    }
    for (u32 j = 0; j < destSize; ++j) {
        Taps& t = taps[j];
        int i0;
        if (halving) {
            // The general formula gives s = 2j + 0.5 here, hence offset 0.5. With sharpness 0.5
            // the weights are -0.0625, 0.5625, 0.5625, -0.0625.
            i0 = int(2 * j);
            t.weight[0] = t.weight[3] = b03;
            t.weight[1] = t.weight[2] = b12;
        } else {
            // Pixel centres lie at + 0.5. From 2 to 4, j = 0 gives s = -0.25, so i0 = -1, f = 0.75
            // and taps -2..1 wrap to 0, 1, 0, 1.
            const float s = (float(j) + 0.5f) * float(sourceSize) / float(destSize) - 0.5f;
            i0 = BitMathFloorToInt(s);
            const float f = s - float(i0);
            t.weight[0] = ImgScaleB0(f, sharpness);
            t.weight[1] = ImgScaleB1(f, sharpness);
            t.weight[2] = ImgScaleB2(f, sharpness);
            t.weight[3] = ImgScaleB3(f, sharpness);
        }
        for (int k = 0; k < 4; ++k)
            t.index[k] = Wrap(i0 - 1 + k, sourceSize);
    }
}

// Clamped to 0..255 (NaN as 0) and rounded.
u32 Channel(float v) { return BitMathRoundToUint(v > 0 ? (v < 255.0f ? v : 255.0f) : 0.0f); }

}  // namespace

void ImgScale(u32* dest, Coord2u destDims, const u32* source, Coord2u sourceDims, float sharpness) {
    ASSERTMSG(dest && source && destDims.x && destDims.y && sourceDims.x && sourceDims.y,
              "dest && source && destDims.x && destDims.y && sourceDims.x && sourceDims.y");
    // The 2:1 reduction every mip level needs: the weights are the same everywhere.
    const bool halving = MathIsPow2(destDims.x) && MathIsPow2(destDims.y) && sourceDims.x == 2 * destDims.x &&
                         sourceDims.y == 2 * destDims.y;
    std::vector<Taps> columns, rows;
    MakeTaps(columns, destDims.x, sourceDims.x, sharpness, halving);
    MakeTaps(rows, destDims.y, sourceDims.y, sharpness, halving);
    for (u32 i = 0; i < destDims.y; ++i) {
        const Taps& row = rows[i];
        for (u32 j = 0; j < destDims.x; ++j) {
            const Taps& col = columns[j];
            float a = 0, plain[3] = {0, 0, 0}, weighted[3] = {0, 0, 0};
            for (u32 r = 0; r < 4; ++r) {
                const u32* line = source + u64(row.index[r]) * sourceDims.x;
                for (u32 c = 0; c < 4; ++c) {
                    const float w = row.weight[r] * col.weight[c];
                    const u32 p = line[col.index[c]];
                    const float alpha = float(p >> 24);
                    a += w * alpha;
                    for (u32 k = 0; k < 3; ++k) {
                        const float v = float((p >> (8 * k)) & 255);
                        plain[k] += w * v;
                        weighted[k] += w * v * alpha;
                    }
                }
            }
            const u32 alpha = Channel(a);
            const float clampedA = a > 0 ? (a < 255.0f ? a : 255.0f) : 0.0f;
            u32 out = alpha << 24;
            // Dividing by the summed alpha undoes the weighting: half of value 100 at alpha 200
            // and half of 250 at alpha 0 give 10000 / 100 = 100, where plain gives 175. Alpha 0
            // takes plain, which avoids a division by zero.
            for (u32 k = 0; k < 3; ++k)
                out |= Channel(alpha == 0 || alpha == 255 ? plain[k] : weighted[k] / clampedA) << (8 * k);
            // dest must not overlap source: later pixels still read the source, and the last rows
            // wrap to the first.
            dest[u64(i) * destDims.x + j] = out;
        }
    }
}
