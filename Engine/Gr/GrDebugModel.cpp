// The debug model: coloured triangles, lines and boxes collected in world
// space and moved into two dynamic vertex sets of one ordinary model.
// Lines are degenerate triangles (a, b, b) drawn through a wireframe
// material, so each shows as its edge a-b.
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrTrans.h"

namespace {

constexpr u32 TEXOP_BLEND_ALPHA = 7;
constexpr u32 TEXFLAG_MODULATE = 0x62;
constexpr u32 TEXFLAG_WIREFRAME = 0x400000;

GrDebugVertex Vertex(const float3& p, u32 color) { return GrDebugVertex{p.x, p.y, p.z, color, 0.0f, 0.0f}; }

// The lock and unlock run for an empty list too, so a set whose list was cleared is given 0
// vertices; just the copy is skipped.
void Upload(HGrDynaset set, const TArray<GrDebugVertex, 64>& list, const GrBox& bound) {
    void* dest = GrDynasetLockVertices(set, list.Count());
    if (list.Count())
        std::memcpy(dest, list.Ptr(), list.Bytes());
    GrDynasetUnlockVertices(set, bound.min, bound.max);
}

}  // namespace

CGrDebugModel::CGrDebugModel() { GrBoxSetEmpty(&m_bound); }

CGrDebugModel* GrDebugModelCreate() {
    auto* model = new CGrDebugModel;
    model->AddRef();
    return model;
}

// The count is checked before the decrement: going down from 0 would miss the test for 0 and the
// object would not be deleted.
void CGrDebugRefCounted::Release() {
    ASSERTMSG(m_refCount, "m_refCount.count");
    if (--m_refCount == 0)
        delete this;
}

CGrDebugModel::~CGrDebugModel() {
    HandleCloseSafe(m_area);
    HandleCloseSafe(m_model);
    HandleCloseSafe(m_triangleSet);
    HandleCloseSafe(m_lineSet);
    m_triangles.Free();
    m_lines.Free();
}

void CGrDebugModel::AddTriangle(const float3& a, const float3& b, const float3& c, u32 color) {
    GrDebugVertex* v = m_triangles.Grow(3);
    v[0] = Vertex(a, color);
    v[1] = Vertex(b, color);
    v[2] = Vertex(c, color);
    Grow(a);
    Grow(b);
    Grow(c);
}

// A line takes three vertices like a triangle, so the count of m_lines stays a multiple of three.
void CGrDebugModel::AddLine(const float3& a, const float3& b, u32 color) {
    GrDebugVertex* v = m_lines.Grow(3);
    v[0] = Vertex(a, color);
    v[1] = Vertex(b, color);
    v[2] = v[1];
    Grow(a);
    Grow(b);
}

void CGrDebugModel::AddBox(const float3& minimum, const float3& maximum, u32 color, const float* m) {
    float3 corners[8];
    // Bit 0 of the index picks x, bit 1 y and bit 2 z: corner 5 (binary 101) is maximum x, minimum
    // y, maximum z.
    for (u32 i = 0; i < 8; ++i)
        corners[i] = float3{(i & 1) ? maximum.x : minimum.x, (i & 2) ? maximum.y : minimum.y,
                            (i & 4) ? maximum.z : minimum.z};
    // m, when given, is three rows of four with the translation in m[3], m[7] and m[11]. A
    // rotation can make any corner the outermost, so all eight widen the bound; without m the two
    // opposite corners are enough.
    if (m) {
        for (float3& p : corners) {
            const float3 q = p;
            p = float3{m[0] * q.x + m[1] * q.y + m[2] * q.z + m[3], m[4] * q.x + m[5] * q.y + m[6] * q.z + m[7],
                       m[8] * q.x + m[9] * q.y + m[10] * q.z + m[11]};
            Grow(p);
        }
    } else {
        Grow(minimum);
        Grow(maximum);
    }
    // The two corners of an edge differ in one index bit. Twelve edges of three vertices make the
    // 36 reserved below.
    static const u8 edges[12][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {4, 5}, {5, 7},
                                    {7, 6}, {6, 4}, {0, 4}, {1, 5}, {3, 7}, {2, 6}};
    m_lines.ReserveMore(36);
    GrDebugVertex* v = m_lines.Grow(36);
    for (const auto& e : edges) {
        *v++ = Vertex(corners[e[0]], color);
        *v++ = Vertex(corners[e[1]], color);
        *v++ = Vertex(corners[e[1]], color);
    }
}

// The model, its sets and the area stay, so the next Update with new shapes just uploads vertices.
u32 CGrDebugModel::Clear() {
    GrBoxSetEmpty(&m_bound);
    m_triangles.SetCount(0);
    m_lines.SetCount(0);
    return 0;
}

void CGrDebugModel::Update() {
    if (!m_triangles.Count() && !m_lines.Count())
        return;
    // Built on the first Update that has something to show. Positions in sets and materials must
    // agree: 0 is triangles, 1 is lines.
    if (!m_model) {
        HGrTexture texture = GrBuildColorTextureNoFlags(0xFFFFFFFF);
        const u32 op = TEXOP_BLEND_ALPHA;
        const u32 triangleFlags = TEXFLAG_MODULATE, lineFlags = TEXFLAG_MODULATE | TEXFLAG_WIREFRAME;
        HGrMaterial materials[2] = {
            GrMaterialCreateFromLayers(1, &texture, &op, &triangleFlags, nullptr, 0, GR_SORT_DEFAULT),
            GrMaterialCreateFromLayers(1, &texture, &op, &lineFlags, nullptr, GR_MATERIAL_DISABLE_CULLING,
                                       GR_SORT_DEFAULT)};
        m_triangleSet = GrDynasetCreate(GR_DEBUG_FVF, 0);
        m_lineSet = GrDynasetCreate(GR_DEBUG_FVF, 0);
        const HHandle sets[2] = {m_triangleSet, m_lineSet};
        m_model = GrModelCreate(2, sets, materials, nullptr, nullptr);
        HandleClose(texture);
        HandleClose(materials[0]);
        HandleClose(materials[1]);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrModelSetTransform(m_model, 0);
        // An area given before the model existed is applied now; SetArea itself covers the later
        // case.
        if (m_area)
            GrModelSetArea(m_model, m_area);
    }
    Upload(m_triangleSet, m_triangles, m_bound);
    Upload(m_lineSet, m_lines, m_bound);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(m_model, 0);
}

void CGrDebugModel::SetArea(HGrArea area) {
    ASSERTMSG(area, "area");
    // Duplicated before the old one is closed, so passing the area already kept does not lose it.
    HGrArea kept = HandleDuplicate(area);
    HandleCloseSafe(m_area);
    m_area = kept;
    if (m_model)
        GrModelSetArea(m_model, m_area);
}
