// Window styles as the window manager's hints, child windows, image cursors
// and sticky keys on a virtual X display (Xvfb started by the test).
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/X11/X11Window.h"
#include "XvfbFixture.h"

namespace {

// WParams of the WM_SYSCOMMAND messages PlainProc has seen, oldest first. The fixture does not
// empty it between tests, so a test that counts commands clears it once its window has settled.
std::vector<PortWParam> g_commands;

PortLParam PlainProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_SYSCOMMAND)
        g_commands.push_back(wParam);
    return PortWindowDefProc(window, message, wParam, lParam);
}

// Two X clients are at work here: the window layer on its own connection, and m_display, which
// reads back what the layer left on the server. The server keeps no order between two connections,
// so a test syncs the layer's side first and then looks through m_display.
class X11StyleTest : public ::testing::Test {
protected:
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        PortWindowRegisterClass(u"StyleClass", PlainProc, 0);
        m_display = XOpenDisplay(nullptr);  // a second client looks at the windows
        ASSERT_TRUE(m_display);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped or failed part way. Without a virtual display
        // there is no layer to shut down, and m_display may still be null, which is why it is
        // checked below.
        if (!XvfbEnvironment::Get().Ok())
            return;
        PortWindowShutdown();
        PortWindowUnregisterClass(u"StyleClass");
        if (m_display)
            XCloseDisplay(m_display);
    }
    Window XWindowOf(PortWnd window) {
        Display* d = nullptr;
        Window w = None;
        EXPECT_TRUE(PortX11GetWindow(window, &d, &w));
        // This syncs the layer's connection, not m_display: the window must exist on the server
        // before the second client uses its id.
        XSync(d, False);
        return w;
    }
    std::vector<long> Property(Window w, const char* name) { return XvfbProperty(m_display, w, name); }
    // The layer's requests reach the server before this client looks.
    void Sync() {
        PortInputSync(i32(TEST_WAIT_MS));
        XSync(m_display, False);
    }
    bool HasState(Window w, const char* state) { return XvfbHasState(m_display, w, state); }
    void Pump() {
        PortInputSync(i32(TEST_WAIT_MS));
        PortMsg msg;
        // Dispatching a message can make the layer send new requests, and their answers can bring
        // new messages. Three rounds of drain and sync let such a chain settle; one round could
        // stop half way.
        for (int i = 0; i < 3; ++i) {
            while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
                PortWindowDispatch(&msg);
            PortInputSync(i32(TEST_WAIT_MS));
        }
    }
    Display* m_display = nullptr;
};

