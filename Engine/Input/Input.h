// The input queue: every message of the device window is kept as an OS
// message record in one process-wide queue, and the window event context
// pops them as input records (six words) that the event system turns into
// events. Also the message pump of the window context, the mouse lock, key
// states and the physical key codes scripts see.
//
// Everything here runs on the thread that owns the device window (the
// window context's pinned worker); nothing takes a lock.
//
// The input route, from the X server to a script's key handler: nine layers
// and three queues, each step in the file named.
//  1. Port/Window/X11 (X11Window.cpp: Pump, HandleKey) reads the X event; the
//     input method may filter it; a key becomes a scan code with its text.
//  2. Port/Window (Window.cpp: PortReportKey) posts window messages
//     (WM_KEYDOWN, WM_CHAR ...) to the window layer's message queue [queue 1].
//  3. The input-method layer (IME/Ime.cpp: ImePeekMessage, ImeGetMessage) and
//     InputPumpMessage (Input.cpp) take each message, translate and dispatch it.
//  4. The device window procedure (Engine/Gr/Dx9/Dx9Window.cpp: WndProc)
//     handles the few it owns (Alt+Enter, activation ...) and hands every
//     message of a shown device window to InputPostMessage.
//  5. The input queue (Input.cpp) keeps them as OS message records [queue 2].
//  6. EventPumpWindow (EventInput.cpp), run by the event scheduler for the
//     window context, pumps steps 3-5 and pops the records as input records
//     (InputPopRecord, InputTranslateMessage).
//  7. EventTranslateInput (EventInput.cpp) turns them into events
//     (Event::KEYDOWN, CHAR ...) in the window context's event queue
//     [queue 3] and keeps the key states.
//  8. The event scheduler (Engine/Event/EventScheduler.cpp) dispatches each
//     event to the handlers registered for its id.
//  9. The script binding (Tools/Services/PythonBindings/PyEvent.cpp:
//     PyEventOnKeyDown) calls the script's handlers under the interpreter lock.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"

// Input record types.
enum EInputType : u32 {
    INPUT_CHAR = 0,
    INPUT_DEVICE_CHANGE = 1,
    INPUT_DEVICE_ERROR = 2,
    INPUT_DEVICE_RESET = 3,
    INPUT_IME_CANDIDATES_CHANGED = 4,
    INPUT_IME_CANDIDATES_OPENED = 5,
    INPUT_IME_CANDIDATES_CLOSED = 6,
    INPUT_IME_CHAR = 7,
    INPUT_IME_STATUS = 8,
    INPUT_IME_READING = 9,
    INPUT_IME_READING_CLOSED = 10,
    INPUT_IME_SELECTION = 11,
    INPUT_IME_COMPOSITION = 12,
    INPUT_KEY_DOWN = 13,
    INPUT_KEY_UP = 14,
    INPUT_FOCUS_LOST = 15,
    INPUT_MOUSE_DOWN = 16,
    INPUT_MOUSE_LEAVE = 17,
    INPUT_MOUSE_MOVE = 18,
    INPUT_MOUSE_UP = 19,
    INPUT_CAPTURE_LOST = 20,
    INPUT_MOUSE_WHEEL = 21,
    INPUT_MOVE = 22,
    INPUT_ACTIVATE_APP = 23,
    INPUT_ACTIVATE = 24,
    INPUT_FOCUS_GAINED = 25,
    INPUT_SIZE = 26,
    INPUT_TIMER = 27,
    INPUT_TABLET = 28,
    INPUT_TYPES = 29,
};

// A window message as it was queued. data is a heap block (MemAlloc) that the
// input-method code attached, or null; it travels on in the input record
// and whoever consumes that record frees it.
struct InputOsMessage {
    PortWnd window;
    u32 message;
    PortWParam wParam;
    PortLParam lParam;
    void* data;
};

struct InputRecord {
    u32 type;
    i32 x;
    i32 y;
    u32 value;
    u32 flags;
    void* data;
};

