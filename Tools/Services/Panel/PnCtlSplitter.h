// The splitter: divides its area between its first two children at an
// 8-pixel bar, left and right of a vertical bar or above and below a
// horizontal one. Dragging the bar (unless locked) shows an inverted band
// on the window and moves the bar where the button is released.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

// Splitter flags.
constexpr int SPLIT_LOCKED = 1;     // the bar cannot be dragged
constexpr int SPLIT_REL_MAX = 2;    // the position counts from the right or bottom edge
constexpr int SPLIT_VERTICAL = 4;   // a vertical bar, children left and right

namespace NPanel {
namespace NSplitter {

// Half the bar's thickness.
constexpr i32 SPLIT_HALF_BAR = 4;

class CSplitter : public CControl {
public:
    CSplitter(i32 position, int flags);
    ~CSplitter() override;

    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;

    i32 GetPosition() const { return m_position; }
    void SetPosition(i32 position);
    // The bar's coordinate from the left or top edge.
    i32 BarCoord() const;
    int IsDragging() const { return m_dragging; }
    int IsBandDrawn() const { return m_selectionDrawn; }
    i32 GetDragCoord() const { return m_drag; }

private:
    i32 Extent() const { return (m_flags & SPLIT_VERTICAL) ? m_size.cx : m_size.cy; }
    i32 Coord(PnPoint p) const { return (m_flags & SPLIT_VERTICAL) ? p.x : p.y; }
    i32 Clamped(PnPoint p) const;
    bool OnBar(PnPoint p) const;
    void SizingCursor();
    void XorBand();   // the drag band, inverted on the window
    void DrawBand();
    void EraseBand();

    int m_dragging = 0;
    int m_flags;
    i32 m_position;
    i32 m_drag = 0;
    int m_selectionDrawn = 0;
};

CSplitter* Create(i32 position, int flags);
i32 GetPosition(CControl* control);
void SetPosition(CControl* control, i32 position);

}  // namespace NSplitter
}  // namespace NPanel

void PanelAddSplitter(HPanel panel, const char* id, const char* parentId, i32 position, int flags);
i32 PanelGetSplitterPosition(HPanel panel, const char* id);
void PanelSetSplitterPosition(HPanel panel, const char* id, i32 position);
