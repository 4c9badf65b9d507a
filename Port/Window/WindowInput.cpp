// Key states, synthetic input, and the backend's reports of input and of
// what happened to its windows, turned into messages.
#include "Port/Window/Window.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Port/Window/Backend.h"
#include "Port/Window/Keys.h"
#include "Port/Window/WindowInternal.h"

namespace {

constexpr u32 DOUBLE_CLICK_MS = 500;
constexpr i32 DOUBLE_CLICK_PIXELS = 4;

u32 MouseKeys() {
    u32 mk = 0;
    if (s_buttons & 1) mk |= MK_LBUTTON;
    if (s_buttons & 2) mk |= MK_MBUTTON;
    if (s_buttons & 4) mk |= MK_RBUTTON;
    if (s_buttons & 8) mk |= MK_XBUTTON1;
    if (s_buttons & 16) mk |= MK_XBUTTON2;
    if (s_keys[VK_SHIFT] & 0x80) mk |= MK_SHIFT;
    if (s_keys[VK_CONTROL] & 0x80) mk |= MK_CONTROL;
    return mk;
}

void SetKeyState(u8* keys, u32 vk, bool down) {
    bool was = (keys[vk] & 0x80) != 0;
    if (down && !was && (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL))
        keys[vk] ^= 1;
    keys[vk] = u8((keys[vk] & 1) | (down ? 0x80 : 0));
}
void SetKeyState(u32 vk, bool down) { SetKeyState(s_keys, vk, down); }

void UpdateGeneric(u8* keys) {
    auto side = [keys](u32 generic, u32 left, u32 right) {
        bool down = ((keys[left] | keys[right]) & 0x80) != 0;
        keys[generic] = u8((keys[generic] & 1) | (down ? 0x80 : 0));
    };
    side(VK_SHIFT, VK_LSHIFT, VK_RSHIFT);
    side(VK_CONTROL, VK_LCONTROL, VK_RCONTROL);
    side(VK_MENU, VK_LMENU, VK_RMENU);
}
void UpdateGeneric() { UpdateGeneric(s_keys); }

// The key of the left or right side behind a generic key message.
u32 SidedKey(u32 vk, u32 scan, bool extended) {
    if (vk == VK_SHIFT)
        return scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    if (vk == VK_CONTROL)
        return extended ? VK_RCONTROL : VK_LCONTROL;
    if (vk == VK_MENU)
        return extended ? VK_RMENU : VK_LMENU;
    return vk;
}

}  // namespace

// [SECTION] Keys and synthetic input

namespace WindowLayer {

// The display reports keys as it reads them, ahead of the messages the
// thread still has to take: a key's handler that asked the reported state
// saw keys typed after its own (Control of a later Ctrl+V made a typed
// letter a shortcut, and it was dropped). A thread's message key state
// (PortKeyGetMessageState) follows the key messages it takes, as the key
// state follows them on the system the engine was made for. It starts from the reported state as it was when the first key
// message for the thread was posted (again after the focus went: until then
// the reported state stands).
void SyncKeyMessage(ThreadQueue* queue, const PortMsg& msg) {
    if (!queue->keysSynced)
        return;
    const u32 vk = u32(msg.wParam) & 0xFF;
    const bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    const u64 bits = u64(msg.lParam);
    const u32 sided = SidedKey(vk, u32(bits >> 16) & 0xFF, ((bits >> 24) & 1) != 0);
    SetKeyState(queue->keys, sided, down);
    if (sided != vk)
        UpdateGeneric(queue->keys);
}

}  // namespace WindowLayer

u16 PortKeyGetState(u32 vk) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (vk > 0xFF)
        return 0;
    u8 state = s_keys[vk];
    return u16(((state & 0x80) ? 0x8000 : 0) | (state & 1));
}

u16 PortKeyGetMessageState(u32 vk) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (vk > 0xFF)
        return 0;
    // The mouse buttons as reported; keys as of the thread's last key message.
    const bool button = (vk >= 0x01 && vk <= 0x02) || (vk >= 0x04 && vk <= 0x06);  // left, right, middle, extra
    const ThreadQueue* queue = CurrentQueue();
    u8 state = queue && queue->keysSynced && !button ? queue->keys[vk] : s_keys[vk];
    return u16(((state & 0x80) ? 0x8000 : 0) | (state & 1));
}

