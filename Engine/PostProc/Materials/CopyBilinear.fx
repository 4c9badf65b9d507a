// A copy of the source with linear magnification.
#include "PostCommon.fxh"

texture sourceTex < bool ForceReference = true; string Name = "source"; >;
sampler source < string Texture = "sourceTex"; > = sampler_state { Texture = <sourceTex>; AddressU = Clamp; AddressV = Clamp; MagFilter = Linear; };

float4 ps(float2 p : TEXCOORD0) : COLOR { return tex2D(source, p + Texel.xy * 0.5); }

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
