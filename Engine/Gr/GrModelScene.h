// The scene bindings of models: the area a model belongs to and the light
// zones that light it, and duplication, which copies both. They sit above
// models, areas and lights so that none of those units reaches the others.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrModel.h"

HGrModel GrModelDuplicate(HGrModel model);
// Null takes the model out of its area.
void GrModelSetArea(HGrModel model, HGrArea area);
void GrModelsSetLightZone(u32 count, const HGrModel* models, HGrLightZone zone);
void GrModelsSetCurrentLightZone(u32 count, const HGrModel* models);
