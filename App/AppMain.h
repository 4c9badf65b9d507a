// The program's main routine and what the start-up shares with the bindings:
// the start-script path. (The rotating formatting buffers, StrFormatTemp,
// live beside the formatter in Core/Basics/StrFmt.h.)
#pragma once

#include "Core/Basics/Path.h"
#include "Core/Basics/Types.h"

// The start-script path as the command line gives it; empty without one.
// Written before the root event context exists, only read afterwards.
extern wchar g_scriptPath[PATH_MAX_CHARS];

// Starts the engine services in their order (Core first); AppStopServices
// stops them in reverse and reports handles still open.
void AppStartServices();
void AppStopServices();

// Reads the start-script path, makes the script's folder the current
// directory, creates the root event context with AppOnCreate as its create
// handler and waits until the event system has shut down. Returns the exit
// code of the run: 0, 2 after a script error or a start script that cannot be
// opened, n after sys.exit(n).
int AppMain();

// Receives a title and a device description from the graphics back end;
// nothing is done with them.
void AppReportText(const wchar* title, const wchar* text);
