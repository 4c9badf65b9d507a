// The range slider group: a label, a low and a high number edit and a range
// slider in a row, kept in step over a bound pair of floats. When typed
// numbers cross, the edit just changed wins: a low typed above the high
// raises the high to it, a high typed below the low lowers the low.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlSliderGroup.h"

namespace NPanel {

namespace ISliderRange {
class CSliderRange;
}

namespace ISliderRangeGroup {

// How far a typed number must be from the last accepted one to count as
// changed.
constexpr float CHANGE_EPSILON = 0.0001f;

class CSliderRangeGroup : public CControl {
public:
    CSliderRangeGroup(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                      i32 editWidth);
    ~CSliderRangeGroup() override;

    void Refresh() override;
    // The low or high value with "%g"; 1.
    virtual int GetLowText(wchar* buffer, u32 capacity);
    virtual int GetHighText(wchar* buffer, u32 capacity);
    // The text as a decimal number (0 when it is none), not limited, for the
    // low or the high value; the pair goes to the binding; 1.
    virtual int SetLowText(const wchar* text);
    virtual int SetHighText(const wchar* text);

    // Stores the pair, writes the binding, shows it and notifies with the flag.
    void SetValue(float low, float high, int final);

    float GetLow() const { return m_pair[0]; }
    float GetHigh() const { return m_pair[1]; }
    const wchar* GetLowEditText() const { return m_lowText; }
    const wchar* GetHighEditText() const { return m_highText; }
    IEdit::CEdit* GetLowEdit() const { return m_lowEdit; }
    IEdit::CEdit* GetHighEdit() const { return m_highEdit; }
    ISliderRange::CSliderRange* GetSlider() const { return m_slider; }

private:
    static int OnEditChange(void* user, const char* id, int final);
    static int OnSliderChange(void* user, const char* id, int final);
    void Store(float low, float high);
    void ShowTexts();
    int SetOne(int index, const wchar* text);

    float m_lastLow;
    float m_lastHigh;
    float m_pair[2];
    float* m_bound;
    wchar m_lowText[SLIDER_GROUP_TEXT] = {};
    wchar m_highText[SLIDER_GROUP_TEXT] = {};
    NLabel::CLabel* m_label;
    IEdit::CEdit* m_lowEdit;
    IEdit::CEdit* m_highEdit;
    ISliderRange::CSliderRange* m_slider;
};

// Asserts "minValue <= maxValue".
CSliderRangeGroup* Create(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                          i32 editWidth);

}  // namespace ISliderRangeGroup
}  // namespace NPanel

// Adds a range slider group over two consecutive bound floats (low, high):
// the label over labelWidth pixels, each edit over editWidth pixels, the
// range slider over the rest, 2 pixels between them. The limits as
// PanelSliderLimitsValid says.
void PanelAddSliderRangeGroup(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                              const wchar* label, float* bound, i32 labelWidth, i32 editWidth);
