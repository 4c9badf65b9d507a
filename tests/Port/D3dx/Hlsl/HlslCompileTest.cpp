// The compiler from effect source: a table of small shaders drawn on the GL
// device against the same maths on the CPU, every model read back by
// MojoShader, constant tables, and errors with file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "Port/D3dx/FxParser.h"
#include "Port/D3dx/Hlsl/HlslCompile.h"
#include "Port/D3dx/Hlsl/HlslTestSupport.h"

namespace {

using Compiled = HlslCompiled;

// Calls HlslTestCompile with a default file name, and that name is the prefix the error table
// looks for, as in test.fx(2).
Compiled Compile(const std::string& src, const char* entry, const char* profile, const char* file = "test.fx") {
    return HlslTestCompile(src, entry, profile, file);
}

const char* const kQuadVs = kHlslQuadVs;

// Clamps to 0..1 as the language's saturate does, so the CPU side of a case can follow the shader
// text closely.
float Sat(float x) { return std::min(1.0f, std::max(0.0f, x)); }
// The cubic that smoothstep uses, for a different from b, since the width b - a is the divisor.
// With a = 0.2, b = 0.8 and x = 0.5, t is 0.5 and the result 0.25 * 2 = 0.5.
float Smooth(float a, float b, float x) {
    float t = Sat((x - a) / (b - a));
    return t * t * (3 - 2 * t);
}

// One row of the table: a shader, the constants it reads and the same maths in C++. Both render
// tests walk the table, so a new row is drawn under shader models 2 and 3 without further code.
struct RenderCase {
    const char* name;
    const char* source;  // a pixel shader "main(float2 uv : TEXCOORD0) : COLOR" and what it needs
    // The values must fill whole registers, padding included, because SetConstants compares their
    // number with four times the register count. A float3x3 therefore needs 12 numbers, not 9.
    std::map<std::string, std::vector<float>> constants;  // uniform name -> registers x 4
    // Writes the expected colour for the pixel at u, v and returns whether that pixel can be
    // judged. The cases return false close to a step, where a tiny difference in the interpolated
    // uv picks the other side.
    std::function<bool(float u, float v, HlslRgba*)> cpu;
};

// Built on the first call and handed out by reference, so both tests see the same rows in the same
// order.
const std::vector<RenderCase>& RenderCases() {
    static const std::vector<RenderCase> cases = {
        {"arithmetic",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float a = uv.x * 0.5 + 0.25;\n"
         "    float b = uv.y - uv.x * 0.3 + 0.4;\n"
         "    return float4(a, b, (uv.x + uv.y) / 2.5, 0.25 / (uv.x + 0.5));\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             *o = {{u * 0.5f + 0.25f, v - u * 0.3f + 0.4f, (u + v) / 2.5f, 0.25f / (u + 0.5f)}};
             return true;
         }},
        {"swizzles and write masks",
         "float4 k;\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float4 c = 0;\n"
         "    c.zx = uv.yx * k.wz;\n"
         "    c.y = dot(c.xz, float2(1, 1)) * 0.5;\n"
         "    c.w = c.x;\n"
         "    return c.bgra;\n"
         "}\n",
         {{"k", {0.1f, 0.2f, 0.7f, 0.4f}}},
         [](float u, float v, HlslRgba* o) {
             // Source and destination swizzles pair up by position: c.zx = uv.yx * k.wz puts v *
             // k.w in z and u * k.z in x. With k = (0.1, 0.2, 0.7, 0.4) the factors are 0.4 and
             // 0.7. The return swizzle bgra then gives z, y, x, w, and w is a copy of x.
             float x = u * 0.7f, z = v * 0.4f, y = (x + z) * 0.5f;
             *o = {{z, y, x, x}};
             return true;
         }},
        {"intrinsics",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float3 v = float3(uv, 0.5);\n"
         "    float3 n = normalize(v);\n"
         "    float3 c = cross(n, float3(0, 0, 1));\n"
         "    float l = length(v);\n"
         "    return float4(c.x * 0.5 + 0.5, lerp(0.2, 0.9, saturate((uv.x - 0.25) * 2)),\n"
         "                  clamp(pow(uv.y, 2.2) + exp(-uv.x) * 0.25, 0, 1),\n"
         "                  rsqrt(l + 1) * abs(sin(uv.x * 6) - cos(uv.y * 3)) * 0.5);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // The length of (u, v, 0.5), where 0.25 is 0.5 squared. The cross product of n with
             // the z axis is (n.y, -n.x, 0), which is why the red channel needs only v / l.
             float l = std::sqrt(u * u + v * v + 0.25f);
             *o = {{v / l * 0.5f + 0.5f, 0.2f + 0.7f * Sat((u - 0.25f) * 2),
                    Sat(std::pow(v, 2.2f) + std::exp(-u) * 0.25f),
                    1 / std::sqrt(l + 1) * std::fabs(std::sin(u * 6) - std::cos(v * 3)) * 0.5f}};
             return true;
         }},
        {"more intrinsics",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    return float4(log(uv.x + 1.5) * 0.5, min(uv.x, uv.y) + max(uv.x, uv.y) * 0.25,\n"
         "                  frac(uv.x * 2.5) * 0.5 + floor(uv.y * 3) * 0.2,\n"
         "                  smoothstep(0.2, 0.8, uv.y) * step(0.5, uv.x) + fmod(uv.x * 3, 1) * 0.1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // frac is written below as the value less its floor: u = 0.5 gives f = 1.25 and a
             // fraction of 0.25.
             float f = u * 2.5f;
             *o = {{std::log(u + 1.5f) * 0.5f, std::min(u, v) + std::max(u, v) * 0.25f,
                    (f - std::floor(f)) * 0.5f + std::floor(v * 3) * 0.2f,
                    Smooth(0.2f, 0.8f, v) * (u >= 0.5f ? 1.0f : 0.0f) + std::fmod(u * 3, 1.0f) * 0.1f}};
             // Steps where interpolation may land either side.
             return std::fabs(v * 3 - std::round(v * 3)) > 0.01f && std::fabs(u - 0.5f) > 0.01f &&
                    std::fabs(u * 3 - std::round(u * 3)) > 0.01f;
         }},
        {"matrices",
         "float4x4 M;\n"
         "row_major float3x3 R;\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float4 p = mul(float4(uv, 0.5, 1), M);\n"
         "    float3 q = mul(R, float4(uv, 1, 7));\n"
         "    float3x3 T = transpose(R);\n"
         "    return float4(p.xy, q.x, dot(q, 0.3) + T._m01 * 0.1);\n"
         "}\n",
         // M column-major: register j holds column j. R row-major: register i holds row i.
         {{"M", {0.5f, 0, 0.1f, 0.1f, 0, 0.5f, 0.1f, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0}},
          {"R", {0.2f, 0.3f, 0.1f, 0, 0.5f, 0.1f, 0, 0, 0.1f, 0.1f, 0.2f, 0}}},
         [](float u, float v, HlslRgba* o) {
             // The vector stands left of M, so each result component is its dot product with one
             // column, and a column is one register here. The first register (0.5, 0, 0.1, 0.1)
             // gives 0.5u + 0.05 + 0.1.
             float p[4] = {u, v, 0.5f, 1};
             float px = p[0] * 0.5f + p[2] * 0.1f + p[3] * 0.1f;
             float py = p[1] * 0.5f + p[2] * 0.1f + p[3] * 0.2f;
             // Multiplying by a 3x3 matrix cuts the float4 to its first three components, so the 7
             // must leave no trace. Each q is one row of R against (u, v, 1), and the fourth
             // number of each register is padding. T._m01 is R's row 1, column 0, that is 0.5,
             // which adds the 0.05 in the last channel.
             float q0 = 0.2f * u + 0.3f * v + 0.1f, q1 = 0.5f * u + 0.1f * v, q2 = 0.1f * u + 0.1f * v + 0.2f;
             *o = {{px, py, q0, (q0 + q1 + q2) * 0.3f + 0.5f * 0.1f}};
             return true;
         }},
        {"structs, functions and out parameters",
         "struct Light { float3 dir; float4 color; };\n"
         "float shade(float3 n, Light l, out float specular) {\n"
         "    float d = saturate(dot(n, l.dir));\n"
         "    specular = pow(d, 8);\n"
         "    return d;\n"
         "}\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    Light l;\n"
         "    l.dir = normalize(float3(1, 1, 1));\n"
         "    l.color = float4(1, 0.5, 0.25, 1);\n"
         "    float s;\n"
         "    float d = shade(normalize(float3(uv * 2 - 1, 1)), l, s);\n"
         "    return float4(l.color.rgb * d, s);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // Maps uv from 0..1 to -1..1. The constant 1 in z keeps the length at 1 or more, so
             // the division by ln is defined at every pixel.
             float n[3] = {u * 2 - 1, v * 2 - 1, 1};
             float ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + 1);
             // The light direction is (1, 1, 1) normalized, so the dot product is the sum of the
             // components over the square root of 3. At u = v = 0 the sum is -1, which the
             // saturate turns into 0.
             float d = Sat((n[0] + n[1] + n[2]) / ln / std::sqrt(3.0f));
             *o = {{d, 0.5f * d, 0.25f * d, std::pow(d, 8.0f)}};
             return true;
         }},
        {"loops and branches",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float sum = 0;\n"
         "    for (int i = 0; i < 7; i++) {\n"
         "        if (i * 0.13 > uv.x) break;\n"
         "        sum += 0.1;\n"
         "    }\n"
         "    float w = 0;\n"
         "    int j = 0;\n"
         "    while (j < 3) { w += uv.y * 0.2; j++; }\n"
         "    float t = uv.x > uv.y ? 0.75 : 0.25;\n"
         "    if (uv.y < 0.5) t += 0.125; else { t -= 0.125; }\n"
         "    return float4(sum, w, t, 1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             float sum = 0;
             // The shader tests for the break before it adds, so the negated test belongs in the
             // loop condition. With u = 0.3 the rounds for i = 0, 1 and 2 add up to 0.3, and i = 3
             // stops because 0.39 is greater.
             for (int i = 0; i < 7 && !(i * 0.13f > u); ++i) sum += 0.1f;
             float t = u > v ? 0.75f : 0.25f;
             // One expression stands for both arms of the shader's if and else. For u > v and v <
             // 0.5 the result is 0.75 + 0.125 = 0.875.
             t += v < 0.5f ? 0.125f : -0.125f;
             *o = {{sum, v * 0.6f, t, 1}};
             // Skips the diagonal, where the choice on uv.x > uv.y flips, and the line v = 0.5,
             // where the if changes arms.
             return std::fabs(u - v) > 0.01f && std::fabs(v - 0.5f) > 0.01f;
         }},
        {"component-wise choice",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float3 c = float3(uv, 0.7);\n"
         "    float3 o = c < 0.5 ? c * 2 : 1 - c;\n"
         "    return float4(o, uv.x > 0.5 ? 0.25 : 0.75);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // The choice is made for each component separately, so one pixel can take c * 2 in x
             // and 1 - c in y. The constant third component 0.7 takes the second arm and gives
             // 0.3.
             auto f = [](float c) { return c < 0.5f ? c * 2 : 1 - c; };
             *o = {{f(u), f(v), f(0.7f), u > 0.5f ? 0.25f : 0.75f}};
             // The function jumps at 0.5: c * 2 comes near 1 just below it, while 1 - c starts at
             // 0.5.
             return std::fabs(u - 0.5f) > 0.01f && std::fabs(v - 0.5f) > 0.01f;
         }},
        {"returns inside branches",
         "float pick(float x) {\n"
         "    if (x < 0.25) return 0.1;\n"
         "    if (x < 0.5) return 0.4;\n"
         "    return 0.9;\n"
         "}\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    return float4(pick(uv.x), pick(uv.y), 0, 1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // The tests run in the shader's order and the first match wins: 0.1 gives 0.1, 0.3
             // gives 0.4 and 0.6 gives 0.9. A compiler that let a later return overwrite an
             // earlier one would show 0.9 everywhere.
             auto pick = [](float x) { return x < 0.25f ? 0.1f : x < 0.5f ? 0.4f : 0.9f; };
             *o = {{pick(u), pick(v), 0, 1}};
             // pick runs on both coordinates, so both thresholds are masked on both axes.
             return std::fabs(u - 0.25f) > 0.01f && std::fabs(u - 0.5f) > 0.01f && std::fabs(v - 0.25f) > 0.01f &&
                    std::fabs(v - 0.5f) > 0.01f;
         }},
        {"static globals",
         "static float4 acc;\n"
         "static const float weights[3] = {0.25, 0.5, 0.25};\n"
         "void add(float4 v) { acc += v; }\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    for (int i = 0; i < 3; i++) add(float4(uv, 1, 0.5) * weights[i]);\n"
         "    if (uv.x > 0.5) acc.z = 0.25;\n"
         "    return acc;\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             *o = {{u, v, u > 0.5f ? 0.25f : 1.0f, 0.5f}};
             // The weights add up to 1 and acc starts at zero without an initializer, so the loop
             // leaves (u, v, 1, 0.5). The write to acc.z comes after the calls to add and replaces
             // the 1 with 0.25 where u > 0.5, the only step to mask.
             return std::fabs(u - 0.5f) > 0.01f;
         }},
        {"vector helpers",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float3 r = reflect(float3(uv, -1), float3(0, 0, 1));\n"
         "    float d = distance(uv, float2(0.5, 0.5));\n"
         "    float s = sign(uv.x - 0.5) * 0.25 + 0.5;\n"
         "    float a = any(uv > 0.7) ? 0.9 : 0.1;\n"
         "    float b = all(uv > 0.3) ? 0.9 : 0.1;\n"
         "    return float4(r.z * 0.5 * d, r.y, s * a, b * 0.5 + r.x * 0.1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // The distance to the centre of the quad. Reflecting (u, v, -1) about the z axis
             // flips only z and gives (u, v, 1), so r.z drops out of the first channel and r.x and
             // r.y are plain u and v.
             float d = std::sqrt((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f));
             // sign has three results, and the middle one matters only at exactly 0.5: the values
             // are 0.75 above, 0.25 below and 0.5 on the line.
             float s = (u > 0.5f ? 1 : u < 0.5f ? -1 : 0) * 0.25f + 0.5f;
             // any is an or over the components and all is an and. For u = 0.8, v = 0.2, a is 0.9
             // and b is 0.1.
             float a = (u > 0.7f || v > 0.7f) ? 0.9f : 0.1f, b = (u > 0.3f && v > 0.3f) ? 0.9f : 0.1f;
             *o = {{0.5f * d, v, s * a, b * 0.5f + u * 0.1f}};
             return std::fabs(u - 0.5f) > 0.01f;
         }},
        {"integers, ceil and round",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    int t = (int)(uv.x * 10);\n"
         "    int q = t / 3;\n"
         "    int m = t % 3;\n"
         "    int n = -t / 4;\n"
         "    return float4(q * 0.1, m * 0.3, ceil(uv.y * 2) * 0.1 - n * 0.1, round(uv.y * 3) * 0.1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // C++ integer division and remainder cut towards zero, and the shader must do the
             // same. For u = 0.75, t is 7, q is 2, m is 1 and n is -7 / 4 = -1; rounding down
             // instead would make n -2.
             int t = int(u * 10), q = t / 3, m = t % 3, n = -t / 4;
             *o = {{q * 0.1f, m * 0.3f, std::ceil(v * 2) * 0.1f - n * 0.1f, std::round(v * 3) * 0.1f}};
             // The cast steps at each tenth of u. At v = 0.5 both ceil(v * 2) and round(v * 3)
             // step, and just above v = 0 the ceil goes from 0 to 1.
             return std::fabs(u * 10 - std::round(u * 10)) > 0.01f && std::fabs(v - 0.5f) > 0.01f && v > 0.01f;
         }},
        {"inverse trigonometry",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    const float pi = 3.14159265;\n"
         "    float2 c = acos(uv * 2 - 1) / pi;\n"
         "    float2 t = atan2(float2(uv.y - 0.5, uv.x * 4 - 2), float2(uv.x - 0.5, 1)) / float2(2 * pi, pi) + 0.5;\n"
         "    return float4(c.x, 1 - c.y, t);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // The expected values take other routes to the same angles: acos(x) is pi / 2 -
             // asin(x), so 1 - acos(x) / pi becomes asin(x) / pi + 0.5. The second atan2 has 1 as
             // its x argument and so equals a plain atan.
             const float pi = 3.14159265f;
             *o = {{std::acos(u * 2 - 1) / pi, std::asin(v * 2 - 1) / pi + 0.5f,
                    std::atan2(v - 0.5f, u - 0.5f) / (2 * pi) + 0.5f, std::atan(u * 4 - 2) / pi + 0.5f}};
             // Left of the centre atan2 jumps from -pi to pi as v crosses 0.5, which moves the
             // third channel from 0 to 1.
             return std::fabs(v - 0.5f) > 0.01f;
         }},
        {"discard and clip",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    clip(uv.x - 0.5);\n"
         "    if (uv.y > 0.74) discard;\n"
         "    return float4(1, 1, 1, 1);\n"
         "}\n",
         {},
         [](float u, float v, HlslRgba* o) {
             // clip drops a pixel only for a negative value, so u = 0.5 itself is kept. Dropped
             // pixels are expected as opaque black, the colour from before the draw, and kept ones
             // as white.
             bool kept = u >= 0.5f && !(v > 0.74f);
             *o = {{kept ? 1.0f : 0.0f, kept ? 1.0f : 0.0f, kept ? 1.0f : 0.0f, 1}};
             return std::fabs(u - 0.5f) > 0.01f;
         }},
    };
    return cases;
}

