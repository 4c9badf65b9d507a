// Windows with a frame of their own on the in-memory backend: the size
// calculation, frame messages for the mouse, moving and sizing by the default
// handling, maximising, frame pixels, children and properties at destruction.
#include "Port/Window/Backend.h"
#include "WindowTestSupport.h"

#include <algorithm>

namespace {

// A frame 4 left, 20 top, 6 right, 10 bottom; the top 20 rows are the
// caption, the left and bottom borders size the window, the right does not.
// Windows keep at least 150 pixels of width while sized.
PortLParam FramedProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    // Recorded before it is handled, so a message answered below is still seen by the tests. For
    // WM_NCCALCSIZE and WM_SIZING the kept lParam is the address of the caller's rectangle: count
    // these messages or read their wParam, but don't follow the pointer later.
    RecordedMessages().push_back({window, message, wParam, lParam});
    switch (message) {
        case WM_NCCALCSIZE: {
            // The rectangle comes in as the outer window and is shrunk in place to the client:
            // {96, 80, 306, 210} becomes {100, 100, 300, 200}.
            PortRect* r = reinterpret_cast<PortRect*>(static_cast<intptr_t>(lParam));
            *r = {r->left + 4, r->top + 20, r->right - 6, r->bottom - 10};
            return 0;
        }
        case WM_NCHITTEST: {
            PortRect w;
            PortWindowGetWindowRect(window, &w);
            // The message carries screen coordinates; the tests below need them relative to the
            // outer corner. The pointer at (150, 90) over a window at (96, 80) gives (54, 10),
            // which is caption.
            const i32 x = PortLParamX(lParam) - w.left, y = PortLParamY(lParam) - w.top;
            if (x < 0 || y < 0 || x >= w.right - w.left || y >= w.bottom - w.top)
                return HTNOWHERE;
            // The order settles the corners: the caption wins over the left border at the top, and
            // the left border wins over the bottom one, so (1, 125) in a window 130 high is
            // HTLEFT.
            if (y < 20)
                return HTCAPTION;
            if (x < 4)
                return HTLEFT;
            if (y >= w.bottom - w.top - 10)
                return HTBOTTOM;
            // The 6 columns of the right border end up here too, so they answer as client and
            // start no sizing.
            return HTCLIENT;
        }
        case WM_SIZING: {
            PortRect* r = reinterpret_cast<PortRect*>(static_cast<intptr_t>(lParam));
            if (r->right - r->left < 150) {
                // wParam names the dragged edge. That edge gives way and the opposite one stays
                // put, or the window would slide along while being narrowed.
                if (wParam == WMSZ_LEFT)
                    r->left = r->right - 150;
                else
                    r->right = r->left + 150;
            }
            return 1;
        }
        // The caption and border presses reach the default procedure here, and it does the moving
        // and sizing that the tests check.
        default: return PortWindowDefProc(window, message, wParam, lParam);
    }
}

// A vector can be compared with == and is printed edge by edge when an expectation fails.
std::vector<i32> V(const PortRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// Gives each test a framed window with the outer rectangle {96, 80, 306, 210} and the client {100,
// 100, 300, 200}. The pointer positions in the tests are worked out from these numbers, so a
// change to the frame or to the creation size shifts them all.
class WindowFrameTest : public HeadlessWindowTest {
protected:
    void SetUp() override {
        HeadlessWindowTest::SetUp();
        PortWindowRegisterClass(u"Framed", FramedProc, 0);
        m_w = PortWindowCreate(u"Framed", u"f", WS_VISIBLE, 0, 100, 100, 200, 100, nullptr);
        ASSERT_TRUE(m_w);
        // A new window has no frame until this call; without it the outer and client rectangles
        // would be the same.
        ASSERT_TRUE(PortWindowFrameChanged(m_w));
        Drain();
        // Drops the messages of creation and framing, so that the tests count only what they cause
        // themselves.
        RecordedMessages().clear();
    }
    void TearDown() override {
        HeadlessWindowTest::TearDown();
        // A name that is still registered is refused a second time, so the class must go before
        // the next test's SetUp registers it.
        PortWindowUnregisterClass(u"Framed");
    }
    PortRect Outer() {
        PortRect r = {};
        PortWindowGetWindowRect(m_w, &r);
        return r;
    }
    // Takes screen coordinates. Draining after each step lets the window react before the next
    // one, so a test can check the state in the middle of a drag.
    static void Mouse(i32 x, i32 y) {
        PortInputSendMouseMove(x, y);
        Drain();
    }
    static void Button(bool down) {
        PortInputSendButton(0, down);
        Drain();
    }
    PortWnd m_w = nullptr;
};

}  // namespace

