// The slider group: a label, a number edit and a slider in a row, kept in
// step over one bound float. Dragging the slider rewrites the edit's text;
// a number typed into the edit (taken when the edit loses the focus or Enter
// is pressed) moves the slider. Typed numbers are not limited to the
// slider's range. The group notifies with its own id: the slider's final
// flag while dragging, final 1 for a typed number.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {

namespace NLabel {
class CLabel;
}
namespace IEdit {
class CEdit;
}
namespace ISlider {
class CSlider;
}

// The characters of a group's number texts, terminator included.
constexpr u32 SLIDER_GROUP_TEXT = 64;

// Composite controls hear from their inner edits through the window's
// deferred queue, which may deliver after the composite has gone: they
// register while they live, and a delivery to one that is not registered is
// dropped.
void PnLiveAdd(const void* object);
void PnLiveRemove(const void* object);
bool PnLiveHas(const void* object);

namespace ISliderGroup {

class CSliderGroup : public CControl {
public:
    CSliderGroup(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth, i32 editWidth);
    ~CSliderGroup() override;

    // The value with "%g"; 1.
    int GetText(wchar* buffer, u32 capacity) override;
    // The text as a decimal number (0 when it is none), not limited; 1.
    int SetText(const wchar* text) override;
    void Refresh() override;

    // Stores the value, writes the binding, shows it and notifies with the flag.
    void SetValue(float value, int final);

    float GetValue() const { return m_value; }
    const wchar* GetEditText() const { return m_text; }
    NLabel::CLabel* GetLabel() const { return m_label; }
    IEdit::CEdit* GetEdit() const { return m_edit; }
    ISlider::CSlider* GetSlider() const { return m_slider; }

private:
    static int OnEditChange(void* user, const char* id, int final);
    static int OnSliderChange(void* user, const char* id, int final);
    void Store(float value);
    void ShowValue();

    float m_value;
    float* m_bound;
    wchar m_text[SLIDER_GROUP_TEXT] = {};
    NLabel::CLabel* m_label;
    IEdit::CEdit* m_edit;
    ISlider::CSlider* m_slider;
};

// Asserts "minValue <= maxValue".
CSliderGroup* Create(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                     i32 editWidth);

}  // namespace ISliderGroup
}  // namespace NPanel

// Adds a slider group: the label over labelWidth pixels, the edit over
// editWidth pixels after a 2-pixel gap, the slider over the rest after
// another. The limits as PanelSliderLimitsValid says.
void PanelAddSliderGroup(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                         const wchar* label, float* bound, i32 labelWidth, i32 editWidth);
