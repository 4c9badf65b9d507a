#include "InputTestSupport.h"

#include <malloc.h>

#include "Core/Basics/Mem.h"

namespace {

PortLParam KeyLParam(u32 scan, bool extended, bool repeat = false, bool up = false) {
    return PortMakeKeyLParam(1, scan, extended, false, repeat, up);
}

TEST_F(InputTest, KeyCodesFollowThePhysicalKey) {
    struct Case {
        u32 vk;
        u32 scan;
        bool extended;
        u32 key;
    } cases[] = {
        {VK_SNAPSHOT, 0x37, true, 16},           // Print Screen from the virtual key
        {'A', 0x1E, false, 65},                  // letters
        {'0', 0x0B, false, 48},                  // digits
        {VK_F1, 0x3B, false, 32},                // function keys
        {VK_DELETE, 0x53, true, 19},             // Delete
        {VK_DECIMAL, 0x53, false, 92},           // keypad point: the non-extended Delete
        {VK_RETURN, 0x1C, false, 20},            // main Enter
        {VK_RETURN, 0x1C, true, 105},            // keypad Enter
        {VK_CONTROL, 0x1D, false, 1},            // left Control
        {VK_CONTROL, 0x1D, true, 115},           // right Control
        {VK_MENU, 0x38, true, 114},              // right Alt
        {VK_NUMPAD0 + 7, 0x47, false, 102},      // keypad 7 (either Num Lock state)
        {VK_HOME, 0x47, true, 24},               // Home
        {VK_NUMLOCK, 0x45, true, 11},            // Num Lock
        {VK_SCROLL, 0x46, false, 116},           // not in the map
        {VK_OEM_3, 0x29, false, 17},
        {'Q', 0x10, false, 81},                  // the position, whatever the layout says
    };
    for (const Case& c : cases)
        EXPECT_EQ(InputKeyFromMessage(c.vk, KeyLParam(c.scan, c.extended)), c.key) << std::hex << c.scan;
}

TEST_F(InputTest, KeyAndCharacterRecords) {
    struct Case {
        u32 message;
        PortWParam wParam;
        PortLParam lParam;
        int written;
        u32 type, value, flags;
    } cases[] = {
        {WM_KEYDOWN, 'A', KeyLParam(0x1E, false), 1, INPUT_KEY_DOWN, 65, 0},
        {WM_KEYDOWN, 'A', KeyLParam(0x1E, false, true), 1, INPUT_KEY_DOWN, 65, 0x4000},
        {WM_KEYUP, 'A', KeyLParam(0x1E, false, true, true), 1, INPUT_KEY_UP, 65, 0x4000},
        {WM_SYSKEYDOWN, VK_RETURN, KeyLParam(0x1C, false), 0, 0, 0, 0},  // Alt+Return
        {WM_SYSKEYDOWN, VK_F4, KeyLParam(0x3E, false), 0, 0, 0, 0},      // Alt+F4
        {WM_SYSKEYUP, VK_F4, KeyLParam(0x3E, false, true, true), 1, INPUT_KEY_UP, 35, 0x4000},
        {WM_KEYDOWN, VK_PROCESSKEY, KeyLParam(0x1E, false), 0, 0, 0, 0},
        {WM_CHAR, 0x1B, KeyLParam(0x01, false), 0, 0, 0, 0},  // Escape
        {WM_CHAR, 0x08, KeyLParam(0x0E, false), 0, 0, 0, 0},  // Backspace
        {WM_CHAR, 0x7F, KeyLParam(0x0E, false), 0, 0, 0, 0},  // DEL
        {WM_CHAR, 0x00E9, KeyLParam(0x12, false, true), 1, INPUT_CHAR, 0xE9, 0x4000},
        {INPUT_MSG_IME_CHAR, 0x4E2D, 0, 1, INPUT_IME_CHAR, 0x4E2D, 0},
        {WM_ACTIVATE, 0x10000, 0, 1, INPUT_ACTIVATE, 0, 0},  // only the low word counts
        {WM_ACTIVATEAPP, 1, 0, 1, INPUT_ACTIVATE_APP, 1, 0},
        {WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, 1, INPUT_DEVICE_CHANGE, 1, 0},
        {WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0, 1, INPUT_DEVICE_CHANGE, 0, 0},
        {WM_DEVICECHANGE, 7, 0, 0, 0, 0, 0},
        {INPUT_MSG_DEVICE_ERROR, 0, 0, 1, INPUT_DEVICE_ERROR, 0, 0},
        {INPUT_MSG_DEVICE_RESET, 0, 0, 1, INPUT_DEVICE_RESET, 0, 0},
        {WM_TIMER, 1, 0, 1, INPUT_TIMER, 0, 0},
        {WM_PAINT, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        InputOsMessage msg = {m_window, c.message, c.wParam, c.lParam, nullptr};
        InputRecord out;
        std::memset(&out, 0, sizeof out);
        ASSERT_EQ(InputTranslateMessage(&msg, &out), c.written) << std::hex << c.message << " " << c.wParam;
        if (c.written) {
            EXPECT_EQ(out.type, c.type) << std::hex << c.message;
            EXPECT_EQ(out.value, c.value) << std::hex << c.message;
            EXPECT_EQ(out.flags, c.flags) << std::hex << c.message;
        }
    }
    InputOsMessage size = {m_window, WM_SIZE, 0, PortMakeLParam(-3, 70), nullptr};
    InputRecord out;
    ASSERT_EQ(InputTranslateMessage(&size, &out), 1);
    EXPECT_EQ(out.type, INPUT_SIZE);
    EXPECT_EQ(out.x, -3);  // sign-extended
    EXPECT_EQ(out.y, 70);
}

TEST_F(InputTest, RecordsNeverCarryWordsOfThePreviousRecord) {
    InputPostMessage(m_window, WM_LBUTTONDOWN, MK_LBUTTON, PortMakeLParam(5, 6));
    InputPostMessage(m_window, WM_KILLFOCUS, 0, 0);
    InputPostMessage(m_window, WM_LBUTTONUP, 0, PortMakeLParam(5, 6));
    auto records = PopAll();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, u32(INPUT_MOUSE_DOWN));
    EXPECT_EQ(records[1].type, u32(INPUT_FOCUS_LOST));
    EXPECT_EQ(records[1].x, 0);
    EXPECT_EQ(records[1].y, 0);
    EXPECT_EQ(records[1].value, 0u);
}

TEST_F(InputTest, CompactionDropsUnreadInputAfterTwoFrames) {
    // Drained by pops: the queue restarts at 0 and compaction cuts nothing.
    InputPostMessage(m_window, WM_TIMER, 0, 0);
    PopAll();
    InputQueueCompact(m_window);
    InputPostMessage(m_window, WM_TIMER, 1, 0);
    EXPECT_EQ(PopAll().size(), 1u);

    // Never popped: still there after the first and the second compaction
    // that saw it, gone at the third.
    InputPostMessage(m_window, WM_TIMER, 2, 0);
    InputQueueCompact(m_window);  // 1st: sees it
    InputQueueCompact(m_window);  // 2nd
    InputOsMessage msg;
    // Peek without losing it: pop it and push it back is not possible, so
    // count what a fresh set of pops would see after each step instead.
    InputPostMessage(m_window, WM_TIMER, 3, 0);
    InputQueueCompact(m_window);  // 3rd: the first record goes
    ASSERT_EQ(InputPopOsMessage(&msg), 1);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(InputPopOsMessage(&msg), 0);
}

TEST_F(InputTest, CloseRecordsDestroyTheWindow) {
    // A popped WM_CLOSE destroys the window during translation, no record.
    InputPostMessage(m_window, WM_CLOSE, 0, 0);
    EXPECT_EQ(PopAll().size(), 0u);
    EXPECT_FALSE(PortWindowIsWindow(m_window));

    // One that is cut unread destroys it at that compaction.
    PortWnd w = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"", 0, 0, 0, 0, 10, 10, nullptr);
    InputResetForTest();
    InputPostMessage(w, WM_CLOSE, 0, 0);
    InputQueueCompact(w);
    EXPECT_TRUE(PortWindowIsWindow(w));
    InputQueueCompact(w);
    EXPECT_TRUE(PortWindowIsWindow(w));
    InputQueueCompact(w);
    EXPECT_FALSE(PortWindowIsWindow(w));
}

