// Models and submodels: construction, duplication, destruction, the edits of
// materials, geometry, constants, visibility and bindings, and the handle
// forms.
#include "Engine/Gr/GrModel.h"

#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModelBounds.h"
#include "Engine/Gr/GrTrans.h"

// ---------------------------------------------------------------------------
// Material operations
// ---------------------------------------------------------------------------

namespace {

// Builds models from pairs of geometry and material, copies them, tears them down, and edits them
// either directly or through handles that are first resolved to a CIGrModel. Each submodel holds
// counted references to its geometry and material and a cached copy of the material's render info,
// so those must be changed through the setters, which swap the references and refresh the copy.
// Geometry edits made through handles end with one rebuild of the combiner that carries the world
// transforms across; transform edits end with Recombine. Questions about materials go through a
// table of hooks set with GrMaterialOpsSet.
GrMaterialOps s_materialOps{};

}  // namespace

// The table is copied, so the caller's need not outlive the call. Null clears every hook, and the
// functions below then fall back to their defaults: zeroed render info, ready, and no texture
// coordinates.
void GrMaterialOpsSet(const GrMaterialOps* ops) { s_materialOps = ops ? *ops : GrMaterialOps{}; }

void IGrMaterialGetRenderInfo(CRefObject* material, u32* shaderId, u32* shaderFlags, u32* collageId,
                              u32* materialFlags, u32* sortOrder) {
    // Zeroed first, so that without a hook the caller still receives defined values in all five
    // outputs.
    GrMaterialRenderInfo info{};
    if (s_materialOps.getRenderInfo)
        s_materialOps.getRenderInfo(material, &info);
    ASSERTMSG(info.sortOrder < GR_SORTS, "m_sortOrder != GR_SORT_DEFAULT");
    *shaderId = info.shaderId;
    *shaderFlags = info.shaderFlags;
    *collageId = info.collageId;
    *materialFlags = info.materialFlags;
    *sortOrder = info.sortOrder;
}

// Without a hook every material counts as ready.
bool IGrMaterialIsReady(CRefObject* material) {
    return s_materialOps.isReady ? s_materialOps.isReady(material) : true;
}

void IGrMaterialNoteTextureUse(CRefObject* material, u32 deviceId, u32 shaderQuality, float depth) {
    if (s_materialOps.noteTextureUse)
        s_materialOps.noteTextureUse(material, deviceId, shaderQuality, depth);
}

bool IGrMaterialNotesTextureUse() { return s_materialOps.noteTextureUse != nullptr; }

const GrMaterialOps& IGrMaterialOpsGet() { return s_materialOps; }

u32 IGrMaterialGetTexCoordCount(CRefObject* material) {
    return s_materialOps.getTexCoordCount ? s_materialOps.getTexCoordCount(material) : 0;
}

// ---------------------------------------------------------------------------
// Sources other modules read models through
// ---------------------------------------------------------------------------

