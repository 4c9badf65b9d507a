// Frame counters with their one-second window, and the task timeline.
//
// Both belong to the thread that drives the graphics engine; nothing here is
// locked. Snapshots are fixed-size nodes recycled through a second list, so
// the steady state allocates nothing.
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"

// The public header sizes its inline array without the driver interface, so the two constants are
// declared apart. PushFrame copies GR_COUNTERS values out of g_grPerfLive and would read past its
// end if they differed.
static_assert(GR_PERF_COUNTERS == GR_COUNTERS, "the inline counter array covers every counter");

// These totals only grow until GrPerfReset clears them. A period is an unsigned difference between
// totals, so it stays right even when a counter has wrapped past 32 bits in between.
u32 g_grPerfLive[GR_PERF_COUNTERS] = {};

namespace {

// Holds the totals as they stood at one frame end, not the amount of that frame. The one link
// member means a record can sit in either the window list or the recycled list, but not in both.
struct GrPerfFrameRecord {
    TLink<GrPerfFrameRecord> m_link;
    u32 counter[GR_COUNTERS];
    u32 time;
};

// Additions go straight to g_grPerfLive and do not touch this class; PushFrame copies the totals
// into a record at each frame end, and Get answers from the records plus the live array. The
// window is never empty after construction, and Get and PushFrame rely on that when they use the
// tail unchecked.
class CGrPerfCounters {
public:
    CGrPerfCounters()
        : m_frames(LIST_LINK_OFFSET(GrPerfFrameRecord, m_link)),
          m_recycled(LIST_LINK_OFFSET(GrPerfFrameRecord, m_link)) {
        // The live counters start at zero with the program and may already
        // have counted when the window is first used: they are kept.
        StartWindow();
    }
    ~CGrPerfCounters() { FreeAll(); }

    // The live totals must be cleared along with the records: the fresh record counts zero frames,
    // and PushFrame checks that the live frame total is exactly one ahead of the tail.
    void Reset() {
        FreeAll();
        for (u32& value : g_grPerfLive)
            value = 0;
        StartWindow();
    }

    // The zeroed record serves as the baseline for the first frames, so whatever was counted
    // before it was made still shows up in the first differences.
    void StartWindow() {
        GrPerfFrameRecord* first = TakeNode();
        for (u32& value : first->counter)
            value = 0;
        first->time = TimeGetMs();
        m_frames.LinkTail(first);
    }

    // The tail is the last finished frame and the head the start of the window. With a single
    // record there is no previous one, so the tail stands in for it and the last frame reads as 0.
    u32 Get(u32 c, u32 period) const {
        const GrPerfFrameRecord* tail = m_frames.Tail();
        const GrPerfFrameRecord* head = m_frames.Head();
        const GrPerfFrameRecord* prev = m_frames.Prev(tail);
        if (!prev)
            prev = tail;
        switch (period) {
            case GR_PERIOD_AVG_FRAME: {
                // No frame in the window yet (before the first frame end):
                // nothing to average, and no division by a zero frame count.
                const u32 frames = tail->counter[GR_COUNTER_FRAMES] - head->counter[GR_COUNTER_FRAMES];
                if (!frames)
                    return 0;
                // Adding half the divisor rounds to the nearest whole number: 275 draw calls over
                // 60 frames give (275 + 30) / 60 = 5, where plain division would give 4.
                return (tail->counter[c] - head->counter[c] + frames / 2) / frames;
            }
            // What has been counted since the last frame end, that is, the running part of the
            // current frame.
            case GR_PERIOD_IMMEDIATE:   return g_grPerfLive[c] - tail->counter[c];
            case GR_PERIOD_LAST_FRAME:  return tail->counter[c] - prev->counter[c];
            case GR_PERIOD_LAST_SECOND: return tail->counter[c] - head->counter[c];
            case GR_PERIOD_LIFETIME:    return tail->counter[c];
            NO_DEFAULT_CASE(period);
        }
        return 0;
    }

