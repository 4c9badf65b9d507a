// The mesh utilities: adjacency, cleaning, area-weighted normals, welding,
// optimisation and the attribute table. Vertex-cache quality is measured with
// meshoptimizer's own analyser.
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Port/D3dx/Mesh/DxMesh.h"

namespace {

// Position, normal, one float of payload.
struct Vertex {
    // Sits at offset 0; the helpers below copy positions as 12 raw bytes, so it has to stay three
    // packed floats.
    float p[3];
    // Starts at byte 12, the offset that the normals test passes to DxMeshComputeNormals.
    float n[3];
    // Tells apart vertices that share a position. Grid stores the vertex's own number here, so its
    // origin can still be read after a reordering.
    float tag;
};
// 28 bytes: seven floats without padding, so comparing whole vertices by bytes is meaningful.
constexpr u32 STRIDE = sizeof(Vertex);
constexpr u32 OPTIONS = DX_MESH_32BIT | DX_MESH_SYSTEMMEM;

// Three own vertices per triangle, as the .obj reader builds them.
DxMesh* Soup(const std::vector<std::array<float, 9>>& tris) {
    // Faces share no index here, only equal positions; joining them is left to the adjacency or
    // the weld under test. The caller releases the mesh.
    DxMesh* m = DxMeshCreate(static_cast<u32>(tris.size()), static_cast<u32>(tris.size() * 3), OPTIONS, STRIDE);
    Vertex* v = reinterpret_cast<Vertex*>(DxMeshVertices(m));
    for (size_t t = 0; t < tris.size(); ++t)
        for (u32 k = 0; k < 3; ++k) {
            // Only the position is written. The welding test relies on normal and tag starting out
            // alike in all vertices.
            std::memcpy(v[3 * t + k].p, &tris[t][3 * k], 12);
            DxMeshIndices(m)[3 * t + k] = static_cast<u32>(3 * t + k);
        }
    return m;
}

// A w x h grid of quads in the z = 0 plane, vertices shared, triangles in a
// shuffled order (a poor order for the vertex cache).
DxMesh* Grid(u32 w, u32 h, u32 variant) {
    std::vector<std::array<u32, 3>> tris;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            // The corners of one quad: for w = 2 and x = y = 1 they are a = 4, b = 5, c = 7, d =
            // 8, giving the triangles (4,5,8) and (4,8,7). Both wind the same way and run along
            // the diagonal a-d in opposite directions, which is what lets the adjacency join them.
            u32 a = y * (w + 1) + x, b = a + 1, c = a + w + 1, d = c + 1;
            tris.push_back({a, b, d});
            tris.push_back({a, d, c});
        }
    // A fixed seed, so repeated runs with one standard library start from the same order and the
    // measured ratios can be compared.
    std::mt19937 rng(variant);
    std::shuffle(tris.begin(), tris.end(), rng);
    DxMesh* m = DxMeshCreate(static_cast<u32>(tris.size()), (w + 1) * (h + 1), OPTIONS, STRIDE);
    Vertex* v = reinterpret_cast<Vertex*>(DxMeshVertices(m));
    for (u32 y = 0; y <= h; ++y)
        for (u32 x = 0; x <= w; ++x) {
            Vertex& o = v[y * (w + 1) + x];
            o.p[0] = float(x);
            o.p[1] = float(y);
            // Exact as a float: the largest grid used has 121 * 121 = 14641 vertices, far below
            // 2^24.
            o.tag = float(y * (w + 1) + x);
        }
    for (size_t t = 0; t < tris.size(); ++t)
        std::copy_n(tris[t].data(), 3, &DxMeshIndices(m)[3 * t]);
    return m;
}

