// The X11 backend's registration, for the program's start-up (no X11 header).
#pragma once

// Registers the X11 backend's factory with the window layer: PortWindowStartup
// then opens the display named by DISPLAY and uses it, falling back to the
// in-memory backend when it cannot be opened.
void PortWindowX11Register();

// Called once, from whatever thread met the fault, when the connection to
// the display breaks (the server ended, or a window manager's force-quit
// killed this client): the backend has logged an Error line and goes on with
// a dead connection, on which every display call returns at once. The
// program ends its run through the normal shut-down there. Null: nothing
// beyond the log line.
typedef void (*FPortDisplayLost)();
void PortWindowX11SetDisplayLostHandler(FPortDisplayLost handler);
// True once the connection (a Display*) has broken: requests on it never
// return what they ask for.
bool PortWindowX11DisplayLost(void* display);
// While set (the program's start-up, up to its script), a connection that
// breaks is said to be "lost while it opened", as one Xlib was opening.
void PortWindowX11SetOpening(bool opening);
