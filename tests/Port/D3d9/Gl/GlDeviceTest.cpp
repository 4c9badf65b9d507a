// GL device on Mesa's software rasteriser through surfaceless EGL: clears,
// read-back, render targets, textures (DXT too), pre-transformed vertices,
// lockable buffers. Expected pixels are computed here on the CPU.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

// The field order and sizes follow kRhwFvf: four floats of position, one packed colour, two
// texture coordinates, 28 bytes in all. The draws pass sizeof(RhwVertex) as their stride, so a new
// or moved field needs a matching change in the vertex format.
struct RhwVertex {
    float x, y, z, rhw;
    u32 color;
    float u, v;
};
constexpr u32 kRhwFvf = D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1;

// Gives each test its own object and device with a 16x8 back buffer and a depth buffer. Where no
// GL device can be made, SetUp skips the test instead of failing it. TearDown requires the
// device's last reference to go, so a test that keeps one on the device fails there.
struct GlFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    MemDevice* mem = nullptr;
    // Tests index pixels as y * width + x and build their expectations from these, so they must
    // match the back buffer; the test that resets the device updates them.
    u32 width = 16, height = 8;

    void SetUp() override {
        object = GlCreateObject(D9_SDK_VERSION);
        ASSERT_NE(object, nullptr);
        D9PresentParams pp;
        pp.backBufferWidth = width;
        pp.backBufferHeight = height;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        pp.enableAutoDepthStencil = true;
        pp.autoDepthStencilFormat = D9FMT_D24S8;
        D9Result r = object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device);
        // googletest leaves out the test body after a skip or a fatal failure in SetUp but still
        // runs TearDown, which is why TearDown checks both pointers.
        if (r != D9_OK) GTEST_SKIP() << "no GL device through surfaceless EGL";
        // The same device seen as its implementation class, for InjectResult and Params. No
        // reference is taken, so the pointer is good only while the device lives.
        mem = dynamic_cast<MemDevice*>(device);
        ASSERT_NE(mem, nullptr);
        // The depth buffer's first contents are undefined; the draws here do not test depth.
        device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
    }
    void TearDown() override {
        if (device) {
            // Release returns the references left. Zero means that the fixture held the last one;
            // the object goes after the device it created.
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }

    std::vector<u32> Read(ID9Surface* rt) { return GlTestRead(device, rt); }
    std::vector<u32> ReadBackBuffer() { return GlTestReadBackBuffer(device); }
    // A quad covering the target exactly: D3D pixel centres sit on integers.
    void FullQuad(u32 w, u32 h, u32 color) {
        // The half-pixel shift puts texel centres on pixel centres. For w = 16 the quad runs from
        // -0.5 to 15.5, so pixel 0 samples u = 0.5 / 16, the centre of texel 0 in a texture 16
        // texels wide.
        float l = -0.5f, t = -0.5f, r = float(w) - 0.5f, b = float(h) - 0.5f;
        // Strip order: top left, top right, bottom left, bottom right. With rhw 1 in every corner
        // the texture coordinates are interpolated linearly, without perspective.
        RhwVertex q[4] = {{l, t, 0.5f, 1, color, 0, 0}, {r, t, 0.5f, 1, color, 1, 0},
                          {l, b, 0.5f, 1, color, 0, 1}, {r, b, 0.5f, 1, color, 1, 1}};
        device->SetFVF(kRhwFvf);
        // A failed ASSERT leaves only this helper, not the test that called it. Texture, stage and
        // sampler states are left to the caller, which must set them first.
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(RhwVertex)), D9_OK);
    }
};

TEST_F(GlFixture, ClearCoversTheViewportOnlyAndRowZeroIsTheTop) {
    // Runs while the viewport still covers the whole target, so red becomes the background that
    // shows wherever the later clears must not reach.
    ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFFFF0000, 1.0f, 0), D9_OK);
    // Origin 4,2 and size 8x4: columns 4 to 11 and rows 2 to 5.
    D9Viewport vp = {4, 2, 8, 4, 0.0f, 1.0f};
    ASSERT_EQ(device->SetViewport(&vp), D9_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D9_OK);
    // A rectangle reaching outside the viewport is clipped to it.
    D9Rect r = {0, 0, 6, 3};
    // The rectangle ends before column 6 and row 3. Cut to the viewport it leaves two pixels, 4,2
    // and 5,2, and these alone turn blue.
    ASSERT_EQ(device->Clear(1, &r, D9CLEAR_TARGET, 0xFF0000FF, 1.0f, 0), D9_OK);
    std::vector<u32> px = ReadBackBuffer();
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            u32 expect = 0xFFFF0000;
            // The viewport is off centre vertically as well as horizontally, with its blue corner
            // at the top, so a picture read back upside down fails here.
            if (x >= 4 && x < 12 && y >= 2 && y < 6) expect = (x < 6 && y < 3) ? 0xFF0000FF : 0xFF00FF00;
            ASSERT_EQ(px[y * width + x], expect) << "pixel " << x << "," << y;
        }
}

