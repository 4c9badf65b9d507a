// The diagnostic log: a severity, a formatted message, the debugger output
// (the standard error stream here) and up to four callbacks.
#pragma once

#include <cstdarg>
#include "Core/Basics/Types.h"

enum ELogType {
    LOG_DEBUG = 0,
    LOG_PERF  = 1,
    LOG_ERROR = 2,
    LOG_FATAL = 3,
    LOG_NUM_LOGTYPES
};

typedef void (*FLogCallback)(int severity, const wchar* text);

void LogPrintf(int severity, const char format[], ...);
void LogPrintf(int severity, const wchar format[], ...);
void LogPrintfV(int severity, const char format[], va_list* argListPtr);
void LogPrintfV(int severity, const wchar format[], va_list* argListPtr);
void LogPrintfThrottled(int severity, const char file[], int line, const char format[], ...);
void LogPrintfThrottled(int severity, const char file[], int line, const wchar format[], ...);
// Messages are cut at 1,023 characters. The throttled forms drop a message
// when the same text came from the same file (compared as a pointer) and line
// less than 10,000 ms before, on the replaceable millisecond clock (TimeGetMs).

// At most four callbacks; a fifth is silently not registered, and the same
// callback may take several slots. A callback may be called from several
// threads at once.
void LogAddCallback(FLogCallback callback);
// Clears the first slot holding the callback (others are ignored) and waits
// until no other thread is still inside it: once this returns the callback is
// never called again, so its owner may go away. A callback may remove itself;
// do not remove one while holding a lock that the callback takes.
void LogRemoveCallback(FLogCallback callback);
const char* LogGetSeverityName(int severity);
// The debugger output (the standard error stream) on or off; the callbacks
// still see every message. On by default; fuzz targets turn it off, where
// each rejected input would write a line.
void LogSetDebugOutput(bool on);
// Whether a listener is attached to the debugger output: then every message
// reaches it, otherwise only Error and Fatal ones (and PlatformDebugPrintf
// writes nothing). Attached at start when the environment variable
// ZX_DEBUG_OUTPUT is set to anything but "" or "0".
void LogSetDebugListener(bool attached);
bool LogGetDebugListener();
void PlatformDebugPrintf(const char format[], ...);

#define LOG_THROTTLED(severity, ...) LogPrintfThrottled((severity), __FILE__, __LINE__, __VA_ARGS__)
