// What the GL device presents into for a window of the window layer: the X11
// window behind it when the X11 backend runs, else nothing (off-screen).
#pragma once

#include <cstddef>

#include "Port/Window/Window.h"

// A GlX11Window for the layer window, kept while the window lives (a later
// call lets go of the records of windows destroyed meanwhile), or null when
// the window has no X11 window.
void* PortD3d9GlDeviceWindow(PortWnd window);
// The records kept, once those of windows that are gone are let go (for tests).
size_t PortD3d9GlDeviceWindowCount();
