#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Backend.h"
#include "Port/Window/Keys.h"
#include "Support/TestSupport.h"
#include "WindowTestSupport.h"

namespace {

std::vector<u32> MessagesOf(PortWnd window) {
    std::vector<u32> out;
    for (const RecordedMsg& m : RecordedMessages())
        if (m.window == window)
            out.push_back(m.message);
    return out;
}

TEST_F(HeadlessWindowTest, LifeCycleMessagesAndStaleHandles) {
    EXPECT_STREQ(PortWindowBackendName(), "headless");
    PortWnd w = PortWindowCreate(u"TestClass", u"t\u00eftle", WS_VISIBLE, 0, 10, 20, 300, 200, nullptr);
    ASSERT_TRUE(w);
    // Created, sized, moved, then shown: the application and the window
    // become active and the window takes the focus.
    std::vector<u32> expected = {WM_CREATE, WM_SIZE, WM_MOVE, WM_ACTIVATEAPP, WM_ACTIVATE, WM_SETFOCUS};
    EXPECT_EQ(MessagesOf(w), expected);
    EXPECT_EQ(Of(w, WM_SIZE)[0].lParam, PortMakeLParam(300, 200));
    EXPECT_EQ(PortWindowGetFocus(), w);
    EXPECT_EQ(PortWindowGetActive(), w);
    wchar title[16];
    ASSERT_TRUE(PortWindowGetTitle(w, title, 16));
    EXPECT_EQ(std::u16string(title), u"t\u00eftle");

    PortWnd owned = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, w);
    ASSERT_TRUE(owned);
    RecordedMessages().clear();
    EXPECT_TRUE(PortWindowDestroy(w));
    // Owned windows go first; then the window itself.
    std::vector<u32> order;
    for (const RecordedMsg& m : RecordedMessages())
        if (m.message == WM_DESTROY)
            order.push_back(m.window == owned ? 1 : 2);
    EXPECT_EQ(order, (std::vector<u32>{1, 2}));
    EXPECT_FALSE(PortWindowIsWindow(w));
    EXPECT_FALSE(PortWindowIsWindow(owned));
    EXPECT_FALSE(PortWindowDestroy(w));
    EXPECT_FALSE(PortWindowPost(w, WM_USER, 0, 0));
    EXPECT_EQ(PortWindowGetFocus(), nullptr);
    // A new window never gets the old handle.
    PortWnd again = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, nullptr);
    EXPECT_NE(again, w);
    EXPECT_NE(again, owned);
    EXPECT_FALSE(PortWindowCreate(u"NoSuchClass", u"", 0, 0, 0, 0, 1, 1, nullptr));
    EXPECT_FALSE(PortWindowRegisterClass(u"TestClass", RecordingProc, 0));
}

