// The program's main routine and what the start-up shares with the bindings:
// the start-script path. (The rotating formatting buffers, StrFormatTemp,
// live beside the formatter in Core/Basics/StrFmt.h.)
#pragma once

#include "Core/Basics/Path.h"
#include "Core/Basics/Types.h"

// The start-script path as the command line gives it; empty without one.
// Written before the root event context exists, only read afterwards.
extern wchar g_scriptPath[PATH_MAX_CHARS];
// The command-line parser's own message when it refused the arguments for a
// reason other than a missing one ("Too many arguments: b.py"); empty
// otherwise. Shown when the appended script is then missing too.
constexpr u32 APP_COMMAND_LINE_ERROR_CHARS = 512;
extern wchar g_appCommandLineError[APP_COMMAND_LINE_ERROR_CHARS];

// Starts the engine services in their order (Core first); AppStopServices
// stops them in reverse and reports handles still open.
void AppStartServices();
void AppStopServices();

// Reads the start-script path, makes the script's folder the current
// directory, creates the root event context with AppOnCreate as its create
// handler and waits until the event system has shut down. Returns the exit
// code of the run (PyHost.h): 0, 2 after a script error, a start script that
// cannot be opened, a path that is not UTF-8, a folder that cannot be
// entered or an argument that starts with "-" and names no file (after the
// usage line), n after sys.exit(n), 128 + n after signal n.
int AppMain();

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool AppIsUtf8(const char* text, u64 bytes);