u16 PortKeyGetAsyncState(u32 vk) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (s_backend) {
            int state = s_backend->AsyncKeyState(vk);
            if (state >= 0)
                return u16(state);
        }
    }
    return PortKeyGetState(vk);
}

bool PortInputSendKey(u32 vk, u32 scan, u32 flags) {
    bool extended = (flags & KEYEVENTF_EXTENDEDKEY) != 0;
    if (!(flags & KEYEVENTF_SCANCODE) || !scan) {
        bool ext = false;
        u32 mapped = PortKeyVkToScan(vk, &ext);
        if (!mapped)
            return false;
        scan = mapped;
        extended = extended || ext;
    }
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendKey(scan, extended, !(flags & KEYEVENTF_KEYUP));
}

bool PortInputSendMouseMove(i32 x, i32 y) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendMouseMove(x, y);
}

bool PortInputSendButton(u32 button, bool down) {
    if (button >= 5)
        return false;
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendButton(button, down);
}

bool PortInputSendWheel(i32 delta) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendWheel(delta / WHEEL_DELTA);
}

bool PortInputSync(i32 ms) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->Sync(ms);
}

// [SECTION] Input reports

namespace WindowLayer {

// Where a key reported for target goes (s_lock held): to the focus window
// when none was named; to a child window holding the focus when the display
// reported it for another window of the same top-level window. A display
// gives the keys of a top-level window to the child under the pointer, or to
// the top-level window itself when the pointer is elsewhere; the child that
// was given the focus (a hosted device window after a click) keeps the keys
// wherever the pointer goes. While the top-level window itself holds the
// focus the display's choice stands.
PortWnd KeyTargetLocked(PortWnd target) {
    if (!target)
        return s_focus ? s_focus : s_active;
    WindowRec* focus = s_focus && s_focus != target ? Lookup(s_focus) : nullptr;
    if (!focus || !focus->parent)
        return target;
    auto topOf = [](PortWnd window) {
        for (WindowRec* rec = Lookup(window); rec && rec->parent && Lookup(rec->parent); rec = Lookup(window))
            window = rec->parent;
        return window;
    };
    return topOf(s_focus) == topOf(target) ? s_focus : target;
}

}  // namespace WindowLayer

void PortReportKey(PortWnd target, u32 scan, bool extended, bool down, const wchar* text, u32 textLength,
                   bool useLayout) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    bool numLock = (s_keys[VK_NUMLOCK] & 1) != 0;
    u32 vk = PortKeyMessageVk(scan, extended, numLock);
    u32 sided = vk;
    if (vk == VK_SHIFT)
        sided = scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    else if (vk == VK_CONTROL)
        sided = extended ? VK_RCONTROL : VK_LCONTROL;
    else if (vk == VK_MENU)
        sided = extended ? VK_RMENU : VK_LMENU;
    bool wasDown = vk && (s_keys[sided] & 0x80) != 0;
    u8 before[256];
    MemCopy(before, s_keys, sizeof before);
    if (vk) {
        SetKeyState(sided, down);
        if (sided != vk)
            UpdateGeneric();
    }
    target = KeyTargetLocked(target);
    WindowRec* targetRec = Lookup(target);
    if (!targetRec)
        return;
    // The thread's key state starts from the keys as they were before its
    // first key message, which brings in the rest when the thread takes it.
    if (!targetRec->queue->keysSynced) {
        MemCopy(targetRec->queue->keys, before, sizeof before);
        targetRec->queue->keysSynced = true;
    }
    bool alt = (s_keys[VK_MENU] & 0x80) != 0;
    bool control = (s_keys[VK_CONTROL] & 0x80) != 0;
    bool sys = (alt && !control) || vk == VK_F10 || (vk == VK_MENU && !control);
    u32 message = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    PortLParam lParam = PortMakeKeyLParam(1, scan, extended, alt, down ? wasDown : true, !down);
    PostLocked(target, message, vk, lParam);
    if (!down)
        return;
    u32 charMessage = sys ? WM_SYSCHAR : WM_CHAR;
    if (useLayout) {
        bool shift = (s_keys[VK_SHIFT] & 0x80) != 0;
        wchar c = PortKeyChar(scan, extended, shift, control && !alt, (s_keys[VK_CAPITAL] & 1) != 0, numLock);
        if (c)
            PostLocked(target, charMessage, c, lParam);
    } else {
        for (u32 i = 0; i < textLength; ++i)
            PostLocked(target, charMessage, text[i], lParam);
    }
}

