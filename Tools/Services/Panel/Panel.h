// Panels and the panel handle API: the toolkit's public entry points. A panel
// is a window control (a top-level panel, a popup, or a child panel inside
// another panel) owned through a handle of type HPanel; it finds its controls
// by string id and reports window-level events to one event callback.
//
// Misuse by the caller (a null handle, a duplicate or missing id, a
// placement relation outside the five) is checked by assertions. Callers
// that take ids and placements from scripts check first with the predicates
// below (PanelCheckAdd, PanelHasControl, PanelPlacementValid), which never
// end the process, and refuse what they report.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/PnMenu.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"

typedef HHandle HPanel;

// Panel flags.
constexpr int FLAG_NO_RESIZE = 1;
constexpr int FLAG_TOOL_WINDOW = 2;

// Events and their argument blocks.
constexpr int EVENT_CHAR = 0;          // character code, modifiers
constexpr int EVENT_CLOSE = 1;         // one int, 1 on entry; set it to 0 to keep the window open
constexpr int EVENT_KEYDOWN = 2;       // key code, modifiers
constexpr int EVENT_KEYUP = 3;         // key code, modifiers
constexpr int EVENT_RIGHT_CLICK = 4;   // never raised by the toolkit

// Event callback: (user, event id, the event's integer arguments).
typedef void (*FPanelEventCallback)(void* user, int eventId, int* args);

namespace NPanel {

class CPanel : public CWindow, public CRefObject {
public:
    CPanel(const wchar* title, i32 width, i32 height, FPanelEventCallback callback, void* user, int panelFlags,
           int publicHandle);
    ~CPanel() override;

    int HasPublicHandle() override { return m_publicHandle; }
    int OnClose() override;
    int OnChar(int code, int modifiers) override;
    int OnKeyDown(int key, int modifiers) override;
    int OnKeyUp(int key, int modifiers) override;
    void Paint(IPainter* painter) override;

    // Adds a control under id and parent id (asserts on a duplicate id or a
    // missing parent).
    void AddControl(const char* id, const char* parentId, CControl* control);
    CControl* FindControl(const char* id) const;
    // 0 when AddControl would accept (id, parentId), else a PANEL_ERR_* code.
    int CheckAdd(const char* id, const char* parentId) const;
    // Deletes the registered controls (see PanelReset).
    void Reset();
    CControl* FirstControl() const { return m_controls.Head(); }
    CControl* NextControl(CControl* c) const { return m_controls.Next(c); }
    int GetPanelFlags() const { return m_panelFlags; }

private:
    int RaiseEvent(int eventId, int a, int b);

    FPanelEventCallback m_eventCallback;
    void* m_eventUser;
    THash<CControl, THashKeyStrCmp<char>> m_controls;
    int m_panelFlags;
    int m_publicHandle;
};

// The panel behind a handle (asserts "panel" for null).
CPanel* PanelFromHandle(HPanel panel);

}  // namespace NPanel

// Answers of PanelCheckAdd.
constexpr int PANEL_OK = 0;
constexpr int PANEL_ERR_NO_ID = 1;          // the id is null or empty
constexpr int PANEL_ERR_DUPLICATE_ID = 2;   // the panel already has a control with the id
constexpr int PANEL_ERR_NO_PARENT = 3;      // no control has the parent id

// ---- creation ----
HPanel PanelCreate(const wchar* title, i32 width, i32 height, FPanelEventCallback callback, void* user,
                   int panelFlags, PortWnd parent);
HPanel PanelCreatePopup(PortWnd window, NPanel::PnPoint point, i32 width, i32 height, FPanelEventCallback callback,
                        void* user);
// Note the order: callback and user before the ids.
HPanel PanelAddPanel(HPanel panel, FPanelEventCallback callback, void* user, const char* id, const char* parentId);
void PanelAddChildPanel(HPanel panel, const char* id, const char* parentId);
void PanelAddControl(HPanel panel, const char* id, const char* parentId, NPanel::CControl* control);
void PanelRelease(HPanel panel);

// ---- checks that never end the process ----
int PanelCheckAdd(HPanel panel, const char* id, const char* parentId);
bool PanelHasControl(HPanel panel, const char* id);
// True when all four words name one of the five relations.
bool PanelPlacementValid(u32 x0, u32 y0, u32 x1, u32 y1);

// ---- window operations ----
PortWnd PanelGetWindow(HPanel panel);
void PanelClose(HPanel panel);
void PanelSetTitle(HPanel panel, const wchar* title);
void PanelGetPlacement(HPanel panel, i32* x, i32* y, i32* width, i32* height, int* maximised);
void PanelSetPlacement(HPanel panel, i32 x, i32 y, i32 width, i32 height, int maximised);
void PanelSetFocus(HPanel panel);

// ---- control operations ----
void PanelPlace(HPanel panel, const char* id, u32 x0, u32 y0, u32 x1, u32 y1);
void PanelSetCallback(HPanel panel, const char* id, NPanel::FPnChangeCallback callback, void* user);
void PanelRefresh(HPanel panel, const char* id);
// Deletes every registered control. A control owned through a handle of its
// own (a child panel, a timeline, a curve editor) is not deleted: it leaves
// the panel's table and its parent and lives on until its handle closes.
void PanelReset(HPanel panel);
float PanelGetFloat(HPanel panel, const char* id);
void PanelSetFloat(HPanel panel, const char* id, float value);
void PanelGetContentSize(HPanel panel, const char* id, i32* width, i32* height);
void* PanelGetControlData(HPanel panel, const char* id);
void PanelSetControlData(HPanel panel, const char* id, void* block);

// ---- menus and dialogs ----
// Shows the menu at (x, y) relative to the control with the id (or the
// window's client area when the id is null or unknown); the chosen item id
// or -1.
int PanelMenuPopup(HPanel panel, const char* id, HMenu menu, i32 x, i32 y);
int PanelWindowMenuPopup(PortWnd window, HMenu menu, i32 x, i32 y);
// The common open and save dialogs: the chosen path (kept in a buffer of the
// dialog until the next call) or null when cancelled. The filter is a list
// of pairs of display text and pattern, each ended by a zero unit, ended by
// an empty text. For save, a default extension (with its dot) is appended to
// a chosen name without one; a name that would not fit is refused (null).
const wchar* PanelGetOpenFileName(HPanel panel, const wchar* title, const wchar* filter, const wchar* initial);
const wchar* PanelGetSaveFileName(HPanel panel, const wchar* title, const wchar* filter, const wchar* initial,
                                  const wchar* defExt);
