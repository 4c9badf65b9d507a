// Frusta: build, cache, spares and their up-calls.
#include "Engine/Gr/GrFrust.h"

#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Math/Matrix.h"

namespace {

// Takes snapshots of the current view and projection, caches the latest and answers the driver's
// questions about them by id. IGrTransformGetFrustum returns the cached frustum, or builds one
// from a spare or a new object. The cache hook drops it when the transforms change. The last
// release parks a frustum as spare while s_refCount is above zero and destroys it otherwise. The
// up-calls for submodels get their transforms through s_modelSource. All this state is static and
// unlocked.
struct GrFrustumCache {
    CIGrFrustum* m_current = nullptr;
    TArray<CIGrFrustum*> m_spareList;  // oldest first
};
GrFrustumCache s_cache;
// Decides what the last release of a frustum does: park it or destroy it.
u32 s_refCount = 0;
FGrModelGetSubmodelTransforms s_modelSource = nullptr;
u32 (*s_deviceCount)() = nullptr;

// The up-calls' output arrays: reused and grown, one per entry.
struct Packed4x4 {
    float m[16];
};
struct Packed3x4 {
    float m[12];
};
// These arrays only grow, so they can hold more entries than the last call filled. Readers must go
// by the returned count.
TArray<Packed4x4> s_matrices4x4;
TArray<Packed3x4> s_matrices3x4;

// Undoes the projection first and the view second, the reverse of the way a world point goes in.
// The parameter w is the depth and fills the third coordinate.
float3 FromProjectionSpace(const GrTransformMatrix& inverseProjection, const GrTransformMatrix& view, float x,
                           float y, float w) {
    const float3 p = {x, y, w};
    float3 c, out;
    GrMatrixTransformPoint(&inverseProjection, &c, &p);
    GrMatrixInverseTransformPoint(&view, &out, c.x, c.y, c.z);
    return out;
}

// The offset is chosen so that n.p + d is 0 at a. With normal (0, 0, 1) and a at z = 5, d is -5
// and a point at z = 3 gives -2, which counts as inside. The order of the three points decides
// which way the normal faces.
float4 PlaneOf(const float3& a, const float3& b, const float3& c) {
    float3 n;
    MathTriangleNormal(&n, a, b, c);
    return {n.x, n.y, n.z, -MathVec3Dot(n, a)};
}

// The 4x4 form the projection's flag selects.
void ExpandProjection(float4x4* out, const GrTransformMatrix& projection) {
    if (projection.flags & GR_MATRIX_ORTHOGRAPHIC)
        IGrTransformExpandAffine(out, projection);
    else
        IGrTransformExpandProjection(out, projection);
}

// A spare has no id and exactly one reference, the one the list holds, so this release destroys
// it.
void DestroySpare(CIGrFrustum* f) {
    ASSERTMSG(f->m_id == DDI_INVALID_ID, "curr->GetId() == DDI_INVALID_ID");
    ASSERTMSG(f->m_type == DDI_IDS, "curr->GetType() == DDI_IDS");
    ASSERTMSG(f->GetRefCount() == 1, "curr->GetRefCount() == 1");
    f->Release();
}

// Runs when s_refCount has just reached zero, so releasing the current frustum destroys it instead
// of adding it to the list emptied below. A frustum that someone else still references lives on.
void GrFrustumCacheFlush() {
    if (CIGrFrustum* current = s_cache.m_current) {
        s_cache.m_current = nullptr;
        IGrFrustumRelease(current);
    }
    for (u32 i = 0; i < s_cache.m_spareList.Count(); ++i)
        DestroySpare(s_cache.m_spareList[i]);
    s_cache.m_spareList.Free();
}

}  // namespace

CIGrFrustum::CIGrFrustum() : CIGrIdObject(DDI_ID_FRUSTUM) {}

