// The panel frame on the in-memory backend: hit testing, the frame's pixels
// in every colour scheme, the caption buttons, and moving and sizing by the
// caption and the borders with injected mouse input.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnPaintTestSupport.h"

#include <algorithm>
#include <string>

#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnNonClient.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;

namespace {

std::vector<u32> g_messages;   // what reached the framed window's own procedure

PortLParam RecordingProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    g_messages.push_back(message);
    return PortWindowDefProc(window, message, wParam, lParam);
}

bool Seen(u32 message) { return std::find(g_messages.begin(), g_messages.end(), message) != g_messages.end(); }

u32 Rgb(PnColor c) { return c & 0x00FFFFFFu; }

// A window 300 x 200 (client) at (100, 80) with a frame.
class PnFrameTest : public PnWindowFixture {
protected:
    void Open(int flags, const wchar* title = u"t") {
        OpenWindow(300, 200, RecordingProc);
        PortWindowSetTitle(m_window, title);
        PnNonClientAttach(m_window, flags);
        g_messages.clear();
    }
    void TearDown() override {
        PanelSetColorScheme(m_scheme);
        PnWindowFixture::TearDown();
    }
    PortRect WindowRect() {
        PortRect r = {};
        PortWindowGetWindowRect(m_window, &r);
        return r;
    }
    // The whole window's image (0x00RRGGBB) and its width.
    std::vector<u32> Frame(i32* width) {
        PortRect r = WindowRect();
        *width = r.right - r.left;
        std::vector<u32> px(size_t(*width) * size_t(r.bottom - r.top));
        EXPECT_TRUE(PortWindowReadWindowPixels(m_window, {0, 0, *width, r.bottom - r.top}, px.data()));
        return px;
    }
    u32 FrameAt(i32 x, i32 y) {
        i32 w;
        return Frame(&w)[size_t(y) * size_t(w) + size_t(x)];
    }
    // Mouse input through the backend, then the queue dispatched.
    static void MoveTo(i32 x, i32 y) {
        PortInputSendMouseMove(x, y);
        Pump();
    }
    static void Button(bool down) {
        PortInputSendButton(0, down);
        Pump();
    }
    // A press at a point of the window (window coordinates).
    void PressAt(i32 x, i32 y) {
        PortRect r = WindowRect();
        MoveTo(r.left + x, r.top + y);
        Button(true);
    }
    void ReleaseAt(i32 x, i32 y) {
        PortRect r = WindowRect();
        MoveTo(r.left + x, r.top + y);
        Button(false);
    }
    u32 m_scheme = PanelGetColorScheme();
};

}  // namespace

TEST(PnNonClient, HitTestsInOrder) {
    const int all = PN_FRAME_RESIZABLE | PN_FRAME_MINMAX;
    struct Case {
        int flags;
        PnPoint p;
        i32 want;
    } cases[] = {
        // A resizable window with both boxes, 300 x 200.
        {all, {250, 20}, HTMINBUTTON}, {all, {270, 20}, HTMAXBUTTON}, {all, {280, 20}, HTCLOSE},
        {all, {240, 20}, HTHELP},      {all, {100, 20}, HTCAPTION},   {all, {3, 3}, HTTOPLEFT},
        {all, {100, 36}, HTCLIENT},    {all, {100, 100}, HTCLIENT},   {all, {296, 3}, HTTOPRIGHT},
        {all, {3, 196}, HTBOTTOMLEFT}, {all, {296, 196}, HTBOTTOMRIGHT}, {all, {100, 195}, HTBOTTOM},
        {all, {100, 191}, HTCLIENT},   {all, {295, 100}, HTRIGHT},    {all, {7, 100}, HTLEFT},
        {all, {100, 5}, HTTOP},        {all, {100, 8}, HTCAPTION},    {all, {100, 31}, HTCAPTION},
        {all, {100, 32}, HTCLIENT},
        // The button band is 12 < y < 27; above and below it the caption.
        {all, {280, 12}, HTCAPTION},   {all, {280, 13}, HTCLOSE},     {all, {280, 26}, HTCLOSE},
        {all, {280, 27}, HTCAPTION},   {all, {273, 20}, HTCLOSE},     {all, {287, 20}, HTCAPTION},
        {all, {231, 20}, HTHELP},      {all, {230, 20}, HTCAPTION},
        // Without the boxes the scheme button sits left of the close button.
        {PN_FRAME_RESIZABLE, {250, 20}, HTCAPTION}, {PN_FRAME_RESIZABLE, {260, 20}, HTHELP},
        {PN_FRAME_RESIZABLE, {272, 20}, HTHELP},    {PN_FRAME_RESIZABLE, {273, 20}, HTCLOSE},
        // Without resize borders: no border codes.
        {PN_FRAME_MINMAX, {3, 3}, HTCLIENT},        {PN_FRAME_MINMAX, {296, 196}, HTCLIENT},
        {PN_FRAME_MINMAX, {250, 20}, HTMINBUTTON},  {PN_FRAME_MINMAX, {100, 20}, HTCAPTION},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PnNonClientHitTest(c.flags, 300, 200, c.p), c.want)
            << "flags " << c.flags << " at " << c.p.x << "," << c.p.y;
}

