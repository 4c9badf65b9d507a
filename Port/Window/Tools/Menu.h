// Popup menus of the window layer: menus built item by item (strings,
// separators, submenus; checked and greyed states), shown at a screen point
// in windows of our own that sit above everything and take no activation,
// and tracked in a modal loop that keeps dispatching the thread's other
// messages until an item is chosen or the menu is dismissed.
//
// A menu and its items belong to the thread that builds and shows them.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"

typedef struct CPortMenuTag* PortMenu;

// Item types, states and flags (numbers kept).
constexpr u32 MF_STRING = 0x0000;
constexpr u32 MF_GRAYED = 0x0001;
constexpr u32 MF_DISABLED = 0x0002;
constexpr u32 MF_UNCHECKED = 0x0000;
constexpr u32 MF_CHECKED = 0x0008;
constexpr u32 MF_POPUP = 0x0010;
constexpr u32 MF_BYCOMMAND = 0x0000;
constexpr u32 MF_BYPOSITION = 0x0400;
constexpr u32 MF_SEPARATOR = 0x0800;
constexpr u32 MFT_STRING = MF_STRING;
constexpr u32 MFT_SEPARATOR = MF_SEPARATOR;
constexpr u32 MFS_GRAYED = 0x0003;
constexpr u32 MFS_DISABLED = MFS_GRAYED;
constexpr u32 MFS_CHECKED = MF_CHECKED;
constexpr u32 MFS_ENABLED = 0x0000;
// Which fields of PortMenuItemInfo count.
constexpr u32 MIIM_STATE = 0x0001;
constexpr u32 MIIM_ID = 0x0002;
constexpr u32 MIIM_SUBMENU = 0x0004;
constexpr u32 MIIM_TYPE = 0x0010;
constexpr u32 MIIM_STRING = 0x0040;
constexpr u32 MIIM_FTYPE = 0x0100;
// Tracking flags.
constexpr u32 TPM_LEFTALIGN = 0x0000;
constexpr u32 TPM_NONOTIFY = 0x0080;
constexpr u32 TPM_RETURNCMD = 0x0100;

struct PortMenuItemInfo {
    u32 mask;             // MIIM_*
    u32 type;             // MFT_STRING or MFT_SEPARATOR
    u32 state;            // MFS_*
    u32 id;               // the command id (0 is never chosen)
    PortMenu subMenu;     // the submenu the item opens, or null
    // The label (MIIM_TYPE with MFT_STRING, or MIIM_STRING): "&x" makes x
    // the item's access key (shown underlined), "&&" shows an ampersand.
    const wchar* text;
};

// An empty menu (both kinds are the same here); null before start-up.
PortMenu PortMenuCreatePopup();
PortMenu PortMenuCreate();
// Destroys the menu and the submenus its items open. False for a menu that
// does not exist (any more) or is being shown.
bool PortMenuDestroy(PortMenu menu);
bool PortMenuIsMenu(PortMenu menu);

// Inserts an item before the item at position (MF_BYPOSITION semantics;
// u32(-1) or any position past the end appends). False for a bad menu or a
// submenu that does not exist or would contain this menu.
bool PortMenuInsertItem(PortMenu menu, u32 position, const PortMenuItemInfo* info);
// Appends an item: MF_SEPARATOR, MF_STRING with an id, or MF_POPUP with the
// submenu in idOrMenu; MF_CHECKED and MF_GRAYED set its state.
bool PortMenuAppend(PortMenu menu, u32 flags, u64 idOrMenu, const wchar* text);
// Checks or unchecks an item by command (searched in submenus too) or by
// position; returns the previous MF_CHECKED bit, or u32(-1) when there is no
// such item.
u32 PortMenuCheckItem(PortMenu menu, u32 item, u32 flags);
// Greys (MF_GRAYED) or enables an item; returns the previous state bits or
// u32(-1).
u32 PortMenuEnableItem(PortMenu menu, u32 item, u32 flags);
// Items of the menu (-1 for a bad menu), and one item's fields (its label
// copied into text, up to textChars with the terminator).
i32 PortMenuGetItemCount(PortMenu menu);
bool PortMenuGetItem(PortMenu menu, u32 position, PortMenuItemInfo* info, wchar* text, u32 textChars);

// Shows the menu with its top-left corner at the screen point (moved inside
// the work area when it does not fit) and tracks it: the pointer or the
// arrow keys pick items, a click or Enter chooses, an item's access key
// chooses it (or, shared by several, steps through them), Escape closes a submenu
// or the menu, a click outside dismisses. With TPM_RETURNCMD the chosen
// command id is returned (0: none); otherwise WM_COMMAND with the id is
// posted to the owner (unless TPM_NONOTIFY) and the result is 1 when
// something was chosen. The owner must be a window of the calling thread.
// Returns 0 at once when another menu is being tracked, and ends (nothing
// chosen) when the display goes away, on WM_QUIT (posted again) or when the
// owner is destroyed.
i32 PortMenuTrackPopup(PortMenu menu, u32 flags, i32 x, i32 y, PortWnd owner);
// Ends the menu being tracked (nothing chosen); false when there is none.
bool PortMenuEndTracking();

// While a menu is tracked: the screen rectangle of an item of the menu or of
// an open submenu (false when it is not shown), and the window showing it.
bool PortMenuGetItemRect(PortMenu menu, u32 position, PortRect* rect);
PortWnd PortMenuGetWindow(PortMenu menu);
