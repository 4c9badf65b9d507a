/*
 * Exercises the path from raw input records to engine events at three levels. Most tests build
 * InputRecords by hand, push them through EventTranslateInput and compare the events taken from
 * the queue; held keys, held buttons and the window size carry over between calls inside a test,
 * so the order of records matters. One test feeds EventTrackInputState directly and queries the
 * state it keeps. The last test runs a window context: its handlers append to mutex-guarded
 * globals, while the test body sends port input and waits on atomics before each step that depends
 * on a handler.
 */
#include <atomic>
#include <cmath>
#include <mutex>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventTestSupport.h"
#include "Engine/Input/IME/Ime.h"
#include "InputTestSupport.h"

namespace {

// Parameters follow the field order of InputRecord, so they must change together with it. Keys and
// buttons travel in value, positions and sizes in x and y, and a heap block, where a record has
// one, in data.
InputRecord Rec(u32 type, i32 x = 0, i32 y = 0, u32 value = 0, u32 flags = 0, void* data = nullptr) {
    return InputRecord{type, x, y, value, flags, data};
}

class EventInputTest : public InputTest {
protected:
    // Translates the records in order, then empties the queue, so the result holds only the events
    // caused by this call. Keys and buttons pressed in an earlier call still count as held.
    std::vector<QueuedEvent> Translate(std::initializer_list<InputRecord> records) {
        for (const InputRecord& r : records)
            EventTranslateInput(&r, &m_queue);
        return TakeEvents(m_queue);
    }
    CEventQueue m_queue;
};

// Seven records give seven events, but not one for one: the unmatched release and the activation
// give none, while Print Screen and the deactivation give two each.
TEST_F(EventInputTest, KeysPrintScreenAndDeactivation) {
    auto events = Translate({Rec(INPUT_KEY_UP, 0, 0, 65),           // unmatched release: nothing
                             Rec(INPUT_KEY_UP, 0, 0, 16, 0x4000),   // Print Screen: down, then up
                             Rec(INPUT_KEY_DOWN, 0, 0, 65),
                             Rec(INPUT_KEY_DOWN, 0, 0, 2, 0x4000),
                             Rec(INPUT_MOUSE_DOWN, 0, 0, 0),
                             Rec(INPUT_ACTIVATE, 0, 0, 1),          // activation: nothing
                             Rec(INPUT_ACTIVATE, 0, 0, 0)});        // deactivation: every key up
    std::vector<u32> ids;
    for (auto& e : events)
        ids.push_back(e.id);
    std::vector<u32> expected = {Event::KEYDOWN, Event::KEYUP,   Event::KEYDOWN, Event::KEYDOWN,
                                 Event::MOUSEDOWN, Event::KEYUP, Event::KEYUP};
    ASSERT_EQ(ids, expected);
    EXPECT_EQ(events[0].Word(0), 16u);
    // The press is made up from a release record and carries no flags of its own; the 0x4000 of
    // the record shows up on the release only.
    EXPECT_EQ(events[0].Word(1), 0u);
    EXPECT_EQ(events[1].Word(1), 0x4000u);
    EXPECT_EQ(events[3].Word(1), 0x4000u);  // auto-repeat flag travels on
    // Deactivation releases lowest code first with flags and modifiers 0;
    // the button stays held.
    EXPECT_EQ(events[5].Word(0), 2u);
    // Codes 2 and 65 were pressed in the order 65, 2 but are released in the order 2, 65, so the
    // release order comes from the code and not from the time of the press.
    EXPECT_EQ(events[6].Word(0), 65u);
    EXPECT_EQ(events[6].Word(2), 0u);
    auto again = Translate({Rec(INPUT_MOUSE_DOWN, 0, 0, 0)});
    EXPECT_TRUE(again.empty());  // still held: a second press is dropped
}

// Positions become fractions of the window size, with y turned over: in a 400 by 200 window pixel
// (100, 50) gives x = 100/400 = 0.25 and y = 1 - 50/200 = 0.75.
TEST_F(EventInputTest, MouseCoordinatesAreNormalisedWithYUp) {
    // No size yet: every coordinate is 0, so a move is no change at all.
    auto before = Translate({Rec(INPUT_MOUSE_MOVE, 50, 20), Rec(INPUT_MOUSE_DOWN, 50, 20, 1),
                             Rec(INPUT_MOUSE_UP, 50, 20, 1)});
    // The press and release are still reported without a size; only the move is dropped, since its
    // position is 0 both before and after. Y is 0 here as well, not 1, so the flip is not applied
    // until a size is known.
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].Float(2), 0.0f);
    EXPECT_EQ(before[0].Float(3), 0.0f);
    // INPUT_SIZE comes first because the positions after it are divided by its x (width) and y
    // (height).
    auto events = Translate({Rec(INPUT_SIZE, 400, 200), Rec(INPUT_MOUSE_MOVE, 100, 50),
                             Rec(INPUT_MOUSE_MOVE, 100, 50),  // same pixel: nothing
                             Rec(INPUT_MOUSE_DOWN, 200, 100, 2, 1), Rec(INPUT_MOUSE_UP, 0, 200, 2),
                             Rec(INPUT_MOUSE_UP, 0, 200, 2),  // not held: nothing
                             Rec(INPUT_MOUSE_WHEEL, 400, 0, u32(-120))});
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].id, u32(Event::SIZE));
    EXPECT_EQ(events[1].id, u32(Event::MOUSEMOVE));
    EXPECT_EQ(events[1].Word(0), 5u);
    EXPECT_EQ(events[1].Float(2), 0.25f);
    EXPECT_EQ(events[1].Float(3), 0.75f);
    EXPECT_EQ(events[2].id, u32(Event::MOUSEDOWN));
    EXPECT_EQ(events[2].Word(1), 1u);  // double click
    EXPECT_EQ(events[2].Float(2), 0.5f);
    // Bit n of this mask stands for button n, so button 2 alone gives 1 << 2 = 4. The release
    // below reports 0, since its own button has already been taken out.
    EXPECT_EQ(events[2].Word(4), 4u);  // held after the event
    EXPECT_EQ(events[3].id, u32(Event::MOUSEUP));
    // Pixel row 200 of a height of 200 is the bottom edge, which is 0 with y pointing up.
    EXPECT_EQ(events[3].Float(3), 0.0f);
    EXPECT_EQ(events[3].Word(4), 0u);
    EXPECT_EQ(events[4].id, u32(Event::MOUSEWHEEL));
    // The wheel distance is signed but travels in an unsigned word, so it has to be cast back
    // before comparing.
    EXPECT_EQ(i32(events[4].Word(0)), -120);
    EXPECT_EQ(events[4].Float(2), 1.0f);
    EXPECT_EQ(events[4].Float(3), 1.0f);
}