TEST(PnNonClient, ButtonRectangles) {
    PnRect r;
    ASSERT_TRUE(PnNonClientButtonRect(PN_FRAME_MINMAX, 300, HTCLOSE, &r));
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}), (std::vector<i32>{273, 13, 287, 27}));
    ASSERT_TRUE(PnNonClientButtonRect(PN_FRAME_MINMAX, 300, HTMINBUTTON, &r));
    EXPECT_EQ(r.left, 245);
    ASSERT_TRUE(PnNonClientButtonRect(PN_FRAME_MINMAX, 300, HTHELP, &r));
    EXPECT_EQ(r.left, 231);
    ASSERT_TRUE(PnNonClientButtonRect(0, 300, HTHELP, &r));
    EXPECT_EQ(r.left, 259);
    EXPECT_FALSE(PnNonClientButtonRect(0, 300, HTMAXBUTTON, &r));
    EXPECT_FALSE(PnNonClientButtonRect(0, 300, HTCAPTION, &r));
}

TEST_F(PnFrameTest, AttachGrowsTheWindowAroundTheClient) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    PortRect client = {}, frame = {};
    PortWindowGetClientRect(m_window, &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 200);
    PortPoint origin = {0, 0};
    PortWindowClientToScreen(m_window, &origin);
    EXPECT_EQ(origin.x, 100);
    EXPECT_EQ(origin.y, 80);
    PortRect r = WindowRect();
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}), (std::vector<i32>{92, 40, 408, 288}));
    ASSERT_TRUE(PortWindowGetFrame(m_window, &frame));
    EXPECT_EQ((std::vector<i32>{frame.left, frame.top, frame.right, frame.bottom}), (std::vector<i32>{8, 40, 8, 8}));
    EXPECT_EQ(PortWindowGetProc(m_window), &PnNonClientProc);
    EXPECT_TRUE(PortWindowGetProp(m_window, u"ncData"));
}

TEST_F(PnFrameTest, EachSchemePaintsTheFrameAndButtonsInItsColours) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    // Something in the client that the frame must leave alone.
    std::vector<u32> blue(300 * 200, 0x0000FF);
    PortWindowPresentPixels(m_window, 0, 0, 300, 200, blue.data(), 300);
    const i32 W = 316, H = 248;
    for (u32 s = 0; s < PN_COLOR_SCHEME_COUNT; ++s) {
        PanelSetColorScheme(s);
        PortWindowSend(m_window, WM_NCPAINT, 1, 0);
        i32 w;
        std::vector<u32> px = Frame(&w);
        ASSERT_EQ(w, W);
        auto at = [&](i32 x, i32 y) { return px[size_t(y) * size_t(W) + size_t(x)]; };
        const u32 border = Rgb(g_pnColorSchemes[s][7]), caption = Rgb(g_pnColorSchemes[s][10]), white = 0xFFFFFF;
        struct Probe {
            i32 x, y;
            u32 want;
            const char* what;
        } probes[] = {
            {0, 0, border, "top-left corner"},       {3, 120, border, "left border"},
            {W - 1, 120, border, "right border"},    {150, 0, border, "top border"},
            {150, 7, border, "top border, last row"}, {150, 32, border, "strip"},
            {150, 39, border, "strip, last row"},    {150, H - 1, border, "bottom border"},
            {W - 90, 9, caption, "caption"},         {W - 9, 31, caption, "caption, right end"},
            {8, 8, caption, "caption, left end"},
            // Close: two diagonals from (l + 2, t + 2) and (l + 2, b - 3).
            {W - 25, 15, white, "close glyph"},      {W - 16, 24, white, "close glyph end"},
            {W - 25, 24, white, "close glyph"},      {W - 16, 15, white, "close glyph end"},
            {W - 20, 15, caption, "close face"},     {W - 27, 13, caption, "close corner"},
            // Maximise: the frame (l + 2, t + 2, r - 2, b - 2).
            {W - 39, 15, white, "maximise frame"},   {W - 30, 24, white, "maximise frame"},
            {W - 35, 20, caption, "maximise inside"}, {W - 29, 20, caption, "maximise face"},
            // Minimise: the line at b - 3 from l + 2 to r - 3.
            {W - 53, 24, white, "minimise line"},    {W - 44, 24, white, "minimise line end"},
            {W - 43, 24, caption, "minimise face"},  {W - 48, 20, caption, "minimise face"},
            // Scheme button: a T, its bar at t + 2 and its stem at (l + r) / 2.
            {W - 67, 15, white, "scheme bar"},       {W - 58, 15, white, "scheme bar end"},
            {W - 62, 24, white, "scheme stem"},      {W - 57, 15, caption, "scheme face"},
            {W - 66, 20, caption, "scheme face"},
        };
        for (const Probe& p : probes)
            EXPECT_EQ(at(p.x, p.y), p.want) << "scheme " << s << ": " << p.what << " at " << p.x << "," << p.y;
        // The client is untouched.
        EXPECT_EQ(at(8, 40), 0x0000FFu);
        EXPECT_EQ(at(W - 9, H - 9), 0x0000FFu);
        EXPECT_EQ(ClientPixels(), blue);
    }
}

