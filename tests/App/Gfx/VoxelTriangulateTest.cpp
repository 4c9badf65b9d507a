// Marching cubes: the triangle table's topology case by case, the whole-field
// triangulator on analytic fields (closed, consistently wound, on the
// surface), splitting over several meshes, and the packed block variant.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "App/Gfx/Voxel.h"
#include "Core/Common/Stop.h"

namespace {

constexpr int CORNER[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
constexpr int EDGE_B[12] = {1, 2, 3, 0, 5, 6, 7, 4, 4, 5, 6, 7};

std::vector<int> Row(int c) {
    std::vector<int> r;
    for (int i = 0; g_voxelTriangles[c][i] >= 0; ++i)
        r.push_back(g_voxelTriangles[c][i]);
    return r;
}

// The faces of the cube as sets of their four edges.
const std::vector<std::set<int>> FACES = {{0, 1, 2, 3}, {4, 5, 6, 7},  {0, 4, 8, 9},
                                          {2, 6, 10, 11}, {3, 7, 8, 11}, {1, 5, 9, 10}};

TEST(VoxelTriangulate, TableHasTheClassicShape) {
    int triangles = 0;
    for (int c = 0; c < 256; ++c) {
        std::vector<int> r = Row(c);
        ASSERT_EQ(r.size() % 3, 0u) << c;
        ASSERT_LE(r.size(), 15u) << c;
        triangles += static_cast<int>(r.size() / 3);
    }
    EXPECT_EQ(triangles, 820);
    EXPECT_EQ(Row(0), std::vector<int>{});
    EXPECT_EQ(Row(255), std::vector<int>{});
    EXPECT_EQ(Row(1), (std::vector<int>{0, 8, 3}));
    EXPECT_EQ(Row(2), (std::vector<int>{0, 1, 9}));
    EXPECT_EQ(Row(3), (std::vector<int>{1, 8, 3, 9, 8, 1}));
    EXPECT_EQ(Row(128), (std::vector<int>{7, 6, 11}));
    EXPECT_EQ(Row(254), (std::vector<int>{0, 3, 8}));
}

// Per case: the edge mask is the corner pairs that differ; the row uses
// exactly those edges; inside the cube every segment is shared by two
// triangles wound oppositely; segments used once lie on a face, and each
// face's crossed edges are joined up in pairs there.
TEST(VoxelTriangulate, EveryCaseIsAClosedPatchWithItsBoundaryOnTheFaces) {
    for (int c = 0; c < 256; ++c) {
        u32 expectMask = 0;
        for (int e = 0; e < 12; ++e)
            if (((c >> (e & 7)) ^ (c >> EDGE_B[e])) & 1)
                expectMask |= 1u << e;
        ASSERT_EQ(VoxelEdgeMask(static_cast<u32>(c)), expectMask) << c;
        std::vector<int> r = Row(c);
        u32 used = 0;
        for (int e : r)
            used |= 1u << e;
        ASSERT_EQ(used, expectMask) << "case " << c;
        std::map<std::pair<int, int>, int> directed;
        for (size_t t = 0; t < r.size(); t += 3)
            for (int k = 0; k < 3; ++k)
                ++directed[{r[t + k], r[t + (k + 1) % 3]}];
        std::map<int, int> faceEnds;  // face -> crossed edges met by boundary segments
        for (auto& [seg, count] : directed) {
            ASSERT_EQ(count, 1) << "case " << c << " repeats a directed segment";
            if (directed.count({seg.second, seg.first}))
                continue;
            // A boundary segment: both ends on one face.
            int face = -1;
            for (int f = 0; f < 6; ++f)
                if (FACES[f].count(seg.first) && FACES[f].count(seg.second))
                    face = f;
            ASSERT_GE(face, 0) << "case " << c << ": segment " << seg.first << "-" << seg.second << " is inside";
            faceEnds[face] += 2;
        }
        for (int f = 0; f < 6; ++f) {
            int crossed = 0;
            for (int e : FACES[f])
                crossed += (expectMask >> e) & 1;
            EXPECT_EQ(faceEnds[f], crossed) << "case " << c << " face " << f;
        }
    }
}

struct TriField {
    VoxelDims       dims;
    std::vector<u8> v;
    TriField(u32 x, u32 y, u32 z, u8 fill = 0) : dims{x, y, z}, v(size_t(x) * y * z, fill) {}
    u8& at(u32 x, u32 y, u32 z) { return v[x + dims.x * (y + size_t(dims.y) * z)]; }
    // Density 128 + slope * f at every voxel, clamped to bytes.
    void Fill(const std::function<float(float, float, float)>& f, float slope) {
        for (u32 z = 0; z < dims.z; ++z)
            for (u32 y = 0; y < dims.y; ++y)
                for (u32 x = 0; x < dims.x; ++x)
                    at(x, y, z) = static_cast<u8>(std::clamp(std::lround(128.0f + slope * f(x, y, z)), 0l, 255l));
    }
    // Triangles the table gives over the visited cells (bases 1 .. dims - 3).
    int ReferenceTriangles() {
        int n = 0;
        for (u32 z = 1; z + 2 < dims.z; ++z)
            for (u32 y = 1; y + 2 < dims.y; ++y)
                for (u32 x = 1; x + 2 < dims.x; ++x) {
                    int c = 0;
                    for (int k = 0; k < 8; ++k)
                        c |= (at(x + CORNER[k][0], y + CORNER[k][1], z + CORNER[k][2]) < 128) << k;
                    n += static_cast<int>(Row(c).size() / 3);
                }
        return n;
    }
};

struct Mesh {
    MeshFloat3Array p, n;
    MeshIndexArray  i;
    bool Run(TriField& f, u32* resume = nullptr) { return VoxelTriangulate(f.dims, f.v.data(), p, n, i, resume); }
};

// Every directed edge once and its reverse once: closed and consistently wound.
void ExpectClosed(const Mesh& m) {
    std::map<std::pair<int, int>, int> directed;
    for (u32 t = 0; t < m.i.Count(); t += 3)
        for (int k = 0; k < 3; ++k)
            ++directed[{m.i[t + k], m.i[t + (k + 1) % 3]}];
    int open = 0;
    for (auto& [e, count] : directed) {
        EXPECT_EQ(count, 1);
        open += !directed.count({e.second, e.first});
    }
    EXPECT_EQ(open, 0);
}

TEST(VoxelTriangulate, UniformAndTinyFieldsGiveNothing) {
    for (u8 fill : {u8(0), u8(255)}) {
        TriField f(9, 9, 9, fill);
        Mesh  m;
        u32   resume[3] = {1, 1, 1};
        EXPECT_TRUE(m.Run(f, resume));
        EXPECT_EQ(m.p.Count(), 0u);
        EXPECT_EQ(m.i.Count(), 0u);
        EXPECT_EQ(resume[0], 9u);
    }
    for (VoxelDims d : {VoxelDims{3, 9, 9}, VoxelDims{9, 2, 9}, VoxelDims{9, 9, 0}}) {
        TriField f(d.x, d.y, d.z, 0);
        if (!f.v.empty())
            f.v[f.v.size() / 2] = 255;
        Mesh m;
        EXPECT_TRUE(m.Run(f));
        EXPECT_EQ(m.i.Count(), 0u);
    }
}

TEST(VoxelTriangulate, SingleVoxelGivesEightTrianglesOverSixVertices) {
    TriField f(12, 12, 12, 0);
    f.at(5, 5, 5) = 255;
    Mesh m;
    ASSERT_TRUE(m.Run(f));
    EXPECT_EQ(m.i.Count(), 24u);
    ASSERT_EQ(m.p.Count(), 6u);
    ExpectClosed(m);
    for (const MeshFloat3& q : m.p) {
        const float d = std::fabs(q.x - 5) + std::fabs(q.y - 5) + std::fabs(q.z - 5);
        EXPECT_TRUE(std::fabs(d - 127.0f / 255) < 1e-5f || std::fabs(d - 128.0f / 255) < 1e-5f) << d;
    }
    // Normals point away from the inside voxel.
    for (u32 k = 0; k < m.p.Count(); ++k)
        EXPECT_GT((m.p[k].x - 5) * m.n[k].x + (m.p[k].y - 5) * m.n[k].y + (m.p[k].z - 5) * m.n[k].z, 0);
}

// A stop of the script's call that runs it (Core/Common/Stop.h) ends the
// walk after the slice it is in, false, with the next slice as the place to
// resume; outside such a call, or with no stop, it runs to the end.
TEST(VoxelTriangulate, AStopOfTheCallEndsItBetweenTwoSlices) {
    TriField f(12, 12, 12, 0);
    for (u32 z = 2; z < 10; ++z)
        f.at(5, 5, z) = 255;
    Mesh whole;
    ASSERT_TRUE(whole.Run(f));
    {
        CStopScope scope;
        StopRequest(SIGTERM);
        Mesh m;
        u32 resume[3] = {1, 1, 1};
        EXPECT_FALSE(m.Run(f, resume));
        EXPECT_EQ(resume[2], 2u);
        EXPECT_LT(m.i.Count(), whole.i.Count());
        EXPECT_TRUE(scope.Stopped());
    }
    // A call that begins after the stop, before the scripts were handed it
    // (it came while the call was on its way in), ends at once.
    {
        CStopScope later;
        Mesh m;
        u32 resume[3] = {1, 1, 1};
        EXPECT_FALSE(m.Run(f, resume));
        EXPECT_TRUE(later.Stopped());
    }
    // A call that begins after the stop was handed (the run's end: a DESTROY
    // callable, an atexit function) does its whole work.
    StopMarkHanded();
    {
        CStopScope later;
        Mesh m;
        EXPECT_TRUE(m.Run(f));
        EXPECT_EQ(m.i.Count(), whole.i.Count());
        EXPECT_FALSE(later.Stopped());
    }
    StopResetForTest();
}

// Analytic surfaces: closed meshes on the surface, triangle counts as the
// table classifies the cells, outward normals.
TEST(VoxelTriangulate, AnalyticFieldsGiveClosedMeshesOnTheSurface) {
    struct Case {
        const char*                             name;
        std::function<float(float, float, float)> f;  // > 0 inside, in cells
        bool                                    closed;
    };
    const Case cases[] = {
        {"sphere", [](float x, float y, float z) { return 9.3f - std::hypot(x - 16.2f, y - 15.7f, z - 16.4f); }, true},
        {"torus",
         [](float x, float y, float z) {
             const float q = std::hypot(x - 16.1f, y - 16.3f) - 9.0f;
             return 3.7f - std::hypot(q, z - 15.8f);
         },
         true},
        {"plane", [](float x, float y, float z) { return 0.3f * x + 0.5f * y + 0.81f * z - 20.2f; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TriField f(33, 33, 33);
        f.Fill(c.f, 12.0f);
        Mesh m;
        ASSERT_TRUE(m.Run(f));
        ASSERT_GT(m.i.Count(), 300u);
        EXPECT_EQ(static_cast<int>(m.i.Count() / 3), f.ReferenceTriangles());
        if (c.closed)
            ExpectClosed(m);
        for (u32 k = 0; k < m.p.Count(); ++k) {
            const MeshFloat3& q = m.p[k];
            ASSERT_LT(std::fabs(c.f(q.x, q.y, q.z)), 0.08f) << q.x << " " << q.y << " " << q.z;
            // Outward: moving along the normal goes outside.
            const float len = std::hypot(m.n[k].x, m.n[k].y, m.n[k].z);
            ASSERT_GT(len, 0);
            EXPECT_LT(c.f(q.x + m.n[k].x / len * 0.1f, q.y + m.n[k].y / len * 0.1f, q.z + m.n[k].z / len * 0.1f), 0);
        }
        for (u32 k = 0; k < m.i.Count(); ++k)
            ASSERT_LT(m.i[k], m.p.Count());
    }
}

// A rough field needs several meshes: each stops at the cell that took it to
// 65,520 vertices and the next starts at that same cell, so the meshes hold
// every cell's triangles with the split cells' twice.
TEST(VoxelTriangulate, LargeFieldsSplitAndResumeAtTheSameCell) {
    TriField f(48, 48, 48);
    u32   state = 12345;
    for (u8& v : f.v) {
        state = state * 1103515245u + 12345u;
        v = static_cast<u8>(state >> 16);
    }
    const int reference = f.ReferenceTriangles();
    u32       resume[3] = {0, 0, 0};  // below 1 counts as 1
    int       meshes = 0, total = 0, repeated = 0;
    u32       lastCell[3] = {};
    Mesh      m;
    std::vector<u16> previousTail;
    while (true) {
        const bool done = m.Run(f, resume);
        ++meshes;
        total += static_cast<int>(m.i.Count() / 3);
        for (u32 k = 0; k < m.i.Count(); ++k)
            ASSERT_LT(m.i[k], m.p.Count());
        if (meshes > 1) {
            // The repeated cell's triangles open this mesh.
            int c = 0;
            for (int k = 0; k < 8; ++k)
                c |= (f.at(lastCell[0] + CORNER[k][0], lastCell[1] + CORNER[k][1], lastCell[2] + CORNER[k][2]) < 128)
                     << k;
            repeated += static_cast<int>(Row(c).size() / 3);
        }
        if (done) {
            EXPECT_EQ(resume[0], 48u);
            EXPECT_EQ(resume[2], 48u);
            break;
        }
        EXPECT_GE(m.p.Count(), VOXEL_SPLIT_VERTICES);
        EXPECT_LT(m.p.Count(), VOXEL_MAX_VERTICES);
        lastCell[0] = resume[0];
        lastCell[1] = resume[1];
        lastCell[2] = resume[2];
        ASSERT_LT(meshes, 100);
    }
    EXPECT_GT(meshes, 2);
    EXPECT_EQ(total - repeated, reference);

    // Without a resume position the first part comes back, never wrapped.
    Mesh once;
    EXPECT_FALSE(once.Run(f));
    EXPECT_GE(once.p.Count(), VOXEL_SPLIT_VERTICES);
    for (u32 k = 0; k < once.i.Count(); ++k)
        ASSERT_LT(once.i[k], once.p.Count());
}

TEST(VoxelTriangulate, ThreadsTriangulateAtOnceWithTheirOwnTables) {
    TriField f(24, 24, 24);
    f.Fill([](float x, float y, float z) { return 7.0f - std::hypot(x - 11.5f, y - 12.2f, z - 11.9f); }, 20.0f);
    Mesh expect;
    ASSERT_TRUE(expect.Run(f));
    std::vector<std::thread> threads;
    std::vector<int>         mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                Mesh m;
                m.Run(f);
                if (m.i.Count() != expect.i.Count() || m.p.Count() != expect.p.Count() ||
                    !std::equal(m.i.begin(), m.i.end(), expect.i.begin()))
                    ++mismatches[t];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Block variant

struct Block {
    std::vector<u8> v = std::vector<u8>(32 * 32 * 32, 0);
    u8& at(int x, int y, int z) { return v[x + 32 * y + 1024 * z]; }
};

struct Packed {
    int x, y, z, gx, gy, gz;
};
Packed Unpack(const TArray<u32>& vertices, u32 k) {
    const u32 a = vertices[2 * k], b = vertices[2 * k + 1];
    EXPECT_EQ(a >> 24, 0u);
    EXPECT_EQ(b >> 24, 0u);
    return {int((a >> 16) & 0xFF), int((a >> 8) & 0xFF), int(a & 0xFF),
            int((b >> 16) & 0xFF), int((b >> 8) & 0xFF), int(b & 0xFF)};
}

TEST(VoxelTriangulateBlock, AnEdgeFromZeroToFullHasItsVertexHalfway) {
    Block b;
    b.at(11, 10, 10) = 255;  // the cell (10, 10, 10) crosses edge 0 from 0 to 255
    TArray<u32>    vertices;
    MeshIndexArray indices;
    ASSERT_TRUE(VoxelTriangulateBlock(b.v.data(), vertices, indices));
    EXPECT_EQ(indices.Count(), 24u);  // eight cells around the voxel, a triangle each
    EXPECT_EQ(vertices.Count(), 48u);  // no sharing: 3 vertices per cell
    bool found = false;
    for (u32 k = 0; k < vertices.Count() / 2; ++k) {
        Packed p = Unpack(vertices, k);
        // T = 32896 / 255 = 129: four eighths from the first corner.
        if (p.y == 80 && p.z == 80 && p.x == 84)
            found = true;
        // Positions are within one cell of the voxel (in eighths).
        EXPECT_LE(std::abs(p.x - 88) + std::abs(p.y - 80) + std::abs(p.z - 80), 8);
    }
    EXPECT_TRUE(found);
}

TEST(VoxelTriangulateBlock, MatchesTheWholeFieldTriangulatorOnASphere) {
    Block b;
    TriField f(34, 34, 34);
    auto  sphere = [](float x, float y, float z) { return 10.2f - std::hypot(x - 15.6f, y - 16.1f, z - 15.3f); };
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                b.at(x, y, z) = static_cast<u8>(std::clamp(std::lround(128.0f + 12.0f * sphere(x, y, z)), 0l, 255l));
    TArray<u32>    vertices;
    MeshIndexArray indices;
    ASSERT_TRUE(VoxelTriangulateBlock(b.v.data(), vertices, indices));
    int reference = 0;
    for (int z = 0; z < 31; ++z)
        for (int y = 0; y < 31; ++y)
            for (int x = 0; x < 31; ++x) {
                int c = 0;
                for (int k = 0; k < 8; ++k)
                    c |= (b.at(x + CORNER[k][0], y + CORNER[k][1], z + CORNER[k][2]) < 128) << k;
                reference += static_cast<int>(Row(c).size() / 3);
            }
    EXPECT_EQ(static_cast<int>(indices.Count() / 3), reference);
    for (u32 k = 0; k < vertices.Count() / 2; ++k) {
        Packed p = Unpack(vertices, k);
        ASSERT_LT(std::fabs(sphere(p.x / 8.0f, p.y / 8.0f, p.z / 8.0f)), 0.15f);
        // The biased gradient points inwards (density rises towards the centre).
        const float gx = p.gx - 127.5f, gy = p.gy - 127.5f, gz = p.gz - 127.5f;
        EXPECT_LT(gx * (p.x / 8.0f - 15.6f) + gy * (p.y / 8.0f - 16.1f) + gz * (p.z / 8.0f - 15.3f), 0);
    }
    for (u32 k = 0; k < indices.Count(); ++k)
        ASSERT_LT(indices[k], vertices.Count() / 2);
}

TEST(VoxelTriangulateBlock, StopsAtTheLimitsWithoutWritingPastThem) {
    Block b;
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                b.at(x, y, z) = ((x + y + z) & 1) ? 255 : 0;
    TArray<u32>    vertices;
    MeshIndexArray indices;
    EXPECT_FALSE(VoxelTriangulateBlock(b.v.data(), vertices, indices));
    EXPECT_LT(vertices.Count() / 2, VOXEL_MAX_VERTICES);
    EXPECT_LT(indices.Count(), VOXEL_MAX_INDICES);
    EXPECT_GT(indices.Count(), 60000u);
    for (u32 k = 0; k < indices.Count(); ++k)
        ASSERT_LT(indices[k], vertices.Count() / 2);
}

TEST(VoxelTriangulateBlock, SurfacesOnTheBlockFacesReadOnlyTheBlock) {
    Block b;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            b.at(x, y, 0) = 255;   // the bottom face inside
            b.at(31, x, y) = 255;  // and the far x face
        }
    TArray<u32>    vertices;
    MeshIndexArray indices;
    ASSERT_TRUE(VoxelTriangulateBlock(b.v.data(), vertices, indices));
    EXPECT_GT(indices.Count(), 0u);
    for (u32 k = 0; k < vertices.Count() / 2; ++k) {
        Packed p = Unpack(vertices, k);
        EXPECT_LE(p.x, 248);
        EXPECT_LE(p.z, 248);
    }
}

}  // namespace
