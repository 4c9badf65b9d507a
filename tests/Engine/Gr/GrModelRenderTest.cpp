// Model queueing (culling, filters, sort groups, split sets, depth, counters),
// picking (rays, cones and cylinders against boxes, spheres and combined
// models; along faces and edges; through the pixels a projection puts a model
// on) and model combining.
#include <cmath>
#include <cstring>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrPerf.h"
#include "GrSceneTestUtil.h"

using namespace GrTest;

namespace {

u32 Counter(u32 counter) { return GrPerfGetCounter(counter, GR_PERIOD_IMMEDIATE); }

class GrModelRenderTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        GrPerfReset();
    }
    // A box model from mn to mx with a material of the given sort order.
    HGrModel Box(const float3& mn, const float3& mx, HGrMaterial material) {
        HGrModel model = Keep(GrBuildBox(mn, mx, material));
        GrModelCaptureFrustum(model);
        return model;
    }
    u32 Queued() const {
        u32 n = 0;
        for (const GrSortArray& a : m_queue)
            n += a.Count();
        return n;
    }
    void Clear() {
        for (GrSortArray& a : m_queue)
            a.SetCount(0);
    }
    void Render(HGrModel model, u32 flags = 0, u32 categoryMask = ~0u, u32 clipCount = 0,
                const float4* clip = nullptr) {
        IGrModelRender(IGrModelFromHandle(model), u32(IGrDeviceGetActiveId()), clipCount, clip, categoryMask, flags,
                       ~0u, m_queue);
    }
    GrSortArray m_queue[GR_SORT_SETS * GR_SORTS];
};

TEST_F(GrModelRenderTest, CulledModelsAreNotQueuedUnlessUnbounded) {
    CFakeMaterial* fm;
    HGrMaterial plain = Material(3, 1, 0, 0, 1, &fm);
    HGrMaterial unbounded = Material(3, 1, MATERIAL_UNBOUNDED);
    HGrModel front = Box({-1, -1, 40}, {1, 1, 42}, plain);
    HGrModel behind = Box({-1, -1, -42}, {1, 1, -40}, plain);
    HGrModel beyond = Box({-1, -1, 140}, {1, 1, 142}, plain);
    HGrModel side = Box({200, -1, 40}, {202, 1, 42}, unbounded);

    Render(front);
    ASSERT_EQ(m_queue[3].Count(), 1u);
    GrSubmodel* s = m_queue[3][0];
    EXPECT_EQ(s, &IGrModelFromHandle(front)->Submodel(0));
    EXPECT_EQ(s->frustumId, IGrModelFromHandle(front)->m_frustum->m_id);
    EXPECT_GT(s->depth, 0.35f);
    EXPECT_LT(s->depth, 0.45f);
    EXPECT_EQ(fm->noted, 1u);
    EXPECT_EQ(fm->lastDepth, s->depth);
    EXPECT_EQ(Counter(GR_COUNTER_TRIANGLES), 16u);
    EXPECT_EQ(Counter(GR_COUNTER_VERTICES), 26u);
    EXPECT_EQ(Counter(GR_COUNTER_SUBMODELS_VISIBLE), 1u);
    EXPECT_EQ(Counter(GR_COUNTER_BONES), 1u);

    Render(behind);
    Render(beyond);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(Counter(GR_COUNTER_SUBMODELS), 3u);
    EXPECT_EQ(Counter(GR_COUNTER_SUBMODELS_VISIBLE), 1u);

    // Outside the frustum but unbounded: queued, depth never written (0).
    Render(side);
    EXPECT_EQ(Queued(), 2u);
    EXPECT_EQ(m_queue[3][1]->depth, 0.0f);
}

