// Helpers of the conversion tests: an independent per-pixel model of what
// each format's pixels mean as "ARGB 8888", images held as level vectors, and
// deterministic data.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"

#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "ImgTestImages.h"

namespace ImgConvTest {

// StrUtf8Size only sizes the buffer. The count StrWideToUtf8 returns becomes the final length, so
// no padding zeros stay in the string.
inline std::string Utf8(const wchar* text) {
    std::string out(StrUtf8Size(text), '\0');
    out.resize(StrWideToUtf8(out.data(), text, u32(out.size())));
    return out;
}
inline std::string Name(EGrFormat f) { return Utf8(ImgFmtGetName(f)); }

// Widens 5 bits to 8 by repeating the top bits at the bottom, so 31 gives 255 and 16 gives 128 | 4
// = 132. The argument must already be masked to 5 bits.
inline u32 Rep5(u32 v) { return (v << 3) | (v >> 2); }
inline u32 Rep6(u32 v) { return (v << 2) | (v >> 4); }
// Narrows 8 bits to `to` bits with rounding. Subtracting a >> to first keeps the top value in
// range: for 255 to 4 bits, (255 - 15 + 8) >> 4 = 15, where 255 + 8 alone would give 16 and spill
// into the next field.
inline u32 Dn(u32 a, u32 to) { return (a - (a >> to) + (1u << (7 - to))) >> (8 - to); }
// Nothing is masked here: a channel above 255 runs into the one above it.
inline u32 Argb(u32 a, u32 r, u32 g, u32 b) { return (a << 24) | (r << 16) | (g << 8) | b; }
// The weights sum to 65793, so a grey v gives v * 65793 >> 16 = v exactly, and white stays 255.
inline u32 Lum(u32 p) { return (14443 * ((p >> 16) & 255) + 46649 * ((p >> 8) & 255) + 4701 * (p & 255)) >> 16; }

inline float Half(u32 h) {
    const u32 s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    // Exponent 0 covers zero and the subnormals, and 31 covers infinity and NaN. Otherwise the
    // hidden bit 1024 is added: 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10 = 1.0.
    float f = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 1024), int(e) - 25);
    return s ? -f : f;
}
inline u32 Scalar(float v) {
    const float s = v * 255.0f;
    // Written as !(s > 0) so that NaN also becomes 0 and never reaches the integer cast. In-range
    // values are truncated, not rounded: 0.5 gives 127.
    const u32 c = !(s > 0) ? 0 : s >= 255 ? 255 : u32(s);
    return Argb(255, c, c, c);
}

// An image of one format: tightly packed levels (natural pitch) of the
// chain of dims.
struct Levels {
    EGrFormat format = GR_FORMAT_ARGB_8888;
    Coord2u dims{0, 0};
    std::vector<std::vector<byte>> data;
    // Read by Decode for "P 8" only. The constructor leaves it empty, so the caller must fill it
    // to cover each index the pixels use.
    std::vector<u32> palette;

    Levels() = default;
    Levels(EGrFormat f, Coord2u d, u32 count) : format(f), dims(d), data(count) {
        for (u32 i = 0; i < count; ++i)
            data[i].assign(size_t(ImgCalcFormatLevelSize(f, d, i)), 0);
    }
    Coord2u LevelDims(u32 i) const { return ImgCalcLevelDims(dims, i); }
    // Bytes in one row of blocks, with the width rounded up to whole blocks. With 4x4 blocks at 4
    // bits per pixel, a width of 10 becomes 12, and 12 * 4 * 4 / 8 = 24 bytes, or three 8-byte
    // blocks.
    u32 Pitch(u32 i) const {
        Coord2u b;
        ImgFmtGetBlockSize(&b, format);
        const Coord2u l = LevelDims(i);
        return (l.x + b.x - 1) / b.x * b.x * b.y * ImgFmtGetBitCount(format) / 8;
    }
    // The pointers refer to the vectors' own storage, so they last only until a level is resized
    // or the image is destroyed.
    std::vector<byte*> Ptrs() {
        std::vector<byte*> p;
        for (auto& d : data)
            p.push_back(d.data());
        return p;
    }
    std::vector<const byte*> CPtrs() const {
        std::vector<const byte*> p;
        for (auto& d : data)
            p.push_back(d.data());
        return p;
    }
};

