// The colour adjusters and the matrix builders.
#include "Engine/Gr/Img/ImgAdj.h"

#include <cmath>
#include <mutex>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgDxt.h"

using namespace ImgPix;

namespace {

TImgRegistry<CAdjInterface, CAdjHashKey>& Registry() {
    static TImgRegistry<CAdjInterface, CAdjHashKey> s_registry;
    return s_registry;
}

inline u32 Lum(u32 p) { return (G(p) * 46649 + R(p) * 14443 + B(p) * 4701) >> 16; }
inline u32 Grey(u32 l) { return l * 65793; }

template <u32 WIDTH>
inline u32 Widen(u32 v) {
    if constexpr (WIDTH == 4)
        return g_imgPrecTable[IMG_PREC_4TO8 + v];
    else if constexpr (WIDTH == 5)
        return g_imgPrecTable[IMG_PREC_5TO8 + v];
    else if constexpr (WIDTH == 6)
        return g_imgPrecTable[IMG_PREC_6TO8 + v];
    else
        return v;
}
template <u32 WIDTH>
inline u32 Narrow(u32 v) {
    if constexpr (WIDTH == 4)
        return g_imgPrecTable[IMG_PREC_8TO4 + v];
    else if constexpr (WIDTH == 5)
        return g_imgPrecTable[IMG_PREC_8TO5 + v];
    else if constexpr (WIDTH == 6)
        return g_imgPrecTable[IMG_PREC_8TO6 + v];
    else
        return v;
}

// Pixel policies: Apply(fixed, packed word) -> packed word, BYTES per pixel.

// 8-bit B, G, R in the low bytes; the bytes above (alpha or X) kept.
template <u32 BYTES>
struct Bgr8 {
    static u32 Apply(const i32 f[3][4], u32 v) {
        return ImgAdjApplyFixed(f, v) | (v & (BYTES == 4 ? 0xff000000u : 0u));
    }
};

// Packed B, G, R of widths WB, WG, WR from bit 0; the bits above kept (KEEP) or cleared.
template <u32 WB, u32 WG, u32 WR, bool KEEP>
struct BgrPacked {
    static u32 Apply(const i32 f[3][4], u32 v) {
        constexpr u32 SG = WB, SR = WB + WG, TOP = WB + WG + WR;
        const u32 in = Argb(0, Widen<WR>((v >> SR) & ((1u << WR) - 1)), Widen<WG>((v >> SG) & ((1u << WG) - 1)),
                            Widen<WB>(v & ((1u << WB) - 1)));
        const u32 out = ImgAdjApplyFixed(f, in);
        const u32 packed = Narrow<WB>(B(out)) | (Narrow<WG>(G(out)) << SG) | (Narrow<WR>(R(out)) << SR);
        return packed | (KEEP ? v & ~((1u << TOP) - 1) : 0u);
    }
};

// Luminance of LW bits at bit 0 (8 or 4); the bits above kept.
template <u32 LW>
struct Luminance {
    static u32 Apply(const i32 f[3][4], u32 v) {
        const u32 l = Widen<LW>(v & ((1u << LW) - 1));
        const u32 out = ImgAdjApplyFixed(f, Grey(l));
        return Narrow<LW>(Lum(out)) | (v & ~((1u << LW) - 1));
    }
};

template <typename POLICY, u32 BYTES>
class CAdjLinear : public CAdjInterface {
public:
    explicit CAdjLinear(EGrFormat format) : CAdjInterface(format) {}
    void Adjust(void* bits, Coord2u dims, const i32 fixed[3][4]) const override {
        byte* p = static_cast<byte*>(bits);
        const std::size_t count = std::size_t(dims.x) * dims.y;
        for (std::size_t i = 0; i < count; ++i, p += BYTES) {
            u32 v = 0;
            std::memcpy(&v, p, BYTES);
            v = POLICY::Apply(fixed, v);
            std::memcpy(p, &v, BYTES);
        }
    }
};

// The two end points of a colour block, transformed in 565.
inline u32 Transform565(const i32 f[3][4], u32 c) { return To565(ImgAdjApplyFixed(f, From565(c))); }

// Exchanges indices 0 and 1 of every pixel, keeping 2 and 3.
inline u32 SwapLowIndices(u32 indices) { return indices ^ (~(indices >> 1) & 0x55555555u); }

class CAdjDxt1 : public CAdjInterface {
public:
    CAdjDxt1() : CAdjInterface(GR_FORMAT_DXT1) {}
    void Adjust(void* bits, Coord2u dims, const i32 fixed[3][4]) const override {
        byte* block = static_cast<byte*>(bits);
        const std::size_t blocks = std::size_t((dims.x + 3) / 4) * ((dims.y + 3) / 4);
        for (std::size_t b = 0; b < blocks; ++b, block += 8) {
            const u32 w0 = Load32(block);
            u32 indices = Load32(block + 4);
            const u32 c0 = w0 & 0xffff, c1 = w0 >> 16;
            u32 n0 = Transform565(fixed, c0), n1 = Transform565(fixed, c1);
            if (c0 > c1) {
                if (n0 == n1) {
                    indices = 0;
                } else if (n0 < n1) {
                    std::swap(n0, n1);
                    indices ^= 0x55555555u;
                }
            } else if (n0 > n1) {
                std::swap(n0, n1);
                indices = SwapLowIndices(indices);
            }
            Store32(block, n0 | (n1 << 16));
            Store32(block + 4, indices);
        }
    }
};

class CAdjDxtOther : public CAdjInterface {
public:
    explicit CAdjDxtOther(EGrFormat format) : CAdjInterface(format) {}
    void Adjust(void* bits, Coord2u dims, const i32 fixed[3][4]) const override {
        byte* block = static_cast<byte*>(bits) + 8;
        const std::size_t blocks = std::size_t((dims.x + 3) / 4) * ((dims.y + 3) / 4);
        for (std::size_t b = 0; b < blocks; ++b, block += 16) {
            const u32 w0 = Load32(block);
            u32 indices = Load32(block + 4);
            u32 n0 = Transform565(fixed, w0 & 0xffff), n1 = Transform565(fixed, w0 >> 16);
            if (n0 == n1) {
                indices = 0;
            } else if (n0 < n1) {
                std::swap(n0, n1);
                indices ^= 0x55555555u;
            }
            Store32(block, n0 | (n1 << 16));
            Store32(block + 4, indices);
        }
    }
};

// "DXTL": decoded, adjusted and encoded again.
class CAdjDxtRecomp : public CAdjInterface {
public:
    CAdjDxtRecomp() : CAdjInterface(GR_FORMAT_DXTL) {}
    void Adjust(void* bits, Coord2u dims, const i32 fixed[3][4]) const override {
        byte* block = static_cast<byte*>(bits);
        const std::size_t blocks = std::size_t((dims.x + 3) / 4) * ((dims.y + 3) / 4);
        for (std::size_t b = 0; b < blocks; ++b, block += 16) {
            u32 pixels[16], words[4], count;
            ImgDxtDecodeBlock(pixels, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED);
            for (u32& p : pixels)
                p = ImgAdjApplyFixed(fixed, p) | (p & 0xff000000u);
            ImgDxtEncodeColor(words, &count, pixels, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED);
            std::memcpy(block, words, 4 * count);
        }
    }
};

// new = transform x given (the given matrix acts first).
void Concat(const float t[3][4], ImgAdjMatrix* matrix) {
    ImgAdjMatrix out;
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (u32 k = 0; k < 3; ++k)
                sum += t[r][k] * matrix->m[k][c];
            out.m[r][c] = c == 3 ? sum + t[r][3] : sum;
        }
    }
    *matrix = out;
}

