// Colour schemes: the table, switching by number and by the caption button,
// and the derived shades.
#include "Tools/Services/Panel/PnColorScheme.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The saved number is read while the fixture is constructed, before the test body runs, and
// TearDown puts it back even after a failed expectation, so a test may leave any scheme selected.
struct SchemeRestore : ::testing::Test {
    u32 saved = PanelGetColorScheme();
    void TearDown() override { PanelSetColorScheme(saved); }
};

}  // namespace

TEST(PnColorScheme, StartsWithSchemeTwo) {
    // No test before this one changes the scheme (the fixture below restores it).
    EXPECT_EQ(PanelGetColorScheme(), 2u);
    EXPECT_EQ(PanelGetColor(8), 0xFF789070u);
    EXPECT_EQ(PanelGetColor(0), 0xFF335478u);
}

TEST_F(SchemeRestore, EveryRowAndIndexIsReachable) {
    for (u32 s = 0; s < PN_COLOR_SCHEME_COUNT; ++s) {
        PanelSetColorScheme(s);
        for (u32 i = 0; i < PN_COLOR_COUNT; ++i) {
            EXPECT_EQ(PanelGetColor(i), g_pnColorSchemes[s][i]) << s << "," << i;
            EXPECT_EQ(PanelGetColor(i) >> 24, 0xFFu);
        }
    }
    PanelSetColorScheme(0);
    EXPECT_EQ(PanelGetColor(4), 0xFFFF0B34u);
    PanelSetColorScheme(3);
    EXPECT_EQ(PanelGetColor(7), 0xFF7C7458u);
}

TEST_F(SchemeRestore, FiveStepsReturnToTheStart) {
    PanelSetColorScheme(1);
    std::vector<u32> seen;
    for (int i = 0; i < 5; ++i) {
        PanelNextColorScheme();
        seen.push_back(PanelGetColorScheme());
    }
    // Starting at 1, the steps run up to 4 and then wrap to 0, so the fifth lands on 1 again.
    EXPECT_EQ(seen, (std::vector<u32>{2, 3, 4, 0, 1}));
    EXPECT_EQ(PanelGetColor(0), g_pnColorSchemes[1][0]);
}

TEST_F(SchemeRestore, NumberIsKeptUnreducedUntilTheNextStep) {
    PanelSetColorScheme(7);
    EXPECT_EQ(PanelGetColorScheme(), 7u);
    // The row is the number modulo the five schemes: 7 % 5 = 2. The next step also starts from the
    // reduced value and stores 3, not 8.
    EXPECT_EQ(PanelGetColor(8), g_pnColorSchemes[2][8]);
    PanelNextColorScheme();
    EXPECT_EQ(PanelGetColorScheme(), 3u);
    EXPECT_EQ(PanelGetColor(8), g_pnColorSchemes[3][8]);
}

TEST(PnColorScheme, ScaleAndAdd) {
    struct Case {
        PnColor c;
        u32 num, den;
        PnColor want;
    } cases[] = {
        {0x00808080, 5, 4, 0xFFA0A0A0},     // 128 * 5 / 4 = 160, alpha 255
        {0x80F0F0F0, 5, 4, 0xFFFFFFFF},     // 300 limited to 255
        {0xFF335478, 2, 3, 0},   // the scroll track of scheme 2, set below
        {0xFF808080, 143, 99, 0xFFB8B8B8},  // 184
        {0xFF808080, 41, 99, 0xFF353535},   // 53
        {0xFF102030, 0, 1, 0xFF000000},
    };
    // Each channel is scaled alone with the fraction dropped: 51 becomes 34, 84 becomes 56 and 120
    // becomes 80, giving 0xFF223850.
    cases[2].want = 0xFF000000u | (0x33 * 2 / 3) << 16 | (0x54 * 2 / 3) << 8 | (0x78 * 2 / 3);
    for (const Case& c : cases)
        EXPECT_EQ(PnColorScale(c.c, c.num, c.den), c.want) << std::hex << c.c << " " << c.num << "/" << c.den;

    // Each channel is limited on its own, so red 0xF0 + 0x20 stops at 0xFF and does not carry into
    // alpha. Alpha is added too, whereas PnColorScale forces it to 255.
    EXPECT_EQ(PnColorAdd(0x80F00010, 0x80200020), 0xFFFF0030u);
    EXPECT_EQ(PnColorAdd(0x01020304, 0x10203040), 0x11223344u);
}

TEST(PnColorScheme, GdiColourSwapsRedAndBlue) {
    // Red 0x12 ends in the low byte and blue 0x56 in the third; the alpha byte comes out as zero.
    EXPECT_EQ(PnColorToGdi(0xFF123456), 0x00563412u);
    EXPECT_EQ(PnColorToGdi(0x00ABCDEF), 0x00EFCDABu);
}
