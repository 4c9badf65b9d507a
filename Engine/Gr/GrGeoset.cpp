// Geosets and vertex buffers.
#include "Engine/Gr/GrGeoset.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/GrPatch.h"

namespace {


// Closing a handle needs no step specific to geosets: the teardown is in ~CIGrGeoset, which also
// covers geosets that never had a handle.
void CloseGeosetHandle(HHandle) {}

// Turns the creator's reference into a handle. Null passes through, so a creation that was refused
// reaches the caller as a null handle.
HGrGeoset MakeHandle(CIGrGeoset* g) {
    if (!g)
        return nullptr;
    HGrGeoset h = HandleCreate(g, HANDLE_TYPE_GEOSET, HANDLE_KEY_GEOSET, CloseGeosetHandle, nullptr);
    g->Release();  // the handle holds the geoset now
    return h;
}

// The first index not below limit, or count when there is none.
u32 FirstBadIndex(const u16* indices, u32 count, u32 limit) {
    // An empty list returns 0, which equals count, so callers test the result with "< count" and
    // accept it.
    for (u32 i = 0; i < count; ++i)
        if (indices[i] >= limit)
            return i;
    return count;
}

// Prints up to eight indices starting at the first bad one; those after it may be valid and are
// there for context.
void LogBadIndices(const u16* indices, u32 count, u32 used, u32 firstBad) {
    LogPrintf(LOG_ERROR, "Bad indices set on geoset. count(%u) usedVerts(%u) firstBad(%u)", count, used, firstBad);
    // Each entry takes 11 characters ("0x", eight digits, a space), so eight entries and the
    // terminator fit exactly.
    char line[8 * 11 + 1];
    u32 at = 0;
    for (u32 i = firstBad; i < count && i < firstBad + 8; ++i)
        at += u32(std::snprintf(line + at, sizeof(line) - at, "0x%08x ", indices[i]));
    line[at] = 0;
    LogPrintf(LOG_ERROR, "%s", line);
}

// Group vertex counts from the vertices; false for a group index not below
// the group count.
bool CountGroups(CIGrGeoset* g, const byte* vertices, u32 vertexCount, u32 fvf) {
    // Reads groupCount and m_vertexStride from the geoset, so both must be set before this is
    // called.
    g->groupVertexCounts.SetCount(g->groupCount);
    std::memset(g->groupVertexCounts.Ptr(), 0, g->groupVertexCounts.Bytes());
    // Without group indices, or without vertices, there is nothing to sort by: the single group
    // takes the whole count.
    if (!(fvf & GR_FVF_GROUP) || !vertexCount) {
        ASSERTMSG(g->groupCount == 1, "groupCount == 1");
        g->groupVertexCounts[0] = vertexCount;
        return true;
    }
    const u32 groupOffset = GrFvfGetOffset(fvf, GR_FVF_GROUP);
    const bool weighted = fvf & GR_FVF_WEIGHTS;
    const u32 weightOffset = weighted ? GrFvfGetOffset(fvf, GR_FVF_WEIGHTS) : 0;
    for (u32 v = 0; v < vertexCount; ++v) {
        const byte* vertex = vertices + std::size_t(v) * g->m_vertexStride;
        // The group component has two layouts. Without weights it is one 32-bit index; with
        // weights it is four bytes, each paired with the weight byte at the same position.
        if (!weighted) {
            u32 group;
            std::memcpy(&group, vertex + groupOffset, 4);
            if (group >= g->groupCount) {
                LogPrintf(LOG_ERROR, "Bad group index on geoset vertex %u: %u of %u groups", v, group, g->groupCount);
                return false;
            }
            ++g->groupVertexCounts[group];
        } else {
            for (u32 k = 0; k < 4; ++k) {
                // The index beside a zero weight is unused and may hold anything, so it is neither
                // checked nor counted.
                if (!vertex[weightOffset + k])
                    continue;
                const u32 group = vertex[groupOffset + k];
                if (group >= g->groupCount) {
                    LogPrintf(LOG_ERROR, "Bad group index on geoset vertex %u: %u of %u groups", v, group,
                              g->groupCount);
                    return false;
                }
                // A weighted vertex counts once for each nonzero weight. Weights 200, 55, 0, 0
                // with groups 2, 5, 0, 0 add one to group 2 and one to group 5, so the counts can
                // add up to more than vertexCount.
                ++g->groupVertexCounts[group];
            }
        }
    }
    return true;
}

// Stores how many transforms each group uses and the flat list of transform indices. groupCount
// must be set first, as it sizes both arrays.
void CopyTransforms(CIGrGeoset* g, const u32* groupTransformCounts, u32 transformCount, const u32* transforms) {
    g->m_groupTransformCount.SetCount(g->groupCount);
    for (u32 i = 0; i < g->groupCount; ++i) {
        // Without a list each group uses one transform. Zero is not allowed for a group.
        g->m_groupTransformCount[i] = groupTransformCounts ? groupTransformCounts[i] : 1;
        ASSERTMSG(g->m_groupTransformCount[i], "m_groupTransformCount[group]");
    }
    // The list has at least one entry per group; entries the caller did not supply become
    // transform 0.
    const u32 length = transformCount > g->groupCount ? transformCount : g->groupCount;
    g->transforms.SetCount(length);
    u32 largest = 0;
    for (u32 i = 0; i < length; ++i) {
        g->transforms[i] = transforms && i < transformCount ? transforms[i] : 0;
        largest = g->transforms[i] > largest ? g->transforms[i] : largest;
    }
    // Not the length of the list but the number of matrices a caller must provide: the highest
    // index plus one. The list 4, 1, 4 has three entries and gives 5.
    g->transformCount = largest + 1;
}

// Shares the source's buffer and copies its group layout and transforms.
void ShareFrom(CIGrGeoset* g, const CIGrGeoset* source) {
    // g must not have a buffer yet, since an old one would not be released. The buffer is shared
    // and not copied, so a change to its bytes shows in both geosets. Indices, usedVertexCount and
    // groupVertexCounts are left for the caller to fill.
    g->m_vertex = source->m_vertex;
    g->m_vertex->AddRef();
    g->m_vertexStride = source->m_vertexStride;
    g->groupCount = source->groupCount;
    g->transformCount = source->transformCount;
    g->m_groupTransformCount.Assign(source->m_groupTransformCount.Ptr(), source->m_groupTransformCount.Count());
    g->transforms.Assign(source->transforms.Ptr(), source->transforms.Count());
}

// With the adopt flag the array takes over the caller's memory instead of copying it, so the
// caller must give it up. Callers check the indices first, which means a refused list is not
// adopted.
void StoreIndices(CIGrGeoset* g, u32 indexCount, const u16* indices, u32 flags) {
    if (flags & GR_GEOSET_ADOPT_INDICES) {
        g->indices.Adopt(const_cast<u16*>(indices), indexCount);
    } else {
        g->indices.Assign(indices, indexCount);
    }
}

}  // namespace

