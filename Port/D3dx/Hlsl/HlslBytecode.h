// Direct3D 9 shader bytecode: the token words the compiler writes.
//
// A shader is a version token, instructions and an end token. An instruction
// token holds the opcode (bits 0-15), opcode controls (16-23) and, from shader
// model 2, the number of words that follow (24-27). Destination words hold the
// register number (0-10), the register type split over bits 28-30 and 11-12,
// the write mask (16-19) and the result modifier (20-23); source words hold
// the swizzle (16-23, two bits a component) and the source modifier (24-27)
// in place of the mask. Bit 31 marks a parameter word. A comment block is a
// word with opcode 0xFFFE and its length in words in bits 16-30; the compiler
// puts the constant table ('CTAB') in one.
#pragma once

#include <string>
#include <vector>

#include "Core/Basics/Types.h"

enum HlslRegType : u8 {
    HLSL_REG_TEMP = 0, HLSL_REG_INPUT = 1, HLSL_REG_CONST = 2, HLSL_REG_ADDR = 3, HLSL_REG_TEXTURE = 3,
    HLSL_REG_RASTOUT = 4, HLSL_REG_ATTROUT = 5, HLSL_REG_TEXCRDOUT = 6, HLSL_REG_OUTPUT = 6,
    HLSL_REG_CONSTINT = 7, HLSL_REG_COLOROUT = 8, HLSL_REG_DEPTHOUT = 9, HLSL_REG_SAMPLER = 10,
    HLSL_REG_LOOP = 15, HLSL_REG_MISCTYPE = 17,
};

enum HlslOpcode : u16 {
    HLSL_OP_NOP = 0, HLSL_OP_MOV = 1, HLSL_OP_ADD = 2, HLSL_OP_SUB = 3, HLSL_OP_MAD = 4, HLSL_OP_MUL = 5,
    HLSL_OP_RCP = 6, HLSL_OP_RSQ = 7, HLSL_OP_DP3 = 8, HLSL_OP_DP4 = 9, HLSL_OP_MIN = 10, HLSL_OP_MAX = 11,
    HLSL_OP_SLT = 12, HLSL_OP_SGE = 13, HLSL_OP_EXP = 14, HLSL_OP_LOG = 15, HLSL_OP_LRP = 18, HLSL_OP_FRC = 19,
    HLSL_OP_DCL = 31, HLSL_OP_POW = 32, HLSL_OP_CRS = 33, HLSL_OP_ABS = 35, HLSL_OP_NRM = 36,
    HLSL_OP_LOOP = 27, HLSL_OP_ENDLOOP = 29, HLSL_OP_SINCOS = 37, HLSL_OP_REP = 38, HLSL_OP_ENDREP = 39, HLSL_OP_IFC = 41, HLSL_OP_ELSE = 42,
    HLSL_OP_ENDIF = 43, HLSL_OP_BREAK = 44, HLSL_OP_BREAKC = 45, HLSL_OP_MOVA = 46, HLSL_OP_DEFI = 48, HLSL_OP_TEXKILL = 65, HLSL_OP_TEX = 66, HLSL_OP_DEF = 81,
    HLSL_OP_CMP = 88, HLSL_OP_DP2ADD = 90, HLSL_OP_DSX = 91, HLSL_OP_DSY = 92, HLSL_OP_TEXLDL = 95,
    HLSL_OP_COMMENT = 0xFFFE, HLSL_OP_END = 0xFFFF,
};

enum HlslSrcMod : u8 { HLSL_SRC_NONE = 0, HLSL_SRC_NEG = 1, HLSL_SRC_ABS = 11, HLSL_SRC_ABSNEG = 12 };
enum HlslDstMod : u8 { HLSL_DST_NONE = 0, HLSL_DST_SAT = 1 };

constexpr u32 HLSL_TEXLD_PROJECT = 1, HLSL_TEXLD_BIAS = 2;  // texld controls
constexpr u32 HLSL_COMPARE_NE = 5;                            // ifc / breakc: src0 != src1

struct HlslDst {
    u8 type = HLSL_REG_TEMP;
    u16 num = 0;
    u8 mask = 0xF;
    u8 mod = HLSL_DST_NONE;
};

struct HlslSrc {
    u8 type = HLSL_REG_TEMP;
    u16 num = 0;
    u8 swz[4] = {0, 1, 2, 3};
    u8 mod = HLSL_SRC_NONE;
    bool relative = false;  // c[a0.x + num], or c[aL + num] with relType HLSL_REG_LOOP
    u8 relType = HLSL_REG_ADDR;
};

// Parameter words.
u32 HlslRegisterBits(u32 type, u32 num);
u32 HlslDstToken(const HlslDst& d);
u32 HlslSrcToken(const HlslSrc& s);
u32 HlslSwizzleBits(const u8* swz);
inline u32 HlslInstrToken(u32 opcode, u32 words, u32 control = 0) { return opcode | (control << 16) | (words << 24); }
inline u32 HlslVersionToken(bool pixel, u32 major, u32 minor) {
    return (pixel ? 0xFFFF0000u : 0xFFFE0000u) | (major << 8) | minor;
}
inline u32 HlslFloatBits(float f) {
    u32 u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}

// The constant table in a comment block.
enum HlslRegisterSet : u16 { HLSL_RS_BOOL = 0, HLSL_RS_INT4 = 1, HLSL_RS_FLOAT4 = 2, HLSL_RS_SAMPLER = 3 };
// Parameter types of the table (D3DXPT_ numbers).
enum HlslParamType : u16 {
    HLSL_PT_VOID = 0, HLSL_PT_BOOL = 1, HLSL_PT_INT = 2, HLSL_PT_FLOAT = 3, HLSL_PT_STRING = 4,
    HLSL_PT_TEXTURE = 5, HLSL_PT_SAMPLER = 10, HLSL_PT_SAMPLER1D = 11, HLSL_PT_SAMPLER2D = 12,
    HLSL_PT_SAMPLER3D = 13, HLSL_PT_SAMPLERCUBE = 14,
};

struct HlslCtabType {
    u16 cls = 0, type = HLSL_PT_FLOAT, rows = 1, columns = 1, elements = 1;
    std::vector<HlslCtabType> members;  // structs: the members' types
    std::vector<std::string> memberNames;
};
struct HlslCtabConstant {
    std::string name;
    u16 registerSet = HLSL_RS_FLOAT4;
    u16 registerIndex = 0, registerCount = 1;
    HlslCtabType type;
    std::vector<float> defaults;  // registerCount * 4 values, or empty
};

constexpr u32 HLSL_CTAB_FOURCC = 0x42415443;  // 'CTAB' as read from memory

// The comment block (comment token included) that holds the table.
std::vector<u32> HlslWriteConstantTable(const std::vector<HlslCtabConstant>& constants, u32 versionToken,
                                        const std::string& target, const std::string& creator);