TEST_F(HeadlessWindowTest, AFrameGrowsTheWindowAroundItsClient) {
    PortWindowRegisterClass(u"Framed", FramedProc, 0);
    PortWnd w = PortWindowCreate(u"Framed", u"f", WS_VISIBLE, 0, 100, 100, 200, 100, nullptr);
    PortRect r;
    PortWindowGetWindowRect(w, &r);
    EXPECT_EQ(V(r), (std::vector<i32>{100, 100, 300, 200}));   // no frame until asked
    RecordedMessages().clear();
    ASSERT_TRUE(PortWindowFrameChanged(w));
    ASSERT_EQ(Of(w, WM_NCCALCSIZE).size(), 1u);
    EXPECT_EQ(Of(w, WM_NCPAINT).size(), 1u);
    PortWindowGetWindowRect(w, &r);
    // The client stays where it was and each edge moves outward: 100 - 4, 100 - 20, 300 + 6, 200 +
    // 10.
    EXPECT_EQ(V(r), (std::vector<i32>{96, 80, 306, 210}));
    PortWindowGetClientRect(w, &r);
    EXPECT_EQ(V(r), (std::vector<i32>{0, 0, 200, 100}));
    PortPoint p = {0, 0};
    PortWindowClientToScreen(w, &p);
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 100);
    PortWindowGetFrame(w, &r);
    // Here the rectangle holds four border widths, not a position.
    EXPECT_EQ(V(r), (std::vector<i32>{4, 20, 6, 10}));
    // The frame is part of the window for the pointer.
    EXPECT_EQ(PortWindowFromPoint({97, 85}), w);
    EXPECT_EQ(PortWindowFromPoint({95, 85}), nullptr);

    // The default procedure keeps a window frameless and sends no frame paint.
    PortWnd plain = PortWindowCreate(u"TestClass", u"p", WS_VISIBLE, 0, 10, 10, 50, 50, nullptr);
    RecordedMessages().clear();
    ASSERT_TRUE(PortWindowFrameChanged(plain));
    EXPECT_TRUE(Of(plain, WM_NCPAINT).empty());
    PortWindowGetWindowRect(plain, &r);
    EXPECT_EQ(V(r), (std::vector<i32>{10, 10, 60, 60}));
    EXPECT_FALSE(PortWindowFrameChanged(nullptr));
    PortWindowUnregisterClass(u"Framed");
}

TEST_F(WindowFrameTest, TheMouseOverTheFrameSpeaksInFrameMessages) {
    Mouse(150, 90);   // caption
    Button(true);
    auto down = Of(m_w, WM_NCLBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].wParam, PortWParam(HTCAPTION));
    EXPECT_EQ(PortLParamX(down[0].lParam), 150);   // screen coordinates
    EXPECT_EQ(PortLParamY(down[0].lParam), 90);
    EXPECT_FALSE(Of(m_w, WM_NCMOUSEMOVE).empty());
    EXPECT_TRUE(Of(m_w, WM_LBUTTONDOWN).empty());
    // Ends the drag that the caption press began, so the next move is an ordinary one over the
    // client.
    Button(false);
    RecordedMessages().clear();
    Mouse(110, 120);   // client
    Button(true);
    auto client = Of(m_w, WM_LBUTTONDOWN);
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(PortLParamX(client[0].lParam), 10);
    EXPECT_EQ(PortLParamY(client[0].lParam), 20);
    Button(false);
}

