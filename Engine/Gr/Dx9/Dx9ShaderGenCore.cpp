// The vertex-shader generator's core: the token writer, declarations,
// temporary and constant registers, literal pools, the program order, and
// the final pass that places literals in def registers and packs temporaries
// into vs_2_0's twelve.
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

#include <cstdarg>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace IDx9 {

namespace {

constexpr u32 VS_VERSION_2_0 = 0xFFFE0200u;
constexpr u32 VS_START_TOKENS = 1024;
constexpr u32 VS_PAIR_OFFSET = 1024;       // pair placeholders: 1024 + slot
constexpr u32 VS_PACKED_TEMPS = 24;        // virtual temporaries below this are packed
constexpr u32 VS_MAX_INSTRUCTION_TOKENS = 16;

// Tokens that follow an instruction token (its length field, or a comment's).
u32 FollowingTokens(u32 token) {
    if ((token & 0xFFFF) == VSOP_COMMENT)
        return (token >> 16) & 0x7FFF;
    return (token >> 24) & 0xF;
}

// Calls fn(token, index) for every parameter token of the instructions from
// `start` to the end token (comments skipped).
template <typename F>
void ForEachParameter(u32* tokens, u32 count, u32 start, F fn) {
    for (u32 i = start; i < count;) {
        const u32 instr = tokens[i];
        if ((instr & 0xFFFF) == VSOP_END)
            break;
        const u32 follow = FollowingTokens(instr);
        if ((instr & 0xFFFF) != VSOP_COMMENT)
            for (u32 p = i + 1; p <= i + follow && p < count; ++p)
                fn(tokens[p], p);
        i += 1 + follow;
    }
}

}  // namespace

CDxVsGenerator::CDxVsGenerator(TArray<u32>* output, TArray<DxConstBinding>* bindings, u32 genFlags, u32 fvf,
                               u32 texGenCount, const u32* texGen, u32 boneCount)
    : m_weighted((fvf & DX_FVF_WEIGHTS) != 0),
      m_bindings(bindings),
      m_instancing((fvf & DX_FVF_INSTANCED) != 0),
      m_boneCount(boneCount),
      m_output(output),
      m_skinned((fvf & DX_FVF_POSITION_MASK) == DX_FVF_XYZB1),
      m_animated((genFlags & DX_VSGEN_VEGETATION) != 0),
      m_fvf(fvf),
      m_genFlags(genFlags),
      m_texGenCount(texGenCount),
      m_texGen(texGen) {
    for (u32& r : m_constRegisters)
        r = VS_NONE;
}

// ---------------------------------------------------------------------------
// Registers

u32 CDxVsGenerator::AllocTemp() {
    if (m_tempRegisters == VS_NONE) {
        // Texture-coordinate words from a material can ask for more cached
        // vectors than there are virtual registers: the key is refused.
        if (!m_failed)
            Fail("Vertex shader temporaries exhausted (m_tempRegisters != (unsigned)-1).\n");
        return VsRef(VSREG_TEMP, 31);
    }
    u32 n = u32(__builtin_ctz(~m_tempRegisters));
    m_tempRegisters |= 1u << n;
    return VsRef(VSREG_TEMP, n);
}

void CDxVsGenerator::FreeTemp(u32 ref) {
    ASSERT(VsRefType(ref) == VSREG_TEMP);
    u32 bit = 1u << VsRefNumber(ref);
    ASSERTMSG((bit & m_tempRegisters) || m_failed, "bit & m_tempRegisters");
    m_tempRegisters &= ~bit;
}

VsSrc CDxVsGenerator::BuiltIn(u32 index, u32 size, u32 row) {
    ASSERT(index < DX_CONST_COUNT);
    if (index >= DX_CONST_COUNT)
        index = 0;
    u32& reg = m_constRegisters[index];
    if (reg == VS_NONE) {
        if (index == DX_CONST_BONES) {
            reg = SHADER_MAX_VS_CONST;
        } else {
            u32 regIndex = m_constRegIndex;
            if (regIndex + size > SHADER_MAX_VS_CONST) {
                // More built-in constants than the cached range holds: only
                // the largest keys (all lights, every texture transform) get
                // here, and fewer lights fit.
                Fail("Vertex shader constants overflow: constant %u needs registers %u to %u.\n", index, regIndex,
                     regIndex + size - 1);
                regIndex = 0;
            } else {
                m_constRegIndex += size;
            }
            ASSERTMSG(m_constRegIndex <= CONST_FLOAT_OFFSET, "m_constRegIndex <= CONST_FLOAT_OFFSET");
            reg = regIndex;
        }
        m_bindings->Add({index, reg | (size << 16)});
    }
    return VsSource(VsRef(VSREG_CONST, reg + row));
}

