// The list box: items, order map, selection by mouse and keys, painting.
#include "Tools/Services/Panel/PnCtlList.h"

#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace IList {

// Shows texts in rows and lets the mouse or keys select one. m_selected and m_hover are display
// rows, while the bound integer holds the caller's index; m_order turns a row into an index and
// RowOfIndex does the reverse. The scroll bar shares m_scroll with the list, and RowAt and Paint
// both read it. Picks write the bound integer first and then send a deferred notification.
CList::CList(u32 count, const wchar* const* texts, i32* bound, int flags)
    : CControl(PN_KIND_OTHER), m_flags(flags), m_bound(bound) {
    // The order map: identity, then sorted by text. The copies follow it, so
    // that they stand in display order.
    m_order.SetCount(count);
    for (u32 i = 0; i < count; ++i)
        m_order[i] = i32(i);
    // The stable sort keeps texts that compare equal in the caller's order. For "pear", "Apple"
    // the map becomes 1, 0, so a bound value of 1 stands for row 0.
    if (flags & LIST_SORT)
        std::stable_sort(m_order.begin(), m_order.end(),
                         [texts](i32 a, i32 b) { return StrCmpI(texts[a], texts[b]) < 0; });
    m_items.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        const wchar* text = texts[m_order[i]];
        m_items[i] = StrDup(text ? text : u"");
    }
    if (bound) {
        m_selected = RowOfIndex(*bound);
        // The hover row starts on the bound item's row (its display row, so
        // that a sorted list highlights the item the value names).
        if (flags & LIST_ITEM_HOVER)
            m_hover = m_selected;
    } else {
        m_selected = 0;
    }
    m_bar = PnScrollBarCreate(1, &m_scroll);
    AddChild(m_bar);
    m_bar->SetPlacement(PlaceWord(PLACE_MAX, -LIST_BAR), PLACE_MIN, PLACE_MAX, PLACE_MAX);
    m_bar->SetCallback(OnBarChange, this);
}

CList::~CList() {
    for (wchar* item : m_items)
        MemFree(item);
}

int CList::OnBarChange(void* list, const char*, int) {
    static_cast<CList*>(list)->Invalidate();
    return 0;
}

// Gives -1 for an index that no item has, which then means no selection.
i32 CList::RowOfIndex(i32 index) const {
    for (u32 i = 0; i < m_order.Count(); ++i)
        if (m_order[i] == index)
            return i32(i);
    return -1;
}

i32 CList::RowAt(PnPoint point) const {
    // Takes m_scroll into account, so the result is a row of the whole list and not of the visible
    // part.
    const i32 row = (m_scroll + point.y - LIST_MARGIN) / LIST_ROW;
    return row >= 0 && row < i32(m_items.Count()) ? row : -1;
}

void CList::OnMouseDown(int button, int modifiers, PnPoint point) {
    // Clicks in the bar's strip, and other buttons, are left to the base class.
    if (button != PN_BUTTON_LEFT || point.x >= m_size.cx - LIST_BAR) {
        CControl::OnMouseDown(button, modifiers, point);
        return;
    }
    const i32 row = RowAt(point);
    if (row >= 0) {
        // A click on the selected row notifies again.
        m_selected = row;
        // The bound integer takes the caller's index, which differs from the row in a sorted list.
        if (m_bound)
            *m_bound = m_order[u32(row)];
        NotifyDeferred(1);
        Invalidate();
    }
    SetFocus(this);
}

void CList::OnMouseMove(int, PnPoint point) {
    if (!(m_flags & LIST_ITEM_HOVER) || point.x >= m_size.cx - LIST_BAR)
        return;
    const i32 row = RowAt(point);
    // The mark stays on the last row when the mouse is over no item.
    if (row >= 0 && row != m_hover) {
        m_hover = row;
        Invalidate();
    }
}

void CList::OnDoubleClick(int, int, PnPoint) {
    if (m_doubleClick)
        m_doubleClick(m_doubleClickUser, GetId(), 1);
}

void CList::OnMouseWheel(int delta, int modifiers, PnPoint point) {
    const PnPoint at = m_bar->GetPos();
    // The wheel works over the whole list: the event goes to the bar, with the point converted to
    // the bar's own coordinates.
    m_bar->OnMouseWheel(delta, modifiers, {point.x - at.x, point.y - at.y});
}

void CList::ScrollIntoView() {
    const i32 y = LIST_ROW * m_selected;
    // The visible height is the control's less 4, the same figure OnResize gives to the bar.
    if (m_scroll + m_size.cy - 4 < y + LIST_ROW)
        m_scroll = y - m_size.cy + 16;
    else if (y < m_scroll)
        m_scroll = y;
    if (m_scroll < 0)   // a list too short for one row, or no row at all
        m_scroll = 0;
    m_bar->Refresh();
}

