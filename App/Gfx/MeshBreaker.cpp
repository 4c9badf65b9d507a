// The mesh breaker's fragments, laws and per-frame vertex rebuild.
#include "App/Gfx/MeshBreaker.h"

#include <cmath>
#include <cstring>

#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Matrix.h"

namespace {

// Shatters a triangle mesh into separate three-vertex fragments and writes their vertices afresh
// for a given time. Create copies the mesh, derives a centre, direction and start time per
// triangle, makes the dynaset and model, writes the rest pose and then fills the indices once.
// Animate locks the vertices and has Write turn the time into each fragment's local time and
// travelled distance, from which a motion law makes the matrix for its corners. Fragments do not
// change after Create, so with the laws here a pose depends on the time alone, not on earlier
// calls.
constexpr float PI = 3.14159265358979323846f;
constexpr float THIRD = 0.33333334f;

u32 s_ownRandState = 1;
// The unsigned arithmetic wraps at 32 bits by design. From state 1 the first step gives 2745024,
// and 2745024 >> 16 is 41, the first value drawn.
u32 OwnRand() {
    s_ownRandState = s_ownRandState * 214013u + 2531011u;
    return (s_ownRandState >> 16) & 0x7fffu;
}
// Shared by all breakers and never null, since MeshBreakerSetRandom puts OwnRand back for a null
// pointer; StartEgg therefore calls it unchecked.
u32 (*s_rand)() = OwnRand;

// ---------------------------------------------------------------------------
// Start laws

float StartXAxis(void*, u32, const float3& centre, const float3&, const float2&) {
    // Maps x from -1000..1000 to 0..1: -1000 gives 0, 0 gives 0.5, 1000 gives 1. Nothing is
    // clamped, so a centre at -2000 starts at -0.5.
    return centre.x / 1000.0f * 0.5f + 0.5f;
}

float StartEgg(void*, u32, const float3&, const float3& direction, const float2&) {
    // Fragments facing along z go first: direction.z of 1 or -1 gives 0 to 0.125, direction.z of 0
    // gives 1 to 1.125. The random part spreads equal directions by up to an eighth and needs a
    // source that stays within 0 to 32767.
    return float(s_rand()) / 32767.0f * 0.125f + 1.0f - direction.z * direction.z;
}

// Create passes (0, 0) when the mesh has no usable texture coordinate set 0, so under either
// texture law all fragments then start at 0.
float StartTexCoordU(void*, u32, const float3&, const float3&, const float2& tex) { return tex.x; }
float StartTexCoordV(void*, u32, const float3&, const float3&, const float2& tex) { return tex.y; }

// ---------------------------------------------------------------------------
// Motion laws: move by -centre, rotate, move to the new position.

void Place(float4x3* out, const float3& centre, float zAngle, float xAngle, float yAngle, const float3& position) {
    // The left matrix of each product applies first, so the fragment turns about its own centre
    // and not about the mesh's origin. With zero angles and position equal to centre the two moves
    // cancel, which is how a law gives the rest pose at t = 0.
    float3 back;
    MathVec3Scale(&back, centre, -1.0f);
    float4x3 toOrigin, rotation, rotated, toPosition;
    MathMatrix4x3Translation(&toOrigin, back);
    MathMatrix4x3FromEuler(&rotation, zAngle, xAngle, yAngle);
    MathMatrix4x3Multiply(&rotated, toOrigin, rotation);
    MathMatrix4x3Translation(&toPosition, position);
    MathMatrix4x3Multiply(out, rotated, toPosition);
}

// Ignores d and works from t alone: a steady 3000 units per unit of time along the direction, plus
// a pull along +z that grows with t squared. At t = 0.1 that is 300 along the direction and 147
// along +z.
void TransformFallDown(void*, float4x3* out, float t, float, u32, const float3& centre, const float3& direction) {
    const float3 p = {centre.x + 3000.0f * t * direction.x, centre.y + 3000.0f * t * direction.y,
                      centre.z + 3000.0f * t * direction.z + 14700.0f * t * t};
    Place(out, centre, 10.0f * t, 10.0f * t, 0.0f, p);
}

// Both spin laws share this path and differ in the sign of rise, which bends the path along z more
// and more as t grows. At t = 1 with d = 6, direction.z = 0 and rise 1.7 the fragment has moved
// 6000 along its direction and 10200 along +z. The angles grow with t squared and reach whole
// turns at t = 1, four and eight of them.
void Spin(float4x3* out, float t, float d, const float3& centre, const float3& direction, float rise) {
    const float3 p = {centre.x + 1000.0f * d * direction.x, centre.y + 1000.0f * d * direction.y,
                      centre.z + 1000.0f * d * (direction.z + rise * t)};
    Place(out, centre, 8.0f * PI * t * t, 0.0f, 16.0f * PI * t * t, p);
}

void TransformSpinDown(void*, float4x3* out, float t, float d, u32, const float3& centre, const float3& direction) {
    Spin(out, t, d, centre, direction, 1.7f);
}

void TransformSpinUp(void*, float4x3* out, float t, float d, u32, const float3& centre, const float3& direction) {
    Spin(out, t, d, centre, direction, -1.7f);
}

struct StartEntry {
    const char* name;
    FMeshBreakerStart fn;
};
const StartEntry s_starts[] = {
    {"xAxis", StartXAxis}, {"egg", StartEgg}, {"texCoordU", StartTexCoordU}, {"texCoordV", StartTexCoordV}};

struct TransformEntry {
    const char* name;
    FMeshBreakerTransform fn;
};
const TransformEntry s_transforms[] = {
    {"fallDown", TransformFallDown}, {"spinDown", TransformSpinDown}, {"spinUp", TransformSpinUp}};

// Copies array by array, so an array added to CMesh must be added here too, or the breaker's copy
// would lack it.
void CopyMesh(CMesh& to, const CMesh& from) {
    to.positions.Assign(from.positions.Ptr(), from.positions.Count());
    to.colors.Assign(from.colors.Ptr(), from.colors.Count());
    to.normals.Assign(from.normals.Ptr(), from.normals.Count());
    to.tangents.Assign(from.tangents.Ptr(), from.tangents.Count());
    to.bitangents.Assign(from.bitangents.Ptr(), from.bitangents.Count());
    for (u32 s = 0; s < MESH_TEXCOORD_SETS; ++s)
        to.texcoords[s].Assign(from.texcoords[s].Ptr(), from.texcoords[s].Count());
    to.indices.Assign(from.indices.Ptr(), from.indices.Count());
    to.vertexFormat = from.vertexFormat;
}

float3 Add3(const float3& a, const float3& b, const float3& c) {
    return {a.x + b.x + c.x, a.y + b.y + c.y, a.z + b.z + c.z};
}

// The component of a vertex at `at` when the mask holds it; the array gives
// it when it has one per vertex (MeshCheck), zeros otherwise.
template <typename T, typename A>
void PutComponent(byte* vertex, u32 format, u32 bit, const A& array, u32 index, const T* value = nullptr) {
    // A component outside the mask has no place in the vertex, so this has to come before the
    // offset is asked for.
    if (!(format & bit))
        return;
    // Copying bytes avoids any need for the offset to be aligned for T. sizeof(T) must equal the
    // component's size in the format, or its neighbour would be overwritten.
    byte* at = vertex + GrFvfGetOffset(format, bit);
    if (value)
        std::memcpy(at, value, sizeof(T));
    else if (index < array.Count())
        std::memcpy(at, &array[index], sizeof(T));
    else
        std::memset(at, 0, sizeof(T));
}

}  // namespace

