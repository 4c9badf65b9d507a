// Styles, child windows, image cursors with the hit test before mouse
// messages, sticky keys and the process priority on the in-memory backend.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "WindowTestSupport.h"

namespace {

// Setting the styles replaces both words except for the bits the layer owns. WS_VISIBLE stays
// although neither call passes it, and WS_MINIMIZE is dropped although the second one does.
TEST_F(HeadlessWindowTest, StylesChangeButKeepTheLayersOwnBits) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 0, 10, 10, nullptr);
    ASSERT_TRUE(w);
    EXPECT_TRUE(PortWindowSetStyle(w, WS_POPUP | WS_SYSMENU, WS_EX_TOPMOST));
    EXPECT_EQ(PortWindowGetStyle(w), WS_POPUP | WS_SYSMENU | WS_VISIBLE);
    EXPECT_EQ(PortWindowGetExStyle(w), WS_EX_TOPMOST);
    EXPECT_TRUE(PortWindowSetStyle(w, WS_OVERLAPPEDWINDOW | WS_MINIMIZE, 0));
    EXPECT_EQ(PortWindowGetStyle(w), WS_OVERLAPPEDWINDOW | WS_VISIBLE) << "minimised is the layer's state, not a style";
    PortWindowDestroy(w);
    EXPECT_FALSE(PortWindowSetStyle(w, 0, 0));
}

// All three windows are created at top level and become a chain through PortWindowSetParent, which
// also gives the child WS_CHILD. The later coordinate checks add up the offsets along this chain.
TEST_F(HeadlessWindowTest, ChildWindowsSitInTheirParentMoveWithItAndTakeThePointer) {
    PortWnd parent = PortWindowCreate(u"TestClass", u"p", WS_VISIBLE, 0, 100, 100, 300, 200, nullptr);
    PortWnd child = PortWindowCreate(u"TestClass", u"c", 0, 0, 0, 0, 10, 10, nullptr);
    PortWnd grandchild = PortWindowCreate(u"TestClass", u"g", 0, 0, 0, 0, 10, 10, nullptr);
    ASSERT_TRUE(parent && child && grandchild);
    ASSERT_TRUE(PortWindowSetParent(child, parent));
    ASSERT_TRUE(PortWindowSetParent(grandchild, child));
    // The grandchild already hangs below parent, so this would close a loop; a window as its own
    // parent is the shortest such loop.
    EXPECT_FALSE(PortWindowSetParent(parent, grandchild)) << "no cycles";
    EXPECT_FALSE(PortWindowSetParent(child, child));
    EXPECT_EQ(PortWindowGetParent(child), parent);
    EXPECT_TRUE(PortWindowGetStyle(child) & WS_CHILD);

    // Positions of a child are relative to the parent's client area.
    RecordedMessages().clear();
    // The child's screen corner is the parent's 100, 100 plus 10, 20, and its right edge is 110 +
    // 50 = 160. WM_MOVE still carries the relative 10, 20.
    ASSERT_TRUE(PortWindowMove(child, 10, 20, 50, 40));
    ASSERT_TRUE(PortWindowMove(grandchild, 5, 5, 10, 10));
    PortRect r = {};
    PortWindowGetWindowRect(child, &r);
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(r.top, 120);
    EXPECT_EQ(r.right, 160);
    ASSERT_EQ(Of(child, WM_MOVE).size(), 1u);
    EXPECT_EQ(Of(child, WM_MOVE)[0].lParam, PortMakeLParam(10, 20));

    // Moving the parent carries the children, which hear nothing.
    RecordedMessages().clear();
    // The grandchild follows through both levels: 200 + 10 + 5 = 215 and 150 + 20 + 5 = 175.
    PortWindowMove(parent, 200, 150, 300, 200);
    PortWindowGetWindowRect(grandchild, &r);
    EXPECT_EQ(r.left, 215);
    EXPECT_EQ(r.top, 175);
    EXPECT_TRUE(Of(child, WM_MOVE).empty());
    PortPoint p = {0, 0};
    PortWindowClientToScreen(child, &p);
    EXPECT_EQ(p.x, 210);

    // The pointer goes to the deepest visible child under it.
    PortWindowShow(child, SW_SHOW);
    EXPECT_EQ(PortWindowGetActive(), parent) << "showing a child activates its top-level window";
    // The child now covers 210..260 by 170..210 and the grandchild starts at 215, 175. So 212, 172
    // hits the child alone, 216, 176 hits both and goes to the deeper one, and 400, 300 is left to
    // the parent.
    EXPECT_EQ(PortWindowFromPoint({212, 172}), child);
    PortWindowShow(grandchild, SW_SHOW);
    EXPECT_EQ(PortWindowFromPoint({216, 176}), grandchild);
    EXPECT_EQ(PortWindowFromPoint({400, 300}), parent);

    // Children go before their parent.
    RecordedMessages().clear();
    PortWindowDestroy(parent);
    // Only the parent is destroyed explicitly; the order of the WM_DESTROY messages shows that the
    // rest went with it, deepest first.
    std::vector<PortWnd> order;
    for (const RecordedMsg& m : RecordedMessages())
        if (m.message == WM_DESTROY)
            order.push_back(m.window);
    EXPECT_EQ(order, (std::vector<PortWnd>{grandchild, child, parent}));
}

