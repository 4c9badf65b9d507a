// Fuzz target of the back end's shaders from material files: a material made
// from the bytes gets its back-end shader on a recording device (the effect
// shader when the file has a usable DX9S chunk, else the stage shader), and
// every pass and effect slot is applied. Damaged input must give a shader
// without passes or one whose blocks the state cache accepts, never end the
// process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

void Quiet(int, const wchar*) {}

// An engine check that fails is a finding: the fuzzer keeps the input.
int Abort(const IErrorReportInfo&) { abort(); }

DxDeviceContext* Context() {
    static DxDeviceContext* s_context = [] {
        LogAddCallback(Quiet);
        ErrorSetHandler(Abort, 0, 0);
        GrMaterialInstall();
        DdiCallbackTable table = {};
        table.DdiShaderPlanStages = DdiShaderPlanStages;
        table.DdiShaderGetChunk = DdiShaderGetChunk;
        table.DdiShaderIsBinary = DdiShaderIsBinary;
        table.DdiDeviceGetMetric = [](u32, u32, u32*) { return false; };
        table.DdiIdMarkResident = [](u32, u32, u32) {};
        IDxDdiReplaceUpcalls(table);
        static ID9Object* object = RecordingCreateObject(D9_SDK_VERSION);  // kept for the process
        D9PresentParams pp;
        pp.backBufferWidth = 16;
        pp.backBufferHeight = 16;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        auto* context = new DxDeviceContext;
        object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &context->device);
        context->adapter.textureStages = 4;
        context->adapter.pixelShaderVersion = 0xFFFF0300;
        context->adapter.vertexShaderVersion = 0xFFFE0300;
        IDxShaderResetDeviceState(context);
        static_cast<RecordingDevice*>(context->device)->SetRecording(false);
        return context;
    }();
    return s_context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DxDeviceContext* context = Context();
    if (!size || size > (1u << 20))
        return 0;
    HGrMaterial h = GrMaterialCreateFromData(u32(size), data, 0, nullptr, 0, 0);
    auto* material = HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL);
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(material, &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    IDx9::CDxShader* shader = nullptr;
    if (DdiShaderIsBinary(shaderId)) {
        shader = IDxShaderBinaryCreate(context, shaderId);
        if (!shader->GetPassCount()) {
            delete shader;
            shader = nullptr;
        }
    }
    if (!shader)
        shader = IDxShaderStageCreate(context, shaderId);
    for (u32 pass = 0; pass < shader->GetPassCount(); ++pass)
        for (u32 effect = 0; effect < 8; ++effect) {
            const TArray<DxConstBinding>* constants = nullptr;
            u32 stages = 0, texGenCount = 0, passFlags = 0, vsId = 0, genFlags = 0;
            const i32* layers = nullptr;
            const u32* texGen = nullptr;
            shader->ApplyPass(pass, effect, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags);
            shader->GetPassInfo(pass, effect, &vsId, &genFlags, &texGenCount, &texGen);
        }
    delete shader;
    HandleClose(h);
    return 0;
}
