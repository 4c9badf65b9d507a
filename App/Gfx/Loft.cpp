/*
 * Turns three control-point lists into a grid of vertex records: cross-section samples are taken
 * first, then carried along the path in a moving frame and scaled by the radius. Both tessellators
 * run Prepare, which checks the input and sizes the record array, park the cross-section in the
 * last row of that array, and then call Sweep and BuildIndices. The builders read the finished
 * records and indices without changing the loft, so tessellation has to come first. Records lie
 * row by row along the path, and the index arithmetic depends on that order.
 */
#include "App/Gfx/Loft.h"

#include <cmath>
#include <cstring>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"

namespace {

// Returns false whatever happens, so a bool caller can report and leave in one statement. A null
// or zero-sized buffer skips the text but not the failure.
template <typename... Args>
bool Fail(char* why, u32 whyChars, const char* format, Args... args) {
    if (why && whyChars)
        StrPrintf(why, whyChars, format, args...);
    return false;
}

// The float3 and float overloads of Mad and Zero let the one Evaluate template serve both point
// and value splines.
inline void Mad(float3* acc, const float3& p, float w) {
    acc->x += p.x * w;
    acc->y += p.y * w;
    acc->z += p.z * w;
}
inline void Mad(float* acc, float p, float w) { *acc += p * w; }
inline void Zero(float3* v) { *v = {0.0f, 0.0f, 0.0f}; }
inline void Zero(float* v) { *v = 0.0f; }

// v scaled by the approximate reciprocal square root of its squared length.
float3 NormalizeApprox(const float3& v) {
    float3 out;
    MathVec3NormalizeFast(&out, v);
    return out;
}

float3 Cross(const float3& a, const float3& b) {
    float3 out;
    MathVec3Cross(&out, a, b);
    return out;
}

// P + (R sx + N sy) r
float3 Place(const float3& p, const float3& r, const float3& n, float sx, float sy, float scale) {
    return {p.x + (r.x * sx + n.x * sy) * scale, p.y + (r.y * sx + n.y * sy) * scale,
            p.z + (r.z * sx + n.z * sy) * scale};
}

}  // namespace

template <typename T, u32 STEP>
void CLoftSpline<T, STEP>::Evaluate(float t, T* value, T* derivative, u8 indices[4], float weights[4]) const {
    const u32 n = points.Count();
    if (!n) {
        Zero(value);
        if (derivative)
            Zero(derivative);
        if (indices)
            std::memset(indices, 0, 4);
        if (weights)
            std::memset(weights, 0, 16);
        return;
    }
    // The comparison is written so that NaN fails it; a clamp that let NaN through would make the
    // conversion to an index below undefined.
    t = t >= 0.0f ? (t <= 1.0f ? t : 1.0f) : 0.0f;  // NaN becomes 0
    // A closed list has one more segment, from the last point back to the first. A single open
    // point gives 0 segments, so f is 0 and all four indices are 0.
    const u32 segments = closed ? n : n - 1;
    const float f = float(segments) * t;
    const u32 i = u32(std::floor(f));
    const float u = f - float(i);
    const u32 last = n - 1;
    // The four neighbours wrap on a closed list and repeat the end point on an open one. With 4
    // points and t = 0.9, closed gives f = 3.6 and points 2, 3, 0, 1; open gives f = 2.7 and
    // points 1, 2, 3, 3. On a closed list t = 1 gives i = n, which maps back to point 0.
    const u32 b = i < n ? i : (closed ? 0 : last);
    const u32 a = b > 0 ? b - 1 : (closed ? last : 0);
    const u32 c = b < last ? b + 1 : (closed ? 0 : last);
    const u32 d = c < last ? c + 1 : (closed ? 0 : last);
    const float u2 = u * u, u3 = u2 * u;
    // The weights sum to 1 for any u, so equal control points give a constant. At u = 0 they are
    // 1/6, 2/3, 1/6, 0, so an open curve stops short of its end points: values 1 and 3 give 5/6 +
    // 3/6 = 1.33 at t = 0.
    const float w[4] = {1.0f / 6.0f - u / 2.0f + u2 / 2.0f - u3 / 6.0f, 2.0f / 3.0f - u2 + u3 / 2.0f,
                        1.0f / 6.0f + u / 2.0f + u2 / 2.0f - u3 / 2.0f, u3 / 6.0f};
    const u32 at[4] = {a, b, c, d};
    Zero(value);
    for (u32 k = 0; k < 4; ++k)
        Mad(value, points[at[k]], w[k]);
    if (derivative) {
        // Derivatives by u within the segment, not by t: the segment count is not multiplied in.
        // The callers here normalise the result, so its length does not matter to them.
        const float dw[4] = {u - 0.5f - u2 / 2.0f, 1.5f * u2 - 2.0f * u, u + 0.5f - 1.5f * u2, u2 / 2.0f};
        Zero(derivative);
        for (u32 k = 0; k < 4; ++k)
            Mad(derivative, points[at[k]], dw[k]);
    }
    // Indices are narrowed to bytes, which is exact up to 256 control points; BuildGeoset refuses
    // a grouped format above that.
    if (indices)
        for (u32 k = 0; k < 4; ++k)
            indices[k] = static_cast<u8>(at[k]);
    if (weights)
        std::memcpy(weights, w, sizeof w);
}

