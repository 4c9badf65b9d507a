// The tinted combine drawn on the grid, its vertices displaced in waves.
#include "PostCommon.fxh"

float4 Saturation < string token = "ppsatur"; > = {1, 1, 1, 1};
float4 Tint < string token = "pptntc"; > = {1, 1, 1, 0};     // colour, tint
float4 InvTint < string token = "pptntic"; > = {0, 0, 0, 0};  // 1 - colour, tint
float4 GridGlow < string token = "ppdist"; > = {0, 0, 0, 0};  // amount, phase, offset x, offset y

// The grid's vertices move in waves; the border stays where it is.
QuadOut waves(float3 pos : POSITION) {
    float2 e = min(10 * min(pos.xy, 1 - pos.xy), 1);
    float f = e.x * e.y;
    f = f < 0.001 ? 0 : f;
    const float twoPi = 6.28318531;
    float2 moved = pos.xy + f * GridGlow.x * sin(twoPi * (2 * pos.yx + GridGlow.wz - 1) + GridGlow.y);
    QuadOut o = quad(float3(moved, 0));
    o.p = pos.xy;
    return o;
}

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
        VertexShader = compile vs_2_0 waves();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