TEST_F(GrModelRenderTest, FiltersCategoriesAndGroups) {
    CFakeMaterial* fm;
    HGrMaterial mat = Material(6, 1, MATERIAL_NO_SHADOW_DEPTH, 0, 1, &fm);
    HGrModel model = Box({-1, -1, 40}, {1, 1, 42}, mat);
    GrModelSetCategory(model, 4);

    Render(model, 0, ~(1u << 4));
    EXPECT_EQ(Counter(GR_COUNTER_SUBMODELS), 0u);  // nothing counted
    Render(model, GR_RENDER_DEPTH_SHADOW);
    Render(model, GR_RENDER_DEPTH_PREPASS);
    fm->ready = false;
    Render(model);
    fm->ready = true;
    GrModelSetVisible(model, false);
    Render(model);
    GrModelSetVisible(model, true);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(Counter(GR_COUNTER_SUBMODELS), 4u);

    Render(model);
    EXPECT_EQ(m_queue[6].Count(), 1u);
    EXPECT_EQ(Counter(GR_COUNTER_TRIANGLES_CATEGORY_0 + 4), 16u);
    GrModelSetEffect(model, SHADER_EFFECT_TRANSPARENT);
    Render(model);
    EXPECT_EQ(m_queue[11].Count(), 1u);

    // The submodel mask of the render call.
    Clear();
    IGrModelRender(IGrModelFromHandle(model), u32(IGrDeviceGetActiveId()), 0, nullptr, ~0u, 0, 0x1, m_queue);
    EXPECT_EQ(Queued(), 0u);
    GrModelSetUserFlags(model, 0x1);
    IGrModelRender(IGrModelFromHandle(model), u32(IGrDeviceGetActiveId()), 0, nullptr, ~0u, 0, 0x1, m_queue);
    EXPECT_EQ(Queued(), 1u);
}

// The queueing reads the material ops once per render: a table installed
// between renders (one without a readiness or texture-use op, one whose
// readiness refuses everything, then the usual one) rules the next render.
TEST_F(GrModelRenderTest, MaterialOpsInstalledBetweenRendersRuleTheNextRender) {
    CFakeMaterial* fm;
    HGrMaterial mat = Material(3, 1, 0, 0, 1, &fm);
    HGrModel model = Box({-1, -1, 40}, {1, 1, 42}, mat);
    fm->ready = false;
    Render(model);
    EXPECT_EQ(Queued(), 0u);
    static const GrMaterialOps bare = {FakeRenderInfo, nullptr, nullptr, FakeTexCoords};
    GrMaterialOpsSet(&bare);
    Render(model);  // no readiness op: ready; no texture-use op: not noted
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(fm->noted, 0u);
    static const GrMaterialOps refusing = {FakeRenderInfo, [](CRefObject*) { return false; }, FakeNote, FakeTexCoords};
    GrMaterialOpsSet(&refusing);
    fm->ready = true;
    Clear();
    Render(model);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(fm->noted, 0u);
    static const GrMaterialOps usual = {FakeRenderInfo, FakeIsReady, FakeNote, FakeTexCoords};
    GrMaterialOpsSet(&usual);
    Render(model);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(fm->noted, 1u);
    EXPECT_EQ(fm->lastDepth, m_queue[3][0]->depth);
}

TEST_F(GrModelRenderTest, ClipPlanesKeepTangentBounds) {
    HGrModel model = Box({-1, -1, 40}, {1, 1, 42}, Material());
    CIGrModel* m = IGrModelFromHandle(model);
    m->Recombine();
    const GrBound& b = m->Submodel(0).bound;
    // A plane x + w = 0 whose distance from the centre is exactly -radius.
    const float4 tangent = {1, 0, 0, -b.m_sphereRadius};
    Render(model, 0, ~0u, 1, &tangent);
    EXPECT_EQ(Queued(), 1u);
    const float4 beyond = {1, 0, 0, -b.m_sphereRadius * 1.01f};
    Render(model, 0, ~0u, 1, &beyond);
    EXPECT_EQ(Queued(), 1u);
}

TEST_F(GrModelRenderTest, NoCullDepthFromTheFarPlane) {
    HGrModel front = Box({-1, -1, 49}, {1, 1, 51}, Material());
    HGrModel behind = Box({-1, -1, -51}, {1, 1, -49}, Material());
    Render(front, GR_RENDER_NO_CULL);
    Render(behind, GR_RENDER_NO_CULL);
    ASSERT_EQ(m_queue[0].Count(), 2u);
    const GrSubmodel* f = m_queue[0][0];
    const CIGrFrustum* fr = IGrModelFromHandle(front)->m_frustum;
    const float d = fr->m_planes[4].x * f->bound.centre.x + fr->m_planes[4].y * f->bound.centre.y +
                    fr->m_planes[4].z * f->bound.centre.z + fr->m_planes[4].w;
    const double expect = ((double(fr->m_length) + d) - f->bound.m_sphereRadius) * 0.9990234375 / fr->m_length +
                          0.0009765625;
    EXPECT_NEAR(f->depth, expect, 1e-6);
    EXPECT_EQ(m_queue[0][1]->depth, 0.0f);
}

struct SplitCase {
    float zMin, zMax;
    u32 sortOrder;
    bool swap;
    u32 set;
};

