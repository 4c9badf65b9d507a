// Fonts, text drawing and caret positions, checked against FreeType and
// HarfBuzz used directly on one pinned font file.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Port/Gdi/GdiText.h"

namespace {

// Both sides of each pixel and width comparison open this one file: the CGdiFont under test and
// the direct FreeType or HarfBuzz calls. The expected values are therefore computed at run time,
// and no picture or number has to be stored here.
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The size test comes first because both sizes are unsigned: with a tail longer than the string,
// the subtraction would wrap to a huge offset and compare would throw. With it, a 14-character
// tail such as DejaVuSans.ttf is compared with the last 14 characters only.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(GdiFont, FaceNamesResolveToInstalledFonts) {
    struct Case {
        const wchar* face;
        i32 weight;
        bool italic;
        const char* file;
    } cases[] = {
        {u"Verdana", GDI_FW_NORMAL, false, "DejaVuSans.ttf"},
        {u"Courier New", GDI_FW_NORMAL, false, "LiberationMono-Regular.ttf"},
        {u"Arial", GDI_FW_NORMAL, false, "LiberationSans-Regular.ttf"},
        {u"Arial", GDI_FW_BOLD, false, "LiberationSans-Bold.ttf"},
        {u"Arial", GDI_FW_NORMAL, true, "LiberationSans-Italic.ttf"},
        {u"Verdana", GDI_FW_BOLD, true, "DejaVuSans-BoldOblique.ttf"},
    };
    for (const Case& k : cases) {
        // Create hands over a raw pointer that the caller owns. The check after it must be an
        // ASSERT, since the next line dereferences the font.
        std::unique_ptr<CGdiFont> f(CGdiFont::Create(k.face, -10, k.weight, k.italic, GDI_DEFAULT_QUALITY));
        ASSERT_TRUE(f);
        EXPECT_TRUE(EndsWith(f->FilePath(), k.file)) << f->FilePath();
    }
    // An unknown face still gets the closest installed one.
    std::unique_ptr<CGdiFont> any(CGdiFont::Create(u"No Such Face \u00e9\u4e2d", -10, 400, false, 0));
    EXPECT_TRUE(any);
    // Failure to open is reported as a null pointer, both for a path that does not exist and for a
    // path that names something other than a font.
    EXPECT_EQ(CGdiFont::CreateFromFile("/nonexistent/font.ttf", -10, 400, false, 0), nullptr);
    EXPECT_EQ(CGdiFont::CreateFromFile("/etc/hostname", -10, 400, false, 0), nullptr);
}

// FreeType used directly on the pinned file at an em size.
struct Direct {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // The checks are EXPECT because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor. A failed step is recorded and the object is still built, so a missing
    // font file shows up here first.
    Direct(i32 ppem) {
        EXPECT_EQ(FT_Init_FreeType(&lib), 0);
        EXPECT_EQ(FT_New_Face(lib, kSans, 0, &face), 0);
        // A width of 0 tells FreeType to use the height for both directions, so ppem is the em
        // size in pixels each way.
        EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, ppem), 0);
    }
    // The face goes before its library: FT_Done_FreeType also destroys the faces still open in it,
    // so the other order would release the face a second time.
    ~Direct() {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // The result is in 26.6 fixed point, 64 units to a pixel, so 640 is 10 pixels. It is read from
    // the face's single glyph slot, which the next FT_Load_Glyph on this face overwrites.
    i64 Advance26(char16_t c, i32 flags) {
        EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, c), flags), 0);
        return face->glyph->advance.x;
    }
};

