// Scenes drawn through the graphics core and the back end on the GL device
// (surfaceless EGL, llvmpipe): builder shapes with one-colour materials cover
// the pixels the camera's projection predicts; sort groups and split
// renders decide what shows through translucent boxes; the shadow map holds
// the caster where the light view-projection puts it; the built-in
// vertex-colour material draws its vertices' colour.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Dx9GlSupport.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrShadow.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFmt.h"

namespace {

constexpr u32 W = 64, H = 48;
constexpr u32 kBackground = 0xFF000000;

struct Point {
    double x, y;
};

// Convex hull (Andrew's monotone chain).
std::vector<Point> Hull(std::vector<Point> p) {
    std::sort(p.begin(), p.end(), [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](const Point& o, const Point& a, const Point& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<Point> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    for (size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0)
            --k;
        h[k++] = p[i - 1];
    }
    h.resize(k - 1);
    return h;
}

// Signed distance of q to the convex polygon's boundary: positive inside.
double Inside(const std::vector<Point>& hull, const Point& q) {
    double area = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % hull.size()];
        area += a.x * b.y - b.x * a.y;
    }
    const double side = area > 0 ? 1.0 : -1.0;
    double d = 1e30;
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % hull.size()];
        const double ex = b.x - a.x, ey = b.y - a.y, len = std::sqrt(ex * ex + ey * ey);
        d = std::min(d, side * ((q.y - a.y) * ex - (q.x - a.x) * ey) / len);
    }
    return d;
}

class Dx9ScenePixelTest : public Dx9GlFixture {
protected:
    void SetUp() override {
        if (!StartGl(W, H))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        ImgBltRegisterBlitters();
        GrMaterialInstall();
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspective(GR_TRANSFORM_PROJECTION, 3.14159265f / 2, 100.0f);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        m_area = Keep(GrAreaCreate());
        m_camera = Keep(GrCameraCreate());
        GrCameraSetArea(m_camera, m_area);
        GrCameraSetFrustum(m_camera);
        m_started = true;
    }
    void TearDown() override {
        for (auto it = m_handles.rbegin(); it != m_handles.rend(); ++it)
            HandleClose(*it);
        m_handles.clear();
        if (m_started) {
            GrMaterialOpsSet(nullptr);
            GrTransformStacksSetActive(m_previous);
        }
        Dx9GlFixture::TearDown();
    }
    HHandle Keep(HHandle h) {
        if (h)
            m_handles.push_back(h);
        return h;
    }
    std::vector<u32> Frame() {
        const u32 black = kBackground;
        GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH | GR_CLEAR_STENCIL, &black);
        GrDeviceRenderFromCamera(m_device, m_camera, 0);
        GrDeviceFlush(m_device);
        std::vector<u32> pixels(W * H, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, W, H, pixels.data()));
        return pixels;
    }
    // The silhouette of a convex shape: the hull of its vertices projected by
    // the camera's view-projection into pixel coordinates.
    std::vector<Point> Silhouette(const std::vector<float3>& positions) {
        float4x4 vp;
        GrCameraGetViewProjection(m_camera, &vp);
        std::vector<Point> points;
        for (const float3& p : positions) {
            double c[4];
            for (int j = 0; j < 4; ++j)
                c[j] = p.x * vp[0][j] + p.y * vp[1][j] + p.z * vp[2][j] + vp[3][j];
            points.push_back({(c[0] / c[3] + 1) * 0.5 * W, (1 - c[1] / c[3]) * 0.5 * H});
        }
        return Hull(points);
    }
    // Pixels whose centre lies more than a pixel inside the silhouette hold
    // the colour, more than a pixel outside the background; returns how many
    // were inside.
    static u32 CheckCover(const std::vector<u32>& pixels, const std::vector<Point>& hull, u32 color,
                          u32 background = kBackground, u32 width = W, u32 height = H) {
        u32 inside = 0, wrong = 0;
        for (u32 y = 0; y < height; ++y)
            for (u32 x = 0; x < width; ++x) {
                const double d = Inside(hull, {x + 0.5, y + 0.5});
                const u32 got = pixels[y * width + x];
                if (d > 1.0) {
                    ++inside;
                    if (got != color && wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " inside is " << std::hex << got;
                } else if (d < -1.0 && got != background && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " outside is " << std::hex << got;
                }
            }
        return inside;
    }
    // The pixel a world point lands on.
    std::pair<u32, u32> PixelOf(const float3& p) {
        const std::vector<Point> one = Silhouette({p, p, p});
        if (!(one[0].x >= 0 && one[0].x < W && one[0].y >= 0 && one[0].y < H)) {
            ADD_FAILURE() << "the point lands off the screen at " << one[0].x << "," << one[0].y;
            return {0, 0};
        }
        return {u32(one[0].x), u32(one[0].y)};
    }
    static std::vector<float3> Positions(HGrGeoset geoset, u32 stride) {
        const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
        std::vector<float3> out(g->m_vertex->vertexCount);
        for (u32 i = 0; i < out.size(); ++i)
            std::memcpy(&out[i], g->m_vertex->bytes.Ptr() + i * stride, sizeof(float3));
        HandleClose(geoset);
        return out;
    }

    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    HGrArea m_area = nullptr;
    HGrCamera m_camera = nullptr;
    std::vector<HHandle> m_handles;
    bool m_started = false;
};

