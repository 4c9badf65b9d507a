// Material files: a pack file of content type "ZMAT" with up to four typed,
// versioned chunks.
//
// - GRMT: the material's settings (texture counts and ranges, sort order,
//   triangle sort, flags, texture kinds, the textures each quality uses);
// - GRSN: the fixed-function texture layers (absent without layers);
// - DX9S: the Direct3D 9 form: techniques of passes of eight effect slots,
//   with the shaders and samplers they share;
// - TOOL: editing information (description, tweakable constants, texture
//   slots), dropped from runtime files.
//
// The structures below are the native forms the pack file decodes a chunk
// into; their type definitions (ZmatFormat.cpp) give the packed disk layout,
// whose byte offsets are part of the format. Every reader brings the chunks
// of an opened file to their newest versions first (ZmatUpgradeChunks).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Packfile/Packfile.h"
#include "Services/Packfile/PackTypeDef.h"

class CTempHeap;

// A four-character code as the pack file stores it (first character lowest).
constexpr u32 ZmatTag(const char (&s)[5]) {
    return u32(u8(s[0])) | (u32(u8(s[1])) << 8) | (u32(u8(s[2])) << 16) | (u32(u8(s[3])) << 24);
}
constexpr u32 ZMAT_CONTENT_TYPE = ZmatTag("ZMAT");
constexpr u32 ZMAT_CHUNK_GRMT = ZmatTag("GRMT");
constexpr u32 ZMAT_CHUNK_GRSN = ZmatTag("GRSN");
constexpr u32 ZMAT_CHUNK_DX9S = ZmatTag("DX9S");
constexpr u32 ZMAT_CHUNK_TOOL = ZmatTag("TOOL");

// Newest chunk versions.
constexpr u32 ZMAT_GRMT_VERSION = 2;
constexpr u32 ZMAT_GRSN_VERSION = 0;
constexpr u32 ZMAT_DX9S_VERSION = 6;
constexpr u32 ZMAT_TOOL_VERSION = 2;

// The type bit some u32 fields carry in their definitions; layouts ignore it.
constexpr u32 ZMAT_TYPE_HINT = 0x20000;

// Effect slots of a pass, by index.
constexpr u32 ZMAT_SHADER_EFFECTS = 8;
enum EZmatEffect : u32 {
    ZMAT_EFFECT_BASE = 0,
    ZMAT_EFFECT_ADD = 1,
    ZMAT_EFFECT_BLEND = 2,
    ZMAT_EFFECT_MOD2X = 3,
    ZMAT_EFFECT_TRANSPARENT = 4,
    ZMAT_EFFECT_DEPTH_OUTPUT = 5,
    ZMAT_EFFECT_DEPTH_PREPASS = 6,
    ZMAT_EFFECT_DEPTH_SHADOW = 7,
};

// Sort orders (GRMT sortOrder), value = position in this list.
constexpr u32 ZMAT_SORT_ORDER_COUNT = 13;
constexpr u32 ZMAT_SORT_ORDER_DEFAULT = 12;
extern const char* const g_zmatSortOrderNames[ZMAT_SORT_ORDER_COUNT];
// Triangle sorts (GRMT sortTri).
constexpr u32 ZMAT_SORT_TRI_COUNT = 4;
extern const char* const g_zmatSortTriNames[ZMAT_SORT_TRI_COUNT];

// GRMT flags.
constexpr u32 ZMAT_FLAG_PERTURB = 0x1;
constexpr u32 ZMAT_FLAG_VERTEX_LIGHTING = 0x2;
constexpr u32 ZMAT_FLAG_LIGHT_DIRECTION = 0x4;
constexpr u32 ZMAT_FLAG_TANGENT_FRAME = 0x8;
constexpr u32 ZMAT_FLAG_WIREFRAME = 0x10;
constexpr u32 ZMAT_FLAG_NORMALS = 0x40;
constexpr u32 ZMAT_SHADER_FLAG_DISABLE_SHADOWS = 0x100;
constexpr u32 ZMAT_FLAG_OWN_VERTEX_SHADER = 0x200;

