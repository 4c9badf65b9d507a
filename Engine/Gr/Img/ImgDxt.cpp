// The DXT block codec.
//
// The colour search works in a scaled luma/chroma space: the initial end
// points come from the channel of largest range and least-squares lines of the
// other two channels against it, then single 565 steps are tried on either end
// point in the direction the residual error points, until no step helps or the
// error is small enough.
//
// Speed without changing a block: pixels are handled four per SSE2 step, a
// block of at most eight colours is measured colour by colour, the line sums
// are integers wherever the double sums provably do not round, a pair is not
// measured twice, and each thread remembers the blocks it searched last.
//
// Sections:
// [SECTION] Search helpers
// [SECTION] Colour blocks
// [SECTION] Alpha blocks
// [SECTION] Whole blocks
// [SECTION] Solid blocks
#include "Engine/Gr/Img/ImgDxt.h"

#include <cstring>

#include <emmintrin.h>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgPrec.h"

// ---------------------------------------------------------------------------
// [SECTION] Search helpers

namespace {

// Position k (smallest to largest alpha) to code.
const u32 s_remap8[8] = {1, 7, 6, 5, 4, 3, 2, 0};
const u32 s_remap6[8] = {0, 2, 3, 4, 5, 1, 6, 7};

// The search stops once the average weighted error per pixel is below this.
constexpr u32 ERROR_PER_PIXEL_SHIFT = 19;

inline u32 Alpha(u32 p) { return p >> 24; }
inline u32 Red(u32 p) { return (p >> 16) & 0xff; }
inline u32 Green(u32 p) { return (p >> 8) & 0xff; }
inline u32 Blue(u32 p) { return p & 0xff; }
inline u32 Argb(u32 a, u32 r, u32 g, u32 b) { return (a << 24) | (r << 16) | (g << 8) | b; }

inline u32 ReadWord(const void* block, u32 index) {
    u32 w;
    std::memcpy(&w, static_cast<const byte*>(block) + 4 * index, 4);
    return w;
}

inline u32 Widen565(u32 c) {
    return Argb(0, g_imgPrecTable[IMG_PREC_5TO8 + (c >> 11)], g_imgPrecTable[IMG_PREC_6TO8 + ((c >> 5) & 63)],
                g_imgPrecTable[IMG_PREC_5TO8 + (c & 31)]);
}

inline u32 Narrow565(u32 p) {
    return (g_imgPrecTable[IMG_PREC_8TO5 + Red(p)] << 11) | (g_imgPrecTable[IMG_PREC_8TO6 + Green(p)] << 5) |
           g_imgPrecTable[IMG_PREC_8TO5 + Blue(p)];
}

// Interpolated alpha decode of a whole block into 16 values.
// The eight values of an interpolated alpha block, shifted into the alpha
// byte; the same values as ImgDxtAlphaInterpValue.
inline void AlphaInterpPalette(u32 values[8], u32 a0, u32 a1) {
    values[0] = a0 << 24;
    values[1] = a1 << 24;
    if (a0 > a1) {
        for (u32 code = 2; code < 8; ++code)
            values[code] = (((8 - code) * a0 + (code - 1) * a1 + 3) / 7) << 24;
    } else {
        for (u32 code = 2; code < 6; ++code)
            values[code] = (((6 - code) * a0 + (code - 1) * a1 + 2) / 5) << 24;
        values[6] = 0;
        values[7] = 255u << 24;
    }
}

// The sixteen 3-bit codes of an interpolated alpha block (bytes 2..7).
inline u64 AlphaInterpCodes(const void* block) {
    const byte* b = static_cast<const byte*>(block);
    u64 bits = 0;
    std::memcpy(&bits, b + 2, 6);  // little-endian: code i at bit 3i
    return bits;
}

// Working state of the colour-block search. The luma/chroma values are laid
// out by channel for four pixels per SSE2 step (all below 2^24, so exact in
// signed 32-bit lanes); takesPart holds -1 in the lanes of the pixels that
// take part. When the pixels taking part show at most eight different colours
// (flat artwork, edges between two areas, smooth gradients), the block is
// kept as those colours with their pixel counts instead, and a candidate
// pair is measured on them in one or two steps instead of four.
struct Search {
    alignas(16) i32 y[16];
    alignas(16) i32 cb[16];
    alignas(16) i32 cr[16];
    alignas(16) i32 takesPart[16];
    alignas(16) u32 part[16];  // 1 for the pixels taking part, else 0
    const u32* pixels;
    bool summed;       // sumBlue, sumGreen and sumRed are filled in
    int sumBlue, sumGreen, sumRed;
    bool pixelLanes;   // y, cb, cr, takesPart and part are filled in
    u32 mask;          // bit i: pixel i takes part
    u32 count;         // pixels taking part
    bool transparent;  // three-colour mode
    // The different colours (colors is 0 when there are more than four).
    u32 colors;
    u32 groups;  // lanes of four colours in use: 1 or 2
    alignas(16) i32 colorY[8];
    alignas(16) i32 colorCb[8];
    alignas(16) i32 colorCr[8];
    u32 colorRgb[8];
    u32 weight[8];  // pixels of each colour
    u32 spread[8];  // 1 in the 2-bit index field of each of its pixels
    u32 leftOut;    // 3 in the index field of each pixel not taking part
};

// Per byte value: its bits set, and its bits moved to bits 0, 2, .., 14.
struct ByteTables {
    u8 count[256];
    u16 spread[256];
};
constexpr ByteTables MakeByteTables() {
    ByteTables t{};
    for (u32 v = 0; v < 256; ++v) {
        u32 count = 0, spread = 0;
        for (u32 b = 0; b < 8; ++b) {
            if ((v >> b) & 1) {
                ++count;
                spread |= 1u << (2 * b);
            }
        }
        t.count[v] = u8(count);
        t.spread[v] = u16(spread);
    }
    return t;
}
constexpr ByteTables s_byteTables = MakeByteTables();

// Bits 0..15 moved to bits 0, 2, .., 30 (a 2-bit index field per pixel).
inline u32 SpreadBits(u32 m) { return s_byteTables.spread[m & 0xff] | u32(s_byteTables.spread[(m >> 8) & 0xff]) << 16; }

// Bits set in a 16-bit value.
inline u32 BitCount16(u32 m) { return s_byteTables.count[m & 0xff] + s_byteTables.count[(m >> 8) & 0xff]; }

// Lane by lane extremes of signed 32-bit values.
inline __m128i MinLanes(__m128i a, __m128i b) {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
}
inline __m128i MaxLanes(__m128i a, __m128i b) {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

// One bit per lane of sixteen all-ones or all-zero 32-bit lanes.
inline u32 Lanes16(const __m128i lanes[4]) {
    const __m128i words = _mm_packs_epi16(_mm_packs_epi32(lanes[0], lanes[1]), _mm_packs_epi32(lanes[2], lanes[3]));
    return u32(_mm_movemask_epi8(words));
}

inline ImgDxtYcc ToYcc(u32 argb) {
    const u32 r = Red(argb), g = Green(argb), b = Blue(argb);
    return ImgDxtYcc{13992 * r + 47053 * g + 4748 * b, 32897 * b - 7540 * r - 25356 * g + 0x7fff80,
                     32897 * r - 29881 * g - 3015 * b + 0x7fff80};
}

// ToYcc of four pixels, one per 32-bit lane: the same sums modulo 2^32, with
// each weight above 32767 split into a 16-bit multiply-add part and a shift
// (47053 = 65536 - 18483, 32897 = 65536 - 32639).
inline void YccLanes(__m128i p, __m128i* y, __m128i* cb, __m128i* cr) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(p, zero), hi = _mm_unpackhi_epi8(p, zero);
    auto weigh = [&](__m128i w) {
        const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, w));
        const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, w));
        return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    const __m128i bias = _mm_set1_epi32(0x7fff80);
    *y = _mm_add_epi32(weigh(_mm_setr_epi16(4748, -18483, 13992, 0, 4748, -18483, 13992, 0)),
                       _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xff00)), 8));
    *cb = _mm_add_epi32(_mm_add_epi32(weigh(_mm_setr_epi16(-32639, -25356, -7540, 0, -32639, -25356, -7540, 0)),
                                      _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xff)), 16)),
                        bias);
    *cr = _mm_add_epi32(_mm_add_epi32(weigh(_mm_setr_epi16(-3015, -29881, -32639, 0, -3015, -29881, -32639, 0)),
                                      _mm_and_si128(p, _mm_set1_epi32(0xff0000))),
                        bias);
}

