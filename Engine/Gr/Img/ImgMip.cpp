// Mip shrinkers and ImgMipGenerate.
//
// A linear shrinker filters 2x2 (or 2x1, 1x2) source pixels into one
// destination pixel with the downsample policy of its format. A block
// shrinker decodes the source blocks under a destination block, filters, and
// encodes the 16 pixels again; destination pixels outside the level repeat
// the pixel before them in row order (as the encoding blitters fill partial
// blocks), so nothing undefined enters the end-point fit. A destination
// block whose source blocks are all one and the same block of one colour is
// that block again, so a solid colour keeps its encoding down the chain.
#include "Engine/Gr/Img/ImgMip.h"

#include <cstring>
#include <mutex>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"

using namespace ImgPix;

namespace {

TImgRegistry<CShrinkInterface, CShrinkHashKey>& Registry() {
    static TImgRegistry<CShrinkInterface, CShrinkHashKey> s_registry;
    return s_registry;
}

template <u32 WIDTH>
inline u32 Get(u32 p, u32 shift) {
    if constexpr (WIDTH == 0)
        return 0;
    else
        return (p >> shift) & ((1u << WIDTH) - 1u);
}

// Rounded average of N values (N = 2 or 4).
template <u32 N>
inline u32 Average(u32 sum) {
    return (sum + N / 2) / N;
}

// Rounded weighted average of one field (weights adding up to total).
inline u32 RoundedWeighted(const u32* p, const u64* w, u32 n, u64 total, u32 shift, u32 width) {
    u64 sum = 0;
    for (u32 i = 0; i < n; ++i)
        sum += ((p[i] >> shift) & ((1u << width) - 1u)) * w[i];
    return u32((sum + total / 2) / total);
}

// At most three taps on each axis (an odd side).
constexpr u32 MAX_TAPS = 9;

// ---------------------------------------------------------------------------
// Downsample policies: Filter<N>(pixels) -> pixel, over N = 2 or 4 packed words,
// and FilterWeighted(pixels, weights, n, total) for the general case.

// Alpha-weighted: equal alphas give the rounded average colour and keep the
// alpha; otherwise each colour channel is weighted by alpha (truncated) and
// the alpha is the truncated average. Widths in the order blue, green, red
// (luminance), alpha; fields lie in that order from bit 0.
template <u32 WB, u32 WG, u32 WR, u32 WA>
struct CDownsampleBgra {
    static constexpr u32 SG = WB, SR = WB + WG, SA = WB + WG + WR;
    template <u32 N>
    static u32 Filter(const u32* p) {
        u32 alpha[N];
        bool equal = true;
        u32 alphaSum = 0;
        for (u32 i = 0; i < N; ++i) {
            alpha[i] = Get<WA>(p[i], SA);
            alphaSum += alpha[i];
            equal = equal && alpha[i] == alpha[0];
        }
        u32 sums[3] = {0, 0, 0};
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, SG, SR};
        u32 out = 0;
        if (equal) {
            for (u32 i = 0; i < N; ++i)
                for (u32 k = 0; k < 3; ++k)
                    if (widths[k])
                        sums[k] += (p[i] >> shifts[k]) & ((1u << widths[k]) - 1u);
            for (u32 k = 0; k < 3; ++k)
                if (widths[k])
                    out |= Average<N>(sums[k]) << shifts[k];
            return out | (alpha[0] << SA);
        }
        ASSERTMSG(alphaSum, "a");
        for (u32 i = 0; i < N; ++i)
            for (u32 k = 0; k < 3; ++k)
                if (widths[k])
                    sums[k] += ((p[i] >> shifts[k]) & ((1u << widths[k]) - 1u)) * alpha[i];
        for (u32 k = 0; k < 3; ++k)
            if (widths[k])
                out |= (sums[k] / alphaSum) << shifts[k];
        return out | ((alphaSum / N) << SA);
    }
    // The same rules over n pixels with integer weights that add up to total.
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, SG, SR};
        bool equal = true;
        u64 alphaSum = 0;
        for (u32 i = 0; i < n; ++i) {
            alphaSum += Get<WA>(p[i], SA) * w[i];
            equal = equal && Get<WA>(p[i], SA) == Get<WA>(p[0], SA);
        }
        u64 sums[3] = {0, 0, 0};
        u32 out = 0;
        for (u32 i = 0; i < n; ++i)
            for (u32 k = 0; k < 3; ++k)
                if (widths[k])
                    sums[k] += ((p[i] >> shifts[k]) & ((1u << widths[k]) - 1u)) * w[i] *
                               (equal ? 1u : Get<WA>(p[i], SA));
        for (u32 k = 0; k < 3; ++k)
            if (widths[k])
                out |= u32(equal ? (sums[k] + total / 2) / total : sums[k] / alphaSum) << shifts[k];
        return out | (equal ? Get<WA>(p[0], SA) : u32(alphaSum / total)) << SA;
    }
};
using CDownsampleBgra32 = CDownsampleBgra<8, 8, 8, 8>;

