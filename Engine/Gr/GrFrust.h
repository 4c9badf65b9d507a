// Frusta: snapshots of the current view and projection with the planes and
// corners culling needs. A frustum is a graphics id object of type 3; draw
// records name it by id and the driver reads it back through up-calls 35 and
// 36. The transform module keeps one cached current frustum, dropped on every
// change of the view or projection stack, and recycles released frusta
// through a spare list.
//
// Everything here belongs to the thread that drives the graphics engine.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrMatrix.h"
#include "Services/Math/Math.h"

class CIGrFrustum : public CIGrIdObject {
public:
    CIGrFrustum();

    // Builds from the active transform stacks; takes a new id first when the
    // frustum holds none.
    void Build();

    void GetParams(float* nearZ, float* farZ, float* left, float* right, float* top, float* bottom,
                   int* perspective, GrTransformMatrix* view) const;
    void GetProjection(float4x4* out, float* length) const;
    void GetViewProjection(float4x4* out) const;
    void GetPlanes(const float4** planes, const float3** corners) const;
    void GetDepthRow(float4* row, float* length) const;
    void GetCullInfo(i32* id, const float4** planes, float* length) const;
    const GrTransformMatrix* GetView() const { return &m_view; }

    float m_length = 0;
    GrTransformMatrix m_view{};
    GrTransformMatrix m_projection{};
    float4 m_planes[5]{};   // 0 left, 1 bottom, 2 right, 3 top, 4 far; n.p + d <= 0 inside
    float3 m_corners[5]{};  // 0 the eye (or the depth-0 centre); 1-4 the far rectangle
};

// The current frustum, built on demand (a device must exist). The caller
// gets no reference of its own: IGrFrustumAddRef to keep it.
CIGrFrustum* IGrTransformGetFrustum();
void IGrFrustumAddRef(CIGrFrustum* frustum);
// Drops one reference. The last one releases the id and parks the frustum as
// spare while the transform module has users, and destroys it when it has none.
void IGrFrustumRelease(CIGrFrustum* frustum);
// Drops the cached current frustum (every view or projection change; the
// transform code reaches it through its cache hook, installed with the first
// cached frustum).
void IGrFrustumCacheInvalidate();
// How many devices exist: a frustum is built only while one does. The device
// code installs it when it makes a device, so that the frustum code need not
// include the device.
void IGrFrustumSetDeviceCount(u32 (*count)());
// Users of the transform module (models and devices); the release at zero
// flushes the cache.
void IGrTransformAddRef();
void IGrTransformRelease();
u32  IGrTransformGetUserCount();
// For tests: the cached frustum (null when none) and the spare count.
CIGrFrustum* IGrFrustumCacheGetCurrent();
u32 IGrFrustumCacheGetSpareCount();

void GrFrustumGetParams(const CIGrFrustum* frustum, float* nearZ, float* farZ, float* left, float* right, float* top,
                        float* bottom, int* perspective, GrTransformMatrix* view);
bool GrTransformIsPointVisible(const float3& point);

// The model code serves the submodel transforms (up-call 37) through this;
// until it is installed, those up-calls are an internal error.
typedef void (*FGrModelGetSubmodelTransforms)(u32 modelId, u32 submodel, u32* count,
                                              const GrTransformMatrix** transforms);
void GrFrustumSetModelSource(FGrModelGetSubmodelTransforms source);

// Up-calls 35 to 38, and the packed 3x4 form models call directly. Returned
// arrays stay valid until the next call of the same entry.
void DdiFrustumGetView(u32 frustumId, float view[16], float projection[16], float eye[3], float* reciprocalDepth);
// planes receives one plane per group transform of the submodel.
void DdiFrustumGetSubmodelDepthPlanes(u32 frustumId, u32 modelId, u32 submodel, float (*planes)[4]);
void DdiModelGetSubmodelTransforms(u32 modelId, u32 submodel, u32* count, const GrTransformMatrix** transforms);
void DdiModelGetSubmodelMatrices4x4(u32 modelId, u32 submodel, u32* count, const float (**matrices)[16]);
void DdiModelGetSubmodelMatrices(u32 modelId, u32 submodel, u32* count, const float (**matrices)[12]);
