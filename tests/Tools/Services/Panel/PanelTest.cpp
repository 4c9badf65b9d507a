// Panels on the in-memory window backend: input injected into the backend
// reaches the controls, deferred notifications, timers through the pump,
// closing, popups, the handle API and its checks.
// [SECTION] Recorder and fixture
// [SECTION] Input, notifications and timers
// [SECTION] Windows, panels and handles
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Time.h"
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/Panel.h"

using namespace NPanel;

// [SECTION] Recorder and fixture
namespace {

std::vector<std::string> g_log;

std::string Pt(PnPoint p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

int RecordChange(void* user, const char* id, int final) {
    g_log.push_back(std::string("notify ") + id + " " + std::to_string(final) + (user ? " user" : ""));
    return 0;
}

// A focusable control that records its input; a press takes the focus (as
// the toolkit's controls do) and a release notifies its owner deferred.
class CRecorder : public CControl {
public:
    explicit CRecorder(const char* name) : CControl(PN_KIND_OTHER), m_name(name) {}
    int AcceptsFocus() override { return 1; }
    void OnFocus(int gained) override { g_log.push_back(m_name + (gained ? " +focus" : " -focus")); }
    int OnKeyDown(int key, int mods) override {
        g_log.push_back(m_name + " key " + std::to_string(key) + "/" + std::to_string(mods));
        return 0;
    }
    int OnKeyUp(int key, int mods) override {
        g_log.push_back(m_name + " keyup " + std::to_string(key) + "/" + std::to_string(mods));
        return 1;
    }
    int OnChar(int code, int mods) override {
        g_log.push_back(m_name + " char " + std::to_string(code) + "/" + std::to_string(mods));
        return 1;
    }
    void OnMouseDown(int button, int mods, PnPoint p) override {
        g_log.push_back(m_name + " down " + std::to_string(button) + "/" + std::to_string(mods) + " " + Pt(p));
        SetFocus(this);
    }
    void OnMouseUp(int button, int mods, PnPoint p) override {
        g_log.push_back(m_name + " up " + std::to_string(button) + "/" + std::to_string(mods) + " " + Pt(p));
        NotifyDeferred(1);
        if (m_alsoNotify)
            m_alsoNotify->NotifyDeferred(1);
        g_log.push_back(m_name + " up done");
    }
    void OnDoubleClick(int button, int mods, PnPoint p) override {
        g_log.push_back(m_name + " dbl " + std::to_string(button) + "/" + std::to_string(mods) + " " + Pt(p));
    }
    void OnMouseMove(int mods, PnPoint p) override {
        if (m_logMoves)
            g_log.push_back(m_name + " move " + std::to_string(mods) + " " + Pt(p));
        if (m_notifyOnMove)
            NotifyDeferred(0);
    }
    void OnMouseWheel(int delta, int mods, PnPoint p) override {
        g_log.push_back(m_name + " wheel " + std::to_string(delta) + "/" + std::to_string(mods) + " " + Pt(p));
    }
    int GetText(wchar* buffer, u32 capacity) override {
        if (m_text.empty())
            return 0;
        u32 i = 0;
        for (; i + 1 < capacity && i < m_text.size(); ++i)
            buffer[i] = m_text[i];
        buffer[i] = 0;
        return 1;
    }
    int SetText(const wchar* text) override {
        if (m_refuseText)
            return 0;
        m_text = text;
        return 1;
    }
    std::string m_name;
    std::u16string m_text;
    bool m_refuseText = false;
    bool m_logMoves = false;
    bool m_notifyOnMove = false;
    CControl* m_alsoNotify = nullptr;
};

struct SEvents {
    std::vector<std::string> seen;
    int keepOpen = 0;
};

void RecordEvent(void* user, int eventId, int* args) {
    SEvents* e = static_cast<SEvents*>(user);
    e->seen.push_back(std::to_string(eventId) + ":" + std::to_string(args[0]) +
                      (eventId == EVENT_CLOSE ? "" : "/" + std::to_string(args[1])));
    if (eventId == EVENT_CLOSE && e->keepOpen)
        args[0] = 0;
}

// Dispatches what is waiting (the pump never blocks here).
void PumpAll() {
    PortMsg msg;
    for (int i = 0; i < 1000 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i)
        PanelPumpMessages(0);
}

PnPoint ScreenOf(HPanel panel, PnPoint client) {
    PortPoint p = {client.x, client.y};
    PortWindowClientToScreen(PanelGetWindow(panel), &p);
    return {p.x, p.y};
}

void Click(HPanel panel, PnPoint client, u32 button = 0) {
    PnPoint s = ScreenOf(panel, client);
    PortInputSendMouseMove(s.x, s.y);
    PortInputSendButton(button, true);
    PortInputSendButton(button, false);
}

void Key(u32 vk, bool down = true, bool up = true) {
    if (down)
        PortInputSendKey(vk, 0, 0);
    if (up)
        PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        g_log.clear();
    }
    void TearDown() override {
        CControl::SetFocus(nullptr);
        PortWindowShutdown();
    }
    // A panel 200 x 100 with recorders "a" (10,10)-(60,60) and "b"
    // (100,10)-(190,90), laid out.
    HPanel MakePanel(SEvents* events = nullptr) {
        HPanel h = PanelCreate(u"Panel", 200, 100, events ? RecordEvent : nullptr, events, 0, nullptr);
        m_a = new CRecorder("a");
        m_b = new CRecorder("b");
        PanelAddControl(h, "a", "", m_a);
        PanelAddControl(h, "b", nullptr, m_b);
        PanelPlace(h, "a", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 60, PLACE_MIN + 60);
        PanelPlace(h, "b", PLACE_MIN + 100, PLACE_MIN + 10, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6);
        PanelSetCallback(h, "a", RecordChange, nullptr);
        PanelSetCallback(h, "b", RecordChange, this);
        PumpAll();
        PanelFromHandle(h)->LayoutAll();
        g_log.clear();
        return h;
    }
    CRecorder* m_a = nullptr;
    CRecorder* m_b = nullptr;
};

}  // namespace

