#include "Core/Common/Platform.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"

namespace {

constexpr u32 TLS_UNALLOCATED = 0xffffffffu;

CCritSect s_shutdownCallbackLock;
CCritSect s_lazyStartLock;
std::atomic<u32> s_asyncStarted{0};
std::atomic<u32> s_exitRegistration{1};
std::atomic<u32> s_tlsFailWaitCall{TLS_UNALLOCATED};  // allocated once the marker may be used
std::atomic<void*> s_moduleHandle{nullptr};
std::atomic<FPlatformShutdownCallback> s_hooks[PLATFORM_HOOKS];
std::atomic<FPlatformDeadlockReport> s_deadlockReport{ErrorReportDeadlockThreads};

// The quit event lives in static storage: closing it forgets the pointer, and
// a thread still holding the pointer finds a closed event, never freed memory.
alignas(CSyncEvent) unsigned char s_quitEventStorage[sizeof(CSyncEvent)];
std::atomic<CSyncEvent*> s_quitEvent{nullptr};

TArray<FPlatformShutdownCallback>*& ShutdownCallbacks() {
    static TArray<FPlatformShutdownCallback>* s_callbacks;
    return s_callbacks;
}

void RunHook(u32 hook) {
    if (FPlatformShutdownCallback function = s_hooks[hook].load())
        function();
}

void ExitShutdown() {
    // exit() called on a pool worker (a script ending the program from its
    // event context): the workers cannot be stopped from one of them, and the
    // process ends anyway.
    if (!ThreadIsPoolWorker())
        PlatformShutdown();
    s_tlsFailWaitCall.store(TLS_UNALLOCATED);
}

}  // namespace

void PlatformSetHook(u32 hook, FPlatformShutdownCallback function) {
    ASSERT(hook < PLATFORM_HOOKS);
    s_hooks[hook].store(function);
}

void PlatformSetDeadlockReportHook(FPlatformDeadlockReport function) { s_deadlockReport.store(function); }

FPlatformDeadlockReport PlatformGetDeadlockReportHook() { return s_deadlockReport.load(); }

void PlatformInit() {
    ASSERTMSG(s_tlsFailWaitCall.load() == TLS_UNALLOCATED, "s_tlsFailWaitCall == (DWORD) -1");
    static bool s_quitEventBuilt = false;
    if (s_quitEventBuilt)
        reinterpret_cast<CSyncEvent*>(s_quitEventStorage)->~CSyncEvent();
    s_quitEvent.store(new (s_quitEventStorage) CSyncEvent(false, false));
    s_quitEventBuilt = true;
    // The must-not-block marker is a thread-local value of the thread layer.
    s_tlsFailWaitCall.store(0);
    ASSERTMSG(s_tlsFailWaitCall.load() != TLS_UNALLOCATED, "s_tlsFailWaitCall != (DWORD) -1");
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&PlatformInit), &info) && info.dli_fbase)
        s_moduleHandle.store(info.dli_fbase);
    // The socket library needs no start on this system.
}

void PlatformStartAsync() {
    if (s_exitRegistration.load() && s_exitRegistration.exchange(0) == 1)
        std::atexit(ExitShutdown);
    if (s_asyncStarted.load(std::memory_order_acquire))
        return;
    CCritSectLock lock(s_lazyStartLock);
    if (s_asyncStarted.load())
        return;
    ThreadPoolsCreate();
    RunHook(PLATFORM_HOOK_START_FILE_RETRY);
    s_asyncStarted.store(1, std::memory_order_release);
}

bool PlatformIsAsyncStarted() { return s_asyncStarted.load() != 0; }

void PlatformShutdown() {
    // First the shut-down callbacks, taken out under the lock and run without it:
    // a callback registered by a callback runs at the next shut-down.
    TArray<FPlatformShutdownCallback>* callbacks;
    {
        CCritSectLock lock(s_shutdownCallbackLock);
        callbacks = ShutdownCallbacks();
        ShutdownCallbacks() = nullptr;
    }
    if (callbacks) {
        for (u32 i = 0; i < callbacks->Count(); ++i)
            (*callbacks)[i]();
        callbacks->~TArray();
        MemFree(callbacks);
    }
    // Then the services of the other modules, in their fixed order.
    RunHook(PLATFORM_HOOK_SHUTDOWN_FILES);
    RunHook(PLATFORM_HOOK_SHUTDOWN_SOCKETS);
    RunHook(PLATFORM_HOOK_STOP_FILE_RETRY);
    RunHook(PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP);
    RunHook(PLATFORM_HOOK_SHUTDOWN_CHANGE_MONITOR);
    // Then the pools, the watchdog and the remaining threads.
    ThreadShutdown();
    // Last, the asynchronous services count as stopped and the quit event closes.
    {
        CCritSectLock lock(s_lazyStartLock);
        s_asyncStarted.store(0);
    }
    if (CSyncEvent* quit = s_quitEvent.exchange(nullptr))
        quit->Close();
}

void PlatformWaitQuit() {
    ThreadPoolWake();
    ASSERT_CAN_WAIT();
    if (CSyncEvent* quit = s_quitEvent.load())
        quit->Wait();
}

void PlatformSignalQuit() {
    if (CSyncEvent* quit = s_quitEvent.load())
        quit->Set();
}

void PlatformAddShutdownCallback(FPlatformShutdownCallback callback) {
    CCritSectLock lock(s_shutdownCallbackLock);
    TArray<FPlatformShutdownCallback>*& callbacks = ShutdownCallbacks();
    if (!callbacks) {
        void* block = MEMALLOC(sizeof(TArray<FPlatformShutdownCallback>));
        callbacks = new (block) TArray<FPlatformShutdownCallback>();
    }
    callbacks->Add(callback);
}

void* PlatformGetModuleHandle() { return s_moduleHandle.load(); }