TEST(GdiFont, MetricsAndExtentsMatchFreeType) {
    // A negative height asks for an em size, so -13 must give 13 pixels per em, the size handed to
    // Direct below.
    std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -13, 400, false, GDI_ANTIALIASED_QUALITY));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->PixelSize(), 13);
    Direct d(13);
    // The table belongs to the face and must not be freed. It is null when the font has no OS/2
    // table, hence the ASSERT before it is read.
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(d.face, FT_SFNT_OS2));
    ASSERT_TRUE(os2);
    i32 upem = d.face->units_per_EM;
    // Adding half an em before dividing rounds to the nearest pixel. With 2048 units per em, a
    // value of 1980 gives 1980 * 13 = 25740, plus 1024 is 26764, and the division yields 13 where
    // plain truncation would yield 12.
    EXPECT_EQ(f->Ascent(), (os2->usWinAscent * 13 + upem / 2) / upem);
    EXPECT_EQ(f->Descent(), (os2->usWinDescent * 13 + upem / 2) / upem);
    const std::u16string texts[] = {u"Hello, world", u"W", u"", u"caf\u00e9 \u00c5ngstr\u00f6m", u"iiiiWWWW"};
    for (const auto& t : texts) {
        // The sum stays in 64ths and is rounded once at the end. Three advances of 666 make 1998,
        // which rounds to 31 pixels, while rounding each to 10 first would lose one. The empty
        // string must give width 0 and still the full cell height.
        i64 w = 0;
        for (char16_t c : t)
            w += d.Advance26(c, FT_LOAD_TARGET_NORMAL);
        GdiSize s = f->TextExtent(t.data(), u32(t.size()));
        EXPECT_EQ(s.cx, i32((w + 32) >> 6));
        EXPECT_EQ(s.cy, f->Ascent() + f->Descent());
    }
    // A positive height is the cell height.
    std::unique_ptr<CGdiFont> cell(CGdiFont::CreateFromFile(kSans, 16, 400, false, 0));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->Height(), 16);
    // The cell holds ascent plus descent, which together exceed the em in this font, so fitting
    // them into 16 pixels has to leave an em below 16.
    EXPECT_LT(cell->PixelSize(), 16);
}

// The dc is built on the raw surface pointer. Members are destroyed in reverse order of
// declaration, so keeping surface first means the dc goes before the surface it points to. Pixels
// are addressed as w * h consecutive values, with no padding between rows.
struct TextCanvas {
    std::unique_ptr<CGdiSurface> surface;
    std::unique_ptr<CGdiDc> dc;
    TextCanvas(i32 w, i32 h, u32 fill = 0) {
        surface.reset(CGdiSurface::Create(w, h));
        for (i32 i = 0; i < w * h; ++i)
            surface->Pixels()[i] = fill;
        dc = std::make_unique<CGdiDc>(surface.get());
    }
};

TEST(GdiText, GlyphCoverageIsFreeTypesGreyOrMonoBitmap) {
    for (u32 quality : {GDI_ANTIALIASED_QUALITY, GDI_DEFAULT_QUALITY}) {
        // These tests expect grey coverage from GDI_ANTIALIASED_QUALITY and one-bit coverage from
        // GDI_DEFAULT_QUALITY, so this flag picks the matching FreeType modes below.
        bool aa = quality == GDI_ANTIALIASED_QUALITY;
        std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -20, 400, false, quality));
        ASSERT_TRUE(f);
        TextCanvas c(40, 40);
        c.dc->SelectFont(f.get());
        c.dc->SetTextColor(GdiRgb(255, 255, 255));
        c.dc->SetBkTransparent(true);
        ASSERT_TRUE(GdiTextOut(*c.dc, 3, 4, u"&", 1));
        // The expected picture: FreeType's bitmap at pen x 3, baseline 4 + ascent.
        Direct d(20);
        // The load target decides the hinting and the render mode the pixel format. Both must
        // follow aa together, or the outline would be fitted for one kind of bitmap and drawn as
        // the other.
        ASSERT_EQ(FT_Load_Glyph(d.face, FT_Get_Char_Index(d.face, u'&'), aa ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO), 0);
        ASSERT_EQ(FT_Render_Glyph(d.face->glyph, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO), 0);
        const FT_Bitmap& bm = d.face->glyph->bitmap;
        std::vector<u32> want(40 * 40, 0);
        // The text position is the top left of the cell, and bitmap_top counts upwards from the
        // baseline to the bitmap's first row, so it is subtracted. With an ascent of 19 and a
        // bitmap_top of 15, the first row lands at 4 + 19 - 15 = 8.
        i32 gx = 3 + d.face->glyph->bitmap_left, gy = 4 + f->Ascent() - d.face->glyph->bitmap_top;
        for (u32 r = 0; r < bm.rows; ++r)
            for (u32 col = 0; col < bm.width; ++col) {
                // Rows are pitch bytes apart, which can differ from the width. The cast to i64
                // keeps the product signed, since pitch is a signed value and r is not.
                const u8* row = bm.buffer + i64(r) * bm.pitch;
                // A mono bitmap packs eight pixels in a byte, the leftmost in the highest bit.
                // Column 10 is in byte 1, shifted down by 7 - 2 = 5, and the bit becomes 0 or 255
                // so that both formats share one scale.
                u32 a = aa ? row[col] : ((row[col >> 3] >> (7 - (col & 7))) & 1) * 255;
                // White ink on a black ground leaves the coverage itself in each colour channel,
                // so 0x80 becomes 0x00808080. The top byte stays 0, as on the canvas.
                want[(gy + r) * 40 + gx + col] = a * 0x010101u;
            }
        EXPECT_EQ(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + 1600), want) << "quality " << quality;
        // This checks the expected picture itself: it must hold in-between values for grey text
        // and none for mono. Otherwise the two rounds could pass without showing any difference
        // between the qualities.
        bool grey = false;
        for (u32 p : want)
            grey |= (p & 0xFF) != 0 && (p & 0xFF) != 255;
        EXPECT_EQ(grey, aa);
    }
}

