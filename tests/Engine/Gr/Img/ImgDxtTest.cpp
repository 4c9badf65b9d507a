/*
 * Checks the DXT block coder by encoding 4x4 blocks of ARGB words, comparing the result with exact
 * words or error bounds, and decoding it again. A colour block is two words, the end points and
 * then sixteen 2-bit indices; with an alpha encoding, two alpha words come before it. The order of
 * the end points picks the mode: colour 0 above colour 1 means four colours, otherwise three.
 * Encoding can overwrite the pixels it is given, so tests refill or copy them between calls.
 * Single blocks come first, then whole images by PSNR, then arguments that must assert.
 */
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Engine/Gr/Img/ImgDxt.h"
#include "ImgTestImages.h"
#include "Support/TestSupport.h"

namespace {

u32 Channel(u32 p, u32 shift) { return (p >> shift) & 0xff; }

// Takes the largest difference over all four bytes, alpha included, so callers need matching alpha
// on both sides.
u32 MaxChannelError(u32 a, u32 b) {
    u32 e = 0;
    for (u32 s = 0; s < 32; s += 8) {
        // The int casts keep 3 - 5 at -2; in u32 it would wrap to 4294967294.
        const u32 d = u32(std::abs(int(Channel(a, s)) - int(Channel(b, s))));
        e = d > e ? d : e;
    }
    return e;
}

void Fill(u32 pixels[16], u32 value) {
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = value;
}

TEST(ImgDxt, LumaChromaRoundTrip) {
    const ImgDxtYcc white = ImgDxtRgbToYcc(0xFFFFFFFF);
    EXPECT_EQ(white.y, 16777215u);
    const ImgDxtYcc black = ImgDxtRgbToYcc(0xFF000000);
    EXPECT_EQ(black.y, 0u);
    // Neutral chroma is not zero but an offset near half the 24-bit luma range, which leaves room
    // for differences of either sign.
    EXPECT_EQ(black.cb, 0x7FFF80u);
    EXPECT_EQ(black.cr, 0x7FFF80u);
    // The steps give 52 x 86 x 37 = 165464 colours, a spread over the cube without visiting all
    // 16.7 million.
    for (u32 r = 0; r < 256; r += 5)
        for (u32 g = 0; g < 256; g += 3)
            for (u32 b = 0; b < 256; b += 7) {
                const u32 rgb = (r << 16) | (g << 8) | b;
                const u32 back = ImgDxtYccToRgb(ImgDxtRgbToYcc(0xFF000000 | rgb));
                // The way back leaves the alpha byte at 0, which is why the result is compared
                // with rgb and not with the opaque input.
                EXPECT_EQ(back >> 24, 0u);
                ASSERT_LE(MaxChannelError(back, rgb), 1u) << std::hex << rgb << " " << back;
            }
}

TEST(ImgDxt, OpaqueWhiteAndBlackBlocks) {
    // 99 is a value the encoder must replace, so the check of count cannot pass on a leftover.
    u32 pixels[16], out[4], count = 99;
    Fill(pixels, 0xFFFFFFFF);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    EXPECT_EQ(count, 2u);
    // Equal end points would mean three-colour mode, so the second one drops by one and index 0
    // still gives exact white.
    EXPECT_EQ(out[0], 0xFFFEFFFFu);  // colour 0 = FFFF, colour 1 = FFFE
    EXPECT_EQ(out[1], 0u);
    Fill(pixels, 0xFF000000);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    // Colour 1 cannot go below 0, so here colour 0 rises to 1 and the pixels take index 1: the bit
    // pair 01 sixteen times is 0x55555555.
    EXPECT_EQ(out[0], 0x00000001u);  // colour 0 = 1, colour 1 = 0
    EXPECT_EQ(out[1], 0x55555555u);
}

TEST(ImgDxt, Dxt1FullyTransparentBlock) {
    u32 pixels[16], out[2], count;
    Fill(pixels, 0x40000000);  // black, alpha below 128
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    // Colour 0 = 0 and colour 1 = 1 select three-colour mode, where index 3 is the transparent
    // one; index 3 for all sixteen pixels is 0xFFFFFFFF.
    EXPECT_EQ(out[0], 0x00010000u);
    EXPECT_EQ(out[1], 0xFFFFFFFFu);
    // Alpha 0x7F is 127, the last value below the limit of 128, now with a colour that is not
    // black.
    Fill(pixels, 0x7F808080);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    EXPECT_LT(out[0] & 0xFFFF, out[0] >> 16);
    EXPECT_EQ(out[1], 0xFFFFFFFFu);
    u32 decoded[16];
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    for (u32 p : decoded)
        EXPECT_EQ(p >> 24, 0u);
}

TEST(ImgDxt, Dxt1PartlyTransparentBlockUsesThreeColours) {
    u32 pixels[16], out[2], count;
    // Pixels 0, 5, 10 and 15, the block's diagonal, are transparent. The colour ramp reaches
    // 0xE1964B at pixel 15, so no channel carries into the next.
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = (i % 5 == 0 ? 0x10000000u : 0xFF000000u) | (i * 0x0F0A05u);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    // Equal end points are allowed here, since they select three-colour mode too.
    EXPECT_LE(out[0] & 0xFFFF, out[0] >> 16);
    u32 decoded[16];
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    for (u32 i = 0; i < 16; ++i) {
        const u32 index = (out[1] >> (2 * i)) & 3;
        // This holds both ways: a transparent pixel must take index 3, and an opaque one must not,
        // or it would vanish on decoding.
        EXPECT_EQ(index == 3, i % 5 == 0) << i;
        EXPECT_EQ(decoded[i] >> 24, i % 5 == 0 ? 0u : 255u) << i;
    }
}

TEST(ImgDxt, ThreeColourIndexThreeDecodesAsColourTwo) {
    // Colour 0 = pure blue (001F) < colour 1 = pure red (F800): three colours.
    const u32 block[2] = {0xF800001Fu, 0xE4u};  // pixels 0..3 take indices 0, 1, 2, 3
    u32 decoded[16];
    ImgDxtDecodeBlock(decoded, block, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    EXPECT_EQ(decoded[0], 0xFF0000FFu);
    EXPECT_EQ(decoded[1], 0xFFFF0000u);
    // Halfway between 0 and 255 is 127.5, which is rounded up to 0x80 in both red and blue.
    EXPECT_EQ(decoded[2], 0xFF800080u);
    EXPECT_EQ(decoded[3], 0x00800080u);  // colour 2's RGB, alpha 0
    // Behind an alpha block the same index keeps colour 2 and takes the block's alpha.
    u32 withAlpha[4];
    // This fills words 0 and 1 only; the colour block belongs in words 2 and 3.
    ImgDxtSolidAlphaBlock(withAlpha, 0x77);
    withAlpha[2] = block[0];
    withAlpha[3] = block[1];
    ImgDxtDecodeBlock(decoded, withAlpha, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
    EXPECT_EQ(decoded[3], 0x77800080u);
    // Four-colour mode: colours at thirds.
    const u32 four[2] = {0x001FF800u, 0xE4u};
    ImgDxtDecodeBlock(decoded, four, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
    // Two thirds of 255 is 170 (0xAA) and one third is 85 (0x55); index 2 lies nearer colour 0,
    // index 3 nearer colour 1.
    EXPECT_EQ(decoded[2], 0xFFAA0055u);
    EXPECT_EQ(decoded[3], 0xFF5500AAu);
}

// The decoder honours three-colour order even behind an alpha block, as the test above shows, so
// the encoder has to keep colour 0 strictly above colour 1 there.
TEST(ImgDxt, ColourBlocksWithAlphaBlocksAreAlwaysFourColour) {
    ImgTest::Rng rng(7);
    for (u32 round = 0; round < 3000; ++round) {
        u32 pixels[16];
        const u32 base = rng.Next();
        for (u32 i = 0; i < 16; ++i) {
            // Mostly near-solid blocks, where the end points nearly meet.
            const u32 spread = round % 3 == 0 ? 0x030303u : round % 3 == 1 ? 0x0F0F0Fu : 0xFFFFFFu;
            // The sum may carry from one channel into the next; the mask keeps it out of the
            // random alpha byte.
            pixels[i] = (rng.Next() & 0xFF000000u) | ((base + (rng.Next() & spread)) & 0xFFFFFFu);
        }
        for (u32 alphaEnc : {IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_ALPHA_INTERP}) {
            u32 copy[16], out[4], count;
            // Each encoding gets its own copy, because ImgDxtEncodeColor may change the pixels
            // passed to it.
            std::memcpy(copy, pixels, sizeof copy);
            ImgDxtEncodeColor(out, &count, copy, alphaEnc, IMG_DXT_COLOR_PLAIN);
            ASSERT_EQ(count, 4u);
            ASSERT_GT(out[2] & 0xFFFF, out[2] >> 16) << round;
        }
        // Opaque DXT1 blocks are four-colour as well.
        u32 opaque[16], out[2], count;
        // With the random alpha left in, pixels below 128 would ask for transparency and so for
        // three-colour mode.
        for (u32 i = 0; i < 16; ++i)
            opaque[i] = pixels[i] | 0xFF000000u;
        ImgDxtEncodeColor(out, &count, opaque, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
        ASSERT_GT(out[0] & 0xFFFF, out[0] >> 16) << round;
    }
}

TEST(ImgDxt, InterpolatedAlphaModes) {
    u32 pixels[16], out[2];
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = (i & 1 ? 0xFFu : 0u) << 24;
    ImgDxtEncodeAlphaInterp(out, pixels);
    // With alpha 0 at or below alpha 1 the block has six values, and codes 6 and 7 stand for
    // exactly 0 and 255. The pixels need no other value, so the end points only have to be in that
    // order.
    EXPECT_EQ(out[0] & 0xFF, 254u);
    EXPECT_EQ((out[0] >> 8) & 0xFF, 255u);
    // Joins the 48 code bits that follow the two end point bytes: 16 from the first word, 32 from
    // the second. Pixel i then has its code at bit 3 * i.
    u64 bits = (u64(out[0]) >> 16) | (u64(out[1]) << 16);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ((bits >> (3 * i)) & 7, i & 1 ? 7u : 6u) << i;
    u32 decoded[16] = {};
    ImgDxtDecodeAlphaInterp(decoded, out);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(decoded[i], pixels[i]);

    // The alphas rise from 10 to 200. The larger end point comes first, which selects the mode of
    // eight evenly spaced values.
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = ((10 + i * 190 / 15) << 24) | 0x123456;
    ImgDxtEncodeAlphaInterp(out, pixels);
    EXPECT_EQ(out[0] & 0xFF, 200u);
    EXPECT_EQ((out[0] >> 8) & 0xFF, 10u);
    // The decoder replaces only the alpha byte, so the colour has to be in place beforehand.
    std::memcpy(decoded, pixels, sizeof decoded);
    ImgDxtDecodeAlphaInterp(decoded, out);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(decoded[i] & 0xFFFFFF, 0x123456u);  // colour bits kept
        // Eight values split the range of 190 into 7 steps of about 27, so the nearest is within
        // half a step, 190 / 14 = 13, plus 1 for rounding.
        EXPECT_LE(MaxChannelError(decoded[i], pixels[i]), 190u / 14 + 1) << i;
    }

    // Six-value mode between inner extremes, with exact 0 and 255.
    const u32 alphas[16] = {0, 255, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 0, 255, 120};
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = alphas[i] << 24;
    ImgDxtEncodeAlphaInterp(out, pixels);
    // 0 and 255 have their own codes, so the end points span only 100 to 120 in steps of 4. Eight
    // values over 0 to 255 would lie about 36 apart and lose the inner alphas.
    EXPECT_EQ(out[0] & 0xFF, 100u);
    EXPECT_EQ((out[0] >> 8) & 0xFF, 120u);
    // Clears the colour bits left from the ramp; these pixels have colour 0.
    std::memset(decoded, 0, sizeof decoded);
    ImgDxtDecodeAlphaInterp(decoded, out);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_LE(MaxChannelError(decoded[i], pixels[i]), 3u) << i;
    EXPECT_EQ(decoded[0], 0u);
    EXPECT_EQ(decoded[1], 0xFF000000u);

    // One value.
    Fill(pixels, 0x80000000);
    ImgDxtEncodeAlphaInterp(out, pixels);
    ImgDxtDecodeAlphaInterp(decoded, out);
    for (u32 p : decoded)
        EXPECT_EQ(p, 0x80000000u);
}

TEST(ImgDxt, InterpolatedAlphaValues) {
    // Adding 3 before dividing by 7 rounds to nearest: 1213 / 7 gives 173.
    EXPECT_EQ(ImgDxtAlphaInterpValue(200, 10, 2), (6 * 200 + 10 + 3) / 7u);
    EXPECT_EQ(ImgDxtAlphaInterpValue(200, 10, 7), (200 + 6 * 10 + 3) / 7u);
    // Six-value mode divides by 5 and adds 2: (4 * 10 + 200 + 2) / 5 = 48.
    EXPECT_EQ(ImgDxtAlphaInterpValue(10, 200, 2), 48u);
    EXPECT_EQ(ImgDxtAlphaInterpValue(10, 200, 5), (10 + 4 * 200 + 2) / 5u);
    EXPECT_EQ(ImgDxtAlphaInterpValue(10, 200, 6), 0u);
    EXPECT_EQ(ImgDxtAlphaInterpValue(10, 200, 7), 255u);
    // 2 / 5 is 0.4 and rounds down to 0.
    EXPECT_EQ(ImgDxtAlphaInterpValue(0, 2, 2), 0u);
}

// Decoding a block gives ImgDxtAlphaInterpValue of each pixel's code, for
// every pair of end points, every code in every position, colour kept.
TEST(ImgDxt, InterpolatedAlphaBlocksDecodeToTheValueOfEachCode) {
    for (u32 a0 = 0; a0 < 256; ++a0)
        for (u32 a1 = 0; a1 < 256; ++a1) {
            // Pixel i takes code (i + a0 + a1) & 7: each code in several positions.
            u8  block[8] = {u8(a0), u8(a1)};
            u64 bits = 0;
            // Each code occurs twice in a block, and its positions shift as the end points change.
            for (u32 i = 0; i < 16; ++i)
                bits |= u64((i + a0 + a1) & 7) << (3 * i);
            for (u32 k = 0; k < 6; ++k)
                block[2 + k] = u8(bits >> (8 * k));
            u32 pixels[16];
            // The old alpha 0x5a must be replaced, while the low byte differs per pixel, so
            // colours moved between pixels would show.
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = 0x5a123456u + i;
            ImgDxtDecodeAlphaInterp(pixels, block);
            for (u32 i = 0; i < 16; ++i)
                ASSERT_EQ(pixels[i], (ImgDxtAlphaInterpValue(a0, a1, (i + a0 + a1) & 7) << 24) | ((0x5a123456u + i) & 0xffffff))
                    << a0 << " " << a1 << " " << i;
        }
}

TEST(ImgDxt, ExplicitAlpha) {
    u32 pixels[16], out[2];
    // Multiples of 17 are the alphas 4 bits hold exactly (0x00, 0x11 up to 0xFF), so this round
    // trip loses nothing. Pixel 0 goes in the lowest four bits.
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = (i * 17) << 24;
    ImgDxtEncodeAlphaExplicit(out, pixels);
    EXPECT_EQ(out[0], 0x76543210u);
    EXPECT_EQ(out[1], 0xFEDCBA98u);
    u32 decoded[16] = {};
    ImgDxtDecodeAlphaExplicit(decoded, out);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(decoded[i], pixels[i]);
    for (u32 a = 0; a < 256; ++a) {
        Fill(pixels, (a << 24) | 0xABCDEF);
        ImgDxtEncodeAlphaExplicit(out, pixels);
        ImgDxtDecodeAlphaExplicit(pixels, out);
        // The levels are 17 apart, so rounding to the nearest is off by 8 at most: 8 goes to 0 and
        // 9 to 17.
        EXPECT_LE(MaxChannelError(pixels[0], (a << 24) | 0xABCDEF), 8u) << a;
    }
}

TEST(ImgDxt, SolidAlphaBlock) {
    u32 out[2];
    ImgDxtSolidAlphaBlock(out, 0x42);
    // Both end points hold the value and every code is 0, which names the first of them.
    EXPECT_EQ(out[0], 0x4242u);
    EXPECT_EQ(out[1], 0u);
    u32 decoded[16] = {};
    ImgDxtDecodeAlphaInterp(decoded, out);
    for (u32 p : decoded)
        EXPECT_EQ(p, 0x42000000u);
}

TEST(ImgDxt, SolidColourBlock) {
    u32 out[2];
    ImgDxtSolidColorBlock(out, 0xFFFFFFFF, false);
    EXPECT_EQ(out[0], 0xFFFEFFFFu);
    EXPECT_EQ(out[1], 0u);
    ImgDxtSolidColorBlock(out, 0xFF000000, false);
    EXPECT_GT(out[0] & 0xFFFF, out[0] >> 16);

    // Every value of every channel, both modes: one index for all pixels, the
    // right mode, and a close colour.
    for (u32 flag = 0; flag < 2; ++flag) {
        for (u32 shift = 0; shift < 24; shift += 8) {
            for (u32 v = 0; v < 256; ++v) {
                // The channel after the swept one is held at 0x40, wrapping from red round to
                // blue, so the colours are not pure primaries.
                const u32 colour = 0xFF000000u | (v << shift) | (0x40u << ((shift + 8) % 24));
                ImgDxtSolidColorBlock(out, colour, flag != 0);
                const u32 c0 = out[0] & 0xFFFF, c1 = out[0] >> 16;
                // Without the flag the block must be four-colour; with it either order is
                // accepted.
                if (!flag) {
                    ASSERT_GT(c0, c1) << v;
                }
                // Multiplying by 0x55555555 copies one 2-bit index into all sixteen places, so
                // decoding a single pixel below speaks for the block.
                ASSERT_EQ(out[1], (out[1] & 3) * 0x55555555u);
                if (c0 <= c1) {
                    ASSERT_EQ(out[1] & 3, 2u);  // three-colour mode uses the midpoint
                }
                u32 decoded[16];
                ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
                ASSERT_LE(MaxChannelError(decoded[5], colour), 2u) << std::hex << colour << " flag " << flag;
            }
        }
    }
}

// Blocks of one colour are remembered per thread: a block met again (after
// others, in another order, in another thread) encodes to the same words as
// when it was first searched.
TEST(ImgDxt, RepeatedSolidBlocksEncodeTheSame) {
    std::vector<u32> colours;
    // The u32 product wraps, giving the same 300 colours on every run.
    for (u32 i = 0, x = 7; i < 300; ++i, x = x * 1664525u + 1013904223u)
        colours.push_back(i < 150 ? (x | 0xff000000u) : x);  // opaque, then any alpha
    auto encodeAll = [&](u32 threshold, bool reverse) {
        std::vector<u32> words(colours.size() * 2);
        for (size_t n = 0; n < colours.size(); ++n) {
            const size_t i = reverse ? colours.size() - 1 - n : n;
            u32 pixels[16];
            for (u32& p : pixels)
                p = colours[i];
            // Words are stored by colour, not by order of encoding, so forward and reverse runs
            // compare directly.
            ImgDxtEncodeColorBlock(&words[2 * i], pixels, threshold);
        }
        return words;
    };
    for (u32 threshold : {0u, 128u}) {
        std::vector<u32> first, other;
        // A new thread starts with nothing remembered. Joining at once means the vector is
        // complete before it is compared.
        std::thread([&] { first = encodeAll(threshold, false); }).join();
        EXPECT_EQ(encodeAll(threshold, false), first);
        EXPECT_EQ(encodeAll(threshold, true), first);
        std::thread([&] { other = encodeAll(threshold, true); }).join();
        EXPECT_EQ(other, first);
    }
}

TEST(ImgDxt, PremultipliedAndScaledColour) {
    // DXT4: colour premultiplied by the quantised alpha, restored on decoding.
    u32 pixels[16], out[4], count;
    Fill(pixels, 0x80C06020);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PREMULT);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(pixels[0], 0x80603010u);  // the side effect: the premultiplied pixels
    u32 decoded[16];
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PREMULT);
    // Alpha 0x80 halves the colour before it is stored, so restoring it about doubles the rounding
    // error of the 5-bit channels, from around 4 to 8.
    EXPECT_LE(MaxChannelError(decoded[0], 0x80C06020), 8u) << std::hex << decoded[0];
    // DXT2: explicit alpha.
    Fill(pixels, 0xFF4080C0);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PREMULT);
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PREMULT);
    // Alpha 255 leaves the colour at full scale, hence the tighter bound.
    EXPECT_LE(MaxChannelError(decoded[7], 0xFF4080C0), 4u) << std::hex << decoded[7];
    // DXTL recompression: alpha carries max(R, G, B); opaque on decoding.
    Fill(pixels, 0x00402010);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED);
    EXPECT_EQ(out[0] & 0xFF, 0x40u);
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED);
    EXPECT_LE(MaxChannelError(decoded[3], 0xFF402010), 2u) << std::hex << decoded[3];
    // Black scales to a zero pixel.
    Fill(pixels, 0xFF000000);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_SCALED);
    // The largest channel is 0, so there is nothing to scale by, and the opaque alpha goes to 0 as
    // well.
    EXPECT_EQ(pixels[0], 0u);
    // DXTA: the alpha block alone.
    Fill(pixels, 0x33FFFFFF);
    ImgDxtEncodeColor(out, &count, pixels, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
    EXPECT_EQ(count, 2u);
    // Words 2 and 3 still hold the previous block's colour; the decoded colour must be 0
    // regardless.
    ImgDxtDecodeBlock(decoded, out, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_NONE);
    EXPECT_EQ(decoded[0], 0x33000000u);
}

