/*
 * Holds an indexed triangle mesh and the operations that connect, split, shade, weld and reorder
 * it. Adjacency is built from vertex positions and then handed to cleaning, normal computation and
 * optimizing; it has three entries per face, entry k naming the face across the edge from corner k
 * to corner (k + 1) % 3. Cleaning and optimizing leave their source alone and return a new mesh
 * that the caller must release, while normals and welding change the mesh in place. Adjacency
 * refers to faces by number, so it survives welding and cleaning, but after optimizing only the
 * rewritten array fits the new mesh.
 */
#include "Port/D3dx/Mesh/DxMesh.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

// Vertices are raw bytes, `stride` per vertex, with the position as three floats at the start.
// `indices` has three entries per face and `attributes` one, and the face count is taken from
// `attributes`, so the two must be resized together.
struct DxMesh {
    u32 stride = 0;
    std::vector<byte> vertices;
    std::vector<u32> indices;
    std::vector<u32> attributes;

    u32 FaceCount() const { return static_cast<u32>(attributes.size()); }
    u32 VertexCount() const { return static_cast<u32>(vertices.size() / stride); }
    const float* Position(u32 v) const { return reinterpret_cast<const float*>(&vertices[size_t(v) * stride]); }
};

namespace {

// Disjoint sets over the numbers 0 to n - 1, used here for vertices and for face corners.
struct UnionFind {
    std::vector<u32> parent;
    explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    u32 Find(u32 x) {
        while (parent[x] != x) {
            // Pointing each visited entry at its grandparent shortens the path, which keeps later
            // lookups quick without changing any root.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    // The smaller root becomes the parent, so a set's root is its smallest member. PointIds relies
    // on this for its ids: uniting 5 with 3 and then 5 with 1 leaves 1 as the root of all three.
    void Unite(u32 a, u32 b) {
        a = Find(a);
        b = Find(b);
        if (a != b)
            parent[std::max(a, b)] = std::min(a, b);
    }
};

// With `allowNone` an index may also be DX_MESH_NONE, which DxMeshOptimize takes as the mark of a
// face to drop. The other callers pass false because they use every index to address an array.
bool IndicesValid(const DxMesh* m, bool allowNone) {
    const u32 count = m->VertexCount();
    for (u32 i : m->indices)
        if (i >= count && !(allowNone && i == DX_MESH_NONE))
            return false;
    return true;
}

// Reads three entries per face, so the caller's array must be at least that long. It checks only
// the range of the face numbers, not that neighbours name each other.
bool AdjacencyValid(const DxMesh* m, const u32* adjacency) {
    const u32 faces = m->FaceCount();
    for (size_t i = 0; i < size_t(faces) * 3; ++i)
        if (adjacency[i] != DX_MESH_NONE && adjacency[i] >= faces)
            return false;
    return true;
}

// One id per point: vertices whose position components all lie within
// epsilon of each other share the smallest vertex number among them.
std::vector<u32> PointIds(const DxMesh* m, float epsilon) {
    const u32 count = m->VertexCount();
    UnionFind uf(count);
    std::vector<u32> order(count);
    std::iota(order.begin(), order.end(), 0u);
    auto key = [&](u32 v) {
        const float* p = m->Position(v);
        return std::make_tuple(p[0], p[1], p[2]);
    };
    // Sorting by x first lets the scan below stop early, and including y and z puts exactly equal
    // positions next to each other. The vertex number breaks ties, so the order is fully
    // determined.
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return key(a) < key(b) || (key(a) == key(b) && a < b); });
    // Zero, negative and NaN tolerances all come here, where only equal positions are joined and
    // comparing neighbours in the sorted order is enough.
    if (!(epsilon > 0.0f)) {
        for (u32 i = 1; i < count; ++i)
            if (key(order[i]) == key(order[i - 1]))
                uf.Unite(order[i], order[i - 1]);
    } else {
        for (u32 i = 0; i < count; ++i) {
            const float* a = m->Position(order[i]);
            for (u32 j = i + 1; j < count; ++j) {
                const float* b = m->Position(order[j]);
                // Since x never decreases along `order`, no later vertex can be within reach
                // either.
                if (b[0] - a[0] > epsilon)
                    break;
                // Joining is transitive: with an epsilon of 1, points at x = 0, 0.9 and 1.8 on one
                // line end up with a single id, although the outer two are 1.8 apart.
                if (std::fabs(b[1] - a[1]) <= epsilon && std::fabs(b[2] - a[2]) <= epsilon)
                    uf.Unite(order[i], order[j]);
            }
        }
    }
    std::vector<u32> ids(count);
    for (u32 v = 0; v < count; ++v)
        ids[v] = uf.Find(v);
    return ids;
}

DxMesh* CopyMesh(const DxMesh* m) { return new DxMesh(*m); }

}  // namespace