// A null name matches nothing. The null result can go straight to Create, which turns a missing
// law away with a reason.
FMeshBreakerStart MeshBreakerFindStart(const char* name) {
    for (const StartEntry& e : s_starts)
        if (name && StrCmpI(name, e.name) == 0)
            return e.fn;
    return nullptr;
}

FMeshBreakerTransform MeshBreakerFindTransform(const char* name) {
    for (const TransformEntry& e : s_transforms)
        if (name && StrCmpI(name, e.name) == 0)
            return e.fn;
    return nullptr;
}

// The source is swapped for all later Create calls. Going back to OwnRand continues its sequence
// where it stopped and does not restart it.
void MeshBreakerSetRandom(u32 (*rand)()) { s_rand = rand ? rand : OwnRand; }

CMeshBreaker* CMeshBreaker::Create(const CMesh& mesh, HGrMaterial material, FMeshBreakerStart start,
                                   FMeshBreakerTransform transform, char* why, u32 whyChars) {
    // Must come first: the loops below index positions with the mesh's own indices, and Write
    // relies on finite positions for its rest pose.
    if (!MeshCheck(mesh, why, whyChars) || !MeshCheckFinite(mesh, why, whyChars))
        return nullptr;
    const u32 fragments = mesh.indices.Count() / 3;
    // The limit is 21845 fragments, hence 65535 vertices with a highest index of 65534, which
    // still fits the u16 indices written at the end.
    if (fragments > MESH_BREAKER_MAX_FRAGMENTS) {
        StrPrintf(why, whyChars, "the mesh has %u triangles; at most %u break apart", fragments,
                  MESH_BREAKER_MAX_FRAGMENTS);
        return nullptr;
    }
    if (!start || !transform || !material) {
        StrPrintf(why, whyChars, "no law or material");
        return nullptr;
    }
    CMeshBreaker* b = new CMeshBreaker;
    CopyMesh(b->m_mesh, mesh);
    b->m_start = start;
    b->m_transform = transform;
    b->m_dynaset = GrDynasetCreate(mesh.vertexFormat, 0);
    if (b->m_dynaset) {
        HHandle geometry = b->m_dynaset;
        b->m_model = GrModelCreate(1, &geometry, &material, nullptr, nullptr);
    }
    // A refused dynaset leaves m_model null as well, so this one test covers both failures.
    // Deleting the breaker closes whichever handle was made.
    if (!b->m_model) {
        StrPrintf(why, whyChars, "the graphics core refused the dynaset or the model");
        delete b;
        return nullptr;
    }
    // The model's matrix is set while the world transform is the identity, because the vertices
    // are already placed in the mesh's space. The push and pop give the caller's world transform
    // back.
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(b->m_model, 0);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);

    const CMesh& m = b->m_mesh;
    const bool hasTex = m.texcoords[0].Count() == m.positions.Count() && (m.vertexFormat & GR_FVF_TEXCOORD0);
    b->m_fragments.SetCount(fragments);
    for (u32 f = 0; f < fragments; ++f) {
        MeshBreakerFragment& frag = b->m_fragments[f];
        const u16 i0 = m.indices[3 * f], i1 = m.indices[3 * f + 1], i2 = m.indices[3 * f + 2];
        frag.corners[0] = i0;
        frag.corners[1] = i1;
        frag.corners[2] = i2;
        MathVec3Scale(&frag.centre, Add3(m.positions[i0], m.positions[i1], m.positions[i2]), THIRD);
        MathTriangleNormal(&frag.direction, m.positions[i0], m.positions[i1], m.positions[i2]);
        float2 tex = {0.0f, 0.0f};
        if (hasTex) {
            const float2 &t0 = m.texcoords[0][i0], &t1 = m.texcoords[0][i1], &t2 = m.texcoords[0][i2];
            tex = {(t0.x + t1.x + t2.x) * THIRD, (t0.y + t1.y + t2.y) * THIRD};
        }
        // The odd triangle of a pair completes it: both get the mean centre and the normalised sum
        // of the two directions, so one matrix moves them without a gap. For f = 3 the partner is
        // fragment 2. With an odd triangle count the last one keeps its own values.
        if (f & 1) {
            MeshBreakerFragment& prev = b->m_fragments[f - 1];
            float3 sum;
            MathVec3Add(&sum, prev.direction, frag.direction);
            MathVec3Normalize(&prev.direction, sum);
            prev.centre = {(prev.centre.x + frag.centre.x) * 0.5f, (prev.centre.y + frag.centre.y) * 0.5f,
                           (prev.centre.z + frag.centre.z) * 0.5f};
            frag.direction = prev.direction;
            frag.centre = prev.centre;
        }
        // With these values the distance in Write is 10t² - 4t: the fragment first backs up, to
        // -0.4 at t = 0.2, passes its start again at t = 0.4 and reaches 6 at t = 1.
        frag.acceleration = 20.0f;
        frag.initialSpeed = -4.0f;
        // The law runs for the odd triangle too, although its result is replaced by its partner's,
        // so "egg" draws one random number per triangle. The pair's time thus comes from the even
        // triangle's own centre and direction, taken before the averaging.
        frag.startTime = start(b->m_context, f, frag.centre, frag.direction, tex);
        if (f & 1)
            frag.startTime = b->m_fragments[f - 1].startTime;
    }
    // The rest pose first: the dynaset takes only indices of vertices it has.
    b->Animate(0.0f);
    // Fragments share no vertices, so the indices simply count up and never change; Animate only
    // has to rewrite vertices.
    u16* indices = GrDynasetLockIndices(b->m_dynaset, 3 * fragments);
    for (u32 i = 0; i < 3 * fragments; ++i)
        indices[i] = u16(i);
    GrDynasetUnlockIndices(b->m_dynaset);
    return b;
}

