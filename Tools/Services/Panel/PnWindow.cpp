// Panel windows: the window table, opening windows, the window procedure and
// the requests that controls forward to their root.
#include "Tools/Services/Panel/PnWindow.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Port/Gdi/Gdi.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlEditBox.h"
#include "Tools/Services/Panel/PnNonClient.h"

namespace NPanel {

// Ties native windows to the control trees they show and feeds native messages into those trees.
// Create claims a slot in a shared table, and WM_CREATE stores that slot's number in the native
// window's user data, by which WindowProc finds the CWindow for later messages. Change callbacks
// are queued rather than run at once: a posted WM_NULL, or the list of windowless roots, leads
// back to FlushNotifications, which delivers them in order and copes with a callback destroying
// the window. ReleaseWindow destroys the native window and puts the slot on a free list for the
// next Create.
const wchar PN_WINDOW_CLASS[] = u"PnWindow_Class";

namespace {

// One slot of the table. A free slot has both fields null; a slot whose native window has gone, or
// is still being created, has a control but a null window.
struct SWindowEntry {
    CWindow* control;
    PortWnd window;
};

// Allocated once and never deleted, so a window destroyed during static destruction can still
// reach its slot. Slots are not removed, only cleared and reused, which keeps the index in m_id
// valid for as long as the window holds it.
TArray<SWindowEntry, 32>& Table() {
    static TArray<SWindowEntry, 32>* s_table = new TArray<SWindowEntry, 32>;
    return *s_table;
}
TArray<u32>& FreeIndices() {
    static TArray<u32>* s_free = new TArray<u32>;
    return *s_free;
}

// The table index of the window being created (WM_CREATE reads it).
u32 s_creatingIndex = u32(-1);

// Finds the slot of a native window from its user data, which holds the index plus one: slot 0 is
// stored as 1, so that 0 can mean "no slot yet". Messages that arrive before WM_CREATE has stored
// it therefore get null here.
SWindowEntry* EntryOf(PortWnd window) {
    uintptr_t data = reinterpret_cast<uintptr_t>(PortWindowGetUserData(window));
    if (!data)
        return nullptr;
    u32 index = u32(data - 1);
    if (index >= Table().Count())
        return nullptr;
    return &Table()[index];
}

}  // namespace

// Roots without a window that have notifications waiting: the pump delivers
// them when it takes the thread message their queueing posted.
TArray<CWindow*>& PnWindowlessPending() {
    static TArray<CWindow*>* s_list = new TArray<CWindow*>;
    return *s_list;
}

static void RemoveWindowless(CWindow* w) {
    TArray<CWindow*>& list = PnWindowlessPending();
    for (u32 i = 0; i < list.Count();) {
        if (list[i] == w) {
            // Order does not matter in this list, so the last element fills the gap. The index
            // stays put because the element moved in has not been tested yet.
            list[i] = list[list.Count() - 1];
            list.Truncate(list.Count() - 1);
        } else {
            ++i;
        }
    }
}

void PnWindowlessFlushAll() {
    // Each root leaves the list before its notifications are delivered; a
    // root destroyed by a callback leaves it in its destructor.
    TArray<CWindow*>& list = PnWindowlessPending();
    // The loop reads the count afresh on each pass, since callbacks may queue for other roots or
    // destroy them, and so change the list.
    while (list.Count()) {
        CWindow* w = list[0];
        RemoveWindowless(w);
        w->FlushNotifications();
    }
}

// ---------------------------------------------------------------------------
// Key codes and modifiers
// ---------------------------------------------------------------------------

int PnKeyFromVirtualKey(u32 vk) {
    // Keys without a PN_KEY code pass through as their virtual key number. The main keyboard's and
    // the keypad's plus and minus map to the same two codes.
    switch (vk) {
    case VK_BACK: return PN_KEY_BACKSPACE;
    case VK_TAB: return PN_KEY_TAB;
    case VK_RETURN: return PN_KEY_RETURN;
    case VK_ESCAPE: return PN_KEY_ESCAPE;
    case VK_SPACE: return PN_KEY_SPACE;
    case VK_PRIOR: return PN_KEY_PAGEUP;
    case VK_NEXT: return PN_KEY_PAGEDOWN;
    case VK_END: return PN_KEY_END;
    case VK_HOME: return PN_KEY_HOME;
    case VK_LEFT: return PN_KEY_LEFT;
    case VK_UP: return PN_KEY_UP;
    case VK_RIGHT: return PN_KEY_RIGHT;
    case VK_DOWN: return PN_KEY_DOWN;
    case VK_DELETE: return PN_KEY_DELETE;
    case VK_ADD:
    case VK_OEM_PLUS: return PN_KEY_PLUS;
    case VK_SUBTRACT:
    case VK_OEM_MINUS: return PN_KEY_MINUS;
    default: return int(vk);
    }
}

int PnKeyFromChar(u32 ch) {
    // Control characters arrive here as numbers: Ctrl+C is 3, Ctrl+V is 22 and Ctrl+X is 24. Other
    // codes below 30 give -1, which WM_CHAR drops; Tab (9) and Escape (27) are among them and
    // reach the controls only as key presses.
    switch (ch) {
    case 0:
    case 1: return int(ch);
    case 3: return PN_CHAR_COPY;
    case 24: return PN_CHAR_CUT;
    case 22: return PN_CHAR_PASTE;
    case 8: return PN_KEY_BACKSPACE;
    case 13: return PN_KEY_RETURN;
    default: return ch >= 30 ? int(ch) : -1;
    }
}

// The high bit of a key's state is set while the key is down. Alt is not reported here; WindowProc
// passes PN_KEYMOD_ALT itself for Alt with Return.
int PnKeyModifiers() {
    int mods = 0;
    if (PortKeyGetMessageState(VK_CONTROL) & 0x8000)
        mods |= PN_KEYMOD_CTRL;
    if (PortKeyGetMessageState(VK_SHIFT) & 0x8000)
        mods |= PN_KEYMOD_SHIFT;
    return mods;
}

int PnMouseModifiers(PortWParam wParam) {
    int mods = 0;
    if (wParam & MK_CONTROL)
        mods |= PN_MOUSEMOD_CTRL;
    if (wParam & MK_SHIFT)
        mods |= PN_MOUSEMOD_SHIFT;
    return mods;
}

// Enforces the minimum size by moving the edge being dragged, so the opposite edge stays still.
// Dragging the left edge to 450 with the right at 500 and a minimum width of 142 puts left at 358.
// A dimension that the dragged edge does not control is left as it is, even when it is too small.
void PnSizingClamp(int edge, PortRect* r, i32 minWidth, i32 minHeight) {
    if (r->right - r->left < minWidth) {
        if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT)
            r->left = r->right - minWidth;
        else if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT)
            r->right = r->left + minWidth;
    }
    if (r->bottom - r->top < minHeight) {
        if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT)
            r->top = r->bottom - minHeight;
        else if (edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT)
            r->bottom = r->top + minHeight;
    }
}