// The ARGB meaning of pixel (x, y) of a level, as the format describes it.
inline u32 Decode(const Levels& img, u32 level, u32 x, u32 y) {
    const byte* base = img.data[level].data();
    const u32 pitch = img.Pitch(level);
    const EGrFormat f = img.format;
    if (ImgFmtClassify(f) & IMG_FMT_COMPRESSED) {
        const u32 blockBytes = (f == GR_FORMAT_DXT1 || f == GR_FORMAT_DXTA) ? 8 : 16;
        const byte* block = base + (y / 4) * pitch + (x / 4) * blockBytes;
        u32 px[16];
        // Row-major position of the pixel within its decoded 4x4 block.
        const u32 k = (y % 4) * 4 + x % 4;
        switch (f) {
            case GR_FORMAT_DXT1: ImgDxtDecodeBlock(px, block, 1, 0); return px[k];
            case GR_FORMAT_DXT2: ImgDxtDecodeBlock(px, block, 2, 1); return px[k];
            case GR_FORMAT_DXT3: ImgDxtDecodeBlock(px, block, 2, 0); return px[k];
            case GR_FORMAT_DXT4: ImgDxtDecodeBlock(px, block, 3, 1); return px[k];
            case GR_FORMAT_DXT5: ImgDxtDecodeBlock(px, block, 3, 0); return px[k];
            case GR_FORMAT_DXTL: ImgDxtDecodeBlock(px, block, 3, 2); return px[k];
            case GR_FORMAT_DXTA: ImgDxtDecodeBlock(px, block, 3, 3); return px[k] | 0x00FFFFFF;
            case GR_FORMAT_DXTN:
                ImgDxtDecodeBlock(px, block, 3, 0);
                // The decoded alpha supplies red, while green and blue are kept: 0x80123456
                // becomes 0xFF803456.
                return 0xFF000000u | ((px[k] >> 24) << 16) | (px[k] & 0xFFFF);
            case GR_FORMAT_3DC: {
                u32 xs[16], ys[16];
                ImgDxtDecodeBlock(xs, block, 3, 3);
                ImgDxtDecodeBlock(ys, block + 8, 3, 3);
                // The first 8 bytes hold green and the second 8 hold red. Blue is rebuilt as the
                // third component of a unit vector: 128 in both gives fx = fy = 0, s = 1 and blue
                // 255.
                const u32 g = xs[k] >> 24, r = ys[k] >> 24;
                const float fx = float(g) / 128.0f - 1.0f, fy = float(r) / 128.0f - 1.0f;
                float s = 1.0f - (fx * fx + fy * fy);
                // Pairs outside the unit circle would give the square root of a negative number.
                // With both at 0, s is -1, is clamped to 0, and blue becomes 127.
                if (s < 0)
                    s = 0;
                return Argb(255, r, g, u32(i32((std::sqrt(s) + 1.0f) * 127.5f)) & 255);
            }
            default: return 0;
        }
    }
    const u32 bytes = ImgFmtGetBitCount(f) / 8;
    const byte* p = base + y * pitch + x * bytes;
    // Zeroed first because fewer than 8 bytes may be copied. The cases below rely on clear upper
    // bits, such as w >> 11 for 565.
    u64 v = 0;
    std::memcpy(&v, p, bytes);
    const u32 w = u32(v);
    switch (f) {
        case GR_FORMAT_ARGB_16161616: {
            // Rounds to nearest, which exactly undoes the c x 257 of Encode64: 0x8080 comes back
            // as 128.
            auto c = [&](u32 s) { return u32(((v >> s) & 0xFFFF) * 255 + 32767) / 65535; };
            return Argb(c(48), c(32), c(16), c(0));
        }
        case GR_FORMAT_ARGB_2101010: {
            auto c = [&](u32 s) { return (((w >> s) & 1023) * 255 + 511) / 1023; };
            return Argb((w >> 30) * 85, c(20), c(10), c(0));
        }
        case GR_FORMAT_ARGB_8888: return w;
        case GR_FORMAT_XRGB_8888: return w | 0xFF000000u;
        case GR_FORMAT_ARGB_4444:
            return Argb(((w >> 12) & 15) * 17, ((w >> 8) & 15) * 17, ((w >> 4) & 15) * 17, (w & 15) * 17);
        case GR_FORMAT_ARGB_1555:
            return Argb((w >> 15) ? 255 : 0, Rep5((w >> 10) & 31), Rep5((w >> 5) & 31), Rep5(w & 31));
        case GR_FORMAT_RGB_888: return w | 0xFF000000u;
        case GR_FORMAT_RGB_565: return Argb(255, Rep5(w >> 11), Rep6((w >> 5) & 63), Rep5(w & 31));
        case GR_FORMAT_RGB_555: return Argb(255, Rep5((w >> 10) & 31), Rep5((w >> 5) & 31), Rep5(w & 31));
        case GR_FORMAT_R_16F: return Scalar(Half(w));
        case GR_FORMAT_R_32F: {
            float fv;
            std::memcpy(&fv, &w, 4);
            return Scalar(fv);
        }
        case GR_FORMAT_AL_88: return Argb(w >> 8, w & 255, w & 255, w & 255);
        case GR_FORMAT_AL_44: return Argb((w >> 4) * 17, (w & 15) * 17, (w & 15) * 17, (w & 15) * 17);
        case GR_FORMAT_AL_8: return Argb(w, w, w, w);
        case GR_FORMAT_L_8: return Argb(255, w, w, w);
        case GR_FORMAT_A_8: return Argb(w, 255, 255, 255);
        case GR_FORMAT_P_8: return img.palette[w];
        // The bytes are signed, and flipping the top bit shifts them to unsigned: -128 becomes 0,
        // 0 becomes 128 and 127 becomes 255.
        case GR_FORMAT_VU_88: return Argb(255, (w & 255) ^ 0x80, (w >> 8) ^ 0x80, 255);
        default: return 0;
    }
}