TEST_F(HeadlessWindowTest, QueueOrderFiltersQuitAndStaleMessages) {
    PortWnd a = PortWindowCreate(u"TestClass", u"a", 0, 0, 0, 0, 10, 10, nullptr);
    PortWnd b = PortWindowCreate(u"TestClass", u"b", 0, 0, 0, 0, 10, 10, nullptr);
    PortWindowPostQuit(7);
    PortWindowPost(a, WM_USER + 1, 1, -1);
    PortWindowPost(b, WM_USER + 2, 2, 0);
    PortWindowPost(a, WM_USER + 3, 3, 0);
    PortMsg msg;
    // Window filter and range filter; NOREMOVE leaves the message.
    ASSERT_TRUE(PortWindowPeek(&msg, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2);
    ASSERT_TRUE(PortWindowPeek(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    // Destroying b drops its message; a's comes in order; quit comes last.
    PortWindowDestroy(b);
    ASSERT_EQ(PortWindowGet(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.lParam, -1);
    EXPECT_EQ(PortWindowGet(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE));
}

// Input-method results the window leaves to the default handling come as
// characters to the window that has the keys (a focused child): each result
// with its own text however many wait in the queue, each character once and
// before what was queued after it.
TEST_F(HeadlessWindowTest, InputMethodResultsBecomeCharactersInOrderAndOnce) {
    PortWnd top = PortWindowCreate(u"TestClass", u"top", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    PortWnd child = PortWindowCreate(u"TestClass", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 50, 50, top);
    ASSERT_TRUE(child);
    PortWindowSetFocus(child);
    PortMsg msg;
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        PortWindowDispatch(&msg);
    RecordedMessages().clear();
    EXPECT_TRUE(PortWindowPostImeResult(top, u"\u4f60\u597d", 2));
    EXPECT_TRUE(PortWindowPostImeResult(top, u"ab", 2));
    PortReportText(top, u"x", 1);
    EXPECT_TRUE(PortWindowPostImeResult(top, u"\U0001F600", 2));
    EXPECT_FALSE(PortWindowPostImeResult(reinterpret_cast<PortWnd>(uintptr_t(0xdead)), u"z", 1));
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        PortWindowDispatch(&msg);
    std::u16string chars, imeChars;
    for (const RecordedMsg& m : RecordedMessages()) {
        EXPECT_EQ(m.window, child) << m.message;
        if (m.message == WM_CHAR)
            chars += char16_t(m.wParam);
        if (m.message == WM_IME_CHAR)
            imeChars += char16_t(m.wParam);
    }
    EXPECT_EQ(TestUtf8(chars.c_str()), TestUtf8(u"\u4f60\u597dabx\U0001F600"));
    EXPECT_EQ(TestUtf8(imeChars.c_str()), TestUtf8(u"\u4f60\u597dab\U0001F600"));
    // The last result stays readable until a newer one is taken.
    wchar last[4] = {};
    EXPECT_EQ(PortWindowGetImeResult(child, last, 4), 2u);
    EXPECT_EQ(std::u16string(last), u"\U0001F600");
    EXPECT_EQ(PortWindowGetImeResult(top, nullptr, 0), 0u);
}

TEST_F(HeadlessWindowTest, PostsFromOtherThreadsWakeTheOwner) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, nullptr);
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started++;
            for (int i = 0; i < kEach; ++i)
                PortWindowPost(w, WM_USER, PortWParam(t), i);
        });
    }
    int got = 0;
    int last[kThreads] = {-1, -1, -1, -1};
    PortMsg msg;
    while (got < kThreads * kEach) {
        // The wait returns only when something is queued (bounded for safety).
        if (!PortWindowWaitMessage(i32(TEST_WAIT_MS)))
            break;
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ASSERT_EQ(msg.message, WM_USER);
            EXPECT_EQ(msg.lParam, last[msg.wParam] + 1);  // each poster's order is kept
            last[msg.wParam] = int(msg.lParam);
            ++got;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(got, kThreads * kEach);
    // Core's message sleep of this thread wakes on a post as well.
    std::thread poster([&] { PortWindowPost(w, WM_USER + 9, 0, 0); });
    // A sleep that ran to its end takes the whole guard: the time spent tells.
    u32 start = TimeGetSystemMs();
    while (!PortWindowPeek(&msg, nullptr, WM_USER + 9, WM_USER + 9, PM_REMOVE) &&
           TimeMsDiff(TimeGetSystemMs(), start) < i32(TEST_WAIT_MS))
        ThreadSleepOrMessage(i32(TEST_WAIT_MS));
    poster.join();
    EXPECT_EQ(msg.message, WM_USER + 9);
    EXPECT_LT(TimeMsDiff(TimeGetSystemMs(), start), i32(TEST_WAIT_MS)) << "the sleep did not wake on the post";
}

std::atomic<int> s_interruptHandlerRuns{0};
void InterruptWaitHandler(int) {
    PortWindowInterruptWait();
    s_interruptHandlerRuns++;
}

TEST_F(HeadlessWindowTest, AnInterruptEndsAWaitWithoutALimit) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, nullptr);
    ASSERT_TRUE(w);
    PortMsg msg;
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // One that comes before the wait begins is kept for it; a queued
    // message still wins over it.
    PortWindowInterruptWait();
    EXPECT_FALSE(PortWindowWaitMessage(-1));
    PortWindowPost(w, WM_USER, 0, 0);
    EXPECT_TRUE(PortWindowWaitMessage(-1));
    ASSERT_TRUE(PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE));
    // From a signal handler of the waiting thread, sent many times at any
    // moment of the wait loop: every wait ends (a lost one hangs here
    // until the poster's guard posts a message, which fails the test).
    struct sigaction action = {}, saved = {};
    action.sa_handler = InterruptWaitHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
    const pthread_t waiter = pthread_self();
    constexpr int kRounds = 200;
    std::atomic<int> ended{0};
    std::atomic<bool> lost{false};
    std::thread sender([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int before = s_interruptHandlerRuns.load();
            pthread_kill(waiter, SIGUSR2);
            u32 start = TimeGetSystemMs();
            while (ended.load() <= i && TimeMsDiff(TimeGetSystemMs(), start) < i32(TEST_WAIT_MS))
                std::this_thread::yield();
            if (ended.load() <= i) {
                lost = true;
                PortWindowPost(w, WM_USER + 1, 0, 0);  // frees the waiter
                return;
            }
            EXPECT_GT(s_interruptHandlerRuns.load(), before);
        }
    });
    for (int i = 0; i < kRounds && !lost.load(); ++i) {
        while (PortWindowWaitMessage(-1) && !lost.load())
            PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE);
        ended++;
    }
    sender.join();
    sigaction(SIGUSR2, &saved, nullptr);
    EXPECT_FALSE(lost.load());
    EXPECT_EQ(ended.load(), kRounds);
}

