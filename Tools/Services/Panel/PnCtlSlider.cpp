// The slider and the track geometry of both sliders.
#include "Tools/Services/Panel/PnCtlSlider.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace ISlider {

// Maps a float range onto a pixel track and back, and runs a draggable control on that mapping.
// The mouse handlers turn the column into a value with XToValue and hand it to Take, which stores
// it, writes the bound float and notifies; painting goes the other way through ValueToX. A drag
// has to begin with a left press, since moves and releases are ignored while m_dragging is 0.
// Refresh reloads the value from the binding without notifying.
i32 ValueToX(float value, float minValue, float maxValue, i32 w) {
    if (w <= THUMB_WIDTH || maxValue == minValue)
        return 0;
    // A value outside the limits is only limited for drawing: the thumb rests at an end of the
    // track while the stored value stays as it is.
    double v = value < minValue ? minValue : value > maxValue ? maxValue : value;
    // The thumb's left edge has w - 18 pixels to travel. With limits 0 and 10 and w = 118, the
    // value 2.5 gives 2.5 * 100 / 10 = 25.
    return i32(std::lround((v - minValue) * double(w - THUMB_WIDTH) / (double(maxValue) - minValue)));
}

float XToValue(i32 x, float minValue, float maxValue, i32 w) {
    if (w <= THUMB_WIDTH)
        return float((double(minValue) + maxValue) / 2);
    // Half a thumb is taken off so that the thumb's middle sits under the mouse. With limits 0 and
    // 10 and w = 118, x = 34 gives 25 / 100 = 0.25 and so 2.5; columns left of 9 or right of 109
    // give the limits.
    double t = double(x - THUMB_WIDTH / 2) / double(w - THUMB_WIDTH);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return float(minValue + (double(maxValue) - minValue) * t);
}

void PaintTrack(IPainter* painter, i32 w, i32 m) { painter->DrawBevel({0, m - 1, w, m + 2}, TRACK_BEVEL, 0, 0); }

CSlider::CSlider(float minValue, float maxValue, float* bound)
    : CControl(PN_KIND_SLIDER), m_max(maxValue), m_min(minValue), m_value(bound ? *bound : minValue), m_bound(bound) {
    ASSERTMSG(minValue <= maxValue, "minValue <= maxValue");
}

CSlider::~CSlider() = default;

void CSlider::Take(float value, int final) {
    m_value = value;
    if (m_bound)
        *m_bound = value;
    // Last, so that the callback finds the new value in both the slider and the binding.
    Notify(final);
}

void CSlider::SetValue(float value, int final) {
    Take(value, final);
    Invalidate();
}

void CSlider::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    SetFocus(this);
    m_dragging = 1;
    SetCapture(1);
    Invalidate();
    Take(XToValue(point.x, m_min, m_max, m_size.cx), 0);
}

void CSlider::OnMouseMove(int, PnPoint point) {
    if (!m_dragging)
        return;
    Invalidate();
    Take(XToValue(point.x, m_min, m_max, m_size.cx), 0);
}

void CSlider::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT || !m_dragging)
        return;
    // The drag and the capture end before the final notification, so a callback already sees
    // IsDragging as 0.
    m_dragging = 0;
    SetCapture(0);
    Invalidate();
    Take(XToValue(point.x, m_min, m_max, m_size.cx), 1);
}

void CSlider::Paint(IPainter* painter) {
    const i32 w = m_size.cx, m = m_size.cy / 2;
    PaintTrack(painter, w, m);
    painter->DrawLine({1, m}, {w - 2, m}, PanelGetColor(4));
    // The thumb covers columns b to b + 17, which is THUMB_WIDTH pixels.
    const i32 b = ValueToX(m_value, m_min, m_max, w);
    painter->DrawLine({b + 1, m - 4}, {b + 16, m - 4}, THUMB_GREY);
    painter->DrawLine({b + 1, m + 4}, {b + 16, m + 4}, THUMB_GREY);
    painter->DrawLine({b, m - 3}, {b, m + 3}, THUMB_GREY);
    painter->DrawLine({b + 17, m - 3}, {b + 17, m + 3}, THUMB_GREY);
    painter->DrawLine({b + 1, m - 2}, {b + 1, m + 2}, 0);
    painter->DrawLine({b + 16, m - 2}, {b + 16, m + 2}, 0);
    painter->DrawLine({b + 2, m - 1}, {b + 15, m - 1}, 0);
    painter->DrawLine({b + 2, m + 1}, {b + 15, m + 1}, 0);
}

void CSlider::Refresh() {
    if (m_bound)
        m_value = *m_bound;
    Invalidate();
}

CSlider* Create(float minValue, float maxValue, float* bound) { return new CSlider(minValue, maxValue, bound); }

}  // namespace ISlider
}  // namespace NPanel

bool PanelSliderLimitsValid(float minValue, float maxValue) {
    // The finite test is needed beside the comparison, because infinite limits in the right order
    // would pass it.
    return std::isfinite(minValue) && std::isfinite(maxValue) && minValue <= maxValue;
}

void PanelAddSlider(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue, float* bound) {
    PanelAddControl(panel, id, parentId, NPanel::ISlider::Create(minValue, maxValue, bound));
}
