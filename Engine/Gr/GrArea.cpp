// Areas.
#include "Engine/Gr/GrArea.h"

namespace {

// Raised by every change of any area's list; 0 is never current, so a new
// area's empty array is taken from its list first.
u64 s_areaStamp = 1;

// The area's list as an array, taken again when a list has changed since.
const TArray<CIGrModel*, 256>& Gathered(const CIGrArea* area) {
    auto* a = const_cast<CIGrArea*>(area);
    if (a->m_gatheredStamp != s_areaStamp) {
        a->m_gathered.SetCount(0);
        for (CIGrModelBase* m = a->m_models.Head(); m; m = a->m_models.Next(m))
            a->m_gathered.Add(static_cast<CIGrModel*>(m));
        a->m_gatheredStamp = s_areaStamp;
    }
    return a->m_gathered;
}

}  // namespace

CIGrArea::~CIGrArea() {
    ++s_areaStamp;
    m_models.UnlinkAll();
}

HGrArea GrAreaCreate() {
    return HandleCreate(new CIGrArea, HANDLE_TYPE_AREA, HANDLE_KEY_AREA, nullptr, nullptr);
}

CIGrArea* IGrAreaFromHandle(HGrArea area) { return HandleGetAs<CIGrArea>(area, HANDLE_KEY_AREA); }

void IGrAreaLinkModel(CIGrArea* area, CIGrModelBase* model) {
    ++s_areaStamp;
    area->m_models.LinkTail(model);
}

void IGrAreaUnlinkModel(CIGrModelBase* model) {
    if (model->m_areaLink.IsLinked())
        ++s_areaStamp;
    model->m_areaLink.Unlink();
}

void IGrAreaGatherModels(const CIGrArea* area, TArray<CIGrModel*, 256>* out) {
    const TArray<CIGrModel*, 256>& models = Gathered(area);
    out->Append(models.Ptr(), models.Count());
}

void IGrAreaGatherModelsSetFrustum(const CIGrArea* area, TArray<CIGrModel*, 256>* out, CIGrFrustum* frustum) {
    const TArray<CIGrModel*, 256>& models = Gathered(area);
    const u32 count = models.Count();
    out->Append(models.Ptr(), count);
    // A model's frustum pointer lies apart from everything else read here:
    // fetched a few models ahead.
    constexpr u32 AHEAD = 24;
    CIGrModel* const* list = models.Ptr();
    for (u32 i = 0; i < count; ++i) {
        if (i + AHEAD < count)
            __builtin_prefetch(&list[i + AHEAD]->m_frustum);
        // The usual case, the camera's frustum again, needs no call.
        if (list[i]->m_frustum != frustum)
            list[i]->SetFrustum(frustum);
    }
}
