// The editable mesh's operations: bounds, transform, relaxation, the box
// query, and the hand-over to the graphics core (models and dynasets).
#include "App/Gfx/Mesh.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPick.h"
#include "Engine/Gr/GrTrans.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

template <typename Array>
bool Full(const Array& a, u32 n) {
    return a.Count() == n;
}

// Writes one component of count vertices (or zeros when the array does not
// have one per vertex).
template <typename T>
void Put(byte*& at, const T* items, u32 itemCount, u32 vertex, u32 vertexCount) {
    // An array whose count differs from the vertex count is treated as absent as a whole, which
    // also prevents reading beyond its end.
    if (items && itemCount == vertexCount)
        std::memcpy(at, &items[vertex], sizeof(T));
    else
        std::memset(at, 0, sizeof(T));
    // The cursor is a reference and moves on for zero-filled fields too, so the fields that follow
    // keep their offsets.
    at += sizeof(T);
}

void Zero(byte*& at, u32 bytes) {
    std::memset(at, 0, bytes);
    at += bytes;
}

}  // namespace

// The inverted infinities let the first finite point replace both limits without a special case.
MeshBounds::MeshBounds() : max{-INF, -INF, -INF}, min{INF, INF, INF} {}

// The two comparisons per axis are independent because one point may set both limits: adding x = 2
// to fresh bounds makes min.x and max.x both 2. A NaN coordinate fails both comparisons and
// changes nothing.
void MeshBounds::Add(const float3& p) {
    if (p.x < min.x)
        min.x = p.x;
    if (p.y < min.y)
        min.y = p.y;
    if (p.z < min.z)
        min.z = p.z;
    if (p.x > max.x)
        max.x = p.x;
    if (p.y > max.y)
        max.y = p.y;
    if (p.z > max.z)
        max.z = p.z;
}

bool MeshBounds::Untouched() const {
    return min.x == INF && min.y == INF && min.z == INF && max.x == -INF && max.y == -INF && max.z == -INF;
}

// Stops at the first broken rule, going from the vertex count to the mask, the arrays, and finally
// the indices. An empty mesh with mask 0 passes. Finite positions are not part of this check;
// MeshCheckFinite covers them.
bool MeshCheck(const CMesh& mesh, char* why, u32 whyChars) {
    const u32 n = mesh.positions.Count();
    auto fail = [&](const char* format, auto... args) {
        if (why && whyChars)
            StrPrintf(why, whyChars, format, args...);
        return false;
    };
    // With 65,536 vertices the highest index is 65,535, the largest 16-bit value.
    if (n > MESH_MAX_VERTICES)
        return fail("%u vertices; at most %u fit 16-bit indices", n, MESH_MAX_VERTICES);
    if (mesh.vertexFormat & ~MESH_FORMAT_BITS)
        return fail("vertex format 0x%x names components a mesh does not have (0x%x)", mesh.vertexFormat,
                    MESH_FORMAT_BITS);
    struct Component {
        u32 bit;
        u32 count;
        const char* name;
    } components[] = {
        {0x1, n, "positions"},
        {0x8, mesh.normals.Count(), "normals"},
        {0x10, mesh.colors.Count(), "colours"},
        {0x20, mesh.tangents.Count(), "tangents"},
        {0x40, mesh.bitangents.Count(), "bitangents"},
        {0x100, mesh.texcoords[0].Count(), "texture set 0"},
        {0x200, mesh.texcoords[1].Count(), "texture set 1"},
        {0x400, mesh.texcoords[2].Count(), "texture set 2"},
        {0x800, mesh.texcoords[3].Count(), "texture set 3"},
    };
    // Arrays whose bit is not set are not looked at, so they may hold any number of elements. The
    // positions row compares n with itself and cannot fail.
    for (const Component& c : components)
        if ((mesh.vertexFormat & c.bit) && c.count != n)
            return fail("%u %s for %u vertices", c.count, c.name, n);
    if (mesh.indices.Count() % 3)
        return fail("%u indices are not whole triangles", mesh.indices.Count());
    // Without vertices any index fails here, so triangles cannot exist in a mesh that has no
    // positions.
    for (u32 i = 0; i < mesh.indices.Count(); ++i)
        if (mesh.indices[i] >= n)
            return fail("index %u (entry %u) is not below the vertex count %u", u32(mesh.indices[i]), i, n);
    return true;
}

