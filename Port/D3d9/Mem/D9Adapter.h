// The object's side shared by both implementations: one adapter, its identity,
// display modes, and the formats and sample counts it accepts.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Port/D3d9/D3d9.h"

// The identity the stand-in reports. The back end keys compatibility tables on
// vendor and device; NVIDIA's vendor id with a device id no table lists keeps it
// on the default path, and enables alpha to coverage through the magic states.
constexpr u32 D9_VENDOR_ID = 0x10DE;
constexpr u32 D9_DEVICE_ID = 0x5A58;
constexpr u64 D9_DRIVER_VERSION = (u64(6) << 48) | (u64(14) << 32) | (u64(10) << 16) | 9999;

// Capabilities of a device that translates shader model 2 and draws through
// the fixed-function stages (the recording device's); the GL device raises the
// shader models to 3.0 and narrows the sizes to its driver's.
D9Caps D9StandardCaps();

class D9AdapterObject : public ID9Object {
public:
    u32 AddRef() override { return ++m_refs; }
    u32 Release() override;

    u32 GetAdapterCount() override { return 1; }
    D9Result GetAdapterIdentifier(u32 adapter, u32 flags, D9AdapterIdentifier* id) override;
    u32 GetAdapterModeCount(u32 adapter, u32 format) override;
    D9Result EnumAdapterModes(u32 adapter, u32 format, u32 mode, D9DisplayMode* out) override;
    D9Result GetAdapterDisplayMode(u32 adapter, D9DisplayMode* mode) override;
    D9Result CheckDeviceFormat(u32 adapter, u32 devType, u32 adapterFormat, u32 usage, u32 rtype,
                               u32 checkFormat) override;
    D9Result CheckDeviceMultiSampleType(u32 adapter, u32 devType, u32 surfaceFormat, bool windowed, u32 multiSample,
                                        u32* qualityLevels) override;
    D9Result CheckDepthStencilMatch(u32 adapter, u32 devType, u32 adapterFormat, u32 renderTargetFormat,
                                    u32 depthStencilFormat) override;
    D9Result GetDeviceCaps(u32 adapter, u32 devType, D9Caps* caps) override;

    // Fills the defaults of a present-parameter block the way CreateDevice and
    // Reset read it (zero sizes from the window or the desktop, UNKNOWN format
    // from the desktop); INVALIDCALL when it asks for something impossible.
    D9Result CompleteParams(D9PresentParams* params, u32 defaultWidth, u32 defaultHeight);

protected:
    D9AdapterObject();  // the fixed mode list
    virtual ~D9AdapterObject() = default;

    std::string m_description = "Zentorix Direct3D 9 stand-in";
    std::string m_driver = "zentorix";
    D9Caps m_caps = D9StandardCaps();
    D9DisplayMode m_desktop = {1920, 1080, 60, D9FMT_X8R8G8B8};
    std::vector<D9DisplayMode> m_modes;  // the display's (the GL object's, from XRandR) or a fixed list
    std::atomic<u32> m_refs{1};
};
