// Reading and rewriting shader bytecode before MojoShader translates it.
#pragma once

#include <string>
#include <vector>

#include "Core/Basics/Types.h"

// Register types as the bytecode numbers them.
enum : u32 {
    GLBC_TEMP = 0,
    GLBC_INPUT = 1,
    GLBC_CONST = 2,
    GLBC_TEXTURE = 3,  // t# of pixel shaders (a0 in vertex shaders)
    GLBC_OUTPUT = 6,   // o# of vs_3_0
    GLBC_COLOROUT = 8,
    GLBC_SAMPLER = 10,
    GLBC_MISCTYPE = 17,
};

// One dcl instruction of shader model 2 or 3 bytecode.
struct GlDecl {
    u32 regType, regNum;
    u32 usage, usageIndex;  // D9DECLUSAGE_*; for samplers usage is the texture type (2 2D, 3 cube, 4 volume)
    u32 mask;               // write mask, bits x y z w
};

// The version token's major number, minor number and kind (true for a vertex shader).
inline u32 GlShaderMajor(u32 version) { return (version >> 8) & 0xFF; }
inline u32 GlShaderMinor(u32 version) { return version & 0xFF; }

// The dcl instructions of shader model 2 or 3 bytecode, in order; false for
// bytecode that ends early or has an instruction running past its end.
bool GlReadDeclarations(const std::vector<u32>& tokens, std::vector<GlDecl>* decls);

// ps_1_4 rewritten as ps_2_0 for the translator, which lacks ps_1_4's texld:
// texld and texcrd read declared t registers (texld the sampler its
// destination names, declared 2D, or cube where cubeMask has its bit),
// phase markers and co-issue bits go, other instructions and their modifiers
// stay, and r0 goes to oC0 at the end. False for bytecode it cannot rewrite
// (bem, texdepth, texld or texcrd with _dz).
bool GlRewritePs14(const std::vector<u32>& in, u32 cubeMask, std::vector<u32>* out);

// Shader model 2.x/3 bytecode with predicated instructions ((p0.c) op ...)
// rewritten for the translator, which has no predicated destinations: each
// computes into a free temporary register, then each written component moves
// to the destination inside "if p0.c" (or "if !p0.c"). The predicate token may
// follow the destination or the last source. Unchanged (a copy) without
// predicated instructions; false where it cannot rewrite (no free temporary,
// a predicated instruction without an ordinary destination).
bool GlRewritePredicates(const std::vector<u32>& in, std::vector<u32>* out);

// ps_1_1 .. ps_1_3's texture instructions the translator lacks (texreg2ar,
// texreg2gb, texreg2rgb, texdp3tex, texdp3): each goes to the translator as
// "tex" of its destination, and its line of the GLSL is replaced afterwards
// (GlPatchPs1x). False for bytecode it cannot read.
struct GlPs1xPatch {
    u32 op, dst, src;  // opcode, destination and source t registers
};
bool GlRewritePs1x(const std::vector<u32>& in, std::vector<u32>* out, std::vector<GlPs1xPatch>* patches);
// Replaces the translated "tex" lines of the patches; false where one is missing.
bool GlPatchPs1x(std::string* glsl, const std::vector<GlPs1xPatch>& patches);

// MojoShader runs "loop aL, i#" while aL < start + count, which is count
// iterations only for a step of 1: each such loop is rewritten to count its
// iterations apart from aL. Returns the loops rewritten.
u32 GlPatchLoops(std::string* glsl);

// vs_3_0 output registers that carry fog or point size beside other
// semantics: a fog or point size declaration that comes last trades places
// with another of the register's declarations,
// so that the translator (which types a register by its last declaration)
// sees a four-component register. Nothing changes elsewhere.
void GlOrderPackedOutputs(std::vector<u32>* tokens);
