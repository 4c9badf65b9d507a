// Draw batches (command 24): the draw items of a batch with their geometry
// in buffers, ordered by group and vertex format, drawn pass by pass over
// runs of items that share a material; the geometry upload of an item; the
// per-item constants.
//
//   IDxDrawStateInit(context);                    // after every device restore
//   u32 result = IDxDrawBatch(context, record);   // 0, 2, 3 or a scene failure
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/GrDdi.h"

// Draw flags of a draw record read by the back end.
enum : u32 {
    DX_DRAW_DEPTH_BIAS = 0x20,
    DX_DRAW_DEPTH_EQUAL = 0x40,
    DX_DRAW_DEPTH_LESS_EQUAL = 0x400,
    DX_DRAW_NO_HAZE = 0x1000,
    DX_DRAW_NO_INSTANCING = 0x2000,
    DX_DRAW_NO_MULTISAMPLE = 0x4000,
    DX_DRAW_UNLIT = 0x10000,
    DX_DRAW_SORT_MASK = 0x380000,
};

// One draw of a batch. The records point into the batch.
struct DxDrawItem {
    DxDrawItem() = default;
    // Every field but the world rows, which the batch fills once it has the
    // transforms: made in place in the batch's list, nothing copied.
    DxDrawItem(const DdiCmdDraw* d, const DdiCmdSetCollage* c, const DdiCmdSetShader* m)
        : draw(d), collage(c), material(m), software(0), fvf(0), vertex(nullptr), index(nullptr), vertexCount(0),
          vertexFirst(0), vertexTotal(0), indexFirst(0), triangles(0), next(-1), groups(0), transforms(nullptr) {}
    const DdiCmdDraw* draw;
    const DdiCmdSetCollage* collage;
    const DdiCmdSetShader* material;
    u32 software;
    u32 fvf;
    DxBufferAlloc* vertex;
    DxBufferAlloc* index;
    u32 vertexCount;
    // The buffers' positions and sizes in their units (vertex->First() and
    // Count(), index->First(), index->Count() / 3): worked out once per
    // geoset run, not by four divisions in every draw.
    u32 vertexFirst, vertexTotal, indexFirst, triangles;
    i32 next;  // the next item in draw order, -1 at the end
    // The model's transforms for the draw, asked for before the batch draws
    // (none for an item without geometry).
    u32 groups;
    const GrTransformMatrix* transforms;
    float world[12];  // the first transform's rows, copied with them
};

u32 IDxDrawBatch(DxDeviceContext* context, const DdiCmdDrawBatch* batch);
void IDxDrawStateInit(DxDeviceContext* context);
void IDxDrawForgetVertexFormat(DxDeviceContext* context);
// The items of the last batch and the first in draw order (-1: none).
const std::vector<DxDrawItem>& IDxDrawItems();
i32 IDxDrawFirstItem();

// Geometry upload (Dx9BufferUpload.cpp): the outs are the software-transform
// flag, the vertex format code, the vertex and index ranges (null when
// there is none) and the vertex count.
void IDxBufferOutputDynaset(DxDeviceContext* context, const DdiCmdDraw* cmd, u32* software, u32* fvf,
                            DxBufferAlloc** vertexAlloc, DxBufferAlloc** indexAlloc, u32* vertexCount);
void IDxBufferOutputGeoset(DxDeviceContext* context, u32 shaderFlags, const DdiCmdDraw* cmd, u32* software, u32* fvf,
                           DxBufferAlloc** vertexAlloc, DxBufferAlloc** indexAlloc, u32* vertexCount);
// The vertices geoset draws output since the last call, to the perf counters
// (once a batch rather than once a draw).
void IDxBufferFlushVertexCounts(DxDeviceContext* context);
// Reorders the triangles of a geoset's indices by the depths of their
// vertices in the draw's frustum, farthest key first (flags 0x80000 nearest
// vertex, 0x100000 the sum, 0x200000 the farthest vertex).
void IDxBufferSortTriangles(u32 drawFlags, u32 vertexCount, u32 geometryId, u32 frustumId, u32 modelId, u32 submodel,
                            u32 indexCount, u16* indices);
