/*
 * Turns device-window messages into input records on demand. InputPostMessage shows a message to
 * the input method and appends it to one byte queue; InputPopRecord takes messages out in order
 * and InputTranslateMessage converts them, so held buttons, capture and leave tracking change when
 * a message is popped, not when it arrives. InputQueueCompact ages out records that nobody pops,
 * and its marks and offsets must stay in step with the storage. Two sorted copies of one key table
 * map virtual keys to key codes and back. The mouse lock turns mouse moves from positions into
 * offsets from the client centre.
 */
#include "Engine/Input/Input.h"

#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/Tablet.h"
#include "Port/Window/Keys.h"

namespace {

// ---------------------------------------------------------------------------
// The key map: 110 rows of (virtual key, key code)
// ---------------------------------------------------------------------------

struct KeyRow {
    // May carry VK_EXTENDED in bit 31, which tells apart keys sharing a virtual key, such as left
    // Control (code 1) and right Control (code 115).
    u32 vk;
    u32 key;
};

// Must equal the number of rows BuildRows writes: both tables have exactly this size and the
// binary searches cover all of it.
constexpr u32 KEY_ROWS = 110;
KeyRow s_byVk[KEY_ROWS];   // sorted by virtual key, unsigned
KeyRow s_byKey[KEY_ROWS];  // sorted by key code, signed
bool s_tablesBuilt = false;

// Fills rows and returns how many it wrote, without a bounds check, so a new row needs KEY_ROWS
// raised with it. Order counts where two rows share a key code: the stable sort keeps the earlier
// one first, and LookupKey returns that one.
u32 BuildRows(KeyRow* rows) {
    u32 n = 0;
    auto add = [&](u32 vk, u32 key) { rows[n++] = {vk, key}; };
    for (u32 i = 0; i < 26; ++i)
        add('A' + i, 65 + i);
    for (u32 i = 0; i < 10; ++i)
        add('0' + i, 48 + i);
    for (u32 i = 0; i < 12; ++i)
        add(VK_F1 + i, 32 + i);
    // Codes 95 to 104 appear twice, here and in the navigation rows below. These come first, so
    // code 95 maps back to VK_NUMPAD0 and not to VK_INSERT.
    for (u32 i = 0; i < 10; ++i)
        add(VK_NUMPAD0 + i, 95 + i);
    // The keypad without Num Lock: non-extended navigation keys.
    add(VK_INSERT, 95);
    add(VK_END, 96);
    add(VK_DOWN, 97);
    add(VK_NEXT, 98);
    add(VK_LEFT, 99);
    add(VK_CLEAR, 100);
    add(VK_RIGHT, 101);
    add(VK_HOME, 102);
    add(VK_UP, 103);
    add(VK_PRIOR, 104);
    add(VK_MENU, 0);
    add(VK_CONTROL, 1);
    add(VK_SHIFT, 2);
    add(VK_OEM_7, 3);
    add(VK_OEM_5, 4);
    add(VK_CAPITAL, 5);
    add(VK_OEM_COMMA, 6);
    add(VK_OEM_MINUS, 7);
    add(VK_OEM_PLUS, 8);
    add(VK_ESCAPE, 9);
    add(VK_OEM_4, 10);
    add(VK_NUMLOCK | VK_EXTENDED, 11);
    add(VK_OEM_PERIOD, 12);
    add(VK_OEM_6, 13);
    add(VK_OEM_1, 14);
    add(VK_OEM_2, 15);
    add(VK_OEM_3, 17);
    add(VK_BACK, 18);
    add(VK_DELETE | VK_EXTENDED, 19);
    add(VK_RETURN, 20);
    add(VK_SPACE, 21);
    add(VK_TAB, 22);
    add(VK_END | VK_EXTENDED, 23);
    add(VK_HOME | VK_EXTENDED, 24);
    add(VK_INSERT | VK_EXTENDED, 25);
    add(VK_NEXT | VK_EXTENDED, 26);
    add(VK_PRIOR | VK_EXTENDED, 27);
    add(VK_DOWN | VK_EXTENDED, 28);
    add(VK_LEFT | VK_EXTENDED, 29);
    add(VK_RIGHT | VK_EXTENDED, 30);
    add(VK_UP | VK_EXTENDED, 31);
    add(VK_ADD, 91);
    // Ahead of the plain VK_DELETE row, so code 92 maps back to VK_DECIMAL.
    add(VK_DECIMAL, 92);
    add(VK_DELETE, 92);
    add(VK_DIVIDE, 93);
    add(VK_MULTIPLY, 94);
    add(VK_RETURN | VK_EXTENDED, 105);
    add(VK_SUBTRACT, 106);
    add(VK_KANA, 112);
    add(VK_KANJI, 113);
    add(VK_MENU | VK_EXTENDED, 114);
    add(VK_CONTROL | VK_EXTENDED, 115);
    return n;
}

// ---------------------------------------------------------------------------
// The OS message queue
// ---------------------------------------------------------------------------

constexpr u32 RECORD_BYTES = sizeof(InputOsMessage);

// First-in, first-out queue of equal-sized records copied as raw bytes. Offsets and marks are byte
// positions in storage. The copy is shallow: popping a record hands its data pointer, and the duty
// to free it, to the caller.
struct InputOsQueue {
    TArray<u8, 4096> storage;
    u32 size = 0;  // record size, fixed by the first push
    u32 readOffset = 0;
    // Position of the last record pushed as a close request, -1 for none; wider than the u32
    // offsets so that -1 stays distinct.
    i64 closeOffset = -1;
    // Queue ends noted by earlier compactions. The two are used in turn, so the one being read was
    // set two calls ago.
    u32 mark[2] = {0, 0};
    u32 toggle = 0;

