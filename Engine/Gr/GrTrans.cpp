// Transform stacks, elementary matrices, projections and unprojection.
//
// Sections:
// [SECTION] Helpers
// [SECTION] One stack
// [SECTION] The set
// [SECTION] 4x4 forms
// [SECTION] The active set
#include "Engine/Gr/GrTrans.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

// ---------------------------------------------------------------------------
// [SECTION] Helpers

namespace {

// Fills the 3x4 record row by row, with the translation in the fourth column. The flags are the
// caller's statement of what the matrix contains, not something worked out here. Later code such
// as PopInverse picks its method from them, so they must agree with the numbers.
void SetMatrix(GrTransformMatrix* out, float m00, float m01, float m02, float m03, float m10,
               float m11, float m12, float m13, float m20, float m21, float m22, float m23,
               u32 flags) {
    out->m[0][0] = m00; out->m[0][1] = m01; out->m[0][2] = m02; out->m[0][3] = m03;
    out->m[1][0] = m10; out->m[1][1] = m11; out->m[1][2] = m12; out->m[1][3] = m13;
    out->m[2][0] = m20; out->m[2][1] = m21; out->m[2][2] = m22; out->m[2][3] = m23;
    out->flags = flags;
}

// Treats the point as a column vector. With translate false the fourth column is left out, which
// is what a direction needs. There is no divide, so a projected point keeps its third value as
// depth.
void Apply3x4(const GrTransformMatrix& matrix, float3* p, bool translate) {
    const auto& m = matrix.m;
    // The input is copied first because the result is written over it, and each output row needs
    // all three original values.
    const float x = p->x, y = p->y, z = p->z;
    const float tx = translate ? m[0][3] : 0.0f;
    const float ty = translate ? m[1][3] : 0.0f;
    const float tz = translate ? m[2][3] : 0.0f;
    p->x = m[0][0] * x + m[0][1] * y + m[0][2] * z + tx;
    p->y = m[1][0] * x + m[1][1] * y + m[1][2] * z + ty;
    p->z = m[2][0] * x + m[2][1] * y + m[2][2] * z + tz;
}

// Null stands for the default set, so this is read through Active() wherever a set is needed.
CGrTransformStacks* s_active = nullptr;
void (*s_cacheHook)() = nullptr;
float (*s_aspectSource)() = nullptr;

void InvalidateCache() {
    if (s_cacheHook)
        s_cacheHook();
}

CGrTransformStacks& DefaultStacks() {
    // Built on first use, so its constructor has already put identities in the stacks before a
    // caller can see them, whatever the order of static initialisation.
    static CGrTransformStacks s_default;
    return s_default;
}

inline CGrTransformStacks& Active() { return s_active ? *s_active : DefaultStacks(); }

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] One stack

void GrTransformStack::Init() {
    // Slot 0 holds the identity and stays so: loads go to slot 1 or higher, and in-place edits
    // copy slot 0 before changing it.
    GrMatrixIdentity(&m_matrix[0]);
    m_matrixIndex = 0;
    m_pushIndex = 0;
    for (i32 i = 0; i < PUSH_COUNT; ++i)
        m_pushedIndex[i] = 0;
}

// Returns the first slot above the level's saved matrix, dropping whatever was composed since the
// last push. If the level was pushed at index 4 and the stack has grown to 7, the load goes to 5.
// The saved matrix at 4 survives for Pop.
GrTransformMatrix* GrTransformStack::LoadSlot() {
    m_matrixIndex = m_pushedIndex[m_pushIndex] + 1;
    ASSERT(m_matrixIndex != MATRIX_COUNT);
    return &m_matrix[m_matrixIndex];
}

// Moves up one slot and hands back both matrices, so a product can be written without overlapping
// its source. Each multiply therefore uses a slot until the next load or pop, and the assert marks
// the limit on such a chain.
GrTransformMatrix* GrTransformStack::NextSlot(const GrTransformMatrix** previous) {
    *previous = &m_matrix[m_matrixIndex];
    ++m_matrixIndex;
    ASSERT(m_matrixIndex != MATRIX_COUNT);
    return &m_matrix[m_matrixIndex];
}

GrTransformMatrix* GrTransformStack::InPlaceSlot() {
    // At the level's base the current matrix is also the one Pop will restore, so it is copied up
    // a slot before being edited. Above the base it belongs to this level alone and can be changed
    // directly, which saves slots.
    if (m_matrixIndex == m_pushedIndex[m_pushIndex]) {
        const GrTransformMatrix* saved;
        GrTransformMatrix* copy = NextSlot(&saved);
        *copy = *saved;
    }
    return &m_matrix[m_matrixIndex];
}

// Nothing is copied: the new level only records which matrix is current and goes on sharing it
// until something is loaded or multiplied. Level 0 is the unpushed state, so it takes one of the
// PUSH_COUNT entries.
void GrTransformStack::Push() {
    ++m_pushIndex;
    ASSERT(m_pushIndex != PUSH_COUNT);
    m_pushedIndex[m_pushIndex] = m_matrixIndex;
}

