// As the saturated combine, with a toned by the tint colour and mixed by the tint.
#include "PostCommon.fxh"

float4 Saturation < string token = "ppsatur"; > = {1, 1, 1, 1};
float4 Tint < string token = "pptntc"; > = {1, 1, 1, 0};     // colour, tint
float4 InvTint < string token = "pptntic"; > = {0, 0, 0, 0};  // 1 - colour, tint
float4 Value < string token = "blmamt"; > = {0, 0, 0, 0};
POST_TEXTURE(aTex, "0 a", a, Point);
POST_TEXTURE(bTex, "1 b", b, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float4 ca = tex2D(a, p + Texel.xy * 0.5);
    float4 cb = tex2D(b, p + Texel.xy * 0.125);
    float l = Luminance(ca);
    float3 sa = lerp(l, ca.rgb, Saturation.rgb);
    float3 toned = sa * Tint.rgb + l * l * (1 - (1 - sa) * InvTint.rgb - sa * Tint.rgb);
    float3 tinted = lerp(sa, toned, Tint.w);
    return float4(1 - (1 - tinted) * (1 - 2 * Value.rgb * cb.rgb), 1);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
