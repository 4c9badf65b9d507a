// Linear depth over the far distance (texel.z = 1 / far) from depth packed into the surface's 8-bit channels.
#include "PostCommon.fxh"

float4 Unproject2 < string token = "invprkc"; > = {0, 0, 1, 0};
float4 Unproject3 < string token = "invprkd"; > = {0, 0, 0, 1};
POST_TEXTURE(depthTex, "depth", depth, Point);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float2 at = p + Texel.xy * 0.5;
    float d = PackedDepth(tex2D(depth, at));
    float4 P = float4(d * (p.x * 2 - 1), d * (1 - p.y * 2), d, 1);
    return dot(P, Unproject2) / dot(P, Unproject3) * Texel.z;
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