// Pass flags of an effect.
constexpr u32 ZMAT_PASS_CULL_CCW = 0x1;
constexpr u32 ZMAT_PASS_CULL_CW = 0x2;
constexpr u32 ZMAT_PASS_COLOR_WRITES_OFF = 0x4;
constexpr u32 ZMAT_PASS_ALPHA_WRITES_ONLY = 0x8;
constexpr u32 ZMAT_PASS_WIREFRAME = 0x10;
constexpr u32 ZMAT_PASS_DEPTH_TEST_OFF = 0x20;
constexpr u32 ZMAT_PASS_DEPTH_WRITES_OFF = 0x40;
constexpr u32 ZMAT_PASS_BLEND_ADD = 0x80;
constexpr u32 ZMAT_PASS_BLEND_DEST_SRC = 0x100;
constexpr u32 ZMAT_PASS_BLEND_MULTIPLY = 0x200;
constexpr u32 ZMAT_PASS_PERTURB = 0x400;
constexpr u32 ZMAT_PASS_TEX_TRANSFORM = 0x800;
constexpr u32 ZMAT_PASS_ALPHA_TO_COVERAGE = 0x1000;

// Texture-generation codes: source in bits 0-4, the space of a vector in
// bits 5-7, modifiers above; 0xFFFFFFFF is no generated output.
constexpr u32 ZMAT_TEXGEN_NONE = 0xFFFFFFFFu;
constexpr u32 ZMAT_TEXGEN_SOURCE_MASK = 0x1F;
constexpr u32 ZMAT_TEXGEN_SPACE_SHIFT = 5;
constexpr u32 ZMAT_TEXGEN_SPACE_MASK = 0xE0;
enum EZmatTexGenSource : u32 {
    ZMAT_TEXGEN_EYE_DIR = 8,
    ZMAT_TEXGEN_HALF_ANGLE = 9,
    ZMAT_TEXGEN_LIGHT_DIR = 10,
    ZMAT_TEXGEN_NORMAL = 11,
    ZMAT_TEXGEN_POSITION = 12,
    ZMAT_TEXGEN_TANGENT = 13,
    ZMAT_TEXGEN_BITANGENT = 14,
    ZMAT_TEXGEN_SKY = 15,
    ZMAT_TEXGEN_VERTEX_COLOR = 25,
    ZMAT_TEXGEN_FOG = 26,
    ZMAT_TEXGEN_PARTICLE_LIGHTING = 27,
    ZMAT_TEXGEN_NON_PRIMARY_LIGHTING = 28,
    ZMAT_TEXGEN_ALL_LIGHTING = 29,
    ZMAT_TEXGEN_SHADOWMAP = 30,
    ZMAT_TEXGEN_DEPTH = 31,
};
enum EZmatTexGenSpace : u32 {
    ZMAT_SPACE_OBJECT = 0,
    ZMAT_SPACE_TANGENT = 1,
    ZMAT_SPACE_VIEW = 2,
    ZMAT_SPACE_WORLD = 3,
};
constexpr u32 ZMAT_TEXGEN_PROJECT = 0x100;
constexpr u32 ZMAT_TEXGEN_3D = 0x200;
constexpr u32 ZMAT_TEXGEN_MAP2D = 0x400;
constexpr u32 ZMAT_TEXGEN_REFLECT = 0x2000;
constexpr u32 ZMAT_TEXGEN_REFRACT = 0x4000;
constexpr u32 ZMAT_TEXGEN_XFORM2D = 0x8000;
constexpr u32 ZMAT_TEXGEN_XFORM3D = 0x10000;
constexpr u32 ZMAT_TEXGEN_COLOR = 0x20000;
constexpr u32 ZMAT_TEXGEN_DXTN = 0x40000;
// Texture-transform codes: the transform index in bits 0-7, perturb bit.
constexpr u32 ZMAT_TEXTRANS_NONE = 0xFFFFFFFFu;
constexpr u32 ZMAT_TEXTRANS_INDEX_MASK = 0xFF;
constexpr u32 ZMAT_TEXTRANS_PERTURB = 0x100;

// ---- GRMT ----
struct ZmatGr {  // version 2, 29 bytes
    u8 texArrayRange;
    u8 texCount;
    u8 texTransformRange;
    u8 sortOrder;
    u8 sortTri;
    u32 flags;
    u32 texType;
    u32 textureMasks[4];
};
struct ZmatGrV0 {  // 24 bytes
    u8 texArrayRange;
    u8 texCount;
    u8 texTransformRange;
    u8 sortOrder;
    u32 flags;
    u32 textureMasks[4];
};
struct ZmatGrV1 {  // 28 bytes
    u8 texArrayRange;
    u8 texCount;
    u8 texTransformRange;
    u8 sortOrder;
    u32 flags;
    u32 texType;
    u32 textureMasks[4];
};