// Adds the setting of constants by uniform name to the GL fixture, which supplies the device, the
// quad and the pixel comparison.
struct HlslCompilePixels : HlslGlFixture {
    // Finds each uniform in the constant table of the compiled code and writes its values at the
    // register given there. No case has to know how the compiler numbers its registers, and a
    // wrong table shows up as wrong pixels.
    void SetConstants(const std::vector<u32>& ps, const std::map<std::string, std::vector<float>>& constants) {
        HlslParsed p = HlslTestParse(ps);
        for (const auto& [name, values] : constants) {
            bool found = false;
            for (size_t i = 0; i < p.symbols.size(); ++i)
                if (p.names[i] == name) {
                    found = true;
                    // A register holds four floats: a float4x4 takes 4 registers and 16 values, a
                    // float3x3 takes 3 and 12. A mismatch means the compiler reserved more or less
                    // than the case expects.
                    EXPECT_EQ(p.symbols[i].register_count * 4, values.size()) << name;
                    device->SetPixelShaderConstantF(p.symbols[i].register_index, values.data(), u32(values.size() / 4));
                }
            // A uniform that the shader reads but the table lacks would otherwise leave its
            // register unset, and the failure would look like bad maths.
            EXPECT_TRUE(found) << name << " is not in the constant table";
        }
    }
};

