// The range slider: a pair (low, high) between a minimum and a maximum, with
// a right-pointing thumb for low and a left-pointing one for high. A click
// picks the thumb to drag (or both, when the click lands between them or the
// thumbs are too close to tell apart); the pair is written to two
// consecutive bound floats and notified at once, final 0 while dragging and
// final 1 at the release.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace ISliderRange {

// Drag modes.
constexpr int DRAG_NONE = 0;
constexpr int DRAG_LOW = 1;
constexpr int DRAG_HIGH = 2;
constexpr int DRAG_BOTH = 3;

// Thumbs closer than this many pixels are dragged together.
constexpr i32 JOIN_DISTANCE = 5;

class CSliderRange : public CControl {
public:
    // bound: two consecutive floats (low, high), or null.
    CSliderRange(float minValue, float maxValue, float* bound);
    ~CSliderRange() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // Stores the pair, writes the binding and notifies with the flag.
    void SetValue(float low, float high, int final);

    float GetLow() const { return m_low; }
    float GetHigh() const { return m_high; }
    int GetMode() const { return m_mode; }

private:
    i32 X(float v) const;
    // Moves what the drag mode names to the value v (nothing in mode 0).
    void Apply(float v, int final);

    int m_mode = DRAG_NONE;
    float m_max;
    float m_min;
    float m_lowOffset = 0;
    float m_highOffset = 0;
    float m_low;
    float m_high;
    float* m_bound;
};

// Asserts "minValue <= maxValue".
CSliderRange* Create(float minValue, float maxValue, float* bound);

}  // namespace ISliderRange
}  // namespace NPanel

// Adds a range slider over two consecutive bound floats (low, high), or with
// its own pair when bound is null. The limits as PanelSliderLimitsValid says.
void PanelAddSliderRange(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                         float* bound);
