// The colour-block encoder as it was before its speed work, kept word for
// word as the reference the current encoder must match block for block.
#pragma once

#include <emmintrin.h>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgPrec.h"

namespace ImgDxtReference {

constexpr u32 ERROR_PER_PIXEL_SHIFT = 19;

inline u32 Alpha(u32 p) { return p >> 24; }
inline u32 Red(u32 p) { return (p >> 16) & 0xff; }
inline u32 Green(u32 p) { return (p >> 8) & 0xff; }
inline u32 Blue(u32 p) { return p & 0xff; }
inline u32 Argb(u32 a, u32 r, u32 g, u32 b) { return (a << 24) | (r << 16) | (g << 8) | b; }

inline u32 AbsDiff(u32 a, u32 b) { return a > b ? a - b : b - a; }

inline u32 Widen565(u32 c) {
    return Argb(0, g_imgPrecTable[IMG_PREC_5TO8 + (c >> 11)], g_imgPrecTable[IMG_PREC_6TO8 + ((c >> 5) & 63)],
                g_imgPrecTable[IMG_PREC_5TO8 + (c & 31)]);
}

inline u32 Narrow565(u32 p) {
    return (g_imgPrecTable[IMG_PREC_8TO5 + Red(p)] << 11) | (g_imgPrecTable[IMG_PREC_8TO6 + Green(p)] << 5) |
           g_imgPrecTable[IMG_PREC_8TO5 + Blue(p)];
}

inline void OldPalette(u32 palette[4], u32 c0, u32 c1) {
    const u32 a = Widen565(c0);
    const u32 b = Widen565(c1);
    palette[0] = a;
    palette[1] = b;
    if (c0 > c1) {
        palette[2] = Argb(0, (2 * Red(a) + Red(b) + 1) / 3, (2 * Green(a) + Green(b) + 1) / 3,
                          (2 * Blue(a) + Blue(b) + 1) / 3);
        palette[3] = Argb(0, (Red(a) + 2 * Red(b) + 1) / 3, (Green(a) + 2 * Green(b) + 1) / 3,
                          (Blue(a) + 2 * Blue(b) + 1) / 3);
    } else {
        palette[2] = Argb(0, (Red(a) + Red(b) + 1) / 2, (Green(a) + Green(b) + 1) / 2, (Blue(a) + Blue(b) + 1) / 2);
        palette[3] = 0;
    }
}


// Working state of the colour-block search.
struct Search {
    u32 rgb[16];
    ImgDxtYcc ycc[16];
    u32 mask;     // bit i: pixel i takes part
    u32 count;    // pixels taking part
    bool transparent;  // three-colour mode
    // The same, laid out for four pixels per SSE2 step: the luma/chroma
    // values by channel (all below 2^25, so exact in signed 32-bit lanes),
    // -1 in the lanes of the pixels that take part, and their channel sums.
    alignas(16) i32 y[16];
    alignas(16) i32 cb[16];
    alignas(16) i32 cr[16];
    alignas(16) i32 takesPart[16];
    int sumBlue, sumGreen, sumRed;
};

inline ImgDxtYcc ToYcc(u32 argb) {
    const u32 r = Red(argb), g = Green(argb), b = Blue(argb);
    return ImgDxtYcc{13992 * r + 47053 * g + 4748 * b, 32897 * b - 7540 * r - 25356 * g + 0x7fff80,
                     32897 * r - 29881 * g - 3015 * b + 0x7fff80};
}

inline u32 Distance(const ImgDxtYcc& p, const ImgDxtYcc& q) {
    return 2 * AbsDiff(p.y, q.y) + AbsDiff(p.cb, q.cb) + AbsDiff(p.cr, q.cr);
}

// Indices, error and per-channel residuals (blue, green, red) of one pair.
// The nearest palette colour wins, the lower index on a tie. Four pixels per
// step in 32-bit lanes (the same integer sums as pixel by pixel); a residual
// is the block's channel sum less each palette colour's channel times the
// number of pixels that took it.
template <u32 COLORS>
inline u32 EvaluateColors(const Search& s, const u32 palette[4], u32* indices, int residual[3]) {
    __m128i palY[COLORS], palCb[COLORS], palCr[COLORS];
    for (u32 k = 0; k < COLORS; ++k) {
        const ImgDxtYcc p = ToYcc(palette[k]);
        palY[k] = _mm_set1_epi32(i32(p.y));
        palCb[k] = _mm_set1_epi32(i32(p.cb));
        palCr[k] = _mm_set1_epi32(i32(p.cr));
    }
    auto absDiff = [](__m128i a, __m128i b) {
        const __m128i d = _mm_sub_epi32(a, b);
        const __m128i sign = _mm_srai_epi32(d, 31);
        return _mm_sub_epi32(_mm_xor_si128(d, sign), sign);
    };
    // Bits 0..3 spread to bits 0, 2, 4, 6.
    static const u8 s_spread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                    0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
    __m128i errorSum = _mm_setzero_si128();
    __m128i taken[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    u32 bits = 0;
    for (u32 j = 0; j < 16; j += 4) {
        const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(s.y + j));
        const __m128i cb = _mm_load_si128(reinterpret_cast<const __m128i*>(s.cb + j));
        const __m128i cr = _mm_load_si128(reinterpret_cast<const __m128i*>(s.cr + j));
        const __m128i part = _mm_load_si128(reinterpret_cast<const __m128i*>(s.takesPart + j));
        auto distance = [&](u32 k) {
            const __m128i dy = absDiff(y, palY[k]);
            return _mm_add_epi32(_mm_add_epi32(dy, dy), _mm_add_epi32(absDiff(cb, palCb[k]), absDiff(cr, palCr[k])));
        };
        __m128i best = distance(0);
        __m128i index = _mm_setzero_si128();
        for (u32 k = 1; k < COLORS; ++k) {
            const __m128i d = distance(k);
            const __m128i nearer = _mm_cmpgt_epi32(best, d);
            best = _mm_or_si128(_mm_and_si128(nearer, d), _mm_andnot_si128(nearer, best));
            index = _mm_or_si128(_mm_and_si128(nearer, _mm_set1_epi32(i32(k))), _mm_andnot_si128(nearer, index));
        }
        errorSum = _mm_add_epi32(errorSum, _mm_and_si128(part, best));
        // Pixels left out take index 3.
        index = _mm_or_si128(_mm_and_si128(part, index), _mm_andnot_si128(part, _mm_set1_epi32(3)));
        for (u32 k = 0; k < 3; ++k)
            taken[k] = _mm_sub_epi32(taken[k], _mm_cmpeq_epi32(index, _mm_set1_epi32(i32(k))));
        const u32 low = u32(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(index, 31))));
        const u32 high = u32(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(index, 30))));
        bits |= (u32(s_spread[low]) | u32(s_spread[high]) << 1) << (2 * j);
    }
    auto total = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
        return u32(_mm_cvtsi128_si32(v));
    };
    int count[4];
    for (u32 k = 0; k < 3; ++k)
        count[k] = int(total(taken[k]));
    count[3] = int(s.count) - count[0] - count[1] - count[2];
    int rb = s.sumBlue, rg = s.sumGreen, rr = s.sumRed;
    for (u32 k = 0; k < 4; ++k) {
        rb -= count[k] * int(Blue(palette[k]));
        rg -= count[k] * int(Green(palette[k]));
        rr -= count[k] * int(Red(palette[k]));
    }
    residual[0] = rb;
    residual[1] = rg;
    residual[2] = rr;
    *indices = bits;
    return total(errorSum);
}

