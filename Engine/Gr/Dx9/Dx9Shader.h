// The back end's shaders: one per material shader id and context, either a
// fixed-function stage shader (Dx9ShaderStage.cpp) or a shader built from the
// material file's compiled effects (Dx9ShaderBinary.cpp). The context's table
// (indexed by shader id) and list of live shaders are kept by the base class:
// a new shader enters both, its destructor leaves both.
//
//   IDx9::CDxShader* shader = IDxShaderGet(context, shaderId);  // never null
//   if (IDxShaderApplyPass(context, shaderId, pass, technique, ..., &last)) ...
#pragma once

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"
#include "Engine/Gr/Dx9/Dx9State.h"

namespace IDx9 {

class CDxShader {
public:
    // Enters the context's table slot of the id (which must be empty) and the
    // end of its shader list.
    CDxShader(DxDeviceContext* context, u32 shaderId) : m_context(context), m_shaderId(shaderId) {
        auto& table = context->shaderArray;
        if (table.size() <= shaderId)
            table.resize(size_t(shaderId) + 1, nullptr);
        ASSERTMSG(!table[shaderId], "!m_context->shaderArray[m_shaderId]");
        table[shaderId] = this;
        m_prev = context->shaderListTail;
        if (m_prev)
            m_prev->m_next = this;
        else
            context->shaderListHead = this;
        context->shaderListTail = this;
    }
    virtual ~CDxShader() {
        auto& table = m_context->shaderArray;
        ASSERTMSG(m_shaderId < table.size() && table[m_shaderId] == this, "m_context->shaderArray[m_shaderId] == this");
        table[m_shaderId] = nullptr;
        (m_prev ? m_prev->m_next : m_context->shaderListHead) = m_next;
        (m_next ? m_next->m_prev : m_context->shaderListTail) = m_prev;
    }
    CDxShader(const CDxShader&) = delete;
    CDxShader& operator=(const CDxShader&) = delete;

    // Sets the device state of one pass. The outs: the pass's pixel-shader
    // constant bindings (null for none), the number of sampler stages, the
    // texture layer of each stage (-1 none), the number and the words of the
    // texture-coordinate generation, the pass flags. Non-zero on success.
    virtual u32 ApplyPass(u32 pass, u32 technique, const TArray<DxConstBinding>** pixelConstants, u32* stageCount,
                          const i32** textureLayers, u32* texGenCount, const u32** texGen, u32* passFlags) = 0;
    // The number of passes, 0 when the shader cannot be used.
    virtual u32 GetPassCount() = 0;
    // The vertex-shader generator's inputs of a pass: registered vertex-shader
    // data id (-1 for a generated shader), generator flags, texture-coordinate
    // generation count and words.
    virtual void GetPassInfo(u32 pass, u32 technique, u32* vertexShaderId, u32* genFlags, u32* texGenCount,
                             const u32** texGen) = 0;
    virtual bool IsValid() = 0;

    DxDeviceContext* Context() const { return m_context; }
    u32 ShaderId() const { return m_shaderId; }
    CDxShader* Next() const { return m_next; }

protected:
    DxDeviceContext* m_context;
    u32 m_shaderId;

private:
    CDxShader* m_prev = nullptr;
    CDxShader* m_next = nullptr;
};

}  // namespace IDx9

// The two kinds of back-end shader. Each enters the context's table itself;
// the binary shader may report no passes, and is then deleted by the caller.
IDx9::CDxShader* IDxShaderStageCreate(DxDeviceContext* context, u32 shaderId);
IDx9::CDxShader* IDxShaderBinaryCreate(DxDeviceContext* context, u32 shaderId);

// The registry (Dx9Shader.cpp).
IDx9::CDxShader* IDxShaderGet(DxDeviceContext* context, u32 shaderId);  // never null
void IDxShaderRelease(DxDeviceContext* context, u32 shaderId);
void IDxShaderReleaseAll(DxDeviceContext* context);
// Command 36: 0 when the shader has passes, 7 when not.
u32 IDxShaderPrepare(DxDeviceContext* context, const DdiCmdPrepareShader* cmd);
// Sets the device state of a pass; 0 when the shader has no passes. The last
// pass flag is set for the shader's last pass.
u32 IDxShaderApplyPass(DxDeviceContext* context, u32 shaderId, u32 pass, u32 technique,
                       const TArray<DxConstBinding>** pixelConstants, u32* stageCount, const i32** textureLayers,
                       u32* texGenCount, const u32** texGen, u32* passFlags, u32* lastPass);
// The vertex shader and declaration of a pass of a draw; uploads the material
// constants it reads and fills the registers of its built-in constants
// (0xFFFFFFFF = not read). False when the device has no shader or declaration
// for it (the draw is then left out).
bool IDxShaderSetVertexShader(DxDeviceContext* context, u32 technique, u32 shaderId, u32 drawFlags, u32 pass,
                              u32 fvf, u32 directionalCount, u32 omniCount, const DxMaterialConstant* drawConstants,
                              u32 drawConstantCount, u32 vsConstants[DX_CONST_COUNT]);
// Inside a batch, a draw that asks for the vertex shader of the draw before
// it (same shader, pass, format, lights and flags) takes it without looking
// it up again; the batch forgets that shader when it applies a pass and when
// it ends, since shaders and their cache may change then.
void IDxShaderForgetLastVertexShader();
// The shader the last call set when that call left nothing for a draw with
// the same inputs to do: the device has it and its declaration, the register
// table given is filled from it and it reads no material constant. Null
// otherwise. The batch then skips the call for such a draw.
ID9VertexShader* IDxShaderVertexShaderKept(const DxDeviceContext* context, const u32* vsConstants);