TEST_F(GlFixture, RenderTargetsReadBackInTheirFormats) {
    struct Row {
        u32 format;
        u32 color;
        // The raw pixel in the target's own layout, widened to 32 bits. Magenta in R5G6B5 is 31 <<
        // 11 | 31 = 0xF81F; opaque green in A1R5G5B5 is 0x8000 | 31 << 5 = 0x83E0. In A2B10G10R10
        // red takes the low ten bits, giving 0x3FF below the two alpha bits.
        u32 expect;
    } rows[] = {
        {D9FMT_A8R8G8B8, 0x80FF4010, 0x80FF4010},
        {D9FMT_X8R8G8B8, 0x00FF4010, 0xFFFF4010},  // unused byte reads opaque
        {D9FMT_R5G6B5, 0xFFFF00FF, 0xF81F},
        {D9FMT_A1R5G5B5, 0xFF00FF00, 0x83E0},
        {D9FMT_A4R4G4B4, 0xFF00FF00, 0xF0F0},
        {D9FMT_A2B10G10R10, 0xFFFF0000, 0xC00003FF},
    };
    for (const Row& row : rows) {
        ID9Surface* rt = nullptr;
        ASSERT_EQ(device->CreateRenderTarget(8, 4, row.format, 0, 0, false, &rt, nullptr), D9_OK);
        ASSERT_EQ(device->SetRenderTarget(0, rt), D9_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, row.color, 1.0f, 0), D9_OK);
        std::vector<u32> px = Read(rt);
        EXPECT_EQ(px[0], row.expect) << D9FormatName(row.format);
        // Index 31 is the last pixel of the 8x4 target, so the clear must have reached the far
        // corner as well as the first pixel.
        EXPECT_EQ(px[31], row.expect) << D9FormatName(row.format);
        rt->Release();
    }
}

TEST_F(GlFixture, LockableTargetsAndStretchRectCopyPixels) {
    ID9Surface* a = nullptr;
    ID9Surface* b = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, 0, 0, false, &a, nullptr), D9_OK);
    // Only the destination is lockable: the pixels of the plain target are seen on the CPU by way
    // of the copy.
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, 0, 0, true, &b, nullptr), D9_OK);
    device->SetRenderTarget(0, a);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF102030, 1.0f, 0);
    // Marks rows 0 and 1 of the source, so a copy that flips the picture swaps the two values
    // checked below.
    D9Rect top = {0, 0, 8, 2};
    device->Clear(1, &top, D9CLEAR_TARGET, 0xFFA0B0C0, 1.0f, 0);
    ASSERT_EQ(device->StretchRect(a, nullptr, b, nullptr, D9TEXF_NONE), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(b->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
    const u8* bits = static_cast<const u8*>(lr.bits);
    u32 first, last;
    std::memcpy(&first, bits, 4);
    // Row 7, column 0, which lies below the marked rows. The row is reached through the pitch,
    // since a locked row may be longer than 8 * 4 bytes.
    std::memcpy(&last, bits + 7 * lr.pitch, 4);
    EXPECT_EQ(first, 0xFFA0B0C0u);
    EXPECT_EQ(last, 0xFF102030u);
    b->UnlockRect();
    // A partial copy into a rectangle of the other target.
    D9Rect src = {0, 0, 2, 2}, dst = {6, 6, 8, 8};
    // The other target is bound only to be cleared to black, so that whatever the partial copy
    // leaves alone can be recognised.
    device->SetRenderTarget(0, b);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    // The source square lies inside the two light rows, so the four pixels from 6,6 to 7,7 take
    // the light colour.
    ASSERT_EQ(device->StretchRect(a, &src, b, &dst, D9TEXF_NONE), D9_OK);
    std::vector<u32> px = Read(b);
    EXPECT_EQ(px[7 * 8 + 7], 0xFFA0B0C0u);
    // Pixel 5,5 touches the destination rectangle diagonally from outside and must stay black.
    EXPECT_EQ(px[5 * 8 + 5], 0xFF000000u);
    a->Release();
    b->Release();
}

TEST_F(GlFixture, PretransformedQuadPutsEachTexelOnItsPixel) {
    // Distinct texels; with linear filtering any half-pixel error would blend neighbours.
    ID9Texture* tex = nullptr;
    // The texture has the size of the back buffer, which gives one texel for each pixel.
    ASSERT_EQ(device->CreateTexture(width, height, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    std::vector<u32> expect(size_t(width) * height);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            // Red encodes the column, green the row, and blue alternates like a chessboard. Texel
            // 3,2 becomes 0xFF3040FF: 3 * 16 = 0x30, 2 * 32 = 0x40, and 3 + 2 is odd. Direct
            // neighbours differ by the full range of blue, so even a slight blend shows.
            u32 c = 0xFF000000u | ((x * 16) << 16) | ((y * 32) << 8) | ((x + y) & 1 ? 0xFF : 0x00);
            expect[y * width + x] = c;
            // Rows are addressed through the pitch rather than width * 4, because the locked
            // memory may hold padding after each row.
            std::memcpy(static_cast<u8*>(lr.bits) + y * lr.pitch + x * 4, &c, 4);
        }
    tex->UnlockRect(0);
    device->SetTexture(0, tex);
    device->SetSamplerState(0, D9SAMP_MINFILTER, D9TEXF_LINEAR);
    device->SetSamplerState(0, D9SAMP_MAGFILTER, D9TEXF_LINEAR);
    // Takes the first colour argument alone, by default the texture, so the diffuse colour cannot
    // alter the texels that are compared.
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetRenderState(D9RS_LIGHTING, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0, 1.0f, 0);
    device->BeginScene();
    FullQuad(width, height, 0xFFFFFFFF);
    device->EndScene();
    std::vector<u32> px = ReadBackBuffer();
    for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], expect[i]) << "pixel " << i % width << "," << i / width;
    tex->Release();
}

