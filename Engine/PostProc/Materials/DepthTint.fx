// The source overlaid with a colour ramp looked up by depth, mixed in by the amount.
#include "PostCommon.fxh"

float4 Amount < string token = "pptramt"; > = {1, 1, 1, 1};
POST_TEXTURE(depthTex, "0 depth", depth, Point);
POST_TEXTURE(sourceTex, "1 source", source, Linear);
POST_TEXTURE(rampTex, "2 ramp", ramp, Point);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float2 at = p + Texel.xy * 0.5;
    float d = tex2D(depth, at).r;
    float3 c = tex2D(source, at).rgb;
    float3 r = tex2D(ramp, float2(d, d)).rgb;
    float3 o = c < 0.5 ? 2 * c * r : 1 - 2 * (1 - c) * (1 - r);
    return float4(lerp(c, o, Amount.rgb), 1);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
