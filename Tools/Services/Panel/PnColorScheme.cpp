/*
 * Holds the palette in use for all panels and switches it at run time. A switch stores a number,
 * points s_scheme at the matching table row and repaints, so later PanelGetColor calls read the
 * new row. The two arithmetic helpers work on colour values alone and touch none of this state.
 */
#include "Tools/Services/Panel/PnColorScheme.h"

#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnWindow.h"

const PnColor g_pnColorSchemes[PN_COLOR_SCHEME_COUNT][PN_COLOR_COUNT] = {
    {0xFF1E1E1E, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFFFF0B34, 0xFFFFFFFF, 0xFF1E1E1E, 0xFF282828, 0xFF000000,
     0xFFFF0D36, 0xFF000000},
    {0xFF51493F, 0xFFC0C0C0, 0xFFFFFFFF, 0xFF141414, 0xFFFF9F40, 0xFF000000, 0xFFC8BAA8, 0xFF7C7061, 0xFFBAA992,
     0xFFFFFFFF, 0xFFBAA992},
    {0xFF335478, 0xFFC0C0C0, 0xFFFFFFFF, 0xFF141414, 0xFF26E3F8, 0xFF000000, 0xFFAEBCA9, 0xFF485743, 0xFF789070,
     0xFFFFFFFF, 0xFF789070},
    {0xFF4C4C4C, 0xFFC0C0C0, 0xFFFFFFFF, 0xFF141414, 0xFF7393A4, 0xFF000000, 0xFFDAD3B8, 0xFF7C7458, 0xFFBAAF85,
     0xFFFFFFFF, 0xFFBAAF85},
    {0xFF6E6E6E, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF505050, 0xFFFF5B84, 0xFFFFFFFF, 0xFF6E6E6E, 0xFF787878, 0xFF505050,
     0xFFFF0000, 0xFF505050},
};

namespace {
// The number as last stored, and the row in use. Panel thread only.
u32 s_schemeNumber = 2;
// Must stay the row of s_schemeNumber modulo the scheme count; both setters update the two
// together.
const PnColor* s_scheme = g_pnColorSchemes[2];
}  // namespace

PnColor PanelGetColor(u32 index) { return s_scheme[index]; }

void PanelSetColorScheme(u32 number) {
    s_schemeNumber = number;
    // Number 7 selects row 2 while 7 stays stored; PanelNextColorScheme then goes to (7 + 1) % 5 =
    // 3.
    s_scheme = g_pnColorSchemes[number % PN_COLOR_SCHEME_COUNT];
    PanelRepaintAll();
}

void PanelNextColorScheme() {
    s_schemeNumber = (s_schemeNumber + 1) % PN_COLOR_SCHEME_COUNT;
    s_scheme = g_pnColorSchemes[s_schemeNumber];
    PanelRepaintAll();
}

u32 PanelGetColorScheme() { return s_schemeNumber; }

PnColor PnColorScale(PnColor color, u32 num, u32 den) {
    PnColor out = 0xFF000000u;
    for (int sh = 0; sh < 24; sh += 8) {
        // The product is taken in 64 bits so that a large num cannot overflow. 200 times 3 / 2
        // gives 300, limited to 255. A zero den counts as 1.
        u64 v = u64((color >> sh) & 0xFF) * num / (den ? den : 1);
        out |= PnColor(v > 255 ? 255 : v) << sh;
    }
    return out;
}

PnColor PnColorAdd(PnColor a, PnColor b) {
    PnColor out = 0;
    for (int sh = 0; sh < 32; sh += 8) {
        u32 v = ((a >> sh) & 0xFF) + ((b >> sh) & 0xFF);
        out |= PnColor(v > 255 ? 255 : v) << sh;
    }
    return out;
}

void PanelRepaintAll() {
    using namespace NPanel;
    // The count is read again on each pass, because the callbacks below can change the table.
    for (u32 i = 0; i < PnWindowTableCount(); ++i) {
        CWindow* control = PnWindowTableControl(i);
        if (!control)
            continue;
        control->OnColorSchemeChanged();
        control->Invalidate();
        // The window's control may have gone in a callback of the above.
        if (PortWnd window = PnWindowTableWindow(i)) {
            // The parameter 1 asks for the whole frame to be repainted.
            PortWindowSend(window, WM_NCPAINT, 1, 0);
            for (PortWnd child = PortWindowFindChild(window, nullptr); child;
                 child = PortWindowFindChild(window, child))
                PortWindowInvalidateRect(child, nullptr, true);
        }
    }
}