// [SECTION] Input, notifications and timers
TEST_F(PanelTest, MouseInputReachesTheControlUnderThePointerWithTheToolkitsCodes) {
    HPanel h = MakePanel();
    Click(h, {20, 30});                  // left on a
    Click(h, {150, 50}, 2);              // right on b
    Click(h, {150, 50}, 1);              // middle on b
    Click(h, {5, 5});                    // on the panel itself: nobody, and b loses the keyboard
    PumpAll();
    PortInputSendKey(VK_SHIFT, 0, 0);    // Shift+click: mouse modifier 2
    PumpAll();
    Click(h, {11, 11});
    PumpAll();
    PortInputSendKey(VK_SHIFT, 0, KEYEVENTF_KEYUP);
    PumpAll();
    std::vector<std::string> expected = {
        "a down 1/0 10,20", "a +focus",         "a up 1/0 10,20",   "a up done",    "notify a 1",
        "b down 4/0 50,40", "a -focus",         "b +focus",         "b up 4/0 50,40", "b up done",
        "notify b 1 user",  "b down 2/0 50,40", "b up 2/0 50,40",   "b up done",    "notify b 1 user",
        "b -focus",         "a down 1/2 1,1",   "a +focus",         "a up 1/2 1,1", "a up done",
        "notify a 1",       "a keyup 16/0"};
    EXPECT_EQ(g_log, expected);
    PanelRelease(h);
}

TEST_F(PanelTest, DoubleClicksAndTheWheel) {
    HPanel h = MakePanel();
    m_a->SetCallback(nullptr, nullptr);
    m_b->SetCallback(nullptr, nullptr);
    Click(h, {20, 30});
    Click(h, {21, 30});   // soon after, close by: a double click
    // The wheel goes to the focus window with a screen point; the window
    // routes it to the control under the pointer.
    PnPoint s = ScreenOf(h, {120, 20});
    PortInputSendMouseMove(s.x, s.y);
    PortInputSendWheel(-120);
    // Middle and right double clicks are not translated: presses again.
    Click(h, {150, 50}, 2);
    Click(h, {150, 50}, 2);
    PumpAll();
    std::vector<std::string> expected = {"a down 1/0 10,20", "a +focus",        "a up 1/0 10,20", "a up done",
                                         "a dbl 1/0 11,20",  "a up 1/0 11,20",  "a up done",      "b wheel -120/0 20,10",
                                         "b down 4/0 50,40", "a -focus",        "b +focus",       "b up 4/0 50,40",
                                         "b up done",        "b up 4/0 50,40",  "b up done"};
    EXPECT_EQ(g_log, expected);
    PanelRelease(h);
}

TEST_F(PanelTest, KeysReachTheFocusControlWithTheToolkitsCodes) {
    SEvents events;
    HPanel h = MakePanel(&events);
    Click(h, {20, 30});   // a takes the focus
    PumpAll();
    g_log.clear();
    // Each key is handled before the next is pressed, as a typist's are:
    // the modifiers come from the key state when the message is handled.
    auto step = [](u32 vk, u32 flags) {
        PortInputSendKey(vk, 0, flags);
        PumpAll();
    };
    step(VK_INSERT, 0);   // not translated: 45
    step(VK_INSERT, KEYEVENTF_KEYUP);
    step(VK_LEFT, 0);
    step(VK_CONTROL, 0);
    step('V', 0);   // Ctrl+V: paste character 258, modifier 2
    step('V', KEYEVENTF_KEYUP);
    step('A', 0);   // Ctrl+A: character 1
    step('A', KEYEVENTF_KEYUP);
    step(VK_CONTROL, KEYEVENTF_KEYUP);
    step(VK_ESCAPE, 0);   // key 9; the character 27 is dropped
    step(VK_ESCAPE, KEYEVENTF_KEYUP);
    step(VK_TAB, 0);   // Tab: to b
    step(VK_TAB, KEYEVENTF_KEYUP);
    step(VK_SHIFT, 0);
    step(VK_TAB, 0);   // Shift+Tab: back to a, modifier 4
    step(VK_TAB, KEYEVENTF_KEYUP);
    step(VK_SHIFT, KEYEVENTF_KEYUP);
    std::vector<std::string> expected = {
        "a key 45/0",   "a keyup 45/0", "a key 29/0",   "a key 17/2",   "a key 86/2",   "a char 258/2",
        "a keyup 86/2", "a key 65/2",   "a char 1/2",   "a keyup 65/2", "a keyup 17/0", "a key 9/0",
        "a keyup 9/0",  "a key 22/0",   "a -focus",     "b +focus",     "b keyup 22/0", "b key 16/4",
        "b key 22/4",   "b -focus",     "a +focus",     "a keyup 22/4", "a keyup 16/0"};
    EXPECT_EQ(g_log, expected);
    // Keys no control handled reach the panel's event callback; Tab is one
    // of them.
    std::vector<std::string> expectedEvents = {"2:45/0", "2:29/0", "2:17/2", "2:86/2", "2:65/2", "2:9/0",
                                               "2:22/0", "2:16/4", "2:22/4"};
    EXPECT_EQ(events.seen, expectedEvents);
    PanelRelease(h);
}

