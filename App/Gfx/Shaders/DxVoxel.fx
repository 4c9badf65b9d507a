// The dx module's voxel shaders: a reflective surface lit by an RGBE-encoded
// environment cube map. Compiled at build time (dxshaderc) into the program.
//
// Vertex input: two D3DCOLOR elements, the position (0..1 across a block of
// 32 cells) and the biased gradient (0..1 for -1..1).

float4 WorldViewProjection[4] : register(c0);
float4 World[3] : register(c4);
float4 CameraPosition : register(c7);
samplerCUBE sampler0 : register(s0);

struct VoxelVertexOut {
    float4 position : POSITION;
    float3 normal : TEXCOORD0;
    float3 toCamera : TEXCOORD1;
    float4 one : TEXCOORD2;
};

VoxelVertexOut VoxelVS(float4 p : POSITION0, float4 m : NORMAL0) {
    VoxelVertexOut o;
    o.normal = normalize(m.xyz * 2 - 1);
    float4 P = float4(p.xyz * 32, 1);
    o.position = float4(dot(P, WorldViewProjection[0]), dot(P, WorldViewProjection[1]),
                        dot(P, WorldViewProjection[2]), dot(P, WorldViewProjection[3]));
    float3 W = float3(dot(P, World[0]), dot(P, World[1]), dot(P, World[2]));
    o.toCamera = normalize(CameraPosition.xyz - W);
    o.one = 1;
    return o;
}

float4 VoxelPS(float3 normal : TEXCOORD0, float3 toCamera : TEXCOORD1) : COLOR {
    float3 n = normalize(normal);
    float3 v = normalize(toCamera);
    float3 ns = float3(n.x, -n.z, n.y);
    float3 r = -v - 2 * dot(ns, -v) * ns;
    float4 s = texCUBE(sampler0, r);
    float3 colour = s.rgb * exp2(s.a * 255 - 128);
    float f = 1 - dot(n, v);
    f = f * f;
    float3 h = colour * f + 1;
    return float4(h / (1 + h), 0);
}
