// An effect with asm shaders drawn on the GL device (llvmpipe through
// surfaceless EGL): a full-screen quad whose pixels are the texture times the
// tint that the pass annotation binds, with the pass's colour-write mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3dx/FxEffect.h"

namespace {

// Gives a test a 16x8 device, lets it compile an effect from source text and draw with it, then
// checks pixels copied back to system memory. The path runs from parameters set on the effect,
// through Begin and BeginPass, which put the pass's states, shaders and constants on the device,
// to a draw call made between BeginScene and EndScene. Device and object are created before the
// test body and released after it, so a test releases just what it creates itself. Where no device
// can be made the test is skipped and does not fail.
struct FxGlFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    static constexpr u32 W = 16, H = 8;

    // GTEST_SKIP here keeps the test body from running, but googletest still calls TearDown, which
    // is why both pointers start as null.
    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device))
            GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    void TearDown() override { GlTestReleaseDevice(object, device); }

    // Returns W * H packed 0xAARRGGBB values, with pixel (x, y) at index y * W + x. The back
    // buffer is first copied into a system-memory surface of the same size and format, because
    // that one can be locked for reading.
    std::vector<u32> ReadBackBuffer() {
        ID9Surface* bb = nullptr;
        EXPECT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
        ID9Surface* sys = nullptr;
        EXPECT_EQ(device->CreateOffscreenPlainSurface(W, H, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr), D9_OK);
        EXPECT_EQ(device->GetRenderTargetData(bb, sys), D9_OK);
        D9LockedRect lr;
        EXPECT_EQ(sys->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
        std::vector<u32> px(W * H);
        // Rows are copied one by one since the surface's pitch may be larger than the 64 bytes (16
        // pixels of 4 bytes) that a packed row takes.
        for (u32 y = 0; y < H; ++y) std::memcpy(&px[y * W], static_cast<u8*>(lr.bits) + y * lr.pitch, W * 4);
        sys->UnlockRect();
        sys->Release();
        bb->Release();
        return px;
    }
};

