// GL device read-back of colour targets: the bytes GetRenderTargetData and
// LockRect give for A and X formats after clears, draws, copies, uploads,
// multisample resolves and a reset, and what an X target's unused channel
// means to blending and sampling (opaque). Targets are 13 pixels wide so that
// rows end between whole groups of pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3d9/Mem/MemDevice.h"

namespace {

// Rows are 13 pixels, so 52 bytes at 32 bits and 26 at 16 bits. The rectangle {3, 1, 11, 4} used
// by the tests leaves 3 columns to its left and 2 to its right, so a picture shifted or mirrored
// sideways does not match.
constexpr u32 kRbW = 13, kRbH = 5;

// The layout has to follow the FVF set in Quad: four position floats, the diffuse colour, then one
// pair of texture coordinates, 28 bytes in all, which is the stride passed to the draw.
struct RbVertex {
    float x, y, z, rhw;
    u32 color;
    float u, v;
};

// The bytes a clear colour (channels 0x00 or 0xFF for the 16-bit formats)
// gives in a format; X formats read their unused bits as set.
u32 RbEncode(u32 format, u32 c) {
    // Channels are cut down by shifting, without rounding. With 0x00 and 0xFF, cutting and
    // rounding agree; a middle value could differ by one step from what a GL driver stores, so the
    // 16-bit rows stay with the two extremes.
    u32 a = c >> 24, r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    switch (format) {
    case D9FMT_A8R8G8B8: return c;
    case D9FMT_X8R8G8B8: return c | 0xFF000000u;
    // For 0x00FF00FF this gives 0xF800 | 0x001F = 0xF81F, and for 0xFF00FF00 it gives 0x07E0;
    // alpha has no place here.
    case D9FMT_R5G6B5: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case D9FMT_A1R5G5B5: return ((a >> 7) << 15) | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    // The same colour 0x00FF00FF is 0x7C1F in A1R5G5B5 but 0xFC1F here, because the top bit is set
    // whatever alpha was asked for.
    case D9FMT_X1R5G5B5: return 0x8000u | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case D9FMT_A4R4G4B4: return ((a >> 4) << 12) | ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
    case D9FMT_X4R4G4B4: return 0xF000u | ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
    // ADD_FAILURE does not leave the function, so the test goes on with 0 as the expected value
    // and is still reported as failed.
    default: ADD_FAILURE() << "no encoding for " << D9FormatName(format); return 0;
    }
}

struct GlReadBack : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;

