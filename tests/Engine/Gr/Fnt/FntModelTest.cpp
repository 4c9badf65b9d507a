// Text models from band pages and from cached glyphs, the glyph cache, the
// end-of-frame pump and its place in the device's frame end. Geometry,
// texture coordinates, sheet placement and materials are checked on the CPU
// and the recording driver.
#include <gtest/gtest.h>

#include <random>

#include "Core/Basics/Time.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntGeo.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSheet.h"
#include "Engine/Gr/GrTestUtil.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/RecordingDdi.h"
#include "FntTestUtil.h"

using namespace FntTest;

namespace {

// A font of the given cell whose 0x21.. glyphs (no letters) are boxes of the
// given width and height at the top of the cell; glyph i has coverage
// 255 - i so that every glyph image differs.
HGrFont BoxFont(u32 cellHeight, u32 glyphWidth, u32 glyphHeight, u32 count = 60) {
    // Both channels of each threshold pair are ordered low before high. Tests that compare texels
    // build their own font with other thresholds instead of these.
    const u8 low[2] = {1, 2}, high[2] = {250, 255};
    // After the thresholds come tracking 1, space 5, cell width and cell height. The cell is as
    // wide as a glyph, so n boxes in a row measure n * glyphWidth pixels, which the expected
    // positions below rely on.
    HGrFont f = GrFontCreateEx(low, high, 1, 5, glyphWidth, cellHeight);
    std::vector<Glyph> glyphs;
    for (u32 i = 0; i < count; ++i)
        glyphs.push_back(Box(0, glyphWidth, glyphHeight, u8(255 - i)));
    const std::vector<byte> bytes = EncodeAll(glyphs);
    // A gtest ASSERT needs a function returning void, so a failed load is reported here and the
    // font is still returned. The caller owns the handle and must close it or pass it to Keep.
    EXPECT_TRUE(GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data()));
    return f;
}

// Clip rectangles are left, bottom, right, top with y growing upward. This one is far larger than
// any line drawn here, so it cuts nothing.
const float kWide[4] = {-1e6f, -1e6f, 1e6f, 1e6f};
// With x and y at 0, expected vertex positions are plain multiples of the scale. The non-zero z
// lets a test notice a depth that was not carried into the vertices.
const float kOrigin[3] = {0, 0, 0.5f};
const u32 kWhite = 0xFFFFFFFFu;

// Fixture for models built without a device. Fonts go through Keep so that TearDown can close them
// and then check that the glyph cache went with the last one. The static helpers copy vertices and
// rectangles out of the models and sheets, so tests can compare what the builders stored without
// drawing anything.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImgRegisterConverters();
        // The service table is set before the installs because GrFontInstall enters its frame-end
        // function there; setting the table afterwards would drop that entry.
        GrServicesSet(nullptr);
        GrMaterialInstall();
        GrFontInstall();
        // The call-rate state is global and would carry over from an earlier test, while
        // CallRateWarning expects exact accumulator values.
        IGrFontResetCallRate();
    }
    void TearDown() override {
        for (HGrFont f : m_fonts)
            HandleClose(f);
        // Holds only once every font is closed. A test that creates a font without Keep must close
        // it itself, or this check fails.
        EXPECT_EQ(IGrFontCacheGet(), nullptr);
        FntColorCachePurge(true);
    }
    // Hands the font to TearDown and returns the same handle, so it can wrap the creating call. A
    // kept font must not be closed by the test as well, since TearDown would close it a second
    // time.
    HGrFont Keep(HGrFont f) {
        m_fonts.push_back(f);
        return f;
    }
    static CIGrFont* F(HGrFont h) { return IGrFontFromHandle(h); }
    // Works only for submodels with a static geoset, as band pages have. The vertices are copied,
    // so the result stays usable after the model is closed.
    static std::vector<FontPageVertex> PageVertices(CIGrModel* model, u32 submodel) {
        CIGrGeoset* g = model->m_submodel[submodel].geoset;
        const auto* v = reinterpret_cast<const FontPageVertex*>(g->m_vertex->bytes.Ptr());
        return std::vector<FontPageVertex>(v, v + g->m_vertex->vertexCount);
    }
    // Counterpart of PageVertices for cached-glyph submodels, whose vertices live in a dynaset.
    // The strike and underline quads and the hidden placeholder use a geoset instead and cannot be
    // read with this.
    static std::vector<FontGlyphVertex> GlyphVertices(CIGrModel* model, u32 submodel) {
        auto* d = static_cast<CIGrFontGeometry*>(model->m_submodel[submodel].dynaset);
        const auto* v = reinterpret_cast<const FontGlyphVertex*>(d->m_vertex.Ptr());
        return std::vector<FontGlyphVertex>(v, v + d->m_vertexCount);
    }
    static CIGrTexture* MaterialTexture(CIGrModel* model, u32 submodel) {
        auto* m = static_cast<CIGrMaterial*>(model->m_submodel[submodel].material);
        return m->m_collage->m_texture[0];
    }
    // Every rectangle handed out in every sheet of the cache.
    static std::vector<std::pair<u32, Rect4u>> SheetRects() {
        // Each pair holds the sheet index and the rectangle, because rectangles in different
        // sheets may share coordinates. Without a cache the list is empty, so an empty result
        // alone does not tell a missing cache from unused sheets.
        std::vector<std::pair<u32, Rect4u>> out;
        CIGrFontCache* cache = IGrFontCacheGet();
        for (u32 s = 0; cache && s < cache->m_sheets.Count(); ++s) {
            CIGrTextureSheet* sheet = cache->m_sheets[s];
            for (GrTextureSheetEntry* e = sheet->m_entries.Head(); e; e = sheet->m_entries.Next(e))
                out.push_back({s, e->node->rect});
        }
        return out;
    }
    std::vector<HGrFont> m_fonts;
};

