// Geometry of the draws into buffers: dynasets into per-frame ranges at every
// draw; geosets converted once per geometry id and indexed once per geoset id
// into cached ranges, unless their triangles are sorted or their skinning is
// done here on the CPU; the depth sort of a geoset's triangles.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Draw.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

// Engine vertex-format bits read here.
enum : u32 {
    GRFVF_WEIGHTS = 0x2,
    GRFVF_GROUP = 0x4,
    GRFVF_NORMAL = 0x8,
    GRFVF_DIFFUSE = 0x10,
    GRFVF_TANGENT = 0x20,
    GRFVF_BITANGENT = 0x40,
    GRFVF_FRAME = 0x80,
};

const DdiCallbackTable& Up() {
    const DdiCallbackTable* up = IDxUpcalls();
    ASSERTMSG(up, "the up-call table");
    return *up;
}

// The guard of every write into a locked range: the write must fit the range
// the allocation asked for. One that would not is left out, and the first
// such case of the process is logged.
bool OutputFits(const DxBufferAlloc* alloc, const void* at, u32 bytes, bool dynamic, bool dynaset, bool vertices) {
    if (bytes <= alloc->requested)
        return true;
    static bool s_reported = false;
    if (!s_reported) {
        s_reported = true;
        LogPrintf(LOG_ERROR, "Exception while outputting %s %s %s to 0x%08x size %u.\n",
                  dynamic ? "dynamic" : "static", dynaset ? "dynaset" : "geoset", vertices ? "vertices" : "indices",
                  u32(reinterpret_cast<uintptr_t>(at)), alloc->requested);
    }
    return false;
}

const GrTransformMatrix* SubmodelTransforms(const DdiCmdDraw* cmd, u32* count) {
    const GrTransformMatrix* transforms = nullptr;
    *count = 0;
    if (Up().DdiModelGetSubmodelTransforms)
        Up().DdiModelGetSubmodelTransforms(cmd->modelId, cmd->submodel, count, &transforms);
    return transforms;
}

// Kept between sorts and only ever enlarged, so repeated sorts do not allocate it again.
std::vector<float> s_depths;  // one depth per vertex of the geoset being sorted

}  // namespace

// Writes a dynaset into fresh dynamic ranges at each draw. Both ranges are locked together because
// a single up-call fills them. The caller does not free them: DxBufferAllocate has already queued
// them for the end of the frame. A null vertexAlloc afterwards means there is nothing to draw.
void IDxBufferOutputDynaset(DxDeviceContext* context, const DdiCmdDraw* cmd, u32* software, u32* fvf,
                            DxBufferAlloc** vertexAlloc, DxBufferAlloc** indexAlloc, u32* vertexCount) {
    DxBufferAllocator* a = IDxBufferGetAllocator(context);
    *software = 0;
    *fvf = 0;
    *vertexAlloc = *indexAlloc = nullptr;
    const u32 layout = Up().DdiDynasetGetFvf(cmd->setId);
    const u32 count = Up().DdiDynasetGetVertexCount(cmd->setId);
    *vertexCount = count;
    const u32 code = IDxFvfFromGrFvf(layout);
    ASSERTMSG(code, "fvf");
    const u32 stride = IDxFvfGrStride(layout);
    void* vertices = nullptr;
    if (count) {
        *vertexAlloc = DxBufferAllocate(a, context, DX_BUFFER_VERTEX, stride, count, true);
        if (*vertexAlloc) {
            (*vertexAlloc)->fvf = code;
            *fvf = code;
            vertices = DxBufferLock(a, context, *vertexAlloc);
        }
    }
    u32 groups = 0;
    const GrTransformMatrix* transforms = SubmodelTransforms(cmd, &groups);
    const u32 indexCount = Up().DdiDynasetGetIndexCount(cmd->setId);
    void* indices = nullptr;
    if (indexCount) {
        *indexAlloc = DxBufferAllocate(a, context, DX_BUFFER_INDEX, 2, indexCount, true);
        if (*indexAlloc)
            indices = DxBufferLock(a, context, *indexAlloc);
    }
    // The up-call writes vertices and indices together, so it runs only if every needed range is
    // locked and large enough. A dynaset without indices needs the vertex range alone.
    if (vertices && (!indexCount || indices) &&
        OutputFits(*vertexAlloc, vertices, count * stride, true, true, true) &&
        (!indexCount || OutputFits(*indexAlloc, indices, indexCount * 2, true, true, false)))
        Up().DdiDynasetOutputVertices(count, vertices, layout, indexCount, static_cast<u16*>(indices), cmd->setId,
                                      cmd->frustumId, transforms, software, cmd->materialFlags);
    if (indices)
        DxBufferUnlock(a, *indexAlloc);
    if (vertices)
        DxBufferUnlock(a, *vertexAlloc);
    if (indexCount && !*indexAlloc) {
        // Indices were needed and there is no room for them: nothing to draw.
        *vertexAlloc = nullptr;
    }
}

