// The splitter.
#include "Tools/Services/Panel/PnCtlSplitter.h"

#include "Core/Basics/Error.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace NSplitter {

// Splits a rectangle between two child controls at a bar whose place is kept in m_position,
// counted from the near edge or, with SPLIT_REL_MAX, from the far one. A press on the bar starts a
// drag that moves only an inverted band; the children keep their rectangles until the release
// turns the mouse coordinate into a new position and calls Layout. The band is drawn by inversion,
// so a draw has to be undone at the same m_drag, and m_selectionDrawn records whether one is
// outstanding.
CSplitter::CSplitter(i32 position, int flags) : CControl(PN_KIND_OTHER), m_flags(flags), m_position(position) {
    SetClipChildren(1);
}

CSplitter::~CSplitter() = default;

// With SPLIT_REL_MAX a position of 100 in an extent of 400 puts the bar at 300. The extent is read
// at each call, so the bar keeps its distance from the far edge when the control is resized.
i32 CSplitter::BarCoord() const { return (m_flags & SPLIT_REL_MAX) ? Extent() - m_position : m_position; }

bool CSplitter::OnBar(PnPoint p) const {
    const i32 b = BarCoord(), c = Coord(p);
    return b - SPLIT_HALF_BAR <= c && c <= b + SPLIT_HALF_BAR;
}

// Holds the bar's centre so that the whole bar stays inside: in an extent of 400 the result lies
// in 4..396.
i32 CSplitter::Clamped(PnPoint p) const {
    const i32 c = Coord(p), hi = Extent() - SPLIT_HALF_BAR;
    if (c > hi)
        return hi;
    return c < SPLIT_HALF_BAR ? SPLIT_HALF_BAR : c;
}

// The position is taken as given; the limits of Clamped apply to drags only.
void CSplitter::SetPosition(i32 position) {
    m_position = position;
    Layout();
}

void CSplitter::Layout() {
    const i32 w = m_size.cx, h = m_size.cy, b = BarCoord();
    CControl* first = m_children.Head();
    CControl* second = first ? m_children.Next(first) : nullptr;
    const bool vertical = (m_flags & SPLIT_VERTICAL) != 0;
    // With the bar at 100 in a width of 400, the first child is 96 wide and the second starts at
    // 104 and is 296 wide.
    if (first)
        first->SetRect({0, 0}, vertical ? PnSize{b - SPLIT_HALF_BAR, h} : PnSize{w, b - SPLIT_HALF_BAR});
    if (second) {
        if (vertical)
            second->SetRect({b + SPLIT_HALF_BAR, 0}, {w - b - SPLIT_HALF_BAR, h});
        else
            second->SetRect({0, b + SPLIT_HALF_BAR}, {w, h - b - SPLIT_HALF_BAR});
    }
    Invalidate();
}

void CSplitter::OnChildAdded(CControl*) { RequestLayout(); }

void CSplitter::SizingCursor() { SetCursor((m_flags & SPLIT_VERTICAL) ? PN_CURSOR_SIZEWE : PN_CURSOR_SIZENS); }

// Inverting the same rectangle twice restores the pixels, so this both draws and erases, provided
// m_drag is unchanged in between.
void CSplitter::XorBand() {
    IPainter* painter = GetPainter();
    if (m_flags & SPLIT_VERTICAL)
        painter->ScreenXorRect({m_drag - SPLIT_HALF_BAR, 0, m_drag + SPLIT_HALF_BAR, m_size.cy});
    else
        painter->ScreenXorRect({0, m_drag - SPLIT_HALF_BAR, m_size.cx, m_drag + SPLIT_HALF_BAR});
    ReleasePainter(painter);
}

void CSplitter::DrawBand() {
    ASSERTMSG(!m_selectionDrawn, "!m_selectionDrawn");
    m_selectionDrawn = 1;
    XorBand();
}

// Does nothing without a band on the window, so callers need not check first.
void CSplitter::EraseBand() {
    if (!m_selectionDrawn)
        return;
    m_selectionDrawn = 0;
    XorBand();
}

void CSplitter::OnMouseDown(int button, int modifiers, PnPoint point) {
    if (button == PN_BUTTON_LEFT && !(m_flags & SPLIT_LOCKED)) {
        m_dragging = OnBar(point) ? 1 : 0;
        if (m_dragging) {
            SizingCursor();
            EraseBand();
            m_drag = Coord(point);
            DrawBand();
            SetCapture(1);
            return;
        }
    }
    CControl::OnMouseDown(button, modifiers, point);
}

void CSplitter::OnMouseMove(int modifiers, PnPoint point) {
    const bool onBar = OnBar(point);
    if ((m_flags & SPLIT_LOCKED) || (!onBar && !m_dragging)) {
        CControl::OnMouseMove(modifiers, point);
        return;
    }
    SizingCursor();
    // Hovering over the bar only changes the cursor; the base class still gets the move.
    if (!m_dragging) {
        CControl::OnMouseMove(modifiers, point);
        return;
    }
    // The old band must go before m_drag changes, or the second inversion would hit another
    // rectangle and leave the old band behind.
    EraseBand();
    m_drag = Clamped(point);
    DrawBand();
}

void CSplitter::OnMouseUp(int button, int modifiers, PnPoint point) {
    if (!m_dragging) {
        CControl::OnMouseUp(button, modifiers, point);
        return;
    }
    EraseBand();
    const i32 c = Clamped(point);
    // The inverse of BarCoord: with SPLIT_REL_MAX, a release at 300 in an extent of 400 stores
    // 100.
    m_position = (m_flags & SPLIT_REL_MAX) ? Extent() - c : c;
    m_dragging = 0;
    SetCapture(0);
    Layout();
}

void CSplitter::Paint(IPainter* painter) {
    const i32 b = BarCoord();
    if (m_flags & SPLIT_VERTICAL)
        painter->FillRect({b - SPLIT_HALF_BAR, 0, b + SPLIT_HALF_BAR, m_size.cy}, PanelGetColor(7));
    else
        painter->FillRect({0, b - SPLIT_HALF_BAR, m_size.cx, b + SPLIT_HALF_BAR}, PanelGetColor(7));
    CControl::Paint(painter);
}

CSplitter* Create(i32 position, int flags) { return new CSplitter(position, flags); }

i32 GetPosition(CControl* control) { return static_cast<CSplitter*>(control)->GetPosition(); }

void SetPosition(CControl* control, i32 position) { static_cast<CSplitter*>(control)->SetPosition(position); }

}  // namespace NSplitter
}  // namespace NPanel

void PanelAddSplitter(HPanel panel, const char* id, const char* parentId, i32 position, int flags) {
    PanelAddControl(panel, id, parentId, NPanel::NSplitter::Create(position, flags));
}

i32 PanelGetSplitterPosition(HPanel panel, const char* id) {
    return NPanel::NSplitter::GetPosition(NPanel::PnFindControl(panel, id));
}

void PanelSetSplitterPosition(HPanel panel, const char* id, i32 position) {
    NPanel::NSplitter::SetPosition(NPanel::PnFindControl(panel, id), position);
}
