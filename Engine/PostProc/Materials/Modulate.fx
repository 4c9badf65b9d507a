// Multiplies the target by the source, faded towards white by the amount.
#include "PostCommon.fxh"

float4 Amount < string token = "pptramt"; > = {1, 1, 1, 1};
POST_TEXTURE(sourceTex, "source", source, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR { return 1 + Amount * (tex2D(source, p + Texel.xy * 0.5) - 1); }

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES; AlphaBlendEnable = true; SrcBlend = DestColor; DestBlend = Zero;
    }
}