int s_timerCalls = 0;
void TimerCallback(PortWnd, u32 message, u64, u32) {
    EXPECT_EQ(message, WM_TIMER);
    ++s_timerCalls;
}

TEST_F(HeadlessWindowTest, TimersComeWhenDueAndStopWhenKilled) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, nullptr);
    EXPECT_EQ(PortWindowSetTimer(w, 5, 20, nullptr), 5u);
    PortMsg msg;
    EXPECT_FALSE(PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE));  // not due yet
    ASSERT_EQ(PortWindowGet(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.window, w);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_TRUE(PortWindowKillTimer(w, 5));
    EXPECT_FALSE(PortWindowKillTimer(w, 5));
    EXPECT_FALSE(PortWindowWaitMessage(60));
    // A thread timer with a callback runs through dispatch.
    s_timerCalls = 0;
    u64 id = PortWindowSetTimer(nullptr, 0, 10, TimerCallback);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(PortWindowGet(&msg, nullptr, 0, 0), 1);
    PortWindowDispatch(&msg);
    EXPECT_EQ(s_timerCalls, 1);
    EXPECT_TRUE(PortWindowKillTimer(nullptr, id));
}

TEST_F(HeadlessWindowTest, SyntheticKeysGiveKeyAndCharacterMessages) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    RecordedMessages().clear();
    PortInputSendKey(VK_SHIFT, 0, 0);
    PortInputSendKey('A', 0, 0);
    EXPECT_EQ(PortKeyGetState(VK_SHIFT) & 0x8000, 0x8000);
    EXPECT_EQ(PortKeyGetState(VK_LSHIFT) & 0x8000, 0x8000);
    PortInputSendKey('A', 0, 0);  // auto-repeat
    PortInputSendKey('A', 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_SHIFT, 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_UP, 0, 0);
    PortInputSendKey(VK_CAPITAL, 0, 0);
    PortInputSendKey(VK_CAPITAL, 0, KEYEVENTF_KEYUP);
    Drain();
    auto downs = Of(w, WM_KEYDOWN);
    ASSERT_EQ(downs.size(), 5u);
    EXPECT_EQ(downs[0].wParam, VK_SHIFT);
    EXPECT_EQ(downs[1].wParam, u32('A'));
    EXPECT_EQ(PortLParam(downs[1].lParam), PortMakeKeyLParam(1, 0x1E, false, false, false, false));
    EXPECT_EQ(u64(downs[2].lParam) & (1u << 30), 1u << 30);  // was down
    EXPECT_EQ(downs[3].wParam, VK_UP);
    EXPECT_EQ((u64(downs[3].lParam) >> 16) & 0x1FF, 0x148u);  // scan 0x48, extended
    auto ups = Of(w, WM_KEYUP);
    ASSERT_EQ(ups.size(), 3u);
    EXPECT_EQ(u64(ups[0].lParam) & 0xC0000000u, 0xC0000000u);
    auto chars = Of(w, WM_CHAR);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].wParam, u32('A'));
    EXPECT_EQ(chars[1].wParam, u32('A'));
    EXPECT_EQ(PortKeyGetState(VK_SHIFT), 0);
    EXPECT_EQ(PortKeyGetState(VK_CAPITAL), 1);  // toggled, not down
    // Caps Lock on: an unshifted letter is upper case, a digit is not.
    RecordedMessages().clear();
    PortInputSendKey('Q', 0, 0);
    PortInputSendKey('1', 0, 0);
    PortInputSendKey(VK_RETURN, 0, 0);
    PortInputSendKey(VK_RETURN, 0x1C, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY);
    Drain();
    chars = Of(w, WM_CHAR);
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[0].wParam, u32('Q'));
    EXPECT_EQ(chars[1].wParam, u32('1'));
    EXPECT_EQ(chars[2].wParam, 0x0Du);
    EXPECT_EQ(u64(Of(w, WM_KEYDOWN)[3].lParam) & (1u << 24), 1u << 24);  // keypad Enter is extended
}

