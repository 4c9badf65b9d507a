/*
 * Checks the X11 window layer from the display up to the engine's events. Input is sent to a
 * virtual display by the layer's own synthetic calls, by xdotool or by a second X connection,
 * comes back as window messages, is recorded by the window procedure and passed on to the input
 * queue, and is finally translated into events. A test therefore has to let the display deliver
 * and then pump before it looks at either the recorded messages or the events. Clipboard, cursor,
 * wake-up and input method tests use the same fixture, with further clients on the display as
 * counterparts.
 */
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros
#include "Engine/Input/InputTestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventQueue.h"
#include "Engine/Input/EventInput.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/Input.h"
#include "Port/Ime/Ime.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/X11/X11Window.h"
#include "XvfbFixture.h"

namespace {

// The messages that reached the window procedure, in order of arrival, for every window of the
// class. Tests clear it before the part they want to examine.
std::vector<PortMsg> g_seen;

// Records each message first, then offers it to the input queue; only what the queue does not take
// goes on to the default handling. The record is made before any return, so g_seen also shows
// messages that the queue has consumed.
PortLParam RecordingDeviceProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    // The last two fields are filled with zeros, so tests cannot use them as a message's time or
    // position.
    g_seen.push_back({window, message, wParam, lParam, 0, {0, 0}});
    if (InputPostMessage(window, message, wParam, lParam))
        return 0;
    if (message == WM_CLOSE)
        return 0;  // the input queue destroys the window when it pops the record
    return PortWindowDefProc(window, message, wParam, lParam);
}

typedef QueuedEvent Event_;

// Brings up the layer with one focused window at (100, 100), sized 400 by 200, which the
// coordinate checks below rely on. Messages collect in g_seen, input records in the engine's queue
// and translated events in m_queue.
class X11WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        PortWindowRegisterClass(u"Zentorix_Dx_Window_Class", RecordingDeviceProc, 0);
        // The input state is cleared before the window is created, because creating it already
        // produces size, activation and focus records.
        InputResetForTest();
        EventInputResetForTest();
        g_seen.clear();
        m_window = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"Zentorix \u00e9", WS_VISIBLE, 0, 100, 100, 400,
                                    200, nullptr);
        ASSERT_TRUE(m_window);
        ASSERT_TRUE(PortX11GetWindow(m_window, &m_display, &m_xwindow));
        // Wait until the server shows the window, then give it the focus.
        ASSERT_TRUE(XWaitViewable(m_display, m_xwindow));
        // The window must be viewable by now, or the server would refuse it the focus.
        XSetInputFocus(m_display, m_xwindow, RevertToParent, CurrentTime);
        XSync(m_display, False);
        Settle();
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok())
            return;
        // The layer goes down before the input state is reset, so that messages sent while it
        // closes cannot leave records behind for the next test.
        PortWindowShutdown();
        PortWindowUnregisterClass(u"Zentorix_Dx_Window_Class");
        InputResetForTest();
        EventInputResetForTest();
    }
    // Lets the server deliver what was sent and pumps it into the input queue.
    void Settle() {
        PortInputSync(i32(TEST_WAIT_MS));
        int quit = 0;
        // Handling a message can cause new requests to the display, and their results only arrive
        // after another sync. The rounds catch such follow-ups; the inner loop ends when no
        // message is left or a quit was seen.
        for (int i = 0; i < 3; ++i) {
            while (InputPumpMessage(&quit) && !quit) {
            }
            PortInputSync(i32(TEST_WAIT_MS));
        }
    }
    // Empties the input queue into events and hands them over. Popping has effects of its own,
    // such as destroying the window on a close record, and tests also call this just to discard
    // what came before.
    std::vector<Event_> Events() {
        InputRecord r;
        std::memset(&r, 0, sizeof r);
        while (InputPopRecord(&r))
            EventTranslateInput(&r, &m_queue);
        return TakeEvents(m_queue);
    }
    PortWnd m_window = nullptr;
    Display* m_display = nullptr;
    Window m_xwindow = None;
    CEventQueue m_queue;
};