namespace {

// The back end asks for a model's transforms once a draw: a live model is
// read straight from the id table; any other id takes the checked lookup,
// which logs it and fails.
const IdMgrTable* const s_modelTable = IdMgrGetTable(DDI_ID_MODEL);  // a fixed address

void ServeSubmodelTransforms(u32 modelId, u32 submodel, u32* count, const GrTransformMatrix** transforms) {
    const IdMgrTable* models = s_modelTable;
    // An id past the end of the table is treated like an empty entry, so both take the checked
    // lookup below.
    CIGrIdObject* object = modelId < models->objects.Count() ? models->objects.Ptr()[modelId] : nullptr;
    if (!object || object->m_type != DDI_ID_MODEL)
        object = IGrIdObjectFromId(DDI_ID_MODEL, modelId);
    static_cast<CIGrModel*>(object)->GetSubmodelTransforms(submodel, count, transforms);
}

// The cast is not checked: the object handed in must be a model.
void ServeSpheres(CIGrIdObject* object, u32* count, const float4** spheres) {
    static_cast<CIGrModel*>(object)->GetSpheres(count, spheres);
}

// Runs in the constructor every other model constructor delegates to, so both sources are in place
// before a model can be asked for anything. Repeating it only stores the same functions again.
void InstallSources() {
    GrFrustumSetModelSource(ServeSubmodelTransforms);
    GrModelBoundsSetSource(ServeSpheres);
}

// Takes the new reference before dropping the old one, so setting the object already in the slot
// cannot destroy it in between. A null object just empties the slot.
void ReplaceRef(CRefObject** slot, CRefObject* object) {
    if (object)
        object->AddRef();
    if (*slot)
        (*slot)->Release();
    *slot = object;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

CIGrModel::CIGrModel() {
    // Paired with IGrTransformRelease in the destructor. The other constructors delegate here, so
    // each model holds exactly one such reference.
    IGrTransformAddRef();
    InstallSources();
}

CIGrModel::CIGrModel(u32 count, CIGrGeometry* const* geometries, CRefObject* const* materials, const int* visibles,
                     const u32* colors)
    : CIGrModel() {
    m_submodelCount = count;
    // At least one element is allocated, so a model without submodels still has an array to
    // delete.
    m_submodel = new GrSubmodel[count ? count : 1];
    for (u32 i = 0; i < count; ++i) {
        GrSubmodel* sub = &m_submodel[i];
        InitSubmodel(sub, i, geometries[i], materials[i]);
        // InitSubmodel leaves flags and color alone, so they are set here. Null visibles shows
        // every submodel, and null colors makes each one opaque white.
        sub->flags = (!visibles || visibles[i]) ? GrSubmodel::FLAG_VISIBLE : 0;
        sub->color = colors ? colors[i] : 0xFFFFFFFFu;
    }
    // Comes last, when every submodel has its geometry.
    BuildCombiner();
}

// Copies the combiner arrays instead of rebuilding them, so the copy starts with the source's
// transforms and bounds. Geometry, materials, frustum and light zone are shared by reference,
// while the submodel records and their constants belong to the copy.
CIGrModel::CIGrModel(const CIGrModel& source) : CIGrModel() {
    // The combiner state.
    m_dynasetToBound.Assign(source.m_dynasetToBound.Ptr(), source.m_dynasetToBound.Count());
    m_combinedBound.Assign(source.m_combinedBound.Ptr(), source.m_combinedBound.Count());
    m_combinedDirty = source.m_combinedDirty;
    m_submodelGroupStart.Assign(source.m_submodelGroupStart.Ptr(), source.m_submodelGroupStart.Count());
    m_combinedTransform.Assign(source.m_combinedTransform.Ptr(), source.m_combinedTransform.Count());
    m_combinedTransformedBound.Assign(source.m_combinedTransformedBound.Ptr(),
                                      source.m_combinedTransformedBound.Count());
    m_instructions.Assign(source.m_instructions.Ptr(), source.m_instructions.Count());
    m_worldToCombined.Assign(source.m_worldToCombined.Ptr(), source.m_worldToCombined.Count());

    m_submodelCount = source.m_submodelCount;
    m_submodel = new GrSubmodel[m_submodelCount ? m_submodelCount : 1];
    for (u32 i = 0; i < m_submodelCount; ++i) {
        const GrSubmodel& from = source.m_submodel[i];
        GrSubmodel& to = m_submodel[i];
        // Copies the plain members that precede constants as raw bytes. The byte count is the
        // offset of constants within the record, so modelId must stay the first member, and a
        // member that owns something must not be placed before constants. The members after it are
        // assigned one by one below.
        std::memcpy(static_cast<void*>(&to.modelId), &from.modelId, LIST_LINK_OFFSET(GrSubmodel, constants));
        to.constants.Assign(from.constants.Ptr(), from.constants.Count());
        to.spare = from.spare;
        to.dynaset = from.dynaset;
        to.geoset = from.geoset;
        to.sourceGeoset = from.sourceGeoset;
        to.material = from.material;
        // Has to follow the byte copy, which brought over the id of the source model.
        to.modelId = u32(m_id);
        // One reference is taken per pointer, even when geoset and sourceGeoset are the same
        // object, because ReleaseGeometry drops one for each.
        if (to.dynaset)
            to.dynaset->AddRef();
        if (to.geoset)
            to.geoset->AddRef();
        if (to.sourceGeoset)
            to.sourceGeoset->AddRef();
        to.material->AddRef();
    }
    if (source.m_frustum) {
        IGrFrustumAddRef(source.m_frustum);
        m_frustum = source.m_frustum;
    }
    ReplaceRef(&m_lightZone, source.m_lightZone);
}

// Each depth reads pointers that the depth before it asked for: the model's own lines at 0, the
// arrays they point to at 1, and at 2 the geometry named in the submodel array. Callers should
// therefore go through the depths in rising order.
void CIGrModel::PrefetchRelease(u32 depth) const {
    if (depth == 0) {
        IGrPrefetchRest(this, sizeof(*this));
    } else if (depth == 1) {
        IGrPrefetchBlock(m_submodel);
        IGrPrefetchBlock(m_dynasetToBound.Ptr());
        IGrPrefetchBlock(m_combinedBound.Ptr());
        IGrPrefetchBlock(m_submodelGroupStart.Ptr());
        IGrPrefetchBlock(m_combinedTransform.Ptr());
        IGrPrefetchBlock(m_combinedTransformedBound.Ptr());
        IGrPrefetchBlock(m_instructions.Ptr());
        IGrPrefetchBlock(m_worldToCombined.Ptr());
        IGrPrefetchBlock(m_frustum);
        PrefetchId();
    } else {
        for (u32 i = 0; i < m_submodelCount; ++i) {
            const GrSubmodel& sub = m_submodel[i];
            if (depth == 2) {
                IGrPrefetchBlock(sub.geoset);
                IGrPrefetchBlock(sub.dynaset);
            } else if (sub.geoset && sub.geoset->GetRefCount() == 1) {
                sub.geoset->PrefetchRelease(depth - 3);
            }
        }
    }
}

CIGrModel::~CIGrModel() {
    // Everything the teardown frees or writes, asked for at once (see
    // IGrPrefetchBlock): the model's own lines, its arrays, its submodels'
    // and its id's entry; then each submodel's geometry. A batch of models
    // closed together asked for each step across the batch already.
    for (u32 depth = 0; depth < 3; ++depth)
        PrefetchRelease(depth);
    // A model in the render queue must not be destroyed, and this reports the case. The value
    // printed is m_flags, the word given to GrModelSetFlags, not the id.
    if (m_renderRefCount) {
        LogPrintf(LOG_ERROR, "Model 0x%x closed while queued for render.\n", m_flags);
        ASSERTMSG(false, "Model closed while in render queue");
    }
    for (u32 i = m_submodelCount; i-- > 0;) {
        GrSubmodel* sub = &m_submodel[i];
        sub->material->Release();
        ReleaseGeometry(sub);
    }
    SetArea(nullptr);
    if (m_frustum)
        IGrFrustumRelease(m_frustum);
    if (m_lightZone)
        m_lightZone->Release();
    if (m_ownLightZone)
        m_ownLightZone->Release();
    IGrTransformRelease();
    delete[] m_submodel;
    IGrAreaUnlinkModel(this);
}

GrSubmodel& CIGrModel::Submodel(u32 index) {
    ASSERTMSG(index < m_submodelCount, "index < m_submodel.Count()");
    return m_submodel[index];
}

// Fills only the pointers of its own kind and does not clear the others, so a submodel that
// already had geometry must pass through ReleaseGeometry first. A dynaset gets one reference and
// its id, with both geoset ids invalid; a geoset gets its two ids and an invalid dynaset id.
void CIGrModel::StoreGeometry(GrSubmodel* sub, CIGrGeometry* geometry) {
    if (geometry->m_type == DDI_ID_DYNASET) {
        sub->dynaset = static_cast<CIGrDynaset*>(geometry);
        sub->dynaset->AddRef();
        sub->dynasetId = sub->dynaset->m_id;
        sub->geosetId = DDI_INVALID_ID;
        sub->geometryId = DDI_INVALID_ID;
    } else {
        ASSERTMSG(geometry->m_type == DDI_ID_GEOSET, "geometry->GetType() == DDI_ID_GEOSET");
        auto* geoset = static_cast<CIGrGeoset*>(geometry);
        // One reference for geoset, the form that is rendered, and one for sourceGeoset, the form
        // subdivision starts from. GrModelSetSubdivision later replaces the first and keeps the
        // second.
        geoset->AddRef();
        geoset->AddRef();
        sub->geoset = geoset;
        sub->sourceGeoset = geoset;
        sub->dynasetId = DDI_INVALID_ID;
        IGrGeosetGetIds(geoset, &sub->geosetId, &sub->geometryId);
    }
}

// The pointers are cleared so that StoreGeometry can fill in either kind. The ids keep their old
// values until then.
void CIGrModel::ReleaseGeometry(GrSubmodel* sub) {
    if (sub->dynaset)
        sub->dynaset->Release();
    if (sub->geoset)
        sub->geoset->Release();
    if (sub->sourceGeoset)
        sub->sourceGeoset->Release();
    sub->dynaset = nullptr;
    sub->geoset = nullptr;
    sub->sourceGeoset = nullptr;
}

// The submodel works from this copy of the material's values, so it has to be fetched again
// whenever the material is replaced.
void CIGrModel::RefreshRenderInfo(GrSubmodel* sub) {
    IGrMaterialGetRenderInfo(sub->material, &sub->shaderId, &sub->shaderFlags, &sub->collageId, &sub->materialFlags,
                             &sub->sortOrder);
}

// Expects a new submodel without references, since it releases nothing. The caller sets flags and
// color.
void CIGrModel::InitSubmodel(GrSubmodel* sub, u32 index, CIGrGeometry* geometry, CRefObject* material) {
    ASSERTMSG(geometry, "geometryPtr");
    ASSERTMSG(material, "materialPtr");
    StoreGeometry(sub, geometry);
    sub->material = material;
    material->AddRef();
    sub->modelId = u32(m_id);
    sub->index = index;
    RefreshRenderInfo(sub);
    sub->sortPriority = 0;
    sub->frustumId = DDI_INVALID_ID;
    sub->effect = SHADER_EFFECT_NONE;
}

// Returns the model with one reference that belongs to the caller; IGrModelMakeHandle gives that
// reference up once the handle holds its own.
CIGrModel* IGrModelCreate(u32 count, CIGrGeometry* const* geometries, CRefObject* const* materials,
                          const int* visibles, const u32* colors) {
    auto* model = new CIGrModel(count, geometries, materials, visibles, colors);
    model->AddRef();
    return model;
}

CIGrModel* IGrModelFromHandle(HGrModel model) {
    return static_cast<CIGrModel*>(IGrIdObjectFromHandle(DDI_ID_MODEL, model));
}

static CIGrModel* ModelFromHandle(HGrModel model) {
    CIGrModel* ptr = IGrModelFromHandle(model);
    ASSERTMSG(ptr, "ptr");
    return ptr;
}

HGrModel IGrModelMakeHandle(CIGrModel* model) {
    HGrModel h = HandleCreate(model, HANDLE_TYPE_MODEL, HANDLE_KEY_MODEL, nullptr, nullptr);
    model->Release();  // the handle holds the model now
    return h;
}

static CIGrGeometry* GeometryFromHandle(HHandle geometry) {
    auto* object = static_cast<CIGrIdObject*>(HandleGet(geometry, HANDLE_KEY_GEOSET));
    ASSERTMSG(object, "geometryPtr");
    // Geosets and dynasets share one handle key, so the key alone does not tell them apart from
    // each other and the type is checked as well.
    ASSERTMSG(object->m_type == DDI_ID_GEOSET || object->m_type == DDI_ID_DYNASET,
              "geometry->GetType() == DDI_ID_GEOSET");
    return static_cast<CIGrGeometry*>(object);
}

static CRefObject* MaterialFromHandle(HGrMaterial material) {
    CRefObject* ptr = HandleGet(material, HANDLE_KEY_MATERIAL);
    ASSERTMSG(ptr, "materialPtr");
    return ptr;
}

HGrModel GrModelCreate(u32 count, const HHandle* geometries, const HGrMaterial* materials, const int* visibles,
                       const u32* colors) {
    ASSERTMSG(geometries, "geoset");
    ASSERTMSG(materials, "material");
    TArray<CIGrGeometry*> geometryPtrs;
    TArray<CRefObject*> materialPtrs;
    geometryPtrs.SetCount(count);
    materialPtrs.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        auto* object = static_cast<CIGrIdObject*>(HandleGet(geometries[i], HANDLE_KEY_GEOSET));
        materialPtrs[i] = HandleGet(materials[i], HANDLE_KEY_MATERIAL);
        // Only null is caught here. The kind of each geometry is checked in StoreGeometry while
        // the model is built.
        ASSERTMSG(object && materialPtrs[i], "result");
        geometryPtrs[i] = static_cast<CIGrGeometry*>(object);
    }
    return IGrModelMakeHandle(IGrModelCreate(count, geometryPtrs.Ptr(), materialPtrs.Ptr(), visibles, colors));
}

// ---------------------------------------------------------------------------
// Edits
// ---------------------------------------------------------------------------

void CIGrModel::SetMaterial(u32 submodel, CRefObject* material) {
    // Materials, geometry, frustum and light zone may not change while the model is queued for
    // rendering.
    ASSERTMSG(m_renderRefCount == 0, "m_renderRefCount == 0");
    GrSubmodel& sub = Submodel(submodel);
    // Taken before the release, so setting the same material again does not destroy it.
    material->AddRef();
    sub.material->Release();
    sub.material = material;
    RefreshRenderInfo(&sub);
    GrIdNotifyRelease(m_type, u32(m_id));
}

// Leaves the combiner as it was, so the caller must run RebuildKeepingTransforms afterwards.
// Keeping the two apart lets GrModelSetGeometries replace several geometries and rebuild once.
void CIGrModel::SetGeometry(u32 submodel, CIGrGeometry* geometry) {
    ASSERTMSG(submodel < m_submodelCount, "submodel < m_submodel.Count()");
    ASSERTMSG(m_renderRefCount == 0, "m_renderRefCount == 0");
    GrSubmodel& sub = m_submodel[submodel];
    geometry->AddRef();  // the same geometry may be set again
    ReleaseGeometry(&sub);
    StoreGeometry(&sub, geometry);
    geometry->Release();
}

// The world transforms are read out before BuildCombiner and written back after it, so the order
// of these calls matters. The change is then announced under the model's id, as SetMaterial does
// for a new material.
void CIGrModel::RebuildKeepingTransforms() {
    TArray<GrTransformMatrix> saved;
    SaveWorldTransforms(&saved);
    BuildCombiner();
    RestoreWorldTransforms(saved.Count(), saved.Ptr());
    GrIdNotifyRelease(m_type, u32(m_id));
}

// Constants are kept sorted by key with no duplicates, and a binary search finds the first key not
// below the wanted one. With keys 2, 5, 9 and a new key 7, lo ends at 2: the array grows to four,
// one element moves from 2 to 3, and 7 goes in at 2. A key already present only has its value
// replaced.
void CIGrModel::SetMaterialConstant(u32 submodel, u32 key, const float value[4]) {
    TArray<GrMaterialConstant, 12>& constants = Submodel(submodel).constants;
    u32 lo = 0, hi = constants.Count();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (constants[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == constants.Count() || constants[lo].key != key) {
        constants.Grow(1);
        // Count already includes the new element, hence the - 1. The pointers are read after Grow,
        // which may have moved the array.
        std::memmove(constants.Ptr() + lo + 1, constants.Ptr() + lo,
                     (constants.Count() - 1 - lo) * sizeof(GrMaterialConstant));
        constants[lo].key = key;
    }
    std::memcpy(constants[lo].value, value, sizeof(float) * 4);
}

// Null drops the frustum. The render check comes before the shortcut, so it applies even when
// nothing would change.
void CIGrModel::SetFrustum(CIGrFrustum* frustum) {
    ASSERTMSG(m_renderRefCount == 0, "m_renderRefCount == 0");
    // A camera gives its models the same frustum frame after frame: keeping
    // the reference saves two atomic updates per model.
    if (frustum == m_frustum)
        return;
    if (frustum)
        IGrFrustumAddRef(frustum);
    if (m_frustum)
        IGrFrustumRelease(m_frustum);
    m_frustum = frustum;
}

void CIGrModel::SetLightZone(CRefObject* zone) {
    ASSERTMSG(m_renderRefCount == 0, "m_renderRefCount == 0");
    ReplaceRef(&m_lightZone, zone);
}

void IGrModelSetVisible(CIGrModel* model, bool visible) {
    for (u32 i = 0; i < model->m_submodelCount; ++i) {
        u32& flags = model->m_submodel[i].flags;
        flags = visible ? (flags | GrSubmodel::FLAG_VISIBLE) : (flags & ~GrSubmodel::FLAG_VISIBLE);
    }
}

// Recombine must follow every change to a world transform in order to carry it into the combined
// ones; the handle forms below keep the same order.
void IGrModelResetTransform(CIGrModel* model, u32 index) {
    model->ResetWorldTransform(index);
    model->Recombine();
}

void IGrModelsSetFrustum(u32 count, CIGrModel* const* models, CIGrFrustum* frustum) {
    for (u32 i = 0; i < count; ++i)
        models[i]->SetFrustum(frustum);
}

// The current frustum is fetched once, so every model in the list shares the same object.
void IGrModelsSetCurrentFrustum(u32 count, CIGrModel* const* models) {
    CIGrFrustum* frustum = IGrTransformGetFrustum();
    IGrModelsSetFrustum(count, models, frustum);
}

u32 IGrModelGetMaterialFlags(CIGrModel* model, u32 submodel) { return model->Submodel(submodel).materialFlags; }

// Returns what the submodel renders: the dynaset if it has one, otherwise the geoset, which after
// subdivision is the tessellated form and not the source. No reference is added for the caller.
CIGrGeometry* IGrModelGetGeometry(CIGrModel* model, u32 submodel) {
    GrSubmodel& sub = model->Submodel(submodel);
    if (sub.dynaset)
        return sub.dynaset;
    return sub.geoset ? static_cast<CIGrGeometry*>(sub.geoset) : sub.sourceGeoset;
}

// ---------------------------------------------------------------------------
// Handle forms
// ---------------------------------------------------------------------------

void GrModelSetTransform(HGrModel model, u32 index) {
    CIGrModel* ptr = ModelFromHandle(model);
    ptr->SetWorldTransform(index, *IGrTransformGetCurrent(GR_TRANSFORM_WORLD));
    ptr->Recombine();
}

void GrModelSetTransforms4x4(HGrModel model, u32 count, const float4x4* matrices) {
    CIGrModel* ptr = ModelFromHandle(model);
    ptr->SetWorldTransforms4x4(count, matrices);
    ptr->Recombine();
}

// The reverse of GrModelSetTransform: the stored transform becomes the current world transform.
void GrModelGetTransform(HGrModel model, u32 index) {
    CIGrModel* ptr = ModelFromHandle(model);
    IGrTransformLoad(GR_TRANSFORM_WORLD, &ptr->GetWorldTransform(index));
}

void GrModelSetVisible(HGrModel model, bool visible) { IGrModelSetVisible(ModelFromHandle(model), visible); }

void GrModelSetSubmodelVisible(HGrModel model, u32 submodel, bool visible) {
    u32& flags = ModelFromHandle(model)->Submodel(submodel).flags;
    flags = visible ? (flags | GrSubmodel::FLAG_VISIBLE) : (flags & ~GrSubmodel::FLAG_VISIBLE);
}

void GrModelSetEffect(HGrModel model, u32 effect) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = 0; i < ptr->m_submodelCount; ++i)
        ptr->m_submodel[i].effect = effect;
}

