// Models: the unit the device renders. A model is a list of submodels, each
// pairing one geometry source (a geoset or a dynamic vertex set) with one
// material, plus the model's world transforms and the transform combiner that
// turns them into one transform per geometry group, the combined bounds, the
// area the model belongs to, the light zones that light it and the frustum it
// is culled with.
//
// Models have no lock: every operation, and the up-calls through which a
// driver reads them inside a flush, runs on the thread that drives the device.
#pragma once

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"
#include "Core/Common/MemPool.h"
#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrMatrix.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Services/Handle/Handle.h"

class CIGrDynaset;
class CIGrFrustum;
class CIGrGeometry;
class CIGrGeoset;
class CIGrArea;

typedef HHandle HGrModel;
typedef HHandle HGrMaterial;
typedef HHandle HGrArea;
typedef HHandle HGrLightZone;

// Shader effects of a submodel.
enum EGrShaderEffect : u32 {
    SHADER_EFFECT_NONE          = 0,
    SHADER_EFFECT_ADD_COLOR     = 1,
    SHADER_EFFECT_BLEND_COLOR   = 2,
    SHADER_EFFECT_MOD2X_COLOR   = 3,
    SHADER_EFFECT_TRANSPARENT   = 4,
    SHADER_EFFECT_DEPTH_OUTPUT  = 5,
    SHADER_EFFECT_DEPTH_PREPASS = 6,
    SHADER_EFFECT_DEPTH_SHADOW  = 7,
    GR_SHADER_EFFECTS           = 8,
};

// Flags of the render calls.
enum EGrRender : u32 {
    GR_RENDER_SPLIT         = 0x1,   // two sets split at the world plane z = 0
    GR_RENDER_DEPTH_OUTPUT  = 0x2,
    GR_RENDER_DEPTH_PREPASS = 0x4,
    GR_RENDER_DEPTH_SHADOW  = 0x8,
    GR_RENDER_SPLIT_SWAP    = 0x10,  // the set below the plane is drawn first
    GR_RENDER_NO_CULL       = 0x20,
};

// Performance categories of models (per-category triangle counters).
constexpr u32 GR_MODEL_CATEGORIES = 10;

// One submodel: the record the renderer queues and the driver reads back.
struct GrSubmodel {
    static constexpr u32 INTERNAL_FLAG_MASK = 0xE0000000u;
    static constexpr u32 FLAG_VISIBLE       = 0x80000000u;
    static constexpr u32 FLAG_BELOW_PLANE   = 0x40000000u;  // bound reaches below z = 0
    static constexpr u32 FLAG_ABOVE_PLANE   = 0x20000000u;  // bound reaches above z = 0

    u32   modelId = 0;
    u32   index = 0;
    i32   dynasetId = DDI_INVALID_ID;
    i32   geosetId = DDI_INVALID_ID;
    i32   geometryId = DDI_INVALID_ID;
    u32   sortOrder = 0;
    i32   sortPriority = 0;
    float depth = 0;
    u32   shaderId = 0;
    u32   shaderFlags = 0;
    u32   collageId = 0;
    u32   materialFlags = 0;
    i32   frustumId = DDI_INVALID_ID;
    u32   color = 0xFFFFFFFFu;
    u32   effect = SHADER_EFFECT_NONE;
    u32   flags = 0;
    CRefObject* lightZone = nullptr;     // no reference: copy of the model's, refreshed when queued
    CRefObject* ownLightZone = nullptr;  // no reference
    GrBound bound{};
    u32   lightMask = 0;
    TArray<GrMaterialConstant, 12> constants;  // sorted by key
    u32   spare = 0;
    CIGrDynaset* dynaset = nullptr;        // one reference
    CIGrGeoset*  geoset = nullptr;         // one reference
    CIGrGeoset*  sourceGeoset = nullptr;   // one reference
    CRefObject*  material = nullptr;       // one reference, never null
};