// Works in levels because each one reads pointers the level before has fetched: first the object,
// then the blocks it points to, then the vertex data behind its buffer.
void CIGrGeoset::PrefetchRelease(u32 depth) const {
    if (depth == 0) {
        IGrPrefetchRest(this, sizeof(*this));
    } else if (depth == 1) {
        IGrPrefetchBlock(m_vertex);
        IGrPrefetchBlock(indices.Ptr());
        IGrPrefetchBlock(groupVertexCounts.Ptr());
        IGrPrefetchBlock(m_groupTransformCount.Ptr());
        IGrPrefetchBlock(transforms.Ptr());
        PrefetchId();
    } else if (depth == 2 && m_vertex && m_vertex->GetRefCount() == 1) {
        IGrPrefetchBlock(m_vertex->bytes.Ptr());
        m_vertex->PrefetchId();
    }
}

CIGrGeoset::~CIGrGeoset() {
    // Everything the teardown frees or writes, asked for at once (see
    // IGrPrefetchBlock); the vertex buffer's own blocks when this holds its
    // last reference.
    for (u32 depth = 0; depth < 3; ++depth)
        PrefetchRelease(depth);
    // Null when creation was abandoned over a bad group index, which happens before a buffer is
    // made.
    if (m_vertex)
        m_vertex->Release();
    m_vertex = nullptr;
}