TEST_F(Dx9ScenePixelTest, BoxAndSphereCoverTheirProjections) {
    constexpr u32 kRed = 0xFFFF0000, kGreen = 0xFF00FF00;
    HGrMaterial red = Keep(GrBuildColorMaterial(kRed));
    HGrMaterial green = Keep(GrBuildColorMaterial(kGreen));
    const float3 boxMin{-2.5f, -1.0f, 6}, boxMax{-0.5f, 1.5f, 8};
    const float3 centre{1.6f, -0.4f, 7};
    const float radius = 1.2f;
    HGrModel box = Keep(GrBuildBox(boxMin, boxMax, red));
    HGrModel sphere = Keep(GrBuildSphere(centre, radius, 12, 24, green));
    GrModelSetArea(box, m_area);
    GrModelSetArea(sphere, m_area);
    const std::vector<u32> pixels = Frame();
    const auto boxHull = Silhouette(Positions(GrBuildBoxGeoset(boxMin, boxMax), sizeof(GrBuildBoxVertex)));
    const auto sphereHull = Silhouette(Positions(GrBuildSphereGeoset(centre, radius, 12, 24), sizeof(GrBuildVertex)));
    // The two silhouettes do not meet: each shape's pixels are checked on
    // its own with the other's masked as background.
    std::vector<u32> boxOnly = pixels, sphereOnly = pixels;
    for (u32& p : boxOnly)
        p = p == kGreen ? kBackground : p;
    for (u32& p : sphereOnly)
        p = p == kRed ? kBackground : p;
    EXPECT_GT(CheckCover(boxOnly, boxHull, kRed), 100u);
    EXPECT_GT(CheckCover(sphereOnly, sphereHull, kGreen), 80u);
}

TEST_F(Dx9ScenePixelTest, BuiltInVertexColourMaterialDrawsTheVertexColourUnlit) {
    // A square of position and packed colour (the tool views' unlit lines
    // use this format), both windings.
    struct Vertex {
        float3 position;
        u32 color;
    };
    constexpr u32 kGreen = 0xFF00FF00;
    const float z = 5;
    const Vertex vertices[4] = {{{-1, -1, z}, kGreen}, {{-1, 1, z}, kGreen}, {{1, -1, z}, kGreen}, {{1, 1, z}, kGreen}};
    const u16 indices[12] = {0, 1, 2, 2, 1, 3, 0, 2, 1, 2, 3, 1};
    HGrGeoset geoset = GrGeosetCreate(4, 0x11, vertices, 12, indices, 0);
    ASSERT_TRUE(geoset);
    HGrMaterial material = Keep(GrBuildColorVertexMaterial(GR_MATERIAL_DISABLE_CULLING));
    HGrModel square = Keep(GrModelCreate(1, &geoset, &material, nullptr, nullptr));
    HandleClose(geoset);
    GrModelSetArea(square, m_area);
    const std::vector<u32> pixels = Frame();
    std::vector<float3> corners;
    for (const Vertex& v : vertices)
        corners.push_back(v.position);
    EXPECT_GT(CheckCover(pixels, Silhouette(corners), kGreen), 150u);
}

