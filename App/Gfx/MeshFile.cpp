// Mesh files: the ".obj" reader (with the cleaning, normal generation and
// optimisation of the D3DX stand-in) and writer, the ".3ds" writer and the
// ".mesh" pack files.
//
// Sections:
// [SECTION] Shared
// [SECTION] .obj text reader
// [SECTION] .obj geometry
// [SECTION] .obj writer
// [SECTION] .3ds writer
// [SECTION] .mesh files
// [SECTION] By extension
#include "App/Gfx/MeshFile.h"

#include <cmath>
#include <cstring>

#include "App/Gfx/PackImage.h"
#include "App/Gfx/Package.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrArray.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrDdi.h"
#include "Port/D3dx/Mesh/DxMesh.h"
#include "Services/Compress/CmpApi.h"
#include "Services/File/File.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"

// ---------------------------------------------------------------------------
// [SECTION] Shared

namespace {

// Reads and writes meshes as files: .obj text both ways, .mesh pack files both ways and .3ds as
// output only. An .obj goes through ParseObj into ObjData, whose separately indexed corners
// ObjBuildMesh expands, cleans, welds and turns into a CMesh with 16-bit indices. A .mesh is
// unwrapped, opened as a pack and checked in full before its arrays are copied. The writers first
// run CheckForWriting and then build the whole file in memory. MeshLoad and MeshSave choose among
// these by the path's extension and log failures; the formatting functions hand their reason back
// through why.
constexpr u32 WHY_CHARS = 160;

// The record of the 'MESH' chunk: nine counted arrays.
struct MeshFileData {
    PackArray<float3> positions;
    // MeshFormatMeshFile leaves weights, bones, colors, tangents and bitangents empty, and
    // MeshLoadFromMemory does not look at them.
    PackArray<u32> weights;
    PackArray<u32> bones;
    PackArray<u32> colors;
    PackArray<float3> normals;
    PackArray<float3> tangents;
    PackArray<float3> bitangents;
    PackArray<float2> texCoords;
    // Three per triangle, each below the position count; the loader checks both before it copies
    // anything.
    PackArray<u16> indices;
};

// Describes MeshFileData to the pack file when the chunk is set and when it is locked, so a change
// to the struct needs the matching change here.
const PackTypeDef g_meshFileData[] = {
    PACK_FIELD(MeshFileData, positions, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
    PACK_FIELD(MeshFileData, weights, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(MeshFileData, bones, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(MeshFileData, colors, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(MeshFileData, normals, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
    PACK_FIELD(MeshFileData, tangents, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
    PACK_FIELD(MeshFileData, bitangents, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
    PACK_FIELD(MeshFileData, texCoords, PACK_TYPE_ARRAY, g_packTypeFloat2, 0),
    PACK_FIELD(MeshFileData, indices, PACK_TYPE_ARRAY, g_packTypeWord, 0),
    PACK_END(MeshFileData, "MeshFileData", 72),
};

// The working vertex of the ".obj" reader: position, normal and texture
// coordinate set 0, the only components it fills or reads.
constexpr u32 OBJ_VERTEX_BYTES = 32;
// The position's three floats take bytes 0 to 11, the normal 12 to 23 and the texture coordinate
// 24 to 31, which makes up the 32 bytes.
constexpr u32 OBJ_NORMAL_OFFSET = 12;
constexpr u32 OBJ_TEXCOORD_OFFSET = 24;
// Triangles one ".obj" file may hold (the working mesh takes about 100
// bytes per triangle, twice over while it is cleaned).
constexpr u32 OBJ_MAX_TRIANGLES = 1u << 20;

// Returns false in every case, so a caller can report and leave in one statement. Without a buffer
// the message is dropped and the failure still counts.
template <typename... Args>
bool Fail(char* why, u32 whyChars, const char* format, Args... args) {
    if (why && whyChars)
        StrPrintf(why, whyChars, format, args...);
    return false;
}

// What the writers need of a mesh beyond its invariants: components as
// arrays with one entry per vertex or none.
bool CheckForWriting(const CMesh& mesh, char* why, u32 whyChars) {
    if (!MeshCheck(mesh, why, whyChars))
        return false;
    const u32 n = mesh.positions.Count();
    if (mesh.normals.Count() && mesh.normals.Count() != n)
        return Fail(why, whyChars, "%u normals for %u vertices", mesh.normals.Count(), n);
    if (mesh.texcoords[0].Count() && mesh.texcoords[0].Count() != n)
        return Fail(why, whyChars, "%u texture coordinates for %u vertices", mesh.texcoords[0].Count(), n);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] .obj text reader

namespace {

// A cursor over the file's bytes that knows its line (a line ends at "\n",
// "\r\n" or a lone "\r").
class CTextReader {
public:
    // Keeps a pointer to the caller's bytes and does not copy them, so they must outlive the
    // reader. The count sets the end; no terminator is needed.
    CTextReader(const char* data, u32 count) : m_data(data), m_count(count) {}

    // For "\r\n" the line is counted at the "\n" only: m_pos has already moved on, so Peek shows
    // what follows the "\r". Bytes come back as 0 to 255, which keeps a byte of 0xFF apart from
    // the -1 that marks the end.
    int Get() {
        if (m_pos >= m_count)
            return -1;
        const char c = m_data[m_pos++];
        if (c == '\n' || (c == '\r' && Peek() != '\n'))
            ++m_line;
        return static_cast<unsigned char>(c);
    }
    int Peek() const { return m_pos < m_count ? static_cast<unsigned char>(m_data[m_pos]) : -1; }
    u32 Line() const { return m_line; }

    // Stops at line ends, so a number missing from one line is not taken from the next.
    void SkipSpaces() {
        while (Peek() == ' ' || Peek() == '\t')
            ++m_pos;
    }
    // Up to and including the line's end, and any empty lines after it.
    void SkipLine() {
        int c;
        while ((c = Get()) != -1 && c != '\n' && c != '\r') {
        }
        // Also takes the "\n" left over when the loop above stopped at the "\r" of a "\r\n". Going
        // through Get keeps the line count right.
        while (Peek() == '\n' || Peek() == '\r')
            Get();
    }
    bool AtLineEnd() const { return Peek() == -1 || Peek() == '\n' || Peek() == '\r'; }

    // A float after spaces: digits, signs, points and exponents, at most 63
    // characters. False when there is none or it is not finite.
    bool Float(float* out) {
        SkipSpaces();
        char text[64];
        u32 n = 0;
        // Leaves the last of the 64 characters for the terminator.
        while (n < 63) {
            const int c = Peek();
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
                break;
            text[n++] = static_cast<char>(c);
            ++m_pos;
        }
        text[n] = 0;
        const char* end = text;
        *out = StrToFloat(text, &end);
        // The conversion must use up the whole run, so "1.5-2" is refused and not read as 1.5. A
        // run without characters fails as well, which covers words and line ends.
        return n && end == text + n && std::isfinite(*out);
    }
    // An unsigned integer of digits; 0 digits gives *digits 0. False when it
    // does not fit 32 bits.
    bool Unsigned(u32* out, u32* digits) {
        u64 value = 0;
        *digits = 0;
        // The range is tested after each digit, so value is at most 0xFFFFFFFF before it is
        // multiplied and the 64-bit sum cannot overflow. 4294967295 is accepted, 4294967296 is
        // not; on failure out is left unwritten.
        while (Peek() >= '0' && Peek() <= '9') {
            value = value * 10 + u32(Peek() - '0');
            ++m_pos;
            ++*digits;
            if (value > 0xFFFFFFFFu)
                return false;
        }
        *out = static_cast<u32>(value);
        return true;
    }

private:
    const char* m_data;
    u32 m_count;
    u32 m_pos = 0;
    u32 m_line = 1;
};

// The three index arrays grow together: corner j of triangle k sits at 3 * k + j in each.
// Positions, texture coordinates and normals keep their own numbering here, as in the text, until
// ObjBuildMesh joins them.
struct ObjData {
    TArray<float3, 21> positions;
    TArray<float2, 32> texcoords;
    TArray<float3, 21> normals;
    TArray<i32> posIndex, texIndex, normIndex;  // three per triangle; -1: none
    bool hadTexcoords = false;
    bool hadNormals = false;
};

// Swaps y and z and negates both: (1, 2, 3) becomes (1, -3, -2). Applying it twice gives the input
// back, so the writer uses the same formula. It is a reflection, which is why reader and writer
// both reverse the order of a triangle's corners.
float3 FromObj(const float3& p) { return {p.x, -p.z, -p.y}; }

// An optional reference after a slash: empty or 0 means none (-1); false
// when it is negative, too large or names an entry not yet read.
bool OptionalIndex(CTextReader& r, u32 count, const char* what, i32* out, char* why, u32 whyChars) {
    u32 value, digits;
    *out = -1;
    if (r.Peek() == '-')
        return Fail(why, whyChars, "negative (relative) indices are not read");
    if (!r.Unsigned(&value, &digits))
        return Fail(why, whyChars, "%s number too large", what);
    // No digits, as between the slashes of "7//5", and an explicit 0 both leave the -1 in place
    // and count as success.
    if (!digits || !value)
        return true;
    if (value > count)
        return Fail(why, whyChars, "%s %u does not exist (%u read so far)", what, value, count);
    *out = i32(value - 1);
    return true;
}

// One face corner: position[/[texture][/normal]], 1-based. -1 for none.
bool ReadCorner(CTextReader& r, const ObjData& d, i32 corner[3], char* why, u32 whyChars) {
    // Gives zero-based numbers: "7/2/5" becomes 6, 1, 4, "7//5" becomes 6, -1, 4 and "7" becomes
    // 6, -1, -1. Unlike the other two, the position is required. Each number is checked against
    // what has been read so far, so ObjBuildMesh can index without further tests.
    u32 value, digits;
    if (r.Peek() == '-')
        return Fail(why, whyChars, "negative (relative) indices are not read");
    if (!r.Unsigned(&value, &digits) || !digits)
        return Fail(why, whyChars, "a face corner needs a position number");
    if (value == 0 || value > d.positions.Count())
        return Fail(why, whyChars, "position %u does not exist (%u read so far)", value, d.positions.Count());
    corner[0] = i32(value - 1);
    corner[1] = corner[2] = -1;
    if (r.Peek() != '/')
        return true;
    r.Get();
    if (!OptionalIndex(r, d.texcoords.Count(), "texture coordinate", &corner[1], why, whyChars))
        return false;
    if (r.Peek() != '/')
        return true;
    r.Get();
    return OptionalIndex(r, d.normals.Count(), "normal", &corner[2], why, whyChars);
}

// Takes one line per pass, chosen by its first letters; commands other than v, vt, vn and f are
// skipped. False comes with a reason in why and the line it belongs to.
bool ParseObj(CTextReader& r, ObjData& d, char* why, u32 whyChars, u32* line) {
    for (;;) {
        // The line number is noted before anything of the line is consumed, so an error names the
        // line where the command stands.
        r.SkipSpaces();
        *line = r.Line();
        const int c = r.Get();
        if (c == -1)
            return true;
        if (c == 'v') {
            const int kind = r.Get();
            // The line end is already consumed here; falling through to SkipLine would lose the
            // following line.
            if (kind == -1 || kind == '\n' || kind == '\r')
                continue;
            if (kind == ' ' || kind == '\t') {
                float3 p;
                if (!r.Float(&p.x) || !r.Float(&p.y) || !r.Float(&p.z))
                    return Fail(why, whyChars, "a position needs three numbers");
                // Further numbers on the line are left for SkipLine and have no effect.
                d.positions.Add(FromObj(p));
            } else if (kind == 't') {
                float2 t{0.0f, 0.0f};
                if (!r.Float(&t.x))
                    return Fail(why, whyChars, "a texture coordinate needs a number");
                r.SkipSpaces();
                // The second number may be missing and then counts as 0, but text that is not a
                // number in its place is an error.
                if (!r.AtLineEnd() && !r.Float(&t.y))
                    return Fail(why, whyChars, "a texture coordinate's second number is not a number");
                // The vertical coordinate is flipped: 0.25 in the file is stored as 0.75, and a
                // missing one as 1.
                d.texcoords.Add(float2{t.x, 1.0f - t.y});
                d.hadTexcoords = true;
            } else if (kind == 'n') {
                float3 n;
                if (!r.Float(&n.x) || !r.Float(&n.y) || !r.Float(&n.z))
                    return Fail(why, whyChars, "a normal needs three numbers");
                d.normals.Add(FromObj(n));
                d.hadNormals = true;
            }
        } else if (c == 'f' && (r.Peek() == ' ' || r.Peek() == '\t')) {
            // Corners up to the line's end; from the third on, only while a
            // number follows (anything else ends the face).
            TArray<i32> corners;
            u32 count = 0;
            r.SkipSpaces();
            while (!r.AtLineEnd()) {
                // Bounds the corner list while it grows, so one endless face cannot use up memory
                // before the exact test below. With count corners read, one more makes count - 1
                // triangles; the conditional avoids going below zero at the first corner.
                if (d.posIndex.Count() / 3 + (count ? count - 1 : 0) > OBJ_MAX_TRIANGLES)
                    return Fail(why, whyChars, "more than %u triangles", OBJ_MAX_TRIANGLES);
                i32 corner[3];
                if (!ReadCorner(r, d, corner, why, whyChars))
                    return false;
                corners.Append(corner, 3);
                ++count;
                r.SkipSpaces();
                // Lets a remark follow a complete face: "f 1 2 3 # note" is a triangle, while "f 1
                // 2 # note" fails in ReadCorner.
                if (count >= 3 && !(r.Peek() >= '0' && r.Peek() <= '9'))
                    break;
            }
            if (count < 3)
                return Fail(why, whyChars, "a face needs three corners, this one has %u", count);
            if (d.posIndex.Count() / 3 + count - 2 > OBJ_MAX_TRIANGLES)
                return Fail(why, whyChars, "more than %u triangles", OBJ_MAX_TRIANGLES);
            // A triangle as it is; a quad as (0, 1, 2) and (2, 3, 0); a larger
            // polygon goes on as a fan around corner 0, (0, k - 1, k), so
            // every corner is kept.
            auto corner = [&](u32 k) {
                // All three arrays get an entry even when a reference is -1, or their positions
                // would drift apart.
                d.posIndex.Add(corners[3 * k]);
                d.texIndex.Add(corners[3 * k + 1]);
                d.normIndex.Add(corners[3 * k + 2]);
            };
            // Six corners give (0, 1, 2), (2, 3, 0), (0, 3, 4) and (0, 4, 5), that is count - 2
            // triangles, the number tested above.
            corner(0), corner(1), corner(2);
            if (count >= 4)
                corner(2), corner(3), corner(0);
            for (u32 k = 4; k < count; ++k)
                corner(0), corner(k - 1), corner(k);
        }
        // A first character that was itself a line end means the line is over; skipping again
        // would swallow the next one.
        if (c != '\n' && c != '\r')
            r.SkipLine();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] .obj geometry

namespace {

// The D3DX stand-in's pipeline: one vertex per corner, cleaned, normals
// from the faces (area-weighted), identical vertices welded, optimised.
// The first attribute range becomes the mesh.
CMesh* ObjBuildMesh(const ObjData& d, const wchar* name) {
    const u32 triangles = d.posIndex.Count() / 3;
    if (!triangles) {
        LogPrintf(LOG_ERROR, u"'%s': no faces", name);
        return nullptr;
    }
    if (triangles > OBJ_MAX_TRIANGLES) {
        LogPrintf(LOG_ERROR, u"'%s': %u triangles; a mesh file holds at most %u", name, triangles, OBJ_MAX_TRIANGLES);
        return nullptr;
    }
    // 32-bit indices are needed at this stage: with a vertex of its own for each corner, more than
    // 21845 triangles already pass the 16-bit range. Only the welded result has to fit.
    DxMesh* mesh = DxMeshCreate(triangles, 3 * triangles, DX_MESH_32BIT | DX_MESH_SYSTEMMEM, OBJ_VERTEX_BYTES);
    if (!mesh) {
        LogPrintf(LOG_ERROR, u"'%s': the mesh of %u triangles cannot be made", name, triangles);
        return nullptr;
    }
    byte* vertices = DxMeshVertices(mesh);
    u32* indices = DxMeshIndices(mesh);
    for (u32 k = 0; k < triangles; ++k)
        for (u32 j = 0; j < 3; ++j) {
            const u32 corner = 3 * k + (2 - j);  // reversed: the axis change is a reflection
            byte* v = vertices + size_t(3 * k + j) * OBJ_VERTEX_BYTES;
            std::memcpy(v, &d.positions[u32(d.posIndex[corner])], 12);
            // Both tests matter: the file may have texture coordinates while this corner names
            // none, and -1 must not be used as an index.
            if (d.hadTexcoords && d.texIndex[corner] >= 0)
                std::memcpy(v + OBJ_TEXCOORD_OFFSET, &d.texcoords[u32(d.texIndex[corner])], 8);
            // A normal from the file lasts only if the cleaning below gives no mesh; otherwise the
            // computed normals are written at the same offset.
            if (d.hadNormals && d.normIndex[corner] >= 0)
                std::memcpy(v + OBJ_NORMAL_OFFSET, &d.normals[u32(d.normIndex[corner])], 12);
            indices[3 * k + j] = 3 * k + j;
        }
    TArray<u32> adjacency(3 * triangles), cleanAdjacency(3 * triangles);
    // An epsilon of 0 treats corners as shared only where their positions are exactly equal.
    DxMeshGenerateAdjacency(mesh, 0.0f, adjacency.Ptr());
    // If cleaning fails, the uncleaned mesh goes on and the steps inside the block are left out.
    if (DxMesh* clean = DxMeshClean(DX_CLEAN_SIMPLIFICATION, mesh, adjacency.Ptr(), cleanAdjacency.Ptr())) {
        DxMeshRelease(mesh);
        mesh = clean;
        // Adjacency describes one particular state of the mesh, so it is made anew after the
        // cleaning and again after the weld; the old table would point at the wrong faces.
        DxMeshGenerateAdjacency(mesh, 0.0f, adjacency.Ptr());
        DxMeshComputeNormals(mesh, OBJ_NORMAL_OFFSET, adjacency.Ptr(),
                             DX_TANGENT_GENERATE_IN_PLACE | DX_TANGENT_CALCULATE_NORMALS | DX_TANGENT_WEIGHT_BY_AREA);
        // Corners that now agree in everything share one vertex, so that a
        // mesh of many triangles still fits 16-bit indices.
        DxMeshWeldIdentical(mesh);
        DxMeshGenerateAdjacency(mesh, 0.0f, adjacency.Ptr());
        // The array now serves as the optimiser's output and is sized to the faces that are left.
        cleanAdjacency.SetCount(3 * DxMeshGetFaceCount(mesh));
        DxMesh* optimised = DxMeshOptimize(
            mesh, DX_MESHOPT_COMPACT | DX_MESHOPT_ATTRSORT | DX_MESHOPT_VERTEXCACHE | DX_MESHOPT_DEVICEINDEPENDENT,
            adjacency.Ptr(), cleanAdjacency.Ptr(), nullptr, nullptr);
        if (optimised) {
            DxMeshRelease(mesh);
            mesh = optimised;
        }
    }
    CMesh* out = nullptr;
    DxAttributeRange range;
    // The table comes from the attribute sort in the optimise step. Without one the result is an
    // empty CMesh, not null.
    if (DxMeshGetAttributeTable(mesh, &range, 1)) {
        // Tested before the indices are narrowed to u16, where larger numbers would be cut without
        // notice.
        if (range.vertexCount > MESH_MAX_VERTICES) {
            LogPrintf(LOG_ERROR, u"'%s': %u distinct vertices; a mesh holds at most %u", name, range.vertexCount,
                      MESH_MAX_VERTICES);
            DxMeshRelease(mesh);
            return nullptr;
        }
        out = new CMesh;
        out->vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_TEXCOORD0;
        // The range may start part way into the mesh, so its indices are rebased to its first
        // vertex: with vertexStart 100, index 103 becomes 3.
        const u32* src = DxMeshIndices(mesh) + size_t(range.faceStart) * 3;
        u16* dst = out->indices.Grow(range.faceCount * 3);
        for (u32 i = 0; i < range.faceCount * 3; ++i)
            dst[i] = static_cast<u16>(src[i] - range.vertexStart);
        float3* p = out->positions.Grow(range.vertexCount);
        float3* n = out->normals.Grow(range.vertexCount);
        float2* t = out->texcoords[0].Grow(range.vertexCount);
        const byte* v = DxMeshVertices(mesh) + size_t(range.vertexStart) * OBJ_VERTEX_BYTES;
        // Splits the interleaved 32-byte vertices into the separate arrays of CMesh.
        for (u32 i = 0; i < range.vertexCount; ++i, v += OBJ_VERTEX_BYTES) {
            std::memcpy(&p[i], v, 12);
            std::memcpy(&n[i], v + OBJ_NORMAL_OFFSET, 12);
            std::memcpy(&t[i], v + OBJ_TEXCOORD_OFFSET, 8);
        }
    } else {
        out = new CMesh;
    }
    DxMeshRelease(mesh);
    return out;
}

}  // namespace

// Returns a new mesh that the caller owns, or null after logging why. The text is only read during
// the call and need not end in a zero.
CMesh* MeshReadObjFromMemory(u32 bytes, const void* data, const wchar* name) {
    const char* text = static_cast<const char*>(data);
    // Editors that write UTF-8 may start the file with a byte-order mark.
    if (bytes >= 3 && !std::memcmp(text, "\xEF\xBB\xBF", 3)) {
        text += 3;
        bytes -= 3;
    }
    CTextReader reader(text, bytes);
    ObjData obj;
    char why[WHY_CHARS];
    u32 line = 1;
    if (!ParseObj(reader, obj, why, sizeof why, &line)) {
        LogPrintf(LOG_ERROR, u"'%s' line %u: %S", name, line, why);
        return nullptr;
    }
    return ObjBuildMesh(obj, name);
}

// ---------------------------------------------------------------------------
// [SECTION] .obj writer

bool MeshFormatObj(const CMesh& mesh, TArray<char>* out, char* why, u32 whyChars) {
    if (!CheckForWriting(mesh, why, whyChars))
        return false;
    const bool normals = mesh.normals.Count() != 0, texcoords = mesh.texcoords[0].Count() != 0;
    // The text starts as a lone terminator, because StrAppendPrintf extends a terminated string.
    out->SetCount(0);
    out->Add(0);
    StrAppendPrintf(out, "o Mesh01\ng default\n");
    // The same axis change as FromObj, so a position read back lands where it was, to the digits
    // printed.
    for (const float3& p : mesh.positions)
        StrAppendPrintf(out, "v %f %f %f\n", p.x, -p.z, -p.y);
    for (const float3& n : mesh.normals)
        StrAppendPrintf(out, "vn %f %f %f\n", n.x, -n.z, -n.y);
    for (const float2& t : mesh.texcoords[0])
        StrAppendPrintf(out, "vt %f %f %f\n", t.x, t.y, 0.0f);
    // The second and third corners are swapped to match the reflection, and numbers start at 1:
    // triangle 0, 1, 2 is written as "f 1 3 2". The reader reverses that to 1, 2, 0, the same
    // triangle with the same winding.
    for (u32 i = 0; i + 2 < mesh.indices.Count(); i += 3) {
        const u32 c[3] = {mesh.indices[i] + 1u, mesh.indices[i + 2] + 1u, mesh.indices[i + 1] + 1u};
        // One number serves position, texture coordinate and normal alike, since CheckForWriting
        // has made sure each array present has one entry per vertex. The four forms leave out what
        // the mesh lacks.
        if (normals && texcoords)
            StrAppendPrintf(out, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", c[0], c[0], c[0], c[1], c[1], c[1], c[2], c[2],
                            c[2]);
        else if (normals)
            StrAppendPrintf(out, "f %u//%u %u//%u %u//%u\n", c[0], c[0], c[1], c[1], c[2], c[2]);
        else if (texcoords)
            StrAppendPrintf(out, "f %u/%u %u/%u %u/%u\n", c[0], c[0], c[1], c[1], c[2], c[2]);
        else
            StrAppendPrintf(out, "f %u %u %u\n", c[0], c[1], c[2]);
    }
    out->Truncate(out->Count() - 1);  // the text without its terminator
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] .3ds writer

namespace {

// Writes nested chunks, each a 16-bit id and a 32-bit length followed by its content. Lengths are
// unknown at the start, so Open writes 0 and Close fills in the real value. Chunks close innermost
// first, and each Open needs its Close.
class CChunkWriter {
public:
    explicit CChunkWriter(TArray<byte>* out) : m_out(out) {}
    void Open(u16 id) {
        Put(&id, 2);
        const u32 zero = 0;
        Put(&zero, 4);
        // Remembers where the content starts, just behind the six header bytes. An offset stays
        // valid when the array moves as it grows; a pointer would not.
        m_open.Add(m_out->Count());
    }
    void Close() {
        const u32 start = m_open.Top();
        m_open.Truncate(m_open.Count() - 1);
        // The length includes the header and all inner chunks: two bytes of content give 8. The
        // length field lies in the four bytes before the content.
        const u32 length = m_out->Count() - start + 6;
        std::memcpy(m_out->Ptr() + start - 4, &length, 4);
    }
    void Put(const void* data, u32 bytes) { m_out->Append(static_cast<const byte*>(data), bytes); }
    // Keeps the low 16 bits only, so callers must check the range first, as MeshFormat3ds does.
    void U16(u32 v) {
        const u16 w = static_cast<u16>(v);
        Put(&w, 2);
    }

private:
    TArray<byte>* m_out;
    TArray<u32, 64> m_open;
};

}  // namespace

bool MeshFormat3ds(const CMesh& mesh, TArray<byte>* out, char* why, u32 whyChars) {
    if (!CheckForWriting(mesh, why, whyChars))
        return false;
    const u32 v = mesh.positions.Count(), f = mesh.indices.Count() / 3;
    // Both counts are stored as 16-bit numbers. The test stands before out is cleared, so a
    // refused mesh leaves the caller's array as it was.
    if (v > 0xFFFF || f > 0xFFFF)
        return Fail(why, whyChars, "%u vertices and %u faces; a .3ds object holds at most 65,535 of each", v, f);
    out->SetCount(0);
    CChunkWriter w(out);
    w.Open(0x4D4D);
    w.Open(0x3D3D);
    w.Open(0x4000);
    // Seven bytes: six letters and the terminating zero, which is part of the data.
    w.Put("Mesh01", 7);
    w.Open(0x4100);
    w.Open(0x4110);
    w.U16(v);
    // Positions go out as they are, three floats each, without the axis change of the .obj writer.
    w.Put(mesh.positions.Ptr(), 12 * v);
    w.Close();
    w.Open(0x4120);
    w.U16(f);
    for (u32 i = 0; i < f; ++i) {
        // Three 16-bit corners straight from the index array and a zero word make eight bytes per
        // face.
        w.Put(&mesh.indices[3 * i], 6);
        w.U16(0);
    }
    w.Close();
    w.Open(0x4140);
    w.U16(v);
    for (u32 i = 0; i < v; ++i) {
        // The block is written even for a mesh without texture coordinates, with zeros for each
        // vertex.
        const float2 t = mesh.texcoords[0].Count() ? mesh.texcoords[0][i] : float2{0.0f, 0.0f};
        w.Put(&t, 8);
    }
    w.Close();
    w.Open(0x4150);
    const u32 group = 1;
    for (u32 i = 0; i < f; ++i)
        w.Put(&group, 4);
    w.Close();
    w.Close();  // 0x4100
    w.Close();  // 0x4000
    w.Close();  // 0x3D3D
    w.Close();  // 0x4D4D
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] .mesh files

bool MeshFormatMeshFile(const CMesh& mesh, TArray<byte>* out, char* why, u32 whyChars) {
    if (!CheckForWriting(mesh, why, whyChars))
        return false;
    // Fields not set below stay zero and are stored as empty arrays. The others borrow the mesh's
    // memory, which outlives the pack; the casts are there because PackArray holds non-const
    // pointers.
    MeshFileData record{};
    record.positions = {mesh.positions.Count(), const_cast<float3*>(mesh.positions.Ptr())};
    record.normals = {mesh.normals.Count(), const_cast<float3*>(mesh.normals.Ptr())};
    record.texCoords = {mesh.texcoords[0].Count(), const_cast<float2*>(mesh.texcoords[0].Ptr())};
    record.indices = {mesh.indices.Count(), const_cast<u16*>(mesh.indices.Ptr())};
    IPackFile* pack = PackFileCreate(MESH_FILE_TYPE);
    if (!pack)
        return Fail(why, whyChars, "the pack file cannot be made");
    pack->SetChunk(MESH_FILE_TYPE, 0, g_meshFileData, &record);
    TArray<byte> image;
    // The image is an array of its own, so the pack can be released before the image is wrapped
    // into out.
    pack->Serialize(&image);
    pack->Release();
    PackImageWrap(image, out);
    return true;
}

// Gives a new mesh owned by the caller, or null after one logged error. The input is checked in
// layers: the wrapper, then the pack file, then the counts and indices of the record.
CMesh* MeshLoadFromMemory(u32 bytes, const void* data, const wchar* name) {
    TArray<byte> plain;
    const char* why = nullptr;
    // On success data and bytes are redirected to the unwrapped image. That may lie in plain,
    // which therefore has to live until the pack is released.
    if (!PackImageUnwrap(MESH_FILE_TYPE, bytes, data, &plain, &data, &bytes, &why)) {
        if (bytes < 4)
            LogPrintf(LOG_ERROR, u"'%s': not a mesh file (%u bytes)", name, bytes);
        else
            LogPrintf(LOG_ERROR, u"'%s': not a mesh file (%S)", name, why);
        return nullptr;
    }
    IPackFile* pack = PackFileOpenMemory(PACKFILE_CREATE_READ_ONLY, bytes, data);
    if (!pack) {
        LogPrintf(LOG_ERROR, u"'%s': the pack file is damaged", name);
        return nullptr;
    }
    u32 recordBytes = 0;
    const MeshFileData* record =
        static_cast<const MeshFileData*>(pack->LockChunk(MESH_FILE_TYPE, 0, g_meshFileData, &recordBytes));
    CMesh* mesh = nullptr;
    const char* problem = nullptr;
    // The first failing test names the problem. The order matters: the later tests read through
    // record, and the index loop needs the position count.
    if (!record) {
        problem = "it has no readable mesh chunk";
    } else if (record->positions.count > MESH_MAX_VERTICES) {
        problem = "it has more than 65,536 vertices";
    } else if (record->normals.count && record->normals.count != record->positions.count) {
        problem = "its normals do not match its positions";
    } else if (record->texCoords.count && record->texCoords.count != record->positions.count) {
        problem = "its texture coordinates do not match its positions";
    } else if (record->indices.count % 3) {
        problem = "its indices are not whole triangles";
    } else {
        // With no positions any index fails, as even 0 is not below 0. A file with neither
        // positions nor indices passes and gives an empty mesh.
        for (u32 i = 0; i < record->indices.count && !problem; ++i)
            if (record->indices.data[i] >= record->positions.count)
                problem = "an index is not below the vertex count";
    }
    if (problem) {
        LogPrintf(LOG_ERROR, u"'%s': not a usable mesh file: %S", name, problem);
    } else {
        mesh = new CMesh;
        // A format bit is set only for an array that has entries, so the format matches what the
        // mesh holds.
        if (record->positions.count) {
            mesh->vertexFormat |= GR_FVF_POSITION;
            mesh->positions.Assign(record->positions.data, record->positions.count);
        }
        if (record->normals.count) {
            mesh->vertexFormat |= GR_FVF_NORMAL;
            mesh->normals.Assign(record->normals.data, record->normals.count);
        }
        if (record->texCoords.count) {
            mesh->vertexFormat |= GR_FVF_TEXCOORD0;
            mesh->texcoords[0].Assign(record->texCoords.data, record->texCoords.count);
        }
        mesh->indices.Assign(record->indices.data, record->indices.count);
    }
    // The record belongs to the pack, so it is unlocked only after the arrays have been copied,
    // and only if the lock succeeded.
    if (record)
        pack->UnlockChunk(MESH_FILE_TYPE);
    pack->Release();
    return mesh;
}

// ---------------------------------------------------------------------------
// [SECTION] By extension

namespace {

enum class EMeshKind { Other, Obj, Max3ds, Mesh };

// Goes by the name alone, ignoring case; the content is not looked at. A path without an extension
// counts as Other.
EMeshKind KindOf(const wchar* path) {
    const wchar* ext = PathGetExt(path);
    if (!ext)
        return EMeshKind::Other;
    if (!StrCmpI(ext, u".obj"))
        return EMeshKind::Obj;
    if (!StrCmpI(ext, u".3ds"))
        return EMeshKind::Max3ds;
    if (!StrCmpI(ext, u".mesh"))
        return EMeshKind::Mesh;
    return EMeshKind::Other;
}

}  // namespace

// Returns a new mesh for the caller to own, or null. An unknown extension gives null without a log
// entry, while .3ds is logged first and then turned away by the same test.
CMesh* MeshLoad(const wchar* path) {
    const EMeshKind kind = KindOf(path);
    if (kind == EMeshKind::Max3ds)
        LogPrintf(LOG_ERROR, u"'%s': .3ds files are written, not read (load a .obj or .mesh file)", path);
    if (kind != EMeshKind::Obj && kind != EMeshKind::Mesh)
        return nullptr;
    const wchar* name = path;
    TArray<u8> content;
    if (!PackageReadDiskFile(path, &content)) {
        LogPrintf(LOG_ERROR, u"'%s': cannot be opened", name);
        return nullptr;
    }
    // The file's bytes live in content until the return, which is long enough: both readers copy
    // what they keep.
    if (kind == EMeshKind::Obj)
        return MeshReadObjFromMemory(content.Count(), content.Ptr(), name);
    return MeshLoadFromMemory(content.Count(), content.Ptr(), name);
}

// The file is formatted completely in memory before the disk is touched, so a mesh that cannot be
// written leaves an existing file alone. False comes after any failure.
bool MeshSave(const CMesh& mesh, const wchar* path) {
    const EMeshKind kind = KindOf(path);
    if (kind == EMeshKind::Other) {
        LogPrintf(LOG_ERROR, u"Couldn't write '%s': a mesh is saved as .obj, .3ds or .mesh (by the name's extension).",
                  path);
        return false;
    }
    char why[WHY_CHARS];
    TArray<byte> bytes;
    bool ok = false;
    if (kind == EMeshKind::Obj) {
        TArray<char> text;
        ok = MeshFormatObj(mesh, &text, why, sizeof why);
        // The count leaves out the terminator, so the file holds the text alone. Copying it to
        // bytes lets all three formats share the save below.
        if (ok)
            bytes.Assign(reinterpret_cast<const byte*>(text.Ptr()), text.Count());
    } else if (kind == EMeshKind::Max3ds) {
        ok = MeshFormat3ds(mesh, &bytes, why, sizeof why);
    } else {
        ok = MeshFormatMeshFile(mesh, &bytes, why, sizeof why);
    }
    // Each formatter fills why before it returns false, so the text is set whenever it is printed
    // here.
    if (!ok) {
        LogPrintf(LOG_ERROR, u"Couldn't write '%s': %S.", path, why);
        return false;
    }
    bool opened = false;
    if (!FileSave(path, bytes.Ptr(), bytes.Count(), &opened)) {
        // A file that did open has said that the save failed after that.
        if (!opened)
            LogPrintf(LOG_ERROR, u"Couldn't not open '%s' for writing.", path);
        return false;
    }
    return true;
}