void PortReportText(PortWnd target, const wchar* text, u32 length) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    target = KeyTargetLocked(target);
    if (!Lookup(target))
        return;
    for (u32 i = 0; i < length; ++i)
        PostLocked(target, WM_CHAR, text[i], 1);
}

PortWnd PortReportKeyTarget(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return KeyTargetLocked(window);
}

bool PortWindowPostImeResult(PortWnd window, const wchar* text, u32 length) {
    auto result = std::make_shared<const std::u16string>(text ? text : u"", text ? length : 0);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    window = KeyTargetLocked(window);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    const PortWParam last = result->empty() ? 0 : PortWParam(result->back());
    PostTo(rec->queue, window, WM_IME_COMPOSITION, last, GCS_RESULTSTR, std::move(result));
    return true;
}

u32 PortWindowGetImeResult(PortWnd window, wchar* text, u32 count) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return 0;
    const u32 length = u32(rec->imeResult.size());
    if (text)
        std::copy_n(rec->imeResult.data(), length < count ? length : count, text);
    return length;
}

void PortReportMouseMove(i32 screenX, i32 screenY) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_cursor = {screenX, screenY};
    PortWnd target = s_capture ? s_capture : WindowFromPointLocked(s_cursor);
    if (s_pointerWindow && s_pointerWindow != target) {
        WindowRec* old = Lookup(s_pointerWindow);
        if (old && old->trackLeave) {
            old->trackLeave = false;
            PostLocked(s_pointerWindow, WM_MOUSELEAVE, 0, 0);
        }
    }
    s_pointerWindow = target;
    WindowRec* rec = Lookup(target);
    if (!rec)
        return;
    PostLocked(target, WM_MOUSEMOVE, MouseKeys(),
               PortMakeLParam(screenX - rec->rect.left, screenY - rec->rect.top));
}

void PortReportButton(u32 button, bool down, i32 screenX, i32 screenY) {
    if (button >= 5)
        return;
    PortWnd target;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        s_cursor = {screenX, screenY};
        target = s_capture ? s_capture : WindowFromPointLocked(s_cursor);
    }
    // A press in an inactive window activates it first.
    if (down && target && !PortWindowGetCapture() && RootOf(target) != PortWindowGetActive() &&
        !(PortWindowGetExStyle(RootOf(target)) & WS_EX_NOACTIVATE))
        PortWindowSetForeground(target);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (down)
        s_buttons |= 1u << button;
    else
        s_buttons &= ~(1u << button);
    static const u32 s_vk[5] = {0x01, 0x04, 0x02, 0x05, 0x06};
    SetKeyState(s_vk[button], down);
    WindowRec* rec = Lookup(target);
    if (!rec)
        return;
    static const u32 s_down[5] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN, WM_XBUTTONDOWN, WM_XBUTTONDOWN};
    static const u32 s_up[5] = {WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP, WM_XBUTTONUP, WM_XBUTTONUP};
    u32 message = down ? s_down[button] : s_up[button];
    u32 now = TimeGetSystemMs();
    if (down) {
        bool dbl = (rec->classStyle & CS_DBLCLKS) && s_lastClick.window == target && s_lastClick.button == button &&
                   now - s_lastClick.time <= DOUBLE_CLICK_MS &&
                   std::abs(s_lastClick.pt.x - screenX) <= DOUBLE_CLICK_PIXELS &&
                   std::abs(s_lastClick.pt.y - screenY) <= DOUBLE_CLICK_PIXELS;
        if (dbl) {
            message += 2;  // the double-click message follows each down message
            s_lastClick = ClickRec();
        } else {
            s_lastClick.window = target;
            s_lastClick.button = button;
            s_lastClick.time = now;
            s_lastClick.pt = {screenX, screenY};
        }
    }
    PortWParam wParam = MouseKeys();
    if (button >= 3)
        wParam |= PortWParam(button == 3 ? XBUTTON1 : XBUTTON2) << 16;
    PostLocked(target, message, wParam, PortMakeLParam(screenX - rec->rect.left, screenY - rec->rect.top));
}

