// Effect source through the shader compiler: every function with a body (the
// first few) compiled for a pixel and a vertex model, the model picked by the
// input's length so that all four are reached. Errors are fine; crashes,
// leaks and undefined behaviour are not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Port/D3dx/FxParser.h"
#include "Port/D3dx/Hlsl/HlslCompile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 14)) return 0;
    FxModule module;
    std::string errors;
    if (!FxParseText("fuzz.fx", reinterpret_cast<const char*>(data), size, &module, &errors)) return 0;
    const bool sm3 = size % 2 == 1;
    u32 compiled = 0;
    for (const auto& fn : module.functions) {
        if (!fn->body || compiled++ >= 3) continue;
        for (const char* profile : {sm3 ? "ps_3_0" : "ps_2_0", sm3 ? "vs_3_0" : "vs_2_0"}) {
            std::vector<u32> code;
            std::string compileErrors;
            if (HlslCompileFunction(module, fn->name, profile, nullptr, 0, &code, &compileErrors) &&
                (code.empty() || code.back() != 0x0000FFFFu))
                __builtin_trap();  // success always gives whole bytecode
        }
    }
    return 0;
}
