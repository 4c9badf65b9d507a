// Vertex-shader keys as draws and material files bring them: generator
// flags, a vertex format code and up to ten texture-coordinate words (from
// material files). Generation never ends the process, and every shader it
// does not refuse reads back through MojoShader.
#include <mojoshader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (LogSetDebugOutput(false), true);
    (void)quiet;
    if (size < 9) return 0;
    u32 words[2 + DX_VS_TEXGEN_MAX] = {};
    std::memcpy(words, data, size < sizeof(words) ? size : sizeof(words));
    // Haze mode 3 is no mode the draw code ever sets (an engine check).
    u32 genFlags = words[0];
    if ((genFlags & DX_VSGEN_HAZE_MASK) == DX_VSGEN_HAZE_MASK) genFlags &= ~DX_VSGEN_HAZE_MASK;
    u32 fvf = words[1];
    u32 count = data[8] % (DX_VS_TEXGEN_MAX + 1);
    TArray<u32> tokens;
    TArray<DxConstBinding> bindings;
    if (!IDxShaderGenGenerate(&tokens, &bindings, genFlags, fvf, count, words + 2, data[8] >> 4)) return 0;
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse(MOJOSHADER_PROFILE_BYTECODE, "main", reinterpret_cast<const unsigned char*>(tokens.Ptr()),
                         tokens.Count() * 4, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    bool bad = !pd || pd->error_count;
    MOJOSHADER_freeParseData(pd);
    if (bad) __builtin_trap();
    return 0;
}
