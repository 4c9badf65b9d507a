// Built-in material A: an untextured surface lit by the scene's lights (the
// generated vertex shader writes all lighting to the first colour output).
float4 ZentorixMaterial < string SortOrder = "Opaque"; string Description = "Untextured, lit"; > = 0;

float4 ps(float4 light : COLOR0) : COLOR { return light; }

technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[1] = {"allLighting_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