// Encodes and decodes a whole image block by block.
ImgTest::Image RoundTrip(const ImgTest::Image& src, u32 alphaEnc, u32 colorMode) {
    ImgTest::Image dst = src;
    // Sizes round up to whole blocks: a height of 150 gives 38 rows of blocks, the last one partly
    // filled.
    const u32 bw = (src.width + 3) / 4, bh = (src.height + 3) / 4;
    for (u32 by = 0; by < bh; ++by)
        for (u32 bx = 0; bx < bw; ++bx) {
            u32 pixels[16], words[4], count, decoded[16];
            ImgTest::GetBlock(src, bx, by, pixels);
            ImgDxtEncodeColor(words, &count, pixels, alphaEnc, colorMode);
            ImgDxtDecodeBlock(decoded, words, alphaEnc, colorMode);
            // Sets alpha to 255 so that a DXT1 comparison measures colour alone.
            if (alphaEnc == IMG_DXT_ALPHA_1BIT)
                for (u32& p : decoded)
                    p |= 0xFF000000u;
            ImgTest::PutBlock(dst, bx, by, decoded);
        }
    return dst;
}

TEST(ImgDxt, PhotographLikeImageQuality) {
    const ImgTest::Image photo = ImgTest::MakePhoto(256, 192, 11);
    const double dxt1 = ImgTest::Psnr(photo, RoundTrip(photo, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN));
    // With a peak of 255, 35 dB is a root mean square error of about 4.5; the 41.5 dB asked of
    // gradients is about 2.1.
    EXPECT_GT(dxt1, 35.0);
    const ImgTest::Image withAlpha = ImgTest::MakePhoto(200, 150, 12, true);
    const ImgTest::Image dxt5 = RoundTrip(withAlpha, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
    EXPECT_GT(ImgTest::Psnr(withAlpha, dxt5), 35.5);
    EXPECT_GT(ImgTest::Psnr(withAlpha, dxt5, true), 50.0);
    const ImgTest::Image dxt3 = RoundTrip(withAlpha, IMG_DXT_ALPHA_EXPLICIT, IMG_DXT_COLOR_PLAIN);
    EXPECT_GT(ImgTest::Psnr(withAlpha, dxt3, true), 35.5);
}

TEST(ImgDxt, GradientQuality) {
    const ImgTest::Image ramp = ImgTest::MakeGradient(256, 256);
    // DXT1 would turn pixels with alpha below 128 transparent, so it is measured on an opaque copy
    // of the ramp.
    ImgTest::Image opaque = ramp;
    for (u32& p : opaque.pixels)
        p |= 0xFF000000u;
    const double dxt1 = ImgTest::Psnr(opaque, RoundTrip(opaque, IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN));
    EXPECT_GT(dxt1, 41.5);
    const ImgTest::Image dxt5 = RoundTrip(ramp, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
    EXPECT_GT(ImgTest::Psnr(ramp, dxt5), 41.5);
    EXPECT_GT(ImgTest::Psnr(ramp, dxt5, true), 60.0);
}

TEST(ImgDxtDeath, ClosedSwitchesAndRanges) {
    u32 pixels[16] = {}, out[4], count;
    // An encoding outside the known ones must stop in the switch, and the message names the
    // variable at fault.
    EXPECT_ENGINE_ASSERT(ImgDxtEncodeColor(out, &count, pixels, 4, 0), "No valid case for switch variable 'alphaEnc'");
    EXPECT_ENGINE_ASSERT(ImgDxtDecodeBlock(pixels, out, 0, 0), "No valid case for switch variable 'alphaEnc'");
    EXPECT_ENGINE_ASSERT(ImgDxtSolidAlphaBlock(out, 256), "alpha <= 0xff");
}

}  // namespace