    void Push(const void* record, u32 bytes, bool close) {
        ASSERTMSG(bytes, "size");
        ASSERTMSG(!size || bytes == size, "!m_size || (size == m_size)");
        // Repeats the assertions as a plain test, so a wrong size leaves the queue untouched even
        // where an assertion lets execution go on.
        if (!bytes || (size && bytes != size))
            return;
        size = bytes;
        u32 offset = storage.Count();
        storage.Append(static_cast<const u8*>(record), bytes);
        if (close)
            closeOffset = offset;
    }

    bool Pop(void* record, u32 bytes) {
        ASSERTMSG(!size || bytes == size, "!m_size || (size == m_size)");
        if (!size || bytes != size || u64(readOffset) + size > storage.Count())
            return false;
        MemCopy(record, storage.Ptr() + readOffset, size);
        readOffset += size;
        // Once everything is read the storage starts over at 0. The marks and the close position
        // must go too, or they would refer to records pushed later.
        if (readOffset == storage.Count()) {
            storage.SetCount(0);
            readOffset = 0;
            closeOffset = -1;
            mark[0] = mark[1] = 0;
        }
        return true;
    }
};

InputOsQueue s_queue;

// One bit for each held button, 1 << button number; the capture is taken when it leaves zero and
// released when it returns to zero.
u32 s_heldButtons = 0;
bool s_trackingLeave = false;
bool s_mouseLocked = false;
PortPoint s_savedCursor = {0, 0};
// Screen point that locked mouse moves are measured from.
PortPoint s_lockCentre = {0, 0};

// Needs the tables built. Unsigned order puts the rows with VK_EXTENDED after the plain ones.
u32 LookupVk(u32 vk) {
    KeyRow* end = s_byVk + KEY_ROWS;
    KeyRow* it = std::lower_bound(s_byVk, end, vk, [](const KeyRow& row, u32 v) { return row.vk < v; });
    return it != end && it->vk == vk ? it->key : KEY_UNKNOWN;
}

// Returns the first row with this code, or null. A negative code sorts before every row and so
// matches none.
const KeyRow* LookupKey(u32 key) {
    KeyRow* end = s_byKey + KEY_ROWS;
    KeyRow* it = std::lower_bound(s_byKey, end, i32(key), [](const KeyRow& row, i32 k) { return i32(row.key) < k; });
    return it != end && it->key == key ? it : nullptr;
}

// Confines the cursor to the focus window's client area, moves it to the centre and stores that
// centre in basis. A client area of 800 by 600 whose corner is at screen (100, 50) gives the clip
// 100..900 by 50..650 and the centre (500, 350).
int ClipCursorToFocus(PortPoint* basis) {
    PortWnd focus = PortWindowGetFocus();
    PortRect rect;
    if (!PortWindowGetClientRect(focus, &rect))
        return 0;
    PortPoint origin = {0, 0};
    PortWindowMapPoints(focus, nullptr, &origin, 1);
    rect.left += origin.x;
    rect.right += origin.x;
    rect.top += origin.y;
    rect.bottom += origin.y;
    PortCursorClip(&rect);
    ASSERTMSG(basis, "basis");
    if (!basis)
        return 0;
    basis->x = (rect.left + rect.right) / 2;
    basis->y = (rect.top + rect.bottom) / 2;
    return PortCursorSetPos(basis->x, basis->y) ? 1 : 0;
}

void ButtonRecord(const InputOsMessage* msg, InputRecord* out, u32 button, bool down, bool dbl) {
    out->x = PortLParamX(msg->lParam);
    out->y = PortLParamY(msg->lParam);
    out->value = button;
    if (down) {
        out->type = INPUT_MOUSE_DOWN;
        out->flags = dbl ? 1 : 0;
        // Only the first button down takes the capture, so a drag with several buttons keeps it
        // until the last one is released.
        if (!s_heldButtons)
            PortWindowSetCapture(msg->window);
        s_heldButtons |= 1u << button;
    } else {
        out->type = INPUT_MOUSE_UP;
        out->flags = 0;
        // Cleared before the release, so a WM_CAPTURECHANGED caused by it finds no button held and
        // is not reported as a lost capture.
        s_heldButtons &= ~(1u << button);
        if (!s_heldButtons)
            PortWindowReleaseCapture();
    }
}

int KeyRecord(const InputOsMessage* msg, InputRecord* out) {
    u32 key = InputKeyFromMessage(msg->wParam, msg->lParam);
    // Code 35 is F4, since F1 is 32. Only the key-down is swallowed; the matching key-up still
    // yields a record.
    if (msg->message == WM_SYSKEYDOWN && (key == KEY_RETURN || key == 35))
        return 0;  // Alt+Return and Alt+F4 never reach scripts
    if (msg->wParam == VK_PROCESSKEY)
        return 0;  // the input method owns the key
    bool down = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
    out->type = down ? INPUT_KEY_DOWN : INPUT_KEY_UP;
    out->value = key;
    // Bit 30 of lParam, the previous key state, lands on 0x4000: on a key-down it marks an
    // auto-repeat.
    out->flags = u32((u64(msg->lParam) >> 16) & 0x4000);
    return 1;
}

int CharRecord(const InputOsMessage* msg, InputRecord* out, u32 type) {
    // Control characters such as Backspace, Tab and Return are dropped here; those keys are
    // reported through key records.
    if (msg->wParam < 32 || msg->wParam == 127)
        return 0;
    out->type = type;
    out->value = u32(msg->wParam & 0xFFFF);
    out->flags = u32((u64(msg->lParam) >> 16) & 0x4000);
    return 1;
}

}  // namespace

