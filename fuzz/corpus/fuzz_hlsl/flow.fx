sampler2D s0 : register(s0);
static float g = 0;
void bump(inout float x) { x += 0.5; g += x; }
float4 main(float2 uv : TEXCOORD0) : COLOR {
    float4 sum = 0;
    float a = uv.x, b = uv.y;
    int i;
    [loop] for (i = 0; i < 300; i++) {
        float4 t = tex2D(s0, uv + i / 600.0);
        [branch] if (t.r > a) { sum += t; break; } else { sum -= t * 0.5; bump(b); }
        float q = a; a = b; b = q;
    }
    [loop] while (b < 4) { b += 0.25; if (b > uv.y * 8) break; }
    do { a += 1; } while (a < 3);
    for (int k = 0; k < 700; k++) sum = sum * 0.99 + float4(a, b, g, i);
    return sum;
}