TEST_F(GrModelRenderTest, SplitSetsAndCounters) {
    const SplitCase cases[] = {
        {1, 2, 3, false, 1},  {1, 2, 3, true, 1},   // above only: set 1
        {-2, -1, 3, false, 0}, {-2, -1, 8, true, 0},  // below only: set 0
        {-1, 1, 3, false, 1}, {-1, 1, 3, true, 0},   // straddling, order below 5: the set drawn first
        {-1, 1, 8, false, 0}, {-1, 1, 8, true, 1},   // straddling, order 5 or more: the set drawn second
        {1, 2, 5, false, 0},  {1, 2, 5, true, 1},    // order 5: always the set drawn second
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zMin << " " << c.sortOrder << " " << c.swap);
        // Boxes in front of the camera (+z is the view axis): place them along y so that the world z
        // range is what the case needs, then look along +y.
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformLookAt(GR_TRANSFORM_VIEW, {0, 0, 0}, {0, 1, 0}, {0, 0, 1});
        HGrModel model = Box({-1, 30, c.zMin}, {1, 32, c.zMax}, Material(c.sortOrder));
        Clear();
        const u32 c12 = Counter(12), c14 = Counter(14);
        Render(model, GR_RENDER_SPLIT | (c.swap ? u32(GR_RENDER_SPLIT_SWAP) : 0u));
        ASSERT_EQ(Queued(), 1u);
        EXPECT_EQ(m_queue[c.set * GR_SORTS + c.sortOrder].Count(), 1u);
        EXPECT_EQ(Counter(12) - c12, c.set == 0 ? 1u : 0u);
        EXPECT_EQ(Counter(14) - c14, c.set == 1 ? 1u : 0u);
    }
}

TEST_F(GrModelRenderTest, QueueingAgainAllocatesNothing) {
    HGrModel model = Box({-1, -1, 40}, {1, 1, 42}, Material());
    for (GrSortArray& a : m_queue)
        a.SetCapacityCount(1024, 0);
    const GrSubmodel* const* storage = m_queue[0].Ptr();
    for (u32 frame = 0; frame < 3; ++frame) {
        Clear();
        for (u32 i = 0; i < 1000; ++i)
            Render(model);
        EXPECT_EQ(m_queue[0].Count(), 1000u);
    }
    EXPECT_EQ(m_queue[0].Ptr(), storage);  // the arrays kept their storage
}

// -- Picking --------------------------------------------------------------------

struct RayCase {
    float3 origin, direction;
    bool hit;
    float distance;
};

TEST_F(GrModelRenderTest, RaysAgainstABoxIncludingFacesAndEdges) {
    HGrModel box = Box({0, 0, 0}, {1, 1, 1}, Material());
    const RayCase cases[] = {
        {{-5, 0.5f, 0.5f}, {1, 0, 0}, true, 5},    {{6, 0.5f, 0.5f}, {-1, 0, 0}, true, 5},
        {{0.5f, -5, 0.5f}, {0, 1, 0}, true, 5},    {{0.5f, 6, 0.5f}, {0, -1, 0}, true, 5},
        {{0.5f, 0.5f, -5}, {0, 0, 1}, true, 5},    {{0.5f, 0.5f, 6}, {0, 0, -1}, true, 5},
        {{0.5f, 0.5f, -5}, {0, 0, -1}, false, 0},  // pointing away
        {{-5, 1.5f, 0.5f}, {1, 0, 0}, false, 0},   // passing beside
        {{0.5f, 0.5f, 0.5f}, {1, 0, 0}, false, 0}, // from inside: only back faces ahead
    };
    for (const RayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin.x << " " << c.origin.y << " " << c.origin.z);
        float nearest = 1000;
        u32 index = 99;
        const int hit = GrModelPick(box, c.origin, c.direction, 0, &nearest, &index, 0);
        EXPECT_EQ(hit != 0, c.hit);
        if (c.hit) {
            EXPECT_NEAR(nearest, c.distance, 1e-4f);
            EXPECT_EQ(index, 0u);
        } else {
            EXPECT_EQ(nearest, 1000.0f);
            EXPECT_EQ(index, 99u);
        }
    }
    // A nearer hit already known: the box is not tested further.
    float nearest = 2;
    EXPECT_EQ(GrModelPick(box, {-5, 0.5f, 0.5f}, {1, 0, 0}, 0, &nearest, nullptr, 0), 0);
    EXPECT_EQ(nearest, 2.0f);
    EXPECT_ENGINE_ASSERT(GrModelPick(box, {0, 0, 0}, {1, 1, 0}, 0, &nearest, nullptr, 0), "Invalid unit vector");
}

