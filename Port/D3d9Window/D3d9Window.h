// What the GL device presents into for a window of the window layer: the X11
// window behind it when the X11 backend runs, else nothing (off-screen).
#pragma once

#include "Port/Window/Window.h"

// A GlX11Window for the layer window, kept until the window is forgotten, or
// null when the window has no X11 window.
void* PortD3d9GlDeviceWindow(PortWnd window);