// The half nearest to v (0 <= v <= 1) by search, ties to the even one.
inline u32 NearestHalf(float v) {
    u32 best = 0;
    double bestDiff = 2.0;
    // 0x3C00 is 1.0, the top of the accepted range. Values rise with h, so on a tie the lower
    // neighbour is held first and gives way only if the higher one is even.
    for (u32 h = 0; h <= 0x3C00; ++h) {
        const double d = std::fabs(double(Half(h)) - double(v));
        if (d < bestDiff || (d == bestDiff && !(h & 1))) {
            best = h;
            bestDiff = d;
        }
    }
    return best;
}

// The word a linear format stores for an ARGB pixel (not "P 8"; for
// "ARGB 16161616" see Encode64). "R 16F" and "R 32F" store red / 255.
inline u32 Encode(EGrFormat f, u32 p) {
    const u32 a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    switch (f) {
        case GR_FORMAT_R_32F: {
            const float v = float(r) / 255.0f;
            u32 bits;
            std::memcpy(&bits, &v, 4);
            return bits;
        }
        case GR_FORMAT_R_16F: return NearestHalf(float(r) / 255.0f);
        case GR_FORMAT_ARGB_8888:
        case GR_FORMAT_XRGB_8888: return p;
        case GR_FORMAT_ARGB_4444: return (Dn(a, 4) << 12) | (Dn(r, 4) << 8) | (Dn(g, 4) << 4) | Dn(b, 4);
        // Alpha keeps only its top bit, so 127 stores 0 and 128 stores 1.
        case GR_FORMAT_ARGB_1555: return ((a >> 7) << 15) | (Dn(r, 5) << 10) | (Dn(g, 5) << 5) | Dn(b, 5);
        case GR_FORMAT_RGB_888: return p & 0xFFFFFF;
        case GR_FORMAT_RGB_565: return (Dn(r, 5) << 11) | (Dn(g, 6) << 5) | Dn(b, 5);
        case GR_FORMAT_RGB_555: return (Dn(r, 5) << 10) | (Dn(g, 5) << 5) | Dn(b, 5);
        case GR_FORMAT_AL_88: return (a << 8) | Lum(p);
        case GR_FORMAT_AL_44: return (Dn(a, 4) << 4) | Dn(Lum(p), 4);
        case GR_FORMAT_AL_8:
        case GR_FORMAT_L_8: return Lum(p);
        case GR_FORMAT_A_8: return a;
        // Inverse of the flip in Decode. Blue and alpha are not stored.
        case GR_FORMAT_VU_88: return (r ^ 0x80) | ((g ^ 0x80) << 8);
        default: return 0;
    }
}