// Rays along the faces and edges that boxes share never slip through the seam:
// exactly one of the boxes takes the hit, at the distance of the shared edge.
TEST_F(GrModelRenderTest, RaysAlongSharedFacesAndEdgesHitOneSide) {
    HGrMaterial mat = Material();
    std::vector<HHandle> geos;
    for (int qy = 0; qy < 2; ++qy)
        for (int qz = 0; qz < 2; ++qz)
            geos.push_back(GrBuildBoxGeoset({0, float(qy - 1), float(qz - 1)}, {1, float(qy), float(qz)}));
    std::vector<HGrMaterial> mats(4, mat);
    HGrModel model = Keep(GrModelCreate(4, geos.data(), mats.data(), nullptr, nullptr));
    for (HHandle g : geos)
        HandleClose(g);
    const RayCase cases[] = {
        {{-5, 0, 0}, {1, 0, 0}, true, 5},        // along the edge the four boxes share
        {{-5, 0, 0.5f}, {1, 0, 0}, true, 5},     // along the face two boxes share
        {{-5, 0.5f, 0}, {1, 0, 0}, true, 5},
        {{6, 0, 0}, {-1, 0, 0}, true, 5},        // the same from the other side
        {{0.5f, 0, -5}, {0, 0, 1}, true, 4},     // along the shared face y = 0, into the lower boxes
        {{0.5f, 0.5f, 5}, {0, 0, -1}, true, 4},
    };
    for (const RayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin.x << " " << c.origin.y << " " << c.origin.z);
        float nearest = 1000;
        u32 index = 99;
        EXPECT_TRUE(GrModelPick(model, c.origin, c.direction, 0, &nearest, &index, 0));
        EXPECT_NEAR(nearest, c.distance, 1e-4f);
        EXPECT_LT(index, 4u);
    }
}

TEST_F(GrModelRenderTest, RaysConesAndCylindersAgainstASphere) {
    HGrModel sphere = Keep(GrBuildSphere({0, 0, 10}, 2, 16, 32, Material()));
    float nearest = 1000;
    EXPECT_TRUE(GrModelPick(sphere, {0, 0, 0}, {0, 0, 1}, 0, &nearest, nullptr, 0));
    EXPECT_NEAR(nearest, 8, 1e-4f);  // the pole vertex
    // Off the axis the facets lie inside the sphere: never nearer than the true surface.
    nearest = 1000;
    const float3 dir = {0.1f / std::sqrt(1.01f), 0, 1 / std::sqrt(1.01f)};
    EXPECT_TRUE(GrModelPick(sphere, {0, 0, 0}, dir, 0, &nearest, nullptr, 0));
    // The true surface: t = d.c - sqrt((d.c)^2 - |c|^2 + r^2); the facets' sag adds at most 0.02.
    const float dc = 10 * dir.z, surface = dc - std::sqrt(dc * dc - 100 + 4);
    EXPECT_GE(nearest, surface - 1e-4f);
    EXPECT_LT(nearest, surface + 0.02f);
    // A ray passing 2.5 from the centre misses; a cylinder of radius 1 around it reaches; a cone too.
    nearest = 1000;
    EXPECT_FALSE(GrModelPick(sphere, {2.5f, 0, 0}, {0, 0, 1}, 0, &nearest, nullptr, 0));
    EXPECT_TRUE(GrModelPickOrtho(sphere, {2.5f, 0, 0}, {0, 0, 1}, 1.0f, &nearest, nullptr, 0));
    nearest = 1000;
    EXPECT_TRUE(GrModelPick(sphere, {2.5f, 0, 0}, {0, 0, 1}, 0.2f, &nearest, nullptr, 0));
}