TEST_F(X11WindowTest, SyntheticKeysAndMovesArriveAsRecordsAndEvents) {
    Events();  // size, activation and focus of the new window
    PortInputSendKey('A', 0, 0);
    PortInputSendKey('A', 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_RETURN, 0x1C, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY);  // keypad Enter
    PortInputSendKey(VK_RETURN, 0x1C, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP);
    // The window starts at (100, 100), so screen (200, 150) is 100 to the right and 50 down inside
    // it.
    PortInputSendMouseMove(200, 150);  // client (100, 50) of 400 x 200
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    Settle();
    std::vector<Event_> events = Events();
    const Event_* down = nullptr;
    const Event_* chr = nullptr;
    const Event_* up = nullptr;
    const Event_* enter = nullptr;
    const Event_* move = nullptr;
    const Event_* press = nullptr;
    for (const Event_& e : events) {
        if (e.id == Event::KEYDOWN && e.Word(0) == 65)
            down = &e;
        if (e.id == Event::KEYDOWN && e.Word(0) == 105)
            enter = &e;
        // Only the first character is kept: the Enter sent after A may produce one too, and the
        // last one would then hide the letter.
        if (e.id == Event::CHAR && !chr)
            chr = &e;
        if (e.id == Event::KEYUP && e.Word(0) == 65)
            up = &e;
        if (e.id == Event::MOUSEMOVE)
            move = &e;
        if (e.id == Event::MOUSEDOWN)
            press = &e;
    }
    ASSERT_TRUE(down);
    ASSERT_TRUE(up);
    ASSERT_TRUE(enter);
    ASSERT_TRUE(chr);
    // The character is in the low 16 bits of the word. It is lower case because Shift was not
    // held.
    EXPECT_EQ(chr->Word(0) & 0xFFFF, u32('a'));
    ASSERT_TRUE(move);
    // Positions are fractions of the client area with y counted from the bottom: 100 / 400 = 0.25
    // and 1 - 50 / 200 = 0.75.
    EXPECT_EQ(move->Float(2), 0.25f);
    EXPECT_EQ(move->Float(3), 0.75f);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->Word(0), 0u);
    EXPECT_EQ(press->Float(2), 0.25f);
    PortPoint p;
    // The cursor position, unlike the events, is in screen pixels.
    ASSERT_TRUE(PortCursorGetPos(&p));
    EXPECT_EQ(p.x, 200);
    EXPECT_EQ(p.y, 150);
}

// Keys that edit rather than type send no character: the display's lookup
// spells Delete as DEL and Control with 8, 2 or Space as DEL or NUL, which an
// edit line would insert. Keys that do type control characters keep them.
TEST_F(X11WindowTest, KeysThatTypeNothingSendNoCharacter) {
    // The chars field lists every WM_CHAR value expected for the key press, in order; an empty
    // list means that there must be none.
    struct KeyCase {
        const char* what;
        u32 vk;
        bool control;
        std::vector<PortWParam> chars;
    };
    const KeyCase cases[] = {
        {"Delete", VK_DELETE, false, {}},
        {"Control+Delete", VK_DELETE, true, {}},
        {"Control+8", '8', true, {}},
        {"Control+2", '2', true, {}},
        {"Control+Space", VK_SPACE, true, {}},
        {"Backspace", VK_BACK, false, {8}},
        {"Tab", VK_TAB, false, {9}},
        {"Return", VK_RETURN, false, {13}},
        {"Escape", VK_ESCAPE, false, {27}},
        {"Control+A", 'A', true, {1}},
        {"A", 'A', false, {'a'}},
        {"Space", VK_SPACE, false, {' '}},
    };
    for (const KeyCase& c : cases) {
        // Messages still on their way from the previous case are pumped out before the record is
        // cleared, so they cannot count for this one.
        Settle();
        g_seen.clear();
        if (c.control)
            PortInputSendKey(VK_CONTROL, 0, 0);
        PortInputSendKey(c.vk, 0, 0);
        PortInputSendKey(c.vk, 0, KEYEVENTF_KEYUP);
        if (c.control)
            PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
        bool up = false;
        // The key's release follows its press and any character the press made, so once it is seen
        // the list of characters is complete. Comparing the key code keeps Control's own release
        // from ending the wait.
        TestWaitUntil([&] {
            Settle();
            for (const PortMsg& m : g_seen)
                up |= m.message == WM_KEYUP && m.wParam == c.vk;
            return up;
        });
        ASSERT_TRUE(up) << c.what;
        std::vector<PortWParam> chars;
        for (const PortMsg& m : g_seen)
            if (m.message == WM_CHAR)
                chars.push_back(m.wParam);
        // Compares whole lists, so an extra character fails as well as a missing one. Control+A,
        // for example, must give exactly one character, 1.
        EXPECT_EQ(chars, c.chars) << c.what;
    }
}

