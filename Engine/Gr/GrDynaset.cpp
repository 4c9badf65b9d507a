// Dynamic vertex sets.
#include "Engine/Gr/GrDynaset.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/GrPerf.h"

namespace {

// Keeps application-written vertices and indices in system memory and hands them to the driver on
// request. Data enters by a lock, write and unlock, or by a copying set call. Either way indices
// are checked against m_vertexCount and vertex groups against m_groupCount. Vertices therefore go
// in before the indices that name them. The up-calls at the end find a set by id, report its
// format and counts, then have OutputVertices fill the driver's buffers, converting when the
// formats differ.
constexpr float BOUND_LIMIT = 1e6f;

void CloseDynasetHandle(HHandle) {}

}  // namespace

// One group with one transform. The transform count is the index plus one so that the index itself
// is in range: transformIndex 3 gives a count of 4.
CIGrDynaset::CIGrDynaset(u32 transformIndex) : CIGrGeometry(DDI_ID_DYNASET) {
    m_groupTransformCount.Add(1);
    m_groupTransformIndex.Add(transformIndex);
    m_transformCount = transformIndex + 1;
}

CIGrDynaset::CIGrDynaset(u32 groupCount, const u32* groupTransformCounts, u32 n, const u32* transformIndices)
    : CIGrGeometry(DDI_ID_DYNASET) {
    m_groupCount = groupCount ? groupCount : 1;
    m_groupTransformCount.SetCount(m_groupCount);
    for (u32 g = 0; g < m_groupCount; ++g) {
        m_groupTransformCount[g] = groupTransformCounts ? groupTransformCounts[g] : 1;
        ASSERTMSG(m_groupTransformCount[g], "m_groupTransformCount[group]");
    }
    // The index array has at least one entry per group, and entries the caller did not supply
    // become 0. With three groups and the single index 5 the array is 5, 0, 0 and m_transformCount
    // becomes 6.
    const u32 count = n > m_groupCount ? n : m_groupCount;
    m_groupTransformIndex.SetCount(count);
    u32 largest = 0;
    for (u32 i = 0; i < count; ++i) {
        m_groupTransformIndex[i] = transformIndices && i < n ? transformIndices[i] : 0;
        largest = m_groupTransformIndex[i] > largest ? m_groupTransformIndex[i] : largest;
    }
    m_transformCount = largest + 1;
    GrBoundFromBox(&m_bound, {0, 0, 0}, {0, 0, 0});
}

// Both pointers lead into arrays the set owns, so they must not outlive it. The first array has
// m_groupCount entries.
void CIGrDynaset::GetGroupArrays(const u32** groupTransformCounts, const u32** groupTransformIndices) const {
    *groupTransformCounts = m_groupTransformCount.Ptr();
    *groupTransformIndices = m_groupTransformIndex.Ptr();
}

// The set keeps one bound for all its groups, so each entry gets the same value. The caller
// provides room for m_groupCount entries.
void CIGrDynaset::GetGroupBounds(GrBound* bounds) const {
    for (u32 g = 0; g < m_groupCount; ++g)
        bounds[g] = m_bound;
}

void CIGrDynaset::SetBoundFromBox(const float3& mn, const float3& mx) {
    // Only the low side of the minimum and the high side of the maximum are tested, which covers
    // the box as long as minimum <= maximum. A coordinate of exactly 1e6 still passes.
    if (mn.x < -BOUND_LIMIT || mn.y < -BOUND_LIMIT || mn.z < -BOUND_LIMIT || mx.x > BOUND_LIMIT ||
        mx.y > BOUND_LIMIT || mx.z > BOUND_LIMIT) {
        GrBoundSetEmpty(&m_bound);
        return;
    }
    GrBoundFromBox(&m_bound, mn, mx);
}

// m_vertexSize is the stride that the checks, the allocation and the plain copy share, so it must
// stay in step with m_vertexFvf.
CIGrAppDynaset::CIGrAppDynaset(u32 fvf, u32 transformIndex)
    : CIGrDynaset(transformIndex), m_vertexFvf(fvf), m_vertexSize(GrFvfGetSize(fvf)) {}