// Physical key codes (independent of the keyboard layout).
constexpr u32 INPUT_KEYS = 117;
constexpr u32 KEY_UNKNOWN = 116;
constexpr u32 KEY_ALT = 0;
constexpr u32 KEY_CONTROL = 1;
constexpr u32 KEY_SHIFT = 2;
constexpr u32 KEY_CAPSLOCK = 5;
constexpr u32 KEY_PRINTSCREEN = 16;
constexpr u32 KEY_BACKSPACE = 18;
constexpr u32 KEY_DELETE = 19;
constexpr u32 KEY_RETURN = 20;
constexpr u32 KEY_SPACE = 21;
constexpr u32 KEY_TAB = 22;
constexpr u32 KEY_END = 23;
constexpr u32 KEY_HOME = 24;
constexpr u32 KEY_INSERT = 25;
constexpr u32 KEY_PAGEDOWN = 26;
constexpr u32 KEY_PAGEUP = 27;
constexpr u32 KEY_DOWN = 28;
constexpr u32 KEY_LEFT = 29;
constexpr u32 KEY_RIGHT = 30;
constexpr u32 KEY_UP = 31;
constexpr u32 KEY_F1 = 32;
constexpr u32 KEY_ESCAPE = 9;
constexpr u32 KEY_KEYPAD_ENTER = 105;
constexpr u32 KEY_RIGHT_ALT = 114;
constexpr u32 KEY_RIGHT_CONTROL = 115;

constexpr u32 VK_EXTENDED = 0x80000000u;

// Engine-private messages.
constexpr u32 INPUT_MSG_DEVICE_ERROR = 0x8000;
constexpr u32 INPUT_MSG_DEVICE_RESET = 0x8001;
constexpr u32 INPUT_MSG_IME_READING_POSTED = 0x8002;
constexpr u32 INPUT_MSG_IME_CHAR = 0x8003;
constexpr u32 INPUT_MSG_RECORD = 0x8004;
constexpr u32 INPUT_MSG_COMPOSITION = 0x8005;
constexpr u32 INPUT_MSG_CANDIDATES_OPENED = 0x8006;
constexpr u32 INPUT_MSG_CANDIDATES_CHANGED = 0x8007;
constexpr u32 INPUT_MSG_CANDIDATES_CLOSED = 0x8008;
constexpr u32 INPUT_MSG_READING = 0x8009;
constexpr u32 INPUT_MSG_READING_CLOSED = 0x800A;

// Called by the device window procedure for every message; nonzero means the
// message is handled and must not reach the default window procedure.
int InputPostMessage(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// Queues a prepared record (the input-method code's private messages).
int InputPostOsMessage(const InputOsMessage* record);
// Once per presented frame: drops what has been in the queue for two frames.
void InputQueueCompact(PortWnd window);
// The next input record (1), or 0 when the queue holds no further one.
int InputPopRecord(InputRecord* osMsg);
int InputPopOsMessage(InputOsMessage* record);
// Handles one window message (1) or reports none waiting (0); quit receives 1
// when the message was WM_QUIT.
int InputPumpMessage(int* quit);
int InputLockMouse();
void InputUnlockMouse();
int InputIsMouseLocked();
int InputIsKeyDownAsync(int key);
int InputIsKeyDown(int key);
int InputIsKeyToggled(int key);
int InputKeyToChar(int key);
void InputSendPageDown();
void InputSendPageUp();
void InputSetEditText(const wchar* text, int count);
void InputSetEditSelection(int caret, int start, int end);
void InputSetEditRect(int left, int top, int right, int bottom);
void InputKeyTablesInit();

// The translation of one queued message (1 when a record was written) and
// the key code of a key message.
int InputTranslateMessage(const InputOsMessage* msg, InputRecord* out);
u32 InputKeyFromMessage(PortWParam wParam, PortLParam lParam);

// Test support: empties the queue and forgets held buttons, the mouse lock
// and the leave tracking.
void InputResetForTest();
