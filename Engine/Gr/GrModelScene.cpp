// Scene bindings of models: areas, light zones and duplication.
#include "Engine/Gr/GrModelScene.h"

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrLight.h"

// Turns handles into objects and binds models to areas and light zones. The handle functions
// resolve through ModelFromHandle, which asserts on a handle that yields no model, and then call
// the model's own setters. SetArea is the one place here that changes the area reference and the
// area's link to the model, and duplication goes through it too.
static CIGrModel* ModelFromHandle(HGrModel model) {
    CIGrModel* ptr = IGrModelFromHandle(model);
    ASSERTMSG(ptr, "ptr");
    return ptr;
}

void CIGrModel::SetArea(CIGrArea* area) {
    // Also keeps a repeated call from releasing the last reference to the area it is about to
    // keep.
    if (area == m_area)
        return;
    if (m_area)
        m_area->Release();
    m_area = area;
    if (area) {
        area->AddRef();
        IGrAreaLinkModel(area, this);
    } else {
        IGrAreaUnlinkModel(this);
    }
}

HGrModel GrModelDuplicate(HGrModel model) {
    CIGrModel* source = ModelFromHandle(model);
    auto* copy = new CIGrModel(*source);
    // The copy gets a zone of its own, so the two models do not share one.
    if (source->m_ownLightZone)
        copy->m_ownLightZone = IGrLightZoneDuplicate(static_cast<CIGrLightZone*>(source->m_ownLightZone));
    if (source->m_area)
        copy->SetArea(source->m_area);
    copy->AddRef();
    return IGrModelMakeHandle(copy);
}

void GrModelSetArea(HGrModel model, HGrArea area) {
    CIGrModel* ptr = ModelFromHandle(model);
    CIGrArea* areaPtr = nullptr;
    if (area) {
        areaPtr = IGrAreaFromHandle(area);
        ASSERTMSG(areaPtr, "areaPtr");
    }
    ptr->SetArea(areaPtr);
}

void GrModelsSetLightZone(u32 count, const HGrModel* models, HGrLightZone zone) {
    // Resolved once for all models; a null handle passes null to each.
    CRefObject* zonePtr = nullptr;
    if (zone) {
        zonePtr = HandleGet(zone, HANDLE_KEY_LIGHT_ZONE);
        ASSERTMSG(zonePtr, "zonePtr");
    }
    for (u32 i = 0; i < count; ++i)
        ModelFromHandle(models[i])->SetLightZone(zonePtr);
}

void GrModelsSetCurrentLightZone(u32 count, const HGrModel* models) {
    CIGrLightZone* zone = IGrLightGetCurrentZone();
    for (u32 i = 0; i < count; ++i)
        ModelFromHandle(models[i])->SetLightZone(zone);
}
