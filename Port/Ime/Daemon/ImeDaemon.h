// The input-method daemons as text services: IBus and Fcitx 5 over D-Bus
// (GDBus). The choice is made once, at start: IBus when its bus answers,
// else Fcitx 5 when it owns its name on the session bus, else none (the
// classic mode then serves, through XIM where the display has it).
#pragma once

#include "Port/Ime/TextServices.h"

// The daemon that answers, started (null: none). Its name ("ibus",
// "fcitx5") goes to name. ZX_IME=ibus, fcitx5 or none limits the choice.
IPortTextServices* PortImeDaemonStart(const char** name);
void PortImeDaemonFree(IPortTextServices* daemon);

// One daemon by name (for tests): null when it does not answer.
IPortTextServices* PortImeIbusStart();
IPortTextServices* PortImeFcitx5Start();

// The key symbol (X keysym) of a key on the US layout (its scan code and
// the virtual key of its message), with the shift, Caps Lock and Num Lock
// state; 0: none the daemons know.
u32 PortImeKeysym(u32 scan, bool extended, u32 vk, bool shift, bool capsLock, bool numLock);
