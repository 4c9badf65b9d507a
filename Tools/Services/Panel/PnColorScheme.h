// Colour schemes: five fixed palettes of eleven colours shared by all panels.
// Controls ask for a colour by index each time they paint, so switching the
// scheme and repainting recolours the whole user interface.
//
// Roles of the indices: 0 face of controls, 2 text of edit children, 4 the
// accent, 7 frame borders and pressed caption buttons, 8 panel background,
// 9 caption title, 10 caption background; 1, 3, 5 and 6 as controls use them.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/PnTypes.h"

constexpr u32 PN_COLOR_SCHEME_COUNT = 5;
constexpr u32 PN_COLOR_COUNT = 11;

// The scheme table (0xAARRGGBB).
extern const PnColor g_pnColorSchemes[PN_COLOR_SCHEME_COUNT][PN_COLOR_COUNT];

// Colour index of the current scheme (callers pass constants 0..10).
PnColor PanelGetColor(u32 index);
// Stores the number as it is, makes scheme (number mod 5) current and
// repaints every panel window.
void PanelSetColorScheme(u32 number);
// The next scheme ((number + 1) mod 5), then a repaint of every panel window.
void PanelNextColorScheme();
// The number last stored (not reduced when it came from PanelSetColorScheme).
u32 PanelGetColorScheme();
// Every panel window: its controls told of the new colours and invalidated,
// its frame and its child windows repainted.
void PanelRepaintAll();

// Each of red, green and blue times num / den, limited to 255; alpha 255.
PnColor PnColorScale(PnColor color, u32 num, u32 den);
// The channel-wise sum, each of the four channels limited to 255.
PnColor PnColorAdd(PnColor a, PnColor b);
// The graphics layer's colour reference 0x00BBGGRR of a panel colour.
inline u32 PnColorToGdi(PnColor c) { return ((c >> 16) & 0xFF) | (c & 0xFF00) | ((c & 0xFF) << 16); }