// The wheel goes to the window under the pointer, not to the focus window:
// a window never clicked (a fresh viewport window, say) scrolls at once.
TEST_F(X11WindowTest, TheWheelTurnsTheWindowUnderThePointer) {
    REQUIRE_XDOTOOL();
    // Same class, so the same procedure records its messages. WS_EX_NOACTIVATE leaves the focus
    // with the first window, and x 600 to 800 lies clear of that window's x 100 to 500.
    PortWnd under = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"under", WS_VISIBLE | WS_POPUP,
                                     WS_EX_NOACTIVATE, 600, 100, 200, 200, nullptr);
    ASSERT_TRUE(under);
    Display* display = nullptr;
    Window xunder = None;
    ASSERT_TRUE(PortX11GetWindow(under, &display, &xunder));
    ASSERT_TRUE(XWaitViewable(display, xunder));
    Settle();
    // The test only means something while the pointer and the focus are on different windows.
    ASSERT_EQ(PortWindowGetFocus(), m_window);
    struct WheelCase {
        const char* what;
        i32 x, y;
        // X reports the wheel as mouse buttons: 4 for a turn up, 5 for a turn down.
        const char* button;
        PortWnd window;
        i16 delta;
    };
    const WheelCase cases[] = {
        {"up over the other window", 700, 150, "4", under, WHEEL_DELTA},
        {"down over the other window", 650, 250, "5", under, -WHEEL_DELTA},
        {"up over the focus window", 200, 150, "4", m_window, WHEEL_DELTA},
    };
    for (const WheelCase& c : cases) {
        g_seen.clear();
        ASSERT_TRUE(Xdotool(XdotoolMove(c.x, c.y) + " click " + c.button)) << c.what;
        // Points into g_seen, which may move its elements when it grows. That works because the
        // predicate returns as soon as it has found a wheel message, and nothing is pumped between
        // then and the checks below.
        const PortMsg* wheel = nullptr;
        TestWaitUntil([&] {
            Settle();
            for (const PortMsg& m : g_seen)
                if (m.message == WM_MOUSEWHEEL)
                    wheel = &m;
            return wheel != nullptr;
        });
        ASSERT_TRUE(wheel) << c.what;
        EXPECT_EQ(wheel->window, c.window) << c.what;
        // The turn is in the high word of wParam and signed: a turn down of 120 is stored as 65416
        // and becomes -120 through the cast to i16.
        EXPECT_EQ(i16(PortHiWord(wheel->wParam)), c.delta) << c.what;
        EXPECT_EQ(PortLParamX(wheel->lParam), c.x) << c.what;  // screen coordinates
        EXPECT_EQ(PortLParamY(wheel->lParam), c.y) << c.what;
    }
    // Turning the wheel over the other window must not have moved the focus there.
    EXPECT_EQ(PortWindowGetFocus(), m_window);
}

