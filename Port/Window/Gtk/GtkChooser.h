// The desktop's own file chooser (GTK 3) for the layer's open and save
// choosers while the X11 backend runs. Only start-up code and tests include
// this (no GTK header).
#pragma once

// Hands the layer's choosers to GTK from now on. Choosers answered from the
// scripted queue never reach it; where GTK cannot start (no X11 backend
// running, no display for GTK, another thread or display than the ones GTK
// started on)
// the layer's own chooser opens instead.
void PortToolWindowsInstallGtk();
// Gives the choosers back to the layer's own window.
void PortToolWindowsRemoveGtk();

// While a GTK chooser is open on this thread: its X window (0 when none),
// and its end as if a button was pressed (false when none is open). A box
// the chooser shows over itself (a refusal, replacing a file) comes first;
// a cancel also cancels the boxes GTK itself shows over it.
unsigned long PortGtkChooserXWindow();
bool PortGtkChooserRespond(bool accept);
