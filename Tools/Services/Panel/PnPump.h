// The message pump of the panel windows, and panel timers: thread timers
// whose callbacks run inside the pump.
#pragma once

#include "Core/Basics/Types.h"

// Takes one message of the calling thread and dispatches it; block waits for
// one while one can still come (PanelMessageCanArrive), else it takes only
// what is queued, as without block. 0 when no panel window is open or the
// display they were on is lost (then the queue is left alone), else 1 while a
// panel window still exists after the message.
int PanelPumpMessages(int block);

// True when a message for the panels can still reach an empty queue of the
// calling thread: a display delivers input to their windows, or a panel
// timer runs. Without a display and without timers, panels live only in
// memory and nothing could ever end a wait for their next message.
bool PanelMessageCanArrive();

// Timer callback: (user, timer id).
typedef void (*FPnTimerCallback)(void* user, u32 id);

// Starts a repeating timer; its id, or 0 when none was started.
u32 PnTimerCreate(FPnTimerCallback callback, void* user, u32 milliseconds);
// Stops a timer (asserts "ptr" for an id that is not running).
void PnTimerDestroy(u32 id);
// True while the timer runs.
bool PnTimerExists(u32 id);
