float pick(float x) { if (x < 0.25) return 0.1; return 0.9; }
float4 main(float2 uv : TEXCOORD0) : COLOR {
    float s = 0;
    for (int i = 0; i < 5; i++) { if (i * 0.13 > uv.x) break; s += pick(uv.y); }
    int j = 0; while (j < 3) { s += 0.1; j++; }
    clip(uv.x - 0.5);
    return float4(s, uv.x > uv.y ? 1 : 0, 0, 1);
}
