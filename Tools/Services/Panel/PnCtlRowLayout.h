// The row layout: places its children left to right, 4 pixels apart and 4
// below its top, and takes the size of its content at its parent's origin.
// When the children do not fit the width the parent offers, every width is
// scaled down to fit.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace NRowLayout {

class CRowLayout : public CControl {
public:
    CRowLayout();
    ~CRowLayout() override;
    void CalcRect(PnRect* out, PnSize parentSize) override;
    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void Paint(IPainter* painter) override;

    PnSize GetContentSize() const { return {m_contentWidth, m_contentHeight}; }

private:
    // One pass; the x after the last child.
    i32 Pass(i32 offered, i32 used);

    i32 m_offered = 0;
    i32 m_contentWidth = 0;
    i32 m_contentHeight = 0;
};

CRowLayout* Create();

}  // namespace NRowLayout
}  // namespace NPanel

void PanelAddRowLayout(HPanel panel, const char* id, const char* parentId);