TEST_F(PanelTest, DeferredNotificationsArriveAfterTheMessageInQueueOrder) {
    HPanel h = MakePanel();
    // One release changes two controls: both notify, in the order queued,
    // each with its own id, after the handler has finished.
    m_a->m_alsoNotify = m_b;
    Click(h, {20, 30});
    PumpAll();
    std::vector<std::string> expected = {"a down 1/0 10,20", "a +focus",   "a up 1/0 10,20",
                                         "a up done",        "notify a 1", "notify b 1 user"};
    EXPECT_EQ(g_log, expected);

    // A mouse move does not flush: the notification waits for the WM_NULL
    // that queueing posted, which a later pump call dispatches.
    g_log.clear();
    m_b->m_notifyOnMove = true;
    m_b->m_logMoves = true;
    PnPoint s = ScreenOf(h, {150, 50});
    PortInputSendMouseMove(s.x, s.y);
    ASSERT_EQ(PanelPumpMessages(0), 1);   // the move
    EXPECT_EQ(g_log, std::vector<std::string>{"b move 0 50,40"});
    EXPECT_EQ(PanelFromHandle(h)->PendingCount(), 1u);
    ASSERT_EQ(PanelPumpMessages(0), 1);   // the WM_NULL
    EXPECT_EQ(g_log, (std::vector<std::string>{"b move 0 50,40", "notify b 0 user"}));
    PanelRelease(h);
}

namespace {
struct SChain {
    CControl* next;
    int count;
};
int ChainCallback(void* user, const char* id, int final) {
    SChain* c = static_cast<SChain*>(user);
    g_log.push_back(std::string("chain ") + id + " " + std::to_string(final));
    if (c->count++ == 0 && c->next)
        c->next->NotifyDeferred(0);   // queued during the flush: delivered in it
    return 0;
}
HPanel g_released = nullptr;
int ReleasingCallback(void*, const char* id, int) {
    g_log.push_back(std::string("release in ") + id);
    PanelRelease(g_released);
    return 0;
}
}  // namespace

TEST_F(PanelTest, ACallbackThatQueuesMoreOrReleasesThePanel) {
    HPanel h = MakePanel();
    SChain chain = {m_b, 0};
    m_a->SetCallback(ChainCallback, &chain);
    m_b->SetCallback(ChainCallback, &chain);
    Click(h, {20, 30});
    PumpAll();
    std::vector<std::string> expected = {"a down 1/0 10,20", "a +focus", "a up 1/0 10,20", "a up done", "chain a 1",
                                         "chain b 0"};
    EXPECT_EQ(g_log, expected);

    // A callback that releases the panel ends the flush without touching it
    // again (the rest of the queue goes with the panel).
    g_log.clear();
    g_released = h;
    m_a->SetCallback(ReleasingCallback, nullptr);
    m_a->m_alsoNotify = m_b;
    Click(h, {20, 30});
    PumpAll();
    ASSERT_GE(g_log.size(), 2u);
    EXPECT_EQ(g_log[g_log.size() - 2], "release in a");
    EXPECT_EQ(g_log.back(), "a -focus");   // the released panel drops the focus
    EXPECT_EQ(PanelAnyWindowOpen(), 0);
}

namespace {
int g_ticks = 0;
u32 g_tickId = 0;
void Tick(void* user, u32 id) {
    ++g_ticks;
    g_tickId = id;
    EXPECT_EQ(user, &g_ticks);
}
}  // namespace

