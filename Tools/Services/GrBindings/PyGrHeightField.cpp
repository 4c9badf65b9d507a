// gr.buildHeightField: one chunk of terrain from a square window of an
// image's red channel, with filtered normals, tangent frames, two texture
// sets and checkerboard diagonals. Heights point along -z.
#include <algorithm>
#include <cmath>

#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyImage.h"

namespace {

// Turns a window of image texels into one indexed triangle grid and hands it to the engine as a
// model. BuildHeightField checks its arguments, fills (n + 1) by (n + 1) vertices with heights
// from Heights::Sample and normals from FilterNormal, then writes two triangles per cell using the
// same row-major numbering. The buffers go into a geoset, the geoset into a model, and
// PyGrModelWrap makes the Python object.
constexpr u32 HEIGHT_FIELD_FVF = 0x369;  // position, normal, tangent, bitangent, two texture sets
constexpr u32 MAX_CHUNK = 255;           // (N + 1)^2 vertices must fit 16-bit indices

struct Vertex {
    float3 position, normal, tangent, bitangent;
    float2 uv0, uv1;
};
// Four float3 and two float2 take 48 + 16 = 64 bytes with no padding. The mask describes this
// layout to the engine, so the fields and the mask must change together.
static_assert(sizeof(Vertex) == 64, "mask 0x369");

struct Heights {
    const byte* bits;
    i32 width, height;
    // Coordinates outside the image take the nearest edge texel, so a chunk may run past the
    // border. The image must be at least 1 by 1. The result runs from 0 to 1.
    float Sample(i32 x, i32 y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return float(bits[(size_t(y) * size_t(width) + size_t(x)) * 4 + 2]) / 255.0f;
    }
};

float3 Cross(const float3& a, const float3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float3 Normalized(const float3& v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

// Weighs a 5 by 5 neighbourhood into two slopes; K read with its indices swapped serves the
// second. The absolute weights add up to 46, and 0.02173913 is 1/46. Flat ground gives (0, 0, -1),
// and the fixed -1 keeps the length above zero.
float3 FilterNormal(const Heights& map, i32 cx, i32 cy, float h, float xyDist) {
    static const float K[5][5] = {{-1, -2, 0, 2, 1}, {-2, -3, 0, 3, 2}, {-3, -4, 0, 4, 3}, {-2, -3, 0, 3, 2},
                                  {-1, -2, 0, 2, 1}};
    float gx = 0, gy = 0;
    for (i32 dy = -2; dy <= 2; ++dy)
        for (i32 dx = -2; dx <= 2; ++dx) {
            const float s = h * map.Sample(cx + dx, cy + dy) / xyDist;
            gx += K[dy + 2][dx + 2] * s * 0.02173913f;
            gy += K[dx + 2][dy + 2] * s * 0.02173913f;
        }
    return Normalized({gx, gy, -1.0f});
}

PyObject* BuildHeightField(PyObject*, PyObject* args) {
    PyObject *imageObj, *materialObj;
    int x, y;
    unsigned int n;
    float xyDist, uvScale, heightScale, posX, posY;
    if (!PyArg_ParseTuple(args, "OiiIfffffO:buildHeightField", &imageObj, &x, &y, &n, &xyDist, &uvScale,
                          &heightScale, &posX, &posY, &materialObj))
        return nullptr;
    u32 format, width, height;
    const byte* bits;
    if (!PyImageGetLevel(imageObj, &format, &width, &height, &bits)) {
        PyErr_SetString(PyExc_TypeError, "buildHeightField expected a image.Image.");
        return nullptr;
    }
    const HHandle material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "buildHeightField expected a gr.Material.");
        return nullptr;
    }
    if (format != GR_FORMAT_ARGB_8888 || !bits) {
        PyErr_SetString(PyExc_ValueError, "buildHeightField: the image must be gr.FORMAT_ARGB_8888 and not empty.");
        return nullptr;
    }
    if (n < 1 || n > MAX_CHUNK) {
        PyErr_Format(PyExc_ValueError, "buildHeightField: chunkSize must be from 1 to %u.", MAX_CHUNK);
        return nullptr;
    }
    // The reciprocal is listed to refuse a zero xyDist, by which FilterNormal divides. The far
    // corner is tested as well, since finite inputs can still overflow when combined.
    if (!PyGrCheckFinite("buildHeightField", "xyDist, uvScale, heightScale, posX and posY",
                         {xyDist, uvScale, heightScale, posX, posY, 1.0f / xyDist}) ||
        !PyGrCheckFinite("buildHeightField", "the chunk's extent", {posX + float(n) * xyDist, posY - float(n) * xyDist}))
        return nullptr;
    const Heights map{bits, i32(width), i32(height)};
    x = std::clamp(x, 0, i32(width) - 1);
    y = std::clamp(y, 0, i32(height) - 1);
    const float h = -heightScale, invN = 1.0f / float(n), uvStep = uvScale / float(n);
    const u32 side = n + 1, vertexCount = side * side, indexCount = 6 * n * n;
    auto* vb = static_cast<Vertex*>(MEMALLOC(size_t(vertexCount) * sizeof(Vertex)));
    Vertex* curr = vb;
    float py = posY;
    for (u32 j = 0; j <= n; ++j, py -= xyDist) {
        const i32 row = y + i32(j);
        float here = map.Sample(x, row), next = map.Sample(x + 1, row);
        float px = posX;
        for (u32 i = 0; i <= n; ++i, px += xyDist, ++curr) {
            curr->position = {px, py, h * here};
            const float3 nrm = FilterNormal(map, x + i32(i), row, h, xyDist);
            curr->normal = nrm;
            // This is the x axis projected onto the surface plane. Flat ground gives the tangent
            // (1, 0, 0) and the bitangent (0, -1, 0).
            curr->tangent = Normalized(Cross(Cross(nrm, float3{1, 0, 0}), nrm));
            curr->bitangent = Cross(nrm, curr->tangent);
            curr->uv0 = {float(i) * invN, float(j) * invN};
            curr->uv1 = {float(i) * uvStep, float(j) * uvStep};
            here = next;
            next = map.Sample(x + i32(i) + 2, row);
        }
    }
    auto* ib = static_cast<u16*>(MEMALLOC(size_t(indexCount) * sizeof(u16)));
    u16* pi = ib;
    for (u32 r = 0; r < n; ++r)
        for (u32 c = 0; c < n; ++c) {
            const u32 v = side * r + c;
            // tri cuts the cell from v to v + side + 1, alt from v + 1 to v + side, both with the
            // same winding. Parity alternates them between neighbouring cells.
            const u32 tri[6] = {v, v + side + 1, v + side, v, v + 1, v + side + 1};
            const u32 alt[6] = {v, v + 1, v + side, v + side, v + 1, v + side + 1};
            const u32* t = ((c & 1) == (r & 1)) ? tri : alt;
            for (int k = 0; k < 6; ++k)
                *pi++ = u16(t[k]);
        }
    HGrGeoset geoset = GrGeosetCreate(vertexCount, HEIGHT_FIELD_FVF, vb, indexCount, ib,
                                      GR_GEOSET_ADOPT_INDICES | GR_GEOSET_ADOPT_VERTICES);
    if (!geoset) {
        // The geoset adopts the buffers only when it is made, so after a refusal they are still
        // freed here.
        MemFree(vb);
        MemFree(ib);
        PyErr_SetString(PyExc_RuntimeError, "buildHeightField: the engine refused the geometry.");
        return nullptr;
    }
    HGrModel model = GrModelCreate(1, &geoset, &material, nullptr, nullptr);
    // Closes this function's own geoset handle whether or not a model came back; PyGrModelWrap
    // reports a null model.
    HandleClose(geoset);
    return PyGrModelWrap(model, true, "buildHeightField");
}

}  // namespace

PyMethodDef g_pyGrHeightFieldFunctions[] = {
    {"buildHeightField", BuildHeightField, METH_VARARGS,
     "buildHeightField(image, x, y, chunkSize, xyDist, uvScale, heightScale, posX, posY, material) -> gr.Model\n\n"
     "Build a height field chunk from an image."},
    {nullptr, nullptr, 0, nullptr},
};
