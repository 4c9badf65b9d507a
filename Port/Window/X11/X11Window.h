// The X11 backend of the window layer. Only code that links PortX11 includes
// this (the GL device presents into the X11 window of a layer window).
#pragma once

#include <X11/Xlib.h>

#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Register.h"

// The display connection and X window of a layer window; false for a bad
// window or when the X11 backend does not run. Callers draw into the window;
// they must not select input on it or destroy it.
bool PortX11GetWindow(PortWnd window, Display** display, Window* xwindow);

// The display connection of the running X11 backend, or null.
Display* PortX11GetDisplay();

// After another library (GTK) opened its connection and put in Xlib handlers
// of its own (which end the process on an error): the layer's are put back,
// and protocol errors on that library's connection `other` go on to the
// handler it had put in.
void PortX11TakeBackHandlers(Display* other);