TEST_F(GlFixture, DxtTexturesDecodeThroughS3tc) {
    // 8x4 DXT1: left block pure red (colour 0), right block pure blue (colour 1).
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 4, 1, 0, D9FMT_DXT1, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    // Both blocks hold the same two colours and differ only in their last four bytes, the
    // selectors. The right half can come out blue only if the selectors are decoded and the second
    // block lands to the right of the first.
    const u8 blocks[16] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0xF8, 0x1F, 0x00, 0x55, 0x55, 0x55, 0x55};
    std::memcpy(lr.bits, blocks, 16);
    tex->UnlockRect(0);
    // A DXT5 texture whose alpha block selects 0x80 everywhere.
    ID9Texture* t5 = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_DXT5, D9POOL_MANAGED, &t5, nullptr), D9_OK);
    ASSERT_EQ(t5->LockRect(0, &lr, nullptr, 0), D9_OK);
    // The first eight bytes are the alpha block, the last eight the colour block. The two colour
    // words are equal, so the colour does not depend on the selectors.
    const u8 b5[16] = {0x80, 0x80, 0, 0, 0, 0, 0, 0, 0xE0, 0x07, 0xE0, 0x07, 0, 0, 0, 0};
    std::memcpy(lr.bits, b5, 16);
    t5->UnlockRect(0);

    device->SetTexture(0, tex);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    // Passes the texture's alpha through. This matters for the DXT5 draw into the A8R8G8B8 target
    // below; the X8R8G8B8 back buffer reads back as opaque whatever is drawn.
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    FullQuad(width, height, 0xFFFFFFFF);  // the 8x4 texture stretched 2x over 16x8, point filtered
    std::vector<u32> px = ReadBackBuffer();
    EXPECT_EQ(px[0], 0xFFFF0000u);
    // The four samples sit at the edges of the two halves: column 7 is the last one of the left
    // block and column 8 the first of the right one, in the top and bottom rows.
    EXPECT_EQ(px[7 * width + 7], 0xFFFF0000u);
    EXPECT_EQ(px[8], 0xFF0000FFu);
    EXPECT_EQ(px[7 * width + 15], 0xFF0000FFu);

    ID9Texture* rtTex = nullptr;
    // A target with an alpha channel is needed to see the decoded 0x80. Its 4x4 size matches the
    // DXT5 texture, so the quad draws each texel once.
    ASSERT_EQ(device->CreateTexture(4, 4, 1, D9USAGE_RENDERTARGET, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &rtTex, nullptr), D9_OK);
    ID9Surface* rt = nullptr;
    rtTex->GetSurfaceLevel(0, &rt);
    device->SetRenderTarget(0, rt);
    device->SetTexture(0, t5);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    FullQuad(4, 4, 0xFFFFFFFF);
    px = Read(rt);
    EXPECT_EQ(px[0], 0x8000FF00u);
    EXPECT_EQ(px[15], 0x8000FF00u);
    // GetSurfaceLevel handed out a reference of its own, so the surface and its texture are
    // released separately.
    rt->Release();
    rtTex->Release();
    tex->Release();
    t5->Release();
}