// The change of basis of the hue rotation (rows act on blue, green, red) and
// its transpose: constant data, nothing built at run time.
constexpr float s_hueBasis[3][4] = {
    {0.707107f, 0.0f, -0.707107f, 0.0f},
    {-0.408248f, 0.816497f, -0.408248f, 0.0f},
    {0.57735f, 0.57735f, 0.57735f, 0.0f},
};
constexpr float s_hueBasisT[3][4] = {
    {0.707107f, -0.408248f, 0.57735f, 0.0f},
    {0.0f, 0.816497f, 0.57735f, 0.0f},
    {-0.707107f, -0.408248f, 0.57735f, 0.0f},
};

}  // namespace

CAdjInterface::CAdjInterface(EGrFormat format) : CAdjHashKey{u32(format)} {
    Registry().Insert(this, "!ImgAdjRegistryFind(format)");
}

CAdjInterface::~CAdjInterface() { Registry().Remove(this); }

const CAdjInterface* ImgAdjRegistryFind(EGrFormat format) { return Registry().Find(CAdjHashKey{u32(format)}); }

void ImgAdjRegistryDestroy() { Registry().Destroy(); }

void ImgAdjRegisterAdjusters() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        Registry().Init();
        static CAdjLinear<Bgr8<4>, 4> s_argb8888(GR_FORMAT_ARGB_8888);
        static CAdjLinear<Bgr8<4>, 4> s_xrgb8888(GR_FORMAT_XRGB_8888);
        static CAdjLinear<BgrPacked<4, 4, 4, true>, 2> s_argb4444(GR_FORMAT_ARGB_4444);
        static CAdjLinear<BgrPacked<5, 5, 5, true>, 2> s_argb1555(GR_FORMAT_ARGB_1555);
        static CAdjLinear<Bgr8<3>, 3> s_rgb888(GR_FORMAT_RGB_888);
        static CAdjLinear<BgrPacked<5, 6, 5, true>, 2> s_rgb565(GR_FORMAT_RGB_565);
        static CAdjLinear<BgrPacked<5, 5, 5, false>, 2> s_rgb555(GR_FORMAT_RGB_555);
        static CAdjLinear<Luminance<8>, 2> s_al88(GR_FORMAT_AL_88);
        static CAdjLinear<Luminance<4>, 1> s_al44(GR_FORMAT_AL_44);
        static CAdjLinear<Luminance<8>, 1> s_al8(GR_FORMAT_AL_8);
        static CAdjLinear<Luminance<8>, 1> s_l8(GR_FORMAT_L_8);
        static CAdjDxt1 s_dxt1;
        static CAdjDxtOther s_dxt2(GR_FORMAT_DXT2);
        static CAdjDxtOther s_dxt3(GR_FORMAT_DXT3);
        static CAdjDxtOther s_dxt4(GR_FORMAT_DXT4);
        static CAdjDxtOther s_dxt5(GR_FORMAT_DXT5);
        static CAdjDxtRecomp s_dxtl;
    });
}