// A thread's message key state is that of the key messages it has taken,
// not of the keys reported since: a handler of a letter typed before a Ctrl+V sees
// Control up, whatever has been read from the display after the letter.
TEST_F(HeadlessWindowTest, KeyStatesFollowTheKeyMessagesTaken) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    Drain();
    PortInputSendKey('A', 0, 0);
    PortInputSendKey('A', 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_CONTROL, 0, 0);
    PortInputSendKey(VK_CAPITAL, 0, 0);
    PortInputSendKey(VK_CAPITAL, 0, KEYEVENTF_KEYUP);
    PortInputSendKey('V', 0, 0);
    EXPECT_EQ(PortKeyGetState(VK_CONTROL) & 0x8000, 0x8000);  // reported down
    struct Step {
        u32 message;
        PortWParam vk;
        u16 control, lcontrol, capital, a;  // the state once the message is taken
    };
    const Step steps[] = {
        {WM_KEYDOWN, 'A', 0, 0, 0, 0x8000},
        {WM_CHAR, 'a', 0, 0, 0, 0x8000},
        {WM_KEYUP, 'A', 0, 0, 0, 0},
        {WM_KEYDOWN, VK_CONTROL, 0x8000, 0x8000, 0, 0},
        {WM_KEYDOWN, VK_CAPITAL, 0x8000, 0x8000, 0x8001, 0},
        {WM_KEYUP, VK_CAPITAL, 0x8000, 0x8000, 1, 0},
        {WM_KEYDOWN, 'V', 0x8000, 0x8000, 1, 0},
        {WM_CHAR, 22, 0x8000, 0x8000, 1, 0},
    };
    for (const Step& s : steps) {
        PortMsg msg;
        ASSERT_TRUE(PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE));
        ASSERT_EQ(msg.message, s.message);
        EXPECT_EQ(msg.wParam, s.vk);
        EXPECT_EQ(PortKeyGetMessageState(VK_CONTROL), s.control) << "after " << msg.message << " " << msg.wParam;
        EXPECT_EQ(PortKeyGetMessageState(VK_LCONTROL), s.lcontrol) << "after " << msg.message << " " << msg.wParam;
        EXPECT_EQ(PortKeyGetMessageState(VK_CAPITAL), s.capital) << "after " << msg.message << " " << msg.wParam;
        EXPECT_EQ(PortKeyGetMessageState('A'), s.a) << "after " << msg.message << " " << msg.wParam;
    }
    PortInputSendKey('V', 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_CAPITAL, 0, 0);
    PortInputSendKey(VK_CAPITAL, 0, KEYEVENTF_KEYUP);
    Drain();
    EXPECT_EQ(PortKeyGetMessageState(VK_CONTROL), 0);
    EXPECT_EQ(PortKeyGetMessageState(VK_CAPITAL), 0);
    PortWindowDestroy(w);
}

