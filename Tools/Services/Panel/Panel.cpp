// Panels and the panel handle API.
#include "Tools/Services/Panel/Panel.h"

#include <cmath>
#include <limits>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {

// The size is stored straight into m_size, so no OnResize or Invalidate runs during construction.
// A null title becomes an empty one. m_controls links controls through their m_idLink, apart from
// the sibling links that form the tree.
CPanel::CPanel(const wchar* title, i32 width, i32 height, FPanelEventCallback callback, void* user, int panelFlags,
               int publicHandle)
    : CWindow(PN_KIND_WINDOW), m_eventCallback(callback), m_eventUser(user), m_panelFlags(panelFlags),
      m_publicHandle(publicHandle) {
    m_controls.Init(LIST_LINK_OFFSET(CControl, m_idLink), 8);
    m_size = {width, height};
    SetTitle(title ? title : u"");
}

// The focus is dropped first, so the old focus control gets its OnFocus(0) while the panel is
// still whole. It is the one focus shared by all panels, so it is cleared even when another panel
// holds it. The child controls go later, in the CControl destructor. No reference to the panel may
// be left when it is deleted.
CPanel::~CPanel() {
    SetFocus(nullptr);
    ReleaseWindow();
    m_controls.Destroy();
    ASSERTMSG(!GetRefCount(), "!m_refCount");
}

// The callback answers by overwriting args[0], which starts as a. The array lives only for the
// call, so the callback must not keep the pointer. Callers check m_eventCallback for null first.
int CPanel::RaiseEvent(int eventId, int a, int b) {
    int args[2] = {a, b};
    m_eventCallback(m_eventUser, eventId, args);
    return args[0];
}

int CPanel::OnClose() {
    if (!m_eventCallback)
        return 1;
    return RaiseEvent(EVENT_CLOSE, 1, 0);
}

// The focus control gets the character first, through the base method, and a nonzero result there
// keeps it from the event callback. The event's answer is dropped and 0 is returned. So when a
// child panel has the focus and raises its own event, the outer panel sees 0 and raises its event
// as well.
int CPanel::OnChar(int code, int modifiers) {
    int r = CControl::OnChar(code, modifiers);
    if (r)
        return r;
    if (m_eventCallback)
        RaiseEvent(EVENT_CHAR, code, modifiers);
    return 0;
}

// The base method also moves the focus on Tab. It still returns 0 then, so the callback hears of
// that Tab too, after the focus has moved.
int CPanel::OnKeyDown(int key, int modifiers) {
    int r = CControl::OnKeyDown(key, modifiers);
    if (r)
        return r;
    if (m_eventCallback)
        RaiseEvent(EVENT_KEYDOWN, key, modifiers);
    return 0;
}

int CPanel::OnKeyUp(int key, int modifiers) {
    int r = CControl::OnKeyUp(key, modifiers);
    if (r)
        return r;
    if (m_eventCallback)
        RaiseEvent(EVENT_KEYUP, key, modifiers);
    return 0;
}

void CPanel::Paint(IPainter* painter) {
    // The background must be filled before the base paints, or it would cover what the base draws.
    painter->FillRect({0, 0, m_size.cx, m_size.cy}, PanelGetColor(8));
    CWindow::Paint(painter);
}

// Ids are flat within a panel: a control added under any parent id lands in this one table. A
// nested panel has a table of its own, which is not searched here.
CControl* CPanel::FindControl(const char* id) const {
    if (!id)
        return nullptr;
    return m_controls.Find(THashKeyStrPtr<char>(id));
}

// A null or empty parent id stands for the panel itself and passes. The id is tested before the
// parent, so a duplicate id under an unknown parent is reported as a duplicate.
int CPanel::CheckAdd(const char* id, const char* parentId) const {
    if (!id || !id[0])
        return PANEL_ERR_NO_ID;
    if (FindControl(id))
        return PANEL_ERR_DUPLICATE_ID;
    if (parentId && parentId[0] && !FindControl(parentId))
        return PANEL_ERR_NO_PARENT;
    return PANEL_OK;
}