    void SetUp() override {
        object = GlCreateObject(D9_SDK_VERSION);
        ASSERT_NE(object, nullptr);
        D9PresentParams pp = Params();
        // Any result other than D9_OK counts as having no GL here. A skip inside SetUp keeps the
        // test body from running, so the bodies can use device without checking it.
        if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) != D9_OK)
            GTEST_SKIP() << "no GL device through surfaceless EGL";
        // Without a depth test the quads at z 0.5 reach the colour target whatever a depth buffer
        // holds.
        device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
        device->SetRenderState(D9RS_LIGHTING, 0);
    }
    // gtest runs TearDown after a skipped or failed SetUp too, so the helper can be handed a null
    // device.
    void TearDown() override { GlTestReleaseDevice(object, device); }

    // The back buffer is an X format, which makes reading it a test of the unused byte as well.
    // The reset test passes the same parameters again, so the size stays 13 by 5.
    static D9PresentParams Params() {
        D9PresentParams pp;
        pp.backBufferWidth = kRbW;
        pp.backBufferHeight = kRbH;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        return pp;
    }

    // The caller owns the returned reference and releases it. A failed creation is reported here
    // without stopping the test, so callers check for null before using the surface.
    ID9Surface* Target(u32 format, bool lockable = false, u32 samples = 0) {
        ID9Surface* rt = nullptr;
        EXPECT_EQ(device->CreateRenderTarget(kRbW, kRbH, format, samples, 0, lockable, &rt, nullptr), D9_OK)
            << D9FormatName(format);
        return rt;
    }

    // Every pixel through LockRect of the surface itself (a lockable target).
    static std::vector<u32> Locked(ID9Surface* s) {
        D9SurfaceDesc d;
        s->GetDesc(&d);
        D9LockedRect lr;
        std::vector<u32> px;
        EXPECT_EQ(s->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
        // Without bits the result is an empty vector, which differs from any expected picture, so
        // the caller's comparison fails instead of reading through null.
        if (!lr.bits) return px;
        u32 bpp = D9GetFormatInfo(d.format).bitsPerPixel / 8;
        for (u32 y = 0; y < d.height; ++y)
            for (u32 x = 0; x < d.width; ++x) {
                u32 v = 0;
                // Rows are stepped by the pitch, which may be larger than width * bpp. v starts at
                // 0 and takes bpp bytes, so on a little-endian machine a 16-bit pixel lands in the
                // low half, the same form RbEncode returns.
                std::memcpy(&v, static_cast<const u8*>(lr.bits) + y * u32(lr.pitch) + x * bpp, bpp);
                px.push_back(v);
            }
        s->UnlockRect();
        return px;
    }

    // A pre-transformed quad over the whole target.
    void Quad(u32 color) {
        // Direct3D 9 puts pixel centres at whole coordinates, so -0.5 to 12.5 covers exactly
        // pixels 0 to 12. At pixel x, u is (x + 0.5) / 13, the centre of texel x in a texture 13
        // wide, so point sampling maps texels to pixels one to one.
        float l = -0.5f, t = -0.5f, r = float(kRbW) - 0.5f, b = float(kRbH) - 0.5f;
        RbVertex q[4] = {{l, t, 0.5f, 1, color, 0, 0}, {r, t, 0.5f, 1, color, 1, 0},
                         {l, b, 0.5f, 1, color, 0, 1}, {r, b, 0.5f, 1, color, 1, 1}};
        device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
        // A failing ASSERT_EQ returns from this helper alone; the calling test carries on and its
        // own comparisons still run.
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(RbVertex)), D9_OK);
    }

    // Untextured draws blended as source * dest alpha + dest * (1 - dest alpha).
    void BlendTheDiffuseByTheDestinationsAlpha() {
        // Blending stays on after this call, and the callers switch it off once their draws are
        // done.
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 1);
        device->SetRenderState(D9RS_SRCBLEND, D9BLEND_DESTALPHA);
        device->SetRenderState(D9RS_DESTBLEND, D9BLEND_INVDESTALPHA);
        device->SetTexture(0, nullptr);
        // Argument 2 is not set anywhere in these tests, so it keeps the Direct3D default, the
        // current colour, which at stage 0 is the diffuse. Changing that argument in a test would
        // change what this helper draws.
        device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG2);
        device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG2);
    }

    // The texture's level 0 point-sampled (colour and alpha as they are) by a
    // quad over a new A8R8G8B8 target, read back; `srgb` decodes it.
    std::vector<u32> SampledIntoATarget(ID9Texture* tex, bool srgb) {
        ID9Surface* rt = Target(D9FMT_A8R8G8B8);
        if (!rt) return {};
        // The callers have just cleared the texture through its own surface as target 0. Binding
        // the new target first means the texture is not sampled while it is also being drawn to.
        device->SetRenderTarget(0, rt);
        // A colour the tests do not expect, so a pixel the quad fails to cover shows up in the
        // comparison.
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x10101010, 1.0f, 0);
        device->SetTexture(0, tex);
        // The decoding happens on sampling and nothing here asks for sRGB encoding on write, so
        // the values read back are the linear ones.
        device->SetSamplerState(0, D9SAMP_SRGBTEXTURE, srgb ? 1 : 0);
        device->SetSamplerState(0, D9SAMP_MINFILTER, D9TEXF_POINT);
        device->SetSamplerState(0, D9SAMP_MAGFILTER, D9TEXF_POINT);
        device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_TEXTURE);
        device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_TEXTURE);
        device->BeginScene();
        // The diffuse alpha is 0 while the stages select the texture for both colour and alpha. An
        // alpha of 0xFF in the result therefore comes from the texture, not from the vertices.
        Quad(0x00FFFFFF);
        device->EndScene();
        std::vector<u32> got = GlTestRead(device, rt);
        // The decoding state and the texture are taken off again so that a second call or a later
        // draw does not inherit them.
        device->SetSamplerState(0, D9SAMP_SRGBTEXTURE, 0);
        device->SetTexture(0, nullptr);
        device->SetRenderTarget(0, nullptr);
        rt->Release();
        return got;
    }
};