// One-bit alpha (its top bit): equal alphas give the rounded average;
// otherwise the truncated average of the pixels whose alpha is set, and the
// alpha is set when at least half of them have it (two pixels: the set one).
template <u32 WB, u32 WG, u32 WR, u32 WA>
struct CDownsampleBgr1ba {
    static constexpr u32 SG = WB, SR = WB + WG, SA = WB + WG + WR;
    static constexpr u32 COLOR_MASK = (1u << SA) - 1u;
    template <u32 N>
    static u32 Filter(const u32* p) {
        bool set[N];
        u32 setCount = 0;
        for (u32 i = 0; i < N; ++i) {
            set[i] = (Get<WA>(p[i], SA) >> (WA - 1)) & 1;
            setCount += set[i];
        }
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, SG, SR};
        u32 sums[3] = {0, 0, 0};
        u32 out = 0;
        if (setCount == 0 || setCount == N) {
            for (u32 i = 0; i < N; ++i)
                for (u32 k = 0; k < 3; ++k)
                    sums[k] += (p[i] >> shifts[k]) & ((1u << widths[k]) - 1u);
            for (u32 k = 0; k < 3; ++k)
                out |= Average<N>(sums[k]) << shifts[k];
            return out | (p[0] & ~COLOR_MASK);
        }
        u32 fullAlpha = 0;
        for (u32 i = 0; i < N; ++i) {
            if (!set[i])
                continue;
            fullAlpha = p[i] & ~COLOR_MASK;
            for (u32 k = 0; k < 3; ++k)
                sums[k] += (p[i] >> shifts[k]) & ((1u << widths[k]) - 1u);
        }
        for (u32 k = 0; k < 3; ++k)
            out |= (sums[k] / setCount) << shifts[k];
        const bool alphaSet = N == 2 || setCount >= 2;
        return out | (alphaSet ? fullAlpha : 0);
    }
    // Weighted: the set pixels' weight takes the place of their count, and
    // the bit is set when they hold at least half of the total weight.
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, SG, SR};
        u64 setWeight = 0;
        u32 setCount = 0, fullAlpha = 0;
        for (u32 i = 0; i < n; ++i)
            if ((Get<WA>(p[i], SA) >> (WA - 1)) & 1) {
                setWeight += w[i];
                ++setCount;
                fullAlpha = p[i] & ~COLOR_MASK;
            }
        const bool all = setCount == 0 || setCount == n;
        u64 sums[3] = {0, 0, 0};
        for (u32 i = 0; i < n; ++i) {
            if (!all && !((Get<WA>(p[i], SA) >> (WA - 1)) & 1))
                continue;
            for (u32 k = 0; k < 3; ++k)
                sums[k] += ((p[i] >> shifts[k]) & ((1u << widths[k]) - 1u)) * w[i];
        }
        u32 out = 0;
        for (u32 k = 0; k < 3; ++k)
            out |= u32(all ? (sums[k] + total / 2) / total : sums[k] / setWeight) << shifts[k];
        if (all)
            return out | (p[0] & ~COLOR_MASK);
        return out | (2 * setWeight >= total ? fullAlpha : 0);
    }
};