inline u32 Evaluate(const Search& s, u32 c0, u32 c1, u32* indices, int residual[3]) {
    ASSERTMSG((c0 > c1) == !s.transparent, "(endpoint[0] > endpoint[1]) == (!transparent)");
    u32 palette[4];
    OldPalette(palette, c0, c1);
    return s.transparent ? EvaluateColors<3>(s, palette, indices, residual)
                         : EvaluateColors<4>(s, palette, indices, residual);
}

// Value of a least-squares line of `channel` against `axis` at the two axis
// ends, clamped to the unsigned 32-bit range.
inline void FitLine(const Search& s, const u32 axis[16], const u32 channel[16], u32 axisMin, u32 axisMax, u32* lo,
             u32* hi) {
    double axisSum = 0, channelSum = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (s.mask & (1u << i)) {
            axisSum += axis[i];
            channelSum += channel[i];
        }
    }
    const double n = double(s.count);
    const double axisMean = axisSum / n;
    double cross = 0, square = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (s.mask & (1u << i)) {
            const double d = double(axis[i]) - axisMean;
            cross += d * channel[i];
            square += d * d;
        }
    }
    double slope = 0, intercept;
    if (square >= 1.0)
        slope = cross / square;
    if (square < 1.0 || slope > 100.0 || slope < -100.0) {
        slope = 0;
        intercept = channelSum / n;
    } else {
        intercept = (channelSum - axisSum * slope) / n;
    }
    auto at = [&](u32 x) {
        double v = intercept + slope * double(x);
        if (!(v >= 0.0))
            v = 0.0;
        if (v > 4294967295.0)
            v = 4294967295.0;
        return u32(v);
    };
    *lo = at(axisMin);
    *hi = at(axisMax);
}

