// Draw batches on the GL device (surfaceless EGL, llvmpipe): flat triangles
// coloured by the texture factor land exactly where the CPU puts them, with
// the depth test and write, culling, alpha test, stencil and wireframe as the
// batch sets them, and a device lost in the middle of a run draws the same
// frame again once restored.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Dx9DrawSupport.h"
#include "Dx9TestSupport.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

constexpr u32 W = 32, H = 16;
constexpr u32 kBlack = 0xFF000000;

// Render-state blocks of the test shader (states 0-31 in the first mask).
std::vector<u32> Block(std::initializer_list<std::pair<u32, u32>> states) {
    std::vector<u32> block = {0, 0};
    std::vector<std::pair<u32, u32>> sorted(states);
    std::sort(sorted.begin(), sorted.end());
    for (auto [state, value] : sorted) {
        block[state / 32] |= 1u << (state % 32);
    }
    for (u32 m = 0; m < 2; ++m)
        for (auto [state, value] : sorted)
            if (state / 32 == m)
                block.push_back(value);
    return block;
}

class Dx9DrawPixelTest : public Dx9Fixture {
protected:
    void SetUp() override {
        Start(GlCreateObject);
        m_device = Create(GR_MODE_HIDDEN, W, H);
        ASSERT_TRUE(m_device);
        if (!GrDeviceValidate(m_device))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        m_context = Context();
        m_core.Install();
        m_core.Model(1);
        m_core.collages[1] = {};
        m_installed = true;
    }
    void TearDown() override {
        if (m_installed)
            m_core.Restore();
        Dx9Fixture::TearDown();
    }
    // A shader with one pass whose stage 0 outputs the texture factor.
    u32 Shader(u32 id, std::vector<u32> renderStates = {0, 0}) {
        Dx9TestPass pass;
        pass.renderStates = std::move(renderStates);
        pass.stage0 = Dx9FactorStage();
        new Dx9TestShader(m_context, id, {pass});
        return id;
    }
    // A rectangle in clip coordinates at depth z as two triangles, in the
    // winding that faces the viewer (or the other one).
    void Rect(u32 id, float x0, float y0, float x1, float y1, float z, bool facing = true) {
        std::vector<float> v = {x0, y0, z, x0, y1, z, x1, y1, z, x0, y0, z, x1, y1, z, x1, y0, z};
        if (!facing)
            for (u32 t = 0; t < 2; ++t)
                for (u32 c = 0; c < 3; ++c)
                    std::swap(v[t * 9 + 3 + c], v[t * 9 + 6 + c]);
        m_core.Triangles(id, id, v);
    }
    void Clear(u32 color = kBlack, u32 flags = GR_CLEAR_COLOR | GR_CLEAR_DEPTH | GR_CLEAR_STENCIL) {
        GrDeviceClear(m_device, flags, &color);
        GrDeviceFlush(m_device);
    }
    struct Draw {
        u32 shader, geoset, color, shaderFlags = 0x4000;
    };
    void Batch(std::initializer_list<Draw> draws) {
        Dx9BatchWriter w;
        for (const Draw& d : draws) {
            w.Material(d.shader, d.shaderFlags).Collage(1);
            w.Geoset(1, d.geoset, d.geoset).color = d.color;
        }
        ASSERT_EQ(IDxDdiExecute(ContextId(), w.Bytes(), w.Finish()), u32(DDI_OK));
    }
    std::vector<u32> Read() {
        std::vector<u32> pixels(W * H, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, W, H, pixels.data()));
        return pixels;
    }
    // The expected picture: left half (x < W/2) and right half colours.
    static ::testing::AssertionResult Halves(const std::vector<u32>& pixels, u32 left, u32 right) {
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x) {
                const u32 want = x < W / 2 ? left : right;
                if (pixels[y * W + x] != want)
                    return ::testing::AssertionFailure()
                           << "pixel " << x << "," << y << " is " << std::hex << pixels[y * W + x] << ", expected " << want;
            }
        return ::testing::AssertionSuccess();
    }

    HGrDevice m_device = nullptr;
    DxDeviceContext* m_context = nullptr;
    Dx9FakeCore m_core;
    bool m_installed = false;
};

