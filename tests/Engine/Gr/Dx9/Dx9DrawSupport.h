// Draw-path test support: a back-end shader with passes the test writes, a
// stand-in for the graphics core's objects behind the up-calls (geosets,
// geometries, dynasets, texture sets, submodel transforms, frustums), and a
// writer of draw batches.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Engine/Gr/Dx9/Dx9Draw.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrMatrix.h"

// One pass: a render-state block, a stage-0 block, pass flags, the texture
// layer of stage 0 (-1: none), the generator flags.
struct Dx9TestPass {
    std::vector<u32> renderStates = {0, 0};
    std::vector<u32> stage0 = {0};
    u32 passFlags = 0;
    i32 layer = -1;
    u32 genFlags = 0;
    u32 vertexShaderId = 0xFFFFFFFFu;  // generated unless a shader data id is given
    std::vector<u32> texGen;           // the generated shader's texture-coordinate words
};

// Stage 0 that outputs the texture factor (colour and alpha).
inline std::vector<u32> Dx9FactorStage() { return {0x3E, 2, 3, 0, 2, 3}; }

class Dx9TestShader final : public IDx9::CDxShader {
public:
    Dx9TestShader(DxDeviceContext* context, u32 shaderId, std::vector<Dx9TestPass> passes)
        : CDxShader(context, shaderId), m_passes(std::move(passes)) {}
    u32 ApplyPass(u32 pass, u32 technique, const TArray<DxConstBinding>** pixelConstants, u32* stageCount,
                  const i32** textureLayers, u32* texGenCount, const u32** texGen, u32* passFlags) override {
        Log() += "pass " + std::to_string(m_shaderId) + "." + std::to_string(pass) + " t" + std::to_string(technique) + "\n";
        const Dx9TestPass& p = m_passes[pass];
        IDxShaderApplyStates(m_context, u32(p.renderStates.size()), p.renderStates.data());
        IDxShaderApplyStageStates(m_context, 0, u32(p.stage0.size()), p.stage0.data());
        if (m_context->state.pixelShader) {
            m_context->device->SetPixelShader(nullptr);
            m_context->state.pixelShader = nullptr;
        }
        *pixelConstants = nullptr;
        *stageCount = 1;
        *textureLayers = &p.layer;
        *texGenCount = 0;
        *texGen = nullptr;
        *passFlags = p.passFlags;
        return 1;
    }
    u32 GetPassCount() override { return u32(m_passes.size()); }
    void GetPassInfo(u32 pass, u32, u32* vertexShaderId, u32* genFlags, u32* texGenCount, const u32** texGen) override {
        ++InfoRequests();
        *vertexShaderId = pass < m_passes.size() ? m_passes[pass].vertexShaderId : 0xFFFFFFFFu;
        *genFlags = pass < m_passes.size() ? m_passes[pass].genFlags : 0;
        *texGenCount = pass < m_passes.size() ? u32(m_passes[pass].texGen.size()) : 0;
        *texGen = *texGenCount ? m_passes[pass].texGen.data() : nullptr;
    }
    bool IsValid() override { return !m_passes.empty(); }
    static std::string& Log() {
        static std::string log;
        return log;
    }
    // How often a draw asked for a pass's vertex shader choice.
    static u32& InfoRequests() {
        static u32 count = 0;
        return count;
    }

private:
    std::vector<Dx9TestPass> m_passes;
};

// The graphics core's objects as the draw path asks for them.
struct Dx9FakeCore {
    struct Geometry {
        u32 fvf = 0;
        u32 count = 0;
        std::vector<byte> data;
    };
    struct Geoset {
        std::vector<u16> indices;
        u32 vertexCount = 0, groups = 0;
    };
    struct Dynaset {
        u32 fvf = 0;
        std::vector<byte> data;  // count x stride
        u32 count = 0;
        std::vector<u16> indices;
    };
    std::map<u32, Geometry> geometries;
    std::map<u32, Geoset> geosets;
    std::map<u32, Dynaset> dynasets;
    std::map<u32, std::vector<u32>> collages;
    std::map<u32, std::vector<GrTransformMatrix>> transforms;  // by model id (every submodel alike)
    std::vector<std::string> resident;
    std::vector<u32> residentFrusta;
    std::map<u32, u64> counters;
    std::vector<GrMaterialConstant> deviceConstants;
    float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float depthPlane[4] = {0, 0, 1, 0};  // the depth of a vertex for sorting: its z
    u32 frustumFetches = 0;
    u32 transformFetches = 0;  // model transforms asked for