TEST_F(HeadlessWindowTest, MouseMessagesAskTheHitTestAndShowTheClassCursor) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 50, 50, 100, 100, nullptr);
    std::vector<u32> texels(4 * 4, 0xff102030);
    texels[0] = 0;
    PortCursor cursor = PortCursorCreate(4, 4, texels.data(), 1, 2);
    ASSERT_TRUE(cursor);
    // Each pair is a size and a hot spot x: zero width, too large, a hot spot just past the last
    // column 3, and a negative one. The texels hold only 16 entries, so the 257 case has to be
    // refused before the pixels are read.
    for (auto bad : {std::pair<u32, i32>{0, 0}, {257, 0}, {4, 4}, {4, -1}})
        EXPECT_FALSE(PortCursorCreate(bad.first, bad.first ? bad.first : 1, texels.data(), bad.second, 0))
            << bad.first << " " << bad.second;
    ASSERT_TRUE(PortWindowSetClassCursor(w, cursor));
    EXPECT_EQ(PortWindowGetClassCursor(w), cursor);
    // Setting the class cursor does not show it yet; that happens when WM_SETCURSOR reaches the
    // default handling.
    EXPECT_EQ(PortCursorGetCurrent(), nullptr);

    // Empties the queue left from creating the window, so that the first recorded message below
    // comes from the mouse move.
    Drain();
    RecordedMessages().clear();
    PortInputSendMouseMove(60, 70);
    Drain();
    ASSERT_GE(RecordedMessages().size(), 3u);
    EXPECT_EQ(RecordedMessages()[0].message, WM_NCHITTEST);
    EXPECT_EQ(RecordedMessages()[0].lParam, PortMakeLParam(60, 70)) << "the screen point";
    EXPECT_EQ(RecordedMessages()[1].message, WM_SETCURSOR);
    EXPECT_EQ(RecordedMessages()[1].lParam, PortMakeLParam(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(RecordedMessages()[2].message, WM_MOUSEMOVE);
    EXPECT_EQ(PortCursorGetCurrent(), cursor) << "the default handling shows the class cursor";

    // While the mouse is captured nobody asks.
    PortWindowSetCapture(w);
    RecordedMessages().clear();
    PortInputSendMouseMove(61, 70);
    Drain();
    EXPECT_TRUE(Of(w, WM_SETCURSOR).empty());
    PortWindowReleaseCapture();

    EXPECT_TRUE(PortCursorDestroy(cursor));
    EXPECT_FALSE(PortCursorDestroy(cursor));
    EXPECT_EQ(PortCursorGetCurrent(), nullptr) << "a destroyed cursor is no longer shown";
    EXPECT_EQ(PortWindowGetClassCursor(w), nullptr);
    EXPECT_EQ(PortCursorSet(cursor), nullptr) << "a stale cursor is refused";
    EXPECT_EQ(PortCursorGetCurrent(), nullptr);
}

// Four threads create, show and destroy cursors while a fifth keeps moving the pointer over the
// window that uses some of them as its class cursor. Whatever the interleaving, no destroyed
// cursor may remain current or in the class.
TEST_F(HeadlessWindowTest, CursorsMadeShownAndDestroyedOnManyThreadsWhileThePointerMoves) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    ASSERT_TRUE(w);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<u32> texels(8 * 8, 0xff000000u | u32(t));
            for (int i = 0; i < 300; ++i) {
                PortCursor c = PortCursorCreate(8, 8, texels.data(), 0, 0);
                ASSERT_TRUE(c);
                PortCursorSet(c);
                // Every third cursor also becomes the class cursor and is destroyed right after,
                // so a mouse move can meet it at any stage of that.
                if (i % 3 == 0)
                    PortWindowSetClassCursor(w, c);
                PortCursorDestroy(c);
            }
        });
    }
    std::thread mover([&] {
        // x runs over 10..59, which stays inside the 100 x 100 window.
        for (int i = 0; !stop; ++i)
            PortInputSendMouseMove(10 + i % 50, 10);
    });
    for (auto& t : threads)
        t.join();
    // Set only after the cursor threads have ended, so the pointer moves during all of their work.
    // The mover must be joined before the drain, or it could queue further moves behind it.
    stop = true;
    mover.join();
    Drain();
    EXPECT_EQ(PortCursorGetCurrent(), nullptr) << "every cursor was destroyed";
    EXPECT_EQ(PortWindowGetClassCursor(w), nullptr);
}

