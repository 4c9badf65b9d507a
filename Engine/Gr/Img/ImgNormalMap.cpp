// Normal maps.
#include "Engine/Gr/Img/ImgNormalMap.h"

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Services/Math/Math.h"

namespace {

// Rows top to bottom, columns left to right; normalised by 1/46.
const int s_kernel[5][5] = {
    {-1, -2, 0, 2, 1}, {-2, -3, 0, 3, 2}, {-3, -4, 0, 4, 3}, {-2, -3, 0, 3, 2}, {-1, -2, 0, 2, 1},
};

// Maps -1..1 onto 0..255, rounding down: -1 gives 0, 0 gives 127 (from 127.5) and 1 gives 255. The
// clamp catches a component that the approximate normalisation pushes just past 1.
u32 Byte(float n) {
    const float v = (n + 1.0f) * 127.5f;
    return BitMathFloorToUint(v > 0 ? (v < 255.0f ? v : 255.0f) : 0.0f);
}

}  // namespace

// Each level is computed from the source level of the same index, both tightly packed. Source and
// destination must not overlap, since later pixels still read their neighbours' red bytes.
void ImgNormalMap(const byte* const* sourceLevels, byte* const* destLevels, EGrFormat format, Coord2u dims,
                  u32 levelCount, float scale) {
    ASSERTMSG(format == GR_FORMAT_ARGB_8888 || format == GR_FORMAT_XRGB_8888,
              "format == GR_FORMAT_ARGB_8888 || format == GR_FORMAT_XRGB_8888");
    ASSERTMSG(sourceLevels && destLevels && levelCount, "source && dest && levels");
    ASSERTMSG(MathIsPow2(dims.x) && MathIsPow2(dims.y), "MathIsPow2(dims.x) && MathIsPow2(dims.y)");
    for (u32 level = 0; level < levelCount; ++level) {
        const Coord2u d = ImgCalcLevelDims(dims, level);
        const byte* src = sourceLevels[level];
        byte* dst = destLevels[level];
        // Height is the red byte. The masks wrap at the edges, which needs power-of-two sides: at
        // width 8, x = 0 with c = 0 gives u32(-2) & 7 = 6.
        auto height = [&](u32 x, u32 y) { return int(src[(u64(y & (d.y - 1)) * d.x + (x & (d.x - 1))) * 4 + 2]); };
        for (u32 y = 0; y < d.y; ++y)
            for (u32 x = 0; x < d.x; ++x) {
                int sx = 0, sy = 0;
                for (int r = 0; r < 5; ++r)
                    for (int c = 0; c < 5; ++c) {
                        const int h = height(x + u32(c - 2), y + u32(r - 2));
                        sx += s_kernel[r][c] * h;
                        // Swapped indices transpose the kernel, giving the vertical gradient from
                        // the same table.
                        sy += s_kernel[c][r] * h;
                    }
                const float gx = float(sx) / 46.0f * scale, gy = float(sy) / 46.0f * scale;
                // z is fixed at 1, so the squared length is at least 1 and its reciprocal root
                // stays finite.
                float len = gx * gx + gy * gy + 1.0f;
                MathRsqrtApprox(len);
                byte* o = dst + (u64(y) * d.x + x) * 4;
                o[0] = byte(Byte(len));            // blue: z
                o[1] = byte(Byte(gy * len));       // green: y
                o[2] = byte(Byte(gx * len));       // red: x
                o[3] = 255;
            }
    }
}
