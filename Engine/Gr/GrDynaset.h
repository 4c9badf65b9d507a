// Dynamic vertex sets: geometry whose vertices and indices live in system
// memory and are rewritten by the application, typically every frame. The
// driver asks for the format and counts and has the set write its vertices
// and indices straight into the driver's buffers (up-calls 10 to 13).
//
// Indices are checked against the vertex count, and group indices in the
// vertices against the group count, wherever they enter: refused data is
// logged and not kept.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrGeoset.h"

typedef HHandle HGrDynaset;

class CIGrDynaset : public CIGrGeometry {
public:
    // One group drawn with transform transformIndex.
    explicit CIGrDynaset(u32 transformIndex);
    // groupCount groups (0 counts as 1), per-group transform counts (null: 1
    // each), n transform indices (null: all 0; n raised to the group count).
    CIGrDynaset(u32 groupCount, const u32* groupTransformCounts, u32 n, const u32* transformIndices);

    virtual u32  Query() { return 0; }
    virtual u32  GetFvf() = 0;
    virtual void OutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                                const GrTransformMatrix* groupTransforms, const GrTransformMatrix* view, u32* outFlag,
                                u32 extra) = 0;
    virtual u32  GetIndexCount() { return 0; }
    virtual u32  GetVertexCount() = 0;

    void GetGroupArrays(const u32** groupTransformCounts, const u32** groupTransformIndices) const;
    void GetGroupBounds(GrBound* bounds) const;
    // All zero when a corner lies beyond 1e6 world units.
    void SetBoundFromBox(const float3& minimum, const float3& maximum);

    GrBound m_bound{};
    TArray<u32> m_groupTransformCount;
    TArray<u32> m_groupTransformIndex;
    u32 m_transformCount = 1;
    u32 m_groupCount = 1;
};

class CIGrAppDynaset : public CIGrDynaset {
public:
    CIGrAppDynaset(u32 fvf, u32 transformIndex);

    u32  GetFvf() override { return m_vertexFvf; }
    void OutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                        const GrTransformMatrix* groupTransforms, const GrTransformMatrix* view, u32* outFlag,
                        u32 extra) override;
    u32  GetIndexCount() override { return m_index.Count(); }
    u32  GetVertexCount() override { return m_vertexCount; }

    // The checks of incoming data; false (and a log line) when refused.
    bool CheckIndices(const u16* indices, u32 count) const;
    bool CheckVertexGroups(const void* vertices, u32 count) const;

    i32 m_indicesLocked = 0;
    i32 m_verticesLocked = 0;
    TArray<u16, 128> m_index;
    TArray<byte, 256> m_vertex;
    u32 m_vertexCount = 0;
    u32 m_vertexFvf;
    u32 m_vertexSize;
};

HGrDynaset GrDynasetCreate(u32 fvf, u32 transformIndex);
CIGrAppDynaset* IGrDynasetFromHandle(HGrDynaset dynaset);
u16* GrDynasetLockIndices(HGrDynaset dynaset, u32 count);
// False when the written indices were refused (the set then has none).
bool GrDynasetUnlockIndices(HGrDynaset dynaset);
void* GrDynasetLockVertices(HGrDynaset dynaset, u32 count);
// False when the written vertices were refused (the set then has none).
bool GrDynasetUnlockVertices(HGrDynaset dynaset, const float3& minimum, const float3& maximum);
// Copies; count 0 frees the index storage. False (nothing changed) when refused.
bool GrDynasetSetIndices(HGrDynaset dynaset, u32 count, const u16* indices);
bool GrDynasetSetVertices(HGrDynaset dynaset, u32 count, const void* vertices, const float3& minimum,
                          const float3& maximum);

// Up-calls 10 to 13.
u32  DdiDynasetGetFvf(u32 dynasetId);
u32  DdiDynasetGetIndexCount(u32 dynasetId);
u32  DdiDynasetGetVertexCount(u32 dynasetId);
void DdiDynasetOutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices, u32 dynasetId,
                              u32 frustumId, const GrTransformMatrix* transforms, u32* outFlag, u32 materialFlags);