TEST_F(GlFixture, BufferLocksWithDiscardNoOverwriteAndReadOnly) {
    ID9VertexBuffer* vb = nullptr;
    // Room for two quads of four vertices: the left one in vertices 0 to 3, the right one in 4 to
    // 7.
    ASSERT_EQ(device->CreateVertexBuffer(8 * sizeof(RhwVertex), D9USAGE_DYNAMIC | D9USAGE_WRITEONLY, kRhwFvf,
                                         D9POOL_DEFAULT, &vb, nullptr),
              D9_OK);
    // Writes one quad as a strip over the full height of the target, between two x edges. The
    // texture coordinates stay zero because these draws use no texture.
    auto quad = [&](RhwVertex* v, float l, float r, u32 color) {
        float t = -0.5f, b = float(height) - 0.5f;
        v[0] = {l, t, 0.5f, 1, color, 0, 0};
        v[1] = {r, t, 0.5f, 1, color, 0, 0};
        v[2] = {l, b, 0.5f, 1, color, 0, 0};
        v[3] = {r, b, 0.5f, 1, color, 0, 0};
    };
    void* p = nullptr;
    // Offset 0 with size 0 locks the whole buffer, though only its first half is filled under this
    // lock.
    ASSERT_EQ(vb->Lock(0, 0, &p, D9LOCK_DISCARD), D9_OK);
    // The edges -0.5 and 7.5 enclose the pixel centres of columns 0 to 7, the left half of the
    // target; the next quad starts at the same 7.5 and takes columns 8 to 15.
    quad(static_cast<RhwVertex*>(p), -0.5f, 7.5f, 0xFFFF0000);
    ASSERT_EQ(vb->Unlock(), D9_OK);
    // Offset and size are in bytes: 4 * 28 = 112 each. NOOVERWRITE promises that the vertices
    // already written are left alone, and the first draw below depends on them.
    ASSERT_EQ(vb->Lock(4 * sizeof(RhwVertex), 4 * sizeof(RhwVertex), &p, D9LOCK_NOOVERWRITE), D9_OK);
    quad(static_cast<RhwVertex*>(p), 7.5f, 15.5f, 0xFF00FF00);
    ASSERT_EQ(vb->Unlock(), D9_OK);
    device->SetTexture(0, nullptr);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    // The first colour argument defaults to the texture; with none bound, the stage has to take
    // the vertex colour instead.
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetFVF(kRhwFvf);
    device->SetStreamSource(0, vb, 0, sizeof(RhwVertex));
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitive(D9PT_TRIANGLESTRIP, 0, 2), D9_OK);
    // The start is counted in vertices, not bytes: 4 selects the second quad.
    ASSERT_EQ(device->DrawPrimitive(D9PT_TRIANGLESTRIP, 4, 2), D9_OK);
    std::vector<u32> px = ReadBackBuffer();
    EXPECT_EQ(px[0], 0xFFFF0000u);
    EXPECT_EQ(px[width - 1], 0xFF00FF00u);
    // DISCARD replaces the contents the next draw reads; READONLY hands back what was written.
    ASSERT_EQ(vb->Lock(0, 4 * sizeof(RhwVertex), &p, D9LOCK_DISCARD), D9_OK);
    // Recolours the left quad only. The lock covered just its four vertices, so the right quad's
    // data is not written again.
    quad(static_cast<RhwVertex*>(p), -0.5f, 7.5f, 0xFF0000FF);
    vb->Unlock();
    ASSERT_EQ(vb->Lock(0, 0, &p, D9LOCK_READONLY), D9_OK);
    EXPECT_EQ(static_cast<RhwVertex*>(p)[0].color, 0xFF0000FFu);
    // Vertex 4 lies outside the range just locked with DISCARD. The test requires that it keeps
    // its green, and the indexed draw further down uses it again.
    EXPECT_EQ(static_cast<RhwVertex*>(p)[4].color, 0xFF00FF00u);
    vb->Unlock();
    ASSERT_EQ(device->DrawPrimitive(D9PT_TRIANGLESTRIP, 0, 2), D9_OK);
    px = ReadBackBuffer();
    EXPECT_EQ(px[3 * width + 2], 0xFF0000FFu);
    // Nothing was cleared or drawn on the right since the earlier pair of draws, so this green is
    // still theirs; the latest draw touched the left half alone.
    EXPECT_EQ(px[3 * width + 12], 0xFF00FF00u);

    // Indexed draw from an index buffer with a base vertex.
    ID9IndexBuffer* ib = nullptr;
    ASSERT_EQ(device->CreateIndexBuffer(6 * 2, D9USAGE_WRITEONLY, D9FMT_INDEX16, D9POOL_MANAGED, &ib, nullptr), D9_OK);
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), D9_OK);
    // The two triangles of a quad with the winding that the strip gives them: the strip's second
    // triangle is turned to 2, 1, 3, so both face the same way and neither is culled.
    const u16 idx[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(p, idx, sizeof idx);
    ib->Unlock();
    device->SetIndices(ib);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    // The base vertex 4 is added to every index, so indices 0 to 3 fetch vertices 4 to 7, the
    // green quad on the right.
    ASSERT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 4, 0, 4, 0, 2), D9_OK);
    px = ReadBackBuffer();
    // The left quad's vertices are still in the buffer. Black here shows that the base vertex was
    // applied, as without it this half would be blue.
    EXPECT_EQ(px[3 * width + 2], 0xFF000000u);
    EXPECT_EQ(px[3 * width + 12], 0xFF00FF00u);
    ib->Release();
    vb->Release();
}

TEST_F(GlFixture, ResolveUpdateTextureAndGeneratedMips) {
    // A multisampled target resolved into a plain one with StretchRect.
    ID9Surface* ms = nullptr;
    ID9Surface* plain = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, D9MULTISAMPLE_4_SAMPLES, 0, false, &ms, nullptr), D9_OK);
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, 0, 0, false, &plain, nullptr), D9_OK);
    device->SetRenderTarget(0, ms);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF336699, 1.0f, 0);
    ID9Surface* sys = nullptr;
    // Same size and format as the target, so the refusal that follows is down to the samples.
    device->CreateOffscreenPlainSurface(8, 8, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr);
    EXPECT_EQ(device->GetRenderTargetData(ms, sys), D9ERR_INVALIDCALL);  // multisampled: resolve first
    sys->Release();
    ASSERT_EQ(device->StretchRect(ms, nullptr, plain, nullptr, D9TEXF_POINT), D9_OK);
    // Index 27 is pixel 3,3, inside the 8x8 target.
    EXPECT_EQ(Read(plain)[27], 0xFF336699u);
    ms->Release();
    plain->Release();
    ID9Surface* bb = nullptr;
    device->GetBackBuffer(0, 0, 0, &bb);
    // The draws that follow are checked through the back buffer, so it has to be the render target
    // again after the two surfaces above.
    device->SetRenderTarget(0, bb);
    bb->Release();

    // System-memory texture to a default-pool one; the larger source level is skipped.
    ID9Texture* src = nullptr;
    ID9Texture* dst = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 8, 2, 0, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &src, nullptr), D9_OK);
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &dst, nullptr), D9_OK);
    D9LockedRect lr;
    // Only level 1 of the source, the 4x4 one, is filled, since that is the size of the
    // destination's single level.
    ASSERT_EQ(src->LockRect(1, &lr, nullptr, 0), D9_OK);
    // A8R8G8B8 lies in memory as blue, green, red, alpha on a little-endian machine, so the bytes
    // 10 20 F0 FF are the value 0xFFF02010 expected below.
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) std::memcpy(static_cast<u8*>(lr.bits) + y * lr.pitch + x * 4, "\x10\x20\xF0\xFF", 4);
    src->UnlockRect(1);
    EXPECT_EQ(device->SetTexture(0, src), D9ERR_INVALIDCALL);  // system memory cannot be sampled
    // Levels are paired by size, not by number: source level 1 goes to destination level 0.
    ASSERT_EQ(device->UpdateTexture(src, dst), D9_OK);
    device->SetTexture(0, dst);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    FullQuad(width, height, 0xFFFFFFFF);
    // The whole texture has one colour, so it makes no difference which pixel is read.
    EXPECT_EQ(ReadBackBuffer()[5], 0xFFF02010u);
    src->Release();
    dst->Release();

    // Generated mip levels: a 4x4 texture of two colours drawn on one pixel reads their average.
    ID9Texture* gen = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 0, D9USAGE_AUTOGENMIPMAP, D9FMT_A8R8G8B8, D9POOL_MANAGED, &gen, nullptr), D9_OK);
    // Asked for with 0 levels and AUTOGENMIPMAP, the texture reports one level: the generated ones
    // are not open to the application.
    EXPECT_EQ(gen->GetLevelCount(), 1u);
    ASSERT_EQ(gen->LockRect(0, &lr, nullptr, 0), D9_OK);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) {
            u32 c = x < 2 ? 0xFFFF0000u : 0xFF0000FFu;
            std::memcpy(static_cast<u8*>(lr.bits) + y * lr.pitch + x * 4, &c, 4);
        }
    gen->UnlockRect(0);
    device->SetTexture(0, gen);
    device->SetSamplerState(0, D9SAMP_MINFILTER, D9TEXF_LINEAR);
    // Point filtering between levels picks a single level. Four texels fall on one pixel in each
    // direction, log2(4) = 2, which selects level 2, the 1x1 one.
    device->SetSamplerState(0, D9SAMP_MIPFILTER, D9TEXF_POINT);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    // Stretches the entire texture over the single pixel 0,0.
    FullQuad(1, 1, 0xFFFFFFFF);
    u32 px = ReadBackBuffer()[0];
    // Half of the texels have 0xFF in this channel and half have 0, an average of 127.5. The
    // tolerance of 2 leaves room for the way the levels are rounded.
    EXPECT_NEAR(int((px >> 16) & 0xFF), 0x80, 2) << std::hex << px;
    EXPECT_NEAR(int(px & 0xFF), 0x80, 2) << std::hex << px;
    device->SetTexture(0, nullptr);
    gen->Release();
}

