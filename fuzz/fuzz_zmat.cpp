// Fuzz target of the material file readers: open, upgrade every chunk to
// its newest version, lock and walk each record, and make the runtime form.
// The sanitizers check every step; no input may end the process.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Zmat/Zmat.h"

namespace {

volatile u32 s_sink;

void Touch(const PackArray<u32>& words) {
    for (u32 i = 0; i < words.count; ++i)
        s_sink = s_sink + words.data[i];
}

void Walk(IPackFile* file) {
    if (auto* gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, nullptr))) {
        s_sink = gr->flags + gr->textureMasks[3];
        file->UnlockChunk(ZMAT_CHUNK_GRMT);
    }
    if (auto* layers = static_cast<ZmatGrShaderNormal*>(
            file->LockChunk(ZMAT_CHUNK_GRSN, ZMAT_GRSN_VERSION, g_zmatGrShaderNormal, nullptr))) {
        Touch(layers->texOp);
        Touch(layers->texLayer);
        file->UnlockChunk(ZMAT_CHUNK_GRSN);
    }
    if (auto* dx9 = static_cast<ZmatDx9Material*>(
            file->LockChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, nullptr))) {
        for (u32 s = 0; s < dx9->shaders.count; ++s)
            Touch(dx9->shaders.data[s].shader);
        for (u32 t = 0; t < dx9->techniques.count; ++t) {
            const ZmatDx9Technique& technique = dx9->techniques.data[t];
            if (technique.name)
                s_sink = s_sink + u8(technique.name[0]);
            for (u32 p = 0; p < technique.passes.count; ++p)
                for (const ZmatDx9Effect& effect : technique.passes.data[p].effects) {
                    Touch(effect.renderStates);
                    Touch(effect.texGen);
                }
        }
        file->UnlockChunk(ZMAT_CHUNK_DX9S);
    }
    if (auto* tool = static_cast<ZmatToolParams*>(
            file->LockChunk(ZMAT_CHUNK_TOOL, ZMAT_TOOL_VERSION, g_zmatToolParams, nullptr))) {
        for (u32 i = 0; i < tool->textures.count; ++i)
            Touch(tool->textures.data[i].texGen);
        file->UnlockChunk(ZMAT_CHUNK_TOOL);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (LogSetDebugOutput(false), true);
    (void)quiet;
    if (size > (1u << 20))
        return 0;
    TArray<byte> image;  // an exact copy, so that a read past the end is caught
    if (size)
        image.Append(data, u32(size));
    if (IPackFile* file = PackFileOpenMemory(0, u32(size), image.Ptr())) {
        ZmatUpgradeChunks(file);
        Walk(file);
        file->Release();
    }
    TArray<byte> runtime;
    ZmatWriteRuntime(u"fuzz.fx", image.Ptr(), u32(size), &runtime, 0);
    return 0;
}