// No window manager runs here, so a second client sends what one sends when its close button is
// pressed: a WM_PROTOCOLS message carrying WM_DELETE_WINDOW.
TEST_F(X11WindowTest, TheCloseButtonPostsWmClose) {
    Display* other = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
    ASSERT_TRUE(other);
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = m_xwindow;
    ev.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
    // Format 32 means that the data is read as long values, which is why the atom and the time go
    // into data.l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(other, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the layer.
    XSendEvent(other, m_xwindow, False, NoEventMask, &ev);
    XSync(other, False);
    XCloseDisplay(other);
    // Clearing after the send loses nothing, since the message reaches the procedure only when
    // Settle pumps it.
    g_seen.clear();
    bool closed = false;
    TestWaitUntil([&] {
        Settle();
        for (const PortMsg& m : g_seen)
            closed |= m.message == WM_CLOSE && m.window == m_window;
        return closed;
    });
    ASSERT_TRUE(closed);
    // The input queue destroys the window when it pops the close record.
    Events();
    EXPECT_FALSE(PortWindowIsWindow(m_window));
}

// A thread waiting for messages must wake up when input arrives on the display connection, well
// before its time limit. Another client supplies the input by moving the pointer.
TEST_F(X11WindowTest, MessageWaitsWakeOnDisplayInput) {
    Events();
    std::thread mover([] {
        // Gives the main thread time to enter its wait, so that the move arrives during the wait
        // and not before it.
        ThreadSleep(50);
        // The thread opens its own connection, so it shares no Xlib state with the layer.
        Display* other = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
        // The target (300, 120) lies inside the window, so the move is reported to it.
        XWarpPointer(other, None, DefaultRootWindow(other), 0, 0, 0, 0, 300, 120);
        XSync(other, False);
        XCloseDisplay(other);
    });
    PortWindowGetWakeFd();  // this thread waits on the window connection
    u32 start = TimeGetSystemMs();
    ThreadSleepOrMessage(i32(TEST_WAIT_MS));
    u32 waited = u32(TimeMsDiff(TimeGetSystemMs(), start));
    mover.join();
    EXPECT_LT(waited, TEST_WAIT_MS) << "the wait ran to its end";
    // Waking up early does not say why, so the pointer move itself must still turn up as an event.
    bool moved = false;
    EXPECT_TRUE(TestWaitUntil([&] {
        Settle();
        for (const Event_& e : Events())
            moved |= e.id == Event::MOUSEMOVE;
        return moved;
    }));
}