// Rectangles are half open, so sharing an edge is no overlap: rows 0 to 32 and 32 to 64 fail the
// test 32 < 32.
bool Overlap(const Rect4u& a, const Rect4u& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

}  // namespace

TEST_F(ModelTest, BandModelOfALongLine) {
    // 30 boxes 10 wide: a line of 300 pixels in a cell of 20 (band height 32).
    HGrFont f = Keep(BoxFont(20, 10, 20));
    const std::u16string text = Codes(30);
    HGrModel h = GrFontBuildModel(f, text.c_str(), u32(text.size()), 40.0f, kOrigin, kWide, &kWhite, 0);
    CIGrModel* model = IGrModelFromHandle(h);
    // Both bands fit one page: 2 bands of 32 rows fill its 64 rows, so one submodel with two quads
    // is enough.
    ASSERT_EQ(model->m_submodelCount, 1u);
    EXPECT_EQ(model->m_category, 7u);
    const std::vector<FontPageVertex> v = PageVertices(model, 0);
    ASSERT_EQ(v.size(), 8u);
    const float s = 2.0f;  // 40 world units over 20 pixels
    // Quad 0: band clip (-1, 0, 255, 20); quad 1 starts on its last column.
    EXPECT_FLOAT_EQ(v[0].x, 0);
    // The corners of a quad run top left, top right, bottom left, bottom right.
    EXPECT_FLOAT_EQ(v[0].y, 20 * s);
    // A quad is one pixel narrower than its band. Band 0 has 256 columns but spans 255 pixels,
    // because u runs from the centre of the first texel to the centre of the last; band 1 has 47
    // columns and spans 46. The shared column lets both quads meet at x = 255 without a gap.
    EXPECT_FLOAT_EQ(v[1].x, 255 * s);
    EXPECT_FLOAT_EQ(v[2].y, 0);
    EXPECT_FLOAT_EQ(v[4].x, 255 * s);
    EXPECT_FLOAT_EQ(v[5].x, (255 + 46) * s);  // band clip (254, 0, 301, 20)
    for (const FontPageVertex& p : v)
        EXPECT_FLOAT_EQ(p.z, 0.5f);
    // Texture coordinates: page 256 x 64 placed at the rectangle's origin.
    const std::vector<std::pair<u32, Rect4u>> rects = SheetRects();
    ASSERT_EQ(rects.size(), 1u);
    const Rect4u r = rects[0].second;
    EXPECT_EQ(r.x1 - r.x0, 256u);
    EXPECT_EQ(r.y1 - r.y0, 64u);
    // The sheet is 256 texels wide, so 1/512 is half a texel. It moves the left edge inward to the
    // right and the right edge inward to the left.
    auto U = [&](float pu, bool left) { return (float(r.x0) + 256 * pu) / 256 + (left ? 1.0f : -1.0f) / 512; };
    // Rows get the same half texel at top and bottom, unlike columns: 20 rows of texels cover 20
    // pixels of height, so nothing is lost from the quad.
    auto V = [&](float pv) { return (float(r.y0) + 64 * pv) / 256 + 1.0f / 512; };
    EXPECT_FLOAT_EQ(v[0].u, U(0, true));
    EXPECT_FLOAT_EQ(v[1].u, U(1, false));
    EXPECT_FLOAT_EQ(v[0].v, V(0));
    EXPECT_FLOAT_EQ(v[2].v, V(20.0f / 64));
    EXPECT_FLOAT_EQ(v[4].v, V(32.0f / 64));
    EXPECT_FLOAT_EQ(v[5].u, U(47.0f / 256, false));
    // The second band starts 32 rows down the page and its cell is 20 rows high, so its bottom is
    // at row 52.
    EXPECT_FLOAT_EQ(v[6].v, V(52.0f / 64));
    const CIGrGeoset* g = model->m_submodel[0].geoset;
    EXPECT_EQ(std::vector<u16>(g->indices.begin(), g->indices.end()),
              (std::vector<u16>{0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7}));
    HandleClose(h);
    // The page texture went with the model: its rectangle is free again.
    EXPECT_TRUE(SheetRects().empty());
}