// The base every model kind shares: the id object and the link by which the
// model sits in its area's list.
class CIGrModelBase;
// Takes the model out of its area's list (GrArea.cpp): every change of an
// area's list goes through GrArea.cpp, which keeps the areas' gathered
// arrays in step.
void IGrAreaUnlinkModel(CIGrModelBase* model);

class CIGrModelBase : public CIGrIdObject {
public:
    CIGrModelBase() : CIGrIdObject(DDI_ID_MODEL) {}
    ~CIGrModelBase() override { IGrAreaUnlinkModel(this); }

    TLink<CIGrModelBase> m_areaLink;
};

// Where the combiner copies the current bound of a dynamic vertex set.
struct GrDynasetBoundSlot {
    CIGrDynaset* dynaset;
    u32 boundIndex;
};

class CIGrModel : public CIGrModelBase {
public:
    // count submodels from parallel arrays: geometries (geosets or dynamic
    // vertex sets), materials, visibles (null: all visible) and colours
    // (null: 0xFFFFFFFF).
    CIGrModel(u32 count, CIGrGeometry* const* geometries, CRefObject* const* materials, const int* visibles,
              const u32* colors);
    // A copy of source (duplication) without its area and private light zone:
    // GrModelDuplicate (GrModelScene.h) binds those.
    explicit CIGrModel(const CIGrModel& source);
    // The base for the combining constructors: no submodels yet.
    CIGrModel();
    ~CIGrModel() override;
    // Scripts make and drop these by the thousand, in any order.
    MEM_POOLED_CLASS(CIGrModel)
    // Its own lines; its arrays, frustum and id entry; its submodels'
    // geometry; what that geometry's teardown touches.
    void PrefetchRelease(u32 depth) const override;

    u32 SubmodelCount() const { return m_submodelCount; }
    GrSubmodel& Submodel(u32 index);
    u32 TransformCount() const { return m_worldToCombined.Count(); }

    // -- Transform combiner --------------------------------------------------
    void BuildCombiner();
    void Recombine();
    bool NeedsRecombine() const { return m_combinedDirty || m_dynasetToBound.Count(); }
    // World transform index: validated store from a record (asserts on a bad one).
    void SetWorldTransform(u32 index, const GrTransformMatrix& record);
    void SetWorldTransforms4x4(u32 count, const float4x4* matrices);
    void RestoreWorldTransforms(u32 count, const GrTransformMatrix* records);
    void ResetWorldTransform(u32 index);
    void SaveWorldTransforms(TArray<GrTransformMatrix>* out) const;
    const GrTransformMatrix& GetWorldTransform(u32 index) const;
    // Group transforms of a submodel (recombines first when dirty).
    void GetSubmodelTransforms(u32 submodel, u32* count, const GrTransformMatrix** first) {
        ASSERTMSG(submodel < m_submodelCount, "submodelIndex < m_submodel.Count()");
        if (m_combinedDirty)
            Recombine();
        const u32* groupStart = m_submodelGroupStart.Ptr();
        const u32 offset = groupStart[submodel];
        *count = groupStart[submodel + 1] - offset;
        ASSERTMSG(offset + *count <= m_combinedBound.Count(), "offset + count <= m_combinedBound.Count()");
        *first = m_combinedTransform.Ptr() + offset;
    }
    // Transformed spheres of every group (recombines when due).
    void GetSpheres(u32* count, const float4** spheres);
    // Logs an invalid instruction position with the program around it and
    // rebuilds the program.
    void DumpCombiner(u32 position);

    // -- Edits ----------------------------------------------------------------
    void SetMaterial(u32 submodel, CRefObject* material);
    void SetGeometry(u32 submodel, CIGrGeometry* geometry);
    void SetMaterialConstant(u32 submodel, u32 key, const float value[4]);
    // Defined with the scene bindings (GrModelScene.cpp); null leaves the area.
    void SetArea(CIGrArea* area);
    void SetFrustum(CIGrFrustum* frustum);
    void SetLightZone(CRefObject* zone);
    // Rebuilds the combiner after a geometry change, keeping the world
    // transforms the new layout still has, and tells the devices.
    void RebuildKeepingTransforms();

