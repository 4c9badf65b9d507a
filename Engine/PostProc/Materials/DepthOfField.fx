// The source and its blurred copy mixed by how far the depth lies from the focal depth.
#include "PostCommon.fxh"

float4 Focus < string token = "dofparm"; > = {0, 1, 1, 1};  // focal depth, focal range, near, far / (far - near)
POST_TEXTURE(depthTex, "0 depth", depth, Linear);
POST_TEXTURE(sourceTex, "1 source", source, Point);
POST_TEXTURE(blurredTex, "2 blurred", blurred, Point);

float4 ps(float2 p : TEXCOORD0) : COLOR {
    float2 at = p + Texel.xy * 0.5;
    float d = tex2D(depth, at).r;
    return lerp(tex2D(source, at), tex2D(blurred, at), saturate(abs(d - Focus.x) / Focus.y));
}

technique medium_base {
    pass p0 {
        VertexShader = compile vs_2_0 quad();
        PixelShader = compile ps_2_0 ps();
        POST_STATES;
    }
}
