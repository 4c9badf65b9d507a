// The back-end shaders on a device of the graphics core with the recording
// stand-in: the core's shader objects answer the up-calls, the test makes the
// back-end shaders through their factories and looks at the exact calls.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Dx9TestSupport.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrStage.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Services/Packfile/Packfile.h"
#include "Support/TestLogCapture.h"

namespace Dx9ShaderTest {

// A core shader whose plan the test writes: it sees the record counts the
// back end allows, pass by pass.
class ScriptedShader : public CIGrShader {
public:
    using Plan = std::function<bool(u32 pass, u32 capacity, std::vector<GrStageDef>* records, bool* last)>;
    ScriptedShader(u32 flags, Plan plan) : m_plan(std::move(plan)) { m_flags = flags; }
    bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) override {
        capacities.push_back(stageCount[pass]);
        std::vector<GrStageDef> records;
        bool last = true;
        if (!m_plan(pass, stageCount[pass], &records, &last))
            return false;
        stageCount[pass] = u32(records.size());
        std::memcpy(stages, records.data(), records.size() * sizeof(GrStageDef));
        *lastPass = last;
        return true;
    }
    std::vector<u32> capacities;

private:
    Plan m_plan;
};

constexpr i32 NO_TEX = 0x7FFFFFFF;
inline GrStageDef Textured(u32 colorOp, u32 alphaOp, u32 texFlags = 0, i32 layer = 0, i32 texArray = 0, u32 args = 0x3) {
    return GrStageDef{args, colorOp, alphaOp, texFlags, layer, texArray};
}
inline GrStageDef Term(u32 bufferOp, u32 texFlags = 0) { return GrStageDef{0, bufferOp, GR_TEXOPS, texFlags, -1, NO_TEX}; }

// The same records on every call, pass by pass.
inline ScriptedShader::Plan FixedPlan(const std::vector<std::vector<GrStageDef>>& passes) {
    return [passes](u32 pass, u32, std::vector<GrStageDef>* records, bool* last) {
        if (pass >= passes.size())
            return false;
        *records = passes[pass];
        *last = pass + 1 == passes.size();
        return true;
    };
}

// ps_2_0: oC0 = c0 (c0 bound to a material constant); vs_2_0: oPos = v0 x c0-c3.
inline const std::vector<u32> kPixelShader = {0xFFFF0200, 0x02000001, 0x800F0800, 0xA0E40000, 0x0000FFFF};
inline const std::vector<u32> kVertexShader = {0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000, 0x03000009, 0xC00F0000,
                                        0x90E40000, 0xA0E40000, 0x0000FFFF};

// A DX9S chunk written from its records: the test edits the fields, then
// Bytes() gives a whole material file.
struct Dx9sFile {
    struct Technique {
        const char* name;
        u16 maxPs, maxVs;
        u32 passes;
    };
    std::vector<Technique> techniques = {{"high", 0x200, 0x200, 1}};
    std::vector<std::vector<u32>> samplerStates = {{0x6, 3, 3}, {0xE0, 2, 2, 2}};
    std::vector<u32> textureIndex = {3, 5};
    std::vector<std::vector<u32>> shaders = {kPixelShader, kVertexShader};
    u32 constRegisters = 0x00010000, constToken = 0x4D524E41;
    std::vector<u32> renderStates = {(1u << 19) | (1u << 20) | (1u << 27), 0, 5, 6, 1};
    std::vector<u32> samplerIndex = {1, 0};
    std::vector<u32> texGen = {0, 0x2048};
    u32 pixelShader = 0, vertexShader = ZMAT_VERTEX_SHADER_GENERATED;
    u32 vsGenFlags = 0x4000;
    u32 passFlags[ZMAT_SHADER_EFFECTS] = {ZMAT_PASS_CULL_CW, ZMAT_PASS_CULL_CCW, 0, 0, 0, 0, 0, 0};

    std::vector<byte> Bytes() {
        std::vector<ZmatDx9Sampler> samplers;
        for (size_t i = 0; i < samplerStates.size(); ++i)
            samplers.push_back({textureIndex[i], {u32(samplerStates[i].size()), samplerStates[i].data()}});
        std::vector<ZmatDx9Shader> records;
        for (auto& s : shaders)
            records.push_back({{u32(s.size()), s.data()}, {1, &constRegisters}, {1, &constToken}});
        ZmatDx9Pass pass{};
        for (u32 k = 0; k < ZMAT_SHADER_EFFECTS; ++k) {
            ZmatDx9Effect& e = pass.effects[k];
            e.renderStates = {u32(renderStates.size()), renderStates.data()};
            e.samplerIndex = {u32(samplerIndex.size()), samplerIndex.data()};
            e.pixelShader = pixelShader;
            e.vertexShader = vertexShader;
            e.texGen = {u32(texGen.size()), texGen.data()};
            e.texTransform = {0, nullptr};
            e.vsGenFlags = vsGenFlags + k;
            e.passFlags = passFlags[k];
        }
        // Each technique its own passes (the pack file refuses arrays that overlap).
        std::vector<std::vector<ZmatDx9Pass>> passes;
        std::vector<ZmatDx9Technique> techs;
        for (const auto& t : techniques) {
            passes.emplace_back(t.passes, pass);
            techs.push_back({t.name, {t.passes, passes.back().data()}, t.maxPs, t.maxVs});
        }
        ZmatDx9Material dx9{{u32(samplers.size()), samplers.data()},
                            {u32(records.size()), records.data()},
                            {u32(techs.size()), techs.data()}};
        ZmatGr gr{1, 2, 1, ZMAT_SORT_ORDER_DEFAULT, 0, 0, 0, {3, 3, 3, 3}};
        IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
        file->SetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, &gr);
        file->SetChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, &dx9);
        TArray<byte> out;
        file->Serialize(&out);
        file->Release();
        return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
    }
};

}  // namespace Dx9ShaderTest

class Dx9ShaderFixture : public Dx9Fixture {
protected:
    void SetUp() override {
        Start(RecordingCreateObject);
        m_device = Create(GR_MODE_HIDDEN, 32, 16);
        ASSERT_TRUE(m_device);
        ASSERT_TRUE(GrDeviceValidate(m_device));
        m_context = Context();
        ASSERT_TRUE(m_context && m_context->device);
        D3d()->ClearCalls();
    }
    void TearDown() override {
        // Back-end shaders before the core's objects and the device go.
        while (m_context && m_context->shaderListHead)
            delete m_context->shaderListHead;
        for (CIGrShader* shader : m_core)
            shader->Release();
        m_core.clear();
        Dx9Fixture::TearDown();
    }
    // Keeps a core shader object alive until the end of the test.
    template <class T>
    T* Keep(T* shader) {
        shader->AddRef();
        m_core.push_back(shader);
        return shader;
    }
    static std::string Calls() {
        std::string text = D3d()->CallsText();
        D3d()->ClearCalls();
        return text;
    }
    // The states of a packed block: state -> value (maskWords 1 or 2).
    static std::map<u32, u32> States(const u32* block, u32 maskWords) {
        std::map<u32, u32> out;
        const u32* value = block + maskWords;
        for (u32 m = 0; m < maskWords; ++m)
            for (u32 bits = block[m]; bits; bits &= bits - 1)
                out[m * 32 + u32(__builtin_ctz(bits))] = *value++;
        return out;
    }
    static std::vector<u32> Words(const u32* block, u32 count) { return std::vector<u32>(block, block + count); }

    HGrDevice m_device = nullptr;
    DxDeviceContext* m_context = nullptr;
    std::vector<CIGrShader*> m_core;
};