// Losing the capture makes one MOUSEUP for each held button, lowest first, after the events of the
// size and the two presses: 1 + 2 + 2 = 5. The real release that follows finds button 0 no longer
// held and is dropped.
TEST_F(EventInputTest, CaptureLostReleasesEveryHeldButton) {
    auto events = Translate({Rec(INPUT_SIZE, 100, 100), Rec(INPUT_MOUSE_DOWN, 10, 10, 0),
                             Rec(INPUT_MOUSE_DOWN, 10, 10, 4), Rec(INPUT_CAPTURE_LOST)});
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].id, u32(Event::MOUSEUP));
    EXPECT_EQ(events[3].Word(0), 0u);
    EXPECT_EQ(events[4].Word(0), 4u);
    EXPECT_EQ(events[4].Word(4), 0u);
    EXPECT_TRUE(Translate({Rec(INPUT_MOUSE_UP, 10, 10, 0)}).empty());
}

TEST_F(EventInputTest, ImeTabletAndOtherRecords) {
    // A composition block: header words 0..7, then text and runs.
    u32 textBytes = 6, runBytes = 12;
    u8* block = static_cast<u8*>(MEMALLOCZ(32 + textBytes + runBytes));
    // The last two words are the byte lengths of what follows the 32 header bytes: two characters
    // and a terminator of 2 bytes each make 6, and one run of three words makes 12.
    u32 header[8] = {0, 2, 2, 1, 0, 1, textBytes, runBytes};
    MemCopy(block, header, 32);
    const wchar text[] = u"\u304b\u306a";
    MemCopy(block + 32, text, 6);
    // Two fields share the value: the low byte (3) arrives as word 0 and the bits from 8 up (1) as
    // word 1. The record's flags are divided by 65535 to give the float.
    u32 tablet = (1u << 8) | 3;
    auto events = Translate({Rec(INPUT_IME_COMPOSITION, 0, 0, 0, 0, block),
                             Rec(INPUT_IME_STATUS, 1, 1, 1, IME_LANG_JAPANESE),
                             Rec(INPUT_TABLET, 0, 0, tablet, 65535), Rec(INPUT_TABLET, 0, 0, 0, 32799),
                             Rec(INPUT_MOVE, -5, 7), Rec(INPUT_ACTIVATE_APP, 0, 0, 5), Rec(INPUT_TIMER),
                             Rec(INPUT_DEVICE_CHANGE, 0, 0, 1)});
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].id, u32(Event::IME_COMPOSITION));
    // The event puts one more word behind the eight header words, the size of the data after it: 9
    // * 4 = 36 bytes, then 6 + 12 = 18 bytes of text and runs. The text therefore starts at byte
    // 36 and not at 32 as in the block.
    ASSERT_EQ(events[0].payload.size(), 36u + 18u);
    EXPECT_EQ(events[0].Word(8), 18u);
    EXPECT_EQ(std::memcmp(events[0].payload.data() + 36, text, 6), 0);
    EXPECT_EQ(events[1].id, u32(Event::IME_STATUS));
    // No handler has run here, so translating the record is what updates the state these two
    // queries read.
    EXPECT_EQ(EventGetImeOpen(), 1u);
    EXPECT_EQ(EventGetImeLanguage(), IME_LANG_JAPANESE);
    EXPECT_EQ(events[2].id, u32(Event::TABLET));
    EXPECT_EQ(events[2].Word(0), 3u);
    EXPECT_EQ(events[2].Word(1), 1u);
    EXPECT_EQ(events[2].Float(2), 1.0f);
    // 32799/65535 has no exact float form, hence the tolerance; the full value above is compared
    // exactly.
    EXPECT_NEAR(events[3].Float(2), 32799.0f / 65535.0f, 1e-7);
    EXPECT_EQ(events[4].id, u32(Event::MOVE));
    EXPECT_EQ(i32(events[4].Word(0)), -5);
    EXPECT_EQ(events[5].id, u32(Event::ACTIVATE));
    // The value 5 is reduced to 1. This ACTIVATE event comes from INPUT_ACTIVATE_APP;
    // INPUT_ACTIVATE with 1 makes no event.
    EXPECT_EQ(events[5].Word(0), 1u);
}

