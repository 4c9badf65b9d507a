// Effect source as material files and scripts bring it: preprocessing (with an
// include handler that serves one fixed header), lexing and parsing, and the
// text form of whatever tree results.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Port/D3dx/FxParser.h"

namespace {

class FixedInclude final : public IFxInclude {
public:
    i32 Open(FxIncludeType, const char* name, const void*, const void** data, u32* bytes) override {
        static const char kHeader[] = "#define HALF 0.5\nfloat4 shared_colour : DIFFUSE = {HALF, 1, 0, 1};\n";
        if (std::strcmp(name, "common.fxh") != 0) return -1;
        *data = kHeader;
        *bytes = u32(sizeof kHeader - 1);
        return 0;
    }
    i32 Close(const void*) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    FixedInclude include;
    FxModule module;
    std::string errors;
    if (FxParse("fuzz.fx", text, size, nullptr, 0, &include, &module, &errors)) FxDumpModule(module);
    FxModule raw;
    std::string rawErrors;
    if (FxParseText("fuzz.fx", text, size, &raw, &rawErrors)) FxDumpModule(raw);
    return 0;
}
