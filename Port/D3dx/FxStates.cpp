/*
 * Holds the vocabulary of effect states and turns names into Direct3D 9 numbers. Small tables map
 * value names to numbers, and one large table maps a state name to its kind, its id and the value
 * table that goes with it. A caller first finds the state with FxFindState, then hands the result
 * to FxFindStateValue to translate a value name. The data is constant and lives as long as the
 * program, so returned pointers stay valid and a lookup changes no shared state.
 */
#include "Port/D3dx/FxStates.h"

#include <strings.h>

namespace {

// Expands to two initialisers at once, the table's address and its element count, so the fields
// enums and enumCount of a row cannot get out of step. The count comes from sizeof, so the
// argument must be the array itself and not a pointer to it. For kCull it gives 3. Rows without
// value names write nullptr, 0 in its place.
#define FX_ENUM(table) table, u32(sizeof(table) / sizeof(table[0]))

// Needs only the name that TRUE and FALSE do not cover. FxFindStateValue answers those two before
// it looks here, so ZEnable accepts FALSE as 0, TRUE as 1 and USEW as 2.
const FxEnumValue kZBuffer[] = {{"USEW", 2}};
// The number is written out in each row and not taken from the position, since some tables start
// at 0, some at 1, and some skip numbers. Rows may change places, but a name must keep its number.
const FxEnumValue kFill[] = {{"POINT", 1}, {"WIREFRAME", 2}, {"SOLID", 3}};
const FxEnumValue kShade[] = {{"FLAT", 1}, {"GOURAUD", 2}, {"PHONG", 3}};
// Shared by SrcBlend, DestBlend and their two alpha counterparts, so a name added here becomes
// valid for all four. Nothing here tells which side a factor suits.
const FxEnumValue kBlend[] = {{"ZERO", 1},         {"ONE", 2},         {"SRCCOLOR", 3},     {"INVSRCCOLOR", 4},
                              {"SRCALPHA", 5},     {"INVSRCALPHA", 6}, {"DESTALPHA", 7},    {"INVDESTALPHA", 8},
                              {"DESTCOLOR", 9},    {"INVDESTCOLOR", 10}, {"SRCALPHASAT", 11}, {"BOTHSRCALPHA", 12},
                              {"BOTHINVSRCALPHA", 13}, {"BLENDFACTOR", 14}, {"INVBLENDFACTOR", 15}};
// NONE is 1 here, but 0 in kFog and kFilter. The same word can stand for different numbers, which
// is why a value name is looked up in the table of its own state.
const FxEnumValue kCull[] = {{"NONE", 1}, {"CW", 2}, {"CCW", 3}};
const FxEnumValue kCmp[] = {{"NEVER", 1},   {"LESS", 2},     {"EQUAL", 3},        {"LESSEQUAL", 4},
                            {"GREATER", 5}, {"NOTEQUAL", 6}, {"GREATEREQUAL", 7}, {"ALWAYS", 8}};
const FxEnumValue kFog[] = {{"NONE", 0}, {"EXP", 1}, {"EXP2", 2}, {"LINEAR", 3}};
// INCRSAT and DECRSAT stop at the ends of the stencil range, while INCR and DECR wrap round. The
// names are easy to confuse, so keep 4 apart from 7 and 5 apart from 8.
const FxEnumValue kStencilOp[] = {{"KEEP", 1},    {"ZERO", 2},   {"REPLACE", 3}, {"INCRSAT", 4},
                                  {"DECRSAT", 5}, {"INVERT", 6}, {"INCR", 7},    {"DECR", 8}};
const FxEnumValue kBlendOp[] = {{"ADD", 1}, {"SUBTRACT", 2}, {"REVSUBTRACT", 3}, {"MIN", 4}, {"MAX", 5}};
// Each name is a single bit, so names can be joined with OR: RED | GREEN | BLUE gives 1 + 2 + 4 =
// 7, which leaves alpha unwritten.
const FxEnumValue kColorWrite[] = {{"RED", 1}, {"GREEN", 2}, {"BLUE", 4}, {"ALPHA", 8}};
const FxEnumValue kMaterialSource[] = {{"MATERIAL", 0}, {"COLOR1", 1}, {"COLOR2", 2}};
// 0 already stands for DISABLE, so 0WEIGHTS is 256 and not 0. TWEENING, 255, also lies outside the
// run from 0 to 3.
const FxEnumValue kVertexBlend[] = {{"DISABLE", 0}, {"1WEIGHTS", 1}, {"2WEIGHTS", 2},
                                    {"3WEIGHTS", 3}, {"TWEENING", 255}, {"0WEIGHTS", 256}};
const FxEnumValue kPatchEdge[] = {{"DISCRETE", 0}, {"CONTINUOUS", 1}};
// There is no row for 4: the numbers go from CUBIC, 3, to QUINTIC, 5.
const FxEnumValue kDegree[] = {{"LINEAR", 1}, {"QUADRATIC", 2}, {"CUBIC", 3}, {"QUINTIC", 5}};
// Two spellings share the same bits: U and COORD0 are both 1, V and COORD1 both 2, W and COORD2
// both 4. COORD3, 8, has no letter form. The search goes from name to number, so repeated numbers
// do not disturb it. U | V gives 3.
const FxEnumValue kWrap[] = {{"U", 1}, {"V", 2}, {"W", 4}, {"COORD0", 1}, {"COORD1", 2}, {"COORD2", 4}, {"COORD3", 8}};
const FxEnumValue kAddress[] = {{"WRAP", 1}, {"MIRROR", 2}, {"CLAMP", 3}, {"BORDER", 4}, {"MIRRORONCE", 5}};
// 4 and 5 are left out, so the numbers jump from 3 to 6. The table serves MagFilter, MinFilter and
// MipFilter alike and does not tell which filter suits which of them.
const FxEnumValue kFilter[] = {{"NONE", 0},        {"POINT", 1},         {"LINEAR", 2},
                               {"ANISOTROPIC", 3}, {"PYRAMIDALQUAD", 6}, {"GAUSSIANQUAD", 7}};
// These are plain numbers and not bits. MODULATE | ADD would be 4 | 7 = 7, which is ADD again, so
// ColorOp and AlphaOp use the table as Enum and not as Flags.
const FxEnumValue kTextureOp[] = {
    {"DISABLE", 1},        {"SELECTARG1", 2},           {"SELECTARG2", 3},
    {"MODULATE", 4},       {"MODULATE2X", 5},           {"MODULATE4X", 6},
    {"ADD", 7},            {"ADDSIGNED", 8},            {"ADDSIGNED2X", 9},
    {"SUBTRACT", 10},      {"ADDSMOOTH", 11},           {"BLENDDIFFUSEALPHA", 12},
    {"BLENDTEXTUREALPHA", 13}, {"BLENDFACTORALPHA", 14}, {"BLENDTEXTUREALPHAPM", 15},
    {"BLENDCURRENTALPHA", 16}, {"PREMODULATE", 17},      {"MODULATEALPHA_ADDCOLOR", 18},
    {"MODULATECOLOR_ADDALPHA", 19}, {"MODULATEINVALPHA_ADDCOLOR", 20}, {"MODULATEINVCOLOR_ADDALPHA", 21},
    {"BUMPENVMAP", 22},    {"BUMPENVMAPLUMINANCE", 23}, {"DOTPRODUCT3", 24},
    {"MULTIPLYADD", 25},   {"LERP", 26}};
// Mixes a choice with modifier bits. DIFFUSE to CONSTANT are the numbers 0 to 6, of which an
// argument takes one; COMPLEMENT and ALPHAREPLICATE are bits above them. TEXTURE | COMPLEMENT
// gives 2 | 0x10 = 0x12. Joining two sources would name a third: CURRENT | TEXTURE is 3, which is
// TFACTOR.
const FxEnumValue kTextureArg[] = {{"DIFFUSE", 0}, {"CURRENT", 1},  {"TEXTURE", 2},    {"TFACTOR", 3},
                                   {"SPECULAR", 4}, {"TEMP", 5},    {"CONSTANT", 6},   {"COMPLEMENT", 0x10},
                                   {"ALPHAREPLICATE", 0x20}};
// The modes stand in the upper 16 bits and leave the lower 16 for the number of a texture
// coordinate set. CAMERASPACEPOSITION joined with set 1 is 0x20001. PASSTHRU adds nothing to the
// set number.
const FxEnumValue kTexCoordIndex[] = {{"PASSTHRU", 0},
                                      {"CAMERASPACENORMAL", 0x10000},
                                      {"CAMERASPACEPOSITION", 0x20000},
                                      {"CAMERASPACEREFLECTIONVECTOR", 0x30000},
                                      {"SPHEREMAP", 0x40000}};
// COUNT1 to COUNT4 are plain numbers, of which one is chosen, and PROJECTED is a separate bit
// above them. COUNT3 | PROJECTED gives 3 + 256 = 259.
const FxEnumValue kTransformFlags[] = {{"DISABLE", 0}, {"COUNT1", 1}, {"COUNT2", 2},
                                       {"COUNT3", 3},  {"COUNT4", 4}, {"PROJECTED", 256}};

using K = FxStateKind;
using V = FxValueKind;

// The id counts within its kind, so a number comes back under other kinds: 7 is ZEnable as a
// render state, BumpEnvMat00 as a stage state and MipFilter as a sampler state. Kind and id must
// therefore be read together. FxFindState returns the first row that matches, so of two names that
// differ only in letter case the second could not be reached. The object and shader constant rows
// carry id 0, because their kind alone says what to set.
const FxStateInfo kPassStates[] = {
    {"ZEnable", K::Render, 7, V::Enum, FX_ENUM(kZBuffer), 0},
    {"FillMode", K::Render, 8, V::Enum, FX_ENUM(kFill), 0},
    {"ShadeMode", K::Render, 9, V::Enum, FX_ENUM(kShade), 0},
    {"ZWriteEnable", K::Render, 14, V::Int, nullptr, 0, 0},
    {"AlphaTestEnable", K::Render, 15, V::Int, nullptr, 0, 0},
    {"LastPixel", K::Render, 16, V::Int, nullptr, 0, 0},
    {"SrcBlend", K::Render, 19, V::Enum, FX_ENUM(kBlend), 0},
    {"DestBlend", K::Render, 20, V::Enum, FX_ENUM(kBlend), 0},
    {"CullMode", K::Render, 22, V::Enum, FX_ENUM(kCull), 0},
    {"ZFunc", K::Render, 23, V::Enum, FX_ENUM(kCmp), 0},
    {"AlphaRef", K::Render, 24, V::Int, nullptr, 0, 0},
    {"AlphaFunc", K::Render, 25, V::Enum, FX_ENUM(kCmp), 0},
    {"DitherEnable", K::Render, 26, V::Int, nullptr, 0, 0},
    {"AlphaBlendEnable", K::Render, 27, V::Int, nullptr, 0, 0},
    {"FogEnable", K::Render, 28, V::Int, nullptr, 0, 0},
    {"SpecularEnable", K::Render, 29, V::Int, nullptr, 0, 0},
    {"FogColor", K::Render, 34, V::Color, nullptr, 0, 0},
    {"FogTableMode", K::Render, 35, V::Enum, FX_ENUM(kFog), 0},
    {"FogStart", K::Render, 36, V::Float, nullptr, 0, 0},
    {"FogEnd", K::Render, 37, V::Float, nullptr, 0, 0},
    {"FogDensity", K::Render, 38, V::Float, nullptr, 0, 0},
    {"RangeFogEnable", K::Render, 48, V::Int, nullptr, 0, 0},
    {"StencilEnable", K::Render, 52, V::Int, nullptr, 0, 0},
    {"StencilFail", K::Render, 53, V::Enum, FX_ENUM(kStencilOp), 0},
    {"StencilZFail", K::Render, 54, V::Enum, FX_ENUM(kStencilOp), 0},
    {"StencilPass", K::Render, 55, V::Enum, FX_ENUM(kStencilOp), 0},
    {"StencilFunc", K::Render, 56, V::Enum, FX_ENUM(kCmp), 0},
    {"StencilRef", K::Render, 57, V::Int, nullptr, 0, 0},
    {"StencilMask", K::Render, 58, V::Int, nullptr, 0, 0},
    {"StencilWriteMask", K::Render, 59, V::Int, nullptr, 0, 0},
    {"TextureFactor", K::Render, 60, V::Color, nullptr, 0, 0},
    {"Wrap0", K::Render, 128, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap1", K::Render, 129, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap2", K::Render, 130, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap3", K::Render, 131, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap4", K::Render, 132, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap5", K::Render, 133, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap6", K::Render, 134, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap7", K::Render, 135, V::Flags, FX_ENUM(kWrap), 0},
    {"Clipping", K::Render, 136, V::Int, nullptr, 0, 0},
    {"Lighting", K::Render, 137, V::Int, nullptr, 0, 0},
    {"Ambient", K::Render, 139, V::Color, nullptr, 0, 0},
    {"FogVertexMode", K::Render, 140, V::Enum, FX_ENUM(kFog), 0},
    {"ColorVertex", K::Render, 141, V::Int, nullptr, 0, 0},
    {"LocalViewer", K::Render, 142, V::Int, nullptr, 0, 0},
    {"NormalizeNormals", K::Render, 143, V::Int, nullptr, 0, 0},
    {"DiffuseMaterialSource", K::Render, 145, V::Enum, FX_ENUM(kMaterialSource), 0},
    {"SpecularMaterialSource", K::Render, 146, V::Enum, FX_ENUM(kMaterialSource), 0},
    {"AmbientMaterialSource", K::Render, 147, V::Enum, FX_ENUM(kMaterialSource), 0},
    {"EmissiveMaterialSource", K::Render, 148, V::Enum, FX_ENUM(kMaterialSource), 0},
    {"VertexBlend", K::Render, 151, V::Enum, FX_ENUM(kVertexBlend), 0},
    {"ClipPlaneEnable", K::Render, 152, V::Int, nullptr, 0, 0},
    {"PointSize", K::Render, 154, V::Float, nullptr, 0, 0},
    {"PointSize_Min", K::Render, 155, V::Float, nullptr, 0, 0},
    {"PointSpriteEnable", K::Render, 156, V::Int, nullptr, 0, 0},
    {"PointScaleEnable", K::Render, 157, V::Int, nullptr, 0, 0},
    {"PointScale_A", K::Render, 158, V::Float, nullptr, 0, 0},
    {"PointScale_B", K::Render, 159, V::Float, nullptr, 0, 0},
    {"PointScale_C", K::Render, 160, V::Float, nullptr, 0, 0},
    {"MultiSampleAntialias", K::Render, 161, V::Int, nullptr, 0, 0},
    {"MultiSampleMask", K::Render, 162, V::Int, nullptr, 0, 0},
    {"PatchEdgeStyle", K::Render, 163, V::Enum, FX_ENUM(kPatchEdge), 0},
    {"DebugMonitorToken", K::Render, 165, V::Int, nullptr, 0, 0},
    {"PointSize_Max", K::Render, 166, V::Float, nullptr, 0, 0},
    {"IndexedVertexBlendEnable", K::Render, 167, V::Int, nullptr, 0, 0},
    {"ColorWriteEnable", K::Render, 168, V::Flags, FX_ENUM(kColorWrite), 0},
    {"TweenFactor", K::Render, 170, V::Float, nullptr, 0, 0},
    {"BlendOp", K::Render, 171, V::Enum, FX_ENUM(kBlendOp), 0},
    {"PositionDegree", K::Render, 172, V::Enum, FX_ENUM(kDegree), 0},
    {"NormalDegree", K::Render, 173, V::Enum, FX_ENUM(kDegree), 0},
    {"ScissorTestEnable", K::Render, 174, V::Int, nullptr, 0, 0},
    {"SlopeScaleDepthBias", K::Render, 175, V::Float, nullptr, 0, 0},
    {"AntialiasedLineEnable", K::Render, 176, V::Int, nullptr, 0, 0},
    {"MinTessellationLevel", K::Render, 178, V::Float, nullptr, 0, 0},
    {"MaxTessellationLevel", K::Render, 179, V::Float, nullptr, 0, 0},
    {"AdaptiveTess_X", K::Render, 180, V::Float, nullptr, 0, 0},
    {"AdaptiveTess_Y", K::Render, 181, V::Float, nullptr, 0, 0},
    {"AdaptiveTess_Z", K::Render, 182, V::Float, nullptr, 0, 0},
    {"AdaptiveTess_W", K::Render, 183, V::Float, nullptr, 0, 0},
    {"EnableAdaptiveTessellation", K::Render, 184, V::Int, nullptr, 0, 0},
    {"TwoSidedStencilMode", K::Render, 185, V::Int, nullptr, 0, 0},
    {"CCW_StencilFail", K::Render, 186, V::Enum, FX_ENUM(kStencilOp), 0},
    {"CCW_StencilZFail", K::Render, 187, V::Enum, FX_ENUM(kStencilOp), 0},
    {"CCW_StencilPass", K::Render, 188, V::Enum, FX_ENUM(kStencilOp), 0},
    {"CCW_StencilFunc", K::Render, 189, V::Enum, FX_ENUM(kCmp), 0},
    {"ColorWriteEnable1", K::Render, 190, V::Flags, FX_ENUM(kColorWrite), 0},
    {"ColorWriteEnable2", K::Render, 191, V::Flags, FX_ENUM(kColorWrite), 0},
    {"ColorWriteEnable3", K::Render, 192, V::Flags, FX_ENUM(kColorWrite), 0},
    {"BlendFactor", K::Render, 193, V::Color, nullptr, 0, 0},
    {"SRGBWriteEnable", K::Render, 194, V::Int, nullptr, 0, 0},
    {"DepthBias", K::Render, 195, V::Float, nullptr, 0, 0},
    {"Wrap8", K::Render, 198, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap9", K::Render, 199, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap10", K::Render, 200, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap11", K::Render, 201, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap12", K::Render, 202, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap13", K::Render, 203, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap14", K::Render, 204, V::Flags, FX_ENUM(kWrap), 0},
    {"Wrap15", K::Render, 205, V::Flags, FX_ENUM(kWrap), 0},
    {"SeparateAlphaBlendEnable", K::Render, 206, V::Int, nullptr, 0, 0},
    {"SrcBlendAlpha", K::Render, 207, V::Enum, FX_ENUM(kBlend), 0},
    {"DestBlendAlpha", K::Render, 208, V::Enum, FX_ENUM(kBlend), 0},
    {"BlendOpAlpha", K::Render, 209, V::Enum, FX_ENUM(kBlendOp), 0},
    // Texture stages ("ColorOp[1] = Modulate").
    {"ColorOp", K::Stage, 1, V::Enum, FX_ENUM(kTextureOp), 0},
    {"ColorArg1", K::Stage, 2, V::Flags, FX_ENUM(kTextureArg), 0},
    {"ColorArg2", K::Stage, 3, V::Flags, FX_ENUM(kTextureArg), 0},
    {"AlphaOp", K::Stage, 4, V::Enum, FX_ENUM(kTextureOp), 0},
    {"AlphaArg1", K::Stage, 5, V::Flags, FX_ENUM(kTextureArg), 0},
    {"AlphaArg2", K::Stage, 6, V::Flags, FX_ENUM(kTextureArg), 0},
    {"BumpEnvMat00", K::Stage, 7, V::Float, nullptr, 0, 0},
    {"BumpEnvMat01", K::Stage, 8, V::Float, nullptr, 0, 0},
    {"BumpEnvMat10", K::Stage, 9, V::Float, nullptr, 0, 0},
    {"BumpEnvMat11", K::Stage, 10, V::Float, nullptr, 0, 0},
    {"TexCoordIndex", K::Stage, 11, V::Flags, FX_ENUM(kTexCoordIndex), 0},
    {"BumpEnvLScale", K::Stage, 22, V::Float, nullptr, 0, 0},
    {"BumpEnvLOffset", K::Stage, 23, V::Float, nullptr, 0, 0},
    {"TextureTransformFlags", K::Stage, 24, V::Flags, FX_ENUM(kTransformFlags), 0},
    {"ColorArg0", K::Stage, 26, V::Flags, FX_ENUM(kTextureArg), 0},
    {"AlphaArg0", K::Stage, 27, V::Flags, FX_ENUM(kTextureArg), 0},
    {"ResultArg", K::Stage, 28, V::Flags, FX_ENUM(kTextureArg), 0},
    {"Constant", K::Stage, 32, V::Color, nullptr, 0, 0},
    // Samplers by number ("MinFilter[2] = Linear").
    {"AddressU", K::Sampler, 1, V::Enum, FX_ENUM(kAddress), 0},
    {"AddressV", K::Sampler, 2, V::Enum, FX_ENUM(kAddress), 0},
    {"AddressW", K::Sampler, 3, V::Enum, FX_ENUM(kAddress), 0},
    {"BorderColor", K::Sampler, 4, V::Color, nullptr, 0, 0},
    {"MagFilter", K::Sampler, 5, V::Enum, FX_ENUM(kFilter), 0},
    {"MinFilter", K::Sampler, 6, V::Enum, FX_ENUM(kFilter), 0},
    {"MipFilter", K::Sampler, 7, V::Enum, FX_ENUM(kFilter), 0},
    {"MipMapLodBias", K::Sampler, 8, V::Float, nullptr, 0, 0},
    {"MaxMipLevel", K::Sampler, 9, V::Int, nullptr, 0, 0},
    {"MaxAnisotropy", K::Sampler, 10, V::Int, nullptr, 0, 0},
    {"SRGBTexture", K::Sampler, 11, V::Int, nullptr, 0, 0},
    {"ElementIndex", K::Sampler, 12, V::Int, nullptr, 0, 0},
    {"DMapOffset", K::Sampler, 13, V::Int, nullptr, 0, 0},
    // Objects.
    {"Texture", K::Texture, 0, V::Object, nullptr, 0, 0},
    {"Sampler", K::SamplerBind, 0, V::Object, nullptr, 0, 0},
    {"VertexShader", K::VertexShader, 0, V::Object, nullptr, 0, 0},
    {"PixelShader", K::PixelShader, 0, V::Object, nullptr, 0, 0},
    {"VertexShaderConstant", K::VsConstant, 0, V::Vector, nullptr, 0, 0},
    {"VertexShaderConstantF", K::VsConstant, 0, V::Vector, nullptr, 0, 0},
    {"VertexShaderConstant1", K::VsConstant, 0, V::Vector, nullptr, 0, 1},
    {"VertexShaderConstant2", K::VsConstant, 0, V::Vector, nullptr, 0, 2},
    {"VertexShaderConstant3", K::VsConstant, 0, V::Vector, nullptr, 0, 3},
    {"VertexShaderConstant4", K::VsConstant, 0, V::Vector, nullptr, 0, 4},
    {"PixelShaderConstant", K::PsConstant, 0, V::Vector, nullptr, 0, 0},
    {"PixelShaderConstantF", K::PsConstant, 0, V::Vector, nullptr, 0, 0},
    {"PixelShaderConstant1", K::PsConstant, 0, V::Vector, nullptr, 0, 1},
    {"PixelShaderConstant2", K::PsConstant, 0, V::Vector, nullptr, 0, 2},
    {"PixelShaderConstant3", K::PsConstant, 0, V::Vector, nullptr, 0, 3},
    {"PixelShaderConstant4", K::PsConstant, 0, V::Vector, nullptr, 0, 4},
};

}  // namespace

// A plain search from the top of the table. The result points into constant data, so the caller
// may keep it and must not free it.
const FxStateInfo* FxFindState(const std::string& name, bool samplerBlock) {
    for (const FxStateInfo& s : kPassStates) {
        // The kind is tested before the name, so in a sampler block a pass state such as FillMode
        // counts as unknown. The pass binding Sampler has the kind SamplerBind and is skipped too.
        // Without the flag no row is filtered out, so a pass can name sampler states such as
        // MinFilter as well.
        if (samplerBlock && s.kind != FxStateKind::Sampler && s.kind != FxStateKind::Texture) continue;
        // strcasecmp gives 0 for equal strings, so zenable and ZENABLE both find ZEnable. The
        // whole name must match: Wrap1 does not find Wrap10, and a subscript such as [2] has to be
        // taken off before the call.
        if (strcasecmp(s.name, name.c_str()) == 0) return &s;
    }
    // The caller must test for null before it goes on to FxFindStateValue, which takes the state
    // by reference.
    return nullptr;
}

// Translates one name. It does not split at '|' and does not read digits: for RED | GREEN the
// caller has to look up each name and join the numbers, and the text 5 gives false. The state's
// value kind is not consulted.
bool FxFindStateValue(const FxStateInfo& state, const std::string& name, u32* value) {
    // Tested before the state's own names, so a row called TRUE in a value table could not be
    // reached.
    if (strcasecmp(name.c_str(), "TRUE") == 0) {
        *value = 1;
        return true;
    }
    if (strcasecmp(name.c_str(), "FALSE") == 0) {
        *value = 0;
        return true;
    }
    // States without value names have enumCount 0, so the loop does not run and their null enums
    // pointer is not read.
    for (u32 i = 0; i < state.enumCount; ++i) {
        if (strcasecmp(state.enums[i].name, name.c_str()) == 0) {
            *value = state.enums[i].value;
            return true;
        }
    }
    // *value has not been written on this path, so the caller must not read it after false.
    return false;
}
