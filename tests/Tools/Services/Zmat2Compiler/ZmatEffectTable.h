// The table of effect files of our own that the material-compiler tests
// compile: their records are checked on the recording device, and each is
// drawn through the back end on the GL device.
#pragma once

// Each constant is one complete effect source, built from adjacent literals that the compiler
// joins; the \n escapes keep its lines apart. Annotations in angle brackets carry the material
// data, and the technique names carry a quality prefix. This is the smallest case: the pixel
// shader returns Tint, opaque red by default, and AutoGenVS stands in for a vertex shader.
inline constexpr char kConstantColour[] =
    "float4 Tint < string UiName = \"Tint\"; string token = \"tint\"; > = {1, 0, 0, 1};\n"
    "float4 ps() : COLOR { return Tint; }\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\n";

// Supplies its own vertex shader, so the pass has no AutoGenVS. The light direction goes through
// World and is dotted with tangent, binormal and normal, which puts it in the space of the normal
// map. Interpolation can shorten it, hence the normalize per pixel. Sampled normals are expanded
// from 0..1 to -1..1, so 0.5 becomes 0. saturate keeps the base of pow from going negative; with
// Gloss at 16, a d of 0.5 falls to about 0.000015.
inline constexpr char kNormalMapped[] =
    "float4x4 WorldViewProj : WORLDVIEWPROJECTION;\n"
    "float4x4 World : WORLD;\n"
    "float4 LightDir : DIRECTION;\n"
    "float4 Diffuse : DIFFUSE;\n"
    "float Gloss < string UiName = \"Gloss\"; float UiMin = 0; float UiMax = 64; > = 16;\n"
    "texture baseTex < string Name = \"base\"; bool UsesAlpha = true; string Compression = \"dxtn\"; >;\n"
    "texture normalTex < string Name = \"Detail\"; string Compression = \"3dc\"; >;\n"
    "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>;\n"
    "  MinFilter = Linear; MagFilter = Linear; MipFilter = Linear; };\n"
    "sampler normalSampler < string Texture = \"normalTex\"; > = sampler_state { Texture = <normalTex>;\n"
    "  AddressU = Clamp; AddressV = Clamp; };\n"
    "struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; float3 l : TEXCOORD1; };\n"
    "VOut vs(float4 pos : POSITION, float3 n : NORMAL, float3 t : TANGENT, float3 b : BINORMAL,\n"
    "        float2 uv : TEXCOORD0) {\n"
    "    VOut o;\n"
    "    o.pos = mul(pos, WorldViewProj);\n"
    "    float3 wl = mul(LightDir.xyz, (float3x3)World);\n"
    "    o.l = float3(dot(wl, t), dot(wl, b), dot(wl, n));\n"
    "    o.uv = uv;\n"
    "    return o;\n"
    "}\n"
    "float4 ps(VOut i) : COLOR {\n"
    "    float3 n = tex2D(normalSampler, i.uv).xyz * 2 - 1;\n"
    "    float d = saturate(dot(n, normalize(i.l)));\n"
    "    return tex2D(baseSampler, i.uv) * Diffuse * pow(d, Gloss);\n"
    "}\n"
    "technique high_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }\n";

// Bones holds three float4 rows per bone, so 60 entries serve 20 bones: index 2 reads rows 6 to 8,
// and 19 is the highest valid index. Only the first two weights are blended, and they must sum to
// 1 because w is reset to 1 before projection. The weights also leave as the colour, which makes
// them visible in the drawn result.
inline constexpr char kSkinned[] =
    "float4x4 ViewProj : VIEWPROJECTION;\n"
    "float4 Bones[60] < string token = \"grbones\"; >;\n"
    "struct VOut { float4 pos : POSITION; float4 c : COLOR0; };\n"
    "VOut vs(float4 pos : POSITION, float4 w : BLENDWEIGHT, float4 idx : BLENDINDICES) {\n"
    "    VOut o;\n"
    "    float3 p = 0;\n"
    "    for (int k = 0; k < 2; ++k) {\n"
    "        int b = (int)idx[k] * 3;\n"
    "        p += w[k] * float3(dot(pos, Bones[b]), dot(pos, Bones[b + 1]), dot(pos, Bones[b + 2]));\n"
    "    }\n"
    "    o.pos = mul(float4(p, 1), ViewProj);\n"
    "    o.c = w;\n"
    "    return o;\n"
    "}\n"
    "float4 ps(float4 c : COLOR0) : COLOR { return c; }\n"
    "technique medium_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }\n";

