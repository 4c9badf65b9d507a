technique t { pass { PixelShader = asm {
  ps_2_0
  def c1, 1.0, -0.5, 0, 1
  dcl_2d s0
  dcl t0.xy
  texld r0, t0, s0
  mad r0.xyz, r0, c0, -c1.y
  mov oC0, r0
}; VertexShader = NULL; } }
