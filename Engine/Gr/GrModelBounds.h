// Bounds of model sets: box, per-axis extent, sphere and vertical cylinder
// about the submodel spheres of several models. Each model contributes the
// world-space spheres (centre, radius) of its submodels as the model keeps
// them; spheres of radius exactly 0 are skipped.
//
// The model code serves the spheres through GrModelBoundsSetSource; until it
// is installed, these operations are an internal error.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrId.h"
#include "Services/Math/Math.h"

typedef HHandle HGrModel;

typedef void (*FGrModelGetSpheres)(CIGrIdObject* model, u32* count, const float4** spheres);
void GrModelBoundsSetSource(FGrModelGetSpheres source);

// With no non-zero sphere the box stays at +infinity (minimum) and -infinity
// (maximum): the centre is NaN and the extent -infinity.
void GrModelsGetBox(const HGrModel* models, u32 count, float3* extent, float3* centre);
void GrModelsGetBox(u32 count, const HGrModel* models, float3* centre, float3* extent);
void GrModelsGetExtentAbout(u32 count, const HGrModel* models, const float3& centre, float3* extent);
void GrModelsGetSphereAbout(u32 count, const HGrModel* models, const float3& centre, float* radius);
void GrModelsGetCylinderAbout(u32 count, const HGrModel* models, const float2& centre, float* radius,
                              float2* zRange);
void GrModelsGetSphere(u32 count, const HGrModel* models, float3* centre, float* radius);
void GrModelsGetCylinder(u32 count, const HGrModel* models, float2* centre, float* radius, float2* zRange);
