// The panel message pump and panel timers.
#include "Tools/Services/Panel/PnPump.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Collections/Array.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;

int PanelPumpMessages(int block) {
    // The panels' windows went with a lost display: none is open any more,
    // and a loop over the pump ends so that the program can shut down.
    if (!PanelAnyWindowOpen() || PortWindowDisplayLost())
        return 0;
    PortMsg msg;
    if (!PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE) && (!block || !PanelMessageCanArrive()))
        return 1;
    if (PortWindowGet(&msg, nullptr, 0, 0) < 0)
        return PanelAnyWindowOpen();
    PortWindowTranslate(&msg);
    if (!msg.window && msg.message == WM_NULL) {
        // Notifications of roots without a window.
        PnWindowlessFlushAll();
    } else {
        PortWindowDispatch(&msg);
    }
    return PanelAnyWindowOpen();
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

namespace {

struct STimer {
    u32 id;
    FPnTimerCallback callback;
    void* user;
};

TArray<STimer>& Timers() {
    static TArray<STimer>* s_timers = new TArray<STimer>;
    return *s_timers;
}

STimer* FindTimer(u32 id) {
    TArray<STimer>& t = Timers();
    for (u32 i = 0; i < t.Count(); ++i)
        if (t[i].id == id)
            return &t[i];
    return nullptr;
}

void PnTimerProc(PortWnd, u32, u64 id, u32) {
    // A tick already queued when its timer was stopped finds no record: it
    // is dropped.
    STimer* ptr = FindTimer(u32(id));
    if (!ptr)
        return;
    STimer copy = *ptr;
    copy.callback(copy.user, copy.id);
}

}  // namespace

u32 PnTimerCreate(FPnTimerCallback callback, void* user, u32 milliseconds) {
    u64 id = PortWindowSetTimer(nullptr, 0, milliseconds, &PnTimerProc);
    if (!id)
        return 0;
    TArray<STimer>& t = Timers();
    t.SetCount(t.Count() + 1);
    t.Top() = {u32(id), callback, user};
    return u32(id);
}

void PnTimerDestroy(u32 id) {
    STimer* ptr = FindTimer(id);
    ASSERTMSG(ptr, "ptr");
    PortWindowKillTimer(nullptr, id);
    TArray<STimer>& t = Timers();
    u32 index = u32(ptr - t.Ptr());
    for (u32 i = index + 1; i < t.Count(); ++i)
        t[i - 1] = t[i];
    t.Truncate(t.Count() - 1);
}

bool PnTimerExists(u32 id) { return FindTimer(id) != nullptr; }

bool PanelMessageCanArrive() {
    const char* backend = PortWindowBackendName();
    if (backend[0] && std::strcmp(backend, "headless") != 0 && !PortWindowDisplayLost())
        return true;
    return Timers().Count() != 0;
}