TEST_F(PanelTest, TimersFireThroughThePumpOnly) {
    HPanel h = PanelCreate(u"t", 50, 50, nullptr, nullptr, 0, nullptr);
    g_ticks = 0;
    u32 id = PnTimerCreate(Tick, &g_ticks, 20);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(PnTimerExists(id));
    // Not pumping: nothing fires.
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    EXPECT_EQ(g_ticks, 0);
    // Pumping: ticks come, each with the timer's id, never more often than
    // the timer's period (one that is late fires once, not once per period
    // missed).
    u32 start = TimeGetSystemMs();
    while (g_ticks < 5 && TimeGetSystemMs() - start < TEST_WAIT_MS)
        PanelPumpMessages(1);
    u32 elapsed = TimeGetSystemMs() - start;
    EXPECT_GE(g_ticks, 5);
    EXPECT_LE(g_ticks, int(elapsed / 20) + 1) << elapsed << " ms";
    EXPECT_EQ(g_tickId, id);
    PnTimerDestroy(id);
    EXPECT_FALSE(PnTimerExists(id));
    int before = g_ticks;
    start = TimeGetSystemMs();
    while (TimeGetSystemMs() - start < 60)
        PanelPumpMessages(0);
    EXPECT_EQ(g_ticks, before);
    EXPECT_ENGINE_ASSERT(PnTimerDestroy(id), "ptr");
    PanelRelease(h);
}

// [SECTION] Windows, panels and handles
TEST_F(PanelTest, ThePumpReportsTheLastWindowAndARefusedCloseKeepsItOpen) {
    EXPECT_EQ(PanelPumpMessages(0), 0);
    EXPECT_EQ(PanelPumpMessages(1), 0);   // no window: returns at once
    SEvents events;
    events.keepOpen = 1;
    HPanel h = PanelCreate(u"c", 80, 60, RecordEvent, &events, FLAG_TOOL_WINDOW, nullptr);
    PumpAll();
    EXPECT_EQ(PanelPumpMessages(0), 1);   // open, nothing waiting
    PanelClose(h);
    PumpAll();
    EXPECT_EQ(events.seen, std::vector<std::string>{"1:1"});
    EXPECT_TRUE(PanelGetWindow(h));
    events.keepOpen = 0;
    PanelClose(h);
    int last = 1;
    for (int i = 0; i < 10 && last; ++i)
        last = PanelPumpMessages(0);
    EXPECT_EQ(last, 0);   // the call that dispatched the close
    EXPECT_FALSE(PanelGetWindow(h));
    EXPECT_EQ(PanelAnyWindowOpen(), 0);
    PanelRelease(h);
}

TEST_F(PanelTest, APopupClosesWhenItLosesActivationAndAPanelDoesNot) {
    HPanel main = MakePanel();
    HPanel other = PanelCreate(u"other", 100, 100, nullptr, nullptr, 0, nullptr);
    PumpAll();
    HPanel popup = PanelCreatePopup(PanelGetWindow(main), {20, 20}, 60, 40, nullptr, nullptr);
    PumpAll();
    ASSERT_TRUE(PanelGetWindow(popup));
    // The popup opens at the window point, in screen coordinates, and is active.
    PortRect r;
    PortWindowGetWindowRect(PanelGetWindow(popup), &r);
    PnPoint at = ScreenOf(main, {20, 20});
    EXPECT_EQ(r.left, at.x);
    EXPECT_EQ(r.top, at.y);
    EXPECT_EQ(PortWindowGetActive(), PanelGetWindow(popup));
    // A click in the main panel deactivates the popup, which closes.
    Click(main, {150, 80});
    PumpAll();
    EXPECT_FALSE(PanelGetWindow(popup));
    // Normal panels stay open when deactivated.
    PortWindowSetForeground(PanelGetWindow(other));
    PumpAll();
    Click(main, {150, 80});
    PumpAll();
    EXPECT_TRUE(PanelGetWindow(other));
    EXPECT_TRUE(PanelGetWindow(main));
    PanelRelease(popup);
    PanelRelease(other);
    PanelRelease(main);
}

TEST_F(PanelTest, KeyboardFocusFollowsClicksAcrossPanels) {
    HPanel first = MakePanel();
    CRecorder* firstA = m_a;
    HPanel second = MakePanel();
    CRecorder* secondB = m_b;
    // Placements are window rectangles: the frame around a 200 x 100 client.
    PanelSetPlacement(first, 100, 100, 216, 148, 0);
    PanelSetPlacement(second, 500, 100, 216, 148, 0);
    PumpAll();
    Click(first, {20, 30});
    PumpAll();
    EXPECT_EQ(CControl::GetFocus(), firstA);
    EXPECT_EQ(PortWindowGetFocus(), PanelGetWindow(first));
    Click(second, {150, 50});
    PumpAll();
    EXPECT_EQ(CControl::GetFocus(), secondB);
    EXPECT_EQ(PortWindowGetFocus(), PanelGetWindow(second));
    EXPECT_EQ(PortWindowGetActive(), PanelGetWindow(second));
    // Keys now go to the second panel's control.
    g_log.clear();
    Key(VK_HOME, true, false);
    PumpAll();
    EXPECT_EQ(g_log, std::vector<std::string>{"b key 24/0"});
    PanelRelease(first);
    PanelRelease(second);
}

