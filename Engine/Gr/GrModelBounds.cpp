// Bounds of model sets.
#include "Engine/Gr/GrModelBounds.h"

#include <limits>

#include "Core/Basics/Error.h"

namespace {

// Walks the spheres of a set of models and folds them into a box, a per-axis extent, a sphere or a
// vertical cylinder. Every query goes through ForEachSphere, which asks the installed source for
// each model's spheres. The centred sphere and cylinder take two passes: the box gives the centre,
// then the matching "About" function measures from it.
constexpr float INF = std::numeric_limits<float>::infinity();
FGrModelGetSpheres s_source = nullptr;

// MathSqrtApprox works in place on v. Zero returns early, so a sphere centred exactly on the query
// point contributes just its own radius.
float SqrtApprox(float v) {
    if (v == 0)
        return 0;
    MathSqrtApprox(v);
    return v;
}

// Calls visit(sphere) for every non-zero sphere of every model, in order.
template <typename F>
void ForEachSphere(u32 count, const HGrModel* models, F visit) {
    ASSERTMSG(s_source, "s_source");
    for (u32 m = 0; m < count; ++m) {
        CIGrIdObject* model = IGrIdObjectFromHandle(DDI_ID_MODEL, models[m]);
        u32 n = 0;
        const float4* spheres = nullptr;
        s_source(model, &n, &spheres);
        for (u32 i = 0; i < n; ++i)
            if (spheres[i].w != 0)
                visit(spheres[i]);
    }
}

}  // namespace

void GrModelBoundsSetSource(FGrModelGetSpheres source) { s_source = source; }

// extent may be null, centre may not. The overload below takes count first and swaps the two
// outputs.
void GrModelsGetBox(const HGrModel* models, u32 count, float3* extent, float3* centre) {
    float3 mn = {INF, INF, INF}, mx = {-INF, -INF, -INF};
    ForEachSphere(count, models, [&](const float4& s) {
        mn = {MathFloatMin(mn.x, s.x - s.w), MathFloatMin(mn.y, s.y - s.w), MathFloatMin(mn.z, s.z - s.w)};
        mx = {MathFloatMax(mx.x, s.x + s.w), MathFloatMax(mx.y, s.y + s.w), MathFloatMax(mx.z, s.z + s.w)};
    });
    *centre = {(mn.x + mx.x) * 0.5f, (mn.y + mx.y) * 0.5f, (mn.z + mx.z) * 0.5f};
    if (extent)
        *extent = {(mx.x - mn.x) * 0.5f, (mx.y - mn.y) * 0.5f, (mx.z - mn.z) * 0.5f};
}

void GrModelsGetBox(u32 count, const HGrModel* models, float3* centre, float3* extent) {
    GrModelsGetBox(models, count, extent, centre);
}

// Half-sizes of a box kept symmetric about c: with c.x = 2, spheres of radius 1 at x = 5 and x =
// -3 give 4 and 6, so e.x is 6. With no spheres it stays 0.
void GrModelsGetExtentAbout(u32 count, const HGrModel* models, const float3& c, float3* extent) {
    float3 e = {0, 0, 0};
    ForEachSphere(count, models, [&](const float4& s) {
        e = {MathFloatMax(e.x, MathFloatAbs(s.x - c.x) + s.w), MathFloatMax(e.y, MathFloatAbs(s.y - c.y) + s.w),
             MathFloatMax(e.z, MathFloatAbs(s.z - c.z) + s.w)};
    });
    *extent = e;
}

void GrModelsGetSphereAbout(u32 count, const HGrModel* models, const float3& c, float* radius) {
    float r = 0;
    ForEachSphere(count, models, [&](const float4& s) {
        const float3 d = {s.x - c.x, s.y - c.y, s.z - c.z};
        r = MathFloatMax(r, SqrtApprox(MathMagnitudeSq(d)) + s.w);
    });
    *radius = r;
}

void GrModelsGetCylinderAbout(u32 count, const HGrModel* models, const float2& c, float* radius, float2* zRange) {
    float r = 0, lo = INF, hi = -INF;
    ForEachSphere(count, models, [&](const float4& s) {
        const float dx = s.x - c.x, dy = s.y - c.y;
        r = MathFloatMax(r, SqrtApprox(dx * dx + dy * dy) + s.w);
        lo = MathFloatMin(lo, s.z - s.w);
        hi = MathFloatMax(hi, s.z + s.w);
    });
    *radius = r;
    *zRange = {lo, hi};
}

// Spheres at x = 0 (radius 1) and x = 10 (radius 3) span -1 to 13, so the centre is 6 and both
// reach about 7.
void GrModelsGetSphere(u32 count, const HGrModel* models, float3* centre, float* radius) {
    GrModelsGetBox(models, count, nullptr, centre);
    GrModelsGetSphereAbout(count, models, *centre, radius);
}

void GrModelsGetCylinder(u32 count, const HGrModel* models, float2* centre, float* radius, float2* zRange) {
    float3 c;
    GrModelsGetBox(models, count, nullptr, &c);
    *centre = {c.x, c.y};
    GrModelsGetCylinderAbout(count, models, *centre, radius, zRange);
}
