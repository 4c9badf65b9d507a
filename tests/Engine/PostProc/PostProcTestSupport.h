// Post-processing on the GL device (surfaceless EGL, llvmpipe) through the
// graphics core and the back end: images of the tests and their CPU twins,
// surfaces filled from them and read back.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Engine/Gr/Dx9/Dx9GlSupport.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Zmat/ZmatPostProc.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcManager.h"
#include "Engine/PostProc/PostProcPasses.h"

struct Rgba {
    float v[4];
};

inline float PostLum(const Rgba& c) { return 0.2125f * c.v[0] + 0.7154f * c.v[1] + 0.0721f * c.v[2]; }

inline u32 PostPack(const Rgba& c) {
    u32 o = 0;
    const int shifts[4] = {16, 8, 0, 24};
    for (int k = 0; k < 4; ++k)
        o |= u32(std::lround(std::min(1.0f, std::max(0.0f, c.v[k])) * 255)) << shifts[k];
    return o;
}

inline Rgba PostUnpack(u32 t) {
    return {{((t >> 16) & 0xFF) / 255.0f, ((t >> 8) & 0xFF) / 255.0f, (t & 0xFF) / 255.0f, (t >> 24) / 255.0f}};
}

// An image of 0xAARRGGBB texels, addressed with clamping like the passes'.
struct PostImage {
    u32 w = 0, h = 0;
    std::vector<u32> texels;
    Rgba At(int x, int y) const {
        x = std::min(int(w) - 1, std::max(0, x));
        y = std::min(int(h) - 1, std::max(0, y));
        return PostUnpack(texels[size_t(y) * w + size_t(x)]);
    }
    Rgba Linear(float u, float v) const {
        const float x = u * float(w) - 0.5f, y = v * float(h) - 0.5f;
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const float fx = x - float(x0), fy = y - float(y0);
        Rgba r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = (At(x0, y0).v[k] * (1 - fx) + At(x0 + 1, y0).v[k] * fx) * (1 - fy) +
                     (At(x0, y0 + 1).v[k] * (1 - fx) + At(x0 + 1, y0 + 1).v[k] * fx) * fy;
        return r;
    }
    static PostImage Make(u32 w, u32 h, const std::function<Rgba(u32, u32)>& f) {
        PostImage im;
        im.w = w, im.h = h;
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x)
                im.texels.push_back(PostPack(f(x, y)));
        return im;
    }
};

// Hard edges everywhere: every texel differs from its neighbours.
inline PostImage PostPattern(u32 w, u32 h, u32 variant) {
    return PostImage::Make(w, h, [&](u32 x, u32 y) {
        return PostUnpack(0xFF000000u | (((x * 37 + y * 11 + variant * 50) % 256) << 16) |
                          (((y * 29 + x * 5 + variant * 90) % 256) << 8) | ((x * y * 7 + variant * 30) % 256));
    });
}

// Slow waves: neighbours differ by a few steps, so filtered taps stay close
// to the exact weights.
inline PostImage PostSmooth(u32 w, u32 h, float phase) {
    return PostImage::Make(w, h, [&](u32 x, u32 y) {
        const float u = float(x) / float(w), v = float(y) / float(h);
        return Rgba{{0.5f + 0.4f * std::sin(6.2831853f * u + phase), 0.5f + 0.4f * std::cos(6.2831853f * v + phase),
                     0.5f + 0.3f * std::sin(6.2831853f * (u + v) + phase), 1}};
    });
}

// A bright blob with a black border: what a filter spreads stays inside.
inline PostImage PostBlob(u32 w, u32 h) {
    return PostImage::Make(w, h, [&](u32 x, u32 y) {
        const float dx = (float(x) + 0.5f - float(w) / 2) / (float(w) / 6),
                    dy = (float(y) + 0.5f - float(h) / 2) / (float(h) / 6);
        const float g = std::exp(-(dx * dx + dy * dy));
        return Rgba{{0.9f * g, 0.6f * g, 0.3f * g, 1}};
    });
}