// Inside the rectangle {3, 1, 11, 4} `inner`, elsewhere `outer`.
std::vector<u32> RbTwoColours(u32 outer, u32 inner) {
    std::vector<u32> px(kRbW * kRbH, outer);
    // Right and bottom are exclusive, as in a D9Rect: columns 3 to 10 and rows 1 to 3, that is 24
    // of the 65 pixels.
    for (u32 y = 1; y < 4; ++y)
        for (u32 x = 3; x < 11; ++x) px[y * kRbW + x] = inner;
    return px;
}

TEST_F(GlReadBack, ClearedTargetsReadTheSameBytesThroughBothPaths) {
    struct Row {
        u32 format, outer, inner;
    } rows[] = {
        {D9FMT_A8R8G8B8, 0x4012A3F5, 0xC07E0155},
        {D9FMT_A8R8G8B8, 0x00000000, 0xFFFFFFFF},
        {D9FMT_X8R8G8B8, 0x4012A3F5, 0xC07E0155},
        {D9FMT_X8R8G8B8, 0x00FF00FF, 0x0000FF00},
        {D9FMT_R5G6B5, 0x00FF00FF, 0xFF00FF00},
        {D9FMT_A1R5G5B5, 0x00FF00FF, 0xFF00FF00},
        {D9FMT_A4R4G4B4, 0x00FF00FF, 0xFF00FF00},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(D9FormatName(row.format));
        // Lockable, because the same surface is read by Locked as well as by GlTestRead.
        ID9Surface* rt = Target(row.format, true);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(device->SetRenderTarget(0, rt), D9_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, row.outer, 1.0f, 0), D9_OK);
        D9Rect r = {3, 1, 11, 4};
        // The first clear covers the whole target and this one just the rectangle, so the order
        // matters. For X8R8G8B8 with 0x4012A3F5 outside and 0xC07E0155 inside, 0xFF12A3F5 and
        // 0xFF7E0155 are expected.
        ASSERT_EQ(device->Clear(1, &r, D9CLEAR_TARGET, row.inner, 1.0f, 0), D9_OK);
        std::vector<u32> want = RbTwoColours(RbEncode(row.format, row.outer), RbEncode(row.format, row.inner));
        EXPECT_EQ(GlTestRead(device, rt), want);
        EXPECT_EQ(Locked(rt), want);
        device->SetRenderTarget(0, nullptr);
        rt->Release();
    }
}