void CPanel::AddControl(const char* id, const char* parentId, CControl* control) {
    ASSERTMSG(!FindControl(id), "!m_controls.Find(id)");
    CControl* parent = this;
    if (parentId && parentId[0]) {
        parent = FindControl(parentId);
        ASSERTMSG(parent, "parent");
    }
    // AddChild calls OnChildAdded at once, when the control is not yet in the table and cannot be
    // found by its id. The id is set before the insert, which reads the control's hash.
    parent->AddChild(control);
    control->SetId(id);
    m_controls.Insert(control, control->GetHash());
    // Until it is placed, the control fills its parent: the next paint lays
    // it out.
    parent->RequestLayout();
    Invalidate();
    if (PortWnd window = WindowGet())
        PortWindowInvalidateRect(window, nullptr, false);
}

// The loop takes the head anew each time instead of stepping, because deleting one control can
// remove several. If A is the parent of B and neither has a handle, deleting A also takes B out of
// the table, and a saved pointer to B would dangle. Each pass removes at least the head, so the
// loop ends.
void CPanel::Reset() {
    while (CControl* c = m_controls.Head()) {
        if (c->HasPublicHandle()) {
            // Owned through its own handle: it leaves the panel and lives on.
            m_controls.Remove(c);
            // The parent may already be null: when a control holding this one was deleted in an
            // earlier pass, its destructor detached this one but left it in the table.
            if (CControl* parent = c->GetParent())
                parent->DetachChild(c);
        } else {
            delete c;   // leaves the table, with its children
        }
    }
    Invalidate();
}

// The key must be the one HandleOf registers with, since the cast relies on the object being a
// CPanel.
CPanel* PanelFromHandle(HPanel panel) {
    ASSERTMSG(panel, "panel");
    return static_cast<CPanel*>(HandleGet(panel, HANDLE_KEY_PANEL));
}

}  // namespace NPanel

using NPanel::CControl;
using NPanel::CPanel;
using NPanel::PanelFromHandle;