TEST_F(EventInputTest, OversizedImePayloadsAreRefusedNotCorrupting) {
    // A composition whose text passes the queue's 16-bit payload limit is
    // refused (and logged) by the queue; the records around it stay intact.
    u32 textBytes = 70000;
    // 70000 bytes of text are more than the 65535 that a 16-bit size can express. The focus
    // records on both sides would show any damage to the queue.
    u8* block = static_cast<u8*>(MEMALLOCZ(32 + textBytes));
    u32 header[8] = {0, 0, 0, 1, 0, 0, textBytes, 0};
    MemCopy(block, header, 32);
    auto events = Translate({Rec(INPUT_FOCUS_GAINED), Rec(INPUT_IME_COMPOSITION, 0, 0, 0, 0, block),
                             Rec(INPUT_FOCUS_LOST)});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, u32(Event::FOCUS_GAINED));
    EXPECT_EQ(events[1].id, u32(Event::FOCUS_LOST));
}

TEST_F(EventInputTest, EventLevelStateFollowsHandledEvents) {
    // The payload has the shape of a key event, with the code in word 0.
    u32 key[3] = {65, 0, 0};
    EventTrackInputState(Event::KEYDOWN, key);
    EXPECT_EQ(EventIsKeyDown(65), 1u);
    key[0] = 1000;  // outside the table: ignored
    EventTrackInputState(Event::KEYDOWN, key);
    key[0] = 65;
    EventTrackInputState(Event::KEYUP, key);
    EXPECT_EQ(EventIsKeyDown(65), 0u);
    float mouse[6];
    u32 buttons = 5;
    MemZero(mouse, sizeof mouse);
    mouse[2] = 0.25f;
    mouse[3] = 0.5f;
    // The mask must keep its bit pattern inside the float array, so it is copied; an assignment
    // would store 5.0f. Binary 101 means buttons 0 and 2.
    MemCopy(&mouse[4], &buttons, 4);
    // Word 0 names button 0, yet button 2 is down afterwards too: the state is taken from the
    // whole mask and not from the single button of the event.
    EventTrackInputState(Event::MOUSEDOWN, mouse);
    EXPECT_EQ(EventIsButtonDown(0), 1u);
    EXPECT_EQ(EventIsButtonDown(1), 0u);
    EXPECT_EQ(EventIsButtonDown(2), 1u);
    float pos[2];
    EventGetMousePosition(pos);
    EXPECT_EQ(pos[0], 0.25f);
    EventTrackInputState(Event::MOUSEDELTA, mouse);  // deltas change nothing
    u32 size[2] = {640, 480};
    EventTrackInputState(Event::SIZE, size);
    u32 got[2];
    EventGetWindowSize(got);
    EXPECT_EQ(got[1], 480u);
    // Queries assert on a code outside the table, whereas tracking ignores one, as with 1000
    // above.
    EXPECT_ENGINE_ASSERT(EventIsKeyDown(117), "key < KEYS");
    EXPECT_ENGINE_ASSERT(EventIsButtonDown(5), "button < BUTTONS");
}