// src over dst with the source's alpha, per colour channel (the alpha
// channel is not compared).
u32 Over(u32 src, u32 dst) {
    const double a = (src >> 24) / 255.0;
    u32 out = 0;
    for (u32 shift : {0u, 8u, 16u}) {
        const double v = ((src >> shift) & 255) * a + ((dst >> shift) & 255) * (1 - a);
        out |= u32(std::lround(v)) << shift;
    }
    return out;
}

::testing::AssertionResult SameRgb(u32 got, u32 want) {
    for (u32 shift : {0u, 8u, 16u})
        if (std::abs(int((got >> shift) & 255) - int((want >> shift) & 255)) > 1)
            return ::testing::AssertionFailure() << std::hex << "got " << got << ", expected " << want;
    return ::testing::AssertionSuccess();
}

TEST_F(Dx9ScenePixelTest, SortGroupsOnScreenOpaqueFirstThenTranslucentBackToFront) {
    constexpr u32 kRed = 0xFFFF0000, kBlue = 0x800000FF, kGreen = 0x8000FF00;
    HGrMaterial red = Keep(GrBuildColorMaterial(kRed));
    HGrMaterial blue = Keep(GrBuildColorMaterial(kBlue));
    HGrMaterial green = Keep(GrBuildColorMaterial(kGreen));
    ASSERT_EQ(HandleGetAs<CIGrMaterial>(blue, HANDLE_KEY_MATERIAL)->m_sortOrder, GR_SORT_TRANSLUCENT);
    ASSERT_EQ(HandleGetAs<CIGrMaterial>(red, HANDLE_KEY_MATERIAL)->m_sortOrder, GR_SORT_OPAQUE);
    // Linked translucent first, nearest first: the frame must reorder them.
    HGrModel nearer = Keep(GrBuildBox({-2, -1, 6}, {0, 1, 7}, blue));
    HGrModel farther = Keep(GrBuildBox({-1, -1, 8}, {1, 1, 9}, green));
    HGrModel back = Keep(GrBuildBox({-4, -3, 12}, {4, 3, 13}, red));
    for (HGrModel m : {nearer, farther, back})
        GrModelSetArea(m, m_area);
    const std::vector<u32> pixels = Frame();
    auto at = [&](float x, float y, float z) {
        const auto [px, py] = PixelOf({x, y, z});
        return pixels[py * W + px];
    };
    EXPECT_EQ(at(3.5f, 2.5f, 12), kRed);
    EXPECT_TRUE(SameRgb(at(-1.7f, 0, 6), Over(kBlue, kRed))) << "blue over red";
    EXPECT_TRUE(SameRgb(at(0.7f, 0, 8), Over(kGreen, kRed))) << "green over red";
    EXPECT_TRUE(SameRgb(at(-0.5f, 0, 6), Over(kBlue, Over(kGreen, kRed)))) << "back to front: blue over green over red";
    EXPECT_EQ(at(-6, 0, 12), kBackground) << "beside the back box";
}