void GrTransformStack::Pop(i32 popCount) {
    ASSERTMSG(popCount > 0, "popCount");
    ASSERT(m_pushIndex >= popCount);
    // The entry of the oldest level being removed tells which matrix was current before that level
    // began. With m_pushIndex 3 and popCount 2, entry 2 is read and the push index becomes 1.
    m_matrixIndex = m_pushedIndex[m_pushIndex - popCount + 1];
    m_pushIndex -= popCount;
}

// Gives the same state as Pop(popCount) followed by Push(), without rewriting the level's entry,
// since it already holds the restored index. With popCount 1 it just throws away the changes made
// at the present level.
void GrTransformStack::PopPush(i32 popCount) {
    ASSERTMSG(popCount > 0, "popCount");
    ASSERT(m_pushIndex >= popCount);
    m_pushIndex -= popCount - 1;
    m_matrixIndex = m_pushedIndex[m_pushIndex];
}

// Computes current x m. Points are column vectors, so the newest matrix acts on them first and the
// earlier ones after it.
void GrTransformStack::MultiplyPost(const GrTransformMatrix& m) {
    const GrTransformMatrix* current;
    GrTransformMatrix* out = NextSlot(&current);
    GrMatrixMultiply(out, current, &m);
}

// Computes m x current, so m acts on a point after everything already on the stack.
void GrTransformStack::MultiplyPre(const GrTransformMatrix& m) {
    const GrTransformMatrix* current;
    GrTransformMatrix* out = NextSlot(&current);
    GrMatrixMultiply(out, &m, current);
}

// ---------------------------------------------------------------------------
// [SECTION] The set

CGrTransformStacks::CGrTransformStacks() { Reset(); }

void CGrTransformStacks::Reset() {
    for (GrTransformStack& stack : m_stacks)
        stack.Init();
}

void CGrTransformStacks::SetFrustumReleaseHook(FFrustumRelease hook, void* context) {
    m_frustumHook = hook;
    m_frustumContext = context;
}

GrTransformStack& CGrTransformStacks::Stack(u32 transform) {
    // m_stacks has one stack beyond the named transforms, at index GR_TRANSFORMS, holding the
    // inverse of the projection. This check keeps callers from reaching it by number. The methods
    // here index it directly.
    ASSERT(transform < GR_TRANSFORMS);
    return m_stacks[transform];
}

void CGrTransformStacks::ReleaseFrustum(u32 transform) {
    // The frustum depends on the view and the projection, not on where an object stands, so
    // changes to the world matrix leave it valid.
    if (transform == GR_TRANSFORM_WORLD)
        return;
    // The count goes up at each release, so a reader can compare it with an earlier value to
    // notice a change, with or without a hook.
    ++m_frustumReleases;
    InvalidateCache();
    if (m_frustumHook)
        m_frustumHook(m_frustumContext);
}

// The common end of the matrix builders. The caller supplies the matrix and its inverse together
// because building the inverse from the same parameters is simpler and more exact than inverting
// the accumulated product.
void CGrTransformStacks::MultiplyElementary(u32 transform, const GrTransformMatrix& m,
                                            const GrTransformMatrix* inverse) {
    Stack(transform).MultiplyPost(m);
    if (transform == GR_TRANSFORM_PROJECTION) {
        ASSERT(inverse);
        // The inverse of P x M is inverse(M) x inverse(P), so the inverse stack multiplies on the
        // left while the projection multiplies on the right. It must be pushed, popped and loaded
        // in step with the projection for the two to stay a pair.
        m_stacks[GR_TRANSFORMS].MultiplyPre(*inverse);
    }
    ReleaseFrustum(transform);
}

void CGrTransformStacks::Identity(u32 transform) {
    GrMatrixIdentity(Stack(transform).LoadSlot());
    if (transform == GR_TRANSFORM_PROJECTION)
        GrMatrixIdentity(m_stacks[GR_TRANSFORMS].LoadSlot());
    ReleaseFrustum(transform);
}

void CGrTransformStacks::Set(u32 transform, const float4* x, const float4* y, const float4* z) {
    // Limiting this to the world matrix means there is no inverse to keep and no frustum to
    // release.
    ASSERT(transform == GR_TRANSFORM_WORLD);
    GrMatrixFromRows(Stack(transform).LoadSlot(), x, y, z);
}

void CGrTransformStacks::Load(u32 transform, const GrTransformMatrix& record) {
    *Stack(transform).LoadSlot() = record;
}

// Hands back the three rows in the layout Set takes, with the translation in each w.
void CGrTransformStacks::Get(u32 transform, float4* x, float4* y, float4* z) const {
    ASSERT(transform == GR_TRANSFORM_WORLD);
    ASSERT(x && y && z);
    const auto& m = m_stacks[transform].Current()->m;
    float4* rows[3] = {x, y, z};
    for (int r = 0; r < 3; ++r)
        *rows[r] = float4{m[r][0], m[r][1], m[r][2], m[r][3]};
}

const GrTransformMatrix* CGrTransformStacks::GetCurrent(u32 transform) const {
    ASSERT(transform < GR_TRANSFORMS);
    return m_stacks[transform].Current();
}

// Matches the current projection as long as that was built by calls that update both stacks.
const GrTransformMatrix* CGrTransformStacks::GetCurrentInverseProjection() const {
    return m_stacks[GR_TRANSFORMS].Current();
}