// ---------------------------------------------------------------------------
// A whole run: the window context pumps a window of the in-memory backend.
// ---------------------------------------------------------------------------

std::mutex g_lock;
// Guarded by g_lock, both when handlers append and when the test reads at the end.
std::vector<QueuedEvent> g_events;
std::atomic<bool> g_windowReady{false};
// 99 means that the handler has not run yet; EventLockMouse is expected to give 0 for refused and
// 1 for locked, so the test can wait for the value to change.
std::atomic<u32> g_lockResult{99};
std::atomic<u32> g_lockWithoutButton{99};
std::atomic<u32> g_keyDownSeen{0};
std::atomic<u32> g_deltas{0};

// Copies the payload bytes, so the test can look at them long after the handler has returned.
void Record(const EventInfo* info, const void* payload) {
    const u8* b = static_cast<const u8*>(payload);
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.push_back({info->id, std::vector<u8>(b, b + info->bytes)});
    if (info->id == Event::KEYDOWN)
        g_keyDownSeen = EventIsKeyDown(65);  // the state includes the event being handled
}

// Asks for the lock from inside the press handler, where button 0 already counts as held; the same
// request in WindowCreate, with nothing held, is refused. Storing the result is what lets the test
// go on to its second move.
void OnMouseDown(const EventInfo* info, const void* payload) {
    Record(info, payload);
    g_lockResult = EventLockMouse(0);
}

void OnDelta(const EventInfo* info, const void* payload) {
    // The lock's own centring arrives as a zero delta; the user's move follows.
    float dx;
    // Byte 8 is float 2 of the payload, the horizontal part. A purely vertical move would be
    // skipped as well, so the test has to move sideways.
    std::memcpy(&dx, static_cast<const u8*>(payload) + 8, 4);
    if (dx == 0.0f)
        return;
    Record(info, payload);
    // Only the first non-zero delta shuts the run down; later ones are still recorded but do not
    // repeat the call.
    if (++g_deltas == 1)
        EventShutdown();
}

