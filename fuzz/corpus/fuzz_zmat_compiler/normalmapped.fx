float4x4 WorldViewProj : WORLDVIEWPROJECTION;
float4x4 World : WORLD;
float4 LightDir : DIRECTION;
float4 Diffuse : DIFFUSE;
float Gloss < string UiName = "Gloss"; float UiMin = 0; float UiMax = 64; > = 16;
texture baseTex < string Name = "base"; bool UsesAlpha = true; string Compression = "dxtn"; >;
texture normalTex < string Name = "Detail"; string Compression = "3dc"; >;
sampler baseSampler < string Texture = "baseTex"; > = sampler_state { Texture = <baseTex>;
  MinFilter = Linear; MagFilter = Linear; MipFilter = Linear; };
sampler normalSampler < string Texture = "normalTex"; > = sampler_state { Texture = <normalTex>;
  AddressU = Clamp; AddressV = Clamp; };
struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; float3 l : TEXCOORD1; };
VOut vs(float4 pos : POSITION, float3 n : NORMAL, float3 t : TANGENT, float3 b : BINORMAL,
        float2 uv : TEXCOORD0) {
    VOut o;
    o.pos = mul(pos, WorldViewProj);
    float3 wl = mul(LightDir.xyz, (float3x3)World);
    o.l = float3(dot(wl, t), dot(wl, b), dot(wl, n));
    o.uv = uv;
    return o;
}
float4 ps(VOut i) : COLOR {
    float3 n = tex2D(normalSampler, i.uv).xyz * 2 - 1;
    float d = saturate(dot(n, normalize(i.l)));
    return tex2D(baseSampler, i.uv) * Diffuse * pow(d, Gloss);
}
technique high_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }
