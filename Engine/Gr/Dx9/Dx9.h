// The built-in Direct3D 9 back end: the driver interface that turns the
// graphics core's command buffers into calls on a Direct3D-9-shaped device.
//
// The back end never chooses its Direct3D implementation itself: the program
// (or a test) registers it with the object factory to use and the mapping from
// device windows to what that implementation presents into. After
// Dx9Register the graphics core finds it as GR_DDI_BUILTIN:
//
//   Dx9Register({GlCreateObject, PortD3d9GlDeviceWindow});   // GL, on screen when X11 runs
//   HGrDevice dev = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
//   GrDeviceSetMode(dev, GR_MODE_HIDDEN);    // headless: no visible window, off-screen device
//   GrDeviceSetMode(dev, GR_MODE_WINDOWED);  // a device window on the window layer
//   GrDeviceValidate(dev);                   // creates the Direct3D device
#pragma once

#include "Core/Basics/Types.h"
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

// Registers the back end with the graphics core's driver registry under
// GR_DDI_BUILTIN (probe through command 30). Call again to change platform;
// only while no device context exists.
void Dx9Register(const Dx9Platform& platform);

// The driver-interface entry (same form as the core's FGrDdiEntry).
u32 IDxDdiExecute(u32 contextId, u32 bytes, const void* buffer);

// The Direct3D device of context 1, or null.
ID9Device* IDxDeviceGetD3dDevice();

// Release and restore callbacks for code that keeps its own Direct3D objects
// across device resets; both run on the render thread.
void IDxDeviceRegisterCallbacks(void (*release)(), void (*restore)());

// The script-error report's device step: flushes the active graphics device
// and minimises its window (install with ScriptErrorSetDeviceStep).
void Dx9ScriptErrorDeviceStep();

// Private messages the back end posts into the device window's input queue.
constexpr u32 DX_MSG_RESET_NOTICE = 0x8000;  // a driver error asked for resources to be sent again
constexpr u32 DX_MSG_DEVICE_RESET = 0x8001;  // the device was reset