void WindowCreate(const EventInfo*, const void*) {
    // No button held: refused with a log line, no assertion.
    g_lockWithoutButton = EventLockMouse(0);
    PortWnd window = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"device", WS_VISIBLE, 0, 0, 0, 200, 100, nullptr);
    // A failed assertion leaves this function at once, so g_windowReady stays false and the wait
    // in the test fails instead of sending input to no window.
    ASSERT_TRUE(window);
    for (u32 id : {u32(Event::KEYDOWN), u32(Event::KEYUP), u32(Event::CHAR), u32(Event::MOUSEMOVE),
                   u32(Event::CAPTURE), u32(Event::SIZE)})
        EventHandlerAdd(id, Record, 0);
    // These two ids get handlers of their own, which call Record themselves; adding Record for
    // them too would store such events twice.
    EventHandlerAdd(Event::MOUSEDOWN, OnMouseDown, 0);
    EventHandlerAdd(Event::MOUSEDELTA, OnDelta, 0);
    g_windowReady = true;
}

TEST_F(InputTest, WindowContextTurnsWindowInputIntoEvents) {
    EventTestStartup();
    EventClearQuitting();
    // Every run starts from scratch (the test may run repeatedly).
    g_events.clear();
    g_windowReady = false;
    g_lockResult = 99;
    g_lockWithoutButton = 99;
    g_keyDownSeen = 0;
    g_deltas = 0;
    // The fixture's own window goes first, leaving the one that WindowCreate makes to take the
    // input.
    PortWindowDestroy(m_window);
    EventContextCreate(WindowCreate, 0, nullptr, nullptr);
    ASSERT_TRUE(TestWaitUntil([] { return g_windowReady.load(); }));
    PortInputSendKey('A', 0, 0);
    PortInputSendKey('A', 0, KEYEVENTF_KEYUP);
    PortInputSendMouseMove(50, 25);
    PortInputSendButton(0, true);
    // Wait until the lock is in place, then move: the move comes as a delta.
    TestWaitUntil([] { return g_lockResult != 99; });
    // Sent before the lock is in place, this could arrive as an ordinary MOUSEMOVE; no delta would
    // follow, and the wait below would have nothing to end it.
    PortInputSendMouseMove(150, 75);
    // Returns because OnDelta calls EventShutdown at the first non-zero delta.
    EventWaitForShutdown();
    PortInputSendButton(0, false);

    EXPECT_EQ(g_lockWithoutButton, 0u);
    EXPECT_EQ(g_lockResult, 1u);
    EXPECT_EQ(g_keyDownSeen, 1u);
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<u32> ids;
    for (auto& e : g_events)
        ids.push_back(e.id);
    // Gives the first event with the id, or null, so each use is preceded by an ASSERT_TRUE. The
    // cast on the null keeps both return types equal, which the deduced lambda type needs.
    auto find = [&](u32 id) {
        for (auto& e : g_events)
            if (e.id == id)
                return &e;
        return static_cast<QueuedEvent*>(nullptr);
    };
    ASSERT_TRUE(find(Event::SIZE));
    EXPECT_EQ(find(Event::SIZE)->Word(0), 200u);
    ASSERT_TRUE(find(Event::KEYDOWN));
    EXPECT_EQ(find(Event::KEYDOWN)->Word(0), 65u);
    ASSERT_TRUE(find(Event::CHAR));
    // The character is compared through the low 16 bits only. It is a lower-case 'a', as the key
    // was sent without Shift.
    EXPECT_EQ(find(Event::CHAR)->Word(0) & 0xFFFF, u32('a'));
    ASSERT_TRUE(find(Event::KEYUP));
    ASSERT_TRUE(find(Event::MOUSEMOVE));
    EXPECT_EQ(find(Event::MOUSEMOVE)->Float(2), 0.25f);
    EXPECT_EQ(find(Event::MOUSEMOVE)->Float(3), 0.75f);
    ASSERT_TRUE(find(Event::CAPTURE));
    EXPECT_EQ(find(Event::CAPTURE)->Word(0), 0u);
    ASSERT_TRUE(find(Event::MOUSEDELTA));
    // From the centre (100, 50) to (150, 75): +0.25 across, -0.25 up.
    EXPECT_EQ(find(Event::MOUSEDELTA)->Float(2), 0.25f);
    EXPECT_EQ(find(Event::MOUSEDELTA)->Float(3), -0.25f);
    // No handler gives back the lock taken in OnMouseDown, so it is dropped here.
    InputUnlockMouse();
}

}  // namespace