// Closes the model before the dynaset it was made over. Either handle may be null when Create gave
// up half way.
CMeshBreaker::~CMeshBreaker() {
    if (m_model)
        HandleClose(m_model);
    if (m_dynaset)
        HandleClose(m_dynaset);
}

// Writes the vertices of every fragment for the time; false (the vertices
// half written) as soon as a position is not a finite number.
bool CMeshBreaker::Write(byte* vertices, float time, MeshBounds* bounds) const {
    const u32 format = m_mesh.vertexFormat;
    const u32 stride = GrFvfGetSize(format);
    const u32 count = m_fragments.Count();
    float4x3 matrix;
    MathMatrix4x3Identity(&matrix);
    for (u32 f = 0; f < count; ++f) {
        const MeshBreakerFragment& frag = m_fragments[f];
        float t = time - frag.startTime;
        // Written as a negated test so that a NaN time also ends up as 0. A fragment whose start
        // time has not come yet stays at its rest place.
        if (!(t > 0.0f))
            t = 0.0f;
        // Time 0 skips the law and keeps the identity matrix for all fragments, even those with a
        // negative start time. Animate's fallback depends on this: the checked mesh positions come
        // through unchanged and finite.
        if (time != 0.0f) {
            const float d = t * (frag.acceleration * 0.5f * t) + t * frag.initialSpeed;
            m_transform(m_context, &matrix, t, d, f, frag.centre, frag.direction);
        }
        for (u32 k = 0; k < 3; ++k) {
            const u32 i = frag.corners[k];
            byte* v = vertices + size_t(3 * f + k) * stride;
            // Clears the parts of the vertex that none of the components below fill.
            std::memset(v, 0, stride);
            float3 p;
            MathMatrix4x3TransformPoint(matrix, &p, m_mesh.positions[i]);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                return false;
            bounds->Add(p);
            PutComponent<float3>(v, format, GR_FVF_POSITION, m_mesh.positions, i, &p);
            // Only the 3x3 part is applied, since a direction must not be moved. The laws here
            // rotate without scaling, so the length is kept.
            if (format & GR_FVF_NORMAL) {
                const float3& n = m_mesh.normals[i];
                const float3 r = {matrix.m[0][0] * n.x + matrix.m[0][1] * n.y + matrix.m[0][2] * n.z,
                                  matrix.m[1][0] * n.x + matrix.m[1][1] * n.y + matrix.m[1][2] * n.z,
                                  matrix.m[2][0] * n.x + matrix.m[2][1] * n.y + matrix.m[2][2] * n.z};
                PutComponent<float3>(v, format, GR_FVF_NORMAL, m_mesh.normals, i, &r);
            }
            PutComponent<u32>(v, format, GR_FVF_DIFFUSE, m_mesh.colors, i);
            PutComponent<float3>(v, format, GR_FVF_TANGENT, m_mesh.tangents, i);
            PutComponent<float3>(v, format, GR_FVF_BITANGENT, m_mesh.bitangents, i);
            for (u32 s = 0; s < MESH_TEXCOORD_SETS; ++s)
                PutComponent<float2>(v, format, GR_FVF_TEXCOORD0 << s, m_mesh.texcoords[s], i);
        }
    }
    return true;
}

bool CMeshBreaker::Animate(float time) {
    byte* vertices = static_cast<byte*>(GrDynasetLockVertices(m_dynaset, 3 * m_fragments.Count()));
    MeshBounds bounds;
    bool finite = Write(vertices, time, &bounds);
    if (!finite) {
        // A time that throws fragments past the float range: the rest pose.
        bounds = MeshBounds();
        Write(vertices, 0.0f, &bounds);
    }
    // Only a mesh without triangles gets here with no point added; the unlock still needs a real
    // box.
    if (bounds.Untouched())
        bounds.Add({0.0f, 0.0f, 0.0f});
    // The unlock stands first so that it runs even after a fallback; with the operands swapped, &&
    // would leave the vertices locked.
    return GrDynasetUnlockVertices(m_dynaset, bounds.min, bounds.max) && finite;
}