// Another client on the display: owns or asks for the clipboard.
class OtherClient {
public:
    OtherClient() {
        m_display = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
        // Never mapped; the window exists because a selection needs one, both as its owner and as
        // the place where a requested answer is stored.
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        m_property = XInternAtom(m_display, "OTHER_CLIENT", False);
    }
    // After Own, StopOwning has to be called first: destroying a std::thread that is still
    // joinable terminates the program.
    ~OtherClient() {
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    // Asks the owner for UTF8_STRING; the bytes, or "<none>".
    std::string Read() {
        // This only asks. The owner stores the text in m_property on our window and then sends
        // SelectionNotify, which the loop below waits for.
        XConvertSelection(m_display, m_clipboard, m_utf8, m_property, m_window, CurrentTime);
        XFlush(m_display);
        // Stays in place if no reply comes, so a failed comparison tells a silent owner from one
        // that refused.
        std::string out = "<timeout>";
        TestWaitUntil([&] {
            while (XPending(m_display)) {
                XEvent ev;
                XNextEvent(m_display, &ev);
                if (ev.type != SelectionNotify)
                    continue;
                // A property of None is the owner's way of refusing the requested format.
                if (ev.xselection.property == None) {
                    out = "<none>";
                    return true;
                }
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                // The length is counted in units of four bytes, so 1 << 20 allows 4 MiB. Passing
                // True deletes the property once it has been read in full.
                XGetWindowProperty(m_display, m_window, m_property, 0, 1 << 20, True, AnyPropertyType, &type,
                                   &format, &items, &after, &data);
                // UTF8_STRING data comes in 8-bit items, so the item count is the number of bytes.
                out.assign(reinterpret_cast<char*>(data), items);
                XFree(data);
                return true;
            }
            return false;
        });
        return out;
    }
    // Owns the clipboard with the text and answers requests until stopped.
    void Own(const std::string& text) {
        // The text is set before the thread starts and not changed afterwards, so the thread can
        // read it without a lock. From the start of the thread until StopOwning has joined it, the
        // connection belongs to the thread.
        m_text = text;
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        // The server has processed the change of ownership when this returns, so a caller can ask
        // for the text straight after Own.
        XSync(m_display, False);
        m_thread = std::thread([this] {
            while (!m_stop) {
                while (XPending(m_display)) {
                    XEvent ev;
                    XNextEvent(m_display, &ev);
                    if (ev.type != SelectionRequest)
                        continue;
                    XSelectionRequestEvent& req = ev.xselectionrequest;
                    XSelectionEvent reply = {};
                    reply.type = SelectionNotify;
                    reply.requestor = req.requestor;
                    reply.selection = req.selection;
                    reply.target = req.target;
                    reply.time = req.time;
                    // The reply starts out as a refusal; only a request for UTF8_STRING turns it
                    // into a success below. The requester is answered either way and does not wait
                    // in vain.
                    reply.property = None;
                    if (req.target == m_utf8) {
                        // The data must be stored before the notification goes out, because the
                        // requester reads the property as soon as it is told.
                        XChangeProperty(m_display, req.requestor, req.property, m_utf8, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(m_text.data()), int(m_text.size()));
                        reply.property = req.property;
                    }
                    XSendEvent(m_display, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                    XFlush(m_display);
                }
                // The loop polls instead of blocking in XNextEvent, so that it notices m_stop even
                // when no request comes.
                ThreadSleep(2);
            }
        });
    }
    // Once the thread is joined, the connection can be used by the caller again. The stop flag is
    // not reset, so an object can own the clipboard only once.
    void StopOwning() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    Display* m_display;
    Window m_window;
    Atom m_clipboard, m_utf8, m_property;
    std::string m_text;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

TEST_F(X11WindowTest, ClipboardRoundTripsThroughAnotherClient) {
    const std::u16string text = u"h\u00e9llo \u4e2d\u6587 \U0001F600";
    const std::string utf8 = "h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80";
    // The in-process clipboard would give back our own text without touching the display, so it
    // must not be the backend here.
    ASSERT_NE(PortClipboardGetBackend(), PortClipboardInProcess());
    ASSERT_TRUE(PortClipboardSetText(text.data(), u32(text.size())));
    {
        OtherClient other;
        EXPECT_EQ(other.Read(), utf8);  // we answer while we own it
    }
    const std::string back = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac";  // "Привет €"
    OtherClient owner;
    // The requests are answered on the helper's thread because this one is busy inside
    // PortClipboardGetText.
    owner.Own(back);
    TArray<wchar> got;
    EXPECT_TRUE(PortClipboardGetText(&got));
    // Stopped before the final check, so that the thread is joined when owner is destroyed at the
    // end of the test.
    owner.StopOwning();
    EXPECT_EQ(std::u16string(got.Ptr(), got.Count()), u"\u041f\u0440\u0438\u0432\u0435\u0442 \u20ac");
}

TEST_F(X11WindowTest, CursorWarpClipAndCapture) {
    ASSERT_TRUE(PortCursorSetPos(321, 222));
    PortPoint p;
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 321);
    EXPECT_EQ(p.y, 222);
    PortRect clip = {100, 100, 500, 300};
    ASSERT_TRUE(PortCursorClip(&clip));
    PortInputSendMouseMove(900, 700);  // the server holds the pointer inside
    PortInputSync(i32(TEST_WAIT_MS));
    PortCursorGetPos(&p);
    // The right and bottom edges of the clip rectangle lie outside it, so the pointer stops at 500
    // - 1 = 499 and 300 - 1 = 299.
    EXPECT_EQ(p.x, 499);
    EXPECT_EQ(p.y, 299);
    // Null lifts the clip; the same move must now reach x 900.
    PortCursorClip(nullptr);
    PortInputSendMouseMove(900, 700);
    PortInputSync(i32(TEST_WAIT_MS));
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 900);
    // Showing and hiding works as a counter starting at 0: hiding takes it to -1 and showing
    // brings it back. Leaving it balanced matches the state at the start.
    EXPECT_EQ(PortCursorShow(false), -1);
    EXPECT_EQ(PortCursorShow(true), 0);
    // Capture: a move outside the window still reaches it.
    Settle();
    Events();
    PortWindowSetCapture(m_window);
    PortInputSendMouseMove(50, 50);
    Settle();
    bool moved = false;
    // Screen x 50 is 50 left of the window's edge at 100, so the captured move carries -50; this
    // also checks that the coordinate is read as signed.
    for (const PortMsg& m : g_seen)
        moved |= m.message == WM_MOUSEMOVE && PortLParamX(m.lParam) == -50;
    EXPECT_TRUE(moved);
    PortWindowReleaseCapture();
}

}  // namespace

