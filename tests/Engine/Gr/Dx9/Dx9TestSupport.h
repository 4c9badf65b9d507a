// Shared set-up of the back-end tests: the window layer (in memory), the
// graphics core with the back end registered on a chosen stand-in, and the
// device handles a test made.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Recording/MemDevice.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"

class Dx9Fixture : public ::testing::Test {
protected:
    void Start(ID9Object* (*create)(u32), void* (*deviceWindow)(PortWnd) = nullptr, u32 windowMode = PORT_WINDOW_HEADLESS) {
        PortWindowStartup(windowMode);
        InputKeyTablesInit();
        GrPerfReset();
        Dx9Register({create, deviceWindow});
    }
    void TearDown() override {
        for (HGrDevice device : m_devices)
            HandleClose(device);
        m_devices.clear();
        GrDdiUnregisterAll();
        PortWindowShutdown();
    }
    HGrDevice Create(u32 mode, u32 width = 64, u32 height = 48) {
        HGrDevice device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
        if (!device)
            return nullptr;
        m_devices.push_back(device);
        GrDeviceSetMode(device, mode);
        GrDeviceSetMetric(device, mode, GR_METRIC_SIZE_X, width);
        GrDeviceSetMetric(device, mode, GR_METRIC_SIZE_Y, height);
        return device;
    }
    void Close(HGrDevice device) {
        HandleClose(device);
        std::erase(m_devices, device);
    }
    static MemDevice* D3d() { return static_cast<MemDevice*>(IDxDeviceGetD3dDevice()); }

    std::vector<HGrDevice> m_devices;
};