inline u32 YccToRgb(const ImgDxtYcc& ycc) {
    const i64 y = ycc.y, cb = ycc.cb, cr = ycc.cr;
    i64 r = ((y - 13209184) * 65536 + cr * 103197) >> 32;
    i64 g = ((y + 5498944) * 65536 - cb * 12272 - cr * 30688) >> 32;
    i64 b = ((y - 15566416) * 65536 + cb * 121613) >> 32;
    auto clamp = [](i64 v) { return u32(v < 0 ? 0 : v > 255 ? 255 : v); };
    return Argb(0, clamp(r), clamp(g), clamp(b));
}

// Channels in 16-bit lanes; a third is (x x 43691) >> 17, exact for x
// below 2^15.
inline void Palette(u32 palette[4], u32 c0, u32 c1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(i32(Widen565(c0))), zero);
    const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(i32(Widen565(c1))), zero);
    const __m128i one = _mm_set1_epi16(1);
    __m128i between;  // colours 2 and 3
    if (c0 > c1) {
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(a, b), one);
        const __m128i third = _mm_set1_epi16(i16(43691));
        const __m128i two = _mm_mulhi_epu16(_mm_add_epi16(sum, a), third);
        const __m128i three = _mm_mulhi_epu16(_mm_add_epi16(sum, b), third);
        between = _mm_srli_epi16(_mm_unpacklo_epi64(two, three), 1);
    } else {
        between = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, b), one), 1);  // colour 3 stays 0
    }
    between = _mm_and_si128(between, _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(palette), _mm_packus_epi16(_mm_unpacklo_epi64(a, b), between));
}

// The palette in luma/chroma, each value in all four lanes.
template <u32 COLORS>
struct PaletteLanes {
    __m128i y[COLORS], cb[COLORS], cr[COLORS];

    explicit PaletteLanes(const u32 palette[4]) {
        __m128i py, pcb, pcr;
        YccLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(palette)), &py, &pcb, &pcr);
        y[0] = _mm_shuffle_epi32(py, 0x00);
        cb[0] = _mm_shuffle_epi32(pcb, 0x00);
        cr[0] = _mm_shuffle_epi32(pcr, 0x00);
        y[1] = _mm_shuffle_epi32(py, 0x55);
        cb[1] = _mm_shuffle_epi32(pcb, 0x55);
        cr[1] = _mm_shuffle_epi32(pcr, 0x55);
        y[2] = _mm_shuffle_epi32(py, 0xaa);
        cb[2] = _mm_shuffle_epi32(pcb, 0xaa);
        cr[2] = _mm_shuffle_epi32(pcr, 0xaa);
        if (COLORS == 4) {
            y[COLORS - 1] = _mm_shuffle_epi32(py, 0xff);
            cb[COLORS - 1] = _mm_shuffle_epi32(pcb, 0xff);
            cr[COLORS - 1] = _mm_shuffle_epi32(pcr, 0xff);
        }
    }

    static __m128i AbsDiff(__m128i a, __m128i b) {
        const __m128i d = _mm_sub_epi32(a, b);
        const __m128i sign = _mm_srai_epi32(d, 31);
        return _mm_sub_epi32(_mm_xor_si128(d, sign), sign);
    }

    // The nearest palette colour of four pixels (the lower index on a tie)
    // and its distance 2 |dY| + |dCb| + |dCr|.
    void Nearest(__m128i py, __m128i pcb, __m128i pcr, __m128i* best, __m128i* index) const {
        auto distance = [&](u32 k) {
            const __m128i dy = AbsDiff(py, y[k]);
            return _mm_add_epi32(_mm_add_epi32(dy, dy), _mm_add_epi32(AbsDiff(pcb, cb[k]), AbsDiff(pcr, cr[k])));
        };
        __m128i b = distance(0);
        __m128i i = _mm_setzero_si128();
        for (u32 k = 1; k < COLORS; ++k) {
            const __m128i d = distance(k);
            const __m128i nearer = _mm_cmpgt_epi32(b, d);
            b = _mm_or_si128(_mm_and_si128(nearer, d), _mm_andnot_si128(nearer, b));
            i = _mm_or_si128(_mm_and_si128(nearer, _mm_set1_epi32(i32(k))), _mm_andnot_si128(nearer, i));
        }
        *best = b;
        *index = i;
    }
};

