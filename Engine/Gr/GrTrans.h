// Transform stacks: projection, view (world to camera) and world (model to
// world), plus a fourth stack that holds the inverse of the projection stack
// at every moment, so that screen positions unproject without a general
// inverse.
//
// A set of stacks is its own object (CGrTransformStacks); the device holds
// one and makes it active. The GrTransform* functions act on the active set,
// or on a process-wide default set while none is active.
//
// Multiplying a matrix M onto a stack post-multiplies it (new = current x M:
// M acts first, in the local space of what is already on the stack) into a
// fresh slot; the inverse stack receives inverse(M) x current inverse.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrMatrix.h"
#include "Services/Math/Math.h"

enum EGrTransform : u32 {
    GR_TRANSFORM_PROJECTION = 0,
    GR_TRANSFORM_VIEW       = 1,
    GR_TRANSFORM_WORLD      = 2,
    GR_TRANSFORMS           = 3,
};

// Depth scale of the 4x4 perspective form: 1024/1023 in single precision. The
// near plane lies at zFar / 1024.
constexpr float GR_TRANSFORM_DEPTH_SCALE = 1.0009775161743164f;
constexpr float GR_TRANSFORM_NEAR_RATIO  = 0.0009765625f;  // 1 / 1024

struct GrTransformStack {
    static constexpr i32 PUSH_COUNT   = 30;
    static constexpr i32 MATRIX_COUNT = 96;

    i32               m_pushedIndex[PUSH_COUNT];  // slot current when push i happened
    i32               m_pushIndex;                // pushes in force
    GrTransformMatrix m_matrix[MATRIX_COUNT];
    i32               m_matrixIndex;              // slot of the current matrix

    void Init();
    GrTransformMatrix*       Current() { return &m_matrix[m_matrixIndex]; }
    const GrTransformMatrix* Current() const { return &m_matrix[m_matrixIndex]; }
    // The slot after the one saved for the current level, made current.
    GrTransformMatrix* LoadSlot();
    // Slot m_matrixIndex + 1, made current; returns the previous current too.
    GrTransformMatrix* NextSlot(const GrTransformMatrix** previous);
    // The current slot, or a copy of it when it is the slot the last push saved.
    GrTransformMatrix* InPlaceSlot();
    void Push();
    void Pop(i32 popCount);
    void PopPush(i32 popCount);
    // new = current x m, new = m x current.
    void MultiplyPost(const GrTransformMatrix& m);
    void MultiplyPre(const GrTransformMatrix& m);
};

class CGrTransformStacks {
public:
    typedef void (*FFrustumRelease)(void* context);

    CGrTransformStacks();
    // All four stacks back to the start-up state.
    void Reset();

    // Aspect ratio (width / height) used by Perspective; 1 until set.
    void  SetAspect(float aspect) { m_aspect = aspect; }
    float GetAspect() const { return m_aspect; }
    // Called whenever the view or projection stack changes (the cached
    // current frustum is then stale).
    void SetFrustumReleaseHook(FFrustumRelease hook, void* context);
    // Counts those releases.
    u32 GetFrustumReleaseCount() const { return m_frustumReleases; }

    GrTransformStack&       Stack(u32 transform);
    const GrTransformStack& InverseProjection() const { return m_stacks[GR_TRANSFORMS]; }

    void Identity(u32 transform);
    void Set(u32 transform, const float4* x, const float4* y, const float4* z);
    void Load(u32 transform, const GrTransformMatrix& record);
    void Get(u32 transform, float4* x, float4* y, float4* z) const;
    const GrTransformMatrix* GetCurrent(u32 transform) const;
    const GrTransformMatrix* GetCurrentInverseProjection() const;
    void Push(u32 transform);
    void Pop(u32 transform, i32 popCount);
    void PopPush(u32 transform, i32 popCount);
    void Basis(u32 transform, const float4* x, const float4* y, const float4* z);
    void LookAt(u32 transform, const float3& eye, const float3& at, const float3& up);
    void Perspective(u32 transform, float fov, float zFar);
    void Perspective(u32 transform, float fov, float zFar, float aspect);
    void PerspectiveOffCenter(u32 transform, const float4& rect, float zFar);
    void Ortho(u32 transform, const float4& rect, float zFar);
    void Region(u32 transform, const float4& from, const float4& to, const float2& offset,
                const float2& scale, bool perspective);
    void Rotate(u32 transform, float angle, const float3& axis);
    void Scale(u32 transform, const float3& scale);
    void ScaleUniform(u32 transform, float scale);
    void ScaleTranslate(u32 transform, const float3& scale, const float3& translation);
    void Transformation(u32 transform, const float3& translation, const float3& eulerAngles,
                        float scale);
    void Translate(u32 transform, const float3& translation);
    void Strip(u32 transform, u32 mask);
    void PopInverse(u32 transform);
    void MultiplyInverseView(u32 transform);
    void Coord(u32 transform, bool inverse, u32 count, float3* points) const;
    void Vector(u32 transform, bool inverse, u32 count, float3* vectors) const;
    void Project(u32 count, float4* points) const;
    void Unproject(float3* out, float x, float y, bool far) const;
    void UnprojectDirection(float3* out, float x, float y) const;
    void GetViewProjection(float4x4* view, float4x4* projection) const;
    void GetFovTangents(float2* out) const;

private:
    void ReleaseFrustum(u32 transform);
    // Multiplies m onto the stack; the projection stack also takes inverse.
    void MultiplyElementary(u32 transform, const GrTransformMatrix& m, const GrTransformMatrix* inverse);

