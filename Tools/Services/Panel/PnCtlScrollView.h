// The scroll view: a clipped area whose children are placed by their own
// placement, shifted by the scroll position; a vertical scroll bar at the
// right edge appears when they are taller than the view. The mouse wheel
// anywhere over the view scrolls it.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlScroll.h"

namespace NPanel {
namespace NScrollView {

constexpr i32 SCROLL_VIEW_BAR = 14;   // the bar's width

class CScrollView : public CControl {
public:
    CScrollView();
    ~CScrollView() override;
    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void OnMouseWheel(int delta, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;

    CScrollBar* GetBar() const { return m_bar; }
    i32 GetScroll() const { return m_scroll; }
    i32 GetContentHeight() const { return m_contentHeight; }

private:
    static int OnBarChange(void* view, const char* id, int final);
    void PlaceChildren(i32 barWidth);

    CScrollBar* m_bar;
    i32 m_scroll = 0;
    i32 m_contentHeight = 0;
};

CScrollView* Create();

}  // namespace NScrollView
}  // namespace NPanel

void PanelAddScrollView(HPanel panel, const char* id, const char* parentId);