// Adds up the vertex size by kinds of component: 12 bytes for positions, directions and packed
// frames, 4 for weights, groups and colour, 8 for a texture set. 0x010d gives 24 + 4 + 8 = 36.
u32 GrGeosetStride(u32 fvf) {
    const u32 twelve = u32(__builtin_popcount(fvf & (GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_TANGENT |
                                                      GR_FVF_BITANGENT | GR_FVF_TANGENT_FRAME)));
    const u32 four = u32(__builtin_popcount(fvf & (GR_FVF_WEIGHTS | GR_FVF_GROUP | GR_FVF_DIFFUSE)));
    return 12 * twelve + 4 * four + 8 * GR_FVF_TEXCOORD_COUNT(fvf);
}

// Checks the input, then builds a geoset with one reference that belongs to the caller. Null means
// a bad vertex index or group index. Both are found before vertices or indices are adopted, so
// after a failure the caller still owns its memory.
CIGrGeoset* IGrGeosetCreateGrouped(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount,
                                   const u16* indices, u32 groupCount, const u32* groupTransformCounts,
                                   u32 transformCount, const u32* transforms, u32 flags) {
    ASSERTMSG(fvf & GR_FVF_POSITION, "vertexFvf & GR_FVF_POSITION");
    // Several groups make sense only when each vertex says which one it belongs to.
    ASSERTMSG(groupCount <= 1 || (fvf & GR_FVF_GROUP), "(groupCount <= 1) || (vertexFvf & GR_FVF_GROUP)");
    ASSERTMSG(!transforms || transformCount, "!transform || transformCount");
    // The indices are checked against the vertex count before anything is allocated, so a refusal
    // here has nothing to undo.
    const u32 firstBad = FirstBadIndex(indices, indexCount, vertexCount);
    if (firstBad < indexCount) {
        LogBadIndices(indices, indexCount, vertexCount, firstBad);
        return nullptr;
    }
    auto* g = new CIGrGeoset;
    g->AddRef();
    // Stride and group count come first because CountGroups reads them from the geoset.
    g->m_vertexStride = GrGeosetStride(fvf);
    // A count of 0 is taken as one group, so a geoset made here has at least one.
    g->groupCount = groupCount ? groupCount : 1;
    if (!CountGroups(g, static_cast<const byte*>(vertices), vertexCount, fvf)) {
        // Drops the only reference, which takes the half-built geoset down.
        g->Release();
        return nullptr;
    }
    g->m_vertex = new GrVertexBuffer(fvf, vertexCount);
    g->m_vertex->AddRef();
    g->usedVertexCount = vertexCount;
    const u32 bytes = vertexCount * g->m_vertexStride;
    // The two adopt flags are independent: vertices can be taken over while indices are copied, or
    // the reverse.
    if (flags & GR_GEOSET_ADOPT_VERTICES) {
        g->m_vertex->bytes.Adopt(const_cast<void*>(vertices), bytes);
    } else {
        g->m_vertex->bytes.Assign(static_cast<const byte*>(vertices), bytes);
    }
    StoreIndices(g, indexCount, indices, flags);
    CopyTransforms(g, groupTransformCounts, transformCount, transforms);
    return g;
}

// The ungrouped form: one group that uses one transform, index 0.
CIGrGeoset* IGrGeosetCreate(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                            u32 flags) {
    return IGrGeosetCreateGrouped(vertexCount, fvf, vertices, indexCount, indices, 1, nullptr, 0, nullptr, flags);
}

