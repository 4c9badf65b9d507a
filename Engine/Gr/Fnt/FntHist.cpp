// Coverage histograms.
#include "Engine/Gr/Fnt/FntHist.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Fnt/FntRle.h"

// Counts how many pixels of a run of coded glyphs have each coverage value, and reads the most
// frequent value or a percentile from those counts. The glyphs must lie back to back, as each
// reader's end position is where the next begins; counts gathered before a corrupt record stay in
// the histogram.
void FntHistBuild(FntHist* hist, const byte* first, const byte* end) {
    MemZero(hist->count, sizeof(hist->count));
    const byte* p = first;
    while (p && p < end) {
        CFontRleReader reader;
        if (!reader.Init(p, end))
            return;
        u8 value;
        u32 count;
        while (reader.ReadSpan(&value, &count))
            hist->count[value] += count;
        if (reader.Corrupt())
            return;
        p = reader.EndPosition();
    }
    ASSERTMSG(!p || p <= end, "compressed <= compressedTerm");
}

u32 FntHistMode(const FntHist* hist, u32 first, u32 last) {
    ASSERTMSG(first <= last, "first <= last");
    ASSERT(last < 256);
    u32 best = first;
    for (u32 v = first + 1; v <= last; ++v)
        if (hist->count[v] > hist->count[best])
            best = v;
    return best;
}

u32 FntHistPercentile(const FntHist* hist, u32 first, u32 last, u32 percent) {
    if (last < first) {
        ASSERTMSG(first <= last, "first <= last");
        return first;
    }
    ASSERT(last < 256);
    u32 sum = 0;
    for (u32 v = first; v <= last; ++v)
        sum += hist->count[v];
    if (!sum)
        return first;
    // Below 42949672 the product with a percentage up to 100 fits in 32 bits; larger sums are
    // divided first, at a small loss of precision.
    u32 target = sum < 42949672u ? sum * percent / 100 : (sum / 100) * percent;
    for (u32 v = first; v <= last; ++v) {
        // The target shrinks by each count passed: counts 10, 30, 60 at 50 percent go 50, 40, 10,
        // and the third value is returned since 60 > 10.
        if (hist->count[v] > target)
            return v;
        target -= hist->count[v];
    }
    return last;
}
