// The fragments of the broken shell: one warm colour times the scene's light.
float4 ps(float4 light : COLOR0) : COLOR { return float4(0.95, 0.55, 0.25, 1.0) * light; }

technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[1] = {"allLighting_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
