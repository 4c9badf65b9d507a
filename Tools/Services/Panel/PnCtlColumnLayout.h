// The column layout: stacks its children in rows from the top, 4 pixels
// apart; a child whose left edge is 0, or left of the row's right edge so
// far, starts a new row. It sits at its parent's left edge with the parent's
// width and the height of its content.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace NColumnLayout {

class CColumnLayout : public CControl {
public:
    CColumnLayout();
    ~CColumnLayout() override;
    void CalcRect(PnRect* out, PnSize parentSize) override;
    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void Paint(IPainter* painter) override;
    i32 GetContentHeight() const { return m_contentHeight; }

private:
    i32 m_contentHeight = 0;
    // The height the parent last offered (CalcRect's parent height): the
    // children are placed against it, not against the content height, which
    // they themselves make (a child filling its parent would otherwise grow
    // on every pass).
    i32 m_offeredHeight = 0;
};

CColumnLayout* Create();

}  // namespace NColumnLayout
}  // namespace NPanel

void PanelAddColumnLayout(HPanel panel, const char* id, const char* parentId);
