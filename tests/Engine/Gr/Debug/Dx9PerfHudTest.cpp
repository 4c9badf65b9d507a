// The performance overlay on the GL device: graphs made by the graphics core
// arrive as samples, and the frame read back holds the graph's frame, grid,
// sweeping lines, labels, legend, headers and check boxes where the layout
// puts them; the keys of the device window cycle graphs and flip toggles;
// switching the mode off hides it; releasing a graph drops its record.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "GrDebugSupport.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Gdi/GdiText.h"

namespace {

constexpr u32 W = 400, H = 300;
// Layout of a 400 x 300 back buffer: graph rectangle left 4, top 60, right
// 212, bottom 240; legend box from x 276 to 396 below y 60; strips of 104
// vertices at x = 4 + 2k.
constexpr i32 kLeft = 4, kTop = 60, kRight = 212, kBottom = 240, kLegend = 276;
constexpr u32 kRed = 0xFF0000, kGreen = 0x00FF00, kWhite = 0xFFFFFF, kGrid = 0x7F7F7F;

class PerfHudTest : public GrDebugGlFixture {
protected:
    void SetUp() override { StartDebug(W, H); }
    void TearDown() override {
        for (HGrPerfGraph g : m_graphs)
            HandleClose(g);
        if (m_started)
            GrDeviceFlush(m_device);
        GrDebugGlFixture::TearDown();
    }
    HGrPerfGraph Graph(u32 series, u32 toggles, const wchar* title = u"Test graph") {
        static const wchar* const names[] = {u"Alpha", u"Beta", u"Gamma", u"Delta"};
        static const u32 colors[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
        static const wchar* const toggleNames[] = {u"a", u"b", u"c", u"d", u"e", u"f", u"g",
                                                   u"h", u"i", u"j", u"k", u"l", u"m"};
        const float range[2] = {0, 100};
        HGrPerfGraph g = GrPerfGraphCreate(title, series, names, colors, range, toggles, toggleNames);
        m_graphs.push_back(g);
        return g;
    }
    static u32 Id(HGrPerfGraph g) { return u32(HandleGetAs<CIGrPerfGraph>(g, HANDLE_KEY_PERF_GRAPH)->m_id); }
    IDx9::CDxPerfHud* Hud() { return Context()->perfHud; }
    // One frame: clear, the samples, read back (the overlay is drawn first).
    std::vector<u32> Frame(std::initializer_list<std::pair<HGrPerfGraph, std::vector<float>>> samples = {}) {
        Clear();
        for (const auto& [g, values] : samples)
            GrPerfGraphAddSample(g, values.data());
        return Read();
    }
    void Key(u32 message, u32 ch) {
        DxDeviceContext* c = Context();
        if (c->devWindow)
            PortWindowSend(c->devWindow, message, ch, 0);
        else
            IDxDeviceOverlayKey(c, message, ch);
    }
    // A white pixel on row y within a pixel of column x, or on column x
    // within a pixel of row y.
    bool WhiteNear(const std::vector<u32>& p, i32 x, i32 y) const {
        return Count(p, x - 1, y - 1, x + 2, y + 2, kWhite) > 0;
    }

    std::vector<HGrPerfGraph> m_graphs;
};

TEST_F(PerfHudTest, FrameGridLabelsLegendAndHeadersLandWhereTheLayoutPutsThem) {
    HGrPerfGraph g = Graph(2, 0);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> sample = {50, 25};
    Frame({{g, sample}});  // creates the record; the first sample is lost
    ASSERT_NE(Hud(), nullptr);
    EXPECT_TRUE(Dx9PerfHudHasGraph(Hud(), Id(g)));
    EXPECT_EQ(Dx9PerfHudGetSweep(Hud(), Id(g)), 0u);
    const std::vector<u32> p = Frame({{g, sample}, {g, sample}});
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(g));
    EXPECT_EQ(Dx9PerfHudGetSweep(Hud(), Id(g)), 2u);