// Every face as its corner positions, rotated so that the smallest comes
// first (winding kept), sorted.
std::vector<std::array<float, 9>> Faces(const DxMesh* m) {
    // The result doesn't depend on face order, vertex numbering or the starting corner, so an
    // optimised mesh can be compared with its source. Indices are followed unchecked, so the mesh
    // must not hold faces marked as removed.
    std::vector<std::array<float, 9>> out;
    const Vertex* v = reinterpret_cast<const Vertex*>(DxMeshVertices(m));
    for (u32 f = 0; f < DxMeshGetFaceCount(m); ++f) {
        std::array<std::array<float, 3>, 3> c;
        for (u32 k = 0; k < 3; ++k)
            std::memcpy(c[k].data(), v[DxMeshIndices(m)[3 * f + k]].p, 12);
        // Arrays compare lexicographically. For corners (1,0,0), (1,1,0), (0,0,0) r is 2 and the
        // face becomes (0,0,0), (1,0,0), (1,1,0). Rotating instead of sorting the corners keeps a
        // flipped triangle different.
        u32 r = static_cast<u32>(std::min_element(c.begin(), c.end()) - c.begin());
        std::array<float, 9> face;
        for (u32 k = 0; k < 3; ++k)
            std::memcpy(&face[3 * k], c[(r + k) % 3].data(), 12);
        out.push_back(face);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Average vertices transformed per triangle with a simulated cache of 16 entries; lower is better.
// It can't exceed 3, and a large regular grid approaches 0.5 at best. The two zeros switch off the
// warp and primitive group limits.
float Acmr(const DxMesh* m) {
    return meshopt_analyzeVertexCache(DxMeshIndices(m), DxMeshGetFaceCount(m) * 3, DxMeshGetVertexCount(m), 16, 0, 0)
        .acmr;
}

TEST(DxMesh, CreateRefusesWhatItCannotHold) {
    EXPECT_EQ(DxMeshCreate(1, 3, DX_MESH_SYSTEMMEM, STRIDE), nullptr);  // 16-bit
    // 8 bytes are fewer than the 12 that a position takes.
    EXPECT_EQ(DxMeshCreate(1, 3, OPTIONS, 8), nullptr);
    EXPECT_EQ(DxMeshCreate(DX_MESH_MAX_FACES + 1, 3, OPTIONS, STRIDE), nullptr);
    EXPECT_EQ(DxMeshCreate(1, DX_MESH_MAX_VERTICES + 1, OPTIONS, STRIDE), nullptr);
    // A stride wider than Vertex and a vertex count that is no multiple of three: the three sizes
    // are independent of each other.
    DxMesh* m = DxMeshCreate(2, 5, OPTIONS, 132);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(DxMeshGetFaceCount(m), 2u);
    EXPECT_EQ(DxMeshGetVertexCount(m), 5u);
    EXPECT_EQ(DxMeshGetStride(m), 132u);
    DxMeshRelease(m);
}

TEST(DxMesh, AdjacencyJoinsFacesThatShareAPointPairTheOtherWay) {
    // Two triangles of a square with their own vertices; a third far away.
    DxMesh* m = Soup({{0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 0, 1, 0}, {5, 5, 5, 6, 5, 5, 5, 6, 5}});
    // Entry 3 * f + e is the face across edge e of face f, the edge from corner e to corner (e +
    // 1) % 3.
    u32 adj[9];
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    const u32 N = DX_MESH_NONE;
    // Face 0 runs its edge 2 from (1,1,0) to (0,0,0), and face 1 runs its edge 0 the other way. So
    // adj[2] is 1 and adj[3] is 0; the rest have no partner.
    EXPECT_EQ(std::vector<u32>(adj, adj + 9), (std::vector<u32>{N, N, 1, 0, N, N, N, N, N}));
    // Nearly equal points meet only with an epsilon.
    reinterpret_cast<Vertex*>(DxMeshVertices(m))[3].p[0] = 1e-4f;
    // Vertex 3 is the first corner of face 1, now 1e-4 off its twin. An epsilon of 0 demands equal
    // positions.
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    EXPECT_EQ(adj[2], N);
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 1e-3f, adj));
    EXPECT_EQ(adj[2], 1u);
    // The mesh has vertices 0 to 8, so 9 is the first index out of range, and the whole call must
    // fail.
    DxMeshIndices(m)[4] = 9;
    EXPECT_FALSE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    DxMeshRelease(m);
}