void InputKeyTablesInit() {
    if (s_tablesBuilt)
        return;
    u32 n = BuildRows(s_byVk);
    ASSERT(n == KEY_ROWS);
    // Copied before s_byVk is sorted, so that rows with equal key codes keep the order of
    // BuildRows.
    MemCopy(s_byKey, s_byVk, sizeof s_byVk);
    std::stable_sort(s_byVk, s_byVk + KEY_ROWS, [](const KeyRow& a, const KeyRow& b) { return a.vk < b.vk; });
    std::stable_sort(s_byKey, s_byKey + KEY_ROWS,
                     [](const KeyRow& a, const KeyRow& b) { return i32(a.key) < i32(b.key); });
    s_tablesBuilt = true;
}

// Derives the key from the scan code in bits 16 to 23 of lParam, not from wParam, which keeps it
// tied to the physical key. Print Screen is the exception: it has no row and is recognised by
// wParam alone.
u32 InputKeyFromMessage(PortWParam wParam, PortLParam lParam) {
    InputKeyTablesInit();
    if (wParam == VK_SNAPSHOT)
        return KEY_PRINTSCREEN;
    u32 vk = PortKeyScanToVk(u32((u64(lParam) >> 16) & 0xFF));
    // The layout answers with a plain virtual key; one carrying the extended
    // bit would name no row and counts as an unknown key.
    if (vk & VK_EXTENDED)
        return KEY_UNKNOWN;
    // Bit 24 marks an extended key. With VK_RETURN it selects code 105, the keypad Enter, instead
    // of 20.
    if (u64(lParam) & (1u << 24))
        vk |= VK_EXTENDED;
    return LookupVk(vk);
}

