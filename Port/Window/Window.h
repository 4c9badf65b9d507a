// The window layer: windows with window procedures, per-thread message
// queues, timers, capture, focus, cursor, caret, key states and synthetic
// input, shaped after the window system the engine was written against
// (message numbers and parameter packing in Port/Window/Messages.h).
//
// Two backends sit behind it: the display's (X11, registered by the program
// at start-up when it links it) and an in-memory one used when there is no
// display (tests, servers). Callers never see which one runs, except through
// PortWindowBackendName.
//
// Threads: a window belongs to the thread that created it; messages posted to
// it go to that thread's queue, and only that thread peeks, gets and
// dispatches them. Posting works from any thread.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Messages.h"

// A window handle: an opaque number, never reused while the process runs, so a
// stale handle is refused rather than followed.
typedef struct CPortWndTag* PortWnd;

struct PortPoint {
    i32 x, y;
};
struct PortRect {
    i32 left, top, right, bottom;
};

struct PortMsg {
    PortWnd window;
    u32 message;
    PortWParam wParam;
    PortLParam lParam;
    u32 time;       // system millisecond tick when it was queued
    PortPoint pt;   // cursor position (screen) when it was queued
};

typedef PortLParam (*PortWndProc)(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);

// ---------------------------------------------------------------------------
// Start-up and backends
// ---------------------------------------------------------------------------

class IPortWindowBackend;
// A factory of a display backend: null when it cannot start (no display).
typedef IPortWindowBackend* (*FPortWindowBackendFactory)();

// Registers the display backend's factory (the program does this before
// PortWindowStartup when it links one).
void PortWindowRegisterDisplayBackend(FPortWindowBackendFactory factory);

constexpr u32 PORT_WINDOW_AUTO = 0;       // the display when one opens, else in-memory
constexpr u32 PORT_WINDOW_HEADLESS = 1;   // in-memory, whatever is available

// Starts the layer with a backend; true when a display backend runs. A
// second call without PortWindowShutdown does nothing and reports the
// running backend.
bool PortWindowStartup(u32 mode = PORT_WINDOW_AUTO);
// Destroys every remaining window and closes the backend.
void PortWindowShutdown();
// "x11", "headless", or "" before start-up.
const char* PortWindowBackendName();
// True once the display's connection has broken: nothing more will arrive
// from it. Modal loops end when they see it (false in memory).
bool PortWindowDisplayLost();

// ---------------------------------------------------------------------------
// Classes and windows
// ---------------------------------------------------------------------------

// Registers a window class (name, procedure, class styles). False when the
// name is taken or empty.
bool PortWindowRegisterClass(const wchar* className, PortWndProc proc, u32 classStyle);
bool PortWindowUnregisterClass(const wchar* className);

// Creates a window of a registered class; rect is the client rectangle in
// screen coordinates. owner may be null. With WS_CHILD and an owner the
// window is created as the owner's child (PortWindowSetParent), placed in
// the parent's client coordinates. WM_CREATE, then WM_SIZE and WM_MOVE
// are sent to the procedure; WS_VISIBLE shows it at once. Null on failure.
PortWnd PortWindowCreate(const wchar* className, const wchar* title, u32 style, u32 exStyle, i32 x, i32 y,
                         i32 width, i32 height, PortWnd owner);
// Sends WM_DESTROY and WM_NCDESTROY, destroys owned windows first, releases
// capture and focus held by the window, kills its timers. False for a window
// that does not exist (any more).
bool PortWindowDestroy(PortWnd window);
bool PortWindowIsWindow(PortWnd window);
// The first window of the class, or null; title null matches any.
PortWnd PortWindowFind(const wchar* className, const wchar* title);
bool PortWindowGetClassName(PortWnd window, wchar* dest, u32 destChars);
PortWnd PortWindowGetOwner(PortWnd window);
u32 PortWindowGetStyle(PortWnd window);
u32 PortWindowGetExStyle(PortWnd window);
void PortWindowSetUserData(PortWnd window, void* data);
void* PortWindowGetUserData(PortWnd window);
PortWndProc PortWindowGetProc(PortWnd window);
PortWndProc PortWindowSetProc(PortWnd window, PortWndProc proc);