// A font keeps each glyph it has drawn or measured: a line whose letters
// repeat, drawn twice by one font in a grey colour over a coloured ground,
// is FreeType's bitmaps blended at the advances both times (the second time
// every glyph is a kept one), and its extent stays the same.
TEST(GdiText, KeptGlyphsDrawAndMeasureAsFreshOnes) {
    const std::u16string text = u"abracadabra &&& abracadabra";
    for (u32 quality : {GDI_ANTIALIASED_QUALITY, GDI_DEFAULT_QUALITY}) {
        const bool aa = quality == GDI_ANTIALIASED_QUALITY;
        const i32 loadFlags = aa ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO;
        std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -17, 400, false, quality));
        ASSERT_TRUE(f);
        const i32 w = 300, h = 30;
        // Pixels are 0x00RRGGBB, so ink is the same colour as GdiRgb(0xC0, 0x80, 0x40) below, and
        // the two must change together. Its three channels differ, so swapped channels would show.
        const u32 ground = 0x00204060u, ink = 0x00C08040u;
        // The expected picture, from FreeType directly.
        Direct d(17);
        std::vector<u32> want(size_t(w) * h, ground);
        // The pen runs in 64ths of a pixel and starts at the x of 2 that GdiTextOut is given
        // below.
        i64 pen = 2 * 64;
        for (char16_t ch : text) {
            ASSERT_EQ(FT_Load_Glyph(d.face, FT_Get_Char_Index(d.face, ch), loadFlags), 0);
            const i64 advance = d.face->glyph->advance.x;
            ASSERT_EQ(FT_Render_Glyph(d.face->glyph, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO), 0);
            const FT_Bitmap& bm = d.face->glyph->bitmap;
            // Only the drawing position is rounded, while pen keeps its fraction for the next
            // glyph. A pen of 700 draws at (700 + 32) >> 6 = 11, and the next advance is still
            // added to 700.
            const i64 gx = ((pen + 32) >> 6) + d.face->glyph->bitmap_left;
            const i64 gy = 3 + f->Ascent() - d.face->glyph->bitmap_top;
            for (u32 r = 0; r < bm.rows; ++r)
                for (u32 col = 0; col < bm.width; ++col) {
                    const u8* row = bm.buffer + i64(r) * bm.pitch;
                    const u32 a = aa ? row[col] : ((row[col >> 3] >> (7 - (col & 7))) & 1) * 255;
                    if (!a)
                        continue;
                    // Writing through a reference into want lets a later glyph blend over what an
                    // earlier one left there.
                    u32& px = want[size_t(gy + r) * w + size_t(gx + col)];
                    u32 out = px & 0xFF000000u;
                    // Each colour channel is blended alone, and 127 makes the division round to
                    // nearest. For red, ink 192 over ground 32 at coverage 128 is 24576 + 4064 +
                    // 127 = 28767, divided by 255 is 112.
                    for (int sh = 0; sh < 24; sh += 8)
                        out |= ((((ink >> sh) & 0xFF) * a + ((px >> sh) & 0xFF) * (255 - a) + 127) / 255) << sh;
                    px = out;
                }
            pen += advance;
        }
        // Measured before anything is drawn, so the calls after each pass can show that drawing
        // left the widths alone.
        const GdiSize extent = f->TextExtent(text.c_str(), u32(text.size()));
        for (int pass = 0; pass < 2; ++pass) {
            // The canvas is new in each pass and the font is not, so glyphs kept in the font are
            // all that carries over from the first pass to the second.
            TextCanvas c(w, h, ground);
            c.dc->SelectFont(f.get());
            c.dc->SetTextColor(GdiRgb(0xC0, 0x80, 0x40));
            c.dc->SetBkTransparent(true);
            ASSERT_TRUE(GdiTextOut(*c.dc, 2, 3, text.c_str(), u32(text.size())));
            EXPECT_EQ(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + w * h), want)
                << "quality " << quality << ", pass " << pass;
            const GdiSize again = f->TextExtent(text.c_str(), u32(text.size()));
            EXPECT_EQ(again.cx, extent.cx);
            EXPECT_EQ(again.cy, extent.cy);
        }
        // Taking off the starting 128 leaves the bare sum of the advances, rounded once as a
        // whole.
        EXPECT_EQ(extent.cx, i32((pen - 2 * 64 + 32) >> 6));
    }
}