// Slot 0 counts vertices transformed by the hardware and slot 1 those skinned on the CPU, as
// chosen by the software flag. Both are cleared even when no counter callback exists, so old
// counts do not carry over.
void IDxBufferFlushVertexCounts(DxDeviceContext* context) {
    u32* counts = context->draw.vertexCounts;
    const DdiCallbackTable* up = IDxUpcalls();
    if (up && up->DdiPerfAddCounter) {
        if (counts[0])
            up->DdiPerfAddCounter(GR_COUNTER_VERTICES_HARDWARE_TRANSFORM, counts[0]);
        if (counts[1])
            up->DdiPerfAddCounter(GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM, counts[1]);
    }
    counts[0] = counts[1] = 0;
}

// Vertices are cached by geometry id and indices by geoset id, so geosets that share a geometry
// share one vertex range. Each half is looked up separately, and only the missing one is rebuilt.
// A null output allocation means that half could not be made or was empty.
void IDxBufferOutputGeoset(DxDeviceContext* context, u32 shaderFlags, const DdiCmdDraw* cmd, u32* software, u32* fvf,
                           DxBufferAlloc** vertexAlloc, DxBufferAlloc** indexAlloc, u32* vertexCount) {
    DxBufferAllocator* a = IDxBufferGetAllocator(context);
    const u32 geosetId = cmd->setId, geometryId = cmd->geometryId;
    // The mask joins the three sort bits 0x80000, 0x100000 and 0x200000 that
    // IDxBufferSortTriangles tells apart.
    const bool sorted = cmd->materialFlags & 0x380000;
    if (context->geosetIb.size() <= geosetId)
        context->geosetIb.resize(size_t(geosetId) + 1, {});
    // Both tables must reach their size before the references vbEntry and ibEntry are taken below,
    // since a resize may move the elements.
    if (context->geosetVb.size() <= geometryId)
        context->geosetVb.resize(size_t(geometryId) + 1, {});
    *software = 0;
    *fvf = 0;
    *vertexAlloc = *indexAlloc = nullptr;
    *vertexCount = 0;

    bool rebuildVertices = true, rebuildIndices = true;
    auto& vbEntry = context->geosetVb[geometryId];
    if (DxBufferAlloc* vb = vbEntry.vertex) {
        ASSERTMSG(vb->guardValue == BUFFER_GUARD_VALUE, "vbAlloc->guardValue == BUFFER_GUARD_VALUE");
        ASSERTMSG(vb->fvf != 0, "vbAlloc->fvf != 0");
        if (vb->buffer) {
            *vertexAlloc = vb;
            *fvf = vbEntry.fvf;
            *software = vbEntry.software;
            rebuildVertices = false;
        } else {
            // The record remains but its buffer was evicted or expired. Clearing the entry makes
            // room for the rebuilt range and satisfies the assertion further down when that range
            // is not cached.
            DxBufferFreeDeferred(a, vb);
            vbEntry = {};
        }
    }
    auto& ibEntry = context->geosetIb[geosetId];
    if (DxBufferAlloc* ib = ibEntry.index) {
        ASSERTMSG(ib->guardValue == BUFFER_GUARD_VALUE, "ibAlloc->guardValue == BUFFER_GUARD_VALUE");
        ASSERTMSG(ib->fvf == 0, "ibAlloc->fvf == 0");
        // A sorted draw cannot use the cached order and drops it, so the next unsorted draw of
        // this geoset builds its indices again.
        if (ib->buffer && !sorted) {
            *indexAlloc = ib;
            *vertexCount = ibEntry.vertexCount;
            rebuildIndices = false;
        } else {
            DxBufferFreeDeferred(a, ib);
            ibEntry = {};
        }
    }
    // With both halves cached, the draw needs no geometry up-calls and no locks.
    if (!rebuildVertices && !rebuildIndices) {
        context->draw.vertexCounts[*software ? 1 : 0] += (*vertexAlloc)->Count();
        return;
    }
    u32 indexCount = 0, geosetVertices = 0;
    u16* indices = nullptr;
    Up().DdiGeosetGetIndices(geosetId, &indexCount, &indices, &geosetVertices);
    *vertexCount = geosetVertices;

    if (rebuildVertices) {
        u32 sourceCount = 0, source = 0;
        const void* data = nullptr;
        Up().DdiGeometryGetVertices(geometryId, &sourceCount, &data, &source);
        // The output layout starts as the source layout and is then adjusted to what the shader
        // flags ask for; DdiFvfConvert bridges the difference.
        u32 out = source;
        if ((shaderFlags & 0x10000) && !(source & GRFVF_DIFFUSE))
            out |= GRFVF_NORMAL;
        if (shaderFlags & 0x40000)
            out |= GRFVF_NORMAL;
        // A frame replaces normal, tangent and bitangent, unless the source already has a frame
        // without the full set of three. Thus source 0x08 becomes 0x80, and so does 0xE8, while
        // 0x88 stays as it is.
        if ((shaderFlags & 0x80000) &&
            !((source & GRFVF_FRAME) &&
              (source & (GRFVF_NORMAL | GRFVF_TANGENT | GRFVF_BITANGENT)) != (GRFVF_NORMAL | GRFVF_TANGENT | GRFVF_BITANGENT)))
            out = (out & ~(GRFVF_NORMAL | GRFVF_TANGENT | GRFVF_BITANGENT)) | GRFVF_FRAME;
        const u32 groups = (source & GRFVF_GROUP) ? Up().DdiGeosetGetGroupCount(geosetId) : 0;
        bool dynamicVertices = false;
        // Skinning moves to the CPU when the adapter flag demands it or the geoset has at least
        // skinningCapacity groups. The output then loses its weights and groups, because the
        // conversion gets the transforms instead. The result depends on the current pose, so it
        // goes into a per-frame range.
        if ((out & GRFVF_GROUP) &&
            ((context->adapter.compatFlags & 0x20000) || groups >= context->skinningCapacity)) {
            dynamicVertices = true;
            out &= ~(GRFVF_WEIGHTS | GRFVF_GROUP);
        }
        const GrTransformMatrix* transforms = nullptr;
        // The group bits can only have been dropped by the branch above, so transforms stay null
        // for every layout the hardware skins or that has no groups.
        if ((source & GRFVF_GROUP) && !(out & GRFVF_GROUP)) {
            ASSERTMSG(dynamicVertices, "dynamicVertices");
            u32 count = 0;
            transforms = SubmodelTransforms(cmd, &count);
        }
        const u32 code = IDxFvfFromGrFvf(out), stride = IDxFvfGrStride(out);
        // Skinned on the CPU, the geoset's vertices are written; never more
        // than the geometry has to read from.
        u32 elements = dynamicVertices ? geosetVertices : sourceCount;
        if (elements > sourceCount)
            elements = sourceCount;
        DxBufferAlloc* vb = elements ? DxBufferAllocate(a, context, DX_BUFFER_VERTEX, stride, elements, dynamicVertices)
                                     : nullptr;
        // Stays false if the lock fails or the range is too small, so a range with undefined
        // contents is never drawn or cached.
        bool written = false;
        if (vb) {
            vb->fvf = code;
            if (void* dst = DxBufferLock(a, context, vb)) {
                if (OutputFits(vb, dst, elements * stride, dynamicVertices, false, true)) {
                    Up().DdiFvfConvert(dst, out, data, source, elements, transforms);
                    written = true;
                }
                DxBufferUnlock(a, vb);
            }
        }
        *software = (source & GRFVF_GROUP) && !(out & GRFVF_GROUP);
        if (vb && written) {
            *vertexAlloc = vb;
            *fvf = code;
        } else if (vb) {
            // Freeing at once is fine here because no draw refers to the range yet. Release also
            // takes a dynamic one out of the deferred list.
            DxBufferFree(a, vb);
            vb = nullptr;
        }
        // Only static vertices enter the cache. CPU-skinned ones are already queued for release at
        // the end of the frame, and a cached pointer to them would dangle.
        if (vb && !dynamicVertices) {
            Up().DdiIdMarkResident(context->deviceId, DDI_ID_GEOMETRY, geometryId);
            vbEntry = {vb, code, *software};
        } else {
            ASSERTMSG(!vbEntry.vertex, "!geosetVb.vertex");
        }
    }

    if (rebuildIndices) {
        // The sort reorders whole triangles in the array that DdiGeosetGetIndices pointed to, and
        // the copy below takes that order into the buffer. It depends on the view, so sorted
        // indices are made anew at each draw.
        if (sorted)
            IDxBufferSortTriangles(cmd->materialFlags, geosetVertices, geometryId, cmd->frustumId, cmd->modelId,
                                   cmd->submodel, indexCount, indices);
        // The sorted flag doubles as the dynamic flag, so a sorted range lasts for this frame
        // only.
        DxBufferAlloc* ib = indexCount ? DxBufferAllocate(a, context, DX_BUFFER_INDEX, 2, indexCount, sorted) : nullptr;
        bool written = false;
        if (ib) {
            if (void* dst = DxBufferLock(a, context, ib)) {
                if (OutputFits(ib, dst, indexCount * 2, sorted, false, false)) {
                    std::memcpy(dst, indices, size_t(indexCount) * 2);
                    written = true;
                }
                DxBufferUnlock(a, ib);
            }
            if (!written) {
                DxBufferFree(a, ib);
                ib = nullptr;
            }
        }
        *indexAlloc = ib;
        if (ib && !sorted) {
            Up().DdiIdMarkResident(context->deviceId, DDI_ID_GEOSET, geosetId);
            // The vertex count is stored with the indices, so that a later cache hit can report it
            // without asking for the geoset again.
            ibEntry = {ib, geosetVertices};
        } else {
            ASSERTMSG(!ibEntry.index, "!geosetIb.index");
        }
    }
    // Counts the vertices of the range once per draw, just as the early return for cached geosets
    // does.
    if (*vertexAlloc)
        context->draw.vertexCounts[*software ? 1 : 0] += (*vertexAlloc)->Count();
}