// ---------------------------------------------------------------------------
// The window table
// ---------------------------------------------------------------------------

int PanelAnyWindowOpen() {
    // Free slots stay in the table, so a count above zero does not mean that a window is open; the
    // handles have to be tested.
    TArray<SWindowEntry, 32>& t = Table();
    for (u32 i = 0; i < t.Count(); ++i)
        if (t[i].window)
            return 1;
    return 0;
}

// Counts free slots too. Callers that walk the table must expect null from the two accessors
// below, and may get a control whose window is null.
u32 PnWindowTableCount() { return Table().Count(); }
CWindow* PnWindowTableControl(u32 index) { return index < Table().Count() ? Table()[index].control : nullptr; }
PortWnd PnWindowTableWindow(u32 index) { return index < Table().Count() ? Table()[index].window : nullptr; }

// ---------------------------------------------------------------------------
// CWindow
// ---------------------------------------------------------------------------

CWindow::CWindow(int kind) : CControl(kind) {}

// The order matters: m_dying keeps messages sent during the native destruction away from the
// controls, and the window goes before the queue it could still add to. Clearing the flag behind
// m_flushAlive tells a FlushNotifications further up the stack that its members are gone.
CWindow::~CWindow() {
    m_dying = 1;
    ReleaseWindow();
    m_title.Free();
    DestroyPending();
    RemoveWindowless(this);
    if (m_flushAlive)
        *m_flushAlive = false;
}

// Null before Create, after ReleaseWindow, and also once WM_DESTROY has cleared the slot while
// m_id is still set.
PortWnd CWindow::WindowGet() const {
    if (m_id < 0 || u32(m_id) >= Table().Count())
        return nullptr;
    return Table()[u32(m_id)].window;
}

