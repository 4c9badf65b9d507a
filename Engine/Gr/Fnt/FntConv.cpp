// Font effect converters and their registry.
#include "Engine/Gr/Fnt/FntConv.h"

#include <emmintrin.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Fnt/FntColor.h"

namespace {

struct Src {
    const byte* p;
    u32 w, h;
    u32 At(i32 x, i32 y) const {
        if (x < 0 || y < 0 || u32(x) >= w || u32(y) >= h)
            return 0;
        return p[size_t(y) * w + u32(x)];
    }
};

// Sum of the coverage in the (2r + 1) square around (x, y), inside the source only.
u32 WindowSum(const Src& s, i32 x, i32 y, i32 r) {
    u32 sum = 0;
    for (i32 dy = -r; dy <= r; ++dy)
        for (i32 dx = -r; dx <= r; ++dx)
            sum += s.At(x + dx, y + dy);
    return sum;
}

// The coverage scaled by an alpha: floor(c * alpha / 255), in the form the
// sixteen-pixel converter computes it.
inline u32 ScaledCoverage(u32 c, u32 alpha) {
    const u32 x = c * alpha;
    return (x + 1 + (x >> 8)) >> 8;
}

// Whether a ramp of four-byte pixels is one colour whose top byte is the
// coverage scaled by the colour's alpha (entry c = entry 0 |
// ScaledCoverage(c, alpha) << 24): text in a colour of one alpha in an 8-bit
// alpha channel, with thresholds that leave the coverage as it is (the
// built-in font's). The alpha is stored in *alpha.
bool IsScaledCoverageInTopByte(const u32* R, u32* alpha) {
    if (R[0] >> 24)
        return false;
    const u32 a = R[255] >> 24;
    u32 differ = 0;
    for (u32 c = 0; c < 256; ++c)
        differ |= R[c] ^ (R[0] | ScaledCoverage(c, a) << 24);
    *alpha = a;
    return differ == 0;
}

inline u32 Blended(const u32* ramp, u32 q, u32 c) { return ramp[FONT_RAMP_BLENDED_BLACK + 256 * (q >> 4) + c]; }

template <typename T, typename F>
void ForEachPixel(void* dest, u32 pitch, const Src& s, F pixel) {
    T* row = static_cast<T*>(dest);
    for (u32 y = 0; y < s.h; ++y, row += pitch)
        for (u32 x = 0; x < s.w; ++x)
            row[x] = T(pixel(i32(x), i32(y)));
}

enum class EKind { Basic, Bold, Inverse, Shadow, ShadowInv, Outline, ShadowSoft };

template <typename T, EKind KIND>
class CFontConv : public CFontConvInterface {
public:
    CFontConv(u32 effects) : CFontConvInterface(sizeof(T), effects) {}
    void Convert(void* dest, u32 pitch, const byte* source, Coord2u dims, const u32* R) const override {
        if constexpr (KIND == EKind::Basic) {
            // Every pixel from its own coverage: row by row, no edge tests.
            // Sixteen pixels without coverage (most of a line) take the
            // empty colour at once.
            T* row = static_cast<T*>(dest);
            const byte* from = source;
            const T empty = T(R[0]);
            u32 emptyBits = 0;
            __builtin_memcpy(&emptyBits, &empty, sizeof emptyBits < sizeof empty ? sizeof emptyBits : sizeof empty);
            const __m128i emptyFour = _mm_set1_epi32(i32(emptyBits));
            const __m128i zero = _mm_setzero_si128();
            u32 alpha = 0;
            if (sizeof(T) == 4 && IsScaledCoverageInTopByte(R, &alpha)) {
                // Each pixel is the colour with its scaled coverage as the
                // top byte: sixteen made at once in 16-bit lanes, the bytes
                // then moved up, no lookups.
                const __m128i scale = _mm_set1_epi16(i16(alpha));
                const __m128i one = _mm_set1_epi16(1);
                // An opaque colour's coverage is its alpha as it is.
                const bool opaque = alpha == 255;
                const auto scaled = [&](__m128i c) {
                    if (opaque)
                        return _mm_slli_epi16(c, 8);
                    const __m128i x = _mm_mullo_epi16(c, scale);
                    const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
                    return _mm_slli_epi16(q, 8);
                };
                for (u32 y = 0; y < dims.y; ++y, row += pitch, from += dims.x) {
                    u32 x = 0;
                    for (; x + 16 <= dims.x; x += 16) {
                        const __m128i coverage = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
                        const __m128i low = scaled(_mm_unpacklo_epi8(coverage, zero));
                        const __m128i high = scaled(_mm_unpackhi_epi8(coverage, zero));
                        __m128i* to = reinterpret_cast<__m128i*>(row + x);
                        _mm_storeu_si128(to, _mm_or_si128(emptyFour, _mm_unpacklo_epi16(zero, low)));
                        _mm_storeu_si128(to + 1, _mm_or_si128(emptyFour, _mm_unpackhi_epi16(zero, low)));
                        _mm_storeu_si128(to + 2, _mm_or_si128(emptyFour, _mm_unpacklo_epi16(zero, high)));
                        _mm_storeu_si128(to + 3, _mm_or_si128(emptyFour, _mm_unpackhi_epi16(zero, high)));
                    }
                    for (; x < dims.x; ++x)
                        row[x] = T(R[from[x]]);
                }
                return;
            }
            for (u32 y = 0; y < dims.y; ++y, row += pitch, from += dims.x) {
                u32 x = 0;
                for (; x + 16 <= dims.x; x += 16) {
                    const __m128i coverage = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
                    if (sizeof(T) == 4 && _mm_movemask_epi8(_mm_cmpeq_epi8(coverage, zero)) == 0xFFFF) {
                        __m128i* to = reinterpret_cast<__m128i*>(row + x);
                        _mm_storeu_si128(to, emptyFour);
                        _mm_storeu_si128(to + 1, emptyFour);
                        _mm_storeu_si128(to + 2, emptyFour);
                        _mm_storeu_si128(to + 3, emptyFour);
                    } else if (sizeof(T) == 4) {
                        // Four pixels a store, whole cache lines written at once.
                        __m128i* to = reinterpret_cast<__m128i*>(row + x);
                        const byte* f = from + x;
                        for (u32 k = 0; k < 4; ++k, f += 4)
                            _mm_storeu_si128(to + k, _mm_set_epi32(i32(R[f[3]]), i32(R[f[2]]), i32(R[f[1]]),
                                                                   i32(R[f[0]])));
                    } else {
                        for (u32 k = 0; k < 16; ++k)
                            row[x + k] = T(R[from[x + k]]);
                    }
                }
                for (; x < dims.x; ++x)
                    row[x] = T(R[from[x]]);
            }
            return;
        }
        const Src s{source, dims.x, dims.y};
        ForEachPixel<T>(dest, pitch, s, [&](i32 x, i32 y) -> u32 {
            const u32 c = s.At(x, y);
            u32 q = 0;
            switch (KIND) {
            case EKind::Basic:
                return R[c];
            case EKind::Bold: {
                const u32 l = s.At(x - 1, y);
                return R[c > l ? c : l];
            }
            case EKind::Inverse:
                return R[255 - c];
            case EKind::Shadow:
                q = s.At(x - 1, y - 1);
                break;
            case EKind::ShadowInv:
                q = s.At(x + 1, y + 1);
                break;
            case EKind::Outline:
                q = WindowSum(s, x, y, 1) >> 1;
                break;
            case EKind::ShadowSoft:
                q = WindowSum(s, x, y, 2) / 12;
                break;
            }
            if (q > 255)
                q = 255;
            return q ? Blended(R, q, c) : R[c];
        });
    }
};

struct Pixel24 {  // the 4-byte store of the "tbyte" instance
    u32 v;
    Pixel24() = default;
    explicit Pixel24(u32 x) : v(x) {}
};
static_assert(sizeof(Pixel24) == 4, "4-byte pixels");

// Registry in insertion order: a lookup returns the first equal key.
CFontConv<u8, EKind::Basic>           s_basic1(0);
CFontConv<u16, EKind::Basic>          s_basic2(0);
CFontConv<Pixel24, EKind::Basic>      s_basic4(0);
CFontConv<u32, EKind::Basic>          s_basic4l(0);
CFontConv<u16, EKind::Bold>           s_bold2(FONT_EFFECT_BOLD);
CFontConv<u8, EKind::Inverse>         s_inverse1(FONT_EFFECT_INVERSE);
CFontConv<u16, EKind::Inverse>        s_inverse2(FONT_EFFECT_INVERSE);
CFontConv<Pixel24, EKind::Inverse>    s_inverse4(FONT_EFFECT_INVERSE);
CFontConv<u32, EKind::Inverse>        s_inverse4l(FONT_EFFECT_INVERSE);
CFontConv<u16, EKind::Outline>        s_outline2(FONT_EFFECT_OUTLINE);
CFontConv<u8, EKind::Shadow>          s_shadow1(FONT_EFFECT_SHADOW);
CFontConv<u16, EKind::Shadow>         s_shadow2(FONT_EFFECT_SHADOW);
CFontConv<Pixel24, EKind::Shadow>     s_shadow4(FONT_EFFECT_SHADOW);
CFontConv<u32, EKind::Shadow>         s_shadow4l(FONT_EFFECT_SHADOW);
CFontConv<u16, EKind::ShadowInv>      s_shadowInv2(FONT_EFFECT_SHADOW_INVERSE);
CFontConv<u16, EKind::ShadowSoft>     s_shadowSoft2(FONT_EFFECT_SHADOW_SOFT);

const CFontConvInterface* const s_all[] = {
    &s_basic1,   &s_basic2,   &s_basic4,   &s_basic4l, &s_bold2,    &s_inverse1,  &s_inverse2,  &s_inverse4,
    &s_inverse4l, &s_outline2, &s_shadow1, &s_shadow2, &s_shadow4, &s_shadow4l, &s_shadowInv2, &s_shadowSoft2,
};

// The registry: the converters in insertion order, searched from the first
// (sixteen entries: a scan costs less than hashing the key).
TArray<const CFontConvInterface*> s_registry;

}  // namespace

