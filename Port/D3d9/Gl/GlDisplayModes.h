// The display's modes through RandR, for the object's mode list.
#pragma once

#include <vector>

#include "Port/D3d9/D3d9.h"

// The modes of the X display named by DISPLAY (its primary output, or the
// first connected one), sorted by width, height and refresh rate, and the
// current one; false without a display, without RandR or without modes, and
// the caller keeps its fixed list.
bool GlReadDisplayModes(std::vector<D9DisplayMode>* modes, D9DisplayMode* current);

// The refresh rate in hertz of the output that shows the middle of `window`
// (else of the first output showing a mode), asked through RandR on the
// window's own XCB connection (an xcb_connection_t*); 0 where no rate is
// known (no RandR 1.3, no output, a mode without timings as Xvfb's, the
// window gone). Errors come back here, never to the connection's handler.
double GlWindowRefreshRate(void* connection, unsigned long window);
