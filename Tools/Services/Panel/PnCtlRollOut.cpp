// The roll-out.
#include "Tools/Services/Panel/PnCtlRollOut.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace NRollOut {

// Shows or hides a group of children under a clickable title. The parent's CalcRect call stores
// the offered height and runs Layout, which places the children below the title and works out the
// content height to report. Title clicks and the panel functions go through SetExpanded, which
// flips the flag, rewrites the placement's bottom edge and requests a layout. Until the first
// Layout only ROLLOUT_NOT_LAID_OUT is set, so the group counts as collapsed although it is about
// to open.
CRollOut::CRollOut(const wchar* title) : CControl(PN_KIND_OTHER), m_title(StrDup(title)) {}

CRollOut::~CRollOut() { MemFree(m_title); }

int CRollOut::HidesChildren() { return !(m_flags & ROLLOUT_EXPANDED); }

void CRollOut::CalcRect(PnRect* out, PnSize parentSize) {
    // Stored before Layout, which passes it to the children. Their width comes from the current
    // m_size, not from parentSize.
    m_offeredHeight = parentSize.cy;
    Layout();
    *out = {0, 0, parentSize.cx, m_contentHeight};
}

void CRollOut::SetExpanded(int expanded) {
    // Before the first layout a collapse clears both flags, so Layout no longer expands the group.
    // An expand needs no work here, as the first Layout does it.
    if (m_flags & ROLLOUT_NOT_LAID_OUT) {
        if (!expanded)
            m_flags &= ~(ROLLOUT_EXPANDED | ROLLOUT_NOT_LAID_OUT);
        return;
    }
    // The negations reduce both sides to 0 or 1, so any nonzero argument equals the flag and an
    // unchanged state requests no layout.
    if (!expanded == !(m_flags & ROLLOUT_EXPANDED))
        return;
    m_flags ^= ROLLOUT_EXPANDED;
    i32 extent = ROLLOUT_TITLE;
    if (m_flags & ROLLOUT_EXPANDED) {
        // The added 20 equals the title's 16 plus the 4 pixels Layout leaves below the lowest
        // child.
        const PnRect u = GetContentRect();
        extent = u.bottom - u.top + 20;
    }
    const u32 top = m_placement.y0;
    // The bottom edge takes the top's relative part and adds the extent to its offset, so the
    // height is fixed: a collapsed group with top offset 10 gets bottom offset 26.
    if (m_parent)
        SetPlacement(m_placement.x0, top, m_placement.x1, PlaceWord(PLACE_REL(top), PLACE_OFFSET(top) + extent));
    RequestLayout();
}

void CRollOut::Layout() {
    if (m_flags & ROLLOUT_NOT_LAID_OUT) {
        // The flag must go first, or SetExpanded would take its early return and the group would
        // stay collapsed.
        m_flags &= ~ROLLOUT_NOT_LAID_OUT;
        SetExpanded(!(m_flags & ROLLOUT_EXPANDED));
    }
    if (!(m_flags & ROLLOUT_EXPANDED)) {
        m_contentHeight = ROLLOUT_TITLE;
        return;
    }
    i32 bottom = 0;
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        PnRect r;
        c->CalcRect(&r, {m_size.cx, m_offeredHeight});
        // A child rectangle 100 wide and 30 high at the origin goes to (4, 16) with width 92. Its
        // bottom counts as 46, giving a content height of 50.
        c->SetRect({r.left + 4, r.top + ROLLOUT_TITLE}, {r.right - r.left - 8, r.bottom - r.top});
        if (r.bottom + ROLLOUT_TITLE > bottom)
            bottom = r.bottom + ROLLOUT_TITLE;
    }
    m_contentHeight = bottom + 4;
}

void CRollOut::OnChildAdded(CControl*) { RequestLayout(); }

void CRollOut::OnMouseDown(int button, int modifiers, PnPoint point) {
    // Rows 0 to 15 are the title's 16 pixels; a click there is consumed and does not reach the
    // base class.
    if (point.y > 15)
        CControl::OnMouseDown(button, modifiers, point);
    else
        SetExpanded(!(m_flags & ROLLOUT_EXPANDED));
}

void CRollOut::OnDoubleClick(int button, int modifiers, PnPoint point) {
    if (point.y > 15)
        CControl::OnDoubleClick(button, modifiers, point);
    else
        SetExpanded(!(m_flags & ROLLOUT_EXPANDED));
}

void CRollOut::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const int expanded = m_flags & ROLLOUT_EXPANDED;
    // The frame starts halfway down the title and is drawn first, so the title bar covers its
    // upper edge.
    if (expanded)
        painter->DrawBevel({1, 8, w - 1, h}, PanelGetColor(8), 0, 0);
    painter->DrawBevel({1, 1, w - 1, ROLLOUT_TITLE}, PanelGetColor(0), !expanded, 1);
    painter->PushClip();
    painter->ClipRect({3, 3, w - 3, 14});
    painter->PushOrigin();
    painter->OffsetOrigin({5, 5});
    const PnColor ink = PanelGetColor(1);
    painter->DrawLine({0, 3}, {6, 3}, ink);
    // The second stroke turns the minus sign of an expanded group into a plus.
    if (!expanded)
        painter->DrawLine({3, 0}, {3, 6}, ink);
    painter->PopOrigin();
    painter->DrawText(m_title, {18, 2}, ink);
    painter->PopClip();
    if (expanded)
        PnPaintChildrenClipped(this, painter);
}

CRollOut* Create(const wchar* title) {
    ASSERTMSG(title, "title");
    return new CRollOut(title);
}

// The cast is unchecked, so the control must be a CRollOut.
void SetExpanded(CControl* control, int expanded) { static_cast<CRollOut*>(control)->SetExpanded(expanded); }

int IsExpanded(CControl* control) { return static_cast<CRollOut*>(control)->IsExpanded(); }

}  // namespace NRollOut
}  // namespace NPanel

void PanelAddRollOut(HPanel panel, const char* id, const char* parentId, const wchar* title) {
    PanelAddControl(panel, id, parentId, NPanel::NRollOut::Create(title));
}

void PanelSetRollOutExpanded(HPanel panel, const char* id, int expanded) {
    NPanel::NRollOut::SetExpanded(NPanel::PnFindControl(panel, id), expanded);
}

int PanelGetRollOutExpanded(HPanel panel, const char* id) {
    return NPanel::NRollOut::IsExpanded(NPanel::PnFindControl(panel, id));
}