// Creates the buffers unfilled and hands out pointers for the caller to write through. The indices
// are written after creation, so they do not pass the range check the other creators make; the
// caller must keep them below vertexCount.
CIGrGeoset* IGrGeosetCreateWritable(u32 vertexCount, u32 texCoordCount, u32 indexCount, void** vertices, u32* fvf,
                                    u16** indices) {
    ASSERTMSG(texCoordCount <= GR_FVF_TEXCOORD_SETS, "texCoordCount <= GR_FVF_TEXCOORD_SETS");
    // Builds a contiguous run of texture bits from set 0: two sets give (1 << 2) - 1 = 3, shifted
    // to 0x300, and 0x0309 with position and normal.
    const u32 format = GR_FVF_POSITION | GR_FVF_NORMAL | (((1u << texCoordCount) - 1u) << 8);
    auto* g = new CIGrGeoset;
    g->AddRef();
    g->m_vertexStride = GrGeosetStride(format);
    g->m_vertex = new GrVertexBuffer(format, vertexCount);
    g->m_vertex->AddRef();
    g->m_vertex->bytes.SetCount(vertexCount * g->m_vertexStride);
    g->usedVertexCount = vertexCount;
    g->indices.SetCount(indexCount);
    g->groupVertexCounts.SetCount(1);
    g->groupVertexCounts[0] = vertexCount;
    CopyTransforms(g, nullptr, 0, nullptr);
    *vertices = g->m_vertex->bytes.Ptr();
    *fvf = format;
    *indices = g->indices.Ptr();
    return g;
}

CIGrGeoset* IGrGeosetFromHandle(HGrGeoset geoset) {
    auto* object = static_cast<CIGrIdObject*>(HandleGet(geoset, HANDLE_KEY_GEOSET));
    // Handles resolve to the common id base class, so the type is checked before the cast down. No
    // reference is added here: the pointer is good only while something else keeps the geoset
    // alive.
    return object && object->m_type == DDI_ID_GEOSET ? static_cast<CIGrGeoset*>(object) : nullptr;
}

HGrGeoset GrGeosetCreate(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                         u32 flags) {
    return MakeHandle(IGrGeosetCreate(vertexCount, fvf, vertices, indexCount, indices, flags));
}

HGrGeoset GrGeosetCreateGrouped(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                                u32 groupCount, const u32* groupTransformCounts, u32 transformCount,
                                const u32* transforms, u32 flags) {
    return MakeHandle(IGrGeosetCreateGrouped(vertexCount, fvf, vertices, indexCount, indices, groupCount,
                                             groupTransformCounts, transformCount, transforms, flags));
}

// Makes a second geoset over the same vertex buffer with its own indices. Both report the same
// geometry id but differ in geoset id.
HGrGeoset GrGeosetCreateWithIndices(HGrGeoset sourceHandle, u32 indexCount, const u16* indices, u32 flags) {
    const CIGrGeoset* source = IGrGeosetFromHandle(sourceHandle);
    if (!source)
        return nullptr;
    // The limit is the source's used count, which can be lower than the number of vertices in the
    // buffer.
    const u32 firstBad = FirstBadIndex(indices, indexCount, source->usedVertexCount);
    if (firstBad < indexCount) {
        LogBadIndices(indices, indexCount, source->usedVertexCount, firstBad);
        return nullptr;
    }
    auto* g = new CIGrGeoset;
    g->AddRef();
    ShareFrom(g, source);
    g->usedVertexCount = source->usedVertexCount;
    g->groupVertexCounts.Assign(source->groupVertexCounts.Ptr(), source->groupVertexCounts.Count());
    StoreIndices(g, indexCount, indices, flags);
    return MakeHandle(g);
}