class PostProcGl : public Dx9GlFixture {
protected:
    bool Open(u32 width, u32 height) {
        if (!StartGl(width, height))
            return false;
        ImgBltRegisterBlitters();
        GrMaterialInstall();
        m_previous = GrTransformStacksSetActive(&m_stacks);
        for (u32 t : {GR_TRANSFORM_PROJECTION, GR_TRANSFORM_VIEW, GR_TRANSFORM_WORLD})
            GrTransformIdentity(t);
        m_started = true;
        return true;
    }
    void TearDown() override {
        if (m_started) {
            PostProcManagerShutdown();
            PostProcSetRenderScale(1, 0);
            PostProcSetShadowDims(1024);
            for (HHandle h : m_handles)
                HandleClose(h);
            m_handles.clear();
            GrDeviceFlush(nullptr);
            GrMaterialOpsSet(nullptr);
            GrTransformStacksSetActive(m_previous);
        }
        Dx9GlFixture::TearDown();
    }

    HGrTexture Upload(const PostImage& im) {
        byte* levels[1] = {reinterpret_cast<byte*>(const_cast<u32*>(im.texels.data()))};
        const HGrTexture t = GrTextureCreate(levels, GR_FORMAT_ARGB_8888, Coord2u{im.w, im.h}, 1, 0);
        if (t)
            m_handles.push_back(t);
        return t;
    }
    // The image drawn into the surface through the point-sampled copy (on a
    // slot no pass uses); the image has the surface's size.
    void Fill(u32 surface, const PostImage& im) {
        const float texel[4] = {1.0f / float(im.w), 1.0f / float(im.h), 0, 0};
        GrDeviceSetMaterialConstant(nullptr, POST_KEY_TEXEL, texel);
        PostProcDrawPass1(PostProcGetSurface(surface), ZmatPostProcFind("copy, point sampled"), 13, Upload(im));
    }
    std::vector<u32> Read(u32 surface) {
        const PostProcDims d = PostProcGetDims(surface);
        std::vector<u32> px(size_t(d.width) * d.height, 0);
        PostProcSetRenderTarget(surface, surface == POST_SURFACE_BACK_BUFFER);
        EXPECT_TRUE(GrDeviceReadColorBuffer(nullptr, GR_FORMAT_ARGB_8888, d.width, d.height, px.data()));
        PostProcEnd();
        return px;
    }
    // Every pixel's colour channels against cpu(column, row), within
    // tolerance steps of 1/255; returns the number of pixels off.
    int Expect(const std::vector<u32>& px, u32 w, u32 h, const std::function<Rgba(u32, u32)>& cpu,
               const std::string& what, int tolerance) {
        EXPECT_EQ(px.size(), size_t(w) * h) << what;
        if (px.size() != size_t(w) * h)
            return -1;
        int bad = 0;
        const int shifts[3] = {16, 8, 0};
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x) {
                const Rgba exact = cpu(x, y);
                const u32 want = PostPack(exact), have = px[size_t(y) * w + x];
                for (int c = 0; c < 3; ++c) {
                    const int a = int((want >> shifts[c]) & 0xFF), b = int((have >> shifts[c]) & 0xFF);
                    // A value within a twentieth of a step of a rounding tie
                    // may round either way (the GPU orders its float
                    // operations its own way).
                    const float steps = std::min(1.0f, std::max(0.0f, exact.v[c])) * 255;
                    const bool tie = std::fabs(steps - std::floor(steps) - 0.5f) < 0.05f;
                    if (std::abs(a - b) > tolerance + (tie ? 1 : 0) && bad++ < 4)
                        ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " is " << b
                                      << ", the CPU gives " << a;
                }
            }
        EXPECT_EQ(bad, 0) << what;
        return bad;
    }
    // Mean of each colour channel, in steps of 1/255.
    static std::vector<double> Mean(const std::vector<u32>& px) {
        std::vector<double> m(3, 0);
        for (u32 t : px)
            for (int c = 0; c < 3; ++c)
                m[c] += double((t >> (16 - 8 * c)) & 0xFF);
        for (double& v : m)
            v /= double(px.size());
        return m;
    }

    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    bool m_started = false;
    std::vector<HHandle> m_handles;
};