// The channel sums over the pixels taking part, wanted only once the search
// goes on past its first pair.
void ChannelSums(Search& s) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sumBlue = zero, sumGreen = zero, sumRed = zero;
    for (u32 j = 0; j < 4; ++j) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.pixels + 4 * j));
        const u32 bits = s.mask >> (4 * j);
        const __m128i part = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(i32(bits)), _mm_setr_epi32(1, 2, 4, 8)),
                                             _mm_setr_epi32(1, 2, 4, 8));
        const __m128i q = _mm_and_si128(p, part);
        sumBlue = _mm_add_epi64(sumBlue, _mm_sad_epu8(_mm_and_si128(q, _mm_set1_epi32(0xff)), zero));
        sumGreen = _mm_add_epi64(sumGreen, _mm_sad_epu8(_mm_and_si128(q, _mm_set1_epi32(0xff00)), zero));
        sumRed = _mm_add_epi64(sumRed, _mm_sad_epu8(_mm_and_si128(q, _mm_set1_epi32(0xff0000)), zero));
    }
    auto total = [](__m128i v) { return int(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8))); };
    s.sumBlue = total(sumBlue);
    s.sumGreen = total(sumGreen);
    s.sumRed = total(sumRed);
    s.summed = true;
}

// Per-channel residuals (blue, green, red): the block's channel sums over
// the pixels taking part less each palette colour's channel times the number
// of pixels that took it.
inline void Residuals(Search& s, const u32 palette[4], const int count[4], int residual[3]) {
    if (!s.summed)
        ChannelSums(s);
    int rb = s.sumBlue, rg = s.sumGreen, rr = s.sumRed;
    for (u32 k = 0; k < 4; ++k) {
        rb -= count[k] * int(Blue(palette[k]));
        rg -= count[k] * int(Green(palette[k]));
        rr -= count[k] * int(Red(palette[k]));
    }
    residual[0] = rb;
    residual[1] = rg;
    residual[2] = rr;
}

// Indices, error and pixels per palette colour of one pair, pixel by pixel, four
// pixels per step in 32-bit lanes (the same integer sums as one at a time).
template <u32 COLORS>
u32 EvaluatePixels(const Search& s, const u32 palette[4], u32* indices, int count[4]) {
    const PaletteLanes<COLORS> lanes(palette);
    // Bits 0..3 spread to bits 0, 2, 4, 6.
    static const u8 s_spread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                    0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
    __m128i errorSum = _mm_setzero_si128();
    __m128i taken[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    u32 bits = 0;
    for (u32 j = 0; j < 16; j += 4) {
        const __m128i part = _mm_load_si128(reinterpret_cast<const __m128i*>(s.takesPart + j));
        __m128i best, index;
        lanes.Nearest(_mm_load_si128(reinterpret_cast<const __m128i*>(s.y + j)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(s.cb + j)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(s.cr + j)), &best, &index);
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
    for (u32 k = 0; k < 3; ++k)
        count[k] = int(total(taken[k]));
    count[3] = int(s.count) - count[0] - count[1] - count[2];
    *indices = bits;
    return total(errorSum);
}

// The same from the block's different colours: one step per four of them,
// each colour's distance counted once per pixel of that colour.
template <u32 COLORS>
u32 EvaluateColors(const Search& s, const u32 palette[4], u32* indices, int count[4]) {
    const PaletteLanes<COLORS> lanes(palette);
    alignas(16) u32 distance[8], nearest[8];
    for (u32 g = 0; g < s.groups; ++g) {
        __m128i best, index;
        lanes.Nearest(_mm_load_si128(reinterpret_cast<const __m128i*>(s.colorY + 4 * g)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(s.colorCb + 4 * g)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(s.colorCr + 4 * g)), &best, &index);
        _mm_store_si128(reinterpret_cast<__m128i*>(distance + 4 * g), best);
        _mm_store_si128(reinterpret_cast<__m128i*>(nearest + 4 * g), index);
    }
    u32 error = 0, bits = s.leftOut;
    count[0] = count[1] = count[2] = count[3] = 0;
    for (u32 e = 0; e < 4 * s.groups; ++e) {
        error += s.weight[e] * distance[e];
        bits |= nearest[e] * s.spread[e];
        count[nearest[e]] += int(s.weight[e]);
    }
    *indices = bits;
    return error;
}

u32 Evaluate(const Search& s, u32 c0, u32 c1, u32* indices, int count[4]) {
    ASSERTMSG((c0 > c1) == !s.transparent, "(endpoint[0] > endpoint[1]) == (!transparent)");
    u32 palette[4];
    Palette(palette, c0, c1);
    if (s.colors)
        return s.transparent ? EvaluateColors<3>(s, palette, indices, count)
                             : EvaluateColors<4>(s, palette, indices, count);
    return s.transparent ? EvaluatePixels<3>(s, palette, indices, count)
                         : EvaluatePixels<4>(s, palette, indices, count);
}

// Fills in the per-pixel lanes of the search (luma/chroma and taking part),
// which blocks of few colours need only for the double-precision line fit.
void PixelLanes(Search& s) {
    for (u32 j = 0; j < 4; ++j) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.pixels + 4 * j));
        __m128i y, cb, cr;
        YccLanes(p, &y, &cb, &cr);
        _mm_store_si128(reinterpret_cast<__m128i*>(s.y + 4 * j), y);
        _mm_store_si128(reinterpret_cast<__m128i*>(s.cb + 4 * j), cb);
        _mm_store_si128(reinterpret_cast<__m128i*>(s.cr + 4 * j), cr);
        const u32 bits = s.mask >> (4 * j);
        const __m128i part = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(i32(bits)), _mm_setr_epi32(1, 2, 4, 8)),
                                             _mm_setr_epi32(1, 2, 4, 8));
        _mm_store_si128(reinterpret_cast<__m128i*>(s.takesPart + 4 * j), part);
        _mm_store_si128(reinterpret_cast<__m128i*>(s.part + 4 * j), _mm_srli_epi32(part, 31));
    }
    s.pixelLanes = true;
}

