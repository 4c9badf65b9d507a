// A sequence recorded on the recording device, replayed on the GL device,
// gives the picture the same calls give when made on the GL device directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3d9/Recording/D9Replay.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// Pixels are found in the read-back picture as y * W + x.
constexpr u32 W = 32, H = 16;

D9PresentParams Params() {
    D9PresentParams pp;
    pp.backBufferWidth = W;
    pp.backBufferHeight = H;
    pp.backBufferFormat = D9FMT_A8R8G8B8;
    // With an automatic depth buffer Direct3D starts with the depth test on. Scene sets no depth
    // state and relies on this for hiding part of its second quad.
    pp.enableAutoDepthStencil = true;
    pp.autoDepthStencilFormat = D9FMT_D24S8;
    return pp;
}

std::vector<u32> Assemble(const char* source) { return GlTestAssemble(source); }

// A small frame: texture upload, render-to-texture, fixed-function and shader draws, blending, depth.
void Scene(ID9Device* d) {
    // The scene runs once on the GL device and once on the recorder, so it has to make the same
    // calls with the same data on both; it does not branch on anything a device returns.
    struct V {
        float x, y, z, rhw;
        u32 c;
        float u, v;
    };
    ID9Texture* tex = nullptr;
    d->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr);
    D9LockedRect lr;
    tex->LockRect(0, &lr, nullptr, 0);
    // Red grows with x and green with y: texel (3, 2) is 0xFFB47840. The largest product, 3 * 60 =
    // 180, still fits its channel.
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) static_cast<u32*>(static_cast<void*>(static_cast<u8*>(lr.bits) + y * lr.pitch))[x] = 0xFF000000u | (x * 60u << 16) | (y * 60u << 8) | 0x40;
    tex->UnlockRect(0);
    ID9Texture* rtTex = nullptr;
    d->CreateTexture(8, 8, 1, D9USAGE_RENDERTARGET, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &rtTex, nullptr);
    ID9Surface* bb = nullptr;
    ID9Surface* rt = nullptr;
    d->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb);
    rtTex->GetSurfaceLevel(0, &rt);
    d->SetRenderTarget(0, rt);
    d->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF8000FF, 1.0f, 0);
    // The back buffer becomes the target again before rtTex is sampled, so the texture is not read
    // while it is drawn to.
    d->SetRenderTarget(0, bb);
    d->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0xFF102030, 1.0f, 0);
    d->BeginScene();
    d->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
    d->SetTexture(0, tex);
    d->SetSamplerState(0, D9SAMP_MAGFILTER, D9TEXF_LINEAR);
    d->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_MODULATE2X);
    // Covers columns 0 to 15 over the full height at depth 0.3. Diffuse 0x80 is about one half, so
    // MODULATE2X gives roughly the texture's own colour.
    const V quad[4] = {{-0.5f, -0.5f, 0.3f, 1, 0xFF808080, 0, 0}, {15.5f, -0.5f, 0.3f, 1, 0xFF808080, 1, 0},
                       {-0.5f, 15.5f, 0.3f, 1, 0xFF808080, 0, 1}, {15.5f, 15.5f, 0.3f, 1, 0xFF808080, 1, 1}};
    d->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V));
    // The render-target texture, blended over the right half, partly behind the first quad.
    d->SetTexture(0, rtTex);
    d->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    d->SetRenderState(D9RS_ALPHABLENDENABLE, 1);
    d->SetRenderState(D9RS_SRCBLEND, D9BLEND_SRCALPHA);
    d->SetRenderState(D9RS_DESTBLEND, D9BLEND_INVSRCALPHA);
    // Colour comes from the texture but alpha from the diffuse, 0x80, so the quad is about half
    // transparent although the texture was cleared with alpha 0xFF.
    d->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    d->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    ID9VertexBuffer* vb = nullptr;
    d->CreateVertexBuffer(4 * sizeof(V), D9USAGE_DYNAMIC | D9USAGE_WRITEONLY, 0, D9POOL_DEFAULT, &vb, nullptr);
    void* p = nullptr;
    vb->Lock(0, 0, &p, D9LOCK_DISCARD);
    // Covers columns 12 to 31 and rows 4 to 15 at depth 0.6. In columns 12 to 15 the first quad is
    // nearer at 0.3 and hides it.
    const V q2[4] = {{11.5f, 3.5f, 0.6f, 1, 0x80FFFFFF, 0, 0}, {31.5f, 3.5f, 0.6f, 1, 0x80FFFFFF, 1, 0},
                     {11.5f, 15.5f, 0.6f, 1, 0x80FFFFFF, 0, 1}, {31.5f, 15.5f, 0.6f, 1, 0x80FFFFFF, 1, 1}};
    std::memcpy(p, q2, sizeof q2);
    vb->Unlock();
    d->SetStreamSource(0, vb, 0, sizeof(V));
    d->DrawPrimitive(D9PT_TRIANGLESTRIP, 0, 2);
    d->SetRenderState(D9RS_ALPHABLENDENABLE, 0);
    // A shader triangle in the top-right corner.
    std::vector<u32> vs = Assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c4\n");
    std::vector<u32> ps = Assemble("ps_2_0\ndcl v0\nmov oC0, v0\n");
    ID9VertexShader* vsh = nullptr;
    ID9PixelShader* psh = nullptr;
    d->CreateVertexShader(vs.data(), &vsh);
    d->CreatePixelShader(ps.data(), &psh);
    const D9VertexElement el[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    d->CreateVertexDeclaration(el, &decl);
    d->SetVertexDeclaration(decl);
    d->SetVertexShader(vsh);
    d->SetPixelShader(psh);
    const float green[4] = {0.0f, 1.0f, 0.25f, 1.0f};
    // The vertex shader copies c4 to the diffuse output, so the triangle is 0xFF00FF40: 0.25 * 255
    // rounds to 0x40.
    d->SetVertexShaderConstantF(4, green, 1);
    d->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    // Clip-space corners, since the shader passes the position through. On 32 by 16 they are (24,
    // 0), (32, 0) and (32, 8), which includes the top-right pixel.
    const float tri[3][4] = {{0.5f, 1, 0.1f, 1}, {1, 1, 0.1f, 1}, {1, 0, 0.1f, 1}};
    d->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, 16);
    d->EndScene();
    // Everything is unbound before it is released, and the test later expects the last Release of
    // each device to return 0.
    d->SetVertexShader(nullptr);
    d->SetPixelShader(nullptr);
    d->SetTexture(0, nullptr);
    d->SetStreamSource(0, nullptr, 0, 0);
    d->SetVertexDeclaration(nullptr);
    decl->Release();
    vsh->Release();
    psh->Release();
    vb->Release();
    rt->Release();
    bb->Release();
    rtTex->Release();
    tex->Release();
}

