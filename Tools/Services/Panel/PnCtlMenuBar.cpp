// The menu bar.
#include "Tools/Services/Panel/PnCtlMenuBar.h"

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IMenuBar {

// Draws a row of menu names and opens one on a left click. Paint measures the names and stores
// each item's rectangle, and OnMouseDown hit-tests against those, so clicks follow the layout last
// painted. The callback runs inside OnMouseDown; m_open keeps the item highlighted meanwhile, and
// m_clearOpen tells the next Paint to drop it.
CMenuBar::CMenuBar(u32 count, const wchar* const* names, FPnMenuBarCallback callback, void* user)
    : CControl(PN_KIND_OTHER), m_menuCallback(callback), m_menuUser(user), m_count(count) {
    // A count of zero still allocates one zeroed entry.
    m_items = static_cast<SItem*>(MEMALLOCZ(sizeof(SItem) * (count ? count : 1)));
    for (u32 i = 0; i < count; ++i)
        m_items[i].name = StrDup(names[i] ? names[i] : u"");
}

CMenuBar::~CMenuBar() {
    for (u32 i = 0; i < m_count; ++i)
        MemFree(m_items[i].name);
    MemFree(m_items);
}

void CMenuBar::OnMouseDown(int button, int modifiers, PnPoint point) {
    if (button == PN_BUTTON_LEFT) {
        for (u32 i = 0; i < m_count; ++i) {
            // The open item is skipped, so a click on it during its own callback does not call the
            // owner again.
            if (int(i) == m_open || !PnRectContains(m_items[i].rect, point))
                continue;
            m_open = int(i);
            // Cleared before the call because the owner may let the bar repaint while its menu is
            // up; a flag left set would make that paint drop the highlight.
            m_clearOpen = 0;
            Invalidate();
            const PnRect r = m_items[i].rect;
            if (m_menuCallback)
                m_menuCallback(m_menuUser, int(i), r.left, r.bottom);
            m_clearOpen = 1;
            Invalidate();
            break;
        }
    }
    CControl::OnMouseDown(button, modifiers, point);
}

void CMenuBar::Paint(IPainter* painter) {
    if (m_clearOpen) {
        m_open = -1;
        m_clearOpen = 0;
    }
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor face = PanelGetColor(0);
    painter->FillRect({1, 1, w - 1, h - 1}, face);
    painter->DrawBevel({0, 0, w, h}, face, 0, 0);
    const i32 y = (h - painter->GetTextHeight(u"Mg")) / 2;
    i32 x = 4;
    for (u32 i = 0; i < m_count; ++i) {
        PnRect& r = m_items[i].rect;
        // A first name 30 pixels wide gets x from 4 to 42 with its text at 8, and the next item
        // starts at 46.
        r = {x, 2, x + painter->GetTextWidth(m_items[i].name) + 8, h};
        if (int(i) == m_open)
            painter->FillRect(r, PanelGetColor(4));
        painter->DrawText(m_items[i].name, {x + 4, y}, PanelGetColor(2));
        x = r.right + 4;
    }
    CControl::Paint(painter);
}

CMenuBar* Create(u32 count, const wchar* const* names, FPnMenuBarCallback callback, void* user) {
    return new CMenuBar(count, names, callback, user);
}

}  // namespace IMenuBar
}  // namespace NPanel

void PanelAddMenuBar(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* names,
                     FPnMenuBarCallback callback, void* user) {
    PanelAddControl(panel, id, parentId, NPanel::IMenuBar::Create(count, names, callback, user));
}