TEST_F(GlFixture, LockableDepthBufferReadsItsValues) {
    ID9Surface* ds = nullptr;
    ASSERT_EQ(device->CreateDepthStencilSurface(width, height, D9FMT_D16_LOCKABLE, 0, 0, false, &ds, nullptr), D9_OK);
    ASSERT_EQ(device->SetDepthStencilSurface(ds), D9_OK);
    // Gives the whole depth buffer 0.25 first, then the next clear lifts row 0 alone to 1.0, so a
    // wrong row order shows in the two values read.
    ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_ZBUFFER, 0, 0.25f, 0), D9_OK);
    D9Rect top = {0, 0, i32(width), 1};
    ASSERT_EQ(device->Clear(1, &top, D9CLEAR_ZBUFFER, 0, 1.0f, 0), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(ds->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
    u16 first, below;
    std::memcpy(&first, lr.bits, 2);
    // Row 3 and byte 6, which is column 3 at two bytes a pixel.
    std::memcpy(&below, static_cast<u8*>(lr.bits) + 3 * lr.pitch + 6, 2);
    EXPECT_EQ(first, 0xFFFF);
    // 0.25 * 65535 = 16383.75, so either neighbouring integer is accepted.
    EXPECT_NEAR(int(below), 16384, 1);
    ds->UnlockRect();
    // Takes the surface off the device before the test gives up its own reference.
    device->SetDepthStencilSurface(nullptr);
    ds->Release();
}

TEST_F(GlFixture, InjectedLossAndDriverIdentity) {
    GlDriverInfo info;
    ASSERT_TRUE(GlGetDriverInfo(device, &info));
    EXPECT_GT(std::strlen(info.renderer), 0u);
    EXPECT_GE(info.maxTextureSize, 2048u);
    D9Caps caps;
    device->GetDeviceCaps(&caps);
    // The capabilities and the adapter description must come from the running GL driver, while the
    // vendor id below is one fixed value whatever the renderer is.
    EXPECT_EQ(caps.maxTextureWidth, info.maxTextureSize);
    D9AdapterIdentifier id;
    object->GetAdapterIdentifier(0, 0, &id);
    EXPECT_STREQ(id.description, info.renderer);
    EXPECT_EQ(id.vendorId, 0x10DEu);

    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
    // Makes the following Present report a lost device without any real loss; the plain Present
    // before it shows that the call works when nothing is injected.
    mem->InjectResult(D9CALL_Present, D9ERR_DEVICELOST);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9ERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D9ERR_DEVICELOST);
    // The order of these two calls matters: the first one still reports the loss, and the second
    // reports that the device may now be reset.
    EXPECT_EQ(device->TestCooperativeLevel(), D9ERR_DEVICENOTRESET);
    // Starts from a copy of the current parameters, so the Reset changes nothing but the size.
    D9PresentParams pp = mem->Params();
    pp.backBufferWidth = 32;
    pp.backBufferHeight = 16;
    ASSERT_EQ(device->Reset(&pp), D9_OK);
    width = 32, height = 16;
    ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF123456, 1.0f, 0), D9_OK);
    std::vector<u32> px = ReadBackBuffer();
    // The size of the read-back shows that the new back buffer is in use, and its last pixel that
    // the clear covers all of it.
    ASSERT_EQ(px.size(), 32u * 16u);
    EXPECT_EQ(px[32 * 16 - 1], 0xFF123456u);
    // The creation fails with the injected code, so there is no texture to release afterwards.
    mem->InjectResult(D9CALL_CreateTexture, D9_E_OUTOFMEMORY);
    ID9Texture* t = nullptr;
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr), D9_E_OUTOFMEMORY);
}

}  // namespace