TEST_F(HeadlessWindowTest, AltF4AndCloseButtonDestroyThroughWmClose) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    PortInputSendKey(VK_MENU, 0, 0);
    PortInputSendKey(VK_F4, 0, 0);
    Drain();
    auto sys = Of(w, WM_SYSKEYDOWN);
    ASSERT_EQ(sys.size(), 2u);
    EXPECT_EQ(sys[1].wParam, VK_F4);
    EXPECT_EQ(Of(w, WM_CLOSE).size(), 1u);
    EXPECT_FALSE(PortWindowIsWindow(w));
    PortInputSendKey(VK_MENU, 0, KEYEVENTF_KEYUP);

    PortWnd v = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 100, 100, nullptr);
    PortReportClose(v);  // what the display reports for the close button
    PortMsg msg;
    ASSERT_TRUE(PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_CLOSE);
    EXPECT_EQ(msg.window, v);
    PortWindowDispatch(&msg);
    EXPECT_FALSE(PortWindowIsWindow(v));
}

TEST_F(HeadlessWindowTest, MouseMessagesCaptureDoubleClickAndLeave) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 100, 50, 200, 100, nullptr);
    PortWnd top = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, WS_EX_TOPMOST, 250, 50, 100, 100, nullptr);
    PortWindowSetForeground(w);
    RecordedMessages().clear();
    PortInputSendMouseMove(130, 70);
    PortInputSendMouseMove(260, 60);  // over both: the topmost one wins
    Drain();
    ASSERT_EQ(Of(w, WM_MOUSEMOVE).size(), 1u);
    EXPECT_EQ(Of(w, WM_MOUSEMOVE)[0].lParam, PortMakeLParam(30, 20));
    ASSERT_EQ(Of(top, WM_MOUSEMOVE).size(), 1u);
    EXPECT_EQ(Of(top, WM_MOUSEMOVE)[0].lParam, PortMakeLParam(10, 10));

    // Leave tracking: one notice when the pointer goes elsewhere.
    PortInputSendMouseMove(130, 70);
    Drain();
    EXPECT_TRUE(PortWindowTrackMouseLeave(w));
    PortInputSendMouseMove(5, 5);
    PortInputSendMouseMove(6, 6);
    Drain();
    EXPECT_EQ(Of(w, WM_MOUSELEAVE).size(), 1u);

    // Capture: moves outside go to the holder with negative coordinates;
    // losing it tells the holder.
    RecordedMessages().clear();
    PortInputSendMouseMove(130, 70);
    PortWindowSetCapture(w);
    PortInputSendMouseMove(90, 40);
    PortInputSendButton(0, true);
    Drain();
    ASSERT_EQ(Of(w, WM_MOUSEMOVE).size(), 2u);
    EXPECT_EQ(PortLParamX(Of(w, WM_MOUSEMOVE)[1].lParam), -10);
    EXPECT_EQ(PortLParamY(Of(w, WM_MOUSEMOVE)[1].lParam), -10);
    ASSERT_EQ(Of(w, WM_LBUTTONDOWN).size(), 1u);
    EXPECT_EQ(Of(w, WM_LBUTTONDOWN)[0].wParam & MK_LBUTTON, MK_LBUTTON);
    PortInputSendButton(0, false);
    PortWnd other = PortWindowCreate(u"TestClass", u"", 0, 0, 0, 0, 10, 10, nullptr);
    PortWindowSetCapture(other);
    Drain();
    ASSERT_EQ(Of(w, WM_CAPTURECHANGED).size(), 1u);
    EXPECT_EQ(Of(w, WM_CAPTURECHANGED)[0].lParam, PortLParam(reinterpret_cast<intptr_t>(other)));
    PortWindowReleaseCapture();
    EXPECT_EQ(PortWindowGetCapture(), nullptr);

    // Two quick clicks in a class with double clicks; the extra buttons
    // carry their number in the high word.
    RecordedMessages().clear();
    PortInputSendMouseMove(150, 80);
    for (int i = 0; i < 2; ++i) {
        PortInputSendButton(2, true);
        PortInputSendButton(2, false);
    }
    PortInputSendButton(4, true);
    PortInputSendWheel(-240);
    Drain();
    EXPECT_EQ(Of(w, WM_RBUTTONDOWN).size(), 1u);
    EXPECT_EQ(Of(w, WM_RBUTTONDBLCLK).size(), 1u);
    ASSERT_EQ(Of(w, WM_XBUTTONDOWN).size(), 1u);
    EXPECT_EQ(PortHiWord(Of(w, WM_XBUTTONDOWN)[0].wParam), XBUTTON2);
    ASSERT_EQ(Of(w, WM_MOUSEWHEEL).size(), 1u);
    EXPECT_EQ(i16(PortHiWord(Of(w, WM_MOUSEWHEEL)[0].wParam)), -240);
    EXPECT_EQ(Of(w, WM_MOUSEWHEEL)[0].lParam, PortMakeLParam(150, 80));  // screen coordinates
    PortInputSendButton(4, false);
}

