// The drop list: its popup, keys and painting.
#include "Tools/Services/Panel/PnCtlDropList.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnCtlList.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {
namespace IDropList {

// The texts are copied, a null entry as an empty string, so the caller's array may go away
// afterwards. The bound integer is not copied: it is read and written later and must outlive the
// control. Without one the selection starts at 0.
CDropList::CDropList(u32 count, const wchar* const* texts, i32* bound, int sort)
    : CControl(PN_KIND_OTHER), m_sort(sort), m_selected(bound ? *bound : 0), m_bound(bound) {
    m_items.SetCount(count);
    for (u32 i = 0; i < count; ++i)
        m_items[i] = StrDup(texts[i] ? texts[i] : u"");
}

// The popup goes before the items, because its list was given m_items.Ptr() and the address of
// m_selected.
CDropList::~CDropList() {
    HandleCloseSafe(m_popup);
    m_popup = nullptr;
    for (wchar* item : m_items)
        MemFree(item);
}

// The product is taken in 64 bits so that a huge count cannot overflow before the limit applies:
// 10 items give 124, while 33 give exactly 400 and more stay there.
i32 CDropList::PopupHeight(u32 count) {
    const i64 h = i64(count) * IList::LIST_ROW + 4;
    return h >= DROP_LIST_MAX_POPUP ? DROP_LIST_MAX_POPUP : i32(h);
}

int CDropList::OnPopupPick(void* user, const char*, int final) {
    if (!final)
        return 0;
    CDropList* self = static_cast<CDropList*>(user);
    ASSERTMSG(self->m_popup, "ptr->m_popup");
    // The popup's list has written the picked index into m_selected.
    if (self->m_bound)
        *self->m_bound = self->m_selected;
    self->NotifyDeferred(1);
    // With m_open cleared, the next Click takes the opening branch, which first closes the handle
    // left behind here.
    self->m_open = 0;
    if (PortWnd window = PanelGetWindow(self->m_popup))
        PortWindowPost(window, WM_CLOSE, 0, 0);
    // The handle stays until the next click or the destructor: this runs
    // while the popup's own window handles its input.
    SetFocus(self);
    self->Invalidate();
    return 0;
}

void CDropList::Click() {
    if (m_open) {
        HandleCloseSafe(m_popup);
        m_popup = nullptr;
        m_open = 0;
        SetFocus(this);
        return;
    }
    // Releases the popup kept after a pick; OnPopupPick could not close it itself.
    HandleCloseSafe(m_popup);
    m_popup = nullptr;
    CControl* root = GetRoot();
    // The kind is checked before the cast, as the root need not be a window. Without a window
    // nothing opens and m_open stays 0.
    PortWnd window = root->GetKind() == PN_KIND_WINDOW ? static_cast<CWindow*>(root)->WindowGet() : nullptr;
    if (!window)
        return;
    const PnPoint at = GetWindowOffset();
    m_popup = PanelCreatePopup(window, {at.x, at.y + m_size.cy}, m_size.cx, PopupHeight(m_items.Count()), nullptr,
                               nullptr);
    // The list works directly on m_selected, which is why OnPopupPick finds the new index there
    // and just passes it on to the bound integer.
    PanelAddList(m_popup, "list", nullptr, m_items.Count(), m_items.Ptr(), &m_selected,
                 LIST_ITEM_HOVER | (m_sort ? LIST_SORT : 0));
    PanelSetCallback(m_popup, "list", OnPopupPick, this);
    m_open = 1;
}

void CDropList::OnMouseDown(int button, int, PnPoint) {
    if (button == PN_BUTTON_LEFT)
        Click();
}

// The second press of a quick pair counts as an ordinary press, so it toggles the popup again.
void CDropList::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

// An unchanged index returns early, so pressing Home on the first item sends no notification.
void CDropList::SelectByKey(i32 index) {
    if (index == m_selected)
        return;
    m_selected = index;
    if (m_bound)
        *m_bound = index;
    NotifyDeferred(1);
    Invalidate();
}

int CDropList::OnKeyDown(int key, int) {
    // The keys step through the caller's order, also when the popup's list is sorted, and Up and
    // Down stop at the ends instead of wrapping.
    const i32 last = i32(m_items.Count()) - 1;
    switch (key) {
    case PN_KEY_ESCAPE:
        if (GetFocus() == this)
            SetFocus(nullptr);
        return 0;
    case PN_KEY_END:
        SelectByKey(last);
        return 1;
    case PN_KEY_HOME:
        SelectByKey(0);
        return 1;
    case PN_KEY_DOWN:
        if (m_selected < last)
            SelectByKey(m_selected + 1);
        return 1;
    case PN_KEY_UP:
        if (m_selected > 0)
            SelectByKey(m_selected - 1);
        return 1;
    default:
        return 0;
    }
}

// Paint brightens the body while the control has the focus, so both gaining and losing it need a
// repaint.
void CDropList::OnFocus(int) { Invalidate(); }

void CDropList::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor face = PanelGetColor(0);
    const PnColor light = PnColorScale(face, 170, 99), dark = PnColorScale(face, 41, 99);
    // The arrow box is a square of the control's height at the right; the body gets the remaining
    // width.
    const PnRect body = {0, 0, w - h, h};
    painter->DrawBevel(body, GetFocus() == this ? PnColorScale(face, 5, 4) : face, 0, 1);
    const PnRect box = {w - h, 0, w, h};
    painter->DrawBevel(box, face, 1, 1);
    const i32 l = box.left, t = box.top, r = box.right, b = box.bottom;
    // The tip comes first, then the right and left upper corners. For a box from 84 to 100 across
    // and 0 to 16 down they are (92, 12), (96, 4) and (88, 4).
    const PnPoint arrow[3] = {
        {(l + r) / 2, t + 3 * (b - t) / 4},
        {l + 3 * (r - l) / 4, t + (b - t) / 4},
        {l + (r - l) / 4, t + (b - t) / 4},
    };
    const PnColor accent = PanelGetColor(4);
    painter->FillPolygon(3, arrow, accent, accent);
    painter->DrawLine(arrow[0], arrow[2], dark);
    painter->DrawLine(arrow[2], arrow[1], dark);
    painter->DrawLine(arrow[1], arrow[0], light);
    // The bound integer is taken over without a range check, so an index outside the items has to
    // be caught here; it shows an empty body.
    if (m_selected >= 0 && m_selected < i32(m_items.Count())) {
        painter->PushClip();
        painter->ClipRect(body);
        painter->DrawText(m_items[u32(m_selected)], {2, 2}, PanelGetColor(2));
        painter->PopClip();
    }
}

void CDropList::Refresh() {
    if (m_bound)
        m_selected = *m_bound;
    Invalidate();
}

CDropList* Create(u32 count, const wchar* const* texts, i32* bound, int sort) {
    // A null array is accepted for an empty list, where the constructor never reads it.
    ASSERTMSG(texts || !count, "texts");
    return new CDropList(count, texts, bound, sort);
}

}  // namespace IDropList
}  // namespace NPanel

void PanelAddDropList(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* texts,
                      i32* bound, int sort) {
    PanelAddControl(panel, id, parentId, NPanel::IDropList::Create(count, texts, bound, sort));
}