// Refines the source level by level, each level reading the geoset the previous one produced. The
// source stays unchanged, and the result carries one reference for the caller.
CIGrGeoset* IGrGeosetCreateTessellated(CIGrGeoset* source, float factor, float smoothing) {
    u32 levels = 0;
    // One level for each time the factor can be quartered before it falls below 2.5: a factor of 2
    // gives none, 4 gives one, and 16 gives two (16, 4, then 1 stops).
    for (float f = factor; f >= 2.5f; f *= 0.25f)
        ++levels;
    // The format matters only if something is split; with no levels any format is accepted and
    // simply shared.
    if (levels && !GrPatchSupportsFvf(source->m_vertex->fvf)) {
        char name[16];
        GrFvfToString(name, sizeof name, source->m_vertex->fvf);
        LogPrintf(LOG_ERROR, "Tessellation refused: vertex format 0x%x (%s) has parts the tessellator cannot split",
                  source->m_vertex->fvf, name);
        return nullptr;
    }
    // Starts as a geoset sharing the source's buffer. It is the result when there are no levels or
    // when the first one is refused; otherwise a refined geoset replaces it.
    auto* g = new CIGrGeoset;
    g->AddRef();
    ShareFrom(g, source);
    if (!levels) {
        g->usedVertexCount = source->usedVertexCount;
        g->indices.Assign(source->indices.Ptr(), source->indices.Count());
        g->groupVertexCounts.Assign(source->groupVertexCounts.Ptr(), source->groupVertexCounts.Count());
        return g;
    }
    // input is borrowed and points at the source or the last result, while previous owns that
    // result. With two levels, the first output becomes previous, is read by the second level and
    // then released, and the second output replaces g.
    const CIGrGeoset* input = source;
    CIGrGeoset* previous = nullptr;  // the last level's result, when it is an intermediate
    for (u32 level = 0; level < levels; ++level) {
        ASSERTMSG(g->m_vertex->fvf == input->m_vertex->fvf, "m_vertex->fvf == source.m_vertex->fvf");
        ASSERTMSG(g->m_vertexStride == input->m_vertexStride, "m_vertexStride == source.m_vertexStride");
        u32 vertexCount, indexCount;
        if (!GrPatchBuildEdges(input->indices.Ptr(), input->indices.Count(), input->usedVertexCount, &vertexCount,
                               &indexCount)) {
            // Refused (another level would pass 16-bit indices): stop at the
            // refinement reached so far.
            LogPrintf(LOG_ERROR, "Tessellation stopped after %u of %u levels: too many vertices", level, levels);
            // Nothing has been refined yet, so g is completed as a plain copy that shares the
            // source's vertices.
            if (input == source) {
                g->usedVertexCount = source->usedVertexCount;
                g->indices.Assign(source->indices.Ptr(), source->indices.Count());
                g->groupVertexCounts.Assign(source->groupVertexCounts.Ptr(), source->groupVertexCounts.Count());
            } else {
                // An earlier level succeeded: its result becomes the return value, and ownership
                // moves from previous to g.
                g->Release();
                g = previous;
                previous = nullptr;
            }
            break;
        }
        // Each level needs a fresh buffer, as the vertex count grows and the input must stay
        // readable while its output is written.
        auto* out = new CIGrGeoset;
        out->AddRef();
        out->m_vertexStride = input->m_vertexStride;
        out->groupCount = input->groupCount;
        out->transformCount = input->transformCount;
        out->m_groupTransformCount.Assign(input->m_groupTransformCount.Ptr(), input->m_groupTransformCount.Count());
        out->transforms.Assign(input->transforms.Ptr(), input->transforms.Count());
        out->m_vertex = new GrVertexBuffer(input->m_vertex->fvf, vertexCount);
        out->m_vertex->AddRef();
        // The output arrays are sized from the counts GrPatchBuildEdges returned, before
        // GrPatchSubdivide gets their pointers.
        out->m_vertex->bytes.SetCount(vertexCount * out->m_vertexStride);
        out->indices.SetCount(indexCount);
        out->groupVertexCounts.SetCount(input->groupCount);
        out->usedVertexCount = vertexCount;
        GrPatchSubdivide(input->m_vertex->fvf, input->m_vertexStride, input->m_vertex->bytes.Ptr(),
                         out->m_vertex->bytes.Ptr(), input->groupCount, input->groupVertexCounts.Ptr(),
                         input->m_groupTransformCount.Ptr(), out->groupVertexCounts.Ptr(), input->indices.Ptr(),
                         out->indices.Ptr(), smoothing);
        // Must come after the subdivision: from the second level on, previous is the very geoset
        // that input pointed to.
        if (previous)
            previous->Release();
        previous = out;
        input = out;
        // On the last level out becomes the result. previous is cleared so that the reference now
        // held by g is not released again below.
        if (level + 1 == levels) {
            g->Release();
            g = out;
            previous = nullptr;
        }
    }
    if (previous)
        previous->Release();
    return g;
}

// A refused tessellation returns null, which MakeHandle passes on as a null handle.
HGrGeoset GrGeosetCreateTessellated(HGrGeoset source, float factor, float smoothing) {
    CIGrGeoset* g = IGrGeosetFromHandle(source);
    return g ? MakeHandle(IGrGeosetCreateTessellated(g, factor, smoothing)) : nullptr;
}

