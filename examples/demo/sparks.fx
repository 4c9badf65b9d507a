// Particles: each of a particle's four vertices moves out to its corner by
// the particle's size (parameter x) in screen space; the colour is the
// particle's own.
float4x4 wvp : WORLDVIEWPROJECTION;

struct VO { float4 pos : POSITION; float4 colour : COLOR0; };

VO vs(float4 p : POSITION, float4 c : COLOR0, float2 corner : TEXCOORD0, float2 param : TEXCOORD1) {
    VO o;
    o.pos = mul(p, wvp);
    o.pos.xy += (corner * 2 - 1) * float2(1, -1) * param.x * o.pos.w;
    o.colour = c;
    return o;
}

float4 ps(float4 c : COLOR0) : COLOR { return c; }

technique medium_base {
    pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); }
}