// Changes the style and extended style after creation (the visible, minimised
// and maximised bits are the layer's own and stay as they are). On a display
// the styles become what its window manager understands: a caption and frame
// (WS_CAPTION, WS_THICKFRAME) or none, a fixed size without WS_THICKFRAME,
// the boxes and the system menu as the manager's functions, WS_EX_TOPMOST as
// "above", and a borderless top-level window covering the screen as "full
// screen". False for a bad window.
bool PortWindowSetStyle(PortWnd window, u32 style, u32 exStyle);

// Makes window a child of parent (WS_CHILD): it sits inside the parent's
// client area, moves with it, goes when it goes and is never activated by
// itself. A child's position in PortWindowMove and WM_MOVE is relative to the
// parent's client area; its rectangles elsewhere stay in screen coordinates.
// A null parent makes it top level again (at the same place on the screen).
// False for a bad window, or a parent that is the window or one of its
// children.
bool PortWindowSetParent(PortWnd window, PortWnd parent);
PortWnd PortWindowGetParent(PortWnd window);
// The children of a window one by one, in the order they were made: the
// first after `after` (null: the first); null when there are no more.
PortWnd PortWindowFindChild(PortWnd parent, PortWnd after);

bool PortWindowShow(PortWnd window, int command);
bool PortWindowIsVisible(PortWnd window);
bool PortWindowIsMinimized(PortWnd window);
bool PortWindowIsMaximized(PortWnd window);
// Moves and sizes the client rectangle (screen coordinates); sends WM_MOVE and
// WM_SIZE when they change.
bool PortWindowMove(PortWnd window, i32 x, i32 y, i32 width, i32 height);
bool PortWindowSetTitle(PortWnd window, const wchar* title);
bool PortWindowGetTitle(PortWnd window, wchar* dest, u32 destChars);

// Client rectangle (origin 0, 0) and window rectangle (screen; the client
// rectangle grown by the window's own frame, when it has one).
bool PortWindowGetClientRect(PortWnd window, PortRect* rect);
bool PortWindowGetWindowRect(PortWnd window, PortRect* rect);