TEST_F(GrModelRenderTest, PicksFollowTransformsSkipFlagsAndTheLastSubmodelWins) {
    HGrMaterial mat = Material(0, 1, 0, GR_SHADER_FLAG_NO_PICK);
    HGrGeoset near = GrBuildBoxGeoset({0, 0, 2}, {1, 1, 3});
    HGrGeoset far = GrBuildBoxGeoset({0, 0, 5}, {1, 1, 6});
    HHandle geos[2] = {far, near};
    HGrMaterial mats[2] = {Material(), mat};
    HGrModel model = Keep(GrModelCreate(2, geos, mats, nullptr, nullptr));
    HandleClose(near);
    HandleClose(far);
    float nearest = 1000;
    u32 index = 9;
    EXPECT_TRUE(GrModelPick(model, {0.5f, 0.5f, 0}, {0, 0, 1}, 0, &nearest, &index, 0));
    EXPECT_NEAR(nearest, 2, 1e-5f);
    EXPECT_EQ(index, 1u);
    nearest = 1000;
    EXPECT_TRUE(GrModelPick(model, {0.5f, 0.5f, 0}, {0, 0, 1}, 0, &nearest, &index, GR_PICK_SKIP_MARKED));
    EXPECT_NEAR(nearest, 5, 1e-5f);
    EXPECT_EQ(index, 0u);

    GrTransformTranslate(GR_TRANSFORM_WORLD, {10, 0, 1});
    GrModelSetTransform(model, 0);
    nearest = 1000;
    EXPECT_FALSE(GrModelPick(model, {0.5f, 0.5f, 0}, {0, 0, 1}, 0, &nearest, &index, 0));
    EXPECT_TRUE(GrModelPick(model, {10.5f, 0.5f, 0}, {0, 0, 1}, 0, &nearest, &index, 0));
    EXPECT_NEAR(nearest, 3, 1e-5f);
}

TEST_F(GrModelRenderTest, RaysThroughProjectedPixelsPickWhatCoversThem) {
    // A rotated, scaled box placed in front of the camera.
    HGrModel box = Box({-1, -1, -1}, {1, 1, 1}, Material());
    GrTransformTranslate(GR_TRANSFORM_WORLD, {2, 1, 30});
    GrTransformRotate(GR_TRANSFORM_WORLD, 0.5f, {0, 1, 0});
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 3);
    GrModelSetTransform(box, 0);
    const GrTransformMatrix world = *IGrTransformGetCurrent(GR_TRANSFORM_WORLD);
    // Points on the front face (local z = -1) and just outside the silhouette.
    struct Probe {
        float3 local;
        bool inside;
    };
    const Probe probes[] = {{{0, 0, -1}, true},      {{0.9f, 0.9f, -1}, true}, {{-0.9f, 0.2f, -1}, true},
                            {{0, 1.2f, -1}, false},  {{0, -1.2f, -1}, false}};
    for (const Probe& p : probes) {
        float3 w;
        GrMatrixTransformPoint(&world, &w, &p.local);
        float4 clip = {w.x, w.y, w.z, 1};  // the view is identity
        GrTransformProject(1, &clip);
        const float sx = clip.x / clip.w, sy = clip.y / clip.w;
        float3 origin, direction;
        GrTransformUnproject(&origin, sx, sy, false);
        GrTransformUnprojectDirection(&direction, sx, sy);
        const float length = std::sqrt(MathMagnitudeSq(direction));  // exactly unit
        direction = {direction.x / length, direction.y / length, direction.z / length};
        float nearest = 1000;
        const int hit = GrModelPick(box, origin, direction, 0, &nearest, nullptr, 0);
        EXPECT_EQ(hit != 0, p.inside) << p.local.x << " " << p.local.y;
        if (p.inside && hit) {
            const float3 at = {origin.x + direction.x * nearest, origin.y + direction.y * nearest,
                               origin.z + direction.z * nearest};
            EXPECT_NEAR(at.x, w.x, 2e-3f);
            EXPECT_NEAR(at.y, w.y, 2e-3f);
            EXPECT_NEAR(at.z, w.z, 2e-3f);
        }
    }
}

// -- Combining --------------------------------------------------------------------

