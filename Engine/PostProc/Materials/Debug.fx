// Draws the source into the debug rectangle (x0, y0, width, height) of the target.
#include "PostCommon.fxh"

float4 Rect < string token = "debugre"; > = {0, 0, 1, 1};
POST_TEXTURE(sourceTex, "source", source, Point);

QuadOut placed(float3 pos : POSITION) {
    QuadOut o = quad(float3(Rect.xy + pos.xy * Rect.zw, 0));
    o.p = pos.xy + Texel.xy * 0.5;
    return o;
}

float4 ps(float2 p : TEXCOORD0) : COLOR { return tex2D(source, p); }

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 placed();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
