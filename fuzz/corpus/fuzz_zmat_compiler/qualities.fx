texture lowTex < string Name = "low"; >;
texture highTex < string Name = "high"; >;
sampler lowS < string Texture = "lowTex"; > = sampler_state { Texture = <lowTex>; };
sampler highS < string Texture = "highTex"; > = sampler_state { Texture = <highTex>; };
float4 psLow(float2 uv : TEXCOORD0) : COLOR { return tex2D(lowS, uv); }
float4 psHigh(float2 uv : TEXCOORD0) : COLOR { return tex2D(highS, uv) * tex2D(lowS, uv); }
float4 psShadow() : COLOR { return 0; }
technique high_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {"texCoord0"}; >
  { PixelShader = compile ps_2_0 psHigh(); } }
technique high_depthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();
  ColorWriteEnable = 0; } }
technique low_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {"texCoord0"}; >
  { PixelShader = compile ps_2_0 psLow(); } }
technique low_DepthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();
  ColorWriteEnable = 0; } }
