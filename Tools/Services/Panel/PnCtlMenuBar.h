// The menu bar: a row of menu names. A click on a name highlights it and
// calls the owner with the item's index and its bottom-left corner (the
// owner typically shows a popup menu there and returns when it closes); the
// highlight goes at the next paint after the call.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

// (user, item index, x, y) in the bar's own coordinates.
typedef void (*FPnMenuBarCallback)(void* user, int index, i32 x, i32 y);

namespace NPanel {
namespace IMenuBar {

class CMenuBar : public CControl {
public:
    CMenuBar(u32 count, const wchar* const* names, FPnMenuBarCallback callback, void* user);
    ~CMenuBar() override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;

    int GetOpenItem() const { return m_open; }
    const PnRect& GetItemRect(u32 index) const { return m_items[index].rect; }

private:
    struct SItem {
        wchar* name;
        PnRect rect;
    };
    FPnMenuBarCallback m_menuCallback;
    void* m_menuUser;
    SItem* m_items;
    u32 m_count;
    int m_open = -1;
    int m_clearOpen = 0;
};

CMenuBar* Create(u32 count, const wchar* const* names, FPnMenuBarCallback callback, void* user);

}  // namespace IMenuBar
}  // namespace NPanel

void PanelAddMenuBar(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* names,
                     FPnMenuBarCallback callback, void* user);
