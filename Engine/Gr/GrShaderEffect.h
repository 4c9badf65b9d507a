// Pass shaders: shader objects made from explicit passes of texture stages.
// The records of every pass are built once, at creation, and copied out pass
// by pass when the driver interface asks.
#pragma once

#include "Engine/Gr/GrShader.h"

struct GrShaderEffectKey {
    u32 flags;
    u32 passCount;
    const u32* stageCount;   // records per pass, terminator included
    u32 recordCount;
    const GrStageDef* stages;
    u32  GetHash() const;
    bool operator==(const GrShaderEffectKey& other) const;
};

class CIGrShaderEffect : public CIGrShader {
public:
    CIGrShaderEffect(const GrShaderEffectKey& key);
    ~CIGrShaderEffect() override;

    bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) override;
    const GrShaderEffectKey& GetKey() const { return m_key; }

    TArray<u32>        m_stageCount;
    TArray<GrStageDef> m_stages;
    GrShaderEffectKey  m_key;
    CHashLink          m_link;
};

// A shared pass shader (no reference added). texFlags and texArray may be null.
CIGrShaderEffect* IGrShaderEffectCreate(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                        u32 stageTotalCount, const i32* texLayer, const u32* args,
                                        const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                        const i32* texArray, u32 requestedFlags);
void IGrShaderEffectCacheDestroy();
