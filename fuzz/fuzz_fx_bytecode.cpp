// Shader bytecode as material files bring it, through the readers the
// material compiler uses: the constant table, the input semantics and the
// register scan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Port/D3dx/FxConstantTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 16)) return 0;
    std::vector<u32> tokens(size / 4);
    std::memcpy(tokens.data(), data, tokens.size() * 4);
    u32 n = u32(tokens.size());
    FxShaderSize(tokens.data(), n);
    IFxConstantTable* table = nullptr;
    if (D9Succeeded(FxGetShaderConstantTable(tokens.data(), n, &table))) {
        FxConstantTableDesc d;
        table->GetDesc(&d);
        for (u32 i = 0; i < d.constants; ++i) {
            FxConstantDesc cd[4];
            u32 count = 4;
            FxHandle h = table->GetConstant(nullptr, i);
            table->GetConstantDesc(h, cd, &count);
            if (count) table->GetConstantByName(nullptr, cd[0].name);
        }
        table->Release();
    }
    FxSemantic sem[16];
    u32 count = 16;
    FxGetShaderInputSemantics(tokens.data(), n, sem, &count);
    FxShaderRegisters regs;
    FxGetShaderRegisters(tokens.data(), n, &regs);
    return 0;
}
