// Four weighted bilinear taps across the source, spread by the radius and brightened by the amplify.
#include "PostCommon.fxh"

float4 Blur < string token = "blurpar"; > = {0, 0, 1, 1};  // 1 / width, 1 / height, radius, 1 + amplify
POST_TEXTURE(sourceTex, "source", source, Linear);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    const float offsets[4] = {-2.2476637, -0.44467196, 1.3392437, 3};
    const float weights[4] = {0.14791361, 0.48742747, 0.32802609, 0.036632847};
    float2 at = p + Blur.xy * 0.5;
    float2 step = float2(Blur.x, 0) * Blur.z;
    float4 sum = 0;
    for (int k = 0; k < 4; k++) sum += tex2D(source, at + offsets[k] * step) * weights[k];
    return sum * Blur.w;
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