// Rounded average of every colour field; no alpha.
template <u32 WB, u32 WG, u32 WR>
struct CDownsampleBgr {
    template <u32 N>
    static u32 Filter(const u32* p) {
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, WB, WB + WG};
        u32 out = 0;
        for (u32 k = 0; k < 3; ++k) {
            u32 sum = 0;
            for (u32 i = 0; i < N; ++i)
                sum += (p[i] >> shifts[k]) & ((1u << widths[k]) - 1u);
            out |= Average<N>(sum) << shifts[k];
        }
        return out;
    }
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        constexpr u32 widths[3] = {WB, WG, WR};
        constexpr u32 shifts[3] = {0, WB, WB + WG};
        u32 out = 0;
        for (u32 k = 0; k < 3; ++k)
            out |= RoundedWeighted(p, w, n, total, shifts[k], widths[k]) << shifts[k];
        return out;
    }
};

// One field of WIDTH bits at SHIFT: the rounded average.
template <u32 SHIFT, u32 WIDTH>
struct CDownsampleMono {
    template <u32 N>
    static u32 Filter(const u32* p) {
        u32 sum = 0;
        for (u32 i = 0; i < N; ++i)
            sum += Get<WIDTH>(p[i], SHIFT);
        return Average<N>(sum) << SHIFT;
    }
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        return RoundedWeighted(p, w, n, total, SHIFT, WIDTH) << SHIFT;
    }
};
using CDownsampleMono32 = CDownsampleMono<24, 8>;

// Rounded average of all four bytes.
struct CDownsampleBgrl32 {
    template <u32 N>
    static u32 Filter(const u32* p) {
        u32 out = 0;
        for (u32 shift = 0; shift < 32; shift += 8) {
            u32 sum = 0;
            for (u32 i = 0; i < N; ++i)
                sum += (p[i] >> shift) & 0xff;
            out |= Average<N>(sum) << shift;
        }
        return out;
    }
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        u32 out = 0;
        for (u32 shift = 0; shift < 32; shift += 8)
            out |= RoundedWeighted(p, w, n, total, shift, 8) << shift;
        return out;
    }
};

// Premultiplied colour: each pixel is un-premultiplied first.
struct CDownsamplePremult {
    static u32 Unpremultiply(u32 p) {
        const u32 a = A(p);
        if (!a)
            return p;
        auto un = [a](u32 c) {
            const u32 v = c * 255 / a;
            return v > 255 ? 255u : v;
        };
        return Argb(a, un(R(p)), un(G(p)), un(B(p)));
    }
    template <u32 N>
    static u32 Filter(const u32* p) {
        u32 q[N];
        for (u32 i = 0; i < N; ++i)
            q[i] = Unpremultiply(p[i]);
        return CDownsampleBgra32::Filter<N>(q);
    }
    static u32 FilterWeighted(const u32* p, const u64* w, u32 n, u64 total) {
        u32 q[MAX_TAPS];
        for (u32 i = 0; i < n; ++i)
            q[i] = Unpremultiply(p[i]);
        return CDownsampleBgra32::FilterWeighted(q, w, n, total);
    }
};

// ---------------------------------------------------------------------------
// Taps of a general shrink

// The source pixels of destination index i along one axis and their weights:
// one tap where the side keeps its size (1), two of weight 1 where it halves
// exactly, and for an odd side 2d + 1 -> d the three pixels 2i, 2i + 1,
// 2i + 2 with weights d - i, d, i + 1 (the overlaps of destination pixel i's
// footprint, in units of 1 / d; every source pixel weighs d in all).
struct CTaps {
    u32 count;
    u32 index[3];
    u64 weight[3];
    u64 total;

    CTaps(u32 i, u32 sourceSide, u32 destSide) {
        if (sourceSide == destSide) {
            count = 1;
            index[0] = i;
            weight[0] = total = 1;
        } else if (sourceSide == 2 * destSide) {
            count = 2;
            index[0] = 2 * i;
            index[1] = 2 * i + 1;
            weight[0] = weight[1] = 1;
            total = 2;
        } else {
            ASSERTMSG(sourceSide == 2 * destSide + 1, "sourceSide == 2 * destSide + 1");
            count = 3;
            for (u32 k = 0; k < 3; ++k)
                index[k] = 2 * i + k;
            weight[0] = destSide - i;
            weight[1] = destSide;
            weight[2] = i + 1;
            total = 2 * u64(destSide) + 1;
        }
    }
};