// One window is taken through three styles, so the hints have to be rewritten on each change and
// old ones withdrawn, not just set at creation.
TEST_F(X11StyleTest, StylesBecomeDecorationsSizeHintsAndStates) {
    PortWnd w = PortWindowCreate(u"StyleClass", u"style", WS_OVERLAPPEDWINDOW, 0, 10, 10, 200, 100, nullptr);
    ASSERT_TRUE(w);
    const Window xw = XWindowOf(w);
    // Overlapped: title, border, menu, resize handles and both boxes; resizable.
    std::vector<long> motif = Property(xw, "_MOTIF_WM_HINTS");
    // The Motif hints are five longs: flags, functions, decorations, input mode and status. Index
    // 1 is thus what the user may do and index 2 what is drawn.
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[2], 2 | 4 | 8 | 16 | 32 | 64);
    // Resize, move, minimise, maximise and close. Bit 1 stands for "all" in both fields and turns
    // the other bits into exceptions, so it has to stay out.
    EXPECT_EQ(motif[1], 2 | 4 | 8 | 16 | 32);
    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(m_display, xw, &hints, &supplied));
    // Without a maximum size the manager is free to let the user resize the window.
    EXPECT_FALSE(hints.flags & PMaxSize);
    EXPECT_FALSE(HasState(xw, "_NET_WM_STATE_FULLSCREEN"));

    // Full screen: a borderless topmost popup covering the screen.
    ASSERT_TRUE(PortWindowSetStyle(w, WS_POPUP | WS_SYSMENU, WS_EX_TOPMOST));
    // The size comes from the layer, since the popup has to cover the screen exactly, whatever
    // size the virtual display has.
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    ASSERT_TRUE(PortWindowMove(w, 0, 0, sw, sh));
    PortWindowShow(w, SW_SHOW);
    Sync();
    XWaitViewable(m_display, xw);
    XWindowAttributes attrs = {};
    XGetWindowAttributes(m_display, xw, &attrs);
    EXPECT_EQ(attrs.width, sw);
    EXPECT_EQ(attrs.height, sh);
    motif = Property(xw, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[2], 0) << "no decorations";
    EXPECT_TRUE(HasState(xw, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(HasState(xw, "_NET_WM_STATE_FULLSCREEN"));
    ASSERT_TRUE(XGetWMNormalHints(m_display, xw, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMaxSize) << "no thick frame: a fixed size";
    EXPECT_EQ(hints.max_width, sw);

    // A fixed window with a caption: no resizing, not above, not full screen.
    ASSERT_TRUE(PortWindowSetStyle(w, WS_CAPTION | WS_SYSMENU, 0));
    ASSERT_TRUE(PortWindowMove(w, 20, 30, 120, 80));
    Sync();
    motif = Property(xw, "_MOTIF_WM_HINTS");
    // Border, title and menu. Compared with the first style the resize handles (4) and the two
    // boxes (32 and 64) are gone, as WS_CAPTION and WS_SYSMENU ask for none of them.
    EXPECT_EQ(motif[2], 2 | 8 | 16);
    EXPECT_EQ(motif[1] & 2, 0) << "no resize function";
    ASSERT_TRUE(XGetWMNormalHints(m_display, xw, &hints, &supplied));
    // A fixed size is told as a minimum equal to the maximum. The 120 by 80 given to
    // PortWindowMove arrives unchanged, with no frame taken off; one value of each limit is
    // sampled.
    EXPECT_EQ(hints.min_width, 120);
    EXPECT_EQ(hints.max_height, 80);
    EXPECT_FALSE(HasState(xw, "_NET_WM_STATE_ABOVE"));
    EXPECT_FALSE(HasState(xw, "_NET_WM_STATE_FULLSCREEN"));
    PortWindowShow(w, SW_SHOWMAXIMIZED);
    Sync();
    EXPECT_TRUE(HasState(xw, "_NET_WM_STATE_MAXIMIZED_VERT"));
    EXPECT_TRUE(HasState(xw, "_NET_WM_STATE_MAXIMIZED_HORZ"));
}

// The layer's own maximising and the manager's both show up in _NET_WM_STATE. The test makes sure
// that the layer tells them apart and reports just the second.
TEST_F(X11StyleTest, TheWindowManagerMaximisingIsTheMaximiseCommand) {
    PortWnd w = PortWindowCreate(u"StyleClass", u"max", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 10, 10, 200, 100, nullptr);
    ASSERT_TRUE(w);
    const Window xw = XWindowOf(w);
    Pump();
    g_commands.clear();
    // Our own maximising is no command.
    PortWindowShow(w, SW_SHOWMAXIMIZED);
    Pump();
    // Restoring also puts the window back to normal, so that the manager's write below is a real
    // change of state.
    PortWindowShow(w, SW_RESTORE);
    Pump();
    EXPECT_TRUE(g_commands.empty());
    // The manager (this client in its place) maximises: the window is told.
    Atom states[2] = {XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                      XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
    // Xlib takes format 32 data as an array of longs, which Atom is, even where a long has 64
    // bits. Both atoms go in one request, so the layer sees a single change.
    XChangeProperty(m_display, xw, XInternAtom(m_display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states), 2);
    // The property must be on the server before Pump syncs the layer's connection, or the layer
    // could miss the notice.
    XSync(m_display, False);
    Pump();
    // Two atoms, one for each direction, still make one command.
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0], SC_MAXIMIZE);
}

// Window and wParam of each WM_SIZE that SizeProc has seen; the wParam tells minimised from
// restored.
std::vector<std::pair<PortWnd, PortWParam>> g_sizes;

PortLParam SizeProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_SIZE)
        g_sizes.push_back({window, wParam});
    return PortWindowDefProc(window, message, wParam, lParam);
}