// ReadRenderTarget writes the bytes GetRenderTargetData gives straight into
// caller rows, leaving what lies past each row as it was; a pitch too narrow
// is refused, and a device whose calls are recorded leaves it to the surfaces.
TEST_F(GlReadBack, ReadRenderTargetGivesTheSurfacesBytesIntoCallerRows) {
    for (u32 format : {D9FMT_A8R8G8B8, D9FMT_X8R8G8B8, D9FMT_R5G6B5, D9FMT_A1R5G5B5}) {
        SCOPED_TRACE(D9FormatName(format));
        // Not lockable, so this path is shown to work without the surface allowing LockRect.
        ID9Surface* rt = Target(format);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(device->SetRenderTarget(0, rt), D9_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0x4012A3F5, 1.0f, 0), D9_OK);
        D9Rect r = {3, 1, 11, 4};
        ASSERT_EQ(device->Clear(1, &r, D9CLEAR_TARGET, 0xC07E0155, 1.0f, 0), D9_OK);
        // The pitch leaves two spare pixels after each row: 52 + 8 = 60 bytes at 32 bits, 26 + 4 =
        // 30 at 16 bits.
        const u32 bpp = D9GetFormatInfo(format).bitsPerPixel / 8, pitch = kRbW * bpp + 2 * bpp;
        // The fill value marks untouched bytes; a write past the end of a row would replace some
        // of them and clear paddingKept below.
        std::vector<u8> rows(size_t(pitch) * kRbH, 0xCD);
        ASSERT_EQ(device->ReadRenderTarget(rt, rows.data(), pitch), D9_OK);
        std::vector<u32> got;
        bool paddingKept = true;
        for (u32 y = 0; y < kRbH; ++y) {
            for (u32 x = 0; x < kRbW; ++x) {
                u32 v = 0;
                std::memcpy(&v, rows.data() + y * pitch + x * bpp, bpp);
                got.push_back(v);
            }
            for (u32 b = kRbW * bpp; b < pitch; ++b)
                paddingKept &= rows[y * pitch + b] == 0xCD;
        }
        // Compared with the other read path rather than with RbEncode, so the middle channel
        // values used here may round either way in the 16-bit formats as long as both paths agree.
        EXPECT_EQ(got, GlTestRead(device, rt));
        EXPECT_TRUE(paddingKept);
        // One pixel short of a row: 48 bytes where 52 are needed, or 24 where 26 are.
        EXPECT_EQ(device->ReadRenderTarget(rt, rows.data(), kRbW * bpp - bpp), D9ERR_INVALIDCALL);
        device->SetRenderTarget(0, nullptr);
        rt->Release();
    }
    ID9Surface* bb = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    std::vector<u32> rows(kRbW * kRbH);
    // SetRecording belongs to MemDevice, not to the ID9Device interface, so the test needs the GL
    // device to be one and stops if the cast fails.
    auto* mem = dynamic_cast<MemDevice*>(device);
    ASSERT_NE(mem, nullptr);
    mem->SetRecording(true);
    // The same call with the same buffer is refused while recording and accepted right after, so
    // the refusal comes from the recording and not from the arguments.
    EXPECT_EQ(device->ReadRenderTarget(bb, rows.data(), kRbW * 4), D9ERR_NOTAVAILABLE);
    mem->SetRecording(false);
    EXPECT_EQ(device->ReadRenderTarget(bb, rows.data(), kRbW * 4), D9_OK);
    EXPECT_EQ(device->ReadRenderTarget(bb, nullptr, kRbW * 4), D9ERR_INVALIDCALL);
    bb->Release();
}

TEST_F(GlReadBack, BytesWrittenIntoALockableTargetReadBackWithTheUnusedByteOpaque) {
    for (u32 format : {D9FMT_A8R8G8B8, D9FMT_X8R8G8B8}) {
        SCOPED_TRACE(D9FormatName(format));
        ID9Surface* rt = Target(format, true);
        ASSERT_NE(rt, nullptr);
        D9LockedRect lr;
        ASSERT_EQ(rt->LockRect(&lr, nullptr, 0), D9_OK);
        std::vector<u32> written(kRbW * kRbH);
        for (u32 y = 0; y < kRbH; ++y)
            for (u32 x = 0; x < kRbW; ++x) {
                // Pixel (1, 0) gets 0x0B * 0x01030507 = 0x0B21374D, which an A target returns as
                // it is and an X target as 0xFF21374D. Pixel (0, 0) is 0 and reads 0xFF000000 on
                // the X target.
                u32 c = (y * 0x31u + x * 0x0Bu) * 0x01030507u;  // the top byte varies too, 0 included
                written[y * kRbW + x] = c;
                std::memcpy(static_cast<u8*>(lr.bits) + y * u32(lr.pitch) + x * 4, &c, 4);
            }
        rt->UnlockRect();
        std::vector<u32> want = written;
        // The expectation holds for the second lock too: locking an X target again does not give
        // back the top byte that was written, but 0xFF.
        if (format == D9FMT_X8R8G8B8)
            for (u32& c : want) c |= 0xFF000000u;
        EXPECT_EQ(GlTestRead(device, rt), want);
        EXPECT_EQ(Locked(rt), want);
        rt->Release();
    }
}

