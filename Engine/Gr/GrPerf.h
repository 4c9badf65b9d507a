// Graphics performance helpers: the throttled warning log.
//
// Warnings that a frame loop would repeat every frame go through
// GrLogThrottled: the same text from the same source line is written at most
// once every GR_LOG_THROTTLE_MS milliseconds.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 GR_LOG_THROTTLE_MS   = 10000;
constexpr u32 GR_LOG_THROTTLE_CHARS = 256;  // text units kept, terminator included

// Formats the message (cut at 255 units) and writes it at severity LOG_PERF
// unless the same message from the same file pointer and line was written
// within the last GR_LOG_THROTTLE_MS. A suppressed repeat does not renew the
// entry. Safe to call from any thread.
void GrLogThrottled(const char* file, int line, const wchar* format, ...);

// Whether an entry for (file, line, text) younger than GR_LOG_THROTTLE_MS
// exists. Meeting an expired entry trims the log.
bool GrLogThrottledFind(const char* file, int line, const wchar* text);

// Retires every entry, oldest first, until one is younger than
// GR_LOG_THROTTLE_MS. The end-of-frame pump calls it once per frame.
void GrLogThrottledTrim();

// Number of live (not yet retired) entries.
u32 GrLogThrottledGetCount();

// Retires every entry at once and frees the recycled ones.
void GrLogThrottledReset();

#define GR_LOG_THROTTLED(...) GrLogThrottled(__FILE__, __LINE__, __VA_ARGS__)