TEST_F(ModelTest, SingleBandRectanglesTrimToTheDrawnRows) {
    struct Case {
        u32 cellHeight, rows;
    } cases[] = {{21, 24}, {2, 4}, {9, 12}};
    for (const Case& k : cases) {
        // The font is closed inside the loop rather than kept. Together with closing the model
        // this leaves the next pass exactly one rectangle to find.
        HGrFont f = BoxFont(k.cellHeight, 6, k.cellHeight);
        HGrModel h = GrFontBuildModel(f, u"!\"#", 3, 10.0f, kOrigin, kWide, &kWhite, 0);
        const std::vector<std::pair<u32, Rect4u>> rects = SheetRects();
        ASSERT_EQ(rects.size(), 1u);
        // The height is the cell height rounded up to a multiple of four, not the full band: a
        // cell of 21 takes 24 rows and a cell of 9 takes 12.
        EXPECT_EQ(rects[0].second.y1 - rects[0].second.y0, k.rows) << k.cellHeight;
        HandleClose(h);
        HandleClose(f);
    }
}

TEST_F(ModelTest, ClippedOrEmptyTextGivesAHiddenModel) {
    HGrFont f = Keep(BoxFont(20, 10, 20));
    // The text starts at x = 0 and is 30 pixels wide, so a rectangle that begins at x = 1000
    // misses it entirely.
    const float away[4] = {1000, -10, 2000, 10};
    HGrModel clipped = GrFontBuildModel(f, u"!!!", 3, 20.0f, kOrigin, away, &kWhite, 0);
    HGrModel empty = GrFontBuildModel(f, u"", 0, 20.0f, kOrigin, kWide, &kWhite, 0);
    // Both cases still return a valid model with one submodel, so a caller can hold and close it
    // like any other; only the visible flag differs.
    for (HGrModel h : {clipped, empty}) {
        CIGrModel* m = IGrModelFromHandle(h);
        ASSERT_EQ(m->m_submodelCount, 1u);
        EXPECT_FALSE(m->m_submodel[0].flags & GrSubmodel::FLAG_VISIBLE);
        EXPECT_EQ(m->m_category, 7u);
    }
    // Checked while both models are alive, so it shows that hidden models take no sheet space, not
    // merely that they give it back.
    EXPECT_TRUE(SheetRects().empty());
    HandleClose(clipped);
    HandleClose(empty);
}

TEST_F(ModelTest, BandPagesAndGlyphSheetsNeverOverlap) {
    // The fixed seed makes the rounds repeat from run to run, so a reported round number can be
    // found again.
    std::mt19937 rng(11);
    HGrFont small = Keep(BoxFont(12, 7, 12, 90));
    HGrFont big = Keep(BoxFont(60, 40, 50, 30));
    std::vector<HGrModel> models;
    std::vector<CIGrModel*> cached;
    for (int round = 0; round < 60; ++round) {
        const bool useBig = rng() % 2;
        HGrFont f = useBig ? big : small;
        const std::u16string text = Codes(1 + rng() % (useBig ? 30 : 89), char16_t(0x21 + rng() % 2));
        // About two rounds in three build band pages and the rest cached glyphs, so both kinds of
        // allocation compete for the same sheets.
        if (rng() % 3) {
            models.push_back(GrFontBuildModel(f, text.c_str(), u32(text.size()), 10.0f, kOrigin, kWide, &kWhite, 0));
        } else {
            cached.push_back(IGrFontBuildCachedModel(F(f), text.c_str(), nullptr, 10.0f, kOrigin, kWide, &kWhite,
                                                     rng() % 2 ? FONT_EFFECT_SHADOW : 0));
        }
        if (rng() % 4 == 0 && !models.empty()) {
            const size_t i = rng() % models.size();
            HandleClose(models[i]);
            models.erase(models.begin() + long(i));
        }
        // Releasing a cached model only makes its glyphs idle. The frame end is what returns their
        // rectangles, so later rounds can place pages and glyphs into the gaps.
        if (rng() % 5 == 0 && !cached.empty()) {
            cached.back()->Release();
            cached.pop_back();
            IGrFontEndFrame();
        }
        const std::vector<std::pair<u32, Rect4u>> rects = SheetRects();
        for (size_t i = 0; i < rects.size(); ++i) {
            // The right and bottom edges are exclusive, so 256 is still inside a 256 x 256 sheet.
            EXPECT_LE(rects[i].second.x1, 256u);
            EXPECT_LE(rects[i].second.y1, 256u);
            for (size_t j = i + 1; j < rects.size(); ++j) {
                if (rects[i].first == rects[j].first) {
                    ASSERT_FALSE(Overlap(rects[i].second, rects[j].second)) << round;
                }
            }
        }
    }
    // Confirms that the load outgrew a single sheet; otherwise the run would never have tested
    // placement across sheets.
    EXPECT_GT(IGrFontCacheGet()->SheetCount(), 1u);
    for (HGrModel h : models)
        HandleClose(h);
    for (CIGrModel* m : cached)
        m->Release();
    // Has to follow the releases: band pages leave with their model, but idle glyphs would still
    // hold rectangles in the check below.
    IGrFontEndFrame();
    EXPECT_TRUE(SheetRects().empty());
}