// Opens the native window for a root control. If that fails, the slot stays claimed with a null
// window until ReleaseWindow, so WindowGet returns null and the control behaves as windowless.
void CWindow::Create(int flags, PortWnd parent) {
    ASSERTMSG(!m_parent, "!m_parent");
    m_flags = flags;

    TArray<SWindowEntry, 32>& t = Table();
    u32 index;
    if (FreeIndices().Count()) {
        index = FreeIndices().Pop();
    } else {
        index = t.Count();
        t.SetCount(index + 1);
    }
    // The slot is filled before the native window exists, with a null handle. WindowProc hands
    // messages to the default procedure while the handle is null, so no control sees messages sent
    // during creation.
    t[index] = {this, nullptr};
    m_id = int(index);

    PortRect rect;
    // A popup opens exactly at m_pos. Other windows ignore m_pos and are centred: 800 pixels wide
    // on a 1920 pixel screen gives left = (1920 - 800) / 2 = 560.
    if (flags & PN_WINDOW_POPUP) {
        rect = {m_pos.x, m_pos.y, m_pos.x + m_size.cx, m_pos.y + m_size.cy};
    } else {
        i32 sw = 0, sh = 0;
        PortWindowGetScreenSize(&sw, &sh);
        i32 left = (sw - m_size.cx) / 2;
        i32 top = (sh - m_size.cy) / 2;
        rect = {left, top, left + m_size.cx, top + m_size.cy};
    }

    // No window gets a system caption or sizing border, popup or not; windows other than popups
    // get their frame from AttachFrame below.
    u32 style = WS_POPUP | WS_CLIPCHILDREN;
    if (!(flags & PN_WINDOW_POPUP))
        style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if (flags & PN_WINDOW_TOOL)
        style |= WS_CLIPSIBLINGS;
    u32 exStyle = (flags & (PN_WINDOW_POPUP | PN_WINDOW_TOOL)) ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;

    // Registered at every creation; a class that exists already is fine.
    PortWindowRegisterClass(PN_WINDOW_CLASS, &CWindow::WindowProc, CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS);

    wchar title[260];
    StrUtf8ToWide(title, GetTitleUtf8(), 260);
    // WM_CREATE is sent from inside PortWindowCreate, before the handle is returned, so the index
    // has to travel through this variable. It is reset straight afterwards so that no other window
    // picks up this slot.
    s_creatingIndex = index;
    PortWnd window = PortWindowCreate(PN_WINDOW_CLASS, title, style, exStyle, rect.left, rect.top,
                                      rect.right - rect.left, rect.bottom - rect.top, parent);
    s_creatingIndex = u32(-1);
    // From here on WindowProc delivers messages to this control.
    t[index].window = window;
    if (!window)
        return;
    if (!(flags & PN_WINDOW_POPUP)) {
        int frame = PN_FRAME_RESIZABLE | PN_FRAME_MINMAX;
        if (flags & PN_WINDOW_NO_RESIZE)
            frame &= ~PN_FRAME_RESIZABLE;
        if (flags & PN_WINDOW_TOOL)
            frame &= ~PN_FRAME_MINMAX;
        AttachFrame(window, frame);
    }
    PortWindowShow(window, SW_SHOWNORMAL);
    CreatePainter();
    SavePlacement(window);
    // The size the window opened with reaches the tree as a size message
    // would: the first paint lays the controls out.
    PortRect client;
    if (PortWindowGetClientRect(window, &client))
        SetSize({client.right - client.left, client.bottom - client.top});
}

// Safe to call without a window and more than once, as m_id is -1 after the first call. The native
// window is destroyed while the slot still names this control, because WM_DESTROY uses it to save
// the last placement; only then is the slot cleared and offered for reuse.
void CWindow::ReleaseWindow() {
    if (m_id >= 0) {
        u32 index = u32(m_id);
        PortWnd window = Table()[index].window;
        if (window)
            PortWindowDestroy(window);
        Table()[index] = {nullptr, nullptr};
        FreeIndices().SetCount(FreeIndices().Count() + 1);
        FreeIndices().Top() = index;
        m_id = -1;
    }
    DestroyPainter();
}