namespace {

// Without a window a present leaves a fence and waits for the frame before
// the last: never more than two presented frames are in flight, however much
// work each frame queues.
TEST(GlPacing, HeadlessPresentsKeepAtMostTwoFramesInFlight) {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    if (!GlTestCreateDevice(512, 512, &object, &device)) GTEST_SKIP() << "no GL device through surfaceless EGL";
    GlDriverInfo info;
    ASSERT_TRUE(GlGetDriverInfo(device, &info));
    // Nothing has been presented yet, so both counters must start at zero.
    EXPECT_EQ(info.framesInFlight, 0u);
    EXPECT_EQ(info.framesInFlightMax, 0u);
    // Leaves out the texture coordinates, in line with the vertex format set in the loop; the
    // stride is 20 bytes.
    struct Vertex {
        float x, y, z, rhw;
        u32 color;
    };
    for (u32 frame = 0; frame < 24; ++frame) {
        ASSERT_EQ(device->BeginScene(), D9_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u | frame, 1.0f, 0), D9_OK);
        // Overdraw: a heavy frame for the software rasteriser, queued quickly.
        device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE);
        device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
        device->SetRenderState(D9RS_LIGHTING, 0);
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
        // Blending makes every layer depend on the one beneath it. With 40 layers over 512 x 512
        // pixels that is about 10.5 million blended pixels a frame.
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 1);
        device->SetRenderState(D9RS_SRCBLEND, D9BLEND_SRCALPHA);
        device->SetRenderState(D9RS_DESTBLEND, D9BLEND_INVSRCALPHA);
        Vertex q[4] = {{-0.5f, -0.5f, 0.5f, 1, 0x10FFFFFFu}, {511.5f, -0.5f, 0.5f, 1, 0x10FFFFFFu},
                       {-0.5f, 511.5f, 0.5f, 1, 0x10FFFFFFu}, {511.5f, 511.5f, 0.5f, 1, 0x10FFFFFFu}};
        for (u32 i = 0; i < 40; ++i)
            ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(Vertex)), D9_OK);
        ASSERT_EQ(device->EndScene(), D9_OK);
        ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
        // Read straight after Present, when this frame's fence has been placed and any wait for an
        // older frame is over.
        ASSERT_TRUE(GlGetDriverInfo(device, &info));
        EXPECT_GE(info.framesInFlight, 1u) << "frame " << frame;  // this frame's own fence at least
        EXPECT_LE(info.framesInFlight, 2u) << "frame " << frame;
    }
    EXPECT_GE(info.framesInFlightMax, 1u);
    EXPECT_LE(info.framesInFlightMax, 2u);
    GlTestReleaseDevice(object, device);
}

TEST(GlDevices, TwoDevicesOnOneThreadKeepTheirOwnPictures) {
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    // Starts as null pointers, so the clean-up after a failed creation can tell which devices were
    // made.
    ID9Device* devs[2] = {};
    for (ID9Device*& d : devs) {
        D9PresentParams pp;
        pp.backBufferWidth = 8;
        pp.backBufferHeight = 8;
        if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &d) != D9_OK) {
            for (ID9Device* made : devs) D9SafeRelease(made);
            object->Release();
            GTEST_SKIP() << "no GL device through surfaceless EGL";
        }
    }
    // Interleaved calls: each lands in its own device's context.
    devs[0]->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF112233, 1.0f, 0);
    devs[1]->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF445566, 1.0f, 0);
    ID9Texture* tex = nullptr;
    // Device 1 was used last, so this call has to bring device 0's context back before it creates
    // anything.
    ASSERT_EQ(devs[0]->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    EXPECT_EQ(GlTestReadBackBuffer(devs[0])[63], 0xFF112233u);
    EXPECT_EQ(GlTestReadBackBuffer(devs[1])[63], 0xFF445566u);
    EXPECT_EQ(devs[1]->Release(), 0u);
    tex->Release();  // its GL texture goes with device 0's context current
    // Device 1 is gone by now; the picture of device 0 must have survived both that and the
    // release of the texture.
    EXPECT_EQ(GlTestReadBackBuffer(devs[0])[0], 0xFF112233u);
    EXPECT_EQ(devs[0]->Release(), 0u);
    object->Release();
}

