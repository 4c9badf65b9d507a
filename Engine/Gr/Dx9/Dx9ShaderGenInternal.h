// The vertex-shader generator object, shared by its files: the core
// (Dx9ShaderGenCore.cpp: tokens, registers, constants, literals, finalisation),
// transforms and vectors (Dx9ShaderGenXform.cpp), lighting and haze
// (Dx9ShaderGenLight.cpp), texture-coordinate outputs (Dx9ShaderGenTex.cpp)
// and vegetation animation (Dx9ShaderGenVeg.cpp).
//
// Register references are a register type in bits 28-30 and a number in
// bits 0-10, as in a bytecode parameter token without bit 31, swizzle or
// mask. Operands carry a whole parameter token (and, for c[a0.? + n], the
// relative-address token that follows it).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

namespace IDx9 {

enum : u32 {
    VSREG_TEMP = 0, VSREG_INPUT = 1, VSREG_CONST = 2, VSREG_ADDR = 3,
    VSREG_RASTOUT = 4, VSREG_ATTROUT = 5, VSREG_TEXCRDOUT = 6,
};

// Opcodes written.
enum : u32 {
    VSOP_MOV = 1, VSOP_ADD = 2, VSOP_MAD = 4, VSOP_MUL = 5, VSOP_RCP = 6, VSOP_RSQ = 7, VSOP_DP3 = 8,
    VSOP_DP4 = 9, VSOP_MIN = 10, VSOP_MAX = 11, VSOP_SLT = 12, VSOP_SGE = 13, VSOP_FRC = 19, VSOP_DCL = 31, VSOP_ABS = 35,
    VSOP_MOVA = 46, VSOP_EXPP = 78, VSOP_DEF = 81, VSOP_COMMENT = 0xFFFE, VSOP_END = 0xFFFF,
};

// Declaration usages.
enum : u32 {
    VSUSAGE_POSITION = 0, VSUSAGE_BLENDWEIGHT = 1, VSUSAGE_BLENDINDICES = 2, VSUSAGE_NORMAL = 3,
    VSUSAGE_TEXCOORD = 5, VSUSAGE_TANGENT = 6, VSUSAGE_BINORMAL = 7, VSUSAGE_COLOR = 10,
};

constexpr u32 VS_NONE = 0xFFFFFFFFu;  // a register not allocated or a value not computed
constexpr u32 VS_SWIZZLE_XYZW = 0xE4;
constexpr u32 VS_PARAM = 0x80000000u;
constexpr u32 VS_RELATIVE = 0x2000;
constexpr u32 VS_NEGATE = 0x01000000u;

inline u32 VsRef(u32 type, u32 number) { return (type << 28) | number; }
inline u32 VsRefType(u32 token) { return ((token >> 28) & 7) | ((token >> 8) & 0x18); }
inline u32 VsRefNumber(u32 token) { return token & 0x7FF; }

// Swizzle of four component indices (0 x .. 3 w).
constexpr u32 VsSwizzle(u32 x, u32 y, u32 z, u32 w) { return x | (y << 2) | (z << 4) | (w << 6); }
constexpr u32 VsReplicate(u32 c) { return VsSwizzle(c, c, c, c); }

enum : u32 { VS_X = 0, VS_Y = 1, VS_Z = 2, VS_W = 3 };
enum : u32 { VSMASK_X = 1, VSMASK_Y = 2, VSMASK_Z = 4, VSMASK_W = 8, VSMASK_XY = 3, VSMASK_XYZ = 7,
             VSMASK_ZW = 12, VSMASK_XYZW = 15 };

// A source operand.
struct VsSrc {
    u32 token = 0;
    u32 rel = 0;  // relative-address token, 0 when none

    u32 Ref() const { return token & 0x70001FFFu & ~VS_RELATIVE; }
    VsSrc Swz(u32 swizzle) const {
        VsSrc s = *this;
        s.token = (s.token & ~0x00FF0000u) | (swizzle << 16);
        return s;
    }
    VsSrc X() const { return Swz(VsReplicate(VS_X)); }
    VsSrc Y() const { return Swz(VsReplicate(VS_Y)); }
    VsSrc Z() const { return Swz(VsReplicate(VS_Z)); }
    VsSrc W() const { return Swz(VsReplicate(VS_W)); }
    VsSrc C(u32 c) const { return Swz(VsReplicate(c)); }
    VsSrc operator-() const {
        VsSrc s = *this;
        s.token ^= VS_NEGATE;  // only the negate modifier is ever written
        return s;
    }
};

// A destination operand.
struct VsDst {
    u32 token = 0;
};

inline VsSrc VsSource(u32 ref) { return {VS_PARAM | ref | (VS_SWIZZLE_XYZW << 16), 0}; }
inline VsDst VsDest(u32 ref, u32 mask = VSMASK_XYZW) { return {VS_PARAM | ref | (mask << 16)}; }

// The generator of one shader; lives for one IDxShaderGenGenerate call.
class CDxVsGenerator {
public:
    CDxVsGenerator(TArray<u32>* output, TArray<DxConstBinding>* bindings, u32 genFlags, u32 fvf, u32 texGenCount,
                   const u32* texGen, u32 boneCount);
    bool Generate();

    // --- core (Dx9ShaderGenCore.cpp)
    u32 AllocTemp();
    void FreeTemp(u32 ref);
    VsSrc Temp(u32 ref) const { return VsSource(ref); }
    // Built-in constant: the register of row `row` of index's range.
    VsSrc BuiltIn(u32 index, u32 size, u32 row = 0);
    // The next count constant registers (the shadow-map projection's).
    u32 ConstRegisters(u32 count);
    VsSrc Literal(float value);
    void LiteralPair(float x, float y, VsSrc* sx, VsSrc* sy);
    void Comment(const char* format, ...);
    // A failure of the key (registers or constants exhausted): logged, and
    // Generate returns false.
    void Fail(const char* format, ...);