// Returns null unless the 32-bit index option is set and the sizes are within limits; a stride
// below 12 could not hold the position. Everything starts at zero, so until the caller fills the
// indices each face refers to vertex 0 three times. The result is freed with DxMeshRelease.
DxMesh* DxMeshCreate(u32 faceCount, u32 vertexCount, u32 options, u32 stride) {
    if (!(options & DX_MESH_32BIT) || faceCount > DX_MESH_MAX_FACES || vertexCount > DX_MESH_MAX_VERTICES ||
        stride < 12 || stride > DX_MESH_MAX_STRIDE)
        return nullptr;
    DxMesh* m = new DxMesh;
    m->stride = stride;
    m->vertices.assign(size_t(vertexCount) * stride, 0);
    m->indices.assign(size_t(faceCount) * 3, 0);
    m->attributes.assign(faceCount, 0);
    return m;
}

void DxMeshRelease(DxMesh* mesh) { delete mesh; }

u32 DxMeshGetFaceCount(const DxMesh* mesh) { return mesh->FaceCount(); }
u32 DxMeshGetVertexCount(const DxMesh* mesh) { return mesh->VertexCount(); }
u32 DxMeshGetStride(const DxMesh* mesh) { return mesh->stride; }
// The pointers handed out here and below lead straight into the mesh's own vectors. They end with
// the mesh, and a vertex pointer also goes stale when DxMeshWeldIdentical replaces the vertex
// storage.
byte* DxMeshVertices(DxMesh* mesh) { return mesh->vertices.data(); }
u32* DxMeshIndices(DxMesh* mesh) { return mesh->indices.data(); }
u32* DxMeshAttributes(DxMesh* mesh) { return mesh->attributes.data(); }
const byte* DxMeshVertices(const DxMesh* mesh) { return mesh->vertices.data(); }
const u32* DxMeshIndices(const DxMesh* mesh) { return mesh->indices.data(); }
const u32* DxMeshAttributes(const DxMesh* mesh) { return mesh->attributes.data(); }

// Works on point ids rather than vertex numbers, so faces connect across vertices that share a
// position but differ in other data. On a bad index it returns false before touching `adjacency`,
// which needs room for three entries per face.
bool DxMeshGenerateAdjacency(const DxMesh* m, float epsilon, u32* adjacency) {
    if (!IndicesValid(m, false))
        return false;
    const u32 faces = m->FaceCount();
    std::vector<u32> ids = PointIds(m, epsilon);
    // Directed edges by their two point ids; each edge meets the first
    // unpaired edge running the other way.
    std::unordered_map<u64, std::vector<u32>> edges;
    auto edgeKey = [](u32 a, u32 b) { return (u64(a) << 32) | b; };
    for (u32 f = 0; f < faces; ++f)
        for (u32 k = 0; k < 3; ++k) {
            u32 a = ids[m->indices[3 * f + k]], b = ids[m->indices[3 * f + (k + 1) % 3]];
            // An edge whose ends fall on one point has no direction to match, so it is left out
            // and keeps DX_MESH_NONE.
            if (a != b)
                edges[edgeKey(a, b)].push_back(3 * f + k);
        }
    std::fill(adjacency, adjacency + size_t(faces) * 3, DX_MESH_NONE);
    std::vector<bool> paired(size_t(faces) * 3, false);
    for (u32 f = 0; f < faces; ++f)
        for (u32 k = 0; k < 3; ++k) {
            const u32 e = 3 * f + k;
            u32 a = ids[m->indices[e]], b = ids[m->indices[3 * f + (k + 1) % 3]];
            if (paired[e] || a == b)
                continue;
            // Neighbours with the same winding run a shared edge in opposite directions. For faces
            // (0,1,2) and (2,1,3) with distinct points, edge 1 of face 0 runs 1 to 2 and edge 3
            // (face 1, k = 0) runs 2 to 1, giving adjacency[1] = 1 and adjacency[3] = 0.
            auto it = edges.find(edgeKey(b, a));
            if (it == edges.end())
                continue;
            for (u32 other : it->second) {
                // An edge is paired at most once and never with its own face. Where three faces
                // meet at one edge, one of them therefore stays unconnected there.
                if (paired[other] || other / 3 == f)
                    continue;
                paired[e] = paired[other] = true;
                adjacency[e] = other / 3;
                adjacency[other] = f;
                break;
            }
        }
    return true;
}

