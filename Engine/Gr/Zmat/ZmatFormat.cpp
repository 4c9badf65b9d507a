// Material files: the record types of every chunk version, the chunk
// tables, and the small operations on whole files.
#include "Engine/Gr/Zmat/Zmat.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

// Turns the material records into data the pack file can work with: type definitions that spell
// out the packed layout of each chunk version, version tables that chain those layouts to upgrade
// callbacks, and filter tables that tie the version tables to chunk tags. Position carries meaning
// in these tables: a version is an index into its version table, and a name's index is the value
// stored in the file. ZmatOpenToolChunk runs ZmatUpgradeChunks before it locks TOOL, because it
// asks for the newest layout. ZmatWriteRuntime instead uses the public table, cut after its third
// entry. Small lookups map technique suffixes to effect slots and back.
const char* const g_zmatSortOrderNames[ZMAT_SORT_ORDER_COUNT] = {
    "Opaque occluder", "Opaque",     "Opaque background", "Decal",      "Clouds",
    "Water",           "Shore",      "Ground cover",      "Translucent", "Self illuminating",
    "Distortion",      "Impostor",   "Default",
};
// Indexed by the stored sortTri value, so 0 is "Off" and 3 is "Far Z". Reordering the strings
// would relabel existing files.
const char* const g_zmatSortTriNames[ZMAT_SORT_TRI_COUNT] = {"Off", "Near Z", "Average Z", "Far Z"};

namespace {
// The hint is only an extra bit beside the type code. The field still takes four bytes, which is
// why the record sizes below count it like a plain dword.
constexpr u32 HINTED_DWORD = PACK_TYPE_DWORD | ZMAT_TYPE_HINT;
}  // namespace

// ---- GRMT ----
const PackTypeDef g_zmatGr[] = {
    PACK_FIELD(ZmatGr, texArrayRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGr, texCount, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGr, texTransformRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGr, sortOrder, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGr, sortTri, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGr, flags, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGr, texType, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGr, textureMasks, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 4),
    PACK_END(ZmatGr, "ZmatGr", 29),
};
// Four bytes, one dword and four mask dwords: 4 + 4 + 16 = 24. It has neither texType nor sortTri,
// so the bytes after flags mean something else here than in version 1.
const PackTypeDef g_zmatGrV0[] = {
    PACK_FIELD(ZmatGrV0, texArrayRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV0, texCount, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV0, texTransformRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV0, sortOrder, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV0, flags, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGrV0, textureMasks, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 4),
    PACK_END(ZmatGrV0, "ZmatGrV0", 24),
};
// Version 1 puts texType between flags and the masks, giving 4 + 4 + 4 + 16 = 28 bytes. Version 2
// then puts sortTri in front of flags, which makes 29 and moves flags from offset 4 to offset 5.
// The sizes are packed ones and must not be replaced by sizeof, since the compiler pads the native
// structs.
const PackTypeDef g_zmatGrV1[] = {
    PACK_FIELD(ZmatGrV1, texArrayRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV1, texCount, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV1, texTransformRange, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV1, sortOrder, PACK_TYPE_BYTE, nullptr, 0),
    PACK_FIELD(ZmatGrV1, flags, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGrV1, texType, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGrV1, textureMasks, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 4),
    PACK_END(ZmatGrV1, "ZmatGrV1", 28),
};