    static Dx9FakeCore*& Current() {
        static Dx9FakeCore* current = nullptr;
        return current;
    }

    // Installs the stand-ins over the back end's copy of the table (the rest
    // stays the graphics core's); Restore puts the original back.
    void Install() {
        Current() = this;
        m_saved = *IDxUpcalls();
        DdiCallbackTable t = m_saved;
        t.DdiCollageGetTextureIds = [](u32 id, u32* count, const u32** ids) {
            auto& c = Current()->collages[id];
            *count = u32(c.size());
            *ids = c.data();
        };
        t.DdiDeviceGetMaterialConstants = [](u32, u32* count, const GrMaterialConstant** entries) {
            *count = u32(Current()->deviceConstants.size());
            *entries = Current()->deviceConstants.data();
        };
        t.DdiDynasetGetFvf = [](u32 id) { return Current()->dynasets[id].fvf; };
        t.DdiDynasetGetIndexCount = [](u32 id) { return u32(Current()->dynasets[id].indices.size()); };
        t.DdiDynasetGetVertexCount = [](u32 id) { return Current()->dynasets[id].count; };
        t.DdiDynasetOutputVertices = [](u32 count, void* vertices, u32, u32 indexCount, u16* indices, u32 id, u32,
                                        const GrTransformMatrix*, u32* flag, u32) {
            auto& d = Current()->dynasets[id];
            std::memcpy(vertices, d.data.data(), d.data.size());  // count vertices of the dynaset's format
            (void)count;
            if (indices)
                std::memcpy(indices, d.indices.data(), indexCount * 2);
            *flag = 0;
        };
        t.DdiGeosetGetIndices = [](u32 id, u32* indexCount, u16** indices, u32* vertexCount) {
            auto& g = Current()->geosets[id];
            *indexCount = u32(g.indices.size());
            *indices = g.indices.data();
            *vertexCount = g.vertexCount;
        };
        t.DdiGeosetGetGroupCount = [](u32 id) { return Current()->geosets[id].groups; };
        t.DdiGeometryGetVertices = [](u32 id, u32* count, const void** data, u32* fvf) {
            auto& g = Current()->geometries[id];
            *count = g.count;
            *data = g.data.data();
            *fvf = g.fvf;
        };
        t.DdiIdMarkResident = [](u32, u32 type, u32 id) {
            // Frusta are marked for their release notice, kept apart.
            if (type == DDI_ID_FRUSTUM)
                Current()->residentFrusta.push_back(id);
            else
                Current()->resident.push_back(std::to_string(type) + ":" + std::to_string(id));
        };
        t.DdiPerfAddCounter = [](u32 counter, u32 amount) { Current()->counters[counter] += amount; };
        t.DdiShaderIsBinary = [](u32) { return false; };
        // Stage shaders of ids the core has no shader for: one pass of diffuse colour.
        t.DdiShaderPlanStages = [](u32 id, u32 pass, u32* counts, void* plan, u32* flags, u32* last) {
            if (IdMgrIsValid(DDI_ID_SHADER, id))
                return Current()->m_saved.DdiShaderPlanStages(id, pass, counts, plan, flags, last);
            auto* records = static_cast<GrStageDef*>(plan);
            counts[pass] = 2;
            records[0] = GrStageDef{0x10, 0, 16, 0, -1, -1};
            records[1] = GrStageDef{0, 0, 24, 0, -1, -1};
            *flags = 0x4;
            *last = 1;
            return true;
        };
        t.DdiFrustumGetView = [](u32, float view[16], float projection[16], float eye[3], float* scale) {
            ++Current()->frustumFetches;
            std::memcpy(view, Current()->view, 64);
            std::memcpy(projection, Current()->projection, 64);
            eye[0] = eye[1] = eye[2] = 0;
            *scale = 1;
        };
        t.DdiFrustumGetSubmodelDepthPlanes = [](u32, u32 model, u32, float (*planes)[4]) {
            const size_t n = Current()->transforms[model].size();
            for (size_t i = 0; i < (n ? n : 1); ++i)
                std::memcpy(planes[i], Current()->depthPlane, 16);
        };
        t.DdiModelGetSubmodelTransforms = [](u32 model, u32, u32* count, const GrTransformMatrix** out) {
            ++Current()->transformFetches;
            auto& list = Current()->transforms[model];
            *count = u32(list.size());
            *out = list.data();
        };
        IDxDdiReplaceUpcalls(t);
    }
    void Restore() {
        IDxDdiReplaceUpcalls(m_saved);
        Current() = nullptr;
    }