TEST_F(ModelTest, CachedGlyphModelsShareGlyphsAndFreeThemAtTheFrameEnd) {
    HGrFont f = Keep(BoxFont(16, 8, 10));
    CIGrModel* a = IGrFontBuildCachedModel(F(f), u"!\"!", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    ASSERT_EQ(a->m_submodelCount, 1u);
    EXPECT_EQ(a->m_category, 7u);
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 2u);
    FontCachedGlyph* bang = IGrFontCacheGet()->GetCachedGlyph('!', F(f)->m_id, 0);
    ASSERT_NE(bang, nullptr);
    // Uses count occurrences, not models: '!' stands twice in the text. The lookup just above has
    // not added a use of its own.
    EXPECT_EQ(bang->uses, 2u);
    EXPECT_EQ(bang->width, 11u);   // glyph width + 3
    EXPECT_EQ(bang->height, 17u);  // cell height + 1
    // Quads: 4 vertices and 6 indices per glyph, one pixel = 1 world unit.
    const std::vector<FontGlyphVertex> v = GlyphVertices(a, 0);
    ASSERT_EQ(v.size(), 12u);
    const FontGlyphVertex& tl = v[0];
    EXPECT_FLOAT_EQ(tl.x, 0);
    EXPECT_FLOAT_EQ(tl.y, 16);
    // The quad covers the whole glyph image of 11 pixels, margin included, while the pen advances
    // by 8. Neighbouring quads therefore overlap by 3 pixels.
    EXPECT_FLOAT_EQ(v[1].x, 11);
    EXPECT_FLOAT_EQ(v[2].y, 0);
    EXPECT_EQ(tl.color, kWhite);
    EXPECT_FLOAT_EQ(tl.u, float(bang->rect.x0) / 256 + 1.0f / 512);
    EXPECT_FLOAT_EQ(v[2].v, float(bang->rect.y0 + 17) / 256 - 1.0f / 512);
    // The second '!' is placed after '"' (boxes, no spacing): x = 16.
    EXPECT_FLOAT_EQ(v[8].x, 16);
    auto* geometry = static_cast<CIGrFontGeometry*>(a->m_submodel[0].dynaset);
    EXPECT_EQ(geometry->GetFvf(), FONT_GLYPH_FVF);
    EXPECT_EQ(geometry->GetIndexCount(), 18u);
    std::vector<u16> indices(18);
    std::vector<FontGlyphVertex> out(12);
    // Starts at a value other than 0 so that the check below proves OutputVertices wrote it.
    u32 word = 7;
    geometry->OutputVertices(12, out.data(), FONT_GLYPH_FVF, 18, indices.data(), nullptr, nullptr, &word, 0);
    EXPECT_EQ(word, 0u);
    // The triangles are 0, 3, 2 and 0, 1, 3 here, split along the other diagonal than the band
    // pages' 0, 1, 2 and 2, 1, 3, though the corner order is the same.
    EXPECT_EQ(std::vector<u16>(indices.begin(), indices.begin() + 6), (std::vector<u16>{0, 3, 2, 0, 1, 3}));
    EXPECT_EQ(memcmp(out.data(), v.data(), 12 * sizeof(FontGlyphVertex)), 0);

    // Released and used again within one frame: survives the frame end.
    a->Release();
    // Both glyphs have lost their last use but stay in the cache until the frame end, which allows
    // the next model to take '!' back without drawing it again.
    EXPECT_EQ(IGrFontIdleCount(), 2u);
    CIGrModel* b = IGrFontBuildCachedModel(F(f), u"!", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    IGrFontEndFrame();
    EXPECT_EQ(IGrFontIdleCount(), 0u);
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 1u);  // the '"' went
    // The same pointer means the entry survived; a freed and rebuilt glyph would only have matched
    // by chance.
    EXPECT_EQ(IGrFontCacheGet()->GetCachedGlyph('!', F(f)->m_id, 0), bang);
    b->Release();
    IGrFontEndFrame();
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 0u);
}

