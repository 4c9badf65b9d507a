// What the model code reads of materials: the render information copied into
// every submodel, whether a material can draw now, the report of the textures
// a queued draw uses, and the number of texture-coordinate sets its shader
// reads.
//
// Materials are reference-counted objects behind 'grmt' handles. The
// material code installs its operations once at start-up with
// GrMaterialOpsSet; tests install stand-ins. Without an installed table every
// material reports zero render information, is ready, reads no texture
// coordinates and notes nothing.
#pragma once

#include "Core/Basics/Types.h"

class CRefObject;

// Sort orders of materials (sort groups of the renderer).
constexpr u32 GR_SORTS = 17;

// Material flags the graphics core reads.
constexpr u32 MATERIAL_NO_SHADOW_DEPTH = 0x8000;     // kept out of shadow-depth renders
constexpr u32 MATERIAL_UNBOUNDED       = 0x8000000;  // queued even when outside the frustum

// Shader flags the graphics core reads.
constexpr u32 GR_SHADER_FLAG_NO_PICK   = 0x1000000;  // left out of picks that ask so
constexpr u32 GR_SHADER_FLAG_LIGHTS_0  = 0x10000;    // lit (either of these bits)
constexpr u32 GR_SHADER_FLAG_LIGHTS_1  = 0x20000;

struct GrMaterialRenderInfo {
    u32 shaderId;
    u32 shaderFlags;
    u32 collageId;
    u32 materialFlags;
    u32 sortOrder;  // below GR_SORTS
};

struct GrMaterialOps {
    void (*getRenderInfo)(CRefObject* material, GrMaterialRenderInfo* info);
    bool (*isReady)(CRefObject* material);
    void (*noteTextureUse)(CRefObject* material, u32 deviceId, u32 shaderQuality, float depth);
    u32 (*getTexCoordCount)(CRefObject* material);
};

// Installs the table (copied); null installs the empty one.
void GrMaterialOpsSet(const GrMaterialOps* ops);

void IGrMaterialGetRenderInfo(CRefObject* material, u32* shaderId, u32* shaderFlags, u32* collageId,
                              u32* materialFlags, u32* sortOrder);
bool IGrMaterialIsReady(CRefObject* material);
// The installed table (the queueing reads it once per render).
const GrMaterialOps& IGrMaterialOpsGet();
void IGrMaterialNoteTextureUse(CRefObject* material, u32 deviceId, u32 shaderQuality, float depth);
// Whether the installed table notes texture use at all.
bool IGrMaterialNotesTextureUse();
u32  IGrMaterialGetTexCoordCount(CRefObject* material);