TEST_F(WindowFrameTest, TheDefaultHandlingMovesAndSizes) {
    // Caption: the window follows the pointer; the client keeps its size.
    Mouse(150, 90);
    Button(true);
    EXPECT_EQ(PortWindowGetCapture(), m_w);
    Mouse(170, 95);
    Mouse(180, 130);
    Button(false);
    // The pointer went from (150, 90) to (180, 130), so every edge moves by (30, 40).
    EXPECT_EQ(V(Outer()), (std::vector<i32>{126, 120, 336, 250}));
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    EXPECT_TRUE(Of(m_w, WM_SIZE).empty());
    EXPECT_FALSE(Of(m_w, WM_MOVE).empty());
    // Bottom border: taller, WM_SIZING asked with the edge; a frame paint follows.
    RecordedMessages().clear();
    // 245 - 120 = 125, within the bottom 10 rows of the 130 high window.
    Mouse(200, 245);
    Button(true);
    Mouse(200, 285);
    Button(false);
    EXPECT_EQ(V(Outer()), (std::vector<i32>{126, 120, 336, 290}));
    auto sizing = Of(m_w, WM_SIZING);
    ASSERT_FALSE(sizing.empty());
    EXPECT_EQ(sizing[0].wParam, PortWParam(WMSZ_BOTTOM));
    EXPECT_FALSE(Of(m_w, WM_NCPAINT).empty());
    PortRect client;
    PortWindowGetClientRect(m_w, &client);
    // The outer height is now 170, less 20 above and 10 below.
    EXPECT_EQ(client.bottom, 140);
    // Left border: the procedure keeps 150 pixels of width.
    Mouse(127, 200);
    Button(true);
    Mouse(300, 200);
    Button(false);
    // The pull of 173 would put the left edge at 299, only 37 wide, so WM_SIZING sets it to 336 -
    // 150 = 186.
    EXPECT_EQ(V(Outer()), (std::vector<i32>{186, 120, 336, 290}));
    // The window's own handling of the press (no default): nothing moves.
    PortWindowSetProc(m_w, [](PortWnd w, u32 m, PortWParam wp, PortLParam lp) -> PortLParam {
        // A swallowed press never reaches FramedProc, so it is not recorded either.
        return m == WM_NCLBUTTONDOWN ? 0 : FramedProc(w, m, wp, lp);
    });
    Mouse(250, 125);
    Button(true);
    Mouse(260, 160);
    Button(false);
    EXPECT_EQ(V(Outer()), (std::vector<i32>{186, 120, 336, 290}));
}

TEST_F(WindowFrameTest, BordersShowTheSizingArrows) {
    struct Case {
        i32 x, y;
        u32 cursor;   // 0: the display's arrow
    } cases[] = {{97, 150, IDC_SIZEWE}, {150, 205, IDC_SIZENS}, {150, 90, 0}};
    for (const Case& c : cases) {
        // Starts each case from a different cursor, so one left over from the case before cannot
        // pass.
        PortCursorSet(PortCursorLoadStandard(IDC_HAND));
        Mouse(c.x, c.y);
        EXPECT_EQ(PortCursorStandardName(PortCursorGetCurrent()), c.cursor) << c.x << "," << c.y;
    }
}

TEST_F(WindowFrameTest, MaximisingCoversTheScreenAndRestoringGoesBack) {
    const PortRect before = Outer();
    PortWindowShow(m_w, SW_SHOWMAXIMIZED);
    // A maximised window is not moved by its caption.
    Mouse(300, 5);
    Button(true);
    Mouse(350, 60);
    Button(false);
    EXPECT_EQ(Outer().left, 0);
    EXPECT_EQ(Outer().top, 0);
    i32 sw, sh;
    PortWindowGetScreenSize(&sw, &sh);
    EXPECT_EQ(V(Outer()), (std::vector<i32>{0, 0, sw, sh}));
    PortRect client;
    PortWindowGetClientRect(m_w, &client);
    // The frame stays while maximised: 4 + 6 columns and 20 + 10 rows are taken from the screen
    // size.
    EXPECT_EQ(client.right, sw - 10);
    EXPECT_EQ(client.bottom, sh - 30);
    PortWindowShow(m_w, SW_RESTORE);
    EXPECT_EQ(V(Outer()), V(before));
    EXPECT_FALSE(PortWindowIsMaximized(m_w));
}