// Keeps the title as UTF-8, terminator included, so Create can use a title set before the window
// exists. Null counts as an empty title.
void CWindow::SetTitle(const wchar* title) {
    char utf8[260];
    StrWideToUtf8(utf8, title ? title : u"", 260);
    u32 n = u32(StrLen(utf8)) + 1;
    m_title.SetCount(n);
    MemCopy(m_title.Ptr(), utf8, n);
    if (PortWnd window = WindowGet()) {
        wchar wide[260];
        StrUtf8ToWide(wide, utf8, 260);
        PortWindowSetTitle(window, wide);
        // Sent rather than posted, so the non-client area is redrawn with the new title before
        // SetTitle returns.
        PortWindowSend(window, WM_NCPAINT, 1, 0);
    }
}

// Records the rectangle only in the normal state. While maximised or minimised the previous
// rectangle is kept, so the caller can restore the size the window had before.
void CWindow::SavePlacement(PortWnd window) {
    PortRect r;
    m_maximised = PortWindowIsMaximized(window) ? 1 : 0;
    if (!m_maximised && !PortWindowIsMinimized(window) && PortWindowGetWindowRect(window, &r)) {
        m_placementRecord.normal = r;
        m_placementRecord.valid = 1;
    }
}

// Refreshes the record when a window is open; after it has closed, the record saved by WM_DESTROY
// answers instead.
void CWindow::GetPlacement(i32* x, i32* y, i32* width, i32* height, int* maximised) {
    if (PortWnd window = WindowGet())
        SavePlacement(window);
    const PortRect& r = m_placementRecord.normal;
    *x = r.left;
    *y = r.top;
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    *maximised = m_maximised;
}

void CWindow::SetPlacement(i32 x, i32 y, i32 width, i32 height, int maximised) {
    PortWnd window = WindowGet();
    ASSERTMSG(window, "window");
    // The placement is the window rectangle, frame included.
    PortRect frame = {0, 0, 0, 0};
    // The move is given the area inside the frame. With a frame 4 pixels wide on both sides, x =
    // 100 and width = 400 become left 104 and width 392.
    PortWindowGetFrame(window, &frame);
    PortWindowMove(window, x + frame.left, y + frame.top, width - frame.left - frame.right,
                   height - frame.top - frame.bottom);
    // Must come before maximising, since SavePlacement does not record the rectangle of a
    // maximised window.
    SavePlacement(window);
    if (maximised)
        PortWindowShow(window, SW_SHOWMAXIMIZED);
}

void CWindow::FocusWindow() {
    if (PortWnd window = WindowGet())
        PortWindowSetFocus(window);
}

// Makes this window a child control of another tree, which is possible only without a table slot.
// Create asserts the reverse, that there is no parent, so a CWindow is either a root with a native
// window or part of another tree.
void CWindow::AttachTo(CControl* parent) {
    ASSERTMSG(m_id == -1, "m_id == (unsigned)-1");
    parent->AddChild(this);
    ASSERTMSG(m_parent == parent, "m_parent == parent");
}

// ---------------------------------------------------------------------------
// Deferred notifications
// ---------------------------------------------------------------------------

void CWindow::QueueNotification(FPnChangeCallback callback, void* user, const char* id, int final) {
    // The id is copied because delivery happens later, when the caller's string may be gone. The
    // queue owns the copy; FlushNotifications or DestroyPending frees it.
    PnDeferredNotification n = {callback, user, StrDup(id ? id : ""), final};
    m_pending.SetCount(m_pending.Count() + 1);
    m_pending.Top() = n;
    if (PortWnd window = WindowGet()) {
        // WM_NULL serves only to bring WindowProc to FlushNotifications. Each queued item posts
        // one, but the first to arrive delivers everything, and the rest find an empty queue.
        PortWindowPost(window, WM_NULL, 0, 0);
    } else {
        TArray<CWindow*>& list = PnWindowlessPending();
        bool listed = false;
        for (u32 i = 0; i < list.Count(); ++i)
            listed = listed || list[i] == this;
        // A root is listed once however many notifications it has waiting, since one flush empties
        // its queue.
        if (!listed) {
            list.SetCount(list.Count() + 1);
            list.Top() = this;
        }
        PortWindowPostThreadMessage(WM_NULL, 0, 0);
    }
}

// Frees the ids without running the callbacks. Items that a running flush has already moved into
// its batch are not here; that flush frees them.
void CWindow::DestroyPending() {
    for (u32 i = 0; i < m_pending.Count(); ++i)
        MemFree(m_pending[i].id);
    m_pending.Truncate(0);
}