// The member is defined in this source rather than in the header, so the two instantiations used
// by the loft have to be emitted here.
template struct CLoftSpline<float3, 21>;
template struct CLoftSpline<float, 64>;

// The sign makes a counter-clockwise cross-section face outwards. For a path along +z the frame
// has R = (-1, 0, 0) and N = (0, 1, 0); shape point (1, 0) with tangent (0, 1) lands on the -x
// side, the cross product is (1, 0, 0), and the negated normal is (-1, 0, 0).
float3 LoftVertexNormal(const LoftVertex& v) {
    float3 n = Cross(v.aroundTangent, v.alongTangent);
    MathVec3Negate(&n, n);
    return NormalizeApprox(n);
}

// Every check comes before the first change, so a refused call leaves the previous records in
// place. The minimum of 2 subdivisions also keeps the divisions by count - 1 in the samplers away
// from zero.
bool CLoft::Prepare(u32 subdivU, u32 subdivV, u32 recordsPerSample, char* why, u32 whyChars) {
    if (shape.points.Count() < 2 || path.points.Count() < 2)
        return Fail(why, whyChars, "a loft needs at least 2 shape and 2 path points (it has %u and %u)",
                    shape.points.Count(), path.points.Count());
    if (subdivU < 2 || subdivV < 2)
        return Fail(why, whyChars, "subdivisions must be at least 2 each (%u, %u given)", subdivU, subdivV);
    // A plain surface of 256 by 256 gives exactly 65,536 records and passes; fins use two records
    // per sample, so 256 by 128 is their equivalent.
    const u64 records = u64(subdivU) * subdivV * recordsPerSample;
    if (records > MESH_MAX_VERTICES)
        return Fail(why, whyChars, "%llu vertices; 16-bit indices address at most %u",
                    static_cast<unsigned long long>(records), MESH_MAX_VERTICES);
    // The added value stays in the list after the call. Since the spline weights sum to 1, a
    // single 1.0 means a constant scale of 1.
    if (!radius.points.Count())
        radius.points.Add(1.0f);
    vertices.SetCount(static_cast<u32>(records));
    return true;
}