    // A model with one group transform: the identity moved by (dx, dy, dz).
    void Model(u32 id, float dx = 0, float dy = 0, float dz = 0, u32 groups = 1) {
        std::vector<GrTransformMatrix> list(groups);
        for (auto& m : list) {
            std::memset(&m, 0, sizeof m);
            m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
            m.m[0][3] = dx;
            m.m[1][3] = dy;
            m.m[2][3] = dz;
        }
        transforms[id] = list;
    }
    // Position-only triangles (engine format 0x1), indexed 0, 1, 2, ...
    void Triangles(u32 geosetId, u32 geometryId, const std::vector<float>& xyz) {
        Geometry& g = geometries[geometryId];
        g.fvf = 0x1;
        g.count = u32(xyz.size() / 3);
        g.data.resize(xyz.size() * 4);
        std::memcpy(g.data.data(), xyz.data(), g.data.size());
        Geoset& s = geosets[geosetId];
        s.vertexCount = g.count;
        s.indices.clear();
        for (u32 i = 0; i < g.count; ++i)
            s.indices.push_back(u16(i));
    }

private:
    DdiCallbackTable m_saved = {};
};

// Writes one draw batch: the header, then records in the order asked for.
class Dx9BatchWriter {
public:
    Dx9BatchWriter() { Put(DdiCmdDrawBatch{{sizeof(DdiCmdDrawBatch), DDI_CMD_DRAW_BATCH}, 0, 0}); }
    Dx9BatchWriter& Material(u32 shaderId, u32 shaderFlags = 0) {
        Put(DdiCmdSetShader{{sizeof(DdiCmdSetShader), DDI_CMD_SET_SHADER}, shaderId, shaderFlags});
        return *this;
    }
    Dx9BatchWriter& Collage(u32 id) {
        Put(DdiCmdSetCollage{{sizeof(DdiCmdSetCollage), DDI_CMD_SET_COLLAGE}, id, 0});
        return *this;
    }
    // A draw record; fields not given are 0 (frustum 1, colour opaque white).
    DdiCmdDraw& Draw(u32 id, u32 model, u32 set, u32 geometry = 0) {
        DdiCmdDraw d = {};
        d.hdr = {sizeof(DdiCmdDraw), id};
        d.modelId = model;
        d.setId = set;
        d.geometryId = geometry;
        d.frustumId = 1;
        d.color = 0xFFFFFFFF;
        const size_t at = m_bytes.size();
        Put(d);
        m_draws.push_back(at);
        return *reinterpret_cast<DdiCmdDraw*>(&m_bytes[at]);
    }
    DdiCmdDraw& Geoset(u32 model, u32 geoset, u32 geometry) { return Draw(DDI_CMD_DRAW_GEOSET, model, geoset, geometry); }
    // The finished batch (the pointer stays valid until the next record).
    const DdiCmdDrawBatch* Finish() {
        auto* b = reinterpret_cast<DdiCmdDrawBatch*>(m_bytes.data());
        b->totalBytes = u32(m_bytes.size());
        return b;
    }
    u32 Bytes() const { return u32(m_bytes.size()); }

private:
    template <class T>
    void Put(const T& record) {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + sizeof(T));
        std::memcpy(&m_bytes[at], &record, sizeof(T));
    }
    std::vector<byte> m_bytes;
    std::vector<size_t> m_draws;
};
