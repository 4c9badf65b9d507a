// Blitters of the formats that are not block-compressed: plain copies (also
// of compressed data), "ARGB 8888" to and from every packed colour and
// luminance format, palette expansion and matching, the floating-point and
// 16-bit-channel formats and the signed "VU 88" format.
//
// A CBltLinear walks the region pixel by pixel: the source unpacker turns a
// source word into an "ARGB 8888" word and the destination packer turns that
// into the destination word. Channel widths change through the precision
// table; luminance from colour is (14443 R + 46649 G + 4701 B) >> 16.
#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgPal.h"

using namespace ImgPix;

namespace {

// ---------------------------------------------------------------------------
// Channel widths

template <u32 WIDTH>
inline u32 Widen(u32 v) {
    if constexpr (WIDTH == 0)
        return 255;  // a missing channel is full, a missing alpha opaque
    else if constexpr (WIDTH == 1)
        return v ? 255 : 0;
    else if constexpr (WIDTH == 2)
        return v * 0x55;
    else if constexpr (WIDTH == 4 || WIDTH == 5 || WIDTH == 6)
        return EQ_UP(8, WIDTH, v);  // the precision table's rule, in arithmetic the compiler vectorises
    else if constexpr (WIDTH == 8)
        return v;
    else if constexpr (WIDTH == 10)
        return (v * 255 + 511) / 1023;
    else if constexpr (WIDTH == 16)
        return (v * 255 + 32767) / 65535;
    else
        static_assert(WIDTH == 0, "no widening for this width");
}

template <u32 WIDTH>
inline u32 Narrow(u32 v) {
    if constexpr (WIDTH == 0)
        return 0;
    else if constexpr (WIDTH == 1)
        return v >> 7;
    else if constexpr (WIDTH == 4 || WIDTH == 5 || WIDTH == 6)
        return EQ_DN(WIDTH, 8, v);  // the precision table's rule (tested equal entry by entry)
    else if constexpr (WIDTH == 8)
        return v;
    else
        static_assert(WIDTH == 0, "no narrowing for this width");
}

template <u32 WIDTH>
inline u32 Field(u64 v, u32 shift) {
    if constexpr (WIDTH == 0)
        return 0;
    else
        return u32((v >> shift) & ((u64(1) << WIDTH) - 1));
}

// ---------------------------------------------------------------------------
// Pixel policies. An unpacker has Unpack(source word) -> ARGB 8888; a packer
// has Pack(ARGB 8888, inverse palette) -> destination word.

struct Null {
    static u32 Unpack(u64 v) { return u32(v); }
    static u32 Pack(u32 argb, const u8*) { return argb; }
};

// Moves channels between packed layouts. Widths in the order red, green,
// blue, alpha: first the destination's, then the source's. Fields lie blue
// lowest, then green, red, alpha.
template <u32 DR, u32 DG, u32 DB, u32 DA, u32 SR, u32 SG, u32 SB, u32 SA>
struct Repack {
    static u32 Convert(u64 v) {
        const u32 b = Widen<SB>(Field<SB>(v, 0));
        const u32 g = Widen<SG>(Field<SG>(v, SB));
        const u32 r = Widen<SR>(Field<SR>(v, SB + SG));
        const u32 a = Widen<SA>(Field<SA>(v, SB + SG + SR));
        return Narrow<DB>(b) | (Narrow<DG>(g) << DB) | (Narrow<DR>(r) << (DB + DG)) |
               (u64(Narrow<DA>(a)) << (DB + DG + DR));
    }
    static u32 Unpack(u64 v) { return Convert(v); }
    static u32 Pack(u32 argb, const u8*) { return Convert(argb); }
};

// Luminance (and alpha) to colour: the luminance in the low LW bits goes to
// red, green and blue; the alpha of AW bits at bit AP to alpha (255 without).
template <u32 DR, u32 DG, u32 DB, u32 DA, u32 LW, u32 AP, u32 AW>
struct FromLum {
    static_assert(DR == 8 && DG == 8 && DB == 8 && DA == 8, "luminance expands to ARGB 8888");
    static u32 Unpack(u64 v) {
        const u32 l = Widen<LW>(Field<LW>(v, 0));
        const u32 a = Widen<AW>(Field<AW>(v, AP));
        return Argb(a, l, l, l);
    }
};

// Colour to luminance of LW bits, alpha of AW bits above it.
template <u32 LW, u32 AW, u32 SR, u32 SG, u32 SB, u32 SA>
struct ToLum {
    static_assert(SR == 8 && SG == 8 && SB == 8 && SA == 8, "luminance from ARGB 8888");
    static u32 Pack(u32 argb, const u8*) {
        const u32 l = (14443 * R(argb) + 46649 * G(argb) + 4701 * B(argb)) >> 16;
        return Narrow<LW>(l) | (Narrow<AW>(A(argb)) << LW);
    }
};

// v x 255, clamped to 0..255 (NaN gives 0) and rounded down, to red, green
// and blue; alpha 255.
inline u32 FromScalar(float v) {
    const float scaled = v * 255.0f;
    u32 c;
    if (!(scaled > 0.0f))
        c = 0;
    else if (scaled >= 255.0f)
        c = 255;
    else
        c = u32(scaled);
    return Argb(255, c, c, c);
}

struct FromFloat32 {
    static u32 Unpack(u64 v) {
        const u32 bits = u32(v);
        float f;
        std::memcpy(&f, &bits, 4);
        return FromScalar(f);
    }
};

// Half precision: sign, 5-bit exponent, 10-bit mantissa.
inline float HalfToFloat(u32 h) {
    const u32 sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float f;
    if (exponent == 0)
        f = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        f = mantissa ? NAN : INFINITY;
    else
        f = std::ldexp(float(mantissa | 1024), int(exponent) - 25);
    return sign ? -f : f;
}

struct FromFloat16 {
    static u32 Unpack(u64 v) { return FromScalar(HalfToFloat(u32(v) & 0xffff)); }
};

// Half precision from single, rounded to nearest (ties to even); overflow
// gives infinity, NaN a quiet NaN.
inline u32 FloatToHalf(float f) {
    u32 x;
    std::memcpy(&x, &f, 4);
    const u32 sign = (x >> 16) & 0x8000u;
    x &= 0x7fffffffu;
    if (x >= 0x7f800000u)
        return sign | (x > 0x7f800000u ? 0x7e00u : 0x7c00u);
    if (x >= 0x477ff000u)  // 65520 and up round to infinity
        return sign | 0x7c00u;
    if (x < 0x38800000u)  // below 2^-14: a subnormal half (or zero)
        return sign | u32(std::nearbyint(std::fabs(f) * 16777216.0f));
    u32 h = (((x >> 23) - 112u) << 10) | ((x & 0x7fffffu) >> 13);
    const u32 rest = x & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u)))
        ++h;  // a carry into the exponent is the right result too
    return sign | h;
}

