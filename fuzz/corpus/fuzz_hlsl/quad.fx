struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VOut quad(float4 pos : POSITION, float2 uv : TEXCOORD0) { VOut o; o.pos = pos; o.uv = uv; return o; }
sampler2D s;
float4 k;
float4 main(float2 uv : TEXCOORD0) : COLOR { float4 c = tex2D(s, uv) * k; c.zx = uv.yx; return c.bgra; }