TEST(DxMesh, NormalsAreAreaWeightedOverTheFacesAroundAPoint) {
    // A roof: a large face in the plane z = 0 and a small one in the plane
    // x = 0, sharing the edge from (0,0,0) to (0,1,0).
    DxMesh* m = Soup({{0, 0, 0, 0, 1, 0, -4, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 1}});
    u32 adj[6], cleanAdj[6];
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    // Each vertex belongs to one face only, so nothing is split and the count stays 6. The normals
    // then use the adjacency of the cleaned mesh, not that of the source.
    DxMesh* clean = DxMeshClean(DX_CLEAN_SIMPLIFICATION, m, adj, cleanAdj);
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(DxMeshGetVertexCount(clean), 6u);
    const u32 options = DX_TANGENT_GENERATE_IN_PLACE | DX_TANGENT_CALCULATE_NORMALS | DX_TANGENT_WEIGHT_BY_AREA;
    ASSERT_TRUE(DxMeshComputeNormals(clean, 12, cleanAdj, options));
    const Vertex* v = reinterpret_cast<const Vertex*>(DxMeshVertices(clean));
    // Face normals (v1 - v0) x (v2 - v0): (0,0,4) and (-1,0,0). On the shared
    // edge the sum (-1,0,4) normalised; elsewhere each face's own.
    const float s = 1.0f / std::sqrt(17.0f);
    // The cross products have lengths 4 and 1, twice the face areas, so adding them unnormalised
    // gives the weighting: about (-0.243, 0, 0.970), where equal weights would give (-0.707, 0,
    // 0.707). Vertices 0, 1, 3 and 4 lie on the shared edge and get the sum although the faces
    // share no index.
    const float expect[6][3] = {{-s, 0, 4 * s}, {-s, 0, 4 * s}, {0, 0, 1}, {-s, 0, 4 * s}, {-s, 0, 4 * s}, {-1, 0, 0}};
    for (u32 i = 0; i < 6; ++i)
        for (u32 c = 0; c < 3; ++c)
            EXPECT_NEAR(v[i].n[c], expect[i][c], 1e-6f) << i << "," << c;
    EXPECT_FALSE(DxMeshComputeNormals(clean, 12, cleanAdj, options | 0x1));  // wrap in u: not provided
    // A normal at byte 17 would end at byte 29, one past the 28-byte vertex.
    EXPECT_FALSE(DxMeshComputeNormals(clean, STRIDE - 11, cleanAdj, options));
    DxMeshRelease(clean);
    DxMeshRelease(m);
}

TEST(DxMesh, CleanSplitsBowTiesAndBackToBackFaces) {
    // Two triangles meeting only at vertex 0.
    DxMesh* m = DxMeshCreate(2, 5, OPTIONS, STRIDE);
    Vertex* v = reinterpret_cast<Vertex*>(DxMeshVertices(m));
    const float pts[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {-1, 0, 0}, {-1, -1, 0}};
    for (u32 i = 0; i < 5; ++i)
        std::memcpy(v[i].p, pts[i], 12);
    // The faces share vertex 0 but no edge, so no walk across neighbours leads from one to the
    // other; that makes the vertex a bow tie.
    const u32 idx[6] = {0, 1, 2, 0, 3, 4};
    std::copy_n(idx, 6, DxMeshIndices(m));
    u32 adj[6], out[6];
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    DxMesh* c = DxMeshClean(DX_CLEAN_BOWTIES, m, adj, out);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DxMeshGetVertexCount(c), 6u);
    EXPECT_EQ(DxMeshIndices(c)[0], 0u);
    // Face 0 keeps vertex 0. Face 1 gets a copy appended after the five existing vertices, so its
    // first corner becomes 5.
    EXPECT_EQ(DxMeshIndices(c)[3], 5u);
    // The copy must carry the whole vertex, normal and payload included, not just the position.
    EXPECT_EQ(std::memcmp(&reinterpret_cast<const Vertex*>(DxMeshVertices(c))[5], &v[0], STRIDE), 0);
    DxMeshRelease(c);
    // The same three vertices wound both ways.
    const u32 twice[6] = {0, 1, 2, 0, 2, 1};
    std::copy_n(twice, 6, DxMeshIndices(m));
    ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adj));
    c = DxMeshClean(DX_CLEAN_BACKFACING, m, adj, out);
    ASSERT_NE(c, nullptr);
    // All three corners of the second face are duplicated: 5 + 3 = 8. Vertices 3 and 4 are no
    // longer used by a face but still count, as cleaning doesn't compact.
    EXPECT_EQ(DxMeshGetVertexCount(c), 8u);
    EXPECT_EQ(std::vector<u32>(DxMeshIndices(c), DxMeshIndices(c) + 6), (std::vector<u32>{0, 1, 2, 5, 6, 7}));
    DxMeshRelease(c);
    // Only faces 0 and 1 exist, so an adjacency entry of 7 is refused rather than followed.
    adj[0] = 7;  // no such face
    EXPECT_EQ(DxMeshClean(DX_CLEAN_SIMPLIFICATION, m, adj, out), nullptr);
    DxMeshRelease(m);
}