u32 CDxVsGenerator::ConstRegisters(u32 count) {
    u32 first = m_constRegIndex;
    m_constRegIndex += count;
    ASSERTMSG(m_constRegIndex <= CONST_FLOAT_OFFSET, "m_constRegIndex <= CONST_FLOAT_OFFSET");
    return first;
}

VsSrc CDxVsGenerator::Literal(float value) {
    u32 slot = 0;
    while (slot < m_scalarLiterals.Count() && !(m_scalarLiterals[slot] == value))
        ++slot;
    if (slot == m_scalarLiterals.Count())
        m_scalarLiterals.Add(value);
    return VsSource(VsRef(VSREG_CONST, CONST_FLOAT_OFFSET + slot)).X();
}

void CDxVsGenerator::LiteralPair(float x, float y, VsSrc* sx, VsSrc* sy) {
    u32 slot = 0;
    while (slot < m_pairLiterals.Count() && !(m_pairLiterals[slot] == x && m_pairLiterals[slot + 1] == y))
        slot += 2;
    if (slot == m_pairLiterals.Count()) {
        m_pairLiterals.Add(x);
        m_pairLiterals.Add(y);
    }
    *sx = VsSource(VsRef(VSREG_CONST, VS_PAIR_OFFSET + slot)).X();
    *sy = VsSource(VsRef(VSREG_CONST, VS_PAIR_OFFSET + slot + 1)).X();
}

void CDxVsGenerator::Fail(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    StrPrintfV(text, sizeof(text), format, args);
    va_end(args);
    LogPrintf(LOG_ERROR, "%s", text);
    m_failed = true;
}

// ---------------------------------------------------------------------------
// Tokens

void CDxVsGenerator::Reserve(u32 tokens) {
    // The output grows where a shader would pass it, so no key writes past
    // its end; a shader that long is refused by the device anyway.
    if (m_curr + tokens > m_output->Count())
        m_output->SetCount(m_output->Count() * 2 > m_curr + tokens ? m_output->Count() * 2 : m_curr + tokens);
}

void CDxVsGenerator::Op(u32 opcode, VsDst d, VsSrc a) {
    Reserve(VS_MAX_INSTRUCTION_TOKENS);
    Put(opcode | ((1 + SrcLength(a)) << 24));
    Put(d.token);
    PutSrc(a);
}

void CDxVsGenerator::Op(u32 opcode, VsDst d, VsSrc a, VsSrc b) {
    Reserve(VS_MAX_INSTRUCTION_TOKENS);
    Put(opcode | ((1 + SrcLength(a) + SrcLength(b)) << 24));
    Put(d.token);
    PutSrc(a);
    PutSrc(b);
}

void CDxVsGenerator::Op(u32 opcode, VsDst d, VsSrc a, VsSrc b, VsSrc c) {
    Reserve(VS_MAX_INSTRUCTION_TOKENS);
    Put(opcode | ((1 + SrcLength(a) + SrcLength(b) + SrcLength(c)) << 24));
    Put(d.token);
    PutSrc(a);
    PutSrc(b);
    PutSrc(c);
}

void CDxVsGenerator::Comment(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    StrPrintfV(text, sizeof(text), format, args);
    va_end(args);
    text[sizeof(text) - 1] = 0;
    u32 length = 0;
    while (text[length])
        ++length;
    u32 words = (length + 1) / 4 + 1;
    Reserve(1 + words);
    Put(VSOP_COMMENT | (words << 16));
    u8* bytes = reinterpret_cast<u8*>(&(*m_output)[m_curr]);
    for (u32 i = 0; i < words * 4; ++i)
        bytes[i] = i <= length ? u8(text[i]) : 0;
    m_curr += words;
}

