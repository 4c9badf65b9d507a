// The shader registry of a context: the back-end shader of each material
// shader id (made on first use, the effect shader when the material has one
// that this device can run, else the stage shader), command 36, the passes
// and the vertex shader of a pass with its constant registers.
#include "Engine/Gr/Dx9/Dx9Shader.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/Dx9/Dx9State.h"

IDx9::CDxShader* IDxShaderGet(DxDeviceContext* context, u32 shaderId) {
    auto& table = context->shaderArray;
    if (table.size() <= shaderId)
        table.resize(size_t(shaderId) + 1, nullptr);
    if (!table[shaderId]) {
        const DdiCallbackTable* up = IDxUpcalls();
        if (up && up->DdiShaderIsBinary && up->DdiShaderIsBinary(shaderId)) {
            IDx9::CDxShader* binary = IDxShaderBinaryCreate(context, shaderId);
            if (binary && !binary->GetPassCount()) {
                delete binary;
                ASSERTMSG(!table[shaderId], "!context->shaderArray[shaderId]");
            }
        }
        if (!table[shaderId])
            IDxShaderStageCreate(context, shaderId);
    }
    ASSERTMSG(table[shaderId], "context->shaderArray[shaderId]");
    return table[shaderId];
}

void IDxShaderRelease(DxDeviceContext* context, u32 shaderId) {
    if (shaderId >= context->shaderArray.size() || !context->shaderArray[shaderId])
        return;
    delete context->shaderArray[shaderId];
    ASSERTMSG(!context->shaderArray[shaderId], "context->shaderArray[shaderId] == NULL");
}

void IDxShaderReleaseAll(DxDeviceContext* context) {
    while (context->shaderListHead)
        delete context->shaderListHead;
    context->shaderArray.clear();
    IDxShaderReleaseDefaults(context);
}

u32 IDxShaderPrepare(DxDeviceContext* context, const DdiCmdPrepareShader* cmd) {
    return IDxShaderGet(context, cmd->shaderId)->GetPassCount() ? DDI_OK : DDI_NOT_AVAILABLE;
}

u32 IDxShaderApplyPass(DxDeviceContext* context, u32 shaderId, u32 pass, u32 technique,
                       const TArray<DxConstBinding>** pixelConstants, u32* stageCount, const i32** textureLayers,
                       u32* texGenCount, const u32** texGen, u32* passFlags, u32* lastPass) {
    IDx9::CDxShader* shader = IDxShaderGet(context, shaderId);
    const u32 passes = shader->GetPassCount();
    if (!passes)
        return 0;
    *lastPass = pass + 1 >= passes;
    context->passCubeSamplers = context->passFlatSamplers = 0;  // an effect shader sets its own
    context->passSamplersReported = nullptr;
    context->passShaderId = shaderId;
    return shader->ApplyPass(pass, technique, pixelConstants, stageCount, textureLayers, texGenCount, texGen,
                             passFlags);
}

namespace {

// What chose the vertex shader of the last draw of a batch, and that shader.
struct LastVertexShader {
    bool valid = false;
    const DxDeviceContext* context = nullptr;
    const IDx9::IDxShaderCache* cache = nullptr;
    u32 shaderId = 0, technique = 0, pass = 0, drawFlags = 0, haze = 0, lights = 0, fvf = 0, skinning = 0;
    ID9VertexShader* vs = nullptr;
    const TArray<DxConstBinding>* bindings = nullptr;
    // The register table last filled from these bindings (it stays as filled
    // until the next shader), and whether any binding reads a material constant.
    u32* mapped = nullptr;
    bool materialBindings = true;
};
thread_local LastVertexShader t_lastVertexShader;

}  // namespace

void IDxShaderForgetLastVertexShader() { t_lastVertexShader.valid = false; }

ID9VertexShader* IDxShaderVertexShaderKept(const DxDeviceContext* context, const u32* vsConstants) {
    const LastVertexShader& last = t_lastVertexShader;
    if (!last.valid || last.context != context || last.mapped != vsConstants || (last.bindings && last.materialBindings) ||
        context->state.vertexShader != last.vs || context->state.lastFvf != last.fvf)
        return nullptr;
    return last.vs;
}