    // The outline of the graph rectangle.
    EXPECT_TRUE(WhiteNear(p, kLeft, 150)) << "left edge";
    EXPECT_TRUE(WhiteNear(p, kRight, 150)) << "right edge";
    EXPECT_TRUE(WhiteNear(p, 100, kTop)) << "top edge";
    // The flat strips lie on the bottom edge (the last series drawn over the
    // first); the edge shows white past their end at x 210.
    EXPECT_GT(Count(p, 99, kBottom - 1, 102, kBottom + 2, kGreen), 0u) << "strips on the bottom edge";
    EXPECT_TRUE(WhiteNear(p, kRight - 1, kBottom)) << "bottom edge";
    // Nine grey grid lines at tenths of the height.
    for (i32 i = 1; i <= 9; ++i)
        EXPECT_GT(Count(p, 100, kTop + 18 * i - 1, 101, kTop + 18 * i + 2, kGrid), 0u) << "grid line " << i;
    EXPECT_EQ(Count(p, 100, kTop + 5, 101, kTop + 13, kGrid), 0u);
    // The sweep: two samples moved the first two strip vertices of series 0
    // (50 -> y 150) and series 1 (25 -> y 195); the rest lie on the bottom.
    EXPECT_GT(Count(p, 4, 149, 7, 152, kRed), 0u);
    EXPECT_GT(Count(p, 4, 194, 7, 197, kGreen), 0u);
    EXPECT_EQ(Count(p, 20, kTop + 1, 200, kBottom - 2, kRed), 0u);
    // Labels right of the graph: one near each grid line, the top one at the
    // maximum, none on the bottom edge.
    for (i32 i = 0; i < 10; ++i)
        EXPECT_GT(Ink(p, kRight + 1, kTop + 18 * i - 8, kRight + 40, kTop + 18 * i + 8), 3u) << "label " << i;
    EXPECT_EQ(Ink(p, kRight + 2, kBottom - 4, kRight + 60, kBottom + 20), 0u);
    // The legend box and its names in the series colours.
    EXPECT_TRUE(WhiteNear(p, 336, kTop + 32)) << "legend bottom";
    const i32 lx = kLegend + 2;
    EXPECT_GT(MaxChannel(p, lx, kTop, lx + 100, kTop + 16, 16), 0xC0u);
    EXPECT_EQ(MaxChannel(p, lx, kTop + 1, lx + 100, kTop + 15, 8), 0u) << "the first name is red";
    EXPECT_GT(MaxChannel(p, lx, kTop + 17, lx + 100, kTop + 31, 8), 0xC0u);
    EXPECT_EQ(MaxChannel(p, lx, kTop + 17, lx + 100, kTop + 31, 16), 0u) << "the second name is green";
    // Headers: the title above the graph, "Legend" above the legend; no
    // toggle box or "Toggles" without toggles.
    EXPECT_GT(Ink(p, kLeft + 1, kTop - 16, kLeft + 129, kTop - 1), 10u);
    EXPECT_GT(Ink(p, kLegend + 1, kTop - 16, kLegend + 100, kTop - 1), 10u);
    EXPECT_EQ(Ink(p, kLegend, kTop + 34, W, H), 0u);
    // Nothing in the lower band of the frame.
    EXPECT_EQ(Ink(p, 0, kBottom + 2, kRight - 1, H), 0u);
}

TEST_F(PerfHudTest, TwoSamplesOfOneFlushBothCarryTheLaterValues) {
    HGrPerfGraph g = Graph(1, 0);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> ten = {10}, ninety = {90};
    Frame({{g, ten}});
    const std::vector<u32> p = Frame({{g, ten}, {g, ninety}});
    // Both strip vertices read 90 (y 78): the segment between them is red.
    EXPECT_GT(Count(p, 4, 77, 7, 80, kRed), 0u);
    EXPECT_EQ(Count(p, 4, 219, 7, 224, kRed), 0u) << "no vertex at 10";
}

// A graph closed while a sample of it waits in the queue keeps its array and
// its id until the flush: a graph made in between gets another id, so the
// driver never reads the closed graph's array for it (nor a freed one). Once
// the queue has gone, the id is free and the overlay drops the old graph.
TEST_F(PerfHudTest, AGraphClosedWithASampleQueuedKeepsItsIdUntilTheFlush) {
    HGrPerfGraph first = Graph(1, 0, u"First");
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    // Values enough for either graph (the second has four series).
    const std::vector<float> ten = {10, 10, 10, 10}, ninety = {90, 90, 90, 90};
    Frame({{first, ten}});
    u32 firstId = Id(first);
    ASSERT_TRUE(Dx9PerfHudHasGraph(Hud(), firstId));
    // Two rounds: the ids end up freed lowest last, as the tests after this
    // one take them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Clear();
        GrPerfGraphAddSample(first, ten.data());
        GrPerfGraphAddSample(first, ten.data());  // twice: still one hold on the graph
        HandleClose(first);
        std::erase(m_graphs, first);
        HGrPerfGraph second = Graph(4, 0, u"Second");
        const u32 secondId = Id(second);
        EXPECT_NE(secondId, firstId) << "the id stays taken while a sample of it waits";
        GrPerfGraphAddSample(second, ninety.data());
        Read();
        EXPECT_FALSE(IdMgrIsValid(DDI_ID_PERFGRAPH, firstId)) << "let go after the flush";
        EXPECT_TRUE(Dx9PerfHudHasGraph(Hud(), secondId));
        Frame({{second, ninety}});
        EXPECT_FALSE(Dx9PerfHudHasGraph(Hud(), firstId));
        first = second;
        firstId = secondId;
    }
}

