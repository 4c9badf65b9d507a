// Blends in the source zoomed about its centre: blend = ((scale - 1) / 2, 2 - scale, 0, alpha).
#include "PostCommon.fxh"

float4 Blend < string token = "mtnblr"; > = {0, 1, 0, 1};
POST_TEXTURE(sourceTex, "source", source, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float4 c = tex2D(source, (p + Texel.xy * 0.5) * Blend.y + Blend.x);
    return float4(c.rgb, Blend.w);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES; AlphaBlendEnable = true; SrcBlend = SrcAlpha; DestBlend = InvSrcAlpha;
    }
}