TEST_F(X11StyleTest, TheWindowManagerIconifyingMinimisesTheWindow) {
    PortWindowRegisterClass(u"SizeClass", SizeProc, 0);
    PortWnd w = PortWindowCreate(u"SizeClass", u"icon", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 10, 10, 200, 100, nullptr);
    ASSERT_TRUE(w);
    const Window xw = XWindowOf(w);
    Pump();
    // Creating and showing the window may have sent sizes of their own; the counts below start
    // from zero.
    g_sizes.clear();
    // The manager (this client in its place) writes the ICCCM state.
    const Atom wmState = XInternAtom(m_display, "WM_STATE", False);
    auto setState = [&](long state) {
        // WM_STATE holds the state and the icon window, here none, and its property type is the
        // WM_STATE atom itself.
        long data[2] = {state, long(None)};
        XChangeProperty(m_display, xw, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data),
                        2);
        XSync(m_display, False);
        Pump();
    };
    setState(IconicState);
    EXPECT_TRUE(PortWindowIsMinimized(w));
    ASSERT_EQ(g_sizes.size(), 1u);
    EXPECT_EQ(g_sizes[0].second, SIZE_MINIMIZED);
    // The server sends a property notice even when the same value is written again, so the layer
    // has to compare with the state it knows.
    setState(IconicState);
    EXPECT_EQ(g_sizes.size(), 1u) << "no news, no message";
    setState(NormalState);
    EXPECT_FALSE(PortWindowIsMinimized(w));
    ASSERT_EQ(g_sizes.size(), 2u);
    EXPECT_EQ(g_sizes[1].second, SIZE_RESTORED);
    PortWindowDestroy(w);
    PortWindowUnregisterClass(u"SizeClass");
}

TEST_F(X11StyleTest, AChildLivesInsideItsParentsXWindow) {
    PortWnd host = PortWindowCreate(u"StyleClass", u"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 100, 80, 300, 200,
                                    nullptr);
    PortWnd child = PortWindowCreate(u"StyleClass", u"child", WS_OVERLAPPEDWINDOW, 0, 0, 0, 50, 50, nullptr);
    ASSERT_TRUE(host && child);
    // The child starts as a top-level window and is moved under the host afterwards. From here on
    // its position counts from the host's corner, which the 15 and 25 below rely on.
    ASSERT_TRUE(PortWindowSetParent(child, host));
    ASSERT_TRUE(PortWindowMove(child, 15, 25, 60, 40));
    PortWindowShow(child, SW_SHOW);
    const Window xhost = XWindowOf(host), xchild = XWindowOf(child);
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(m_display, xchild, &root, &parent, &children, &count));
    if (children)
        XFree(children);
    EXPECT_EQ(parent, xhost);
    XWindowAttributes attrs = {};
    XGetWindowAttributes(m_display, xchild, &attrs);
    EXPECT_EQ(attrs.x, 15);
    EXPECT_EQ(attrs.y, 25);
    EXPECT_EQ(attrs.width, 60);
    // The server's own notices keep the layer's screen rectangle.
    Pump();
    PortRect r = {};
    PortWindowGetWindowRect(child, &r);
    // The host's corner plus the child's offset: 100 + 15 = 115 and 80 + 25 = 105. The server
    // reports a child's position relative to its parent, so taking its notice as a screen position
    // would give 15 and 25.
    EXPECT_EQ(r.left, 115);
    EXPECT_EQ(r.top, 105);
    PortWindowDestroy(host);
    EXPECT_FALSE(PortWindowIsWindow(child));
}

