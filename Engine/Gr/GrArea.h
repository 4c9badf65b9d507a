// Areas: sets of models. A model is bound to at most one area; a camera
// renders the models of its area and the shadow fit gathers them. Every model
// bound to an area and every camera set to it holds a reference on the area.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/GrModel.h"
#include "Services/Handle/Handle.h"

class CIGrArea : public CRefObject {
public:
    CIGrArea() : m_models(LIST_LINK_OFFSET(CIGrModelBase, m_areaLink)) {}
    // Unlinks the models still in the list.
    ~CIGrArea() override;

    TList<CIGrModelBase> m_models;
    // The list as an array, taken at the last gather: walking the list is a
    // chain of dependent loads through the models, an array lets the loads
    // of a frame overlap. Valid while m_gatheredStamp equals the stamp of
    // area changes (GrArea.cpp), which every link and unlink of any area
    // raises.
    TArray<CIGrModel*, 256> m_gathered;
    u64 m_gatheredStamp = 0;
};

HGrArea GrAreaCreate();
CIGrArea* IGrAreaFromHandle(HGrArea area);
// Takes the model out of any list it is in and appends it at the tail.
void IGrAreaLinkModel(CIGrArea* area, CIGrModelBase* model);
// (IGrAreaUnlinkModel, which takes it out of its list: GrModel.h.)
// Appends every model of the list, head to tail.
void IGrAreaGatherModels(const CIGrArea* area, TArray<CIGrModel*, 256>* out);
// The same, giving each model the frustum on the way (one walk over the
// models instead of a gather and a second pass that sets the frustum).
void IGrAreaGatherModelsSetFrustum(const CIGrArea* area, TArray<CIGrModel*, 256>* out, CIGrFrustum* frustum);