// Splits vertices on a copy of the mesh and never adds, removes or reorders faces. It returns null
// for bad indices or adjacency, or when the copies push the vertex count over the limit;
// `adjacencyOut` is then not written.
DxMesh* DxMeshClean(u32 cleanType, const DxMesh* mesh, const u32* adjacency, u32* adjacencyOut) {
    if (!IndicesValid(mesh, false) || !AdjacencyValid(mesh, adjacency))
        return nullptr;
    DxMesh* m = CopyMesh(mesh);
    const u32 faces = m->FaceCount();
    auto addCopy = [&](u32 v) {
        const size_t at = m->vertices.size();
        // The resize may move the storage, so the source vertex is addressed by index only
        // afterwards.
        m->vertices.resize(at + m->stride);
        std::memcpy(&m->vertices[at], &m->vertices[size_t(v) * m->stride], m->stride);
        return static_cast<u32>(at / m->stride);
    };
    if (cleanType & DX_CLEAN_BACKFACING) {
        // A face on the same three vertices as an earlier one but wound the
        // other way gets vertices of its own.
        std::map<std::array<u32, 3>, u32> seen;
        for (u32 f = 0; f < faces; ++f) {
            u32* c = &m->indices[3 * f];
            std::array<u32, 3> key = {c[0], c[1], c[2]};
            std::sort(key.begin(), key.end());
            auto [it, fresh] = seen.emplace(key, f);
            // The first face on a set of vertices is the reference and is never altered, so `o`
            // below still shows its original corners. Faces that repeat a vertex are skipped, as
            // they have no winding to compare.
            if (fresh || key[0] == key[1] || key[1] == key[2])
                continue;
            const u32* o = &m->indices[3 * it->second];
            bool same = false;
            // The winding agrees if some rotation matches: against (0,1,2), the face (1,2,0)
            // matches at r = 2, while (0,2,1) matches at none and gets three new vertices.
            for (u32 r = 0; r < 3; ++r)
                same |= o[0] == c[r] && o[1] == c[(r + 1) % 3] && o[2] == c[(r + 2) % 3];
            if (!same)
                for (u32 k = 0; k < 3; ++k)
                    c[k] = addCopy(c[k]);
        }
    }
    if (cleanType & DX_CLEAN_BOWTIES) {
        // The faces around each vertex, joined across edges that contain the
        // vertex; every fan after the first gets a copy of the vertex.
        const u32 original = m->VertexCount();
        // Lists the corners of vertex v in list[start[v]] up to list[start[v + 1]]. Counts go in
        // one slot late so that the running sum turns them into starts: indices 0 1 2 2 1 3 give
        // counts 1 2 2 1 and starts 0 1 3 5 6.
        std::vector<u32> start(original + 1, 0), list(size_t(faces) * 3);
        for (u32 i : m->indices)
            ++start[i + 1];
        for (u32 v = 0; v < original; ++v)
            start[v + 1] += start[v];
        std::vector<u32> fill(start.begin(), start.end() - 1);
        for (u32 c = 0; c < faces * 3; ++c)
            list[fill[m->indices[c]]++] = c;
        UnionFind uf(size_t(faces) * 3);
        for (u32 f = 0; f < faces; ++f)
            for (u32 k = 0; k < 3; ++k) {
                const u32 g = adjacency[3 * f + k];
                if (g == DX_MESH_NONE)
                    continue;
                // Both ends of the shared edge are tried, and corners are joined only where the
                // two faces use the same vertex number, so a set never spans two vertices.
                for (u32 side = 0; side < 2; ++side) {
                    const u32 v = m->indices[3 * f + (k + side) % 3];
                    for (u32 j = 0; j < 3; ++j)
                        if (m->indices[3 * g + j] == v)
                            uf.Unite(3 * f + (k + side) % 3, 3 * g + j);
                }
            }
        for (u32 v = 0; v < original; ++v) {
            std::map<u32, u32> fanVertex;
            for (u32 i = start[v]; i < start[v + 1]; ++i) {
                const u32 corner = list[i];
                // The fan holding the vertex's lowest corner keeps v itself; each further fan gets
                // one copy, shared by all its corners. Rewriting indices here is harmless to the
                // grouping, which was finished before this loop.
                auto [it, fresh] = fanVertex.emplace(uf.Find(corner), v);
                if (fresh && fanVertex.size() > 1)
                    it->second = addCopy(v);
                m->indices[corner] = it->second;
            }
        }
    }
    if (m->VertexCount() > DX_MESH_MAX_VERTICES) {
        delete m;
        return nullptr;
    }
    // Faces kept their numbers and corner order, so the input adjacency still describes the
    // result.
    std::copy(adjacency, adjacency + size_t(faces) * 3, adjacencyOut);
    return m;
}