// "ARGB 16161616": each channel c as c x 257 (blue lowest, alpha highest).
inline u64 Encode64(u32 p) {
    u64 out = 0;
    // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB. The product is 64 bits wide
    // because the shift reaches 48.
    for (u32 s = 0; s < 4; ++s)
        out |= u64((p >> (8 * s)) & 255) * 257u << (16 * s);
    return out;
}

// Deterministic bytes.
inline void FillRandom(std::vector<byte>& data, u64 startValue) {
    ImgTest::Rng rng(startValue);
    for (byte& b : data)
        b = byte(rng.Next());
}

// A smooth "ARGB 8888" image with alphas from 128 up (block coding keeps
// such images close).
inline Levels SmoothArgb(Coord2u dims, u32 levels) {
    Levels img(GR_FORMAT_ARGB_8888, dims, levels);
    for (u32 l = 0; l < levels; ++l) {
        const Coord2u d = img.LevelDims(l);
        for (u32 y = 0; y < d.y; ++y)
            for (u32 x = 0; x < d.x; ++x) {
                // No channel is clamped, so dims must keep each one within 0 to 255. At x = 7, y =
                // 4 alpha is 250; past 255 it would wrap to a small value.
                const u32 p = Argb(160 + 10 * x + 5 * y, 40 + 10 * x, 60 + 12 * y, 200 - 8 * x - 5 * y);
                std::memcpy(img.data[l].data() + 4 * (y * d.x + x), &p, 4);
            }
    }
    return img;
}

// A palette of 256 distinct colours that 565 represents exactly, entry 7
// translucent (alpha 10, the smallest).
inline std::vector<u32> TestPalette() {
    std::vector<u32> pal(256);
    for (u32 i = 0; i < 256; ++i) {
        const u32 c565 = (i * 40503u) & 0xFFFF;  // odd factor: distinct values
        // For i = 1, c565 is 0x9E37 with fields 19, 49 and 23, which widen to 156, 199 and 189. Dn
        // turns these back into the same fields.
        pal[i] = 0xFF000000u | (Rep5(c565 >> 11) << 16) | (Rep6((c565 >> 5) & 63) << 8) | Rep5(c565 & 31);
    }
    pal[7] = (pal[7] & 0xFFFFFF) | (10u << 24);
    return pal;
}

// A channel is skipped only if its whole mask byte is zero. For 0xFF102030 and 0xF0122030 the
// result is 15 from alpha, or 2 from red with mask 0x00FFFFFF.
inline u32 MaxChannelDiff(u32 a, u32 b, u32 mask = 0xFFFFFFFFu) {
    u32 m = 0;
    for (u32 s = 0; s < 32; s += 8) {
        if (!((mask >> s) & 255))
            continue;
        // The channels become signed before the subtraction, since an unsigned difference would
        // wrap when b's is larger.
        const int d = std::abs(int((a >> s) & 255) - int((b >> s) & 255));
        m = u32(d) > m ? u32(d) : m;
    }
    return m;
}

}  // namespace ImgConvTest