TEST_F(Dx9DrawPixelTest, DepthTestAndWriteDecideWhichFlatColourStays) {
    Shader(5);
    Rect(1, -1, -1, 1, 1, 0.5f);   // whole target, middle depth
    Rect(2, -1, -1, 1, 1, 0.7f);   // whole target, farther
    Rect(3, 0, -1, 1, 1, 0.3f);    // right half, nearer
    Rect(4, -1, -1, 0, 1, 0.2f);   // left half, nearest, written without depth
    Rect(5, -1, -1, 0, 1, 0.25f);  // left half, behind 4 but before 1
    Clear();
    Batch({{5, 1, 0xFFFF0000}, {5, 2, 0xFF00FF00}, {5, 3, 0xFF0000FF}});
    EXPECT_TRUE(Halves(Read(), 0xFFFF0000, 0xFF0000FF)) << "the farther quad fails the test; the nearer half wins";
    // Shader flag 0x100: no depth write, so a later draw behind it still lands.
    Batch({{5, 4, 0xFFFFFF00, 0x4000 | 0x100}, {5, 5, 0xFFFFFFFF}});
    EXPECT_TRUE(Halves(Read(), 0xFFFFFFFF, 0xFF0000FF));
    // Shader flag 0x80: no depth test, the farthest quad covers everything.
    Batch({{5, 2, 0xFF204060, 0x4000 | 0x80}});
    EXPECT_TRUE(Halves(Read(), 0xFF204060, 0xFF204060));
}

TEST_F(Dx9DrawPixelTest, CullingKeepsTheFacingWindingUnlessTurnedOff) {
    Shader(5);
    Shader(6, Block({{22, 1}}));  // cull none
    Rect(1, -1, -1, 0, 1, 0.5f, true);
    Rect(2, 0, -1, 1, 1, 0.5f, false);
    Clear();
    Batch({{5, 1, 0xFFFF0000}, {5, 2, 0xFFFF0000}});
    EXPECT_TRUE(Halves(Read(), 0xFFFF0000, kBlack)) << "the default culls the other winding";
    Clear();
    Batch({{6, 1, 0xFF00FF00}, {6, 2, 0xFF00FF00}});
    EXPECT_TRUE(Halves(Read(), 0xFF00FF00, 0xFF00FF00));
}

TEST_F(Dx9DrawPixelTest, AlphaTestDropsPixelsBelowTheReference) {
    Shader(5, Block({{15, 1}, {24, 0x80}, {25, 7}}));  // alpha test on, reference 0x80, greater-or-equal
    Rect(1, -1, -1, 0, 1, 0.5f);
    Rect(2, 0, -1, 1, 1, 0.5f);
    Clear();
    Batch({{5, 1, 0x40FF0000}, {5, 2, 0xC000FF00}});
    EXPECT_TRUE(Halves(Read(), kBlack, 0xFF00FF00)) << "the back buffer has no alpha: read back opaque";
}

TEST_F(Dx9DrawPixelTest, StencilPassAndFunctionFromTheBlock) {
    if (!m_context->hasStencil)
        GTEST_SKIP() << "no stencil buffer";
    Shader(5, Block({{55, 4}}));             // stencil pass: increment-saturate
    Shader(6, Block({{56, 2}, {22, 1}}));    // stencil function: less (0 < stencil)
    Rect(1, -1, -1, 0, 1, 0.5f);
    Rect(2, -1, -1, 1, 1, 0.1f);
    Clear();
    m_context->device->SetRenderState(D9RS_STENCILENABLE, 1);
    Batch({{5, 1, 0xFF0000FF}, {6, 2, 0xFFFFFFFF}});
    m_context->device->SetRenderState(D9RS_STENCILENABLE, 0);
    EXPECT_TRUE(Halves(Read(), 0xFFFFFFFF, kBlack)) << "only where the first draw counted up";
}

