// Shared set-up of the back-end tests: the window layer (in memory), the
// graphics core with the back end registered on a chosen stand-in, and the
// device handles a test made.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Mem/MemDevice.h"
#include "Port/Window/Messages.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"

class Dx9Fixture : public ::testing::Test {
protected:
    void Start(ID9Object* (*create)(u32), void* (*deviceWindow)(PortWnd) = nullptr, u32 windowMode = PORT_WINDOW_HEADLESS) {
        PortWindowStartup(windowMode);
        InputKeyTablesInit();
        GrPerfReset();
        Dx9SetPlatform({create, deviceWindow});
        GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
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

// Level 0 of a cursor texture through the texture up-call: alpha 127 in
// column 0, 128 in column 1, 0 below row 16 elsewhere and 255 above; colour
// 0x1234 in RGB 565, 0xff123456 in ARGB 8888.
inline void Dx9CursorTextureBlt(u32, void* bits, u32 format, u32 pitch, u32) {
    for (u32 y = 0; y < 32; ++y) {
        u8* row = static_cast<u8*>(bits) + y * pitch;
        for (u32 x = 0; x < 32; ++x) {
            if (format == 15)
                row[x] = x == 0 ? 127 : x == 1 ? 128 : y >= 16 ? 0 : 255;
            else if (format == 7)
                reinterpret_cast<u16*>(row)[x] = 0x1234;
            else
                reinterpret_cast<u32*>(row)[x] = 0xff123456;
        }
    }
}

// The calls of the default device state after creation and every reset:
// every managed render state, the sampler states of samplers 0-7, the stage
// states of stages 0-7 at their defaults, the two fixed samplers, the cached
// constants, and the two default shaders when they are made (firstShader =
// the serial of the pixel shader, 0 when they exist already).
inline std::string Dx9DefaultStateCalls(int firstShader) {
    std::string text;
    char line[96];
    const u32 rs[][2] = {{8, 3}, {15, 0}, {19, 2}, {20, 1}, {22, 3}, {24, 0}, {25, 8}, {27, 0}, {34, 0}, {55, 1}, {56, 8}};
    for (const auto& r : rs) {
        std::snprintf(line, sizeof line, "SetRenderState(%u, 0x%X)\n", r[0], r[1]);
        text += line;
    }
    const u32 samp[][2] = {{1, 1}, {2, 1}, {5, 1}, {6, 1}, {7, 0}, {8, 0}, {10, 1}};
    for (u32 s = 0; s < 8; ++s)
        for (const auto& r : samp) {
            std::snprintf(line, sizeof line, "SetSamplerState(%u, %u, 0x%X)\n", s, r[0], r[1]);
            text += line;
        }
    for (u32 stage = 0; stage < 8; ++stage) {
        const u32 tss[][2] = {{1, stage ? 1u : 4u}, {2, 2}, {3, 1}, {4, stage ? 1u : 2u}, {5, 2}, {6, 1},
                              {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {24, 0}};
        for (const auto& r : tss) {
            if (r[0] == 11 && stage)
                continue;
            std::snprintf(line, sizeof line, "SetTextureStageState(%u, %u, 0x%X)\n", stage, r[0], r[1]);
            text += line;
        }
    }
    text +=
        "SetSamplerState(15, 1, 0x3)\nSetSamplerState(15, 2, 0x3)\nSetSamplerState(15, 5, 0x2)\n"
        "SetSamplerState(15, 6, 0x2)\nSetSamplerState(15, 7, 0x1)\n"
        "SetSamplerState(13, 1, 0x3)\nSetSamplerState(13, 2, 0x3)\nSetSamplerState(13, 5, 0x2)\n"
        "SetSamplerState(13, 6, 0x2)\nSetSamplerState(13, 7, 0x2)\n"
        "SetPixelShaderConstantF(0, 32) +512 bytes\nSetVertexShaderConstantF(0, 64) +1024 bytes\n";
    if (firstShader) {
        std::snprintf(line, sizeof line, "CreatePixelShader(11, #%d) +44 bytes\nCreateVertexShader(21, #%d) +84 bytes\n",
                      firstShader, firstShader + 1);
        text += line;
    }
    return text;
}