// A least-squares line of a channel against the axis channel, from its sums
// over the n pixels taking part (cross: sum of (axis - axis mean) x channel;
// square: sum of (axis - axis mean) squared), valued at the two axis ends and
// clamped to the unsigned 32-bit range.
// With inverse non-zero, n is a power of two and inverse is 1 / n: the
// divisions by n are then the same multiplications by inverse (both exact).
inline void LineEnds(double axisSum, double channelSum, double n, double inverse, double cross, double square,
                     u32 axisMin, u32 axisMax, u32* lo, u32* hi) {
    double slope = 0, intercept;
    if (square >= 1.0)
        slope = cross / square;
    if (square < 1.0 || slope > 100.0 || slope < -100.0) {
        slope = 0;
        intercept = inverse != 0.0 ? channelSum * inverse : channelSum / n;
    } else {
        intercept = inverse != 0.0 ? (channelSum - axisSum * slope) * inverse : (channelSum - axisSum * slope) / n;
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

// The line of `channel` against `axis` with its sums in double precision,
// pixel by pixel in order.
void FitLine(const Search& s, const i32 axis[16], const i32 channel[16], u32 axisMin, u32 axisMax, u32* lo,
             u32* hi) {
    double axisSum = 0, channelSum = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (s.mask & (1u << i)) {
            axisSum += u32(axis[i]);
            channelSum += u32(channel[i]);
        }
    }
    const double n = double(s.count);
    const double axisMean = axisSum / n;
    double cross = 0, square = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (s.mask & (1u << i)) {
            const double d = double(u32(axis[i])) - axisMean;
            cross += d * u32(channel[i]);
            square += d * d;
        }
    }
    LineEnds(axisSum, channelSum, n, 0.0, cross, square, axisMin, axisMax, lo, hi);
}

// The two lines of FitLine at once with their sums in integers. When the
// pixel count n is a power of two, the axis mean is exact in double and so
// is every deviation d = (n x axis - axis sum) / n; the products d x channel
// and d x d and every partial sum of them are multiples of 1 / n and
// 1 / n^2 whose numerators stay below the sums of their magnitudes. With
// those below 2^53 nothing in the double loops rounds, and these integers,
// scaled, are exactly what they would compute. Returns false (and leaves the
// lines to FitLine) otherwise. Entries are pixels or colours, each counted
// weight times.
bool FitLinesExact(const i32* axis, const i32* first, const i32* second, const u32* weight, u32 entries, u32 n,
                   u32 axisMin, u32 axisMax, u32 lo[2], u32 hi[2]) {
    if (n & (n - 1))
        return false;
    // One pass for the plain sums and the sums of products (each value below
    // 2^24, each product below 2^48, n at most 16: all below 2^60).
    i64 axisSum = 0, channelSum[2] = {0, 0}, axisSquare = 0, axisTimes[2] = {0, 0};
    for (u32 e = 0; e < entries; ++e) {
        const i64 w = weight[e], a = axis[e];
        axisSum += w * a;
        channelSum[0] += w * first[e];
        channelSum[1] += w * second[e];
        axisSquare += w * a * a;
        axisTimes[0] += w * a * first[e];
        axisTimes[1] += w * a * second[e];
    }
    i64 cross[2] = {0, 0};
    u64 square = 0;
    // Every |n x axis - axis sum| is at most n x (axis range) and every
    // channel below 2^24: when the bounds that follow stay below 2^53 the
    // magnitudes need not be summed, and with d = n x axis - axis sum the
    // sums of w d x channel and w d^2 follow from the sums above.
    constexpr u64 EXACT = u64(1) << 53;
    const u64 range = axisMax - axisMin;
    if (u64(n) * n * range * (u64(1) << 24) < EXACT && u64(n) * n * n * range * range < EXACT) {
        const i64 count = n;
        cross[0] = count * axisTimes[0] - axisSum * channelSum[0];
        cross[1] = count * axisTimes[1] - axisSum * channelSum[1];
        square = u64(count * count * axisSquare - count * axisSum * axisSum);
    } else {
        u64 magnitude[2] = {0, 0};
        for (u32 e = 0; e < entries; ++e) {
            const i64 w = weight[e];
            const i64 d = i64(n) * axis[e] - axisSum;
            const i64 a = d < 0 ? -d : d;
            cross[0] += w * d * first[e];
            cross[1] += w * d * second[e];
            magnitude[0] += u64(w * a * first[e]);
            magnitude[1] += u64(w * a * second[e]);
            square += u64(w * d * d);
        }
        if (magnitude[0] >= EXACT || magnitude[1] >= EXACT || square >= EXACT)
            return false;
    }
    // 1 / n for n = 1, 2, 4, 8, 16 (exact).
    static const double s_inverse[17] = {0, 1, 0.5, 0, 0.25, 0, 0, 0, 0.125, 0, 0, 0, 0, 0, 0, 0, 0.0625};
    const double count = double(n), inverse = s_inverse[n];
    const double squareSum = double(square) * (inverse * inverse);
    LineEnds(double(axisSum), double(channelSum[0]), count, inverse, double(cross[0]) * inverse, squareSum, axisMin,
             axisMax, &lo[0], &hi[0]);
    LineEnds(double(axisSum), double(channelSum[1]), count, inverse, double(cross[1]) * inverse, squareSum, axisMin,
             axisMax, &lo[1], &hi[1]);
    return true;
}

