// Sort groups and draw batches: the render calls of a device. Every visible
// submodel of the models to draw goes into one of 17 sort groups of one of
// two sets; each group is sorted by the rule of its group (state order or
// back to front); the groups are written, lowest first, as draw batches with
// the lights of each draw resolved to device light slots.
//
// The sort arrays are module state, used by the one rendering thread; they
// keep their capacity from frame to frame.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrModel.h"

// Sort type of each group: 0 never drawn, 1 and 3 state order, 2 back to front.
constexpr u32 GR_SORT_TYPES[GR_SORTS] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 2, 2};

// Material flag of every draw while the fog toggle is off.
constexpr u32 GR_MATERIAL_FLAG_NO_FOG = 0x1000;

// What the batch writer asks the light code; without it no draw is lit and the
// ambient colour is 0.
struct GrSortLighting {
    // Finds the lights touching the bound in zone 2, zone 1 (or the current
    // zone) and the default zone; false when a light found no free slot.
    bool (*search)(u32 deviceId, CRefObject* zone1, CRefObject* zone2, const GrBound& bound, bool omniAllowed,
                   u32* lightMask, u32* batchMask, bool* tooMany);
    u32 (*globalAmbient)();
    // The run-time random generator that thins the lights of a draw touched by
    // more than eight lights of one zone (its lights are dropped on an odd
    // value). Null: the renderer's own generator of the same kind
    // (state * 214013 + 2531011, bits 16 to 30), started at 1.
    u32 (*random)();
};
void GrSortSetLighting(const GrSortLighting* lighting);

// Sorts one group's items by the rule of its sort type (1-3).
void IGrSortGroup(GrSubmodel** items, u32 count, u32 sortType);
// Orders of two items: negative when a goes first.
int IGrSortCompareState(const GrSubmodel* a, const GrSubmodel* b);
int IGrSortCompareDepth(const GrSubmodel* a, const GrSubmodel* b);
// The state order through the keys the sort computes once per item (the same
// order as IGrSortCompareState).
int IGrSortCompareStateKeys(GrSubmodel* a, GrSubmodel* b);
// The depth order likewise (the same order as IGrSortCompareDepth for depths
// that are numbers; a NaN depth goes before every number of its priority).
int IGrSortCompareDepthKeys(GrSubmodel* a, GrSubmodel* b);

// The render calls. GrDeviceRenderModels leaves the sub-frame open; the
// models it queued stay referenced until their records have been flushed.
void GrDeviceRenderModels(HGrDevice device, u32 count, const HGrModel* models, u32 flags);
void IGrDeviceRenderModelList(CIGrDevice* device, u32 count, CIGrModel* const* models, u32 flags,
                              u32 submodelMask);
void GrDeviceRenderFromCamera(HGrDevice device, HGrCamera camera, u32 flags);
void GrDeviceRenderFromCameraEx(HGrDevice device, HGrCamera camera, HGrTexture source, HGrTexture dest);

// Models held for draw records still waiting in a render queue; asking
// releases those whose queue has been flushed.
u32 IGrSortGetPendingCount();
// The sort arrays of the last render (tests).
GrSortArray* IGrSortGetArrays();