TEST_F(Dx9DrawPixelTest, WireframeDrawsTheEdgesOnly) {
    Shader(5, Block({{8, 2}, {22, 1}}));  // wireframe, no culling
    m_core.Triangles(1, 1, {-0.75f, -0.75f, 0.5f, -0.75f, 0.75f, 0.5f, 0.75f, -0.75f, 0.5f});
    Clear();
    Batch({{5, 1, 0xFFFFFFFF}});
    const std::vector<u32> p = Read();
    u32 lit = 0;
    for (u32 v : p)
        lit += v == 0xFFFFFFFF;
    EXPECT_GT(lit, 10u) << "the edges are drawn";
    EXPECT_LT(lit, W * H / 4) << "the inside is not filled";
    // A pixel well inside the triangle (x 8, y 10 in a 32 x 16 target) stays clear.
    EXPECT_EQ(p[10 * W + 8], kBlack);
}

TEST_F(Dx9DrawPixelTest, ADeviceLostMidRunDrawsTheSameFrameAfterItsRestore) {
    Shader(5);
    Rect(1, -1, -1, 0, 1, 0.5f);
    Rect(2, 0, -1, 1, 1, 0.5f);
    auto frame = [&] {
        Clear();
        Batch({{5, 1, 0xFF336699}, {5, 2, 0xFFCC8844}});
        GrDevicePresent(m_device);
    };
    frame();
    const u32 resets = GrDeviceGetResetCount(m_device);
    const std::vector<u32> before = Read();
    ASSERT_TRUE(Halves(before, 0xFF336699, 0xFFCC8844));
    D3d()->InjectDeviceLost();
    GrDevicePresent(m_device);  // answered lost: the device is marked
    // A batch after the loss is answered 0 (its scene resets the device first).
    Dx9BatchWriter w;
    w.Material(5, 0x4000).Collage(1);
    w.Geoset(1, 1, 1);
    EXPECT_EQ(IDxDdiExecute(ContextId(), w.Bytes(), w.Finish()), u32(DDI_OK));
    // The device is reset (by that batch's scene or the next frame's clear);
    // the buffers went with it, so the geosets are uploaded again.
    frame();
    EXPECT_EQ(GrDeviceGetResetCount(m_device), resets + 1);
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(m_core.resident.size(), 8u) << "both geosets made resident again after the reset";
}

}  // namespace

namespace {

// The interface object's line list from caller memory, by the matrix the
// occlusion draw uploaded: a line across the middle in the default pixel
// shader's black; the occlusion triangles write nothing.
TEST_F(Dx9DrawPixelTest, CallerMemoryLinesDrawAndOcclusionTrianglesWriteNothing) {
    IDx9::CDx9Ddi* ddi = IDxDdiGetInterface(ContextId());
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ddi->SetMatrix(identity, identity);
    Clear(0xFFFFFFFF);
    const float tri[3][3] = {{-1, -1, 0.5f}, {-1, 1, 0.5f}, {1, 1, 0.5f}};
    const u32 indices[3] = {0, 1, 2};
    ASSERT_EQ(ddi->DrawTriangles(3, tri, 1, indices), u32(DDI_OK));
    struct Vertex {
        float x, y, z;
        u32 color;
    };
    const Vertex line[2] = {{-1, 0.01f, 0.5f, 0}, {1, 0.01f, 0.5f, 0}};
    ASSERT_EQ(ddi->DrawLines(1, line), u32(DDI_OK));
    const std::vector<u32> p = Read();
    u32 dark = 0;
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x)
            if (p[y * W + x] != 0xFFFFFFFF) {
                ++dark;
                EXPECT_TRUE(y == H / 2 - 1 || y == H / 2) << x << "," << y << " " << std::hex << p[y * W + x];
            }
    EXPECT_GE(dark, W - 2) << "the line crosses the target";
    EXPECT_LE(dark, W);
}

}  // namespace