    // What every render reads of each model (gathering, queueing) comes
    // first, close together: a frame of many models touches two or three
    // of a model's lines instead of five.
    CIGrFrustum* m_frustum = nullptr;
    GrSubmodel*  m_submodel = nullptr;
    CRefObject*  m_lightZone = nullptr;
    CRefObject*  m_ownLightZone = nullptr;
    u32          m_submodelCount = 0;
    u32          m_category = 0;
    u32          m_combinedDirty = 0;  // transform combiner state, with the arrays below
    u32          m_flags = 0;
    TArray<GrTransformMatrix>  m_combinedTransform;
    TArray<GrDynasetBoundSlot> m_dynasetToBound;
    TArray<u32>                m_worldToCombined;

    CIGrArea*    m_area = nullptr;
    TArray<GrBound>            m_combinedBound;
    TArray<u32>                m_submodelGroupStart;
    TArray<float4>             m_combinedTransformedBound;
    TArray<u32>                m_instructions;
    u32          m_renderRefCount = 0;

protected:
    void InitSubmodel(GrSubmodel* sub, u32 index, CIGrGeometry* geometry, CRefObject* material);
    void StoreGeometry(GrSubmodel* sub, CIGrGeometry* geometry);
    void ReleaseGeometry(GrSubmodel* sub);
    void RefreshRenderInfo(GrSubmodel* sub);
    template <typename F>
    void ForEachGroup(F visit) const;
};

// The sort arrays of one render: set 0 with one array per sort group, then
// set 1 likewise.
typedef TArray<GrSubmodel*, 256> GrSortArray;
constexpr u32 GR_SORT_SETS = 2;

// -- Object level ---------------------------------------------------------------
CIGrModel* IGrModelCreate(u32 count, CIGrGeometry* const* geometries, CRefObject* const* materials,
                          const int* visibles, const u32* colors);
CIGrModel* IGrModelFromHandle(HGrModel model);
// A handle for the model, taking over the caller's reference.
HGrModel IGrModelMakeHandle(CIGrModel* model);
void IGrModelSetVisible(CIGrModel* model, bool visible);
void IGrModelResetTransform(CIGrModel* model, u32 index);
void IGrModelsSetFrustum(u32 count, CIGrModel* const* models, CIGrFrustum* frustum);
void IGrModelsSetCurrentFrustum(u32 count, CIGrModel* const* models);
u32  IGrModelGetMaterialFlags(CIGrModel* model, u32 submodel);
CIGrGeometry* IGrModelGetGeometry(CIGrModel* model, u32 submodel);

// Queueing (render a model into the sort arrays) and its per-submodel form.
void IGrModelRender(CIGrModel* model, u32 deviceId, u32 clipPlaneCount, const float4* clipPlanes, u32 categoryMask,
                    u32 renderFlags, u32 submodelMask, GrSortArray* queue);
// The same for a list of models in order, with what the submodels share
// looked up once.
void IGrModelRenderList(u32 count, CIGrModel* const* models, u32 deviceId, u32 clipPlaneCount,
                        const float4* clipPlanes, u32 categoryMask, u32 renderFlags, u32 submodelMask,
                        GrSortArray* queue);
void IGrModelQueueSubmodel(CIGrModel* model, u32 deviceId, u32 submodel, CIGrFrustum* frustum, u32 clipPlaneCount,
                           const float4* clipPlanes, u32 categoryMask, u32 renderFlags, GrSortArray* queue);
void IGrModelQueueSubmodelById(u32 modelId, u32 deviceId, u32 submodel, CIGrFrustum* frustum, u32 clipPlaneCount,
                               const float4* clipPlanes, u32 categoryMask, u32 renderFlags, GrSortArray* queue);
int IGrModelPick(CIGrModel* model, const float3& origin, const float3& direction, float spread, float* nearest,
                 u32* submodelIndex, u32 pickFlags, bool ortho);