// The input method sees the record before it is queued and can change it or attach data. The
// record is queued whatever the filter answers; the answer only tells the window procedure whether
// the message is handled.
int InputPostMessage(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    InputOsMessage record = {window, message, wParam, lParam, nullptr};
    int result = ImeFilterMessage(&record);
    s_queue.Push(&record, RECORD_BYTES, message == WM_CLOSE);
    return result;
}

int InputPostOsMessage(const InputOsMessage* record) {
    s_queue.Push(record, RECORD_BYTES, false);
    return 1;
}

// Cuts away what was popped and what was already queued two calls ago. If nothing is popped and
// the queue holds 2, 3 and 4 records at three successive calls, the third cuts 2 and leaves 2,
// with the marks moved to 1 and 2 records.
void InputQueueCompact(PortWnd window) {
    InputOsQueue& q = s_queue;
    q.toggle = 1 - q.toggle;
    u32 cut = std::max(q.readOffset, q.mark[q.toggle]);
    q.mark[q.toggle] = q.storage.Count();
    if (!cut)
        return;
    u32 count = q.storage.Count();
    if (cut > count)
        cut = count;
    // Blocks attached to records that nobody popped go with them.
    for (u32 offset = q.readOffset; offset + RECORD_BYTES <= cut; offset += RECORD_BYTES) {
        InputOsMessage dropped;
        MemCopy(&dropped, q.storage.Ptr() + offset, RECORD_BYTES);
        if (dropped.data)
            MemFree(dropped.data);
    }
    MemMove(q.storage.Ptr(), q.storage.Ptr() + cut, count - cut);
    q.storage.SetCount(count - cut);
    bool closeCut = false;
    if (q.closeOffset != -1) {
        if (q.closeOffset > i64(cut)) {
            q.closeOffset -= cut;
        } else {
            q.closeOffset = -1;
            closeCut = true;
        }
    }
    // Positions inside the removed part become 0, the new start of the queue.
    auto shift = [cut](u32 v) { return v > cut ? v - cut : 0u; };
    q.readOffset = shift(q.readOffset);
    q.mark[0] = shift(q.mark[0]);
    q.mark[1] = shift(q.mark[1]);
    // Dropping the record must not lose the user's request to close, so the window is destroyed
    // here. This comes last, when the offsets match the storage again, in case the destruction
    // queues further messages.
    if (closeCut)
        PortWindowDestroy(window);
}

int InputPopOsMessage(InputOsMessage* record) { return s_queue.Pop(record, RECORD_BYTES) ? 1 : 0; }