TEST_F(GlReadBack, AnXTargetsDestinationAlphaIsOne) {
    // Cleared with alpha 0, then a quad blended by the destination's alpha:
    // on the X target it replaces the colour (alpha one), on the A target it keeps it.
    for (u32 format : {D9FMT_X8R8G8B8, D9FMT_A8R8G8B8}) {
        SCOPED_TRACE(D9FormatName(format));
        ID9Surface* rt = Target(format);
        ASSERT_NE(rt, nullptr);
        device->SetRenderTarget(0, rt);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00204060, 1.0f, 0);
        BlendTheDiffuseByTheDestinationsAlpha();
        device->BeginScene();
        // The quad's own alpha 0x80 is no part of either blend factor. For red on the X target
        // this is 0xC0 * 1 + 0x20 * 0 = 0xC0, on the A target 0xC0 * 0 + 0x20 * 1 = 0x20.
        Quad(0x80C0A080);
        device->EndScene();
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 0);
        // The A target's alpha: 0x80 * 0 + 0 * 1.
        u32 want = format == D9FMT_X8R8G8B8 ? 0xFFC0A080u : 0x00204060u;
        EXPECT_EQ(GlTestRead(device, rt), std::vector<u32>(kRbW * kRbH, want));
        device->SetRenderTarget(0, nullptr);
        rt->Release();
    }
}

TEST_F(GlReadBack, AnXTargetSampledAsATextureHasAlphaOne) {
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(kRbW, kRbH, 1, D9USAGE_RENDERTARGET, D9FMT_X8R8G8B8, D9POOL_DEFAULT, &tex, nullptr),
              D9_OK);
    ID9Surface* texRt = nullptr;
    tex->GetSurfaceLevel(0, &texRt);
    device->SetRenderTarget(0, texRt);
    // Cleared with alpha 0, so an alpha byte that was stored and passed on would read as 0x00 in
    // one of the two checks below: the first looks at the bytes, the second at what a shader stage
    // samples.
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00336699, 1.0f, 0);
    EXPECT_EQ(GlTestRead(device, texRt), std::vector<u32>(kRbW * kRbH, 0xFF336699u));
    EXPECT_EQ(SampledIntoATarget(tex, false), std::vector<u32>(kRbW * kRbH, 0xFF336699u));
    texRt->Release();
    tex->Release();
}