// Two devices and a context of the program's own on one thread, made
// current in between draws (inside a frame too): every draw lands in its
// device's picture, and the program's context keeps its own state.
TEST(GlDevices, ContextsMadeCurrentBetweenDrawsAreNoticed) {
    ID9Object* objects[2] = {};
    ID9Device* devs[2] = {};
    for (int i = 0; i < 2; ++i)
        if (!GlTestCreateDevice(8, 8, &objects[i], &devs[i])) {
            for (int k = 0; k < 2; ++k) GlTestReleaseDevice(objects[k], devs[k]);
            GTEST_SKIP() << "no GL device through surfaceless EGL";
        }
    // Relies on a device's context still being current after creation: with no current context EGL
    // has no current display to return.
    EGLDisplay dpy = eglGetCurrentDisplay();
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    // Shares nothing with the devices' contexts, so its state and objects are entirely separate
    // from theirs.
    EGLContext own = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    ASSERT_NE(own, EGL_NO_CONTEXT);
    // Makes the program's context current without a surface, behind the devices' backs, and gives
    // it a clear colour that they do not use.
    auto makeOwnCurrent = [&] {
        ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, own));
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    };
    // A strip over the left (dev 0) or right (dev 1) half in the device's colour.
    auto half = [&](int i, u32 color) {
        // Device 0 covers columns 0 to 3 and device 1 columns 4 to 7, so a strip drawn into the
        // wrong picture lands on the half that should be black.
        float l = i ? 3.5f : -0.5f, r = i ? 7.5f : 3.5f, t = -0.5f, b = 7.5f;
        RhwVertex q[4] = {{l, t, 0.5f, 1, color, 0, 0}, {r, t, 0.5f, 1, color, 1, 0},
                          {l, b, 0.5f, 1, color, 0, 1}, {r, b, 0.5f, 1, color, 1, 1}};
        // The format has no texture coordinates although the vertices carry them. The stride is
        // still the full structure, so the two trailing floats are stepped over.
        devs[i]->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE);
        devs[i]->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
        devs[i]->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
        EXPECT_EQ(devs[i]->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(RhwVertex)), D9_OK);
    };
    // Indexed by device, then by draw. Both draws of a device cover the same half, so the second
    // colour must be the one left.
    const u32 colors[2][2] = {{0xFF102030u, 0xFF405060u}, {0xFF708090u, 0xFFA0B0C0u}};
    for (int frame = 0; frame < 3; ++frame) {
        for (int i = 0; i < 2; ++i) {
            makeOwnCurrent();  // between frames
            devs[i]->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u, 1.0f, 0);
        }
        // Inside the frames: the program's context, none, the other device's.
        makeOwnCurrent();
        half(0, colors[0][0]);
        // With no context current at all, the draw can only succeed if the device makes its own
        // current again.
        ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        half(1, colors[1][0]);
        // Here the context left current is the other device's, from the draw just before.
        half(0, colors[0][1]);
        makeOwnCurrent();
        half(1, colors[1][1]);
        for (int i = 0; i < 2; ++i) {
            std::vector<u32> px = GlTestReadBackBuffer(devs[i]);
            // Row 4, one pixel in the half the device leaves alone. Were device 1's strip to land
            // in device 0's picture, column 6 would hold one of device 1's colours instead of
            // black.
            EXPECT_EQ(px[8 * 4 + (i ? 1 : 6)], 0xFF000000u) << "device " << i << " frame " << frame;
            EXPECT_EQ(px[8 * 4 + (i ? 6 : 1)], colors[i][1]) << "device " << i << " frame " << frame;
        }
        makeOwnCurrent();
        GLfloat clear[4] = {};
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
        EXPECT_EQ(clear[1], 0.5f);  // the devices' clears went to their own contexts
    }
    // A context that is still current is not destroyed until it is let go, so it is released from
    // the thread first.
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, own);
    for (int i = 0; i < 2; ++i) GlTestReleaseDevice(objects[i], devs[i]);
}

}  // namespace

// A device made on a thread that has ended: a later thread that the C library
// gives the ended thread's id leaves its releases for the device's next call,
// as every other thread does. Told apart by the system id, it passed for the
// device's thread and made the device's context current on itself.
TEST(GlDevices, AThreadWithAnEndedThreadsIdIsNotTheDevicesThread) {
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    ID9Device* device = nullptr;
    ID9Texture* tex = nullptr;
    // Written by the creating thread and read only after the join, so it needs no lock.
    pthread_t madeOn{};
    // The join straight after the start makes sure that the thread has ended, which is what allows
    // its id to be given out again.
    std::thread([&] {
        madeOn = pthread_self();
        D9PresentParams pp;
        pp.backBufferWidth = 8;
        pp.backBufferHeight = 8;
        if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) != D9_OK) {
            device = nullptr;
            return;
        }
        if (device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr) != D9_OK) tex = nullptr;
        // The thread lets the context go as it ends.
        eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }).join();
    if (!device) {
        object->Release();
        GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    ASSERT_TRUE(tex);
    GlDriverInfo info;
    ASSERT_TRUE(GlGetDriverInfo(device, &info));
    // Taken while the texture is alive, as the count to compare with after its release.
    const i32 withTexture = info.glObjects;
    // The query made the context current on this thread, and a context can be current on one
    // thread at a time. Letting it go leaves it free for another thread to take, which is the
    // behaviour that must not occur.
    eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    bool reused = false, contextTaken = false;
    // Threads are started and joined one at a time, so each can inherit a freed id. Up to 100 are
    // tried, as reuse is up to the C library.
    for (int i = 0; i < 100 && !reused; ++i) {
        std::thread([&] {
            if (!pthread_equal(pthread_self(), madeOn)) return;
            reused = true;
            tex->Release();
            // A new thread starts without a context, so having one here means that the release
            // itself made it current.
            contextTaken = eglGetCurrentContext() != EGL_NO_CONTEXT;
        }).join();
    }
    // Without a reused id the texture is released here, so the count checked below comes out the
    // same on both paths.
    if (!reused) tex->Release();
    EXPECT_FALSE(contextTaken) << "a thread with the ended thread's id made the device's context its own";
    ASSERT_TRUE(GlGetDriverInfo(device, &info));  // this call deletes what the other thread released
    EXPECT_EQ(info.glObjects, withTexture - 1);
    EXPECT_EQ(device->Release(), 0u);
    object->Release();
    // Comes last, after everything is released: the general checks have run, but the case the test
    // is about has not, so it is reported as skipped rather than passed.
    if (!reused) GTEST_SKIP() << "no new thread got the ended thread's id";
}

