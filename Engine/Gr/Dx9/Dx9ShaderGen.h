// The vertex-shader generator: one vs_2_0 shader, as Direct3D 9 bytecode
// tokens, from a draw's vertex format code, generator flags and texture-
// coordinate generation words, with the list of constant bindings the draw
// code uses to fill the shader's constant registers.
//
//   TArray<u32> tokens;
//   TArray<DxConstBinding> bindings;
//   if (IDxShaderGenGenerate(&tokens, &bindings, genFlags, fvf, texGenCount, texGen, boneCount))
//       device->CreateVertexShader(tokens.Ptr(), &shader);
//
// The shader cache (Dx9ShaderCache.h) is the only caller in the back end; it
// keys its entries by DxVertexShaderKey.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/D3d9/D3d9.h"

// Built-in shader constants: an index 0 to 64 names each; the bones sit at
// register 64 and span three registers per bone.
constexpr u32 DX_CONST_COUNT = 65;
constexpr u32 DX_CONST_BONES = 64;
constexpr u32 SHADER_MAX_VS_CONST = 64;    // built-in constants end at or below this register
constexpr u32 CONST_FLOAT_OFFSET = 512;    // literal placeholders start here while a shader is written
constexpr u32 DX_VS_CONST_REGISTERS = 256;  // constant registers of vs_2_0
constexpr u32 DX_VS_TEMP_REGISTERS = 12;    // temporary registers of vs_2_0
constexpr u32 DX_VS_TEXGEN_MAX = 10;        // texture-coordinate generation words of a key

// One constant a shader reads: a built-in index (below DX_CONST_COUNT) or a
// material constant's token, and its registers (first in bits 0-15, count in
// bits 16-31).
struct DxConstBinding {
    u32 constant;
    u32 registers;
};

// Generator flags (the key's first word).
enum : u32 {
    DX_VSGEN_DIR_LIGHTS_MASK   = 0x7,     // number of directional lights
    DX_VSGEN_POINT_LIGHTS_SHIFT = 3,
    DX_VSGEN_POINT_LIGHTS_MASK = 0x38,    // number of point lights
    DX_VSGEN_HAZE_SHIFT        = 6,
    DX_VSGEN_HAZE_MASK         = 0xC0,    // 0 none, 1 distance and height, 2 linear depth
    DX_VSGEN_LIGHT_OUTPUT      = 0x100,   // lit vertex colour to oD0
    DX_VSGEN_HALF_LAMBERT      = 0x800,   // directional lights use the squared half-Lambert term
    DX_VSGEN_TEX_TRANSFORM     = 0x4000,  // texture transforms on texture-coordinate sets
    DX_VSGEN_VEGETATION        = 0x10000, // wind animation of the position
};

// Vertex format code bits the generator reads: Direct3D's, and the back
// end's own from 0x10000.
enum : u32 {
    DX_FVF_POSITION_MASK  = 0x400E,
    DX_FVF_XYZ            = D9FVF_XYZ,
    DX_FVF_XYZB1          = 0x6,      // position field value of a position with blend indices
    DX_FVF_NORMAL         = D9FVF_NORMAL,
    DX_FVF_DIFFUSE        = D9FVF_DIFFUSE,
    DX_FVF_TEXCOUNT_SHIFT = D9FVF_TEXCOUNT_SHIFT,
    DX_FVF_TEXCOUNT_MASK  = D9FVF_TEXCOUNT_MASK,
    DX_FVF_LASTBETA_COLOR = 0x8000,   // the last blend value is a packed colour (the group index)
    DX_FVF_TANGENT        = 0x10000,
    DX_FVF_BITANGENT      = 0x20000,
    DX_FVF_TANGENT_FRAME  = 0x40000,
    DX_FVF_WEIGHTS        = 0x80000,
    DX_FVF_INSTANCED      = 0x100000,
};

// Texture-coordinate generation word: source in bits 0-4, space in bits 5-7.
enum : u32 {
    DX_TEXGEN_SOURCE_MASK = 0x1F,
    DX_TEXGEN_SPACE_SHIFT = 5,
    DX_TEXGEN_SPACE_MASK  = 0xE0,
    DX_TEXGEN_PROJECT     = 0x100,
    DX_TEXGEN_3D          = 0x200,
    DX_TEXGEN_MAP2D       = 0x400,
    DX_TEXGEN_REFLECT     = 0x2000,
    DX_TEXGEN_COLOR       = 0x20000,
    DX_TEXGEN_EMPTY       = 0xFFFFFFFFu,
    // Sources.
    DX_TEXGEN_EYE_DIR = 8, DX_TEXGEN_HALF_ANGLE, DX_TEXGEN_LIGHT_DIR, DX_TEXGEN_NORMAL, DX_TEXGEN_POSITION,
    DX_TEXGEN_TANGENT, DX_TEXGEN_BITANGENT, DX_TEXGEN_SKY,
    DX_TEXGEN_VERTEX_COLOR = 25, DX_TEXGEN_FOG, DX_TEXGEN_PARTICLE_LIGHTING, DX_TEXGEN_NON_PRIMARY_LIGHTING,
    DX_TEXGEN_ALL_LIGHTING, DX_TEXGEN_SHADOWMAP, DX_TEXGEN_DEPTH,
    // Spaces.
    DX_SPACE_OBJECT = 0, DX_SPACE_TANGENT = 1, DX_SPACE_VIEW = 2, DX_SPACE_WORLD = 3,
};

// Constants of the shadow-map projection, bound by token (the material supplies them).
constexpr u32 DX_SHADOW_CONST_TOKENS[4] = {0x3002B968, 0x3006FE89, 0x300B43AA, 0x300F88CB};

// Writes one vertex shader into output (emptied first) and its bindings
// (emptied first). False when the key asks for a shader that cannot be
// written within vs_2_0's registers (more than 12 temporaries after packing,
// constants past their ranges): the reason is logged, and the caller treats
// it as a shader the device refused.
bool IDxShaderGenGenerate(TArray<u32>* output, TArray<DxConstBinding>* bindings, u32 genFlags, u32 fvf,
                          u32 texGenCount, const u32* texGen, u32 boneCount);
