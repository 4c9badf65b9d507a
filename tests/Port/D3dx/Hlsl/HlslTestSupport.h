// Helpers of the shader compiler tests: MojoShader read-back and a GL device
// that draws a full-screen quad with compiled shaders.
#pragma once

#include <gtest/gtest.h>
#include <mojoshader.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3dx/FxParser.h"
#include "Port/D3dx/Hlsl/HlslCompile.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

struct HlslParsed {
    bool ok = false;
    std::string error;
    std::string glsl;
    std::vector<MOJOSHADER_symbol> symbols;  // names copied into names
    std::vector<std::string> names;
    int instructions = 0;
};

inline HlslParsed HlslTestParse(const std::vector<u32>& tokens) {
    HlslParsed r;
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse("glsl", "main", reinterpret_cast<const unsigned char*>(tokens.data()),
                         unsigned(tokens.size() * 4), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    if (!pd) return r;
    r.ok = pd->error_count == 0;
    if (!r.ok) r.error = pd->errors[0].error;
    if (pd->output) r.glsl.assign(pd->output, size_t(pd->output_len));
    r.instructions = pd->instruction_count;
    for (int i = 0; i < pd->symbol_count; ++i) {
        r.symbols.push_back(pd->symbols[i]);
        r.names.push_back(pd->symbols[i].name);
    }
    MOJOSHADER_freeParseData(pd);
    return r;
}

// A function of effect source compiled for a profile: the bytecode or the errors.
struct HlslCompiled {
    bool ok = false;
    std::vector<u32> code;
    std::string errors;
};
inline HlslCompiled HlslTestCompile(const std::string& src, const char* entry, const char* profile,
                                    const char* file = "test.fx") {
    HlslCompiled c;
    FxModule m;
    if (!FxParseText(file, src.data(), src.size(), &m, &c.errors)) return c;
    c.ok = HlslCompileFunction(m, entry, profile, nullptr, 0, &c.code, &c.errors);
    return c;
}

// A vertex shader for the quad of HlslGlFixture: position and TEXCOORD0 through.
inline const char kHlslQuadVs[] =
    "struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
    "VOut quad(float4 pos : POSITION, float2 uv : TEXCOORD0) { VOut o; o.pos = pos; o.uv = uv; return o; }\n";

struct HlslRgba {
    float v[4];
};

// The texel (x, y) of the tests' 4x4 texture, as 0xAARRGGBB.
inline u32 HlslTestTexel(u32 x, u32 y) { return 0xFF000000u | ((x * 60 + 20) << 16) | ((y * 60 + 30) << 8) | ((x + y) * 25); }
inline HlslRgba HlslTestRgba(u32 t) {
    return HlslRgba{{((t >> 16) & 0xFF) / 255.0f, ((t >> 8) & 0xFF) / 255.0f, (t & 0xFF) / 255.0f, (t >> 24) / 255.0f}};
}
// The 4x4 texture of distinct colours, bound to `sampler` with point sampling and clamping.
inline ID9Texture* HlslTestTexture(ID9Device* device, u32 sampler) {
    ID9Texture* tex = nullptr;
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    if (!tex) return nullptr;
    D9LockedRect lr;
    EXPECT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) reinterpret_cast<u32*>(static_cast<u8*>(lr.bits) + y * lr.pitch)[x] = HlslTestTexel(x, y);
    tex->UnlockRect(0);
    device->SetTexture(sampler, tex);
    for (u32 st : {D9SAMP_MINFILTER, D9SAMP_MAGFILTER}) device->SetSamplerState(sampler, st, D9TEXF_POINT);
    device->SetSamplerState(sampler, D9SAMP_MIPFILTER, D9TEXF_NONE);
    device->SetSamplerState(sampler, D9SAMP_ADDRESSU, D9TADDRESS_CLAMP);
    device->SetSamplerState(sampler, D9SAMP_ADDRESSV, D9TADDRESS_CLAMP);
    return tex;
}

// A GL device with a W x H back buffer; skipped without surfaceless EGL.
struct HlslGlFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    static constexpr u32 W = 16, H = 16;

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device))
            GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    void TearDown() override { GlTestReleaseDevice(object, device); }

    // Draws the quad: POSITION (x, y, 0.5, 1) over the target, TEXCOORD0 the
    // unit square with (0, 0) at the top left, or `uv` at every corner.
    // Returns the back buffer.
    std::vector<u32> DrawQuad(const std::vector<u32>& vs, const std::vector<u32>& ps, const float* uv = nullptr) {
        ID9VertexShader* v = nullptr;
        ID9PixelShader* p = nullptr;
        EXPECT_EQ(device->CreateVertexShader(vs.data(), &v), D9_OK);
        EXPECT_EQ(device->CreatePixelShader(ps.data(), &p), D9_OK);
        if (!v || !p) {
            if (v) v->Release();
            if (p) p->Release();
            return {};
        }
        device->SetVertexShader(v);
        device->SetPixelShader(p);
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
        DrawQuadGeometry(uv);
        std::vector<u32> px = GlTestReadBackBuffer(device);
        device->SetVertexShader(nullptr);
        device->SetPixelShader(nullptr);
        v->Release();
        p->Release();
        return px;
    }

    // The quad's vertices (declaration included) drawn with whatever is bound.
    void DrawQuadGeometry(const float* uv = nullptr) {
        const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0},
                                         {0, 16, D9DECLTYPE_FLOAT2, 0, D9DECLUSAGE_TEXCOORD, 0},
                                         D9DECL_END};
        ID9VertexDeclaration* decl = nullptr;
        EXPECT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
        device->SetVertexDeclaration(decl);
        struct V {
            float x, y, z, w, u, v;
        };
        V quad[4] = {{-1, 1, 0.5f, 1, 0, 0}, {1, 1, 0.5f, 1, 1, 0}, {-1, -1, 0.5f, 1, 0, 1}, {1, -1, 0.5f, 1, 1, 1}};
        if (uv)
            for (V& q : quad) q.u = uv[0], q.v = uv[1];
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
        device->SetVertexDeclaration(nullptr);
        decl->Release();
    }

    // Compares every pixel with expect(u, v) at its centre (D3D's centres:
    // the quad's corner texture coordinate falls on pixel 0's centre); channels within
    // tolerance/255 after saturation. expect returns false for "do not care".
    void ExpectPixels(const std::vector<u32>& px, const std::function<bool(float, float, HlslRgba*)>& expect,
                      const std::string& what, int tolerance = 2) {
        ASSERT_EQ(px.size(), size_t(W) * H) << what;
        int bad = 0;
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x) {
                HlslRgba e;
                if (!expect(float(x) / W, float(y) / H, &e)) continue;
                const u32 got = px[y * W + x];
                const int shifts[4] = {16, 8, 0, 24};  // r, g, b, a in 0xAARRGGBB
                for (int c = 0; c < 4; ++c) {
                    float f = e.v[c] < 0 ? 0 : e.v[c] > 1 ? 1 : e.v[c];
                    int want = int(std::lround(f * 255));
                    int have = int((got >> shifts[c]) & 0xFF);
                    if (std::abs(want - have) > tolerance && bad++ < 4)
                        ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " is " << have
                                      << ", the CPU gives " << want;
                }
            }
        EXPECT_EQ(bad, 0) << what;
    }
};