    void PushFrame() {
        ASSERTMSG(g_grPerfLive[GR_COUNTER_FRAMES] == m_frames.Tail()->counter[GR_COUNTER_FRAMES] + 1,
                  "counter[GR_COUNTER_FRAMES] == m_frameList.Tail()->counter[GR_COUNTER_FRAMES] + 1");
        GrPerfFrameRecord* node = TakeNode();
        m_frames.LinkTail(node);
        for (u32 i = 0; i < GR_COUNTERS; ++i)
            node->counter[i] = g_grPerfLive[i];
        const u32 now = TimeGetMs();
        node->time = now;
        // Drops the head while its successor is itself at least a second old, so the head ends up
        // as the newest record of that age. With records at 0, 400, 900 and 1500 ms and now at
        // 1500, record 0 goes because 400 is 1100 ms old, and 400 stays because 900 is only 600 ms
        // old.
        for (;;) {
            GrPerfFrameRecord* head = m_frames.Head();
            GrPerfFrameRecord* next = m_frames.Next(head);
            ASSERTMSG(next || head == node, "next");
            if (!next || TimeMsDiff(now, next->time) < i32(GR_PERF_WINDOW_MS))
                break;
            // The loop ends only because linking into the recycled list takes the record out of
            // the window, both lists using the same link member.
            m_recycled.LinkTail(head);
        }
    }

    u32 Count() const {
        u32 count = 0;
        for (const GrPerfFrameRecord* node = m_frames.Head(); node; node = m_frames.Next(node))
            ++count;
        return count;
    }

private:
    // A recycled record still holds its old counters and time, and a new one is uninitialised, so
    // the caller has to write every field.
    GrPerfFrameRecord* TakeNode() {
        GrPerfFrameRecord* node = m_recycled.Head();
        if (node) {
            m_recycled.Unlink(node);
            return node;
        }
        return new (MEMALLOC(sizeof(GrPerfFrameRecord))) GrPerfFrameRecord;
    }

    // Records are built by placement new in MEMALLOC memory, so they are torn down in two steps,
    // destructor and then MemFree; a plain delete would not match.
    static void FreeList(TList<GrPerfFrameRecord>* list) {
        while (GrPerfFrameRecord* node = list->Head()) {
            list->Unlink(node);
            node->~GrPerfFrameRecord();
            MemFree(node);
        }
    }

    void FreeAll() {
        FreeList(&m_frames);
        FreeList(&m_recycled);
    }

    TList<GrPerfFrameRecord> m_frames;
    TList<GrPerfFrameRecord> m_recycled;
};

// Built on first use, which also takes the first record and its time stamp.
CGrPerfCounters& Counters() {
    static CGrPerfCounters s_counters;
    return s_counters;
}

// Task timeline.
struct GrPerfTask {
    // Nesting level at the time the task began; it insets the bar and indents the label.
    u32         depth;
    // The caller's pointer is kept, not a copy: the text must live until the timeline is drawn.
    const char* name;
    u32         color;
    u64         begin;
    u64         end;
};

GrPerfTask s_tasks[MAX_TASKS_PER_FRAME];
u32  s_taskCount = 0;
u32  s_taskDepth = 0;
bool s_tasksEnabled = false;
u64  s_windowStart = 0;

}  // namespace

u32 GrPerfGetCounter(u32 counter, u32 period) {
    ASSERTMSG(counter < GR_COUNTERS, "counter < GR_COUNTERS");
    ASSERTMSG(period < GR_PERIODS, "period < GR_PERIODS");
    return Counters().Get(counter, period);
}

// Engine-side counters such as the frame total are left out of the list, so a driver cannot
// disturb the frame count that PushFrame checks.
void DdiPerfAddCounter(u32 counter, u32 amount) {
    switch (counter) {
        case GR_COUNTER_DRAW_CALLS:
        case GR_COUNTER_MATERIALS:
        case GR_COUNTER_MATERIAL_PASSES:
        case GR_COUNTER_OCCLUSION_QUERIES:
        case GR_COUNTER_VERTICES_HARDWARE_TRANSFORM:
        case GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM:
        case GR_COUNTER_VIDMEM_RESOURCES:
        case GR_COUNTER_VIDMEM_TOTAL:
            g_grPerfLive[counter] += amount;
            break;
        NO_DEFAULT_CASE(counter);
    }
}

void GrPerfFrameEnd() {
    // Must come before PushFrame, which expects the live frame total to be one ahead of the newest
    // record.
    g_grPerfLive[GR_COUNTER_FRAMES] += 1;
    GrLogThrottledTrim();
    Counters().PushFrame();
}

