// Reading and rewriting shader bytecode before MojoShader translates it.
#include "Port/D3d9/Gl/GlBytecode.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 kOpDcl = 31;
constexpr u32 kOpComment = 0xFFFE;
constexpr u32 kOpEnd = 0xFFFF;

// The register type is split: its low three bits are at 28..30 and its upper two at 11..12. For
// 0x30001000 that is 3 | 0x10 = 19, the predicate register. Param does the reverse.
u32 RegType(u32 param) { return ((param >> 28) & 7) | ((param >> 8) & 0x18); }

// The parameter tokens of the shader model 1 instruction at i (its comment
// length for a comment): model 1 gives no lengths, so parameters are the
// tokens with the top bit set, and def has four values after its register.
size_t Sm1Params(const std::vector<u32>& t, size_t i) {
    u32 op = t[i] & 0xFFFF;
    if (op == 0xFFFE) return (t[i] >> 16) & 0x7FFF;
    // A fixed count is needed because a positive value such as 1.0 (0x3F800000) has its top bit
    // clear and would end the scan below early. Nothing here checks that five tokens remain, so
    // callers compare against the size.
    if (op == 81) return 5;
    size_t n = 0;
    while (i + 1 + n < t.size() && (t[i + 1 + n] & 0x80000000u)) ++n;
    return n;
}

}  // namespace

// Collects dcl instructions up to the end token. A false return (empty input, a shader model below
// 2, an instruction running past the end, or no end token) can leave the declarations read so far
// in decls, so use the list only on true.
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
            // A sampler's usage token holds the texture kind in bits 27..30 rather than a
            // semantic, so usage means something different for this register type.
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

namespace {

constexpr u32 kOpTexcrd = 64;
constexpr u32 kOpTexkill = 65;
constexpr u32 kOpTexld = 66;
constexpr u32 kOpDef = 81;
constexpr u32 kOpBem = 89;
constexpr u32 kOpTexdepth = 87;
constexpr u32 kOpPhase = 0xFFFD;
constexpr u32 kOpMov = 1;
constexpr u32 kOpMul = 5;
constexpr u32 kSrcModShift = 24;
constexpr u32 kSrcModDz = 9, kSrcModDw = 10;

u32 Param(u32 type, u32 num, u32 maskOrSwizzle) {
    return 0x80000000u | ((type & 7) << 28) | ((type & 0x18) << 8) | maskOrSwizzle | num;
}

}  // namespace