bool IDxShaderSetVertexShader(DxDeviceContext* context, u32 technique, u32 shaderId, u32 drawFlags, u32 pass,
                              u32 fvf, u32 directionalCount, u32 omniCount, const DxMaterialConstant* drawConstants,
                              u32 drawConstantCount, u32 vsConstants[DX_CONST_COUNT]) {
    const u32 haze = (drawFlags & 0x1000) ? 0 : context->hazeMode;
    // The generator takes up to seven lights of each kind in three bits: an
    // eighth would wrap the count to none, so a draw keeps the first seven.
    directionalCount = directionalCount > 7 ? 7 : directionalCount;
    omniCount = omniCount > 7 ? 7 : omniCount;
    const u32 lights = (omniCount << 3) | directionalCount;
    const u32 flagBits = drawFlags & (0x20000 | 0x8 | 0x4 | 0x2);
    LastVertexShader& last = t_lastVertexShader;
    const TArray<DxConstBinding>* bindings = nullptr;
    ID9VertexShader* vs = nullptr;
    bool mapped = false;
    if (last.valid && context->drawInBatch && last.context == context && last.cache == context->shaderCache &&
        last.shaderId == shaderId && last.technique == technique && last.pass == pass && last.drawFlags == flagBits &&
        last.haze == haze && last.lights == lights && last.fvf == fvf && last.skinning == context->skinningCapacity) {
        vs = last.vs;
        bindings = last.bindings;
        mapped = last.mapped == vsConstants;
    } else {
        IDx9::CDxShader* shader = IDxShaderGet(context, shaderId);
        u32 vertexShaderId = DX_VS_GENERATED, flags = 0, texGenCount = 0;
        const u32* texGen = nullptr;
        shader->GetPassInfo(pass, technique, &vertexShaderId, &flags, &texGenCount, &texGen);
        if (drawFlags & 0x20000)
            flags |= 0x8;
        if (drawFlags & 0x8)
            flags |= 0x40;
        if (drawFlags & 0x4)
            flags |= 0x100;
        else if (drawFlags & 0x2)
            flags |= 0x80;
        const u32 genFlags = (((flags << 2) | haze) << 6) | lights;
        if (!context->shaderCache)
            context->shaderCache = IDxShaderCacheCreate(context->device);
        vs = IDxShaderCacheGetVertexShader(context->shaderCache, &bindings, vertexShaderId, genFlags, fvf, texGenCount,
                                           texGen, context->skinningCapacity);
        last.valid = vs && context->drawInBatch;
        if (last.valid)
            last = {true, context, context->shaderCache, shaderId, technique, pass, flagBits, haze, lights, fvf,
                    context->skinningCapacity, vs, bindings};
    }
    // A shader the device refused leaves the draw out rather than ending the
    // program: the cache has logged why.
    if (!vs)
        return false;
    DxStateCache& s = context->state;
    if (s.vertexShader != vs) {
        DX_CHECK(context->device->SetVertexShader(vs));
        s.vertexShader = vs;
    }
    if (s.lastFvf != fvf) {
        if (D9Failed(IDxFvfSetDeclaration(context, fvf)))
            return false;
        s.lastFvf = fvf;
    }
    // The same shader as the last draw's, its registers already in the table:
    // only material constants (the draw's own values) are left to set.
    if (mapped && (!bindings || !last.materialBindings))
        return true;
    if (!mapped) {
        std::memset(vsConstants, 0xFF, DX_CONST_COUNT * sizeof(u32));
        last.mapped = nullptr;
    }
    if (!bindings)
        return true;
    if (!mapped) {
        bool material = false;
        for (u32 i = 0; i < bindings->Count(); ++i) {
            const DxConstBinding& b = (*bindings)[i];
            if (b.constant < DX_CONST_COUNT)
                vsConstants[b.constant] = b.registers;
            else
                material = true;
        }
        if (last.valid && last.vs == vs && last.bindings == bindings) {
            last.mapped = vsConstants;
            last.materialBindings = material;
        }
        if (!material)
            return true;
    }
    // The device's material constants, asked for at the first binding that reads one.
    u32 deviceCount = 0;
    const GrMaterialConstant* deviceList = nullptr;
    bool deviceAsked = false;
    for (u32 i = 0; i < bindings->Count(); ++i) {
        const DxConstBinding& b = (*bindings)[i];
        if (b.constant < DX_CONST_COUNT)
            continue;
        if (!deviceAsked) {
            deviceAsked = true;
            if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceGetMaterialConstants)
                up->DdiDeviceGetMaterialConstants(context->deviceId, &deviceCount, &deviceList);
        }
        float value[4];
        IDxShaderFindMaterialConstant(b.constant, drawConstantCount, drawConstants, deviceCount,
                                      reinterpret_cast<const DxMaterialConstant*>(deviceList), value);
        // Registers from 64 up are outside the cache and go straight to the device.
        IDxDrawSetVertexConstant(value, context, b.registers & 0xFFFF);
    }
    return true;
}