TEST_F(HeadlessWindowTest, StickyKeysRecordRoundTrips) {
    // The first member must hold the size of the record; the size of 3 at the end makes both get
    // and set fail.
    PortStickyKeys keys = {sizeof keys, 0};
    ASSERT_TRUE(PortStickyKeysGet(&keys));
    EXPECT_TRUE(keys.flags & SKF_AVAILABLE);
    const u32 saved = keys.flags;
    keys.flags &= ~SKF_HOTKEYACTIVE;
    ASSERT_TRUE(PortStickyKeysSet(&keys));
    PortStickyKeys now = {sizeof now, 0};
    ASSERT_TRUE(PortStickyKeysGet(&now));
    EXPECT_FALSE(now.flags & SKF_HOTKEYACTIVE);
    // Puts the saved flags back so that the changed setting does not outlast the test.
    keys.flags = saved;
    ASSERT_TRUE(PortStickyKeysSet(&keys));
    PortStickyKeys wrong = {3, 0};
    EXPECT_FALSE(PortStickyKeysGet(&wrong));
    EXPECT_FALSE(PortStickyKeysSet(&wrong));
}

// Going idle raises the nice value, and coming back means lowering it, which the system may
// forbid. The idle class is therefore accepted only if the return is possible, and otherwise
// nothing changes.
TEST(PortProcess, IdleOnlyWhenThePriorityCanComeBack) {
    errno = 0;
    const int start = getpriority(PRIO_PROCESS, 0);
    rlimit limit = {};
    getrlimit(RLIMIT_NICE, &limit);
    // An unprivileged process can lower its nice value to 20 minus the limit: a limit of 20 allows
    // 0, enough for a start of 0, while a limit of 0 gives 20 and is not. Infinity is tested apart
    // because as a long it would turn negative and spoil the subtraction.
    const bool mayReturn = geteuid() == 0 || limit.rlim_cur == RLIM_INFINITY || 20 - long(limit.rlim_cur) <= start;
    EXPECT_FALSE(PortProcessSetPriorityClass(0x80)) << "only normal and idle";
    EXPECT_EQ(PortProcessSetPriorityClass(PORT_PRIORITY_IDLE), mayReturn);
    if (mayReturn) {
        EXPECT_EQ(PortProcessGetPriorityClass(), PORT_PRIORITY_IDLE);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
    } else {
        EXPECT_EQ(PortProcessGetPriorityClass(), PORT_PRIORITY_NORMAL);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), start) << "an honest no-op";
    }
    // Normal means the nice value the process started with, not a fixed 0. It succeeds in both
    // cases, and after the idle branch it also restores the priority for the tests that follow.
    EXPECT_TRUE(PortProcessSetPriorityClass(PORT_PRIORITY_NORMAL));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), start);
}

}  // namespace