namespace {

// Gives the lifetime tests a fresh device and a count of its GL objects. As in the fixture above,
// the device's last reference must go in TearDown.
struct LifetimeFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    void SetUp() override {
        object = GlCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        pp.backBufferWidth = 8;
        pp.backBufferHeight = 8;
        pp.enableAutoDepthStencil = true;
        pp.autoDepthStencilFormat = D9FMT_D24S8;
        if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) != D9_OK)
            GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    void TearDown() override {
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }
    // Tests compare this count with one taken at their start, because the device may own GL
    // objects itself. It needs a live device.
    i32 GlObjects() {
        GlDriverInfo info;
        EXPECT_TRUE(GlGetDriverInfo(device, &info));
        return info.glObjects;
    }
};

TEST_F(LifetimeFixture, ReleasedObjectsGiveTheirGlNamesBack) {
    i32 base = GlObjects();
    ID9Texture* tex = nullptr;
    ID9CubeTexture* cube = nullptr;
    ID9VertexBuffer* vb = nullptr;
    ID9IndexBuffer* ib = nullptr;
    ID9Surface* rt = nullptr;
    ID9Surface* ds = nullptr;
    ID9Query* q = nullptr;
    ID9VertexShader* vs = nullptr;
    ID9PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 0, 0, D9FMT_DXT1, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    ASSERT_EQ(device->CreateCubeTexture(4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    ASSERT_EQ(device->CreateVertexBuffer(64, 0, 0, D9POOL_MANAGED, &vb, nullptr), D9_OK);
    ASSERT_EQ(device->CreateIndexBuffer(64, 0, D9FMT_INDEX16, D9POOL_MANAGED, &ib, nullptr), D9_OK);
    // Multisampled, and the depth surface after it lockable, so these special kinds are counted
    // and given back too.
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, D9MULTISAMPLE_4_SAMPLES, 0, false, &rt, nullptr), D9_OK);
    ASSERT_EQ(device->CreateDepthStencilSurface(8, 8, D9FMT_D16, 0, 0, true, &ds, nullptr), D9_OK);
    ASSERT_EQ(device->CreateQuery(D9QUERYTYPE_OCCLUSION, &q), D9_OK);
    // The shaders are assembled from text into the token arrays that the create calls take.
    std::vector<u32> vsCode = GlTestAssemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    std::vector<u32> psCode = GlTestAssemble("ps_2_0\nmov oC0, c0\n");
    ASSERT_EQ(device->CreateVertexShader(vsCode.data(), &vs), D9_OK);
    ASSERT_EQ(device->CreatePixelShader(psCode.data(), &ps), D9_OK);
    // One for each of the nine objects, however many mip levels, cube faces or samples it has.
    EXPECT_EQ(GlObjects(), base + 9);
    // None of them was bound to the device, so each of these releases is the last one.
    for (ID9Unknown* o : std::initializer_list<ID9Unknown*>{tex, cube, vb, ib, rt, ds, q, vs, ps}) o->Release();
    EXPECT_EQ(GlObjects(), base);
}

TEST_F(LifetimeFixture, ObjectsReleasedOnOtherThreadsAreDeletedOnTheDevicesThread) {
    i32 base = GlObjects();
    std::vector<u32> vsCode = GlTestAssemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    for (int round = 0; round < 5; ++round) {
        std::vector<ID9Unknown*> objects;
        // Each round makes 32 textures and 32 shaders, so both kinds of object go through releases
        // on other threads.
        for (int i = 0; i < 32; ++i) {
            ID9Texture* t = nullptr;
            ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr), D9_OK);
            objects.push_back(t);
            ID9VertexShader* v = nullptr;
            ASSERT_EQ(device->CreateVertexShader(vsCode.data(), &v), D9_OK);
            objects.push_back(v);
        }
        // Four threads take references and release them all while the device keeps working.
        for (ID9Unknown* o : objects) o->AddRef();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Thread t takes objects t, t + 4, t + 8 and so on, 16 of the 64, so each object
                // is shared by exactly one thread and the device's thread. The number t is
                // captured by value because the loop goes on changing it.
                for (size_t i = size_t(t); i < objects.size(); i += 4) {
                    // An object enters with two references, one for each side. The extra pair
                    // raises and lowers the count while the other side may be releasing, then the
                    // thread's own reference goes.
                    objects[i]->AddRef();   // the thread holds one reference already
                    objects[i]->Release();
                    objects[i]->Release();  // its own: this or the device thread's is the last
                }
            });
        for (ID9Unknown* o : objects) o->Release();  // racing the threads' releases; the last one frees
        // Device calls overlap with the threads' releases, so objects handed over for deletion are
        // dealt with while more may still be arriving.
        for (int i = 0; i < 20; ++i) device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u | u32(i), 1.0f, 0);
        // The threads refer to this round's vector of objects, so they must end before it goes out
        // of scope.
        for (std::thread& th : threads) th.join();
    }
    // Needed after the last join: a release late in the final round may have come after the last
    // clear of the loop.
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);  // the device's thread deletes what others released
    EXPECT_EQ(GlObjects(), base);
}

}  // namespace
