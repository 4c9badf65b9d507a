// The push button: a procedurally shaded face with a centred white label. A
// left click released over the button, or the space key released while it
// has the focus, is the click; the button only notifies (final 1).
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IButton {

// The face shared by buttons and check boxes: a 3-pixel rounded rim shaded
// from the panel background (scheme colour 8) around a vertical gradient of
// the face colour. Null when the width or the height is below 6.
HPnBitmap CreateFace(PnSize size, int pressed, PnColor face);

class CButton : public CControl {
public:
    explicit CButton(const wchar* label);
    ~CButton() override;

    int OnKeyDown(int key, int modifiers) override;
    int OnKeyUp(int key, int modifiers) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnColorSchemeChanged() override;
    void OnResize(PnSize size) override;

    int IsPressed() const { return m_pressed; }
    HPnBitmap GetFace() const { return m_face; }
    const wchar* GetLabel() const { return m_label; }

private:
    void SetPressed(int pressed);
    void DropFace();

    HPnBitmap m_face = nullptr;
    int m_pressed = 0;
    wchar* m_label;
};

CButton* Create(const wchar* label);

}  // namespace IButton
}  // namespace NPanel

// Adds a button with the label under id and parent id.
void PanelAddButton(HPanel panel, const char* id, const char* parentId, const wchar* label);