void CList::SelectByKey(i32 row) {
    // Unlike a click, a key that leads to the selected row does not notify again.
    if (row == m_selected)
        return;
    m_selected = row;
    // The range test matters for an empty list: Home asks for row 0 there, and the bound integer
    // gets -1 instead of a read past the map.
    if (m_bound)
        *m_bound = row >= 0 && row < i32(m_items.Count()) ? m_order[u32(row)] : -1;
    NotifyDeferred(1);
    ScrollIntoView();
    Invalidate();
}

int CList::OnKeyDown(int key, int) {
    const i32 last = i32(m_items.Count()) - 1;
    const i32 page = (m_size.cy - 4) / LIST_ROW;
    switch (key) {
    case PN_KEY_ESCAPE:
        // Escape gives up the focus and returns 0, as an unknown key does, while the navigation
        // keys return 1.
        if (GetFocus() == this)
            SetFocus(nullptr);
        return 0;
    case PN_KEY_END:
        SelectByKey(last);
        return 1;
    case PN_KEY_HOME:
        SelectByKey(0);
        return 1;
    case PN_KEY_PAGEDOWN:
        // Paging stops at the ends: a page of 8 from row 5 of 10 rows goes to row 9, not 13.
        SelectByKey(std::min(m_selected + page, last));
        return 1;
    case PN_KEY_PAGEUP:
        SelectByKey(std::max(m_selected - page, 0));
        return 1;
    case PN_KEY_DOWN:
        // At the last row nothing changes and nobody is notified, yet the key still returns 1.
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

void CList::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const i32 count = i32(m_items.Count());
    painter->DrawBevel({0, 0, w - LIST_BAR, h}, PanelGetColor(0), 0, 1);
    if (count > 0) {
        painter->PushClip();
        // The highlight below is drawn as far as w - 1 and depends on this clip to stay off the
        // scroll bar.
        painter->ClipRect({LIST_MARGIN, LIST_MARGIN, w - LIST_BAR - 2, h - 2});
        painter->PushOrigin();
        painter->OffsetOrigin({0, -m_scroll});
        const PnColor ink = PanelGetColor(2);
        // With LIST_ITEM_HOVER the highlight follows the mouse, and the selected row gets no mark
        // of its own.
        const i32 lit = (m_flags & LIST_ITEM_HOVER) ? m_hover : m_selected;
        const i32 end = std::min(count, (m_scroll + h + 10) / LIST_ROW);
        for (i32 r = std::max(0, (m_scroll - 2) / LIST_ROW); r < end; ++r) {
            const i32 y = LIST_MARGIN + LIST_ROW * r;
            painter->DrawText(m_items[u32(r)], {LIST_MARGIN, y}, ink);
            // Has to follow the text, so that the inversion covers the letters along with the
            // background.
            if (r == lit)
                painter->XorRect({1, y, w - 1, y + LIST_ROW});
        }
        painter->PopOrigin();
        painter->PopClip();
    }
    CControl::Paint(painter);
}

void CList::OnResize(PnSize size) {
    // Passes the height of all rows, the visible height and one row as the step.
    PnScrollBarSetRange(m_bar, LIST_ROW * i32(m_items.Count()), size.cy - 4, LIST_ROW);
}

void CList::Refresh() {
    // Without a binding the selection is kept and the list is just redrawn. The scroll position
    // does not follow the new selection.
    if (m_bound)
        m_selected = RowOfIndex(*m_bound);
    Invalidate();
}

void CList::SetDoubleClickCallback(FPnChangeCallback fn, void* user) {
    m_doubleClick = fn;
    m_doubleClickUser = user;
}

CList* Create(u32 count, const wchar* const* texts, i32* bound, int flags) {
    // A null array is accepted for an empty list, since it is never read then.
    ASSERTMSG(texts || !count, "texts");
    return new CList(count, texts, bound, flags);
}

bool IsList(CControl* control) { return dynamic_cast<CList*>(control) != nullptr; }

void SetDoubleClickCallback(CControl* control, FPnChangeCallback fn, void* user) {
    // A null control also casts to null and so reaches the assertion.
    CList* list = dynamic_cast<CList*>(control);
    ASSERTMSG(list, "list");
    list->SetDoubleClickCallback(fn, user);
}

}  // namespace IList
}  // namespace NPanel

void PanelAddList(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* texts,
                  i32* bound, int flags) {
    PanelAddControl(panel, id, parentId, NPanel::IList::Create(count, texts, bound, flags));
}

void PanelSetListCallback(HPanel panel, const char* id, NPanel::FPnChangeCallback callback, void* user) {
    NPanel::IList::SetDoubleClickCallback(NPanel::PnFindControl(panel, id), callback, user);
}
