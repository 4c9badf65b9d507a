// Modal message boxes of the window layer. Without a display (the only form
// so far) the box cannot be shown: its caption and text go to the standard
// error stream as one line and the call returns at once with the default
// button, so a headless run never waits for a user who is not there.
#pragma once

#include "Core/Basics/Types.h"

// Button sets and results (the numbers callers store and compare).
constexpr u32 PORT_MB_OK = 0x0;
constexpr int PORT_ID_OK = 1;

// Shows a box with the text and caption (either may be empty) and the button
// set of `type`; returns the button that closed it. owner may be null.
int PortMessageBox(void* owner, const wchar* text, const wchar* caption, u32 type);