// The starting pair of the search, ordered for the block's mode.
void InitialEndpoints(Search& s, u32* c0, u32* c1) {
    const i32* const pixelValues[3] = {s.y, s.cb, s.cr};
    const i32* const colorValues[3] = {s.colorY, s.colorCb, s.colorCr};
    const i32* const* values = s.colors ? colorValues : pixelValues;
    const u32* const weight = s.colors ? s.weight : s.part;
    const u32 entries = s.colors ? 4 * s.groups : 16;
    // Lanes of pixels left out hold the first taking part pixel's values and
    // unused colour lanes the first colour's, so they change no extreme.
    u32 minimum[3], maximum[3];
    const u32 first = u32(__builtin_ctz(s.mask));
    for (u32 c = 0; c < 3; ++c) {
        const __m128i* v = reinterpret_cast<const __m128i*>(values[c]);
        __m128i lo = v[0], hi = v[0];
        if (s.colors && s.groups == 2) {
            lo = MinLanes(lo, v[1]);
            hi = MaxLanes(hi, v[1]);
        }
        if (!s.colors) {
            const __m128i fill = _mm_set1_epi32(pixelValues[c][first]);
            for (u32 j = 0; j < 4; ++j) {
                const __m128i part = _mm_load_si128(reinterpret_cast<const __m128i*>(s.takesPart + 4 * j));
                const __m128i x = _mm_or_si128(_mm_and_si128(part, v[j]), _mm_andnot_si128(part, fill));
                lo = j ? MinLanes(lo, x) : x;
                hi = j ? MaxLanes(hi, x) : x;
            }
        }
        lo = MinLanes(lo, _mm_shuffle_epi32(lo, 0x4e));
        lo = MinLanes(lo, _mm_shuffle_epi32(lo, 0xb1));
        hi = MaxLanes(hi, _mm_shuffle_epi32(hi, 0x4e));
        hi = MaxLanes(hi, _mm_shuffle_epi32(hi, 0xb1));
        minimum[c] = u32(_mm_cvtsi128_si32(lo));
        maximum[c] = u32(_mm_cvtsi128_si32(hi));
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

    const u32 other[2] = {axis == 0 ? 1u : 0u, axis == 2 ? 1u : 2u};
    u32 lo[3], hi[3];
    lo[axis] = minimum[axis];
    hi[axis] = maximum[axis];
    u32 fitLo[2], fitHi[2];
    if (FitLinesExact(values[axis], values[other[0]], values[other[1]], weight, entries, s.count, minimum[axis],
                      maximum[axis], fitLo, fitHi)) {
        for (u32 k = 0; k < 2; ++k) {
            lo[other[k]] = fitLo[k];
            hi[other[k]] = fitHi[k];
        }
    } else {
        if (!s.pixelLanes)
            PixelLanes(s);
        for (u32 k = 0; k < 2; ++k)
            FitLine(s, pixelValues[axis], pixelValues[other[k]], minimum[axis], maximum[axis], &lo[other[k]],
                    &hi[other[k]]);
    }

    const u32 low = YccToRgb(ImgDxtYcc{lo[0], lo[1], lo[2]});
    const u32 high = YccToRgb(ImgDxtYcc{hi[0], hi[1], hi[2]});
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
void StepEndpoint(u32 pair[2], u32 move, const int residual[3]) {
    static const u32 units[3] = {1, 32, 2048};
    static const u32 fields[3] = {0x001f, 0x07e0, 0xf800};
    const u32 channel = move / 2;
    u32& c = pair[move % 2];
    const u32 field = residual[channel] > 0 ? (c + units[channel]) & fields[channel]
                                            : (c - units[channel]) & fields[channel];
    c = (c & ~fields[channel]) | field;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Colour blocks

ImgDxtYcc ImgDxtRgbToYcc(u32 argb) { return ToYcc(argb); }

u32 ImgDxtYccToRgb(const ImgDxtYcc& ycc) { return YccToRgb(ycc); }

void ImgDxtColorPalette(u32 palette[4], u32 c0, u32 c1) { Palette(palette, c0, c1); }

namespace {

// Blocks of one colour are common in artwork and repeat; their encoding
// depends only on the colour and the alpha threshold, so each thread keeps
// the last few it found (a small direct-mapped memo, keyed by both).
struct SolidMemo {
    static constexpr u32 SIZE = 64;
    u32  pixel[SIZE];
    u32  threshold[SIZE];
    u32  out[SIZE][2];
    bool used[SIZE] = {};
};
thread_local SolidMemo t_solidMemo;

bool IsSolid(const u32 pixels[16]) {
    const __m128i first = _mm_set1_epi32(i32(pixels[0]));
    const __m128i* p = reinterpret_cast<const __m128i*>(pixels);
    const __m128i differ = _mm_or_si128(_mm_or_si128(_mm_xor_si128(_mm_loadu_si128(p), first),
                                                     _mm_xor_si128(_mm_loadu_si128(p + 1), first)),
                                        _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(p + 2), first),
                                                     _mm_xor_si128(_mm_loadu_si128(p + 3), first)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xffff;
}

u32 SolidSlot(u32 pixel, u32 threshold) {
    return ((pixel ^ (threshold << 7)) * 2654435761u) >> 26;
}

// Other blocks repeat in artwork too (the edge between two areas, a line
// crossing a flat area, from block to block and row to row); each thread
// keeps the last ones it searched the same way, keyed by all sixteen pixels
// and the threshold. A slot is in use when its threshold word is non-zero.
struct BlockMemo {
    static constexpr u32 SIZE = 256;
    __m128i pixels[SIZE][4];
    u32 thresholdPlusOne[SIZE];
    u32 out[SIZE][2];
};
thread_local BlockMemo t_blockMemo;  // zero-initialised: every slot unused

u32 BlockSlot(const __m128i p[4], u32 threshold) {
    __m128i v = _mm_xor_si128(_mm_add_epi32(p[0], _mm_slli_epi32(p[1], 5)),
                              _mm_add_epi32(_mm_srli_epi32(p[2], 3), _mm_slli_epi32(p[3], 11)));
    v = _mm_xor_si128(v, _mm_shuffle_epi32(v, 0x4e));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
    return ((u32(_mm_cvtsi128_si32(v)) ^ threshold) * 2654435761u) >> 24;
}

}  // namespace

static void EncodeColorBlockSearch(u32 out[2], const u32 pixels[16], u32 threshold);

void ImgDxtEncodeColorBlock(u32 out[2], const u32 pixels[16], u32 threshold) {
    if (!IsSolid(pixels)) {
        BlockMemo& memo = t_blockMemo;
        const __m128i* in = reinterpret_cast<const __m128i*>(pixels);
        const __m128i p[4] = {_mm_loadu_si128(in), _mm_loadu_si128(in + 1), _mm_loadu_si128(in + 2),
                              _mm_loadu_si128(in + 3)};
        const u32 slot = BlockSlot(p, threshold);
        if (memo.thresholdPlusOne[slot] == threshold + 1) {
            const __m128i* key = memo.pixels[slot];
            const __m128i same =
                _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(key[0], p[0]), _mm_cmpeq_epi32(key[1], p[1])),
                              _mm_and_si128(_mm_cmpeq_epi32(key[2], p[2]), _mm_cmpeq_epi32(key[3], p[3])));
            if (_mm_movemask_epi8(same) == 0xffff) {
                out[0] = memo.out[slot][0];
                out[1] = memo.out[slot][1];
                return;
            }
        }
        EncodeColorBlockSearch(out, pixels, threshold);
        for (u32 j = 0; j < 4; ++j)
            memo.pixels[slot][j] = p[j];
        memo.thresholdPlusOne[slot] = threshold + 1;
        memo.out[slot][0] = out[0];
        memo.out[slot][1] = out[1];
        return;
    }
    SolidMemo& memo = t_solidMemo;
    const u32 slot = SolidSlot(pixels[0], threshold);
    if (memo.used[slot] && memo.pixel[slot] == pixels[0] && memo.threshold[slot] == threshold) {
        out[0] = memo.out[slot][0];
        out[1] = memo.out[slot][1];
        return;
    }
    EncodeColorBlockSearch(out, pixels, threshold);
    memo.used[slot] = true;
    memo.pixel[slot] = pixels[0];
    memo.threshold[slot] = threshold;
    memo.out[slot][0] = out[0];
    memo.out[slot][1] = out[1];
}

// The search for a block's end points and indices.
static void EncodeColorBlockSearch(u32 out[2], const u32 pixels[16], u32 threshold) {
    Search s;
    s.pixels = pixels;
    s.pixelLanes = false;
    s.summed = false;
    // Four pixels per SSE2 step: whether they take part, and their colours.
    const __m128i limit = _mm_set1_epi32(i32(threshold > 256 ? 256 : threshold) - 1);
    __m128i rgb[4], part[4];
    for (u32 j = 0; j < 4; ++j) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * j));
        const __m128i blue = _mm_and_si128(p, _mm_set1_epi32(0xff));
        const __m128i green = _mm_and_si128(p, _mm_set1_epi32(0xff00));
        const __m128i red = _mm_and_si128(p, _mm_set1_epi32(0xff0000));
        part[j] = _mm_cmpgt_epi32(_mm_srli_epi32(p, 24), limit);
        rgb[j] = _mm_or_si128(_mm_or_si128(blue, green), red);
    }
    s.mask = Lanes16(part);
    s.count = BitCount16(s.mask);
    if (!s.count) {
        // Fully transparent: a three-colour pair and every index 3.
        const u32 v = Narrow565(pixels[0]);
        out[0] = v ? (v - 1) | (v << 16) : 1u << 16;
        out[1] = 0xffffffffu;
        return;
    }
    s.transparent = s.count < 16;
    s.leftOut = 3 * SpreadBits(~s.mask & 0xffffu);

    // The different colours of the pixels taking part, if at most eight, in
    // the order they first appear.
    // Unused colour lanes repeat the first colour with no pixels.
    s.colors = 0;
    const __m128i firstColour = _mm_set1_epi32(i32(pixels[__builtin_ctz(s.mask)] & 0x00ffffffu));
    for (u32 j = 0; j < 8; j += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.colorRgb + j), firstColour);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.weight + j), _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.spread + j), _mm_setzero_si128());
    }
    for (u32 remaining = s.mask; remaining;) {
        if (s.colors == 8) {
            s.colors = 0;
            break;
        }
        const u32 i = u32(__builtin_ctz(remaining));
        const __m128i colour = _mm_set1_epi32(i32(pixels[i] & 0x00ffffffu));
        const __m128i same[4] = {_mm_cmpeq_epi32(rgb[0], colour), _mm_cmpeq_epi32(rgb[1], colour),
                                 _mm_cmpeq_epi32(rgb[2], colour), _mm_cmpeq_epi32(rgb[3], colour)};
        const u32 pixelsOfColour = Lanes16(same) & remaining;
        const u32 k = s.colors++;
        s.colorRgb[k] = pixels[i] & 0x00ffffffu;
        s.weight[k] = BitCount16(pixelsOfColour);
        s.spread[k] = SpreadBits(pixelsOfColour);
        remaining &= ~pixelsOfColour;
    }
    if (s.colors) {
        s.groups = s.colors > 4 ? 2 : 1;
        for (u32 g = 0; g < s.groups; ++g) {
            const u32* rgb = s.colorRgb + 4 * g;
            __m128i y, cb, cr;
            YccLanes(_mm_setr_epi32(i32(rgb[0]), i32(rgb[1]), i32(rgb[2]), i32(rgb[3])), &y, &cb, &cr);
            _mm_store_si128(reinterpret_cast<__m128i*>(s.colorY + 4 * g), y);
            _mm_store_si128(reinterpret_cast<__m128i*>(s.colorCb + 4 * g), cb);
            _mm_store_si128(reinterpret_cast<__m128i*>(s.colorCr + 4 * g), cr);
        }
    } else {
        PixelLanes(s);
    }

    u32 candidate[2];
    InitialEndpoints(s, &candidate[0], &candidate[1]);

    u32 best[2] = {candidate[0], candidate[1]};
    u32 bestIndices = 0;
    u32 bestError = 0xffffffffu;
    int bestResidual[3] = {0, 0, 0};
    const u32 goodEnough = s.count << ERROR_PER_PIXEL_SHIFT;
    u32 move = 0;
    // The last eight pairs measured, kept in two registers (filled with the
    // first pair at first): a pair's error never changes and the best error
    // only falls, so measuring one again cannot make it the best.
    __m128i measured[2];
    u32 measuredCount = 0;
    for (;;) {
        const u32 pair = candidate[0] | (candidate[1] << 16);
        const bool again =
            measuredCount && _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(measured[0], _mm_set1_epi32(i32(pair))),
                                                            _mm_cmpeq_epi32(measured[1], _mm_set1_epi32(i32(pair))))) != 0;
        // A four-colour block needs two different end points: a step that makes
        // them equal gives a pair no order can express, so it is passed over.
        if (!again && (s.transparent || candidate[0] != candidate[1])) {
            u32 indices;
            int count[4];
            const u32 error = Evaluate(s, candidate[0], candidate[1], &indices, count);
            if (error < bestError) {
                best[0] = candidate[0];
                best[1] = candidate[1];
                bestIndices = indices;
                bestError = error;
                if (error < goodEnough)
                    break;
                // The residuals only steer the next steps.
                u32 palette[4];
                Palette(palette, candidate[0], candidate[1]);
                Residuals(s, palette, count, bestResidual);
                if (move)
                    --move;  // try the step that helped once more
            }
            // In at the low lane, the oldest out at the high one.
            if (!measuredCount++) {
                measured[0] = measured[1] = _mm_set1_epi32(i32(pair));
            } else {
                measured[1] = _mm_or_si128(_mm_slli_si128(measured[1], 4), _mm_srli_si128(measured[0], 12));
                measured[0] = _mm_or_si128(_mm_slli_si128(measured[0], 4), _mm_cvtsi32_si128(i32(pair)));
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

// ---------------------------------------------------------------------------
// [SECTION] Alpha blocks

void ImgDxtEncodeAlphaExplicit(u32 out[2], const u32 pixels[16]) {
    out[0] = out[1] = 0;
    for (u32 i = 0; i < 16; ++i) {
        const u32 nibble = (Alpha(pixels[i]) * 15 + 128) / 255;
        out[i / 8] |= nibble << (4 * (i % 8));
    }
}

void ImgDxtDecodeAlphaExplicit(u32 pixels[16], const void* block) {
    const u32 w[2] = {ReadWord(block, 0), ReadWord(block, 1)};
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = (pixels[i] & 0x00ffffffu) | g_alphaExpandTable[(w[i / 8] >> (4 * (i % 8))) & 15];
}

void ImgDxtEncodeAlphaInterp(u32 out[2], const u32 pixels[16]) {
    u32 fullMin = 255, fullMax = 0, innerMin = 255, innerMax = 0;
    for (u32 i = 0; i < 16; ++i) {
        const u32 a = Alpha(pixels[i]);
        if (a < fullMin)
            fullMin = a;
        if (a > fullMax)
            fullMax = a;
        if (a != 0 && a < innerMin)
            innerMin = a;
        if (a != 255 && a > innerMax)
            innerMax = a;
    }
    u32 a0, a1;
    u64 bits = 0;
    if (innerMax > innerMin && 5 * (fullMax - fullMin) <= 7 * (innerMax - innerMin)) {
        // Eight values between the extremes.
        a0 = fullMax;
        a1 = fullMin;
        const u32 r = a0 - a1;
        for (u32 i = 0; i < 16; ++i) {
            const u32 index = ((Alpha(pixels[i]) + r / 14 - a1) * 7) / r;
            ASSERTMSG(index < arrsize(s_remap8), "index < arrsize(remapTable)");
            bits |= u64(s_remap8[index]) << (3 * i);
        }
    } else {
        // Six values between the inner extremes, plus exact 0 and 255.
        a0 = innerMin < 254 ? innerMin : 254;
        a1 = innerMax > a0 + 1 ? innerMax : a0 + 1;
        const u32 r = a1 - a0;
        for (u32 i = 0; i < 16; ++i) {
            const u32 a = Alpha(pixels[i]);
            u32 index;
            if (a == 0) {
                index = 6;
            } else if (a == 255) {
                index = 7;
            } else {
                index = ((a + r / 10 - a0) * 5) / r;
                ASSERTMSG(index <= 5, "index <= 5");
            }
            bits |= u64(s_remap6[index]) << (3 * i);
        }
    }
    out[0] = a0 | (a1 << 8) | u32(bits << 16);
    out[1] = u32(bits >> 16);
}

u32 ImgDxtAlphaInterpValue(u32 a0, u32 a1, u32 code) {
    if (code == 0)
        return a0;
    if (code == 1)
        return a1;
    if (a0 > a1)
        return ((8 - code) * a0 + (code - 1) * a1 + 3) / 7;
    if (code == 6)
        return 0;
    if (code == 7)
        return 255;
    return ((6 - code) * a0 + (code - 1) * a1 + 2) / 5;
}

void ImgDxtDecodeAlphaInterp(u32 pixels[16], const void* block) {
    const byte* b = static_cast<const byte*>(block);
    u32 values[8];
    AlphaInterpPalette(values, b[0], b[1]);
    const u64 bits = AlphaInterpCodes(block);
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = (pixels[i] & 0x00ffffffu) | values[u32(bits >> (3 * i)) & 7];
}

// ---------------------------------------------------------------------------
// [SECTION] Whole blocks

void ImgDxtEncodeColor(u32* out, u32* wordCount, u32 pixels[16], u32 alphaEnc, u32 colorMode) {
    *wordCount = 0;
    if (colorMode == IMG_DXT_COLOR_SCALED) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 p = pixels[i];
            u32 m = Red(p) > Green(p) ? Red(p) : Green(p);
            if (Blue(p) > m)
                m = Blue(p);
            pixels[i] = (p & 0x00ffffffu) | (m << 24);
        }
    }
    switch (alphaEnc) {
        case IMG_DXT_ALPHA_1BIT: break;
        case IMG_DXT_ALPHA_EXPLICIT:
            ImgDxtEncodeAlphaExplicit(out, pixels);
            *wordCount = 2;
            break;
        case IMG_DXT_ALPHA_INTERP:
            ImgDxtEncodeAlphaInterp(out, pixels);
            *wordCount = 2;
            break;
        NO_DEFAULT_CASE(alphaEnc);
    }
    if (colorMode == IMG_DXT_COLOR_NONE)
        return;

    if ((colorMode == IMG_DXT_COLOR_PREMULT || colorMode == IMG_DXT_COLOR_SCALED) && *wordCount) {
        // Prepare the colour with the alpha the decoder will see.
        if (alphaEnc == IMG_DXT_ALPHA_EXPLICIT)
            ImgDxtDecodeAlphaExplicit(pixels, out);
        else
            ImgDxtDecodeAlphaInterp(pixels, out);
    }
    if (colorMode == IMG_DXT_COLOR_PREMULT) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 p = pixels[i];
            const u32 a = Alpha(p);
            pixels[i] = Argb(a, (Red(p) * a + 128) / 255, (Green(p) * a + 128) / 255, (Blue(p) * a + 128) / 255);
        }
    } else if (colorMode == IMG_DXT_COLOR_SCALED) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 p = pixels[i];
            const u32 a = Alpha(p);
            if (!a) {
                pixels[i] = 0;
                continue;
            }
            auto scale = [a](u32 c) {
                const u32 v = (c * 255 + a / 2) / a;
                return v > 255 ? 255u : v;
            };
            pixels[i] = Argb(a, scale(Red(p)), scale(Green(p)), scale(Blue(p)));
        }
    }
    ImgDxtEncodeColorBlock(out + *wordCount, pixels, alphaEnc == IMG_DXT_ALPHA_1BIT ? 128 : 0);
    *wordCount += 2;
}

