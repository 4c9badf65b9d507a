// The mean of a 4 x 4 block of the source less the threshold.
#include "PostCommon.fxh"

float4 Threshold < string token = "ppdnlvl"; > = {0, 0, 0, 0};
POST_TEXTURE(sourceTex, "source", source, Linear);

// The mean of the 4 x 4 source texels under the pixel: four bilinear taps
// at texel corners, without the half-texel shift.
float4 Mean(float2 p) {
    return (tex2D(source, p + Texel.xy) + tex2D(source, p + Texel.xy * float2(3, 1)) +
            tex2D(source, p + Texel.xy * float2(1, 3)) + tex2D(source, p + Texel.xy * 3)) * 0.25;
}

float4 ps(float2 p : TEXCOORD0) : COLOR { return Mean(p) - Threshold; }

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
