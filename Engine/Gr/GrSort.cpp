// Sort groups and draw batches.
#include "Engine/Gr/GrSort.h"

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"

namespace {

GrSortArray s_sort[GR_SORT_SETS * GR_SORTS];
TArray<CIGrModel*, 256> s_models;
TArray<GrSubmodel*, 256> s_chain;

// Models whose draw records wait in a device's render queue (GrDeviceRenderModels
// leaves the sub-frame open): each holds a reference until that queue has been
// flushed, so that closing the model meanwhile leaves its constants alive.
struct PendingModel {
    u32 deviceId;
    CIGrModel* model;
};
TArray<PendingModel, 64> s_pending;

void ReleaseFlushed() {
    u32 kept = 0;
    for (u32 i = 0; i < s_pending.Count(); ++i) {
        const PendingModel p = s_pending[i];
        const bool waiting = IdMgrIsValid(DDI_ID_DEVICE, p.deviceId) &&
                             IGrIdObjectFromIdAs<CIGrDevice>(DDI_ID_DEVICE, p.deviceId)->InSubFrame();
        if (waiting)
            s_pending[kept++] = p;
        else
            p.model->Release();
    }
    s_pending.SetCount(kept);
}
GrSortLighting s_lighting{};
u32 s_randomState = 1;

u32 Random() {
    if (s_lighting.random)
        return s_lighting.random();
    s_randomState = s_randomState * 214013u + 2531011u;
    return (s_randomState >> 16) & 0x7fff;
}

// Three-way comparison of signed keys, without the subtraction that would
// overflow for keys far apart.
inline int Cmp(i32 a, i32 b) { return (a > b) - (a < b); }

int CompareStateKeys(const GrSubmodel* a, const GrSubmodel* b) {
    if (int c = Cmp(i32(a->shaderId), i32(b->shaderId)))
        return c;
    if (int c = Cmp(i32(a->effect), i32(b->effect)))
        return c;
    if (int c = Cmp(i32(a->collageId), i32(b->collageId)))
        return c;
    if (int c = Cmp(a->frustumId, b->frustumId))
        return c;
    return Cmp(a->geosetId, b->geosetId);
}

// In-place quicksort, the middle element as pivot; the larger part of each
// partition waits on a stack of pending ranges while the smaller one is
// sorted next, so the stack never holds more than log2(count) ranges.
template <typename T, typename F>
void QuickSort(T* a, u32 count, F compare) {
    struct Range {
        i64 lo, hi;
    };
    Range stack[32];
    u32 pending = 0;
    i64 lo = 0, hi = i64(count) - 1;
    for (;;) {
        while (hi > lo) {
            const T pivot = a[lo + (hi - lo) / 2];
            i64 i = lo, j = hi;
            while (i <= j) {
                while (compare(a[i], pivot) < 0)
                    ++i;
                while (compare(a[j], pivot) > 0)
                    --j;
                if (i <= j) {
                    T t = a[i];
                    a[i] = a[j];
                    a[j] = t;
                    ++i;
                    --j;
                }
            }
            ASSERTMSG(pending < 32, "pending < 32");
            if (j - lo < hi - i) {
                stack[pending++] = {i, hi};
                hi = j;
            } else {
                stack[pending++] = {lo, j};
                lo = i;
            }
        }
        if (!pending)
            return;
        --pending;
        lo = stack[pending].lo;
        hi = stack[pending].hi;
    }
}

// Items are read in an order that jumps over the heap: their fields are
// fetched a few items ahead so that the misses overlap.
constexpr u32 ITEMS_AHEAD = 16;
inline void PrefetchKeys(const GrSubmodel* item) {
    __builtin_prefetch(&item->geosetId);
    __builtin_prefetch(&item->effect);
}

// The state order's keys, computed once per item: each signed key with its
// sign bit flipped compares as unsigned the way the three-way comparison of
// the signed value does, and two keys share a word, so that three word
// comparisons give the order of IGrSortCompareState.
struct StateKeyed {
    u64 k0, k1, k2;
    GrSubmodel* item;
};
inline u64 KeyPair(u32 high, u32 low) { return (u64(high ^ 0x80000000u) << 32) | u64(low ^ 0x80000000u); }
inline StateKeyed StateKeyOf(GrSubmodel* s) {
    return {KeyPair(u32(s->sortPriority), s->shaderId), KeyPair(s->effect, s->collageId),
            KeyPair(u32(s->frustumId), u32(s->geosetId)), s};
}
inline int CompareKeyed(const StateKeyed& a, const StateKeyed& b) {
    if (a.k0 != b.k0)
        return a.k0 < b.k0 ? -1 : 1;
    if (a.k1 != b.k1)
        return a.k1 < b.k1 ? -1 : 1;
    if (a.k2 != b.k2)
        return a.k2 < b.k2 ? -1 : 1;
    return 0;
}
TArray<StateKeyed, 256> s_keyed;

// A state-sorted group mostly holds many draws of a few states (a material
// drawn on many models). Such a group is sorted by its distinct keys: each
// item finds its key in a small hash table, the distinct keys are sorted,
// and the items are placed by counting. Equal items keep their queue order,
// which the state order leaves open. A group with more distinct keys than
// the table takes falls back to the quicksort.
constexpr u32 MAX_DISTINCT_KEYS = 128;
constexpr u32 DISTINCT_SLOTS = 512;  // power of two, at most a quarter filled
constexpr u32 MIN_ITEMS_TO_GROUP = 32;

struct DistinctKey {
    u64 k0, k1, k2;
    u32 count;  // items with this key, then the first place of the key
    u32 index;  // where the key was first met
};
DistinctKey s_distinct[MAX_DISTINCT_KEYS];
u16 s_distinctSlot[DISTINCT_SLOTS];
u8 s_sortedAt[MAX_DISTINCT_KEYS];  // a key's first-met index to its entry after the sort
TArray<u8, 256> s_keyRank;
TArray<GrSubmodel*, 256> s_queued;  // a group's items in queue order while they are placed

inline u32 KeySlot(const StateKeyed& k) {
    const u64 h = (k.k0 * 0x9E3779B97F4A7C15ull) ^ (k.k1 * 0xC2B2AE3D27D4EB4Full) ^ (k.k2 * 0x165667B19E3779F9ull);
    return u32(h >> 40) & (DISTINCT_SLOTS - 1);
}

// False, with the items untouched, when the group has too many distinct keys.
// Each item's keys are made, hashed and ranked in one pass; only the item
// pointers are kept aside for the placement.
bool SortByDistinctKeys(GrSubmodel** items, u32 count) {
    static_assert(MAX_DISTINCT_KEYS <= 256, "a rank fits a byte");
    std::memset(s_distinctSlot, 0xFF, sizeof(s_distinctSlot));
    s_keyRank.SetCount(count);
    s_queued.SetCount(count);
    u8* rank = s_keyRank.Ptr();
    GrSubmodel** queued = s_queued.Ptr();
    u32 distinct = 0;
    for (u32 i = 0; i < count; ++i) {
        if (i + ITEMS_AHEAD < count)
            PrefetchKeys(items[i + ITEMS_AHEAD]);
        GrSubmodel* item = items[i];
        queued[i] = item;
        const StateKeyed k = StateKeyOf(item);
        u32 slot = KeySlot(k);
        u32 r;
        for (;;) {
            const u16 d = s_distinctSlot[slot];
            if (d == 0xFFFF) {
                if (distinct == MAX_DISTINCT_KEYS)
                    return false;
                s_distinct[distinct] = {k.k0, k.k1, k.k2, 0, distinct};
                s_distinctSlot[slot] = u16(distinct);
                r = distinct++;
                break;
            }
            const DistinctKey& e = s_distinct[d];
            if (e.k0 == k.k0 && e.k1 == k.k1 && e.k2 == k.k2) {
                r = d;
                break;
            }
            slot = (slot + 1) & (DISTINCT_SLOTS - 1);
        }
        rank[i] = u8(r);
        ++s_distinct[r].count;
    }
    // The distinct keys in order (no two are equal), then the first place of
    // each.
    QuickSort(s_distinct, distinct, [](const DistinctKey& a, const DistinctKey& b) {
        if (a.k0 != b.k0)
            return a.k0 < b.k0 ? -1 : 1;
        if (a.k1 != b.k1)
            return a.k1 < b.k1 ? -1 : 1;
        if (a.k2 != b.k2)
            return a.k2 < b.k2 ? -1 : 1;
        return 0;
    });
    u32 place = 0;
    for (u32 d = 0; d < distinct; ++d) {
        const u32 n = s_distinct[d].count;
        s_distinct[d].count = place;
        s_sortedAt[s_distinct[d].index] = u8(d);
        place += n;
    }
    // Places by first-met index: a key's place moved to its first-met slot.
    u32 firstPlace[MAX_DISTINCT_KEYS];
    for (u32 d = 0; d < distinct; ++d)
        firstPlace[d] = s_distinct[s_sortedAt[d]].count;
    for (u32 i = 0; i < count; ++i)
        items[firstPlace[rank[i]]++] = queued[i];
    return true;
}

void SortByStateKeys(GrSubmodel** items, u32 count) {
    if (count >= MIN_ITEMS_TO_GROUP && SortByDistinctKeys(items, count))
        return;
    s_keyed.SetCount(count);
    StateKeyed* keyed = s_keyed.Ptr();
    for (u32 i = 0; i < count; ++i) {
        if (i + ITEMS_AHEAD < count)
            PrefetchKeys(items[i + ITEMS_AHEAD]);
        keyed[i] = StateKeyOf(items[i]);
    }
    // Through a lambda, so that the comparison is inlined in the sort.
    QuickSort(keyed, count, [](const StateKeyed& a, const StateKeyed& b) { return CompareKeyed(a, b); });
    for (u32 i = 0; i < count; ++i)
        items[i] = keyed[i].item;
}

// The depth order's keys: the priority, then the depth with the larger
// first, then the state keys, in three words and a half. A depth maps to a
// word whose unsigned order is the reverse of the numbers' order (zero of
// either sign the same), so that the words compare as IGrSortCompareDepth.
// A NaN depth (from a broken bound) sorts as the farthest of all: the
// comparison itself orders no NaN consistently, and its quicksort's scans
// ran past the group's ends when the pivot was one.
struct DepthKeyed {
    u64 k0, k1, k2;
    u32 k3;
    GrSubmodel* item;
};
inline u32 DepthWord(float depth) {
    if (depth != depth)
        return 0;
    if (depth == 0)
        depth = 0;  // -0 compares equal to 0
    const u32 bits = std::bit_cast<u32>(depth);
    const u32 ascending = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    return ~ascending;
}
inline DepthKeyed DepthKeyOf(GrSubmodel* s) {
    return {(u64(u32(s->sortPriority) ^ 0x80000000u) << 32) | DepthWord(s->depth), KeyPair(s->shaderId, s->effect),
            KeyPair(s->collageId, u32(s->frustumId)), u32(s->geosetId) ^ 0x80000000u, s};
}
inline int CompareDepthKeyed(const DepthKeyed& a, const DepthKeyed& b) {
    if (a.k0 != b.k0)
        return a.k0 < b.k0 ? -1 : 1;
    if (a.k1 != b.k1)
        return a.k1 < b.k1 ? -1 : 1;
    if (a.k2 != b.k2)
        return a.k2 < b.k2 ? -1 : 1;
    if (a.k3 != b.k3)
        return a.k3 < b.k3 ? -1 : 1;
    return 0;
}
TArray<DepthKeyed, 256> s_depthKeyed;

void SortByDepthKeys(GrSubmodel** items, u32 count) {
    s_depthKeyed.SetCount(count);
    DepthKeyed* keyed = s_depthKeyed.Ptr();
    for (u32 i = 0; i < count; ++i) {
        if (i + ITEMS_AHEAD < count)
            PrefetchKeys(items[i + ITEMS_AHEAD]);
        keyed[i] = DepthKeyOf(items[i]);
    }
    QuickSort(keyed, count, [](const DepthKeyed& a, const DepthKeyed& b) { return CompareDepthKeyed(a, b); });
    for (u32 i = 0; i < count; ++i)
        items[i] = keyed[i].item;
}

void ClearSort() {
    for (GrSortArray& a : s_sort)
        a.SetCount(0);
}

bool IsLit(const GrSubmodel* item, u32 pass, const CIGrDevice* device) {
    if (item->dynasetId != DDI_INVALID_ID && !(DdiDynasetGetFvf(u32(item->dynasetId)) & GR_FVF_NORMAL))
        return false;
    if (pass)
        return false;
    return device->m_debug || (item->shaderFlags & (GR_SHADER_FLAG_LIGHTS_0 | GR_SHADER_FLAG_LIGHTS_1));
}

// Writes the items of one set, groups 1 to 16 in order, as draw batches.
void WriteChain(CIGrDevice* device, u32 set, u32 flags) {
    s_chain.SetCount(0);
    for (u32 group = 1; group < GR_SORTS; ++group) {
        const GrSortArray& items = s_sort[set * GR_SORTS + group];
        if (items.Count())
            s_chain.Append(items.Ptr(), items.Count());
    }
    const u32 pass = (flags & GR_RENDER_DEPTH_OUTPUT)    ? SHADER_EFFECT_DEPTH_OUTPUT
                     : (flags & GR_RENDER_DEPTH_PREPASS) ? SHADER_EFFECT_DEPTH_PREPASS
                     : (flags & GR_RENDER_DEPTH_SHADOW)  ? SHADER_EFFECT_DEPTH_SHADOW
                                                         : 0u;
    const u32 ambient = s_lighting.globalAmbient ? s_lighting.globalAmbient() : 0;
    const u32 toggle = IGrDeviceGetToggleMask(device);
    const auto substitute = GrServicesGet().debugSubstituteMaterial;
    const u32 deviceId = u32(device->m_id);
    const u32 count = s_chain.Count();
    u32 start = 0;
    while (start < count) {
        // Light pass: the batch ends before the first draw (not the batch's
        // first) whose lights found no free slot.
        u32 batchMask = 0;
        u32 end = start;
        if (!s_lighting.search) {
            // No light search installed: no draw is lit, one batch takes all.
            for (; end < count; ++end)
                s_chain[end]->lightMask = 0;
        }
        for (; end < count; ++end) {
            if (end + ITEMS_AHEAD < count) {
                PrefetchKeys(s_chain[end + ITEMS_AHEAD]);
                __builtin_prefetch(&s_chain[end + ITEMS_AHEAD]->constants);
            }
            GrSubmodel* item = s_chain[end];
            item->lightMask = 0;
            if (!IsLit(item, pass, device) || !s_lighting.search)
                continue;
            bool tooMany = false;
            const bool found =
                s_lighting.search(deviceId, item->lightZone, item->ownLightZone, item->bound,
                                  (toggle & GR_TOGGLE_OMNI_LIGHTS) != 0, &item->lightMask, &batchMask, &tooMany);
            if (!found && end != start)
                break;
            if (tooMany && (Random() & 1))
                item->lightMask = 0;
        }
        if (end == start)
            end = start + 1;

        auto* instancing =
            static_cast<DdiCmdSetInstancing*>(device->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetInstancing)));
        instancing->hdr.id = DDI_CMD_SET_INSTANCING;
        instancing->allowed = toggle & GR_TOGGLE_INSTANCING;
        instancing->pad = 0;
        device->BatchBegin(ambient);
        u32 barrier = 0, previousOrder = 0;
        for (u32 k = start; k < end; ++k) {
            const GrSubmodel* item = s_chain[k];
            u32 shaderId = item->shaderId, shaderFlags = item->shaderFlags, collageId = item->collageId;
            u32 materialFlags = item->materialFlags;
            // A debug render mode may draw the colour pass with its own material.
            if (device->m_debug && !pass && substitute)
                substitute(device->m_debug, item->sortOrder, &shaderId, &shaderFlags, &collageId, &materialFlags);
            if (!(toggle & GR_TOGGLE_FOG))
                materialFlags |= GR_MATERIAL_FLAG_NO_FOG;
            if (item->sortOrder != previousOrder || GR_SORT_TYPES[item->sortOrder] == 2)
                ++barrier;
            previousOrder = item->sortOrder;
            const bool dynamic = item->dynasetId != DDI_INVALID_ID;
            DdiCmdDraw* draw =
                device->BatchDraw(dynamic ? DDI_CMD_DRAW_DYNASET : DDI_CMD_DRAW_GEOSET, shaderId, shaderFlags, collageId);
            draw->modelId = item->modelId;
            draw->submodel = item->index;
            draw->setId = u32(dynamic ? item->dynasetId : item->geosetId);
            draw->geometryId = u32(item->geometryId);
            draw->frustumId = u32(item->frustumId);
            draw->materialFlags = materialFlags;
            draw->color = item->color;
            draw->barrier = barrier;
            draw->lightMask = item->lightMask;
            draw->pass = pass ? pass : item->effect;
            draw->constants = item->constants.Ptr();
            draw->constantCount = item->constants.Count();
        }
        device->BatchEnd();
        start = end;
    }
}

