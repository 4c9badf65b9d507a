// RecordingDevice: a CPU device that records every call with its arguments,
// keeps D3D9's default states and answers every Get from them, holds resources
// in memory (locks work) and draws nothing. The material compiler's hidden
// device and the exact-state tests of the back end use it.
#pragma once

#include "Port/D3d9/Mem/D9Adapter.h"
#include "Port/D3d9/Mem/MemDevice.h"

class RecordingDevice final : public MemDevice {
public:
    // Records from the start; SetRecording(false) stops it.
    static D9Result Create(const D9PresentParams& params, u32 behaviorFlags, const D9Caps& caps,
                           RecordingDevice** device);

private:
    using MemDevice::MemDevice;
};

class RecordingObject final : public D9AdapterObject {
public:
    RecordingObject();
    D9Result CreateDevice(u32 adapter, u32 devType, void* focusWindow, u32 behaviorFlags, D9PresentParams* params,
                          ID9Device** device) override;
};

// The shader model the objects made from now on report: 3 (vertex and pixel
// shader 3.0, as the GL device) unless a test chooses 2.
void RecordingSetShaderModel(u32 major);
u32 RecordingGetShaderModel();

// The object of the recording implementation, or null for another SDK version.
ID9Object* RecordingCreateObject(u32 sdkVersion);