// Turns a ps_1_4 shader into ps_2_0 in two passes: the first records the instructions and which
// texture coordinates, colors and samplers they touch, the second writes definitions, declarations
// and converted code. Bit k of cubeMask makes sampler k a cube map instead of 2D. On false, out is
// not to be used.
bool GlRewritePs14(const std::vector<u32>& t, u32 cubeMask, std::vector<u32>* out) {
    out->clear();
    if (t.empty() || t[0] != 0xFFFF0104u) return false;
    // Instructions as (first token, count), comments dropped.
    struct Ins {
        size_t at, count;
    };
    std::vector<Ins> code;
    u32 texcoords = 0, samplers = 0, colors = 0;
    size_t i = 1;
    bool ended = false;
    while (i < t.size()) {
        u32 tok = t[i], op = tok & 0xFFFF;
        if (op == kOpEnd) {
            ended = true;
            break;
        }
        size_t n = Sm1Params(t, i);
        if (i + 1 + n > t.size()) return false;
        if (op == kOpComment) {
            i += 1 + n;
            continue;
        }
        if (op == kOpBem || op == kOpTexdepth) return false;
        if (op == kOpTexld || op == kOpTexcrd) {
            if (n != 2) return false;
            u32 src = t[i + 2];
            u32 mod = (src >> kSrcModShift) & 0xF;
            // Division by z has no form in the code below, nor has texcrd with division by w, so
            // such shaders are refused instead of losing the divide.
            if (mod == kSrcModDz || (op == kOpTexcrd && mod == kSrcModDw)) return false;
            if (RegType(src) == GLBC_TEXTURE) texcoords |= 1u << (src & 7);
            // In this model the destination register number also selects the sampler: texld r2, t0
            // reads sampler 2.
            if (op == kOpTexld) samplers |= 1u << (t[i + 1] & 7);
        }
        // def is left out because its last four tokens are float bits, which could pass for
        // register tokens.
        for (size_t k = 1; k <= n && op != kOpDef; ++k) {
            u32 p = t[i + k];
            if (RegType(p) == GLBC_INPUT) colors |= 1u << (p & 1);
            if (op == kOpTexkill && RegType(p) == GLBC_TEXTURE) texcoords |= 1u << (p & 7);
        }
        // Shader model 2 has no phase instruction, so it is dropped and both phases run as one
        // sequence.
        if (op != kOpPhase) code.push_back({i, n});
        i += 1 + n;
    }
    if (!ended) return false;
    out->push_back(0xFFFF0200u);
    u32 scales = 0;  // bit k: c(31 - k) holds x2, x4, x8, d2, d4, d8
    // Definitions first, then declarations, then the code.
    for (const Ins& in : code)
        if ((t[in.at] & 0xFFFF) == kOpDef) {
            out->push_back(kOpDef | (5u << 24));
            out->insert(out->end(), t.begin() + long(in.at) + 1, t.begin() + long(in.at) + 6);
        }
    auto dcl = [&](u32 usage, u32 dest) {
        out->push_back(kOpDcl | (2u << 24));
        out->push_back(usage);
        out->push_back(dest);
    };
    for (u32 k = 0; k < 8; ++k)
        if (texcoords & (1u << k)) dcl(0x80000000u, Param(GLBC_TEXTURE, k, 0xF0000));
    for (u32 k = 0; k < 2; ++k)
        if (colors & (1u << k)) dcl(0x80000000u, Param(GLBC_INPUT, k, 0xF0000));
    for (u32 k = 0; k < 8; ++k)
        if (samplers & (1u << k)) dcl(0x80000000u | ((cubeMask & (1u << k)) ? 3u << 27 : 2u << 27), Param(GLBC_SAMPLER, k, 0xF0000));
    for (const Ins& in : code) {
        u32 tok = t[in.at], op = tok & 0xFFFF;
        if (op == kOpDef) continue;
        if (op == kOpTexld) {
            u32 dst = t[in.at + 1], src = t[in.at + 2];
            // Division by w moves from the source modifier to bit 16 of the opcode token, the
            // projected form of texld, and the modifier bits are then cleared from the source.
            bool project = ((src >> kSrcModShift) & 0xF) == kSrcModDw;
            out->push_back(kOpTexld | (3u << 24) | (project ? 1u << 16 : 0u));
            out->push_back(dst);
            out->push_back(src & ~(0xFu << kSrcModShift));
            out->push_back(Param(GLBC_SAMPLER, dst & 7, 0xE40000));
            continue;
        }
        if (op == kOpTexcrd) {
            out->push_back(kOpMov | (2u << 24));
            out->push_back(t[in.at + 1]);
            out->push_back(t[in.at + 2] & ~(0xFu << kSrcModShift));
            continue;
        }
        // Co-issue (bit 30) goes; the length field of shader model 2 is set.
        out->push_back((tok & ~0x4F000000u) | (u32(in.count) << 24));
        size_t first = out->size();
        out->insert(out->end(), t.begin() + long(in.at) + 1, t.begin() + long(in.at + 1 + in.count));
        // A result shift (_x2 .. _d8) becomes a multiply by a defined constant
        // after the instruction, saturated there when the instruction was.
        u32 dst = in.count ? (*out)[first] : 0;
        u32 shift = (dst >> 24) & 0xF;
        if (in.count && op != kOpTexkill && shift) {
            (*out)[first] = dst & ~0x0F100000u;  // no shift, no saturate
            // Shifts 1..3 multiply by 2, 4, 8 and use c31..c29; shifts 15..13 divide by 2, 4, 8
            // and use c28..c26. For 14, 3 + 2 - 1 = 4 gives c27. ps_1_4 itself reaches only
            // c0..c7, so these registers are free.
            u32 reg = 31 - (shift <= 3 ? shift - 1 : 3 + (16 - shift) - 1);  // c31..c26
            scales |= 1u << (31 - reg);
            out->push_back(kOpMul | (3u << 24));
            out->push_back(dst & ~0x0F000000u);
            out->push_back(0x80E40000u | (dst & 0x70001FFFu));  // the destination as a source, xyzw
            out->push_back(Param(GLBC_CONST, reg, 0xE40000));
        }
    }
    // The scale constants, defined at the start.
    std::vector<u32> defs;
    for (u32 k = 0; k < 6; ++k)
        if (scales & (1u << k)) {
            float f = k < 3 ? float(2 << k) : 1.0f / float(2 << (k - 3));
            u32 bits;
            std::memcpy(&bits, &f, 4);
            defs.insert(defs.end(), {kOpDef | (5u << 24), Param(GLBC_CONST, 31 - k, 0xF0000), bits, bits, bits, bits});
        }
    // Inserted right after the version token, and only now, because the scales in use are known
    // only once the code has been written.
    out->insert(out->begin() + 1, defs.begin(), defs.end());
    // ps_1_4 returns its color in r0, while ps_2_0 must write it to the color output.
    out->push_back(kOpMov | (2u << 24));
    out->push_back(Param(GLBC_COLOROUT, 0, 0xF0000));
    out->push_back(Param(GLBC_TEMP, 0, 0xE40000));
    out->push_back(0x0000FFFFu);
    return true;
}