void CGrTransformStacks::Push(u32 transform) {
    Stack(transform).Push();
    if (transform == GR_TRANSFORM_PROJECTION)
        m_stacks[GR_TRANSFORMS].Push();
    ReleaseFrustum(transform);
}

void CGrTransformStacks::Pop(u32 transform, i32 popCount) {
    Stack(transform).Pop(popCount);
    if (transform == GR_TRANSFORM_PROJECTION)
        m_stacks[GR_TRANSFORMS].Pop(popCount);
    ReleaseFrustum(transform);
}

void CGrTransformStacks::PopPush(u32 transform, i32 popCount) {
    Stack(transform).PopPush(popCount);
    if (transform == GR_TRANSFORM_PROJECTION)
        m_stacks[GR_TRANSFORMS].PopPush(popCount);
    ReleaseFrustum(transform);
}

// Takes a rotation in the xyz of three rows and a translation in their w. The rows must be of unit
// length and at right angles, since the inverse relies on both, but just the lengths are checked.
void CGrTransformStacks::Basis(u32 transform, const float4* x, const float4* y, const float4* z) {
    const float4* rows[3] = {x, y, z};
    float magSq[3];
    bool validMag = true;
    for (int r = 0; r < 3; ++r) {
        magSq[r] = rows[r]->x * rows[r]->x + rows[r]->y * rows[r]->y + rows[r]->z * rows[r]->z;
        // Written as a negated comparison so that a NaN fails too. The test is on squared length:
        // a row of length 1.005 gives 1.010 and passes, one of 1.02 gives 1.040 and does not. The
        // log line also prints squares.
        if (!(std::fabs(magSq[r] - 1.0f) <= 0.02f))
            validMag = false;
    }
    if (!validMag)
        LogPrintf(LOG_ERROR, "GrTransformBasis: Invalid or unset transform.  Magnitude = (%f,%f,%f)",
                  double(magSq[0]), double(magSq[1]), double(magSq[2]));
    ASSERT(validMag);
    GrTransformMatrix m;
    GrMatrixSetRows(&m, x, y, z, GR_MATRIX_ROTATION);
    GrTransformMatrix inverse = m;
    GrMatrixTranspose3x3(&inverse);
    const float tx = m.m[0][3], ty = m.m[1][3], tz = m.m[2][3];
    // For p' = R p + t the inverse is p = transpose(R) p' - transpose(R) t. The 3x3 part is
    // already transposed at this point, so its rows are multiplied with the original translation.
    for (int r = 0; r < 3; ++r)
        inverse.m[r][3] = -(inverse.m[r][0] * tx + inverse.m[r][1] * ty + inverse.m[r][2] * tz);
    MultiplyElementary(transform, m, &inverse);
}

// Builds a view whose rows are the side, up and forward axes. From the origin looking at (0,0,1)
// with up (0,1,0), side is (1,0,0) and the matrix is the identity, so depth grows forward. The eye
// and the target must differ, and up must not lie along the line of sight, or an axis has no
// direction.
void CGrTransformStacks::LookAt(u32 transform, const float3& eye, const float3& at, const float3& up) {
    const float upMag = std::sqrt(MathMagnitudeSq(up));
    ASSERT(fabs(upMag - 1.0f) < 0.01f);
    float3 f, s, u;
    MathVec3Subtract(&f, at, eye);
    MathVec3Normalize(&f, f);
    MathVec3Cross(&s, up, f);
    MathVec3Normalize(&s, s);
    // The up axis is recomputed from the other two, so the three are at right angles even when the
    // given up leans towards the line of sight.
    MathVec3Cross(&u, f, s);
    MathVec3Normalize(&u, u);
    GrTransformMatrix m, inverse;
    SetMatrix(&m, s.x, s.y, s.z, -MathVec3Dot(s, eye), u.x, u.y, u.z, -MathVec3Dot(u, eye), f.x, f.y,
              f.z, -MathVec3Dot(f, eye), GR_MATRIX_ROTATION);
    // The axes become columns and the eye becomes the translation, which maps view space straight
    // back to the outer space.
    SetMatrix(&inverse, s.x, u.x, f.x, eye.x, s.y, u.y, f.y, eye.y, s.z, u.z, f.z, eye.z,
              GR_MATRIX_ROTATION);
    MultiplyElementary(transform, m, &inverse);
}

// The rectangle is the window at the far distance, not at the near one. With x from -2 to 6 and
// zFar 10, a is -0.05. The point x = 6, z = 10 gives 0.25 * 6 - 0.5 = 1, and x = -2 gives -1. The
// third row yields z / zFar, which the 4x4 form later uses as w.
void CGrTransformStacks::PerspectiveOffCenter(u32 transform, const float4& rect, float zFar) {
    // The view stack refuses scales and projections, which lets its matrix be inverted by the
    // cheaper rigid method elsewhere.
    ASSERT(transform != GR_TRANSFORM_VIEW);
    const float x0 = rect.x, y0 = rect.y, x1 = rect.z, y1 = rect.w;
    const float a = -(x1 + x0) / ((x1 - x0) * zFar);
    const float b = -(y1 + y0) / ((y1 - y0) * zFar);
    u32 flags = GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE;
    // An off-centre window slants x or y with depth. A symmetric one gives zero for both terms and
    // needs no shear flag.
    if (a != 0.0f || b != 0.0f)
        flags |= GR_MATRIX_SHEAR;
    const float hx = (x1 - x0) / 2.0f, hy = (y1 - y0) / 2.0f;
    GrTransformMatrix m, inverse;
    SetMatrix(&m, 2.0f / (x1 - x0), 0.0f, a, 0.0f, 0.0f, 2.0f / (y1 - y0), b, 0.0f, 0.0f, 0.0f,
              1.0f / zFar, 0.0f, flags);
    SetMatrix(&inverse, hx, 0.0f, -hx * a * zFar, 0.0f, 0.0f, hy, -hy * b * zFar, 0.0f, 0.0f, 0.0f,
              zFar, 0.0f, flags);
    MultiplyElementary(transform, m, &inverse);
}