std::vector<u32> ReadBack(ID9Device* d) { return GlTestReadBackBuffer(d); }

TEST(GlReplay, RecordedSequenceGivesTheSamePicture) {
    ID9Object* gl = GlCreateObject(D9_SDK_VERSION);
    D9PresentParams pp = Params();
    ID9Device* direct = nullptr;
    if (gl->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &direct) != D9_OK) {
        // The skip returns from the test at once, so the object has to be released before it.
        gl->Release();
        GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    Scene(direct);
    std::vector<u32> want = ReadBack(direct);

    ID9Object* recObject = RecordingCreateObject(D9_SDK_VERSION);
    ID9Device* rec = nullptr;
    // CreateDevice may write to the parameters it is given, so they are built anew for each
    // device.
    pp = Params();
    ASSERT_EQ(recObject->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &rec), D9_OK);
    Scene(rec);
    std::vector<D9Call> calls = static_cast<RecordingDevice*>(rec)->Calls();
    // Guards against a recorder that kept little or nothing, which would make the replay
    // meaningless.
    ASSERT_GT(calls.size(), 40u);

    ID9Device* replayed = nullptr;
    pp = Params();
    // A new device from the same object, so no state left by the direct run can help the replay.
    ASSERT_EQ(gl->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &replayed), D9_OK);
    std::string error;
    // Not an ASSERT, so after a failed replay the pictures are still compared and the devices
    // released.
    EXPECT_EQ(D9Replay(calls, replayed, &error), D9_OK) << error;
    std::vector<u32> got = ReadBack(replayed);
    EXPECT_EQ(got, want);
    // The picture is not trivial: the background, the modulated texture, the blend and the triangle all show.
    EXPECT_EQ(want[1 * W + 20], 0xFF102030u) << std::hex << want[1 * W + 20];
    EXPECT_NE(want[2 * W + 2], 0xFF102030u);
    // The triangle's corner pixel (31, 0), drawn without blending, so its exact colour is known.
    EXPECT_EQ(want[0 * W + W - 1], 0xFF00FF40u) << std::hex << want[W - 1];
    // Pixel (20, 12) lies in the blended quad alone and (8, 12) in the first quad alone.
    EXPECT_NE(want[12 * W + 20], want[12 * W + 8]);

    EXPECT_EQ(replayed->Release(), 0u);
    EXPECT_EQ(rec->Release(), 0u);
    EXPECT_EQ(direct->Release(), 0u);
    recObject->Release();
    gl->Release();
}

}  // namespace