TEST_F(PanelTest, WindowsOpenCentredReuseTableIndicesAndKeepAMinimumSize) {
    // A panel wider than the screen overhangs it equally on both sides.
    HPanel wide = PanelCreate(u"wide", 3000, 100, nullptr, nullptr, 0, nullptr);
    PnPoint origin = ScreenOf(wide, {0, 0});
    i32 sw, sh;
    PortWindowGetScreenSize(&sw, &sh);
    EXPECT_EQ(origin.x, (sw - 3000) / 2);
    EXPECT_EQ(origin.y, (sh - 100) / 2);
    HPanel second = PanelCreate(u"second", 100, 100, nullptr, nullptr, 0, nullptr);
    int firstIndex = PanelFromHandle(wide)->GetTableIndex();
    PanelRelease(wide);
    HPanel third = PanelCreate(u"third", 100, 100, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(PanelFromHandle(third)->GetTableIndex(), firstIndex);
    EXPECT_NE(PanelFromHandle(second)->GetTableIndex(), firstIndex);

    // Sizing: the dragged edge stops at the minimum, the other stays.
    PortWnd w = PanelGetWindow(third);
    PortRect zero = {0, 0, 0, 0};
    PortWindowSend(w, WM_NCCALCSIZE, 0, PortLParam(reinterpret_cast<intptr_t>(&zero)));
    i32 minW = 142 + zero.left + zero.right, minH = 32 + zero.top + zero.bottom;
    // The frame's calculation turns the empty rectangle into (8, 40, -8, -8):
    // the outer size stays at least 142 x 64.
    EXPECT_EQ(zero.left, 8);
    EXPECT_EQ(zero.top, 40);
    EXPECT_EQ(minW, 142);
    EXPECT_EQ(minH, 64);
    PortRect r = {100, 100, 150, 120};
    EXPECT_EQ(PortWindowSend(w, WM_SIZING, WMSZ_LEFT, PortLParam(reinterpret_cast<intptr_t>(&r))), 1);
    EXPECT_EQ(r.right, 150);
    EXPECT_EQ(r.left, 150 - minW);
    EXPECT_EQ(r.bottom, 120);
    r = {100, 100, 150, 120};
    PortWindowSend(w, WM_SIZING, WMSZ_BOTTOMRIGHT, PortLParam(reinterpret_cast<intptr_t>(&r)));
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right, 100 + minW);
    EXPECT_EQ(r.bottom, 100 + minH);
    r = {100, 100, 150, 120};
    PortWindowSend(w, WM_SIZING, WMSZ_TOPRIGHT, PortLParam(reinterpret_cast<intptr_t>(&r)));
    EXPECT_EQ(r.top, 120 - minH);
    // Placement: restored rectangle and the maximised flag, also after the
    // window has closed.
    PanelSetPlacement(third, 10, 20, 300, 200, 0);
    i32 x, y, pw, ph;
    int maxed;
    PanelGetPlacement(third, &x, &y, &pw, &ph, &maxed);
    EXPECT_EQ(maxed, 0);
    EXPECT_EQ(pw, 300);
    EXPECT_EQ(ph, 200);
    PanelSetPlacement(third, 10, 20, 300, 200, 1);
    PanelGetPlacement(third, &x, &y, &pw, &ph, &maxed);
    EXPECT_EQ(maxed, 1);
    EXPECT_EQ(pw, 300);
    PortWindowDestroy(w);
    PanelGetPlacement(third, &x, &y, &pw, &ph, &maxed);
    EXPECT_EQ(maxed, 1);
    EXPECT_EQ(pw, 300);
    PanelRelease(second);
    PanelRelease(third);
}

TEST_F(PanelTest, TitlesAreUtf8AndNotCut) {
    HPanel h = PanelCreate(u"Ünïcode ☃ 𝄞", 50, 50, nullptr, nullptr, 0, nullptr);
    wchar title[64];
    ASSERT_TRUE(PortWindowGetTitle(PanelGetWindow(h), title, 64));
    EXPECT_EQ(std::u16string(title), u"Ünïcode ☃ 𝄞");
    EXPECT_STREQ(PanelFromHandle(h)->GetTitleUtf8(), "Ünïcode ☃ 𝄞");
    PanelSetTitle(h, u"Ärger");
    ASSERT_TRUE(PortWindowGetTitle(PanelGetWindow(h), title, 64));
    EXPECT_EQ(std::u16string(title), u"Ärger");
    PanelRelease(h);
}

