// Geosets: static indexed triangle lists in one vertex format, their vertices
// in a shared reference-counted vertex buffer, divided into transform groups.
// Both are graphics id objects (geoset type 4, vertex buffer type 5); the back
// end reads them through up-calls 16 to 18.
//
// Indices entering a geoset are checked against its vertex count, and group
// indices against its group count, wherever they enter: bad ones fail the
// call (null, false) and log why.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/MemPool.h"
#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrMatrix.h"

typedef HHandle HGrGeoset;

constexpr u32 GR_GEOSET_ADOPT_INDICES  = 0x1;
constexpr u32 GR_GEOSET_ADOPT_VERTICES = 0x2;

class GrVertexBuffer : public CIGrIdObject {
public:
    GrVertexBuffer(u32 format, u32 count) : CIGrIdObject(DDI_ID_GEOMETRY), fvf(format), vertexCount(count) {}
    u32 fvf;
    TArray<byte, 256> bytes;
    u32 vertexCount;
};

// Common base of geosets and dynamic vertex sets.
class CIGrGeometry : public CIGrIdObject {
public:
    explicit CIGrGeometry(u32 type) : CIGrIdObject(type) {}
};

class CIGrGeoset : public CIGrGeometry {
public:
    CIGrGeoset() : CIGrGeometry(DDI_ID_GEOSET) {}
    ~CIGrGeoset() override;
    MEM_POOLED_CLASS(CIGrGeoset)
    // Its own lines; its arrays, vertex buffer and id entry; the buffer's
    // bytes and id entry when this holds its last reference.
    void PrefetchRelease(u32 depth) const override;

    TArray<u16, 128> indices;
    u32 groupCount = 1;
    u32 usedVertexCount = 0;
    GrVertexBuffer* m_vertex = nullptr;  // one reference
    u32 m_vertexStride = 0;
    TArray<u32> groupVertexCounts;
    TArray<u32> m_groupTransformCount;
    TArray<u32> transforms;
    u32 transformCount = 1;
};

// Stride by the component rule (equals GrFvfGetSize for contiguous sets).
u32 GrGeosetStride(u32 fvf);

// Object forms: one reference for the caller, or null when refused.
CIGrGeoset* IGrGeosetCreate(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                            u32 flags);
CIGrGeoset* IGrGeosetCreateGrouped(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount,
                                   const u16* indices, u32 groupCount, const u32* groupTransformCounts,
                                   u32 transformCount, const u32* transforms, u32 flags);
CIGrGeoset* IGrGeosetCreateWritable(u32 vertexCount, u32 texCoordCount, u32 indexCount, void** vertices, u32* fvf,
                                    u16** indices);
// Null (logged) for a vertex format the tessellator does not take
// (GrPatchSupportsFvf) when the factor asks for at least one level.
CIGrGeoset* IGrGeosetCreateTessellated(CIGrGeoset* source, float factor, float smoothing);

// Handle forms: a new handle, or null when refused. On refusal adopted blocks
// stay the caller's.
HGrGeoset GrGeosetCreate(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                         u32 flags);
HGrGeoset GrGeosetCreateGrouped(u32 vertexCount, u32 fvf, const void* vertices, u32 indexCount, const u16* indices,
                                u32 groupCount, const u32* groupTransformCounts, u32 transformCount,
                                const u32* transforms, u32 flags);
HGrGeoset GrGeosetCreateWithIndices(HGrGeoset source, u32 indexCount, const u16* indices, u32 flags);
HGrGeoset GrGeosetCreateTessellated(HGrGeoset source, float factor, float smoothing);
// The geoset behind a handle; null for a handle of a dynamic set.
CIGrGeoset* IGrGeosetFromHandle(HGrGeoset geoset);

// Replaces the indices; false (nothing changed) for an index not below
// usedVertexCount or a usedVertexCount beyond the buffer.
bool GrGeosetSetIndices(HGrGeoset geoset, u32 indexCount, const u16* indices, u32 usedVertexCount, u32 flags);
bool IGrGeosetSetIndices(CIGrGeoset* geoset, u32 indexCount, const u16* indices, u32 usedVertexCount, u32 flags);

u32 IGrGeosetGetGroupCount(const CIGrGeoset* g);
u32 IGrGeosetGetVertexCount(const CIGrGeoset* g);
u32 IGrGeosetGetIndexCount(const CIGrGeoset* g);
u32 IGrGeosetGetTransformCount(const CIGrGeoset* g);
void IGrGeosetGetGroupTransforms(const CIGrGeoset* g, const u32** groupTransformCounts, const u32** transforms);
i32 IGrGeosetGetId(const CIGrGeoset* g);
i32 IGrGeosetGetGeometryId(const CIGrGeoset* g);
void IGrGeosetGetIds(const CIGrGeoset* g, i32* geosetId, i32* geometryId);
void IGrGeosetGetIndices(const CIGrGeoset* g, u32* indexCount, const u16** indices, u32* usedVertexCount);

void IGrGeosetOutputVertices(const CIGrGeoset* g, void* destVertices, u32 destFvf, u16* destIndices,
                             u32* vertexBase, u32* indexBase, const GrTransformMatrix* combinedTransforms,
                             const GrTransformMatrix& textureMatrix);
void IGrGeosetFillTexCoords(const CIGrGeoset* g, void* destVertices, u32 destFvf, u32 destStride,
                            const float2* uv, u32 texCoordSet);
void IGrGeosetClearTexCoords(const CIGrGeoset* g, void* destVertices, u32 destFvf, u32 destStride,
                             u32 texCoordSet);
void IGrGeosetComputeGroupBounds(const CIGrGeoset* g, GrBound* bounds);
void IGrGeosetSerialize(const CIGrGeoset* g, TArray<byte>* out);

// Up-calls 16 to 18.
void DdiGeosetGetIndices(u32 geosetId, u32* indexCount, u16** indices, u32* vertexCount);
u32  DdiGeosetGetGroupCount(u32 geosetId);
void DdiGeometryGetVertices(u32 geometryId, u32* vertexCount, const void** vertices, u32* fvf);