void CGrTransformStacks::Perspective(u32 transform, float fov, float zFar) {
    Perspective(transform, fov, zFar, m_aspect);
}

void CGrTransformStacks::Perspective(u32 transform, float fov, float zFar, float aspect) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    // The angle spans the diagonal of the window, not its width or height. With 90 degrees, zFar
    // 100 and aspect 4/3, r is 1 and the root is 5/3, so the half height is 60, the half width 80
    // and the half diagonal 100.
    const float r = std::tan(fov / 2.0f);
    ASSERT(r);
    const float halfHeight = r * zFar / std::sqrt(aspect * aspect + 1.0f);
    const float halfWidth = halfHeight * aspect;
    PerspectiveOffCenter(transform, float4{-halfWidth, -halfHeight, halfWidth, halfHeight}, zFar);
}

void CGrTransformStacks::Ortho(u32 transform, const float4& rect, float zFar) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    const float x0 = rect.x, y0 = rect.y, x1 = rect.z, y1 = rect.w;
    // The orthographic flag is what later tells the projection and unprojection code that no
    // divide by depth takes place. The centring offsets sit in the translation column for the same
    // reason, where depth does not scale them.
    const u32 flags = GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE | GR_MATRIX_ORTHOGRAPHIC;
    GrTransformMatrix m, inverse;
    SetMatrix(&m, 2.0f / (x1 - x0), 0.0f, 0.0f, -(x0 + x1) / (x1 - x0), 0.0f, 2.0f / (y1 - y0), 0.0f,
              -(y1 + y0) / (y1 - y0), 0.0f, 0.0f, 1.0f / zFar, 0.0f, flags);
    SetMatrix(&inverse, (x1 - x0) / 2.0f, 0.0f, 0.0f, (x0 + x1) / 2.0f, 0.0f, (y1 - y0) / 2.0f, 0.0f,
              (y1 + y0) / 2.0f, 0.0f, 0.0f, zFar, 0.0f, flags);
    MultiplyElementary(transform, m, &inverse);
}

// Scales by the ratio of the rectangle sizes and shifts by the distance between their centres.
// From (-1,-1,1,1) to (0,-1,1,1) with unit scale and no offset, sx and tx are both 0.5, so x = -1
// lands on 0 and x = 1 on 1.
void CGrTransformStacks::Region(u32 transform, const float4& from, const float4& to,
                                const float2& offset, const float2& scale, bool perspective) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    const float sx = (to.z - to.x) / (from.z - from.x) * scale.x;
    const float sy = (to.w - to.y) / (from.w - from.y) * scale.y;
    const float tx = ((to.x + to.z) - (from.x + from.z)) * 0.5f + offset.x;
    const float ty = ((to.y + to.w) - (from.y + from.w)) * 0.5f + offset.y;
    u32 flags = 0;
    if (sx != 1.0f || sy != 1.0f) {
        flags |= GR_MATRIX_SCALE;
        if (sx != sy)
            flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    }
    GrTransformMatrix m, inverse;
    if (perspective) {
        // Here the shift goes into the depth column. It grows with depth, and the later divide by
        // depth turns it back into a constant shift on screen.
        if (tx != 0.0f || ty != 0.0f)
            flags |= GR_MATRIX_SHEAR;
        SetMatrix(&m, sx, 0.0f, tx, 0.0f, 0.0f, sy, ty, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, flags);
        SetMatrix(&inverse, 1.0f / sx, 0.0f, -tx / sx, 0.0f, 0.0f, 1.0f / sy, -ty / sy, 0.0f, 0.0f,
                  0.0f, 1.0f, 0.0f, flags);
    } else {
        SetMatrix(&m, sx, 0.0f, 0.0f, tx, 0.0f, sy, 0.0f, ty, 0.0f, 0.0f, 1.0f, 0.0f, flags);
        SetMatrix(&inverse, 1.0f / sx, 0.0f, 0.0f, -tx / sx, 0.0f, 1.0f / sy, 0.0f, -ty / sy, 0.0f,
                  0.0f, 1.0f, 0.0f, flags);
    }
    MultiplyElementary(transform, m, &inverse);
}