// Stops at the first bad index and logs its position. With 4 vertices the indices 0 to 3 pass. An
// empty list passes, while a set without vertices refuses any index.
bool CIGrAppDynaset::CheckIndices(const u16* indices, u32 count) const {
    for (u32 i = 0; i < count; ++i)
        if (indices[i] >= m_vertexCount) {
            LogPrintf(LOG_ERROR, "Bad indices set on dynaset. count(%u) verts(%u) firstBad(%u) index(%u)", count,
                      m_vertexCount, i, indices[i]);
            return false;
        }
    return true;
}

bool CIGrAppDynaset::CheckVertexGroups(const void* vertices, u32 count) const {
    if (!(m_vertexFvf & GR_FVF_GROUP))
        return true;
    const byte* base = static_cast<const byte*>(vertices);
    const u32 groupOffset = GrFvfGetOffset(m_vertexFvf, GR_FVF_GROUP);
    const bool weighted = m_vertexFvf & GR_FVF_WEIGHTS;
    // GrFvfGetOffset asserts that the field is in the format, so the weight offset is asked for
    // only when there are weights.
    const u32 weightOffset = weighted ? GrFvfGetOffset(m_vertexFvf, GR_FVF_WEIGHTS) : 0;
    for (u32 v = 0; v < count; ++v) {
        const byte* vertex = base + std::size_t(v) * m_vertexSize;
        // With weights the group field is read as four byte indices, one per weight. Without them
        // it is one 32-bit index. A slot of weight zero is skipped, so whatever index it holds is
        // accepted.
        for (u32 k = 0; k < (weighted ? 4u : 1u); ++k) {
            u32 group;
            if (weighted) {
                if (!vertex[weightOffset + k])
                    continue;
                group = vertex[groupOffset + k];
            } else {
                std::memcpy(&group, vertex + groupOffset, 4);
            }
            if (group >= m_groupCount) {
                LogPrintf(LOG_ERROR, "Bad group index on dynaset vertex %u: %u of %u groups", v, group, m_groupCount);
                return false;
            }
        }
    }
    return true;
}

void CIGrAppDynaset::OutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                                    const GrTransformMatrix* groupTransforms, const GrTransformMatrix*, u32* outFlag,
                                    u32) {
    // The driver must pass the counts it got from GetIndexCount and GetVertexCount, because the
    // copies below use the set's own counts. The set must not change between those calls.
    ASSERTMSG(indexCount == m_index.Count(), "indexCount == m_index.Count()");
    ASSERTMSG(vertexCount == m_vertexCount, "vertexCount == m_vertexCount");
    // Equal formats allow a plain block copy. Otherwise ConvertFvf gets the group transforms, and
    // the flag becomes 1 just when the conversion drops the group field.
    if (fvf == m_vertexFvf) {
        std::memcpy(vertices, m_vertex.Ptr(), std::size_t(m_vertexCount) * m_vertexSize);
        *outFlag = 0;
    } else {
        GR_LOG_THROTTLED(u"OutputVertices(): Dynaset converting from %x to %x", m_vertexFvf, fvf);
        ConvertFvf(vertices, 0, fvf, m_vertex.Ptr(), m_vertexFvf, m_vertexCount, groupTransforms, 0);
        *outFlag = (m_vertexFvf & GR_FVF_GROUP) && !(fvf & GR_FVF_GROUP) ? 1 : 0;
    }
    // An empty index list skips the copy, because memcpy must not be given a null pointer even for
    // zero bytes.
    if (m_index.Count())
        std::memcpy(indices, m_index.Ptr(), m_index.Bytes());
}

HGrDynaset GrDynasetCreate(u32 fvf, u32 transformIndex) {
    auto* d = new CIGrAppDynaset(fvf, transformIndex);
    return HandleCreate(d, HANDLE_TYPE_DYNASET, HANDLE_KEY_GEOSET, CloseDynasetHandle, nullptr);
}

// The cast is unchecked, and other CIGrDynaset classes share the same id type. The handle must
// name a CIGrAppDynaset, as those from GrDynasetCreate do.
CIGrAppDynaset* IGrDynasetFromHandle(HGrDynaset dynaset) {
    return static_cast<CIGrAppDynaset*>(IGrIdObjectFromHandle(DDI_ID_DYNASET, dynaset));
}

// The caller writes all count entries through the returned pointer before unlocking. Locks do not
// nest.
u16* GrDynasetLockIndices(HGrDynaset dynaset, u32 count) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    ASSERTMSG(!d->m_indicesLocked, "!m_indicesLocked");
    d->m_indicesLocked = 1;
    d->m_index.SetCount(count);
    return d->m_index.Ptr();
}