// Walks the path samples with the moving frame and fills each row of `row`
// records from the shape samples in the last row (each read before the last
// sample overwrites it). Fins take u from the path and v from the shape
// sample; the surface the other way round.
void CLoft::Sweep(u32 subdivV, u32 row, bool fins) {
    LoftVertex* scratch = vertices.Ptr() + size_t(subdivV - 1) * row;
    float3 f;
    MathVec3Subtract(&f, path.points[1], path.points[0]);
    f = NormalizeApprox(f);
    // Picks a helper axis that cannot be parallel to the start direction. If |f.y| is at most 0.5,
    // the angle to y is at least 60 degrees; otherwise |f.z| is below 0.87, so z is at least 30
    // degrees away. A parallel axis would give a zero cross product and no frame.
    const float3 worldUp = std::fabs(f.y) <= 0.5f ? float3{0, 1, 0} : float3{0, 0, 1};
    const float3 r0 = NormalizeApprox(Cross(f, worldUp));
    float3 up = Cross(r0, f);
    for (u32 j = 0; j < subdivV; ++j) {
        const float s = float(j) / float(subdivV - 1);
        float3 p, derivative;
        u8 bones[4];
        float weights[4];
        path.Evaluate(s, &p, &derivative, bones, weights);
        const float3 t = NormalizeApprox(derivative);
        float scale;
        radius.Evaluate(s, &scale, nullptr, nullptr, nullptr);
        const float3 r = NormalizeApprox(Cross(t, up));
        const float3 n = NormalizeApprox(Cross(r, t));
        // The normal is carried to the next sample as its up vector, so the frame turns gradually
        // with the path instead of being rebuilt from a fixed axis, which could flip it where the
        // path passes that axis.
        up = n;
        for (u32 k = 0; k < row; ++k) {
            // Copied by value on purpose: in the last row `out` is the same record as scratch[k],
            // and the writes below would change fields still to be read.
            const LoftVertex sample = scratch[k];
            LoftVertex& out = vertices[j * row + k];
            out.position = Place(p, r, n, sample.position.x, sample.position.y, scale);
            out.pathPosition = p;
            out.u = fins ? s : sample.u;
            out.v = fins ? sample.v : s;
            // A direction, so it takes no origin and a scale of 1: the radius must not change its
            // length.
            out.aroundTangent = Place({0, 0, 0}, r, n, sample.aroundTangent.x, sample.aroundTangent.y, 1.0f);
            out.alongTangent = t;
            std::memcpy(out.boneIndices, bones, 4);
            std::memcpy(out.boneWeights, weights, 16);
        }
    }
}

// Two triangles per quad of neighbouring records, every `step` records of a
// row.
void CLoft::BuildIndices(u32 subdivV, u32 row, u32 step) {
    // Resulting count is 6 * (subdivV - 1) * quads per row; a 3 by 3 surface gives 24. Prepare's
    // limit keeps the highest index at 65,535, so the casts to u16 lose nothing.
    indices.SetCount(0);
    for (u32 j = 0; j + 1 < subdivV; ++j) {
        const u32 b = j * row;
        // With step 1 a quad joins neighbouring shape samples. With step 2 it joins the base and
        // tip of one sample, and the loop ends before the last pair, which therefore gets no fin;
        // on a closed shape that pair repeats the first.
        for (u32 k = 0; k + step < row; k += step) {
            const u16 tri[6] = {u16(b + k), u16(b + row + k), u16(b + k + 1), u16(b + k + 1), u16(b + row + k),
                                u16(b + row + k + 1)};
            indices.Append(tri, 6);
        }
    }
}

bool CLoft::Tessellate(u32 U, u32 V, char* why, u32 whyChars) {
    if (!Prepare(U, V, 1, why, whyChars))
        return false;
    // The last row first holds the shape samples.
    LoftVertex* scratch = vertices.Ptr() + size_t(V - 1) * U;
    // Both ends are sampled, so on a closed shape the last sample repeats the first position but
    // carries u = 1, which keeps the texture from running backwards across the seam.
    for (u32 i = 0; i < U; ++i) {
        const float t = float(i) / float(U - 1);
        shape.Evaluate(t, &scratch[i].position, &scratch[i].aroundTangent, nullptr, nullptr);
        MathVec3NormalizeSelf(&scratch[i].aroundTangent);
        scratch[i].u = t;
    }
    Sweep(V, U, false);
    BuildIndices(V, U, 1);
    return true;
}

bool CLoft::TessellateFins(u32 U, u32 V, char* why, u32 whyChars) {
    if (!Prepare(U, V, 2, why, whyChars))
        return false;
    // The pointer is taken after Prepare has sized the array, since resizing may move the storage.
    // A row holds base and tip side by side, hence 2 * U records.
    LoftVertex* scratch = vertices.Ptr() + size_t(V - 1) * 2 * U;
    for (u32 i = 0; i < U; ++i) {
        const float t = float(i) / float(U - 1);
        LoftVertex& base = scratch[2 * i];
        shape.Evaluate(t, &base.position, &base.aroundTangent, nullptr, nullptr);
        MathVec3NormalizeSelf(&base.aroundTangent);
        base.v = 1.0f;
        LoftVertex& tip = scratch[2 * i + 1];
        tip = base;
        float3 outward;
        MathVec3Normalize(&outward, base.position);
        // The tip lies 2 shape units further from the cross-section's origin, before the radius is
        // applied. Base (1, 0) gives tip (3, 0); at radius 0.5 they end up 0.5 and 1.5 from the
        // spine.
        Mad(&tip.position, outward, 2.0f);
        tip.v = 0.0f;
    }
    Sweep(V, 2 * U, true);
    BuildIndices(V, 2 * U, 2);
    return true;
}