// Skips messages that translate to nothing, so 0 means the queue is drained. The caller takes over
// the data block of a returned record.
int InputPopRecord(InputRecord* osMsg) {
    ASSERTMSG(osMsg, "osMsg");
    if (!osMsg)
        return 0;
    InputOsMessage msg;
    while (s_queue.Pop(&msg, RECORD_BYTES)) {
        // Every record starts clean: no word of the previous one shows through.
        MemZero(osMsg, sizeof *osMsg);
        if (InputTranslateMessage(&msg, osMsg))
            return 1;
        if (msg.data && !osMsg->data)
            MemFree(msg.data);  // a block that no record carries on
    }
    return 0;
}

// Writes only the fields a message uses, so out should be zeroed beforehand, as InputPopRecord
// does. Returning 0 means no record, though state such as the held buttons or the window may still
// have changed.
int InputTranslateMessage(const InputOsMessage* msg, InputRecord* out) {
    switch (msg->message) {
        case WM_MOVE:
            out->type = INPUT_MOVE;
            out->x = PortLParamX(msg->lParam);
            out->y = PortLParamY(msg->lParam);
            return 1;
        case WM_SIZE:
            out->type = INPUT_SIZE;
            out->x = PortLParamX(msg->lParam);
            out->y = PortLParamY(msg->lParam);
            return 1;
        case WM_ACTIVATE:
            out->type = INPUT_ACTIVATE;
            out->value = PortLoWord(msg->wParam) ? 1 : 0;
            return 1;
        case WM_SETFOCUS:
            ImeOnSetFocus(msg->window);
            out->type = INPUT_FOCUS_GAINED;
            return 1;
        case WM_KILLFOCUS:
            ImeOnKillFocus(msg->window);
            out->type = INPUT_FOCUS_LOST;
            return 1;
        case WM_CLOSE:
            // A close request produces no record; popping it destroys the window.
            PortWindowDestroy(msg->window);
            return 0;
        case WM_ACTIVATEAPP:
            out->type = INPUT_ACTIVATE_APP;
            out->value = u32(msg->wParam);
            return 1;
        case WM_INPUTLANGCHANGE:
        case WM_IME_STARTCOMPOSITION:
        case WM_IME_ENDCOMPOSITION:
        case WM_IME_COMPOSITION:
        case WM_IME_SETCONTEXT:
        case WM_IME_NOTIFY:
        case INPUT_MSG_IME_READING_POSTED:
            return ImeTranslateMessage(msg, out);
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYUP:
            return KeyRecord(msg, out);
        case WM_CHAR:
            return CharRecord(msg, out, INPUT_CHAR);
        case INPUT_MSG_IME_CHAR:
            return CharRecord(msg, out, INPUT_IME_CHAR);
        case WM_TIMER:
            out->type = INPUT_TIMER;
            return 1;
        case WM_MOUSEMOVE: {
            // Leave tracking is requested once and again only after WM_MOUSELEAVE; a failed
            // request is retried on the next move.
            if (!s_trackingLeave)
                s_trackingLeave = PortWindowTrackMouseLeave(msg->window);
            PortPoint pt = {PortLParamX(msg->lParam), PortLParamY(msg->lParam)};
            if (s_mouseLocked) {
                if (!PortWindowClientToScreen(msg->window, &pt))
                    return 0;
                // While locked, x and y are movement, not position: with the centre at (500, 350),
                // a cursor at (512, 345) gives (12, -5).
                out->x = pt.x - s_lockCentre.x;
                out->y = pt.y - s_lockCentre.y;
                // Recentring leaves room to move in every direction, and recomputing the centre
                // follows a window that has moved.
                ClipCursorToFocus(&s_lockCentre);
            } else {
                out->x = pt.x;
                out->y = pt.y;
            }
            out->type = INPUT_MOUSE_MOVE;
            return 1;
        }
        case WM_LBUTTONDOWN: ButtonRecord(msg, out, 0, true, false); return 1;
        case WM_LBUTTONUP: ButtonRecord(msg, out, 0, false, false); return 1;
        case WM_LBUTTONDBLCLK: ButtonRecord(msg, out, 0, true, true); return 1;
        case WM_RBUTTONDOWN: ButtonRecord(msg, out, 2, true, false); return 1;
        case WM_RBUTTONUP: ButtonRecord(msg, out, 2, false, false); return 1;
        case WM_RBUTTONDBLCLK: ButtonRecord(msg, out, 2, true, true); return 1;
        case WM_MBUTTONDOWN: ButtonRecord(msg, out, 1, true, false); return 1;
        case WM_MBUTTONUP: ButtonRecord(msg, out, 1, false, false); return 1;
        case WM_MBUTTONDBLCLK: ButtonRecord(msg, out, 1, true, true); return 1;
        case WM_XBUTTONDOWN:
        case WM_XBUTTONUP:
        case WM_XBUTTONDBLCLK: {
            // Numbers continue after left 0, middle 1 and right 2.
            u32 button = PortHiWord(msg->wParam) == 1 ? 3 : 4;
            ButtonRecord(msg, out, button, msg->message != WM_XBUTTONUP, msg->message == WM_XBUTTONDBLCLK);
            return 1;
        }
        case WM_MOUSEWHEEL: {
            PortPoint pt = {PortLParamX(msg->lParam), PortLParamY(msg->lParam)};
            // Unlike the other mouse messages, the wheel carries screen coordinates.
            if (!PortWindowScreenToClient(msg->window, &pt))
                return 0;
            out->type = INPUT_MOUSE_WHEEL;
            out->x = pt.x;
            out->y = pt.y;
            // The high word is a signed delta: 0xFF88 is -120 and is stored as 0xFFFFFF88.
            out->value = u32(i32(i16(u16(PortHiWord(msg->wParam)))));
            return 1;
        }
        case WM_CAPTURECHANGED:
            // Matters only during a drag. Forgetting the held buttons lets the next press take the
            // capture again.
            if (!s_heldButtons)
                return 0;
            s_heldButtons = 0;
            out->type = INPUT_CAPTURE_LOST;
            return 1;
        case WM_DEVICECHANGE:
            if (msg->wParam == DBT_DEVICEARRIVAL || msg->wParam == DBT_DEVICEREMOVECOMPLETE) {
                out->type = INPUT_DEVICE_CHANGE;
                out->value = msg->wParam == DBT_DEVICEARRIVAL ? 1 : 0;
                return 1;
            }
            return 0;
        case WM_MOUSELEAVE:
            MemZero(out, sizeof *out);
            out->type = INPUT_MOUSE_LEAVE;
            s_trackingLeave = false;
            return 1;
        case WM_TABLET_PACKET:
        case WT_PACKET:
            return InputTranslateTabletPacket(msg, out);
        case INPUT_MSG_DEVICE_ERROR:
            out->type = INPUT_DEVICE_ERROR;
            return 1;
        case INPUT_MSG_DEVICE_RESET:
            out->type = INPUT_DEVICE_RESET;
            return 1;
        case INPUT_MSG_RECORD:
        case INPUT_MSG_COMPOSITION:
        case INPUT_MSG_CANDIDATES_OPENED:
        case INPUT_MSG_CANDIDATES_CHANGED:
        case INPUT_MSG_CANDIDATES_CLOSED:
        case INPUT_MSG_READING:
        case INPUT_MSG_READING_CLOSED:
            return ImeTranslatePrivateMessage(msg, out);
        default:
            return 0;
    }
}