// Replaces the indices and the number of vertices in use, leaving the vertex buffer alone. All
// checks come before the first change, so a false return leaves the geoset as it was.
bool IGrGeosetSetIndices(CIGrGeoset* g, u32 indexCount, const u16* indices, u32 usedVertexCount, u32 flags) {
    if (usedVertexCount > g->m_vertex->vertexCount) {
        LogPrintf(LOG_ERROR, "Bad used vertex count on geoset: %u of %u vertices", usedVertexCount,
                  g->m_vertex->vertexCount);
        return false;
    }
    // Checked against the new used count, not the buffer size, so no index can reach a vertex
    // outside the used part.
    const u32 firstBad = FirstBadIndex(indices, indexCount, usedVertexCount);
    if (firstBad < indexCount) {
        LogBadIndices(indices, indexCount, usedVertexCount, firstBad);
        return false;
    }
    StoreIndices(g, indexCount, indices, flags);
    g->usedVertexCount = usedVertexCount;
    u32 total = 0, groups = 0;
    // Groups count while the vertices before them are not above the used count.
    for (u32 i = 0; i < g->groupVertexCounts.Count(); ++i) {
        // With group counts 10, 20, 30 and a used count of 15, the totals before the groups are 0,
        // 10 and 30, so two groups remain. The counts themselves are kept, so a later call with a
        // higher used count can bring groups back.
        if (total > usedVertexCount)
            break;
        ++groups;
        total += g->groupVertexCounts[i];
    }
    // Keeps the minimum of one group that creation also sets up.
    g->groupCount = groups ? groups : 1;
    // The id stays the same although the indices behind it have changed, so the notice goes out
    // once the new state is complete.
    GrIdNotifyRelease(DDI_ID_GEOSET, u32(g->m_id));
    return true;
}

bool GrGeosetSetIndices(HGrGeoset geoset, u32 indexCount, const u16* indices, u32 usedVertexCount, u32 flags) {
    CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    return g && IGrGeosetSetIndices(g, indexCount, indices, usedVertexCount, flags);
}

u32 IGrGeosetGetGroupCount(const CIGrGeoset* g) { return g->groupCount; }
// The used count, which IGrGeosetSetIndices can set below the number of vertices stored in the
// buffer.
u32 IGrGeosetGetVertexCount(const CIGrGeoset* g) { return g->usedVertexCount; }
u32 IGrGeosetGetIndexCount(const CIGrGeoset* g) { return g->indices.Count(); }
// The number of matrices to supply, one more than the highest transform index, as worked out in
// CopyTransforms.
u32 IGrGeosetGetTransformCount(const CIGrGeoset* g) { return g->transformCount; }
// Hands out the geoset's own arrays, not copies. The transform list is flat: a group's entries
// start after those of the groups before it, as given by the per-group counts.
void IGrGeosetGetGroupTransforms(const CIGrGeoset* g, const u32** groupTransformCounts, const u32** transforms) {
    *groupTransformCounts = g->m_groupTransformCount.Ptr();
    *transforms = g->transforms.Ptr();
}
i32 IGrGeosetGetId(const CIGrGeoset* g) { return g->m_id; }
// The id of the vertex buffer, so geosets that share vertices return the same value.
i32 IGrGeosetGetGeometryId(const CIGrGeoset* g) { return g->m_vertex->m_id; }
void IGrGeosetGetIds(const CIGrGeoset* g, i32* geosetId, i32* geometryId) {
    *geosetId = g->m_id;
    *geometryId = g->m_vertex->m_id;
}
void IGrGeosetGetIndices(const CIGrGeoset* g, u32* indexCount, const u16** indices, u32* usedVertexCount) {
    *indexCount = g->indices.Count();
    *indices = g->indices.Ptr();
    *usedVertexCount = g->usedVertexCount;
}

