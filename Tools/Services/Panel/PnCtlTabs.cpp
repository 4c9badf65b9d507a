// The tab row.
#include "Tools/Services/Panel/PnCtlTabs.h"

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace ITabs {

// Paints a caption and a row of tabs and lets a left click choose one. Paint works out the tab
// rectangles from the text widths and stores them in m_items, and OnMouseDown tests the click
// against those, so hits follow the last painting. The choice is kept in m_selected and shared
// with the caller's integer when one is bound: a click writes it, Refresh reads it back. The
// caption and the names are the control's own copies, freed in the destructor.
CTabs::CTabs(const wchar* caption, u32 count, const wchar* const* names, i32* bound)
    : CControl(PN_KIND_OTHER), m_caption(StrDup(caption ? caption : u"")), m_count(count),
      m_selected(bound ? *bound : 0), m_bound(bound) {
    // A count of 0 still allocates one item, so the size asked for is not zero.
    m_items = static_cast<SItem*>(MEMALLOCZ(sizeof(SItem) * (count ? count : 1)));
    for (u32 i = 0; i < count; ++i)
        m_items[i].name = StrDup(names[i] ? names[i] : u"");
}

CTabs::~CTabs() {
    for (u32 i = 0; i < m_count; ++i)
        MemFree(m_items[i].name);
    MemFree(m_items);
    MemFree(m_caption);
}

void CTabs::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    for (u32 i = 0; i < m_count; ++i) {
        if (!PnRectContains(m_items[i].rect, point))
            continue;
        m_selected = i32(i);
        // The binding is written before the notification, so that a listener reads the new index.
        if (m_bound)
            *m_bound = m_selected;
        NotifyDeferred(1);
        Invalidate();
        return;
    }
}

void CTabs::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor back = PanelGetColor(6);
    const PnColor text = PanelGetColor(5);
    const PnColor light = PnColorAdd(back, 0x00323232u);
    const i32 y = (h - painter->GetTextHeight(u"Mg")) / 2;
    painter->FillRect({0, 0, w, h}, back);
    painter->DrawText(m_caption, {4, y}, text);
    painter->DrawBevel({0, 0, w, h}, back, 0, 0);
    i32 x = painter->GetTextWidth(m_caption) + 8;
    for (u32 i = 0; i < m_count; ++i) {
        PnRect& r = m_items[i].rect;
        // The text gets 4 pixels of padding on both sides and tabs stand 4 pixels apart: a
        // 40-pixel name at x 38 gives 38..86, and the next tab starts at 90.
        r = {x, 4, x + painter->GetTextWidth(m_items[i].name) + 8, h};
        if (i32(i) == m_selected) {
            painter->DrawBevel(r, light, 1, 0);
            painter->FillRect({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, light);
        }
        painter->DrawText(m_items[i].name, {x + 4, y}, text);
        x = r.right;
        // A separator goes only between two unselected neighbours; the selected tab has its own
        // bevel.
        if (i + 1 < m_count && m_selected != i32(i) && m_selected != i32(i + 1))
            painter->DrawLine({x, 4}, {x, h - 3}, light);
        x += 4;
    }
}

void CTabs::Refresh() {
    if (m_bound)
        m_selected = *m_bound;
    Invalidate();
}

CTabs* Create(const wchar* caption, u32 count, const wchar* const* names, i32* bound) {
    return new CTabs(caption, count, names, bound);
}

}  // namespace ITabs
}  // namespace NPanel

void PanelAddTabs(HPanel panel, const char* id, const char* parentId, const wchar* caption, u32 count,
                  const wchar* const* names, i32* bound) {
    PanelAddControl(panel, id, parentId, NPanel::ITabs::Create(caption, count, names, bound));
}
