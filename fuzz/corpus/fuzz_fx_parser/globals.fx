#include "common.fxh"
float4x4 wvp : WORLDVIEWPROJECTION;
float4 tint : DIFFUSE < string UiName = "Tint"; float UiMin = -1; > = {1, 0.5, 0.25, 1};
texture baseTex < string ResourceName = "base.dds"; string TexGen[1] = {"texCoord0"}; >;
sampler baseSampler < string Texture = "baseTex"; > = sampler_state { Texture = <baseTex>; MinFilter = Linear; };