// ---- GRSN ----
const PackTypeDef g_zmatGrShaderNormal[] = {
    PACK_FIELD(ZmatGrShaderNormal, layerCount, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(ZmatGrShaderNormal, texOp, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatGrShaderNormal, texArray, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatGrShaderNormal, texTransform, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatGrShaderNormal, texFlags, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatGrShaderNormal, texLayer, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_END(ZmatGrShaderNormal, "ZmatGrShaderNormal", 44),
};

// ---- DX9S ----
// Samplers, shaders and effects have the same fields in every version; each
// version names its own record types.
#define ZMAT_SAMPLER_DEF(var, name)                                        \
    const PackTypeDef var[] = {                                            \
        PACK_FIELD(ZmatDx9Sampler, textureIndex, PACK_TYPE_DWORD, nullptr, 0), \
        PACK_FIELD(ZmatDx9Sampler, state, PACK_TYPE_ARRAY, g_packTypeDword, 0), \
        PACK_END(ZmatDx9Sampler, name, 12),                                \
    }
// The native struct is the same for each use; only the variable and the record name string differ.
// An array takes eight bytes in the packed form, so three of them make 24.
#define ZMAT_SHADER_DEF(var, name)                                                  \
    const PackTypeDef var[] = {                                                     \
        PACK_FIELD(ZmatDx9Shader, shader, PACK_TYPE_ARRAY, g_packTypeDword, 0),         \
        PACK_FIELD(ZmatDx9Shader, constRegisters, PACK_TYPE_ARRAY, g_packTypeDword, 0), \
        PACK_FIELD(ZmatDx9Shader, constTokens, PACK_TYPE_ARRAY, g_packTypeDword, 0),    \
        PACK_END(ZmatDx9Shader, name, 24),                                          \
    }
// Four arrays and four dwords: 4 * 8 + 4 * 4 = 48 bytes. A pass stores its effects inline, so a
// change to this size also changes the pass sizes 384 (eight effects) and 336 (seven effects).
#define ZMAT_EFFECT_DEF(var, name)                                                 \
    const PackTypeDef var[] = {                                                    \
        PACK_FIELD(ZmatDx9Effect, renderStates, PACK_TYPE_ARRAY, g_packTypeDword, 0),  \
        PACK_FIELD(ZmatDx9Effect, samplerIndex, PACK_TYPE_ARRAY, g_packTypeDword, 0),  \
        PACK_FIELD(ZmatDx9Effect, pixelShader, PACK_TYPE_DWORD, nullptr, 0),           \
        PACK_FIELD(ZmatDx9Effect, vertexShader, PACK_TYPE_DWORD, nullptr, 0),          \
        PACK_FIELD(ZmatDx9Effect, texGen, PACK_TYPE_ARRAY, g_packTypeDword, 0),        \
        PACK_FIELD(ZmatDx9Effect, texTransform, PACK_TYPE_ARRAY, g_packTypeDword, 0),  \
        PACK_FIELD(ZmatDx9Effect, vsGenFlags, HINTED_DWORD, nullptr, 0),               \
        PACK_FIELD(ZmatDx9Effect, passFlags, PACK_TYPE_DWORD, nullptr, 0),             \
        PACK_END(ZmatDx9Effect, name, 48),                                         \
    }

// These three current definitions come before the pass and material definitions because those
// refer to them by name.
ZMAT_SAMPLER_DEF(g_zmatDx9Sampler, "ZmatDx9Sampler");
ZMAT_SHADER_DEF(g_zmatDx9Shader, "ZmatDx9Shader");
ZMAT_EFFECT_DEF(g_zmatDx9Effect, "ZmatDx9Effect");
// A fixed array lies inline without a count, so the packed size is 8 * 48 = 384 and an effect's
// slot number is its position. Unused slots still take up their 48 bytes.
const PackTypeDef g_zmatDx9Pass[] = {
    PACK_FIELD(ZmatDx9Pass, effects, PACK_TYPE_FIXED_ARRAY, g_zmatDx9Effect, ZMAT_SHADER_EFFECTS),
    PACK_END(ZmatDx9Pass, "ZmatDx9Pass", 384),
};
// A string takes four bytes in the packed form: 4 + 8 + 2 + 2 = 16. The older technique is four
// bytes longer because it also holds sortTri, a setting that the newest GRMT record carries for
// the whole material.
const PackTypeDef g_zmatDx9Technique[] = {
    PACK_FIELD(ZmatDx9Technique, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(ZmatDx9Technique, passes, PACK_TYPE_ARRAY, g_zmatDx9Pass, 0),
    PACK_FIELD(ZmatDx9Technique, maxPsVersion, PACK_TYPE_WORD, nullptr, 0),
    PACK_FIELD(ZmatDx9Technique, maxVsVersion, PACK_TYPE_WORD, nullptr, 0),
    PACK_END(ZmatDx9Technique, "ZmatDx9Technique", 16),
};
// Samplers and shaders sit at material level, and effects refer to them by number. Code that
// reorders or removes entries of these arrays must renumber samplerIndex, pixelShader and
// vertexShader in the effects as well.
const PackTypeDef g_zmatDx9Material[] = {
    PACK_FIELD(ZmatDx9Material, samplers, PACK_TYPE_ARRAY, g_zmatDx9Sampler, 0),
    PACK_FIELD(ZmatDx9Material, shaders, PACK_TYPE_ARRAY, g_zmatDx9Shader, 0),
    PACK_FIELD(ZmatDx9Material, techniques, PACK_TYPE_ARRAY, g_zmatDx9Technique, 0),
    PACK_END(ZmatDx9Material, "ZmatDx9Material", 24),
};

// A version-0 pass has the same field order and the same 48 bytes as one later effect, but it
// stands for a whole pass and says nothing about an effect slot.
const PackTypeDef g_zmatDx9PassV0[] = {
    PACK_FIELD(ZmatDx9PassV0, renderState, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV0, samplerIndex, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV0, pixelShader, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(ZmatDx9PassV0, vertexShader, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(ZmatDx9PassV0, texGen, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV0, texTransform, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV0, vsGenFlags, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatDx9PassV0, passFlags, HINTED_DWORD, nullptr, 0),
    PACK_END(ZmatDx9PassV0, "ZmatDx9PassV0", 48),
};
// The wrapper record exists so that the version-1 pass can point to one list of render states per
// effect.
const PackTypeDef g_zmatDx9RenderStatesV1[] = {
    PACK_FIELD(ZmatDx9RenderStatesV1, renderStates, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_END(ZmatDx9RenderStatesV1, "ZmatDx9RenderStatesV1", 8),
};
// Five effects share one vertex shader and one set of samplers, texGen and texTransform; only
// render states, pixel shader and pass flags are kept per effect. The size is 8 + 8 + 20 + 4 + 8 +
// 8 + 4 + 20 = 80, where each 20 is five dwords.
const PackTypeDef g_zmatDx9PassV1[] = {
    PACK_FIELD(ZmatDx9PassV1, effectRenderStates, PACK_TYPE_POINTER_ARRAY, g_zmatDx9RenderStatesV1, 0),
    PACK_FIELD(ZmatDx9PassV1, samplerIndex, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV1, pixelShader, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, ZMAT_V1_EFFECTS),
    PACK_FIELD(ZmatDx9PassV1, vertexShader, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(ZmatDx9PassV1, texGen, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV1, texTransform, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(ZmatDx9PassV1, vsGenFlags, HINTED_DWORD, nullptr, 0),
    PACK_FIELD(ZmatDx9PassV1, passFlags, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, ZMAT_V1_EFFECTS),
    PACK_END(ZmatDx9PassV1, "ZmatDx9PassV1", 80),
};

// Versions 0 to 5: technique with a triangle sort, material of the three
// arrays; sampler and shader records of the version's own name.
#define ZMAT_OLD_MATERIAL_DEFS(n, PassType, passDef)                                                 \
    ZMAT_SAMPLER_DEF(g_zmatDx9SamplerV##n, "ZmatDx9SamplerV" #n);                                    \
    ZMAT_SHADER_DEF(g_zmatDx9ShaderV##n, "ZmatDx9ShaderV" #n);                                       \
    typedef TZmatDx9TechniqueOld<PassType> ZmatDx9TechniqueV##n;                                     \
    typedef TZmatDx9MaterialOld<PassType> ZmatDx9MaterialV##n##Native;                               \
    const PackTypeDef g_zmatDx9TechniqueV##n[] = {                                                   \
        PACK_FIELD(ZmatDx9TechniqueV##n, name, PACK_TYPE_STRING, nullptr, 0),                        \
        PACK_FIELD(ZmatDx9TechniqueV##n, sortTri, PACK_TYPE_DWORD, nullptr, 0),                      \
        PACK_FIELD(ZmatDx9TechniqueV##n, passes, PACK_TYPE_ARRAY, passDef, 0),                       \
        PACK_FIELD(ZmatDx9TechniqueV##n, maxPsVersion, PACK_TYPE_WORD, nullptr, 0),                  \
        PACK_FIELD(ZmatDx9TechniqueV##n, maxVsVersion, PACK_TYPE_WORD, nullptr, 0),                  \
        PACK_END(ZmatDx9TechniqueV##n, "ZmatDx9TechniqueV" #n, 20),                                  \
    };                                                                                               \
    const PackTypeDef g_zmatDx9MaterialV##n[] = {                                                    \
        PACK_FIELD(ZmatDx9MaterialV##n##Native, samplers, PACK_TYPE_ARRAY, g_zmatDx9SamplerV##n, 0), \
        PACK_FIELD(ZmatDx9MaterialV##n##Native, shaders, PACK_TYPE_ARRAY, g_zmatDx9ShaderV##n, 0),   \
        PACK_FIELD(ZmatDx9MaterialV##n##Native, techniques, PACK_TYPE_ARRAY, g_zmatDx9TechniqueV##n, 0), \
        PACK_END(ZmatDx9MaterialV##n##Native, "ZmatDx9MaterialV" #n, 24),                            \
    }

// Versions 2 to 5: passes of seven effects of the version's own name.
#define ZMAT_SEVEN_EFFECT_PASS_DEFS(n)                                                            \
    ZMAT_EFFECT_DEF(g_zmatDx9EffectV##n, "ZmatDx9EffectV" #n);                                    \
    const PackTypeDef g_zmatDx9PassV##n[] = {                                                     \
        PACK_FIELD(ZmatDx9PassV2, effects, PACK_TYPE_FIXED_ARRAY, g_zmatDx9EffectV##n, ZMAT_V2_EFFECTS), \
        PACK_END(ZmatDx9PassV2, "ZmatDx9PassV" #n, 336),                                          \
    }

namespace {
// Versions 0 and 1 can be defined straight away because their pass definitions stand above,
// outside this namespace.
ZMAT_OLD_MATERIAL_DEFS(0, ZmatDx9PassV0, g_zmatDx9PassV0);
ZMAT_OLD_MATERIAL_DEFS(1, ZmatDx9PassV1, g_zmatDx9PassV1);
// The pass definitions of versions 2 to 5 have to precede the material definitions below, which
// name them. The four versions share the native type ZmatDx9PassV2 and differ only in the names of
// their records.
ZMAT_SEVEN_EFFECT_PASS_DEFS(2);
ZMAT_SEVEN_EFFECT_PASS_DEFS(3);
ZMAT_SEVEN_EFFECT_PASS_DEFS(4);
ZMAT_SEVEN_EFFECT_PASS_DEFS(5);
// Each use pairs the shared native pass with the pass definition of its own version. A wrong
// number in the third argument would still compile, since the native type is the same, but would
// mix record names of two versions.
ZMAT_OLD_MATERIAL_DEFS(2, ZmatDx9PassV2, g_zmatDx9PassV2);
ZMAT_OLD_MATERIAL_DEFS(3, ZmatDx9PassV2, g_zmatDx9PassV3);
ZMAT_OLD_MATERIAL_DEFS(4, ZmatDx9PassV2, g_zmatDx9PassV4);
ZMAT_OLD_MATERIAL_DEFS(5, ZmatDx9PassV2, g_zmatDx9PassV5);
}  // namespace

// Indexed by version. The definitions themselves are local to this source file, so this table is
// the way other files reach them.
const PackTypeDef* const g_zmatDx9MaterialOld[6] = {
    g_zmatDx9MaterialV0, g_zmatDx9MaterialV1, g_zmatDx9MaterialV2,
    g_zmatDx9MaterialV3, g_zmatDx9MaterialV4, g_zmatDx9MaterialV5,
};

// ---- TOOL ----
// Every version has the same fields; the older names exist beside the
// current ones without being named by the chunk table.
#define ZMAT_TOOL_DEFS(suffix)                                                                    \
    const PackTypeDef g_zmatToolConstant##suffix[] = {                                            \
        PACK_FIELD(ZmatToolConstant, token, PACK_TYPE_DWORD, nullptr, 0),                         \
        PACK_FIELD(ZmatToolConstant, displayName, PACK_TYPE_WSTRING, nullptr, 0),                 \
        PACK_FIELD(ZmatToolConstant, defaultValue, PACK_TYPE_FLOAT4, nullptr, 0),                 \
        PACK_FIELD(ZmatToolConstant, flags, HINTED_DWORD, nullptr, 0),                            \
        PACK_FIELD(ZmatToolConstant, minValue, PACK_TYPE_FLOAT4, nullptr, 0),                     \
        PACK_FIELD(ZmatToolConstant, maxValue, PACK_TYPE_FLOAT4, nullptr, 0),                     \
        PACK_END(ZmatToolConstant, "ZmatToolConstant" #suffix, 60),                               \
    };                                                                                            \
    const PackTypeDef g_zmatToolTexture##suffix[] = {                                             \
        PACK_FIELD(ZmatToolTexture, texName, PACK_TYPE_WSTRING, nullptr, 0),                      \
        PACK_FIELD(ZmatToolTexture, texDefaultFile, PACK_TYPE_WSTRING, nullptr, 0),               \
        PACK_FIELD(ZmatToolTexture, flags, HINTED_DWORD, nullptr, 0),                             \
        PACK_FIELD(ZmatToolTexture, texGen, PACK_TYPE_ARRAY, g_packTypeDword, 0),                 \
        PACK_FIELD(ZmatToolTexture, texTransform, PACK_TYPE_ARRAY, g_packTypeDword, 0),           \
        PACK_END(ZmatToolTexture, "ZmatToolTexture" #suffix, 28),                                 \
    };                                                                                            \
    const PackTypeDef g_zmatToolParams##suffix[] = {                                              \
        PACK_FIELD(ZmatToolParams, description, PACK_TYPE_WSTRING, nullptr, 0),                   \
        PACK_FIELD(ZmatToolParams, flags, HINTED_DWORD, nullptr, 0),                              \
        PACK_FIELD(ZmatToolParams, text, PACK_TYPE_STRING, nullptr, 0),                           \
        PACK_FIELD(ZmatToolParams, texCoordCount, PACK_TYPE_BYTE, nullptr, 0),                    \
        PACK_FIELD(ZmatToolParams, texTransformCount, PACK_TYPE_BYTE, nullptr, 0),                \
        PACK_FIELD(ZmatToolParams, constants, PACK_TYPE_ARRAY, g_zmatToolConstant##suffix, 0),    \
        PACK_FIELD(ZmatToolParams, textures, PACK_TYPE_ARRAY, g_zmatToolTexture##suffix, 0),      \
        PACK_END(ZmatToolParams, "ZmatToolParams" #suffix, 30),                                   \
    }

// The empty argument produces the unsuffixed variables and record names, which are the current
// ones.
ZMAT_TOOL_DEFS();
// Same layout and native structs as the current set; only the variable and record names get the
// suffix.
ZMAT_TOOL_DEFS(V0);
ZMAT_TOOL_DEFS(V1);

// ---- Chunk tables ----
namespace {
// A chunk's version is its index here, so entries may be appended but not removed or reordered.
// This list serves the public table, and so the runtime conversion; upgrading uses the next one. A
// new GRMT version has to be added to both.
const PackChunkVersion kGrmtVersions[] = {
    {g_zmatGrV0, nullptr, 0},
    {g_zmatGrV1, nullptr, 1},
    {g_zmatGr, nullptr, 0},
};
// The same steps without the pass-over at version 1: a version-0 chunk is
// converted from its own layout rather than read as a version-1 record
// (which would misread its bytes). Used when upgrading.
const PackChunkVersion kGrmtUpgradeVersions[] = {
    {g_zmatGrV0, nullptr, 0},
    {g_zmatGrV1, nullptr, 0},
    {g_zmatGr, nullptr, 0},
};
// With a single version there is no older layout to convert from, so no callback is needed.
const PackChunkVersion kGrsnVersions[] = {
    {g_zmatGrShaderNormal, nullptr, 0},
};
// The callback in an entry leads to that entry's version from the one before. Versions 1, 2 and 6
// change the record layout. Versions 3 and 4 keep the fields of version 2 and have no callback;
// version 5 keeps them too but has one, so its step concerns what the fields hold, not where they
// lie.
const PackChunkVersion kDx9sVersions[] = {
    {g_zmatDx9MaterialV0, nullptr, 0},
    {g_zmatDx9MaterialV1, ZmatDx9UpgradeV1, 0},
    {g_zmatDx9MaterialV2, ZmatDx9UpgradeV2, 0},
    {g_zmatDx9MaterialV3, nullptr, 0},
    {g_zmatDx9MaterialV4, nullptr, 0},
    {g_zmatDx9MaterialV5, ZmatDx9UpgradeV5, 0},
    {g_zmatDx9Material, ZmatDx9UpgradeV6, 1},
};
// The three versions share one definition because their layout is equal. The callbacks for
// versions 1 and 2 therefore deal with contents only.
const PackChunkVersion kToolVersions[] = {
    {g_zmatToolParams, nullptr, 0},
    {g_zmatToolParams, ZmatToolUpgradeV1, 0},
    {g_zmatToolParams, ZmatToolUpgradeV2, 0},
};
// Takes the array by reference, so the length comes from its type and passing a plain pointer does
// not compile. The newest version is the count less one: seven DX9S entries give version 6,
// matching ZMAT_DX9S_VERSION. Adding an entry means raising the matching constant in the header.
template <typename T, std::size_t N>
constexpr u32 CountOf(const T (&)[N]) {
    return u32(N);
}
// Differs from g_zmatChunkTable in the GRMT entry alone; the other three point to the same version
// lists.
const PackChunkFilter kUpgradeTable[ZMAT_CHUNK_TABLE_COUNT] = {
    {ZMAT_CHUNK_GRMT, CountOf(kGrmtUpgradeVersions), kGrmtUpgradeVersions},
    {ZMAT_CHUNK_GRSN, CountOf(kGrsnVersions), kGrsnVersions},
    {ZMAT_CHUNK_DX9S, CountOf(kDx9sVersions), kDx9sVersions},
    {ZMAT_CHUNK_TOOL, CountOf(kToolVersions), kToolVersions},
};
}  // namespace

// The order matters: ZmatWriteRuntime passes this table with a count of three, so TOOL has to stay
// last to be left out. An entry inserted before it would push DX9S or another runtime chunk past
// that count.
const PackChunkFilter g_zmatChunkTable[ZMAT_CHUNK_TABLE_COUNT] = {
    {ZMAT_CHUNK_GRMT, CountOf(kGrmtVersions), kGrmtVersions},
    {ZMAT_CHUNK_GRSN, CountOf(kGrsnVersions), kGrsnVersions},
    {ZMAT_CHUNK_DX9S, CountOf(kDx9sVersions), kDx9sVersions},
    {ZMAT_CHUNK_TOOL, CountOf(kToolVersions), kToolVersions},
};

// ---- Operations ----
namespace {
// In the order of EZmatEffect, since the index found here is returned as the effect slot.
const char* const kEffectNames[ZMAT_SHADER_EFFECTS] = {
    "base", "add", "blend", "mod2x", "transparent", "depthOutput", "depthPrepass", "depthShadow",
};

// Compares whole strings, not prefixes: "add" against "addx" reaches the terminator of one beside
// 'x' of the other and fails. Neither pointer may be null.
bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        // Only A to Z are folded, so the result does not depend on the locale and other bytes must
        // match exactly.
        if (ca >= 'A' && ca <= 'Z')
            ca = char(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = char(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        // Both characters are equal at this point, so one terminator means that both strings have
        // ended.
        if (!ca)
            return true;
    }
}
}  // namespace

// Looks up what follows the first underscore: "medium_base" gives 0 and "medium_DEPTHSHADOW" gives
// 7. With "very_high_base" the suffix is "high_base", which matches no name, so the result is 8.
// Callers must check for that value before using the result as an index.
u32 ZmatGetEffectIndex(const char* techniqueName) {
    ASSERTMSG(techniqueName != nullptr, "techniqueName != NULL");
    const char* underscore = techniqueName;
    while (*underscore && *underscore != '_')
        ++underscore;
    // The scan stopped at the terminator, so the name has no underscore, as in "medium". Without
    // this exit the lookup below would read one character past the end of the string.
    if (!*underscore)
        return ZMAT_SHADER_EFFECTS;
    // The whole rest of the name has to match, so a further suffix after the effect name makes it
    // unknown.
    for (u32 i = 0; i < ZMAT_SHADER_EFFECTS; ++i)
        if (EqualsIgnoringAsciiCase(underscore + 1, kEffectNames[i]))
            return i;
    return ZMAT_SHADER_EFFECTS;
}

// The inverse of ZmatGetEffectIndex for slots 0 to 7. The returned string is a constant that the
// caller must not free.
const char* ZmatGetEffectName(u32 effect) {
    // ZMAT_SHADER_EFFECTS, the "names none" result of ZmatGetEffectIndex, is out of range here and
    // must be filtered out first.
    ASSERTMSG(effect < ZMAT_SHADER_EFFECTS, "effect >= 0 && effect < ZMAT_SHADER_EFFECTS");
    return kEffectNames[effect];
}

// Has to run before a chunk is locked at its newest version, as ZmatOpenToolChunk does. It uses
// the private upgrade table so that version-0 GRMT chunks are converted from their own layout.
void ZmatUpgradeChunks(IPackFile* file) {
    ASSERT(file);
    file->ApplyFilters(ZMAT_CHUNK_TABLE_COUNT, kUpgradeTable, file);
}

// Hands the first three entries of the public table to the conversion, which is how TOOL gets
// dropped. No upgrade is run here, so a reader of the result still has to call ZmatUpgradeChunks.
// The flags argument has no effect.
u32 ZmatWriteRuntime(const wchar* sourcePath, const void* bytes, u32 byteCount, TArray<byte>* out, u32 flags) {
    (void)flags;
    // The conversion reports bad bytes itself. A failure is no success: the
    // caller must not write an empty runtime file over a good one.
    return PackFileConvertToBuffer(sourcePath, byteCount, bytes, out, 0, nullptr, ZMAT_RUNTIME_TABLE_COUNT,
                                   g_zmatChunkTable)
               ? 1
               : 0;
}

// On success the caller owns two things, to be given up in this order: the lock on the chunk, then
// the file. The file pointer is cleared first and set only at the end, so it stays null on both
// failure paths.
ZmatToolParams* ZmatOpenToolChunk(const wchar* path, IPackFile** outFile) {
    *outFile = nullptr;
    IPackFile* file = PackFileOpen(path, PACKFILE_CREATE_READ_ONLY);
    // A file that fails to open returns null without a message from this function, unlike a
    // missing chunk.
    if (!file)
        return nullptr;
    // The lock below asks for version 2 with the current definition, so an older TOOL chunk has to
    // be converted first.
    ZmatUpgradeChunks(file);
    auto* tool = static_cast<ZmatToolParams*>(file->LockChunk(ZMAT_CHUNK_TOOL, ZMAT_TOOL_VERSION, g_zmatToolParams,
                                                              nullptr));
    // Runtime files end up here, since their TOOL chunk was dropped when they were written.
    if (!tool) {
        LogPrintf(LOG_ERROR, "No TOOL chunk present in '%S'", path);
        // The caller gets no file pointer on this path, so the reference has to be given back here
        // or the file would stay open.
        file->Release();
        return nullptr;
    }
    *outFile = file;
    // The record belongs to the locked chunk, so the file is handed over still open rather than
    // released here.
    return tool;
}
