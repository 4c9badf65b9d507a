float4 Tint < string UiName = "Tint"; string token = "tint"; > = {1, 0, 0, 1};
float4 ps() : COLOR { return Tint; }
technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }
