// The dx module's voxel block mesh and its two built-in shaders on the GL
// device (llvmpipe): a box of voxels seen from a corner reflects an RGBE cube
// of one colour per face, and every visible side shows the colour the shader
// formulas give on the CPU. The mesh buffers follow the block's triangulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "App/Gfx/DxVoxel.h"
#include "App/Gfx/Voxel.h"
#include "Port/D3d9/D3d9.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

// The size of the back buffer, also used to turn projected points into pixel positions when the
// image is checked.
constexpr u32 W = 96, H = 96;

// The box test reaches a component by axis number, counting from x, so x, y and z must stay in
// this order and of one type.
struct V3 {
    double x, y, z;
};
V3 Sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Mul(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Needs a vector of non-zero length.
V3 Norm(V3 a) { return Mul(a, 1.0 / std::sqrt(Dot(a, a))); }

// Cube faces +X, -X, +Y, -Y, +Z, -Z: mantissas (r, g, b) and biased exponent.
const u8 kFace[6][4] = {{200, 40, 40, 129}, {40, 200, 40, 128}, {40, 40, 200, 130},
                        {120, 120, 0, 127}, {0, 160, 160, 129}, {250, 250, 250, 126}};

// Picks the cube face as cube map lookup does: the component of largest magnitude names the axis
// and its sign the side. (-0.5, 0.2, 0.1) gives 1, the -X face. On a tie x goes before y and y
// before z.
u32 MajorFace(V3 r) {
    const double ax = std::fabs(r.x), ay = std::fabs(r.y), az = std::fabs(r.z);
    if (ax >= ay && ax >= az) return r.x >= 0 ? 0 : 1;
    if (ay >= az) return r.y >= 0 ? 2 : 3;
    return r.z >= 0 ? 4 : 5;
}

// The pixel shader's colour for a packed gradient and a view vector.
void Shade(u32 gradientWord, V3 v, double out[3]) {
    // The gradient is packed with x in bits 16..23, y in 8..15 and z in 0..7. Each byte maps
    // 0..255 to -1..1, and normalising removes the length error of that rounding.
    const V3 m = {((gradientWord >> 16) & 0xFF) / 255.0, ((gradientWord >> 8) & 0xFF) / 255.0,
                  (gradientWord & 0xFF) / 255.0};
    const V3 n = Norm({2 * m.x - 1, 2 * m.y - 1, 2 * m.z - 1});
    // The reflection uses the normal with its axes exchanged, while the falloff further down uses
    // n as unpacked. The two must not be merged, or the CPU colours stop matching the shader.
    const V3 ns = {n.x, -n.z, n.y};
    const V3 mv = Mul(v, -1);
    // Mirrors the direction from the eye about the normal; the formula holds because ns has unit
    // length.
    const V3 r = Sub(mv, Mul(ns, 2 * Dot(ns, mv)));
    const u8* s = kFace[MajorFace(r)];
    // The shared exponent is biased by 128: 129 scales the mantissas by 2 and 126 by 0.25.
    const double scale = std::ldexp(1.0, int(s[3]) - 128);
    // Zero where the surface faces the viewer, growing towards grazing angles. With f = 0 each
    // channel is 1 / (1 + 1) = 0.5, the darkest result possible. For red 200 with exponent 129 and
    // f = 0.25, h is 0.784 * 2 * 0.25 + 1 = 1.392 and the output 0.582.
    double f = 1 - Dot(n, v);
    f *= f;
    for (int c = 0; c < 3; ++c) {
        const double h = s[c] / 255.0 * scale * f + 1;
        out[c] = h / (1 + h);
    }
}

class DxVoxelGl : public testing::Test {
protected:
    void SetUp() override {
        // A failure here leaves m_device null instead of ending the test; each test asserts the
        // device first.
        m_object = GlCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        pp.backBufferWidth = W;
        pp.backBufferHeight = H;
        pp.backBufferFormat = D9FMT_A8R8G8B8;
        pp.enableAutoDepthStencil = true;
        pp.autoDepthStencilFormat = D9FMT_D24S8;
        if (m_object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &m_device) !=
            D9_OK)
            m_device = nullptr;
    }
    void TearDown() override {
        // The device goes before the object that created it, and either may be null after a failed
        // SetUp.
        if (m_device) m_device->Release();
        if (m_object) m_object->Release();
    }
    ID9Object* m_object = nullptr;
    ID9Device* m_device = nullptr;
};

