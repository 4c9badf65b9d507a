// Text layout, measuring, band geometry and band rendering.
#include <gtest/gtest.h>

#include <random>

#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "FntTestUtil.h"

using namespace FntTest;

namespace {

// An A of four bands (cell 8: bands of two rows) widening downward.
Glyph LetterA() {
    Glyph g = Box(0, 8, 8, 0);
    const u32 from[4] = {3, 2, 1, 0}, to[4] = {4, 5, 6, 7};
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = from[y / 2]; x <= to[y / 2]; ++x)
            g.pixels[y * 8 + x] = 255;
    return g;
}
// The V: the A upside down.
Glyph LetterV() {
    Glyph a = LetterA(), v = a;
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x)
            v.pixels[y * 8 + x] = a.pixels[(7 - y) * 8 + x];
    return v;
}

// A font of cell 10 x 8 with tracking 1 and space 3 whose range covers 0x20
// to 0x7A: A and V as above, boxes of width 4 for everything else, the
// underscore a 4 x 1 bar on the last row.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        GrFontInstall();
        const u8 low[2] = {100, 200}, high[2] = {250, 255};
        m_font = GrFontCreateEx(low, high, 1, 3, 10, 8);
        std::vector<Glyph> glyphs;
        for (u32 c = 0x21; c <= 0x7A; ++c) {
            if (c == 'A')
                glyphs.push_back(LetterA());
            else if (c == 'V')
                glyphs.push_back(LetterV());
            else if (c == '_')
                glyphs.push_back(Box(7, 4, 1));
            else
                glyphs.push_back(Box(1, 4, 6));
        }
        const std::vector<byte> bytes = EncodeAll(glyphs);
        ASSERT_TRUE(GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data()));
        F()->UpdateMetricsIfDirty();
    }
    void TearDown() override {
        HandleClose(m_font);
        FntColorCachePurge(true);
    }
    CIGrFont* F() { return IGrFontFromHandle(m_font); }
    u32 Width(const std::u16string& text, u32 flags = 0, u32 budget = 0xFFFFFFFFu, u32* count = nullptr) {
        return F()->Measure(text.c_str(), nullptr, budget, flags, count).x;
    }
    // The x of every drawn character, from the pen as the layout runs it.
    std::vector<u32> Positions(const std::u16string& text, u32 flags = 0) {
        std::vector<u32> xs;
        CFontPen pen;
        pen.Reset();
        bool prev = true;
        const bool bold = flags & FONT_EFFECT_BOLD;
        const u32 T = F()->m_tracking + (bold ? 1 : 0), S = bold ? 1 : 0;
        for (char16_t c : text) {
            const FontGlyph* g = F()->FindGlyph(u16(c));
            if (!g) {
                xs.push_back(pen.AdvanceBox(F()->m_space));
                prev = true;
                continue;
            }
            const FontKernProfile& p = g->profile;
            xs.push_back(pen.Place(p, p.kernable && !prev ? T : 0, prev));
            pen.Commit(p, p.kernable ? T : S);
            prev = p.kernable;
        }
        return xs;
    }
    HGrFont m_font = nullptr;
};

}  // namespace

TEST_F(LayoutTest, ProfilesOfTheTestLetters) {
    const FontKernProfile& a = F()->FindGlyph('A')->profile;
    EXPECT_EQ(a.kernable, 1u);
    EXPECT_EQ(std::vector<u32>(a.left, a.left + 4), (std::vector<u32>{3, 2, 1, 0}));
    EXPECT_EQ(std::vector<u32>(a.extent, a.extent + 4), (std::vector<u32>{2, 4, 6, 8}));
    EXPECT_EQ(F()->FindGlyph('1')->profile.kernable, 0u);
    EXPECT_EQ(F()->FindGlyph('_')->profile.kernable, 0u);
}