TEST_F(InputTest, ButtonsTakeAndReleaseTheCapture) {
    InputPostMessage(m_window, WM_LBUTTONDOWN, 0, PortMakeLParam(1, 2));
    InputPostMessage(m_window, WM_RBUTTONDOWN, 0, PortMakeLParam(1, 2));
    auto downs = PopOfType(INPUT_MOUSE_DOWN);
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[1].value, 2u);
    EXPECT_EQ(PortWindowGetCapture(), m_window);
    InputPostMessage(m_window, WM_LBUTTONUP, 0, PortMakeLParam(1, 2));
    PopAll();
    EXPECT_EQ(PortWindowGetCapture(), m_window);  // one button still held
    InputPostMessage(m_window, WM_RBUTTONUP, 0, PortMakeLParam(1, 2));
    PopAll();
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    // Double click and extra buttons.
    InputPostMessage(m_window, WM_XBUTTONDBLCLK, PortWParam(XBUTTON1) << 16, PortMakeLParam(3, 4));
    auto x = PopOfType(INPUT_MOUSE_DOWN);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].value, 3u);
    EXPECT_EQ(x[0].flags, 1u);
    // Losing the capture with a button held.
    PortWindowReleaseCapture();
    Pump();
    auto lost = PopOfType(INPUT_CAPTURE_LOST);
    EXPECT_EQ(lost.size(), 1u);
    InputPostMessage(m_window, WM_CAPTURECHANGED, 0, 0);  // nothing held now
    EXPECT_EQ(PopAll().size(), 0u);
}

