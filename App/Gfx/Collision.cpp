// The collision mesh: triangles in a bounding-volume hierarchy split at the
// median of the longest axis of the triangle centres, leaves of at most four
// triangles; rays by the Moller-Trumbore test, boxes by separating axes.
#include "App/Gfx/Collision.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/Basics/Log.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr u32 LEAF_TRIANGLES = 4;
constexpr u32 STACK_DEPTH = 64;  // median splits: depth is log2 of the face count

// Starts inverted, with lo at plus and hi at minus infinity, so the first point added sets both
// corners. A box that was given no points stays inverted.
struct Box {
    float3 lo{INF, INF, INF};
    float3 hi{-INF, -INF, -INF};
    void Add(const float3& p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    void Add(const Box& b) {
        Add(b.lo);
        Add(b.hi);
    }
};

// A zero count is what marks an inner node, so a leaf must hold at least one face. Build keeps to
// this: the root is made only when there are faces, and the smallest split, of 5 faces, gives 2
// and 3.
struct Node {
    Box box;
    u32 first;  // leaf: first entry of the face order; inner: left child (right = first + 1)
    u32 count;  // leaf: faces; inner: 0
};

float Axis(const float3& v, u32 axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// Ray against the slabs of a box; true when [0, maxDist] meets it.
bool RayBox(const Box& b, const float3& o, const float3& inv, float maxDist) {
    // The interval [t0, t1] shrinks axis by axis to the part of the ray inside all the slabs. Its
    // unit is the length of the direction: a slab from 4 to 6 with the origin at 0 and direction 2
    // (inverse 0.5) is crossed from 2 to 3.
    float t0 = 0.0f, t1 = maxDist;
    for (u32 a = 0; a < 3; ++a) {
        float lo = (Axis(b.lo, a) - Axis(o, a)) * Axis(inv, a);
        float hi = (Axis(b.hi, a) - Axis(o, a)) * Axis(inv, a);
        if (lo > hi)
            std::swap(lo, hi);
        // Zero times infinity gives NaN here, which orders against nothing. Skipping the axis
        // leaves the interval as it was, so a ray running in the plane of a box side still counts
        // as meeting that slab.
        if (std::isnan(lo) || std::isnan(hi))  // a zero direction component on the slab's plane
            continue;
        t0 = std::max(t0, lo);
        t1 = std::min(t1, hi);
        // The comparison is strict, so a flat box, whose entry and exit are equal, can still be
        // hit.
        if (t0 > t1)
            return false;
    }
    return true;
}

// Separating-axis test of a triangle against a box given by its centre
// and half extents.
bool TriangleBox(const float3& c, const float3& h, const float3 tri[3]) {
    float3 v[3];
    // With the box centre moved to the origin, its projection on an axis is symmetric, from -r to
    // r, and one radius per axis is enough for each test below.
    for (u32 k = 0; k < 3; ++k)
        MathVec3Subtract(&v[k], tri[k], c);
    const float hs[3] = {h.x, h.y, h.z};
    for (u32 a = 0; a < 3; ++a) {
        float lo = std::min({Axis(v[0], a), Axis(v[1], a), Axis(v[2], a)});
        float hi = std::max({Axis(v[0], a), Axis(v[1], a), Axis(v[2], a)});
        if (lo > hs[a] || hi < -hs[a])
            return false;
    }
    float3 e[3];
    MathVec3Subtract(&e[0], v[1], v[0]);
    MathVec3Subtract(&e[1], v[2], v[1]);
    MathVec3Subtract(&e[2], v[0], v[2]);
    auto separated = [&](const float3& axis) {
        const float p0 = MathVec3Dot(v[0], axis), p1 = MathVec3Dot(v[1], axis), p2 = MathVec3Dot(v[2], axis);
        const float r = hs[0] * std::fabs(axis.x) + hs[1] * std::fabs(axis.y) + hs[2] * std::fabs(axis.z);
        // Touching is not separation. With r = 2, projections 3, 4 and 5 are separated, while 2, 4
        // and 5 are not. A zero axis, from an edge parallel to a box axis or a triangle without
        // area, gives 0 on both sides and so never rejects.
        return std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r;
    };
    const float3 units[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const float3& edge : e)
        for (const float3& u : units) {
            float3 axis;
            MathVec3Cross(&axis, u, edge);
            if (separated(axis))
                return false;
        }
    float3 normal;
    MathVec3Cross(&normal, e[0], e[1]);
    return !separated(normal);
}

// Keeps its own arrays of positions and indices and builds the tree once, in the constructor; the
// queries are const and only walk it. Indices must already have been checked against the vertex
// count, as CollisionMeshCreate does, since Corner looks them up unchecked.
class CCollisionMesh final : public ICollisionMesh {
public:
    CCollisionMesh(u32 vertexCount, const float3* positions, u32 indexCount, const u16* indices) {
        m_positions.Assign(positions, vertexCount);
        m_indices.Assign(indices, indexCount);
        // The bounds cover every vertex given, including those no triangle uses, so they can be
        // larger than the root node's box.
        for (u32 v = 0; v < vertexCount; ++v)
            m_bounds.Add(positions[v]);
        const u32 faces = indexCount / 3;
        m_order.SetCount(faces);
        m_centres.SetCount(faces);
        for (u32 f = 0; f < faces; ++f) {
            m_order[f] = f;
            float3 a = Corner(f, 0), b = Corner(f, 1), c = Corner(f, 2);
            m_centres[f] = {(a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f};
        }
        if (faces) {
            m_nodes.Add(Node{});
            Build(0, 0, faces);
        }
        // Only Build reads the centres, to choose and order its splits; the queries work from the
        // corners.
        m_centres.Free();
    }

    void Release() override { delete this; }

    void GetBounds(float3* mins, float3* maxs) const override {
        *mins = m_bounds.lo;
        *maxs = m_bounds.hi;
    }

    // The result tells only whether the face number is in range. The direction follows the corner
    // order: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and swapping two corners turns it round.
    bool GetFaceNormal(float3* normal, u32 face) const override {
        *normal = {0.0f, 0.0f, 0.0f};
        if (face >= GetFaceCount())
            return false;
        float3 e1, e2, n;
        MathVec3Subtract(&e1, Corner(face, 1), Corner(face, 0));
        MathVec3Subtract(&e2, Corner(face, 2), Corner(face, 0));
        MathVec3Cross(&n, e1, e2);
        MathVec3Normalize(normal, n);
        return true;
    }

    bool HitTest(const float3& origin, const float3& direction, float maxDist) const override {
        float dist;
        u32 face;
        float2 bary;
        return Trace(origin, direction, maxDist, true, &dist, &face, &bary);
    }

    bool Intersect(const float3& origin, const float3& direction, float maxDist, float* dist, u32* face,
                   float2* barycentric) const override {
        return Trace(origin, direction, maxDist, false, dist, face, barycentric);
    }

    void FindFacesInBox(const float3& mins, const float3& maxs, TArray<u32>* faces) const override {
        // Written as a negated test so that a NaN corner is refused together with an inverted box;
        // the caller's list is then left untouched.
        if (m_nodes.Count() == 0 || !(mins.x <= maxs.x && mins.y <= maxs.y && mins.z <= maxs.z))
            return;
        const float3 centre = {(mins.x + maxs.x) * 0.5f, (mins.y + maxs.y) * 0.5f, (mins.z + maxs.z) * 0.5f};
        const float3 half = {(maxs.x - mins.x) * 0.5f, (maxs.y - mins.y) * 0.5f, (maxs.z - mins.z) * 0.5f};
        TArray<u32> found;
        u32 stack[STACK_DEPTH];
        u32 top = 0;
        stack[top++] = 0;
        while (top) {
            const Node& node = m_nodes[stack[--top]];
            if (node.box.lo.x > maxs.x || node.box.hi.x < mins.x || node.box.lo.y > maxs.y ||
                node.box.hi.y < mins.y || node.box.lo.z > maxs.z || node.box.hi.z < mins.z)
                continue;
            if (node.count) {
                for (u32 i = node.first; i < node.first + node.count; ++i) {
                    const u32 f = m_order[i];
                    const float3 tri[3] = {Corner(f, 0), Corner(f, 1), Corner(f, 2)};
                    if (TriangleBox(centre, half, tri))
                        found.Add(f);
                }
            } else {
                stack[top++] = node.first;
                stack[top++] = node.first + 1;
            }
        }
        // Leaves are reached in tree order, so sorting makes the result independent of the splits.
        // Each face lies in one leaf and is found once. Only the new faces are sorted; what the
        // caller's list already held stays in front.
        std::sort(found.begin(), found.end());
        faces->Append(found.Ptr(), found.Count());
    }

    u32 GetFaceCount() const override { return m_indices.Count() / 3; }

private:
    float3 Corner(u32 face, u32 k) const { return m_positions[m_indices[3 * face + k]]; }

    // Handles the range of m_order from first to first + count, reordering it in place so that
    // each node owns a contiguous run. Nine faces split into 4 and 5: node 1 is a leaf, and node 2
    // splits again into nodes 3 and 4 with 2 and 3 faces.
    void Build(u32 nodeIndex, u32 first, u32 count) {
        Box box, centres;
        for (u32 i = first; i < first + count; ++i) {
            const u32 f = m_order[i];
            for (u32 k = 0; k < 3; ++k)
                box.Add(Corner(f, k));
            centres.Add(m_centres[f]);
        }
        m_nodes[nodeIndex].box = box;
        if (count <= LEAF_TRIANGLES) {
            m_nodes[nodeIndex].first = first;
            m_nodes[nodeIndex].count = count;
            return;
        }
        const float3 extent = {centres.hi.x - centres.lo.x, centres.hi.y - centres.lo.y, centres.hi.z - centres.lo.z};
        const u32 axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
        const u32 half = count / 2;
        // Splitting by position in the order, not by coordinate, halves the count even when all
        // centres coincide, so the recursion always ends and its depth stays within STACK_DEPTH.
        std::nth_element(m_order.begin() + first, m_order.begin() + first + half, m_order.begin() + first + count,
                         [&](u32 a, u32 b) { return Axis(m_centres[a], axis) < Axis(m_centres[b], axis); });
        // Both children are added before either is built, which keeps them adjacent as Node::first
        // requires. The parent is looked up by index again afterwards, because adding nodes may
        // move the array.
        const u32 left = m_nodes.Count();
        m_nodes.Add(Node{});
        m_nodes.Add(Node{});
        m_nodes[nodeIndex].first = left;
        m_nodes[nodeIndex].count = 0;
        Build(left, first, half);
        Build(left + 1, first + half, count - half);
    }

    // Walks the tree with a shrinking limit: each accepted hit lowers best, and boxes beyond it
    // are skipped. With any set it stops at the first hit found, which need not be the nearest.
    // Without a hit the three outputs are not written.
    bool Trace(const float3& o, const float3& d, float maxDist, bool any, float* dist, u32* face,
               float2* bary) const {
        if (m_nodes.Count() == 0 || std::isnan(maxDist) || maxDist < 0.0f)
            return false;
        const float3 inv = {1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
        float best = maxDist;
        bool hit = false;
        u32 stack[STACK_DEPTH];
        u32 top = 0;
        stack[top++] = 0;
        while (top) {
            const Node& node = m_nodes[stack[--top]];
            if (!RayBox(node.box, o, inv, best))
                continue;
            if (!node.count) {
                stack[top++] = node.first;
                stack[top++] = node.first + 1;
                continue;
            }
            for (u32 i = node.first; i < node.first + node.count; ++i) {
                const u32 f = m_order[i];
                const float3 v0 = Corner(f, 0), v1 = Corner(f, 1), v2 = Corner(f, 2);
                float3 e1, e2, p, s, q;
                MathVec3Subtract(&e1, v1, v0);
                MathVec3Subtract(&e2, v2, v0);
                MathVec3Cross(&p, d, e2);
                const float det = MathVec3Dot(e1, p);
                // A zero determinant means the ray is parallel to the triangle or the triangle has
                // no area. The sign is not tested, so triangles are hit from both sides.
                if (det == 0.0f || !std::isfinite(det))
                    continue;
                const float invDet = 1.0f / det;
                MathVec3Subtract(&s, o, v0);
                const float u = MathVec3Dot(s, p) * invDet;
                // Negated range tests also reject NaN. The edges are included, so a ray through an
                // edge shared by two triangles can hit both.
                if (!(u >= 0.0f && u <= 1.0f))
                    continue;
                MathVec3Cross(&q, s, e1);
                const float v = MathVec3Dot(d, q) * invDet;
                if (!(v >= 0.0f && u + v <= 1.0f))
                    continue;
                const float t = MathVec3Dot(e2, q) * invDet;
                if (!(t >= 0.0f && t <= best))
                    continue;
                // *face is read only once hit is set, as it holds nothing of this trace before
                // then. Taking the lower face keeps the answer independent of the order in which
                // leaves are visited.
                if (hit && t == best && f > *face)  // equal distances: the lower face
                    continue;
                hit = true;
                best = t;
                *dist = t;
                *face = f;
                *bary = {u, v};
                if (any)
                    return true;
            }
        }
        return hit;
    }

    TArray<float3, 21> m_positions;
    TArray<u16, 128> m_indices;
    TArray<u32> m_order;
    TArray<float3, 21> m_centres;
    TArray<Node> m_nodes;
    Box m_bounds;
};

}  // namespace

// Returns null, with the reason logged, for a partial triangle or an index out of range. Zero
// indices are accepted and give a mesh without nodes, on which every query finds nothing. The
// caller ends the mesh with Release.
ICollisionMesh* CollisionMeshCreate(u32 vertexCount, const float3* positions, u32 indexCount, const u16* indices) {
    if (indexCount % 3) {
        LogPrintf(LOG_ERROR, "collision mesh: %u indices are not whole triangles", indexCount);
        return nullptr;
    }
    for (u32 i = 0; i < indexCount; ++i)
        if (indices[i] >= vertexCount) {
            LogPrintf(LOG_ERROR, "collision mesh: index %u (entry %u) is not below the vertex count %u",
                      u32(indices[i]), i, vertexCount);
            return nullptr;
        }
    return new CCollisionMesh(vertexCount, positions, indexCount, indices);
}
