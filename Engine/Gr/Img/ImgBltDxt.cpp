// Blitters between "ARGB 8888" and the block-compressed formats, and the two
// preserve flags of the formats that support them. The block codec is
// ImgDxt; this file cuts regions into blocks, fills partial blocks, moves
// the channels of the normal-map formats and keeps what the flags preserve.
// The encoders end between two rows of blocks when the script's call that
// runs them is stopped (StopCalled): the caller drops the image.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "Core/Basics/Error.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgDxt.h"

using namespace ImgPix;

namespace {

// ---------------------------------------------------------------------------
// Block decoders: the 16 pixels of one block.

struct Null {};

template <u32 ALPHA_ENC, u32 COLOR_MODE>
struct DecodePair {
    static void Decode(u32 pixels[16], const byte* block) {
        ImgDxtDecodeBlock(pixels, block, ALPHA_ENC, COLOR_MODE);
    }
};

// The colour policies of the decoders of "DXT4" and "DXTL".
using AlphaUnmult = DecodePair<IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PREMULT>;
using AlphaMult = DecodePair<IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED>;

// "DXTN": red travels in the interpolated alpha.
struct DecodeNormal {
    static void Decode(u32 pixels[16], const byte* block) {
        ImgDxtDecodeBlock(pixels, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
        for (u32 i = 0; i < 16; ++i)
            pixels[i] = 0xff000000u | (A(pixels[i]) << 16) | (pixels[i] & 0xffffu);
    }
};

// "DXTA": the interpolated alpha over white.
struct DecodeAlphaOnly {
    static void Decode(u32 pixels[16], const byte* block) {
        ImgDxtDecodeBlock(pixels, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
        for (u32 i = 0; i < 16; ++i)
            pixels[i] |= 0x00ffffffu;
    }
};

// "3DC": green from the first half, red from the second, blue the z of the
// unit normal they describe.
struct Decode3Dc {
    static void Decode(u32 pixels[16], const byte* block) {
        u32 xs[16], ys[16];
        ImgDxtDecodeBlock(xs, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
        ImgDxtDecodeBlock(ys, block + 8, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
        for (u32 i = 0; i < 16; ++i) {
            const u32 g = A(xs[i]), r = A(ys[i]);
            const float x = float(g) / 128.0f - 1.0f;
            const float y = float(r) / 128.0f - 1.0f;
            float s = 1.0f - (x * x + y * y);
            if (s < 0.0f)
                s = 0.0f;
            const u32 b = u32(i32((std::sqrt(s) + 1.0f) * 127.5f)) & 0xff;
            pixels[i] = Argb(255, r, g, b);
        }
    }
};

template <u32 BLOCK_BYTES, typename DECODE>
void DecodeRegion(byte* dest, u32 destPitch, const byte* source, u32 sourcePitch, Coord2u dims) {
    for (u32 by = 0; by * 4 < dims.y; ++by, source += sourcePitch) {
        const byte* block = source;
        const u32 rows = dims.y - by * 4 < 4 ? dims.y - by * 4 : 4;
        for (u32 bx = 0; bx * 4 < dims.x; ++bx, block += BLOCK_BYTES) {
            u32 pixels[16];
            DECODE::Decode(pixels, block);
            const u32 cols = dims.x - bx * 4 < 4 ? dims.x - bx * 4 : 4;
            for (u32 j = 0; j < rows; ++j) {
                byte* out = dest + std::size_t(by * 4 + j) * destPitch + std::size_t(bx) * 16;
                std::memcpy(out, pixels + 4 * j, 4 * cols);
            }
        }
    }
}

// The 16 pixels of block (bx, by) of an "ARGB 8888" region; a pixel outside
// the region repeats the one gathered just before it.
inline void Gather(u32 pixels[16], const byte* source, u32 sourcePitch, Coord2u dims, u32 bx, u32 by) {
    for (u32 j = 0; j < 4; ++j) {
        const u32 y = by * 4 + j;
        for (u32 i = 0; i < 4; ++i) {
            const u32 x = bx * 4 + i, k = 4 * j + i;
            pixels[k] = x < dims.x && y < dims.y ? Load32(source + std::size_t(y) * sourcePitch + 4 * std::size_t(x))
                                                 : pixels[k - 1];
        }
    }
}

inline void StoreWords(byte* dest, const u32* words, u32 count) { std::memcpy(dest, words, 4 * count); }

// ---------------------------------------------------------------------------
// Decoding blitters

// Decodes SOURCE_FORMAT blocks of BLOCK_BYTES with DECODE into "ARGB 8888".
template <u32 SOURCE_FORMAT, u32 BLOCK_BYTES, typename DECODE>
class CBltFromBlocks : public CBltInterface {
public:
    CBltFromBlocks() : CBltInterface(GR_FORMAT_ARGB_8888, EGrFormat(SOURCE_FORMAT), 0) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        DecodeRegion<BLOCK_BYTES, DECODE>(static_cast<byte*>(dest), destPitch, static_cast<const byte*>(source),
                                          sourcePitch, dims);
    }
};

template <typename DEST, u32 DB>
using CBltFromDxt1 = CBltFromBlocks<GR_FORMAT_DXT1, 8, DecodePair<IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN>>;
template <typename DEST, u32 DB>
using CBltFromDxt2 = CBltFromBlocks<GR_FORMAT_DXT2, 16, DecodePair<IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PREMULT>>;
template <typename DEST, u32 DB>
using CBltFromDxt3 = CBltFromBlocks<GR_FORMAT_DXT3, 16, DecodePair<IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PLAIN>>;
// "DXT4", "DXT5", "DXTL" by their colour policy, and (NORMAL 1) "DXTN".
template <u32 FORMAT, typename POLICY, u32 NORMAL>
using CBltFromDxt45 =
    CBltFromBlocks<FORMAT, 16,
                   std::conditional_t<NORMAL != 0, DecodeNormal,
                                      std::conditional_t<std::is_same_v<POLICY, Null>,
                                                         DecodePair<IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN>, POLICY>>>;
template <typename DEST, u32 DB>
using CBltFromDxta = CBltFromBlocks<GR_FORMAT_DXTA, 8, DecodeAlphaOnly>;
template <typename DEST, u32 DB>
using CBltFrom3Dc = CBltFromBlocks<GR_FORMAT_3DC, 16, Decode3Dc>;

// ---------------------------------------------------------------------------
// Encoding blitters

// Encodes with (ALPHA_ENC, COLOR_MODE). FLAGS GR_BLT_PRESERVE_DEST_RGB writes
// only the alpha half; NORMAL 1 moves red into alpha first ("DXTN").
template <u32 ALPHA_ENC, u32 COLOR_MODE, typename SOURCE, u32 SB, u32 FLAGS, u32 NORMAL>
class CBltToDxt : public CBltInterface {
    static constexpr u32 BLOCK_BYTES = ALPHA_ENC == IMG_DXT_ALPHA_1BIT || COLOR_MODE == IMG_DXT_COLOR_NONE ? 8 : 16;

public:
    explicit CBltToDxt(EGrFormat dest) : CBltInterface(dest, GR_FORMAT_ARGB_8888, FLAGS) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* row = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 by = 0; by * 4 < dims.y && !StopCalled(); ++by, row += destPitch) {
            byte* block = row;
            for (u32 bx = 0; bx * 4 < dims.x; ++bx, block += BLOCK_BYTES) {
                u32 pixels[16], words[4], count;
                Gather(pixels, s, sourcePitch, dims, bx, by);
                if constexpr (NORMAL != 0)
                    for (u32 i = 0; i < 16; ++i)
                        pixels[i] = (R(pixels[i]) << 24) | 0x800000u | (pixels[i] & 0xffffu);
                ImgDxtEncodeColor(words, &count, pixels, ALPHA_ENC, COLOR_MODE);
                if constexpr ((FLAGS & GR_BLT_PRESERVE_DEST_RGB) != 0) {
                    ASSERTMSG(count == 4, "resultCount == 4");
                    StoreWords(block, words, 2);
                } else {
                    StoreWords(block, words, count);
                }
            }
        }
    }
};

// "DXT1" keeping the destination's colour (FLAGS GR_BLT_PRESERVE_DEST_RGB)
// or its one-bit alpha (GR_BLT_PRESERVE_DEST_ALPHA).
template <typename SOURCE, u32 SB, u32 FLAGS>
class CBltToDxt1 : public CBltInterface {
public:
    CBltToDxt1() : CBltInterface(GR_FORMAT_DXT1, GR_FORMAT_ARGB_8888, FLAGS) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* row = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 by = 0; by * 4 < dims.y && !StopCalled(); ++by, row += destPitch) {
            byte* block = row;
            for (u32 bx = 0; bx * 4 < dims.x; ++bx, block += 8) {
                u32 pixels[16], kept[16], words[4], count;
                Gather(pixels, s, sourcePitch, dims, bx, by);
                ImgDxtDecodeBlock(kept, block, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
                for (u32 i = 0; i < 16; ++i)
                    pixels[i] = (FLAGS & GR_BLT_PRESERVE_DEST_RGB) ? (kept[i] & 0x00ffffffu) | (pixels[i] & 0xff000000u)
                                                                   : (kept[i] & 0xff000000u) | (pixels[i] & 0x00ffffffu);
                ImgDxtEncodeColor(words, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
                ASSERTMSG(count == 2, "resultCount == 2");
                StoreWords(block, words, 2);
            }
        }
    }
};

// "3DC": green into the first half, red into the second.
template <typename SOURCE, u32 SB, u32 FLAGS, u32 NORMAL>
class CBltTo3Dc : public CBltInterface {
public:
    CBltTo3Dc() : CBltInterface(GR_FORMAT_3DC, GR_FORMAT_ARGB_8888, FLAGS) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* row = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        for (u32 by = 0; by * 4 < dims.y && !StopCalled(); ++by, row += destPitch) {
            byte* block = row;
            for (u32 bx = 0; bx * 4 < dims.x; ++bx, block += 16) {
                u32 pixels[16], xs[16], ys[16], words[4], xCount, yCount;
                Gather(pixels, s, sourcePitch, dims, bx, by);
                for (u32 i = 0; i < 16; ++i) {
                    xs[i] = pixels[i] << 16;
                    ys[i] = pixels[i] << 8;
                }
                ImgDxtEncodeColor(words, &xCount, xs, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
                ASSERTMSG(xCount == 2, "xResultCount == 2");
                ImgDxtEncodeColor(words + 2, &yCount, ys, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
                ASSERTMSG(yCount == 2, "yResultCount == 2");
                StoreWords(block, words, 4);
            }
        }
    }
};

// Between two "DXT3" or two "DXT5" images: the alpha half of every block
// from the source, the colour half kept.
class CBltDxt35PreserveDestRgb : public CBltInterface {
public:
    explicit CBltDxt35PreserveDestRgb(EGrFormat format) : CBltInterface(format, format, GR_BLT_PRESERVE_DEST_RGB) {}
    void Blt(void* dest, const u32*, const u8*, u32 destPitch, const void* source, const u32*, u32 sourcePitch,
             Coord2u dims) const override {
        byte* d = static_cast<byte*>(dest);
        const byte* s = static_cast<const byte*>(source);
        const u32 blocks = (dims.x + 3) / 4;
        for (u32 by = 0; by * 4 < dims.y; ++by, d += destPitch, s += sourcePitch)
            for (u32 bx = 0; bx < blocks; ++bx)
                std::memcpy(d + 16 * std::size_t(bx), s + 16 * std::size_t(bx), 8);
    }
};

}  // namespace

#define BLT_OBJECT IMG_STATIC_OBJECT

void ImgBltRegisterDxtBlitters() {
    BLT_OBJECT(CBltDxt35PreserveDestRgb)(GR_FORMAT_DXT3);
    BLT_OBJECT(CBltDxt35PreserveDestRgb)(GR_FORMAT_DXT5);

    // Into "ARGB 8888".
    BLT_OBJECT(CBltFromDxt1<Null, 4>);
    BLT_OBJECT(CBltFromDxt2<Null, 4>);
    BLT_OBJECT(CBltFromDxt3<Null, 4>);
    BLT_OBJECT(CBltFromDxt45<GR_FORMAT_DXT4, AlphaUnmult, 0>);
    BLT_OBJECT(CBltFromDxt45<GR_FORMAT_DXT5, Null, 0>);
    BLT_OBJECT(CBltFromDxt45<GR_FORMAT_DXTL, AlphaMult, 0>);
    BLT_OBJECT(CBltFromDxt45<GR_FORMAT_DXTN, Null, 1>);
    BLT_OBJECT(CBltFromDxta<Null, 4>);
    BLT_OBJECT(CBltFrom3Dc<Null, 4>);

    // Out of "ARGB 8888".
    BLT_OBJECT(CBltTo3Dc<Null, 4, 0, 0>);
    BLT_OBJECT(CBltToDxt<1, 0, Null, 4, 0, 0>)(GR_FORMAT_DXT1);
    BLT_OBJECT(CBltToDxt<2, 1, Null, 4, 0, 0>)(GR_FORMAT_DXT2);
    BLT_OBJECT(CBltToDxt<2, 0, Null, 4, 0, 0>)(GR_FORMAT_DXT3);
    BLT_OBJECT(CBltToDxt<3, 1, Null, 4, 0, 0>)(GR_FORMAT_DXT4);
    BLT_OBJECT(CBltToDxt<3, 0, Null, 4, 0, 0>)(GR_FORMAT_DXT5);
    BLT_OBJECT(CBltToDxt<3, 3, Null, 4, 0, 0>)(GR_FORMAT_DXTA);
    BLT_OBJECT(CBltToDxt<3, 2, Null, 4, 0, 0>)(GR_FORMAT_DXTL);
    BLT_OBJECT(CBltToDxt<2, 0, Null, 4, 4, 0>)(GR_FORMAT_DXT3);
    BLT_OBJECT(CBltToDxt<3, 0, Null, 4, 4, 0>)(GR_FORMAT_DXT5);
    BLT_OBJECT(CBltToDxt<3, 0, Null, 4, 0, 1>)(GR_FORMAT_DXTN);
    BLT_OBJECT(CBltToDxt1<Null, 4, 4>);
    BLT_OBJECT(CBltToDxt1<Null, 4, 2>);
}
