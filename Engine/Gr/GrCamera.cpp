// Cameras.
#include "Engine/Gr/GrCamera.h"

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrModel.h"

// Ties an area, a frustum and a submodel filter together behind a counted handle. The handle
// functions resolve the handle to the object first, then swap or read its fields. The object owns
// one reference to its area and one to its frustum, dropped here if set. A frustum must be set
// before the view-projection or plane query is asked.
CIGrCamera::~CIGrCamera() {
    if (m_area)
        m_area->Release();
    if (m_frustum)
        IGrFrustumRelease(m_frustum);
}

HGrCamera GrCameraCreate() {
    return HandleCreate(new CIGrCamera, HANDLE_TYPE_CAMERA, HANDLE_KEY_CAMERA, nullptr, nullptr);
}

CIGrCamera* IGrCameraFromHandle(HGrCamera camera) {
    CIGrCamera* ptr = HandleGetAs<CIGrCamera>(camera, HANDLE_KEY_CAMERA);
    ASSERTMSG(ptr, "cameraPtr");
    return ptr;
}

void GrCameraSetArea(HGrCamera camera, HGrArea area) {
    CIGrCamera* ptr = IGrCameraFromHandle(camera);
    CIGrArea* areaPtr = area ? IGrAreaFromHandle(area) : nullptr;
    ASSERTMSG(!area || areaPtr, "areaPtr");
    // The new reference is taken before the old one goes, so setting the same area again cannot
    // free it; a null area just clears the field.
    if (areaPtr)
        areaPtr->AddRef();
    if (ptr->m_area)
        ptr->m_area->Release();
    ptr->m_area = areaPtr;
}

void IGrCameraSetFrustum(CIGrCamera* camera, CIGrFrustum* frustum) {
    ASSERTMSG(frustum, "frustum");
    IGrFrustumAddRef(frustum);
    if (camera->m_frustum)
        IGrFrustumRelease(camera->m_frustum);
    camera->m_frustum = frustum;
}

void GrCameraSetFrustum(HGrCamera camera) { IGrCameraSetFrustum(IGrCameraFromHandle(camera), IGrTransformGetFrustum()); }

void GrCameraSetFilter(HGrCamera camera, u32 flags) {
    // All ones is accepted although it contains the internal bits; any other mask must leave them
    // clear.
    ASSERTMSG((flags == ~0u) || !(flags & GrSubmodel::INTERNAL_FLAG_MASK),
              "(flags == (unsigned)-1) || !(flags & GrSubmodelInfo::INTERNAL_FLAG_MASK)");
    IGrCameraFromHandle(camera)->m_filter = flags;
}

void GrCameraGetViewProjection(HGrCamera camera, float4x4* out) {
    CIGrCamera* ptr = IGrCameraFromHandle(camera);
    ASSERTMSG(ptr->m_frustum, "frustum");
    ptr->m_frustum->GetViewProjection(out);
}

bool GrCameraIsAbovePlane(HGrCamera camera) {
    CIGrCamera* ptr = IGrCameraFromHandle(camera);
    ASSERTMSG(ptr->m_frustum, "frustum");
    // Only corner 0 is tested, and a height of exactly 0 counts as not above.
    return ptr->m_frustum->m_corners[0].z > 0;
}