void CDxVsGenerator::Declare(u32 usage, u32 index, u32 reg) {
    Reserve(3);
    Put(VSOP_DCL | (2u << 24));
    Put(VS_PARAM | usage | (index << 16));
    Put(VsDest(VsRef(VSREG_INPUT, reg)).token);
}

// ---------------------------------------------------------------------------
// Program

bool CDxVsGenerator::Generate() {
    m_output->SetCount(VS_START_TOKENS);
    m_curr = 0;
    Put(VS_VERSION_2_0);

    const u32 n = TexCount();
    Declare(VSUSAGE_POSITION, 0, 0);
    if (m_skinned)
        Declare(VSUSAGE_BLENDINDICES, 0, 1);
    if (m_weighted)
        Declare(VSUSAGE_BLENDWEIGHT, 0, 2);
    if (m_fvf & (DX_FVF_NORMAL | DX_FVF_TANGENT_FRAME))
        Declare(VSUSAGE_NORMAL, 0, 3);
    if (m_fvf & (DX_FVF_TANGENT | DX_FVF_TANGENT_FRAME))
        Declare(VSUSAGE_TANGENT, 0, 4);
    if (m_fvf & (DX_FVF_BITANGENT | DX_FVF_TANGENT_FRAME))
        Declare(VSUSAGE_BINORMAL, 0, 5);
    if (m_fvf & DX_FVF_DIFFUSE)
        Declare(VSUSAGE_COLOR, 0, 6);
    for (u32 i = 0; i < n; ++i)
        Declare(VSUSAGE_TEXCOORD, i, 8 + i);
    if (m_instancing)
        for (u32 r = 0; r < 3; ++r)
            Declare(VSUSAGE_TEXCOORD, n + r, 8 + n + r);
    m_headerLength = m_curr;
    // vs_2_0 reads sixteen input registers: more coordinate sets (with the
    // instance rows) than fit is no shader a device takes.
    if (8 + n + (m_instancing ? 3 : 0) > 16)
        Fail("Vertex format 0x%x has more inputs than vs_2_0 reads.\n", m_fvf);

    if (m_skinned)
        SetupSkinning();
    else if (m_instancing)
        SetupInstancing();
    UnpackTangentFrame();
    if (!m_skinned && m_animated)
        Vegetation();
    WritePosition();
    if (m_genFlags & DX_VSGEN_LIGHT_OUTPUT)
        Lighting(VsDest(VsRef(VSREG_ATTROUT, 0)), false);
    if (m_texGenCount)
        TexGen();

    Reserve(1);
    Put(VSOP_END);
    ASSERTMSG(m_curr <= m_output->Count(), "m_curr < m_output->Term()");
    m_output->SetCount(m_curr);
    Finalise();
    m_output->Resize(m_output->Count(), m_output->Count());
    return !m_failed;
}

// ---------------------------------------------------------------------------
// Finalisation