TEST_F(Dx9ScenePixelTest, SplitRenderDrawsTheSetAboveThePlaneFirstUnlessSwapped) {
    constexpr u32 kBlue = 0x800000FF, kGreen = 0x8000FF00, kBlack = 0xFF000000;
    // Looking down at the origin from above and behind: a small box above
    // the plane z = 0 in front of a wide one below it on the same ray.
    GrTransformLookAt(GR_TRANSFORM_VIEW, {0, -20, 20}, {0, 0, 0}, {0, 0, 1});
    GrCameraSetFrustum(m_camera);
    HGrModel above = Keep(GrBuildBox({-1, -3, 1}, {1, -1, 3}, Keep(GrBuildColorMaterial(kBlue))));
    HGrModel below = Keep(GrBuildBox({-3, 1, -3}, {3, 3, -1}, Keep(GrBuildColorMaterial(kGreen))));
    GrModelSetArea(below, m_area);
    GrModelSetArea(above, m_area);
    auto centre = [&](u32 flags) {
        const u32 black = kBlack;
        GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH | GR_CLEAR_STENCIL, &black);
        GrDeviceRenderFromCamera(m_device, m_camera, flags);
        GrDeviceFlush(m_device);
        std::vector<u32> pixels(W * H, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, W, H, pixels.data()));
        const auto [x, y] = PixelOf({0, 0, 0});
        return pixels[y * W + x];
    };
    const u32 whole = centre(0), split = centre(GR_RENDER_SPLIT), swapped = centre(GR_RENDER_SPLIT | GR_RENDER_SPLIT_SWAP);
    // One set: back to front, the far box shows through the near one.
    EXPECT_TRUE(SameRgb(whole, Over(kBlue, Over(kGreen, kBlack))));
    // Split: the near box above the plane goes first and its depth hides the
    // far one drawn with the second set.
    EXPECT_TRUE(SameRgb(split, Over(kBlue, kBlack)));
    // Swapped: the set below first, which here is back to front again.
    EXPECT_TRUE(SameRgb(swapped, Over(kBlue, Over(kGreen, kBlack))));
}

TEST_F(Dx9ScenePixelTest, ShadowMapHoldsTheCasterWhereTheLightViewProjectionPutsIt) {
    constexpr u32 S = 64;
    const float3 mn{1, -1, 10}, mx{3, 1, 12};
    HGrModel caster = Keep(GrBuildBox(mn, mx, Keep(GrBuildColorMaterial(0xFFFF0000))));
    GrModelSetArea(caster, m_area);
    HGrCamera shadowCamera = Keep(GrCameraCreate());
    GrCameraSetArea(shadowCamera, m_area);
    HGrTexture map = Keep(GrTextureCreateRenderTargetRgb({S, S}, true));
    float4x4 invProj, camToLight, lightVP;
    float depthScale = 0;
    GrDeviceRenderDepthAndShadows(m_device, m_camera, {0.6f, -0.8f, 0}, nullptr, 1.0f, shadowCamera, map, &invProj,
                                  &camToLight, &lightVP, &depthScale);
    GrDeviceSetRenderTarget(m_device, map, true);
    std::vector<u32> texels(S * S, 0);
    ASSERT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, S, S, texels.data()));
    GrDeviceSetRenderTarget(m_device, nullptr, true);
    // The caster's texels: the hull of its corners through the returned
    // light view-projection, in the map's pixels.
    std::vector<Point> points;
    for (u32 k = 0; k < 8; ++k) {
        const float3 p = {(k & 1) ? mx.x : mn.x, (k & 2) ? mx.y : mn.y, (k & 4) ? mx.z : mn.z};
        double c[4];
        for (int j = 0; j < 4; ++j)
            c[j] = p.x * lightVP[0][j] + p.y * lightVP[1][j] + p.z * lightVP[2][j] + lightVP[3][j];
        EXPECT_GT(c[2] / c[3], 0.0);
        EXPECT_LE(c[2] / c[3], 1.0);
        points.push_back({(c[0] / c[3] + 1) * 0.5 * S, (1 - c[1] / c[3]) * 0.5 * S});
    }
    // The colour channels are compared: the caster pass leaves the map's
    // alpha to whatever blend state the device last had.
    for (u32& t : texels)
        t &= 0x00FFFFFFu;
    const u32 casterTexel = texels[(S / 2) * S + S / 2];
    EXPECT_NE(casterTexel, 0x00FFFFFFu);
    EXPECT_GT(CheckCover(texels, Hull(points), casterTexel, 0x00FFFFFFu, S, S), 300u);
}

}  // namespace