void GrModelSetSubmodelEffect(HGrModel model, u32 submodel, u32 effect) {
    ModelFromHandle(model)->Submodel(submodel).effect = effect;
}

void GrModelSetColor(HGrModel model, const u32* color) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = 0; i < ptr->m_submodelCount; ++i)
        ptr->m_submodel[i].color = *color;
}

void GrModelSetSubmodelColor(HGrModel model, u32 submodel, const u32* color) {
    ModelFromHandle(model)->Submodel(submodel).color = *color;
}

// Replaces the top byte and keeps the other three: color 0x11223344 with alpha 0x80 becomes
// 0x80223344.
void GrModelSetAlpha(HGrModel model, u8 alpha) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = 0; i < ptr->m_submodelCount; ++i)
        ptr->m_submodel[i].color = (ptr->m_submodel[i].color & 0x00FFFFFFu) | (u32(alpha) << 24);
}

// Replaces the whole set of user flags instead of adding to it, so 0 clears them all. The internal
// bits keep their values, and callers may not pass any of them.
static void SetUserFlags(GrSubmodel* sub, u32 flags) {
    ASSERTMSG(!(flags & GrSubmodel::INTERNAL_FLAG_MASK), "!(flags & GrSubmodel::INTERNAL_FLAG_MASK)");
    sub->flags = (sub->flags & GrSubmodel::INTERNAL_FLAG_MASK) | flags;
}