// Draws with the model 2 pair. The ps_3_0 code is only compiled and read back here; the next test
// draws it.
TEST_F(HlslCompilePixels, ShadersRenderAsTheCpuComputes) {
    Compiled vs = Compile(kQuadVs, "quad", "vs_2_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    for (const RenderCase& c : RenderCases()) {
        // Both models must compile and parse before anything is drawn, so a code generation
        // failure is reported with its case and model and not as a wrong picture.
        for (const char* model : {"ps_2_0", "ps_3_0"}) {
            Compiled ps = Compile(c.source, "main", model);
            ASSERT_TRUE(ps.ok) << c.name << " " << model << ": " << ps.errors;
            HlslParsed p = HlslTestParse(ps.code);
            ASSERT_TRUE(p.ok) << c.name << " " << model << ": " << p.error;
        }
        Compiled ps = Compile(c.source, "main", "ps_2_0");
        // Must come before the draw and use the table of this very shader, since register numbers
        // belong to one compilation.
        SetConstants(ps.code, c.constants);
        // With HLSL_DUMP set in the environment, the failure message also carries the GLSL that
        // MojoShader made from the bytecode, which helps to tell a compiler fault from a
        // translation fault.
        ExpectPixels(DrawQuad(vs.code, ps.code), c.cpu,
                     std::string(c.name) + (getenv("HLSL_DUMP") ? "\n" + HlslTestParse(ps.code).glsl : std::string()));
    }
}