// Peeks first so that fetching does not wait on an empty queue. A message the input method ate
// still counts as handled, but is neither translated nor dispatched.
int InputPumpMessage(int* quit) {
    PortMsg msg;
    if (!ImePeekMessage(&msg))
        return 0;
    int eaten = 0;
    int got = ImeGetMessage(&msg, &eaten);
    *quit = got == 0 ? 1 : 0;
    if (eaten || got == 0)
        return 1;
    PortWindowTranslate(&msg);
    PortWindowDispatch(&msg);  // keeps the floating-point control state
    return 1;
}

// Locking twice is harmless: the early return keeps the saved cursor position from being
// overwritten with the centre.
int InputLockMouse() {
    if (s_mouseLocked)
        return 1;
    // Must precede ClipCursorToFocus, which moves the cursor.
    if (!PortCursorGetPos(&s_savedCursor))
        return 0;
    if (!ClipCursorToFocus(&s_lockCentre))
        return 0;
    PortCursorShow(false);
    s_mouseLocked = true;
    return 1;
}

// Does nothing unless locked, so each hide of the cursor is matched by one show.
void InputUnlockMouse() {
    if (!s_mouseLocked)
        return;
    PortCursorSetPos(s_savedCursor.x, s_savedCursor.y);
    s_mouseLocked = false;
    PortCursorClip(nullptr);
    PortCursorShow(true);
}

