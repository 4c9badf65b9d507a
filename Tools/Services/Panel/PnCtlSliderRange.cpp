// The range slider.
#include "Tools/Services/Panel/PnCtlSliderRange.h"

#include "Core/Basics/Error.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace ISliderRange {

using ISlider::ValueToX;
using ISlider::XToValue;

// Lets the mouse move either end of a low and high pair, or both ends together, along one track.
// OnMouseDown chooses the drag mode and, for a joint drag, the distance of each end from the
// mouse; Apply then turns each mouse value into a new pair according to that mode, writes the
// binding and notifies. The mode lasts until the left button's release, which applies the last
// position with final 1 before clearing it. Positions come from the geometry shared with the plain
// slider.
CSliderRange::CSliderRange(float minValue, float maxValue, float* bound)
    : CControl(PN_KIND_SLIDER), m_max(maxValue), m_min(minValue), m_low(bound ? bound[0] : minValue),
      m_high(bound ? bound[1] : maxValue), m_bound(bound) {
    ASSERTMSG(minValue <= maxValue, "minValue <= maxValue");
}

CSliderRange::~CSliderRange() = default;

i32 CSliderRange::X(float v) const { return ValueToX(v, m_min, m_max, m_size.cx); }

void CSliderRange::SetValue(float low, float high, int final) {
    m_low = low;
    m_high = high;
    if (m_bound) {
        m_bound[0] = low;
        m_bound[1] = high;
    }
    Notify(final);
    Invalidate();
}

void CSliderRange::Apply(float v, int final) {
    switch (m_mode) {
    case DRAG_NONE:
        return;
    case DRAG_LOW:
        // Each end is held between its own limit and the other end, so a single dragged thumb
        // cannot cross its partner: with high at 6, a mouse value of 8 gives low = 6.
        m_low = v < m_min ? m_min : v > m_high ? m_high : v;
        break;
    case DRAG_HIGH:
        m_high = v < m_low ? m_low : v > m_max ? m_max : v;
        break;
    case DRAG_BOTH:
        // A joint move keeps the distance between the ends and stops at the limits. On 0 to 10, a
        // pair of 2 and 5 grabbed at 3 has offsets -1 and 2; a mouse value of 9 would put high at
        // 11, so high becomes 10 and low 10 - 2 - 1 = 7.
        if (m_min > v + m_lowOffset) {
            m_low = m_min;
            m_high = m_min + m_highOffset - m_lowOffset;
        } else if (v + m_highOffset > m_max) {
            m_high = m_max;
            m_low = m_max - m_highOffset + m_lowOffset;
        } else {
            m_low = v + m_lowOffset;
            m_high = v + m_highOffset;
        }
        break;
        NO_DEFAULT_CASE(m_mode);
    }
    if (m_bound) {
        m_bound[0] = m_low;
        m_bound[1] = m_high;
    }
    Notify(final);
}

void CSliderRange::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    SetFocus(this);
    SetCapture(1);
    const float v = XToValue(point.x, m_min, m_max, m_size.cx);
    const i32 xl = X(m_low), xh = X(m_high);
    // Closes the pair onto the high value and gives both ends the same offset, so they stay
    // together for the whole drag.
    auto joinAtHigh = [&] {
        m_mode = DRAG_BOTH;
        m_low = m_high;
        m_lowOffset = m_highOffset = m_high - v;
    };
    if (m_low < v && v < m_high) {
        // Must precede the offsets, which are taken from the joined pair.
        if (xh - xl < JOIN_DISTANCE)
            m_low = m_high;
        m_mode = DRAG_BOTH;
        m_lowOffset = m_low - v;
        m_highOffset = m_high - v;
    } else if (v <= m_low) {
        // Left of the pair the click is measured against the far thumb, high. With xh = 40, a
        // click at X(v) = 37 is 3 pixels away and joins the thumbs; one at 30 drags low alone.
        if (xh - X(v) < JOIN_DISTANCE)
            joinAtHigh();
        else
            m_mode = DRAG_LOW;
    } else if (X(v) - xl >= JOIN_DISTANCE) {
        m_mode = DRAG_HIGH;
    } else {
        joinAtHigh();
    }
    // Applied at once, so a single thumb jumps to the mouse on the press, before any move.
    Apply(v, 0);
    Invalidate();
}

void CSliderRange::OnMouseMove(int, PnPoint point) {
    if (m_mode == DRAG_NONE)
        return;
    Apply(XToValue(point.x, m_min, m_max, m_size.cx), 0);
    Invalidate();
}

void CSliderRange::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    // Needs the mode still set; in DRAG_NONE it returns without notifying, so a release that ends
    // no drag is silent.
    Apply(XToValue(point.x, m_min, m_max, m_size.cx), 1);
    // The capture is given up only if this control still holds it.
    if (m_mode != DRAG_NONE && GetCapture() == this)
        SetCapture(0);
    m_mode = DRAG_NONE;
    Invalidate();
}

void CSliderRange::Paint(IPainter* painter) {
    const i32 w = m_size.cx, m = m_size.cy / 2;
    const i32 xl = X(m_low), xh = X(m_high);
    const PnColor face = PanelGetColor(0);
    ISlider::PaintTrack(painter, w, m);
    painter->DrawLine({1, m}, {w - 2, m}, face);
    painter->DrawLine({xl + 1, m}, {xh + 17, m}, PanelGetColor(4));
    // The tips point at each other, and when both values are equal they meet in the same column,
    // xl + 9.
    const PnPoint low[3] = {{xl, m - 4}, {xl + 9, m}, {xl, m + 4}};
    const PnPoint high[3] = {{xh + 17, m - 4}, {xh + 9, m}, {xh + 17, m + 4}};
    painter->FillPolygon(3, low, 0, face);
    painter->FillPolygon(3, high, 0, face);
    painter->DrawLine({xl + 1, m - 5}, {xh + 16, m - 5}, ISlider::THUMB_GREY);
    painter->DrawLine({xl + 1, m + 4}, {xh + 16, m + 4}, ISlider::THUMB_GREY);
}

void CSliderRange::Refresh() {
    if (m_bound) {
        m_low = m_bound[0];
        m_high = m_bound[1];
    }
    Invalidate();
}

CSliderRange* Create(float minValue, float maxValue, float* bound) {
    return new CSliderRange(minValue, maxValue, bound);
}

}  // namespace ISliderRange
}  // namespace NPanel

void PanelAddSliderRange(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                         float* bound) {
    PanelAddControl(panel, id, parentId, NPanel::ISliderRange::Create(minValue, maxValue, bound));
}