// For callers that require the control to exist; failText is the text the assertion reports. Ids
// from scripts have to pass PanelHasControl first.
static CControl* ControlOf(HPanel panel, const char* id, const char* failText) {
    CControl* c = PanelFromHandle(panel)->FindControl(id);
    ASSERTMSG(c, failText);
    return c;
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

static HPanel HandleOf(CPanel* p) { return HandleCreate(p, "HPanel", HANDLE_KEY_PANEL, nullptr, nullptr); }

HPanel PanelCreate(const wchar* title, i32 width, i32 height, FPanelEventCallback callback, void* user,
                   int panelFlags, PortWnd parent) {
    CPanel* p = new CPanel(title, width, height, callback, user, panelFlags, 1);
    HPanel h = HandleOf(p);
    // Flag 1 keeps its value and flag 2 becomes 4, so panelFlags 3 gives 1 | 4 = 5. Other bits are
    // dropped.
    int windowFlags = (panelFlags & 1) | ((panelFlags & 2) * 2);
    p->Create(windowFlags, parent);
    return h;
}

HPanel PanelCreatePopup(PortWnd window, NPanel::PnPoint point, i32 width, i32 height, FPanelEventCallback callback,
                        void* user) {
    // The point comes in client coordinates of the given window and is converted to screen
    // coordinates, because the popup is created without a parent window.
    PortPoint sp = {point.x, point.y};
    PortWindowClientToScreen(window, &sp);
    CPanel* p = new CPanel(u"", width, height, callback, user, 0, 1);
    HPanel h = HandleOf(p);
    p->SetRect({sp.x, sp.y}, {width, height});
    p->Create(NPanel::PN_WINDOW_POPUP, nullptr);
    return h;
}

// The new panel has a public handle, so neither PanelReset nor the deletion of its parent deletes
// it: the caller has to release the returned handle. The size of 128 by 128 only holds until the
// parent's layout applies the placement.
HPanel PanelAddPanel(HPanel panel, FPanelEventCallback callback, void* user, const char* id, const char* parentId) {
    CPanel* parent = PanelFromHandle(panel);
    CPanel* p = new CPanel(u"", 128, 128, callback, user, 0, 1);
    HPanel h = HandleOf(p);
    parent->AddControl(id, parentId, p);
    return h;
}

// Without a public handle the child panel belongs to the control tree and is deleted with its
// parent or by PanelReset. It has no callback and so raises no events; callers reach it by its id.
void PanelAddChildPanel(HPanel panel, const char* id, const char* parentId) {
    PanelFromHandle(panel)->AddControl(id, parentId, new CPanel(u"", 128, 128, nullptr, nullptr, 0, 0));
}

// The panel takes over the control and deletes it, unless the control reports a public handle of
// its own.
void PanelAddControl(HPanel panel, const char* id, const char* parentId, CControl* control) {
    PanelFromHandle(panel)->AddControl(id, parentId, control);
}

void PanelRelease(HPanel panel) { HandleClose(panel); }

int PanelCheckAdd(HPanel panel, const char* id, const char* parentId) {
    return PanelFromHandle(panel)->CheckAdd(id, parentId);
}

bool PanelHasControl(HPanel panel, const char* id) { return PanelFromHandle(panel)->FindControl(id) != nullptr; }

bool PanelPlacementValid(u32 x0, u32 y0, u32 x1, u32 y1) {
    return NPanel::PlaceRelationValid(x0) && NPanel::PlaceRelationValid(y0) && NPanel::PlaceRelationValid(x1) &&
           NPanel::PlaceRelationValid(y1);
}

// ---------------------------------------------------------------------------
// Window operations
// ---------------------------------------------------------------------------

PortWnd PanelGetWindow(HPanel panel) { return PanelFromHandle(panel)->WindowGet(); }

void PanelClose(HPanel panel) {
    // The message is posted, not sent, so the call returns before the window acts on it. Without a
    // window nothing happens.
    if (PortWnd window = PanelFromHandle(panel)->WindowGet())
        PortWindowPost(window, WM_CLOSE, 0, 0);
}

void PanelSetTitle(HPanel panel, const wchar* title) { PanelFromHandle(panel)->SetTitle(title); }

void PanelGetPlacement(HPanel panel, i32* x, i32* y, i32* width, i32* height, int* maximised) {
    PanelFromHandle(panel)->GetPlacement(x, y, width, height, maximised);
}

void PanelSetPlacement(HPanel panel, i32 x, i32 y, i32 width, i32 height, int maximised) {
    PanelFromHandle(panel)->SetPlacement(x, y, width, height, maximised);
}

void PanelSetFocus(HPanel panel) {
    // This moves the window system's focus only; the control that CControl::SetFocus recorded
    // stays the same.
    if (PortWnd window = PanelFromHandle(panel)->WindowGet()) {
        PortWindowSetForeground(window);
        PortWindowSetFocus(window);
    }
}

// ---------------------------------------------------------------------------
// Control operations
// ---------------------------------------------------------------------------

void PanelPlace(HPanel panel, const char* id, u32 x0, u32 y0, u32 x1, u32 y1) {
    // The words are only stored here. A relation outside the five asserts later, when the
    // control's rectangle is worked out, far from the call that caused it.
    ControlOf(panel, id, "ptr")->SetPlacement(x0, y0, x1, y1);
}

void PanelSetCallback(HPanel panel, const char* id, NPanel::FPnChangeCallback callback, void* user) {
    ControlOf(panel, id, "ptr")->SetCallback(callback, user);
}

void PanelRefresh(HPanel panel, const char* id) {
    if (id) {
        ControlOf(panel, id, "ptr")->Refresh();
        return;
    }
    CPanel* p = PanelFromHandle(panel);
    // The step to the next control reads the current one's link after its Refresh, so a Refresh
    // must not remove its control from the table.
    for (CControl* c = p->FirstControl(); c; c = p->NextControl(c))
        c->Refresh();
}

void PanelReset(HPanel panel) { PanelFromHandle(panel)->Reset(); }

float PanelGetFloat(HPanel panel, const char* id) {
    CControl* c = ControlOf(panel, id, "control");
    wchar text[64] = {};
    // The base GetText returns 0, so a control without text ends up here, and infinity tells the
    // caller that no value was read.
    if (!c->GetText(text, 64)) {
        LogPrintf(LOG_ERROR, "PanelGetFloat: Cannot obtain float for control %s", id);
        return std::numeric_limits<float>::infinity();
    }
    const wchar* end = nullptr;
    return StrToFloat(text, &end);
}

void PanelSetFloat(HPanel panel, const char* id, float value) {
    CControl* c = ControlOf(panel, id, "control");
    wchar text[64];
    // %g keeps six significant digits: 0.1f is written as 0.1, but 1234567 as 1.23457e+06, so
    // reading the text back need not give the same float.
    StrPrintf(text, 64, u"%g", double(value));
    if (!c->SetText(text))
        LogPrintf(LOG_ERROR, "PanelSetFloat: Cannot set float for control %s", id);
}

void PanelGetContentSize(HPanel panel, const char* id, i32* width, i32* height) {
    // A null id measures the panel itself. The size is that of the area its children cover, not of
    // the control.
    CControl* c = id ? ControlOf(panel, id, "control") : PanelFromHandle(panel);
    NPanel::PnRect r = c->GetContentRect();
    *width = r.right - r.left;
    *height = r.bottom - r.top;
}

void* PanelGetControlData(HPanel panel, const char* id) { return ControlOf(panel, id, "control")->GetData(); }

void PanelSetControlData(HPanel panel, const char* id, void* block) {
    ControlOf(panel, id, "control")->SetData(block);
}

// ---------------------------------------------------------------------------
// Menus and dialogs
// ---------------------------------------------------------------------------

int PanelMenuPopup(HPanel panel, const char* id, HMenu menu, i32 x, i32 y) {
    CPanel* p = PanelFromHandle(panel);
    if (CControl* c = p->FindControl(id)) {
        NPanel::PnPoint off = c->GetWindowOffset();
        x += off.x;
        y += off.y;
    }
    return PnMenuTrackPopup(menu, p->WindowGet(), x, y);
}

int PanelWindowMenuPopup(PortWnd window, HMenu menu, i32 x, i32 y) { return PnMenuTrackPopup(menu, window, x, y); }

namespace {
// Open and save have separate buffers, so a path returned by one dialog survives a call of the
// other.
wchar s_openPath[260];
wchar s_savePath[260];

// A null initial leaves the buffer alone, so the dialog starts from the path of the last call; an
// empty one clears it. At most 259 units are copied, which leaves room for the terminator in 260.
void CopyInitial(wchar* buffer, const wchar* initial) {
    if (!initial)
        return;
    u32 i = 0;
    for (; i < 259 && initial[i]; ++i)
        buffer[i] = initial[i];
    buffer[i] = 0;
}
}  // namespace

const wchar* PanelGetOpenFileName(HPanel panel, const wchar* title, const wchar* filter, const wchar* initial) {
    CopyInitial(s_openPath, initial);
    PortOpenFileName ofn = {};
    ofn.owner = PanelFromHandle(panel)->WindowGet();
    ofn.title = title;
    ofn.filter = filter;
    // The index counts from 1, so this selects the first pair of the filter.
    ofn.filterIndex = 1;
    ofn.file = s_openPath;
    ofn.fileChars = 260;
    ofn.flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
    return PortGetOpenFileName(&ofn) ? s_openPath : nullptr;
}

const wchar* PanelGetSaveFileName(HPanel panel, const wchar* title, const wchar* filter, const wchar* initial,
                                  const wchar* defExt) {
    CopyInitial(s_savePath, initial);
    PortOpenFileName ofn = {};
    ofn.owner = PanelFromHandle(panel)->WindowGet();
    ofn.title = title;
    ofn.filter = filter;
    ofn.filterIndex = 1;
    ofn.file = s_savePath;
    ofn.fileChars = 260;
    // Unlike the open dialog, this one accepts a name that does not exist yet. OFN_NOCHANGEDIR
    // keeps browsing from changing the process's current directory.
    ofn.flags = OFN_NOCHANGEDIR;
    if (!PortGetSaveFileName(&ofn))
        return nullptr;
    if (defExt && defExt[0] && !PathGetExt(s_savePath)[0]) {
        // The extension is appended only when the whole name fits: a cut
        // name would name another file.
        u32 len = 0, extLen = 0;
        while (s_savePath[len])
            ++len;
        while (defExt[extLen])
            ++extLen;
        // The terminator needs a unit too. With ".txt", a name of 255 units gives 259 and fits,
        // while one of 256 gives 260 and is refused.
        if (len + extLen >= 260) {
            LogPrintf(LOG_ERROR, "PanelGetSaveFileName: the name with its extension is too long");
            return nullptr;
        }
        // The bound includes extLen, so the terminator is copied along with the extension.
        for (u32 i = 0; i <= extLen; ++i)
            s_savePath[len + i] = defExt[i];
    }
    return s_savePath;
}
