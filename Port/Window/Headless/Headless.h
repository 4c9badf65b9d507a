// The in-memory window backend: windows without a display. Input arrives only
// through synthetic input (PortInputSend*), which it reports at once, so
// tests see exactly the messages a display would have produced.
#pragma once

#include "Core/Basics/Types.h"

// The size of the pretend screen (1920 x 1080 by default); takes effect at the
// next start-up of the window layer.
void PortHeadlessSetScreenSize(i32 width, i32 height);
