// The list box: a column of text items, 12 pixels a row, with a vertical
// scroll bar at the right edge. The selected item's index in the caller's
// array is written to a caller-owned integer (-1 for none). Items may be shown
// sorted (the bound value still names the caller's index), and in hover mode
// the highlighted row follows the mouse instead of the selection (the drop
// list's popup uses it).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlScroll.h"

// List flags.
constexpr int LIST_ITEM_HOVER = 1;   // the highlighted row follows the mouse
constexpr int LIST_SORT = 2;         // items are shown sorted (ASCII case ignored)

namespace NPanel {
namespace IList {

// Geometry.
constexpr i32 LIST_ROW = 12;         // row height
constexpr i32 LIST_MARGIN = 2;       // text and first row from the left and top
constexpr i32 LIST_BAR = 14;         // scroll bar width

class CList : public CControl {
public:
    CList(u32 count, const wchar* const* texts, i32* bound, int flags);
    ~CList() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseWheel(int delta, int modifiers, PnPoint point) override;
    int OnKeyDown(int key, int modifiers) override;
    void Paint(IPainter* painter) override;
    void OnResize(PnSize size) override;
    void Refresh() override;
    // The one operation beyond the base: fn(user, control id, 1) on a
    // double click.
    virtual void SetDoubleClickCallback(FPnChangeCallback fn, void* user);

    u32 GetCount() const { return m_items.Count(); }
    // The text shown in a display row.
    const wchar* GetRowText(i32 row) const { return m_items[u32(row)]; }
    // The caller's index of a display row.
    i32 GetRowIndex(i32 row) const { return m_order[u32(row)]; }
    i32 GetSelected() const { return m_selected; }
    i32 GetHover() const { return m_hover; }
    i32 GetScroll() const { return m_scroll; }
    int GetFlags() const { return m_flags; }
    CScrollBar* GetScrollBar() const { return m_bar; }

private:
    static int OnBarChange(void* list, const char* id, int final);
    // The row under a point, -1 when there is no such row.
    i32 RowAt(PnPoint point) const;
    // The display row showing a caller's index, -1 when none does.
    i32 RowOfIndex(i32 index) const;
    void SelectByKey(i32 row);
    void ScrollIntoView();

    int m_flags;
    TArray<wchar*> m_items;   // copies in display order
    i32 m_hover = -1;
    TArray<i32> m_order;      // display row -> caller's index
    CScrollBar* m_bar = nullptr;
    i32 m_scroll = 0;
    i32 m_selected = -1;
    i32* m_bound;
    FPnChangeCallback m_doubleClick = nullptr;
    void* m_doubleClickUser = nullptr;
};

CList* Create(u32 count, const wchar* const* texts, i32* bound, int flags);
// True for a list control (a check that never ends the process).
bool IsList(CControl* control);
// Sets the double-click callback of a list (asserts "list" for another control).
void SetDoubleClickCallback(CControl* control, FPnChangeCallback fn, void* user);

}  // namespace IList
}  // namespace NPanel

void PanelAddList(HPanel panel, const char* id, const char* parentId, u32 count, const wchar* const* texts,
                  i32* bound, int flags);
// The list's item (double-click) callback.
void PanelSetListCallback(HPanel panel, const char* id, NPanel::FPnChangeCallback callback, void* user);
