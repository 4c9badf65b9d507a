// Binary shaders: the shader objects of compiled materials. They read the
// material settings (GRMT) when a material is filled and plan the layer
// description (GRSN) like a layer shader when the driver interface asks;
// the back end takes the effect chunk through DdiShaderGetChunk.
#pragma once

#include "Engine/Gr/GrMatFile.h"
#include "Engine/Gr/GrShader.h"

struct ZmatGr;

class CIGrShaderBinary : public CIGrShader {
public:
    CIGrShaderBinary(CIGrShaderData* data, u32 flags, u32 sortOrder);
    ~CIGrShaderBinary() override;

    bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) override;
    u32  GetTextureMask(u32 technique) override { return m_data->GetTextureMask(technique); }
    bool IsBinary() override { return true; }

    // The material-level settings of the GRMT chunk (null: fails).
    bool ReadGrmt(const ZmatGr* grmt, u32* fileFlags, u32* sortOrder, u32* texCount, u32* texTransformRange,
                  u32* sortTri);
    // The shared binary shader on the same data for other flags.
    CIGrShaderBinary* Reselect(u32 materialFlags, u32 sortOrder);

    // The shared shader for shader data and flags: the first one made keeps
    // the sort order it was asked for, and later materials on the same data
    // and flags draw in that order whatever they ask.
    struct Key {
        const CIGrShaderData* data;
        u32 flags;
        u32  GetHash() const;
        bool operator==(const Key& other) const;
    };
    const Key& GetKey() const { return m_key; }

    CIGrShaderData* m_data;
    u32             m_requestedSortOrder;
    Key             m_key;
    CHashLink       m_link;
};

CIGrShaderBinary* IGrShaderBinaryCreate(CIGrShaderData* data, u32 materialFlags, u32 sortOrder);
CIGrShaderBinary* IGrShaderBinaryCreateFromBytes(u32 byteCount, const void* bytes, u32 materialFlags, u32 sortOrder);
void IGrShaderBinaryCacheDestroy();

// File-numbering conversions of the GRSN chunk.
u32 GrShaderBinaryMapOp(u32 fileOp);
u32 GrShaderBinaryMapFlags(u32 fileFlags);
i32 GrShaderBinaryMapTexArray(i32 fileTexArray);
// Sort order of a GRMT sort code.
u32 GrShaderBinarySortOrder(u32 code);

// Up-call 25 of the driver interface.
const void* DdiShaderGetChunk(u32 shaderId, u32 tag, u32 version, u32* shaderFlags);
