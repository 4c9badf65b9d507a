// Shared set-up of the back-end tests: the window layer (in memory), the
// graphics core with the back end registered on a chosen stand-in, and the
// device handles a test made.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Recording/MemDevice.h"
#include "Port/Window/Messages.h"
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
        // The last device window going posted the quit: the next test starts without it.
        PortMsg msg = {};
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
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
    // The Direct3D device of the first context that has one (device ids are
    // reused in any order across tests).
    static MemDevice* D3d() {
        for (u32 i = 1; i < IDxDeviceGetContextTableSize(); ++i)
            if (DxDeviceContext* c = IDxDeviceGetContext(i); c && c->device)
                return static_cast<MemDevice*>(c->device);
        return nullptr;
    }
    static DxDeviceContext* Context() {
        for (u32 i = 1; i < IDxDeviceGetContextTableSize(); ++i)
            if (DxDeviceContext* c = IDxDeviceGetContext(i))
                return c;
        return nullptr;
    }
    static u32 ContextId() {
        for (u32 i = 1; i < IDxDeviceGetContextTableSize(); ++i)
            if (IDxDeviceGetContext(i))
                return i;
        return 0;
    }

    std::vector<HGrDevice> m_devices;
};
