float4x4 WorldViewProj : WORLDVIEWPROJECTION;
float4x3 Bones[20];
row_major float3x3 R;
struct Light { float3 dir; float4 color; };
float shade(float3 n, Light l, out float specular) { float d = saturate(dot(n, l.dir)); specular = pow(d, 8); return d; }
float4 vs(float4 pos : POSITION, float3 n : NORMAL, float4 bi : BLENDINDICES, out float4 c : COLOR0) : POSITION {
    Light l; l.dir = normalize(mul(R, n)); l.color = 1; float sp;
    c = shade(n, l, sp) * sp + determinant(R);
    return mul(float4(mul(pos, Bones[bi.x]), 1), WorldViewProj);
}
float4 ps(float4 c : COLOR0, float2 vpos : VPOS) : COLOR { return lerp(c, smoothstep(0, 1, frac(vpos.xyxy)), 0.5) + ddx(c); }