TEST_F(PerfHudTest, ToggleBoxesAndAltKeysFlipTheGraphsToggles) {
    HGrPerfGraph g = Graph(2, 13);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> s = {1, 1};
    Frame({{g, s}});
    std::vector<u32> p = Frame({{g, s}});
    // 13 toggles: a texture 256 rows high and a box 260 pixels high below
    // the legend (legend bottom 92, box from 112 to 372, past the frame).
    EXPECT_EQ(Dx9PerfHudTextHeight(13), 256u);
    const i32 toggleTop = kTop + 32 + 20;
    EXPECT_TRUE(WhiteNear(p, 336, toggleTop));
    EXPECT_GT(Ink(p, kLegend + 1, toggleTop - 16, kLegend + 100, toggleTop - 1), 10u) << "\"Toggles\"";
    auto boxInside = [&](const std::vector<u32>& q, i32 i) {
        const i32 b = toggleTop + 2 + 20 * i;
        return Count(q, kLegend + 4, b + 2, kLegend + 17, b + 15, kWhite);
    };
    auto nameMax = [&](const std::vector<u32>& q, i32 i) {
        const i32 b = toggleTop + 2 + 20 * i;
        return MaxChannel(q, kLegend + 20, b, kLegend + 60, b + 16, 0);
    };
    for (i32 i = 0; i < 3; ++i) {
        EXPECT_GT(boxInside(p, i), 3u) << "check mark " << i;
        EXPECT_GT(nameMax(p, i), 0xC0u) << "name " << i << " in white";
    }
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0xFFFFFFFFu);
    // Alt+1 flips toggle 1; Alt+B (upper case) and Alt+w do nothing.
    Key(WM_SYSCHAR, '1');
    Key(WM_SYSCHAR, 'B');
    Key(WM_SYSCHAR, 'w');
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0xFFFFFFFDu);
    p = Frame({{g, s}});
    EXPECT_GT(boxInside(p, 0), 3u);
    EXPECT_EQ(boxInside(p, 1), 0u) << "no check mark once off";
    EXPECT_LE(nameMax(p, 1), 0xC0u) << "the name greys";
    // Alt+c reaches toggle 12 (past the digits), again flips it back.
    Key(WM_SYSCHAR, 'c');
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0xFFFFEFFDu);
    Key(WM_SYSCHAR, 'c');
    Key(WM_SYSCHAR, '1');
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0xFFFFFFFFu);
}