// Delivers the queue in order. A call made from inside a callback returns at once, and the outer
// loop picks up whatever was queued meanwhile, so callbacks of one window never nest through here.
void CWindow::FlushNotifications() {
    if (m_flushing)
        return;
    m_flushing = 1;
    RemoveWindowless(this);
    // A callback may destroy this window: the flag below tells the loop.
    bool alive = true;
    bool* outer = m_flushAlive;
    m_flushAlive = &alive;
    // Batches: what was queued before, then what the callbacks queue, in
    // order. Each batch is moved out first, so the callbacks never see the
    // array being walked change under them.
    while (alive && m_pending.Count()) {
        TArray<PnDeferredNotification, 10> batch;
        batch.Assign(m_pending.Ptr(), m_pending.Count());
        // Emptying the queue hands the ids over to the batch. Without it, a callback that destroys
        // this window would free them in DestroyPending, and the loop below would free them again.
        m_pending.Truncate(0);
        u32 i = 0;
        // Once a callback has destroyed the window, the rest of the batch is not delivered. The
        // batch lives on the stack, so it can still be walked to free its ids; no member may be
        // touched after that point.
        for (; i < batch.Count() && alive; ++i)
            batch[i].callback(batch[i].user, batch[i].id, batch[i].final);
        for (u32 j = 0; j < batch.Count(); ++j)
            MemFree(batch[j].id);
    }
    if (alive) {
        m_flushAlive = outer;
        m_flushing = 0;
    } else if (outer) {
        *outer = false;
    }
}

// ---------------------------------------------------------------------------
// Requests forwarded by the controls
// ---------------------------------------------------------------------------

void CWindow::CreateCaret(PnSize size) {
    if (PortWnd window = WindowGet()) {
        PortCaretCreate(window, size.cx, size.cy);
        PortCaretShow(true);
    }
}

void CWindow::DestroyCaret() { PortCaretDestroy(); }
void CWindow::SetCaretPos(PnPoint point) { PortCaretSetPos(point.x, point.y); }

void CWindow::SetCursor(int index) {
    // An index other than the two sizing cursors gives the arrow.
    u32 name = index == PN_CURSOR_SIZEWE ? IDC_SIZEWE : index == PN_CURSOR_SIZENS ? IDC_SIZENS : IDC_ARROW;
    PortCursorSet(PortCursorLoadStandard(name));
}

void CWindow::SetCapture(int capture) {
    // Without a parent this is the root: the base's forwarding would reach
    // itself, so the capture control is set here.
    if (m_parent) {
        CControl::SetCapture(capture);
        return;
    }
    PortWnd window = WindowGet();
    ASSERTMSG(window, "WindowGet()");
    if (capture)
        PortWindowSetCapture(window);
    else
        PortWindowReleaseCapture();
}

// Collects the changed areas into one bounding rectangle. {0,0,10,10} followed by {20,20,30,30}
// becomes {0,0,30,30}, so the area between is covered as well.
void CWindow::InvalidateRect(const PnRect& rect) {
    PortWnd window = WindowGet();
    if (!window) {
        CControl::InvalidateRect(rect);
        return;
    }
    // An empty rectangle is replaced, not united, so that its stale coordinates cannot stretch the
    // new one.
    if (m_dirtyRect.left >= m_dirtyRect.right || m_dirtyRect.top >= m_dirtyRect.bottom) {
        m_dirtyRect = rect;
    } else {
        PnRectUnite(&m_dirtyRect, rect);
    }
    PortRect r = {m_dirtyRect.left, m_dirtyRect.top, m_dirtyRect.right, m_dirtyRect.bottom};
    PortWindowInvalidateRect(window, &r, false);
}

void CWindow::Invalidate() {
    PortWnd window = WindowGet();
    if (!window) {
        CControl::Invalidate();
        return;
    }
    m_dirtyRect = {0, 0, m_size.cx, m_size.cy};
    PortRect r = {0, 0, m_size.cx, m_size.cy};
    PortWindowInvalidateRect(window, &r, false);
}

// An existing painter is destroyed and created again after a size change; without one, only the
// repaint is requested.
void CWindow::OnResize(PnSize) {
    if (WindowGet() && m_paint) {
        DestroyPainter();
        CreatePainter();
    }
    Invalidate();
}