void GrModelSetUserFlags(HGrModel model, u32 flags) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = 0; i < ptr->m_submodelCount; ++i)
        SetUserFlags(&ptr->m_submodel[i], flags);
}

void GrModelSetSubmodelUserFlags(HGrModel model, u32 submodel, u32 flags) {
    SetUserFlags(&ModelFromHandle(model)->Submodel(submodel), flags);
}

void GrModelSetSubmodelPriority(HGrModel model, u32 submodel, i32 priority) {
    ModelFromHandle(model)->Submodel(submodel).sortPriority = priority;
}

// Each submodel takes its own reference and announces the change separately.
void GrModelSetMaterial(HGrModel model, HGrMaterial material) {
    CIGrModel* ptr = ModelFromHandle(model);
    CRefObject* materialPtr = MaterialFromHandle(material);
    for (u32 i = ptr->m_submodelCount; i-- > 0;)
        ptr->SetMaterial(i, materialPtr);
}

void GrModelSetSubmodelMaterial(HGrModel model, u32 submodel, HGrMaterial material) {
    CIGrModel* ptr = ModelFromHandle(model);
    ptr->SetMaterial(submodel, MaterialFromHandle(material));
}

void GrModelSetMaterialConstant(HGrModel model, u32 key, const float value[4]) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = ptr->m_submodelCount; i-- > 0;)
        ptr->SetMaterialConstant(i, key, value);
}

