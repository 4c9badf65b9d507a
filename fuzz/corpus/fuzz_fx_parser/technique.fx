struct VsOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VsOut vs(float4 p : POSITION) { VsOut o = (VsOut)0; o.pos = mul(p, wvp); return o; }
float4 ps(VsOut i) : COLOR { float4 c = 0; [unroll] for (int k = 0; k < 2; k++) c += i.uv.xyxy; return c > 1 ? c : -c; }
technique h_base < string Name = "x"; > {
  pass p0 < bool AutoGenVS = true; string psC0 = "tint"; > {
    ZEnable = true; CullMode = None; SrcBlend = SrcAlpha; ColorWriteEnable = Red | Green;
    VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps();
  }
}
