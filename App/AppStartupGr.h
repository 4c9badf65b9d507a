// The graphics core's part of the program's start-up and exit: the service
// table the device calls at the end of each frame (the texture pumps, the
// font pump and colour-ramp purge), the lights' hooks into the renderer, and
// at exit the font caches, the material caches and the texture file caches
// with their leak report.
#pragma once

#include "Core/Basics/Types.h"

// Fills the texture entries of the service table and installs the lights into
// the renderer. Entries other code has installed already are kept, so the
// owners of the other entries may install theirs before or after.
void AppGrStartup();
// After the scripts and the pools are gone: frees the material and shader
// caches and the 2D and cube texture file caches, logging every material or
// texture file still held (a leak); returns how many there were.
u32 AppGrShutdown();
