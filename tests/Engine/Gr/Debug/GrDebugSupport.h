// Set-up of the debug-tool tests on the GL device (surfaceless EGL,
// llvmpipe): materials, debug modes and performance graphs installed, the
// device active, an orthographic projection over the frame's pixels, and
// helpers that read the frame back and look for colours in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Engine/Gr/Dx9/Dx9GlSupport.h"
#include "Engine/Gr/Dx9/Dx9PerfHud.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerfGraph.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgFmt.h"

class GrDebugGlFixture : public Dx9GlFixture {
protected:
    void StartDebug(u32 width, u32 height) {
        m_width = width;
        m_height = height;
        if (!StartGl(width, height))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        GrMaterialInstall();
        GrDebugInstall();
        GrDeviceSetActive(m_device);
        m_previous = GrTransformStacksSetActive(&m_stacks);
        Ortho();
        m_started = true;
    }
    void TearDown() override {
        if (m_started) {
            IGrSortGetPendingCount();  // lets go of the models of flushed draws
            GrMaterialOpsSet(nullptr);
            GrTransformStacksSetActive(m_previous);
        }
        Dx9GlFixture::TearDown();
    }
    void Ortho() {
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{0, 0, float(m_width), float(m_height)}, 1.0f);
    }
    std::vector<u32> Read() {
        EXPECT_TRUE(GrDeviceFlush(m_device));
        std::vector<u32> pixels(size_t(m_width) * m_height, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, m_width, m_height, pixels.data()));
        for (u32& p : pixels)
            p &= 0xFFFFFF;
        return pixels;
    }
    void Clear(u32 color = 0xFF000000, u32 flags = GR_CLEAR_COLOR | GR_CLEAR_DEPTH) {
        GrDeviceClear(m_device, flags, &color);
    }
    u32 At(const std::vector<u32>& p, i32 x, i32 y) const { return p[size_t(y) * m_width + size_t(x)]; }
    // Pixels of exactly this colour (RGB) in the half-open box.
    u32 Count(const std::vector<u32>& p, i32 x0, i32 y0, i32 x1, i32 y1, u32 rgb) const {
        u32 n = 0;
        for (i32 y = y0 < 0 ? 0 : y0; y < y1 && y < i32(m_height); ++y)
            for (i32 x = x0 < 0 ? 0 : x0; x < x1 && x < i32(m_width); ++x)
                n += At(p, x, y) == rgb;
        return n;
    }
    // Pixels that are not the background in the half-open box.
    u32 Ink(const std::vector<u32>& p, i32 x0, i32 y0, i32 x1, i32 y1, u32 background = 0) const {
        u32 n = 0;
        for (i32 y = y0 < 0 ? 0 : y0; y < y1 && y < i32(m_height); ++y)
            for (i32 x = x0 < 0 ? 0 : x0; x < x1 && x < i32(m_width); ++x)
                n += At(p, x, y) != background;
        return n;
    }
    // The largest value of one channel (shift 16 red, 8 green, 0 blue) in the box.
    u32 MaxChannel(const std::vector<u32>& p, i32 x0, i32 y0, i32 x1, i32 y1, u32 shift) const {
        u32 m = 0;
        for (i32 y = y0; y < y1; ++y)
            for (i32 x = x0; x < x1; ++x)
                m = std::max(m, (At(p, x, y) >> shift) & 0xFF);
        return m;
    }

    u32 m_width = 0, m_height = 0;
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    bool m_started = false;
};