TEST_F(ModelTest, FontsNeverShareCachedGlyphsAndEffectsAreKeys) {
    HGrFont f = Keep(BoxFont(16, 8, 10));
    HGrFont g = Keep(BoxFont(16, 8, 10));
    CIGrModel* a = IGrFontBuildCachedModel(F(f), u"!", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    CIGrModel* b = IGrFontBuildCachedModel(F(g), u"!", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    CIGrModel* c = IGrFontBuildCachedModel(F(f), u"!", nullptr, 16.0f, kOrigin, kWide, &kWhite,
                                           FONT_EFFECT_SHADOW | FONT_EFFECT_INVERSE);
    // The three entries are the plain glyph of each font and the shadowed glyph of the first. Code
    // and image are identical in both fonts, so the font id has to be part of the key.
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 3u);
    // Inverse is dropped from the key (0x79 keeps bold, outline and shadows).
    EXPECT_NE(IGrFontCacheGet()->GetCachedGlyph('!', F(f)->m_id, FONT_EFFECT_SHADOW), nullptr);
    a->Release();
    b->Release();
    c->Release();
    IGrFontEndFrame();
}

TEST_F(ModelTest, SpacesOnlyGiveTheHiddenPlaceholder) {
    HGrFont f = Keep(BoxFont(16, 8, 10));
    CIGrModel* m = IGrFontBuildCachedModel(F(f), u"   ", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    ASSERT_EQ(m->m_submodelCount, 1u);
    EXPECT_FALSE(m->m_submodel[0].flags & GrSubmodel::FLAG_VISIBLE);
    // The placeholder carries a small geoset of its own and holds no cached glyph, which is why
    // this test needs no frame end to clean up.
    EXPECT_EQ(m->m_submodel[0].geoset->m_vertex->vertexCount, 3u);
    m->Release();
}

TEST_F(ModelTest, GlyphsInDifferentSheetsGiveOneGeometryEach) {
    // Glyph images of 103 x 121: four fit one sheet.
    HGrFont f = Keep(BoxFont(120, 100, 100, 8));
    // Two images side by side take 206 of 256 columns and two stacked take 242 of 256 rows, so
    // these four glyphs fill the first sheet and any new glyph has to open a second.
    CIGrModel* first = IGrFontBuildCachedModel(F(f), u"!\"#$", nullptr, 10.0f, kOrigin, kWide, &kWhite, 0);
    ASSERT_EQ(IGrFontCacheGet()->SheetCount(), 1u);
    // '%' and '&' are new and go to the second sheet, while '!' and '"' come from the first. The
    // sheets alternate along the text, so two submodels show that glyphs are grouped by sheet; one
    // per run would give four.
    CIGrModel* m = IGrFontBuildCachedModel(F(f), u"%!&\"", nullptr, 10.0f, kOrigin, kWide, &kWhite, 0);
    EXPECT_EQ(IGrFontCacheGet()->SheetCount(), 2u);
    ASSERT_EQ(m->m_submodelCount, 2u);
    EXPECT_NE(MaterialTexture(m, 0)->m_data, MaterialTexture(m, 1)->m_data);
    u32 quads = 0;
    for (u32 i = 0; i < 2; ++i)
        quads += static_cast<CIGrFontGeometry*>(m->m_submodel[i].dynaset)->GetVertexCount() / 4;
    EXPECT_EQ(quads, 4u);
    // Without a device the two-stage material cannot be prepared: the font
    // uses the one-layer material from now on.
    EXPECT_EQ(F(f)->m_glyphMaterialMode, 0u);
    first->Release();
    m->Release();
    IGrFontEndFrame();
}

TEST_F(ModelTest, ClippedGlyphsKeepOrDropTheirUses) {
    HGrFont f = Keep(BoxFont(16, 8, 10));
    // The clip keeps x in [0, 12): '!' at 0 is drawn, '"' at 8 is cut, '#' at
    // 16 is clipped away but still held by the geometry.
    const float clip[4] = {0, -100, 12, 100};
    CIGrModel* m = IGrFontBuildCachedModel(F(f), u"!\"#", nullptr, 16.0f, kOrigin, clip, &kWhite, 0);
    ASSERT_EQ(m->m_submodelCount, 1u);
    const std::vector<FontGlyphVertex> v = GlyphVertices(m, 0);
    // Two quads for three glyphs: '#' gets no vertices although it keeps its use until the model
    // is released.
    ASSERT_EQ(v.size(), 8u);
    EXPECT_FLOAT_EQ(v[5].x, 12);  // '"' cut at the right edge
    FontCachedGlyph* hash = IGrFontCacheGet()->GetCachedGlyph('#', F(f)->m_id, 0);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->uses, 1u);
    const float u0 = float(IGrFontCacheGet()->GetCachedGlyph('"', F(f)->m_id, 0)->rect.x0) / 256 + 1.0f / 512;
    EXPECT_FLOAT_EQ(v[4].u, u0);
    // The image of '"' runs from x = 8 to 19 and the clip ends at 12, so 4 of 11 pixels remain and
    // u advances by 4 texels from its unchanged left value.
    EXPECT_FLOAT_EQ(v[5].u, u0 + (11.0f / 256) * (4.0f / 11));
    m->Release();
    // All glyphs clipped away: the uses go at once and the placeholder comes.
    const float away[4] = {500, -100, 600, 100};
    CIGrModel* none = IGrFontBuildCachedModel(F(f), u"!\"", nullptr, 16.0f, kOrigin, away, &kWhite, 0);
    EXPECT_FALSE(none->m_submodel[0].flags & GrSubmodel::FLAG_VISIBLE);
    // The use count is already 0 while the model still exists, but the entry can be looked up
    // because only the frame end removes it.
    EXPECT_EQ(IGrFontCacheGet()->GetCachedGlyph('!', F(f)->m_id, 0)->uses, 0u);
    // Vertically outside the rectangle: clipped away as well.
    const float below[4] = {-100, 100, 100, 200};
    CIGrModel* low = IGrFontBuildCachedModel(F(f), u"!", nullptr, 16.0f, kOrigin, below, &kWhite, 0);
    EXPECT_FALSE(low->m_submodel[0].flags & GrSubmodel::FLAG_VISIBLE);
    none->Release();
    low->Release();
    IGrFontEndFrame();
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 0u);
}

