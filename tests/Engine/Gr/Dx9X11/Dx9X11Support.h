// The graphics core with the back end on the GL device, whose device
// windows are windows of the display's window layer, for the tests on the
// virtual display.
#pragma once

#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9Window/D3d9Window.h"
#include "Port/Window/Window.h"

// After the window layer has started: key tables, an empty input queue,
// fresh counters and the back end registered.
inline void Dx9X11Start() {
    InputKeyTablesInit();
    InputResetForTest();
    GrPerfReset();
    Dx9SetPlatform({GlCreateObject, PortD3d9GlDeviceWindow});
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
}

// After the devices are closed: the back end unregistered, and the quit the
// last device window posted and the input it left dropped, so that the next
// test starts without them.
inline void Dx9X11Stop() {
    GrDdiUnregisterAll();
    PortMsg msg = {};
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    InputResetForTest();
}
