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
#include "Port/D3d9/Recording/RecordingDevice.h"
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