// The same cases as shader model 3 pairs: the vertex outputs reach the pixel
// inputs by semantic.
TEST_F(HlslCompilePixels, ShaderModel3RendersAsTheCpuComputes) {
    // One vertex shader serves every case, so it is compiled once outside the loop.
    Compiled vs = Compile(kQuadVs, "quad", "vs_3_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    for (const RenderCase& c : RenderCases()) {
        Compiled ps = Compile(c.source, "main", "ps_3_0");
        ASSERT_TRUE(ps.ok) << c.name << ": " << ps.errors;
        // The registers are looked up again in the ps_3_0 table, so nothing depends on the two
        // models numbering them alike.
        SetConstants(ps.code, c.constants);
        ExpectPixels(DrawQuad(vs.code, ps.code), c.cpu, std::string(c.name) + " (shader model 3)");
    }
}

// Checks the fetch intrinsics against known texels and that samplers sit at the registers the
// table names: one assigned by the compiler, one fixed by the source.
TEST_F(HlslCompilePixels, TextureFetches) {
    ID9Texture* tex = HlslTestTexture(device, 0);
    ASSERT_NE(tex, nullptr);
    D9LockedRect lr;
    ID9CubeTexture* cube = nullptr;
    // One texel per face and a single level: the colour read depends only on which face the
    // direction selects.
    ASSERT_EQ(device->CreateCubeTexture(1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    // In Direct3D face order +X, -X, +Y, -Y, +Z, -Z, as ARGB: red, green, blue, yellow, cyan,
    // magenta. Since all six differ, a swapped axis or sign is visible.
    const u32 faces[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    for (u32 f = 0; f < 6; ++f) {
        ASSERT_EQ(cube->LockRect(f, 0, &lr, nullptr, 0), D9_OK);
        *static_cast<u32*>(lr.bits) = faces[f];
        cube->UnlockRect(f, 0);
    }
    const char* src =
        "texture baseTex;\n"
        "sampler2D baseSampler = sampler_state { Texture = <baseTex>; };\n"
        "samplerCUBE envSampler : register(s1);\n"
        "float4 flat(float2 uv : TEXCOORD0) : COLOR {\n"
        "    return tex2D(baseSampler, uv) * 0.5 + tex2Dproj(baseSampler, float4(uv * 2, 0, 2)) * 0.25\n"
        "         + tex2Dbias(baseSampler, float4(uv.yx, 0, 0.5)).bgra * 0.25;\n"
        "}\n"
        "float4 env(float2 uv : TEXCOORD0) : COLOR {\n"
        "    return texCUBE(envSampler, float3(uv * 2 - 1, 0.75));\n"
        "}\n";
    Compiled vs = Compile(kQuadVs, "quad", "vs_2_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    // Stage 1 is where envSampler sits by its register(s1). Point filtering without mipmaps keeps
    // neighbouring faces from blending at the edges.
    for (u32 st : {D9SAMP_MINFILTER, D9SAMP_MAGFILTER}) device->SetSamplerState(1, st, D9TEXF_POINT);
    device->SetSamplerState(1, D9SAMP_MIPFILTER, D9TEXF_NONE);
    auto rgba = HlslTestRgba;
    auto texel = HlslTestTexel;
    Compiled flat = Compile(src, "flat", "ps_2_0");
    ASSERT_TRUE(flat.ok) << flat.errors;
    HlslParsed p = HlslTestParse(flat.code);
    // The source declares two samplers, but flat reads only baseSampler, and a sampler the entry
    // point does not use must stay out of its table.
    ASSERT_EQ(p.symbols.size(), 1u);
    EXPECT_EQ(p.names[0], "baseSampler");
    device->SetTexture(p.symbols[0].register_index, tex);
    ExpectPixels(DrawQuad(vs.code, flat.code), [&](float u, float v, HlslRgba* o) {
        // The texture is addressed as 4 by 4 texels, so u = 0.6 falls in column 2. The second
        // fetch swaps the coordinates because the shader passes uv.yx.
        HlslRgba a = rgba(texel(u32(u * 4), u32(v * 4))), b = rgba(texel(u32(v * 4), u32(u * 4)));
        // tex2Dproj divides uv * 2 by its w of 2 and lands on the same texel as tex2D, so the
        // weights 0.5 and 0.25 join to 0.75. The index 2 - c undoes the bgra swizzle for the
        // colour channels, and alpha stays at 3.
        for (int c = 0; c < 4; ++c) o->v[c] = a.v[c] * 0.75f + b.v[c == 3 ? 3 : 2 - c] * 0.25f;
        return true;
    }, "tex2D, tex2Dproj, tex2Dbias");
    Compiled env = Compile(src, "env", "ps_2_0");
    ASSERT_TRUE(env.ok) << env.errors;
    p = HlslTestParse(env.code);
    ASSERT_EQ(p.symbols.size(), 1u);
    // The register written in the source must be kept, even though register 0 is free in this
    // shader.
    EXPECT_EQ(p.symbols[0].register_index, 1u);
    device->SetTexture(1, cube);
    ExpectPixels(DrawQuad(vs.code, env.code), [&](float u, float v, HlslRgba* o) {
        float d[3] = {u * 2 - 1, v * 2 - 1, 0.75f};
        // The z component is the constant 0.75, so it needs no absolute value and the -Z face is
        // not reached.
        float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = d[2];
        // Near a tie of two axes the face is ambiguous. This returns before a colour is written,
        // which is fine because a false result means the pixel is not judged.
        if (std::fabs(ax - ay) < 0.01f || std::fabs(ax - az) < 0.01f || std::fabs(ay - az) < 0.01f) return false;
        // The axis with the largest size picks the face and its sign the side. u = 0.05, v = 0.5
        // gives x = -0.9, larger than 0.75, so face 1; the centre of the quad gives face 4.
        u32 face = ax > ay && ax > az ? (d[0] > 0 ? 0 : 1) : ay > az ? (d[1] > 0 ? 2 : 3) : 4;
        *o = rgba(faces[face]);
        return true;
    }, "texCUBE");
    // Unbinding makes the device drop its references before the test gives up its own.
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    tex->Release();
    cube->Release();
}

TEST_F(HlslCompilePixels, VertexShaderMaths) {
    // The vertex shader computes a colour from TEXCOORD0, the same at every
    // corner, so every pixel shows it: comparisons, choices, saturation and
    // sines take the vertex models' own instructions.
    const char* src =
        "float4x4 M;\n"
        "struct VOut { float4 pos : POSITION; float4 c : COLOR0; };\n"
        "VOut main(float4 pos : POSITION, float2 uv : TEXCOORD0) {\n"
        "    VOut o;\n"
        "    o.pos = mul(pos, M);\n"
        "    float4 c = float4(saturate(uv.x * 1.5 - 0.25), uv.y > 0.5 ? 0.8 : 0.2, sin(uv.x * 3) * 0.5 + 0.5,\n"
        "                      step(0.5, uv.x) * 0.5 + 0.25);\n"
        "    if (uv.x < 0.2) c.w = cos(uv.y * 4) * 0.5 + 0.5;\n"
        "    o.c = c * (float4)(length(uv) > 0);\n"
        "    return o;\n"
        "}\n"
        "float4 show(float4 c : COLOR0) : COLOR { return c; }\n";
    Compiled vs = Compile(src, "main", "vs_2_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    // Both entry points live in one source, and each compile starts from the function it is given.
    // show passes the interpolated colour through unchanged.
    Compiled ps = Compile(src, "show", "ps_2_0");
    ASSERT_TRUE(ps.ok) << ps.errors;
    // Model 3 is only compiled here; the drawing below uses the model 2 pair.
    ASSERT_TRUE(Compile(src, "main", "vs_3_0").ok);
    HlslParsed p = HlslTestParse(vs.code);
    // M is the only uniform. Literals used by the maths must not appear in the table as named
    // constants.
    ASSERT_EQ(p.symbols.size(), 1u);
    // An identity matrix is its own transpose, so this test does not depend on how matrices are
    // packed.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    device->SetVertexShaderConstantF(p.symbols[0].register_index, identity, 4);
    // Chosen to reach both sides of each choice. 0.1 takes the cosine branch and saturates to 0,
    // since 0.15 - 0.25 is negative; 0.9 gives 1.1 and saturates to 1; 0.45 and 0.6 lie on either
    // side of the step at 0.5.
    for (float t : {0.1f, 0.3f, 0.45f, 0.6f, 0.9f}) {
        const float uv[2] = {t, 1 - t};
        // Since uv.y is 1 - t, the second channel is 0.8 for t below 0.5. The last one is the
        // cosine for t = 0.1, 0.25 for 0.3 and 0.45, and 0.75 from 0.6 on. The shader's factor
        // length(uv) > 0 is 1 for all five points and is left out.
        HlslRgba want = {{Sat(t * 1.5f - 0.25f), 1 - t > 0.5f ? 0.8f : 0.2f, std::sin(t * 3) * 0.5f + 0.5f,
                          t < 0.2f ? std::cos((1 - t) * 4) * 0.5f + 0.5f : (t >= 0.5f ? 0.75f : 0.25f)}};
        ExpectPixels(DrawQuad(vs.code, ps.code, uv), [&](float, float, HlslRgba* o) {
            *o = want;
            return true;
        }, "vertex maths at " + std::to_string(t));
    }
}

// Compiles one typical skinning and lighting effect for each model and checks the constant tables,
// without drawing. Register counts and classes matter because the effect framework fills constants
// from them.
TEST(HlslCompile, EveryModelReadsBack) {
    const char* src =
        "float4x4 WorldViewProj : WORLDVIEWPROJECTION;\n"
        "float4x3 Bones[20];\n"
        "float4 tint = {1, 0.5, 0.25, 1};\n"
        "sampler baseSampler;\n"
        "struct VS_OUT { float4 pos : POSITION; float2 uv : TEXCOORD0; float3 n : TEXCOORD1; float4 c : COLOR0; };\n"
        "VS_OUT vs(float4 pos : POSITION, float3 n : NORMAL, float2 uv : TEXCOORD0, float4 bi : BLENDINDICES) {\n"
        "    VS_OUT o;\n"
        "    float3 p = mul(pos, Bones[bi.x]);\n"
        "    o.pos = mul(float4(p, 1), WorldViewProj);\n"
        "    o.uv = uv;\n"
        "    o.n = normalize(mul(n, (float3x3)WorldViewProj));\n"
        "    o.c = tint;\n"
        "    return o;\n"
        "}\n"
        "float4 ps(VS_OUT i) : COLOR {\n"
        "    float4 c = tex2D(baseSampler, i.uv) * i.c;\n"
        "    float l = saturate(dot(normalize(i.n), float3(0, 0, 1)));\n"
        "    for (int k = 0; k < 3; k++) { c.rgb *= 0.9; if (l > 0.5) c.a += 0.1; }\n"
        "    return c * l;\n"
        "}\n";
    for (const char* vsModel : {"vs_2_0", "vs_3_0"}) {
        Compiled vs = Compile(src, "vs", vsModel);
        ASSERT_TRUE(vs.ok) << vs.errors;
        HlslParsed p = HlslTestParse(vs.code);
        ASSERT_TRUE(p.ok) << p.error;
        std::map<std::string, MOJOSHADER_symbol> byName;
        // Keyed by name because the order of the table is not part of what is checked.
        for (size_t i = 0; i < p.symbols.size(); ++i) byName[p.names[i]] = p.symbols[i];
        // WorldViewProj, Bones and tint. The sampler is read only by the pixel shader, and the
        // cast of WorldViewProj to float3x3 must not add a second entry.
        ASSERT_EQ(byName.size(), 3u);
        EXPECT_EQ(byName["WorldViewProj"].register_count, 4u);
        // The source gives no packing, so the default of the language applies: one column in each
        // register.
        EXPECT_EQ(byName["WorldViewProj"].info.parameter_class, MOJOSHADER_SYMCLASS_MATRIX_COLUMNS);
        EXPECT_EQ(byName["Bones"].register_count, 60u);  // 20 float4x3, 3 columns each
        EXPECT_EQ(byName["Bones"].info.elements, 20u);
        EXPECT_EQ(byName["tint"].register_count, 1u);
    }
    for (const char* psModel : {"ps_2_0", "ps_3_0"}) {
        Compiled ps = Compile(src, "ps", psModel);
        ASSERT_TRUE(ps.ok) << ps.errors;
        HlslParsed p = HlslTestParse(ps.code);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.symbols.size(), 1u);  // the sampler; constants are literals
        EXPECT_EQ(p.names[0], "baseSampler");
    }
}

// A pass may write compile ps_2_0 main(0.5, false), which fixes the uniform parameters at compile
// time. The test compiles one function with such arguments and without them, and compares the
// constant tables.
TEST(HlslCompile, CompileArgumentsAndUniformParameters) {
    const char* src =
        "float4 scale;\n"
        "float4 main(uniform float k, uniform bool useScale, float2 uv : TEXCOORD0) : COLOR {\n"
        "    float4 c = float4(uv, k, 1);\n"
        "    if (useScale) c *= scale;\n"
        "    return c;\n"
        "}\n";
    FxModule m;
    std::string errors;
    ASSERT_TRUE(FxParseText("args.fx", src, std::strlen(src), &m, &errors)) << errors;
    // compile ps_2_0 main(0.5, false): scale is not read, so not in the table.
    FxModule argsModule;
    // The argument expressions are taken from the initializers of two variables, parsed as a small
    // effect of their own.
    const char* argsSrc = "float a = 0.5; bool b = false;";
    ASSERT_TRUE(FxParseText("a.fx", argsSrc, std::strlen(argsSrc), &argsModule, &errors)) << errors;
    // These are bare pointers into argsModule, which must outlive the call that reads them.
    const FxExpr* args[2] = {argsModule.variables[0]->init.get(), argsModule.variables[1]->init.get()};
    std::vector<u32> code;
    // The two arguments go to the uniform parameters in order: k becomes 0.5 and useScale false.
    // uv is a varying input and takes none. With useScale known to be false, the branch that reads
    // scale disappears.
    ASSERT_TRUE(HlslCompileFunction(m, "main", "ps_2_0", args, 2, &code, &errors)) << errors;
    HlslParsed p = HlslTestParse(code);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.symbols.empty());
    // Without arguments the uniform parameters are constants named "$name".
    ASSERT_TRUE(HlslCompileFunction(m, "main", "ps_2_0", nullptr, 0, &code, &errors)) << errors;
    p = HlslTestParse(code);
    std::vector<std::string> names = p.names;
    // Sorted so that the comparison does not hang on the table's order; in ASCII the $ comes
    // before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"$k", "$useScale", "scale"}));
}

// Each source must fail with a message that points at the right line, which is counted from 1 and
// follows the \n marks in the strings.
TEST(HlslCompile, ErrorsNameFileAndLine) {
    struct Case {
        const char* source;
        const char* profile;
        // Searched for as a substring, so a row may stop in the middle of the message.
        const char* expect;  // the whole "file(line): error: ..." start and a word of the text
    };
    // Errors about the entry point as a whole, such as an unknown profile or a missing POSITION
    // output, are listed without a file and line. The loop limits have a row each: 2000 rounds
    // exceed 1024 for one loop, while 200 times 200 makes 40000 and exceeds the total of 16384
    // although each loop alone is short enough.
    const Case cases[] = {
        {"float4 main() : COLOR {\n  return undefinedThing;\n}\n", "ps_2_0", "test.fx(2): error: undeclared identifier"},
        {"float4 main(float2 uv : TEXCOORD0) : COLOR {\n\n  return uv.xq;\n}\n", "ps_2_0", "test.fx(3): error: bad swizzle"},
        {"float4 main(float2 uv : TEXCOORD0) : COLOR {\n  return dot(uv);\n}\n", "ps_2_0", "test.fx(2): error: 'dot' takes 2"},
        {"float4 main() : COLOR {\n  return foo(1);\n}\n", "ps_2_0", "test.fx(2): error: unknown function 'foo'"},
        {"static const float k = 2;\nfloat4 main() : COLOR {\n  k = 1;\n  return k;\n}\n", "ps_2_0",
         "test.fx(3): error: global variable 'k' cannot be written"},
        {"float f(float x) {\n  return f(x);\n}\nfloat4 main() : COLOR {\n  return f(1);\n}\n", "ps_2_0",
         "test.fx(2): error: 'f' calls itself"},
        {"int n;\nfloat4 main() : COLOR {\n  float s = 0;\n  for (int i = 0; i < n; i++) s += 1;\n  return s;\n}\n",
         "ps_2_0", "test.fx(4): error: the loop's end is not known at compile time"},
        {"float4 main() : COLOR {\n  float s = 0;\n  for (int i = 0; i < 2000; i++) s += 1;\n  return s;\n}\n",
         "ps_3_0", "test.fx(3): error: the loop runs more than 1024 times"},
        {"float f(float x) {\n  if (x > 0) return 1;\n}\nfloat4 main(float2 uv : TEXCOORD0) : COLOR {\n  return f(uv.x);\n}\n",
         "ps_2_0", "test.fx(1): error: not every path of 'f' returns a value"},
        {"float4 main(float2 uv : TEXCOORD0) : COLOR {\n  float4 c = uv.xyxy;\n}\n", "ps_2_0",
         "test.fx(1): error: 'main' must return a value"},
        {"float4 main(float2 uv) : COLOR {\n  return uv.x;\n}\n", "ps_2_0", "test.fx(1): error: parameter 'uv' has no semantic"},
        {"float4 tint;\nfloat4 main() : COLOR {\n  tint = 1;\n  return tint;\n}\n", "ps_2_0",
         "test.fx(3): error: global variable 'tint' cannot be written"},
        {"sampler s;\nfloat4 main(float2 uv : TEXCOORD0) : COLOR {\n  return tex2Dlod(s, float4(uv, 0, 0));\n}\n",
         "ps_2_0", "test.fx(3): error: sampling at a given level (tex2Dlod) needs shader model 3"},
        {"struct S { float a; };\nfloat4 main() : COLOR {\n  S s;\n  s.a = 1;\n  float4 c = s;\n  return c;\n}\n",
         "ps_2_0", "test.fx(5): error: cannot convert S to float4"},
        {"float4 main(float2 uv : TEXCOORD0) : COLOR {\n  float3x3 m = 1;\n  float4x4 n = 1;\n  return mul(m, n)[0].xyzz;\n}\n",
         "ps_2_0", "test.fx(4): error: mul:"},
        {"float4 main() : COLOR {\n  return 1;\n}\n", "gs_4_0", "error: unsupported profile 'gs_4_0'"},
        {"float4 main() : POSITION {\n  return 1;\n}\n", "ps_2_0", "error: a pixel shader cannot write POSITION0"},
        {"float4 main(float3 n : NORMAL) : COLOR {\n  return n.xyzz;\n}\n", "ps_2_0",
         "test.fx(2): error: a pixel shader input NORMAL0 is not available"},
        {"float4 main(float2 uv : TEXCOORD0) : COLOR {\n  return ddx(uv).xyxy;\n}\n", "ps_2_0",
         "test.fx(2): error: ddx and ddy need ps_3_0"},
        {"float4 main() : COLOR {\n  float a[3];\n  a[5] = 1;\n  return a[0];\n}\n", "ps_2_0",
         "test.fx(3): error: array index out of bounds"},
        {"float4 main() : COLOR {\n  float big[60000];\n  return 0;\n}\n", "ps_2_0", "test.fx(2): error: 'big' is too large"},
        {"float4 main() : COLOR {\n  float s = 0;\n  for (int i = 0; i < 200; i++) for (int j = 0; j < 200; j++) s += 1;\n"
         "  return s;\n}\n",
         "ps_2_0", "test.fx(3): error: the loops run more than 16384 times"},
        {"float4 main() : COLOR {\n  return 1;\n}\n", "vs_2_0", "error: the vertex shader does not write POSITION"},
        {"float4 main(float4 p : POSITION) : POSITION {\n  return tex2D(s, p.xy);\n}\n", "vs_2_0",
         "test.fx(2): error: undeclared identifier 's'"},
    };
    for (const Case& c : cases) {
        Compiled r = Compile(c.source, "main", c.profile);
        EXPECT_FALSE(r.ok) << c.source;
        // A failed compile must not hand back partial code, which a caller could pass on to the
        // device.
        EXPECT_TRUE(r.code.empty());
        EXPECT_NE(r.errors.find(c.expect), std::string::npos) << "wanted: " << c.expect << "\ngot: " << r.errors;
    }
}

// A shader that is too long for its model must end in a clear error, while the same source
// compiles for models with more room.
TEST(HlslCompile, ExpensiveShadersHitTheModelNotTheHost) {
    // 80 dependent steps: over ps_2_0's 64 slots, fine for ps_3_0.
    std::string src = "float4 main(float2 uv : TEXCOORD0) : COLOR {\n  float4 c = uv.xyxy;\n";
    // Each round is a multiply-add and a frac, and 40 rounds make 80 instructions. Every round
    // needs the c of the one before, and the first comes from uv, so the work can be neither
    // folded to a constant nor run side by side.
    src += "  for (int i = 0; i < 40; i++) c = frac(c * 1.7 + 0.3);\n  return c;\n}\n";
    Compiled r = Compile(src, "main", "ps_2_0");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errors.find("arithmetic instruction slots"), std::string::npos) << r.errors;
    for (const char* model : {"ps_3_0", "ps_2_a", "ps_2_b"}) {
        r = Compile(src, "main", model);
        EXPECT_TRUE(r.ok) << model << ": " << r.errors;
        HlslParsed p = HlslTestParse(r.code);
        EXPECT_TRUE(p.ok) << model << ": " << p.error;
        // The fourth character is the major version, so this picks ps_2_a and ps_2_b and leaves
        // out ps_3_0. Both share one token, whose low byte 01 sets it apart from plain ps_2_0.
        if (model[3] == '2') {
            EXPECT_EQ(r.code[0], 0xFFFF0201u) << "the 2_x version token";
        }
    }
    // A model below 2 is refused by name before its limits could matter.
    r = Compile(src, "main", "ps_1_4");
    EXPECT_NE(r.errors.find("unsupported profile 'ps_1_4'"), std::string::npos) << r.errors;
}

// Covers intrinsics that the pixel cases do not draw, and checks only that they compile and parse.
// ps_3_0 is needed because fwidth and ddy take derivatives, which ps_2_0 refuses.
TEST(HlslCompile, EveryIntrinsicReadsBack) {
    const char* src =
        "float3x3 R;\n"
        "float4 main(float2 uv : TEXCOORD0, float4 c : COLOR0) : COLOR {\n"
        "    float4 a = float4(sinh(uv.x), cosh(uv.y), tanh(uv.x - uv.y), fwidth(uv.x));\n"
        "    float4 b = float4(log10(uv.x + 1), exp2(uv.y), log2(uv.x + 2), degrees(radians(uv.y)));\n"
        "    float4 l = lit(uv.x, uv.y, 8) + trunc(c) + D3DCOLORtoUBYTE4(c) / 255;\n"
        "    float3 f = faceforward(float3(uv, 1), float3(1, 0, 0), float3(uv.yx, -1));\n"
        "    float d = determinant(R) + determinant((float2x2)R) + length(mul(R, f)) + rcp(uv.x + 1);\n"
        "    float m = mad(uv.x, uv.y, d) + smoothstep(0, 1, uv.x) + step(uv.x, uv.y) + saturate(d);\n"
        "    return a * b + l * m + float4(f, 0) + ddy(c) + transpose(R)[1].xyzx;\n"
        "}\n";
    Compiled r = Compile(src, "main", "ps_3_0");
    ASSERT_TRUE(r.ok) << r.errors;
    HlslParsed p = HlslTestParse(r.code);
    EXPECT_TRUE(p.ok) << p.error;
    // A loose lower bound: code in which most of the maths had been dropped would still parse, but
    // would be shorter than this.
    EXPECT_GT(p.instructions, 50);
}

TEST(HlslCompile, VertexTexturesInShaderModel3) {
    const char* src =
        "sampler2D heights;\n"
        "float4 main(float4 p : POSITION, float2 uv : TEXCOORD0) : POSITION {\n"
        "    return p + tex2Dlod(heights, float4(uv, 0, 0)).x;\n"
        "}\n";
    Compiled r = Compile(src, "main", "vs_3_0");
    ASSERT_TRUE(r.ok) << r.errors;
    HlslParsed p = HlslTestParse(r.code);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.symbols.size(), 1u);
    // The entry must be in the sampler set, not among the float constants, or the texture could
    // not be bound by it.
    EXPECT_EQ(p.symbols[0].register_set, MOJOSHADER_SYMREGSET_SAMPLER);
    r = Compile(src, "main", "vs_2_0");
    EXPECT_NE(r.errors.find("test.fx(3): error: texture sampling in a vertex shader needs vs_3_0"), std::string::npos)
        << r.errors;
}

}  // namespace