TEST_F(DxVoxelGl, ShadersCarryTheirConstantsAndEmptyBlocksGiveNoBuffers) {
    ASSERT_TRUE(m_device) << "no GL device";
    // The counted length must equal the declared one, so the array neither stops short of the
    // shader's end nor carries extra tokens.
    EXPECT_EQ(D9ShaderTokenCount(g_dxVoxelVs, 0xFFFE, g_dxVoxelVsTokens), g_dxVoxelVsTokens);
    EXPECT_EQ(D9ShaderTokenCount(g_dxVoxelPs, 0xFFFF, g_dxVoxelPsTokens), g_dxVoxelPsTokens);
    EXPECT_EQ(g_dxVoxelVs[0], 0xFFFE0200u);  // vs_2_0
    EXPECT_EQ(g_dxVoxelPs[0], 0xFFFF0200u);  // ps_2_0
    // The constant table names the script's registers.
    const char* text = reinterpret_cast<const char*>(g_dxVoxelVs);
    // Built with an explicit length of four bytes per token, because bytecode contains zero bytes
    // that would end a C string early.
    const std::string vs(text, g_dxVoxelVsTokens * 4);
    EXPECT_NE(vs.find("WorldViewProjection"), std::string::npos);
    EXPECT_NE(vs.find("CameraPosition"), std::string::npos);
    const std::string ps(reinterpret_cast<const char*>(g_dxVoxelPs), g_dxVoxelPsTokens * 4);
    EXPECT_NE(ps.find("sampler0"), std::string::npos);
    DxVoxelShaders shaders;
    ASSERT_TRUE(DxVoxelShadersCreate(m_device, &shaders));
    std::vector<u8> block(DX_VOXEL_BLOCK_CELLS, 0);
    DxVoxelMesh mesh;
    // A block without solid cells counts as success: the call returns true, with no triangles and
    // a null vertex buffer.
    ASSERT_TRUE(DxVoxelMeshCreate(m_device, block.data(), &mesh));
    EXPECT_EQ(mesh.triangleCount, 0u);
    EXPECT_EQ(mesh.vertices, nullptr);
    DxVoxelMeshDraw(m_device, mesh, shaders.decl);  // nothing to draw
    DxVoxelShadersRelease(&shaders);
    EXPECT_EQ(shaders.decl, nullptr);
}

