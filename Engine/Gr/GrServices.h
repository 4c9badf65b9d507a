// What the device front end calls of the texture, material, font, light,
// debug-view and performance-graph code.
//
// That code sits beside the device in the graphics core but arrives in later
// steps; the device reaches it only through this table, so the device works
// (and is tested) without it. Each entry may be null: the device then skips
// that step (a device without performance graphs samples none, a frame end
// without a font layer pumps no fonts). The owners install their entries once
// at start-up with GrServicesSet; tests install recording ones.
#pragma once

#include "Core/Basics/Types.h"

class CRefObject;

struct GrServices {
    // End-of-frame pumps, in the order the device calls them (font end of
    // frame first, colour-cache ageing last), and the flush hook.
    void (*fontEndFrame)();
    void (*lightEndFrame)();          // adds the frame's largest light count to GR_COUNTER_LIGHTS_MAX
    void (*texture2dBeginFrame)();
    void (*materialPumpFrame)();
    void (*texture2dPumpFrame)();
    void (*textureCubePumpFrame)();
    void (*fontColorCachePurge)(bool all);
    void (*texture2dNotifyChanged)();  // start of every queue flush
    void (*lightForgetSlots)(u32 deviceId);  // every close of a sub-frame

    // Textures: objects behind 'grtx' handles.
    void (*textureFlush)(CRefObject* texture);
    i32 (*textureGetId)(CRefObject* texture);      // texture data id
    float (*textureGetAspect)(CRefObject* texture);
    u32 (*textureGetFallbackFormat)(u32 attempt, u32 format);  // GR_FORMATS when none is left

    // Materials: objects behind 'grmt' handles.
    bool (*materialIsValid)(CRefObject* material);
    u32 (*materialGetShaderId)(CRefObject* material);

    // Debug render modes: an object for modes 2-5, null for 0 and 1.
    CRefObject* (*debugCreate)(u32 mode);
    void (*debugAdjustClear)(CRefObject* debug, u32* flags, u32* color);
    // May replace a draw's material values by the debug mode's material.
    void (*debugSubstituteMaterial)(CRefObject* debug, u32 sortOrder, u32* shaderId, u32* shaderFlags,
                                    u32* collageId, u32* materialFlags);

    // Performance graphs (one reference returned by create).
    CRefObject* (*perfGraphCreate)(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                                   const u32* seriesColors, const float range[2], u32 toggleCount,
                                   const wchar* const* toggleNames);
    // A device's own graph, sampled as its frame ends: the sample goes to
    // that device (not to the active one, which may never flush).
    void (*perfGraphAddSample)(u32 deviceId, CRefObject* graph, const float* values);
    u32 (*perfGraphGetToggle)(CRefObject* graph);
};

// Installs the table (copied); null installs an empty one.
void GrServicesSet(const GrServices* services);
const GrServices& GrServicesGet();