void PortReportWheel(i32 delta, i32 screenX, i32 screenY) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_cursor = {screenX, screenY};
    // The wheel turns what is under the pointer, as on X11 desktops (the
    // window holding the capture takes it wherever the pointer is); the
    // focus window only when the pointer is over none of ours.
    PortWnd target = s_capture ? s_capture : WindowFromPointLocked(s_cursor);
    if (!Lookup(target))
        target = s_focus ? s_focus : s_active;
    if (!Lookup(target))
        return;
    PortWParam wParam = MouseKeys() | (PortWParam(u16(i16(delta))) << 16);
    PostLocked(target, WM_MOUSEWHEEL, wParam, PortMakeLParam(screenX, screenY));
}

void PortReportPointerLeft(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (s_capture)
        return;
    WindowRec* rec = Lookup(window);
    if (rec && rec->trackLeave) {
        rec->trackLeave = false;
        PostLocked(window, WM_MOUSELEAVE, 0, 0);
    }
    if (s_pointerWindow == window)
        s_pointerWindow = nullptr;
}

void PortReportConfigure(PortWnd window, const PortRect& rect) {
    // The native window is the window rectangle; the client lies inside its frame.
    PortRect client = rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return;
        client = {rect.left + rec->frame.left, rect.top + rec->frame.top, rect.right - rec->frame.right,
                  rect.bottom - rec->frame.bottom};
        if (client.right < client.left)
            client.right = client.left;
        if (client.bottom < client.top)
            client.bottom = client.top;
    }
    ApplyRect(window, client, false);
}

void PortReportFocus(PortWnd window, bool gained) {
    if (gained) {
        PortWindowSetForeground(window);
        return;
    }
    PortWnd active = PortWindowGetActive();
    if (!active || active != RootOf(window))
        return;
    PortWnd focus;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        focus = s_focus;
        s_focus = nullptr;
        s_active = nullptr;
        // Keys held when the focus goes are released as far as we know.
        for (u32 vk = 0; vk < 256; ++vk)
            s_keys[vk] &= 1;
        for (ThreadQueue* queue : s_queues)
            queue->keysSynced = false;
    }
    CaretSync();
    Deliver(active, WM_ACTIVATE, WA_INACTIVE, 0);
    Deliver(active, WM_ACTIVATEAPP, 0, 0);
    if (focus)
        Deliver(focus, WM_KILLFOCUS, 0, 0);
}

void PortReportMinimized(PortWnd window, bool minimized) {
    PortWParam kind;
    PortRect rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying || rec->minimized == minimized)
            return;
        rec->minimized = minimized;
        kind = minimized ? SIZE_MINIMIZED : rec->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
        rect = rec->rect;
    }
    Deliver(window, WM_SIZE, kind, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
}

void PortReportClose(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostLocked(window, WM_CLOSE, 0, 0);
}

void PortReportPost(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostLocked(window, message, wParam, lParam);
}

void PortReportExpose(PortWnd window, const PortRect& rect) {
    // The native window is the window rectangle: the client part is
    // invalidated, a part of the frame shown again from the window's image.
    PortRect frame = {0, 0, 0, 0}, client = {0, 0, 0, 0};
    if (!PortWindowGetFrame(window, &frame) || !PortWindowGetClientRect(window, &client))
        return;
    const PortRect inClient = {rect.left - frame.left, rect.top - frame.top, rect.right - frame.left,
                               rect.bottom - frame.top};
    PortWindowInvalidateRect(window, &inClient, false);
    if (inClient.left < 0 || inClient.top < 0 || inClient.right > client.right || inClient.bottom > client.bottom)
        PortWindowRepresent(window, rect);
}

void PortReportWake(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (WindowRec* rec = Lookup(window)) {
        std::lock_guard<std::mutex> qGuard(rec->queue->lock);
        Signal(rec->queue);
    }
}

// [SECTION] Keyboard accessibility

namespace {
u32 s_stickyKeys = SKF_AVAILABLE | SKF_HOTKEYACTIVE;  // the in-memory record
}  // namespace

bool PortStickyKeysGet(PortStickyKeys* keys) {
    if (!keys || keys->size != sizeof(PortStickyKeys))
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    u32 flags = 0;
    keys->flags = s_backend && s_backend->GetStickyKeys(&flags) ? flags : s_stickyKeys;
    return true;
}

bool PortStickyKeysSet(const PortStickyKeys* keys) {
    if (!keys || keys->size != sizeof(PortStickyKeys))
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend || !s_backend->SetStickyKeys(keys->flags))
        s_stickyKeys = keys->flags | SKF_AVAILABLE;
    return true;
}