TEST_F(PnFrameTest, TheTitleIsDrawnInColourNineAndCutAtTheSchemeButton) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX, u"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    PanelSetColorScheme(0);   // a red title on black
    PortWindowSend(m_window, WM_NCPAINT, 1, 0);
    i32 W;
    std::vector<u32> px = Frame(&W);
    const u32 title = Rgb(g_pnColorSchemes[0][9]), caption = Rgb(g_pnColorSchemes[0][10]);
    size_t full = 0, nearEdge = 0;
    for (i32 y = 8; y < 32; ++y)
        for (i32 x = 8; x < W - 8; ++x) {
            u32 p = px[size_t(y) * size_t(W) + size_t(x)];
            if (x >= W - 69) {
                EXPECT_TRUE(p == caption || p == 0xFFFFFF) << x << "," << y;   // buttons only
                continue;
            }
            full += p == title;
            nearEdge += p != caption && x >= W - 80;
            EXPECT_TRUE(x >= 12 || p == caption) << x << "," << y;
        }
    EXPECT_GT(full, 50u);
    EXPECT_GT(nearEdge, 0u);   // the title reaches the cut
}

TEST_F(PnFrameTest, ThePressedButtonShowsTheBorderColour) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    const i32 W = 316;
    const u32 border = Rgb(PanelGetColor(7)), caption = Rgb(PanelGetColor(10));
    PressAt(W - 20, 20);   // on the close button
    EXPECT_EQ(PortWindowGetCapture(), m_window);
    EXPECT_EQ(FrameAt(W - 20, 15), border);
    EXPECT_EQ(FrameAt(W - 25, 15), 0xFFFFFFu);   // the glyph on top
    EXPECT_EQ(FrameAt(W - 35, 20), caption);     // the others are not pressed
    // Released elsewhere: nothing happens, the button is up again and the
    // release goes on to the window's own procedure.
    ReleaseAt(100, 20);
    EXPECT_TRUE(PortWindowIsWindow(m_window));
    EXPECT_EQ(FrameAt(W - 20, 15), caption);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    EXPECT_TRUE(Seen(WM_LBUTTONUP));
}