// The sign follows from the matrix as laid out: a quarter turn about z takes (1,0,0) to (0,-1,0).
// The axis must be of unit length for the transpose to be the inverse. There is no translation, so
// transposing the 3x3 part is enough.
void CGrTransformStacks::Rotate(u32 transform, float angle, const float3& axis) {
    const float magSq = MathMagnitudeSq(axis);
    ASSERT(fabs(magSq - 1.0f) < 0.02f);
    const float c = std::cos(angle), s = std::sin(angle), d = 1.0f - c;
    const float x = axis.x, y = axis.y, z = axis.z;
    GrTransformMatrix m;
    SetMatrix(&m, c + d * x * x, d * x * y + s * z, d * x * z - s * y, 0.0f,
              d * x * y - s * z, c + d * y * y, d * y * z + s * x, 0.0f,
              d * x * z + s * y, d * y * z - s * x, c + d * z * z, 0.0f, GR_MATRIX_ROTATION);
    GrTransformMatrix inverse = m;
    GrMatrixTranspose3x3(&inverse);
    MultiplyElementary(transform, m, &inverse);
}

void CGrTransformStacks::ScaleTranslate(u32 transform, const float3& scale, const float3& translation) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    ASSERT(scale.x > 0);
    ASSERT(scale.y > 0);
    ASSERT(scale.z > 0);
    u32 flags = GR_MATRIX_SCALE;
    const float dxy = scale.x - scale.y, dyz = scale.y - scale.z;
    // Scales that differ by very little still count as uniform: (1, 1, 1.005) gives 0.000025 and
    // gets no extra flag. Two differences are enough, since if x matches y and y matches z, x
    // matches z.
    if (!(dxy * dxy + dyz * dyz < 0.0001f))
        flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    const float3& t = translation;
    GrTransformMatrix m, inverse;
    SetMatrix(&m, scale.x, 0.0f, 0.0f, t.x, 0.0f, scale.y, 0.0f, t.y, 0.0f, 0.0f, scale.z, t.z, flags);
    // The scale acts before the translation, so undoing it subtracts the translation first and
    // then divides, which leaves -t / scale in the fourth column.
    SetMatrix(&inverse, 1.0f / scale.x, 0.0f, 0.0f, -t.x / scale.x, 0.0f, 1.0f / scale.y, 0.0f,
              -t.y / scale.y, 0.0f, 0.0f, 1.0f / scale.z, -t.z / scale.z, flags);
    MultiplyElementary(transform, m, &inverse);
}

void CGrTransformStacks::Scale(u32 transform, const float3& scale) {
    ScaleTranslate(transform, scale, float3{0.0f, 0.0f, 0.0f});
}

void CGrTransformStacks::ScaleUniform(u32 transform, float scale) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    ASSERT(scale > 0);
    ASSERT(scale < 10000.0f);
    const float r = 1.0f / scale;
    GrTransformMatrix m, inverse;
    SetMatrix(&m, scale, 0.0f, 0.0f, 0.0f, 0.0f, scale, 0.0f, 0.0f, 0.0f, 0.0f, scale, 0.0f,
              GR_MATRIX_SCALE);
    SetMatrix(&inverse, r, 0.0f, 0.0f, 0.0f, 0.0f, r, 0.0f, 0.0f, 0.0f, 0.0f, r, 0.0f, GR_MATRIX_SCALE);
    MultiplyElementary(transform, m, &inverse);
}

// Turns a point about z, then x, then y, each with the same sign as Rotate, then scales it
// uniformly and adds the translation. It gives in one slot what separate calls would spread over
// several.
void CGrTransformStacks::Transformation(u32 transform, const float3& t, const float3& eulerAngles,
                                        float scale) {
    ASSERT(transform != GR_TRANSFORM_VIEW);
    ASSERT(scale > 0);
    const float s = scale;
    const float ca = std::cos(eulerAngles.x), sa = std::sin(eulerAngles.x);
    const float cb = std::cos(eulerAngles.y), sb = std::sin(eulerAngles.y);
    const float cc = std::cos(eulerAngles.z), sc = std::sin(eulerAngles.z);
    u32 flags = 0;
    if (s != 1.0f)
        flags |= GR_MATRIX_SCALE;
    if (eulerAngles.x != 0.0f || eulerAngles.y != 0.0f || eulerAngles.z != 0.0f)
        flags |= GR_MATRIX_ROTATION;
    GrTransformMatrix m;
    SetMatrix(&m, s * (cb * cc - sa * sb * sc), s * (sa * sb * cc + cb * sc), -s * ca * sb, t.x,
              -s * ca * sc, s * ca * cc, s * sa, t.y,
              s * (cb * sa * sc + sb * cc), s * (sb * sc - sa * cb * cc), s * ca * cb, t.z, flags);
    GrTransformMatrix inverse = m;
    // The scale is uniform and there is no shear, so the rigid inverse applies, by the same rule
    // PopInverse uses.
    GrMatrixInvertRigid(&inverse);
    MultiplyElementary(transform, m, &inverse);
}

// Edits the top matrix in place, so a run of translations takes at most one new slot on a level.
void CGrTransformStacks::Translate(u32 transform, const float3& translation) {
    GrTransformMatrix* current = Stack(transform).InPlaceSlot();
    GrMatrixMultiplyTranslation(current, current, &translation);
    if (transform == GR_TRANSFORM_PROJECTION) {
        GrTransformMatrix* inverse = m_stacks[GR_TRANSFORMS].InPlaceSlot();
        // The inverse gets the opposite translation on its left side. That adds to the fourth
        // column and leaves the 3x3 part alone, so no full product is needed.
        inverse->m[0][3] += -translation.x;
        inverse->m[1][3] += -translation.y;
        inverse->m[2][3] += -translation.z;
    }
    ReleaseFrustum(transform);
}