TEST_F(DxVoxelGl, BoxReflectsTheRgbeCubeAsTheCpuComputes) {
    ASSERT_TRUE(m_device) << "no GL device";
    // A box of cells 8..23 on every axis.
    std::vector<u8> block(DX_VOXEL_BLOCK_CELLS, 0);
    // x runs fastest, then y, then z, in a block of 32 cells per axis: cell (8, 8, 8) is at 8 +
    // 256 + 8192 = 8456.
    for (u32 z = 8; z < 24; ++z)
        for (u32 y = 8; y < 24; ++y)
            for (u32 x = 8; x < 24; ++x) block[x + 32 * y + 1024 * z] = 255;
    DxVoxelMesh mesh;
    ASSERT_TRUE(DxVoxelMeshCreate(m_device, block.data(), &mesh));
    TArray<u32> words;
    MeshIndexArray indices;
    // The same triangulation run on the CPU. It serves twice: to check the buffer contents here,
    // and later to find the gradient at the middle of each side.
    VoxelTriangulateBlock(block.data(), words, indices);
    ASSERT_GT(indices.Count(), 0u);
    // Each vertex takes two words, the packed position followed by the packed gradient.
    EXPECT_EQ(mesh.vertexCount, words.Count() / 2);
    EXPECT_EQ(mesh.triangleCount, indices.Count() / 3);
    void* data = nullptr;
    ASSERT_EQ(mesh.vertices->Lock(0, 0, &data, D9LOCK_READONLY), D9_OK);
    EXPECT_EQ(0, std::memcmp(data, words.Ptr(), words.Count() * 4));
    mesh.vertices->Unlock();

    DxVoxelShaders shaders;
    ASSERT_TRUE(DxVoxelShadersCreate(m_device, &shaders));
    ID9CubeTexture* cube = nullptr;
    ASSERT_EQ(m_device->CreateCubeTexture(4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    for (u32 f = 0; f < 6; ++f) {
        D9LockedRect lr;
        ASSERT_EQ(cube->LockRect(f, 0, &lr, nullptr, 0), D9_OK);
        for (u32 y = 0; y < 4; ++y)
            for (u32 x = 0; x < 4; ++x) {
                // Rows are pitch bytes apart, which may be more than 16. A8R8G8B8 lies in memory
                // as blue, green, red, alpha, so the mantissas go in reversed and the exponent
                // takes the alpha byte.
                u8* p = static_cast<u8*>(lr.bits) + y * lr.pitch + x * 4;
                p[0] = kFace[f][2];
                p[1] = kFace[f][1];
                p[2] = kFace[f][0];
                p[3] = kFace[f][3];
            }
        cube->UnlockRect(f, 0);
    }

    // Orthographic view along d onto the block's centre; the camera far away
    // so that the direction to it is -d everywhere.
    const V3 d = Norm({-1.0, -0.8, 0.6}), centre = {16, 16, 16};
    // The first cross product is shorter than 1 because d is not perpendicular to z, so it is
    // normalised; d and right are then perpendicular unit vectors and up needs no such step.
    const V3 right = Norm(Cross({0, 0, 1}, d)), up = Cross(d, right);
    const double s = 22;
    // Each row is dotted with (position, 1). The view covers 22 units either side of the centre,
    // which holds the box with its half diagonal of about 14. Depth is 0.5 at the centre and
    // changes by 1/80 per unit, so the box stays well within 0..1.
    const float wvp[16] = {float(right.x / s), float(right.y / s), float(right.z / s), float(-Dot(centre, right) / s),
                           float(up.x / s),    float(up.y / s),    float(up.z / s),    float(-Dot(centre, up) / s),
                           float(d.x / 80),    float(d.y / 80),    float(d.z / 80),    float(0.5 - Dot(centre, d) / 80),
                           0, 0, 0, 1};
    const float world[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const V3 eye = Sub(centre, Mul(d, 1e5));
    const float camera[4] = {float(eye.x), float(eye.y), float(eye.z), 1};
    // Counts are in registers of four floats: the matrix fills 0..3, the world rows 4..6 and the
    // camera 7.
    m_device->SetVertexShaderConstantF(0, wvp, 4);
    m_device->SetVertexShaderConstantF(4, world, 3);
    m_device->SetVertexShaderConstantF(7, camera, 1);
    m_device->SetTexture(0, cube);
    // Point sampling keeps each texel whole; blending mantissas and exponents of different texels
    // would give colours that belong to neither.
    m_device->SetSamplerState(0, D9SAMP_MINFILTER, D9TEXF_POINT);
    m_device->SetSamplerState(0, D9SAMP_MAGFILTER, D9TEXF_POINT);
    m_device->SetRenderState(D9RS_ZENABLE, 1);
    m_device->SetRenderState(D9RS_ZFUNC, D9CMP_LESSEQUAL);
    // With culling off the depth test alone hides the far sides, so the result does not depend on
    // the triangles' winding.
    m_device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    m_device->SetVertexShader(shaders.vertexShader);
    m_device->SetPixelShader(shaders.pixelShader);
    // The clear colour has alpha 255 while the box is drawn with alpha 0, which tells a covered
    // pixel from an empty one.
    m_device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0);
    m_device->BeginScene();
    DxVoxelMeshDraw(m_device, mesh, shaders.decl);
    m_device->EndScene();

    ID9Surface* bb = nullptr;
    ASSERT_EQ(m_device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    ID9Surface* sys = nullptr;
    ASSERT_EQ(m_device->CreateOffscreenPlainSurface(W, H, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr), D9_OK);
    // The image is copied to a system memory surface of the same size and format, which can then
    // be locked for reading.
    ASSERT_EQ(m_device->GetRenderTargetData(bb, sys), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(sys->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);

    // The three sides facing the camera: the middle of each, and its packed
    // gradient from the triangulation (the vertex nearest that point).
    u32 checked = 0;
    for (int axis = 0; axis < 3; ++axis) {
        V3 outward = {0, 0, 0};
        (&outward.x)[axis] = -(&d.x)[axis] > 0 ? 1 : -1;
        // The product is the size of d along this axis, here about 0.71, 0.57 and 0.42, so no side
        // is skipped for this view.
        if (Dot(outward, Mul(d, -1)) <= 0.2) continue;
        // The box's surface lies half a cell outside its cells 8..23.
        V3 q = {15.5, 15.5, 15.5};
        (&q.x)[axis] += 8 * (&outward.x)[axis];
        double best = 1e9;
        u32 gradient = 0;
        for (u32 i = 0; i + 1 < words.Count(); i += 2) {
            const u32 p = words[i];
            // Positions are stored in eighths of a cell: a byte of 188 is 23.5, the box's upper
            // surface.
            const V3 at = {((p >> 16) & 0xFF) / 8.0, ((p >> 8) & 0xFF) / 8.0, (p & 0xFF) / 8.0};
            const V3 diff = Sub(at, q);
            if (Dot(diff, diff) < best) best = Dot(diff, diff), gradient = words[i + 1];
        }
        // best is a squared distance. Without a vertex this close to the side's middle the
        // gradient would belong to some other place.
        ASSERT_LT(best, 1.0);
        double expected[3];
        Shade(gradient, Mul(d, -1), expected);
        const V3 rel = Sub(q, centre);
        // Repeats the projection of the matrix above and maps -1..1 to pixels, with y turned over
        // because image rows run downwards. A point at the centre lands on pixel 48, 48.
        const int px = int((Dot(rel, right) / s + 1) * 0.5 * W), py = int((1 - Dot(rel, up) / s) * 0.5 * H);
        // A small neighbourhood of the side's middle: all the same colour.
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const u8* pixel = static_cast<const u8*>(lr.bits) + (py + dy) * lr.pitch + (px + dx) * 4;
                const double got[3] = {pixel[2] / 255.0, pixel[1] / 255.0, pixel[0] / 255.0};
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(got[c], expected[c], 2.5 / 255) << "side " << axis << " channel " << c << " at "
                                                                << px + dx << "," << py + dy;
                EXPECT_EQ(pixel[3], 0) << "alpha";
            }
        ++checked;
    }
    // Makes sure the loop compared three sides and did not pass by skipping them.
    EXPECT_EQ(checked, 3u);
    // Outside the box the clear colour stays.
    EXPECT_EQ(*reinterpret_cast<const u32*>(lr.bits), 0xFF000000u);
    sys->UnlockRect();
    sys->Release();
    bb->Release();
    cube->Release();
    DxVoxelMeshRelease(&mesh);
    DxVoxelShadersRelease(&shaders);
}

}  // namespace
