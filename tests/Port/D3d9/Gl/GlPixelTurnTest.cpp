// The read-back's red-blue exchange: both vector forms against a byte-by-byte
// reference, for row widths on either side of a vector's pixels, a pitch with
// padding that must stay untouched, and with and without the opaque byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlPixelTurn.h"

namespace {

typedef void (*FTurn)(u8*, u32, u32, u32, u32);

std::vector<u8> Rows(u32 pitch, u32 h) {
    std::vector<u8> bits(size_t(pitch) * h);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = u8(i * 37 + 11);
    return bits;
}

// R, G, B, A bytes become B, G, R, A; `top` ORed into the last byte.
std::vector<u8> Reference(std::vector<u8> bits, u32 pitch, u32 w, u32 h, u32 top) {
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            u8* p = bits.data() + size_t(y) * pitch + x * 4;
            std::swap(p[0], p[2]);
            p[3] |= u8(top >> 24);
        }
    return bits;
}

void ExpectLikeTheReference(FTurn turn, const char* name) {
    for (u32 w : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 15u, 16u, 17u, 33u}) {
        for (u32 padding : {0u, 4u, 12u}) {
            for (u32 top : {0u, 0xFF000000u}) {
                const u32 pitch = w * 4 + padding, h = 3;
                std::vector<u8> bits = Rows(pitch, h);
                const std::vector<u8> expected = Reference(bits, pitch, w, h, top);
                turn(bits.data(), pitch, w, h, top);
                EXPECT_EQ(bits, expected) << name << " width " << w << " padding " << padding << " top " << std::hex << top;
            }
        }
    }
}

TEST(GlPixelTurn, EveryFormTurnsEachPixelAndLeavesThePaddingAlone) {
    ExpectLikeTheReference(SwapRedBlueRowsNarrow, "SSE2");
    ExpectLikeTheReference(SwapRedBlueRows, "chosen");
    if (!SwapRedBlueRowsHasWide())
        GTEST_SKIP() << "this processor has no AVX2; the SSE2 form was checked";
    ExpectLikeTheReference(SwapRedBlueRowsWide, "AVX2");
}

}  // namespace