void EmitSets(CIGrDevice* device, u32 flags) {
    for (u32 set = 0; set < GR_SORT_SETS; ++set)
        for (u32 group = 1; group < GR_SORTS; ++group) {
            GrSortArray& items = s_sort[set * GR_SORTS + group];
            IGrSortGroup(items.Ptr(), items.Count(), GR_SORT_TYPES[group]);
        }
    if (flags & GR_RENDER_SPLIT) {
        const u32 first = (flags & GR_RENDER_SPLIT_SWAP) ? 0 : 1;
        WriteChain(device, first, flags);
        WriteChain(device, 1 - first, flags);
    } else {
        WriteChain(device, 0, flags);
        WriteChain(device, 1, flags);
    }
}

void QueueModels(CIGrDevice* device, u32 count, CIGrModel* const* models, u32 flags, u32 submodelMask) {
    ReleaseFlushed();
    device->BeginSubFrame();
    GrPerfAddCounter(GR_COUNTER_BATCHES, 1);
    GrPerfAddCounter(GR_COUNTER_MODELS, count);
    ClearSort();
    const u32 toggle = IGrDeviceGetToggleMask(device);
    const auto* planes = reinterpret_cast<const float4*>(device->m_clipPlanes);
    IGrModelRenderList(count, models, u32(device->m_id), device->m_clipPlaneCount, planes, toggle, flags, submodelMask,
                       s_sort);
    EmitSets(device, flags);
    // The draws name the models (and through them their sets, geometry and
    // frusta). On the driving thread the flush that ends the sub-frame sends
    // them while the caller still holds the models; on any other that flush
    // is refused and the records wait for the driving thread: each model
    // then stays alive until the render queue has been sent.
    if (!GrDeviceThreadOk())
        for (u32 i = 0; i < count; ++i)
            device->HoldUntilSent(GR_QUEUE_RENDER, models[i]);
}

}  // namespace

