// The patch tessellator: edge table and one-step subdivision.
#include "Engine/Gr/GrPatch.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <unordered_map>

#include "Core/Basics/Error.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrFvf.h"

namespace {

// Splits triangles in two passes that share the tables below. GrPatchBuildEdges checks the
// indices, numbers the distinct edges and returns the output sizes; GrPatchSubdivide then gives
// each edge a group and a vertex slot, moves the source vertices, fills in the new ones and writes
// the indices. The second pass must receive the same indices as the first, because it finds edges
// by corner position. A new build replaces the tables.
TArray<GrPatchEdge> s_patchEdges;
TArray<u32>         s_patchCornerEdges;  // per source index: the edge from that corner to the next
u32                 s_patchVertexCount = 0;
u32                 s_patchIndexCount = 0;

float3 ReadFloat3(const byte* p) {
    float3 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
void WriteFloat3(byte* p, const float3& v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

bool GrPatchBuildEdges(const u16* indices, u32 indexCount, u32 vertexCount, u32* outVertexCount,
                       u32* outIndexCount) {
    // Leftover indices that form no whole triangle are ignored: 8 count as 6. Everything is reset
    // before the checks, so a refused build leaves empty tables and zero counts.
    const u32 n = indexCount - indexCount % 3;
    s_patchEdges.SetCount(0);
    s_patchCornerEdges.SetCount(0);
    s_patchVertexCount = s_patchIndexCount = 0;
    *outVertexCount = *outIndexCount = 0;
    for (u32 i = 0; i < n; ++i)
        if (indices[i] >= vertexCount)
            return false;
    s_patchEdges.ReserveMore(n + 1);
    s_patchCornerEdges.ReserveMore(n);

    std::unordered_map<u32, u32> table;
    table.reserve(n);
    for (u32 tri = 0; tri < n; tri += 3)
        for (u32 k = 0; k < 3; ++k) {
            // Sorting the ends makes both directions of an edge one key: 5 to 2 and 2 to 5 both
            // give 2 | 5 << 16 = 327682.
            u16 low = indices[tri + k], high = indices[tri + (k + 1) % 3];
            if (low > high)
                std::swap(low, high);
            const u32 key = u32(low) | (u32(high) << 16);
            // The current count is the index a new edge is about to get; for a known key emplace
            // keeps the stored index. Triangles 0 1 2 and 2 1 3 thus yield 5 edges, hence 4 + 5 =
            // 9 vertices and 4 * 6 = 24 indices.
            auto [it, added] = table.emplace(key, s_patchEdges.Count());
            if (added)
                s_patchEdges.Add(GrPatchEdge{low, high, 0, 0, key ^ (key >> 13)});
            s_patchCornerEdges.Add(it->second);
        }
    // Every index, the new ones included, must fit 16 bits.
    if (u64(vertexCount) + s_patchEdges.Count() > 65536) {
        s_patchEdges.SetCount(0);
        s_patchCornerEdges.SetCount(0);
        return false;
    }
    s_patchVertexCount = vertexCount;
    s_patchIndexCount = n;
    *outVertexCount = vertexCount + s_patchEdges.Count();
    *outIndexCount = 4 * n;
    return true;
}

// The pointer refers to the module's table and is good until the next build. The group and
// newVertex fields are filled in by GrPatchSubdivide.
u32 GrPatchGetEdges(const GrPatchEdge** edges) {
    *edges = s_patchEdges.Ptr();
    return s_patchEdges.Count();
}

void GrPatchEdgePoint(const float3& na, const float3& nb, const float3& pa, const float3& pb, float3* out,
                      float t) {
    // Adds to the midpoint each normal scaled by its share of the edge, with opposite signs.
    // Normals perpendicular to the edge leave the exact midpoint. For ends (1,0,0) and (-1,0,0)
    // with normals (0.6,0.8,0) and (-0.6,0.8,0), the terms sum to (0,1.92,0), and t = 0.125 gives
    // (0,0.24,0). Swapping the ends changes nothing. The normals must have unit length.
    float3 d;
    MathVec3Subtract(&d, pa, pb);
    const float da = MathVec3Dot(d, na), db = MathVec3Dot(d, nb);
    const float3 termA = {na.x * da - d.x, na.y * da - d.y, na.z * da - d.z};
    const float3 termB = {d.x - nb.x * db, d.y - nb.y * db, d.z - nb.z * db};
    out->x = (pa.x + pb.x) * 0.5f + t * (termA.x + termB.x);
    out->y = (pa.y + pb.y) * 0.5f + t * (termA.y + termB.y);
    out->z = (pa.z + pb.z) * 0.5f + t * (termA.z + termB.z);
}

bool GrPatchSupportsFvf(u32 fvf) {
    const u32 base = fvf & ~u32(GR_FVF_TEXCOORD_MASK);
    const u32 required = GR_FVF_POSITION | GR_FVF_NORMAL;
    const u32 optional = GR_FVF_GROUP | GR_FVF_TANGENT | GR_FVF_BITANGENT;
    // Refuses unknown bits, because the subdivision would leave such fields unwritten in new
    // vertices.
    return (base & required) == required && !(base & ~(required | optional));
}

void GrPatchSubdivide(u32 fvf, u32 stride, const void* sourceVertices, void* destVertices, u32 groupCount,
                      const u32* sourceGroupCounts, const u32* groupRanks, u32* outGroupCounts,
                      const u16* sourceIndices, u16* destIndices, float tension) {
    ASSERTMSG(groupCount, "sourceGroupCount");
    const u32 vertexCount = s_patchVertexCount;
    if (!GrPatchSupportsFvf(fvf)) {
        ASSERTMSG(false, "GrPatchSupportsFvf(fvf)");
        return;
    }
    const u32 base = fvf & ~u32(GR_FVF_TEXCOORD_MASK);
    const u32 normalOffset = GrFvfGetOffset(fvf, GR_FVF_NORMAL);
    // Offset 0 can stand for "absent" because the position occupies the start of the vertex.
    const u32 tangentOffset = (fvf & GR_FVF_TANGENT) ? GrFvfGetOffset(fvf, GR_FVF_TANGENT) : 0;
    const u32 bitangentOffset = (fvf & GR_FVF_BITANGENT) ? GrFvfGetOffset(fvf, GR_FVF_BITANGENT) : 0;
    const u32 texOffset = GrFvfGetTexCoordOffset(fvf);
    const u32 texSets = u32(__builtin_popcount(fvf & GR_FVF_TEXCOORD_MASK));

    // Group of every source vertex.
    TArray<u32> vertexGroup;
    vertexGroup.SetCount(vertexCount);
    u32 covered = 0;
    for (u32 g = 0; g < groupCount && covered < vertexCount; ++g) {
        // Cut to the vertices left, so that too large a group count cannot write past the array.
        const u32 run = std::min(sourceGroupCounts[g], vertexCount - covered);
        for (u32 i = 0; i < run; ++i)
            vertexGroup[covered + i] = g;
        covered += run;
    }
    ASSERTMSG(covered == vertexCount, "group counts cover the vertices");

    // Edges into groups; slots within each group in edge order.
    TArray<u32> added, slot, start, shift;
    added.SetCount(groupCount);
    start.SetCount(groupCount);
    shift.SetCount(groupCount);
    std::memset(added.Ptr(), 0, added.Bytes());
    const u32 edgeCount = s_patchEdges.Count();
    slot.SetCount(edgeCount);
    for (u32 e = 0; e < edgeCount; ++e) {
        GrPatchEdge& edge = s_patchEdges[e];
        const u32 gl = vertexGroup[edge.low], gh = vertexGroup[edge.high];
        // An edge between two groups goes to the one with the lower rank; on equal ranks the group
        // of the higher-numbered end takes it.
        edge.group = groupRanks[gl] < groupRanks[gh] ? gl : gh;
        slot[e] = added[edge.group]++;
    }
    // Each group's new vertices follow its source vertices. Source counts {3, 2} with {2, 1} added
    // give totals {5, 3}, starts {0, 5} and shifts {0, 2}: source vertex 3 moves to 5, and the new
    // vertices are 3 and 4 in group 0 and 7 in group 1.
    u32 at = 0, before = 0;
    for (u32 g = 0; g < groupCount; ++g) {
        outGroupCounts[g] = sourceGroupCounts[g] + added[g];
        start[g] = at;
        shift[g] = before;
        at += outGroupCounts[g];
        before += added[g];
    }
    for (u32 e = 0; e < edgeCount; ++e) {
        GrPatchEdge& edge = s_patchEdges[e];
        edge.newVertex = u16(start[edge.group] + sourceGroupCounts[edge.group] + slot[e]);
    }
    auto remap = [&](u32 v) { return v + shift[vertexGroup[v]]; };

    // Source vertices to their places, last first (the copy may be in place).
    const byte* src = static_cast<const byte*>(sourceVertices);
    byte* dst = static_cast<byte*>(destVertices);
    // Shifts are never negative and never shrink with the index, so going backwards writes no
    // place that still holds an unread vertex.
    for (u32 v = vertexCount; v-- > 0;)
        std::memmove(dst + std::size_t(remap(v)) * stride, src + std::size_t(v) * stride, stride);

    // The new vertices.
    const float t = tension == 0.0f ? 0.125f : tension * 0.375f;
    // Tension 0 selects the default 0.125, the same as a tension of 1/3. The ends are read at
    // their new places in the destination, since an in-place move may have overwritten the old
    // ones.
    for (u32 e = 0; e < edgeCount; ++e) {
        const GrPatchEdge& edge = s_patchEdges[e];
        const byte* a = dst + std::size_t(remap(edge.high)) * stride;
        const byte* b = dst + std::size_t(remap(edge.low)) * stride;
        byte* out = dst + std::size_t(edge.newVertex) * stride;
        const float3 na = ReadFloat3(a + normalOffset), nb = ReadFloat3(b + normalOffset);
        float3 p, n, sum;
        GrPatchEdgePoint(na, nb, ReadFloat3(a), ReadFloat3(b), &p, t);
        MathVec3Add(&sum, na, nb);
        MathVec3NormalizeFast(&n, sum);
        WriteFloat3(out, p);
        WriteFloat3(out + normalOffset, n);
        // Tangent and bitangent: the normalised sum of the ends', as the normal.
        for (u32 offset : {tangentOffset, bitangentOffset}) {
            if (!offset)
                continue;
            float3 frame;
            MathVec3Add(&sum, ReadFloat3(a + offset), ReadFloat3(b + offset));
            MathVec3NormalizeFast(&frame, sum);
            WriteFloat3(out + offset, frame);
        }
        if (base & GR_FVF_GROUP)
            std::memcpy(out + 12, &edge.group, 4);
        for (u32 s = 0; s < texSets; ++s) {
            float ta[2], tb[2];
            std::memcpy(ta, a + texOffset + 8 * s, 8);
            std::memcpy(tb, b + texOffset + 8 * s, 8);
            const float mean[2] = {(ta[0] + tb[0]) * 0.5f, (ta[1] + tb[1]) * 0.5f};
            std::memcpy(out + texOffset + 8 * s, mean, 8);
        }
    }

    // Four triangles per source triangle, last first (may be in place).
    for (u32 tri = s_patchIndexCount / 3; tri-- > 0;) {
        // Output triangles 4 * tri to 4 * tri + 3 never lie below the source triangle, so the
        // backward order overwrites only indices already read. At triangle 0 they overlap its own
        // source, hence the local copies.
        const u16 A = u16(remap(sourceIndices[3 * tri])), B = u16(remap(sourceIndices[3 * tri + 1])),
                  C = u16(remap(sourceIndices[3 * tri + 2]));
        // E0 lies between A and B, E1 between B and C, E2 between C and A. The four triangles are
        // three corners and the middle, all with the winding of the source.
        const u16 E0 = s_patchEdges[s_patchCornerEdges[3 * tri]].newVertex;
        const u16 E1 = s_patchEdges[s_patchCornerEdges[3 * tri + 1]].newVertex;
        const u16 E2 = s_patchEdges[s_patchCornerEdges[3 * tri + 2]].newVertex;
        const u16 out[12] = {A, E0, E2, E2, E0, E1, E1, E0, B, E2, E1, C};
        std::memcpy(destIndices + 12 * std::size_t(tri), out, sizeof(out));
    }
}
