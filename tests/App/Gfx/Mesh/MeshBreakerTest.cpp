// The mesh breaker on the recording driver: fragments and their pairing, the
// start laws (the "egg" law with the run-time generator reproduced exactly),
// and every motion law frame by frame against the laws written out here.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "App/Gfx/MeshBreaker.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrSceneTestUtil.h"

using namespace GrTest;

namespace {

// Four triangles (two pieces) with positions, normals and texture set 0.
void MakeMesh(CMesh& m) {
    const std::vector<float3> p = {{0, 0, 0},     {10, 0, 0},   {0, 10, 0},   {10, 10, 5},
                                   {1000, 0, 0},  {1010, 0, 0}, {1000, 0, 10}, {1010, 3, 10}};
    m.positions.Assign(p.data(), u32(p.size()));
    for (u32 i = 0; i < p.size(); ++i) {
        m.normals.Add({0, 0, 1});
        m.texcoords[0].Add({0.125f * float(i), 1.0f - 0.0625f * float(i)});
    }
    const std::vector<u16> idx = {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7};
    m.indices.Assign(idx.data(), u32(idx.size()));
    m.vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_TEXCOORD0;
}

struct Vertex {
    float3 p, n;
    float2 uv;
};
static_assert(sizeof(Vertex) == 32);

// The dynaset's current vertices (locking again keeps the bytes).
std::vector<Vertex> Read(HGrDynaset d, u32 count) {
    const Vertex* v = static_cast<const Vertex*>(GrDynasetLockVertices(d, count));
    std::vector<Vertex> out(v, v + count);
    GrDynasetUnlockVertices(d, {0, 0, 0}, {1, 1, 1});
    return out;
}

// Rows as the math service writes the Euler rotation (z, then x, then y).
void Euler(double r[3][3], double z, double x, double y) {
    const double cz = std::cos(z), sz = std::sin(z), cx = std::cos(x), sx = std::sin(x), cy = std::cos(y),
                 sy = std::sin(y);
    const double m[3][3] = {{cz * cy - sz * sx * sy, sz * cy + cz * sx * sy, -cx * sy},
                            {-cx * sz, cz * cx, sx},
                            {cz * sy + sz * sx * cy, sz * sy - cz * sx * cy, cx * cy}};
    std::memcpy(r, m, sizeof m);
}

// Where a corner goes: (p - centre) rotated, plus the new position.
float3 Expected(const char* law, const float3& p, const MeshBreakerFragment& f, double time) {
    double t = time - f.startTime;
    if (t < 0)
        t = 0;
    const double d = t * (20.0 * 0.5 * t) + t * -4.0;
    const double pi = 3.14159265358979323846;
    double r[3][3];
    double np[3];
    const double c[3] = {f.centre.x, f.centre.y, f.centre.z};
    const double dir[3] = {f.direction.x, f.direction.y, f.direction.z};
    if (!std::strcmp(law, "fallDown")) {
        Euler(r, 10 * t, 10 * t, 0);
        for (int i = 0; i < 3; ++i)
            np[i] = c[i] + 3000 * t * dir[i] + (i == 2 ? 14700 * t * t : 0);
    } else {
        Euler(r, 8 * pi * t * t, 0, 16 * pi * t * t);
        const double rise = !std::strcmp(law, "spinDown") ? 1.7 : -1.7;
        for (int i = 0; i < 3; ++i)
            np[i] = c[i] + 1000 * d * (dir[i] + (i == 2 ? rise * t : 0));
    }
    const double q[3] = {p.x - c[0], p.y - c[1], p.z - c[2]};
    float3 out;
    float* o = &out.x;
    for (int i = 0; i < 3; ++i)
        o[i] = float(r[i][0] * q[0] + r[i][1] * q[1] + r[i][2] * q[2] + np[i]);
    return out;
}

class MeshBreakerTest : public SceneTest {
protected:
    CMeshBreaker* Make(const char* start, const char* transform) {
        MeshClear(m_mesh);
        MakeMesh(m_mesh);
        char why[160] = "";
        CMeshBreaker* b = CMeshBreaker::Create(m_mesh, Material(), MeshBreakerFindStart(start),
                                               MeshBreakerFindTransform(transform), why, sizeof why);
        EXPECT_NE(b, nullptr) << why;
        return b;
    }
    CMesh m_mesh;
};

TEST(MeshBreakerLaws, NamesIgnoreCaseAndUnknownNamesFindNothing) {
    EXPECT_EQ(MeshBreakerFindTransform("FALLDOWN"), MeshBreakerFindTransform("fallDown"));
    EXPECT_NE(MeshBreakerFindTransform("spinup"), nullptr);
    EXPECT_NE(MeshBreakerFindStart("TEXCOORDv"), nullptr);
    EXPECT_EQ(MeshBreakerFindStart("xAxis2"), nullptr);
    EXPECT_EQ(MeshBreakerFindTransform(""), nullptr);
    EXPECT_EQ(MeshBreakerFindStart(nullptr), nullptr);
}

TEST_F(MeshBreakerTest, FragmentsPairUpAndXAxisStartsByCentre) {
    CMeshBreaker* b = Make("xAxis", "fallDown");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->FragmentCount(), 4u);
    for (u32 k = 0; k < 4; k += 2) {
        const MeshBreakerFragment &a = b->Fragment(k), &c = b->Fragment(k + 1);
        EXPECT_EQ(0, std::memcmp(&a.centre, &c.centre, sizeof a.centre));
        EXPECT_EQ(0, std::memcmp(&a.direction, &c.direction, sizeof a.direction));
        EXPECT_EQ(a.startTime, c.startTime);
        EXPECT_EQ(a.acceleration, 20.0f);
        EXPECT_EQ(a.initialSpeed, -4.0f);
        EXPECT_NEAR(std::sqrt(a.direction.x * a.direction.x + a.direction.y * a.direction.y +
                              a.direction.z * a.direction.z), 1.0, 1e-6);
    }
    // Even fragments start by their own centre (before the pair merges).
    for (u32 k = 0; k < 4; k += 2) {
        const float3 &p0 = m_mesh.positions[m_mesh.indices[3 * k]], &p1 = m_mesh.positions[m_mesh.indices[3 * k + 1]],
                     &p2 = m_mesh.positions[m_mesh.indices[3 * k + 2]];
        const float x = (p0.x + p1.x + p2.x) * 0.33333334f;
        EXPECT_EQ(b->Fragment(k).startTime, x / 1000.0f * 0.5f + 0.5f);
    }
    // The first piece: centres (10/3, 10/3, 0) and (20/3, 20/3, 5/3) meet halfway.
    EXPECT_NEAR(b->Fragment(0).centre.x, 5.0, 1e-5);
    EXPECT_NEAR(b->Fragment(0).centre.z, 5.0 / 6.0, 1e-5);
    EXPECT_NEAR(b->Fragment(2).startTime, 3010.0 / 3000.0 * 0.5 + 0.5, 1e-6);  // x = 1010 / 3 + 2000 / 3
    delete b;
}