TEST_F(PanelTest, ControlsByIdFloatsDataAndContentSize) {
    HPanel h = MakePanel();
    HPanel other = PanelCreate(u"o", 50, 50, nullptr, nullptr, 0, nullptr);
    // The same id in two panels.
    PanelAddControl(other, "a", "", new CRecorder("other a"));
    EXPECT_TRUE(PanelHasControl(other, "a"));
    // An empty parent id adds to the panel; a parent id nests.
    PanelAddChildPanel(h, "box", nullptr);
    CRecorder* inner = new CRecorder("inner");
    PanelAddControl(h, "inner", "box", inner);
    EXPECT_EQ(inner->GetParent(), PanelFromHandle(h)->FindControl("box"));

    m_a->m_text = u"2.5";
    EXPECT_EQ(PanelGetFloat(h, "a"), 2.5f);
    {
        CTestLogCapture log;
        EXPECT_EQ(PanelGetFloat(h, "b"), std::numeric_limits<float>::infinity());
        EXPECT_TRUE(log.Saw("PanelGetFloat: Cannot obtain float for control b")) << log.All();
    }
    PanelSetFloat(h, "a", 0.1f);
    EXPECT_EQ(m_a->m_text, u"0.1");
    {
        CTestLogCapture log;
        m_b->m_refuseText = true;
        PanelSetFloat(h, "b", 1.0f);
        EXPECT_TRUE(log.Saw("b")) << log.All();
    }
    void* block = MemAlloc(16, true, __FILE__, __LINE__);
    PanelSetControlData(h, "a", block);
    EXPECT_EQ(PanelGetControlData(h, "a"), block);
    PanelSetControlData(h, "a", MemAlloc(8, true, __FILE__, __LINE__));   // the old block is freed

    // Content: the union of the children's rectangles, from the origin.
    PanelPlace(h, "box", PLACE_MIN + 20, PLACE_MIN + 5, PLACE_MIN + 30, PLACE_MIN + 7);
    i32 w, hh;
    PanelGetContentSize(h, nullptr, &w, &hh);
    EXPECT_EQ(w, 190);
    EXPECT_EQ(hh, 90);
    PanelFromHandle(h)->LayoutAll();
    PanelGetContentSize(h, "box", &w, &hh);   // the inner control fills the box
    EXPECT_EQ(w, 10);
    EXPECT_EQ(hh, 2);
    PanelRelease(other);
    PanelRelease(h);
}

TEST_F(PanelTest, ChecksRefuseWhatAssertionsWouldEndTheProcessFor) {
    HPanel h = MakePanel();
    EXPECT_EQ(PanelCheckAdd(h, "c", nullptr), PANEL_OK);
    EXPECT_EQ(PanelCheckAdd(h, "c", "a"), PANEL_OK);
    EXPECT_EQ(PanelCheckAdd(h, "a", nullptr), PANEL_ERR_DUPLICATE_ID);
    EXPECT_EQ(PanelCheckAdd(h, "c", "nowhere"), PANEL_ERR_NO_PARENT);
    EXPECT_EQ(PanelCheckAdd(h, "", nullptr), PANEL_ERR_NO_ID);
    EXPECT_EQ(PanelCheckAdd(h, nullptr, nullptr), PANEL_ERR_NO_ID);
    EXPECT_TRUE(PanelHasControl(h, "b"));
    EXPECT_FALSE(PanelHasControl(h, "B"));   // ids are case-sensitive
    EXPECT_TRUE(PanelPlacementValid(PLACE_MAX_QUARTER + 0xFFFF, PLACE_MIN, PLACE_CENTER, PLACE_MAX));
    EXPECT_FALSE(PanelPlacementValid(PLACE_MIN, 0x50000, PLACE_MAX, PLACE_MAX));
    // The assertions themselves stay for the engine's own callers.
    EXPECT_ENGINE_ASSERT(PanelAddControl(h, "a", nullptr, new CRecorder("dup")), "!m_controls.Find\\(id\\)");
    EXPECT_ENGINE_ASSERT(PanelAddControl(h, "z", "nowhere", new CRecorder("z")), "parent");
    EXPECT_ENGINE_ASSERT(PanelPlace(h, "nowhere", 0, 0, 0, 0), "ptr");
    EXPECT_ENGINE_ASSERT(PanelGetFloat(h, "nowhere"), "control");
    EXPECT_ENGINE_ASSERT(PanelPlace(nullptr, "a", 0, 0, 0, 0), "panel");
    PanelRelease(h);
}

TEST_F(PanelTest, ResetKeepsControlsThatHaveTheirOwnHandle) {
    HPanel h = MakePanel();
    SEvents events;
    HPanel child = PanelAddPanel(h, RecordEvent, &events, "child", nullptr);
    PanelAddControl(h, "in child", "child", new CRecorder("in child"));
    CControl* childPanel = PanelFromHandle(child);
    EXPECT_EQ(childPanel->GetParent(), PanelFromHandle(h));
    PanelReset(h);
    EXPECT_FALSE(PanelHasControl(h, "a"));
    EXPECT_FALSE(PanelHasControl(h, "child"));
    EXPECT_FALSE(PanelHasControl(h, "in child"));
    // The child panel lives on through its handle, without a parent.
    EXPECT_EQ(childPanel->GetParent(), nullptr);
    PanelAddControl(h, "a", nullptr, new CRecorder("again"));   // the id is free again
    PanelRelease(child);

    // A parent released before its child panel leaves the child detached.
    HPanel child2 = PanelAddPanel(h, nullptr, nullptr, "child2", "");
    PanelAddControl(h, "deep", "child2", new CRecorder("deep"));
    PanelRelease(h);
    EXPECT_EQ(PanelFromHandle(child2)->GetParent(), nullptr);
    PanelRelease(child2);
}