// The red channel as a value from 0 to 1 ("R" formats hold one value; their
// expansion to "ARGB 8888" writes it to red, green and blue).
struct ToFloat32 {
    static u32 Pack(u32 argb, const u8*) {
        const float f = float(R(argb)) / 255.0f;
        u32 bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    }
};

struct ToFloat16 {
    static u32 Pack(u32 argb, const u8*) { return FloatToHalf(float(R(argb)) / 255.0f); }
};

// Each 8-bit channel widened to 16 bits exactly (c x 257), blue lowest, then
// green, red, alpha.
struct ToArgb16 {
    static u64 Pack(u32 argb, const u8*) {
        return u64(B(argb)) * 257u | (u64(G(argb)) * 257u << 16) | (u64(R(argb)) * 257u << 32) |
               (u64(A(argb)) * 257u << 48);
    }
};

// The nearest palette entry through the inverse palette: opaque enough
// pixels by their 565 colour, the others to the most transparent entry.
struct ToPal {
    static u32 Pack(u32 argb, const u8* inverse) {
        return A(argb) >= 128 ? inverse[To565(argb)] : inverse[IMG_PAL_INVERSE_TRANSPARENT];
    }
};

// ---------------------------------------------------------------------------
// Blitters

// Copies rows of whole blocks. N marks the blending copies; it does not
// change the copy.
template <u32 BITS, u32 BW, u32 BH, u32 N>
class CBltNonConverting : public CBltInterface {
public:
    CBltNonConverting(EGrFormat dest, EGrFormat source, u32 flags = 0) : CBltInterface(dest, source, flags) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        const std::size_t rowBytes = std::size_t((dims.x + BW - 1) / BW) * BW * BH * BITS / 8;
        const u32 rows = (dims.y + BH - 1) / BH;
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        if (destPitch == rowBytes && sourcePitch == rowBytes) {
            std::memcpy(d, s, rowBytes * rows);
            return;
        }
        for (u32 y = 0; y < rows; ++y, d += destPitch, s += sourcePitch)
            std::memcpy(d, s, rowBytes);
    }
};

