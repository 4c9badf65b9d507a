// The slider: one float between a minimum and a maximum, set by clicking or
// dragging an 18-pixel thumb along a bevelled track with the left button.
// It writes a bound float on every change and notifies at once: final 0
// while the button is down, final 1 at its release.
//
// The track geometry here is shared with the range slider.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace ISlider {

// Width of a thumb in pixels.
constexpr i32 THUMB_WIDTH = 18;
// The grey of the thumb outlines.
constexpr PnColor THUMB_GREY = 0xFF646464u;
// The colour of the track's bevel.
constexpr PnColor TRACK_BEVEL = 0x60606060u;

// The left edge of the thumb for a value on a track w pixels wide.
i32 ValueToX(float value, float minValue, float maxValue, i32 w);
// The value under a mouse column x (the thumb's middle follows the mouse).
float XToValue(i32 x, float minValue, float maxValue, i32 w);
// The bevelled track of both sliders (m is the middle row).
void PaintTrack(IPainter* painter, i32 w, i32 m);

class CSlider : public CControl {
public:
    CSlider(float minValue, float maxValue, float* bound);
    ~CSlider() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // Stores the value, writes the binding and notifies with the flag.
    void SetValue(float value, int final);

    float GetValue() const { return m_value; }
    int IsDragging() const { return m_dragging; }

private:
    void Take(float value, int final);

    int m_dragging = 0;
    float m_max;
    float m_min;
    float m_value;
    float* m_bound;
};

// Asserts "minValue <= maxValue".
CSlider* Create(float minValue, float maxValue, float* bound);

}  // namespace ISlider
}  // namespace NPanel

// Whether limits are acceptable to the sliders and slider groups (both finite
// and the minimum not above the maximum); callers with limits from scripts
// check first, since creation asserts on inverted or NaN limits.
bool PanelSliderLimitsValid(float minValue, float maxValue);

// Adds a slider over the bound float (null: the slider keeps its own value).
void PanelAddSlider(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue, float* bound);