// Every coverage over every kind of ground, byte for byte: a line whose
// glyphs overlap (a negative letter spacing by drawing it twice, one pixel
// apart) in several inks over a ground of a different 32-bit value at every
// pixel (alpha bytes included, which the text keeps), under clips that cut
// through glyphs on each side. The expected picture is FreeType's bitmaps
// blended channel by channel, (t * a + b * (255 - a) + 127) / 255.
TEST(GdiText, BlendIsTheRoundedDivisionOnEveryGroundAndClip) {
    const std::u16string text = u"The quick brown fox jumps over the lazy dog: 0123456789 {[(<>)]} #%&";
    const u32 inks[] = {0x00FFFFFFu, 0x00000000u, 0x00C08040u, 0x00017F80u, 0x00FE01FFu};
    // Right and bottom are exclusive, so {3, 0, 4, 40} leaves the single column 3. The last
    // rectangle reaches past the surface on all four sides.
    const GdiRect clips[] = {{0, 0, 700, 40}, {7, 9, 301, 17}, {3, 0, 4, 40}, {-5, -5, 2000, 2000}};
    const i32 w = 700, h = 40, ppem = 19;
    // Grey coverage eight pixels at a time and four (every processor blends
    // four), then black and white.
    const struct {
        bool wide;
        u32 quality;
    } ways[] = {{true, GDI_ANTIALIASED_QUALITY}, {false, GDI_ANTIALIASED_QUALITY}, {true, GDI_DEFAULT_QUALITY}};
    for (const auto& way : ways) {
        // A false result only prints a note. The round still runs and must match the same expected
        // pixels, so the outcome does not depend on the processor.
        if (!GdiTextWideBlend(way.wide))
            std::printf("this processor blends four pixels at a time only\n");
        const u32 quality = way.quality;
        const bool aa = quality == GDI_ANTIALIASED_QUALITY;
        std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -ppem, 400, false, quality));
        ASSERT_TRUE(f);
        Direct d(ppem);
        // The fixed seed gives the same ground in each run and for each way. The u32 arithmetic
        // wraps modulo 2^32, and with this multiplier and odd increment the sequence has the full
        // period, so no value repeats within the 28000 pixels.
        u32 lcg = 12345;
        std::vector<u32> ground(size_t(w) * h);
        for (u32& p : ground)
            p = lcg = lcg * 1664525u + 1013904223u;
        for (u32 ink : inks)
            for (const GdiRect& clip : clips) {
                // The expected picture and the canvas both restart from the same ground for each
                // ink and clip, so one combination cannot affect the next.
                std::vector<u32> want = ground;
                TextCanvas c(w, h);
                std::copy(ground.begin(), ground.end(), c.surface->Pixels());
                c.dc->SelectFont(f.get());
                c.dc->SetTextColor(GdiRgb(ink >> 16, (ink >> 8) & 0xFF, ink & 0xFF));
                c.dc->SetBkTransparent(true);
                c.dc->IntersectClipRect(clip);
                // The expected line is blended in full for one x0 before the next is drawn, as
                // GdiTextOut does it. The order matters where glyphs overlap, because each blend
                // rounds and builds on the pixel before it.
                for (i32 x0 : {2, 3}) {
                    ASSERT_TRUE(GdiTextOut(*c.dc, x0, 5, text.c_str(), u32(text.size())));
                    i64 pen = i64(x0) * 64;
                    for (char16_t ch : text) {
                        ASSERT_EQ(FT_Load_Glyph(d.face, FT_Get_Char_Index(d.face, ch),
                                                aa ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO),
                                  0);
                        const i64 advance = d.face->glyph->advance.x;
                        ASSERT_EQ(FT_Render_Glyph(d.face->glyph, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO), 0);
                        const FT_Bitmap& bm = d.face->glyph->bitmap;
                        const i64 gx = ((pen + 32) >> 6) + d.face->glyph->bitmap_left;
                        const i64 gy = 5 + f->Ascent() - d.face->glyph->bitmap_top;
                        for (u32 r = 0; r < bm.rows; ++r)
                            for (u32 col = 0; col < bm.width; ++col) {
                                const i64 x = gx + col, y = gy + r;
                                // The clip is cut to the surface as well, so {-5, -5, 2000, 2000}
                                // acts as columns 0 to 699 and rows 0 to 39. This must come before
                                // the index below, where a negative x or y cast to size_t would
                                // become huge.
                                if (x < std::max(0, clip.left) || x >= std::min(w, clip.right) ||
                                    y < std::max(0, clip.top) || y >= std::min(h, clip.bottom))
                                    continue;
                                const u8* row = bm.buffer + i64(r) * bm.pitch;
                                const u32 a = aa ? row[col] : ((row[col >> 3] >> (7 - (col & 7))) & 1) * 255;
                                if (!a)
                                    continue;
                                u32& px = want[size_t(y) * w + size_t(x)];
                                u32 out = px & 0xFF000000u;
                                for (int sh = 0; sh < 24; sh += 8)
                                    out |= ((((ink >> sh) & 0xFF) * a + ((px >> sh) & 0xFF) * (255 - a) + 127) / 255)
                                           << sh;
                                px = out;
                            }
                        pen += advance;
                    }
                }
                // ASSERT ends the test at the first combination that differs, and the message
                // names its quality, ink, clip and blend width.
                ASSERT_EQ(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + w * h), want)
                    << "quality " << quality << ", ink " << std::hex << ink << std::dec << ", clip " << clip.left
                    << "," << clip.top << "," << clip.right << "," << clip.bottom << ", wide " << way.wide;
            }
    }
    // The setting belongs to no font or canvas, so it outlives this test and is left at wide for
    // those that run after it.
    GdiTextWideBlend(true);
}