TEST_F(HeadlessWindowTest, CoordinatesCursorClipAndCaret) {
    PortWnd a = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 100, 50, 200, 100, nullptr);
    PortWnd b = PortWindowCreate(u"TestClass", u"", 0, 0, 10, 20, 50, 50, nullptr);
    PortPoint p = {5, 6};
    ASSERT_TRUE(PortWindowClientToScreen(a, &p));
    EXPECT_EQ(p.x, 105);
    EXPECT_EQ(p.y, 56);
    ASSERT_TRUE(PortWindowScreenToClient(b, &p));
    EXPECT_EQ(p.x, 95);
    EXPECT_EQ(p.y, 36);
    PortPoint pts[2] = {{0, 0}, {1, 1}};
    ASSERT_TRUE(PortWindowMapPoints(a, nullptr, pts, 2));
    EXPECT_EQ(pts[1].x, 101);
    PortRect rect;
    ASSERT_TRUE(PortWindowGetClientRect(a, &rect));
    EXPECT_EQ(rect.right, 200);
    EXPECT_EQ(rect.bottom, 100);
    RecordedMessages().clear();
    ASSERT_TRUE(PortWindowMove(a, 0, 0, 640, 480));
    EXPECT_EQ(Of(a, WM_SIZE).back().lParam, PortMakeLParam(640, 480));
    EXPECT_EQ(Of(a, WM_MOVE).back().lParam, PortMakeLParam(0, 0));
    PortWindowShow(a, SW_MINIMIZE);
    EXPECT_TRUE(PortWindowIsMinimized(a));
    EXPECT_EQ(Of(a, WM_SIZE).back().wParam, SIZE_MINIMIZED);
    PortWindowShow(a, SW_RESTORE);

    // The clip rectangle holds the pointer, whoever moves it.
    PortRect clip = {10, 10, 20, 20};
    ASSERT_TRUE(PortCursorClip(&clip));
    PortCursorSetPos(500, 0);
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 19);
    EXPECT_EQ(p.y, 10);
    PortInputSendMouseMove(0, 500);
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 19);
    PortCursorClip(nullptr);
    PortCursorGetClip(&rect);
    EXPECT_EQ(rect.right, 1920);

    // Display counter and the texture cursor hook.
    static int s_hookShown = -1;
    static u32 s_hookShape = 0;
    PortCursorSetHook([](u32 shape, bool shown) {
        s_hookShape = shape;
        s_hookShown = shown;
    });
    EXPECT_EQ(PortCursorShow(false), -1);
    EXPECT_EQ(s_hookShown, 0);
    EXPECT_EQ(PortCursorShow(true), 0);
    EXPECT_EQ(s_hookShown, 1);
    PortCursorSetShape(3);
    EXPECT_EQ(s_hookShape, 3u);
    PortCursorSetHook(nullptr);

    EXPECT_FALSE(PortCaretSetPos(1, 1));
    ASSERT_TRUE(PortCaretCreate(a, 2, 16));
    EXPECT_FALSE(PortCaretIsShown());
    PortCaretShow(true);
    EXPECT_TRUE(PortCaretIsShown());
    PortCaretSetPos(7, 8);
    PortCaretGetPos(&p);
    EXPECT_EQ(p.x, 7);
    PortWindowDestroy(a);  // the caret goes with its window
    EXPECT_FALSE(PortCaretIsShown());
}

