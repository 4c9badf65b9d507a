// Popup menus built item by item (strings, separators, submenus; checked and
// disabled items) and shown at a point of a window, returning the chosen
// item. Menus are owned through handles of type HMenu.
//
// The caller's item ids are kept as id + 1, so that nothing chosen can read
// as -1: the id -1 itself is refused (PnMenuItemIdValid).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/Window/Tools/Menu.h"
#include "Services/Handle/Handle.h"

typedef HHandle HMenu;

// Item flags.
constexpr int MENU_FLAG_CHECKED = 1;
constexpr int MENU_FLAG_DISABLED = 2;

namespace NPanel {

class CMenu : public CRefObject {
public:
    CMenu();
    ~CMenu() override;

    struct SSubMenu {
        int id;
        PortMenu menu;
    };
    // The submenu registered under the id, or null.
    SSubMenu* FindSubMenu(int id);
    void AddItem(int parentId, const wchar* label, int itemId, int flags);
    void AddSubMenu(int parentId, const wchar* label, int id, int flags);
    int TrackPopup(PortWnd window, i32 x, i32 y);
    PortMenu GetRootMenu() const { return m_root; }

private:
    PortMenu ParentMenu(int parentId);
    PortMenu m_root;
    TArray<SSubMenu, 32> m_subMenus;
};

}  // namespace NPanel

HMenu PnMenuCreate();
// Appends an item to the submenu registered under parentId, or to the root
// menu when no submenu has that id. A label "-" makes a separator.
void PnMenuAddItem(HMenu menu, int parentId, const wchar* label, int itemId, int flags);
// Appends a submenu (asserts "!FindSubMenu(id)" for an id in use).
void PnMenuAddSubMenu(HMenu menu, int parentId, const wchar* label, int id, int flags);
// Shows the menu at (x, y) of the window's client area and tracks it: the
// chosen item id, or -1 when the menu was dismissed.
int PnMenuTrackPopup(HMenu menu, PortWnd window, i32 x, i32 y);
void PnMenuRelease(HMenu menu);

// Checks that never end the process, for ids that come from scripts.
bool PnMenuHasSubMenu(HMenu menu, int id);
inline bool PnMenuItemIdValid(int id) { return id != -1; }