TEST_F(InputTest, WheelPointsAreConvertedToClientCoordinates) {
    InputPostMessage(m_window, WM_MOUSEWHEEL, PortWParam(u16(i16(-120))) << 16, PortMakeLParam(150, 130));
    InputPostMessage(nullptr, WM_MOUSEWHEEL, 120 << 16, PortMakeLParam(150, 130));  // no window: dropped
    InputPostMessage(m_window, WM_TIMER, 0, 0);
    auto records = PopAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, u32(INPUT_MOUSE_WHEEL));
    EXPECT_EQ(records[0].x, 50);
    EXPECT_EQ(records[0].y, 30);
    EXPECT_EQ(i32(records[0].value), -120);
    EXPECT_EQ(records[1].type, u32(INPUT_TIMER));
}

TEST_F(InputTest, MouseLockReportsMovesFromTheCentreAndRecentres) {
    PortInputSendMouseMove(150, 150);
    ASSERT_EQ(InputLockMouse(), 1);
    PortPoint p;
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 300);  // centre of the client area at (100, 100, 500, 300)
    EXPECT_EQ(p.y, 200);
    Pump();
    PopAll();
    PortInputSendMouseMove(310, 195);
    Pump();
    auto moves = PopOfType(INPUT_MOUSE_MOVE);
    ASSERT_GE(moves.size(), 1u);
    EXPECT_EQ(moves[0].x, 10);
    EXPECT_EQ(moves[0].y, -5);
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 300);  // re-centred
    PortRect clip;
    PortCursorGetClip(&clip);
    EXPECT_EQ(clip.left, 100);
    EXPECT_EQ(clip.right, 500);
    InputUnlockMouse();
    PortCursorGetPos(&p);
    EXPECT_EQ(p.x, 150);  // back where it was
    PortCursorGetClip(&clip);
    EXPECT_EQ(clip.right, 1920);
    InputUnlockMouse();  // unlocking an unlocked mouse does nothing
}

TEST_F(InputTest, PumpDispatchesToTheWindowAndReportsQuit) {
    PortInputSendKey(VK_SHIFT, 0, 0);
    PortInputSendKey('Z', 0, 0);
    PortInputSendMouseMove(120, 110);
    Pump();
    auto records = PopAll();
    std::vector<u32> types;
    for (auto& r : records)
        types.push_back(r.type);
    std::vector<u32> expected = {INPUT_KEY_DOWN, INPUT_KEY_DOWN, INPUT_CHAR, INPUT_MOUSE_MOVE};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(records[1].value, 90u);
    EXPECT_EQ(records[2].value, u32('Z'));
    EXPECT_EQ(records[3].x, 20);
    EXPECT_EQ(InputIsKeyDownAsync(2), 1);
    EXPECT_EQ(InputIsKeyDown(2), 1);
    PortInputSendKey(VK_SHIFT, 0, KEYEVENTF_KEYUP);
    EXPECT_EQ(InputIsKeyDown(2), 0);
    PortInputSendKey(VK_CAPITAL, 0, 0);
    EXPECT_EQ(InputIsKeyToggled(5), 1);
    PortInputSendKey(VK_CAPITAL, 0, KEYEVENTF_KEYUP);
    PortInputSendKey(VK_CAPITAL, 0, 0);
    EXPECT_EQ(InputIsKeyToggled(5), 0);
    PortWindowPostQuit(0);
    int quit = 0;
    while (InputPumpMessage(&quit) && !quit) {
    }
    EXPECT_EQ(quit, 1);
    EXPECT_ENGINE_ASSERT(InputIsKeyDown(3), "No valid case for switch variable 'key'");
}

TEST_F(InputTest, KeyToCharUsesTheLayout) {
    EXPECT_EQ(InputKeyToChar(65), 'A');
    EXPECT_EQ(InputKeyToChar(48), '0');
    EXPECT_EQ(InputKeyToChar(7), '-');
    EXPECT_EQ(InputKeyToChar(99), 0);   // keypad 4 without Num Lock moves, types nothing
    EXPECT_EQ(InputKeyToChar(44), 0);   // a code never produced
}

// Bytes the C library's heap has handed out and not had back (blocks of
// their own mapping and those in its arenas); 0 where the heap is not the C
// library's (the sanitizer build, whose leak checker does the counting there).
std::size_t MappedHeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.hblkhd + info.uordblks;
}
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZX_TEST_ASAN 1
#endif

TEST_F(InputTest, UnreadBlocksAreFreedWithTheirRecords) {
    // An attached block that is compacted away unread is freed: the heap's
    // count of bytes in use shows it.
    const std::size_t kBytes = 8u << 20;
    std::size_t before = MappedHeapBytes();
    void* block = MEMALLOCZ(kBytes);
    bool counted = MappedHeapBytes() >= before + kBytes;
#ifndef ZX_TEST_ASAN
    ASSERT_TRUE(counted) << "the C library counts the bytes it hands out";
#endif
    InputOsMessage msg = {m_window, INPUT_MSG_COMPOSITION, 0, 0, block};
    InputPostOsMessage(&msg);
    for (int i = 0; i < 3; ++i)
        InputQueueCompact(m_window);
    InputOsMessage none;
    EXPECT_EQ(InputPopOsMessage(&none), 0);
    if (counted) {
        EXPECT_LT(MappedHeapBytes(), before + kBytes) << "the unread block was not freed";
    }
}

}  // namespace
