// The spinner: a bound float shown with a fixed count of decimal places,
// changed one step (1 / 10^decimals) at a time by the arrow keys, or by
// dragging up and down with the left button (300 pixels cover the range;
// up increases). The shown value is cut to the decimals; the binding gets
// the value itself.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace ISpinner {

// Pixels of vertical travel that cover the whole range.
constexpr float DRAG_RANGE_PIXELS = 300.0f;
// The most decimal places a spinner shows; more are taken as this many (a
// float holds no more, and 10^decimals must stay finite).
constexpr u32 MAX_DECIMALS = 9;

class CSpinner : public CControl {
public:
    CSpinner(float* bound, float minValue, float maxValue, u32 decimals);
    ~CSpinner() override;

    void OnFocus(int gained) override;
    int OnKeyDown(int key, int modifiers) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // Shows x cut to the decimals, writes x to the binding and notifies.
    void SetValue(float x, int final);
    // The value as painted ("%0.<decimals>f").
    void FormatValue(wchar* buffer, u32 capacity) const;

    float GetValue() const { return m_value; }
    u32 GetDecimals() const { return m_decimals; }
    int IsDragging() const { return m_dragging; }

private:
    u32 m_decimals;
    int m_dragging = 0;
    float m_max;
    float m_min;
    PnPoint m_downPos = {0, 0};
    float m_startValue = 0;
    float m_value;
    float* m_bound;
};

// Asserts "minValue < maxValue".
CSpinner* Create(float* bound, float minValue, float maxValue, u32 decimals);

}  // namespace ISpinner
}  // namespace NPanel

// Whether limits are acceptable to a spinner (both finite, the minimum below
// the maximum); callers with limits from scripts check first, since creation
// asserts on equal, inverted or NaN limits.
bool PanelSpinnerLimitsValid(float minValue, float maxValue);

// Adds a spinner over the bound float (note: the binding comes before the
// limits).
void PanelAddSpinner(HPanel panel, const char* id, const char* parentId, float* bound, float minValue, float maxValue,
                     u32 decimals);