// Reports the first position with an infinite or NaN coordinate. It is separate from MeshCheck and
// is run after it by the functions that hand positions to the graphics core.
bool MeshCheckFinite(const CMesh& mesh, char* why, u32 whyChars) {
    for (u32 i = 0; i < mesh.positions.Count(); ++i) {
        const float3& p = mesh.positions[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            if (why && whyChars)
                StrPrintf(why, whyChars, "position %u is (%g, %g, %g)", i, double(p.x), double(p.y), double(p.z));
            return false;
        }
    }
    return true;
}

void MeshClear(CMesh& mesh) {
    mesh.positions.Free();
    mesh.colors.Free();
    mesh.normals.Free();
    mesh.tangents.Free();
    mesh.bitangents.Free();
    for (MeshFloat2Array& t : mesh.texcoords)
        t.Free();
    mesh.indices.Free();
    // With the mask back at 0, a later CLoft::AppendToMesh chooses its default format again
    // instead of the earlier one.
    mesh.vertexFormat = 0;
}

MeshBounds MeshGetBounds(const CMesh& mesh) {
    MeshBounds b;
    for (const float3& p : mesh.positions)
        b.Add(p);
    return b;
}

void MeshTransform(CMesh& mesh, const float4x3& m) {
    for (float3& p : mesh.positions) {
        // The copy is needed because p.x is overwritten before the y and z rows read it. Column 3
        // holds the translation: with a first row of (2, 0, 0, 5), x = 3 becomes 11.
        const float3 q = p;
        p.x = m.m[0][0] * q.x + m.m[0][1] * q.y + m.m[0][2] * q.z + m.m[0][3];
        p.y = m.m[1][0] * q.x + m.m[1][1] * q.y + m.m[1][2] * q.z + m.m[1][3];
        p.z = m.m[2][0] * q.x + m.m[2][1] * q.y + m.m[2][2] * q.z + m.m[2][3];
    }
    // Directions leave out the translation column, so the same row turns a normal's x = 3 into 6.
    // The loop runs over whatever each array holds, whether or not its mask bit is set.
    for (MeshFloat3Array* a : {&mesh.normals, &mesh.tangents, &mesh.bitangents})
        for (float3& v : *a) {
            const float3 q = v;
            v.x = m.m[0][0] * q.x + m.m[0][1] * q.y + m.m[0][2] * q.z;
            v.y = m.m[1][0] * q.x + m.m[1][1] * q.y + m.m[1][2] * q.z;
            v.z = m.m[2][0] * q.x + m.m[2][1] * q.y + m.m[2][2] * q.z;
        }
}

// Each pass adds up the neighbours over the triangle edges, blends every vertex towards their
// average, and then copies the results back. An edge shared by two triangles is visited twice and
// raises both the sum and the counter twice, so a neighbour across it weighs double compared with
// one along an open border.
u32 MeshRelax(CMesh& mesh, u32 iterations) {
    const u32 n = mesh.positions.Count();
    // A mesh without vertices reports all passes as done, because a smaller result tells the
    // caller that the run was stopped.
    if (!iterations || !n)
        return iterations;
    const bool normals = mesh.normals.Count() == n;
    // Three buffers for the whole call; each pass's results are copied back
    // at its end, so that every vertex of a pass sees the previous values.
    MeshFloat3Array positionSum(n), normalSum(normals ? n : 0);
    TArray<u32> counter(n);
    // Leftover indices that do not form a triangle are ignored: 8 indices are read as 6.
    const u32 indexCount = mesh.indices.Count() - mesh.indices.Count() % 3;
    for (u32 pass = 0; pass < iterations; ++pass) {
        // A stop of the script's call ends it between two passes.
        if (StopCalled())
            return pass;
        // The buffers are reused, and positionSum still holds the previous pass's results, so they
        // must be cleared before summing.
        std::memset(counter.Ptr(), 0, sizeof(u32) * n);
        std::memset(positionSum.Ptr(), 0, sizeof(float3) * n);
        if (normals)
            std::memset(normalSum.Ptr(), 0, sizeof(float3) * n);
        for (u32 t = 0; t < indexCount; t += 3)
            for (u32 k = 0; k < 3; ++k) {
                // The modulo closes the triangle: k = 2 pairs the third corner with the first.
                const u32 a = mesh.indices[t + k], b = mesh.indices[t + (k + 1) % 3];
                MathVec3Add(&positionSum[a], positionSum[a], mesh.positions[b]);
                MathVec3Add(&positionSum[b], positionSum[b], mesh.positions[a]);
                if (normals) {
                    MathVec3Add(&normalSum[a], normalSum[a], mesh.normals[b]);
                    MathVec3Add(&normalSum[b], normalSum[b], mesh.normals[a]);
                }
                ++counter[a];
                ++counter[b];
            }
        // Sums are turned into results in place. That works because vertex i needs only its own
        // sum, while mesh.positions keeps the old values until the copy below.
        for (u32 i = 0; i < n; ++i) {
            // Skipping these vertices also avoids a division by zero; their old values are written
            // to the buffer because the copy back covers the whole array.
            if (!counter[i]) {  // on no triangle: stays as it is
                positionSum[i] = mesh.positions[i];
                if (normals)
                    normalSum[i] = mesh.normals[i];
                continue;
            }
            const float w = 1.0f / float(counter[i]);
            float3 average;
            MathVec3Scale(&average, positionSum[i], w);
            // A vertex at x = 0 in a single triangle with neighbours at 2 and 4 has sum 6 and
            // count 2, so the average is 3 and it moves to 1.5.
            MathVec3Lerp(&positionSum[i], mesh.positions[i], average, 0.5f);
            if (normals) {
                MathVec3Scale(&average, normalSum[i], w);
                MathVec3Lerp(&normalSum[i], mesh.normals[i], average, 0.25f);
            }
        }
        std::memcpy(mesh.positions.Ptr(), positionSum.Ptr(), sizeof(float3) * n);
        if (normals)
            std::memcpy(mesh.normals.Ptr(), normalSum.Ptr(), sizeof(float3) * n);
    }
    return iterations;
}