TEST_F(LayoutTest, PenRulesForATableOfStrings) {
    struct Case {
        std::u16string text;
        std::vector<u32> xs;
        u32 width;
    } cases[] = {
        // V tucks under the A: it starts left of the A's full width (8).
        {u"AV", {0, 7}, 16},
        // A digit after a letter starts after the letter's rightmost ink (9).
        {u"A1", {0, 9}, 13},
        // A box after a box uses right[0] only.
        {u"12", {0, 4}, 8},
        // A letter after a box gets the tracking.
        {u"1A", {0, 5}, 14},
        // Spaces and characters without glyph advance by the space.
        {u"1 2", {0, 4, 7}, 11},
        {u"\u00e9\u4e00", {0, 3}, 6},
        {u"", {}, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Positions(k.text), k.xs) << std::string(k.text.begin(), k.text.end());
        EXPECT_EQ(Width(k.text), k.width) << std::string(k.text.begin(), k.text.end());
    }
    // Bold adds one pixel between kernable glyphs and after boxes.
    EXPECT_EQ(Positions(u"12", FONT_EFFECT_BOLD), (std::vector<u32>{0, 5}));
    EXPECT_EQ(Width(u"12", FONT_EFFECT_BOLD), 10u);
    EXPECT_EQ(Width(u"AV", FONT_EFFECT_BOLD), 18u);
}

TEST_F(LayoutTest, BudgetsAndMnemonicMarks) {
    u32 count = 99;
    EXPECT_EQ(Width(u"AV", 0, 8, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Width(u"AV", 0, 9, &count), 9u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Width(u"AV", 0, 15, &count), 9u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Width(u"AV", 0, 16, &count), 16u);
    EXPECT_EQ(count, 2u);
    // A mark counts as a character and changes nothing else.
    EXPECT_EQ(Width(u"_File", FONT_EFFECT_MNEMONIC, 0xFFFFFFFFu, &count), Width(u"File"));
    EXPECT_EQ(count, 5u);
    // Two underscores draw one.
    EXPECT_EQ(Width(u"a__b", FONT_EFFECT_MNEMONIC, 0xFFFFFFFFu, &count), Width(u"a_b"));
    EXPECT_EQ(count, 4u);
    // Code 0 ends the text.
    const wchar early[] = {'A', 0, 'V'};
    EXPECT_EQ(F()->Measure(early, early + 3, 0xFFFFFFFFu, 0, &count).x, 9u);
    EXPECT_EQ(count, 1u);
}

TEST_F(LayoutTest, MeasureTextScalesTheBudgetByHeight) {
    // A font of cell height 21 whose glyphs (no letters) are boxes 10 wide:
    // line ends at multiples of 10.
    HGrFont f = GrFontCreate(0, 10, 21);
    const std::vector<byte> bytes = EncodeAll(std::vector<Glyph>(26, Box(0, 10, 10)));
    GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data());
    std::u16string text;
    for (char16_t c = 0x21; c < 0x21 + 26; ++c)
        text.push_back(c);
    struct Case {
        float maxWidth, height;
        u32 count;
    } cases[] = {{100, 21, 10}, {100, 42, 5}, {99.9f, 21, 10}, {95, 21, 9}, {-5, 21, 0}, {1e30f, 21, 26}};
    for (const Case& k : cases) {
        u32 count = 0;
        float width = 0;
        GrFontMeasureText(f, text.c_str(), u32(text.size()), k.maxWidth, k.height, 0, &count, &width);
        EXPECT_EQ(count, k.count) << k.maxWidth << " " << k.height;
        EXPECT_FLOAT_EQ(width, float(k.count * 10) * k.height / 21) << k.maxWidth << " " << k.height;
    }
    u32 count = 0;
    GrFontMeasureText(f, text.c_str(), 3, 1000, 21, 0, &count, nullptr);
    EXPECT_EQ(count, 3u);
    HandleClose(f);
}