// A window's own frame. A window may draw a frame of its own around its
// client area (the display's window manager adds none of its own to a
// window without WS_CAPTION). PortWindowFrameChanged asks the procedure for
// the frame: WM_NCCALCSIZE, with lParam pointing at the window rectangle
// (PortRect, screen), which the procedure shrinks to the client rectangle;
// the difference is the frame's thickness. The client rectangle keeps its
// place and size and the window grows around it; WM_NCPAINT follows, as it
// does whenever a framed window is shown or sized. The default procedure
// leaves the rectangle alone (no frame).
//
// Mouse input over the frame (WM_NCHITTEST answering other than HTCLIENT or
// HTNOWHERE) arrives as WM_NCMOUSEMOVE, WM_NCLBUTTONDOWN, WM_NCLBUTTONUP and
// WM_NCLBUTTONDBLCLK with the hit-test code in wParam and the screen point
// in lParam, unless a window holds the capture. The default handling of
// WM_NCLBUTTONDOWN on HTCAPTION moves the window with the pointer until the
// button is released, and on a border (HTLEFT .. HTBOTTOMRIGHT) sizes it,
// sending WM_SIZING with each new rectangle (not while the window is
// maximised); the default WM_SETCURSOR shows the sizing arrows over the
// borders. Maximising a framed window puts its window rectangle on the
// screen; restoring puts it back.
bool PortWindowFrameChanged(PortWnd window);
// The frame's thickness as {left, top, right, bottom}; zeros without a frame.
bool PortWindowGetFrame(PortWnd window, PortRect* thickness);
bool PortWindowClientToScreen(PortWnd window, PortPoint* point);
bool PortWindowScreenToClient(PortWnd window, PortPoint* point);
// Maps count points from one window's client coordinates to another's (null
// is the screen).
bool PortWindowMapPoints(PortWnd from, PortWnd to, PortPoint* points, u32 count);
// The visible top-level window under a screen point (topmost first), or null.
PortWnd PortWindowFromPoint(PortPoint point);
void PortWindowGetScreenSize(i32* width, i32* height);

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// Calls the window's procedure (on the calling thread); 0 for a bad window.
PortLParam PortWindowSend(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// Queues a message for the window's thread; false for a bad window.
bool PortWindowPost(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// Queues a message without a window for the calling thread.
void PortWindowPostThreadMessage(u32 message, PortWParam wParam, PortLParam lParam);
// WM_QUIT with the exit code is returned after the queued messages.
void PortWindowPostQuit(int exitCode);

// Takes display input first, then looks at the calling thread's queue:
// posted messages in order, then WM_QUIT, then due timers. window null means
// any window of the thread; a range of 0, 0 means every message. True when a
// message was found (removed with PM_REMOVE).
bool PortWindowPeek(PortMsg* msg, PortWnd window, u32 first, u32 last, u32 flags);
// Waits for a message; returns 0 for WM_QUIT, else 1.
int PortWindowGet(PortMsg* msg, PortWnd window, u32 first, u32 last);
// Waits until the calling thread's queue has a message or ms have passed
// (ms < 0: no limit), or the thread's wait was interrupted; true when a
// message is waiting.
bool PortWindowWaitMessage(i32 ms);
// Ends the calling thread's PortWindowWaitMessage with false: the one that
// runs now, else the next one. Async-signal-safe: a handler of a signal
// sent to the waiting thread calls it, and a signal that comes just before
// the wait begins is not lost.
void PortWindowInterruptWait();
// Ends every thread's PortWindowWaitMessage with false, the one that runs now
// or else the next one (the run is ending: each waiter looks again). Any
// thread; not for signal handlers.
void PortWindowInterruptAllWaits();
// Characters are queued by the layer together with their key messages, so
// translation has nothing left to do; kept for the callers' shape.
bool PortWindowTranslate(const PortMsg* msg);
// Calls the procedure of the message's window (WM_TIMER with a callback in
// lParam calls that instead); the floating-point control state is kept.
PortLParam PortWindowDispatch(const PortMsg* msg);
// The default handling: WM_CLOSE destroys the window; Alt+F4 as
// WM_SYSKEYDOWN closes it; WM_SYSCOMMAND SC_CLOSE sends WM_CLOSE; WM_PAINT
// validates the window's update rectangle. An input method's result string
// (WM_IME_COMPOSITION with GCS_RESULTSTR) that the window leaves to it
// becomes WM_IME_CHAR, one per UTF-16 unit in order, and WM_IME_CHAR left to
// it WM_CHAR: both are sent to the window at once, so that the characters
// come before whatever was queued after the result.
PortLParam PortWindowDefProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// An input method's result string for a window (UTF-16): posted as
// WM_IME_COMPOSITION with GCS_RESULTSTR to the window that has the keys in
// the window's top-level window (as its typed keys are), the text going with
// the message. False for a bad window.
bool PortWindowPostImeResult(PortWnd window, const wchar* text, u32 length);
// The result string of the last such message the window's thread took from
// its queue for the window (what the window reads while it handles it): its
// length in units, at most `count` of them copied to `text` (may be null).
u32 PortWindowGetImeResult(PortWnd window, wchar* text, u32 count);
// Cursor position and time of the last message got from the queue.
PortPoint PortWindowGetMessagePos();
u32 PortWindowGetMessageTime();

// The descriptor that becomes readable when the calling thread may have a
// message (display input or a post); -1 before start-up. Core's
// ThreadSleepOrMessage waits on it for threads that own windows.
int PortWindowGetWakeFd();

// ---------------------------------------------------------------------------
// Update regions and WM_PAINT
// ---------------------------------------------------------------------------

// Each window keeps one update rectangle (client coordinates): the union of
// everything invalidated since it was last painted. Showing a window and
// changing its size invalidate all of it; on a display, so do the parts that
// come back into view after being covered. While a window of the calling
// thread has an update rectangle, PortWindowPeek returns WM_PAINT for it
// after the posted messages and WM_QUIT and before the timers. The message
// is taken once per invalidation: a procedure that leaves the rectangle
// unvalidated (the default handling of WM_PAINT and PortWindowBeginPaint
// validate it) keeps it for PortWindowGetUpdateRect without receiving
// WM_PAINT again until something more is invalidated.
// Adds a rectangle (null: the whole client area, clipped to it); false for a
// bad window. The erase flag is accepted for the callers' shape: the layer
// never erases.
bool PortWindowInvalidateRect(PortWnd window, const PortRect* rect, bool erase);
// Removes the update rectangle when rect (null: everything) covers it.
bool PortWindowValidateRect(PortWnd window, const PortRect* rect);
// The update rectangle; false (and an empty rectangle) when there is none.
bool PortWindowGetUpdateRect(PortWnd window, PortRect* rect);
// Starts painting: the update rectangle (empty when none) and the window
// validated. EndPaint pairs with it.
bool PortWindowBeginPaint(PortWnd window, PortRect* paintRect);
void PortWindowEndPaint(PortWnd window);

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

typedef void (*PortTimerProc)(PortWnd window, u32 message, u64 id, u32 tick);
// Sets (or resets) timer id of the window; WM_TIMER arrives every ms
// milliseconds (at least 10) while the queue has nothing else. Returns id
// (or a new id for a null window), 0 on failure.
u64 PortWindowSetTimer(PortWnd window, u64 id, u32 ms, PortTimerProc proc);
bool PortWindowKillTimer(PortWnd window, u64 id);

// ---------------------------------------------------------------------------
// Capture, focus, activation
// ---------------------------------------------------------------------------

// Capture: mouse input goes to the window wherever the pointer is. The window
// that loses it receives WM_CAPTURECHANGED (lParam = the new holder).
PortWnd PortWindowSetCapture(PortWnd window);
bool PortWindowReleaseCapture();
PortWnd PortWindowGetCapture();

// Keyboard focus: WM_KILLFOCUS to the old window, WM_SETFOCUS to the new one.
PortWnd PortWindowSetFocus(PortWnd window);
PortWnd PortWindowGetFocus();
// Activation of a top-level window (WM_ACTIVATEAPP, WM_ACTIVATE, focus).
bool PortWindowSetForeground(PortWnd window);
PortWnd PortWindowGetForeground();
PortWnd PortWindowGetActive();

// Mouse-leave tracking: one WM_MOUSELEAVE when the pointer leaves the window.
bool PortWindowTrackMouseLeave(PortWnd window);

// ---------------------------------------------------------------------------
// Cursor and caret
// ---------------------------------------------------------------------------

// The display counter: shown while it is 0 or more; returns the new count.
int PortCursorShow(bool show);
bool PortCursorGetPos(PortPoint* point);
// Moves the pointer (screen); a move inside a window reports WM_MOUSEMOVE.
bool PortCursorSetPos(i32 x, i32 y);
// Confines the pointer to a screen rectangle, or frees it (null).
bool PortCursorClip(const PortRect* rect);
bool PortCursorGetClip(PortRect* rect);  // the whole screen when free

// Image cursors: width x height texels of ARGB 8888, alpha 0 transparent and
// anything else opaque, with the hot spot inside. Null when the size is 0 or
// above 256 or the display cannot make one. A cursor lives until destroyed.
typedef struct CPortCursorTag* PortCursor;
PortCursor PortCursorCreate(u32 width, u32 height, const u32* argb, i32 hotX, i32 hotY);
// Destroys a cursor; it stops being the current cursor or a class cursor.
// The standard cursors below are shared and cannot be destroyed.
bool PortCursorDestroy(PortCursor cursor);

// The named standard cursors (numbers kept): the display's own shapes, one
// shared cursor per name that lives until the layer shuts down. Null for an
// unknown name or before start-up.
constexpr u32 IDC_ARROW = 32512;
constexpr u32 IDC_IBEAM = 32513;
constexpr u32 IDC_WAIT = 32514;
constexpr u32 IDC_CROSS = 32515;
constexpr u32 IDC_UPARROW = 32516;
constexpr u32 IDC_SIZENWSE = 32642;
constexpr u32 IDC_SIZENESW = 32643;
constexpr u32 IDC_SIZEWE = 32644;
constexpr u32 IDC_SIZENS = 32645;
constexpr u32 IDC_SIZEALL = 32646;
constexpr u32 IDC_NO = 32648;
constexpr u32 IDC_HAND = 32649;
constexpr u32 IDC_APPSTARTING = 32650;
constexpr u32 IDC_HELP = 32651;
PortCursor PortCursorLoadStandard(u32 name);
// The name of a standard cursor; 0 for an image cursor or a bad handle.
u32 PortCursorStandardName(PortCursor cursor);
// The current cursor, shown while the pointer is over the windows of the
// process, until the next WM_SETCURSOR picks one; null shows the display's
// arrow. Returns the previous one.
PortCursor PortCursorSet(PortCursor cursor);
PortCursor PortCursorGetCurrent();
// The cursor of a window's class: the default handling of WM_SETCURSOR in the
// client area makes it current (null: the display's arrow).
bool PortWindowSetClassCursor(PortWnd window, PortCursor cursor);
PortCursor PortWindowGetClassCursor(PortWnd window);
// Before a mouse message is dispatched, its window is asked WM_NCHITTEST
// (lParam the screen point) and then sent WM_SETCURSOR (wParam the window,
// lParam the hit-test answer in the low word and the mouse message in the
// high word). The default handling answers HTCLIENT inside the client
// rectangle and, for WM_SETCURSOR in the client area, shows the class cursor.

// Cursor shapes: 0 the arrow, others as the caller defines them. A hook (a
// texture cursor drawn by the engine) is called with the shape and the shown
// state whenever either changes; the display's own cursor is then hidden.
typedef void (*FPortCursorHook)(u32 shape, bool shown);
void PortCursorSetShape(u32 shape);
u32 PortCursorGetShape();
void PortCursorSetHook(FPortCursorHook hook);

// The caret of the calling thread's focus window (one per process).
bool PortCaretCreate(PortWnd window, i32 width, i32 height);
bool PortCaretDestroy();
bool PortCaretSetPos(i32 x, i32 y);
bool PortCaretGetPos(PortPoint* point);
bool PortCaretShow(bool show);
bool PortCaretIsShown();

// ---------------------------------------------------------------------------
// Window properties, monitors and the screen's pixels (Port/Window/Screen.cpp)
// ---------------------------------------------------------------------------

// Named properties of a window (names compared exactly). Set replaces a
// value and is false for a bad window or an empty name; Get answers null
// when unset; Remove returns the value it removed. Get and Remove still
// work during the window's WM_DESTROY and WM_NCDESTROY; a destroyed window's
// properties go with it.
bool PortWindowSetProp(PortWnd window, const wchar* name, void* value);
void* PortWindowGetProp(PortWnd window, const wchar* name);
void* PortWindowRemoveProp(PortWnd window, const wchar* name);

// The work area of the monitor nearest a screen point: the monitor less the
// desktop's panels where the display says so; the whole screen when the
// backend knows no monitors.
void PortWindowGetWorkArea(PortPoint point, PortRect* rect);

// Reads screen pixels (0x00RRGGBB, rows top to bottom, width x height words)
// of a rectangle that must lie inside the screen; false without a display or
// for a rectangle outside it. PortScreenGetPixel reads one (0xFFFFFFFF when
// it cannot).
bool PortScreenCapture(const PortRect& rect, u32* pixels);
u32 PortScreenGetPixel(i32 x, i32 y);

// Window surfaces: copies width x height pixels (0x00RRGGBB, stride in
// words, rows top to bottom) to the window's client area at x, y, clipped to
// the client rectangle. The layer keeps the client image, so that
// PortWindowReadPixels reads back what was presented (0 where nothing was),
// with a display as without one. False for a bad window or arguments.
bool PortWindowPresentPixels(PortWnd window, i32 x, i32 y, i32 width, i32 height, const u32* pixels, i32 stride);
bool PortWindowReadPixels(PortWnd window, const PortRect& rect, u32* pixels);
// The same for the frame: pixels in window coordinates (origin the window
// rectangle's top-left corner), of which only those outside the client
// area are written; and a read of the whole window, frame and client.
bool PortWindowPresentFramePixels(PortWnd window, i32 x, i32 y, i32 width, i32 height, const u32* pixels,
                                  i32 stride);
bool PortWindowReadWindowPixels(PortWnd window, const PortRect& rect, u32* pixels);

// ---------------------------------------------------------------------------
// Keys and synthetic input
// ---------------------------------------------------------------------------

// Key state of a virtual key as input has reported it: bit 15 down, bit 0
// toggled (Caps Lock, Num Lock, Scroll Lock). The generic VK_SHIFT,
// VK_CONTROL and VK_MENU answer for either side.
u16 PortKeyGetState(u32 vk);
// The same as of the last key message the calling thread took from its
// queue: what a handler of a key or character message asks, unaffected by
// keys reported after its own (the state as reported until the thread takes
// its first key message).
u16 PortKeyGetMessageState(u32 vk);
// The same, read from the display at the time of the call.
u16 PortKeyGetAsyncState(u32 vk);

// Synthetic input through the system (the display's test extension, or the
// in-memory backend's own input): a key by virtual key (scan 0) or scan code,
// pointer moves in screen coordinates, buttons 0..4, wheel steps of 120.
constexpr u32 KEYEVENTF_EXTENDEDKEY = 0x1;
constexpr u32 KEYEVENTF_KEYUP = 0x2;
constexpr u32 KEYEVENTF_SCANCODE = 0x8;
bool PortInputSendKey(u32 vk, u32 scan, u32 flags);
bool PortInputSendMouseMove(i32 x, i32 y);
bool PortInputSendButton(u32 button, bool down);
bool PortInputSendWheel(i32 delta);
// Waits (at most ms) until the display has delivered the synthetic input
// sent so far, so that the next peek sees it. Returns at once in memory.
bool PortInputSync(i32 ms);

// ---------------------------------------------------------------------------
// Keyboard accessibility
// ---------------------------------------------------------------------------

// Sticky keys: whether they are on, and whether the keyboard hot key that
// switches them (pressing Shift five times) is active. On a display these
// are its keyboard extension's sticky keys and access-key controls; in memory
// a record of the layer's own.
constexpr u32 SKF_STICKYKEYSON = 0x1;
constexpr u32 SKF_AVAILABLE = 0x2;
constexpr u32 SKF_HOTKEYACTIVE = 0x4;
struct PortStickyKeys {
    u32 size;   // sizeof(PortStickyKeys)
    u32 flags;  // SKF_*
};
bool PortStickyKeysGet(PortStickyKeys* keys);
bool PortStickyKeysSet(const PortStickyKeys* keys);

// ---------------------------------------------------------------------------
// Process priority
// ---------------------------------------------------------------------------

// Priority classes. Normal is the priority the process started with; idle
// is the lowest scheduling priority (nice 19). The process only goes idle
// when it may come back (its nice limit allows returning to where it
// started); otherwise the request is logged once and changes nothing, and
// the answer is false.
constexpr u32 PORT_PRIORITY_NORMAL = 0x20;
constexpr u32 PORT_PRIORITY_IDLE = 0x40;
bool PortProcessSetPriorityClass(u32 priorityClass);
u32 PortProcessGetPriorityClass();

// ---------------------------------------------------------------------------
// The engine's window, for the fault path
// ---------------------------------------------------------------------------

// Installs Core's hide hook: a topmost window of the device window class of
// this process is hidden and the window below it comes to the foreground.
void PortWindowInstallErrorHook();