TEST_F(FxGlFixture, AsmEffectDrawsTextureTimesTint) {
    const char* src =
        "float4 tint < string UiName = \"Tint\"; > = {1, 0.5, 0.25, 1};\n"
        "texture baseTex;\n"
        "sampler sampler0 = sampler_state { Texture = <baseTex>; MinFilter = Point; MagFilter = Point;\n"
        "  MipFilter = None; AddressU = Clamp; AddressV = Clamp; };\n"
        "technique h_quad {\n"
        "  pass p0 < string psC1 = \"tint\"; > {\n"
        "    CullMode = None; ZEnable = false; ColorWriteEnable = Red | Green | Blue;\n"
        "    VertexShader = asm {\n"
        "      vs_2_0\n"
        "      dcl_position v0\n"
        "      dcl_texcoord v1\n"
        "      mov oPos, v0\n"
        "      mov oT0, v1\n"
        "    };\n"
        "    PixelShader = asm {\n"
        "      ps_2_0\n"
        "      dcl t0.xy\n"
        "      dcl_2d s0\n"
        "      texld r0, t0, s0\n"
        "      mul r0, r0, c1\n"
        "      mov oC0, r0\n"
        "    };\n"
        "  }\n"
        "}\n";
    IFxEffect* e = nullptr;
    IFxBuffer* errors = nullptr;
    // The streamed text is evaluated only on failure, and then shows the compiler's message if
    // there is one.
    ASSERT_EQ(FxCreateEffect(device, src, u32(std::strlen(src)), nullptr, nullptr, 0, &e, &errors, "quad.fx"), D9_OK)
        << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
    if (errors) errors->Release();

    // A 2x1 texture: left texel and right texel.
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    const u32 texels[2] = {0xFF8040C0u, 0xFF20A060u};
    // One copy of 8 bytes is enough because the texture has a single row, so the pitch does not
    // matter.
    std::memcpy(lr.bits, texels, sizeof texels);
    tex->UnlockRect(0);
    ASSERT_EQ(e->SetTexture("baseTex", tex), D9_OK);

    // The offsets must match struct V below: four floats of position fill bytes 0 to 15, so the
    // texture coordinates start at 16.
    const D9VertexElement decl[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0},
                                    {0, 16, D9DECLTYPE_FLOAT2, 0, D9DECLUSAGE_TEXCOORD, 0},
                                    D9DECL_END};
    ID9VertexDeclaration* vd = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(decl, &vd), D9_OK);
    device->SetVertexDeclaration(vd);
    struct V {
        float x, y, z, w, u, v;
    };
    // The vertex shader passes positions through, so these are clip-space corners. The strip runs
    // top left, top right, bottom left, bottom right, and u goes from 0 to 1 across the 16
    // columns, giving each texel 8 of them.
    const V quad[4] = {{-1, 1, 0.5f, 1, 0, 0}, {1, 1, 0.5f, 1, 1, 0}, {-1, -1, 0.5f, 1, 0, 1}, {1, -1, 0.5f, 1, 1, 1}};
    // Alpha is cleared to 0x80 while the shader outputs 1, so a write to alpha would show up as
    // 0xFF.
    ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0x80000000u, 1.0f, 0), D9_OK);
    ASSERT_EQ(device->BeginScene(), D9_OK);
    u32 passes = 0;
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(passes, 1u);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    EXPECT_EQ(e->EndPass(), D9_OK);
    EXPECT_EQ(e->End(), D9_OK);
    ASSERT_EQ(device->EndScene(), D9_OK);

    std::vector<u32> px = ReadBackBuffer();
    // The tint 1, 0.5, 0.25 keeps red, halves green and quarters blue: 0x8040C0 is 128, 64, 192
    // and should come out as 128, 32, 48. The tolerance of 1 allows for rounding in the blend of
    // float and integer maths.
    auto expect = [&](u32 x, u32 y, u32 texel) {
        u32 c = px[y * W + x];
        int r = int((texel >> 16) & 0xFF), g = int((texel >> 8) & 0xFF), b = int(texel & 0xFF);
        EXPECT_NEAR(int((c >> 16) & 0xFF), r, 1) << x << "," << y;
        EXPECT_NEAR(int((c >> 8) & 0xFF), g / 2, 1) << x << "," << y;
        EXPECT_NEAR(int(c & 0xFF), b / 4, 1) << x << "," << y;
        EXPECT_EQ(c >> 24, 0x80u) << "alpha is not written";
    };
    // Columns 1 and 6 lie in the left half, 9 and 14 in the right. Columns 7 and 8, next to the
    // texel border, are left out.
    for (u32 y : {0u, 4u, 7u}) {
        expect(1, y, texels[0]);
        expect(6, y, texels[0]);
        expect(9, y, texels[1]);
        expect(14, y, texels[1]);
    }

    // A second draw with another tint, set between passes.
    const float tint[4] = {0, 1, 0, 1};
    ASSERT_EQ(e->SetVector("tint", tint), D9_OK);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0x80000000u, 1.0f, 0);
    device->BeginScene();
    e->Begin(&passes, 0);
    e->BeginPass(0);
    device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V));
    e->EndPass();
    e->End();
    device->EndScene();
    px = ReadBackBuffer();
    // With tint 0, 1, 0 only green survives, unscaled: 0x40 from the left texel and 0xA0 from the
    // right. Factors of 0 and 1 need no rounding margin, so the match is exact.
    EXPECT_EQ(px[4 * W + 2] & 0x00FFFFFFu, 0x00004000u);
    EXPECT_EQ(px[4 * W + 12] & 0x00FFFFFFu, 0x0000A000u);

    // The declaration is unbound from the device before the test gives up its own reference.
    device->SetVertexDeclaration(nullptr);
    vd->Release();
    e->Release();
    tex->Release();
}

}  // namespace
