// The viewport manager on the GL device (surfaceless EGL, llvmpipe): a
// manager over no panel, a recording brush and render callback, events made
// from window pixels, and the read-back helpers of the debug-tool tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "Engine/Gr/Debug/GrDebugSupport.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcManager.h"
#include "Tools/Services/Viewport/Viewport.h"

struct RecordedCall {
    std::string what;
    ViewportStroke stroke;
    ViewportKeyEvent key;
};

class RecordingBrush : public IViewportBrush {
public:
    // The value asked about is stored before the answer is given, so a test can check both how
    // often the manager asked and with which times. The answer is whatever the test put in repeat,
    // false until then.
    bool ShouldRepeat(float seconds) override {
        asked.push_back(seconds);
        return repeat;
    }
    bool OnKeyDown(const ViewportKeyEvent& key) override { return Add("keydown", {}, key); }
    bool OnKeyUp(const ViewportKeyEvent& key) override { return Add("keyup", {}, key); }
    // Add stands on the left of the && so that the press is recorded even when consumeDown is
    // false. Add returns true, so consumeDown alone decides the result.
    bool OnMouseDown(const ViewportStroke& s) override { return Add("down", s, {}) && consumeDown; }
    bool OnMouseMove(const ViewportStroke& s) override { return Add("move", s, {}); }
    bool OnMouseUp(const ViewportStroke& s) override { return Add("up", s, {}); }

    std::vector<RecordedCall> calls;
    std::vector<float> asked;
    bool repeat = false;
    bool consumeDown = false;

private:
    // Each record has a stroke and a key, and the callers pass {} for the one their event lacks,
    // so that half is value-initialised and carries no information.
    bool Add(const char* what, const ViewportStroke& s, const ViewportKeyEvent& k) {
        calls.push_back({what, s, k});
        return true;
    }
};

class RecordingRender : public IViewportRender {
public:
    void Render(const ViewportRenderInfo& info) override { renders.push_back(info); }
    void RenderOverlay(const ViewportRenderInfo& info) override { overlays.push_back(info); }
    std::vector<ViewportRenderInfo> renders, overlays;
};

class ViewportGl : public GrDebugGlFixture {
protected:
    void Open(u32 width, u32 height) {
        StartDebug(width, height);
        // When the device did not start, nothing is created and m_render stays empty.
        if (!m_started)
            return;
        ImgBltRegisterBlitters();
        ViewportManagerCreate(nullptr);
        ViewportManagerRender(&m_render);  // lays the views out
        // The layout pass above may have called the callback, so its records are dropped and a
        // test counts from zero.
        m_render.renders.clear();
        m_render.overlays.clear();
    }
    void TearDown() override {
        // The popup hook is cleared and the manager destroyed while the device still exists; the
        // fixture's own TearDown comes last.
        ViewportManagerSetMenuPopup(nullptr);
        ViewportManagerDestroy();
        if (m_started) {
            PostProcManagerShutdown();
            GrDeviceFlush(nullptr);
        }
        GrDebugGlFixture::TearDown();
    }
    // A mouse event at window pixel (x, y), y downward, at pixel centres.
    ViewportMouseEvent Mouse(float x, float y, u32 button = 0, u32 modifiers = 0) const {
        // Event coordinates are fractions of the window with y upward, hence the 1 - y. In a 256
        // by 192 window, pixel (200, 150) becomes (0.78125, 0.21875).
        return {button, 0, x / float(m_width), 1 - y / float(m_height), 0, modifiers};
    }
    // The same in unit coordinates of a view (v upward).
    ViewportMouseEvent InView(u32 index, float u, float v, u32 button = 0, u32 modifiers = 0) const {
        const ViewportViewState s = ViewportManagerGetViewState(index);
        const float W = float(m_width), H = float(m_height);
        // The view's rectangle is turned into window fractions first, then u and v interpolate
        // between its edges: 0 gives the left or bottom edge, 1 the right or top, 0.5 the middle.
        // The rectangle must have been laid out by a render.
        const float x0 = float(s.rect[0]) / W, x1 = float(s.rect[2]) / W;
        const float y0 = float(s.rect[1]) / H, y1 = float(s.rect[3]) / H;
        return {button, 0, x0 + u * (x1 - x0), y0 + v * (y1 - y0), 0, modifiers};
    }
    static ViewportKeyEvent Key(u32 key, u32 modifiers = 0) { return {key, 0, modifiers}; }

    RecordingRender m_render;
};

inline float Dist(const float3& a, const float3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

#define EXPECT_VEC3_NEAR(a, bx, by, bz, tol)                                                       \
    do {                                                                                           \
        const float3 v_ = (a);                                                                     \
        EXPECT_NEAR(v_.x, (bx), (tol));                                                            \
        EXPECT_NEAR(v_.y, (by), (tol));                                                            \
        EXPECT_NEAR(v_.z, (bz), (tol));                                                            \
    } while (0)