HGrGeoset CLoft::BuildGeoset(u32 format, bool usePathPosition, char* why, u32 whyChars) const {
    const u32 count = vertices.Count();
    if (!count) {
        Fail(why, whyChars, "the loft has no geometry (tessellate it first)");
        return nullptr;
    }
    if (!(format & GR_FVF_POSITION) || (format & ~LOFT_GEOSET_FORMAT_BITS)) {
        Fail(why, whyChars, "vertex format 0x%x is not one a loft fills", format);
        return nullptr;
    }
    const bool grouped = format & GR_FVF_GROUP;
    const u32 bones = path.points.Count();
    // Groups mean nothing without weights, and a group number is stored in one byte, so both
    // conditions are needed for skinning.
    if (grouped && (bones > LOFT_MAX_BONES || !(format & GR_FVF_WEIGHTS))) {
        Fail(why, whyChars, "a skinned loft takes weights and at most %u path points (it has %u)", LOFT_MAX_BONES,
             bones);
        return nullptr;
    }
    for (const LoftVertex& v : vertices) {
        const float3& p = usePathPosition ? v.pathPosition : v.position;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            Fail(why, whyChars, "a vertex position is (%g, %g, %g)", double(p.x), double(p.y), double(p.z));
            return nullptr;
        }
    }
    if (grouped) {
        // Every path point must move some vertex: the graphics core bounds
        // each group by the vertices that it weighs.
        bool moves[LOFT_MAX_BONES] = {};
        // The test matches the byte conversion further down: a weight under 1/255 is stored as 0
        // and does not count. An open path of 5 points tessellated with 2 path samples reaches
        // points 0, 1, 3 and 4 only, so point 2 is refused.
        for (const LoftVertex& v : vertices)
            for (u32 k = 0; k < 4; ++k)
                if (v.boneWeights[k] * 255.0f >= 1.0f)
                    moves[v.boneIndices[k]] = true;
        for (u32 b = 0; b < bones; ++b)
            if (!moves[b]) {
                Fail(why, whyChars, "path point %u moves no vertex (tessellate with more path samples)", b);
                return nullptr;
            }
    }
    const u32 stride = GrFvfGetSize(format);
    std::size_t bytes = 0;
    MemMulSize(stride, count, &bytes);  // at most 65,536 records of at most 68 bytes
    byte* block = static_cast<byte*>(MEMALLOC(bytes));
    byte* at = block;
    auto put = [&](const void* data, u32 size) {
        std::memcpy(at, data, size);
        at += size;
    };
    // The order of these blocks is the field order of the interleaved vertex and has to agree with
    // the one in MeshInterleave.
    for (const LoftVertex& v : vertices) {
        if (format & GR_FVF_POSITION)
            put(usePathPosition ? &v.pathPosition : &v.position, 12);
        if (format & GR_FVF_WEIGHTS) {
            u8 w[4];
            for (u32 k = 0; k < 4; ++k) {
                const float scaled = v.boneWeights[k] * 255.0f;
                // Rounding down keeps the four bytes from adding up to more than the weights do:
                // 1/6 becomes 42 from 42.5. Tiny negative values from rounding are caught before
                // the unsigned conversion.
                w[k] = static_cast<u8>(scaled > 0.0f ? BitMathFloorToUint(scaled) : 0u);
            }
            put(w, 4);
        }
        if (format & GR_FVF_GROUP)
            put(v.boneIndices, 4);
        if (format & GR_FVF_NORMAL) {
            const float3 n = LoftVertexNormal(v);
            put(&n, 12);
        }
        if (format & GR_FVF_TANGENT)
            put(&v.aroundTangent, 12);
        if (format & GR_FVF_BITANGENT)
            put(&v.alongTangent, 12);
        if (format & GR_FVF_TEXCOORD0) {
            const float uv[2] = {v.u, v.v};
            put(uv, 8);
        }
    }
    HGrGeoset geoset;
    if (!grouped) {
        geoset = GrGeosetCreate(count, format, block, indices.Count(), indices.Ptr(), GR_GEOSET_ADOPT_VERTICES);
    } else {
        // The identity mapping makes group number, transform slot and path control point the same
        // number, which is what boneIndices holds.
        u32 transforms[LOFT_MAX_BONES];
        for (u32 i = 0; i < bones; ++i)
            transforms[i] = i;
        geoset = GrGeosetCreateGrouped(count, format, block, indices.Count(), indices.Ptr(), bones, nullptr, bones,
                                       transforms, GR_GEOSET_ADOPT_VERTICES);
    }
    // With the adopt flag the block belongs to the geoset once creation succeeds; on failure it is
    // still owned here and has to be freed.
    if (!geoset) {
        MemFree(block);
        Fail(why, whyChars, "the graphics core refused the loft's geometry");
    }
    return geoset;
}