namespace {

// Makes the display's input method compose a letter from two key presses and follows the result
// through the engine's IME code to an event. The composition is provoked by temporarily turning
// F12 into a dead key.
TEST_F(X11WindowTest, ACompositionOfTheDisplaysInputMethodReachesTheEventSystem) {
    IPortIme* ime = PortImeGetBackend();
    if (!ime)
        GTEST_SKIP() << "no input method runs on the virtual display";
    EXPECT_TRUE(ime->HasContext(m_window));
    ImeInit();
    ImeSetWindow(m_window);
    ImeEnable(m_window);
    // A dead acute on F12, then e: the input method composes "\u00e9".
    Display* other = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
    ASSERT_TRUE(other);
    KeySym dead = XStringToKeysym("dead_acute");
    // X keycodes are the kernel's key codes plus 8; F12 is 88 there, hence keycode 96.
    XChangeKeyboardMapping(other, 88 + 8, 1, &dead, 1);
    XSync(other, False);
    // Lets the layer learn of the changed mapping before the first key, which would otherwise
    // still count as a plain F12.
    Settle();
    Events();
    PortInputSendKey(VK_F12, 0, 0);
    PortInputSendKey(VK_F12, 0, KEYEVENTF_KEYUP);
    PortInputSendKey('E', 0, 0);
    PortInputSendKey('E', 0, KEYEVENTF_KEYUP);
    bool composed = false;
    TestWaitUntil([&] {
        Settle();
        for (const Event_& e : Events()) {
            if (e.id != Event::IME_COMPOSITION)
                continue;
            // Header (36 bytes), then the edit text.
            u32 textBytes = e.Word(6);
            std::u16string text(reinterpret_cast<const wchar*>(e.payload.data() + 36), textBytes / 2);
            composed |= text.find(u'\u00e9') != std::u16string::npos;
        }
        return composed;
    });
    // The mapping belongs to the server, not to this connection, so closing the display would not
    // undo it and later users of the server would find a dead key on F12.
    KeySym f12 = XStringToKeysym("F12");
    XChangeKeyboardMapping(other, 88 + 8, 1, &f12, 1);
    XSync(other, False);
    XCloseDisplay(other);
    ImeShutdown(m_window);
    // Checked only after the mapping is restored and the IME is shut down, so a failure leaves
    // nothing behind.
    EXPECT_TRUE(composed);
}

}  // namespace