TEST(GdiText, CharactersTheFaceLacksComeFromAnotherInstalledFace) {
    // Liberation Sans has no snowman (U+2603); font matching finds DejaVu
    // Sans for it, drawn at the same pixel size on the same baseline.
    std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", -20, 400, false, GDI_ANTIALIASED_QUALITY));
    ASSERT_TRUE(f);
    Direct d(20);
    // This glyph stays in the face's slot and is rendered further down. Another load on d.face in
    // between would replace it.
    ASSERT_EQ(FT_Load_Glyph(d.face, FT_Get_Char_Index(d.face, 0x2603), FT_LOAD_TARGET_NORMAL), 0);
    const i32 advance = i32((d.face->glyph->advance.x + 32) >> 6);
    EXPECT_EQ(f->TextExtent(u"\u2603", 1).cx, advance);
    // A real glyph at 20 pixels is wider than this, so the equality above cannot pass on two empty
    // widths.
    EXPECT_GT(advance, 10);

    TextCanvas c(40, 40);
    c.dc->SelectFont(f.get());
    c.dc->SetTextColor(GdiRgb(255, 255, 255));
    c.dc->SetBkTransparent(true);
    ASSERT_TRUE(GdiTextOut(*c.dc, 3, 4, u"\u2603", 1));
    ASSERT_EQ(FT_Render_Glyph(d.face->glyph, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bm = d.face->glyph->bitmap;
    std::vector<u32> want(40 * 40, 0);
    // The ascent is that of the selected font, not of the face that supplies the glyph, so a
    // borrowed character sits on the line's own baseline.
    i32 gx = 3 + d.face->glyph->bitmap_left, gy = 4 + f->Ascent() - d.face->glyph->bitmap_top;
    for (u32 r = 0; r < bm.rows; ++r)
        for (u32 col = 0; col < bm.width; ++col)
            want[(gy + r) * 40 + gx + col] = (bm.buffer + i64(r) * bm.pitch)[col] * 0x010101u;
    EXPECT_EQ(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + 1600), want);

    // A character no installed face has: the face's own missing-glyph box,
    // with a width, and nothing else happens.
    const wchar none[2] = {0xDBFF, 0xDFFD};   // U+10FFFD
    // The length counts UTF-16 units, so the pair is passed as 2 but is one character: 0x3FF and
    // 0x3FD from the two halves give 0x10000 + 0xFFFFD = 0x10FFFD.
    EXPECT_GT(f->TextExtent(none, 2).cx, 0);
    EXPECT_TRUE(GdiTextOut(*c.dc, 3, 4, none, 2));
}

TEST(GdiText, OpaqueBackgroundAlignmentAndClip) {
    std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -12, 400, false, GDI_ANTIALIASED_QUALITY));
    ASSERT_TRUE(f);
    const std::u16string t = u"Ab\u00e9";
    GdiSize s = f->TextExtent(t.data(), u32(t.size()));
    // Without a real width the cell checked below would be empty and its pixel test would pass
    // without looking at anything.
    ASSERT_GT(s.cx, 10);
    const u32 back = 0x00336699;
    // Opaque: the cell is the background colour wherever no glyph covers it.
    TextCanvas o(60, 30, back);
    // The background mode is not set on this canvas, so the test also relies on a new dc being
    // opaque.
    o.dc->SelectFont(f.get());
    o.dc->SetTextColor(GdiRgb(0, 0, 0));
    o.dc->SetBkColor(GdiRgb(255, 255, 255));
    EXPECT_EQ(GdiTextExtent(*o.dc, t.data(), u32(t.size())).cx, s.cx);
    GdiTextOut(*o.dc, 5, 6, t.data(), u32(t.size()));
    for (i32 y = 0; y < 30; ++y)
        for (i32 x = 0; x < 60; ++x) {
            // The cell is half open: it starts at the text position and ends just before 5 + cx
            // and 6 + cy. Any ink or background outside it fails the test.
            bool inCell = x >= 5 && x < 5 + s.cx && y >= 6 && y < 6 + s.cy;
            u32 p = o.surface->At(x, y);
            if (!inCell)
                EXPECT_EQ(p, back) << x << "," << y;
            else
                EXPECT_EQ(p & 0xFF, (p >> 16) & 0xFF);   // grey between white and black
        }
    // Transparent, then right/baseline aligned: the same pixels, moved.
    TextCanvas a(60, 30, back), b(60, 30, back);
    for (TextCanvas* c : {&a, &b}) {
        c->dc->SelectFont(f.get());
        c->dc->SetBkTransparent(true);
        c->dc->SetTextColor(GdiRgb(255, 255, 0));
    }
    GdiTextOut(*a.dc, 5, 6, t.data(), u32(t.size()));
    b.dc->SetTextAlign(GDI_TA_RIGHT | GDI_TA_BASELINE);
    // With these flags the point names the right end of the baseline. For a width of 20 and an
    // ascent of 11 it is (25, 17), which puts the cell's top left back at (5, 6), as on the other
    // canvas.
    GdiTextOut(*b.dc, 5 + s.cx, 6 + f->Ascent(), t.data(), u32(t.size()));
    EXPECT_EQ(std::vector<u32>(a.surface->Pixels(), a.surface->Pixels() + 1800),
              std::vector<u32>(b.surface->Pixels(), b.surface->Pixels() + 1800));
    EXPECT_EQ(a.surface->At(1, 1), back);
    // A clip leaves everything outside it untouched.
    TextCanvas k(60, 30, back);
    k.dc->SelectFont(f.get());
    // Text starts at column 5, so the clip cuts through it after column 7. The background is
    // opaque here too, so its fill has to stop at the same edge as the glyphs.
    k.dc->IntersectClipRect({0, 0, 8, 30});
    GdiTextOut(*k.dc, 5, 6, t.data(), u32(t.size()));
    for (i32 y = 0; y < 30; ++y)
        for (i32 x = 8; x < 60; ++x)
            ASSERT_EQ(k.surface->At(x, y), back);
    TextCanvas none(4, 4);
    // No font was selected into this dc, and drawing reports that by returning false.
    EXPECT_FALSE(GdiTextOut(*none.dc, 0, 0, u"x", 1));
}