TEST_F(MeshBreakerTest, TimeZeroReproducesTheMeshAsOneTriangleList) {
    CMeshBreaker* b = Make("texCoordU", "spinDown");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Animate(0.0f));
    const std::vector<Vertex> v = Read(b->Dynaset(), 12);
    for (u32 i = 0; i < 12; ++i) {
        const u16 src = m_mesh.indices[i];
        EXPECT_EQ(0, std::memcmp(&v[i].p, &m_mesh.positions[src], 12)) << i;
        EXPECT_EQ(0, std::memcmp(&v[i].n, &m_mesh.normals[src], 12)) << i;
        EXPECT_EQ(0, std::memcmp(&v[i].uv, &m_mesh.texcoords[0][src], 8)) << i;
    }
    // texCoordU: the mean u of the corners of each even fragment.
    EXPECT_FLOAT_EQ(b->Fragment(0).startTime, (0.0f + 0.125f + 0.25f) * 0.33333334f);
    EXPECT_FLOAT_EQ(b->Fragment(2).startTime, (0.5f + 0.625f + 0.75f) * 0.33333334f);
    delete b;
}

// Every law, several frames: each corner lands where the law puts it, the
// normal turns with the fragment, texture coordinates stay.
TEST_F(MeshBreakerTest, FragmentsMoveByTheirLawFrameByFrame) {
    for (const char* law : {"fallDown", "spinDown", "spinUp"}) {
        CMeshBreaker* b = Make("xAxis", law);
        ASSERT_TRUE(b);
        for (float time : {0.25f, 0.5f, 0.55f, 1.0f, 1.1f, 1.6f}) {
            ASSERT_TRUE(b->Animate(time));
            const std::vector<Vertex> v = Read(b->Dynaset(), 12);
            for (u32 i = 0; i < 12; ++i) {
                const MeshBreakerFragment& f = b->Fragment(i / 3);
                const float3 e = Expected(law, m_mesh.positions[m_mesh.indices[i]], f, time);
                const double tol = 1e-4 * (1.0 + std::fabs(e.x) + std::fabs(e.y) + std::fabs(e.z));
                EXPECT_NEAR(v[i].p.x, e.x, tol) << law << " t=" << time << " v" << i;
                EXPECT_NEAR(v[i].p.y, e.y, tol) << law << " t=" << time << " v" << i;
                EXPECT_NEAR(v[i].p.z, e.z, tol) << law << " t=" << time << " v" << i;
                EXPECT_NEAR(v[i].n.x * v[i].n.x + v[i].n.y * v[i].n.y + v[i].n.z * v[i].n.z, 1.0, 1e-5);
                EXPECT_EQ(v[i].uv.x, m_mesh.texcoords[0][m_mesh.indices[i]].x);
            }
        }
        delete b;
    }
}