namespace {

constexpr u32 kOpIf = 40;
constexpr u32 kOpEndif = 43;
constexpr u32 kRegPredicate = 19;
constexpr u32 kPredicated = 0x10000000u;

// Whether an opcode writes an ordinary destination (arithmetic and texture
// instructions; flow control, declarations and texkill do not).
bool WritesDestination(u32 op) {
    return (op >= 1 && op <= 21) || (op >= 32 && op <= 35) || op == 37 || op == 38 || op == 66 || op == 77 ||
           op == 78 || op == 79 || op == 88 || op == 90 || op == 91 || op == 93;
}

}  // namespace

// Replaces each predicated instruction with an unpredicated one into a spare temporary, followed
// by a guarded mov per written component. Computing the result once up front keeps a later
// component from reading a destination already changed. A shader with no predicates is copied as
// it is.
bool GlRewritePredicates(const std::vector<u32>& t, std::vector<u32>* out) {
    out->clear();
    if (t.empty() || GlShaderMajor(t[0]) < 2) return false;
    // The first pass finds the predicated instructions and the highest temporary.
    bool any = false;
    int highest = -1;
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i], op = tok & 0xFFFF;
        if (op == kOpEnd) break;
        size_t len = op == kOpComment ? (tok >> 16) & 0x7FFF : (tok >> 24) & 0xF;
        if (i + 1 + len > t.size()) return false;
        if (op != kOpComment) {
            if (tok & kPredicated) any = true;
            for (size_t k = 1; k <= len && op != kOpDef; ++k)
                if ((t[i + k] & 0x80000000u) && RegType(t[i + k]) == GLBC_TEMP)
                    highest = std::max(highest, int(t[i + k] & 0x7FF));
        }
        i += 1 + len;
    }
    if (!any) {
        *out = t;
        return true;
    }
    // highest is -1 when no temporary was found, giving r0. The number has to stay below 32, or
    // the shader is refused.
    u32 temp = u32(highest + 1);
    if (temp >= 32) return false;
    out->push_back(t[0]);
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i], op = tok & 0xFFFF;
        if (op == kOpEnd) {
            out->insert(out->end(), t.begin() + long(i), t.end());
            return true;
        }
        size_t len = op == kOpComment ? (tok >> 16) & 0x7FFF : (tok >> 24) & 0xF;
        if (op == kOpComment || !(tok & kPredicated)) {
            out->insert(out->end(), t.begin() + long(i), t.begin() + long(i + 1 + len));
            i += 1 + len;
            continue;
        }
        if (!WritesDestination(op) || len < 2) return false;
        u32 dst = t[i + 1];
        if (dst & 0x2000) return false;  // relative destination
        size_t pred;
        if (RegType(t[i + 2]) == kRegPredicate) pred = i + 2;
        else if (RegType(t[i + len]) == kRegPredicate) pred = i + len;
        else return false;
        u32 p = t[pred];
        u32 mask = (dst >> 16) & 0xF;
        // The instruction into the temporary.
        out->push_back((tok & ~(kPredicated | 0x0F000000u)) | (u32(len - 1) << 24));
        // Modifiers such as saturate stay with this instruction and are cleared from the movs, so
        // they are applied once.
        out->push_back((dst & 0x0FFF0000u) | Param(GLBC_TEMP, temp, 0));
        for (size_t k = i + 2; k <= i + len; ++k)
            if (k != pred) out->push_back(t[k]);
        // Each written component where its predicate component holds.
        for (u32 c = 0; c < 4; ++c) {
            if (!(mask & (1u << c))) continue;
            // Each component picks its own predicate component through the swizzle; replicated, z
            // (2) becomes 2 | 8 | 32 | 128 = 0xAA.
            u32 pc = (p >> (16 + 2 * c)) & 3;
            out->push_back(kOpIf | (1u << 24));
            out->push_back((p & ~0x00FF0000u) | ((pc | pc << 2 | pc << 4 | pc << 6) << 16));
            out->push_back(kOpMov | (2u << 24));
            out->push_back((dst & ~0x0FF00000u & ~0x000F0000u) | (1u << (16 + c)));
            out->push_back(Param(GLBC_TEMP, temp, 0xE40000));
            out->push_back(kOpEndif);
        }
        i += 1 + len;
    }
    return false;  // no end token
}