TEST_F(GrModelRenderTest, CombinedGeosetsArePlacedAndPicked) {
    HGrGeoset a = GrBuildRectangleGeoset({0, 0, 1, 1}, 0, BUILD_TEXCOORDS_TEXTURE);
    HGrGeoset b = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HHandle geos[2] = {a, b};
    const float4 x[2] = {{1, 0, 0, 5}, {1, 0, 0, -5}}, y[2] = {{0, 1, 0, 0}, {0, 1, 0, 2}},
                 z[2] = {{0, 0, 1, 10}, {0, 0, 1, 20}};
    const float3 u[2] = {{1, 0, 0}, {1, 0, 0.5f}}, v[2] = {{0, 1, 0}, {0, 1, 0}};
    HGrModel model = Keep(GrModelCombineGeosets(2, geos, Material(), x, y, z, u, v, 0x21));
    HandleClose(a);
    HandleClose(b);
    ASSERT_NE(model, nullptr);
    CIGrModel* m = IGrModelFromHandle(model);
    ASSERT_EQ(m->SubmodelCount(), 1u);
    const GrSubmodel& s = m->Submodel(0);
    EXPECT_EQ(s.flags & GrSubmodel::FLAG_VISIBLE, GrSubmodel::FLAG_VISIBLE);
    EXPECT_EQ(s.effect, 0u);
    EXPECT_EQ(s.geoset, s.sourceGeoset);
    EXPECT_EQ(s.geoset->GetRefCount(), 2u);
    EXPECT_EQ(IGrGeosetGetVertexCount(s.geoset), 30u);
    EXPECT_EQ(IGrGeosetGetIndexCount(s.geoset), 54u);
    const u32 fvf = s.geoset->m_vertex->fvf;
    EXPECT_EQ(fvf, GR_FVF_POSITION | GR_FVF_NORMAL | 0x300u);  // two sets from texGen 0x21
    const byte* bytes = s.geoset->m_vertex->bytes.Ptr();
    const u32 stride = GrFvfGetSize(fvf);
    float vtx[10];
    std::memcpy(vtx, bytes + 3 * stride, sizeof(vtx));  // rectangle vertex 3: (1, 1) + (5, 0, 10)
    EXPECT_EQ(vtx[0], 6);
    EXPECT_EQ(vtx[2], 10);
    EXPECT_EQ(vtx[6], 1);  // set 0 kept from the source
    EXPECT_EQ(vtx[8], 0);  // set 1 cleared (code 2)
    std::memcpy(vtx, bytes + 4 * stride, sizeof(vtx));  // box vertex 0: set 0 translated by 0.5
    EXPECT_EQ(vtx[6], 0.5f);
    EXPECT_EQ(vtx[8], 0);

    float nearest = 1000;
    EXPECT_TRUE(GrModelPick(model, {-4.5f, 2.5f, 0}, {0, 0, 1}, 0, &nearest, nullptr, 0));
    EXPECT_NEAR(nearest, 20, 1e-4f);
    nearest = 1000;
    EXPECT_TRUE(GrModelPick(model, {5.5f, 0.5f, 0}, {0, 0, 1}, 0, &nearest, nullptr, 0));
    EXPECT_NEAR(nearest, 10, 1e-4f);
}

TEST_F(GrModelRenderTest, CombinedModelsTakeLikeSubmodelsOnly) {
    HGrMaterial like = Material(2, 4);
    HGrMaterial other = Material(2, 5);
    HGrGeoset g = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HHandle geos[3] = {g, g, g};
    HGrMaterial mats[3] = {like, other, like};
    const int visibles[3] = {1, 1, 0};
    HGrModel a = Keep(GrModelCreate(3, geos, mats, visibles, nullptr));
    HGrModel b = Keep(GrModelCreate(1, geos, mats, nullptr, nullptr));
    HandleClose(g);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {0, 0, 7});
    GrModelSetTransform(b, 0);
    const HGrModel models[2] = {a, b};
    std::vector<float3> u(4, float3{1, 0, 0}), v(4, float3{0, 1, 0});
    HGrModel combined = Keep(GrModelCombineModels(2, models, Material(), 4, u.data(), v.data(), 0));
    ASSERT_NE(combined, nullptr);
    const GrSubmodel& s = IGrModelFromHandle(combined)->Submodel(0);
    EXPECT_EQ(IGrGeosetGetVertexCount(s.geoset), 52u);  // the first submodel of each model
    float nearest = 1000;
    EXPECT_TRUE(GrModelPick(combined, {0.5f, 0.5f, 20}, {0, 0, -1}, 0, &nearest, nullptr, 0));
    EXPECT_NEAR(nearest, 12, 1e-4f);
}

TEST_F(GrModelRenderTest, CombiningPastTheIndexRangeIsRefused) {
    HGrGeoset g = GrBuildSphereGeoset({0, 0, 0}, 1, 127, 255);  // 32768 vertices
    HHandle geos[3] = {g, g, g};
    const float4 x[3] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}}, y[3] = {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}},
                 z[3] = {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}};
    const float3 u[3] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, v[3] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    EXPECT_NE(Keep(GrModelCombineGeosets(2, geos, Material(), x, y, z, u, v, 0)), nullptr);
    EXPECT_EQ(GrModelCombineGeosets(3, geos, Material(), x, y, z, u, v, 0), nullptr);
    HandleClose(g);
}

}  // namespace