void GrModelSetSubmodelMaterialConstant(HGrModel model, u32 submodel, u32 key, const float value[4]) {
    ModelFromHandle(model)->SetMaterialConstant(submodel, key, value);
}

// The eight floats are stored as two constants of four: values[0..3] under the key of the input
// and values[4..7] under the key after it. The entries of GR_TEX_INPUT_KEYS must therefore leave
// the following key free.
static void SetTexInput(CIGrModel* model, u32 submodel, u32 texInputIndex, const float values[8]) {
    ASSERTMSG(texInputIndex < 8, "texInputIndex < 8");
    const u32 key = GR_TEX_INPUT_KEYS[texInputIndex];
    model->SetMaterialConstant(submodel, key, values);
    model->SetMaterialConstant(submodel, key + 1, values + 4);
}

void GrModelSetTexInput(HGrModel model, u32 texInputIndex, const float values[8]) {
    CIGrModel* ptr = ModelFromHandle(model);
    for (u32 i = 0; i < ptr->m_submodelCount; ++i)
        SetTexInput(ptr, i, texInputIndex, values);
}

void GrModelSetSubmodelTexInput(HGrModel model, u32 submodel, u32 texInputIndex, const float values[8]) {
    SetTexInput(ModelFromHandle(model), submodel, texInputIndex, values);
}

