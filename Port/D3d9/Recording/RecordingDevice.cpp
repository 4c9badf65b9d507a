// RecordingDevice and its object.
#include "Port/D3d9/Recording/RecordingDevice.h"

#include <atomic>

// Makes devices that record calls, and the adapter object that hands them out.
// RecordingCreateObject builds an object whose constructor copies the process-wide shader model
// into its caps; CreateDevice then checks the arguments, completes the parameters and passes a
// copy of those caps to RecordingDevice::Create. The model must therefore be set before the object
// is made, since later changes don't reach it.
D9Result RecordingDevice::Create(const D9PresentParams& params, u32 behaviorFlags, const D9Caps& caps,
                                 RecordingDevice** device) {
    auto* dev = new RecordingDevice(params, behaviorFlags, caps);
    dev->SetRecording(true);
    D9Result r = dev->InitDevice();
    if (r != D9_OK) {
        dev->Release();
        return r;
    }
    *device = dev;
    return D9_OK;
}

namespace {
std::atomic<u32> g_shaderModel{3};
}

// Anything but 2 is stored as 3, so 1 or 4 also selects shader model 3.
void RecordingSetShaderModel(u32 major) { g_shaderModel.store(major == 2 ? 2u : 3u); }
u32 RecordingGetShaderModel() { return g_shaderModel.load(); }

RecordingObject::RecordingObject() {
    const u32 major = g_shaderModel.load();
    m_caps.vertexShaderVersion = D9VsVersion(major, 0);
    m_caps.pixelShaderVersion = D9PsVersion(major, 0);
}

D9Result RecordingObject::CreateDevice(u32 adapter, u32 devType, void*, u32 behaviorFlags, D9PresentParams* params,
                                       ID9Device** device) {
    if (!device) return D9ERR_INVALIDCALL;
    *device = nullptr;
    if (adapter != 0 || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF) return D9ERR_INVALIDCALL;
    u32 vp = behaviorFlags & (D9CREATE_SOFTWARE_VERTEXPROCESSING | D9CREATE_HARDWARE_VERTEXPROCESSING |
                              D9CREATE_MIXED_VERTEXPROCESSING);
    // Exactly one of the three flags must be set: with two, vp holds both bits and equals none of
    // them.
    if (vp != D9CREATE_SOFTWARE_VERTEXPROCESSING && vp != D9CREATE_HARDWARE_VERTEXPROCESSING &&
        vp != D9CREATE_MIXED_VERTEXPROCESSING)
        return D9ERR_INVALIDCALL;
    D9Result r = CompleteParams(params, 640, 480);
    if (r != D9_OK) return r;
    // A copy, so the requested device type doesn't change the object's own caps.
    D9Caps caps = m_caps;
    caps.deviceType = devType;
    RecordingDevice* dev = nullptr;
    r = RecordingDevice::Create(*params, behaviorFlags, caps, &dev);
    if (r == D9_OK) *device = dev;
    return r;
}

ID9Object* RecordingCreateObject(u32 sdkVersion) {
    if (sdkVersion != D9_SDK_VERSION) return nullptr;
    return new RecordingObject();
}