namespace {

// Same opcode as kOpTexld: in ps_1_1 to ps_1_3 it takes one parameter, the texture register that
// names both coordinate and sampler.
constexpr u32 kOpTex = 66;
constexpr u32 kOpTexreg2ar = 69, kOpTexreg2gb = 70, kOpTexreg2rgb = 82, kOpTexdp3tex = 83, kOpTexdp3 = 85;

}  // namespace

// Swaps five texture instructions for a plain tex on the same destination and records in patches
// what each one was. GlPatchPs1x needs that same list, with the GLSL translated from out, to
// restore the meaning. For texreg2ar t1, t0, out gets tex t1 and patches gets dst 1, src 0.
bool GlRewritePs1x(const std::vector<u32>& t, std::vector<u32>* out, std::vector<GlPs1xPatch>* patches) {
    out->clear();
    patches->clear();
    if (t.empty() || t[0] < 0xFFFF0101u || t[0] > 0xFFFF0103u) return false;
    out->push_back(t[0]);
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i], op = tok & 0xFFFF;
        if (op == kOpEnd) {
            out->insert(out->end(), t.begin() + long(i), t.end());
            return true;
        }
        size_t n = Sm1Params(t, i);
        if (i + 1 + n > t.size()) return false;
        bool patched = op == kOpTexreg2ar || op == kOpTexreg2gb || op == kOpTexreg2rgb || op == kOpTexdp3tex ||
                       op == kOpTexdp3;
        if (patched) {
            if (n != 2 || RegType(t[i + 1]) != GLBC_TEXTURE || RegType(t[i + 2]) != GLBC_TEXTURE) return false;
            patches->push_back({op, t[i + 1] & 7, t[i + 2] & 7});
            out->push_back((tok & ~0xFFFFu) | kOpTex);
            out->push_back(t[i + 1]);
        } else {
            out->insert(out->end(), t.begin() + long(i), t.begin() + long(i + 1 + n));
        }
        i += 1 + n;
    }
    return false;
}

// Looks for the exact text of the plain tex sample and replaces it. False means a line was
// missing, with replacements already made left in glsl.
bool GlPatchPs1x(std::string* glsl, const std::vector<GlPs1xPatch>& patches) {
    for (const GlPs1xPatch& p : patches) {
        std::string d = std::to_string(p.dst), s = "ps_t" + std::to_string(p.src);
        std::string line = "ps_t" + d + " = texture2D(ps_s" + d + ", ps_t" + d + ".xy);";
        size_t at = glsl->find(line);
        if (at == std::string::npos) return false;
        std::string now;
        switch (p.op) {
        // Alpha is the first coordinate and red the second, hence .wx.
        case kOpTexreg2ar: now = "ps_t" + d + " = texture2D(ps_s" + d + ", " + s + ".wx);"; break;
        case kOpTexreg2gb: now = "ps_t" + d + " = texture2D(ps_s" + d + ", " + s + ".yz);"; break;
        case kOpTexreg2rgb: now = "ps_t" + d + " = texture2D(ps_s" + d + ", " + s + ".xy);"; break;
        case kOpTexdp3tex:
            now = "ps_t" + d + " = texture2D(ps_s" + d + ", vec2(dot(ps_t" + d + ".xyz, " + s + ".xyz), 0.0));";
            break;
        // kOpTexdp3 samples nothing: the dot product fills all four components.
        default: now = "ps_t" + d + " = vec4(dot(ps_t" + d + ".xyz, " + s + ".xyz));"; break;
        }
        glsl->replace(at, line.size(), now);
    }
    return true;
}

