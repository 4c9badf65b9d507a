// Graphics performance helpers: the frame counters with their one-second
// window, the task timeline, and the throttled warning log.
//
// Warnings that a frame loop would repeat every frame go through
// GrLogThrottled: the same text from the same source line is written at most
// once every GR_LOG_THROTTLE_MS milliseconds.
#pragma once

#include "Core/Basics/Error.h"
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

// ---------------------------------------------------------------------------
// Frame counters
//
// 32 cumulative counters (GR_COUNTER_*, GrDdi.h). Each frame end stores a
// snapshot; snapshots older than the newest one that is at least a second old
// are recycled, so every period is the difference of two snapshots. Used by
// the thread that drives the graphics engine only.
// ---------------------------------------------------------------------------

enum EGrPeriod : u32 {
    GR_PERIOD_AVG_FRAME   = 0,
    GR_PERIOD_IMMEDIATE   = 1,
    GR_PERIOD_LAST_FRAME  = 2,
    GR_PERIOD_LAST_SECOND = 3,
    GR_PERIOD_LIFETIME    = 4,
    GR_PERIODS            = 5,
};
constexpr u32 GR_PERF_WINDOW_MS = 1000;

constexpr u32 GR_PERF_COUNTERS = 32;  // GR_COUNTERS of the driver interface

// The live counters. Queueing adds to several of them for every submodel, so
// an addition is inline: one add to memory, no call and no guard of a
// function-local object.
extern u32 g_grPerfLive[GR_PERF_COUNTERS];

u32  GrPerfGetCounter(u32 counter, u32 period);
inline void GrPerfAddCounter(u32 counter, u32 amount) {
    ASSERTMSG(counter < GR_PERF_COUNTERS, "counter < GR_COUNTERS");
    g_grPerfLive[counter] += amount;
}
// The driver interface's form: only the counters a driver counts.
void DdiPerfAddCounter(u32 counter, u32 amount);
// End-of-frame pump: counts the frame, trims the throttled log, stores the
// snapshot.
void GrPerfFrameEnd();
// Number of snapshots in the window (tests).
u32  GrPerfGetFrameRecordCount();
// Back to the load-time state: zero counters, one snapshot taken now (tests).
void GrPerfReset();

// ---------------------------------------------------------------------------
// Task timeline
// ---------------------------------------------------------------------------

constexpr u32 MAX_TASKS_PER_FRAME = 64;

// What the timeline draws on (the 2D debug renderer implements it).
class IGrTaskCanvas {
public:
    virtual ~IGrTaskCanvas() = default;
    virtual u32  GetWidth() = 0;
    virtual u32  GetFontHeight() = 0;
    virtual void Begin() = 0;
    virtual void DrawRect(float x0, float y0, float x1, float y1, u32 color, bool filled) = 0;
    virtual void DrawText(float x, float y, const wchar* text, u32 color) = 0;
    virtual void End() = 0;
};

// Task marks are inert until the timeline has been drawn once.
bool GrPerfTaskBegin(const char* name, const u32* color);
void GrPerfTaskEnd(const char* name);
void GrPerfDrawTasks(IGrTaskCanvas* canvas);
u32  GrPerfGetTaskCount();
// Disables the timeline and drops its records (tests).
void GrPerfTasksReset();
