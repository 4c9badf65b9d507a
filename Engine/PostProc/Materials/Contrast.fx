// An S-curve on each colour channel by the amount; alpha 1.
#include "PostCommon.fxh"

float4 Amount < string token = "pptramt"; > = {1, 1, 1, 1};
POST_TEXTURE(sourceTex, "source", source, Point);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float3 c = tex2D(source, p + Texel.xy * 0.5).rgb;
    return float4(c - Amount.rgb * c * (c - 1) * (c - 0.5), 1);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