// Gives every vertex the normalized sum of the face normals around its point, smoothing across
// shared edges even where the faces use different vertices. Both flags in `needed` must be set,
// and area weighting is the only other one accepted. On false the mesh is unchanged.
bool DxMeshComputeNormals(DxMesh* m, u32 normalOffset, const u32* adjacency, u32 options) {
    const u32 needed = DX_TANGENT_CALCULATE_NORMALS | DX_TANGENT_GENERATE_IN_PLACE;
    if ((options & needed) != needed || (options & ~(needed | DX_TANGENT_WEIGHT_BY_AREA)) ||
        normalOffset > m->stride - 12 || !IndicesValid(m, false) || !AdjacencyValid(m, adjacency))
        return false;
    const u32 faces = m->FaceCount();
    UnionFind uf(size_t(faces) * 3);
    // Corners of one vertex belong together ...
    std::vector<u32> firstCorner(m->VertexCount(), DX_MESH_NONE);
    for (u32 c = 0; c < faces * 3; ++c) {
        u32& first = firstCorner[m->indices[c]];
        if (first == DX_MESH_NONE)
            first = c;
        else
            uf.Unite(first, c);
    }
    // ... and so do the corners at either end of an edge two faces share
    // (the neighbour runs the edge the other way).
    for (u32 f = 0; f < faces; ++f)
        for (u32 k = 0; k < 3; ++k) {
            const u32 g = adjacency[3 * f + k];
            if (g == DX_MESH_NONE)
                continue;
            for (u32 j = 0; j < 3; ++j)
                if (adjacency[3 * g + j] == f) {
                    // Edge j of g runs against edge k of f, so the start of one is the end of the
                    // other: corner k meets corner j + 1, and corner k + 1 meets corner j.
                    uf.Unite(3 * f + k, 3 * g + (j + 1) % 3);
                    uf.Unite(3 * f + (k + 1) % 3, 3 * g + j);
                    break;
                }
        }
    // Three sums per corner, indexed by the root corner of a group; the entries of other corners
    // stay zero and are not read.
    std::vector<double> sums(size_t(faces) * 9, 0.0);
    for (u32 f = 0; f < faces; ++f) {
        const float* p0 = m->Position(m->indices[3 * f]);
        const float* p1 = m->Position(m->indices[3 * f + 1]);
        const float* p2 = m->Position(m->indices[3 * f + 2]);
        const double e1[3] = {double(p1[0]) - p0[0], double(p1[1]) - p0[1], double(p1[2]) - p0[2]};
        const double e2[3] = {double(p2[0]) - p0[0], double(p2[1]) - p0[1], double(p2[2]) - p0[2]};
        // The cross product is not normalized. Its length is twice the triangle's area, so large
        // faces pull the result harder and faces without area add nothing.
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        // A face adds its normal once to each group it touches.
        u32 groups[3] = {uf.Find(3 * f), uf.Find(3 * f + 1), uf.Find(3 * f + 2)};
        for (u32 k = 0; k < 3; ++k) {
            if ((k > 0 && groups[k] == groups[0]) || (k > 1 && groups[k] == groups[1]))
                continue;
            for (u32 i = 0; i < 3; ++i)
                sums[size_t(groups[k]) * 3 + i] += n[i];
        }
    }
    // A vertex is written once for each corner that uses it, with the same value every time
    // because all its corners are in one group. A sum of zero length gives a zero normal instead
    // of a division by zero, and vertices no face uses keep their bytes.
    for (u32 c = 0; c < faces * 3; ++c) {
        const double* s = &sums[size_t(uf.Find(c)) * 3];
        const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        float out[3] = {0.0f, 0.0f, 0.0f};
        if (length > 0.0)
            for (u32 i = 0; i < 3; ++i)
                out[i] = static_cast<float>(s[i] / length);
        std::memcpy(&m->vertices[size_t(m->indices[c]) * m->stride + normalOffset], out, sizeof out);
    }
    return true;
}

