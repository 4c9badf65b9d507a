#include <vector>

#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgPrec.h"
#include "Support/TestSupport.h"

namespace {

TEST(ImgTables, StartUpChecksPass) {
    ImgAlphaInit();
    ImgPrecInit();
    SUCCEED();
}

TEST(ImgTables, AlphaBlendRows) {
    for (u32 v = 0; v < 256; ++v) {
        EXPECT_EQ(g_alphaBlendTable[0][v], 0u);
        EXPECT_EQ(g_alphaBlendTable[15][v], v);
        for (u32 a = 0; a < 16; ++a)
            EXPECT_EQ(g_alphaBlendTable[a][v] + g_alphaBlendTable[15 - a][v], v);
    }
    EXPECT_EQ(g_alphaBlendTable[8][1], 0u);
    EXPECT_EQ(g_alphaBlendTable[7][1], 1u);
    EXPECT_EQ(g_alphaExpandTable[0], 0u);
    EXPECT_EQ(g_alphaExpandTable[1], 0x11000000u);
    EXPECT_EQ(g_alphaExpandTable[15], 0xFF000000u);
}

TEST(ImgTables, PrecisionSegments) {
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 0], 0u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 16], 132u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 31], 255u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_6TO8 + 63], 255u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 255], 31u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 132], 16u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 3], 0u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 4], 1u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO4 + 0x88], 8u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO4 + 0x77], 7u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_4TO8 + 0xA], 0xAAu);
    // Narrowing a widened value gives the value back, for every pair of depths.
    struct Pair {
        u32 up, down, bits;
    } pairs[] = {{IMG_PREC_4TO8, IMG_PREC_8TO4, 4}, {IMG_PREC_5TO8, IMG_PREC_8TO5, 5},
                 {IMG_PREC_6TO8, IMG_PREC_8TO6, 6}, {IMG_PREC_4TO5, IMG_PREC_5TO4, 4},
                 {IMG_PREC_4TO6, IMG_PREC_6TO4, 4}, {IMG_PREC_5TO6, IMG_PREC_6TO5, 5}};
    for (const Pair& p : pairs)
        for (u32 a = 0; a < (1u << p.bits); ++a)
            EXPECT_EQ(g_imgPrecTable[p.down + g_imgPrecTable[p.up + a]], a) << p.up << " " << a;
}

TEST(ImgTablesDeath, ChecksCatchAWrongEntry) {
    std::vector<u32> prec(g_imgPrecTable, g_imgPrecTable + IMG_PREC_TABLE_SIZE);
    prec[IMG_PREC_8TO6 + 200] += 1;
    EXPECT_ENGINE_ASSERT(ImgPrecCheckTable(prec.data()), "g_imgPrecTable\\[offset\\] == EQ_DN\\(6, 8, a\\)");

    static u32 blend[16][256];
    static u32 expand[16];
    for (u32 a = 0; a < 16; ++a) {
        for (u32 v = 0; v < 256; ++v)
            blend[a][v] = g_alphaBlendTable[a][v];
        expand[a] = g_alphaExpandTable[a];
    }
    blend[8][1] = 1;  // the plain rounded product, not the complement
    EXPECT_ENGINE_ASSERT(ImgAlphaCheckTables(blend, expand),
                         "g_alphaBlendTable\\[0xf - alpha\\]\\[value\\] == value - ");
    blend[8][1] = 0;
    expand[3] = 0x30000000;
    EXPECT_ENGINE_ASSERT(ImgAlphaCheckTables(blend, expand), "g_alphaExpandTable\\[alpha\\] == 0x11000000 \\* alpha");
}

}  // namespace