void FontConvRegister() {
    if (s_registry.Count())
        return;
    for (const CFontConvInterface* c : s_all)
        s_registry.Add(c);
}

void FontConvCacheDestroy() { s_registry.Free(); }

const CFontConvInterface* FontConvFind(u32 pixelBytes, u32 effects) {
    FontConvRegister();
    for (const CFontConvInterface* c : s_registry)
        if (c->m_pixelBytes == pixelBytes && c->m_effects == effects)
            return c;
    return nullptr;
}

u32 FontConvPixelBytes(EGrFormat format) {
    if (!ImgFmtIsValid(format))
        return 0;
    if (!(ImgFmtClassify(format) & (IMG_FMT_PACKED_COLOR | IMG_FMT_PACKED_LUMINANCE)))
        return 0;
    const u32 bits = ImgFmtGetBitCount(format);
    return (bits == 8 || bits == 16 || bits == 32) ? bits / 8 : 0;
}

bool FontConvert(byte* const* destLevels, Coord2u destOffset, u32 destWidth, const byte* const* sourceLevels,
                 Coord2u bandDims, u32 levelCount, u32 effects, const u32* ramp, u32 pixelBytes) {
    ASSERTMSG(destWidth >= bandDims.x, "destWidth >= bandDims.x");
    const u32 key = effects & FONT_EFFECT_CONVERTER_MASK;
    const CFontConvInterface* conv = FontConvFind(pixelBytes, key);
    if (!conv) {
        if (!FontConvFind(pixelBytes, 0)) {
            LogPrintf(LOG_ERROR, u"FontConvert(): No converter for %u-byte pixels\n", pixelBytes);
            return false;
        }
        LogPrintf(LOG_ERROR, u"FontConvert(): No converter available for effects 0x%x\n", key);
        conv = FontConvFind(pixelBytes, 0);
    }
    for (u32 l = 0; l < levelCount; ++l) {
        const u32 dw = (destWidth >> l) ? destWidth >> l : 1;
        const u32 bw = (bandDims.x >> l) ? bandDims.x >> l : 1;
        const u32 bh = (bandDims.y >> l) ? bandDims.y >> l : 1;
        byte* dest = destLevels[l] + (size_t(destOffset.y >> l) * dw + (destOffset.x >> l)) * pixelBytes;
        conv->Convert(dest, dw, sourceLevels[l], Coord2u{bw, bh}, ramp);
    }
    return true;
}
