// The window control: the root of a control tree that owns a window of the
// window layer. It keeps the process-wide window table, opens each window with
// the styles its flags ask for (and the panel frame), paints the tree into a
// back buffer through its painter, translates window messages into the tree's
// input operations with the toolkit's key codes and modifier bits, serves the
// caret, cursor, capture and invalidation requests of its controls, and holds
// the queue of deferred change notifications.
#pragma once

#include "Core/Collections/Array.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {

// Window flags.
constexpr int PN_WINDOW_NO_RESIZE = 1;   // the frame has no resize borders
constexpr int PN_WINDOW_POPUP = 2;       // opens at m_pos (screen), no frame, closes when deactivated
constexpr int PN_WINDOW_TOOL = 4;        // no minimise and maximise buttons

// The window class of every panel window.
extern const wchar PN_WINDOW_CLASS[];    // "PnWindow_Class"

// A queued change notification.
struct PnDeferredNotification {
    FPnChangeCallback callback;
    void* user;
    char* id;      // heap copy with its terminator
    int final;
};

// The window's placement when last read.
struct PnWindowPlacement {
    PortRect normal;   // the restored rectangle (client area, screen coordinates)
    int valid;
};

class CWindow : public CControl {
public:
    explicit CWindow(int kind);
    ~CWindow() override;

    // Opens the window of a root control (asserts "!m_parent").
    void Create(int flags, PortWnd parent);
    // Destroys the window if there is one, gives back the table entry and
    // destroys the painter.
    void ReleaseWindow();
    PortWnd WindowGet() const;
    int GetWindowFlags() const { return m_flags; }
    int GetTableIndex() const { return m_id; }

    void SetTitle(const wchar* title);
    const char* GetTitleUtf8() const { return m_title.Count() ? m_title.Ptr() : ""; }
    void GetPlacement(i32* x, i32* y, i32* width, i32* height, int* maximised);
    void SetPlacement(i32 x, i32 y, i32 width, i32 height, int maximised);
    void FocusWindow();

    // Deferred notifications: queued, and delivered by the window procedure
    // after the input message that caused them.
    void QueueNotification(FPnChangeCallback callback, void* user, const char* id, int final);
    void FlushNotifications();
    u32 PendingCount() const { return m_pending.Count(); }

    // Adds a window control without a window under a parent.
    void AttachTo(CControl* parent);

    const PnRect& GetDirtyRect() const { return m_dirtyRect; }
    IPainter* GetBackBufferPainter() const { return m_paint; }

    // The paint handler (exposed for tests).
    void OnPaintMessage();

    // ---- overrides ----
    void CreateCaret(PnSize size) override;
    void DestroyCaret() override;
    void SetCaretPos(PnPoint point) override;
    void SetCursor(int index) override;
    void SetCapture(int capture) override;
    IPainter* GetPainter() override;
    void ReleasePainter(IPainter* painter) override;
    void InvalidateRect(const PnRect& rect) override;
    void Invalidate() override;
    void OnResize(PnSize size) override;
    void SetSize(PnSize size) override;

    // The window procedure of the class.
    static PortLParam WindowProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);

protected:
    TArray<PnDeferredNotification, 10> m_pending;
    int m_flushing = 0;
    PnRect m_dirtyRect = {0, 0, 0, 0};
    int m_flags = 0;
    int m_id = -1;
    int m_maximised = 0;
    IPainter* m_paint = nullptr;
    PnWindowPlacement m_placementRecord = {{0, 0, 0, 0}, 0};
    TArray<char, 256> m_title;
    // Set while the object is being destroyed: the window's messages no
    // longer reach the tree.
    int m_dying = 0;
    // While notifications are delivered: cleared when a callback destroys
    // the window.
    bool* m_flushAlive = nullptr;

private:
    void SavePlacement(PortWnd window);
    void DestroyPending();
    // The painter and the frame (PnWindowPaint.cpp).
    void CreatePainter();
    void DestroyPainter();
    static void AttachFrame(PortWnd window, int frameFlags);
};

// Roots without a window whose notifications wait for the pump, and their
// delivery (the pump calls it for the thread message queueing posted).
TArray<CWindow*>& PnWindowlessPending();
void PnWindowlessFlushAll();

// ---- key and modifier translation ----
// The toolkit's key code of a virtual key.
int PnKeyFromVirtualKey(u32 vk);
// The toolkit's character code of a typed character, -1 when it is dropped.
int PnKeyFromChar(u32 ch);
// Ctrl 2 and Shift 4 from the key state now.
int PnKeyModifiers();
// Ctrl 1 and Shift 2 from a mouse message's key flags.
int PnMouseModifiers(PortWParam wParam);

// Keeps a sizing rectangle at least minWidth x minHeight, moving the edge
// being dragged.
void PnSizingClamp(int edge, PortRect* rect, i32 minWidth, i32 minHeight);

// ---- the window table ----
// 1 when some panel window is open.
int PanelAnyWindowOpen();
// Entries of the table (a control, and its window or null); for each entry
// that has a control. Used to repaint every window.
u32 PnWindowTableCount();
CWindow* PnWindowTableControl(u32 index);
PortWnd PnWindowTableWindow(u32 index);

}  // namespace NPanel

// Re-exported for callers outside the namespace.
using NPanel::PanelAnyWindowOpen;