void GrModelSetGeometry(HGrModel model, u32 submodel, HHandle geometry) {
    CIGrModel* ptr = ModelFromHandle(model);
    ptr->SetGeometry(submodel, GeometryFromHandle(geometry));
    ptr->RebuildKeepingTransforms();
}

// Replaces the first count submodels and leaves the rest with the geometry they have.
void GrModelSetGeometries(HGrModel model, u32 count, const HHandle* geometries) {
    CIGrModel* ptr = ModelFromHandle(model);
    ASSERTMSG(count, "count");
    ASSERTMSG(geometries, "geoset");
    ASSERTMSG(count <= ptr->m_submodelCount, "count <= m_submodel.Count()");
    for (u32 i = 0; i < count; ++i)
        ptr->SetGeometry(i, GeometryFromHandle(geometries[i]));
    ptr->RebuildKeepingTransforms();
}

// Tessellates from sourceGeoset each time, so repeated calls replace the earlier result and do not
// build on it. Setting new geometry discards the subdivision, because StoreGeometry puts the new
// geoset in both places.
void GrModelSetSubdivision(HGrModel model, float factor, float smoothing) {
    CIGrModel* ptr = ModelFromHandle(model);
    ASSERTMSG(ptr->m_renderRefCount == 0, "m_renderRefCount == 0");
    for (u32 i = 0; i < ptr->m_submodelCount; ++i) {
        GrSubmodel& sub = ptr->m_submodel[i];
        // A submodel with a dynaset has no source geoset and is passed over.
        if (!sub.sourceGeoset)
            continue;
        CIGrGeoset* tessellated = IGrGeosetCreateTessellated(sub.sourceGeoset, factor, smoothing);
        if (!tessellated)
            continue;  // refused (logged): keep what the submodel renders now
        if (sub.geoset)
            sub.geoset->Release();
        // Stored without AddRef: the submodel keeps the reference that came with the new geoset,
        // and ReleaseGeometry drops it later.
        sub.geoset = tessellated;
        IGrGeosetGetIds(tessellated, &sub.geosetId, &sub.geometryId);
    }
    ptr->RebuildKeepingTransforms();
}