u32 GrPerfGetFrameRecordCount() { return Counters().Count(); }
void GrPerfReset() { Counters().Reset(); }

// ---------------------------------------------------------------------------
// Task timeline
//
// Time stamps come from the monotonic nanosecond counter, which is the same
// on every processor, so the process is not pinned to one processor.
// ---------------------------------------------------------------------------

bool GrPerfTaskBegin(const char* name, const u32* color) {
    if (!s_tasksEnabled)
        return true;
    ASSERTMSG(s_taskCount + 1 < MAX_TASKS_PER_FRAME, "m_taskCount < MAX_TASKS_PER_FRAME");
    GrPerfTask& task = s_tasks[s_taskCount++];
    task.depth = s_taskDepth++;
    task.name = name;
    task.color = *color;
    task.begin = TimeGetPerfCounter();
    // A task that is never ended keeps a length of zero instead of a stale end from an earlier
    // frame.
    task.end = task.begin;
    return true;
}

void GrPerfTaskEnd(const char* name) {
    if (!s_tasksEnabled)
        return;
    if (IGrDeviceGetActive())
        GrDeviceFlush(nullptr);  // the work queued inside the task reaches the driver first
    // Read after the flush, so the time spent handing over the queued work counts towards this
    // task.
    const u64 now = TimeGetPerfCounter();
    for (u32 i = s_taskCount; i-- > 0;) {
        // Compares pointers, not text, so begin and end must be given the same string object. The
        // search runs from the newest record back; without a match neither the records nor the
        // depth change.
        if (s_tasks[i].name == name) {
            if (s_taskDepth)
                --s_taskDepth;
            s_tasks[i].end = now;
            return;
        }
    }
}

void GrPerfDrawTasks(IGrTaskCanvas* canvas) {
    // The first call only switches recording on and opens the window, so it draws the background
    // bar without tasks.
    if (!s_tasksEnabled) {
        s_tasksEnabled = true;
        s_windowStart = TimeGetPerfCounter();
    }
    const u64 end = TimeGetPerfCounter();
    const u64 start = s_windowStart;
    // A window of no measurable length draws as one tick long.
    const u64 span = end > start ? end - start : 1;
    const float width = float(canvas->GetWidth()) - 16.0f;
    canvas->Begin();
    canvas->DrawRect(8, 8, width + 8, 40, 0xff808080u, true);
    const float fontHeight = float(canvas->GetFontHeight());
    float lineY = 40 + fontHeight;
    for (u32 i = 0; i < s_taskCount; ++i) {
        const GrPerfTask& task = s_tasks[i];
        // A time before the window start is clamped to it, since the unsigned subtraction would
        // otherwise wrap to a huge value.
        const u64 b = task.begin > start ? task.begin - start : 0;
        const u64 e = task.end > start ? task.end - start : 0;
        // Maps window time onto the bar between its 8 pixel margins: on a canvas 800 wide, width
        // is 784, and a task starting a quarter into the window begins at x = 8 + 196 = 204.
        const float x0 = 8 + float(double(b) * width / double(span));
        const float x1 = 8 + float(double(e) * width / double(span));
        canvas->DrawRect(x0, 8 + 2.0f * task.depth, x1, 40 - 2.0f * task.depth, task.color, true);
        // Whole percent of the window, cut and not rounded: 2 ms of a 16 ms window show as 12.
        const u64 share = (task.end > task.begin ? task.end - task.begin : 0) * 100 / span;
        wchar text[128];
        StrPrintf(text, 128, u"%S (%02d)", task.name, int(share));
        canvas->DrawText(8 + 4.0f * task.depth, lineY, text, task.color);
        lineY += fontHeight;
    }
    canvas->End();
    // Every draw starts an empty record set, so a task still open at this point loses its record
    // and its later end call finds nothing to close.
    s_taskCount = 0;
    s_taskDepth = 0;
    // Stamped after the drawing, so the cost of the timeline itself falls into neither window.
    s_windowStart = TimeGetPerfCounter();
}

u32 GrPerfGetTaskCount() { return s_taskCount; }

// The window start may stay stale, because the next draw finds the timeline disabled and stamps it
// anew.
void GrPerfTasksReset() {
    s_tasksEnabled = false;
    s_taskCount = 0;
    s_taskDepth = 0;
}