TEST_F(GlReadBack, CopiesBetweenXAndATargetsAndResolvesReadOpaque) {
    ID9Surface* a = Target(D9FMT_A8R8G8B8);
    ID9Surface* x = Target(D9FMT_X8R8G8B8);
    ID9Surface* a2 = Target(D9FMT_A8R8G8B8);
    ID9Surface* ms = Target(D9FMT_X8R8G8B8, false, D9MULTISAMPLE_4_SAMPLES);
    ASSERT_TRUE(a && x && a2 && ms);
    // Just the sources are cleared. x and a2 get their contents from the copies alone, so a copy
    // that does nothing is noticed.
    device->SetRenderTarget(0, a);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0x40A0B0C0, 1.0f, 0);
    // A into X: the alpha is not kept.
    ASSERT_EQ(device->StretchRect(a, nullptr, x, nullptr, D9TEXF_POINT), D9_OK);
    EXPECT_EQ(GlTestRead(device, x), std::vector<u32>(kRbW * kRbH, 0xFFA0B0C0u));
    // The source is read again after the copy to show that its alpha 0x40 has not been made opaque
    // along the way.
    EXPECT_EQ(GlTestRead(device, a), std::vector<u32>(kRbW * kRbH, 0x40A0B0C0u));
    // X into A: the A target gets an opaque alpha.
    device->SetRenderTarget(0, x);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00123456, 1.0f, 0);
    ASSERT_EQ(device->StretchRect(x, nullptr, a2, nullptr, D9TEXF_POINT), D9_OK);
    EXPECT_EQ(GlTestRead(device, a2), std::vector<u32>(kRbW * kRbH, 0xFF123456u));
    // A multisampled X target resolved into a plain one.
    device->SetRenderTarget(0, ms);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00654321, 1.0f, 0);
    D9Rect r = {3, 1, 11, 4};
    // The rectangle's edges lie on pixel borders, so the four samples of a pixel hold one colour
    // and their average is exactly that colour. The two clears differ in alpha, 0x00 and 0x80, and
    // both must resolve to 0xFF.
    device->Clear(1, &r, D9CLEAR_TARGET, 0x80FEDCBA, 1.0f, 0);
    ASSERT_EQ(device->StretchRect(ms, nullptr, x, nullptr, D9TEXF_POINT), D9_OK);
    EXPECT_EQ(GlTestRead(device, x), RbTwoColours(0xFF654321u, 0xFFFEDCBAu));
    device->SetRenderTarget(0, nullptr);
    for (ID9Surface* s : {a, x, a2, ms}) s->Release();
}

TEST_F(GlReadBack, TheBackBufferReadsOpaqueBeforeAndAfterAReset) {
    // Round 0 uses the device as SetUp left it, round 1 the same device after Reset. Both clear
    // without setting a target, because the back buffer is target 0 after creation and after a
    // reset.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            D9PresentParams pp = Params();
            ASSERT_EQ(device->Reset(&pp), D9_OK);
            // Reset puts render states back to their defaults, so the depth test has to be
            // switched off again.
            device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
        }
        ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00ABCDEF, 1.0f, 0), D9_OK);
        D9Rect r = {3, 1, 11, 4};
        ASSERT_EQ(device->Clear(1, &r, D9CLEAR_TARGET, 0x7F010203, 1.0f, 0), D9_OK);
        EXPECT_EQ(GlTestReadBackBuffer(device), RbTwoColours(0xFFABCDEFu, 0xFF010203u));
        // The read comes before Present, since the contents of a back buffer cannot be relied on
        // once it has been presented.
        ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
    }
}

TEST_F(GlReadBack, SixteenBitXTargetsReadTheirUnusedBitsSetAndBlendWithAlphaOne) {
    // X and A formats alternate, and X1R5G5B5 comes again at the end, so each change of target in
    // the draw loop also changes what destination alpha means.
    const u32 formats[] = {D9FMT_X1R5G5B5, D9FMT_A1R5G5B5, D9FMT_X4R4G4B4, D9FMT_A4R4G4B4, D9FMT_X1R5G5B5};
    ID9Surface* rts[5] = {};
    D9Rect r = {3, 1, 11, 4};
    for (u32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(D9FormatName(formats[i]));
        rts[i] = Target(formats[i], true);
        ASSERT_NE(rts[i], nullptr);
        device->SetRenderTarget(0, rts[i]);
        // Cleared with alpha 0 (inside the rectangle with alpha 0xFF).
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00FF00FF, 1.0f, 0);
        device->Clear(1, &r, D9CLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
        std::vector<u32> want = RbTwoColours(RbEncode(formats[i], 0x00FF00FF), RbEncode(formats[i], 0xFF00FF00));
        EXPECT_EQ(GlTestRead(device, rts[i]), want);
        EXPECT_EQ(Locked(rts[i]), want);
    }
    // Blended by the destination's alpha, one blend state for all, the
    // targets changed between draws with nothing else: one everywhere on an
    // X target; on an A target 0 outside the rectangle (the colour stays),
    // one inside.
    BlendTheDiffuseByTheDestinationsAlpha();
    device->BeginScene();
    // Between two draws nothing but the target is set. A device that works out its blend factors
    // just when a blend state is set would carry the previous target's meaning over and fail here.
    for (ID9Surface* rt : rts) {
        device->SetRenderTarget(0, rt);
        Quad(0x0000FFFF);
    }
    device->EndScene();
    device->SetRenderState(D9RS_ALPHABLENDENABLE, 0);
    device->SetRenderTarget(0, nullptr);
    for (u32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(D9FormatName(formats[i]));
        // Worked for A1R5G5B5: outside the rectangle 0x7C1F stays; inside, the quad replaces the
        // colour and its alpha is 0 * 1 + 1 * 0 = 0, giving 0x03FF. X1R5G5B5 gives 0x83FF
        // everywhere.
        const bool x = formats[i] == D9FMT_X1R5G5B5 || formats[i] == D9FMT_X4R4G4B4;
        std::vector<u32> want = x ? std::vector<u32>(kRbW * kRbH, RbEncode(formats[i], 0x0000FFFF))
                                  : RbTwoColours(RbEncode(formats[i], 0x00FF00FF), RbEncode(formats[i], 0x0000FFFF));
        EXPECT_EQ(GlTestRead(device, rts[i]), want);
        rts[i]->Release();
    }
}