// ---- GRSN ----
struct ZmatGrShaderNormal {  // version 0, 44 bytes
    u32 layerCount;
    PackArray<u32> texOp;
    PackArray<u32> texArray;
    PackArray<u32> texTransform;
    PackArray<u32> texFlags;
    PackArray<u32> texLayer;
};

// ---- DX9S ----
struct ZmatDx9Sampler {  // 12 bytes
    u32 textureIndex;
    PackArray<u32> state;
};
struct ZmatDx9Shader {  // 24 bytes
    PackArray<u32> shader;
    PackArray<u32> constRegisters;
    PackArray<u32> constTokens;
};
struct ZmatDx9Effect {  // 48 bytes
    PackArray<u32> renderStates;
    PackArray<u32> samplerIndex;
    u32 pixelShader;
    u32 vertexShader;  // 0xFFFFFFFF: generated by the back end
    PackArray<u32> texGen;
    PackArray<u32> texTransform;
    u32 vsGenFlags;
    u32 passFlags;
};
constexpr u32 ZMAT_VERTEX_SHADER_GENERATED = 0xFFFFFFFFu;
struct ZmatDx9Pass {  // 384 bytes
    ZmatDx9Effect effects[ZMAT_SHADER_EFFECTS];
};
struct ZmatDx9Technique {  // 16 bytes
    const char* name;
    PackArray<ZmatDx9Pass> passes;
    u16 maxPsVersion;
    u16 maxVsVersion;
};
struct ZmatDx9Material {  // version 6, 24 bytes
    PackArray<ZmatDx9Sampler> samplers;
    PackArray<ZmatDx9Shader> shaders;
    PackArray<ZmatDx9Technique> techniques;
};

// Older DX9S layouts, read only through the upgrades.
struct ZmatDx9PassV0 {  // 48 bytes
    PackArray<u32> renderState;
    PackArray<u32> samplerIndex;
    u32 pixelShader;
    u32 vertexShader;
    PackArray<u32> texGen;
    PackArray<u32> texTransform;
    u32 vsGenFlags;
    u32 passFlags;
};
struct ZmatDx9RenderStatesV1 {  // 8 bytes
    PackArray<u32> renderStates;
};
constexpr u32 ZMAT_V1_EFFECTS = 5;
struct ZmatDx9PassV1 {  // 80 bytes
    PackPointerArray<ZmatDx9RenderStatesV1> effectRenderStates;
    PackArray<u32> samplerIndex;
    u32 pixelShader[ZMAT_V1_EFFECTS];
    u32 vertexShader;
    PackArray<u32> texGen;
    PackArray<u32> texTransform;
    u32 vsGenFlags;
    u32 passFlags[ZMAT_V1_EFFECTS];
};
constexpr u32 ZMAT_V2_EFFECTS = 7;
struct ZmatDx9PassV2 {  // 336 bytes (versions 2 to 5)
    ZmatDx9Effect effects[ZMAT_V2_EFFECTS];
};
template <typename TPass>
struct TZmatDx9TechniqueOld {  // 20 bytes (versions 0 to 5)
    const char* name;
    u32 sortTri;
    PackArray<TPass> passes;
    u16 maxPsVersion;
    u16 maxVsVersion;
};
template <typename TPass>
struct TZmatDx9MaterialOld {  // 24 bytes (versions 0 to 5)
    PackArray<ZmatDx9Sampler> samplers;
    PackArray<ZmatDx9Shader> shaders;
    PackArray<TZmatDx9TechniqueOld<TPass>> techniques;
};
typedef TZmatDx9MaterialOld<ZmatDx9PassV0> ZmatDx9MaterialV0;
typedef TZmatDx9MaterialOld<ZmatDx9PassV1> ZmatDx9MaterialV1;
typedef TZmatDx9MaterialOld<ZmatDx9PassV2> ZmatDx9MaterialV2;  // and versions 3 to 5