// The filter of destination pixel (x, y): fetch(sx, sy) gives source pixels.
template <typename POLICY, typename FETCH>
inline u32 FilterAt(const CTaps& tx, const CTaps& ty, FETCH fetch) {
    u32 p[MAX_TAPS];
    u64 w[MAX_TAPS];
    u32 n = 0;
    for (u32 j = 0; j < ty.count; ++j)
        for (u32 i = 0; i < tx.count; ++i, ++n) {
            p[n] = fetch(tx.index[i], ty.index[j]);
            w[n] = tx.weight[i] * ty.weight[j];
        }
    return POLICY::FilterWeighted(p, w, n, tx.total * ty.total);
}

// ---------------------------------------------------------------------------
// Linear shrinkers

// The three operations of a shrinker, each one instance of DERIVED::Run<SX, SY>
// (SX x SY source pixels per destination pixel).
template <typename DERIVED>
class TShrink : public CShrinkInterface {
public:
    explicit TShrink(EGrFormat format) : CShrinkInterface(format) {}
    void ShrinkBoth(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                    u32 sourcePitch) const override {
        DERIVED::template Run<2, 2>(dest, destPitch, destDims, source, sourcePitch);
    }
    void ShrinkHorz(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                    u32 sourcePitch) const override {
        DERIVED::template Run<2, 1>(dest, destPitch, destDims, source, sourcePitch);
    }
    void ShrinkVert(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                    u32 sourcePitch) const override {
        DERIVED::template Run<1, 2>(dest, destPitch, destDims, source, sourcePitch);
    }
    void ShrinkAny(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch,
                   Coord2u sourceDims) const override {
        DERIVED::RunAny(dest, destPitch, destDims, source, sourcePitch, sourceDims);
    }
};

template <typename POLICY, u32 BYTES>
class CShrinkLinear : public TShrink<CShrinkLinear<POLICY, BYTES>> {
public:
    explicit CShrinkLinear(EGrFormat format) : TShrink<CShrinkLinear<POLICY, BYTES>>(format) {}