TEST_F(PerfHudTest, TabCyclesGraphsAndReleasedGraphsAreSkipped) {
    HGrPerfGraph one = Graph(2, 0, u"One");
    HGrPerfGraph two = Graph(4, 0, u"Two");
    HGrPerfGraph three = Graph(1, 0, u"Three");
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> s = {1, 1, 1, 1};
    std::function<std::vector<u32>()> frame = [&] { return Frame({{one, s}, {two, s}, {three, s}}); };
    frame();
    std::vector<u32> p = frame();
    ASSERT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(one));
    // The legend box shows the current graph's series count.
    EXPECT_TRUE(WhiteNear(p, 336, kTop + 32));
    EXPECT_FALSE(WhiteNear(p, 390, kTop + 64));
    Key(WM_CHAR, '\t');
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(two));
    p = frame();
    EXPECT_TRUE(WhiteNear(p, 336, kTop + 64));
    EXPECT_FALSE(WhiteNear(p, 336, kTop + 32));
    // Releasing the current graph moves on to the next; from the first,
    // Tab and Shift+Tab both reach the third past the released second.
    const u32 twoId = Id(two);
    HandleClose(two);
    std::erase(m_graphs, two);
    const std::vector<float> s1 = {1, 1, 1, 1};
    frame = [&] { return Frame({{one, s1}, {three, s1}}); };
    p = frame();
    EXPECT_FALSE(Dx9PerfHudHasGraph(Hud(), twoId));
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(three));
    EXPECT_TRUE(WhiteNear(p, 336, kTop + 16));
    Dx9PerfHudCycle(Hud(), false);
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(one));
    Key(WM_CHAR, '\t');
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(three));
    Dx9PerfHudCycle(Hud(), true);
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(one));
    Dx9PerfHudCycle(Hud(), true);
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(three));
}

TEST_F(PerfHudTest, OtherModesHideTheOverlayAndItStillTakesSamples) {
    HGrPerfGraph g = Graph(1, 0);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> s = {50};
    Frame({{g, s}});
    EXPECT_GT(Ink(Frame({{g, s}}), 0, 0, W, H), 100u);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_NONE);
    EXPECT_EQ(Ink(Frame({{g, s}}), 0, 0, W, H), 0u);
    EXPECT_EQ(Dx9PerfHudGetSweep(Hud(), Id(g)), 2u) << "hidden overlays still take samples";
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    EXPECT_GT(Ink(Frame({{g, s}}), 0, 0, W, H), 100u);
}

TEST_F(PerfHudTest, ReleasingTheOnlyGraphLeavesNothingDrawnUntilTabShowsANewOne) {
    HGrPerfGraph g = Graph(1, 0);
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> s = {50};
    Frame({{g, s}});
    Frame({{g, s}});
    HandleClose(g);
    m_graphs.clear();
    EXPECT_EQ(Ink(Frame(), 0, 0, W, H), 0u);
    HGrPerfGraph later = Graph(1, 0);
    Frame({{later, s}});
    // The current index stays where the released graph was, unless it was
    // taken again by the new graph's id.
    if (Dx9PerfHudGetCurrent(Hud()) != Id(later)) {
        EXPECT_EQ(Ink(Frame({{later, s}}), 0, 0, W, H), 0u);
        Key(WM_CHAR, '\t');
    }
    EXPECT_EQ(Dx9PerfHudGetCurrent(Hud()), Id(later));
    EXPECT_GT(Ink(Frame({{later, s}}), 0, 0, W, H), 100u);
}

// A device made once the graphs are installed has the three graphs of the
// graphics core and feeds them at every present; its frame-time toggles
// reach the device's toggle mask. A frame ended with no device active skips
// its samples.
TEST_F(PerfHudTest, DeviceGraphsAreFedAtPresentAndTheirTogglesReachTheDevice) {
    HGrDevice device = Create(GR_MODE_HIDDEN, W, H);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(GrDeviceValidate(device));
    GrDeviceSetActive(device);
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERT_NE(ptr->m_graphFrameTime, nullptr);
    ASSERT_NE(ptr->m_graphTriangles, nullptr);
    ASSERT_NE(ptr->m_graphVertices, nullptr);
    const u32 frameId = u32(static_cast<CIGrIdObject*>(ptr->m_graphFrameTime)->m_id);
    GrDeviceSetDebugMode(device, GR_DEBUG_PERFORMANCE);
    for (int i = 0; i < 3; ++i) {
        GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, nullptr);
        GrDevicePresent(device);
    }
    DxDeviceContext* context = IDxDeviceGetContext(u32(ptr->m_id));
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->perfHud, nullptr);
    EXPECT_TRUE(Dx9PerfHudHasGraph(context->perfHud, frameId));
    const u32 ids[3] = {frameId, u32(static_cast<CIGrIdObject*>(ptr->m_graphTriangles)->m_id),
                        u32(static_cast<CIGrIdObject*>(ptr->m_graphVertices)->m_id)};
    const u32 shown = Dx9PerfHudGetCurrent(context->perfHud);
    EXPECT_TRUE(shown == ids[0] || shown == ids[1] || shown == ids[2]) << shown;
    // Tab reaches the frame-time graph; the next frames sweep it.
    for (int i = 0; i < 3 && Dx9PerfHudGetCurrent(context->perfHud) != frameId; ++i)
        IDxDeviceOverlayKey(context, WM_CHAR, '\t');
    ASSERT_EQ(Dx9PerfHudGetCurrent(context->perfHud), frameId);
    for (int i = 0; i < 2; ++i) {
        GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, nullptr);
        GrDevicePresent(device);
    }
    EXPECT_GE(Dx9PerfHudGetSweep(context->perfHud, frameId), 1u);
    EXPECT_EQ(IGrDeviceGetToggleMask(ptr), 0xFFFFFFFFu);
    IDxDeviceOverlayKey(context, WM_SYSCHAR, '6');
    EXPECT_EQ(IGrDeviceGetToggleMask(ptr), ~(1u << 6));
    // The active device closed: a device still open takes over, and the
    // other device's frame goes on drawing.
    HGrDevice other = Create(GR_MODE_HIDDEN, W, H);
    ASSERT_TRUE(GrDeviceValidate(other));
    Close(device);
    EXPECT_TRUE(GrDeviceHasActive());
    GrDeviceClear(other, GR_CLEAR_COLOR, nullptr);
    GrDevicePresent(other);
    GrDeviceSetActive(m_device);
}