void MeshReduce(CMesh&, float) {}

// The order of the tests defines the byte layout of a vertex, so a component moved here would
// shift the others. The destination needs room for n strides of GrFvfGetSize(format) bytes; with
// no vertices it is not touched and may be null.
void MeshInterleave(const CMesh& mesh, u32 format, byte* dest) {
    const u32 n = mesh.positions.Count();
    byte* at = dest;
    for (u32 i = 0; i < n; ++i) {
        if (format & GR_FVF_POSITION)
            Put(at, mesh.positions.Ptr(), n, i, n);
        // Weights, group and tangent frame have no array in a mesh, but their bytes are still
        // written so that the stride matches the format.
        if (format & GR_FVF_WEIGHTS)
            Zero(at, 4);
        if (format & GR_FVF_GROUP)
            Zero(at, 4);
        if (format & GR_FVF_NORMAL)
            Put(at, mesh.normals.Ptr(), mesh.normals.Count(), i, n);
        if (format & GR_FVF_DIFFUSE)
            Put(at, mesh.colors.Ptr(), mesh.colors.Count(), i, n);
        if (format & GR_FVF_TANGENT)
            Put(at, mesh.tangents.Ptr(), mesh.tangents.Count(), i, n);
        if (format & GR_FVF_BITANGENT)
            Put(at, mesh.bitangents.Ptr(), mesh.bitangents.Count(), i, n);
        if (format & GR_FVF_TANGENT_FRAME)
            Zero(at, GrFvfGetSize(GR_FVF_TANGENT_FRAME));
        for (u32 set = 0; set < GR_FVF_TEXCOORD_SETS; ++set)
            if (format & (GR_FVF_TEXCOORD0 << set)) {
                // Sets beyond the mesh's four would index past texcoords, so they are written as 8
                // zero bytes, the size of one (u, v) pair.
                if (set < MESH_TEXCOORD_SETS)
                    Put(at, mesh.texcoords[set].Ptr(), mesh.texcoords[set].Count(), i, n);
                else
                    Zero(at, 8);
            }
    }
}

bool MeshFindTrianglesInBox(const CMesh& mesh, const float4x3& matrix, TArray<float3, 21>* out) {
    char why[128];
    if (!MeshCheck(mesh, why, sizeof why) || !MeshCheckFinite(mesh, why, sizeof why)) {
        LogPrintf(LOG_ERROR, "findTrisInBox: the mesh is not valid: %s", why);
        return false;
    }
    // No triangles is a valid answer, so this returns true and leaves out as it was.
    if (!mesh.indices.Count())
        return true;
    // Positions alone are already a packed vertex block, so no interleaving is needed. The flags
    // are 0 rather than the adopt flag, so the array remains the mesh's own.
    HGrGeoset geoset = GrGeosetCreate(mesh.positions.Count(), GR_FVF_POSITION, mesh.positions.Ptr(),
                                      mesh.indices.Count(), mesh.indices.Ptr(), 0);
    if (!geoset)
        return false;
    GrTransformMatrix box;
    // Each matrix row is four consecutive floats and is read as one float4, translation included.
    GrMatrixSetRows(&box, reinterpret_cast<const float4*>(matrix.m[0]), reinterpret_cast<const float4*>(matrix.m[1]),
                    reinterpret_cast<const float4*>(matrix.m[2]), 0);
    // The classification reads the matrix, so it has to follow the setting of the rows.
    box.flags = GrMatrixClassify(box);
    TArray<float3> found;
    GrGeosetFindTrianglesInBox(geoset, box, &found);
    // The geoset exists just for this query and is released before the results are appended behind
    // whatever out already holds.
    HandleClose(geoset);
    out->Append(found.Ptr(), found.Count());
    return true;
}