// The starting pair of the search, ordered for the block's mode.
inline void InitialEndpoints(const Search& s, u32* c0, u32* c1) {
    u32 values[3][16];
    u32 minimum[3] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
    u32 maximum[3] = {0, 0, 0};
    for (u32 i = 0; i < 16; ++i) {
        values[0][i] = s.ycc[i].y;
        values[1][i] = s.ycc[i].cb;
        values[2][i] = s.ycc[i].cr;
        if (!(s.mask & (1u << i)))
            continue;
        for (u32 c = 0; c < 3; ++c) {
            if (values[c][i] < minimum[c])
                minimum[c] = values[c][i];
            if (values[c][i] > maximum[c])
                maximum[c] = values[c][i];
        }
    }
    // Luma counts twice.
    u32 axis = 0;
    u32 best = 2 * (maximum[0] - minimum[0]);
    if (maximum[1] - minimum[1] > best) {
        axis = 1;
        best = maximum[1] - minimum[1];
    }
    if (maximum[2] - minimum[2] > best)
        axis = 2;

    u32 lo[3], hi[3];
    lo[axis] = minimum[axis];
    hi[axis] = maximum[axis];
    for (u32 c = 0; c < 3; ++c)
        if (c != axis)
            FitLine(s, values[axis], values[c], minimum[axis], maximum[axis], &lo[c], &hi[c]);

    const u32 low = ImgDxtYccToRgb(ImgDxtYcc{lo[0], lo[1], lo[2]});
    const u32 high = ImgDxtYccToRgb(ImgDxtYcc{hi[0], hi[1], hi[2]});
    u32 a = ((Red(low) * 31 / 255) << 11) | ((Green(low) * 63 / 255) << 5) | (Blue(low) * 31 / 255);
    u32 b = (((Red(high) * 31 + 254) / 255) << 11) | (((Green(high) * 63 + 254) / 255) << 5) |
            ((Blue(high) * 31 + 254) / 255);
    if (a == b) {
        if ((b & 31) != 31)
            b += 1;
        else
            a -= 1;
    }
    if (s.transparent ? a > b : a < b) {
        const u32 t = a;
        a = b;
        b = t;
    }
    *c0 = a;
    *c1 = b;
}

// One 565 unit up or down on one field of one end point; the field wraps
// within its own bits.
inline void StepEndpoint(u32 pair[2], u32 move, const int residual[3]) {
    static const u32 units[3] = {1, 32, 2048};
    static const u32 fields[3] = {0x001f, 0x07e0, 0xf800};
    const u32 channel = move / 2;
    u32& c = pair[move % 2];
    const u32 field = residual[channel] > 0 ? (c + units[channel]) & fields[channel]
                                            : (c - units[channel]) & fields[channel];
    c = (c & ~fields[channel]) | field;
}


// The search for a block's end points and indices (without the memo of
// solid blocks, which returns what the search returns).
inline void OldEncodeColorBlock(u32 out[2], const u32 pixels[16], u32 threshold) {
    Search s;
    s.mask = 0;
    s.count = 0;
    for (u32 i = 0; i < 16; ++i) {
        s.rgb[i] = pixels[i];
        if (Alpha(pixels[i]) >= threshold) {
            s.mask |= 1u << i;
            ++s.count;
        }
    }
    if (!s.count) {
        // Fully transparent: a three-colour pair and every index 3.
        const u32 v = Narrow565(pixels[0]);
        out[0] = v ? (v - 1) | (v << 16) : 1u << 16;
        out[1] = 0xffffffffu;
        return;
    }
    s.transparent = s.count < 16;
    s.sumBlue = s.sumGreen = s.sumRed = 0;
    for (u32 i = 0; i < 16; ++i) {
        s.ycc[i] = ToYcc(pixels[i]);
        s.y[i] = i32(s.ycc[i].y);
        s.cb[i] = i32(s.ycc[i].cb);
        s.cr[i] = i32(s.ycc[i].cr);
        const bool part = s.mask & (1u << i);
        s.takesPart[i] = part ? -1 : 0;
        if (part) {
            s.sumBlue += int(Blue(pixels[i]));
            s.sumGreen += int(Green(pixels[i]));
            s.sumRed += int(Red(pixels[i]));
        }
    }

    u32 candidate[2];
    InitialEndpoints(s, &candidate[0], &candidate[1]);

    u32 best[2] = {candidate[0], candidate[1]};
    u32 bestIndices = 0;
    u32 bestError = 0xffffffffu;
    int bestResidual[3] = {0, 0, 0};
    const u32 goodEnough = s.count << ERROR_PER_PIXEL_SHIFT;
    u32 move = 0;
    for (;;) {
        // A four-colour block needs two different end points: a step that makes
        // them equal gives a pair no order can express, so it is passed over.
        if (s.transparent || candidate[0] != candidate[1]) {
            u32 indices;
            int residual[3];
            const u32 error = Evaluate(s, candidate[0], candidate[1], &indices, residual);
            if (error < bestError) {
                best[0] = candidate[0];
                best[1] = candidate[1];
                bestIndices = indices;
                bestError = error;
                bestResidual[0] = residual[0];
                bestResidual[1] = residual[1];
                bestResidual[2] = residual[2];
                if (error < goodEnough)
                    break;
                if (move)
                    --move;  // try the step that helped once more
            }
        }
        if (move >= 6)
            break;
        candidate[0] = best[0];
        candidate[1] = best[1];
        StepEndpoint(candidate, move, bestResidual);
        if (s.transparent ? candidate[0] > candidate[1] : candidate[0] < candidate[1]) {
            const u32 t = candidate[0];
            candidate[0] = candidate[1];
            candidate[1] = t;
        }
        ++move;
    }
    out[0] = best[0] | (best[1] << 16);
    out[1] = bestIndices;
}

}  // namespace ImgDxtReference