// A back buffer too narrow for the sweep (at most 194 pixels) keeps no
// strips: samples move nothing and the rest still draws.
TEST_F(PerfHudTest, NarrowBackBufferHasNoSweep) {
    HGrDevice narrow = Create(GR_MODE_HIDDEN, 160, 120);
    ASSERT_NE(narrow, nullptr);
    ASSERT_TRUE(GrDeviceValidate(narrow));
    GrDeviceSetActive(narrow);
    HGrPerfGraph g = Graph(1, 2);
    GrDeviceSetDebugMode(narrow, GR_DEBUG_PERFORMANCE);
    const float s[1] = {50};
    std::vector<u32> p(160 * 120, 0);
    for (int i = 0; i < 3; ++i) {
        const u32 black = 0xFF000000;
        GrDeviceClear(narrow, GR_CLEAR_COLOR, &black);
        GrPerfGraphAddSample(g, s);
        EXPECT_TRUE(GrDeviceReadColorBuffer(narrow, GR_FORMAT_ARGB_8888, 160, 120, p.data()));
    }
    DxDeviceContext* c = IDxDeviceGetContext(u32(IGrDeviceFromHandle(narrow)->m_id));
    ASSERT_NE(c->perfHud, nullptr);
    EXPECT_EQ(Dx9PerfHudGetSweep(c->perfHud, Id(g)), 0u);
    u32 ink = 0;
    for (u32 v : p)
        ink += (v & 0xFFFFFF) != 0;
    EXPECT_GT(ink, 50u) << "the frame, labels and legend still show";
    GrDeviceSetDebugMode(narrow, GR_DEBUG_NONE);
    GrDeviceFlush(narrow);
    GrDeviceSetActive(m_device);
}

TEST(PerfHudLabels, WholeRangesOfTenGiveNoDecimals) {
    char labels[10][16];
    Dx9PerfHudFormatLabels(0, 100, labels);
    EXPECT_STREQ(labels[0], "10");
    EXPECT_STREQ(labels[9], "100");
    Dx9PerfHudFormatLabels(0, 1, labels);
    EXPECT_STREQ(labels[0], "0.10");
    EXPECT_STREQ(labels[9], "1.00");
    Dx9PerfHudFormatLabels(0, 100000, labels);
    EXPECT_STREQ(labels[4], "50000");
    const u32 heights[][2] = {{1, 16}, {3, 64}, {10, 256}, {13, 256}, {16, 256}, {17, 512}};
    for (const auto& h : heights)
        EXPECT_EQ(Dx9PerfHudTextHeight(h[0]), h[1]) << h[0] << " strings";
}

}  // namespace