void CGrTransformStacks::Strip(u32 transform, u32 mask) {
    // The in-place slot keeps the stripping to the present level, and Pop brings back the matrix
    // with its parts intact.
    GrMatrixStrip(Stack(transform).InPlaceSlot(), mask);
    if (transform == GR_TRANSFORM_PROJECTION)
        GrMatrixStrip(m_stacks[GR_TRANSFORMS].InPlaceSlot(), mask);
    ReleaseFrustum(transform);
}

// Replaces the level below with inverse(C) x S, where C is the current matrix and S the one saved
// by the last push. It ends that level, so a matching Push must have come before.
void CGrTransformStacks::PopInverse(u32 transform) {
    GrTransformStack& stack = Stack(transform);
    // C has to be copied. After the pop, the product is written to the slot just above S, which is
    // often where C was stored.
    const GrTransformMatrix c = *stack.Current();
    GrTransformMatrix x;
    if (transform == GR_TRANSFORM_PROJECTION) {
        // The restored projection S becomes inverse(C) x S; its inverse is
        // inverse(S) x C, so the inverse stack takes C on the right.
        GrTransformStack& inverse = m_stacks[GR_TRANSFORMS];
        // The inverse stack already holds inverse(C), so nothing is inverted here. It must be read
        // before the pop discards it.
        x = *inverse.Current();
        inverse.Pop(1);
        inverse.MultiplyPost(c);
    } else {
        x = c;
        // The rigid inverse needs equal scale on the three axes and no slant. Otherwise the
        // general inverse is taken.
        if (c.flags & (GR_MATRIX_NON_UNIFORM_SCALE | GR_MATRIX_SHEAR))
            GrMatrixInvert(&x);
        else
            GrMatrixInvertRigid(&x);
    }
    stack.Pop(1);
    stack.MultiplyPre(x);
    ReleaseFrustum(transform);
}

// Appends the inverse of the view, so that coordinates given in view space are carried to world
// space before the rest of the stack acts. The view itself serves as the inverse of what is added.
void CGrTransformStacks::MultiplyInverseView(u32 transform) {
    const GrTransformMatrix view = *m_stacks[GR_TRANSFORM_VIEW].Current();
    GrTransformMatrix inverseView = view;
    GrMatrixInvertRigid(&inverseView);
    MultiplyElementary(transform, inverseView, &view);
}

// Transforms points in place. The inverse of the projection comes from its own stack, while the
// other transforms are undone from the forward matrix. A projected point is not divided: with zFar
// 100, a point at z = 50 comes out with z = 0.5.
void CGrTransformStacks::Coord(u32 transform, bool inverse, u32 count, float3* points) const {
    ASSERT(transform < GR_TRANSFORMS);
    const GrTransformMatrix* m = m_stacks[transform].Current();
    for (u32 i = 0; i < count; ++i) {
        if (!inverse)
            Apply3x4(*m, &points[i], true);
        else if (transform == GR_TRANSFORM_PROJECTION)
            Apply3x4(*GetCurrentInverseProjection(), &points[i], true);
        else
            GrMatrixInverseTransformPoint(m, &points[i], points[i].x, points[i].y, points[i].z);
    }
}

// As Coord, but the translation is ignored, and the results are not brought back to unit length.
void CGrTransformStacks::Vector(u32 transform, bool inverse, u32 count, float3* vectors) const {
    ASSERT(transform < GR_TRANSFORMS);
    const GrTransformMatrix* m = m_stacks[transform].Current();
    for (u32 i = 0; i < count; ++i) {
        if (!inverse)
            Apply3x4(*m, &vectors[i], false);
        else if (transform == GR_TRANSFORM_PROJECTION)
            Apply3x4(*GetCurrentInverseProjection(), &vectors[i], false);
        else
            GrMatrixInverseTransformVector(m, &vectors[i], vectors[i].x, vectors[i].y, vectors[i].z);
    }
}

static void ExpandCurrentProjection(float4x4* out, const GrTransformMatrix& projection) {
    if (projection.flags & GR_MATRIX_ORTHOGRAPHIC)
        IGrTransformExpandAffine(out, projection);
    else
        IGrTransformExpandProjection(out, projection);
}

// Multiplies each point, as a row vector, by the expanded projection. The view is not applied, so
// points must already be in view space, and the results are clip coordinates still to be divided
// by w.
void CGrTransformStacks::Project(u32 count, float4* points) const {
    float4x4 p;
    ExpandCurrentProjection(&p, *GetCurrent(GR_TRANSFORM_PROJECTION));
    for (u32 i = 0; i < count; ++i) {
        const float in[4] = {points[i].x, points[i].y, points[i].z, points[i].w};
        float out[4];
        for (int c = 0; c < 4; ++c)
            out[c] = in[0] * p.m[0][c] + in[1] * p.m[1][c] + in[2] * p.m[2][c] + in[3] * p.m[3][c];
        points[i] = float4{out[0], out[1], out[2], out[3]};
    }
}

