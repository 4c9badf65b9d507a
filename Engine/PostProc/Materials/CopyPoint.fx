// An exact copy of the source.
#include "PostCommon.fxh"

POST_TEXTURE(sourceTex, "source", source, Point);

float4 ps(float2 p : TEXCOORD0) : COLOR { return tex2D(source, p + Texel.xy * 0.5); }

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