// Appends the geoset to a batch being built: converts its vertices from *vertexBase on, rebases
// its indices, then advances both bases so the next call continues behind it. The caller must have
// room for the whole vertex buffer, not just the used part.
void IGrGeosetOutputVertices(const CIGrGeoset* g, void* destVertices, u32 destFvf, u16* destIndices,
                             u32* vertexBase, u32* indexBase, const GrTransformMatrix* combinedTransforms,
                             const GrTransformMatrix& textureMatrix) {
    const u32 count = g->m_vertex->vertexCount;
    // Passing matrices is what requests the transform. They may be null only if the conversion
    // does not drop group indices.
    ConvertFvf(destVertices, *vertexBase, destFvf, g->m_vertex->bytes.Ptr(), g->m_vertex->fvf, count,
               combinedTransforms, combinedTransforms ? 1 : 0);
    if (destFvf & GR_FVF_TEXCOORD_MASK)
        GrFvfTransformTexCoords(destVertices, *vertexBase, destFvf, 0, count, textureMatrix);
    // Indices become relative to the batch: index 5 with a base of 100 is written as 105. The sum
    // is stored in 16 bits, so it must stay at or below 65535. This has to happen before the base
    // is advanced.
    for (u32 i = 0; i < g->indices.Count(); ++i)
        destIndices[*indexBase + i] = u16(g->indices[i] + *vertexBase);
    *vertexBase += count;
    *indexBase += g->indices.Count();
}

// Fills one texture set with the same pair for each vertex. destVertices points at this geoset's
// first output vertex, already converted, because the positions may be read from there.
static void WriteTexCoords(const CIGrGeoset* g, void* destVertices, u32 destFvf, u32 destStride, const float2* uv,
                           u32 texCoordSet, bool clear) {
    // A set that exists in the source format was already filled by the conversion and must not be
    // overwritten.
    if (texCoordSet < GR_FVF_TEXCOORD_COUNT(g->m_vertex->fvf))
        return;
    ASSERTMSG(texCoordSet < GR_FVF_TEXCOORD_COUNT(destFvf), "texCoord < texCount");
    byte* base = static_cast<byte*>(destVertices);
    const u32 count = g->m_vertex->vertexCount;
    float2 pair = {0, 0};
    if (!clear) {
        // A given pair is used as it is. Without one, the average x and y of the output positions
        // serve instead: vertices at (0, 0) and (2, 4) give (1, 2). An empty geoset skips this and
        // so avoids dividing by zero.
        if (uv) {
            pair = *uv;
        } else if (count) {
            float sx = 0, sy = 0;
            for (u32 v = 0; v < count; ++v) {
                float p[2];
                // The position is the first component of a vertex, so its x and y are the first 8
                // bytes.
                std::memcpy(p, base + std::size_t(v) * destStride, 8);
                sx += p[0];
                sy += p[1];
            }
            pair = {sx / float(count), sy / float(count)};
        }
    }
    // For format 0x0309 and set 1 this is 24 + 8 = 32.
    const u32 offset = GrFvfGetTexCoordOffset(destFvf) + 8 * texCoordSet;
    for (u32 v = 0; v < count; ++v)
        std::memcpy(base + std::size_t(v) * destStride + offset, &pair, 8);
}

void IGrGeosetFillTexCoords(const CIGrGeoset* g, void* destVertices, u32 destFvf, u32 destStride, const float2* uv,
                            u32 texCoordSet) {
    WriteTexCoords(g, destVertices, destFvf, destStride, uv, texCoordSet, false);
}

// Writes zeros through the same path, so sets the source format has are left alone here too.
void IGrGeosetClearTexCoords(const CIGrGeoset* g, void* destVertices, u32 destFvf, u32 destStride,
                             u32 texCoordSet) {
    WriteTexCoords(g, destVertices, destFvf, destStride, nullptr, texCoordSet, true);
}

