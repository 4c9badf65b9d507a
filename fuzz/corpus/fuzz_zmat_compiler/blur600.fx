float4 Texel < string UiName = "Texel"; string token = "texel"; > = {0.001, 0, 0, 0};
texture srcTex;
sampler srcSampler < string Texture = "srcTex"; > = sampler_state { Texture = <srcTex>;
  AddressU = Clamp; AddressV = Clamp; MinFilter = Point; MagFilter = Point; };
float4 ps(float2 uv : TEXCOORD0) : COLOR {
    float4 sum = 0;
    for (int i = 0; i < 600; ++i) sum += tex2D(srcSampler, uv + Texel.xy * (i - 300));
    return sum / 600;
}
technique medium_base < > { pass p0 < bool AutoGenVS = true; string TexGen[1] = {"texCoord0"}; >
  { PixelShader = compile ps_3_0 ps(); ZEnable = false; ZWriteEnable = false; } }
float4 ps2(float2 uv : TEXCOORD0) : COLOR {
    float4 c = tex2D(srcSampler, uv);
    [branch] if (c.a > 0.5) c.rgb = 1 - c.rgb;
    return c;
}
technique low_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {"texCoord0"}; >
  { PixelShader = compile ps_3_0 ps2(); } }