TEST_F(X11StyleTest, TheClassCursorIsTheImageTheServerShows) {
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(m_display, &fixesEvent, &fixesError))
        GTEST_SKIP() << "no XFixes to read the cursor back";
    PortWnd w = PortWindowCreate(u"StyleClass", u"cursor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 200, 200, 100, 100,
                                 nullptr);
    ASSERT_TRUE(w);
    // Three areas to tell apart: columns 0 to 3 have zero alpha but a white colour, the rest is
    // one opaque colour in rows 0 to 15 and another below.
    std::vector<u32> texels(32 * 32);
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 32; ++x)
            texels[y * 32 + x] = x < 4 ? 0x00ffffffu : (y < 16 ? 0xff20c040u : 0xff0000ffu);
    PortCursor cursor = PortCursorCreate(32, 32, texels.data(), 5, 6);
    ASSERT_TRUE(cursor);
    ASSERT_TRUE(PortWindowSetClassCursor(w, cursor));
    const Window xw = XWindowOf(w);
    XWaitViewable(m_display, xw);
    // The pointer goes inside the window, which spans 200 to 300 both ways, and the window must be
    // viewable by then for the move to reach it.
    PortInputSendMouseMove(250, 250);
    Pump();
    EXPECT_EQ(PortCursorGetCurrent(), cursor);
    // The server shows the new cursor when it has handled the pointer's move:
    // wait for it (a slow run can still see the old one at first).
    XFixesCursorImage* image = nullptr;
    // Each try frees the image of the one before. The last one is kept for the checks below, even
    // after a timeout, so a wrong cursor fails there with its actual values.
    TestWaitUntil([&] {
        if (image)
            XFree(image);
        image = XFixesGetCursorImage(m_display);
        if (image && image->width == 32 && image->height == 32 && image->xhot == 5)
            return true;
        Pump();
        return false;
    });
    ASSERT_TRUE(image) << "the class cursor never showed";
    ASSERT_EQ(image->width, 32);
    ASSERT_EQ(image->height, 32);
    EXPECT_EQ(image->xhot, 5);
    EXPECT_EQ(image->yhot, 6);
    // XFixes gives colours multiplied by their alpha, so the white of a transparent pixel does not
    // survive and just the alpha is compared. Opaque pixels come back unchanged: index 10 is in
    // the upper area, 20 * 32 + 10 is row 20 in the lower one.
    EXPECT_EQ(u32(image->pixels[0]) >> 24, 0u) << "transparent";
    EXPECT_EQ(u32(image->pixels[10]), 0xff20c040u);
    EXPECT_EQ(u32(image->pixels[20 * 32 + 10]), 0xff0000ffu);
    XFree(image);
    // Away from the class cursor: the display's arrow again.
    PortCursorSet(nullptr);
    Sync();
    image = XFixesGetCursorImage(m_display);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->width == 32 && image->xhot == 5 && image->yhot == 6);
    XFree(image);
    EXPECT_TRUE(PortCursorDestroy(cursor));
}

TEST_F(X11StyleTest, StickyKeysAreTheKeyboardExtensionsControls) {
    // These controls belong to the whole server, so the state found is put back at the end for the
    // tests that follow.
    PortStickyKeys saved = {sizeof saved, 0};
    ASSERT_TRUE(PortStickyKeysGet(&saved));
    // Asks the server through the second client, so a layer that merely remembered its flags would
    // not pass.
    auto serverFlags = [&] {
        XkbDescPtr desc = XkbAllocKeyboard();
        XkbGetControls(m_display, XkbControlsEnabledMask, desc);
        const unsigned enabled = desc->ctrls->enabled_ctrls;
        XkbFreeKeyboard(desc, 0, True);
        return enabled;
    };
    // On, off, then both: the empty set in the middle shows that bits are cleared as well as set.
    for (u32 flags : {SKF_HOTKEYACTIVE, 0u, SKF_HOTKEYACTIVE | SKF_STICKYKEYSON}) {
        PortStickyKeys keys = {sizeof keys, flags};
        ASSERT_TRUE(PortStickyKeysSet(&keys));
        const unsigned enabled = serverFlags();
        EXPECT_EQ((enabled & XkbAccessXKeysMask) != 0, (flags & SKF_HOTKEYACTIVE) != 0) << flags;
        EXPECT_EQ((enabled & XkbStickyKeysMask) != 0, (flags & SKF_STICKYKEYSON) != 0) << flags;
        PortStickyKeys back = {sizeof back, 0};
        ASSERT_TRUE(PortStickyKeysGet(&back));
        // SKF_AVAILABLE is added by the getter; it was not among the flags set.
        EXPECT_EQ(back.flags, flags | SKF_AVAILABLE);
    }
    ASSERT_TRUE(PortStickyKeysSet(&saved));
}

}  // namespace
