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
    ~CIGrArea() override { m_models.UnlinkAll(); }

    TList<CIGrModelBase> m_models;
};

HGrArea GrAreaCreate();
CIGrArea* IGrAreaFromHandle(HGrArea area);
// Takes the model out of any list it is in and appends it at the tail.
void IGrAreaLinkModel(CIGrArea* area, CIGrModelBase* model);
// Appends every model of the list, head to tail.
void IGrAreaGatherModels(const CIGrArea* area, TArray<CIGrModel*, 256>* out);
