// Built-in material C: unlit, the vertex colour as it stands (the tool
// views' lines: position and a packed colour).
float4 ZentorixMaterial < string SortOrder = "Opaque"; string Description = "Vertex colour, unlit"; > = 0;

float4 ps(float4 color : COLOR0) : COLOR { return color; }

technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[1] = {"vertexColor_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
