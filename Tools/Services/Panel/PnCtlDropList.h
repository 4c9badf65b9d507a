// The drop list: the selected item in one line with an arrow box at the
// right. A click opens a popup panel below the control that holds a list in
// hover mode; picking an item there writes its index (the caller's order) to
// the bound integer, notifies and closes the popup. A second click on the
// drop list while the popup is taken to be open only closes it.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace IDropList {

// The popup is as wide as the control and count x 12 + 4 high, but never
// higher than this.
constexpr i32 DROP_LIST_MAX_POPUP = 400;

class CDropList : public CControl {
public:
    CDropList(u32 count, const wchar* const* texts, i32* bound, int sort);
    // Closes the popup handle and frees the item copies.
    ~CDropList() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    int OnKeyDown(int key, int modifiers) override;
    void OnFocus(int gained) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    u32 GetCount() const { return m_items.Count(); }
    i32 GetSelected() const { return m_selected; }
    HPanel GetPopup() const { return m_popup; }
    int IsOpen() const { return m_open; }

    // The popup's height for a number of items.
    static i32 PopupHeight(u32 count);

private:
    static int OnPopupPick(void* dropList, const char* id, int final);
    void Click();
    void SelectByKey(i32 index);

    TArray<wchar*> m_items;   // copies in the caller's order
    HPanel m_popup = nullptr;
    int m_open = 0;
    int m_sort;
    i32 m_selected;
    i32* m_bound;
};

CDropList* Create(u32 count, const wchar* const* texts, i32* bound, int sort);

}  // namespace IDropList
}  // namespace NPanel

void PanelAddDropList(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* texts,
                      i32* bound, int sort);