TEST_F(PnFrameTest, CloseMinimiseAndMaximiseButtons) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    const i32 W = 316;
    PortRect before = WindowRect();
    // Maximise, then restore to the same place.
    PressAt(W - 34, 20);
    ReleaseAt(W - 34, 20);
    EXPECT_TRUE(PortWindowIsMaximized(m_window));
    i32 sw, sh;
    PortWindowGetScreenSize(&sw, &sh);
    PortRect r = WindowRect();
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}), (std::vector<i32>{0, 0, sw, sh}));
    const i32 MW = sw;
    PressAt(MW - 34, 20);
    ReleaseAt(MW - 34, 20);
    EXPECT_FALSE(PortWindowIsMaximized(m_window));
    r = WindowRect();
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}),
              (std::vector<i32>{before.left, before.top, before.right, before.bottom}));
    // Minimise.
    PressAt(W - 48, 20);
    ReleaseAt(W - 48, 20);
    EXPECT_TRUE(PortWindowIsMinimized(m_window));
    PortWindowShow(m_window, SW_RESTORE);
    Pump();
    // Pressed on maximise, released on close: neither acts.
    PressAt(W - 34, 20);
    ReleaseAt(W - 20, 20);
    EXPECT_FALSE(PortWindowIsMaximized(m_window));
    EXPECT_TRUE(PortWindowIsWindow(m_window));
    EXPECT_FALSE(Seen(WM_CLOSE));
    // Close posts WM_CLOSE; the default handling destroys the window.
    PressAt(W - 20, 20);
    ReleaseAt(W - 20, 20);
    EXPECT_TRUE(Seen(WM_CLOSE));
    EXPECT_FALSE(PortWindowIsWindow(m_window));
}

TEST_F(PnFrameTest, DoubleClickOnAButtonIsAPress) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    const i32 W = 316;
    PortRect r = WindowRect();
    PortWindowSend(m_window, WM_NCLBUTTONDBLCLK, HTMINBUTTON, PortMakeLParam(r.left + W - 48, r.top + 20));
    EXPECT_EQ(PortWindowGetCapture(), m_window);
    PortWindowSend(m_window, WM_LBUTTONUP, 0, PortMakeLParam(W - 48 - 8, 20 - 40));   // client coordinates
    EXPECT_TRUE(PortWindowIsMinimized(m_window));
}

TEST_F(PnFrameTest, TheCaptionMovesAndTheBordersSize) {
    Open(PN_FRAME_RESIZABLE | PN_FRAME_MINMAX);
    PortRect r0 = WindowRect();
    // Caption: the window follows the pointer.
    PressAt(100, 20);
    MoveTo(r0.left + 130, r0.top + 45);
    MoveTo(r0.left + 150, r0.top + 60);
    Button(false);
    PortRect r = WindowRect();
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}),
              (std::vector<i32>{r0.left + 50, r0.top + 40, r0.right + 50, r0.bottom + 40}));
    PortRect client;
    PortWindowGetClientRect(m_window, &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    // Bottom-right corner: the size follows, the top-left stays.
    r0 = r;
    PressAt(r0.right - r0.left - 2, r0.bottom - r0.top - 2);
    MoveTo(r0.right - 2 + 40, r0.bottom - 2 + 30);
    Button(false);
    r = WindowRect();
    EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}),
              (std::vector<i32>{r0.left, r0.top, r0.right + 40, r0.bottom + 30}));
    PortWindowGetClientRect(m_window, &client);
    EXPECT_EQ(client.right, 340);
    EXPECT_EQ(client.bottom, 230);
    EXPECT_TRUE(Seen(WM_SIZING));
    // The left border, dragged far right: the window keeps at least its frame.
    r0 = r;
    PressAt(3, 100);
    MoveTo(r0.right + 500, r0.top + 100);
    Button(false);
    r = WindowRect();
    EXPECT_EQ(r.right, r0.right);
    EXPECT_EQ(r.right - r.left, 17);
    // The frame was repainted at the new size: its right border is there.
    i32 w;
    std::vector<u32> px = Frame(&w);
    EXPECT_EQ(w, 17);
    EXPECT_EQ(px[100 * 17 + 16], Rgb(PanelGetColor(7)));
}

TEST_F(PnFrameTest, WithoutResizeBordersTheBordersDoNotSize) {
    Open(PN_FRAME_MINMAX);
    PortRect r0 = WindowRect();
    PressAt(3, 100);
    MoveTo(r0.left - 50, r0.top + 100);
    Button(false);
    PortRect r = WindowRect();
    EXPECT_EQ(r.left, r0.left);
    EXPECT_EQ(r.right, r0.right);
}

TEST_F(PnFrameTest, DestroyingTheWindowFreesTheFrame) {
    Open(PN_FRAME_RESIZABLE);
    ASSERT_TRUE(PortWindowGetProp(m_window, u"ncData"));
    PortWindowDestroy(m_window);
    EXPECT_TRUE(Seen(WM_NCDESTROY));   // passed on to the window's own procedure
    EXPECT_EQ(PortWindowGetProp(m_window, u"ncData"), nullptr);
}

// Panels: the frame of each window kind, and the scheme button.
class PnPanelFrameTest : public PnFrameTest {
protected:
    void SetUp() override { ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS)); }
};

