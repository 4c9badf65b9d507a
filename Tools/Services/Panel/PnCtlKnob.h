// The knob: a bound float 0..1 on a rotary face, changed by dragging up and
// down with the left button (100 pixels cover the range; up increases). The
// face is a shaded disc with a ring in the accent colour that fills
// clockwise from the lower left with the value, leaving a gap at the bottom;
// a pointer line shows the value over it. The face bitmap is made at the
// next paint after a change of size, colours or value.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IKnob {

// Pixels of vertical travel that cover 0..1.
constexpr float DRAG_RANGE_PIXELS = 100.0f;

// The face for a value, w x h pixels, on the base colour; null when the
// width or the height is below 6.
HPnBitmap RenderFace(PnSize size, float value, PnColor base);
// The end of the pointer for a value (the line starts at (w / 2, h / 2)).
PnPoint PointerEnd(PnSize size, float value);

class CKnob : public CControl {
public:
    explicit CKnob(float* bound);
    ~CKnob() override;

    void OnFocus(int gained) override;
    int OnKeyDown(int key, int modifiers) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnColorSchemeChanged() override;
    void OnResize(PnSize size) override;
    void Refresh() override;

    // Stores the value, writes the binding, renews the face and notifies.
    void SetValue(float value, int final);

    float GetValue() const { return m_value; }
    HPnBitmap GetFace() const { return m_face; }
    int IsDragging() const { return m_dragging; }

private:
    void DropFace();

    int m_dragging = 0;
    HPnBitmap m_face = nullptr;
    PnPoint m_downPos = {0, 0};
    float m_startValue = 0;
    float m_value;
    float* m_bound;
};

CKnob* Create(float* bound);

}  // namespace IKnob
}  // namespace NPanel

void PanelAddKnob(HPanel panel, const char* id, const char* parentId, float* bound);
