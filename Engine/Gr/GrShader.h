// Shader objects: the part of a material that says how its textures are
// combined, pass by pass, and which render states go with it. The driver
// interface names them by id (DDI_ID_SHADER) and pulls each pass's stage
// records through DdiShaderPlanStages. Layer shaders (here) are made from one
// texture op per texture layer and planned by the stage planner; pass
// shaders and binary shaders derive from the same base.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrStage.h"

// Shader flags.
constexpr u32 GR_SHADER_IDENTITY_MASK     = 0xE029FE;  // the requested bits that tell shaders apart
constexpr u32 GR_SHADER_CULL_CCW          = 0x4;
constexpr u32 GR_SHADER_CULL_CW           = 0x8;
constexpr u32 GR_SHADER_CULL_NONE         = 0x10;
constexpr u32 GR_SHADER_OCCLUDER          = 0x800;
constexpr u32 GR_SHADER_BUMP_ENV          = 0x1000;
constexpr u32 GR_SHADER_CONSTANT          = 0x4000;
constexpr u32 GR_SHADER_DXTL              = 0x8000;
constexpr u32 GR_SHADER_DIFFUSE           = 0x10000;
constexpr u32 GR_SHADER_PROCEDURAL        = 0x40000;
constexpr u32 GR_SHADER_ORDERED           = 0x100000;   // translucent and order-dependent
constexpr u32 GR_SHADER_TRANSLUCENT       = 0x1000000;
constexpr u32 GR_SHADER_COMBINES          = 0x2000000;  // the first layer or pass is not a load
constexpr u32 GR_SHADER_WIREFRAME         = 0x4000000;

constexpr i32 GR_TEXARRAY_NONE = 0x7FFFFFFF;

// Sort orders.
constexpr u32 GR_SORT_DEFAULT          = 0;
constexpr u32 GR_SORT_OPAQUE_OCCLUDER  = 1;
constexpr u32 GR_SORT_OPAQUE           = 2;
constexpr u32 GR_SORT_OPAQUE_BACKGROUND = 3;
constexpr u32 GR_SORT_TRANSLUCENT      = 11;

// Material flags not allowed with a compiled material.
constexpr u32 GR_MATERIAL_INVALID_FILE_FLAGS = 0x1C40180;

// The requested shader flags of a compiled material's flags.
u32 IGrMaterialConvertFileFlags(u32 flags);

class CIGrShader : public CIGrIdObject {
public:
    CIGrShader() : CIGrIdObject(DDI_ID_SHADER) {}

    // Fills the records of `pass`; stageCount[pass] holds the caller's
    // capacity on entry and the records written on success.
    virtual bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) = 0;
    virtual u32  GetTextureMask(u32 technique) { (void)technique; return ~0u; }
    virtual bool IsBinary() { return false; }

    u32 m_flags = 0;
    u32 m_texArrayRange = 0;
};

// Writes the default plan (diffuse colour, no texture) into a pass.
void GrShaderDefaultPlan(u32 pass, u32* stageCount, GrStageDef* stages);

// Fills args, colorOp and alphaOp of the planned records of one pass from the
// layers' texture flags (shared by layer and binary shaders).
void GrShaderFinishStages(u32 count, GrStageDef* stages);

class CIGrShaderNormal;

// Key of the layer shader cache: masked flags and the three layer arrays.
struct GrShaderNormalKey {
    u32        flags;
    u32        layerCount;
    const u32* texOp;
    const i32* texArray;
    const u32* texFlags;
    u32  GetHash() const;
    bool operator==(const GrShaderNormalKey& other) const;
};

class CIGrShaderNormal : public CIGrShader {
public:
    CIGrShaderNormal(const GrShaderNormalKey& key);
    ~CIGrShaderNormal() override;

    bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) override;
    const GrShaderNormalKey& GetKey() const { return m_key; }

    TArray<u32> m_texOp;
    TArray<i32> m_texArray;
    TArray<u32> m_texFlags;
    GrShaderNormalKey m_key;
    CHashLink m_link;
};

// A shared layer shader (no reference added). texFlags and texArray may be null (all 0).
CIGrShaderNormal* IGrShaderNormalCreate(u32 layerCount, const u32* texOp, const u32* texFlags, const i32* texArray,
                                        u32 requestedFlags);
void IGrShaderNormalCacheDestroy();

// Up-calls 24 and 26 of the driver interface.
bool DdiShaderPlanStages(u32 shaderId, u32 pass, u32* stageCounts, void* plan, u32* shaderFlags, u32* lastPass);
bool DdiShaderIsBinary(u32 shaderId);