TEST_F(PnPanelFrameTest, WindowKindsShowTheirButtons) {
    struct Case {
        int flags;
        bool minmax, resizable;
    } cases[] = {
        {0, true, true},
        {FLAG_NO_RESIZE, true, false},
        {FLAG_TOOL_WINDOW, false, true},
    };
    for (const Case& c : cases) {
        HPanel h = PanelCreate(u"kind", 200, 100, nullptr, nullptr, c.flags, nullptr);
        Pump();
        m_window = PanelGetWindow(h);
        ASSERT_TRUE(m_window);
        const i32 W = 216;
        const u32 caption = Rgb(PanelGetColor(10));
        EXPECT_EQ(FrameAt(W - 25, 15), 0xFFFFFFu) << c.flags;                       // close
        EXPECT_EQ(FrameAt(W - 53, 24), c.minmax ? 0xFFFFFFu : caption) << c.flags;  // minimise
        // (W - 35, 20): inside the maximise frame, or on the scheme button's stem.
        EXPECT_EQ(FrameAt(W - 34, 20), c.minmax ? caption : 0xFFFFFFu) << c.flags;
        // The scheme button moves next to the close button without the boxes.
        EXPECT_EQ(FrameAt(c.minmax ? W - 62 : W - 34, 24), 0xFFFFFFu) << c.flags;
        PortRect r = WindowRect();
        EXPECT_EQ(PortWindowSend(m_window, WM_NCHITTEST, 0, PortMakeLParam(r.left + 2, r.top + 60)),
                  c.resizable ? HTLEFT : HTCLIENT)
            << c.flags;
        PanelRelease(h);
    }
}

TEST_F(PnPanelFrameTest, TheSchemeButtonRecoloursEveryPanelAndItsFrame) {
    PanelSetColorScheme(2);
    HPanel a = PanelCreate(u"a", 200, 100, nullptr, nullptr, 0, nullptr);
    HPanel b = PanelCreate(u"b", 200, 100, nullptr, nullptr, FLAG_TOOL_WINDOW, nullptr);
    PanelSetPlacement(b, 500, 300, 216, 148, 0);
    Pump();
    PortWnd wb = PanelGetWindow(b);
    auto border = [](PortWnd w) {
        u32 p = 0;
        PortWindowReadWindowPixels(w, {2, 60, 3, 61}, &p);
        return p;
    };
    EXPECT_EQ(border(wb), Rgb(g_pnColorSchemes[2][7]));
    m_window = PanelGetWindow(a);
    const i32 W = 216;
    PressAt(W - 62, 20);
    ReleaseAt(W - 62, 20);
    EXPECT_EQ(PanelGetColorScheme(), 3u);
    EXPECT_EQ(border(m_window), Rgb(g_pnColorSchemes[3][7]));
    EXPECT_EQ(border(wb), Rgb(g_pnColorSchemes[3][7]));
    // The panels repaint in the new background.
    Pump();
    u32 p = 0;
    PortWindowReadPixels(wb, {50, 50, 51, 51}, &p);
    EXPECT_EQ(p, Rgb(g_pnColorSchemes[3][8]));
    PanelRelease(a);
    PanelRelease(b);
}

TEST_F(PnPanelFrameTest, SwitchingTheSchemeRepaintsChildWindows) {
    HPanel a = PanelCreate(u"a", 200, 100, nullptr, nullptr, 0, nullptr);
    Pump();
    PortWnd w = PanelGetWindow(a);
    ASSERT_TRUE(PortWindowRegisterClass(u"PnChildWindow", PortWindowDefProc, 0));
    PortWnd first = PortWindowCreate(u"PnChildWindow", u"", WS_CHILD | WS_VISIBLE, 0, 5, 5, 20, 20, w);
    PortWnd second = PortWindowCreate(u"PnChildWindow", u"", WS_CHILD | WS_VISIBLE, 0, 40, 5, 20, 20, w);
    Pump();
    PortWindowValidateRect(first, nullptr);
    PortWindowValidateRect(second, nullptr);
    PortRect r;
    ASSERT_FALSE(PortWindowGetUpdateRect(first, &r));
    PanelSetColorScheme(4);
    EXPECT_TRUE(PortWindowGetUpdateRect(first, &r));
    EXPECT_TRUE(PortWindowGetUpdateRect(second, &r));
    EXPECT_EQ(r.right, 20);
    PanelRelease(a);
    PortWindowUnregisterClass(u"PnChildWindow");
}