// Fills one bound per group, so the array needs groupCount entries. Positions are taken as stored,
// without any transform.
void IGrGeosetComputeGroupBounds(const CIGrGeoset* g, GrBound* bounds) {
    const u32 fvf = g->m_vertex->fvf;
    const byte* base = g->m_vertex->bytes.Ptr();
    const u32 stride = g->m_vertexStride;
    const u32 count = g->m_vertex->vertexCount;
    // Without weights a vertex belongs to one group, and each group is read as one consecutive run
    // as long as its count. The vertices must therefore be ordered by group; CountGroups counts
    // them but does not check the order.
    if (!(fvf & GR_FVF_WEIGHTS) || !(fvf & GR_FVF_GROUP)) {
        u32 first = 0;
        for (u32 grp = 0; grp < g->groupCount; ++grp) {
            u32 run = g->groupVertexCounts[grp];
            // Cuts a run off at the end of the buffer: with 100 vertices, a run of 20 starting at
            // 90 becomes 10. As first advances by the shortened run, it cannot pass count.
            if (first + run > count)
                run = first < count ? count - first : 0;
            GrBoundFromPoints(&bounds[grp], run, reinterpret_cast<const float3*>(base + std::size_t(first) * stride),
                              stride);
            first += run;
        }
        return;
    }
    TArray<GrBox> boxes;
    // Weighted vertices can belong to several groups at once, so there are no runs to walk; each
    // group collects its own box instead.
    boxes.SetCount(g->groupCount);
    for (u32 i = 0; i < g->groupCount; ++i)
        GrBoxSetEmpty(&boxes[i]);
    const u32 weightOffset = GrFvfGetOffset(fvf, GR_FVF_WEIGHTS), groupOffset = GrFvfGetOffset(fvf, GR_FVF_GROUP);
    for (u32 v = 0; v < count; ++v) {
        const byte* vertex = base + std::size_t(v) * stride;
        float3 p;
        std::memcpy(&p, vertex, 12);
        // A vertex extends the box of each group that has a nonzero weight. The index is compared
        // with groupCount again because IGrGeosetSetIndices may have lowered it since creation.
        for (u32 k = 0; k < 4; ++k)
            if (vertex[weightOffset + k] && vertex[groupOffset + k] < g->groupCount)
                GrBoxAddPoint(&boxes[vertex[groupOffset + k]], p);
    }
    for (u32 i = 0; i < g->groupCount; ++i) {
        // A group that no vertex is weighted to has no extent to build a bound from.
        ASSERTMSG(!GrBoxIsEmpty(boxes[i]), "!calc[index].IsEmpty()");
        GrBoundFromBox(&bounds[i], boxes[i].min, boxes[i].max);
    }
}

// Appends three 32-bit values, then the vertex bytes, then the 16-bit indices, without padding.
// Three vertices of format 0x0109 with three indices take 12 + 3 x 32 + 6 = 114 bytes. Groups,
// transforms and the used count are not written.
void IGrGeosetSerialize(const CIGrGeoset* g, TArray<byte>* out) {
    const u32 header[3] = {g->m_vertex->fvf, g->m_vertex->vertexCount, g->indices.Count()};
    out->Append(reinterpret_cast<const byte*>(header), sizeof(header));
    out->Append(g->m_vertex->bytes.Ptr(), g->m_vertex->bytes.Count());
    out->Append(reinterpret_cast<const byte*>(g->indices.Ptr()), u32(g->indices.Bytes()));
}

// The pointer leads to the geoset's own index array, which a later IGrGeosetSetIndices replaces.
// The object is used without a null test, so the id must belong to a live geoset.
void DdiGeosetGetIndices(u32 geosetId, u32* indexCount, u16** indices, u32* vertexCount) {
    auto* g = IGrIdObjectFromIdAs<CIGrGeoset>(DDI_ID_GEOSET, geosetId);
    *indexCount = g->indices.Count();
    *indices = g->indices.Ptr();
    *vertexCount = g->usedVertexCount;
}

u32 DdiGeosetGetGroupCount(u32 geosetId) {
    return IGrIdObjectFromIdAs<CIGrGeoset>(DDI_ID_GEOSET, geosetId)->groupCount;
}

// Takes the vertex buffer's id, as returned by IGrGeosetGetGeometryId, and not a geoset's. The
// count covers the whole buffer, while DdiGeosetGetIndices reports the used part.
void DdiGeometryGetVertices(u32 geometryId, u32* vertexCount, const void** vertices, u32* fvf) {
    auto* b = IGrIdObjectFromIdAs<GrVertexBuffer>(DDI_ID_GEOMETRY, geometryId);
    *vertexCount = b->vertexCount;
    *vertices = b->bytes.Ptr();
    *fvf = b->fvf;
}