void CGrTransformStacks::Unproject(float3* out, float x, float y, bool far) const {
    // The depth is a fraction of zFar, as the third row of a projection gives it, so 1 is the far
    // plane.
    const float v = far ? 1.0f : GR_TRANSFORM_NEAR_RATIO;
    // A perspective divides x and y by w, so they scale with the depth; an
    // orthographic projection does not divide.
    const bool ortho = (GetCurrent(GR_TRANSFORM_PROJECTION)->flags & GR_MATRIX_ORTHOGRAPHIC) != 0;
    // Rebuilds the value the projection gave before the divide. With a half width of 80 at zFar
    // 100, x = 1 on the far plane goes back to x = 80, z = 100 in view space, and the inverse view
    // then takes it to world space.
    float3 q = ortho ? float3{x, y, v} : float3{x * v, y * v, v};
    Apply3x4(*GetCurrentInverseProjection(), &q, true);
    GrMatrixInverseTransformPoint(GetCurrent(GR_TRANSFORM_VIEW), out, q.x, q.y, q.z);
}

void CGrTransformStacks::UnprojectDirection(float3* out, float x, float y) const {
    // Orthographic rays are parallel: every screen position looks along depth.
    const bool ortho = (GetCurrent(GR_TRANSFORM_PROJECTION)->flags & GR_MATRIX_ORTHOGRAPHIC) != 0;
    float3 d = ortho ? float3{0.0f, 0.0f, 1.0f} : float3{x, y, 1.0f};
    Apply3x4(*GetCurrentInverseProjection(), &d, false);
    GrMatrixInverseTransformVector(GetCurrent(GR_TRANSFORM_VIEW), &d, d.x, d.y, d.z);
    float scale = MathMagnitudeSq(d);
    // Replaces the squared length with an approximate reciprocal root, so the direction comes out
    // close to unit length but not exactly.
    MathRsqrtApprox(scale);
    out->x = d.x * scale;
    out->y = d.y * scale;
    out->z = d.z * scale;
}

void CGrTransformStacks::GetViewProjection(float4x4* view, float4x4* projection) const {
    IGrTransformExpandAffine(view, *GetCurrent(GR_TRANSFORM_VIEW));
    ExpandCurrentProjection(projection, *GetCurrent(GR_TRANSFORM_PROJECTION));
}

// Gives half the window's width and height per unit of depth. For a half width of 80 and half
// height of 60 at zFar 100, that is 0.01 / 0.0125 = 0.8 across and 0.6 upwards. The ratio holds
// for perspective projections.
void CGrTransformStacks::GetFovTangents(float2* out) const {
    const auto& m = GetCurrent(GR_TRANSFORM_PROJECTION)->m;
    out->x = m[2][2] / m[0][0];
    out->y = m[2][2] / m[1][1];
}

// ---------------------------------------------------------------------------
// [SECTION] 4x4 forms

void IGrTransformExpandAffine(float4x4* out, const GrTransformMatrix& matrix) {
    GrMatrixTo4x4(out, matrix);
}

// The expansion without its checks: false when the record is no perspective
// the 4x4 form can hold (w must come from depth alone).
static bool ExpandProjection(float4x4* out, const GrTransformMatrix& record) {
    const auto& r = record.m;
    auto& m = out->m;
    const float k = GR_TRANSFORM_DEPTH_SCALE;
    // The 4x4 form is for row vectors, so the record's rows become columns. The depth row goes to
    // the w column, which makes the later divide a divide by depth.
    for (int i = 0; i < 4; ++i) {
        m[i][0] = r[0][i];
        m[i][1] = r[1][i];
        m[i][3] = r[2][i];
    }
    for (int i = 0; i < 3; ++i)
        m[i][2] = k * r[2][i];
    // Subtracting the near ratio makes clip depth zero at that fraction of zFar.
    m[3][2] = k * (r[2][3] - GR_TRANSFORM_NEAR_RATIO);
    if (m[2][3] != 1.0f) {
        if (!m[2][3])
            return false;
        // Scaling all sixteen values does not change the result after the divide by w. With zFar
        // 100 the depth term is 0.01, so everything is multiplied by 100 and w becomes the plain
        // view depth.
        const float scale = 1.0f / m[2][3];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] *= scale;
        // Set outright because the rounded product may miss 1 by a little, and the test below
        // compares exactly.
        m[2][3] = 1.0f;
    }
    return m[0][3] == 0 && m[1][3] == 0 && m[2][3] == 1 && m[3][3] == 0;
}

void IGrTransformExpandProjection(float4x4* out, const GrTransformMatrix& record) {
    const bool expanded = ExpandProjection(out, record);
    auto& m = out->m;
    (void)expanded;  // the checks below name what failed
    ASSERT(m[2][3]);
    ASSERT(m[0][3] == 0);
    ASSERT(m[1][3] == 0);
    ASSERT(m[2][3] == 1);
    ASSERT(m[3][3] == 0);
}