TEST_F(PanelTest, ChildPanelsNotifyThroughTheirRoot) {
    HPanel h = MakePanel();
    HPanel child = PanelAddPanel(h, nullptr, nullptr, "child", nullptr);
    PanelPlace(h, "child", PLACE_MIN + 60, PLACE_MIN, PLACE_MIN + 100, PLACE_MAX);
    CRecorder* inner = new CRecorder("inner");
    PanelAddControl(child, "inner", nullptr, inner);
    PanelSetCallback(child, "inner", RecordChange, nullptr);
    PanelFromHandle(h)->LayoutAll();
    Click(h, {70, 50});
    PumpAll();
    std::vector<std::string> expected = {"inner down 1/0 10,50", "inner +focus", "inner up 1/0 10,50", "inner up done",
                                         "notify inner 1"};
    EXPECT_EQ(g_log, expected);
    PanelRelease(child);
    PanelRelease(h);
}

TEST_F(PanelTest, AltEnterReachesTheFocusControlAsReturnWithAlt) {
    SEvents events;
    HPanel h = MakePanel(&events);
    Click(h, {20, 30});
    PumpAll();
    g_log.clear();
    for (auto [vk, flags] : std::vector<std::pair<u32, u32>>{
             {VK_MENU, 0}, {VK_RETURN, 0}, {VK_RETURN, KEYEVENTF_KEYUP}, {VK_MENU, KEYEVENTF_KEYUP}}) {
        PortInputSendKey(vk, 0, flags);
        PumpAll();
    }
    EXPECT_EQ(g_log, std::vector<std::string>{"a key 20/1"});
    EXPECT_EQ(events.seen, std::vector<std::string>{"2:20/1"});
    PanelRelease(h);
}

TEST_F(PanelTest, FileDialogsKeepTheirPathAndAppendTheDefaultExtension) {
    HPanel h = MakePanel();
    const wchar filter[] = u"Xml\0*.xml\0All\0*.*\0";
    std::string dir = ::testing::TempDir() + "panel dialogs \u00e9";
    std::string mk = "mkdir -p '" + dir + "'";
    int code;
    TestShell(mk, &code);
    std::u16string wdir = TestWide(dir.c_str());
    PortFileDialogClearAnswers();
    PortFileDialogQueueAnswer((wdir + u"/a").c_str());
    const wchar* saved = PanelGetSaveFileName(h, u"Save", filter, nullptr, u".xml");
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::u16string(saved), wdir + u"/a.xml");
    PortFileDialogQueueAnswer((wdir + u"/a.txt").c_str());
    saved = PanelGetSaveFileName(h, u"Save", filter, nullptr, u".xml");
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::u16string(saved), wdir + u"/a.txt");
    PortFileDialogQueueAnswer(nullptr);
    EXPECT_EQ(PanelGetSaveFileName(h, u"Save", filter, nullptr, u".xml"), nullptr);
    // A name that the extension would push past 259 characters is refused,
    // not cut into another name.
    std::u16string longName = wdir + u"/" + std::u16string(257 - wdir.size() - 1, u'n');
    PortFileDialogQueueAnswer(longName.c_str());
    {
        CTestLogCapture log;
        EXPECT_EQ(PanelGetSaveFileName(h, u"Save", filter, nullptr, u".xml"), nullptr);
        EXPECT_TRUE(log.Saw("too long")) << log.All();
    }
    // Open: the file must exist.
    std::string file = dir + "/b.xml";
    TestShell("touch '" + file + "'", &code);
    PortFileDialogQueueAnswer(TestWide(file.c_str()).c_str());
    const wchar* opened = PanelGetOpenFileName(h, u"Open", filter, nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::u16string(opened), TestWide(file.c_str()));
    PortFileDialogClearAnswers();
    PanelRelease(h);
}

TEST_F(PanelTest, ChildWindowsOfTheLayerPaintInTheScheme) {
    HPanel h = MakePanel();
    PortWnd window = PanelGetWindow(h);
    CGdiSurface* surface = CGdiSurface::Create(4, 4);
    CGdiDc dc(surface);
    // A child that does not have the focus: face colour behind the text colour.
    EXPECT_NE(PortWindowSend(window, WM_CTLCOLOREDIT, PortWParam(reinterpret_cast<uintptr_t>(&dc)), 0), 0);
    EXPECT_EQ(dc.TextColor(), PnColorToGdi(PanelGetColor(2)));
    EXPECT_EQ(dc.BkColor(), PnColorToGdi(PanelGetColor(0)));
    // The focused child: the face colour times 5/4.
    PortWindowRegisterClass(u"PanelTestChild", PortWindowDefProc, 0);
    PortWnd child = PortWindowCreate(u"PanelTestChild", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 10, 10, window);
    ASSERT_TRUE(child);
    PortWindowSetFocus(child);
    EXPECT_NE(PortWindowSend(window, WM_CTLCOLORSTATIC, PortWParam(reinterpret_cast<uintptr_t>(&dc)),
                             PortLParam(reinterpret_cast<intptr_t>(child))),
              0);
    EXPECT_EQ(dc.BkColor(), PnColorToGdi(PnColorScale(PanelGetColor(0), 5, 4)));
    PortWindowDestroy(child);
    PortWindowUnregisterClass(u"PanelTestChild");
    delete surface;
    PanelRelease(h);
}

