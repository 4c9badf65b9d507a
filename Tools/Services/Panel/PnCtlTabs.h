// The tab row: a caption followed by tab captions, one selected, bound to a
// caller's integer. A click on a tab selects it, writes its index and
// notifies (final 1), also when it was selected already.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace ITabs {

class CTabs : public CControl {
public:
    CTabs(const wchar* caption, u32 count, const wchar* const* names, i32* bound);
    ~CTabs() override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    i32 GetSelected() const { return m_selected; }
    u32 GetCount() const { return m_count; }
    // The tab's rectangle as last painted.
    const PnRect& GetTabRect(u32 index) const { return m_items[index].rect; }

private:
    struct SItem {
        wchar* name;
        PnRect rect;
    };
    wchar* m_caption;
    SItem* m_items;
    u32 m_count;
    i32 m_selected;
    i32* m_bound;
};

CTabs* Create(const wchar* caption, u32 count, const wchar* const* names, i32* bound);

}  // namespace ITabs
}  // namespace NPanel

void PanelAddTabs(HPanel panel, const char* id, const char* parentId, const wchar* caption, u32 count,
                  const wchar* const* names, i32* bound);