// Keys the display reports for a window of a top-level window go to a child
// of it that holds the focus (wherever the pointer is); while the top-level
// window itself, or another top-level window's child, holds the focus the
// display's choice stands; with no window named they go to the focus.
TEST_F(HeadlessWindowTest, ReportedKeysGoToTheFocusedChildOfTheirTopLevelWindow) {
    PortWnd top = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 200, 200, nullptr);
    PortWnd child = PortWindowCreate(u"TestClass", u"", WS_VISIBLE | WS_CHILD, 0, 10, 10, 50, 50, top);
    PortWnd other = PortWindowCreate(u"TestClass", u"", WS_VISIBLE | WS_CHILD, 0, 100, 10, 50, 50, top);
    PortWnd second = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 300, 0, 100, 100, nullptr);
    PortWnd secondChild = PortWindowCreate(u"TestClass", u"", WS_VISIBLE | WS_CHILD, 0, 5, 5, 20, 20, second);
    struct Case {
        PortWnd focus, reported, expected;
    } cases[] = {
        {child, top, child},        // the pointer over the frame: the focused child
        {child, other, child},      // the pointer over a sibling
        {child, child, child},
        {top, child, child},        // the top-level window holds it: the pointer's child
        {top, top, top},
        {secondChild, child, child},  // another top-level window's child
        {child, nullptr, child},
    };
    for (const Case& k : cases) {
        PortWindowSetFocus(k.focus);
        ASSERT_EQ(PortWindowGetFocus(), k.focus);
        RecordedMessages().clear();
        const wchar text[] = u"\u00e9";
        PortReportKey(k.reported, 0x1E, false, true, text, 1, false);
        PortReportKey(k.reported, 0x1E, false, false, nullptr, 0, false);
        PortReportText(k.reported, u"x", 1);
        Drain();
        for (PortWnd w : {top, child, other, second, secondChild}) {
            const size_t n = w == k.expected ? 1 : 0;
            EXPECT_EQ(Of(w, WM_KEYDOWN).size(), n);
            EXPECT_EQ(Of(w, WM_KEYUP).size(), n);
            EXPECT_EQ(Of(w, WM_CHAR).size(), 2 * n);
        }
        const std::vector<RecordedMsg> chars = Of(k.expected, WM_CHAR);
        ASSERT_EQ(chars.size(), 2u);
        EXPECT_EQ(chars[0].wParam, 0xE9u);
        EXPECT_EQ(chars[1].wParam, u32('x'));
    }
}

TEST_F(HeadlessWindowTest, FocusAndActivationMessages) {
    PortWnd a = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 10, 10, nullptr);
    PortWnd b = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 20, 0, 10, 10, nullptr);
    EXPECT_EQ(PortWindowGetActive(), b);
    RecordedMessages().clear();
    PortWindowSetForeground(a);
    ASSERT_EQ(Of(b, WM_ACTIVATE).size(), 1u);
    EXPECT_EQ(Of(b, WM_ACTIVATE)[0].wParam, WA_INACTIVE);
    EXPECT_EQ(Of(b, WM_KILLFOCUS).size(), 1u);
    EXPECT_EQ(Of(a, WM_SETFOCUS).size(), 1u);
    EXPECT_EQ(Of(a, WM_ACTIVATEAPP).size(), 0u);  // the application stayed active
    // The window manager takes the focus away: the application deactivates.
    RecordedMessages().clear();
    PortInputSendKey('X', 0, 0);
    PortReportFocus(a, false);
    EXPECT_EQ(Of(a, WM_ACTIVATEAPP).size(), 1u);
    EXPECT_EQ(Of(a, WM_ACTIVATEAPP)[0].wParam, 0u);
    EXPECT_EQ(PortKeyGetState('X'), 0);  // held keys are forgotten
    EXPECT_EQ(PortWindowGetFocus(), nullptr);
    PortReportFocus(a, true);
    EXPECT_EQ(PortWindowGetFocus(), a);
}

