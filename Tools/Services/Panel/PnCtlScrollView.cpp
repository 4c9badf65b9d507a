// The scroll view.
#include "Tools/Services/Panel/PnCtlScrollView.h"

#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace NScrollView {

// Shows children taller than the view through a vertical scroll bar. The bar is itself a child and
// is bound to m_scroll: it writes the offset there, and OnBarChange then runs Layout, which moves
// the other children up by it. Layout also decides whether the bar is needed.
CScrollView::CScrollView() : CControl(PN_KIND_OTHER) {
    SetClipChildren(1);
    m_bar = PnScrollBarCreate(1, &m_scroll);
    AddChild(m_bar);
    m_bar->SetPlacement(PlaceWord(PLACE_MAX, -SCROLL_VIEW_BAR), PLACE_MIN, PLACE_MAX, PLACE_MAX);
    m_bar->SetCallback(OnBarChange, this);
}

CScrollView::~CScrollView() = default;

int CScrollView::OnBarChange(void* view, const char*, int) {
    CScrollView* v = static_cast<CScrollView*>(view);
    v->Layout();
    v->Invalidate();
    return 0;
}

void CScrollView::PlaceChildren(i32 barWidth) {
    m_contentHeight = 0;
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        // The bar must neither scroll nor count toward the content height.
        if (c == m_bar)
            continue;
        PnRect r;
        c->CalcRect(&r, m_size);
        c->SetRect({r.left, r.top - m_scroll}, {r.right - r.left - barWidth, r.bottom - r.top});
        // Uses the unscrolled bottom, so the height does not change with the scroll position.
        if (r.bottom > m_contentHeight)
            m_contentHeight = r.bottom;
    }
}

void CScrollView::Layout() {
    const i32 w = m_size.cx, h = m_size.cy;
    // Measured as if the bar were shown; if the content fits, a second pass returns the bar's
    // width to the children.
    PlaceChildren(SCROLL_VIEW_BAR);
    if (m_contentHeight > h) {
        m_bar->SetRect({w - SCROLL_VIEW_BAR, 0}, {SCROLL_VIEW_BAR, h});
        // Content of 500 in a view of 200 scrolls from 0 to 300, in arrow steps of 150.
        PnScrollBarSetRange(m_bar, m_contentHeight, h, 3 * h / 4);
    } else {
        // Zeroed before Refresh and the second pass, which both read it.
        m_scroll = 0;
        m_bar->Refresh();
        PlaceChildren(0);
        m_bar->SetRect({0, 0}, {0, 0});
    }
}

void CScrollView::OnChildAdded(CControl*) { RequestLayout(); }

void CScrollView::OnMouseWheel(int delta, int modifiers, PnPoint point) {
    // The wheel works anywhere over the view; the point is converted to the bar's coordinates.
    const PnPoint at = m_bar->GetPos();
    m_bar->OnMouseWheel(delta, modifiers, {point.x - at.x, point.y - at.y});
}

void CScrollView::Paint(IPainter* painter) {
    PnPaintChildrenClipped(this, painter);
}

CScrollView* Create() { return new CScrollView(); }

}  // namespace NScrollView
}  // namespace NPanel

void PanelAddScrollView(HPanel panel, const char* id, const char* parentId) {
    PanelAddControl(panel, id, parentId, NPanel::NScrollView::Create());
}