TEST(FntBand, BandsAndPagesOfLongAndShortLines) {
    const float wide[4] = {-1e6f, -1e6f, 1e6f, 1e6f};
    CFontBand band;
    band.InitScreen(20, 0, 0, wide, Coord2u{300, 20});
    EXPECT_EQ(band.BandDims().x, 256u);
    EXPECT_EQ(band.BandDims().y, 32u);
    EXPECT_EQ(band.LevelCount(), 9u);
    u32 pages;
    Coord2u full, last;
    u32 fullLevels, lastLevels;
    band.GetPageLayout(&pages, &full, &last, &fullLevels, &lastLevels);
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(last.x, 256u);
    EXPECT_EQ(last.y, 64u);
    EXPECT_EQ(full.x, 256u);
    EXPECT_EQ(full.y, 64u);
    Coord2u dims;
    i32 clip[4], next;
    ASSERT_TRUE(band.GetBand(0, &dims, clip, &next));
    EXPECT_EQ(clip[0], -1);
    EXPECT_EQ(clip[2], 255);
    EXPECT_EQ(next, 254);
    EXPECT_EQ(dims.x, 256u);
    ASSERT_TRUE(band.GetBand(1, &dims, clip, &next));
    EXPECT_EQ(clip[0], 254);
    EXPECT_EQ(clip[2], 301);
    EXPECT_EQ(dims.x, 64u);
    EXPECT_FALSE(band.GetBand(2, &dims, nullptr, nullptr));
    u32 page;
    Coord2u offset;
    band.GetPlacement(1, &page, &offset);
    EXPECT_EQ(page, 0u);
    EXPECT_EQ(offset.y, 32u);

    band.InitScreen(20, 0, 0, wide, Coord2u{10, 20});
    EXPECT_EQ(band.BandDims().x, 16u);
    EXPECT_EQ(band.BandDims().y, 32u);
    band.GetPageLayout(&pages, &full, &last, nullptr, nullptr);
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(last.x, 32u);  // max(16, band height, 4)
    EXPECT_EQ(last.y, 32u);

    // A long line of a short font: the 8:1 rule doubles the last page height.
    band.InitScreen(2, 0, 0, wide, Coord2u{1000, 2});
    EXPECT_EQ(band.BandDims().y, 4u);
    band.GetPageLayout(&pages, &full, &last, nullptr, nullptr);
    EXPECT_EQ(pages, 1u);  // 4 bands of 4 rows: one page of 64 bands
    EXPECT_EQ(last.x, 256u);
    EXPECT_EQ(last.y, 32u);  // 16 rows, doubled once (256:16 is 16:1)

    // Text clipped away to the left: clip (0, 0, 0, 0) and one empty band.
    const float right[4] = {1000, -1e6f, 2000, 1e6f};
    band.InitScreen(20, 0, 0, right, Coord2u{300, 20});
    EXPECT_EQ(band.Clip()[0] + band.Clip()[1] + band.Clip()[2] + band.Clip()[3], 0u);
    ASSERT_TRUE(band.GetBand(0, &dims, clip, nullptr));
    EXPECT_FALSE(band.GetBand(1, &dims, clip, nullptr));
    band.GetPageLayout(&pages, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(pages, 0u);
}

TEST(FntBand, ScreenClipCutsTheVisiblePart) {
    struct Case {
        float px, py;
        float clip[4];
        u32 want[4];
    } cases[] = {
        {0, 0, {-100, -100, 100, 100}, {0, 0, 100, 10}},
        {0, 0, {25, -100, 100, 100}, {25, 0, 100, 10}},     // left
        {0, 0, {-100, -100, 50.5f, 100}, {0, 0, 51, 10}},   // right: ceil
        {0, 0, {-100, 2, 100, 100}, {0, 0, 100, 8}},        // bottom (y grows upward)
        {0, 0, {-100, -100, 100, 7}, {0, 3, 100, 10}},      // top
        {0, 0, {-100, 20, 100, 30}, {0, 0, 0, 0}},          // nothing visible
        {0, 0, {100, -100, 200, 100}, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        CFontBand band;
        band.InitScreen(10, k.px, k.py, k.clip, Coord2u{100, 10});
        EXPECT_EQ(std::vector<u32>(band.Clip(), band.Clip() + 4), std::vector<u32>(k.want, k.want + 4));
    }
}

TEST(FntBand, MipsAverageTruncating) {
    CFontBand band;
    const float wide[4] = {-1e6f, -1e6f, 1e6f, 1e6f};
    band.InitScreen(3, 0, 0, wide, Coord2u{6, 3});  // 8 x 4 band, levels 8x4, 4x2, 2x1, 1x1
    ASSERT_EQ(band.LevelCount(), 4u);
    byte* l0 = band.Clear(band.BandDims());
    for (u32 i = 0; i < 32; ++i)
        l0[i] = byte(i * 7);
    band.BuildMips(band.BandDims());
    EXPECT_EQ(band.Levels()[1][0], (0 + 7 + 56 + 63) >> 2);
    const byte* l2 = band.Levels()[2];
    const byte* l1 = band.Levels()[1];
    EXPECT_EQ(l2[0], (l1[0] + l1[1] + l1[4] + l1[5]) >> 2);
    EXPECT_EQ(band.Levels()[3][0], (l2[0] + l2[1]) >> 1);
}

TEST_F(LayoutTest, BandsReassembleTheLineExactly) {
    // A long random line drawn in screen bands, put together by each band's
    // text columns, equals the same line drawn as one image band.
    std::mt19937 rng(3);
    std::u16string text;
    for (int i = 0; i < 200; ++i)
        text.push_back(char16_t(rng() % 8 == 0 ? ' ' : 0x21 + rng() % 0x5A));
    for (u32 flags : {0u, u32(FONT_EFFECT_UNDERLINE | FONT_EFFECT_STRIKE), u32(FONT_EFFECT_BOLD)}) {
        const Coord2u size = F()->Measure(text.c_str(), nullptr, 0xFFFFFFFFu, flags, nullptr);
        ASSERT_GT(size.x, 600u);
        CFontBand whole;
        whole.InitImage(size);
        const wchar* cursor = text.c_str();
        u32 pen = 0;
        Coord2u dims;
        ASSERT_TRUE(F()->RenderBand(&whole, 0, &dims, nullptr, &cursor, &pen, flags, nullptr, nullptr));
        const byte* image = whole.Levels()[0];
        const u32 pitch = dims.x;

        CFontBand band;
        const float wide[4] = {-1e6f, -1e6f, 1e6f, 1e6f};
        band.InitScreen(8, 0, 0, wide, size);
        std::vector<u8> line(size.x * size.y, 0);
        cursor = text.c_str();
        pen = 0;
        u32 n = 0, minTop = 256, maxBottom = 0;
        while (F()->RenderBand(&band, n, &dims, nullptr, &cursor, &pen, flags, &minTop, &maxBottom)) {
            i32 clip[4];
            band.GetBand(n, nullptr, clip, nullptr);
            for (i32 x = clip[0] < 0 ? 0 : clip[0]; x < clip[2] && x < i32(size.x); ++x)
                for (u32 y = 0; y < size.y; ++y) {
                    const u8 v = band.Levels()[0][y * dims.x + u32(x - clip[0])];
                    u8& d = line[y * size.x + u32(x)];
                    d = d > v ? d : v;
                }
            ++n;
        }
        EXPECT_EQ(n, (size.x + 255) / 255);
        EXPECT_EQ(minTop, 0u);
        EXPECT_EQ(maxBottom, 8u);
        for (u32 y = 0; y < size.y; ++y)
            for (u32 x = 0; x < size.x; ++x)
                ASSERT_EQ(line[y * size.x + x], image[y * pitch + x + 1]) << flags << " at " << x << "," << y;
    }
}

TEST_F(LayoutTest, MnemonicUnderlineAndLines) {
    CFontBand band;
    const std::u16string text = u"_File";
    const Coord2u size = F()->Measure(text.c_str(), nullptr, 0xFFFFFFFFu, FONT_EFFECT_MNEMONIC, nullptr);
    band.InitImage(size);
    const wchar* cursor = text.c_str();
    u32 pen = 0;
    Coord2u dims;
    ASSERT_TRUE(F()->RenderBand(&band, 0, &dims, nullptr, &cursor, &pen, FONT_EFFECT_MNEMONIC, nullptr, nullptr));
    // The last visible row (7): the F's 4 columns from image column 1; the
    // other letters have no ink there (boxes cover rows 1 to 6).
    const byte* row7 = band.Levels()[0] + 7 * dims.x;
    for (u32 x = 0; x < dims.x; ++x)
        EXPECT_EQ(row7[x], (x >= 1 && x < 5) ? 255 : 0) << x;
    // "a__b": one underscore drawn, no underline under the b.
    const std::u16string two = u"a__b";
    const Coord2u size2 = F()->Measure(two.c_str(), nullptr, 0xFFFFFFFFu, FONT_EFFECT_MNEMONIC, nullptr);
    EXPECT_EQ(size2.x, Width(u"a_b"));
    band.InitImage(size2);
    cursor = two.c_str();
    pen = 0;
    ASSERT_TRUE(F()->RenderBand(&band, 0, &dims, nullptr, &cursor, &pen, FONT_EFFECT_MNEMONIC, nullptr, nullptr));
    const std::vector<u32> xs = Positions(u"a_b");
    row7 = band.Levels()[0] + 7 * dims.x;
    for (u32 x = 0; x < dims.x; ++x)
        EXPECT_EQ(row7[x], (x >= xs[1] + 1 && x < xs[1] + 5) ? 255 : 0) << x;
    // Underline and strike cover the whole band width inside the text.
    band.InitImage(Coord2u{Width(u"11"), 8});
    cursor = u"11";
    pen = 0;
    ASSERT_TRUE(F()->RenderBand(&band, 0, &dims, nullptr, &cursor, &pen, FONT_EFFECT_UNDERLINE | FONT_EFFECT_STRIKE,
                                nullptr, nullptr));
    for (u32 x = 0; x < dims.x; ++x) {
        EXPECT_EQ(band.Levels()[0][7 * dims.x + x], 255) << x;
        EXPECT_EQ(band.Levels()[0][4 * dims.x + x], 255) << x;
    }
}

TEST_F(LayoutTest, ControlCodesAreLaidOutLikeMeasure) {
    const std::u16string text = u"A\tV\n1";
    const Coord2u size = F()->Measure(text.c_str(), nullptr, 0xFFFFFFFFu, 0, nullptr);
    EXPECT_EQ(size.x, Width(u"A V 1"));
    CFontBand band;
    band.InitImage(size);
    const wchar* cursor = text.c_str();
    u32 pen = 0;
    Coord2u dims;
    EXPECT_TRUE(F()->RenderBand(&band, 0, &dims, nullptr, &cursor, &pen, 0, nullptr, nullptr));
}

TEST_F(LayoutTest, RenderImageKeepsAOnePixelMargin) {
    const u32 white = 0xFFFFFFFFu;
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    F()->m_low[0] = low[0];
    F()->m_low[1] = low[1];
    F()->m_high[0] = high[0];
    F()->m_high[1] = high[1];
    Coord2u dims;
    ImgMemBlock image = GrFontRenderImage(m_font, u"1", 0xFFFFFFFFu, &white, 0, GR_FORMAT_A_8, &dims);
    ASSERT_TRUE(image);
    EXPECT_EQ(dims.x, 6u);  // 4 + 2
    EXPECT_EQ(dims.y, 9u);  // 8 + 1
    for (u32 y = 0; y < dims.y; ++y)
        for (u32 x = 0; x < dims.x; ++x)
            EXPECT_EQ(image[0][y * dims.x + x], (x >= 1 && x < 5 && y >= 1 && y < 7) ? 255 : 0) << x << "," << y;
    ImgMemFree(image);
    // An empty text still gives 4 x (cell + 1).
    image = GrFontRenderImage(m_font, u"", 0xFFFFFFFFu, &white, 0, GR_FORMAT_ARGB_8888, &dims);
    ASSERT_TRUE(image);
    EXPECT_EQ(dims.x, 4u);
    EXPECT_EQ(dims.y, 9u);
    for (u32 i = 0; i < 36; ++i)
        EXPECT_EQ(reinterpret_cast<u32*>(image[0])[i], 0x00FFFFFFu);
    ImgMemFree(image);
    // A format text cannot be converted into is refused before anything is drawn.
    LogScope log;
    EXPECT_EQ(GrFontRenderImage(m_font, u"1", 1, &white, 0, GR_FORMAT_DXT1, &dims), nullptr);
    EXPECT_EQ(GrFontRenderImage(m_font, u"1", 1, &white, 0, GR_FORMAT_RGB_888, &dims), nullptr);
    EXPECT_EQ(LineCount(u"cannot be rendered"), 2u);
}

TEST_F(LayoutTest, RenderImageDrawsTheLineItMeasured) {
    // RenderImage lays a line out once and draws it from that record: each
    // pixel is the ramp's entry for the coverage RenderBand draws when it
    // lays the line out itself, for lines of every length around the
    // converter's sixteen-pixel steps, with mnemonic marks, lines, bold and
    // spaces, in 8- and 32-bit formats; with a translucent colour and the
    // font's thresholds, and with an opaque and a translucent colour and
    // thresholds that keep the coverage as it is (their ARGB 8888 ramps are
    // the colour with the coverage scaled by its alpha as top byte, which
    // the converter computes without lookups).
    std::mt19937 rng(11);
    const struct Case {
        u32 color;
        u8 low[2], high[2];
    } cases[] = {{0xC08040FFu, {100, 200}, {250, 255}},
                 {0xFF336699u, {0, 255}, {255, 255}},
                 {0x7F336699u, {0, 255}, {255, 255}}};
    for (const Case& k : cases) {
        const u32 color = k.color;
        for (u32 i = 0; i < 2; ++i) {
            F()->m_low[i] = k.low[i];
            F()->m_high[i] = k.high[i];
        }
        if (k.low[0] == 0) {
            const u32* ramp = FntColorGetRamp(GR_FORMAT_ARGB_8888, &color, F()->m_low, F()->m_high);
            for (u32 c = 0; c < 256; ++c)
                ASSERT_EQ(ramp[c], 0x336699u | (c * (color >> 24) / 255) << 24) << c;
        }
        for (u32 length : {1u, 2u, 3u, 5u, 17u, 40u, 200u}) {
            std::u16string text;
            for (u32 i = 0; i < length; ++i) {
                const u32 r = rng() % 10;
                text.push_back(r == 0   ? u' '
                               : r == 1 ? u'_'
                               : r == 2 ? u'A'
                               : r == 3 ? u'V'
                                        : char16_t(0x21 + rng() % 0x5A));
            }
            for (u32 flags : {0u, u32(FONT_EFFECT_MNEMONIC), u32(FONT_EFFECT_MNEMONIC | FONT_EFFECT_UNDERLINE),
                              u32(FONT_EFFECT_STRIKE), u32(FONT_EFFECT_BOLD)}) {
                const Coord2u size = F()->Measure(text.c_str(), nullptr, 0xFFFFFFFFu, flags, nullptr);
                CFontBand band;
                band.InitImage(size);
                const wchar* cursor = text.c_str();
                u32 pen = 0;
                Coord2u dims;
                ASSERT_TRUE(F()->RenderBand(&band, 0, &dims, nullptr, &cursor, &pen, flags, nullptr, nullptr));
                const byte* coverage = band.Levels()[0];
                for (EGrFormat format : {GR_FORMAT_A_8, GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888}) {
                    Coord2u imageDims;
                    ImgMemBlock image = GrFontRenderImage(m_font, text.c_str(), u32(text.size()), &color, flags, format,
                                                          &imageDims);
                    ASSERT_TRUE(image);
                    ASSERT_EQ(imageDims.x, dims.x);
                    ASSERT_EQ(imageDims.y, dims.y);
                    const u32* ramp = FntColorGetRamp(u32(format), &color, F()->m_low, F()->m_high);
                    for (u32 i = 0; i < dims.x * dims.y; ++i) {
                        const u32 pixel =
                            format == GR_FORMAT_A_8 ? image[0][i] : reinterpret_cast<const u32*>(image[0])[i];
                        const u32 want = format == GR_FORMAT_A_8 ? (ramp[coverage[i]] & 0xFF) : ramp[coverage[i]];
                        ASSERT_EQ(pixel, want) << "length " << length << ", flags " << flags << ", format " << format
                                               << ", pixel " << i % dims.x << "," << i / dims.x;
                    }
                    ImgMemFree(image);
                }
            }
        }
    }
}

TEST(FntConvert, ColourRampsOfEveryAlphaConvertEveryCoverage) {
    // The plain 32-bit converter over rows holding every coverage value,
    // for ramps of every alpha (the ones it computes without lookups) and
    // of thresholds that change the coverage (looked up): each pixel is the
    // ramp's entry for its coverage.
    const CFontConvInterface* conv = FontConvFind(4, 0);
    ASSERT_NE(conv, nullptr);
    const Coord2u dims = {37, 8};
    std::vector<byte> coverage(dims.x * dims.y);
    for (u32 i = 0; i < coverage.size(); ++i)
        coverage[i] = byte(i * 7);
    std::vector<u32> ramp(FONT_RAMP_ENTRIES), out(dims.x * dims.y);
    const u8 plain[2][2] = {{0, 255}, {255, 255}}, shaped[2][2] = {{40, 180}, {200, 250}};
    for (const auto* thresholds : {plain, shaped})
        for (u32 alpha = 0; alpha < 256; ++alpha) {
            const u32 color = alpha << 24 | 0x5A3C1Eu;
            FntColorBuildRamp(ramp.data(), GR_FORMAT_ARGB_8888, color, thresholds[0], thresholds[1],
                              FntColorConvertFromArgb);
            conv->Convert(out.data(), dims.x, coverage.data(), dims, ramp.data());
            for (u32 i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], ramp[coverage[i]]) << "alpha " << alpha << ", coverage " << u32(coverage[i]);
        }
}