void GrModelCaptureFrustum(HGrModel model) { GrModelsCaptureFrustum(1, &model); }

// SetFrustum takes a reference for each model, so the captured frustum stays alive for as long as
// one of them uses it.
void GrModelsCaptureFrustum(u32 count, const HGrModel* models) {
    CIGrFrustum* frustum = IGrTransformGetFrustum();
    for (u32 i = 0; i < count; ++i)
        ModelFromHandle(models[i])->SetFrustum(frustum);
}

void GrModelSetCategory(HGrModel model, u32 category) {
    ASSERTMSG(category < GR_MODEL_CATEGORIES, "category < GR_MODEL_CATEGORIES");
    ModelFromHandle(model)->m_category = category;
}

// Stored without being interpreted; DdiModelGetFlags reads it back by model id.
void GrModelSetFlags(HGrModel model, u32 value) { ModelFromHandle(model)->m_flags = value; }

void GrModelGetSubmodelVertices(HGrModel model, u32 submodel, u32 fvf, TArray<byte>* out) {
    CIGrModel* ptr = ModelFromHandle(model);
    u32 transformCount;
    const GrTransformMatrix* transforms;
    ptr->GetSubmodelTransforms(submodel, &transformCount, &transforms);
    GrSubmodel& sub = ptr->Submodel(submodel);
    CIGrGeometry* geometry = IGrModelGetGeometry(ptr, submodel);
    ASSERTMSG(geometry->m_type == DDI_ID_GEOSET, "geometry->GetType() == DDI_ID_GEOSET");
    u32 vertexCount, sourceFvf;
    const void* vertices;
    DdiGeometryGetVertices(u32(sub.geometryId), &vertexCount, &vertices, &sourceFvf);
    const std::size_t bytes = std::size_t(vertexCount) * GrFvfGetSize(fvf);
    // The array only grows: 100 vertices of 32 bytes need 3200, and an array of 4000 stays at 4000
    // with old bytes at its end. Its count therefore does not tell how many vertices were written.
    if (out->Count() < bytes)
        out->SetCount(u32(bytes));
    // Transformed whether or not the source has groups (the driver's form of the
    // conversion transforms grouped sources only).
    ConvertFvf(out->Ptr(), 0, fvf, vertices, sourceFvf, vertexCount, transforms, 1);
}

u32 DdiModelGetFlags(u32 modelId) {
    return IGrIdObjectFromIdAs<CIGrModel>(DDI_ID_MODEL, modelId)->m_flags;
}