void ImgDxtDecodeBlock(u32 pixels[16], const void* block, u32 alphaEnc, u32 colorMode) {
    u32 palette[4] = {0, 0, 0, 0};
    u32 indices = 0;
    if (colorMode != IMG_DXT_COLOR_NONE) {
        const u32 first = alphaEnc == IMG_DXT_ALPHA_1BIT ? 0 : 2;
        const u32 w0 = ReadWord(block, first);
        indices = ReadWord(block, first + 1);
        const u32 c0 = w0 & 0xffff, c1 = w0 >> 16;
        ImgDxtColorPalette(palette, c0, c1);
        const bool threeColor = c0 <= c1;
        if (threeColor)
            palette[3] = palette[2];
        if (alphaEnc == IMG_DXT_ALPHA_1BIT) {
            for (u32 k = 0; k < 4; ++k)
                palette[k] |= 0xff000000u;
            if (threeColor)
                palette[3] &= 0x00ffffffu;
        }
    }
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = palette[(indices >> (2 * i)) & 3];

    switch (alphaEnc) {
        case IMG_DXT_ALPHA_1BIT: break;
        case IMG_DXT_ALPHA_EXPLICIT: ImgDxtDecodeAlphaExplicit(pixels, block); break;
        case IMG_DXT_ALPHA_INTERP: ImgDxtDecodeAlphaInterp(pixels, block); break;
        default:
            ErrorAssertFailed("No valid case for switch variable 'alphaEnc'", __FILE__, __LINE__);
            ImgDxtDecodeAlphaInterp(pixels, block);
            break;
    }

    if (colorMode == IMG_DXT_COLOR_PREMULT) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 p = pixels[i];
            const u32 a = Alpha(p);
            if (!a)
                continue;
            auto scale = [a](u32 c) {
                const u32 v = (c * 255 + a / 2) / a;
                return v > 255 ? 255u : v;
            };
            pixels[i] = Argb(a, scale(Red(p)), scale(Green(p)), scale(Blue(p)));
        }
    } else if (colorMode == IMG_DXT_COLOR_SCALED) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 p = pixels[i];
            const u32 a = Alpha(p);
            pixels[i] = Argb(255, (Red(p) * a + 128) / 255, (Green(p) * a + 128) / 255, (Blue(p) * a + 128) / 255);
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Solid blocks

