// Built-in material D: one texture on texture-coordinate set 0 modulated by
// the vertex colour, unlit.
float4 ZentorixMaterial < string SortOrder = "Opaque"; string Description = "Textured, vertex colour, unlit"; > = 0;

texture baseTex < string Name = "base"; >;
sampler baseSampler < string Texture = "baseTex"; > = sampler_state {
    Texture = <baseTex>;
    MinFilter = Linear; MagFilter = Linear; MipFilter = Linear;
};

float4 ps(float2 uv : TEXCOORD0, float4 color : COLOR0) : COLOR { return tex2D(baseSampler, uv) * color; }

technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[2] = {"texCoord0", "vertexColor_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