TEST(PortKeys, LayoutTablesAgree) {
    // Every Linux code that names a key maps to a scan code that maps back.
    for (u32 evdev = 1; evdev < 256; ++evdev) {
        bool ext;
        u32 scan = PortKeyEvdevToScan(evdev, &ext);
        if (scan) {
            EXPECT_EQ(PortKeyScanToEvdev(scan, ext), evdev) << evdev;
        }
    }
    bool ext;
    EXPECT_EQ(PortKeyVkToScan(VK_HOME, &ext), 0x47u);
    EXPECT_TRUE(ext);
    EXPECT_EQ(PortKeyVkToScan(VK_NUMPAD0 + 7, &ext), 0x47u);
    EXPECT_FALSE(ext);
    EXPECT_EQ(PortKeyMessageVk(0x47, false, true), VK_NUMPAD0 + 7);
    EXPECT_EQ(PortKeyMessageVk(0x47, false, false), VK_HOME);
    EXPECT_EQ(PortKeyMessageVk(0x37, true, false), VK_SNAPSHOT);
    EXPECT_EQ(PortKeyChar(0x2E, false, false, true, false, false), wchar(3));  // Control+C
    EXPECT_EQ(PortKeyChar(0x02, false, true, false, true, false), wchar('!'));
}

}  // namespace

namespace {

TEST_F(HeadlessWindowTest, TheFaultPathHidesATopmostEngineWindow) {
    PortWindowRegisterClass(u"Zentorix_Dx_Window_Class", RecordingProc, 0);
    PortWnd below = PortWindowCreate(u"TestClass", u"", WS_VISIBLE, 0, 0, 0, 10, 10, nullptr);
    PortWnd engine =
        PortWindowCreate(u"Zentorix_Dx_Window_Class", u"", WS_VISIBLE, WS_EX_TOPMOST, 0, 0, 10, 10, nullptr);
    EXPECT_EQ(PortWindowGetActive(), engine);
    PortWindowInstallErrorHook();
    ErrorHideEngineWindow();
    EXPECT_FALSE(PortWindowIsVisible(engine));
    EXPECT_EQ(PortWindowGetActive(), below);
    // A window that is not topmost stays as it is.
    PortWnd plain = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"", WS_VISIBLE, 0, 0, 0, 10, 10, nullptr);
    ErrorHideEngineWindow();
    EXPECT_TRUE(PortWindowIsVisible(plain));
    ErrorSetHideEngineWindowHook(nullptr);
    PortWindowShutdown();
    PortWindowUnregisterClass(u"Zentorix_Dx_Window_Class");
}

}  // namespace

namespace {

TEST_F(HeadlessWindowTest, StandardCursorsAreSharedAndLiveWithTheLayer) {
    const u32 names[] = {IDC_ARROW, IDC_IBEAM, IDC_WAIT, IDC_CROSS, IDC_UPARROW, IDC_SIZENWSE, IDC_SIZENESW,
                         IDC_SIZEWE, IDC_SIZENS, IDC_SIZEALL, IDC_NO, IDC_HAND, IDC_APPSTARTING, IDC_HELP};
    std::vector<PortCursor> cursors;
    for (u32 name : names) {
        PortCursor c = PortCursorLoadStandard(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(PortCursorLoadStandard(name), c);  // one per name
        EXPECT_EQ(PortCursorStandardName(c), name);
        EXPECT_FALSE(PortCursorDestroy(c));          // shared: not destroyed
        EXPECT_EQ(std::count(cursors.begin(), cursors.end(), c), 0);
        cursors.push_back(c);
    }
    EXPECT_EQ(PortCursorLoadStandard(0), nullptr);
    EXPECT_EQ(PortCursorLoadStandard(32517), nullptr);
    // Image cursors have no standard name.
    const u32 texel = 0xFF000000u;
    PortCursor image = PortCursorCreate(1, 1, &texel, 0, 0);
    EXPECT_EQ(PortCursorStandardName(image), 0u);
    EXPECT_TRUE(PortCursorDestroy(image));
    // They work as current cursors; a new start gives new handles and the
    // old ones are refused.
    PortCursor we = PortCursorLoadStandard(IDC_SIZEWE);
    PortCursorSet(we);
    EXPECT_EQ(PortCursorGetCurrent(), we);
    PortWindowShutdown();
    ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
    EXPECT_EQ(PortCursorStandardName(we), 0u);
    PortCursor again = PortCursorLoadStandard(IDC_SIZEWE);
    EXPECT_NE(again, we);
    EXPECT_EQ(PortCursorSet(we), nullptr);
    EXPECT_EQ(PortCursorGetCurrent(), nullptr);
}

}  // namespace
