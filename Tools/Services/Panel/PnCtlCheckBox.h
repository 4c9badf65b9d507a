// The check box: the button face in the accent colour while checked. A click
// toggles a bound integer and notifies (final 1); a radio box checks itself
// in its group of siblings, unchecks the others and writes its value to a
// shared radio variable. It has no caption of its own.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

// Check box flags.
constexpr int CHECK_GROUP = 1;   // this box starts a radio group
constexpr int CHECK_RADIO = 2;   // the box behaves as a radio button

namespace NPanel {
namespace ICheckBox {

class CCheckBox : public CControl {
public:
    CCheckBox(int flags, i32* bound);
    ~CCheckBox() override;

    int OnKeyDown(int key, int modifiers) override;
    int OnKeyUp(int key, int modifiers) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnColorSchemeChanged() override;
    void OnResize(PnSize size) override;
    void Refresh() override;

    // The click: see the source.
    void Toggle();
    void SetRadio(i32* variable, i32 value);

    int GetFlags() const { return m_flags; }
    int IsChecked() const { return m_checked; }
    int IsPressed() const { return m_pressed; }
    HPnBitmap GetFace() const { return m_face; }

private:
    void DropFace();
    // Unchecks this box as a member of a group another box was checked in.
    void Uncheck();

    int m_flags;
    HPnBitmap m_face = nullptr;
    int m_pressed = 0;
    int m_checked;
    i32* m_bound;
    i32* m_radioVariable = nullptr;
    i32 m_radioValue = 0;
};

CCheckBox* Create(int flags, i32* bound);
// Binds the box (asserts "check" for another kind of control) as a radio
// button that is on while the variable holds the value; no notification.
void SetRadio(CControl* control, i32* radioVariable, i32 radioValue);

}  // namespace ICheckBox
}  // namespace NPanel

void PanelAddCheckBox(HPanel panel, const char* id, const char* parentId, i32* bound, int flags);
void PanelSetCheckRadio(HPanel panel, const char* id, i32* variable, i32 value);
