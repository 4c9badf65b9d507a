// From the intermediate form to shader bytecode for one shader model:
// vs_2_0, ps_2_0, vs_3_0 or ps_3_0.
//
// Each operation becomes the instructions the model has for it (for example
// comparisons are slt/sge in vertex shaders and cmp in pixel shaders, sines
// go through sincos after a range reduction, swizzles ps_2_0 cannot read are
// built a component at a time). Values get temporary registers by a linear
// scan over the straight-line code; uniforms and samplers that are read get
// their registers (fixed ones first, then the lowest free ones), literal
// values are packed into def registers. What a model cannot hold (registers,
// instruction slots, operations it lacks) is an error naming the model.
// The result carries the constant table and has been parsed back by MojoShader.
#pragma once

#include <string>
#include <vector>

#include "Port/D3dx/Hlsl/HlslIr.h"

struct HlslTarget {
    bool pixel = false;
    u8 major = 2, minor = 0;  // of the version token: 2.1 for the 2_a / 2_b profiles
    char variant = '0';       // '0', or 'a' / 'b' for vs_2_a, ps_2_a, ps_2_b
    std::string Name() const;
};
// "vs_2_0", "vs_2_a", "ps_2_0", "ps_2_a", "ps_2_b", "vs_3_0", "ps_3_0"; false
// for a profile the compiler has no code for (shader model 1 among them).
bool HlslParseTarget(const std::string& profile, HlslTarget* out);

struct HlslLimits {
    u32 temps, floatConsts, samplers, inputs, slots, texSlots;
};
HlslLimits HlslTargetLimits(const HlslTarget& t);

struct HlslCodeStats {
    u32 arithmetic = 0, texture = 0, temps = 0, consts = 0;
};

// Writes the shader's words into tokens. False (with the errors in ir) when the
// shader does not fit the model or MojoShader refuses the result.
bool HlslGenerate(HlslIr& ir, const HlslTarget& target, std::vector<u32>* tokens, HlslCodeStats* stats = nullptr);
