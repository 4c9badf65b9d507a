// The Direct3D binding: one Direct3D object per process, made on first need
// from the platform the program registered and counted by the device contexts.
#include <cstdio>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

Dx9Platform s_platform;
ID9Object* s_d3d = nullptr;
u32 s_refCount = 0;

}  // namespace

void IDxBindSetPlatform(const Dx9Platform& platform) {
    ASSERTMSG(!s_refCount, "!m_refCount");
    // An object can exist while the count is zero, because IDxBindGetD3d makes one without
    // counting. It must go here, or the new platform's createObject would not be used.
    if (s_d3d) {
        s_d3d->Release();
        s_d3d = nullptr;
    }
    IDxEnumForget();
    s_platform = platform;
}

void IDxCheckResult(D9Result result, const char* file, int line) {
    if (D9Failed(result)) {
        char text[64];
        std::snprintf(text, sizeof text, "!FAILED(result), result = 0x%x", u32(result));
        ErrorAssertFailed(text, file, line);
    }
}

// Makes the object on the first call and returns the same one afterwards. A failed creation leaves
// s_d3d null, so the next call tries again.
ID9Object* IDxBindGetD3d() {
    if (!s_d3d) {
        if (!s_platform.createObject)
            return nullptr;
        s_d3d = s_platform.createObject(D9_SDK_VERSION);
        if (!s_d3d)
            return nullptr;
        IDxEnumBuild(s_d3d);
    }
    return s_d3d;
}

bool IDxBindAddRef() {
    // The count rises even when false is returned, and stays raised until IDxBindRelease.
    ++s_refCount;
    return IDxBindGetD3d() != nullptr;
}

void IDxBindRelease() {
    ASSERTMSG(s_refCount, "m_refCount");
    // s_platform outlives the object, so a later IDxBindGetD3d can make a new one.
    if (--s_refCount == 0 && s_d3d) {
        IDxEnumClear();
        s_d3d->Release();
        s_d3d = nullptr;
    }
}

void* IDxBindDeviceWindow(PortWnd window) {
    return s_platform.deviceWindow && window ? s_platform.deviceWindow(window) : nullptr;
}

