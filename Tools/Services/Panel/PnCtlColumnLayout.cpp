// The column layout.
#include "Tools/Services/Panel/PnCtlColumnLayout.h"

#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace NColumnLayout {

CColumnLayout::CColumnLayout() : CControl(PN_KIND_OTHER) {}

CColumnLayout::~CColumnLayout() = default;

// The children are laid out before the rectangle is filled in, because the height returned is the
// one Layout has just computed.
void CColumnLayout::CalcRect(PnRect* out, PnSize parentSize) {
    m_offeredHeight = parentSize.cy;
    Layout();
    *out = {0, 0, parentSize.cx, m_contentHeight};
}

void CColumnLayout::Layout() {
    i32 y = 0, rowHeight = 0, rowRight = 0;
    if (!m_children.Head()) {
        m_contentHeight = 0;
        return;
    }
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        PnRect r;
        c->CalcRect(&r, {m_size.cx, m_offeredHeight});
        // For a new row y moves down by the finished row's height plus 4. Children spanning 0 to
        // 50 (20 high), 60 to 100 (30 high) and 0 to 80 (10 high) get y 4, 4 and 38, and the
        // content height is 48.
        if (r.left == 0 || r.left < rowRight) {
            y += rowHeight + 4;
            rowHeight = 0;
            rowRight = 0;
        }
        if (r.bottom - r.top > rowHeight)
            rowHeight = r.bottom - r.top;
        // A child's own top is dropped: only its left edge and size count.
        c->SetRect({r.left, y}, {r.right - r.left, r.bottom - r.top});
        if (r.right > rowRight)
            rowRight = r.right;
    }
    // The last row is added here, since y moves on only when another row starts.
    m_contentHeight = y + rowHeight;
}

void CColumnLayout::OnChildAdded(CControl*) { RequestLayout(); }

void CColumnLayout::Paint(IPainter* painter) {
    PnPaintChildrenClipped(this, painter);
}

CColumnLayout* Create() { return new CColumnLayout(); }

}  // namespace NColumnLayout
}  // namespace NPanel

void PanelAddColumnLayout(HPanel panel, const char* id, const char* parentId) {
    PanelAddControl(panel, id, parentId, NPanel::NColumnLayout::Create());
}
