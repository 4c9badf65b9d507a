// Start-up shared by the event tests: the platform, property sets, the clock
// slot and the event slot, once per process.
#pragma once

#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Engine/Event/Event.h"
#include "Services/TimeEvent/TimeEvent.h"

inline void EventTestStartup() {
    static bool s_done = false;
    if (s_done)
        return;
    s_done = true;
    PlatformInit();
    PropStartup();
    TimeEventRegisterPropSlot();
    EventStartup();
}