bool GrDynasetUnlockIndices(HGrDynaset dynaset) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    ASSERTMSG(d->m_indicesLocked, "m_indicesLocked");
    d->m_indicesLocked = 0;
    // The check uses the vertex count of this moment, so a larger vertex set has to be in place
    // before indices that reach into it.
    if (!d->CheckIndices(d->m_index.Ptr(), d->m_index.Count())) {
        d->m_index.SetCount(0);
        return false;
    }
    return true;
}

void* GrDynasetLockVertices(HGrDynaset dynaset, u32 count) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    ASSERTMSG(!d->m_verticesLocked, "!m_verticesLocked");
    d->m_verticesLocked = 1;
    // The new count holds from the lock on, but the old indices are not compared with it until the
    // unlock.
    d->m_vertexCount = count;
    d->m_vertex.SetCount(count * d->m_vertexSize);
    return d->m_vertex.Ptr();
}

// After new vertices: refused groups empty the set; indices that now name
// missing vertices go.
static bool AcceptVertices(CIGrAppDynaset* d) {
    bool ok = true;
    if (!d->CheckVertexGroups(d->m_vertex.Ptr(), d->m_vertexCount)) {
        d->m_vertexCount = 0;
        d->m_vertex.SetCount(0);
        ok = false;
    }
    // One bad index drops the whole list. Going from 100 vertices to 50 with an index of 80 leaves
    // no indices, yet the result is still true because the vertices were accepted.
    if (!d->CheckIndices(d->m_index.Ptr(), d->m_index.Count()))
        d->m_index.SetCount(0);
    return ok;
}

bool GrDynasetUnlockVertices(HGrDynaset dynaset, const float3& minimum, const float3& maximum) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    ASSERTMSG(d->m_verticesLocked, "m_verticesLocked");
    d->m_verticesLocked = 0;
    // The box is taken as the caller gives it. The vertices are not measured, so it has to enclose
    // them.
    d->SetBoundFromBox(minimum, maximum);
    return AcceptVertices(d);
}

bool GrDynasetSetIndices(HGrDynaset dynaset, u32 count, const u16* indices) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    // Returns before the pointer is read, so indices may be null here.
    if (!count) {
        d->m_index.Free();
        return true;
    }
    if (!d->CheckIndices(indices, count))
        return false;
    d->m_index.Assign(indices, count);
    return true;
}

bool GrDynasetSetVertices(HGrDynaset dynaset, u32 count, const void* vertices, const float3& minimum,
                          const float3& maximum) {
    CIGrAppDynaset* d = IGrDynasetFromHandle(dynaset);
    // Checked in the caller's memory, before anything is replaced, so that a refusal leaves the
    // old vertices, count and bound.
    if (!d->CheckVertexGroups(vertices, count))
        return false;
    d->m_vertexCount = count;
    d->m_vertex.Assign(static_cast<const byte*>(vertices), count * d->m_vertexSize);
    d->SetBoundFromBox(minimum, maximum);
    return AcceptVertices(d);
}

// Yields the base class, so the up-calls reach any kind of dynaset through its virtual methods.
static CIGrDynaset* DynasetFromId(u32 id) { return IGrIdObjectFromIdAs<CIGrDynaset>(DDI_ID_DYNASET, id); }

u32 DdiDynasetGetFvf(u32 dynasetId) { return DynasetFromId(dynasetId)->GetFvf(); }
u32 DdiDynasetGetIndexCount(u32 dynasetId) { return DynasetFromId(dynasetId)->GetIndexCount(); }
u32 DdiDynasetGetVertexCount(u32 dynasetId) { return DynasetFromId(dynasetId)->GetVertexCount(); }

void DdiDynasetOutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices, u32 dynasetId,
                              u32 frustumId, const GrTransformMatrix* transforms, u32* outFlag, u32 materialFlags) {
    CIGrDynaset* d = DynasetFromId(dynasetId);
    const auto* frustum = IGrIdObjectFromIdAs<CIGrFrustum>(DDI_ID_FRUSTUM, frustumId);
    // The frustum contributes its stored view matrix, not the one now on the stack.
    d->OutputVertices(vertexCount, vertices, fvf, indexCount, indices, transforms, frustum->GetView(), outFlag,
                      materialFlags);
}