TEST_F(GlReadBack, CopiesOutOfSixteenBitXTargetsAreOpaque) {
    struct Row {
        u32 from, to;
    } rows[] = {
        {D9FMT_X1R5G5B5, D9FMT_A1R5G5B5},
        {D9FMT_X4R4G4B4, D9FMT_A4R4G4B4},
        {D9FMT_X1R5G5B5, D9FMT_A8R8G8B8},
        {D9FMT_X4R4G4B4, D9FMT_X4R4G4B4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(D9FormatName(row.from)) + " to " + D9FormatName(row.to));
        ID9Surface* src = Target(row.from);
        ID9Surface* dst = Target(row.to);
        ASSERT_TRUE(src && dst);
        device->SetRenderTarget(0, dst);
        // The target starts at zero so that the area outside the copied rectangle can be checked:
        // 0x0000 in A4R4G4B4, but 0xF000 in X4R4G4B4.
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00000000, 1.0f, 0);
        device->SetRenderTarget(0, src);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00FF00FF, 1.0f, 0);  // stored alpha 0
        // The whole source squeezed into the middle of the target.
        D9Rect r = {3, 1, 11, 4};
        // The source is one flat colour, so shrinking 13 by 5 to 8 by 3 cannot change it. What is
        // tested is the placement and the alpha: A1R5G5B5 must hold 0xFC1F inside, not 0x7C1F.
        ASSERT_EQ(device->StretchRect(src, nullptr, dst, &r, D9TEXF_POINT), D9_OK);
        EXPECT_EQ(GlTestRead(device, dst), RbTwoColours(RbEncode(row.to, 0x00000000), RbEncode(row.to, 0xFFFF00FF)));
        // A draw after the copy writes every channel again.
        device->SetRenderTarget(0, dst);
        device->SetTexture(0, nullptr);
        device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG2);
        device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG2);
        device->BeginScene();
        // With diffuse alpha 0, an A8R8G8B8 target must go from opaque back to 0x00FFFF00. A
        // channel mask left behind by the copy would keep 0xFF inside the rectangle.
        Quad(0x00FFFF00);
        device->EndScene();
        EXPECT_EQ(GlTestRead(device, dst), std::vector<u32>(kRbW * kRbH, RbEncode(row.to, 0x00FFFF00)));
        device->SetRenderTarget(0, nullptr);
        src->Release();
        dst->Release();
    }
}