u32 ImgAdjApplyFixed(const i32 f[3][4], u32 argb) {
    const i64 b = B(argb), g = G(argb), r = R(argb);
    u32 out[3];
    for (u32 row = 0; row < 3; ++row) {
        i64 sum = i64(f[row][0]) * b + i64(f[row][1]) * g + i64(f[row][2]) * r + f[row][3];
        if (sum < 0)
            sum = 0;
        if (sum > 0xffffff)
            sum = 0xffffff;
        out[row] = u32(sum >> 16);
    }
    return Argb(0, out[2], out[1], out[0]);
}

void ImgAdjust(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, const ImgAdjMatrix* matrix) {
    ASSERTMSG(ImgFmtClassify(format) & (IMG_FMT_COLOR | IMG_FMT_LUMINANCE),
              "ImgFmtClassify(format) & (IMG_FMT_COLOR | IMG_FMT_LUMINANCE)");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(levelCount, "levels");
    ASSERTMSG(matrix, "matrix");
    const CAdjInterface* adj = ImgAdjRegistryFind(format);
    ASSERTMSG(adj, "adj");
    i32 fixed[3][4];
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c) {
            const double v = double(matrix->m[r][c]) * 65536.0;
            fixed[r][c] = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? i32(-2147483647 - 1)
                          : v == v                        ? i32(v)
                                                          : 0;
        }
    for (u32 level = 0; level < levelCount; ++level) {
        adj->Adjust(levels[level], dims, fixed);
        dims.x = dims.x > 1 ? dims.x >> 1 : 1;
        dims.y = dims.y > 1 ? dims.y >> 1 : 1;
    }
}

void ImgAdjMatrixIdentity(ImgAdjMatrix* matrix) {
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c)
            matrix->m[r][c] = r == c ? 1.0f : 0.0f;
}

void ImgAdjBrightnessContrastRgb(float blueBrightness, float greenBrightness, float redBrightness, float contrast,
                                 ImgAdjMatrix* matrix) {
    const float brightness[3] = {blueBrightness, greenBrightness, redBrightness};
    float t[3][4] = {};
    for (u32 r = 0; r < 3; ++r) {
        t[r][r] = contrast;
        t[r][3] = (2.0f * brightness[r] + 1.0f - contrast) * 128.0f;
    }
    Concat(t, matrix);
}

void ImgAdjBrightnessContrast(float brightness, float contrast, ImgAdjMatrix* matrix) {
    ImgAdjBrightnessContrastRgb(brightness, brightness, brightness, contrast, matrix);
}

void ImgAdjScaleRgb(float blueScale, float greenScale, float redScale, ImgAdjMatrix* matrix) {
    const float t[3][4] = {{blueScale, 0, 0, 0}, {0, greenScale, 0, 0}, {0, 0, redScale, 0}};
    Concat(t, matrix);
}

void ImgAdjHueSaturation(float hue, float saturation, float value, ImgAdjMatrix* matrix) {
    const float c = std::cos(hue) * saturation, s = std::sin(hue) * saturation;
    const float rotate[3][4] = {{c, s, 0, 0}, {-s, c, 0, 0}, {0, 0, value, 0}};
    Concat(s_hueBasis, matrix);
    Concat(rotate, matrix);
    Concat(s_hueBasisT, matrix);
}
