// Helpers of the GL device tests: bytecode assembled by MojoShader, read-back.
#pragma once

#include <gtest/gtest.h>
#include <mojoshader.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/D3d9.h"
#include "Port/D3d9/Gl/GlDevice.h"

// A windowless GL device with a w x h A8R8G8B8 back buffer and its object;
// false (nothing held) where surfaceless EGL gives no device.
inline bool GlTestCreateDevice(u32 w, u32 h, ID9Object** object, ID9Device** device) {
    *object = GlCreateObject(D9_SDK_VERSION);
    *device = nullptr;
    D9PresentParams pp;
    pp.backBufferWidth = w;
    pp.backBufferHeight = h;
    pp.backBufferFormat = D9FMT_A8R8G8B8;
    if ((*object)->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, device) == D9_OK)
        return true;
    (*object)->Release();
    *object = nullptr;
    return false;
}

// Releases a test device (which must then be gone) and its object.
inline void GlTestReleaseDevice(ID9Object*& object, ID9Device*& device) {
    if (device) {
        EXPECT_EQ(device->Release(), 0u);
    }
    if (object) object->Release();
    device = nullptr;
    object = nullptr;
}

// MojoShader's assembler writes usage 0 into the dcl of every ps_3_0 input
// register; real compilers write the semantic. This sets the usage tokens of
// the input declarations, in order, from the source's "dcl_<usage><index> v<n>"
// lines.
inline void GlTestFixPs3Inputs(const char* source, std::vector<u32>* code) {
    static const char* const names[] = {"position", "blendweight", "blendindices", "normal", "psize", "texcoord",
                                        "tangent", "binormal", "tessfactor", "positiont", "color", "fog", "depth",
                                        "sample"};
    std::vector<std::pair<u32, u32>> usages;  // usage, index of each input declaration in order
    for (const char* line = source; line && *line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        if (std::strncmp(line, "dcl_", 4) != 0) continue;
        for (u32 u = 0; u < 14; ++u) {
            size_t n = std::strlen(names[u]);
            if (std::strncmp(line + 4, names[u], n) != 0) continue;
            const char* p = line + 4 + n;
            unsigned index = 0;
            if (*p >= '0' && *p <= '9') index = unsigned(std::strtoul(p, const_cast<char**>(&p), 10));
            const char* space = std::strchr(p, ' ');
            if (space && space[1] == 'v') usages.push_back({u, index});
            break;
        }
    }
    size_t next = 0;
    for (size_t i = 1; i + 2 < code->size();) {
        u32 tok = (*code)[i];
        if ((tok & 0xFFFF) == 0xFFFF) break;
        size_t len = (tok & 0xFFFF) == 0xFFFE ? (tok >> 16) & 0x7FFF : (tok >> 24) & 0xF;
        u32 dest = (*code)[i + 2];
        if ((tok & 0xFFFF) == 31 && ((dest >> 28) & 7) == 1 && ((dest >> 11) & 3) == 0 && next < usages.size()) {
            (*code)[i + 1] = 0x80000000u | usages[next].first | (usages[next].second << 16);
            ++next;
        }
        i += 1 + len;
    }
}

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
        if (!tokens.empty() && tokens[0] == 0xFFFF0300u) GlTestFixPs3Inputs(source, &tokens);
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
