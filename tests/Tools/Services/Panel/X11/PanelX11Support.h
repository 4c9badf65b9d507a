// What the panel tests on a virtual display share: pumping the panels until
// something shows, or for a while.
#pragma once

#include <functional>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnPump.h"

// Pumps the panels until the condition holds (at most ms).
inline bool PumpUntil(const std::function<bool()>& done, u32 ms = 5000) {
    u32 start = TimeGetSystemMs();
    while (!done()) {
        if (TimeMsDiff(TimeGetSystemMs(), start) > i32(ms))
            return false;
        PortMsg msg;
        if (PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE))
            PanelPumpMessages(0);
        else
            ThreadSleep(5);
    }
    return true;
}

// Pumps for a while whatever happens (input still on its way).
inline void PumpSettle(u32 ms = 150) {
    PumpUntil([] { return false; }, ms);
}
