// Reading and rewriting shader bytecode before MojoShader translates it.
#include "Port/D3d9/Gl/GlBytecode.h"

namespace {

constexpr u32 kOpDcl = 31;
constexpr u32 kOpComment = 0xFFFE;
constexpr u32 kOpEnd = 0xFFFF;

u32 RegType(u32 param) { return ((param >> 28) & 7) | ((param >> 8) & 0x18); }

}  // namespace

bool GlReadDeclarations(const std::vector<u32>& t, std::vector<GlDecl>* decls) {
    decls->clear();
    if (t.empty() || GlShaderMajor(t[0]) < 2) return false;
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i];
        u32 op = tok & 0xFFFF;
        if (op == kOpEnd) return true;
        size_t len = op == kOpComment ? (tok >> 16) & 0x7FFF : (tok >> 24) & 0xF;
        if (i + 1 + len > t.size()) return false;
        if (op == kOpDcl && len >= 2) {
            u32 usage = t[i + 1], dest = t[i + 2];
            GlDecl d;
            d.regType = RegType(dest);
            d.regNum = dest & 0x7FF;
            d.mask = (dest >> 16) & 0xF;
            if (d.regType == GLBC_SAMPLER) {
                d.usage = (usage >> 27) & 0xF;
                d.usageIndex = 0;
            } else {
                d.usage = usage & 0x1F;
                d.usageIndex = (usage >> 16) & 0xF;
            }
            decls->push_back(d);
        }
        i += 1 + len;
    }
    return false;
}
