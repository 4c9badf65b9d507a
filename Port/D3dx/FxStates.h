// The state names of effect passes and sampler_state blocks, what each sets
// on the device (render state, sampler state, texture-stage state ... with the
// original numbers) and the names of their values.
#pragma once

#include <string>

#include "Core/Basics/Types.h"

enum class FxStateKind : u8 {
    Render,          // SetRenderState(id)
    Sampler,         // SetSamplerState(index, id); in sampler_state blocks the sampler's register
    Stage,           // SetTextureStageState(index, id)
    Texture,         // SetTexture(index): pass "Texture[n]", sampler_state "Texture"
    SamplerBind,     // pass "Sampler[n] = samplerParam": the sampler's states and texture at n
    VertexShader,
    PixelShader,
    VsConstant,      // SetVertexShaderConstantF(index, value, vec4Count)
    PsConstant,
};

enum class FxValueKind : u8 {
    Int,    // a number or TRUE/FALSE (booleans are numbers)
    Float,  // stored as the float's bits
    Color,  // a packed A8R8G8B8 colour: a number, or float4 (r, g, b, a)
    Enum,   // a value name of the state's table, or a number
    Flags,  // value names combined with '|', or a number
    Object, // a texture, sampler or shader
    Vector, // shader constants: floats filling vec4Count registers
};

struct FxEnumValue {
    const char* name;
    u32 value;
};

struct FxStateInfo {
    const char* name;
    FxStateKind kind;
    u32 id;
    FxValueKind value;
    const FxEnumValue* enums;  // for Enum/Flags (and extra names for Int)
    u32 enumCount;
    u32 vec4Count;             // shader constants: registers one assignment fills (0: as many as given)
};

// The state of that name (letter case ignored). `samplerBlock` looks among
// the states a sampler_state block allows (sampler states and Texture).
const FxStateInfo* FxFindState(const std::string& name, bool samplerBlock);

// A value name of the state (letter case ignored): TRUE/FALSE for every state,
// then the state's own names.
bool FxFindStateValue(const FxStateInfo& state, const std::string& name, u32* value);