void CDxVsGenerator::Finalise() {
    // Literal registers: pairs first, then scalars, four floats a register.
    while ((m_pairLiterals.Count() + m_scalarLiterals.Count()) % 4)
        m_scalarLiterals.Add(0.0f);
    const u32 pairSlots = m_pairLiterals.Count();
    const u32 literalRegs = (pairSlots + m_scalarLiterals.Count()) / 4;
    u32 base = m_constRegIndex;
    // The bones start at register 64: literals that would reach them go
    // after the last bone instead, where nothing else is bound.
    if (m_constRegisters[DX_CONST_BONES] != VS_NONE && literalRegs && base + literalRegs > SHADER_MAX_VS_CONST)
        base = SHADER_MAX_VS_CONST + 3 * m_boneCount;
    if (base + literalRegs > DX_VS_CONST_REGISTERS)
        Fail("Vertex shader literals overflow: %u literal registers from register %u.\n", literalRegs, base);
    m_constRegIndex = base + literalRegs;
    ASSERTMSG(m_constRegIndex <= CONST_FLOAT_OFFSET, "m_constRegIndex <= CONST_FLOAT_OFFSET");

    u32* tokens = m_output->Ptr();
    const u32 count = m_output->Count();
    // First and last use of each packed temporary, by token index.
    i32 first[VS_PACKED_TEMPS], last[VS_PACKED_TEMPS];
    for (u32 k = 0; k < VS_PACKED_TEMPS; ++k)
        first[k] = last[k] = -1;
    ForEachParameter(tokens, count, m_headerLength, [&](u32& t, u32 p) {
        const u32 type = VsRefType(t);
        const u32 number = VsRefNumber(t);
        if (type == VSREG_CONST && number >= CONST_FLOAT_OFFSET) {
            // Placeholder: the literal's register and component.
            u32 slot = number >= VS_PAIR_OFFSET ? number - VS_PAIR_OFFSET : pairSlots + number - CONST_FLOAT_OFFSET;
            u32 reg = base + slot / 4;
            t = (t & ~(0x7FFu | 0x00FF0000u)) | reg | (VsReplicate(slot % 4) << 16);
        } else if (type == VSREG_TEMP && number < VS_PACKED_TEMPS) {
            if (first[number] < 0)
                first[number] = i32(p);
            last[number] = i32(p);
        }
    });

    // Pack: each physical slot absorbs the lowest later register whose life
    // starts after its own ends.
    u32 map[VS_PACKED_TEMPS];
    for (u32 k = 0; k < VS_PACKED_TEMPS; ++k)
        map[k] = k;
    for (u32 j = 0; j < DX_VS_TEMP_REGISTERS; ++j) {
        if (last[j] < 0)
            continue;
        for (u32 k = j + 1; k < VS_PACKED_TEMPS; ++k) {
            if (first[k] >= 0 && first[k] > last[j]) {
                last[j] = last[k];
                first[k] = last[k] = 0;
                map[k] = j;
                break;
            }
        }
    }
    bool overflow = false;
    ForEachParameter(tokens, count, m_headerLength, [&](u32& t, u32) {
        if (VsRefType(t) != VSREG_TEMP)
            return;
        const u32 number = VsRefNumber(t);
        const u32 mapped = number < VS_PACKED_TEMPS ? map[number] : number;
        if (mapped >= DX_VS_TEMP_REGISTERS)
            overflow = true;
        else
            t = (t & ~0x7FFu) | mapped;
    });
    if (overflow) {
        LOG_THROTTLED(LOG_PERF, "VS generator temp register overflow");
        // vs_2_0 has no such register: the shader is refused like one the
        // device rejects, and the cache asks for a smaller one.
        m_failed = true;
    }

    // The def instructions right after the version token.
    const u32 defTokens = literalRegs * 6;
    if (defTokens) {
        m_output->SetCount(count + defTokens);
        tokens = m_output->Ptr();
        for (u32 i = count; i-- > 1;)
            tokens[i + defTokens] = tokens[i];
        u32 curr = 1;
        const u32 term = 1 + defTokens;
        u32 floatIndex = 0;
        for (u32 k = 0; k < literalRegs; ++k) {
            tokens[curr++] = VSOP_DEF | (5u << 24);
            tokens[curr++] = VsDest(VsRef(VSREG_CONST, base + k)).token;
            for (u32 c = 0; c < 4; ++c, ++floatIndex) {
                float f = floatIndex < pairSlots ? m_pairLiterals[floatIndex] : m_scalarLiterals[floatIndex - pairSlots];
                u32 bits;
                __builtin_memcpy(&bits, &f, 4);
                tokens[curr++] = bits;
            }
        }
        ASSERTMSG(curr == term, "curr == term");
        ASSERTMSG(floatIndex % 4 == 0, "floatIndex % 4 == 0");
    }
}

}  // namespace IDx9

bool IDxShaderGenGenerate(TArray<u32>* output, TArray<DxConstBinding>* bindings, u32 genFlags, u32 fvf,
                          u32 texGenCount, const u32* texGen, u32 boneCount) {
    ASSERT(texGenCount <= DX_VS_TEXGEN_MAX);
    output->SetCount(0);
    bindings->SetCount(0);
    IDx9::CDxVsGenerator generator(output, bindings, genFlags, fvf, texGenCount, texGen, boneCount);
    return generator.Generate();
}
