// What the post-processing materials share: the full-screen quad, the
// source's texel size, luminance, and the samplers' addressing.
//
// The quad's positions run over (0, 0) .. (1, 1), y down the target; they
// reach the pixel shader as p. Pixels take the position of their top-left
// corner (Direct3D 9's rasterisation), so p + texel / 2 reads a source of the
// target's size at the centre of the matching texel.

float4 Texel < string token = "sdiminv"; > = {0, 0, 0, 0};

struct QuadOut {
    float4 pos : POSITION;
    float2 p : TEXCOORD0;
};

QuadOut quad(float3 pos : POSITION) {
    QuadOut o;
    o.pos = float4(pos.x * 2 - 1, 1 - pos.y * 2, 0, 1);
    o.p = pos.xy;
    return o;
}

float Luminance(float4 c) { return dot(c.rgb, float3(0.2125, 0.7154, 0.0721)); }

// Depth packed into a surface's 8-bit channels.
float PackedDepth(float4 c) { return 0.99609381 * c.a + 0.0038909914 * c.r + 0.000015199185 * c.g; }

// A texture of the pass and its sampler. Materials take their textures in the
// order of the textures' names, so a pass with several names them "0 ...",
// "1 ..." in the order the pass binds them.
#define POST_TEXTURE(tex, name, samp, filter) \
    texture tex < bool ForceReference = true; string Name = name; >; \
    sampler samp < string Texture = #tex; > = sampler_state { Texture = <tex>; AddressU = Clamp; AddressV = Clamp; \
                                   MinFilter = filter; MagFilter = filter; MipFilter = None; }

#define POST_STATES ZEnable = false; ZWriteEnable = false; CullMode = None