void GrSortSetLighting(const GrSortLighting* lighting) {
    s_lighting = lighting ? *lighting : GrSortLighting{};
    s_randomState = 1;
}

int IGrSortCompareState(const GrSubmodel* a, const GrSubmodel* b) {
    if (int c = Cmp(a->sortPriority, b->sortPriority))
        return c;
    return CompareStateKeys(a, b);
}

int IGrSortCompareStateKeys(GrSubmodel* a, GrSubmodel* b) { return CompareKeyed(StateKeyOf(a), StateKeyOf(b)); }

int IGrSortCompareDepthKeys(GrSubmodel* a, GrSubmodel* b) { return CompareDepthKeyed(DepthKeyOf(a), DepthKeyOf(b)); }

int IGrSortCompareDepth(const GrSubmodel* a, const GrSubmodel* b) {
    if (int c = Cmp(a->sortPriority, b->sortPriority))
        return c;
    if (a->depth != b->depth)
        return a->depth > b->depth ? -1 : 1;
    return CompareStateKeys(a, b);
}

void IGrSortGroup(GrSubmodel** items, u32 count, u32 sortType) {
    switch (sortType) {
        case 1:
        case 3:
            SortByStateKeys(items, count);
            break;
        case 2:
            SortByDepthKeys(items, count);
            break;
        default:
            ASSERTMSG(false, "No valid case for switch variable 's_sortType[sortGroup]'");
    }
}