HGrModel MeshBuildModel(const CMesh& mesh, HGrMaterial material) {
    char why[128];
    if (!MeshCheck(mesh, why, sizeof why) || !MeshCheckFinite(mesh, why, sizeof why)) {
        LogPrintf(LOG_ERROR, "buildModel: the mesh is not valid: %s", why);
        return nullptr;
    }
    const u32 n = mesh.positions.Count();
    // Every mesh has its positions, whatever its format names: an empty mesh
    // (a new one, or one whose load failed) has the format 0 and makes an
    // empty model.
    const u32 format = mesh.vertexFormat | GR_FVF_POSITION;
    std::size_t bytes = 0;
    MemMulSize(GrFvfGetSize(format), n, &bytes);  // at most 65,536 vertices: fits
    // An empty mesh needs 0 bytes; asking for 1 instead avoids depending on what a zero-sized
    // allocation returns.
    byte* block = static_cast<byte*>(MEMALLOC(bytes ? bytes : 1));
    MeshInterleave(mesh, format, block);
    HGrGeoset geoset =
        GrGeosetCreate(n, format, block, mesh.indices.Count(), mesh.indices.Ptr(), GR_GEOSET_ADOPT_VERTICES);
    // Adoption takes effect on success, so a refused block is still owned here and is freed.
    if (!geoset) {
        MemFree(block);
        LogPrintf(LOG_ERROR, "buildModel: the graphics core refused the mesh's geometry");
        return nullptr;
    }
    HHandle geometry = geoset;
    HGrModel model = GrModelCreate(1, &geometry, &material, nullptr, nullptr);
    // The local geoset handle is closed before the model is tested, so it is released whether or
    // not the model was created.
    HandleClose(geoset);
    if (!model)
        return nullptr;
    MeshModelResetTransform(model);
    return model;
}

// The model's slot is set while identity is on top of the world stack. The push has to come first
// and the pop must remove exactly that one entry, or the caller's world matrix would be lost.
void MeshModelResetTransform(HGrModel model) {
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(model, 0);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
}

bool MeshUpdateDynaset(const CMesh& mesh, HGrDynaset dynaset, u32 format) {
    char why[128];
    if (!MeshCheck(mesh, why, sizeof why) || !MeshCheckFinite(mesh, why, sizeof why)) {
        LogPrintf(LOG_ERROR, "updateDynaset: the mesh is not valid: %s", why);
        return false;
    }
    const u32 n = mesh.positions.Count();
    // The test is for exactly this format. Any other format containing the normal bit accepts a
    // mesh without normals and gets zeros for them.
    if (format == (GR_FVF_POSITION | GR_FVF_NORMAL) && mesh.normals.Count() != n) {
        LogPrintf(LOG_ERROR, "updateDynaset: the dynaset takes normals; the mesh has %u for %u vertices",
                  mesh.normals.Count(), n);
        return false;
    }
    // The old indices go first: the dynaset checks them against every new
    // vertex count.
    GrDynasetSetIndices(dynaset, 0, nullptr);
    byte* vertices = static_cast<byte*>(GrDynasetLockVertices(dynaset, n));
    // A null pointer is accepted for an empty mesh, since MeshInterleave then writes nothing. From
    // here on a failure returns with the dynaset's old indices already removed.
    if (!vertices && n)
        return false;
    MeshInterleave(mesh, format, vertices);
    MeshBounds bounds = MeshGetBounds(mesh);
    // An empty mesh would otherwise pass infinite, inverted bounds to the dynaset; a zero-sized
    // box at the origin replaces them.
    if (bounds.Untouched())
        bounds.min = bounds.max = float3{0.0f, 0.0f, 0.0f};
    if (!GrDynasetUnlockVertices(dynaset, bounds.min, bounds.max))
        return false;
    // Indices are written after the vertices are unlocked, so they refer to the new vertex count.
    // With no indices the copy is skipped, and the result of the unlock is the result of the call.
    u16* indices = GrDynasetLockIndices(dynaset, mesh.indices.Count());
    if (indices && mesh.indices.Count())
        std::memcpy(indices, mesh.indices.Ptr(), sizeof(u16) * mesh.indices.Count());
    return GrDynasetUnlockIndices(dynaset);
}
