// The X11 backend's registration, for the program's start-up (no X11 header).
#pragma once

// Registers the X11 backend's factory with the window layer: PortWindowStartup
// then opens the display named by DISPLAY and uses it, falling back to the
// in-memory backend when it cannot be opened.
void PortWindowX11Register();