void ImgDxtSolidColorBlock(u32 out[2], u32 argb, bool threeColorAllowed) {
    // Per channel (red, green, blue): the two 565 levels around the value and
    // the value's position between them in twelfths.
    const u32 value[3] = {Red(argb), Green(argb), Blue(argb)};
    const u32 bits[3] = {5, 6, 5};
    u32 levelA[3], levelB[3];
    bool aIsLow[3];
    u32 j = 0, k = 0;
    for (u32 c = 0; c < 3; ++c) {
        const u32 v = value[c];
        const u32 widen = bits[c] == 5 ? IMG_PREC_5TO8 : IMG_PREC_6TO8;
        const u32 top = (1u << bits[c]) - 1;
        const u32 low = bits[c] == 5 ? (v - (v >> 5)) >> 3 : (v - (v >> 6)) >> 2;
        const u32 high = low + 1;
        const u32 lowValue = g_imgPrecTable[widen + low];
        // Above the top level there is nothing to lie between: position 0.
        u32 p = 0;
        if (high <= top) {
            const u32 highValue = g_imgPrecTable[widen + high];
            p = (v - lowValue) * 12 / (highValue - lowValue);
        }
        if (p <= 1) {
            levelA[c] = levelB[c] = low;
        } else if (p <= 5) {
            levelA[c] = low;
            levelB[c] = high;
        } else if (p <= 9) {
            levelA[c] = high;
            levelB[c] = low;
        } else {
            levelA[c] = levelB[c] = high;
        }
        aIsLow[c] = levelA[c] == low;
        if (levelA[c] != levelB[c]) {
            ++j;
            k += aIsLow[c] ? p : 12 - p;
        }
    }
    if (j)
        k = (k + j / 2) / j;
    const bool threeColor = threeColorAllowed && (k == 5 || k == 6 || j == 0);
    u32 a = (levelA[0] << 11) | (levelA[1] << 5) | levelA[2];
    u32 b = (levelB[0] << 11) | (levelB[1] << 5) | levelB[2];
    if (!j && !threeColor) {
        if (b == 0xffff) {
            a -= 1;
            k = 12;
        } else {
            b += 1;
            k = 0;
        }
    }
    if (threeColor) {
        out[0] = a < b ? a | (b << 16) : b | (a << 16);
        out[1] = 0xaaaaaaaau;  // every index 2
        return;
    }
    const u32 l = a > b ? k : 12 - k;
    const u32 index = l <= 1 ? 0 : l <= 5 ? 2 : l < 10 ? 3 : 1;
    out[0] = a > b ? a | (b << 16) : b | (a << 16);
    out[1] = index * 0x55555555u;
}

void ImgDxtSolidAlphaBlock(u32 out[2], u32 alpha) {
    ASSERT(alpha <= 0xff);
    out[0] = alpha | (alpha << 8);
    out[1] = 0;
}