// Answers with false where IGrTransformExpandProjection would assert. It looks at the view, the
// projection and the inverse projection of the active set.
bool IGrTransformCurrentIsUsable() {
    const CGrTransformStacks& stacks = *GrTransformStacksGetActive();
    const GrTransformMatrix* records[3] = {stacks.GetCurrent(GR_TRANSFORM_VIEW),
                                           stacks.GetCurrent(GR_TRANSFORM_PROJECTION),
                                           stacks.GetCurrentInverseProjection()};
    for (const GrTransformMatrix* record : records)
        for (const auto& row : record->m)
            for (float v : row)
                if (!std::isfinite(v))
                    return false;
    // An orthographic projection takes the affine expansion, so the perspective conditions do not
    // apply to it.
    if (records[1]->flags & GR_MATRIX_ORTHOGRAPHIC)
        return true;
    float4x4 expanded;
    if (!ExpandProjection(&expanded, *records[1]))
        return false;
    // Finite input can still overflow here: a very small depth term gives a huge scale, and the
    // products may become infinite.
    for (const auto& row : expanded.m)
        for (float v : row)
            if (!std::isfinite(v))
                return false;
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] The active set

CGrTransformStacks* GrTransformStacksSetActive(CGrTransformStacks* stacks) {
    CGrTransformStacks* previous = s_active;
    s_active = stacks;
    if (previous != stacks)
        InvalidateCache();  // the cached frustum was built from the other set
    return previous;
}

void IGrTransformSetCacheHook(void (*invalidate)()) { s_cacheHook = invalidate; }
void IGrTransformSetAspectSource(float (*aspect)()) { s_aspectSource = aspect; }

CGrTransformStacks* GrTransformStacksGetActive() { return &Active(); }

void GrTransformIdentity(u32 transform) { Active().Identity(transform); }
void GrTransformSet(u32 transform, const float4* x, const float4* y, const float4* z) {
    Active().Set(transform, x, y, z);
}
void IGrTransformLoad(u32 transform, const GrTransformMatrix* record) { Active().Load(transform, *record); }
void GrTransformGet(u32 transform, float4* x, float4* y, float4* z) { Active().Get(transform, x, y, z); }
const GrTransformMatrix* IGrTransformGetCurrent(u32 transform) { return Active().GetCurrent(transform); }
void GrTransformPush(u32 transform) { Active().Push(transform); }
void GrTransformPop(u32 transform, i32 popCount) { Active().Pop(transform, popCount); }
void GrTransformPopPush(u32 transform, i32 popCount) { Active().PopPush(transform, popCount); }
void GrTransformBasis(u32 transform, const float4* x, const float4* y, const float4* z) {
    Active().Basis(transform, x, y, z);
}
void GrTransformLookAt(u32 transform, const float3& eye, const float3& at, const float3& up) {
    Active().LookAt(transform, eye, at, up);
}
void GrTransformPerspective(u32 transform, float fov, float zFar) {
    // The active device's shape (its render target's, else its mode's size),
    // told by the device layer; the set's own without a device.
    float aspect = s_aspectSource ? s_aspectSource() : 0.0f;
    // Zero from a missing source, a zero or negative answer and a NaN all fail this test and fall
    // back to the aspect stored in the set.
    if (aspect > 0.0f)
        Active().Perspective(transform, fov, zFar, aspect);
    else
        Active().Perspective(transform, fov, zFar);
}
void GrTransformPerspectiveOffCenter(u32 transform, const float4& rect, float zFar) {
    Active().PerspectiveOffCenter(transform, rect, zFar);
}
void GrTransformOrtho(u32 transform, const float4& rect, float zFar) { Active().Ortho(transform, rect, zFar); }
void GrTransformRegion(u32 transform, const float4& from, const float4& to, const float2& offset,
                       const float2& scale, bool perspective) {
    Active().Region(transform, from, to, offset, scale, perspective);
}
void GrTransformRotate(u32 transform, float angle, const float3& axis) { Active().Rotate(transform, angle, axis); }
void GrTransformScale(u32 transform, const float3& scale) { Active().Scale(transform, scale); }
void GrTransformScaleUniform(u32 transform, float scale) { Active().ScaleUniform(transform, scale); }
void GrTransformScaleTranslate(u32 transform, const float3& scale, const float3& translation) {
    Active().ScaleTranslate(transform, scale, translation);
}
void GrTransformTransformation(u32 transform, const float3& translation, const float3& eulerAngles,
                               float scale) {
    Active().Transformation(transform, translation, eulerAngles, scale);
}
void GrTransformTranslate(u32 transform, const float3& translation) { Active().Translate(transform, translation); }
void GrTransformStrip(u32 transform, u32 mask) { Active().Strip(transform, mask); }
void GrTransformPopInverse(u32 transform) { Active().PopInverse(transform); }
void GrTransformMultiplyInverseView(u32 transform) { Active().MultiplyInverseView(transform); }
void GrTransformCoord(u32 transform, bool inverse, u32 count, float3* points) {
    Active().Coord(transform, inverse, count, points);
}
void GrTransformVector(u32 transform, bool inverse, u32 count, float3* vectors) {
    Active().Vector(transform, inverse, count, vectors);
}
void GrTransformProject(u32 count, float4* points) { Active().Project(count, points); }
void GrTransformUnproject(float3* out, float x, float y, bool far) { Active().Unproject(out, x, y, far); }
void GrTransformUnprojectDirection(float3* out, float x, float y) { Active().UnprojectDirection(out, x, y); }
void GrTransformGetViewProjection(float4x4* view, float4x4* projection) {
    Active().GetViewProjection(view, projection);
}
void GrTransformGetFovTangents(float2* out) { Active().GetFovTangents(out); }