// Cluster spans from HarfBuzz used directly: for text with one glyph per
// character, the advances in visual order.
std::vector<i64> HbAdvances(const std::u16string& t, bool* rtl) {
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    FT_New_Face(lib, kSans, 0, &face);
    // The size must equal the -15 the caret test gives its font, or the advances would not be
    // comparable.
    FT_Set_Pixel_Sizes(face, 0, 15);
    // The HarfBuzz font holds its own reference to the face, so it is destroyed before the
    // library. FT_Done_FreeType then releases the face, which has no FT_Done_Face of its own here.
    hb_font_t* font = hb_ft_font_create_referenced(face);
    // HarfBuzz loads glyphs unhinted unless told otherwise, and the advances could then differ
    // from those of the antialiased font in the test.
    hb_ft_font_set_load_flags(font, FT_LOAD_TARGET_NORMAL);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf16(buf, reinterpret_cast<const uint16_t*>(t.data()), int(t.size()), 0, int(t.size()));
    // The direction is guessed from the script of the text, and that guess is what the caller gets
    // back in rtl.
    hb_buffer_guess_segment_properties(buf);
    hb_feature_t features[2];   // as the lines shape: no kerning, no ligatures
    hb_feature_from_string("-kern", -1, &features[0]);
    hb_feature_from_string("-liga", -1, &features[1]);
    hb_shape(font, buf, features, 2);
    *rtl = hb_buffer_get_direction(buf) == HB_DIRECTION_RTL;
    unsigned n;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
    // Clusters are offsets in UTF-16 units, so the result is in logical order even when the glyphs
    // run right to left. Glyphs of one cluster add up, and a character merged into another's
    // cluster keeps 0.
    std::vector<i64> adv(t.size(), 0);   // by character
    for (unsigned g = 0; g < n; ++g)
        adv[info[g].cluster] += pos[g].x_advance;
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    FT_Done_FreeType(lib);
    return adv;
}

