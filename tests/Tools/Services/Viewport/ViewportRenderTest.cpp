// Drawing a viewport frame on the GL device: the render callback once per
// shown view with its camera, the clears, frames and labels where the views
// are (read back), the grids' geometry and their lines on screen, and the
// background image.
#include <cstdlib>

#include "Engine/Gr/Img/GrImage.h"
#include "Support/TestLogCapture.h"
#include "Tools/Services/Viewport/ViewportTestSupport.h"

namespace {

constexpr u32 W = 256, H = 192;
constexpr u32 FRAME = 0xC5C5C5, VIEW = 0x7D7D7D, YELLOW = 0xFFF600, SLATE = 0x363F4B, BLACK = 0, WHITE = 0xFFFFFF;
constexpr u32 GREY = 0x959595;

class ViewportRender : public ViewportGl {
protected:
    void SetUp() override { Open(W, H); }
    std::vector<u32> Frame() {
        ViewportManagerRender(&m_render);
        return Read();
    }
    // The view's rectangle in read-back rows (y downward), inclusive.
    struct Box {
        i32 x0, y0, x1, y1;
    };
    static Box BoxOf(u32 view) {
        const ViewportViewState s = ViewportManagerGetViewState(view);
        return {s.rect[0], i32(H) - 1 - s.rect[3], s.rect[2], i32(H) - 1 - s.rect[1]};
    }
};

TEST_F(ViewportRender, TheCallbackRunsOncePerShownViewWithItsCamera) {
    for (int frame = 0; frame < 3; ++frame) {
        m_render.renders.clear();
        m_render.overlays.clear();
        ViewportManagerAdvance(1.0f / 60);
        ViewportManagerRender(&m_render);
        ASSERT_EQ(m_render.renders.size(), 4u);
        ASSERT_EQ(m_render.overlays.size(), 4u);
        for (u32 i = 0; i < 4; ++i) {
            const ViewportRenderInfo& r = m_render.renders[i];
            const ViewportViewState s = ViewportManagerGetViewState(i);
            EXPECT_EQ(r.viewIndex, i);
            EXPECT_EQ(r.viewMode, s.mode);
            EXPECT_EQ(r.orthographic, i == 3 ? 0u : 1u);
            EXPECT_EQ(r.renderItem, 0u);
            EXPECT_EQ(Dist(r.cameraPos, s.position), 0.0f);
            EXPECT_EQ(Dist(r.cameraTarget, s.target), 0.0f);
            EXPECT_FLOAT_EQ(r.viewport[0], float(s.rect[0]) / W);
            EXPECT_FLOAT_EQ(r.viewport[1], float(s.rect[1]) / H);
            EXPECT_FLOAT_EQ(r.viewport[2], float(s.rect[2]) / W);
            EXPECT_FLOAT_EQ(r.viewport[3], float(s.rect[3]) / H);
            EXPECT_EQ(m_render.overlays[i].viewIndex, i);
        }
    }
    // The camera the callback sees is the current one, moving frame by frame.
    ViewportManagerSetCameraPosition(2, {-300, 0, 0}, false);
    float last = 100;
    for (int frame = 0; frame < 5; ++frame) {
        m_render.renders.clear();
        ViewportManagerAdvance(1.0f / 60);
        ViewportManagerRender(&m_render);
        const float x = -m_render.renders[2].cameraPos.x;
        EXPECT_GT(x, last);
        last = x;
    }
    // Maximised, only the active view is drawn.
    ViewportManagerMaximize(2);
    m_render.renders.clear();
    ViewportManagerRender(&m_render);
    ASSERT_EQ(m_render.renders.size(), 1u);
    EXPECT_EQ(m_render.renders[0].viewIndex, 2u);
    EXPECT_FLOAT_EQ(m_render.renders[0].viewport[2], float(W - 1) / W);
}

TEST_F(ViewportRender, ClearsFramesAndLabelsLandOnTheViews) {
    for (u32 i = 0; i < 4; ++i)
        ViewportManagerSetGridVisible(i, false);
    std::vector<u32> p = Frame();
    // The gaps between the views keep the frame's clear colour.
    EXPECT_EQ(At(p, 128, 40), FRAME);
    EXPECT_EQ(At(p, 40, 96), FRAME);
    for (u32 i = 0; i < 4; ++i) {
        const Box b = BoxOf(i);
        // The inside of the view (away from frame and label) is the view's clear.
        EXPECT_EQ(Count(p, b.x0 + 4, b.y0 + 20, b.x1 - 4, b.y1 - 4, VIEW), u32((b.x1 - b.x0 - 8) * (b.y1 - b.y0 - 24)))
            << "view " << i;
        // The frame: yellow around the active view 0, slate around the others.
        const u32 frame = i == 0 ? YELLOW : SLATE;
        EXPECT_GT(Count(p, b.x0, b.y0 + 20, b.x0 + 2, b.y1 - 4, frame), u32(b.y1 - b.y0 - 24)) << "view " << i;
        EXPECT_GT(Count(p, b.x1 - 2, b.y0 + 20, b.x1 + 1, b.y1 - 4, frame), u32(b.y1 - b.y0 - 24)) << "view " << i;
        EXPECT_EQ(Count(p, b.x0, b.y0, b.x1, b.y1, i == 0 ? SLATE : YELLOW), 0u) << "view " << i;
        // The mode name in white over its black shadow at the top left.
        EXPECT_GT(Count(p, b.x0, b.y0, b.x0 + 64, b.y0 + 16, WHITE), 10u) << "view " << i;
        EXPECT_GT(Count(p, b.x0, b.y0, b.x0 + 64, b.y0 + 16, BLACK), 3u) << "view " << i;
    }
    // "Perspective" is wider than "Top".
    const Box b0 = BoxOf(0), b3 = BoxOf(3);
    EXPECT_EQ(Count(p, b0.x0 + 30, b0.y0, b0.x0 + 64, b0.y0 + 16, WHITE), 0u);
    EXPECT_GT(Count(p, b3.x0 + 30, b3.y0, b3.x0 + 64, b3.y0 + 16, WHITE), 10u);
    // Clicking another view moves the yellow frame to it.
    ViewportManagerOnMouseDown(Mouse(200, 150));
    ViewportManagerOnMouseUp(Mouse(200, 150));
    p = Frame();
    EXPECT_GT(Count(p, b3.x0, b3.y0 + 20, b3.x0 + 2, b3.y1 - 4, YELLOW), u32(b3.y1 - b3.y0 - 24));
    EXPECT_EQ(Count(p, b0.x0, b0.y0, b0.x1, b0.y1, YELLOW), 0u);
}

TEST_F(ViewportRender, ThePerspectiveViewDrawsTheFloorGrid) {
    ViewportManagerRender(&m_render);
    const ViewportViewState s = ViewportManagerGetViewState(3);
    // 16 grey lines each way (17 positions at 128 within +-1024, the axis
    // skipped) and four half-axes: three vertices per segment.
    ASSERT_EQ(s.gridVertexCount, (16 + 16 + 4) * 3u);
    EXPECT_EQ(s.gridSpacing, 0.0f);
    std::vector<ViewportGridVertex> v(s.gridVertexCount);
    ViewportManagerCopyGrid(3, v.data(), u32(v.size()));
    std::vector<float> xs;
    for (u32 k = 0; k < 16; ++k) {
        const ViewportGridVertex& a = v[k * 3];
        const ViewportGridVertex& b = v[k * 3 + 1];
        EXPECT_EQ(a.color, 0xFF959595u);
        EXPECT_EQ(a.position.y, -1024);
        EXPECT_EQ(b.position.y, 1024);
        EXPECT_EQ(a.position.x, b.position.x);
        EXPECT_EQ(v[k * 3 + 2].position.x, b.position.x);  // start, end, end
        xs.push_back(a.position.x);
    }
    EXPECT_EQ(xs.front(), -1024);
    EXPECT_EQ(xs.back(), 1024);
    EXPECT_EQ(xs[7], -128);
    EXPECT_EQ(xs[8], 128);
    // The positive half-axes shade from black to green (y) and red (x).
    const ViewportGridVertex* axes = &v[32 * 3];
    EXPECT_EQ(axes[3].color, 0xFF000000u);
    EXPECT_EQ(axes[4].color, 0xFF00FF00u);
    EXPECT_EQ(axes[4].position.y, 1024);
    EXPECT_EQ(axes[10].color, 0xFFFF0000u);
    EXPECT_EQ(axes[10].position.x, 1024);
    // On screen, from further out (the default camera sees the middle of
    // the floor only): grey lines and the coloured axes inside view 3 only.
    ViewportManagerSetCameraPosition(3, {900, -900, -900}, true);
    const std::vector<u32> p = Frame();
    const Box b = BoxOf(3);
    EXPECT_GT(Count(p, b.x0, b.y0, b.x1, b.y1, GREY), 20u);
    u32 red = 0, green = 0;
    for (i32 y = b.y0; y < b.y1; ++y)
        for (i32 x = b.x0; x < b.x1; ++x) {
            const u32 c = At(p, x, y);
            red += (c >> 16) > 0x80 && ((c >> 8) & 0xFF) < 0x40 && (c & 0xFF) < 0x40;
            green += ((c >> 8) & 0xFF) > 0x80 && (c >> 16) < 0x40 && (c & 0xFF) < 0x40;
        }
    EXPECT_GT(red, 3u);
    EXPECT_GT(green, 3u);
    const Box b2 = BoxOf(2);
    EXPECT_EQ(Count(p, b2.x0, b2.y0, b2.x1, b2.y1, GREY), 0u);  // the Left view is too close for grey lines
}

TEST_F(ViewportRender, TheTopViewDrawsThePlaneGridAtItsSpacing) {
    const struct {
        float width;
        float spacing;
    } cases[] = {{82.8f, 128}, {4000, 128}, {8000, 256}, {8300, 512}, {60000, 2048}};
    for (const auto& c : cases) {
        const float distance = c.width / 2 / std::tan(0.785398f / 2);
        ViewportManagerSetCameraPosition(0, {0, 0, -distance}, true);
        ViewportManagerRender(&m_render);
        const ViewportViewState s = ViewportManagerGetViewState(0);
        EXPECT_NEAR(s.extentX, c.width, c.width * 1e-4);
        EXPECT_EQ(s.gridSpacing, c.spacing) << c.width;
        EXPECT_LE(s.extentX / s.gridSpacing, 32.0f);
        // Lines at multiples of the spacing, one spacing past each edge.
        std::vector<ViewportGridVertex> v(s.gridVertexCount);
        ViewportManagerCopyGrid(0, v.data(), u32(v.size()));
        float lo = 1e30f, hi = -1e30f;
        for (u32 k = 0; k + 2 < v.size() - 6; k += 3) {
            if (v[k].position.x != v[k + 1].position.x)
                break;  // the lines across begin
            EXPECT_EQ(std::fmod(v[k].position.x, c.spacing), 0.0f);
            EXPECT_NE(v[k].position.x, 0.0f);
            lo = std::fmin(lo, v[k].position.x);
            hi = std::fmax(hi, v[k].position.x);
        }
        if (c.width > 1000) {
            EXPECT_LT(lo, -c.width / 2);
            EXPECT_GE(lo, -c.width / 2 - 2 * c.spacing);
            EXPECT_GT(hi, c.width / 2);
        }
    }
    // On screen at 4000 units across: grey lines 128 units (about 4
    // pixels) apart and the black axes through the centre.
    ViewportManagerSetCameraPosition(0, {0, 0, -2000 / std::tan(0.785398f / 2)}, true);
    const std::vector<u32> p = Frame();
    const Box b = BoxOf(0);
    const i32 cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
    u32 greyColumns = 0;
    for (i32 x = b.x0 + 4; x < b.x1 - 4; ++x)
        greyColumns += At(p, x, cy + 20) == GREY;
    EXPECT_GE(greyColumns, 24u);
    EXPECT_LE(greyColumns, 36u);
    EXPECT_GT(Count(p, cx - 1, b.y0 + 20, cx + 2, b.y1 - 4, BLACK), 40u);
    EXPECT_GT(Count(p, b.x0 + 70, cy - 1, b.x1 - 4, cy + 2, BLACK), 40u);
}

TEST_F(ViewportRender, AHiddenGridIsNeitherDrawnNorRebuilt) {
    ViewportManagerRender(&m_render);
    const u32 rebuilds = ViewportManagerGetViewState(3).gridRebuilds;
    ViewportManagerRender(&m_render);
    EXPECT_EQ(ViewportManagerGetViewState(3).gridRebuilds, rebuilds) << "nothing changed";
    ViewportManagerOnMouseDown(Mouse(200, 150));
    ViewportManagerOnMouseUp(Mouse(200, 150));
    ViewportManagerOnKeyDown(Key('G'));
    ViewportManagerOnKeyUp(Key('G'));
    EXPECT_FALSE(ViewportManagerGetGridVisible(3));
    ViewportManagerSetCameraPosition(3, {300, -300, -300}, false);
    for (int i = 0; i < 5; ++i) {
        ViewportManagerAdvance(1.0f / 60);
        ViewportManagerRender(&m_render);
    }
    EXPECT_EQ(ViewportManagerGetViewState(3).gridRebuilds, rebuilds);
    const std::vector<u32> p = Read();
    const Box b = BoxOf(3);
    EXPECT_EQ(Count(p, b.x0, b.y0, b.x1, b.y1, GREY), 0u);
    ViewportManagerSetGridVisible(3, true);
    ViewportManagerRender(&m_render);
    EXPECT_EQ(ViewportManagerGetViewState(3).gridRebuilds, rebuilds + 1);
}

TEST_F(ViewportRender, ABackgroundImageFillsEveryViewAndABadOneIsRefused) {
    char dir[] = "/tmp/zx_viewport_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::u16string base;
    for (const char* c = dir; *c; ++c)
        base += char16_t(*c);
    const std::u16string good = base + u"/Hintergrund-\u00e4\u65e5.tga", odd = base + u"/odd.tga";
    std::vector<u32> red(16 * 16, 0xFFE01010u), small(10 * 10, 0xFF1010E0u);
    const byte* l[1] = {reinterpret_cast<const byte*>(red.data())};
    ASSERT_EQ(GrImageWriteFile(good.c_str(), l, nullptr, GR_FORMAT_ARGB_8888, {16, 16}, 1), 1u);
    l[0] = reinterpret_cast<const byte*>(small.data());
    ASSERT_EQ(GrImageWriteFile(odd.c_str(), l, nullptr, GR_FORMAT_ARGB_8888, {10, 10}, 1), 1u);

    ViewportManagerSetGridVisible(0, false);
    EXPECT_TRUE(ViewportManagerSetBackground(good.c_str()));
    EXPECT_TRUE(ViewportManagerSetBackground(good.c_str()));  // the first is let go
    for (u32 i = 0; i < 4; ++i)
        EXPECT_TRUE(ViewportManagerGetViewState(i).hasBackground);
    std::vector<u32> p = Frame();
    const Box b = BoxOf(0);
    EXPECT_EQ(Count(p, b.x0 + 4, b.y0 + 20, b.x1 - 4, b.y1 - 4, 0xE01010),
              u32((b.x1 - b.x0 - 8) * (b.y1 - b.y0 - 24)));
    EXPECT_EQ(At(p, 128, 40), FRAME);  // only inside the views
    {
        CTestLogCapture log;
        EXPECT_FALSE(ViewportManagerSetBackground((base + u"/missing.png").c_str()));
        EXPECT_TRUE(log.Saw("Error loading image 'missing.png'."));
        for (u32 i = 0; i < 4; ++i)
            EXPECT_FALSE(ViewportManagerGetViewState(i).hasBackground);
        // A side the textures do not take is refused the same way.
        EXPECT_FALSE(ViewportManagerSetBackground(odd.c_str()));
        EXPECT_TRUE(log.Saw("Error loading image 'odd.tga'."));
    }
    p = Frame();
    EXPECT_EQ(Count(p, b.x0 + 4, b.y0 + 20, b.x1 - 4, b.y1 - 4, VIEW), u32((b.x1 - b.x0 - 8) * (b.y1 - b.y0 - 24)));
    ViewportManagerSetBackground(good.c_str());
    EXPECT_TRUE(ViewportManagerSetBackground(nullptr));
    EXPECT_FALSE(ViewportManagerGetViewState(0).hasBackground);
    std::remove(TestUtf8(good.c_str()).c_str());
    std::remove(TestUtf8(odd.c_str()).c_str());
    rmdir(dir);
}

}  // namespace