TEST_F(ModelTest, MarksTintAndLinesAddSubmodels) {
    HGrFont f = Keep(BoxFont(16, 8, 10));
    const u32 color = 0x80102030u;
    CIGrModel* m = IGrFontBuildCachedModel(F(f), u"!_\"", nullptr, 32.0f, kOrigin, kWide, &color,
                                           FONT_EFFECT_MNEMONIC | FONT_EFFECT_STRIKE | FONT_EFFECT_UNDERLINE);
    // One geometry for the glyphs, then the strike, then the underline. All glyphs are in one
    // sheet, so they add a single submodel.
    ASSERT_EQ(m->m_submodelCount, 3u);
    const std::vector<FontGlyphVertex> v = GlyphVertices(m, 0);
    // The mark draws no quad of its own, which leaves two glyphs of four vertices.
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0].color, color);
    // The marked glyph gets a fixed tint but keeps the alpha of the text colour, 0x80 here.
    EXPECT_EQ(v[4].color, 0x80FF6C00u);
    // Strike at half height, underline at the bottom, each s = 2 thick and
    // as long as the line (16 pixels).
    for (u32 i = 1; i < 3; ++i) {
        const CIGrGeoset* g = m->m_submodel[i].geoset;
        const auto* q = reinterpret_cast<const FontGlyphVertex*>(g->m_vertex->bytes.Ptr());
        EXPECT_FLOAT_EQ(q[0].y - q[2].y, 2.0f);
        EXPECT_FLOAT_EQ(q[1].x - q[0].x, 32.0f);
        EXPECT_EQ(q[0].color, color);
        // The line is 32 units high, so the strike's lower edge lies at 16 and the underline's at
        // 0. A height of 32 over a cell of 16 gives the scale of 2.
        EXPECT_FLOAT_EQ(q[2].y, i == 1 ? 16.0f : 0.0f);
    }
    m->Release();
    IGrFontEndFrame();
}

TEST_F(ModelTest, ModelsMayOutliveEveryFont) {
    HGrFont f = BoxFont(16, 8, 10);
    CIGrModel* m = IGrFontBuildCachedModel(F(f), u"!\"", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    HGrModel band = GrFontBuildModel(f, u"!\"", 2, 16.0f, kOrigin, kWide, &kWhite, 0);
    HandleClose(f);
    // The cache goes with the last font even though two models still refer to its sheets. The
    // releases below, and the frame end after them, therefore have to work without a cache.
    EXPECT_EQ(IGrFontCacheGet(), nullptr);
    m->Release();
    HandleClose(band);
    IGrFontEndFrame();
}

TEST_F(ModelTest, CallRateWarning) {
    GrTest::CLogClockScope clock(1000);
    IGrFontEndFrame();  // a first frame end sets the time
    Keep(BoxFont(16, 8, 10));  // the glyph cache exists, with no sheet yet
    const std::u16string warning = u"GrFontBuildModel(): Extremely frequent calls.";
    // One simulated frame: the calls are noted first, then time passes, then the frame ends, so
    // the frame end sees both the calls and the elapsed time.
    auto frame = [&](u32 calls, u32 ms) {
        for (u32 i = 0; i < calls; ++i)
            IGrFontNoteBuildCall();
        clock.Advance(ms);
        IGrFontEndFrame();
    };
    // The first busy frame adds nothing and every later one adds its calls less one, so nine
    // frames of 100 calls leave 99 * 8 = 792. The tenth logs the warning and clears the
    // accumulator.
    for (u32 k = 1; k <= 9; ++k) {
        frame(100, 16);
        EXPECT_EQ(IGrFontGetCallAccumulator(), 99 * (k - 1)) << k;
    }
    EXPECT_TRUE(clock.Lines().empty());
    frame(100, 16);
    EXPECT_EQ(IGrFontGetCallAccumulator(), 0u);
    ASSERT_EQ(clock.Lines().size(), 1u);
    EXPECT_NE(clock.Lines()[0].find(warning + u" 0 pages allocated."), std::u16string::npos);
    // A pause of 101 ms resets the accumulator even while busy.
    frame(100, 16);
    frame(100, 16);
    // Both frames after the warning count in full, 2 * 99, because the frames before it still mark
    // the period as busy; no first frame is skipped this time.
    EXPECT_EQ(IGrFontGetCallAccumulator(), 198u);
    frame(100, 101);
    EXPECT_EQ(IGrFontGetCallAccumulator(), 0u);
    // Quiet frames wind the busy count down; then 51 calls are forgotten
    // but make the next busy frame count.
    for (int i = 0; i < 20; ++i)
        frame(0, 16);
    frame(51, 16);
    EXPECT_EQ(IGrFontGetCallAccumulator(), 0u);
    // Only the 60 calls of this frame count, less one. The 51 of the frame before were dropped but
    // ended the quiet period.
    frame(60, 16);
    EXPECT_EQ(IGrFontGetCallAccumulator(), 59u);
    // The frame time follows the clock.
    EXPECT_EQ(IGrFontFrameTime(), TimeGetMs());
}

TEST_F(ModelTest, EndFrameCountsSheetsOnlyWhileFontsExist) {
    // Closes the perf frame first so that counts still pending from earlier tests are in the
    // lifetime total before it is read; that total is never reset here, so the checks compare
    // against it.
    GrPerfFrameEnd();
    const u32 before = GrPerfGetCounter(GR_COUNTER_FONT_PAGES, GR_PERIOD_LIFETIME);
    IGrFontEndFrame();
    GrPerfFrameEnd();
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_FONT_PAGES, GR_PERIOD_LIFETIME), before);
    HGrFont f = Keep(BoxFont(16, 8, 10));
    HGrModel h = GrFontBuildModel(f, u"!", 1, 16.0f, kOrigin, kWide, &kWhite, 0);
    IGrFontEndFrame();
    GrPerfFrameEnd();
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_FONT_PAGES, GR_PERIOD_LIFETIME), before + 1);
    HandleClose(h);
}