namespace {

// A triangle with its depth key; the indices travel with the key, so the sort moves whole
// triangles and keeps their winding.
struct SortTriangle {
    float key;
    u16 v[3];
};

// Draw order: the larger key first; equal keys by their index triples.
bool Before(const SortTriangle& a, const SortTriangle& b) {
    if (a.key != b.key)
        return a.key > b.key;
    // Quicksort is not stable. Without this tie-break, triangles of equal depth could change
    // places from one draw to the next and flicker when blended.
    if (a.v[0] != b.v[0])
        return a.v[0] < b.v[0];
    if (a.v[1] != b.v[1])
        return a.v[1] < b.v[1];
    return a.v[2] < b.v[2];
}

// In-place quicksort with an explicit stack of pending ranges: the middle
// element is the pivot, the smaller side is sorted first and the larger one
// waits on the stack, so 32 entries hold any count that fits in 32 bits.
void SortTriangles(SortTriangle* t, u32 count) {
    struct Range {
        i64 lo, hi;
    };
    Range stack[32];
    u32 depth = 0;
    i64 lo = 0, hi = i64(count) - 1;
    for (;;) {
        while (lo < hi) {
            // The pivot is a copy, because the swaps below may move the element it came from.
            const SortTriangle pivot = t[lo + (hi - lo) / 2];
            i64 i = lo, j = hi;
            while (i <= j) {
                while (Before(t[i], pivot))
                    ++i;
                while (Before(pivot, t[j]))
                    --j;
                // Elements equal to the pivot are swapped as well. Both indices then move on, so
                // the loop ends even when all elements are equal.
                if (i <= j) {
                    std::swap(t[i], t[j]);
                    ++i;
                    --j;
                }
            }
            ASSERTMSG(depth < 32, "stack depth");
            // If the split leaves 0 to 2 and 3 to 9, then 2 is less than 6, so 3 to 9 waits on the
            // stack and the loop goes on with 0 to 2.
            if (j - lo < hi - i) {
                stack[depth++] = {i, hi};
                hi = j;
            } else {
                stack[depth++] = {lo, j};
                lo = i;
            }
        }
        if (!depth)
            break;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
}

}  // namespace

// Reorders the index triples in place, farthest key first, so that blended triangles are drawn
// from back to front. It computes a depth for each vertex, combines three of them into a key per
// triangle, sorts the keys and writes the triples back.
void IDxBufferSortTriangles(u32 drawFlags, u32 vertexCount, u32 geometryId, u32 frustumId, u32 modelId, u32 submodel,
                            u32 indexCount, u16* indices) {
    // Indices left over after the last whole triangle keep their place and are not sorted.
    const u32 triangles = indexCount / 3;
    if (triangles < 2)
        return;
    u32 sourceCount = 0, layout = 0;
    const void* data = nullptr;
    Up().DdiGeometryGetVertices(geometryId, &sourceCount, &data, &layout);
    u32 groups = 0;
    const GrTransformMatrix* transforms = nullptr;
    Up().DdiModelGetSubmodelTransforms(modelId, submodel, &groups, &transforms);
    // One plane of four floats for each group, and at least one, so that a model without groups
    // still has a plane to measure against.
    std::vector<float> planes(size_t(groups ? groups : 1) * 4, 0.0f);
    Up().DdiFrustumGetSubmodelDepthPlanes(frustumId, modelId, submodel, reinterpret_cast<float(*)[4]>(planes.data()));
    // Depths are computed only for vertices that both the geoset and its geometry have, so the
    // up-call does not read past the source data.
    const u32 count = vertexCount < sourceCount ? vertexCount : sourceCount;
    // The size is rounded up to a multiple of 64: a count of 100 gives 128.
    if (s_depths.size() < count)
        s_depths.resize((count + 63) / 64 * 64);
    Up().DdiFvfComputeVertexDepths(s_depths.data(), data, layout, count,
                                   reinterpret_cast<const float(*)[4]>(planes.data()));
    // An index past the vertices reads as depth 0 rather than past the array.
    auto depth = [&](u16 index) { return index < count ? s_depths[index] : 0.0f; };
    // The lowest set bit wins when several are set. A caller must set at least one, or the
    // assertion fires.
    const u32 which = (drawFlags & 0x80000) ? 0 : (drawFlags & 0x100000) ? 1 : (drawFlags & 0x200000) ? 2 : 3;
    ASSERTMSG(which < 3, "func");
    std::vector<SortTriangle> keyed(triangles);
    for (u32 t = 0; t < triangles; ++t) {
        SortTriangle& k = keyed[t];
        std::memcpy(k.v, indices + 3 * t, 6);
        const float d0 = depth(k.v[0]), d1 = depth(k.v[1]), d2 = depth(k.v[2]);
        // For depths 2, 5 and 9 the key is 2 with the smallest, 16 with the sum and 9 with the
        // largest. The sum orders triangles as their average would, without a division.
        k.key = which == 0 ? std::min(d0, std::min(d1, d2)) : which == 1 ? d0 + d1 + d2 : std::max(d0, std::max(d1, d2));
    }
    SortTriangles(keyed.data(), triangles);
    for (u32 t = 0; t < triangles; ++t)
        std::memcpy(indices + 3 * t, keyed[t].v, 6);
}

