// Popup menus over the window layer's menus.
#include "Tools/Services/Panel/PnMenu.h"

#include "Core/Basics/Error.h"
#include "Port/Window/Window.h"

namespace NPanel {

// Builds a popup menu out of the window layer's menus and reports which item was picked. Each
// addition names a parent id, which is looked up in the m_subMenus table and falls back to the
// root menu, so a submenu has to be added before the items meant for it. The free functions at the
// end turn a handle into its CMenu and forward the call.
CMenu::CMenu() : m_root(PortMenuCreatePopup()) {}

CMenu::~CMenu() {
    // Submenus first, in table order, then the root (which no longer finds
    // them: destroying a menu also destroys the submenus its items open).
    for (u32 i = 0; i < m_subMenus.Count(); ++i)
        PortMenuDestroy(m_subMenus[i].menu);
    PortMenuDestroy(m_root);
    m_subMenus.Free();
}

CMenu::SSubMenu* CMenu::FindSubMenu(int id) {
    for (u32 i = 0; i < m_subMenus.Count(); ++i)
        if (m_subMenus[i].id == id)
            return &m_subMenus[i];
    return nullptr;
}

PortMenu CMenu::ParentMenu(int parentId) {
    SSubMenu* sub = FindSubMenu(parentId);
    return sub ? sub->menu : m_root;
}

static u32 StateOf(int flags) {
    u32 state = 0;
    if (flags & MENU_FLAG_CHECKED)
        state |= MFS_CHECKED;
    if (flags & MENU_FLAG_DISABLED)
        state |= MFS_GRAYED;
    return state;
}

void CMenu::AddItem(int parentId, const wchar* label, int itemId, int flags) {
    ASSERTMSG(itemId != -1, "id != -1");
    PortMenuItemInfo info = {};
    info.mask = MIIM_STATE | MIIM_ID | MIIM_TYPE;
    // Just the exact label "-" counts; "-x" stays an ordinary string, and a null label becomes an
    // empty one.
    bool separator = label && label[0] == u'-' && label[1] == 0;
    info.type = separator ? MFT_SEPARATOR : MFT_STRING;
    info.text = separator ? nullptr : (label ? label : u"");
    info.id = u32(itemId) + 1;
    info.state = StateOf(flags);
    PortMenuInsertItem(ParentMenu(parentId), u32(-1), &info);
}

void CMenu::AddSubMenu(int parentId, const wchar* label, int id, int flags) {
    ASSERTMSG(!FindSubMenu(id), "!FindSubMenu(id)");
    // Looked up before the new entry joins the table; afterwards, a parentId equal to id would
    // find the new submenu and insert it into itself.
    PortMenu parent = ParentMenu(parentId);
    PortMenu sub = PortMenuCreate();
    m_subMenus.SetCount(m_subMenus.Count() + 1);
    m_subMenus.Top() = {id, sub};
    PortMenuItemInfo info = {};
    info.mask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_SUBMENU;
    info.type = MFT_STRING;
    info.text = label ? label : u"";
    info.id = 0;
    info.subMenu = sub;
    info.state = StateOf(flags);
    PortMenuInsertItem(parent, u32(-1), &info);
}

int CMenu::TrackPopup(PortWnd window, i32 x, i32 y) {
    PortPoint p = {x, y};
    PortWindowClientToScreen(window, &p);
    i32 chosen = PortMenuTrackPopup(m_root, TPM_RETURNCMD | TPM_NONOTIFY, p.x, p.y, window);
    // With TPM_RETURNCMD the call returns the stored id, or 0 when nothing was chosen. Item 7 is
    // stored as 8 and comes back as 7; 0 wraps round to -1.
    return int(u32(chosen) - 1);
}

static CMenu* MenuOf(HMenu menu) {
    ASSERTMSG(menu, "menu");
    return static_cast<CMenu*>(HandleGet(menu, HANDLE_KEY_MENU));
}

}  // namespace NPanel

using NPanel::CMenu;

HMenu PnMenuCreate() { return HandleCreate(new CMenu, "HMenu", HANDLE_KEY_MENU, nullptr, nullptr); }

void PnMenuAddItem(HMenu menu, int parentId, const wchar* label, int itemId, int flags) {
    NPanel::MenuOf(menu)->AddItem(parentId, label, itemId, flags);
}

void PnMenuAddSubMenu(HMenu menu, int parentId, const wchar* label, int id, int flags) {
    NPanel::MenuOf(menu)->AddSubMenu(parentId, label, id, flags);
}

int PnMenuTrackPopup(HMenu menu, PortWnd window, i32 x, i32 y) { return NPanel::MenuOf(menu)->TrackPopup(window, x, y); }

void PnMenuRelease(HMenu menu) { HandleClose(menu); }

// The null test comes first because MenuOf asserts on a null handle.
bool PnMenuHasSubMenu(HMenu menu, int id) { return menu && NPanel::MenuOf(menu)->FindSubMenu(id) != nullptr; }