// ---------------------------------------------------------------------------
// The device's frame end

TEST(FntDevice, FrameEndPumpsFontsAndTheLastDevicePurgesTheRamps) {
    GrTest::CLogClockScope clock(5000);
    ImgRegisterConverters();
    GrTest::RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
    GrServicesSet(nullptr);
    GrServices services = GrServicesGet();
    GrTextureFillServices(&services);
    GrServicesSet(&services);
    GrMaterialInstall();
    GrFontInstall();
    EXPECT_TRUE(GrServicesGet().fontEndFrame == IGrFontEndFrame);
    // The material queries the device asks when it prepares a material.
    services = GrServicesGet();
    services.materialIsValid = [](CRefObject* m) { return IGrMaterialIsValid(static_cast<CIGrMaterial*>(m)); };
    services.materialGetShaderId = [](CRefObject* m) {
        return u32(static_cast<CIGrMaterial*>(m)->m_shader->m_id);
    };
    GrServicesSet(&services);
    HGrDevice device = GrDeviceCreate(0, 0, nullptr);
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    GrDeviceValidate(device);
    // The device must be active before the first cached model is built, since that is when the
    // font tries its glyph material and settles on a mode.
    GrDeviceSetActive(device);
    HGrFont f = BoxFont(16, 8, 10);
    // The first glyph material of a font is prepared on the device: the
    // recording driver accepts it, so the two-stage material stays.
    CIGrModel* m = IGrFontBuildCachedModel(IGrFontFromHandle(f), u"!", nullptr, 16.0f, kOrigin, kWide, &kWhite, 0);
    EXPECT_EQ(IGrFontFromHandle(f)->m_glyphMaterialMode, 2u);
    const u32 ramps = FntColorCacheCount();
    EXPECT_GE(ramps, 1u);
    clock.Advance(40);
    GrDevicePresent(device);
    // The test never calls IGrFontEndFrame itself, so a frame time equal to the advanced clock
    // proves that presenting ran it.
    EXPECT_EQ(IGrFontFrameTime(), TimeGetMs());
    EXPECT_EQ(FntColorCacheCount(), ramps);  // aged, not yet purged
    m->Release();
    GrDevicePresent(device);
    EXPECT_EQ(IGrFontCacheGet()->GlyphCount(), 0u);  // freed by the frame end
    // The device is closed while the font is still open, so the empty ramp cache below can only be
    // the work of the device's closing.
    HandleClose(device);
    EXPECT_EQ(FntColorCacheCount(), 0u);
    HandleClose(f);
    GrDdiUnregisterAll();
    GrServicesSet(nullptr);
}

// ---------------------------------------------------------------------------
// Texels: what the sheets hold where the quads point, against the coverage
// drawn independently and the ramp of the text colour.

namespace {

// Returns the first level as 16-bit texels in rows of 256, so texel (x, y) is at y * 256 + x. The
// pointer refers to the sheet's own memory and is valid only as long as the sheet exists.
const u16* SheetTexels(u32 sheet) {
    auto* data = static_cast<CIGrTexture2dData*>(IGrFontCacheGet()->m_sheets[sheet]->m_texture->m_data);
    return reinterpret_cast<const u16*>(data->m_bits[0]);
}

}  // namespace