// Pick flag: leave out submodels whose shader asks so.
constexpr u32 GR_PICK_SKIP_MARKED = 0x1;

// -- Handle level ---------------------------------------------------------------
HGrModel GrModelCreate(u32 count, const HHandle* geometries, const HGrMaterial* materials, const int* visibles,
                       const u32* colors);
// Duplication and the area and light-zone bindings: GrModelScene.h.
void GrModelSetTransform(HGrModel model, u32 index);
void GrModelSetTransforms4x4(HGrModel model, u32 count, const float4x4* matrices);
void GrModelGetTransform(HGrModel model, u32 index);
void GrModelSetVisible(HGrModel model, bool visible);
void GrModelSetSubmodelVisible(HGrModel model, u32 submodel, bool visible);
void GrModelSetEffect(HGrModel model, u32 effect);
void GrModelSetSubmodelEffect(HGrModel model, u32 submodel, u32 effect);
void GrModelSetColor(HGrModel model, const u32* color);
void GrModelSetSubmodelColor(HGrModel model, u32 submodel, const u32* color);
void GrModelSetAlpha(HGrModel model, u8 alpha);
void GrModelSetUserFlags(HGrModel model, u32 flags);
void GrModelSetSubmodelUserFlags(HGrModel model, u32 submodel, u32 flags);
void GrModelSetSubmodelPriority(HGrModel model, u32 submodel, i32 priority);
void GrModelSetMaterial(HGrModel model, HGrMaterial material);
void GrModelSetSubmodelMaterial(HGrModel model, u32 submodel, HGrMaterial material);
void GrModelSetMaterialConstant(HGrModel model, u32 key, const float value[4]);
void GrModelSetSubmodelMaterialConstant(HGrModel model, u32 submodel, u32 key, const float value[4]);
void GrModelSetTexInput(HGrModel model, u32 texInputIndex, const float values[8]);
void GrModelSetSubmodelTexInput(HGrModel model, u32 submodel, u32 texInputIndex, const float values[8]);
void GrModelSetGeometry(HGrModel model, u32 submodel, HHandle geometry);
void GrModelSetGeometries(HGrModel model, u32 count, const HHandle* geometries);
void GrModelSetSubdivision(HGrModel model, float factor, float smoothing);
void GrModelCaptureFrustum(HGrModel model);
void GrModelsCaptureFrustum(u32 count, const HGrModel* models);
void GrModelSetCategory(HGrModel model, u32 category);
void GrModelSetFlags(HGrModel model, u32 value);
// Vertices of a geoset submodel converted to fvf and placed by its group
// transforms; the array grows to fit and never shrinks.
void GrModelGetSubmodelVertices(HGrModel model, u32 submodel, u32 fvf, TArray<byte>* out);
int GrModelPick(HGrModel model, const float3& origin, const float3& direction, float spread, float* nearest,
                u32* submodelIndex, u32 pickFlags);
int GrModelPickOrtho(HGrModel model, const float3& origin, const float3& direction, float radius, float* nearest,
                     u32* submodelIndex, u32 pickFlags);

// Combining: one model with one submodel baked from geosets or from models.
HGrModel GrModelCombineGeosets(u32 count, const HHandle* geosets, HGrMaterial material, const float4* xWorld,
                               const float4* yWorld, const float4* zWorld, const float3* xTexture,
                               const float3* yTexture, u32 texGen);
HGrModel GrModelCombineModels(u32 count, const HGrModel* models, HGrMaterial material, u32 submodelCount,
                              const float3* xTexture, const float3* yTexture, u32 texGen);

// Up-call 20.
u32 DdiModelGetFlags(u32 modelId);

// The texture-input constant keys (input i sets key k and k + 1).
constexpr u32 GR_TEX_INPUT_KEYS[8] = {0x3674487Du, 0x3F4721AEu, 0x4819FADFu, 0x50ECD410u,
                                      0x59BFAD41u, 0x62928672u, 0x6B655FA3u, 0x743838D4u};