GrSortArray* IGrSortGetArrays() { return s_sort; }

void GrDeviceRenderModels(HGrDevice device, u32 count, const HGrModel* models, u32 flags) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    s_models.SetCount(0);
    for (u32 i = 0; i < count; ++i) {
        CIGrModel* model = IGrModelFromHandle(models[i]);
        ASSERTMSG(model, "ptr");
        s_models.Add(model);
    }
    QueueModels(ptr, count, s_models.Ptr(), flags, ~0u);
    for (CIGrModel* model : s_models) {
        model->AddRef();
        s_pending.Add(PendingModel{u32(ptr->m_id), model});
    }
}

u32 IGrSortGetPendingCount() {
    ReleaseFlushed();
    return s_pending.Count();
}

void IGrDeviceRenderModelList(CIGrDevice* device, u32 count, CIGrModel* const* models, u32 flags,
                              u32 submodelMask) {
    QueueModels(device, count, models, flags, submodelMask);
    ASSERTMSG(device->InSubFrame(), "InSubFrame()");
    device->EndSubFrame();
}

void GrDeviceRenderFromCamera(HGrDevice device, HGrCamera camera, u32 flags) {
    CIGrDevice* devicePtr = IGrDeviceFromHandle(device);
    ASSERTMSG(devicePtr, "devicePtr");
    CIGrCamera* cameraPtr = IGrCameraFromHandle(camera);
    if (!cameraPtr->m_area || !cameraPtr->m_frustum) {
        GR_LOG_THROTTLED(u"Camera rendered without an area or a frustum; nothing drawn");
        return;
    }
    s_models.SetCount(0);
    IGrAreaGatherModelsSetFrustum(cameraPtr->m_area, &s_models, cameraPtr->m_frustum);
    IGrDeviceRenderModelList(devicePtr, s_models.Count(), s_models.Ptr(), flags, cameraPtr->m_filter);
}

void GrDeviceRenderFromCameraEx(HGrDevice device, HGrCamera camera, HGrTexture source, HGrTexture dest) {
    if (source)
        ASSERTMSG(HandleGet(source, HANDLE_KEY_TEXTURE), "sourcePtr");
    if (dest)
        ASSERTMSG(HandleGet(dest, HANDLE_KEY_TEXTURE), "destPtr");
    GrDeviceRenderFromCamera(device, camera, GR_RENDER_SPLIT);
}