    template <u32 SX, u32 SY>
    static void Run(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch) {
        if (!destPitch)
            destPitch = destDims.x * BYTES;
        if (!sourcePitch)
            sourcePitch = destDims.x * SX * BYTES;
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < destDims.y; ++y, d += destPitch, s += SY * std::size_t(sourcePitch)) {
            for (u32 x = 0; x < destDims.x; ++x) {
                const byte* sp = s + std::size_t(SX) * x * BYTES;
                u32 p[4];
                p[0] = u32(LoadPixel<BYTES>(sp));
                if constexpr (SX == 2 && SY == 2) {
                    p[1] = u32(LoadPixel<BYTES>(sp + BYTES));
                    p[2] = u32(LoadPixel<BYTES>(sp + sourcePitch));
                    p[3] = u32(LoadPixel<BYTES>(sp + sourcePitch + BYTES));
                    StorePixel<BYTES>(d + std::size_t(x) * BYTES, POLICY::template Filter<4>(p));
                } else {
                    p[1] = u32(LoadPixel<BYTES>(SX == 2 ? sp + BYTES : sp + sourcePitch));
                    StorePixel<BYTES>(d + std::size_t(x) * BYTES, POLICY::template Filter<2>(p));
                }
            }
        }
    }

    static void RunAny(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch,
                       Coord2u sourceDims) {
        if (!destPitch)
            destPitch = destDims.x * BYTES;
        if (!sourcePitch)
            sourcePitch = sourceDims.x * BYTES;
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 y = 0; y < destDims.y; ++y, d += destPitch) {
            const CTaps ty(y, sourceDims.y, destDims.y);
            for (u32 x = 0; x < destDims.x; ++x) {
                const CTaps tx(x, sourceDims.x, destDims.x);
                const u32 out = FilterAt<POLICY>(tx, ty, [&](u32 sx, u32 sy) {
                    return u32(LoadPixel<BYTES>(s + std::size_t(sy) * sourcePitch + std::size_t(sx) * BYTES));
                });
                StorePixel<BYTES>(d + std::size_t(x) * BYTES, out);
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Block shrinkers

// Decodes source blocks into pixels and encodes them again. DECODE_ENC and
// DECODE_MODE decode; ENCODE_ENC and ENCODE_MODE encode. THREE_DC marks the
// two-channel format (two interpolated halves, red then green).
template <typename POLICY, u32 BLOCK_BYTES, u32 DECODE_ENC, u32 DECODE_MODE, u32 ENCODE_ENC, u32 ENCODE_MODE,
          bool THREE_DC = false>
class CShrinkBlocks : public TShrink<CShrinkBlocks<POLICY, BLOCK_BYTES, DECODE_ENC, DECODE_MODE, ENCODE_ENC,
                                                     ENCODE_MODE, THREE_DC>> {
    using Base = TShrink<CShrinkBlocks>;

public:
    explicit CShrinkBlocks(EGrFormat format) : Base(format) {}

    static void DecodeBlock(u32 pixels[16], const byte* block) {
        if constexpr (THREE_DC) {
            u32 xs[16], ys[16];
            ImgDxtDecodeBlock(xs, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
            ImgDxtDecodeBlock(ys, block + 8, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = Argb(255, A(xs[i]), A(ys[i]), 0);
        } else {
            ImgDxtDecodeBlock(pixels, block, DECODE_ENC, DECODE_MODE);
        }
    }

    // Decodes count x count source blocks from block (firstX, firstY) into
    // area; blocks outside the level (sourceBlocks) are left as they are.
    template <u32 SIDE>
    static void DecodeArea(u32 (&area)[SIDE][SIDE], const byte* source, u32 sourcePitch, u32 firstX, u32 firstY,
                           u32 countX, u32 countY, u32 sourceBlocksX, u32 sourceBlocksY) {
        for (u32 j = 0; j < countY && firstY + j < sourceBlocksY; ++j)
            for (u32 i = 0; i < countX && firstX + i < sourceBlocksX; ++i) {
                u32 pixels[16];
                DecodeBlock(pixels, source + std::size_t(firstY + j) * sourcePitch +
                                        std::size_t(firstX + i) * BLOCK_BYTES);
                for (u32 r = 0; r < 4; ++r)
                    std::memcpy(area[4 * j + r] + 4 * i, pixels + 4 * r, 16);
            }
    }

    // A destination block over source blocks that are all the same block of
    // one colour (within the level) is that block again: the filter would
    // give the same colour, and encoding it anew could move it to another
    // pair of end points and so change the colour from level to level.
    static bool CopySolid(byte* dest, const byte* source, u32 sourcePitch, u32 firstX, u32 firstY, u32 countX,
                          u32 countY, u32 sourceBlocksX, u32 sourceBlocksY, Coord2u sourceDims) {
        const byte* first = source + std::size_t(firstY) * sourcePitch + std::size_t(firstX) * BLOCK_BYTES;
        for (u32 j = 0; j < countY && firstY + j < sourceBlocksY; ++j)
            for (u32 i = 0; i < countX && firstX + i < sourceBlocksX; ++i)
                if (std::memcmp(first, source + std::size_t(firstY + j) * sourcePitch +
                                           std::size_t(firstX + i) * BLOCK_BYTES,
                                BLOCK_BYTES) != 0)
                    return false;
        u32 pixels[16];
        DecodeBlock(pixels, first);
        // The first block is whole unless the level is narrower (or lower)
        // than a block, and then it is the only one on that side.
        const u32 w = sourceDims.x - 4 * firstX < 4 ? sourceDims.x - 4 * firstX : 4;
        const u32 h = sourceDims.y - 4 * firstY < 4 ? sourceDims.y - 4 * firstY : 4;
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x)
                if (pixels[4 * y + x] != pixels[0])
                    return false;
        std::memcpy(dest, first, BLOCK_BYTES);
        return true;
    }

    static void EncodeBlock(byte* out, u32 pixels[16]) {
        u32 words[4], count;
        if constexpr (THREE_DC) {
            u32 xs[16], ys[16], yCount;
            for (u32 i = 0; i < 16; ++i) {
                xs[i] = pixels[i] << 8;
                ys[i] = pixels[i] << 16;
            }
            ImgDxtEncodeColor(words, &count, xs, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
            ASSERTMSG(count == 2, "xResultCount == 2");
            ImgDxtEncodeColor(words + 2, &yCount, ys, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
            ASSERTMSG(yCount == 2, "yResultCount == 2");
            count = 4;
        } else {
            ImgDxtEncodeColor(words, &count, pixels, ENCODE_ENC, ENCODE_MODE);
        }
        std::memcpy(out, words, 4 * count);
    }

    template <u32 SX, u32 SY>
    static void Run(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch) {
        const u32 destBlocksX = (destDims.x + 3) / 4, destBlocksY = (destDims.y + 3) / 4;
        const Coord2u sourceDims{destDims.x * SX, destDims.y * SY};
        const u32 sourceBlocksX = (sourceDims.x + 3) / 4, sourceBlocksY = (sourceDims.y + 3) / 4;
        if (!destPitch)
            destPitch = destBlocksX * BLOCK_BYTES;
        if (!sourcePitch)
            sourcePitch = sourceBlocksX * BLOCK_BYTES;
        byte* destRow = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 by = 0; by < destBlocksY; ++by, destRow += destPitch) {
            for (u32 bx = 0; bx < destBlocksX; ++bx) {
                if (CopySolid(destRow + std::size_t(bx) * BLOCK_BYTES, s, sourcePitch, bx * SX, by * SY, SX, SY,
                              sourceBlocksX, sourceBlocksY, sourceDims))
                    continue;
                // The source pixels under this block: up to 8 x 8.
                u32 area[8][8];
                DecodeArea(area, s, sourcePitch, bx * SX, by * SY, SX, SY, sourceBlocksX, sourceBlocksY);
                u32 out[16];
                for (u32 y = 0; y < 4; ++y) {
                    for (u32 x = 0; x < 4; ++x) {
                        const u32 k = 4 * y + x;
                        if (bx * 4 + x >= destDims.x || by * 4 + y >= destDims.y) {
                            out[k] = out[k - 1];  // k > 0: the block's first pixel is inside
                            continue;
                        }
                        u32 p[4];
                        p[0] = area[SY * y][SX * x];
                        if constexpr (SX == 2 && SY == 2) {
                            p[1] = area[2 * y][2 * x + 1];
                            p[2] = area[2 * y + 1][2 * x];
                            p[3] = area[2 * y + 1][2 * x + 1];
                            out[k] = POLICY::template Filter<4>(p);
                        } else {
                            p[1] = SX == 2 ? area[y][2 * x + 1] : area[2 * y + 1][x];
                            out[k] = POLICY::template Filter<2>(p);
                        }
                    }
                }
                EncodeBlock(destRow + std::size_t(bx) * BLOCK_BYTES, out);
            }
        }
    }

    // Any sides (odd ones with three taps): the source pixels under a
    // destination block start at (ox, oy) and span at most 9 pixels, so up to
    // 3 x 3 source blocks are decoded.
    static void RunAny(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch,
                       Coord2u sourceDims) {
        const u32 destBlocksX = (destDims.x + 3) / 4, destBlocksY = (destDims.y + 3) / 4;
        const u32 sourceBlocksX = (sourceDims.x + 3) / 4, sourceBlocksY = (sourceDims.y + 3) / 4;
        if (!destPitch)
            destPitch = destBlocksX * BLOCK_BYTES;
        if (!sourcePitch)
            sourcePitch = sourceBlocksX * BLOCK_BYTES;
        const u32 stepX = sourceDims.x == destDims.x ? 1 : 2, stepY = sourceDims.y == destDims.y ? 1 : 2;
        byte* destRow = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 by = 0; by < destBlocksY; ++by, destRow += destPitch) {
            for (u32 bx = 0; bx < destBlocksX; ++bx) {
                const u32 ox = 4 * bx * stepX, oy = 4 * by * stepY;  // block-aligned
                if (CopySolid(destRow + std::size_t(bx) * BLOCK_BYTES, s, sourcePitch, ox / 4, oy / 4, 3, 3,
                              sourceBlocksX, sourceBlocksY, sourceDims))
                    continue;
                u32 area[12][12] = {};
                DecodeArea(area, s, sourcePitch, ox / 4, oy / 4, 3, 3, sourceBlocksX, sourceBlocksY);
                u32 out[16];
                for (u32 y = 0; y < 4; ++y) {
                    for (u32 x = 0; x < 4; ++x) {
                        const u32 k = 4 * y + x;
                        const u32 dx = bx * 4 + x, dy = by * 4 + y;
                        if (dx >= destDims.x || dy >= destDims.y) {
                            out[k] = out[k - 1];  // k > 0: the block's first pixel is inside
                            continue;
                        }
                        out[k] = FilterAt<POLICY>(CTaps(dx, sourceDims.x, destDims.x),
                                                  CTaps(dy, sourceDims.y, destDims.y),
                                                  [&](u32 sx, u32 sy) { return area[sy - oy][sx - ox]; });
                    }
                }
                EncodeBlock(destRow + std::size_t(bx) * BLOCK_BYTES, out);
            }
        }
    }
};

template <typename POLICY>
using CShrinkDxt1 = CShrinkBlocks<POLICY, 8, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN, IMG_DXT_ALPHA_1BIT,
                                  IMG_DXT_COLOR_PLAIN>;
template <typename POLICY, u32 MODE>
using CShrinkDxt23 = CShrinkBlocks<POLICY, 16, IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PLAIN, IMG_DXT_ALPHA_EXPLICIT,
                                   MODE>;
template <typename POLICY, u32 MODE>
using CShrinkDxt45 = CShrinkBlocks<POLICY, 16, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN, IMG_DXT_ALPHA_INTERP,
                                   MODE>;
template <typename POLICY>
using CShrinkDxta = CShrinkBlocks<POLICY, 8, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE, IMG_DXT_ALPHA_INTERP,
                                  IMG_DXT_COLOR_NONE>;
template <typename POLICY>
using CShrink3Dc = CShrinkBlocks<POLICY, 16, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE, IMG_DXT_ALPHA_INTERP,
                                 IMG_DXT_COLOR_NONE, true>;

// Packed row pitch of a level.
u32 PackedPitch(EGrFormat format, Coord2u dims) {
    if (ImgFmtClassify(format) & IMG_FMT_COMPRESSED)
        return ((dims.x + 3) / 4) * ImgFmtGetBitCount(format) * 2;
    return dims.x * (ImgFmtGetBitCount(format) / 8);
}

}  // namespace

CShrinkInterface::CShrinkInterface(EGrFormat format) : CShrinkHashKey{u32(format)} { ImgMipRegistryInsert(this); }

CShrinkInterface::~CShrinkInterface() { ImgMipRegistryRemove(this); }

const CShrinkInterface* ImgMipRegistryFind(EGrFormat format) { return Registry().Find(CShrinkHashKey{u32(format)}); }

void ImgMipRegistryInsert(CShrinkInterface* shrink) { Registry().Insert(shrink, "!ImgMipRegistryFind(format)"); }

void ImgMipRegistryRemove(CShrinkInterface* shrink) { Registry().Remove(shrink); }

void ImgMipRegistryDestroy() { Registry().Destroy(); }

#define SHRINK_OBJECT IMG_STATIC_OBJECT

void ImgMipRegisterShrinkers() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        Registry().Init();
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgra32, 4>)(GR_FORMAT_ARGB_8888);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgra32, 4>)(GR_FORMAT_XRGB_8888);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgra<4, 4, 4, 4>, 2>)(GR_FORMAT_ARGB_4444);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgr1ba<5, 5, 5, 1>, 2>)(GR_FORMAT_ARGB_1555);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgr<8, 8, 8>, 3>)(GR_FORMAT_RGB_888);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgr<5, 6, 5>, 2>)(GR_FORMAT_RGB_565);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgr<5, 5, 5>, 2>)(GR_FORMAT_RGB_555);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgra<0, 0, 8, 8>, 2>)(GR_FORMAT_AL_88);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleBgra<0, 0, 4, 4>, 1>)(GR_FORMAT_AL_44);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleMono<0, 8>, 1>)(GR_FORMAT_AL_8);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleMono<0, 8>, 1>)(GR_FORMAT_L_8);
        SHRINK_OBJECT(CShrinkLinear<CDownsampleMono<0, 8>, 1>)(GR_FORMAT_A_8);
        SHRINK_OBJECT(CShrinkDxt1<CDownsampleBgr1ba<8, 8, 8, 8>>)(GR_FORMAT_DXT1);
        SHRINK_OBJECT(CShrinkDxt23<CDownsamplePremult, IMG_DXT_COLOR_PREMULT>)(GR_FORMAT_DXT2);
        SHRINK_OBJECT(CShrinkDxt23<CDownsampleBgra32, IMG_DXT_COLOR_PLAIN>)(GR_FORMAT_DXT3);
        SHRINK_OBJECT(CShrinkDxt45<CDownsamplePremult, IMG_DXT_COLOR_PREMULT>)(GR_FORMAT_DXT4);
        SHRINK_OBJECT(CShrinkDxt45<CDownsampleBgra32, IMG_DXT_COLOR_PLAIN>)(GR_FORMAT_DXT5);
        SHRINK_OBJECT(CShrinkDxta<CDownsampleMono32>)(GR_FORMAT_DXTA);
        SHRINK_OBJECT(CShrinkDxt45<CDownsampleBgrl32, IMG_DXT_COLOR_PLAIN>)(GR_FORMAT_DXTL);
        SHRINK_OBJECT(CShrink3Dc<CDownsampleBgra32>)(GR_FORMAT_3DC);
    });
}

