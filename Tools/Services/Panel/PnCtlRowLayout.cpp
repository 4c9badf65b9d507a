// The row layout.
#include "Tools/Services/Panel/PnCtlRowLayout.h"

#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace NRowLayout {

// Sets children side by side and reports the size they take. CalcRect stores the offered width and
// runs Layout, which measures with one Pass at natural widths and, if they do not fit, runs a
// second Pass that scales them.
CRowLayout::CRowLayout() : CControl(PN_KIND_OTHER) {}

CRowLayout::~CRowLayout() = default;

void CRowLayout::CalcRect(PnRect* out, PnSize parentSize) {
    m_offered = parentSize.cx;
    Layout();
    *out = {0, 0, m_contentWidth, m_contentHeight};
}

i32 CRowLayout::Pass(i32 offered, i32 used) {
    i32 x = 0;
    m_contentHeight = 0;
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        PnRect r;
        c->CalcRect(&r, m_size);
        i32 cw = r.right - r.left;
        const i32 ch = r.bottom - r.top;
        if (used > 0) {
            // Only widths shrink, not the gaps, so the last child gives up 6 more pixels. Children
            // of 100 and 96 use 200; offered 100, they become 50 and 42, ending at 96.
            cw = i32(i64(cw) * offered / used);
            if (!m_children.Next(c))
                cw -= 6;
        }
        c->SetRect({x, 4}, {cw, ch});
        x += cw + 4;
        if (ch + 4 > m_contentHeight)
            m_contentHeight = ch + 4;
    }
    return x;
}

void CRowLayout::Layout() {
    const i32 x = Pass(0, 0);
    // Drops the gap after the last child. With no children this is -4, so no scaling is tried.
    const i32 used = x - 4;
    if (m_offered == 0 || used <= m_offered)
        m_contentWidth = x + 4;
    else
        m_contentWidth = Pass(m_offered, used) + 4;
}

void CRowLayout::OnChildAdded(CControl*) { RequestLayout(); }

void CRowLayout::Paint(IPainter* painter) {
    PnPaintChildrenClipped(this, painter);
}

CRowLayout* Create() { return new CRowLayout(); }

}  // namespace NRowLayout
}  // namespace NPanel

void PanelAddRowLayout(HPanel panel, const char* id, const char* parentId) {
    PanelAddControl(panel, id, parentId, NPanel::NRowLayout::Create());
}