int InputIsMouseLocked() { return s_mouseLocked ? 1 : 0; }

// Takes key codes, not virtual keys, and only the five listed; bit 0x8000 means held down.
int InputIsKeyDownAsync(int key) {
    u32 vk = 0;
    switch (key) {
        case 0: vk = VK_MENU; break;
        case 1: vk = VK_CONTROL; break;
        case 2: vk = VK_SHIFT; break;
        case 21: vk = VK_SPACE; break;
        case 30: vk = VK_RIGHT; break;
        NO_DEFAULT_CASE(key);
    }
    return vk && (PortKeyGetAsyncState(vk) & 0x8000) ? 1 : 0;
}

int InputIsKeyDown(int key) {
    switch (key) {
        case 2: return (PortKeyGetState(VK_SHIFT) & 0x8000) ? 1 : 0;
        NO_DEFAULT_CASE(key);
    }
    return 0;
}

int InputIsKeyToggled(int key) {
    switch (key) {
        // The low bit is the toggle state; 0x8000 would tell whether the key is held.
        case 5: return (PortKeyGetState(VK_CAPITAL) & 1) ? 1 : 0;
        NO_DEFAULT_CASE(key);
    }
    return 0;
}

// Goes from key code to virtual key to scan code and back through the layout, then asks for the
// character without modifiers. Returns 0 when the code has no row or the scan code no virtual key.
int InputKeyToChar(int key) {
    InputKeyTablesInit();
    const KeyRow* row = LookupKey(u32(key));
    if (!row)
        return 0;
    u32 vk = row->vk & ~VK_EXTENDED;
    bool extended;
    u32 scan = PortKeyVkToScan(vk, &extended);
    u32 vk2 = PortKeyScanToVk(scan);  // the current layout is the US one
    // Letters come back as capitals, since their virtual keys equal the ASCII codes: key code 65
    // gives 65, 'A'.
    if (vk2 >= 'A' && vk2 <= 'Z')
        return int(vk2);
    if (!vk2)
        return 0;
    return int(PortKeyChar(scan, false, false, false, false, false));
}

void InputSendPageDown() { PortInputSendKey(VK_NEXT, 0, 0); }
void InputSendPageUp() { PortInputSendKey(VK_PRIOR, 0, 0); }

void InputSetEditText(const wchar* text, int count) { ImeSetEditText(text, count); }
void InputSetEditSelection(int caret, int start, int end) { ImeSetEditSelection(caret, start, end); }
void InputSetEditRect(int left, int top, int right, int bottom) { ImeSetEditRect(left, top, right, bottom); }

// Popping until empty also resets the storage and offsets, and frees attached blocks on the way.
// The mouse lock is only forgotten: the cursor is not moved, unclipped or shown, which is the work
// of InputUnlockMouse.
void InputResetForTest() {
    InputOsMessage msg;
    while (s_queue.Pop(&msg, RECORD_BYTES))
        if (msg.data)
            MemFree(msg.data);
    s_queue.mark[0] = s_queue.mark[1] = 0;
    s_queue.toggle = 0;
    s_heldButtons = 0;
    s_trackingLeave = false;
    s_mouseLocked = false;
}