TEST_F(GlReadBack, EachOfTwoTargetsBlendsWithItsOwnDestinationAlpha) {
    // Both outputs get the same diffuse colour, so a difference between the two targets can come
    // just from their destination alpha.
    std::vector<u32> code = GlTestAssemble("ps_2_0\ndcl v0\nmov oC0, v0\nmov oC1, v0\n");
    ASSERT_FALSE(code.empty());
    ID9PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(code.data(), &ps), D9_OK);
    // Both orders of an A and an X target, and two alike (X, X), (A, A).
    const u32 pairs[4][2] = {{D9FMT_A8R8G8B8, D9FMT_X8R8G8B8},
                             {D9FMT_X8R8G8B8, D9FMT_A8R8G8B8},
                             {D9FMT_X8R8G8B8, D9FMT_X8R8G8B8},
                             {D9FMT_A8R8G8B8, D9FMT_A8R8G8B8}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(D9FormatName(pair[0])) + " + " + D9FormatName(pair[1]));
        ID9Surface* rt[2] = {Target(pair[0]), Target(pair[1])};
        ASSERT_TRUE(rt[0] && rt[1]);
        for (u32 i = 0; i < 2; ++i) {
            // Each target is cleared alone in slot 0, before slot 1 is filled, so both start with
            // stored alpha 0.
            device->SetRenderTarget(0, rt[i]);
            device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00204060, 1.0f, 0);
        }
        device->SetRenderTarget(0, rt[0]);
        device->SetRenderTarget(1, rt[1]);
        device->SetPixelShader(ps);
        // The blend states are set directly here, because with a pixel shader bound the texture
        // stages that the fixture's helper also sets play no part.
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 1);
        device->SetRenderState(D9RS_SRCBLEND, D9BLEND_DESTALPHA);
        device->SetRenderState(D9RS_DESTBLEND, D9BLEND_INVDESTALPHA);
        device->BeginScene();
        Quad(0x80C0A080);
        device->EndScene();
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 0);
        device->SetPixelShader(nullptr);
        // Slot 1 is emptied before the surfaces are read and released, so the next pair starts
        // with a single target.
        device->SetRenderTarget(1, nullptr);
        for (u32 i = 0; i < 2; ++i) {
            u32 want = pair[i] == D9FMT_X8R8G8B8 ? 0xFFC0A080u : 0x00204060u;
            EXPECT_EQ(GlTestRead(device, rt[i]), std::vector<u32>(kRbW * kRbH, want)) << "target " << i;
        }
        device->SetRenderTarget(0, nullptr);
        rt[0]->Release();
        rt[1]->Release();
    }
    ps->Release();
}

TEST_F(GlReadBack, AnXTargetSampledAsSrgbMatchesAnOpaqueATarget) {
    std::vector<u32> got[2];
    const u32 formats[2] = {D9FMT_X8R8G8B8, D9FMT_A8R8G8B8};
    for (u32 k = 0; k < 2; ++k) {
        ID9Texture* tex = nullptr;
        ASSERT_EQ(device->CreateTexture(kRbW, kRbH, 1, D9USAGE_RENDERTARGET, formats[k], D9POOL_DEFAULT, &tex, nullptr),
                  D9_OK);
        ID9Surface* texRt = nullptr;
        tex->GetSurfaceLevel(0, &texRt);
        device->SetRenderTarget(0, texRt);
        // The X target stores alpha 0 and the A target 0xFF with the same colour, so the two
        // samplings agree just when the X target's alpha is taken as one.
        device->Clear(0, nullptr, D9CLEAR_TARGET, k == 0 ? 0x00806040 : 0xFF806040, 1.0f, 0);
        got[k] = SampledIntoATarget(tex, true);
        texRt->Release();
        tex->Release();
    }
    // Two empty vectors would compare equal, and the checks below index element 0, so the size has
    // to be settled first.
    ASSERT_EQ(got[0].size(), size_t(kRbW * kRbH));
    EXPECT_EQ(got[0], got[1]);
    // sRGB decoding applies to the colour channels and leaves alpha linear, so 0xFF is expected
    // unchanged, while blue 0x40 (0.251) decodes to about 0.051, or 0x0D.
    EXPECT_EQ(got[0][0] >> 24, 0xFFu);
    EXPECT_LT(got[0][0] & 0xFF, 0x40u);  // decoded: 0x40 is darker as linear
}

}  // namespace
