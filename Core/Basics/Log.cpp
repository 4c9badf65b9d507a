// Provisional log: narrow messages to the standard error stream.
#include "Core/Basics/Log.h"

#include <cstdio>

void LogPrintfV(int severity, const char format[], va_list* argListPtr) {
    (void)severity;
    vfprintf(stderr, format, *argListPtr);
    fputc('\n', stderr);
}
void LogPrintfV(int, const wchar[], va_list*) {}
void LogPrintf(int severity, const char format[], ...) {
    va_list args; va_start(args, format); LogPrintfV(severity, format, &args); va_end(args);
}
void LogPrintf(int, const wchar[], ...) {}
void LogPrintfThrottled(int severity, const char[], int, const char format[], ...) {
    va_list args; va_start(args, format); LogPrintfV(severity, format, &args); va_end(args);
}
void LogPrintfThrottled(int, const char[], int, const wchar[], ...) {}
void LogAddCallback(FLogCallback) {}
void LogRemoveCallback(FLogCallback) {}
const char* LogGetSeverityName(int) { return ""; }
void PlatformDebugPrintf(const char format[], ...) {
    va_list args; va_start(args, format); vfprintf(stderr, format, args); va_end(args);
}