TEST_F(PanelTest, DraggingTheLeftBorderStopsAtTheMinimumWidth) {
    HPanel h = PanelCreate(u"drag", 300, 200, nullptr, nullptr, 0, nullptr);
    PortWnd w = PanelGetWindow(h);
    PumpAll();
    PortRect before;
    ASSERT_TRUE(PortWindowGetWindowRect(w, &before));
    const i32 midY = (before.top + before.bottom) / 2;
    PortInputSendMouseMove(before.left + 3, midY);
    PumpAll();
    PortInputSendButton(0, true);
    PumpAll();
    for (i32 x = before.left + 3; x <= before.left + 400; x += 25) {
        PortInputSendMouseMove(x, midY);
        PumpAll();
    }
    PortInputSendButton(0, false);
    PumpAll();
    PortRect after;
    ASSERT_TRUE(PortWindowGetWindowRect(w, &after));
    EXPECT_EQ(after.right, before.right);
    EXPECT_EQ(after.right - after.left, 142);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
    // The tree has the new client size.
    EXPECT_EQ(PanelFromHandle(h)->GetSize().cx, 142 - 16);
    PanelRelease(h);
}

TEST_F(PanelTest, NotificationsOfAPanelWhoseWindowClosedStillArrive) {
    HPanel h = MakePanel();
    HPanel other = PanelCreate(u"other", 50, 50, nullptr, nullptr, 0, nullptr);
    PortWindowDestroy(PanelGetWindow(h));
    EXPECT_FALSE(PanelGetWindow(h));
    EXPECT_EQ(PanelAnyWindowOpen(), 1);
    // A control of the window-less panel changes: its notification is
    // delivered by the pump like any other, not left queued for good.
    m_a->NotifyDeferred(1);
    m_b->NotifyDeferred(0);
    EXPECT_TRUE(g_log.empty());
    PumpAll();
    EXPECT_EQ(g_log, (std::vector<std::string>{"notify a 1", "notify b 0 user"}));
    EXPECT_EQ(PanelFromHandle(h)->PendingCount(), 0u);
    // Released while notifications wait: nothing is delivered to it later.
    m_a->NotifyDeferred(1);
    PanelRelease(h);
    g_log.clear();
    PumpAll();
    EXPECT_TRUE(g_log.empty());
    PanelRelease(other);
}

namespace {
// Takes the capture on a press and lets it go on the release; shows a caret
// and a sizing cursor while it holds it.
class CDragger : public CControl {
public:
    CDragger() : CControl(PN_KIND_OTHER) {}
    void OnMouseDown(int, int, PnPoint p) override {
        SetCapture(1);
        CreateCaret({2, 12});
        SetCaretPos(p);
        SetCursor(PN_CURSOR_SIZEWE);
    }
    void OnMouseMove(int, PnPoint p) override {
        if (GetCapture() == this)
            g_log.push_back("drag " + Pt(p));
    }
    void OnMouseUp(int, int, PnPoint p) override {
        g_log.push_back("drop " + Pt(p));
        SetCapture(0);
        DestroyCaret();
        SetCursor(PN_CURSOR_ARROW);
    }
};
}  // namespace

TEST_F(PanelTest, CaptureCaretAndCursorReachTheWindow) {
    HPanel h = PanelCreate(u"drag", 200, 100, nullptr, nullptr, 0, nullptr);
    CDragger* d = new CDragger;
    PanelAddControl(h, "d", nullptr, d);
    PanelPlace(h, "d", PLACE_MIN + 50, PLACE_MIN + 20, PLACE_MIN + 100, PLACE_MIN + 60);
    PumpAll();
    PnPoint s = ScreenOf(h, {60, 30});
    PortInputSendMouseMove(s.x, s.y);
    PortInputSendButton(0, true);
    PumpAll();
    EXPECT_EQ(CControl::GetCapture(), d);
    EXPECT_EQ(PortWindowGetCapture(), PanelGetWindow(h));
    PortPoint caret;
    ASSERT_TRUE(PortCaretGetPos(&caret));
    EXPECT_EQ(caret.x, 60);   // the control's point in window coordinates
    EXPECT_EQ(caret.y, 30);
    EXPECT_EQ(PortCursorStandardName(PortCursorGetCurrent()), IDC_SIZEWE);
    // Far outside the window: still the control, in its coordinates.
    PortInputSendMouseMove(s.x + 400, s.y - 200);
    PortInputSendButton(0, false);
    PumpAll();
    EXPECT_EQ(g_log, (std::vector<std::string>{"drag 410,-190", "drop 410,-190"}));
    EXPECT_EQ(CControl::GetCapture(), nullptr);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    EXPECT_EQ(PortCursorStandardName(PortCursorGetCurrent()), IDC_ARROW);
    PanelRelease(h);
}
