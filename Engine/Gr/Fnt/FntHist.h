// Coverage histograms over coded glyphs, from which a font derives its
// coverage thresholds.
#pragma once

#include "Core/Basics/Types.h"

struct FntHist {
    u32 count[256];
};

// Zeroes the counters and adds, for every span of every glyph between first
// and end, its pixel count to the counter of its value. Stops at the first
// corrupt record (loaded ranges were checked when they were read).
void FntHistBuild(FntHist* hist, const byte* first, const byte* end);
// The value in first..last with the largest count (the lowest wins ties).
u32 FntHistMode(const FntHist* hist, u32 first, u32 last);
// The value at which the running count from first passes the percentage of
// the total of first..last; first when that total is 0, last when the walk
// passes last.
u32 FntHistPercentile(const FntHist* hist, u32 first, u32 last, u32 percent);
