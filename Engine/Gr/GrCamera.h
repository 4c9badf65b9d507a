// Cameras: what to draw and from where. A camera ties an area (the models to
// draw), a frustum captured from the transform stacks and a submodel filter
// mask together; rendering from a camera draws the models of its area
// through its frustum. Cameras are reference-counted objects behind handles.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrFrust.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrCamera;

class CIGrCamera : public CRefObject {
public:
    ~CIGrCamera() override;

    CIGrArea*    m_area = nullptr;     // one reference
    CIGrFrustum* m_frustum = nullptr;  // one reference
    u32          m_filter = ~0u;       // submodel flags a drawn submodel shares a bit with
};

HGrCamera GrCameraCreate();
CIGrCamera* IGrCameraFromHandle(HGrCamera camera);
void GrCameraSetArea(HGrCamera camera, HGrArea area);
// The current frustum of the transform stacks (a device must exist).
void GrCameraSetFrustum(HGrCamera camera);
void IGrCameraSetFrustum(CIGrCamera* camera, CIGrFrustum* frustum);
// -1, or caller bits only (bits 29 to 31 belong to the model layer).
void GrCameraSetFilter(HGrCamera camera, u32 flags);
// View x projection of the camera's frustum (row-vector 4x4).
void GrCameraGetViewProjection(HGrCamera camera, float4x4* out);
// Whether the camera looks from above the world plane z = 0.
bool GrCameraIsAbovePlane(HGrCamera camera);