inline constexpr char kBlur[] =
    "float4 Texel < string UiName = \"Texel\"; string token = \"texel\"; > = {0.001, 0, 0, 0};\n"
    "texture srcTex;\n"
    "sampler srcSampler < string Texture = \"srcTex\"; > = sampler_state { Texture = <srcTex>;\n"
    "  AddressU = Clamp; AddressV = Clamp; MinFilter = Point; MagFilter = Point; };\n"
    "float4 ps(float2 uv : TEXCOORD0) : COLOR {\n"
    "    float4 sum = 0;\n"
    "    for (int i = 0; i < 600; ++i) sum += tex2D(srcSampler, uv + Texel.xy * (i - 300));\n"
    "    return sum / 600;\n"
    "}\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_3_0 ps(); ZEnable = false; ZWriteEnable = false; } }\n";

// Pairs a base and a depth shadow technique for each of two quality prefixes. psHigh reads both
// textures but psLow only lowTex, so the texture set depends on the technique. The shadow passes
// turn colour writes off, leaving depth as their only output, and need no TexGen as psShadow takes
// no input. depthShadow and DepthShadow differ in case; keep both spellings.
inline constexpr char kQualities[] =
    "texture lowTex < string Name = \"low\"; >;\n"
    "texture highTex < string Name = \"high\"; >;\n"
    "sampler lowS < string Texture = \"lowTex\"; > = sampler_state { Texture = <lowTex>; };\n"
    "sampler highS < string Texture = \"highTex\"; > = sampler_state { Texture = <highTex>; };\n"
    "float4 psLow(float2 uv : TEXCOORD0) : COLOR { return tex2D(lowS, uv); }\n"
    "float4 psHigh(float2 uv : TEXCOORD0) : COLOR { return tex2D(highS, uv) * tex2D(lowS, uv); }\n"
    "float4 psShadow() : COLOR { return 0; }\n"
    "technique high_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_2_0 psHigh(); } }\n"
    "technique high_depthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();\n"
    "  ColorWriteEnable = 0; } }\n"
    "technique low_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_2_0 psLow(); } }\n"
    "technique low_DepthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();\n"
    "  ColorWriteEnable = 0; } }\n";

// Gathers annotation variants in one source, including both UiName and UIName. The doubled
// backslashes matter: the effect text receives \n and \" as escapes, not a raw line break or a
// bare quote that would end the string. The pixel shader reads only Scale, so the other parameters
// appear solely as declarations. In the pass, TexGen and TexTrans have three entries each, while
// the blend adds source to target: 0.5 over 0.25 gives 0.75.
inline constexpr char kAnnotations[] =
    "float4 ZentorixMaterial < string SortOrder = \"Water\"; string SortTri = \"Far Z\";\n"
    "  string Description = \"two\\nlines \\\"quoted\\\"\"; > = 0;\n"
    "float Scale < string UIName = \"Scale\"; bool PackAsBytes = true; bool ColorPower = true;\n"
    "  float UiMin = -2; float UiMax = 2; > = 0.5;\n"
    "float4 Hidden < string UiName = \"Hidden\"; bool Global = true; > = 1;\n"
    "float4 Unnamed = 1;\n"
    "float4 Unused < string UiName = \"Unused\"; > = 1;\n"
    "texture forced < bool ForceReference = true; string ResourceName = \"\"; string UIName = \"Forced\";\n"
    "  string TexGen[2] = {\"texCoord1\", \"normal_View_reflect\"}; string TexTrans[2] = {\"-1\", \"2_perturb\"}; >;\n"
    "float4 ps() : COLOR { return Scale.xxxx; }\n"
    "technique medium_base { pass p0 < bool AutoGenVS = true; bool UseAtoC = true;\n"
    "    string TexGen[3] = {\"texCoord2\", \"lightDir_Tan\", \"vertexColor\"};\n"
    "    string TexTrans[3] = {\"1\", \"-1\", \"-1\"}; >\n"
    "  { PixelShader = compile ps_2_0 ps(); CullMode = None; AlphaBlendEnable = true; SrcBlend = One;\n"
    "    DestBlend = One; Lighting = true; } }\n";
