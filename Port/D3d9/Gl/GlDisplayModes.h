// The display's modes through RandR, for the object's mode list.
#pragma once

#include <vector>

#include "Port/D3d9/D3d9.h"

// The modes of the X display named by DISPLAY (its primary output, or the
// first connected one), sorted by width, height and refresh rate, and the
// current one; false without a display, without RandR or without modes, and
// the caller keeps its fixed list.
bool GlReadDisplayModes(std::vector<D9DisplayMode>* modes, D9DisplayMode* current);