void CIGrFrustum::Build() {
    // A recycled frustum gave up its id when it was parked, so it needs one again before draw
    // records can name it.
    if (m_id == DDI_INVALID_ID) {
        ASSERTMSG(m_type == DDI_IDS, "m_type == DDI_IDS");
        m_type = DDI_ID_FRUSTUM;
        m_id = i32(IdMgrAlloc(IdMgrGetTable(DDI_ID_FRUSTUM), this));
    }
    const GrTransformMatrix& V = *IGrTransformGetCurrent(GR_TRANSFORM_VIEW);
    const GrTransformMatrix& P = *IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    // Must be the inverse of the same projection as P, or the corners would not fit the stored
    // matrix.
    const GrTransformMatrix& Q = *GrTransformStacksGetActive()->GetCurrentInverseProjection();
    m_view = V;
    m_projection = P;

    // Depth 0 is the near end and depth 1 the far end. Both rectangles run round in the same
    // order, which the plane triples below rely on for the direction of their normals.
    static const float3 s_corners[5] = {{0, 0, 0}, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    static const float3 s_near[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    for (int i = 0; i < 5; ++i)
        m_corners[i] = FromProjectionSpace(Q, V, s_corners[i].x, s_corners[i].y, s_corners[i].z);
    const float3* c = m_corners;
    // In perspective the four side planes meet in the eye, so two far corners and corner 0 define
    // each of them.
    if (!(P.flags & GR_MATRIX_ORTHOGRAPHIC)) {
        m_planes[0] = PlaneOf(c[1], c[4], c[0]);
        m_planes[1] = PlaneOf(c[2], c[1], c[0]);
        m_planes[2] = PlaneOf(c[3], c[2], c[0]);
        m_planes[3] = PlaneOf(c[4], c[3], c[0]);
        m_planes[4] = PlaneOf(c[1], c[2], c[3]);
    } else {
        // In an orthographic view corner 0 is the middle of the depth-0 rectangle and lies on no
        // side plane. Each side takes a near corner from its own edge instead, such as n[3] at
        // (-1, 1) for the left.
        float3 n[4];
        for (int i = 0; i < 4; ++i)
            n[i] = FromProjectionSpace(Q, V, s_near[i].x, s_near[i].y, s_near[i].z);
        m_planes[0] = PlaneOf(c[1], c[4], n[3]);
        m_planes[1] = PlaneOf(c[2], c[1], n[0]);
        m_planes[2] = PlaneOf(c[3], c[2], n[1]);
        m_planes[3] = PlaneOf(c[4], c[3], n[2]);
        m_planes[4] = PlaneOf(c[3], c[4], c[1]);
    }
    const float3 mean = {(c[1].x + c[2].x + c[3].x + c[4].x) * 0.25f, (c[1].y + c[2].y + c[3].y + c[4].y) * 0.25f,
                         (c[1].z + c[2].z + c[3].z + c[4].z) * 0.25f};
    // The length runs from a point slightly beyond depth 0 to the centre of the far rectangle.
    const float3 nearCentre = FromProjectionSpace(Q, V, 0, 0, 1.0f / 1024);
    float3 d;
    MathVec3Subtract(&d, mean, nearCentre);
    m_length = std::sqrt(MathMagnitudeSq(d));
    ASSERTMSG(!std::isnan(m_length), "!_isnan(m_length)");
}

void CIGrFrustum::GetParams(float* nearZ, float* farZ, float* left, float* right, float* top, float* bottom,
                            int* perspective, GrTransformMatrix* view) const {
    float4x4 M;
    ExpandProjection(&M, m_projection);
    const auto& m = M.m;
    *perspective = (m_projection.flags & GR_MATRIX_ORTHOGRAPHIC) ? 0 : 1;
    // Solves the matrix for its inputs, with the side values taken at the near plane. In
    // perspective, near 1 and far 5 give m[2][2] = 1.25 and m[3][2] = -1.25, so near is 1.25 /
    // 1.25 = 1 and far is 1.25 / 0.25 = 5. The orthographic matrix has 0.25 and -0.25 there, and
    // far is 1.25 / 0.25 = 5 again.
    if (*perspective) {
        *nearZ = -m[3][2] / m[2][2];
        *farZ = -m[3][2] / (m[2][2] - 1);
        *left = m[3][2] * (1 + m[2][0]) / (m[2][2] * m[0][0]);
        *right = m[3][2] * (m[2][0] - 1) / (m[2][2] * m[0][0]);
        *top = m[3][2] * (m[2][1] - 1) / (m[2][2] * m[1][1]);
        *bottom = m[3][2] * (1 + m[2][1]) / (m[2][2] * m[1][1]);
    } else {
        *left = -(m[3][0] + 1) / m[0][0];
        *right = -(m[3][0] - 1) / m[0][0];
        *top = -(m[3][1] - 1) / m[1][1];
        *bottom = -(m[3][1] + 1) / m[1][1];
        *nearZ = -m[3][2] / m[2][2];
        *farZ = -(m[3][2] - 1) / m[2][2];
    }
    // Only view may be null; the other outputs are written unconditionally.
    if (view)
        *view = m_view;
}

void CIGrFrustum::GetProjection(float4x4* out, float* length) const {
    ExpandProjection(out, m_projection);
    *length = m_length;
}

void CIGrFrustum::GetViewProjection(float4x4* out) const {
    float4x4 v, p;
    GrMatrixTo4x4(&v, m_view);
    ExpandProjection(&p, m_projection);
    // View comes first because these 4x4 matrices act on row vectors, with the translation in row
    // 3.
    MathMatrix4x4Multiply(out, v, p);
}

// The pointers lead into the frustum itself. A caller that keeps them needs its own reference,
// since a parked frustum is rebuilt with other values.
void CIGrFrustum::GetPlanes(const float4** planes, const float3** corners) const {
    *planes = m_planes;
    *corners = m_corners;
}

// The third row of the view matrix. Its dot product with (x, y, z, 1) of a world point is the
// depth of that point in view space.
void CIGrFrustum::GetDepthRow(float4* row, float* length) const {
    *row = {m_view.m[2][0], m_view.m[2][1], m_view.m[2][2], m_view.m[2][3]};
    *length = m_length;
}

void CIGrFrustum::GetCullInfo(i32* id, const float4** planes, float* length) const {
    *id = m_id;
    *planes = m_planes;
    *length = m_length;
}

void GrFrustumGetParams(const CIGrFrustum* f, float* nearZ, float* farZ, float* left, float* right, float* top,
                        float* bottom, int* perspective, GrTransformMatrix* view) {
    f->GetParams(nearZ, farZ, left, right, top, bottom, perspective, view);
}

// ---------------------------------------------------------------------------
// Cache

CIGrFrustum* IGrTransformGetFrustum() {
    if (s_cache.m_current)
        return s_cache.m_current;
    ASSERTMSG(s_deviceCount && s_deviceCount(), "IGrDeviceGetCount()");
    CIGrFrustum* f;
    if (s_cache.m_spareList.Count()) {
        // The oldest spare goes first and the rest move down: A, B, C becomes B, C. With a single
        // spare the move covers zero bytes.
        f = s_cache.m_spareList[0];
        std::memmove(s_cache.m_spareList.Ptr(), s_cache.m_spareList.Ptr() + 1,
                     (s_cache.m_spareList.Count() - 1) * sizeof(CIGrFrustum*));
        s_cache.m_spareList.SetCount(s_cache.m_spareList.Count() - 1);
    } else {
        f = new CIGrFrustum;
        // This is the cache's own reference. A spare already carries one, so both paths arrive at
        // a count of 1.
        f->AddRef();
    }
    ASSERTMSG(f->GetRefCount() == 1, "m_current->GetRefCount() == 1");
    f->Build();
    s_cache.m_current = f;
    // Without the hook a change of view or projection would leave the old frustum in the cache.
    IGrTransformSetCacheHook(IGrFrustumCacheInvalidate);
    return f;
}

void IGrFrustumAddRef(CIGrFrustum* frustum) { frustum->AddRef(); }

void IGrFrustumRelease(CIGrFrustum* frustum) {
    // Other holders remain, so the frustum keeps its id and contents.
    if (frustum->GetRefCount() != 1) {
        frustum->Release();
        return;
    }
    if (frustum->m_id != DDI_INVALID_ID)
        frustum->ReleaseId();
    if (!s_refCount) {
        // Nobody is left to flush the spares (a camera released after the
        // last model and device): the frustum goes now.
        frustum->Release();
        return;
    }
    // The last reference is not dropped but passes to the list, which is why spares have a count
    // of 1.
    s_cache.m_spareList.Add(frustum);
}

void IGrFrustumCacheInvalidate() {
    if (CIGrFrustum* current = s_cache.m_current) {
        // Cleared before the release, so the cache never points at a frustum that is already
        // parked or destroyed.
        s_cache.m_current = nullptr;
        IGrFrustumRelease(current);
    }
}

void IGrFrustumSetDeviceCount(u32 (*count)()) { s_deviceCount = count; }

void IGrTransformAddRef() { ++s_refCount; }

void IGrTransformRelease() {
    // Tested before the decrement, because the unsigned count would wrap at zero.
    ASSERTMSG(s_refCount, "s_refCount");
    if (!--s_refCount)
        GrFrustumCacheFlush();
}

u32 IGrTransformGetUserCount() { return s_refCount; }
CIGrFrustum* IGrFrustumCacheGetCurrent() { return s_cache.m_current; }
u32 IGrFrustumCacheGetSpareCount() { return s_cache.m_spareList.Count(); }

bool GrTransformIsPointVisible(const float3& point) {
    const CIGrFrustum* f = IGrTransformGetFrustum();
    // The point is tested as a bound of zero size. Getting the frustum may build one, so a device
    // must exist.
    GrBound b = {point, 0, {0, 0, 0}};
    float depth;
    return GrBoundTestFrustum(b, f->m_planes, f->m_length, &depth) != 0;
}

// ---------------------------------------------------------------------------
// Up-calls

void GrFrustumSetModelSource(FGrModelGetSubmodelTransforms source) { s_modelSource = source; }

void DdiFrustumGetView(u32 frustumId, float view[16], float projection[16], float eye[3], float* reciprocalDepth) {
    const auto* f = IGrIdObjectFromIdAs<CIGrFrustum>(DDI_ID_FRUSTUM, frustumId);
    float4x4 v, p;
    GrMatrixTo4x4(&v, f->m_view);
    ExpandProjection(&p, f->m_projection);
    std::memcpy(view, v.m, sizeof(v.m));
    std::memcpy(projection, p.m, sizeof(p.m));
    float3 e;
    // The eye is the origin of view space taken back to the world.
    GrMatrixInverseTransformPoint(&f->m_view, &e, 0, 0, 0);
    eye[0] = e.x;
    eye[1] = e.y;
    eye[2] = e.z;
    *reciprocalDepth = 1.0f / f->m_length;
}

void DdiFrustumGetSubmodelDepthPlanes(u32 frustumId, u32 modelId, u32 submodel, float (*planes)[4]) {
    const auto* f = IGrIdObjectFromIdAs<CIGrFrustum>(DDI_ID_FRUSTUM, frustumId);
    const auto& P = f->m_projection.m;
    const auto& V = f->m_view.m;
    float r[4];
    // r is the third row of projection times view, so its dot product with a world point gives the
    // projected depth. The view has an implied last row of 0, 0, 0, 1, which is why P[2][3] is
    // added to r[3] alone.
    for (int j = 0; j < 4; ++j)
        r[j] = P[2][0] * V[0][j] + P[2][1] * V[1][j] + P[2][2] * V[2][j];
    r[3] += P[2][3];
    u32 count = 0;
    const GrTransformMatrix* transforms = nullptr;
    DdiModelGetSubmodelTransforms(modelId, submodel, &count, &transforms);
    // Carries the depth row through each group transform, so the plane applies to untransformed
    // vertices. If r is (0, 0, 0.01, -0.01) and T only moves z by 100, the plane is (0, 0, 0.01,
    // 0.99). The caller's array needs room for count planes.
    for (u32 i = 0; i < count; ++i) {
        const auto& T = transforms[i].m;
        for (int j = 0; j < 3; ++j)
            planes[i][j] = r[0] * T[0][j] + r[1] * T[1][j] + r[2] * T[2][j];
        planes[i][3] = r[0] * T[0][3] + r[1] * T[1][3] + r[2] * T[2][3] + r[3];
    }
}

namespace {

// No model code has installed its source: reported, then asked as before.
[[gnu::cold, gnu::noinline]] void AskWithoutSource(u32 modelId, u32 submodel, u32* count,
                                                   const GrTransformMatrix** transforms) {
    ASSERTMSG(s_modelSource, "s_modelSource");
    s_modelSource(modelId, submodel, count, transforms);
}

}  // namespace

// Asked once a draw: the usual way passes the arguments on as they came.
void DdiModelGetSubmodelTransforms(u32 modelId, u32 submodel, u32* count, const GrTransformMatrix** transforms) {
    const FGrModelGetSubmodelTransforms source = s_modelSource;
    if (!source) [[unlikely]]
        return AskWithoutSource(modelId, submodel, count, transforms);
    source(modelId, submodel, count, transforms);
}

void DdiModelGetSubmodelMatrices4x4(u32 modelId, u32 submodel, u32* count, const float (**matrices)[16]) {
    const GrTransformMatrix* transforms = nullptr;
    DdiModelGetSubmodelTransforms(modelId, submodel, count, &transforms);
    if (s_matrices4x4.Count() < *count)
        s_matrices4x4.SetCount(*count);
    for (u32 i = 0; i < *count; ++i) {
        float4x4 m;
        GrMatrixTo4x4(&m, transforms[i]);
        std::memcpy(s_matrices4x4[i].m, m.m, sizeof(m.m));
    }
    *matrices = reinterpret_cast<const float(*)[16]>(s_matrices4x4.Ptr());
}

// A GrTransformMatrix also carries flags, so an array of them is not tightly packed. Only the 12
// floats of each are copied.
void DdiModelGetSubmodelMatrices(u32 modelId, u32 submodel, u32* count, const float (**matrices)[12]) {
    const GrTransformMatrix* transforms = nullptr;
    DdiModelGetSubmodelTransforms(modelId, submodel, count, &transforms);
    if (s_matrices3x4.Count() < *count)
        s_matrices3x4.SetCount(*count);
    for (u32 i = 0; i < *count; ++i)
        std::memcpy(s_matrices3x4[i].m, transforms[i].m, sizeof(transforms[i].m));
    *matrices = reinterpret_cast<const float(*)[12]>(s_matrices3x4.Ptr());
}
