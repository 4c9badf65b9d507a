// a screened with b times twice the value.
#include "PostCommon.fxh"

float4 Value < string token = "blmamt"; > = {0, 0, 0, 0};
POST_TEXTURE(aTex, "0 a", a, Point);
POST_TEXTURE(bTex, "1 b", b, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float4 ca = tex2D(a, p + Texel.xy * 0.5);
    float4 cb = tex2D(b, p + Texel.xy * 0.125);
    return 1 - (1 - ca) * (1 - 2 * Value * cb);
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
