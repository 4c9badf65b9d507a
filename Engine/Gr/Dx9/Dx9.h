// The built-in Direct3D 9 back end: the driver interface that turns the
// graphics core's command buffers into calls on a Direct3D-9-shaped device.
//
// The back end never chooses its Direct3D implementation itself, and it does
// not register itself: the program's start-up (or a test) gives it the object
// factory to use and the mapping from device windows to what that
// implementation presents into, and registers its entry with the graphics
// core's driver registry, which then finds it as GR_DDI_BUILTIN:
//
//   Dx9SetPlatform({GlCreateObject, PortD3d9GlDeviceWindow});  // GL, on screen when X11 runs
//   GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
//   HGrDevice dev = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
//   GrDeviceSetMode(dev, GR_MODE_HIDDEN);    // headless: no visible window, off-screen device
//   GrDeviceSetMode(dev, GR_MODE_WINDOWED);  // a device window on the window layer
//   GrDeviceValidate(dev);                   // creates the Direct3D device
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrDdi.h"
#include "Port/D3d9/D3d9.h"
#include "Port/Window/Window.h"

struct Dx9Platform {
    // Makes the Direct3D object (the stand-in of "Direct3DCreate9"); null when
    // Direct3D is not available.
    ID9Object* (*createObject)(u32 sdkVersion) = nullptr;
    // What the implementation presents into for a device window, or null for
    // an off-screen device. May itself be null (always off-screen).
    void* (*deviceWindow)(PortWnd window) = nullptr;
};

// The Direct3D implementation the back end drives. Call again to change it;
// only while no device context exists.
void Dx9SetPlatform(const Dx9Platform& platform);

// The driver-interface entry (same form as the core's FGrDdiEntry).
u32 IDxDdiExecute(u32 contextId, u32 bytes, const void* buffer);
// The entry, in the form the driver registry's create step takes (the probe
// is the standard one, command 30 through the entry).
FGrDdiEntry Dx9GetEntry();

// The Direct3D device of a context (the core's device id; 1 by default), or
// null.
ID9Device* IDxDeviceGetD3dDevice(u32 contextId = 1);

// Release and restore callbacks for code that keeps its own Direct3D objects
// across device resets; both run on the render thread.
void IDxDeviceRegisterCallbacks(void (*release)(), void (*restore)());

// Private messages the back end posts into the device window's input queue.
constexpr u32 DX_MSG_RESET_NOTICE = 0x8000;  // a driver error asked for resources to be sent again
constexpr u32 DX_MSG_DEVICE_RESET = 0x8001;  // the device was reset
