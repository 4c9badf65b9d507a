/*
 * Checks copying and converting images between pixel formats, for whole level chains and for
 * rectangles. A blit is looked up by destination format, source format and flags; a direct match
 * takes one pass, and pairs without one may go through ARGB 8888 in two. The tests fill source and
 * destination, convert, and compare each pixel with a reference model that decodes and encodes
 * single values, or compare raw blocks where bytes must survive. Random or patterned destinations
 * reveal writes outside the target. The fixture registers the converters before the first test.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Engine/Gr/Img/ImgPal.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

class ImgBltTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// Either of these flags turns a copy between equal formats into a partial write, so the exact-copy
// check is skipped when one is set.
const u32 PRESERVE = GR_BLT_PRESERVE_DEST_RGB | GR_BLT_PRESERVE_DEST_ALPHA;

// Source data of a format for a table case: random bytes, made canonical
// where a format has spare bits; ARGB sources are smooth (block coding stays
// close) and, for "P 8" destinations, palette colours.
Levels MakeSource(EGrFormat format, EGrFormat dest, Coord2u dims, u32 levels, const std::vector<u32>& palette) {
    if (format == GR_FORMAT_ARGB_8888) {
        Levels img = SmoothArgb(dims, levels);
        if (dest == GR_FORMAT_P_8) {
            for (u32 l = 0; l < levels; ++l)
                for (size_t i = 0; i < img.data[l].size() / 4; ++i) {
                    // 37 is odd and so shares no factor with 256: the walk visits all 256 entries
                    // before it repeats. Adding l starts each level at another entry.
                    u32 p = palette[(i * 37 + l) % 256];
                    if (i % 5 == 4)
                        p = (p & 0xFFFFFF) | (u32(i % 128) << 24);  // translucent: the most transparent entry
                    std::memcpy(img.data[l].data() + 4 * i, &p, 4);
                }
        }
        return img;
    }
    Levels img(format, dims, levels);
    img.palette = palette;
    // The last argument differs for each format and level, so a level written from the wrong
    // source would not match by chance.
    for (u32 l = 0; l < levels; ++l)
        FillRandom(img.data[l], 1000 + u32(format) * 16 + l);
    return img;
}

// Every registered blitter, on a 7 x 5 image (partial blocks) of two levels
// with padded pitches: copies are exact, decoders match the per-pixel model,
// encoders into linear formats give the modelled words, encoders into block
// formats stay close and honour the preserve flags.
TEST_F(ImgBltTest, EveryRegisteredPair) {
    // The array leaves room beyond the 86 keys expected. Registering another blitter changes that
    // count, which RegistryKeysWithEqualHashes checks as well.
    CBltHashKey keys[128];
    const u32 count = ImgBltRegistryGetKeys(keys, 128);
    ASSERT_EQ(count, 86u);
    const std::vector<u32> palette = TestPalette();
    // Level 0 is 7 x 5 and level 1 is 3 x 2, so with 4 x 4 blocks both levels end in partly
    // covered blocks.
    const Coord2u dims{7, 5};
    const u32 levels = 2;
    for (u32 k = 0; k < count; ++k) {
        const CBltHashKey& key = keys[k];
        const EGrFormat df = EGrFormat(key.m_destFormat), sf = EGrFormat(key.m_sourceFormat);
        SCOPED_TRACE(std::string("dest ") + Name((df)) + " source " +
                     Name((sf)) + " flags " + std::to_string(key.m_bltFlags));
        Levels source = MakeSource(sf, df, dims, levels, palette);
        Levels dest(df, dims, levels);
        dest.palette = palette;
        // The destination starts as noise and a copy is kept in before. Without it, the checks on
        // preserved halves could not tell kept bytes from bytes that were written as zero.
        for (u32 l = 0; l < levels; ++l)
            FillRandom(dest.data[l], 77 + l);
        const Levels before = dest;

        // Padded pitches (not for "3DC", whose caller pitches are not used).
        const u32 pad = 8;
        std::vector<std::vector<byte>> sPad(levels), dPad(levels);
        std::vector<u32> sPitch(levels), dPitch(levels);
        std::vector<const byte*> sPtr(levels);
        std::vector<byte*> dPtr(levels);
        for (u32 l = 0; l < levels; ++l) {
            const u32 sp = source.Pitch(l) + (sf == GR_FORMAT_3DC ? 0 : pad);
            const u32 dp = dest.Pitch(l) + (df == GR_FORMAT_3DC ? 0 : pad);
            // Size divided by pitch counts rows of blocks for block formats and rows of pixels for
            // the others, so the same copy loops serve both.
            const u32 rowsS = u32(source.data[l].size() / source.Pitch(l));
            const u32 rowsD = u32(dest.data[l].size() / dest.Pitch(l));
            // The padded buffers are filled with 0xCD first, and only the real part of each row is
            // overwritten. What lies behind each row is then a marker that can be checked after
            // the blit.
            sPad[l].assign(size_t(sp) * rowsS, 0xCD);
            dPad[l].assign(size_t(dp) * rowsD, 0xCD);
            for (u32 r = 0; r < rowsS; ++r)
                std::memcpy(&sPad[l][r * sp], &source.data[l][r * source.Pitch(l)], source.Pitch(l));
            for (u32 r = 0; r < rowsD; ++r)
                std::memcpy(&dPad[l][r * dp], &dest.data[l][r * dest.Pitch(l)], dest.Pitch(l));
            sPitch[l] = sp;
            dPitch[l] = dp;
            sPtr[l] = sPad[l].data();
            dPtr[l] = dPad[l].data();
        }
        u32 passes = 0;
        ImgBlt(dPtr.data(), palette.data(), df, dPitch.data(), sPtr.data(), palette.data(), sf, sPitch.data(), dims,
               levels, key.m_bltFlags, &passes);
        // A registered key has to be served directly; a second pass would mean that the lookup
        // missed it and took the way round through another format.
        EXPECT_EQ(passes, 1u);
        for (u32 l = 0; l < levels; ++l) {
            const u32 rowsD = u32(dest.data[l].size() / dest.Pitch(l));
            for (u32 r = 0; r < rowsD; ++r) {
                // The rows are copied back to their unpadded places because Decode and the checks
                // below read dest with its own pitch.
                std::memcpy(&dest.data[l][r * dest.Pitch(l)], &dPad[l][r * dPitch[l]], dest.Pitch(l));
                // The padding between rows is never written.
                for (u32 b = dest.Pitch(l); b < dPitch[l]; ++b)
                    ASSERT_EQ(dPad[l][r * dPitch[l] + b], 0xCD) << "level " << l << " row " << r;
            }
        }

        const bool destBlocks = ImgFmtClassify(df) & IMG_FMT_COMPRESSED;
        for (u32 l = 0; l < levels; ++l) {
            const Coord2u ld = dest.LevelDims(l);
            if (df == sf && !(key.m_bltFlags & PRESERVE)) {
                EXPECT_EQ(dest.data[l], source.data[l]) << "copy, level " << l;
                continue;
            }
            if (df == sf) {  // "DXT3"/"DXT5" keeping their colour: alpha halves copied
                // These blocks are 16 bytes, alpha in the first 8 and colour in the last 8. The
                // first half has to come from the source and the second from the old destination.
                for (size_t b = 0; b < dest.data[l].size(); b += 16) {
                    EXPECT_EQ(0, std::memcmp(&dest.data[l][b], &source.data[l][b], 8));
                    EXPECT_EQ(0, std::memcmp(&dest.data[l][b + 8], &before.data[l][b + 8], 8));
                }
                continue;
            }
            for (u32 y = 0; y < ld.y; ++y)
                for (u32 x = 0; x < ld.x; ++x) {
                    const u32 in = Decode(source, l, x, y);
                    const u32 out = Decode(dest, l, x, y);
                    if (df == GR_FORMAT_ARGB_8888) {
                        ASSERT_EQ(out, in) << x << "," << y << " level " << l;
                    } else if (df == GR_FORMAT_P_8) {
                        u32 index = dest.data[l][y * dest.Pitch(l) + x];
                        // An opaque pixel was taken from the palette, so its index is the position
                        // of the equal entry. A pixel with alpha below 128 goes to entry 7
                        // whatever its colour is.
                        const u32 expected = (in >> 24) >= 128 ? u32(std::find(palette.begin(), palette.end(), in) -
                                                                     palette.begin())
                                                               : 7u;
                        ASSERT_EQ(index, expected) << x << "," << y;
                    } else if (!destBlocks) {
                        // Wide enough for the 8 bytes of ARGB 16161616. Starting from zero leaves
                        // the upper bytes clear when a shorter pixel is copied in, so the
                        // comparison with the model's word holds on a little-endian machine.
                        u64 word = 0;
                        std::memcpy(&word, &dest.data[l][y * dest.Pitch(l) + x * ImgFmtGetBitCount(df) / 8],
                                    ImgFmtGetBitCount(df) / 8);
                        const u64 expected = df == GR_FORMAT_ARGB_16161616 ? Encode64(in) : Encode(df, in);
                        ASSERT_EQ(word, expected) << x << "," << y;
                    } else if (key.m_bltFlags == GR_BLT_PRESERVE_DEST_ALPHA) {
                        // Colour was rewritten here, so only alpha is compared, and it has to
                        // equal the old destination's value in each pixel.
                        EXPECT_EQ(out >> 24, Decode(before, l, x, y) >> 24) << x << "," << y;
                    } else if (key.m_bltFlags == GR_BLT_PRESERVE_DEST_RGB && df == GR_FORMAT_DXT1) {
                        // DXT1 alpha is a single bit with its threshold at 128: 127 becomes 0 and
                        // 128 becomes 255.
                        EXPECT_EQ(out >> 24, (in >> 24) >= 128 ? 255u : 0u) << x << "," << y;
                    } else {
                        // Block coding of a smooth image: close in the channels the format keeps.
                        u32 mask = 0xFFFFFFFFu;
                        // Channels that the format does not store, or that are not exact by
                        // design, are masked out. DXTA is checked on alpha, DXTN and 3DC on red
                        // and green, DXT1 and DXTL on colour without alpha.
                        if (df == GR_FORMAT_DXTA || key.m_bltFlags == GR_BLT_PRESERVE_DEST_RGB)
                            mask = 0xFF000000u;
                        else if (df == GR_FORMAT_DXTN || df == GR_FORMAT_3DC)
                            mask = 0x00FFFF00u;
                        else if (df == GR_FORMAT_DXT1 || df == GR_FORMAT_DXTL)
                            mask = 0x00FFFFFFu;
                        EXPECT_LE(MaxChannelDiff(out, in, mask), 32u) << std::hex << out << " " << in;
                    }
                }
            // DXT1 is left out because its blocks are 8 bytes with no separate alpha half. In the
            // other formats the colour half has to be the old bytes.
            if (key.m_bltFlags == GR_BLT_PRESERVE_DEST_RGB && df != GR_FORMAT_DXT1) {
                for (size_t b = 0; b < dest.data[l].size(); b += 16)
                    EXPECT_EQ(0, std::memcmp(&dest.data[l][b + 8], &before.data[l][b + 8], 8));
            }
        }
    }
}

// Formats with blitters both ways come back unchanged from "ARGB 8888" when
// their data is canonical (spare bits clear, "XRGB 8888" with its top byte
// 255, "P 8" indices of opaque entries).
TEST_F(ImgBltTest, LosslessRoundTrips) {
    const std::vector<u32> palette = TestPalette();
    const EGrFormat formats[] = {GR_FORMAT_XRGB_8888, GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_1555, GR_FORMAT_RGB_888,
                                 GR_FORMAT_RGB_565,   GR_FORMAT_RGB_555,   GR_FORMAT_AL_88,     GR_FORMAT_AL_44,
                                 GR_FORMAT_AL_8,      GR_FORMAT_L_8,       GR_FORMAT_A_8,       GR_FORMAT_P_8,
                                 GR_FORMAT_VU_88};
    for (EGrFormat f : formats) {
        SCOPED_TRACE(Name((f)));
        Levels img(f, {9, 6}, 4);
        img.palette = palette;
        for (u32 l = 0; l < 4; ++l) {
            FillRandom(img.data[l], 5 + l);
            const u32 bytes = ImgFmtGetBitCount(f) / 8;
            // The random bytes are changed one pixel at a time. XRGB 8888 needs its top byte at
            // 255 because expansion sets alpha to 255: 0x12345678 would come back as 0xFF345678.
            for (size_t i = 0; i < img.data[l].size(); i += bytes) {
                if (f == GR_FORMAT_XRGB_8888)
                    img.data[l][i + 3] = 0xFF;
                if (f == GR_FORMAT_RGB_555)
                    img.data[l][i + 1] &= 0x7F;
                // Entry 7 is the one that translucent pixels are mapped to, so it is replaced by 8
                // to leave only opaque entries. The others come back as the same index only if no
                // two palette entries are equal.
                if (f == GR_FORMAT_P_8 && img.data[l][i] == 7)
                    img.data[l][i] = 8;
            }
        }
        // back starts without the source's data, so the final comparison covers both conversions:
        // img to argb, then argb to back. The pointers in ac and a refer to the same storage,
        // filled by the first blit.
        Levels argb(GR_FORMAT_ARGB_8888, img.dims, 4), back(f, img.dims, 4);
        auto a = argb.Ptrs();
        auto ac = argb.CPtrs();
        auto b = back.Ptrs();
        auto ic = img.CPtrs();
        ImgBlt(a.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, ic.data(), palette.data(), f, nullptr, img.dims, 4, 0,
               nullptr);
        ImgBlt(b.data(), palette.data(), f, nullptr, ac.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, img.dims, 4, 0,
               nullptr);
        EXPECT_EQ(back.data, img.data);
    }
}

TEST_F(ImgBltTest, KnownValues) {
    // Some rows traced: 0x80 in each channel gives 16, 32 and 16 in 565, and 16 << 11 | 32 << 5 |
    // 16 is 0x8410. Pure red gives luminance 56, a weight of about 0.22. VU 88 stores a channel
    // value of 0 as 0x80. The float 0x3F000000 is 0.5, and 127.5 is cut to 127. In the last row
    // alpha 1 of 3 gives 85, which is 0x55, and red 512 of 1023 gives 0x80.
    struct Case {
        EGrFormat dest, source;
        u32 in, out;
    } cases[] = {
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_1555, 0x8000, 0xFF000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_1555, 0x7FFF, 0x00FFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_RGB_565, 0xF800, 0xFFFF0000},
        {GR_FORMAT_RGB_565, GR_FORMAT_ARGB_8888, 0xFF808080, 0x8410},
        {GR_FORMAT_ARGB_1555, GR_FORMAT_ARGB_8888, 0x7FFFFFFF, 0x7FFF},
        {GR_FORMAT_ARGB_1555, GR_FORMAT_ARGB_8888, 0x80000000, 0x8000},
        {GR_FORMAT_AL_88, GR_FORMAT_ARGB_8888, 0xFFFFFFFF, 0xFFFF},
        {GR_FORMAT_AL_88, GR_FORMAT_ARGB_8888, 0x00FF0000, 56},
        {GR_FORMAT_VU_88, GR_FORMAT_ARGB_8888, 0xFF000000, 0x8080},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_VU_88, 0x8080, 0xFF0000FF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_AL_8, 0x40, 0x40404040},
        {GR_FORMAT_XRGB_8888, GR_FORMAT_ARGB_8888, 0x12345678, 0x12345678},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888, 0x12345678, 0xFF345678},
        // Floats clamp (no wrap): 2.0 and +inf give 255, negative values and NaN 0.
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0x40000000, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0x3F000000, 0xFF7F7F7F},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0xBF800000, 0xFF000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0x7FC00000, 0xFF000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0x7F800000, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_32F, 0x4B000000, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_16F, 0x3C00, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_16F, 0x3800, 0xFF7F7F7F},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_R_16F, 0x7E00, 0xFF000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_2101010, 0xFFFFFFFF, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_2101010, 0x40000000 | (512u << 20), 0x55800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << Name((c.source)) << " -> "
                                        << Name((c.dest)) << " " << std::hex << c.in);
        // Both words are 32 bits even for narrower formats. The pixel sits in the low bytes, and
        // out starts at 0 so that bytes the blit does not write compare as zero.
        u32 in = c.in, out = 0;
        const byte* s[1] = {reinterpret_cast<const byte*>(&in)};
        byte* d[1] = {reinterpret_cast<byte*>(&out)};
        ImgBlt(d, nullptr, c.dest, nullptr, s, nullptr, c.source, nullptr, {1, 1}, 1, 0, nullptr);
        EXPECT_EQ(out, c.out);
    }
    // Half floats are read 2 bytes apart.
    const u16 halves[4] = {0x0000, 0x3C00, 0x3800, 0x0000};
    // With a step of 4 bytes, pixel 1 would get halves[2], which is 0.5, and not the 1.0 of
    // halves[1]; the distinct values expose a wrong step.
    u32 out[4] = {};
    const byte* s[1] = {reinterpret_cast<const byte*>(halves)};
    byte* d[1] = {reinterpret_cast<byte*>(out)};
    ImgBlt(d, nullptr, GR_FORMAT_ARGB_8888, nullptr, s, nullptr, GR_FORMAT_R_16F, nullptr, {4, 1}, 1, 0, nullptr);
    EXPECT_EQ(out[0], 0xFF000000u);
    EXPECT_EQ(out[1], 0xFFFFFFFFu);
    EXPECT_EQ(out[2], 0xFF7F7F7Fu);
    EXPECT_EQ(out[3], 0xFF000000u);
}

TEST_F(ImgBltTest, BlockDecodingAndEncodingCases) {
    // Three-colour DXT1 block, every index 3: colour 2's RGB with alpha 0.
    const u32 block[2] = {0xFFFF0000u, 0xFFFFFFFFu};
    u32 out[16];
    const byte* s[1] = {reinterpret_cast<const byte*>(block)};
    byte* d[1] = {reinterpret_cast<byte*>(out)};
    ImgBlt(d, nullptr, GR_FORMAT_ARGB_8888, nullptr, s, nullptr, GR_FORMAT_DXT1, nullptr, {4, 4}, 1, 0, nullptr);
    // End point 0x0000 is not greater than 0xFFFF, which selects three-colour mode. Colour 2 is
    // then the mean of 0 and 255, rounded to 0x80, and index 3 takes it with alpha 0.
    for (u32 p : out)
        EXPECT_EQ(p, 0x00808080u);

    // A 2x2 region into DXT5: one whole block, the region's pixels repeated.
    const u32 region[4] = {0xFF102030, 0x80405060, 0x40708090, 0x20A0B0C0};
    byte dxt5[16];
    const byte* rs[1] = {reinterpret_cast<const byte*>(region)};
    byte* rd[1] = {dxt5};
    ImgBlt(rd, nullptr, GR_FORMAT_DXT5, nullptr, rs, nullptr, GR_FORMAT_ARGB_8888, nullptr, {2, 2}, 1, 0, nullptr);
    // Columns past the right edge repeat the last pixel of their row. Rows past the bottom repeat
    // the very last pixel, region[3], and not the row above, so rows 2 and 3 hold no region[2].
    u32 expected[16] = {region[0], region[1], region[1], region[1], region[2], region[3], region[3], region[3],
                        region[3], region[3], region[3], region[3], region[3], region[3], region[3], region[3]};
    u32 words[4], count;
    // The block encoded from the filled-out pixels has to match byte for byte, which fixes both
    // the padding and the encoder settings that the blit uses.
    ImgDxtEncodeColor(words, &count, expected, 3, 0);
    EXPECT_EQ(0, std::memcmp(dxt5, words, 16));
    // Decoding the 2x2 region writes 4 pixels only.
    u32 four[3][2];
    // The third row is a guard. With a pitch of 8 bytes, writing the whole 4 x 4 block would run
    // into it and replace the 0xEE bytes.
    std::memset(four, 0xEE, sizeof four);
    byte* fd[1] = {reinterpret_cast<byte*>(four)};
    const byte* fs[1] = {dxt5};
    const u32 pitch[1] = {8};
    ImgBlt(fd, nullptr, GR_FORMAT_ARGB_8888, pitch, fs, nullptr, GR_FORMAT_DXT5, nullptr, {2, 2}, 1, 0, nullptr);
    EXPECT_EQ(four[2][0], 0xEEEEEEEEu);
    EXPECT_EQ(four[2][1], 0xEEEEEEEEu);

    // "3DC": both channels 128 give blue 255; red and green 0 give 127.
    for (u32 v : {128u, 0u}) {
        // Each pair of words is one channel's alpha-style block. Blue fits the z of a unit normal
        // built from the two channels: 128 is zero in both, which leaves z at 1 and gives 255. At
        // 0 both are -1, no length is left for z, and z = 0 gives 127.
        u32 halves[4];
        ImgDxtSolidAlphaBlock(halves, v);
        ImgDxtSolidAlphaBlock(halves + 2, v);
        u32 px[16];
        const byte* hs[1] = {reinterpret_cast<const byte*>(halves)};
        byte* hd[1] = {reinterpret_cast<byte*>(px)};
        ImgBlt(hd, nullptr, GR_FORMAT_ARGB_8888, nullptr, hs, nullptr, GR_FORMAT_3DC, nullptr, {4, 4}, 1, 0, nullptr);
        EXPECT_EQ(px[5], Argb(255, v, v, v == 128 ? 255 : 127));
    }
}

TEST_F(ImgBltTest, PassCounts) {
    const std::vector<u32> palette = TestPalette();
    std::vector<u32> other = palette;
    // One changed entry is enough to make the palettes differ, so indices can no longer be copied
    // as they are and the blit has to go through colours.
    other[3] = 0xFF123456;
    byte src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, dst[64] = {};
    const byte* s[1] = {src};
    byte* d[1] = {dst};
    u32 passes = 0;
    ImgBlt(d, palette.data(), GR_FORMAT_P_8, nullptr, s, palette.data(), GR_FORMAT_P_8, nullptr, {4, 4}, 1, 0, &passes);
    EXPECT_EQ(passes, 1u);
    EXPECT_EQ(0, std::memcmp(src, dst, 16));
    ImgBlt(d, other.data(), GR_FORMAT_P_8, nullptr, s, palette.data(), GR_FORMAT_P_8, nullptr, {4, 4}, 1, 0, &passes);
    EXPECT_EQ(passes, 2u);
    for (u32 i = 0; i < 16; ++i)  // the colours the other palette holds too survive
        if (src[i] != 3) {
            EXPECT_EQ(other[dst[i]], palette[src[i]]) << i;
        }

    u32 argb[16] = {};
    const byte* as[1] = {reinterpret_cast<const byte*>(argb)};
    ImgBlt(d, nullptr, GR_FORMAT_DXT1, nullptr, as, nullptr, GR_FORMAT_ARGB_8888, nullptr, {4, 4}, 1,
           GR_BLT_PRESERVE_DEST_ALPHA, &passes);
    EXPECT_EQ(passes, 1u);
    byte dxt1[8] = {};
    const byte* ds[1] = {dxt1};
    // A plain DXT1 copy cannot keep the destination's alpha, so the same pair of formats takes two
    // passes with the flag and one without it.
    ImgBlt(d, nullptr, GR_FORMAT_DXT1, nullptr, ds, nullptr, GR_FORMAT_DXT1, nullptr, {4, 4}, 1,
           GR_BLT_PRESERVE_DEST_ALPHA, &passes);
    EXPECT_EQ(passes, 2u);
    ImgBlt(d, nullptr, GR_FORMAT_DXT1, nullptr, ds, nullptr, GR_FORMAT_DXT1, nullptr, {4, 4}, 1, 0, &passes);
    EXPECT_EQ(passes, 1u);
    u16 c565[16] = {};
    const byte* cs[1] = {reinterpret_cast<const byte*>(c565)};
    // Neither format is ARGB 8888, and no direct blitter joins them, so the pixels pass through an
    // intermediate image.
    ImgBlt(d, nullptr, GR_FORMAT_ARGB_4444, nullptr, cs, nullptr, GR_FORMAT_RGB_565, nullptr, {4, 4}, 1, 0, &passes);
    EXPECT_EQ(passes, 2u);

    // Flags are part of the lookup: the plain ARGB 8888 copy exists, but no blitter takes the
    // blend flag. ARGB 2101010 can be read, as KnownValues shows, but not written from ARGB 8888.
    EXPECT_FALSE(ImgBltIsSupported(GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_8888, GR_BLT_BLEND));
    EXPECT_FALSE(ImgBltIsSupported(GR_FORMAT_DEPTH_24, GR_FORMAT_DEPTH_24, 0));
    EXPECT_FALSE(ImgBltIsSupported(GR_FORMAT_ARGB_2101010, GR_FORMAT_ARGB_8888, 0));
    EXPECT_FALSE(ImgBltIsSupported(GR_FORMAT_DEPTH_24, GR_FORMAT_ARGB_8888, 0));
    // The read-back formats: direct from "ARGB 8888", in two passes from others.
    EXPECT_TRUE(ImgBltIsSupported(GR_FORMAT_R_32F, GR_FORMAT_ARGB_8888, 0));
    EXPECT_TRUE(ImgBltIsSupported(GR_FORMAT_R_16F, GR_FORMAT_RGB_565, 0));
    EXPECT_TRUE(ImgBltIsSupported(GR_FORMAT_ARGB_16161616, GR_FORMAT_XRGB_8888, 0));
    EXPECT_TRUE(ImgBltIsSupported(GR_FORMAT_DXT1, GR_FORMAT_DXT1, GR_BLT_PRESERVE_DEST_ALPHA));
    // When neither one pass nor two can do the conversion, the blit asserts instead of leaving the
    // destination as it was.
    EXPECT_ENGINE_ASSERT(ImgBlt(d, nullptr, GR_FORMAT_ARGB_8888, nullptr, as, nullptr, GR_FORMAT_ARGB_8888, nullptr,
                                {4, 4}, 1, GR_BLT_BLEND, &passes),
                         "\\*passTwo");
}

// The keys form two pairs with equal hashes, 144 and 1168. A lookup that trusted the hash alone
// could return the wrong blitter, so whole keys have to be compared.
TEST_F(ImgBltTest, RegistryKeysWithEqualHashes) {
    const CBltHashKey a{GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_8888, 0}, b{GR_FORMAT_DXT1, GR_FORMAT_ARGB_8888, 0};
    const CBltHashKey c{GR_FORMAT_DXT1, GR_FORMAT_DXT1, 0}, e{GR_FORMAT_ARGB_8888, GR_FORMAT_DXT1, 0};
    EXPECT_EQ(a.GetHash(), 144u);
    EXPECT_EQ(b.GetHash(), 144u);
    EXPECT_EQ(c.GetHash(), 1168u);
    EXPECT_EQ(e.GetHash(), 1168u);
    for (const CBltHashKey& k : {a, b, c, e}) {
        const CBltInterface* found = ImgBltRegistryFind(k);
        ASSERT_TRUE(found);
        EXPECT_TRUE(*found == k);
    }
    ImgBltRegisterBlitters();  // a repeat registers nothing
    // With no array and room for 0 keys the call still returns the total, so the count can be
    // asked for by itself.
    EXPECT_EQ(ImgBltRegistryGetKeys(nullptr, 0), 86u);
}

TEST_F(ImgBltTest, WarningText) {
    wchar text[256];
    // The parameters name the destination before the source, while the text reads from source to
    // destination. The part in brackets appears only when a flag is set, as the second case shows.
    ImgBltFormatNoBlitterText(text, u"GrImageBlt()", GR_FORMAT_DXT5, GR_FORMAT_A_8, GR_BLT_PRESERVE_DEST_RGB);
    EXPECT_EQ(Utf8(text), "GrImageBlt(): No direct blitter for conversion from A 8 to DXT5 (preserve rgb)");
    ImgBltFormatNoBlitterText(text, u"X", GR_FORMAT_ARGB_4444, GR_FORMAT_RGB_565, 0);
    EXPECT_EQ(Utf8(text), "X: No direct blitter for conversion from RGB 565 to ARGB 4444");
}

// Wide rows (the eight-pixel path of "RGB 565") give the modelled words for
// every byte value of each channel.
TEST_F(ImgBltTest, WideRowsInto565) {
    // 259 is 32 * 8 + 3, so each row ends with three pixels left over from the groups of eight,
    // and the one-pixel path is tested too.
    std::vector<u32> src(3 * 259);
    for (u32 i = 0; i < src.size(); ++i)
        src[i] = Argb(i * 7 & 255, i & 255, (i * 3) & 255, (255 - i) & 255);
    std::vector<u16> dst(src.size());
    const byte* s[1] = {reinterpret_cast<const byte*>(src.data())};
    byte* d[1] = {reinterpret_cast<byte*>(dst.data())};
    ImgBlt(d, nullptr, GR_FORMAT_RGB_565, nullptr, s, nullptr, GR_FORMAT_ARGB_8888, nullptr, {259, 3}, 1, 0, nullptr);
    for (u32 i = 0; i < src.size(); ++i)
        ASSERT_EQ(dst[i], Encode(GR_FORMAT_RGB_565, src[i])) << i;
}

// Level dims halve to 1 (8x2: 8x2, 4x1, 2x1, 1x1), and a full chain of an
// image 65535 pixels wide (17 levels) is converted, not refused.
TEST_F(ImgBltTest, LevelChains) {
    Levels src = SmoothArgb({8, 2}, 4);
    Levels dst(GR_FORMAT_RGB_565, {8, 2}, 4);
    auto d = dst.Ptrs();
    auto s = src.CPtrs();
    ImgBlt(d.data(), nullptr, GR_FORMAT_RGB_565, nullptr, s.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, {8, 2}, 4,
           0, nullptr);
    for (u32 l = 0; l < 4; ++l) {
        const Coord2u ld = dst.LevelDims(l);
        for (u32 y = 0; y < ld.y; ++y)
            for (u32 x = 0; x < ld.x; ++x) {
                u16 w;
                // The levels have no padding between rows, so a pixel lies at y * width + x, times
                // 2 bytes.
                std::memcpy(&w, &dst.data[l][2 * (y * ld.x + x)], 2);
                EXPECT_EQ(w, Encode(GR_FORMAT_RGB_565, Decode(src, l, x, y))) << l;
            }
    }

    const Coord2u wide{65535, 1};
    ASSERT_EQ(ImgCalcLevelCount(wide), 17u);
    // A level count of 0 asks for the full chain here and in the blit below. The last level, 16,
    // is one pixel, as a size that would shift to 0 is kept at 1.
    ImgMemBlock a = ImgMemAlloc(GR_FORMAT_ARGB_8888, wide, 0, nullptr);
    ImgMemBlock b = ImgMemAlloc(GR_FORMAT_RGB_565, wide, 0, nullptr);
    for (u32 l = 0; l < 17; ++l)
        std::memset(a[l], 0xFF, size_t(ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, wide, l)));
    ImgBlt(b, nullptr, GR_FORMAT_RGB_565, nullptr, a, nullptr, GR_FORMAT_ARGB_8888, nullptr, wide, 0, 0, nullptr);
    // White stays 0xFFFF in 565. The two bytes checked are the first of the last level and the
    // very last of level 0, so both ends of the chain have been written. These are EXPECT checks
    // so that both blocks are still freed after a failure.
    EXPECT_EQ(b[16][0], 0xFF);
    EXPECT_EQ(b[0][2 * 65534 + 1], 0xFF);
    ImgMemFree(a);
    ImgMemFree(b);
}

// The DXT1 rectangle (4,4)-(8,8) onto (4,4) of a 16x16 image over 3 levels:
// one block copied on level 0; block (0,0) of levels 1 and 2 rebuilt.
TEST_F(ImgBltTest, RectOverMipLevels) {
    Levels src(GR_FORMAT_DXT1, {16, 16}, 3), dst(GR_FORMAT_DXT1, {16, 16}, 3);
    for (u32 l = 0; l < 3; ++l) {
        FillRandom(src.data[l], 10 + l);
        FillRandom(dst.data[l], 20 + l);
    }
    const Levels before = dst;
    auto d = dst.Ptrs();
    auto s = src.CPtrs();
    u32 passes = 0;
    // On level 1 the rectangle is 2 x 2 pixels at (2,2), which is only part of a block and cannot
    // be copied. That is why the lower levels are rebuilt from the level above.
    ImgBltRect(d.data(), nullptr, GR_FORMAT_DXT1, {4, 4}, {16, 16}, nullptr, s.data(), nullptr, GR_FORMAT_DXT1,
               Rect4u{4, 4, 8, 8}, {16, 16}, nullptr, 3, 0, &passes);
    EXPECT_EQ(passes, 1u);
    // Level 0: block (1,1) copied, the others untouched.
    for (u32 b = 0; b < 16; ++b) {
        // Level 0 has 4 blocks in each row, so block (1,1) is number 5, at byte 40.
        const bool target = b == 1 * 4 + 1;
        EXPECT_EQ(0, std::memcmp(&dst.data[0][8 * b], &(target ? src : before).data[0][8 * b], 8)) << b;
    }
    // Levels 1 and 2: block (0,0) is the shrink of the level above.
    Levels expect = dst;
    // expect takes level 0 from the result, which was checked above, but levels 1 and 2 go back to
    // their old content so that the shrink below works them out independently.
    std::memcpy(expect.data[1].data(), before.data[1].data(), before.data[1].size());
    std::memcpy(expect.data[2].data(), before.data[2].data(), before.data[2].size());
    {
        byte* lv[2] = {expect.data[0].data(), expect.data[1].data()};
        const u32 pitches[2] = {expect.Pitch(0), expect.Pitch(1)};
        // The 8 x 8 pixels at the top left of one level shrink to the 4 x 4 pixels of block (0,0)
        // on the next. The pitches are those of the full image. Level 1 has to be finished before
        // level 2, which is made from it.
        ImgMipGenerate(lv, GR_FORMAT_DXT1, {8, 8}, pitches, 1, 2);
        byte* lv2[2] = {expect.data[1].data(), expect.data[2].data()};
        const u32 pitches2[2] = {expect.Pitch(1), expect.Pitch(2)};
        ImgMipGenerate(lv2, GR_FORMAT_DXT1, {8, 8}, pitches2, 1, 2);
    }
    EXPECT_EQ(dst.data[1], expect.data[1]);
    EXPECT_EQ(dst.data[2], expect.data[2]);
    // Shows that block (0,0) of level 1 really changed; otherwise the comparisons above would also
    // pass if nothing had been rebuilt.
    EXPECT_NE(0, std::memcmp(dst.data[1].data(), before.data[1].data(), 8));
}

// A rectangle aligned to every level converts directly on each of them.
TEST_F(ImgBltTest, AlignedRectConvertsEveryLevel) {
    Levels src = SmoothArgb({16, 16}, 3);
    Levels dst(GR_FORMAT_RGB_565, {16, 16}, 3);
    auto d = dst.Ptrs();
    auto s = src.CPtrs();
    // All the coordinates are multiples of 4, so they stay whole after the two halvings to level
    // 2, and each level can be taken from the source instead of being shrunk.
    ImgBltRect(d.data(), nullptr, GR_FORMAT_RGB_565, {4, 8}, {16, 16}, nullptr, s.data(), nullptr, GR_FORMAT_ARGB_8888,
               Rect4u{8, 4, 16, 12}, {16, 16}, nullptr, 3, 0, nullptr);
    for (u32 l = 0; l < 3; ++l) {
        const Coord2u ld = dst.LevelDims(l);
        for (u32 y = 8u >> l; y < (16u >> l); ++y)
            for (u32 x = 4u >> l; x < (12u >> l); ++x) {
                u16 w;
                std::memcpy(&w, &dst.data[l][2 * (y * ld.x + x)], 2);
                // The source lies 4 pixels to the right of the destination and 4 above it, and the
                // offset halves with each level: on level 2, destination (1,2) reads source (2,1).
                const u32 in = Decode(src, l, x + (4 >> l), y - (4 >> l));
                EXPECT_EQ(w, Encode(GR_FORMAT_RGB_565, in)) << l << " " << x << "," << y;
            }
    }
}

// The whole source rectangle must lie in the source, not only its origin;
// an empty rectangle after clipping converts nothing.
TEST_F(ImgBltTest, RectChecks) {
    const Coord2u d16{16, 16};
    // The check returns the text of the condition that failed, or null when the arguments are
    // valid. Comparing with a std::string compares the characters and not the pointers.
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_ARGB_8888, {0, 0}, d16, nullptr, GR_FORMAT_ARGB_8888,
                              Rect4u{8, 8, 24, 12}, d16, 1, 0),
              std::string("sourceRect.x1 <= sourceDims.x"));
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_ARGB_8888, {0, 0}, d16, nullptr, GR_FORMAT_ARGB_8888,
                              Rect4u{8, 8, 12, 17}, d16, 1, 0),
              std::string("sourceRect.y1 <= sourceDims.y"));
    // The destination of a block format has to start on a block boundary, and x = 2 is inside a 4
    // pixel wide block.
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_DXT1, {2, 0}, d16, nullptr, GR_FORMAT_DXT1, Rect4u{0, 0, 4, 4}, d16,
                              1, 0),
              std::string("!(destRect.x0 & destBlockMaskX)"));
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_P_8, {0, 0}, d16, nullptr, GR_FORMAT_ARGB_8888, Rect4u{0, 0, 4, 4},
                              d16, 1, 0),
              std::string("destPalette"));
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_ARGB_8888, {0, 0}, {12, 16}, nullptr, GR_FORMAT_ARGB_8888,
                              Rect4u{0, 0, 4, 4}, d16, 1, 0),
              std::string("MathIsPow2(destDims.x)"));
    // An origin at the right edge is valid: the rectangle is clipped to nothing, which is not an
    // error.
    EXPECT_EQ(ImgBltRectCheck(nullptr, GR_FORMAT_ARGB_8888, {16, 0}, d16, nullptr, GR_FORMAT_ARGB_8888,
                              Rect4u{0, 0, 4, 4}, d16, 1, 0),
              nullptr);

    std::vector<u32> src(256, 0x11223344), dst(256, 0);
    const byte* s[1] = {reinterpret_cast<const byte*>(src.data())};
    byte* d[1] = {reinterpret_cast<byte*>(dst.data())};
    // The source is not zero, so a single pixel written in spite of the clipping would show in
    // dst.
    ImgBltRect(d, nullptr, GR_FORMAT_ARGB_8888, {16, 0}, d16, nullptr, s, nullptr, GR_FORMAT_ARGB_8888,
               Rect4u{0, 0, 4, 4}, d16, nullptr, 1, 0, nullptr);
    EXPECT_EQ(dst, std::vector<u32>(256, 0));
    EXPECT_ENGINE_ASSERT(ImgBltRect(d, nullptr, GR_FORMAT_ARGB_8888, {0, 0}, d16, nullptr, s, nullptr,
                                    GR_FORMAT_ARGB_8888, Rect4u{8, 8, 24, 12}, d16, nullptr, 1, 0, nullptr),
                         "sourceRect.x1 <= sourceDims.x");
}

// "ARGB 8888" into the 16-bit-channel and floating-point formats: every
// channel value widens exactly and comes back unchanged; the "R" formats hold
// red / 255, which their expansion gives back as grey.
TEST_F(ImgBltTest, IntoSixteenBitAndFloatFormats) {
    Levels argb(GR_FORMAT_ARGB_8888, {256, 1}, 1);
    for (u32 i = 0; i < 256; ++i) {
        // Red runs down through all 256 values, and the odd factors 7 and 13 make green and blue
        // do so in another order, so exchanged channels would be noticed.
        const u32 p = Argb(255 - i, i, (i * 7) & 255, (i * 13) & 255);
        std::memcpy(argb.data[0].data() + 4 * i, &p, 4);
    }
    auto ac = argb.CPtrs();
    for (EGrFormat f : {GR_FORMAT_ARGB_16161616, GR_FORMAT_R_16F, GR_FORMAT_R_32F}) {
        SCOPED_TRACE(Name(f));
        Levels wide(f, argb.dims, 1), back(GR_FORMAT_ARGB_8888, argb.dims, 1);
        auto w = wide.Ptrs();
        auto wc = wide.CPtrs();
        auto b = back.Ptrs();
        u32 passes = 0;
        ImgBlt(w.data(), nullptr, f, nullptr, ac.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, argb.dims, 1, 0,
               &passes);
        EXPECT_EQ(passes, 1u);
        ImgBlt(b.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, wc.data(), nullptr, f, nullptr, argb.dims, 1, 0,
               nullptr);
        for (u32 i = 0; i < 256; ++i) {
            const u32 in = Decode(argb, 0, i, 0), out = Decode(back, 0, i, 0);
            if (f == GR_FORMAT_ARGB_16161616) {
                ASSERT_EQ(out, in) << i;
                continue;
            }
            // Red survives as the grey level (within one step of rounding
            // for the half format's 11 bits).
            const u32 red = (in >> 16) & 255, grey = out & 255;
            ASSERT_EQ(out, Argb(255, grey, grey, grey)) << i;
            // The subtraction is unsigned: a grey above red wraps to a huge number and fails. The
            // half format may therefore lose one step but never gain one.
            ASSERT_LE(red - grey, f == GR_FORMAT_R_32F ? 0u : 1u) << i;
        }
    }
    // Spot values: 1.0 is red 255, 0.5 (half 0x3800) lies between 127 and 128.
    u16 half[2];
    // The second pixel has alpha 0 and the first alpha 255, yet the results 0x0000 and 0x3C00,
    // which is 1.0, follow from red alone.
    const u32 px[2] = {0xFFFF0000u, 0x00000000u};
    const byte* ps[1] = {reinterpret_cast<const byte*>(px)};
    byte* hd[1] = {reinterpret_cast<byte*>(half)};
    ImgBlt(hd, nullptr, GR_FORMAT_R_16F, nullptr, ps, nullptr, GR_FORMAT_ARGB_8888, nullptr, {2, 1}, 1, 0, nullptr);
    EXPECT_EQ(half[0], 0x3C00);
    EXPECT_EQ(half[1], 0x0000);
}

}  // namespace