void CWindow::SetSize(PnSize size) { CControl::SetSize(size); }

// ---------------------------------------------------------------------------
// The window procedure
// ---------------------------------------------------------------------------

PortLParam CWindow::WindowProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_CREATE) {
        if (s_creatingIndex != u32(-1))
            PortWindowSetUserData(window, reinterpret_cast<void*>(uintptr_t(s_creatingIndex) + 1));
        return PortWindowDefProc(window, message, wParam, lParam);
    }
    SWindowEntry* entry = EntryOf(window);
    // Handled before the m_dying test below, so the placement is saved and the handle cleared even
    // when the destruction comes from the destructor.
    if (message == WM_DESTROY) {
        if (entry && entry->control) {
            entry->control->SavePlacement(window);
            entry->window = nullptr;
        } else if (entry) {
            entry->window = nullptr;
        }
        return PortWindowDefProc(window, message, wParam, lParam);
    }
    // Reports the background as erased, so it is not filled before each paint, which would
    // flicker.
    if (message == WM_ERASEBKGND)
        return 1;
    // Messages during creation, after WM_DESTROY or during the destructor get only the default
    // handling.
    if (!entry || !entry->control || !entry->window || entry->control->m_dying)
        return PortWindowDefProc(window, message, wParam, lParam);
    CWindow* c = entry->control;
    PnPoint pt = {PortLParamX(lParam), PortLParamY(lParam)};
    switch (message) {
    case WM_NULL:
        c->FlushNotifications();
        break;
    // Minimising reports a client size of zero; passing that on would lay the controls out for an
    // empty area.
    case WM_SIZE:
        if (!PortWindowIsMinimized(window))
            c->SetSize({i32(i16(PortLoWord(u64(lParam)))), i32(i16(PortHiWord(u64(lParam))))});
        if (!PortWindowIsMinimized(window) && !PortWindowIsMaximized(window))
            c->SavePlacement(window);
        break;
    case WM_MOVE:
        if (!PortWindowIsMinimized(window) && !PortWindowIsMaximized(window))
            c->SavePlacement(window);
        break;
    case WM_ACTIVATE:
        // A popup closes when it loses activation. The close is posted, so it runs after the
        // activation change has finished.
        if (PortLoWord(wParam) == WA_INACTIVE && window == c->WindowGet() && (c->m_flags & PN_WINDOW_POPUP))
            PortWindowPost(window, WM_CLOSE, 0, 0);
        break;
    case WM_PAINT:
        c->OnPaintMessage();
        break;
    case WM_CLOSE:
        // A zero from OnClose refuses the close: returning here skips the default procedure, which
        // would destroy the window.
        if (window == c->WindowGet() && !c->OnClose())
            return 1;
        break;
    case WM_KEYDOWN: {
        const int key = PnKeyFromVirtualKey(u32(wParam));
        const int handled = c->OnKeyDown(key, PnKeyModifiers());
        c->FlushNotifications();
        // Escape that no control took closes a popup (a colour picker, a
        // drop list's list), as a click elsewhere does.
        if (!handled && key == PN_KEY_ESCAPE && window == c->WindowGet() && (c->m_flags & PN_WINDOW_POPUP))
            PortWindowPost(window, WM_CLOSE, 0, 0);
        break;
    }
    case WM_KEYUP:
        c->OnKeyUp(PnKeyFromVirtualKey(u32(wParam)), PnKeyModifiers());
        c->FlushNotifications();
        break;
    case WM_CHAR: {
        int k = PnKeyFromChar(u32(wParam));
        if (k != -1)
            c->OnChar(k, PnKeyModifiers());
        c->FlushNotifications();
        break;
    }
    case WM_SYSCHAR:
        // Alt with a character is the keyboard's call for the system menu:
        // the window layer delivers it as the character itself.
        if (wParam == 13) {
            c->OnKeyDown(PN_KEY_RETURN, PN_KEYMOD_ALT);
            c->FlushNotifications();
        }
        break;
    case WM_SYSCOMMAND:
        // The low four bits of the command are used by the system and must be masked off before
        // the comparison.
        if ((wParam & 0xFFF0) == SC_KEYMENU && lParam == 13) {
            c->OnKeyDown(PN_KEY_RETURN, PN_KEYMOD_ALT);
            c->FlushNotifications();
        }
        break;
    case WM_MOUSEMOVE:
        c->OnMouseMove(PnMouseModifiers(wParam), pt);
        break;
    case WM_LBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP:
    case WM_LBUTTONDBLCLK: {
        int button = (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_LBUTTONDBLCLK)
                         ? PN_BUTTON_LEFT
                     : (message == WM_MBUTTONDOWN || message == WM_MBUTTONUP) ? PN_BUTTON_MIDDLE
                                                                              : PN_BUTTON_RIGHT;
        int mods = PnMouseModifiers(wParam);
        const bool down = message == WM_LBUTTONDOWN || message == WM_MBUTTONDOWN || message == WM_RBUTTONDOWN;
        // A press that no control takes the keyboard with (the panel's empty
        // area, a curve, a timeline's ruler) takes it from the control of
        // this window that had it: the keys go to the panel's callback again,
        // as on any desktop. A press on the focus control keeps it, and a
        // press in another window (a drop list's popup) leaves it alone.
        CControl* focus = CControl::GetFocus();
        // Decided before the press is dispatched, because the handler may move or destroy the
        // focus control. Releases and double clicks never take the focus away.
        bool keepFocus = !down || !focus || focus->GetRoot() != c;
        if (!keepFocus) {
            const PnPoint at = focus->GetWindowOffset();
            const PnSize size = focus->GetSize();
            keepFocus = pt.x >= at.x && pt.y >= at.y && pt.x < at.x + size.cx && pt.y < at.y + size.cy;
        }
        if (message == WM_LBUTTONDBLCLK)
            c->OnDoubleClick(button, mods, pt);
        else if (down)
            c->OnMouseDown(button, mods, pt);
        else
            c->OnMouseUp(button, mods, pt);
        // The control may have closed the window: only a live entry flushes.
        if (EntryOf(window) == entry && entry->control == c) {
            // Clears the focus only if the handler left it unchanged; a control that took it
            // during the press keeps it. The old pointer is compared, not dereferenced, as its
            // control may be gone.
            if (!keepFocus && CControl::GetFocus() == focus)
                CControl::SetFocus(nullptr);
            c->FlushNotifications();
        }
        break;
    }
    case WM_MOUSEWHEEL: {
        // Unlike the other mouse messages, the wheel reports screen coordinates, so they are
        // converted first. The distance is signed: a high word of 0xFF88 is -120.
        PortPoint p = {PortLParamX(lParam), PortLParamY(lParam)};
        PortWindowScreenToClient(window, &p);
        c->OnMouseWheel(i32(i16(PortHiWord(wParam))), PnMouseModifiers(PortLoWord(wParam)), {p.x, p.y});
        break;
    }
    case WM_COMMAND:
        // A child window's notification (the edit box's field).
        PnChildWindowCommand(reinterpret_cast<PortWnd>(static_cast<intptr_t>(lParam)), PortHiWord(wParam));
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
        // A child window of the layer (the edit box's field) paints in the
        // scheme: the face colour (a little lighter while it has the
        // keyboard focus) behind the text colour.
        CGdiDc* dc = reinterpret_cast<CGdiDc*>(static_cast<uintptr_t>(wParam));
        if (!dc)
            return 0;
        PortWnd child = reinterpret_cast<PortWnd>(static_cast<intptr_t>(lParam));
        PnColor back = PanelGetColor(0);
        if (child && PortWindowGetFocus() == child)
            back = PnColorScale(back, 5, 4);
        dc->SetTextColor(PnColorToGdi(PanelGetColor(2)));
        dc->SetBkColor(PnColorToGdi(back));
        return 1;
    }
    case WM_SIZING: {
        // The frame's share of the size is read by letting WM_NCCALCSIZE adjust an empty
        // rectangle. If it comes back as {4, 20, 4, 4}, the smallest window is 150 by 56.
        PortRect zero = {0, 0, 0, 0};
        PortWindowSend(window, WM_NCCALCSIZE, 0, PortLParam(reinterpret_cast<intptr_t>(&zero)));
        PortRect* r = reinterpret_cast<PortRect*>(static_cast<intptr_t>(lParam));
        if (r)
            PnSizingClamp(int(wParam), r, 142 + zero.left + zero.right, 32 + zero.top + zero.bottom);
        return 1;
    }
    default:
        break;
    }
    return PortWindowDefProc(window, message, wParam, lParam);
}

}  // namespace NPanel