// fallDown: a fragment starting at time 1 is in place at 1 and has moved its
// centre by 300 * direction + (0, 0, 147) at 1.1.
TEST_F(MeshBreakerTest, FallDownMovesTheCentreByTheLaw) {
    CMeshBreaker* b = Make("xAxis", "fallDown");
    ASSERT_TRUE(b);
    const MeshBreakerFragment& f = b->Fragment(2);
    ASSERT_NEAR(f.startTime, 1.0, 0.01);
    ASSERT_TRUE(b->Animate(f.startTime));
    std::vector<Vertex> v = Read(b->Dynaset(), 12);
    for (u32 k = 0; k < 3; ++k)
        EXPECT_NEAR(v[6 + k].p.x, m_mesh.positions[m_mesh.indices[6 + k]].x, 1e-3);
    ASSERT_TRUE(b->Animate(f.startTime + 0.1f));
    v = Read(b->Dynaset(), 12);
    // The piece's centre is the mean of its two fragments' corner means.
    double moved[3] = {0, 0, 0};
    for (u32 k = 6; k < 12; ++k) {
        moved[0] += v[k].p.x / 6.0;
        moved[1] += v[k].p.y / 6.0;
        moved[2] += v[k].p.z / 6.0;
    }
    // Pieces of two triangles rotate about the piece centre, which is the mean
    // of the six corners only when both triangles' centres average to it:
    // they do here by construction of the pair (midpoint of the two means).
    const double t = (f.startTime + 0.1f) - f.startTime;
    EXPECT_NEAR(moved[0], f.centre.x + 3000 * t * f.direction.x, 0.05);
    EXPECT_NEAR(moved[1], f.centre.y + 3000 * t * f.direction.y, 0.05);
    EXPECT_NEAR(moved[2], f.centre.z + 3000 * t * f.direction.z + 14700 * t * t, 0.05);
    delete b;
}

// The "egg" law draws one value per fragment from the run-time generator
// (odd fragments draw and then take their partner's time).
TEST_F(MeshBreakerTest, EggDrawsFromTheRuntimeGeneratorOncePerFragment) {
    static u32 state;
    state = 12345;
    MeshBreakerSetRandom([] {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7fffu;
    });
    CMeshBreaker* b = Make("egg", "spinUp");
    ASSERT_TRUE(b);
    u32 s = 12345;
    for (u32 f = 0; f < 4; ++f) {
        s = s * 214013u + 2531011u;
        const u32 r = (s >> 16) & 0x7fffu;
        if (f & 1)
            continue;
        // An even fragment draws before its partner turns its direction.
        float3 own;
        MathTriangleNormal(&own, m_mesh.positions[m_mesh.indices[3 * f]], m_mesh.positions[m_mesh.indices[3 * f + 1]],
                           m_mesh.positions[m_mesh.indices[3 * f + 2]]);
        const float dz = own.z;
        EXPECT_EQ(b->Fragment(f).startTime, float(r) / 32767.0f * 0.125f + 1.0f - dz * dz) << f;
    }
    EXPECT_EQ(state, s);  // four draws, no more
    MeshBreakerSetRandom(nullptr);
    delete b;
}

TEST_F(MeshBreakerTest, RefusesBadMeshesAndTimesBeyondTheFloatRange) {
    CMesh bad;
    MakeMesh(bad);
    bad.indices[4] = 40;
    char why[160] = "";
    EXPECT_EQ(CMeshBreaker::Create(bad, Material(), MeshBreakerFindStart("egg"), MeshBreakerFindTransform("spinUp"),
                                   why, sizeof why),
              nullptr);
    EXPECT_NE(why[0], 0);
    // More triangles than 16-bit indices reach once every corner is its own vertex.
    CMesh many;
    MakeMesh(many);
    std::vector<u16> idx(3 * (MESH_BREAKER_MAX_FRAGMENTS + 1));
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = u16(i % 3);
    many.indices.Assign(idx.data(), u32(idx.size()));
    EXPECT_EQ(CMeshBreaker::Create(many, Material(), MeshBreakerFindStart("egg"), MeshBreakerFindTransform("spinUp"),
                                   why, sizeof why),
              nullptr);
    EXPECT_NE(std::string(why).find("at most 21845"), std::string::npos) << why;
    many.indices.SetCount(3 * MESH_BREAKER_MAX_FRAGMENTS);
    CMeshBreaker* most = CMeshBreaker::Create(many, Material(), MeshBreakerFindStart("texCoordV"),
                                              MeshBreakerFindTransform("spinUp"), why, sizeof why);
    ASSERT_NE(most, nullptr) << why;
    EXPECT_FLOAT_EQ(most->Fragment(0).startTime, (1.0f + 0.9375f + 0.875f) * 0.33333334f);  // mean v
    EXPECT_TRUE(most->Animate(2.0f));
    delete most;
    CMeshBreaker* b = Make("xAxis", "fallDown");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->Animate(3e30f));
    const std::vector<Vertex> v = Read(b->Dynaset(), 12);
    EXPECT_EQ(0, std::memcmp(&v[5].p, &m_mesh.positions[m_mesh.indices[5]], 12));  // left in place
    delete b;
}

}  // namespace