// Eight "ARGB 8888" pixels to "RGB 565" with SSE2: the same rounded
// narrowing as the precision table, EQ_DN, in 32-bit lanes.
inline __m128i Narrow565x4(__m128i px) {
    const __m128i mask = _mm_set1_epi32(0xff);
    const __m128i b = _mm_and_si128(px, mask);
    const __m128i g = _mm_and_si128(_mm_srli_epi32(px, 8), mask);
    const __m128i r = _mm_and_si128(_mm_srli_epi32(px, 16), mask);
    const __m128i b5 = _mm_srli_epi32(_mm_add_epi32(_mm_sub_epi32(b, _mm_srli_epi32(b, 5)), _mm_set1_epi32(4)), 3);
    const __m128i r5 = _mm_srli_epi32(_mm_add_epi32(_mm_sub_epi32(r, _mm_srli_epi32(r, 5)), _mm_set1_epi32(4)), 3);
    const __m128i g6 = _mm_srli_epi32(_mm_add_epi32(_mm_sub_epi32(g, _mm_srli_epi32(g, 6)), _mm_set1_epi32(2)), 2);
    const __m128i packed = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(r5, 11), _mm_slli_epi32(g6, 5)), b5);
    return _mm_sub_epi32(packed, _mm_set1_epi32(0x8000));  // for the signed pack below
}

inline void Pack565x8(byte* dest, const byte* source) {
    const __m128i lo = Narrow565x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
    const __m128i hi = Narrow565x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16)));
    const __m128i words = _mm_xor_si128(_mm_packs_epi32(lo, hi), _mm_set1_epi16(i16(0x8000)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), words);
}

template <typename DEST, typename SOURCE, u32 DB, u32 SB>
class CBltLinear : public CBltInterface {
public:
    CBltLinear(EGrFormat dest, EGrFormat source) : CBltInterface(dest, source, 0) {}
    void Blt(void* dest, const u32*, const u8* inverse, u32 destPitch, const void* source, const u32*,
             u32 sourcePitch, Coord2u dims) const override {
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < dims.y; ++y, d += destPitch, s += sourcePitch) {
            byte* dp = d;
            const byte* sp = s;
            u32 x = 0;
            if constexpr (std::is_same_v<DEST, Repack<5, 6, 5, 0, 8, 8, 8, 8>> && SB == 4) {
                for (; x + 8 <= dims.x; x += 8, dp += 16, sp += 32)
                    Pack565x8(dp, sp);
            }
            for (; x < dims.x; ++x, dp += DB, sp += SB)
                StorePixel<DB>(dp, DEST::Pack(SOURCE::Unpack(LoadPixel<SB>(sp)), inverse));
        }
    }
};

template <typename DEST, typename SOURCE>
class CBltXrgbArgb : public CBltInterface {
public:
    CBltXrgbArgb() : CBltInterface(GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888, 0) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < dims.y; ++y, d += destPitch, s += sourcePitch)
            for (u32 x = 0; x < dims.x; ++x)
                Store32(d + 4 * x, Load32(s + 4 * x) | 0xff000000u);
    }
};

template <typename DEST, u32 DB>
class CBltFromPal : public CBltInterface {
public:
    CBltFromPal() : CBltInterface(GR_FORMAT_ARGB_8888, GR_FORMAT_P_8, 0) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32* sourcePalette,
             u32 sourcePitch, Coord2u dims) const override {
        u32 table[IMG_PAL_ENTRIES];
        std::memcpy(table, sourcePalette, sizeof table);
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < dims.y; ++y, d += destPitch, s += sourcePitch)
            for (u32 x = 0; x < dims.x; ++x)
                Store32(d + DB * x, table[s[x]]);
    }
};

// "VU 88": U in the low byte, V in the high byte, both signed.
template <typename DEST, u32 DB>
class CBltFromVU88 : public CBltInterface {
public:
    CBltFromVU88() : CBltInterface(GR_FORMAT_ARGB_8888, GR_FORMAT_VU_88, 0) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < dims.y; ++y, d += destPitch, s += sourcePitch)
            for (u32 x = 0; x < dims.x; ++x)
                Store32(d + DB * x, Argb(255, s[2 * x] ^ 0x80u, s[2 * x + 1] ^ 0x80u, 255));
    }
};

