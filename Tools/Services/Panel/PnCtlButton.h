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
// the face colour. Null when the width or the height is below 6, or when
// the face has more than FACE_BITMAP_MAX_PIXELS pixels.
HPnBitmap CreateFace(PnSize size, int pressed, PnColor face);
// The same face drawn at the origin with rectangles, whatever its size.
void PaintFace(IPainter* painter, PnSize size, int pressed, PnColor face);
// Draws the face at the origin: from the bitmap in *cache (made there when
// null), or with PaintFace where the face is too large for a bitmap.
void DrawFace(IPainter* painter, HPnBitmap* cache, PnSize size, int pressed, PnColor face);
// The shade (in hundredths of the face colour) of row i of the inner rows.
u32 InnerShade(i32 i, i32 inner);

// Larger faces are drawn with rectangles, not kept as a bitmap (16 MiB).
constexpr i64 FACE_BITMAP_MAX_PIXELS = i64(1) << 22;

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