// Works on vs_3_0 only. Several outputs may be packed into one register; this makes the last
// declaration of such a register one that is not fog or point size, when it has another. A
// truncated instruction returns before any swap, leaving the tokens as they were.
void GlOrderPackedOutputs(std::vector<u32>* tokens) {
    std::vector<u32>& t = *tokens;
    if (t.empty() || t[0] != 0xFFFE0300u) return;
    std::vector<size_t> dcls;  // positions of output declarations
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i], op = tok & 0xFFFF;
        if (op == kOpEnd) break;
        size_t len = op == kOpComment ? (tok >> 16) & 0x7FFF : (tok >> 24) & 0xF;
        if (i + 1 + len > t.size()) return;
        if (op == kOpDcl && len == 2 && RegType(t[i + 2]) == GLBC_OUTPUT) dcls.push_back(i);
        i += 1 + len;
    }
    auto scalar = [&](size_t at) {
        u32 usage = t[at + 1] & 0x1F;
        return usage == 4 || usage == 11;  // PSIZE, FOG
    };
    auto reg = [&](size_t at) { return t[at + 2] & 0x7FF; };
    for (size_t last = 0; last < dcls.size(); ++last) {
        // The register's last declaration, when it is fog or point size, trades
        // places with one of its other declarations.
        bool later = false;
        for (size_t k = last + 1; k < dcls.size(); ++k) later |= reg(dcls[k]) == reg(dcls[last]);
        if (later || !scalar(dcls[last])) continue;
        for (size_t k = 0; k < last; ++k)
            if (reg(dcls[k]) == reg(dcls[last]) && !scalar(dcls[k])) {
                // All three tokens move, so each usage keeps its own write mask, as FOG in o1.w
                // does when it trades with TEXCOORD in o1.xyz. Equal lengths keep the positions in
                // dcls right.
                std::swap_ranges(t.begin() + long(dcls[k]), t.begin() + long(dcls[k] + 3), t.begin() + long(dcls[last]));
                break;
            }
    }
}

// A loop register holds count, start and step in x, y, z. The matched loop stops when aL reaches x
// + y, which fits a step of 1, but (4, 0, 2) runs twice and (4, 0, 0) never ends. The rewritten
// loop counts aLi up to x, so (4, 0, 2) runs four times with aL at 0, 2, 4, 6. Returns the number
// of loops changed.
u32 GlPatchLoops(std::string* glsl) {
    // const int aLend = I.x + I.y;
    // for (int aL = I.y; aL < aLend; aL += I.z) {
    static const std::string kEnd = "const int aLend = ";
    u32 patched = 0;
    for (size_t at = glsl->find(kEnd); at != std::string::npos; at = glsl->find(kEnd, at + 1)) {
        const size_t reg = at + kEnd.size();
        const size_t dot = glsl->find(".x + ", reg);
        const size_t line = glsl->find('\n', reg);
        if (dot == std::string::npos || line == std::string::npos || dot > line) continue;
        const std::string i = glsl->substr(reg, dot - reg);
        const std::string from = "for (int aL = " + i + ".y; aL < aLend; aL += " + i + ".z)";
        const size_t loop = glsl->find(from, line);
        // The loop has to be on the line right after the declaration; a match further down may
        // belong to another loop.
        if (loop == std::string::npos || glsl->find('\n', line + 1) < loop) continue;
        glsl->replace(loop, from.size(),
                      "for (int aLi = 0, aL = " + i + ".y; aLi < " + i + ".x; aLi++, aL += " + i + ".z)");
        ++patched;
    }
    return patched;
}
