// Helpers shared by the graphics-core tests: a settable millisecond clock and
// a capture of the lines the log writes at severity Perf.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Engine/Gr/GrPerf.h"

namespace GrTest {

inline u32& FakeNow() {
    static u32 s_now = 0;
    return s_now;
}
inline u32 FakeMs() { return FakeNow(); }
inline u64 FakeFileTime() { return 0; }

inline std::vector<std::u16string>& Captured() {
    static std::vector<std::u16string> s_lines;
    return s_lines;
}
inline std::mutex& CaptureLock() {
    static std::mutex s_lock;
    return s_lock;
}
inline void Capture(int severity, const wchar* text) {
    if (severity != LOG_PERF)
        return;
    std::lock_guard<std::mutex> guard(CaptureLock());
    Captured().push_back(text);
}

// Installs the fake clock (starting near the tick wrap, so that wrap-safe
// comparisons are exercised) and the log capture; empties the throttled log.
class CLogClockScope {
public:
    explicit CLogClockScope(u32 start = 0xffffff00u) {
        FakeNow() = start;
        TimeSetCallbacks(FakeMs, FakeFileTime);
        Captured().clear();
        LogAddCallback(Capture);
        GrLogThrottledReset();
    }
    ~CLogClockScope() {
        GrLogThrottledReset();
        LogRemoveCallback(Capture);
        TimeClearCallbacks(FakeMs, FakeFileTime);
    }
    void Advance(u32 ms) { FakeNow() += ms; }
    const std::vector<std::u16string>& Lines() const { return Captured(); }
};

}  // namespace GrTest
