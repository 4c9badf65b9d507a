// Debug render modes, the debug model and the 2D debug renderer on the GL
// device: overdraw layers add up to the mode's colours, the other modes
// substitute their plain materials, the model's triangles, lines and boxes
// and the renderer's lines, rectangles, pies, bitmaps and text land on the
// pixels their coordinates give.
#include "GrDebugSupport.h"

namespace {

constexpr u32 kDebugW = 320, kDebugH = 240;
constexpr u32 kBlack = 0x000000;

class DebugPixelTest : public GrDebugGlFixture {
protected:
    void SetUp() override { StartDebug(kDebugW, kDebugH); }
    void TearDown() override {
        if (m_render)
            m_render->Release();
        if (m_model)
            m_model->Release();
        if (m_started) {
            GrDeviceSetDebugMode(m_device, GR_DEBUG_NONE);
            GrDeviceFlush(m_device);
        }
        GrDebugGlFixture::TearDown();
    }
    CGrDebugRender2d* Render() {
        if (!m_render)
            m_render = GrDebugRender2dCreate();
        return m_render;
    }
    CGrDebugModel* Model() {
        if (!m_model)
            m_model = GrDebugModelCreate();
        return m_model;
    }
    static constexpr float kFull[4] = {0, 0, 1, 1};
    CGrDebugRender2d* m_render = nullptr;
    CGrDebugModel* m_model = nullptr;
};

// Three overlapping filled rectangles: columns covered once, twice and
// three times read back as the clear colour plus 0x202020 per layer.
TEST_F(DebugPixelTest, OverdrawCountsLayersFromTheForcedClearColour) {
    for (u32 mode : {GR_DEBUG_OVERDRAW, GR_DEBUG_OVERDRAW_WIREFRAME}) {
        SCOPED_TRACE(mode);
        GrDeviceSetDebugMode(m_device, mode);
        // Only depth asked: the mode clears the colour too, to 0x000080.
        Clear(0xFF00FF00, GR_CLEAR_DEPTH);
        CGrDebugRender2d* r = Render();
        r->Begin(0, 0, kFull);
        r->DrawRect(20, 20, 120, 60, 0xFFFFFFFF, true);
        r->DrawRect(60, 20, 160, 60, 0xFFFFFFFF, true);
        r->DrawRect(100, 20, 200, 60, 0xFFFFFFFF, true);
        r->End();
        const std::vector<u32> p = Read();
        // Probes on row 25 keep away from the rectangles' diagonals, which
        // the wireframe mode draws once more.
        EXPECT_EQ(At(p, 10, 25), 0x000080u) << "no layer";
        EXPECT_EQ(At(p, 110, 100), 0x000080u);
        // Each layer adds 0x202020 as the "DXT1" texture holds it (red and
        // blue in 5 bits: 0x21).
        EXPECT_EQ(At(p, 40, 25), 0x2120A1u) << "one layer";
        EXPECT_EQ(At(p, 80, 25), 0x4240C2u) << "two layers";
        EXPECT_EQ(At(p, 112, 25), 0x6360E3u) << "three layers";
        const u32 one = At(p, 40, 25);
        EXPECT_EQ(At(p, 180, 25), one) << "one layer again";
    }
}

TEST_F(DebugPixelTest, UntexturedAndCategoryModesDrawTheirPlainColours) {
    struct Case {
        u32 mode;
        u32 color;
    };
    // The renderer's fill is two-sided (culling off) in the default sort
    // order: slot 1 of each mode.
    // The fill blends by alpha, so the categories mode takes it for
    // translucent: red.
    const Case cases[] = {{GR_DEBUG_UNTEXTURED, 0xE0E0FF}, {GR_DEBUG_CATEGORIES, 0xFF0000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        GrDeviceSetDebugMode(m_device, c.mode);
        Clear(0xFF000000);
        CGrDebugRender2d* r = Render();
        r->Begin(0, 0, kFull);
        r->DrawRect(40, 40, 140, 140, 0xFFFFFFFF, true);
        r->End();
        const std::vector<u32> p = Read();
        // Away from the diagonal, which the untextured mode outlines.
        const u32 got = At(p, 60, 60);
        for (u32 shift : {0u, 8u, 16u})
            EXPECT_NEAR(i32((got >> shift) & 0xFF), i32((c.color >> shift) & 0xFF), 3) << std::hex << got;
        EXPECT_EQ(At(p, 200, 90), kBlack) << "the clear is left alone";
    }
}

TEST_F(DebugPixelTest, CategoryRulesPickTheSlotsByFlagsAndSortOrder) {
    CIGrDebug* debug = IGrDebugCreate(GR_DEBUG_CATEGORIES);
    ASSERT_NE(debug, nullptr);
    struct Case {
        u32 sortOrder, shaderFlags, materialFlags, slot;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, 0, GR_MATERIAL_DISABLE_CULLING, 1},
        {1, 0, 0, 2},
        {1, 0, GR_MATERIAL_DISABLE_CULLING, 3},
        {0, 0x1000000, 0, 4},
        {1, 0x1000000, GR_MATERIAL_DISABLE_CULLING, 5},
        {0, 0x1000000, GR_MATERIAL_SORT_TRI_FAR_Z, 6},  // sorted triangles win over translucent
        {1, 0, GR_MATERIAL_SORT_TRI_NEAR_Z | GR_MATERIAL_DISABLE_CULLING, 7},
    };
    for (const Case& c : cases) {
        u32 shaderId = 77, shaderFlags = c.shaderFlags, collageId = 78, materialFlags = c.materialFlags;
        IGrDebugSubstituteMaterial(debug, c.sortOrder, &shaderId, &shaderFlags, &collageId, &materialFlags);
        const CIGrDebug::Slot& s = debug->m_slots[c.slot];
        EXPECT_EQ(shaderId, s.shaderId) << "slot " << c.slot;
        EXPECT_EQ(collageId, s.collageId) << "slot " << c.slot;
        EXPECT_EQ(shaderFlags, s.shaderFlags) << "slot " << c.slot;
        EXPECT_EQ(materialFlags, s.materialFlags) << "slot " << c.slot;
        EXPECT_EQ(s.materialFlags & 0x1800u, (c.slot & 1) ? 0x1800u : 0x1000u);
    }
    // Clears are left alone in this mode.
    u32 flags = GR_CLEAR_DEPTH, color = 5;
    IGrDebugAdjustClear(debug, &flags, &color);
    EXPECT_EQ(flags, u32(GR_CLEAR_DEPTH));
    EXPECT_EQ(color, 5u);
    debug->Release();
    // Modes 0, 1 and unknown values have no object.
    EXPECT_EQ(IGrDebugCreate(GR_DEBUG_NONE), nullptr);
    EXPECT_EQ(IGrDebugCreate(GR_DEBUG_PERFORMANCE), nullptr);
    EXPECT_EQ(IGrDebugCreate(9), nullptr);
}

TEST_F(DebugPixelTest, DebugModelDrawsTrianglesLinesAndBoxes) {
    CGrDebugModel* m = Model();
    EXPECT_EQ(m->GetModel(), nullptr);
    m->Update();
    EXPECT_EQ(m->GetModel(), nullptr) << "no model before the first update with data";
    // World x, y are pixels from the bottom-left corner here.
    // Clockwise on the screen: the side the triangle material shows.
    m->AddTriangle({10, 10, 0}, {10, 90, 0}, {90, 10, 0}, 0xFFFF0000);
    m->AddLine({120, 200, 0}, {220, 200, 0}, 0xFF00FF00);
    m->AddBox({240, 20, 0}, {300, 80, 0}, 0xFF0000FF, nullptr);
    // The world transform is left at identity whatever it was.
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{50, 0, 0});
    m->Update();
    ASSERT_NE(m->GetModel(), nullptr);
    Ortho();
    HGrModel model = m->GetModel();
    GrModelCaptureFrustum(model);
    Clear();
    GrDeviceRenderModels(m_device, 1, &model, 0);
    const std::vector<u32> p = Read();
    // Triangle: filled in red around (30, 30), i.e. pixel row H - 30.
    EXPECT_EQ(At(p, 30, kDebugH - 30), 0xFF0000u);
    EXPECT_EQ(At(p, 80, kDebugH - 80), kBlack) << "beyond the hypotenuse";
    // Line: one green row at y 200 (pixel row 40) from x 120 to 220.
    EXPECT_GT(Count(p, 170, kDebugH - 202, 171, kDebugH - 198, 0x00FF00), 0u);
    EXPECT_EQ(Count(p, 170, kDebugH - 190, 171, kDebugH - 150, 0x00FF00), 0u);
    // Box: the outline of its square in blue, an empty inside.
    EXPECT_GT(Count(p, 270, kDebugH - 22, 271, kDebugH - 18, 0x0000FF), 0u) << "bottom edge";
    EXPECT_GT(Count(p, 238, kDebugH - 50, 243, kDebugH - 49, 0x0000FF), 0u) << "left edge";
    EXPECT_EQ(At(p, 270, kDebugH - 50), kBlack) << "inside";
    // Clear keeps what was uploaded; geometry accumulates until then.
    EXPECT_EQ(m->Clear(), 0u);
    m->Update();
    GrModelCaptureFrustum(model);
    Clear();
    GrDeviceRenderModels(m_device, 1, &model, 0);
    EXPECT_EQ(At(Read(), 30, kDebugH - 30), 0xFF0000u) << "update after clear keeps the old geometry";
}

