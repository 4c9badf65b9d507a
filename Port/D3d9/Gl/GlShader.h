// GL programs: the fixed-function programs and (later) translated bytecode.
// Only Gl/ includes this header; it names GL objects as plain integers.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Port/D3d9/Recording/MemDevice.h"

// What a draw through a programmable vertex stage needs from the device.
struct GlShaderDraw {
    MemDevice* device = nullptr;
    const void* upVertices = nullptr;
    u32 upStride = 0;
    u32 upBuffer = 0;
    size_t upBytes = 0;
    u32* enabledAttribs = nullptr;
};

class GlShaders {
public:
    void Init() {}
    void Destroy();
    // Bytecode shaders: kept for translation. Not translated yet: draws with
    // them draw nothing (see Prepare).
    D9Result Compile(MemTracked* shader, const std::vector<u32>& tokens, bool vertex);
    void Forget(MemTracked* shader);
    u32 BuildFixedFragment(const std::string& source);
    u32 RhwVertex(u32 texCoords);
    u32 Link(u32 vs, u32 fs);
    // Program and vertex input for the bound shaders; 0 when they cannot be drawn.
    u32 Prepare(const GlShaderDraw& draw, u32 fixedProgram, u32* instances);
    void SetFixedUniforms(u32 program, const u32* rs, const u32 (*tss)[33]);
    void SetAlphaTest(u32 program, const u32* rs);
    // The last compile or link error (empty when none).
    const std::string& LastError() const { return m_error; }

private:
    u32 CompileStage(u32 type, const std::string& source);
    std::unordered_map<u32, u32> m_rhwVertex;
    std::map<std::pair<u32, u32>, u32> m_programs;
    std::vector<u32> m_shaderObjects;
    std::string m_error;
};
