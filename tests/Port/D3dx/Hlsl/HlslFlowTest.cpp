// Shader model 3 loops and branches: long loops compile to loop instructions
// and draw as the CPU computes, breaks and data-dependent branches give the
// right pixels, and shader model 2 keeps unrolling with its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Port/D3dx/FxParser.h"
#include "Port/D3dx/Hlsl/HlslBytecode.h"
#include "Port/D3dx/Hlsl/HlslCompile.h"
#include "Port/D3dx/Hlsl/HlslTestSupport.h"

namespace {

using FlowCompiled = HlslCompiled;

// Only compiles and asserts nothing, so every caller has to look at ok and errors itself. That
// lets the same helper serve the cases where a failed compile is the expected result.
FlowCompiled CompileFlow(const std::string& src, const char* entry, const char* profile, const char* file = "test.fx") {
    return HlslTestCompile(src, entry, profile, file);
}

// How many instructions of `opcode` the shader holds (comments skipped).
u32 CountOpcode(const std::vector<u32>& code, u32 opcode) {
    u32 n = 0;
    // Token 0 is the version token, which has no length field, so the walk starts at 1. Each step
    // has to advance by exactly one whole instruction, or operand tokens would be read as opcodes.
    for (size_t i = 1; i < code.size();) {
        const u32 op = code[i] & 0xFFFF;
        if (op == HLSL_OP_END) break;
        if (op == HLSL_OP_COMMENT) {
            // A comment keeps its length in 15 bits from bit 16, not in the 4-bit field of an
            // instruction. For 0x0003FFFE that is 3 data tokens plus the token itself, so i moves
            // by 4. The constant table is stored this way, and its raw data must not be counted.
            i += 1 + ((code[i] >> 16) & 0x7FFF);
            continue;
        }
        n += op == opcode ? 1 : 0;
        // From shader model 2 on, bits 24 to 27 give the number of tokens after the opcode.
        // 0x03000002 has 3 operands, so the next instruction is 4 tokens further on.
        i += 1 + ((code[i] >> 24) & 0xF);
    }
    return n;
}

// A loop may be emitted as rep or as loop, so both openers are added up. The closing instructions
// are not counted, which makes a loop nested in another count as 2.
u32 CountLoops(const std::vector<u32>& code) { return CountOpcode(code, HLSL_OP_REP) + CountOpcode(code, HLSL_OP_LOOP); }

const char* const kFlowQuadVs = kHlslQuadVs;

struct FlowCase {
    const char* name;
    const char* source;  // "main(float2 uv : TEXCOORD0) : COLOR", sampler s0 holds the test texture
    u32 rep, ifc;        // loop and ifc instructions the ps_3_0 code must hold (at least)
    std::function<bool(float u, float v, HlslRgba*)> cpu;  // false: a pixel too near an edge to judge
};

// Nearest lookup in the 4x4 test texture with the coordinate clamped at the border: u = 0.6 gives
// floor(2.4) = 2, and u = 1.0 gives 4, which is held at 3.
HlslRgba Texel(float u, float v) {
    const int x = std::min(3, std::max(0, int(std::floor(u * 4)))), y = std::min(3, std::max(0, int(std::floor(v * 4))));
    return HlslTestRgba(HlslTestTexel(u32(x), u32(y)));
}
// Away from a texel edge by more than a pixel's share of the taps' rounding.
bool Clear(float x, float step = 0.25f) { return std::fabs(x / step - std::round(x / step)) > 0.002f; }

// The table is built on first use and shared by reference. ModelLimitsAndFallbacks takes the
// source of entry 0 as its 600-fetch shader, so the blur has to stay first.
const std::vector<FlowCase>& FlowCases() {
    static const std::vector<FlowCase> cases = {
        {"600-tap blur",
         "sampler2D s0 : register(s0);\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float4 sum = 0;\n"
         "    for (int i = 0; i < 600; i++) sum += tex2D(s0, float2(uv.x * 0.5 + i / 1200.0, uv.y));\n"
         "    return sum / 600;\n"
         "}\n",
         1, 0,
         [](float u, float v, HlslRgba* o) {
             HlslRgba sum = {{0, 0, 0, 0}};
             for (int i = 0; i < 600; ++i) {
                 // The taps start at u / 2 and spread over half the texture's width. At u = 0.5,
                 // tap 300 reads 0.25 + 0.25 = 0.5, which is texel column 2.
                 HlslRgba t = Texel(u * 0.5f + float(i) / 1200.0f, v);
                 for (int c = 0; c < 4; ++c) sum.v[c] += t.v[c];
             }
             for (int c = 0; c < 4; ++c) o->v[c] = sum.v[c] / 600;
             // No pixel is skipped for taps that fall on a column edge. With channels in 0..1, one
             // tap rounding into the next column moves the average by at most 1/600, less than an
             // 8-bit step of 1/255.
             return true;
         }},
        {"a break on data keeps the counter",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float s = 0;\n"
         "    int i;\n"
         "    [loop] for (i = 0; i < 300; i++) {\n"
         "        s += 1.0 / 64;\n"
         "        if (s > uv.x) break;\n"
         "    }\n"
         "    return float4(s, i / 64.0, uv.y, 1);\n"
         "}\n",
         1, 0,
         [](float u, float v, HlslRgba* o) {
             float s = 0;
             int i = 0;
             // The break skips the increment, so i ends one below the number of additions. For u =
             // 0.1 the seventh addition gives s = 7/64 = 0.109, which is above u, and i is still
             // 6. Writing i out as a colour shows whether the compiled loop keeps its counter past
             // the break.
             for (; i < 300; ++i) {
                 s += 1.0f / 64;
                 if (s > u) break;
             }
             *o = {{s, float(i) / 64, v, 1}};
             // The iteration count changes where u is a multiple of 1/64, and interpolation may
             // put such a pixel on either side.
             return Clear(u, 1.0f / 64);
         }},
        {"a loop that ends on its condition",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float x = 0;\n"
         "    float n = 0;\n"
         "    [loop] while (x < uv.y) { x += 0.125; n += 1; }\n"
         "    return float4(x, n / 8, 0, 1);\n"
         "}\n",
         1, 0,
         [](float, float v, HlslRgba* o) {
             // For v = 0.3 the loop runs three times, giving x = 0.375 and n / 8 = 0.375. The
             // steps of 0.125 are exact in floating point, so x gathers no rounding error.
             float x = 0, n = 0;
             while (x < v) x += 0.125f, n += 1;
             *o = {{x, n / 8, 0, 1}};
             return Clear(v, 0.125f);
         }},
        {"variables that swap each iteration",
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float a = uv.x, b = uv.y;\n"
         "    [loop] for (int i = 0; i < 5; i++) { float t = a; a = b; b = t * 0.5; }\n"
         "    return float4(a, b, 0, 1);\n"
         "}\n",
         1, 0,
         [](float u, float v, HlslRgba* o) {
             float a = u, b = v;
             // Each pass turns (a, b) into (b, a / 2), so five passes give (v / 4, u / 8). Both
             // values depend on the other's old value; a loop body that overwrote one register
             // before saving it would lose a term.
             for (int i = 0; i < 5; ++i) {
                 float t = a;
                 a = b;
                 b = t * 0.5f;
             }
             *o = {{a, b, 0, 1}};
             return true;
         }},
        {"a static global first read inside a loop that may not run",
         "float4 k : register(c0) = {0.5, 0.25, 0.125, 1};\n"
         "static float4 g = k * 2;\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float4 s = 0;\n"
         "    float n = 0;\n"
         "    [loop] while (n < uv.x * 4 - 1) { s += g * 0.1; n += 1; }\n"
         "    return s + g * 0.25;\n"
         "}\n",
         1, 0,
         [](float u, float, HlslRgba* o) {
             // This is k * 2 with the k that the test uploads to c0, so the two sets of numbers
             // have to change together.
             const float g[4] = {1, 0.5f, 0.25f, 2};
             float n = 0, s[4] = {0, 0, 0, 0};
             // For u up to 0.25 the body never runs, and g is then read only after the loop. Its
             // value therefore has to be computed on a path that does not depend on entering the
             // loop. For u = 0.6 the limit is 1.4, so the body runs twice and red is 0.2 + 0.25 =
             // 0.45.
             while (n < u * 4 - 1) {
                 for (int c = 0; c < 4; ++c) s[c] += g[c] * 0.1f;
                 n += 1;
             }
             *o = {{s[0] + g[0] * 0.25f, s[1] + g[1] * 0.25f, s[2] + g[2] * 0.25f, s[3] + g[3] * 0.25f}};
             // The iteration count jumps where u * 4 - 1 is a whole number, so pixels within 0.01
             // of one are left out.
             return std::fabs(u * 4 - 1 - std::round(u * 4 - 1)) > 0.01f;
         }},
        {"a branch on a texel",
         "sampler2D s0 : register(s0);\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float4 t = tex2D(s0, uv);\n"
         "    float4 c;\n"
         "    [branch] if (t.r > 0.5) { c = t * 0.5; c.a = 1; } else { c = 1 - t; }\n"
         "    return c;\n"
         "}\n",
         0, 1,
         [](float u, float v, HlslRgba* o) {
             HlslRgba t = Texel(u, v);
             // The condition comes from a fetched texel, so it cannot be settled while compiling.
             // The arms also differ in alpha, 1 here and 1 - t.a in the other, which shows up an
             // arm that writes only part of c.
             if (t.v[0] > 0.5f) *o = {{t.v[0] * 0.5f, t.v[1] * 0.5f, t.v[2] * 0.5f, 1}};
             else *o = {{1 - t.v[0], 1 - t.v[1], 1 - t.v[2], 1 - t.v[3]}};
             return true;
         }},
        {"a real branch that breaks a nested loop",
         "sampler2D s0 : register(s0);\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
         "    float found = 0;\n"
         "    float steps = 0;\n"
         "    [loop] for (int y = 0; y < 4; y++) {\n"
         "        [loop] for (int x = 0; x < 4; x++) {\n"
         "            steps += 1;\n"
         "            float4 t = tex2D(s0, float2(x + 0.5, y + 0.5) / 4);\n"
         "            [branch] if (t.b > uv.x) { found = t.b; break; }\n"
         "        }\n"
         "        if (found > 0) break;\n"
         "    }\n"
         "    return float4(found, steps / 16, 0, 1);\n"
         "}\n",
         2, 1,
         [](float u, float, HlslRgba* o) {
             float found = 0, steps = 0;
             // The shader tests found > 0 after the inner loop; here the same test sits in the
             // outer condition. They agree because found is only ever set to a value above u,
             // which is not negative.
             for (int y = 0; y < 4 && found == 0; ++y)
                 for (int x = 0; x < 4; ++x) {
                     // Counts texels visited row by row. A hit at x = 1, y = 2 comes after 8 + 2 =
                     // 10 steps, so green is 10 / 16 = 0.625. If the inner break also left the
                     // outer loop, or failed to leave the inner one, this number would differ.
                     steps += 1;
                     // The shader samples at (x + 0.5) / 4, the centre of a texel, so the texel
                     // can be looked up directly by x and y.
                     const float b = HlslTestRgba(HlslTestTexel(u32(x), u32(y))).v[2];
                     if (b > u) {
                         found = b;
                         break;
                     }
                 }
             *o = {{found, steps / 16, 0, 1}};
             return true;
         }},
    };
    return cases;
}

// GoogleTest names the suite after the fixture class, so this empty subclass gives the pixel tests
// here a suite of their own.
struct HlslFlowPixels : HlslGlFixture {};

TEST_F(HlslFlowPixels, LoopsAndBranchesDrawAsTheCpuComputes) {
    FlowCompiled vs = CompileFlow(kFlowQuadVs, "quad", "vs_3_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    // One texture stays bound while all the cases draw, and the cases that sample it do so through
    // s0.
    ID9Texture* tex = HlslTestTexture(device, 0);
    ASSERT_NE(tex, nullptr);
    const float k[4] = {0.5f, 0.25f, 0.125f, 1};  // c0 of the cases that read it
    // Uploaded once, before the loop, as the constant stays set on the device from one draw to the
    // next.
    device->SetPixelShaderConstantF(0, k, 1);
    for (const FlowCase& c : FlowCases()) {
        SCOPED_TRACE(c.name);
        FlowCompiled ps = CompileFlow(c.source, "main", "ps_3_0");
        ASSERT_TRUE(ps.ok) << ps.errors;
        HlslParsed p = HlslTestParse(ps.code);
        ASSERT_TRUE(p.ok) << p.error;
        // These are lower bounds, so a case still passes if the compiler uses more loops or
        // branches than its table entry asks for.
        EXPECT_GE(CountLoops(ps.code), c.rep);
        EXPECT_GE(CountOpcode(ps.code, HLSL_OP_IFC), c.ifc);
        // Unrolling the blur would take at least 600 fetches. The short loops would fit under this
        // bound even unrolled, so for them the loop count above is the real check.
        EXPECT_LT(p.instructions, 200) << "the loop was unrolled";
        ExpectPixels(DrawQuad(vs.code, ps.code), c.cpu,
                     std::string(c.name) + (getenv("HLSL_DUMP") ? "\n" + p.glsl : std::string()));
    }
    // The texture is unbound before the test drops its own reference, so the device is not left
    // with it bound.
    device->SetTexture(0, nullptr);
    tex->Release();
}
}  // namespace

namespace {

TEST(HlslFlow, ModelLimitsAndFallbacks) {
    // The same source that compiles to a loop in ps_3_0 is expected to fail here, where each
    // iteration costs one fetch.
    const std::string blur = FlowCases()[0].source;
    // Shader model 2 unrolls, and 600 fetches do not fit.
    FlowCompiled r = CompileFlow(blur, "main", "ps_2_0");
    EXPECT_FALSE(r.ok);
    // The whole message is matched, including both numbers, so a change in how fetches are counted
    // or in the ps_2_0 limit of 32 shows up here.
    EXPECT_NE(r.errors.find("error: the shader needs 600 texture instruction slots; the model has 32 (ps_2_0)"),
              std::string::npos)
        << r.errors;
    struct Case {
        const char* name;
        std::string source;
        const char* profile;
        const char* error;  // null: compiles
        // Read only when error is null; a failed compile leaves the loop before the count is
        // checked.
        u32 reps;           // loop instructions of the result
    };
    // Leaves the body of main open with s declared, so each case that uses it has to add its
    // statements, the return and the closing brace.
    const std::string head = "float4 main(float2 uv : TEXCOORD0) : COLOR {\n    float4 s = 0;\n";
    // Some cases prove unrolling through the error they cause. The 900 iterations with a return
    // inside need at least one instruction each, so passing the 512 slots means they were written
    // out one by one.
    const Case cases[] = {
        {"a short loop unrolls in shader model 3", head + "    for (int i = 0; i < 4; i++) s += uv.x * i;\n    return s;\n}\n",
         "ps_3_0", nullptr, 0},
        {"[loop] asks for a loop", head + "    [loop] for (int i = 0; i < 4; i++) s += uv.x * i;\n    return s;\n}\n",
         "ps_3_0", nullptr, 1},
        {"[unroll] keeps unrolling",
         head + "    [unroll] for (int i = 0; i < 300; i++) s += frac(s * 1.1 + uv.x);\n    return s;\n}\n", "ps_3_0",
         "arithmetic instruction slots; the model has 512 (ps_3_0)", 0},
        {"[loop] in shader model 2 unrolls", head + "    [loop] for (int i = 0; i < 4; i++) s += uv.x * i;\n    return s;\n}\n",
         "ps_2_0", nullptr, 0},
        {"a loop of a vertex shader",
         "float4 main(float4 p : POSITION) : POSITION {\n    float4 s = p;\n"
         "    for (int i = 0; i < 700; i++) s = s * 0.99 + p.yzwx * 0.01;\n    return s;\n}\n",
         "vs_3_0", nullptr, 1},
        {"loops nested five deep",
         head + "    [loop] for (int a = 0; a < 2; a++) [loop] for (int b = 0; b < 2; b++) [loop] for (int c = 0; c < 2; c++)\n"
                "    [loop] for (int d = 0; d < 2; d++) [loop] for (int e = 0; e < 2; e++) s += uv.x;\n    return s;\n}\n",
         "ps_3_0", "loops are nested more than 4 deep (ps_3_0)", 0},
        {"a return inside a long loop is unrolled",
         head + "    for (int i = 0; i < 900; i++) { s += frac(s + uv.x); if (s.x > 3) return s; }\n    return s;\n}\n",
         "ps_3_0", "arithmetic instruction slots; the model has 512 (ps_3_0)", 0},
        {"a loop whose end is not known runs at most 255 times",
         head + "    float x = 0;\n    [loop] while (x < uv.x) { x += 0.01; s += 1; }\n    return s;\n}\n", "ps_3_0",
         nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = CompileFlow(c.source, "main", c.profile);
        if (c.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
            // There is no code to parse or count after an expected failure.
            continue;
        }
        ASSERT_TRUE(r.ok) << r.errors;
        HlslParsed p = HlslTestParse(r.code);
        EXPECT_TRUE(p.ok) << p.error;
        // Exact, unlike the lower bound in the pixel test: 0 shows that the loop was unrolled, 1
        // that it stayed a single loop.
        EXPECT_EQ(CountLoops(r.code), c.reps);
    }
}

}  // namespace

namespace {

// Uniform arrays indexed by the loop counter: c[aL + n] in ps_3_0.
TEST_F(HlslFlowPixels, UniformArraysIndexedByTheLoopCounter) {
    const char* src =
        "float4 weights[12];\n"
        "float4 main(float2 uv : TEXCOORD0) : COLOR {\n"
        "    float4 sum = 0;\n"
        "    [loop] for (int i = 2; i < 12; i += 3) sum += weights[i] * (uv.x + i);\n"
        "    return sum / 40;\n"
        "}\n";
    FlowCompiled vs = CompileFlow(kFlowQuadVs, "quad", "vs_3_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    FlowCompiled ps = CompileFlow(src, "main", "ps_3_0");
    ASSERT_TRUE(ps.ok) << ps.errors;
    // It has to be loop and not rep, because only loop provides the aL register that the array
    // index uses.
    EXPECT_EQ(CountOpcode(ps.code, HLSL_OP_LOOP), 1u);
    HlslParsed p = HlslTestParse(ps.code);
    ASSERT_TRUE(p.ok) << p.error;
    // The upload below uses symbols[0], which is right only while weights is the sole entry of the
    // table.
    ASSERT_EQ(p.symbols.size(), 1u);
    float w[48];
    // Multiplying by 7 modulo 11 makes neighbouring values differ: 0, 0.7, 0.3, 1.0 and so on.
    // Reading a wrong register or component then changes the sum.
    for (int i = 0; i < 48; ++i) w[i] = float((i * 7) % 11) / 10.0f;
    device->SetPixelShaderConstantF(p.symbols[0].register_index, w, 12);
    ExpectPixels(DrawQuad(vs.code, ps.code), [&](float u, float, HlslRgba* o) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0;
            // i takes 2, 5, 8 and 11, so element 5, component 1 is w[21]. With weights of at most
            // 1 the sum cannot pass 4u + 26 = 30, and dividing by 40 keeps the colour below 1.
            for (int i = 2; i < 12; i += 3) sum += w[i * 4 + c] * (u + float(i));
            o->v[c] = sum / 40;
        }
        return true;
    }, "weights[i]" + (getenv("HLSL_DUMP") ? "\n" + p.glsl : std::string()));
    // Indexed by anything else, a pixel shader still cannot.
    FlowCompiled other = CompileFlow("float4 weights[12];\n"
                             "float4 main(float2 uv : TEXCOORD0) : COLOR { return weights[uv.x * 4]; }\n",
                             "main", "ps_3_0");
    // Only the message is checked: here the index comes from uv and not from a loop counter.
    EXPECT_NE(other.errors.find("indexing a uniform array by a computed value needs a vertex shader"), std::string::npos)
        << other.errors;
}

}  // namespace

namespace {

// A vertex shader's loop on the GL device: a colour summed over 300
// iterations with a break, the same at every corner.
TEST_F(HlslFlowPixels, VertexShaderLoops) {
    // One source holds both entry points. It is compiled twice, with main for the vertex shader
    // and show for the pixel shader, which returns the interpolated colour.
    const char* src =
        "struct VOut { float4 pos : POSITION; float4 c : COLOR0; };\n"
        "VOut main(float4 pos : POSITION, float2 uv : TEXCOORD0) {\n"
        "    VOut o;\n"
        "    o.pos = pos;\n"
        "    float4 c = 0;\n"
        "    int i;\n"
        "    [loop] for (i = 0; i < 300; i++) {\n"
        "        c += float4(1, 0.5, 0.25, 0) / 256;\n"
        "        if (c.x >= uv.x) break;\n"
        "    }\n"
        "    o.c = float4(c.xyz, i / 256.0);\n"
        "    return o;\n"
        "}\n"
        "float4 show(float4 c : COLOR0) : COLOR { return c; }\n";
    FlowCompiled vs = CompileFlow(src, "main", "vs_3_0");
    ASSERT_TRUE(vs.ok) << vs.errors;
    EXPECT_EQ(CountLoops(vs.code), 1u);
    FlowCompiled ps = CompileFlow(src, "show", "ps_3_0");
    ASSERT_TRUE(ps.ok) << ps.errors;
    // None of these is a multiple of 1/256, so the >= test never has to decide an exact tie, and
    // all are low enough for the break to come before iteration 300.
    for (float t : {0.1f, 0.37f, 0.8f}) {
        const float uv[2] = {t, 0};
        float c = 0;
        int i = 0;
        for (; i < 300; ++i) {
            c += 1.0f / 256;
            // For t = 0.1 the sum first reaches t at 26/256 = 0.1016, with i still at 25 because
            // the break skips the increment.
            if (c >= t) break;
        }
        // The vertices all carry this one colour, so interpolation leaves it unchanged and the
        // expected value does not depend on the pixel.
        const HlslRgba want = {{c, c * 0.5f, c * 0.25f, float(i) / 256}};
        ExpectPixels(DrawQuad(vs.code, ps.code, uv), [&](float, float, HlslRgba* o) {
            *o = want;
            return true;
        }, "vertex loop at " + std::to_string(t));
    }
}

}  // namespace