    void Op(u32 opcode, VsDst d, VsSrc a);
    void Op(u32 opcode, VsDst d, VsSrc a, VsSrc b);
    void Op(u32 opcode, VsDst d, VsSrc a, VsSrc b, VsSrc c);
    void Mov(VsDst d, VsSrc a) { Op(VSOP_MOV, d, a); }

    static VsSrc Input(u32 n) { return VsSource(VsRef(VSREG_INPUT, n)); }
    static VsDst D(u32 ref, u32 mask = VSMASK_XYZW) { return VsDest(ref, mask); }
    static VsSrc S(u32 ref) { return VsSource(ref); }

    // --- transforms and vectors (Dx9ShaderGenXform.cpp)
    void SetupSkinning();
    void SetupInstancing();
    void UnpackTangentFrame();
    void WritePosition();
    VsSrc WorldRow(u32 r);
    // dest.x, .y, .z = op(v, world row 0, 1, 2).
    void RowProducts(u32 opcode, u32 dest, VsSrc v);
    VsSrc ObjectPosition() const;
    VsSrc ObjectNormal();
    VsSrc ObjectTangent();
    VsSrc ObjectBinormal();
    u32 WorldPosition();
    u32 ViewPosition();
    // The view depth in .z; *owned when the caller frees it.
    u32 ViewDepth(bool* owned);
    u32 DirectionToWorld(VsSrc v);
    u32 WorldToObject(VsSrc s);
    void Normalise(u32 ref);
    u32 WorldNormal();
    u32 EyeDirWorld();
    u32 HalfAngleWorld();
    // A vector kind 8-15 in a space; *owned when the caller frees it.
    VsSrc Vector(u32 kind, u32 space, bool* owned);
    bool HasTangent() const { return (m_fvf & (DX_FVF_TANGENT | DX_FVF_TANGENT_FRAME)) != 0; }
    bool HasBitangent() const { return (m_fvf & (DX_FVF_BITANGENT | DX_FVF_TANGENT_FRAME)) != 0; }
    bool HasNormal() const { return (m_fvf & (DX_FVF_NORMAL | DX_FVF_TANGENT_FRAME)) != 0; }
    bool HasColor() const { return (m_fvf & DX_FVF_DIFFUSE) != 0; }

    // --- lighting and haze (Dx9ShaderGenLight.cpp)
    void Lighting(VsDst d, bool skipPrimary);
    void BackLight(VsDst d);
    void Haze(VsDst d, u32 dRef);

    // --- texture-coordinate outputs (Dx9ShaderGenTex.cpp)
    void TexGen();

    // --- vegetation (Dx9ShaderGenVeg.cpp)
    void Vegetation();
    void SmoothTriangleWave(u32 v, VsSrc half, VsSrc one, VsSrc two, VsSrc three);

    u32 TexCount() const { return (m_fvf & DX_FVF_TEXCOUNT_MASK) >> DX_FVF_TEXCOUNT_SHIFT; }

    // Registers of values computed once per shader (VS_NONE until then).
    struct Cached {
        u32 binormal = VS_NONE, binormalWorld = VS_NONE;
        u32 combinedWorldMatrix[3] = {VS_NONE, VS_NONE, VS_NONE};
        u32 eyeDirTangent = VS_NONE, eyeDirView = VS_NONE, eyeDirWorld = VS_NONE;
        u32 halfAngleTangent = VS_NONE, halfAngleView = VS_NONE, halfAngleWorld = VS_NONE;
        u32 instanceWorldMatrix[3] = {VS_NONE, VS_NONE, VS_NONE};
        u32 lightAccum = VS_NONE;
        u32 lightDirObject = VS_NONE, lightDirTangent = VS_NONE, lightDirWorld = VS_NONE;
        u32 normal = VS_NONE, normalTangent = VS_NONE, normalView = VS_NONE, normalWorld = VS_NONE;
        u32 position = VS_NONE, oPos = VS_NONE, positionView = VS_NONE, positionWorld = VS_NONE;
        u32 skyTangent = VS_NONE;
        u32 tangent = VS_NONE, tangentWorld = VS_NONE;
    };

    bool m_weighted;
    u32 m_constRegisters[DX_CONST_COUNT];
    TArray<float> m_scalarLiterals;
    TArray<float> m_pairLiterals;
    u32 m_constRegIndex = 0;
    TArray<DxConstBinding>* m_bindings;
    u32 m_curr = 0;  // write position in the output
    bool m_instancing;
    u32 m_headerLength = 0;
    u32 m_boneCount;
    TArray<u32>* m_output;
    bool m_skinned;
    u32 m_tempRegisters = 0;
    bool m_animated;
    u32 m_fvf;
    u32 m_genFlags;
    Cached m_temp;
    u32 m_texGenCount;
    const u32* m_texGen;
    bool m_failed = false;

    // Token writing, for the program and for tests of the final pass.
    void Reserve(u32 tokens);
    void Put(u32 token) { (*m_output)[m_curr++] = token; }
    void PutSrc(VsSrc s) {
        Put(s.token);
        if (s.rel) Put(s.rel);
    }
    static u32 SrcLength(VsSrc s) { return s.rel ? 2 : 1; }
    void Declare(u32 usage, u32 index, u32 reg);
    void Finalise();
};

}  // namespace IDx9
