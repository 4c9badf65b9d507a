// The spinner.
#include "Tools/Services/Panel/PnCtlSpinner.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace ISpinner {

namespace {

// Edits one float by arrow keys or by a vertical drag, and shows it with a fixed number of
// decimals. Keys and mouse moves work out a candidate, hold it within the limits and pass it to
// SetValue, which keeps it cut to the decimals, writes the binding and notifies. A press records
// the position and value that the following moves are measured from. Painting formats the kept
// value, and Refresh reloads it from the binding.
double Scale(u32 decimals) { return std::pow(10.0, double(decimals)); }

// x cut toward zero to the decimals. A float a hair below a step (0.57f is
// 0.569999993) counts as the step: cutting it would show one step less, and
// the arrow keys could never leave such a value.
float Truncate(float x, u32 decimals) {
    const double scale = Scale(decimals);
    double scaled = double(x) * scale;
    const double nearest = std::nearbyint(scaled);
    // The tolerance is a thousandth of a step, and grows with the number once the scaled value
    // passes 2500, because a float's spacing grows too. For 0.57f at two decimals, 56.9999993
    // counts as 57; for 0.579, 57.9 is too far from 58 and is cut to 57.
    const double slack = std::fmax(1e-3, std::fabs(scaled) * 4e-7);
    if (std::fabs(scaled - nearest) <= slack)
        scaled = nearest;
    // fmod keeps the sign, so negative numbers are cut toward zero as well: -1.29 at one decimal
    // is -12.9 + 0.9 = -12, giving -1.2.
    return float((scaled - std::fmod(scaled, 1.0)) / scale);
}

}  // namespace

CSpinner::CSpinner(float* bound, float minValue, float maxValue, u32 decimals)
    : CControl(PN_KIND_OTHER), m_decimals(decimals > MAX_DECIMALS ? MAX_DECIMALS : decimals), m_max(maxValue),
      m_min(minValue), m_value(bound ? *bound : minValue), m_bound(bound) {
    ASSERTMSG(minValue < maxValue, "minValue < maxValue");
}

CSpinner::~CSpinner() = default;

void CSpinner::SetValue(float x, int final) {
    m_value = Truncate(x, m_decimals);
    if (m_bound)
        *m_bound = x;
    Notify(final);
}

void CSpinner::FormatValue(wchar* buffer, u32 capacity) const {
    wchar format[16];
    // Builds the format from the decimals: 2 gives "%0.2f", which shows 12.5 as "12.50".
    StrPrintf(format, 16, u"%%0.%df", int(m_decimals));
    StrPrintf(buffer, capacity, format, double(m_value));
}

// The background depends on the focus, so gaining or losing it needs a repaint.
void CSpinner::OnFocus(int) { Invalidate(); }

int CSpinner::OnKeyDown(int key, int) {
    // One unit of the last shown decimal: 0.01 for two decimals, 1 for none.
    const double step = 1.0 / Scale(m_decimals);
    double x;
    switch (key) {
    case PN_KEY_RIGHT:
    case PN_KEY_UP:
        x = double(m_value) + step;
        // The last step is shortened to land on the limit.
        x = x < m_max ? x : m_max;
        break;
    case PN_KEY_DOWN:
    case PN_KEY_LEFT:
        x = double(m_value) - step;
        x = x > m_min ? x : m_min;
        break;
    default:
        // Returns 0 for a key it does not use, and 1 below for one it has handled.
        return 0;
    }
    SetValue(float(x), 1);
    Invalidate();
    return 1;
}

void CSpinner::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    m_dragging = 1;
    m_downPos = point;
    m_startValue = m_value;
    SetFocus(this);
    SetCapture(1);
    Invalidate();
}

void CSpinner::OnMouseMove(int, PnPoint point) {
    if (!m_dragging)
        return;
    // Measured from the press and not from the previous move, so cutting to the decimals does not
    // swallow slow movements. Rows grow downward, hence the minus: moving up by DRAG_RANGE_PIXELS
    // adds the whole range.
    double x = double(m_startValue) - double(point.y - m_downPos.y) / DRAG_RANGE_PIXELS * (double(m_max) - m_min);
    x = x < m_min ? m_min : x > m_max ? m_max : x;
    SetValue(float(x), 0);
    Invalidate();
}

void CSpinner::OnMouseUp(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT || !m_dragging)
        return;
    // The release reads no new position; it repeats the value of the last move with final 1.
    SetValue(m_value, 1);
    m_dragging = 0;
    SetCapture(0);
    Invalidate();
}

void CSpinner::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy, m = h / 2;
    const PnColor face = PanelGetColor(0);
    painter->DrawBevel({0, 0, w, h}, face, 0, 0);
    painter->FillRect({1, 1, w - 1, h - 1}, GetFocus() == this ? PnColorScale(face, 5, 4) : face);
    wchar text[96];
    FormatValue(text, 96);
    const PnColor ink = PanelGetColor(1);
    const i32 tw = painter->GetTextWidth(text), th = painter->GetTextHeight(text);
    painter->DrawText(text, {(w - tw) / 2, (h - th) / 2}, ink);
    const PnPoint down[3] = {{w - 6, m + 1}, {w - 4, m + 4}, {w - 2, m + 1}};
    const PnPoint up[3] = {{w - 6, m - 1}, {w - 4, m - 4}, {w - 2, m - 1}};
    // The two small triangles only mark the direction; a press is handled alike wherever it lands
    // in the control.
    painter->FillPolygon(3, down, ink, ink);
    painter->FillPolygon(3, up, ink, ink);
}

void CSpinner::Refresh() {
    if (m_bound)
        m_value = *m_bound;
    Invalidate();
}

CSpinner* Create(float* bound, float minValue, float maxValue, u32 decimals) {
    return new CSpinner(bound, minValue, maxValue, decimals);
}

}  // namespace ISpinner
}  // namespace NPanel

bool PanelSpinnerLimitsValid(float minValue, float maxValue) {
    // Equal limits are refused here, unlike for the sliders, in line with the constructor's
    // assertion.
    return std::isfinite(minValue) && std::isfinite(maxValue) && minValue < maxValue;
}

void PanelAddSpinner(HPanel panel, const char* id, const char* parentId, float* bound, float minValue, float maxValue,
                     u32 decimals) {
    PanelAddControl(panel, id, parentId, NPanel::ISpinner::Create(bound, minValue, maxValue, decimals));
}