TEST(DxMesh, WeldJoinsOnlyIdenticalVertices) {
    DxMesh* m = Soup({{0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 0, 1, 0}});
    // The second (1,1,0) differs in its payload only.
    reinterpret_cast<Vertex*>(DxMeshVertices(m))[4].tag = 1.0f;
    // Vertex 3 equals vertex 0 and disappears; vertex 4 stays apart from vertex 2 because of its
    // tag. The survivors close up, so old 4 and 5 become 3 and 4.
    EXPECT_EQ(DxMeshWeldIdentical(m), 5u);
    EXPECT_EQ(std::vector<u32>(DxMeshIndices(m), DxMeshIndices(m) + 6), (std::vector<u32>{0, 1, 2, 0, 3, 4}));
    // The weld works in place, and a second run finds nothing more to join.
    EXPECT_EQ(DxMeshWeldIdentical(m), 5u);
    // Gives vertex 2 the payload of its twin, which is vertex 3 since the first weld. Now they
    // join and the last vertex moves down to 3.
    reinterpret_cast<Vertex*>(DxMeshVertices(m))[2].tag = 1.0f;
    EXPECT_EQ(DxMeshWeldIdentical(m), 4u);
    EXPECT_EQ(std::vector<u32>(DxMeshIndices(m), DxMeshIndices(m) + 6), (std::vector<u32>{0, 1, 2, 0, 2, 3}));
    DxMeshRelease(m);
}

TEST(DxMesh, OptimiseKeepsEveryTriangleAndImprovesTheVertexCache) {
    for (u32 size : {8u, 40u, 120u}) {
        DxMesh* m = Grid(size, size, size);
        const u32 faces = DxMeshGetFaceCount(m);
        // Sized by the source mesh: three adjacency entries per face, one remap entry per face and
        // per vertex.
        std::vector<u32> adjacency(faces * 3), adjOut(faces * 3), faceRemap(faces), vertexRemap(DxMeshGetVertexCount(m));
        ASSERT_TRUE(DxMeshGenerateAdjacency(m, 0.0f, adjacency.data()));
        const u32 flags =
            DX_MESHOPT_COMPACT | DX_MESHOPT_ATTRSORT | DX_MESHOPT_VERTEXCACHE | DX_MESHOPT_DEVICEINDEPENDENT;
        DxMesh* o = DxMeshOptimize(m, flags, adjacency.data(), adjOut.data(), faceRemap.data(), vertexRemap.data());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(DxMeshGetFaceCount(o), faces);
        EXPECT_EQ(Faces(o), Faces(m));
        const float before = Acmr(m), after = Acmr(o);
        // Asks for at least a fifth fewer transforms per triangle, not for a particular order.
        EXPECT_LT(after, before * 0.8f) << size << ": " << before << " -> " << after;
        RecordProperty("acmr_" + std::to_string(size), std::to_string(before) + " -> " + std::to_string(after));
        // The remaps name where everything came from; the adjacency follows.
        const Vertex* ov = reinterpret_cast<const Vertex*>(DxMeshVertices(o));
        // The tag holds the vertex's number in the source, so this proves that vertexRemap leads
        // from new to old.
        for (u32 i = 0; i < DxMeshGetVertexCount(o); ++i)
            ASSERT_EQ(ov[i].tag, float(vertexRemap[i]));
        for (u32 f = 0; f < faces; ++f)
            for (u32 k = 0; k < 3; ++k) {
                // Neighbours in adjOut are new face numbers, so faceRemap turns them back before
                // the comparison. DX_MESH_NONE is tested first, as it is no index into faceRemap.
                // Comparing slot k with slot k also requires that a face's corners are not
                // rotated.
                const u32 g = adjOut[3 * f + k], old = adjacency[3 * faceRemap[f] + k];
                ASSERT_EQ(g == DX_MESH_NONE ? DX_MESH_NONE : faceRemap[g], old);
            }
        // Vertices in first-use order.
        u32 next = 0;
        // next is the number of vertices seen so far. After 0, 1, 2 an index may be at most 3; a 4
        // would mean that a vertex was skipped.
        for (u32 i = 0; i < faces * 3; ++i) {
            ASSERT_LE(DxMeshIndices(o)[i], next);
            next = std::max(next, DxMeshIndices(o)[i] + 1);
        }
        DxMeshRelease(o);
        DxMeshRelease(m);
    }
}