void ImgMipGenerate(byte* const* levels, EGrFormat format, Coord2u dims, const u32* pitches, u32 levelsProvided,
                    u32 levelsRequested) {
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(levelsProvided, "levelsProvided");
    ASSERTMSG(levelsProvided <= levelsRequested, "levelsProvided <= levelsRequested");
    const CShrinkInterface* shrink = ImgMipRegistryFind(format);
    ASSERTMSG(shrink, "shrink");

    Coord2u prevDims = ImgCalcLevelDims(dims, levelsProvided - 1);
    u32 prevPitch = pitches ? pitches[levelsProvided - 1] : PackedPitch(format, prevDims);
    for (u32 level = levelsProvided; level < levelsRequested; ++level) {
        const Coord2u nextDims{prevDims.x > 1 ? prevDims.x >> 1 : 1, prevDims.y > 1 ? prevDims.y >> 1 : 1};
        const u32 nextPitch = pitches ? pitches[level] : PackedPitch(format, nextDims);
        const bool shrinkX = nextDims.x < prevDims.x, shrinkY = nextDims.y < prevDims.y;
        const bool odd = (prevDims.x > 1 && (prevDims.x & 1)) || (prevDims.y > 1 && (prevDims.y & 1));
        if (odd) {
            // Three taps on an odd side, so that its last row or column
            // counts as much as every other.
            shrink->ShrinkAny(levels[level], nextPitch, nextDims, levels[level - 1], prevPitch, prevDims);
        } else if (shrinkX && shrinkY) {
            shrink->ShrinkBoth(levels[level], nextPitch, nextDims, levels[level - 1], prevPitch);
        } else if (shrinkX) {
            shrink->ShrinkHorz(levels[level], nextPitch, nextDims, levels[level - 1], prevPitch);
        } else if (shrinkY) {
            shrink->ShrinkVert(levels[level], nextPitch, nextDims, levels[level - 1], prevPitch);
        } else {
            // A 1 x 1 level after an odd chain (3 -> 1 -> 1): a copy.
            const u32 rowBytes = PackedPitch(format, nextDims);
            const u32 rows = (ImgFmtClassify(format) & IMG_FMT_COMPRESSED) ? (nextDims.y + 3) / 4 : nextDims.y;
            for (u32 r = 0; r < rows; ++r)
                std::memmove(levels[level] + std::size_t(r) * nextPitch, levels[level - 1] + std::size_t(r) * prevPitch,
                             rowBytes);
        }
        prevDims = nextDims;
        prevPitch = nextPitch;
    }
}
