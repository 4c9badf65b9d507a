// The floor: the stone texture from the package times the scene's light.
texture baseTex < string Name = "base"; >;
sampler baseSampler < string Texture = "baseTex"; > = sampler_state {
    Texture = <baseTex>;
    MinFilter = Linear; MagFilter = Linear; MipFilter = Linear;
};

float4 ps(float2 uv : TEXCOORD0, float4 light : COLOR0) : COLOR { return tex2D(baseSampler, uv) * light; }

technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[2] = {"texCoord0", "allLighting_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