TEST(DebugModel, BoxesLinesAndBounds) {
    CGrDebugModel* m = GrDebugModelCreate();
    m->AddLine({1, 2, 3}, {1, 2, 3}, 7);
    ASSERT_EQ(m->Lines().Count(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(m->Lines()[i].x, 1.0f);
        EXPECT_EQ(m->Lines()[i].color, 7u);
        EXPECT_EQ(m->Lines()[i].u, 0.0f);
    }
    m->Clear();
    EXPECT_EQ(m->Lines().Count(), 0u);
    // A box with a transform grows the bound by its eight moved corners: a
    // quarter turn about z and a shift by (10, 0, 0).
    const float turn[12] = {0, -1, 0, 10, 1, 0, 0, 0, 0, 0, 1, 0};
    m->AddBox({0, 0, 0}, {2, 1, 1}, 0xFF123456, turn);
    EXPECT_EQ(m->Lines().Count(), 36u);
    EXPECT_EQ(m->Bound().min.x, 9.0f);
    EXPECT_EQ(m->Bound().max.x, 10.0f);
    EXPECT_EQ(m->Bound().min.y, 0.0f);
    EXPECT_EQ(m->Bound().max.y, 2.0f);
    // Edge order: corners (0,1) first, (2,6) last, each as (a, b, b).
    const TArray<GrDebugVertex, 64>& l = m->Lines();
    EXPECT_EQ(l[0].x, 10.0f);  // corner 0 = (0, 0, 0) -> (10, 0, 0)
    EXPECT_EQ(l[1].y, 2.0f);   // corner 1 = (2, 0, 0) -> (10, 2, 0)
    EXPECT_EQ(l[2].y, 2.0f);
    EXPECT_EQ(l[33].x, 9.0f);  // corner 2 = (0, 1, 0) -> (9, 0, 0)
    EXPECT_EQ(l[35].z, 1.0f);  // corner 6 = (0, 1, 1)
    m->Release();
}

TEST_F(DebugPixelTest, Render2dShapesLandOnTheirPixels) {
    CGrDebugRender2d* r = Render();
    // Before any Begin the size is the device's times the viewport's extent.
    EXPECT_EQ(r->GetWidth(), kDebugW);
    EXPECT_EQ(r->GetHeight(), kDebugH);
    const float half[4] = {0, 0, 0.5f, 1};
    r->Begin(0, 0, half);
    EXPECT_EQ(r->GetWidth(), kDebugW / 2);
    r->Begin(0, 0, kFull);
    Clear();
    r->DrawRect(20, 30, 60, 70, 0xFF00FF00, true);      // green block
    r->DrawRect(120, 30, 180, 90, 0xFF0000FF, false);   // blue outline
    r->DrawLine(10, 110, 100, 110, 0xFFFF0000);         // red line
    const float values[3] = {1, 0, 1};
    const u32 colors[3] = {0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    r->DrawPieChart(260, 120, 30, 3, values, colors);    // centre y counts from the bottom
    const float none[2] = {0, 0};
    r->DrawPieChart(10, 10, 5, 2, none, colors);        // all zero: nothing
    u8 bitmap[4][8];
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 8; ++x)
            bitmap[y][x] = y == 0 ? 50 : 200;
    EXPECT_EQ(r->DrawBitmap(200, 170, 8, 4, &bitmap[0][0], 2.0f), 0u);
    r->DrawText(20, 190, u"Hi\tthere\x7f", 0xFFFFFFFF);
    EXPECT_EQ(r->Fills().Count(), 6u + 2u * 3u * 11u) << "two half slices of 12 points";
    EXPECT_EQ(r->Lines().Count(), 12u + 3u);
    EXPECT_EQ(r->Texts().Count(), 6u * 7u) << "the tab and 127 draw nothing";
    r->End();
    const std::vector<u32> p = Read();
    // Filled rectangle: columns 20-59, rows 30-69.
    EXPECT_EQ(At(p, 40, 50), 0x00FF00u);
    EXPECT_EQ(At(p, 21, 31), 0x00FF00u);
    EXPECT_EQ(At(p, 58, 68), 0x00FF00u);
    EXPECT_EQ(At(p, 17, 50), kBlack);
    EXPECT_EQ(At(p, 62, 50), kBlack);
    EXPECT_EQ(At(p, 40, 27), kBlack);
    EXPECT_EQ(At(p, 40, 72), kBlack);
    // Outline: its four edges, an empty inside.
    EXPECT_GT(Count(p, 150, 29, 151, 32, 0x0000FF), 0u) << "top";
    EXPECT_GT(Count(p, 150, 88, 151, 92, 0x0000FF), 0u) << "bottom";
    EXPECT_GT(Count(p, 119, 60, 122, 61, 0x0000FF), 0u) << "left";
    EXPECT_GT(Count(p, 178, 60, 182, 61, 0x0000FF), 0u) << "right";
    EXPECT_EQ(At(p, 150, 60), kBlack);
    // Line on row 110.
    EXPECT_GT(Count(p, 50, 109, 51, 112, 0xFF0000), 0u);
    EXPECT_EQ(Count(p, 50, 100, 51, 107, 0xFF0000), 0u);
    // Pie: the first slice sweeps from angle 0 clockwise on the screen
    // through the lower half; the zero slice is skipped; the third fills
    // the upper half. Centre at pixel row H - 120.
    EXPECT_EQ(At(p, 260, kDebugH - 120 + 15), 0xFFFF00u);
    EXPECT_EQ(At(p, 260, kDebugH - 120 - 15), 0xFF00FFu);
    EXPECT_EQ(At(p, 260, kDebugH - 120 + 40), kBlack);
    EXPECT_EQ(Count(p, 0, 0, kDebugW, kDebugH, 0x00FFFF), 0u);
    // Bitmap: 8 x 4 scaled by 2 at (200, 170): columns 200-215, rows
    // 170-177; its first row shows at the bottom.
    EXPECT_EQ(At(p, 207, 171), 0xC8C8C8u);
    EXPECT_EQ(At(p, 207, 177), 0x323232u);
    EXPECT_EQ(At(p, 207, 180), kBlack);
    EXPECT_EQ(At(p, 218, 173), kBlack);
    // Text: ink in the 13-pixel line at (20, 190), none around it.
    const u32 advance = r->GlyphMargin() + 3;
    EXPECT_EQ(r->GetTextWidth(u"Hi\tthere\x7f"), 9 * advance) << "every character counts";
    EXPECT_GT(Ink(p, 20, 190, 20 + 7 * i32(advance) + 8, 190 + 14), 20u);
    EXPECT_EQ(Ink(p, 0, 185, kDebugW, 189), 0u);
    EXPECT_EQ(Ink(p, 0, 205, kDebugW, 220), 0u);
    // A second End renders the same content again.
    Clear();
    r->End();
    EXPECT_EQ(At(Read(), 40, 50), 0x00FF00u);
    // Begin empties the lists and drops the bitmaps.
    r->Begin(0, 0, kFull);
    EXPECT_EQ(r->Fills().Count() + r->Lines().Count() + r->Texts().Count() + r->BitmapCount(), 0u);
}

// Text that starts near the end of the 32-bit range keeps its glyphs in
// order (left below right, top above bottom) instead of wrapping round to
// quads across the whole target: nothing shows.
TEST_F(DebugPixelTest, Render2dTextAtTheEdgeOfTheIntRange) {
    constexpr i32 TOP = 2147483647, BOTTOM = -2147483647 - 1;
    const struct {
        i32 x, y;
    } cases[] = {{TOP, 10}, {10, TOP}, {TOP, TOP}, {TOP - 5, 10}, {BOTTOM, 10}, {10, BOTTOM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        CGrDebugRender2d* r = Render();
        r->Begin(0, 0, kFull);
        Clear();
        r->DrawText(c.x, c.y, u"Wide text WWW", 0xFFFFFFFF);
        const auto& t = r->Texts();
        ASSERT_EQ(t.Count(), 6u * 13u);
        for (u32 g = 0; g < t.Count(); g += 6) {
            EXPECT_LE(t[g].x, t[g + 1].x) << "glyph " << g / 6;   // left, right
            EXPECT_GE(t[g].y, t[g + 2].y) << "glyph " << g / 6;   // top, bottom
            EXPECT_GE(double(t[g].x), double(c.x) - 1e3) << "glyph " << g / 6;
        }
        r->End();
        EXPECT_EQ(Ink(Read(), 0, 0, kDebugW, kDebugH), 0u);
    }
}

TEST_F(DebugPixelTest, Render2dFontAtlasAndFixedSizes) {
    CGrDebugRender2d* r = Render();
    EXPECT_EQ(r->GetFontHeight(), 13u);
    EXPECT_GT(r->GlyphMargin(), 0u);
    // Every glyph lies inside the atlas, left to right within its row.
    for (u32 c = 32; c < 127; ++c) {
        const float* g = r->GlyphRect(c);
        EXPECT_GE(g[0], 0.0f) << c;
        EXPECT_LE(g[2], 1.0f) << c;
        EXPECT_LT(g[1], g[3]) << c;
        EXPECT_LE(g[3], 1.0f) << c;
    }
    r->Begin(100, 50, kFull);
    EXPECT_EQ(r->GetWidth(), 100u);
    EXPECT_EQ(r->GetHeight(), 50u);
    r->DrawRect(0, 0, 10, 10, 0xFFFFFFFF, false);
    // Outline: 12 vertices, y flipped to count from the bottom.
    ASSERT_EQ(r->Lines().Count(), 12u);
    EXPECT_EQ(r->Lines()[0].y, 50.0f);
    EXPECT_EQ(r->Lines()[4].y, 40.0f);
    EXPECT_EQ(r->Lines()[4].u, 1.0f);
    EXPECT_EQ(r->Lines()[4].v, 1.0f);
    // A 100 x 50 bitmap lives in a 128 x 64 texture: uMax = vMax = 0.78125.
    std::vector<u8> big(100 * 50, 9);
    EXPECT_EQ(r->DrawBitmap(0, 0, 100, 50, big.data(), 1.0f), 0u);
    EXPECT_EQ(r->DrawBitmap(0, 0, 100, 50, big.data(), 1.0f), 1u);
    EXPECT_EQ(r->BitmapCount(), 2u);
    // A one-per-cent slice still gets one triangle.
    const float values[2] = {1, 99};
    const u32 colors[2] = {1, 2};
    r->DrawPieChart(0, 0, 10, 2, values, colors);
    EXPECT_EQ(r->Fills().Count(), 3u + 3u * 23u);
}

}  // namespace
