#include <cstring>

#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgSample.h"
#include "Support/TestSupport.h"

namespace {

// A DXT5 block whose alpha half has end points a0, a1 and the given codes.
void MakeBlock(byte block[16], u32 a0, u32 a1, const u32 codes[16]) {
    std::memset(block, 0, 16);
    block[0] = byte(a0);
    block[1] = byte(a1);
    u64 bits = 0;
    for (u32 i = 0; i < 16; ++i)
        bits |= u64(codes[i]) << (3 * i);
    for (u32 i = 0; i < 6; ++i)
        block[2 + i] = byte(bits >> (8 * i));
}

// The sampler's value of a code: the eight-value mode as the block decoder
// gives it, the five-step interpolation of the six-value mode rounded with + 3.
u32 SampledAlpha(u32 a0, u32 a1, u32 code) {
    if (code < 2 || code > 5 || a0 > a1)
        return ImgDxtAlphaInterpValue(a0, a1, code);
    return ((6 - code) * a0 + (code - 1) * a1 + 3) / 5;
}

TEST(ImgSample, ReadsEveryCodeOfBothModes) {
    const u32 pairs[][2] = {{10, 200}, {200, 10}, {0, 2}, {2, 0}, {0, 255}, {255, 0}, {77, 77}, {3, 250}};
    u32 codes[16];
    for (u32 i = 0; i < 16; ++i)
        codes[i] = i % 8;
    for (const auto& pair : pairs) {
        byte block[16];
        MakeBlock(block, pair[0], pair[1], codes);
        u32 decoded[16];
        ImgDxtDecodeBlock(decoded, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
        for (u32 y = 0; y < 4; ++y)
            for (u32 x = 0; x < 4; ++x) {
                const u32 code = (4 * y + x) % 8;
                const u32 sampled = ImgSampleAlphaDxt5(block, GR_FORMAT_DXT5, Coord2u{4, 4}, x / 3.0f, y / 3.0f);
                const u32 fromDecoder = decoded[4 * y + x] >> 24;
                EXPECT_EQ(sampled, SampledAlpha(pair[0], pair[1], code))
                    << pair[0] << " " << pair[1] << " texel " << x << "," << y;
                // Only the five-step interpolation may differ from the decoder, by one.
                if (code < 2 || code > 5 || pair[0] > pair[1])
                    EXPECT_EQ(sampled, fromDecoder) << pair[0] << " " << pair[1] << " code " << code;
                else
                    EXPECT_LE(sampled - fromDecoder, 1u) << pair[0] << " " << pair[1] << " code " << code;
            }
    }
    // Code 2 of the six-value mode between 10 and 200 reads as the decoder
    // gives it; between 0 and 2 the sampler reads 1 where the decoder gives 0.
    byte block[16];
    MakeBlock(block, 10, 200, codes);
    EXPECT_EQ(ImgSampleAlphaDxt5(block, GR_FORMAT_DXT5, Coord2u{4, 4}, 2 / 3.0f, 0), 48u);
    MakeBlock(block, 0, 2, codes);
    EXPECT_EQ(ImgSampleAlphaDxt5(block, GR_FORMAT_DXT5, Coord2u{4, 4}, 2 / 3.0f, 0), 1u);
    u32 decoded[16];
    ImgDxtDecodeBlock(decoded, block, IMG_DXT_ALPHA_INTERP, IMG_DXT_COLOR_PLAIN);
    EXPECT_EQ(decoded[2] >> 24, 0u);
}

TEST(ImgSample, FindsTheBlockAndTexel) {
    // An 8x6 level: 2 x 2 blocks. Each block's solid alpha tells which it is.
    byte level[4 * 16];
    for (u32 b = 0; b < 4; ++b) {
        u32 words[2];
        ImgDxtSolidAlphaBlock(words, 10 + b);
        std::memset(level + 16 * b, 0, 16);
        std::memcpy(level + 16 * b, words, 8);
    }
    const Coord2u dims{8, 6};
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, dims, 0, 0), 10u);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, dims, 1, 0), 11u);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, dims, 0, 1), 12u);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, dims, 1, 1), 13u);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, Coord2u{8, 2}, 1, 1), 11u);

    // The last texel of the last block: code of pixel 15.
    u32 codes[16] = {};
    codes[15] = 7;
    byte block[16];
    MakeBlock(block, 200, 10, codes);
    std::memcpy(level + 48, block, 16);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, Coord2u{8, 8}, 1, 1), (200 + 6 * 10 + 3) / 7u);
    EXPECT_EQ(ImgSampleAlphaDxt5(level, GR_FORMAT_DXT5, Coord2u{8, 8}, 0.9f, 0.9f), 200u);
}

TEST(ImgSampleDeath, Contracts) {
    byte block[16] = {};
    EXPECT_ENGINE_ASSERT(ImgSampleAlphaDxt5(block, GR_FORMAT_DXT1, Coord2u{4, 4}, 0, 0), "format == GR_FORMAT_DXT5");
    EXPECT_ENGINE_ASSERT(ImgSampleAlphaDxt5(block, GR_FORMAT_DXT5, Coord2u{4, 4}, 1.5f, 0), "uv.x >= 0");
    EXPECT_ENGINE_ASSERT(ImgSampleAlphaDxt5(nullptr, GR_FORMAT_DXT5, Coord2u{4, 4}, 0, 0), "bits");
}

}  // namespace