TEST_F(ModelTest, BandPageTexelsAreTheRampOfTheLineCoverage) {
    // Glyphs with varying coverage, a line of two bands.
    const u8 low[2] = {20, 120}, high[2] = {160, 230};
    HGrFont f = Keep(GrFontCreateEx(low, high, 1, 4, 12, 14));
    std::vector<Glyph> glyphs;
    for (u32 i = 0; i < 40; ++i)
        glyphs.push_back(Pattern(i, i % 3, 9 + i % 4, 11));
    const std::vector<byte> bytes = EncodeAll(glyphs);
    ASSERT_TRUE(GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data()));
    const std::u16string text = Codes(30);
    const u32 color = 0xE0C08040u;
    const u32 flags = FONT_EFFECT_SHADOW;
    HGrModel h = GrFontBuildModel(f, text.c_str(), u32(text.size()), 14.0f, kOrigin, kWide, &color, flags);
    CIGrFont* font = F(f);
    // The reference: the whole line as one image band.
    const LineCoverage whole(font, text, flags);
    ASSERT_TRUE(whole.drawn);
    const Coord2u size = whole.size;
    // Guarantees at least two bands, so the band border and the second placement are really
    // covered.
    ASSERT_GT(size.x, 256u);
    const std::vector<u32> ramp = Ramp4444(font, color);
    // Each band's texels hold the converted coverage of its text columns.
    CFontBand band;
    // Uses the height, origin and clip of the model built above, so this band object yields the
    // same bands and placements. A height of 14 over a cell of 14 also makes one text pixel one
    // unit.
    band.InitScreen(14.0f, 0, 0, kWide, size);
    const std::vector<std::pair<u32, Rect4u>> rects = SheetRects();
    ASSERT_EQ(rects.size(), 1u);
    const Rect4u page = rects[0].second;
    const u16* texels = SheetTexels(rects[0].first);
    // Bands advance by 255 columns and the last clip ends one column after the text, so size.x + 1
    // columns are needed: a text of 300 takes 2 bands and one of 255 also takes 2.
    const u32 bandCount = (size.x + 255) / 255;
    u32 checked = 0;
    for (u32 n = 0; n < bandCount; ++n) {
        i32 clip[4];
        ASSERT_TRUE(band.GetBand(n, nullptr, clip, nullptr));
        u32 p;
        Coord2u offset;
        band.GetPlacement(n, &p, &offset);
        // Coverage of the band in text pixels, with the shadow's neighbour.
        for (i32 x = clip[0]; x < clip[2]; ++x)
            for (u32 y = 0; y < size.y; ++y) {
                auto cov = [&](i32 tx, i32 ty) -> u32 {
                    // Inside this band only (the converter sees the band).
                    if (tx < clip[0] || tx >= clip[2])
                        return 0;
                    return whole.At(tx, ty);
                };
                // The shadow takes its coverage from the pixel up and to the left. In a band's
                // first column that neighbour lies outside the band and counts as 0, even where
                // the line has ink there.
                const u32 want = RampValue(ramp, cov(x, i32(y)), cov(x - 1, i32(y) - 1));
                // Page origin in the sheet, plus the band's place in the page, plus the column
                // within the band: in band 0, text column -1 lands on column 0.
                const u32 tx = page.x0 + offset.x + u32(x - clip[0]), ty = page.y0 + offset.y + y;
                ASSERT_EQ(texels[ty * 256 + tx], want) << "band " << n << " at " << x << "," << y;
                ++checked;
            }
    }
    // Guards against loops that compare too little and pass without testing anything.
    EXPECT_GT(checked, 300u * 14);
    HandleClose(h);
}

TEST_F(ModelTest, CachedGlyphTexelsAreTheRampOfTheGlyph) {
    const u8 low[2] = {30, 110}, high[2] = {170, 240};
    HGrFont f = Keep(GrFontCreateEx(low, high, 1, 4, 12, 14));
    std::vector<Glyph> glyphs = {Pattern(1, 2, 9, 11), Pattern(2, 0, 12, 14), Pattern(3, 3, 5, 6)};
    const std::vector<byte> bytes = EncodeAll(glyphs);
    ASSERT_TRUE(GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data()));
    for (u32 effects : {0u, u32(FONT_EFFECT_OUTLINE)}) {
        CIGrModel* m = IGrFontBuildCachedModel(F(f), u"!\"#", nullptr, 14.0f, kOrigin, kWide, &kWhite, effects);
        const std::vector<u32> ramp = Ramp4444(F(f), kWhite);
        for (u32 i = 0; i < 3; ++i) {
            const Glyph& g = glyphs[i];
            FontCachedGlyph* cached = IGrFontCacheGet()->GetCachedGlyph(u16(0x21 + i), F(f)->m_id, effects);
            ASSERT_NE(cached, nullptr);
            // Three images of at most 15 x 15 fit the first sheet, and the frame end at the bottom
            // of the loop empties it before the next effect.
            const u16* texels = SheetTexels(0);
            // The glyph image: (width + 3) x (cell + 1), the glyph at its top.
            auto cov = [&](i32 x, i32 y) { return GlyphImageCoverage(g, cached->width, cached->height, x, y); };
            for (u32 y = 0; y < cached->height; ++y)
                for (u32 x = 0; x < cached->width; ++x) {
                    const u32 c = cov(i32(x), i32(y));
                    u32 q = 0;
                    if (effects == FONT_EFFECT_OUTLINE) {
                        for (i32 dy = -1; dy <= 1; ++dy)
                            for (i32 dx = -1; dx <= 1; ++dx)
                                q += cov(i32(x) + dx, i32(y) + dy);
                        // The outline is half the sum over the 3 x 3 neighbourhood, the centre
                        // included, capped at 255: one full neighbour gives 127, two give 255, and
                        // three would give 382 and are capped.
                        q = q >> 1 > 255 ? 255 : q >> 1;
                    }
                    const u32 want = RampValue(ramp, c, q);
                    ASSERT_EQ(texels[(cached->rect.y0 + y) * 256 + cached->rect.x0 + x], want)
                        << i << " at " << x << "," << y;
                }
        }
        m->Release();
        IGrFontEndFrame();
    }
}