template <typename SOURCE, u32 SB>
class CBltToVU88 : public CBltInterface {
public:
    CBltToVU88() : CBltInterface(GR_FORMAT_VU_88, GR_FORMAT_ARGB_8888, 0) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < dims.y; ++y, d += destPitch, s += sourcePitch)
            for (u32 x = 0; x < dims.x; ++x) {
                const u32 p = Load32(s + SB * x);
                d[2 * x] = byte(R(p) ^ 0x80u);
                d[2 * x + 1] = byte(G(p) ^ 0x80u);
            }
    }
};

}  // namespace

#define BLT_OBJECT IMG_STATIC_OBJECT

void ImgBltRegisterLinearBlitters() {
    using F = EGrFormat;
    // Same-format copies.
    BLT_OBJECT(CBltNonConverting<64, 1, 1, 0>)(GR_FORMAT_ARGB_16161616, GR_FORMAT_ARGB_16161616);
    BLT_OBJECT(CBltNonConverting<32, 1, 1, 0>)(GR_FORMAT_ARGB_2101010, GR_FORMAT_ARGB_2101010);
    BLT_OBJECT(CBltNonConverting<32, 1, 1, 0>)(GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_8888);
    BLT_OBJECT(CBltNonConverting<32, 1, 1, 0>)(GR_FORMAT_XRGB_8888, GR_FORMAT_XRGB_8888);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_4444);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_ARGB_1555, GR_FORMAT_ARGB_1555);
    BLT_OBJECT(CBltNonConverting<24, 1, 1, 0>)(GR_FORMAT_RGB_888, GR_FORMAT_RGB_888);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_RGB_565, GR_FORMAT_RGB_565);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_RGB_555, GR_FORMAT_RGB_555);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_R_16F, GR_FORMAT_R_16F);
    BLT_OBJECT(CBltNonConverting<32, 1, 1, 0>)(GR_FORMAT_R_32F, GR_FORMAT_R_32F);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_AL_88, GR_FORMAT_AL_88);
    BLT_OBJECT(CBltNonConverting<8, 1, 1, 0>)(GR_FORMAT_AL_44, GR_FORMAT_AL_44);
    BLT_OBJECT(CBltNonConverting<8, 1, 1, 0>)(GR_FORMAT_AL_8, GR_FORMAT_AL_8);
    BLT_OBJECT(CBltNonConverting<8, 1, 1, 0>)(GR_FORMAT_L_8, GR_FORMAT_L_8);
    BLT_OBJECT(CBltNonConverting<8, 1, 1, 0>)(GR_FORMAT_A_8, GR_FORMAT_A_8);
    BLT_OBJECT(CBltNonConverting<8, 1, 1, 0>)(GR_FORMAT_P_8, GR_FORMAT_P_8);
    BLT_OBJECT(CBltNonConverting<16, 1, 1, 0>)(GR_FORMAT_VU_88, GR_FORMAT_VU_88);
    BLT_OBJECT(CBltNonConverting<4, 4, 4, 0>)(GR_FORMAT_DXT1, GR_FORMAT_DXT1);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXT2, GR_FORMAT_DXT2);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXT3, GR_FORMAT_DXT3);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXT4, GR_FORMAT_DXT4);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXT5, GR_FORMAT_DXT5);
    BLT_OBJECT(CBltNonConverting<4, 4, 4, 0>)(GR_FORMAT_DXTA, GR_FORMAT_DXTA);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXTL, GR_FORMAT_DXTL);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_DXTN, GR_FORMAT_DXTN);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 0>)(GR_FORMAT_3DC, GR_FORMAT_3DC);
    // The blending copies.
    BLT_OBJECT(CBltNonConverting<4, 4, 4, 1>)(GR_FORMAT_DXTA, GR_FORMAT_DXTA, GR_BLT_BLEND);
    BLT_OBJECT(CBltNonConverting<8, 4, 4, 1>)(GR_FORMAT_DXTL, GR_FORMAT_DXTL, GR_BLT_BLEND);

    // Into "ARGB 8888".
    constexpr F T = GR_FORMAT_ARGB_8888;
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 16, 16, 16, 16>, 4, 8>)(T, GR_FORMAT_ARGB_16161616);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 10, 10, 10, 2>, 4, 4>)(T, GR_FORMAT_ARGB_2101010);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 4, 4, 4, 4>, 4, 2>)(T, GR_FORMAT_ARGB_4444);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 5, 5, 5, 1>, 4, 2>)(T, GR_FORMAT_ARGB_1555);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 8, 8, 8, 0>, 4, 3>)(T, GR_FORMAT_RGB_888);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 5, 6, 5, 0>, 4, 2>)(T, GR_FORMAT_RGB_565);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 5, 5, 5, 0>, 4, 2>)(T, GR_FORMAT_RGB_555);
    BLT_OBJECT(CBltLinear<Null, FromLum<8, 8, 8, 8, 8, 8, 8>, 4, 2>)(T, GR_FORMAT_AL_88);
    BLT_OBJECT(CBltLinear<Null, FromLum<8, 8, 8, 8, 4, 4, 4>, 4, 1>)(T, GR_FORMAT_AL_44);
    BLT_OBJECT(CBltLinear<Null, FromLum<8, 8, 8, 8, 8, 0, 8>, 4, 1>)(T, GR_FORMAT_AL_8);
    BLT_OBJECT(CBltLinear<Null, FromLum<8, 8, 8, 8, 8, 0, 0>, 4, 1>)(T, GR_FORMAT_L_8);
    BLT_OBJECT(CBltLinear<Null, Repack<8, 8, 8, 8, 0, 0, 0, 8>, 4, 1>)(T, GR_FORMAT_A_8);
    BLT_OBJECT(CBltLinear<Null, FromFloat16, 4, 2>)(T, GR_FORMAT_R_16F);
    BLT_OBJECT(CBltLinear<Null, FromFloat32, 4, 4>)(T, GR_FORMAT_R_32F);
    BLT_OBJECT(CBltFromPal<Null, 4>);
    BLT_OBJECT(CBltFromVU88<Null, 4>);
    BLT_OBJECT(CBltXrgbArgb<Null, Null>);

    // Out of "ARGB 8888".
    BLT_OBJECT(CBltLinear<Null, Null, 4, 4>)(GR_FORMAT_XRGB_8888, T);
    BLT_OBJECT(CBltLinear<Repack<4, 4, 4, 4, 8, 8, 8, 8>, Null, 2, 4>)(GR_FORMAT_ARGB_4444, T);
    BLT_OBJECT(CBltLinear<Repack<5, 5, 5, 1, 8, 8, 8, 8>, Null, 2, 4>)(GR_FORMAT_ARGB_1555, T);
    BLT_OBJECT(CBltLinear<Repack<8, 8, 8, 0, 8, 8, 8, 8>, Null, 3, 4>)(GR_FORMAT_RGB_888, T);
    BLT_OBJECT(CBltLinear<Repack<5, 6, 5, 0, 8, 8, 8, 8>, Null, 2, 4>)(GR_FORMAT_RGB_565, T);
    BLT_OBJECT(CBltLinear<Repack<5, 5, 5, 0, 8, 8, 8, 8>, Null, 2, 4>)(GR_FORMAT_RGB_555, T);
    BLT_OBJECT(CBltLinear<ToLum<8, 8, 8, 8, 8, 8>, Null, 2, 4>)(GR_FORMAT_AL_88, T);
    BLT_OBJECT(CBltLinear<ToLum<4, 4, 8, 8, 8, 8>, Null, 1, 4>)(GR_FORMAT_AL_44, T);
    BLT_OBJECT(CBltLinear<ToLum<8, 0, 8, 8, 8, 8>, Null, 1, 4>)(GR_FORMAT_AL_8, T);
    BLT_OBJECT(CBltLinear<ToLum<8, 0, 8, 8, 8, 8>, Null, 1, 4>)(GR_FORMAT_L_8, T);
    BLT_OBJECT(CBltLinear<Repack<0, 0, 0, 8, 8, 8, 8, 8>, Null, 1, 4>)(GR_FORMAT_A_8, T);
    BLT_OBJECT(CBltLinear<ToPal, Null, 1, 4>)(GR_FORMAT_P_8, T);
    BLT_OBJECT(CBltToVU88<Null, 4>);

    // The formats a colour buffer is also read back into.
    BLT_OBJECT(CBltLinear<ToArgb16, Null, 8, 4>)(GR_FORMAT_ARGB_16161616, T);
    BLT_OBJECT(CBltLinear<ToFloat16, Null, 2, 4>)(GR_FORMAT_R_16F, T);
    BLT_OBJECT(CBltLinear<ToFloat32, Null, 4, 4>)(GR_FORMAT_R_32F, T);
}