TEST(DxMesh, OptimiseCompactsSortsByAttributeAndTablesTheRanges) {
    DxMesh* m = Soup({{0, 0, 0, 1, 0, 0, 1, 1, 0}, {2, 0, 0, 3, 0, 0, 3, 1, 0}, {4, 0, 0, 5, 0, 0, 5, 1, 0}});
    DxMeshAttributes(m)[0] = 2;
    DxMeshAttributes(m)[1] = 1;
    DxMeshAttributes(m)[2] = 2;
    // Marking the first corner is enough to remove the face. Compacting then leaves 2 of 3 faces
    // and 6 of 9 vertices.
    DxMeshIndices(m)[6] = DX_MESH_NONE;  // a removed face
    DxMesh* o = DxMeshOptimize(m, DX_MESHOPT_COMPACT | DX_MESHOPT_ATTRSORT, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(DxMeshGetFaceCount(o), 2u);
    EXPECT_EQ(DxMeshGetVertexCount(o), 6u);
    DxAttributeRange r[4];
    ASSERT_EQ(DxMeshGetAttributeTable(o, r, 4), 2u);
    // Source face 1 has the lower attribute and moves to the front, and its vertices move with it.
    // Hence the first output vertex has x = 2 below.
    EXPECT_EQ(r[0].attribId, 1u);
    EXPECT_EQ(r[0].faceStart, 0u);
    EXPECT_EQ(r[0].faceCount, 1u);
    EXPECT_EQ(r[0].vertexStart, 0u);
    EXPECT_EQ(r[0].vertexCount, 3u);
    EXPECT_EQ(r[1].attribId, 2u);
    EXPECT_EQ(r[1].faceStart, 1u);
    EXPECT_EQ(r[1].vertexStart, 3u);
    EXPECT_EQ(r[1].vertexCount, 3u);
    EXPECT_EQ(reinterpret_cast<const Vertex*>(DxMeshVertices(o))[0].p[0], 2.0f);
    // With room for one entry the call still returns the full count, so a caller can learn the
    // size it needs.
    EXPECT_EQ(DxMeshGetAttributeTable(o, r, 1), 2u);
    DxMeshRelease(o);
    EXPECT_EQ(DxMeshOptimize(m, 0x08000000, nullptr, nullptr, nullptr, nullptr), nullptr);  // strips: not provided
    // Unlike DX_MESH_NONE, an index past the last vertex (8) is an error, not a removed face.
    DxMeshIndices(m)[6] = 9;
    EXPECT_EQ(DxMeshOptimize(m, DX_MESHOPT_COMPACT, nullptr, nullptr, nullptr, nullptr), nullptr);
    DxMeshRelease(m);
}

}  // namespace
