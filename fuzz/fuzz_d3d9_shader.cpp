// Shader bytecode as the material files bring it: the token scan that finds
// its length (bounded by the buffer), the declaration reader, the ps_1_x,
// ps_1_4 and predicate rewrites, the translation to GLSL and its patches.
#include <mojoshader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlBytecode.h"
#include "Port/D3d9/Mem/MemDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1u << 16)) return 0;
    std::vector<u32> tokens(size / 4);
    std::memcpy(tokens.data(), data, tokens.size() * 4);
    u32 kind = tokens[0] >> 16;
    if (kind != 0xFFFE && kind != 0xFFFF) return 0;
    u32 count = D9ShaderTokenCount(tokens.data(), kind, u32(tokens.size()));
    if (count == 0 || count > tokens.size()) return 0;
    tokens.resize(count);
    std::vector<GlDecl> decls;
    GlReadDeclarations(tokens, &decls);
    std::vector<u32> rewritten;
    if (GlRewritePs14(tokens, 0, &rewritten)) tokens = rewritten;
    std::vector<GlPs1xPatch> patches;
    if (GlRewritePs1x(tokens, &rewritten, &patches)) tokens = rewritten;
    if (GlRewritePredicates(tokens, &rewritten)) tokens = rewritten;
    GlOrderPackedOutputs(&tokens);
    count = u32(tokens.size());
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse("glsl", "main", reinterpret_cast<const unsigned char*>(tokens.data()), count * 4, nullptr, 0,
                         nullptr, 0, nullptr, nullptr, nullptr);
    if (pd && pd->output) {
        std::string glsl(pd->output, size_t(pd->output_len));
        GlPatchPs1x(&glsl, patches);
    }
    if (pd) MOJOSHADER_freeParseData(pd);
    return 0;
}
