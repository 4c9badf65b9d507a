// The label.
#include "Tools/Services/Panel/PnCtlLabel.h"

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace NLabel {

// Draws a text over a filled background, placed by its measured size. The label owns a copy of the
// text, made here and freed in the destructor; null becomes an empty string.
CLabel::CLabel(const wchar* text) : CControl(PN_KIND_OTHER), m_text(StrDup(text ? text : u"")) {}

CLabel::~CLabel() { MemFree(m_text); }

void CLabel::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor back = PanelGetColor(6);
    // The middle fill takes the full height and the two side columns stop a pixel short at each
    // end, which leaves the corners unpainted.
    painter->FillRect({1, 0, w - 1, h}, back);
    painter->FillRect({0, 1, 1, h - 1}, back);
    painter->FillRect({w - 1, 1, w, h - 1}, back);
    const i32 tw = painter->GetTextWidth(m_text);
    const i32 th = painter->GetTextHeight(m_text);
    const i32 y = (h - th) / 2;
    // In a label 100 wide, a text of 60 starts at 20, while one of 140 starts at 0 and loses its
    // last 40 pixels.
    if (tw > w) {
        painter->PushClip();
        painter->ClipRect({0, 0, w, h});
        painter->DrawText(m_text, {0, y}, PanelGetColor(5));
        painter->PopClip();
    } else {
        painter->DrawText(m_text, {(w - tw) / 2, y}, PanelGetColor(5));
    }
}

CLabel* Create(const wchar* text) { return new CLabel(text); }

}  // namespace NLabel
}  // namespace NPanel

void PanelAddLabel(HPanel panel, const char* id, const char* parentId, const wchar* text) {
    PanelAddControl(panel, id, parentId, NPanel::NLabel::Create(text));
}