namespace {

// The overlay at 1024 x 600, where its text once came out cut (the middle
// bar of an "F" missing) and mixed with the row above or below (descenders
// of one label as dashes over the next).
class PerfHudTextTest : public PerfHudTest {
protected:
    void SetUp() override { StartDebug(kWide, kHigh); }
    static constexpr u32 kWide = 1024, kHigh = 600;
};

// The coverage of a string as the overlay renders it into its texture: 128
// x 16, glyph coverage 0 to 255.
std::vector<u32> HudGlyphs(const wchar* text) {
    std::vector<u32> out(size_t(DX_HUD_TEXT_WIDTH) * DX_HUD_TEXT_ROW, 0);
    CGdiSurface* surface = CGdiSurface::Create(i32(DX_HUD_TEXT_WIDTH), i32(DX_HUD_TEXT_ROW));
    CGdiFont* font = CGdiFont::Create(u"Verdana", 16, 0, false, GDI_ANTIALIASED_QUALITY);
    if (surface && font) {
        CGdiDc dc(surface);
        dc.SelectFont(font);
        dc.SetTextColor(GdiRgb(255, 255, 255));
        dc.SetBkColor(GdiRgb(0, 0, 0));
        dc.FillRect(GdiRect{0, 0, i32(DX_HUD_TEXT_WIDTH), i32(DX_HUD_TEXT_ROW)}, GdiRgb(0, 0, 0));
        u32 length = 0;
        while (text[length])
            ++length;
        GdiTextOut(dc, 0, 0, text, length);
        dc.SelectFont(nullptr);
        for (i32 y = 0; y < i32(DX_HUD_TEXT_ROW); ++y)
            for (i32 x = 0; x < i32(DX_HUD_TEXT_WIDTH); ++x)
                out[size_t(y) * DX_HUD_TEXT_WIDTH + size_t(x)] = (surface->At(x, y) >> 16) & 0xFF;
    }
    delete font;
    delete surface;
    return out;
}

}  // namespace

TEST_F(PerfHudTextTest, EveryTextCellShowsItsGlyphsWholeAndNothingElse) {
    HGrPerfGraph g = Graph(2, 0, u"Frame Fps");
    GrDeviceSetDebugMode(m_device, GR_DEBUG_PERFORMANCE);
    const std::vector<float> sample = {50, 25};
    Frame({{g, sample}});
    const std::vector<u32> p = Frame({{g, sample}});
    // The layout at this size: the graph from y 120 to 480, its right edge
    // at 1024 - 192 + 4; the title 16 rows above the top, labels right of the
    // graph centred on the grid lines.
    const i32 top = 120, bottom = 480, right = i32(kWide) - i32(DX_HUD_PANEL_WIDTH) + 4;
    // Label cells are compared left of the legend box (x 900), which their
    // empty right part runs under.
    struct Cell {
        std::u16string text;
        i32 x, y, width;
    };
    std::vector<Cell> cells = {{u"Frame Fps", 5, top - 16, i32(DX_HUD_TEXT_WIDTH)}};
    char labels[10][16];
    Dx9PerfHudFormatLabels(0, 100, labels);
    for (i32 i = 0; i < 10; ++i) {
        std::u16string wide;
        for (const char* c = labels[9 - i]; *c; ++c)
            wide += char16_t(*c);
        cells.push_back(
            {wide, right + 1, i32(std::floor(float(top) + float(i) / 10.0f * float(bottom - top))) - 8, 60});
    }
    for (const Cell& c : cells) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const std::vector<u32> glyphs = HudGlyphs(c.text.c_str());
        u32 ink = 0, wrong = 0;
        std::string first;
        for (i32 y = 0; y < i32(DX_HUD_TEXT_ROW); ++y)
            for (i32 x = 0; x < c.width; ++x) {
                const u32 want = glyphs[size_t(y) * DX_HUD_TEXT_WIDTH + size_t(x)];
                const u32 got = (At(p, c.x + x, c.y + y) >> 16) & 0xFF;
                ink += want >= 128;
                // A grid line may show through where the glyphs leave the cell empty.
                if ((want >= 128) != (got >= 128) && !(want < 128 && At(p, c.x + x, c.y + y) == kGrid)) {
                    if (!wrong++)
                        first = std::to_string(x) + "," + std::to_string(y) + " want " + std::to_string(want) +
                                " got " + std::to_string(got);
                }
            }
        EXPECT_GT(ink, 10u);
        EXPECT_EQ(wrong, 0u) << "first at " << first;
    }
}