// ---- TOOL ----
struct ZmatToolConstant {  // 60 bytes
    u32 token;
    const wchar* displayName;
    float defaultValue[4];
    u32 flags;  // 0x2 scalar parameter, 0x4 PackAsBytes, 0x8 ColorPower
    float minValue[4];
    float maxValue[4];
};
struct ZmatToolTexture {  // 28 bytes
    const wchar* texName;
    const wchar* texDefaultFile;
    u32 flags;
    PackArray<u32> texGen;
    PackArray<u32> texTransform;
};
struct ZmatToolParams {  // all versions, 30 bytes
    const wchar* description;
    u32 flags;  // 0x1 tangent frame needed; 0x2 GRMT flag 0x40 set
    const char* text;
    u8 texCoordCount;
    u8 texTransformCount;
    PackArray<ZmatToolConstant> constants;
    PackArray<ZmatToolTexture> textures;
};

// Type definitions (disk layouts) of the current records and of the older
// ones the chunk tables name.
extern const PackTypeDef g_zmatGr[];
extern const PackTypeDef g_zmatGrV0[];
extern const PackTypeDef g_zmatGrV1[];
extern const PackTypeDef g_zmatGrShaderNormal[];
extern const PackTypeDef g_zmatDx9Sampler[];
extern const PackTypeDef g_zmatDx9Shader[];
extern const PackTypeDef g_zmatDx9Effect[];
extern const PackTypeDef g_zmatDx9Pass[];
extern const PackTypeDef g_zmatDx9Technique[];
extern const PackTypeDef g_zmatDx9Material[];
extern const PackTypeDef g_zmatDx9PassV0[];
extern const PackTypeDef g_zmatDx9RenderStatesV1[];
extern const PackTypeDef g_zmatDx9PassV1[];
extern const PackTypeDef* const g_zmatDx9MaterialOld[6];  // versions 0 to 5
extern const PackTypeDef g_zmatToolParams[];
extern const PackTypeDef g_zmatToolConstant[];
extern const PackTypeDef g_zmatToolTexture[];
extern const PackTypeDef g_zmatToolParamsV0[];
extern const PackTypeDef g_zmatToolParamsV1[];

// The chunk table (GRMT, GRSN, DX9S, TOOL, every version) and the runtime
// table (its first three entries).
constexpr u32 ZMAT_CHUNK_TABLE_COUNT = 4;
constexpr u32 ZMAT_RUNTIME_TABLE_COUNT = 3;
extern const PackChunkFilter g_zmatChunkTable[ZMAT_CHUNK_TABLE_COUNT];

// The effect index (0 to 7) a technique name's suffix after its first "_"
// names, ignoring ASCII case; ZMAT_SHADER_EFFECTS when it names none.
u32 ZmatGetEffectIndex(const char* techniqueName);
const char* ZmatGetEffectName(u32 effect);

// Brings every material chunk of an opened file to its newest version.
void ZmatUpgradeChunks(IPackFile* file);

// The runtime form of a material image: TOOL and every unknown chunk
// dropped, GRMT, GRSN and DX9S kept at the versions they have, the file
// marked stripped, appended to out; 1. Bytes that are no pack file are
// reported by the conversion, leave out unchanged and give 0.
u32 ZmatWriteRuntime(const wchar* sourcePath, const void* bytes, u32 byteCount, TArray<byte>* out, u32 flags);

// Opens a material file read-only and returns its TOOL record at the newest
// version, locked, with the file in *outFile (the caller unlocks the chunk
// and releases the file); null (logged when the chunk is missing) otherwise.
ZmatToolParams* ZmatOpenToolChunk(const wchar* path, IPackFile** outFile);

// The upgrade steps of older chunks (run by the pack file's upgrade).
void ZmatToolUpgradeV1(void* context, const void* oldData, void* newData, CTempHeap* heap);
void ZmatToolUpgradeV2(void* context, const void* oldData, void* newData, CTempHeap* heap);
void ZmatDx9UpgradeV1(void* context, const void* oldData, void* newData, CTempHeap* heap);
void ZmatDx9UpgradeV2(void* context, const void* oldData, void* newData, CTempHeap* heap);
void ZmatDx9UpgradeV5(void* context, const void* oldData, void* newData, CTempHeap* heap);
void ZmatDx9UpgradeV6(void* context, const void* oldData, void* newData, CTempHeap* heap);
