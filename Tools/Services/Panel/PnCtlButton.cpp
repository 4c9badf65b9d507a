// The push button and the face bitmap of buttons and check boxes.
#include "Tools/Services/Panel/PnCtlButton.h"

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"

namespace NPanel {
namespace IButton {

HPnBitmap CreateFace(PnSize size, int pressed, PnColor F) {
    const i32 w = size.cx;
    const i32 h = size.cy;
    if (w < 6 || h < 6)
        return nullptr;
    const PnColor B = PanelGetColor(8);
    auto s = [](PnColor c, u32 n, u32 d) { return PnColorScale(c, n, d); };
    u32* px = static_cast<u32*>(MEMALLOC(size_t(w) * size_t(h) * sizeof(u32)));
    // One row: three left pixels, the middle run, three right pixels.
    auto row = [&](i32 y, PnColor l0, PnColor l1, PnColor l2, PnColor mid, PnColor r0, PnColor r1, PnColor r2) {
        u32* p = px + size_t(y) * size_t(w);
        p[0] = l0;
        p[1] = l1;
        p[2] = l2;
        for (i32 x = 3; x < w - 3; ++x)
            p[x] = mid;
        p[w - 3] = r0;
        p[w - 2] = r1;
        p[w - 1] = r2;
    };
    row(0, B, s(B, 83, 100), s(B, 73, 100), s(B, 69, 100), s(B, 73, 100), s(B, 83, 100), B);
    row(1, s(B, 83, 100), s(B, 45, 100), s(B, 16, 100), 0, s(B, 16, 100), s(B, 93, 100), s(B, 124, 100));
    row(2, s(B, 73, 100), s(B, 16, 100), s(F, 75, 100), s(F, pressed ? 62 : 217, 100), s(F, 42, 100),
        s(B, 16, 100), s(B, 140, 100));
    const i32 inner = h - 6;
    for (i32 i = 0; i < inner; ++i)
        row(3 + i, s(B, 69, 100), 0, s(F, pressed ? 62 : 168, 100), s(F, u32((inner - i) * 40 / inner + 60), 100),
            s(F, 68, 225), 0, s(B, 148, 100));
    row(h - 3, s(B, 73, 100), s(B, 16, 100), s(F, 39, 100), s(F, 58, 100), s(F, 24, 225), s(B, 16, 100),
        s(B, 140, 100));
    row(h - 2, s(B, 81, 97), s(B, 90, 97), s(B, 16, 97), 0, s(B, 16, 97), s(B, 135, 100), s(B, 120, 100));
    row(h - 1, B, s(B, 120, 97), s(B, 136, 97), s(B, 144, 97), s(B, 136, 97), s(B, 120, 100), B);
    HPnBitmap bitmap = PnBitmapCreate(px, size);
    MemFree(px);
    return bitmap;
}

CButton::CButton(const wchar* label) : CControl(PN_KIND_OTHER), m_label(StrDup(label ? label : u"")) {}

CButton::~CButton() {
    PnBitmapDestroy(m_face);
    MemFree(m_label);
}

void CButton::DropFace() {
    PnBitmapDestroy(m_face);
    m_face = nullptr;
}

void CButton::SetPressed(int pressed) {
    m_pressed = pressed;
    DropFace();
    Invalidate();
}

int CButton::OnKeyDown(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    SetPressed(1);
    return 1;
}

int CButton::OnKeyUp(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    SetPressed(0);
    NotifyDeferred(1);
    return 1;
}

void CButton::OnMouseDown(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT)
        return;
    SetCapture(1);
    SetFocus(this);
    SetPressed(1);
}

void CButton::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

void CButton::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT || !m_pressed)
        return;
    SetCapture(0);
    if (point.x >= 0 && point.x < m_size.cx && point.y >= 0 && point.y < m_size.cy)
        NotifyDeferred(1);
    SetPressed(0);
}

void CButton::Paint(IPainter* painter) {
    if (!m_face)
        m_face = CreateFace(m_size, m_pressed, PanelGetColor(0));
    if (m_face)
        painter->DrawBitmap({0, 0, m_size.cx, m_size.cy}, m_face);
    const i32 tw = painter->GetTextWidth(m_label);
    const i32 th = painter->GetTextHeight(m_label);
    painter->DrawText(m_label, {(m_size.cx - tw) / 2, (m_size.cy - th) / 2}, 0xFFFFFFFFu);
}

void CButton::OnColorSchemeChanged() {
    DropFace();
    CControl::OnColorSchemeChanged();
}

void CButton::OnResize(PnSize) { DropFace(); }

CButton* Create(const wchar* label) { return new CButton(label); }

}  // namespace IButton
}  // namespace NPanel

void PanelAddButton(HPanel panel, const char* id, const char* parentId, const wchar* label) {
    PanelAddControl(panel, id, parentId, NPanel::IButton::Create(label));
}
