// Helpers of the GL device tests: bytecode assembled by MojoShader, read-back.
#pragma once

#include <gtest/gtest.h>
#include <mojoshader.h>

#include <cstring>
#include <vector>

#include "Port/D3d9/D3d9.h"

// Shader assembly text to bytecode; empty (with a test failure) on an error.
inline std::vector<u32> GlTestAssemble(const char* source) {
    const MOJOSHADER_parseData* pd = MOJOSHADER_assemble("test", source, unsigned(std::strlen(source)), nullptr, 0,
                                                         nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr);
    std::vector<u32> tokens;
    EXPECT_EQ(pd->error_count, 0) << (pd->error_count ? pd->errors[0].error : "");
    if (pd->error_count == 0) {
        tokens.resize(pd->output_len / 4);
        std::memcpy(tokens.data(), pd->output, tokens.size() * 4);
    }
    MOJOSHADER_freeParseData(pd);
    return tokens;
}

// The pixels of a render target through GetRenderTargetData, top row first,
// each as the (up to) 32-bit word of its format.
inline std::vector<u32> GlTestRead(ID9Device* device, ID9Surface* rt) {
    D9SurfaceDesc d;
    rt->GetDesc(&d);
    ID9Surface* sys = nullptr;
    EXPECT_EQ(device->CreateOffscreenPlainSurface(d.width, d.height, d.format, D9POOL_SYSTEMMEM, &sys, nullptr), D9_OK);
    EXPECT_EQ(device->GetRenderTargetData(rt, sys), D9_OK);
    D9LockedRect lr;
    EXPECT_EQ(sys->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
    u32 bpp = D9GetFormatInfo(d.format).bitsPerPixel / 8;
    std::vector<u32> px(size_t(d.width) * d.height);
    for (u32 y = 0; y < d.height; ++y)
        for (u32 x = 0; x < d.width; ++x) {
            u32 v = 0;
            std::memcpy(&v, static_cast<u8*>(lr.bits) + y * lr.pitch + x * bpp, bpp > 4 ? 4 : bpp);
            px[y * d.width + x] = v;
        }
    sys->UnlockRect();
    sys->Release();
    return px;
}

inline std::vector<u32> GlTestReadBackBuffer(ID9Device* device) {
    ID9Surface* bb = nullptr;
    EXPECT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    std::vector<u32> px = GlTestRead(device, bb);
    bb->Release();
    return px;
}