    GrTransformStack m_stacks[GR_TRANSFORMS + 1];  // the last: inverse projection
    float            m_aspect = 1.0f;
    FFrustumRelease  m_frustumHook = nullptr;
    void*            m_frustumContext = nullptr;
    u32              m_frustumReleases = 0;
};

// The set the GrTransform* functions use. Setting null returns to the
// process-wide default set. Returns the previous active set (null for the
// default).
CGrTransformStacks* GrTransformStacksSetActive(CGrTransformStacks* stacks);
CGrTransformStacks* GrTransformStacksGetActive();
// Called on every view or projection change and when the active set changes:
// the frustum code installs its cache invalidation here with the first frustum
// it caches, so that the transform code need not include the frustum code.
void IGrTransformSetCacheHook(void (*invalidate)());
// Where GrTransformPerspective takes its aspect ratio from: the device layer
// tells the active device's (0 without one, then the set's own is kept).
void IGrTransformSetAspectSource(float (*aspect)());

// 4x4 row-vector forms handed to the driver interface.
void IGrTransformExpandAffine(float4x4* out, const GrTransformMatrix& matrix);
void IGrTransformExpandProjection(float4x4* out, const GrTransformMatrix& matrix);
// Whether the active set's current view, projection and inverse projection
// are finite and the projection has a 4x4 form (what the frustum, projection
// and read-out functions require; script bindings test it first).
bool IGrTransformCurrentIsUsable();

// The operations on the active set.
void GrTransformIdentity(u32 transform);
void GrTransformSet(u32 transform, const float4* x, const float4* y, const float4* z);
void IGrTransformLoad(u32 transform, const GrTransformMatrix* record);
void GrTransformGet(u32 transform, float4* x, float4* y, float4* z);
const GrTransformMatrix* IGrTransformGetCurrent(u32 transform);
void GrTransformPush(u32 transform);
void GrTransformPop(u32 transform, i32 popCount);
void GrTransformPopPush(u32 transform, i32 popCount);
void GrTransformBasis(u32 transform, const float4* x, const float4* y, const float4* z);
void GrTransformLookAt(u32 transform, const float3& eye, const float3& at, const float3& up);
// With the active device's aspect ratio (that of its render target, else of
// its mode's size); without a device, the active set's own.
void GrTransformPerspective(u32 transform, float fov, float zFar);
void GrTransformPerspectiveOffCenter(u32 transform, const float4& rect, float zFar);
void GrTransformOrtho(u32 transform, const float4& rect, float zFar);
void GrTransformRegion(u32 transform, const float4& from, const float4& to, const float2& offset,
                       const float2& scale, bool perspective);
void GrTransformRotate(u32 transform, float angle, const float3& axis);
void GrTransformScale(u32 transform, const float3& scale);
void GrTransformScaleUniform(u32 transform, float scale);
void GrTransformScaleTranslate(u32 transform, const float3& scale, const float3& translation);
void GrTransformTransformation(u32 transform, const float3& translation, const float3& eulerAngles,
                               float scale);
void GrTransformTranslate(u32 transform, const float3& translation);
void GrTransformStrip(u32 transform, u32 mask);
void GrTransformPopInverse(u32 transform);
void GrTransformMultiplyInverseView(u32 transform);
void GrTransformCoord(u32 transform, bool inverse, u32 count, float3* points);
void GrTransformVector(u32 transform, bool inverse, u32 count, float3* vectors);
void GrTransformProject(u32 count, float4* points);
void GrTransformUnproject(float3* out, float x, float y, bool far);
void GrTransformUnprojectDirection(float3* out, float x, float y);
void GrTransformGetViewProjection(float4x4* view, float4x4* projection);
void GrTransformGetFovTangents(float2* out);
