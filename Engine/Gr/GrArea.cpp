// Areas.
#include "Engine/Gr/GrArea.h"

HGrArea GrAreaCreate() {
    return HandleCreate(new CIGrArea, HANDLE_TYPE_AREA, HANDLE_KEY_AREA, nullptr, nullptr);
}

CIGrArea* IGrAreaFromHandle(HGrArea area) { return HandleGetAs<CIGrArea>(area, HANDLE_KEY_AREA); }

void IGrAreaLinkModel(CIGrArea* area, CIGrModelBase* model) { area->m_models.LinkTail(model); }

void IGrAreaGatherModels(const CIGrArea* area, TArray<CIGrModel*, 256>* out) {
    for (CIGrModelBase* m = area->m_models.Head(); m; m = area->m_models.Next(m))
        out->Add(static_cast<CIGrModel*>(m));
}
