// The file change monitor: watches one directory and tells registered
// handlers when a file in it has been rewritten and is complete, that is its
// last-write time moved past the one last reported and no writer holds it
// any more (a read lease tells; where the kernel grants none, the
// directory's notifications: a file modified and not yet closed after
// writing is still held). Changes settle for 5 seconds before a pass looks at them; files
// that cannot be opened yet are tried again every 30 seconds.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/Thread.h"

// The caller's object behind a monitor. Both calls come on the monitor
// thread, without the module lock.
class IChangeHandler {
public:
    // The file changed; `time` is its last-write time (100 ns units since
    // 1601), or 1 on a recheck of a file that cannot be opened. The file is
    // held open for reading while this runs.
    virtual void OnChange(const wchar* path, u64 time) = 0;
    // The monitor has left the service; called once.
    virtual void OnUnregistered() = 0;

protected:
    ~IChangeHandler() = default;
};

class IChangeMonitor : public IRefCount {
public:
    // Looks at the file in the next pass whatever its time; with wait
    // nonzero returns after that pass. Not from a handler.
    virtual u32 Recheck(int wait) = 0;
    // Leaves the service; returns once the handler has heard OnUnregistered.
    // Not from a handler.
    virtual void Unregister() = 0;
};

void ChangeMonitorStart(const wchar* directory);
// A monitor of `name` inside the watched directory, with one reference for
// the caller; the next pass examines it.
void ChangeMonitorCreate(const wchar* name, IChangeHandler* handler, IChangeMonitor** out);
// Part of the platform's shut-down; every monitor must have been
// unregistered or released by then. Runs again without effect.
void ChangeMonitorShutdown();

// Test hook: the settle time and the retry time in milliseconds (5,000 and
// 30,000 by default; 0 restores them).
void ChangeMonitorSetTimesForTest(u32 settleMs, u32 retryMs);
// Test hook: the probe behaves as where the kernel grants no read lease.
void ChangeMonitorRefuseLeasesForTest(bool refuse);
