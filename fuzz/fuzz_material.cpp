// Fuzz target of compiled materials: make a material from the bytes, fill it
// from its settings chunk, plan its layer passes and fetch its effect chunk.
// Damaged input must leave an invalid material or the default plan, never
// end the process.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Log.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/Zmat/Zmat.h"

namespace {

void Quiet(int, const wchar*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_ready = [] {
        LogAddCallback(Quiet);
        GrMaterialInstall();
        return true;
    }();
    (void)s_ready;
    if (!size || size > (1u << 20))
        return 0;
    HGrMaterial h = GrMaterialCreateFromData(u32(size), data, 0, nullptr, 0, 0);
    auto* material = HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL);
    (void)IGrMaterialIsValid(material);
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(material, &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    u32 counts[8] = {};
    GrStageDef stages[GR_STAGE_MAX];
    for (u32 pass = 0; pass < 8; ++pass) {
        counts[pass] = GR_STAGE_MAX;
        u32 last = 0, flags = 0;
        if (!DdiShaderPlanStages(shaderId, pass, counts, stages, &flags, &last) || last)
            break;
    }
    u32 flags = 0;
    (void)DdiShaderGetChunk(shaderId, ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, &flags);
    HandleClose(h);
    return 0;
}
