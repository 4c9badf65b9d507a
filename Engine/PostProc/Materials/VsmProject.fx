// The lit term of each pixel from a variance shadow map, faded out with distance.
#include "PostCommon.fxh"

float4 Shadow0 < string token = "cstsm"; > = {1, 0, 0, 0};
float4 Shadow1 < string token = "cstsmab"; > = {0, 1, 0, 0};
float4 Shadow2 < string token = "cstsmac"; > = {0, 0, 1, 0};
float4 Shadow3 < string token = "cstsmad"; > = {0, 0, 0, 1};
float4 Unproject2 < string token = "invprkc"; > = {0, 0, 1, 0};
float4 Unproject3 < string token = "invprkd"; > = {0, 0, 0, 1};
float4 Fade < string token = "shdwrng"; > = {0, 1, 1, 0};
POST_TEXTURE(depthTex, "0 depth", depth, Point);
POST_TEXTURE(shadowTex, "1 shadow", shadowMap, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float d = tex2D(depth, p + Texel.xy * 0.5).r;
    float4 P = float4(d * (p.x * 2 - 1), d * (1 - p.y * 2), d, 1);
    float w = dot(P, Shadow3);
    float2 at = float2(0.5 * dot(P, Shadow0) / w + 0.5, 0.5 - 0.5 * dot(P, Shadow1) / w);
    float z = dot(P, Shadow2) / w;
    float4 s = tex2D(shadowMap, at);
    float m1 = s.r + s.b / 16;
    float m2 = s.g + s.a / 16;
    float variance = saturate(max(m2 - m1 * m1, 0) + 0.000005);
    float lit = z < m1 ? 1 : variance / (variance + (z - m1) * (z - m1));
    float e = dot(P, Unproject2) / dot(P, Unproject3);
    float f = saturate((e * Fade.z - Fade.x) / (Fade.y - Fade.x));
    return lerp(lit, 1, f);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
