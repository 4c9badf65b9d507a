float4x4 ViewProj : VIEWPROJECTION;
float4 Bones[60] < string token = "bones"; >;
struct VOut { float4 pos : POSITION; float4 c : COLOR0; };
VOut vs(float4 pos : POSITION, float4 w : BLENDWEIGHT, float4 idx : BLENDINDICES) {
    VOut o;
    float3 p = 0;
    for (int k = 0; k < 2; ++k) {
        int b = (int)idx[k] * 3;
        p += w[k] * float3(dot(pos, Bones[b]), dot(pos, Bones[b + 1]), dot(pos, Bones[b + 2]));
    }
    o.pos = mul(float4(p, 1), ViewProj);
    o.c = w;
    return o;
}
float4 ps(float4 c : COLOR0) : COLOR { return c; }
technique medium_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }
