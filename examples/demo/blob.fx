// The voxel blob: lit by the seven irradiance constants that sh.apply sets
// on its model (the environment projected from a rendered cube map plus the
// moving key light), evaluated for the surface normal of each pixel.
float4x4 wvp : WORLDVIEWPROJECTION;
float4 shenv : shenv;
float4 shenvb : shenvb;
float4 shenvc : shenvc;
float4 shenvd : shenvd;
float4 shenve : shenve;
float4 shenvf : shenvf;
float4 shenvg : shenvg;

struct VO { float4 pos : POSITION; float3 normal : TEXCOORD0; };

VO vs(float4 p : POSITION, float3 n : NORMAL) {
    VO o;
    o.pos = mul(p, wvp);
    o.normal = n;
    return o;
}

float4 ps(float3 normal : TEXCOORD0) : COLOR {
    float4 n = float4(normalize(normal), 1.0);
    float4 q = float4(n.x * n.y, n.y * n.z, n.z * n.z, n.z * n.x);
    float k = n.x * n.x - n.y * n.y;
    float3 irradiance = float3(dot(shenv, n) + dot(shenvd, q) + shenvg.x * k,
                               dot(shenvb, n) + dot(shenve, q) + shenvg.y * k,
                               dot(shenvc, n) + dot(shenvf, q) + shenvg.z * k);
    return float4(irradiance * float3(0.9, 0.85, 0.8) + float3(0.05, 0.05, 0.08), 1.0);
}

technique medium_base {
    pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); }
}