bool CLoft::AppendToMesh(CMesh& mesh, u32 defaultFormat, char* why, u32 whyChars) const {
    if (!MeshCheck(mesh, why, whyChars))
        return false;
    const u32 format = mesh.vertexFormat ? mesh.vertexFormat : defaultFormat;
    const u32 fillable = GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_TANGENT | GR_FVF_BITANGENT | GR_FVF_TEXCOORD0;
    if (format & ~fillable)
        return Fail(why, whyChars, "the mesh's vertex format 0x%x has components a loft does not have", format);
    if (!(format & GR_FVF_POSITION))
        return Fail(why, whyChars, "the vertex format 0x%x has no positions", format);
    const u32 base = mesh.positions.Count();
    const struct {
        u32 bit, count;
    } arrays[] = {{GR_FVF_NORMAL, mesh.normals.Count()},
                  {GR_FVF_TANGENT, mesh.tangents.Count()},
                  {GR_FVF_BITANGENT, mesh.bitangents.Count()},
                  {GR_FVF_TEXCOORD0, mesh.texcoords[0].Count()}};
    // MeshCheck has covered the bits of the mesh's own mask. This matters when the mask was 0 and
    // the default format names arrays that are not filled to match the existing positions;
    // appending would then pair entries with the wrong vertices.
    for (const auto& a : arrays)
        if ((format & a.bit) && a.count != base)
            return Fail(why, whyChars, "the mesh has %u vertices but %u entries for component 0x%x", base, a.count,
                        a.bit);
    if (u64(base) + vertices.Count() > MESH_MAX_VERTICES)
        return Fail(why, whyChars, "%u + %u vertices; a mesh holds at most %u", base, vertices.Count(),
                    MESH_MAX_VERTICES);
    // First change to the mesh; all refusals lie above it.
    mesh.vertexFormat = format;
    for (const LoftVertex& v : vertices) {
        mesh.positions.Add(v.position);
        if (format & GR_FVF_NORMAL)
            mesh.normals.Add(LoftVertexNormal(v));
        if (format & GR_FVF_TANGENT)
            mesh.tangents.Add(v.aroundTangent);
        if (format & GR_FVF_BITANGENT)
            mesh.bitangents.Add(v.alongTangent);
        if (format & GR_FVF_TEXCOORD0)
            mesh.texcoords[0].Add(float2{v.u, v.v});
    }
    // Loft indices start at 0, so they are shifted past the vertices already there: with 100
    // existing vertices, index 5 becomes 105. The limit checked above keeps the sum within 16
    // bits.
    for (u16 i : indices)
        mesh.indices.Add(static_cast<u16>(base + i));
    return true;
}

// Copies the positions out of the larger records, because the collision mesh takes a packed array
// of points. The index list fits unchanged since the order is kept.
ICollisionMesh* CLoft::BuildCollision() const {
    TArray<float3, 21> points(vertices.Count());
    for (u32 i = 0; i < vertices.Count(); ++i)
        points[i] = vertices[i].position;
    return CollisionMeshCreate(points.Count(), points.Ptr(), indices.Count(), indices.Ptr());
}
