// The platform life cycle: the start of Core's process-wide services, the
// lazy start of the thread pools, the ordered shut-down of every Core
// service, and the quit event the main thread waits on.
//
// Start-up order (each an explicit call, once, before other threads exist):
//   ErrorStartup();   // error module and heap
//   PlatformInit();   // quit event, must-not-block marker
// The locks of the shut-down callback list, the thread layer and the lazy
// start need no call: they are ready before any code runs.
#pragma once

#include "Core/Basics/Types.h"

typedef void (*FPlatformShutdownCallback)();

// The services that start with the pools or stop in PlatformShutdown live in
// other modules; each installs its hook at its own start-up.
enum EPlatformHook : u32 {
    PLATFORM_HOOK_START_FILE_RETRY = 0,   // lazy start: start "FilePendingThread"
    PLATFORM_HOOK_SHUTDOWN_FILES,         // asynchronous files: wait for I/O, report open files
    PLATFORM_HOOK_SHUTDOWN_SOCKETS,
    PLATFORM_HOOK_STOP_FILE_RETRY,        // stop "FilePendingThread"
    PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP,
    PLATFORM_HOOK_SHUTDOWN_CHANGE_MONITOR,
    PLATFORM_HOOKS
};
void PlatformSetHook(u32 hook, FPlatformShutdownCallback function);
// The deadlock report the thread layer's watchdog calls, a hook beside the
// table above: ErrorReportDeadlockThreads until replaced; with null the
// watchdog ends the process through ErrorFatal instead.
typedef void (*FPlatformDeadlockReport)(u32 count, const u32* threadIds, const wchar* const* threadNames,
                                        int hungIndex);
void PlatformSetDeadlockReportHook(FPlatformDeadlockReport function);
FPlatformDeadlockReport PlatformGetDeadlockReportHook();

void PlatformInit();
// First use of the asynchronous services; any thread, any number of times.
void PlatformStartAsync();
// Stops the Core services in their fixed order; may run again.
void PlatformShutdown();
// Wakes one worker of the I/O pool, then waits for the quit event.
void PlatformWaitQuit();
void PlatformSignalQuit();
void PlatformAddShutdownCallback(FPlatformShutdownCallback callback);
// The module that holds Core (the program), captured by PlatformInit.
void* PlatformGetModuleHandle();

// True while the asynchronous services are started.
bool PlatformIsAsyncStarted();