TEST_F(WindowFrameTest, FramePixelsAndClientPixelsKeepToTheirParts) {
    // 210 x 130 window; client at (4, 20) .. (204, 120).
    std::vector<u32> red(210 * 130, 0xFF0000), green(300 * 300, 0x00FF00);
    ASSERT_TRUE(PortWindowPresentFramePixels(m_w, 0, 0, 210, 130, red.data(), 210));
    ASSERT_TRUE(PortWindowPresentPixels(m_w, -5, -5, 300, 300, green.data(), 300));   // clipped to the client
    std::vector<u32> all(210 * 130);
    // Reads in window coordinates, frame included, while PortWindowReadPixels counts from the
    // client corner.
    ASSERT_TRUE(PortWindowReadWindowPixels(m_w, {0, 0, 210, 130}, all.data()));
    for (i32 y = 0; y < 130; ++y)
        for (i32 x = 0; x < 210; ++x) {
            const bool inClient = x >= 4 && x < 204 && y >= 20 && y < 120;
            ASSERT_EQ(all[size_t(y) * 210 + size_t(x)], inClient ? 0x00FF00u : 0xFF0000u) << x << "," << y;
        }
    // The frame write leaves the client alone.
    std::vector<u32> blue(210 * 130, 0x0000FF);
    PortWindowPresentFramePixels(m_w, 0, 0, 210, 130, blue.data(), 210);
    u32 p = 0;
    ASSERT_TRUE(PortWindowReadPixels(m_w, {0, 0, 1, 1}, &p));
    EXPECT_EQ(p, 0x00FF00u);
    ASSERT_TRUE(PortWindowReadWindowPixels(m_w, {0, 0, 1, 1}, &p));
    EXPECT_EQ(p, 0x0000FFu);
    // One column too many is refused, not clipped; the same holds for the client read below.
    EXPECT_FALSE(PortWindowReadWindowPixels(m_w, {0, 0, 211, 1}, &p));
    EXPECT_FALSE(PortWindowReadPixels(m_w, {0, 0, 201, 1}, &p));
    // An exposed part of the frame is shown again; of the client, invalidated
    // in client coordinates.
    PortWindowValidateRect(m_w, nullptr);
    PortReportExpose(m_w, {0, 0, 14, 30});
    PortRect u;
    ASSERT_TRUE(PortWindowGetUpdateRect(m_w, &u));
    // The exposed part reaches 14 - 4 = 10 columns and 30 - 20 = 10 rows into the client.
    EXPECT_EQ(V(u), (std::vector<i32>{0, 0, 10, 10}));
}

TEST_F(WindowFrameTest, ChildrenInOrderAndPropertiesUntilTheEnd) {
    PortWnd a = PortWindowCreate(u"TestClass", u"a", WS_CHILD | WS_VISIBLE, 0, 0, 0, 10, 10, m_w);
    PortWnd b = PortWindowCreate(u"TestClass", u"b", WS_CHILD | WS_VISIBLE, 0, 20, 0, 10, 10, m_w);
    PortWnd grandChild = PortWindowCreate(u"TestClass", u"c", WS_CHILD, 0, 0, 0, 5, 5, a);
    EXPECT_EQ(PortWindowFindChild(m_w, nullptr), a);
    // The search goes on from the given child among direct children only, so a's own child is not
    // met here.
    EXPECT_EQ(PortWindowFindChild(m_w, a), b);
    EXPECT_EQ(PortWindowFindChild(m_w, b), nullptr);
    EXPECT_EQ(PortWindowFindChild(a, nullptr), grandChild);
    EXPECT_EQ(PortWindowFindChild(nullptr, nullptr), nullptr);
    // A child sits in the parent's client area, inside the frame.
    PortRect r;
    PortWindowGetWindowRect(b, &r);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 100);

    // Static, because a lambda passed as a plain function pointer cannot capture. There are just
    // two slots, one for each destroy message.
    static void* s_seen[2];
    static int s_count;
    s_count = 0;
    PortWindowSetProp(m_w, u"data", &s_count);
    PortWindowSetProc(m_w, [](PortWnd w, u32 m, PortWParam wp, PortLParam lp) -> PortLParam {
        if (m == WM_DESTROY || m == WM_NCDESTROY)
            s_seen[s_count++] = PortWindowGetProp(w, u"data");
        // Removed only after the read above, which shows that the property outlives WM_DESTROY and
        // is still there at WM_NCDESTROY.
        if (m == WM_NCDESTROY)
            PortWindowRemoveProp(w, u"data");
        return FramedProc(w, m, wp, lp);
    });
    PortWindowDestroy(m_w);
    ASSERT_EQ(s_count, 2);
    EXPECT_EQ(s_seen[0], &s_count);
    EXPECT_EQ(s_seen[1], &s_count);
    EXPECT_EQ(PortWindowGetProp(m_w, u"data"), nullptr);
}