TEST(GdiTextLine, CaretPositionsAndHitTestsFollowClusterAdvances) {
    std::unique_ptr<CGdiFont> f(CGdiFont::CreateFromFile(kSans, -15, 400, false, GDI_ANTIALIASED_QUALITY));
    ASSERT_TRUE(f);
    const std::u16string texts[] = {u"Hello", u"h\u00e9ll\u00f6 w\u00f8rld", u"\u05e9\u05dc\u05d5\u05dd",
                                    u"\u0645\u0631\u062d\u0628\u0627"};
    for (const auto& t : texts) {
        bool rtl = false;
        std::vector<i64> adv = HbAdvances(t, &rtl);
        std::unique_ptr<CGdiTextLine> line(CGdiTextLine::Create(f.get(), t.data(), u32(t.size())));
        ASSERT_TRUE(line);
        EXPECT_EQ(line->RightToLeft(), rtl);
        i64 total = 0;
        for (i64 a : adv)
            total += a;
        EXPECT_EQ(line->Width(), i32((total + 32) >> 6));
        // Logical order: the leading edge of character k is after the
        // advances of characters 0..k-1 (from the right for right-to-left).
        i64 before = 0;
        for (size_t k = 0; k < t.size(); ++k) {
            // For advances of 10, 20 and 30 read right to left, character 1 has before = 10 and
            // total = 60, so its leading edge is at 50 and its trailing edge at 30.
            i64 lead = rtl ? total - before : before, trail = rtl ? total - before - adv[k] : before + adv[k];
            EXPECT_EQ(line->CpToX(u32(k), false), i32((lead + 32) >> 6)) << k;
            EXPECT_EQ(line->CpToX(u32(k), true), i32((trail + 32) >> 6)) << k;
            // Hit tests a quarter into the character (leading half) and three
            // quarters (trailing half).
            i64 q1 = lead + (trail - lead) / 4, q3 = lead + (trail - lead) * 3 / 4;
            i32 cp;
            bool tr;
            line->XToCp(i32(q1 >> 6), &cp, &tr);
            // XToCp takes whole pixels, and cutting off the fraction can step out of a narrow
            // character. With edges at 650 and 670, q1 is 655, which becomes pixel 10 or 640, left
            // of the character, so the result is not checked.
            if ((q1 >> 6) * 64 >= std::min(lead, trail) && (q1 >> 6) * 64 < std::max(lead, trail)) {
                EXPECT_EQ(cp, i32(k));
            }
            line->XToCp(i32(q3 >> 6), &cp, &tr);
            if ((q3 >> 6) * 64 >= std::min(lead, trail) && (q3 >> 6) * 64 < std::max(lead, trail)) {
                EXPECT_EQ(cp, i32(k));
            }
            before += adv[k];
        }
        i32 cp;
        bool tr;
        // The start of a right-to-left line is its right end, so the point before the text lies
        // beyond the width there. Before the start the answer is -1 with the trailing flag set,
        // and past the end it is the length with the flag clear.
        line->XToCp(rtl ? line->Width() + 5 : -3, &cp, &tr);
        EXPECT_EQ(cp, -1);
        EXPECT_TRUE(tr);
        line->XToCp(rtl ? -3 : line->Width() + 5, &cp, &tr);
        EXPECT_EQ(cp, i32(t.size()));
        EXPECT_FALSE(tr);
        EXPECT_EQ(line->CpToX(u32(t.size()), false), rtl ? 0 : line->Width());
    }
    // Hit test at a character's exact left and right halves (Latin).
    std::unique_ptr<CGdiTextLine> line(CGdiTextLine::Create(f.get(), u"WW", 2));
    i32 w0 = line->CpToX(0, true);
    // The width has to leave room for the two probes: at 5 pixels, x = 1 is still in the left half
    // and x = 4 in the right half.
    ASSERT_GT(w0, 4);
    i32 cp;
    bool tr;
    line->XToCp(1, &cp, &tr);
    EXPECT_EQ(cp, 0);
    EXPECT_FALSE(tr);
    line->XToCp(w0 - 1, &cp, &tr);
    EXPECT_EQ(cp, 0);
    EXPECT_TRUE(tr);
    line->XToCp(w0 + 1, &cp, &tr);
    EXPECT_EQ(cp, 1);
    EXPECT_FALSE(tr);
    // An empty line.
    std::unique_ptr<CGdiTextLine> empty(CGdiTextLine::Create(f.get(), u"", 0));
    // Empty text still gives a line object, not null, and its caret position 0 is valid and lies
    // at 0.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Width(), 0);
    EXPECT_EQ(empty->CpToX(0, false), 0);
}

}  // namespace