// Merges vertices whose bytes are all equal, numbering the survivors by first appearance, and
// returns the new count. Vertices A B A C give the remap 0 1 0 2. The comparison is bytewise, so
// 0.0 and -0.0 stay apart.
u32 DxMeshWeldIdentical(DxMesh* m) {
    const u32 count = m->VertexCount();
    std::unordered_map<std::string_view, u32> seen;
    std::vector<u32> remap(count);
    std::vector<byte> kept;
    kept.reserve(m->vertices.size());
    for (u32 v = 0; v < count; ++v) {
        // The keys are views into m->vertices, which must stay untouched while `seen` is searched;
        // that is why survivors gather in `kept` and replace the storage only at the end.
        std::string_view bytes(reinterpret_cast<const char*>(&m->vertices[size_t(v) * m->stride]), m->stride);
        auto [it, fresh] = seen.emplace(bytes, static_cast<u32>(seen.size()));
        remap[v] = it->second;
        if (fresh)
            kept.insert(kept.end(), bytes.begin(), bytes.end());
    }
    if (seen.size() == count)
        return count;
    for (u32& i : m->indices)
        if (i < count)
            i = remap[i];
    m->vertices = std::move(kept);
    return m->VertexCount();
}

// Builds a new mesh in stages: `order` lists the source faces in their new sequence and `indices`
// follows it in step, still with source vertex numbers until the end. `faceRemap` and
// `vertexRemap` map new numbers to old ones; they and the adjacency arrays may be null.
DxMesh* DxMeshOptimize(const DxMesh* mesh, u32 flags, const u32* adjacencyIn, u32* adjacencyOut, u32* faceRemap,
                       u32* vertexRemap) {
    const u32 known = DX_MESHOPT_DEVICEINDEPENDENT | DX_MESHOPT_COMPACT | DX_MESHOPT_ATTRSORT | DX_MESHOPT_VERTEXCACHE;
    if ((flags & ~known) || !IndicesValid(mesh, true) || (adjacencyIn && !AdjacencyValid(mesh, adjacencyIn)))
        return nullptr;
    const u32 faces = mesh->FaceCount(), vertices = mesh->VertexCount();
    std::vector<u32> order;
    for (u32 f = 0; f < faces; ++f) {
        const u32* c = &mesh->indices[3 * f];
        if (c[0] != DX_MESH_NONE && c[1] != DX_MESH_NONE && c[2] != DX_MESH_NONE)
            order.push_back(f);
    }
    if (flags & DX_MESHOPT_ATTRSORT)
        std::stable_sort(order.begin(), order.end(),
                         [&](u32 a, u32 b) { return mesh->attributes[a] < mesh->attributes[b]; });
    std::vector<u32> indices(order.size() * 3);
    for (size_t i = 0; i < order.size(); ++i)
        std::copy_n(&mesh->indices[3 * size_t(order[i])], 3, &indices[3 * i]);
    if ((flags & DX_MESHOPT_VERTEXCACHE) && !order.empty()) {
        // Each run of one attribute on its own, so that the runs stay whole.
        std::vector<u32> reordered(indices.size()), newOrder(order.size());
        size_t run = 0;
        while (run < order.size()) {
            size_t end = run + 1;
            while (end < order.size() && mesh->attributes[order[end]] == mesh->attributes[order[run]])
                ++end;
            meshopt_optimizeVertexCache(&reordered[3 * run], &indices[3 * run], 3 * (end - run), vertices);
            // The faces behind the reordered triangles (corner order is kept).
            std::multimap<std::array<u32, 3>, u32> byCorners;
            for (size_t i = run; i < end; ++i)
                byCorners.emplace(std::array<u32, 3>{indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]}, order[i]);
            bool matched = true;
            for (size_t i = run; i < end && matched; ++i) {
                const u32* c = &reordered[3 * i];
                auto it = byCorners.end();
                // A triangle may come back rotated. The source corner order is restored on a
                // match, since adjacency entry k belongs to the edge starting at corner k.
                for (u32 r = 0; r < 3 && it == byCorners.end(); ++r) {
                    it = byCorners.find({c[r], c[(r + 1) % 3], c[(r + 2) % 3]});
                    if (it != byCorners.end())
                        std::copy_n(&mesh->indices[3 * size_t(it->second)], 3, &reordered[3 * i]);
                }
                matched = it != byCorners.end();
                if (matched) {
                    newOrder[i] = it->second;
                    byCorners.erase(it);
                }
            }
            if (!matched) {  // not the triangles given: keep this run as it was
                std::copy(&indices[3 * run], &indices[3 * end], &reordered[3 * run]);
                std::copy(&order[run], &order[end], &newOrder[run]);
            }
            run = end;
        }
        indices.swap(reordered);
        order.swap(newOrder);
    }
    std::vector<u32> remap(vertices);
    u32 used = vertices;
    if (flags & DX_MESHOPT_COMPACT)
        used = static_cast<u32>(meshopt_optimizeVertexFetchRemap(remap.data(), indices.data(), indices.size(), vertices));
    else
        std::iota(remap.begin(), remap.end(), 0u);
    DxMesh* out = new DxMesh;
    out->stride = mesh->stride;
    out->vertices.resize(size_t(used) * mesh->stride);
    for (u32 v = 0; v < vertices; ++v)
        if (remap[v] != ~0u) {
            std::memcpy(&out->vertices[size_t(remap[v]) * mesh->stride], &mesh->vertices[size_t(v) * mesh->stride],
                        mesh->stride);
            if (vertexRemap)
                vertexRemap[remap[v]] = v;
        }
    out->indices.resize(indices.size());
    for (size_t i = 0; i < indices.size(); ++i)
        out->indices[i] = remap[indices[i]];
    out->attributes.resize(order.size());
    // The inverse of `order`, from old face to new. Dropped faces keep DX_MESH_NONE, so adjacency
    // entries that pointed at them turn into open edges below.
    std::vector<u32> newFace(faces, DX_MESH_NONE);
    for (size_t i = 0; i < order.size(); ++i) {
        out->attributes[i] = mesh->attributes[order[i]];
        newFace[order[i]] = static_cast<u32>(i);
        if (faceRemap)
            faceRemap[i] = order[i];
    }
    if (adjacencyIn && adjacencyOut)
        for (size_t i = 0; i < order.size(); ++i)
            for (u32 k = 0; k < 3; ++k) {
                const u32 g = adjacencyIn[3 * size_t(order[i]) + k];
                adjacencyOut[3 * i + k] = g == DX_MESH_NONE ? DX_MESH_NONE : newFace[g];
            }
    return out;
}

// Describes each run of consecutive faces with equal attributes; an attribute that recurs after
// another one gets a further range, so sort by attribute first to have one range each. The return
// value counts all runs even beyond `max`, so a call with `max` 0 tells the size needed.
u32 DxMeshGetAttributeTable(const DxMesh* m, DxAttributeRange* ranges, u32 max) {
    const u32 faces = m->FaceCount();
    u32 count = 0;
    for (u32 f = 0; f < faces;) {
        u32 end = f + 1;
        while (end < faces && m->attributes[end] == m->attributes[f])
            ++end;
        u32 low = ~0u, high = 0;
        for (size_t i = size_t(f) * 3; i < size_t(end) * 3; ++i) {
            low = std::min(low, m->indices[i]);
            high = std::max(high, m->indices[i]);
        }
        // The vertex span is inclusive and may cover vertices the run does not use: lowest index 4
        // and highest 9 give a start of 4 and a count of 6.
        if (count < max)
            ranges[count] = {m->attributes[f], f, end - f, low, high - low + 1};
        ++count;
        f = end;
    }
    return count;
}
