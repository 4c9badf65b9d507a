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
void LogAddCallback(FLogCallback callback);
void LogRemoveCallback(FLogCallback callback);
const char* LogGetSeverityName(int severity);
void PlatformDebugPrintf(const char format[], ...);

#define LOG_THROTTLED(severity, ...) LogPrintfThrottled((severity), __FILE__, __LINE__, __VA_ARGS__)
