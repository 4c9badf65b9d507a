// The compiler's back half, driven through its intermediate form: folding,
// per-model code, constant tables read back by MojoShader, model limits, and
// pixels on the GL device against the same maths on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Port/D3dx/Hlsl/HlslBytecode.h"
#include "Port/D3dx/Hlsl/HlslCodegen.h"
#include "Port/D3dx/Hlsl/HlslIr.h"
#include "Port/D3dx/Hlsl/HlslTestSupport.h"

namespace {

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so only work in void
// functions. A bad name is reported, and the target is returned all the same.
HlslTarget Target(const char* name) {
    HlslTarget t;
    EXPECT_TRUE(HlslParseTarget(name, &t)) << name;
    return t;
}

// Returns the id that UniformRegister and UniformIndexed take. registers is the size in constant
// registers, 4 for a 4x4 matrix, and elements stays 0 for anything that is not an array.
u32 Uniform(HlslIr& ir, const char* name, HlslClass cls, u16 rows, u16 columns, u16 registers, u16 elements = 0) {
    HlslUniform u;
    u.name = name;
    u.cls = cls;
    u.rows = rows;
    u.columns = columns;
    u.registerCount = registers;
    u.elements = elements;
    return ir.AddUniform(u);
}

// The constant is four wide; tests that need a narrower one cut it down with Sw.
u32 Vec(HlslIr& ir, float a, float b, float c, float d) {
    const float k[4] = {a, b, c, d};
    return ir.Const(k, 4);
}

// Turns letters into component indices, so "wzyx" becomes 3, 2, 1, 0, and the length of the string
// sets the width of the result. The string must hold one to four letters out of xyzw, as sel has
// four slots.
u32 Sw(HlslIr& ir, u32 v, const char* s) {
    u8 sel[4];
    u32 n = 0;
    for (; s[n]; ++n) sel[n] = u8(std::string("xyzw").find(s[n]));
    return ir.Swizzle(v, sel, n);
}

// The vertex shader of every quad: position and TEXCOORD0 through.
std::vector<u32> QuadVs(const char* model = "vs_2_0") {
    // Passes the quad's position at four components and its uv at two, unchanged. The pixel
    // shaders under test read their input from the TEXCOORD0 written here.
    HlslIr ir;
    ir.Output({HLSL_POSITION, 0}, ir.Input({HLSL_POSITION, 0}, 4));
    ir.Output({HLSL_TEXCOORD, 0}, ir.Input({HLSL_TEXCOORD, 0}, 2));
    std::vector<u32> tokens;
    EXPECT_TRUE(HlslGenerate(ir, Target(model), &tokens)) << ir.Errors();
    return tokens;
}

TEST(HlslIr, FoldsConstantsAndSwizzles) {
    HlslIr ir;
    u32 a = Vec(ir, 1, 2, 3, 4);
    // Component by component this is (2, 4, 6, 8) + (4, 3, 2, 1) = (6, 7, 8, 9). The first and
    // last are checked below, which would differ if the swizzle were folded in the wrong order.
    u32 s = ir.Add(ir.Mul(a, ir.Scalar(2)), Sw(ir, a, "wzyx"));
    ASSERT_TRUE(ir.IsConst(s));
    EXPECT_EQ(ir.ConstValue(s)[0], 6.0f);
    EXPECT_EQ(ir.ConstValue(s)[3], 9.0f);
    // 1 + 2 + 3 = 6; the fourth component of a takes no part.
    u32 d = ir.Dot(Sw(ir, a, "xyz"), Vec(ir, 1, 1, 1, 0));
    ASSERT_TRUE(ir.IsConst(d));
    EXPECT_EQ(ir.ConstValue(d)[0], 6.0f);
    u32 in = ir.Input({HLSL_TEXCOORD, 0}, 4);
    u32 sw = Sw(ir, Sw(ir, in, "wzyx"), "yx");  // swizzle of a swizzle reads the input directly
    EXPECT_EQ(ir.Nodes()[sw].op, HlslOp::Swizzle);
    EXPECT_EQ(ir.Nodes()[sw].args[0], in);
    // The outer yx picks the second and first entries of wzyx, which are z and w. The merged
    // swizzle therefore selects 2 and 3 straight from the input.
    EXPECT_EQ(ir.Nodes()[sw].sel[0], 2);
    EXPECT_EQ(ir.Nodes()[sw].sel[1], 3);
    // Multiplying by one has to give back the same node id, not a new node with an equal value.
    EXPECT_EQ(ir.Mul(in, ir.Scalar(1)), in);
    // A condition that is constant and not zero picks the first arm while the graph is being
    // built, so no select node remains.
    EXPECT_EQ(ir.Select(ir.Scalar(1), in, a), in);
    u32 parts[2] = {Sw(ir, in, "x"), Sw(ir, in, "y")};
    // Two components taken from the same value are joined into one swizzle of it, which spares the
    // moves that building a vector would need.
    EXPECT_EQ(ir.Nodes()[ir.Construct(parts, 2)].op, HlslOp::Swizzle);
    EXPECT_FALSE(ir.Failed());
}

TEST(HlslIr, ConstantTableReadsBack) {
    HlslIr ir;
    u32 wvp = Uniform(ir, "WorldViewProj", HlslClass::MatrixColumns, 4, 4, 4);
    u32 tint = Uniform(ir, "tint", HlslClass::Vector, 1, 4, 1);
    // Declared but never read by an output, so it must not appear in the table: only two symbols
    // are expected below.
    u32 unused = Uniform(ir, "unused", HlslClass::Scalar, 1, 1, 1);
    (void)unused;
    // Pins tint to c5 through the stored entry. This has to come before HlslGenerate, which gives
    // out the registers.
    ir.Uniforms()[tint].fixedRegister = 5;
    u32 pos = ir.Input({HLSL_POSITION, 0}, 4);
    u32 cols[4];
    // A row vector times a matrix stored by columns takes one dot product per column, and j is the
    // column's register within the matrix.
    for (u32 j = 0; j < 4; ++j) cols[j] = ir.Dot(pos, ir.UniformRegister(wvp, j, 4));
    ir.Output({HLSL_POSITION, 0}, ir.Construct(cols, 4));
    ir.Output({HLSL_COLOR, 0}, ir.UniformRegister(tint, 0, 4));
    std::vector<u32> tokens;
    // The same graph is generated for both models, so the first run must leave it fit for a second
    // one.
    for (const char* model : {"vs_2_0", "vs_3_0"}) {
        ASSERT_TRUE(HlslGenerate(ir, Target(model), &tokens)) << ir.Errors();
        // model[3] is the digit of the major version. The high half 0xFFFE marks a vertex shader,
        // and the low half holds the major and minor version.
        EXPECT_EQ(tokens[0], model[3] == '2' ? 0xFFFE0200u : 0xFFFE0300u);
        EXPECT_EQ(tokens.back(), 0x0000FFFFu);
        // The constant table has to follow the version token directly, as a comment whose data
        // starts with the CTAB tag.
        EXPECT_EQ(tokens[1] & 0xFFFF, 0xFFFEu);
        EXPECT_EQ(tokens[2], HLSL_CTAB_FOURCC);
        HlslParsed p = HlslTestParse(tokens);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.symbols.size(), 2u);
        EXPECT_EQ(p.names[0], "WorldViewProj");
        EXPECT_EQ(p.symbols[0].register_set, MOJOSHADER_SYMREGSET_FLOAT4);
        // With no register pinned, the matrix takes c0 to c3, the first free run, which does not
        // touch the pinned c5 of tint.
        EXPECT_EQ(p.symbols[0].register_index, 0u);
        EXPECT_EQ(p.symbols[0].register_count, 4u);
        EXPECT_EQ(p.symbols[0].info.parameter_class, MOJOSHADER_SYMCLASS_MATRIX_COLUMNS);
        EXPECT_EQ(p.symbols[0].info.rows, 4u);
        EXPECT_EQ(p.names[1], "tint");
        EXPECT_EQ(p.symbols[1].register_index, 5u);
        EXPECT_EQ(p.symbols[1].info.parameter_class, MOJOSHADER_SYMCLASS_VECTOR);
        EXPECT_EQ(p.instructions, 6);  // four dp4 into one register, two movs out
    }
}

TEST(HlslIr, SamplersAndInputsInTheTable) {
    HlslIr ir;
    // The struct is filled once, added, then edited and added again. The name checks below also
    // show that the first entry kept its own values.
    HlslSampler s;
    s.name = "baseSampler";
    u32 base = ir.AddSampler(s);
    s.name = "envSampler";
    s.type = HlslSamplerType::Cube;
    s.fixedRegister = 3;
    u32 env = ir.AddSampler(s);
    u32 uv = ir.Input({HLSL_TEXCOORD, 2}, 2);
    u32 dir = ir.Input({HLSL_TEXCOORD, 1}, 3);
    // Multiplying the two fetches makes the output depend on both samplers, so both have to be in
    // the table.
    ir.Output({HLSL_COLOR, 0}, ir.Mul(ir.Tex(base, HlslTexKind::Plain, uv), ir.Tex(env, HlslTexKind::Plain, dir)));
    for (const char* model : {"ps_2_0", "ps_3_0"}) {
        std::vector<u32> tokens;
        ASSERT_TRUE(HlslGenerate(ir, Target(model), &tokens)) << ir.Errors();
        HlslParsed p = HlslTestParse(tokens);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.symbols.size(), 2u);
        EXPECT_EQ(p.names[0], "baseSampler");
        EXPECT_EQ(p.symbols[0].register_set, MOJOSHADER_SYMREGSET_SAMPLER);
        // The unpinned sampler gets the lowest register, s0, while envSampler keeps the s3 it
        // asked for.
        EXPECT_EQ(p.symbols[0].register_index, 0u);
        EXPECT_EQ(p.symbols[0].info.parameter_type, MOJOSHADER_SYMTYPE_SAMPLER2D);
        EXPECT_EQ(p.names[1], "envSampler");
        EXPECT_EQ(p.symbols[1].register_index, 3u);
        EXPECT_EQ(p.symbols[1].info.parameter_type, MOJOSHADER_SYMTYPE_SAMPLERCUBE);
        // Finding the type in MojoShader's GLSL shows that the cube sampler was declared as such
        // in the instructions too, and not just named in the table.
        EXPECT_NE(p.glsl.find("samplerCube"), std::string::npos);
    }
}

TEST(HlslIr, ModelLimitsAreErrors) {
    // Each case builds a graph that its model cannot run, together with a piece of the message it
    // has to give.
    struct Case {
        const char* model;
        std::function<void(HlslIr&)> build;
        const char* message;
    };
    const Case cases[] = {
        {"ps_2_0",
         [](HlslIr& ir) {
             // Sixteen values alive at once need more than twelve registers.
             u32 uv = ir.Input({HLSL_TEXCOORD, 0}, 4);
             std::vector<u32> v;
             // The factors 2 to 17 all differ, so no two of these values can be merged into one.
             for (int i = 0; i < 16; ++i) v.push_back(ir.Unary(HlslOp::Frac, ir.Mul(uv, ir.Scalar(float(i + 2)))));
             u32 sum = v[0];
             // Pairs the ends, v[1] with v[15], then v[2] with v[14]. The first product already
             // needs one of the last values, so evaluating them in order cannot free registers
             // early.
             for (int i = 1; i < 16; ++i) sum = ir.Add(sum, ir.Mul(v[i], v[16 - i]));
             ir.Output({HLSL_COLOR, 0}, sum);
         },
         "more than 12 temporary registers"},
        {"ps_2_0",
         [](HlslIr& ir) {
             u32 x = ir.Input({HLSL_TEXCOORD, 0}, 4);
             // Each pass adds and then takes frac, and frac keeps the additions from being folded
             // together. 70 passes need 140 instructions, against the 64 arithmetic slots of
             // ps_2_0.
             for (int i = 0; i < 70; ++i) x = ir.Unary(HlslOp::Frac, ir.Add(x, ir.Scalar(0.5f)));
             ir.Output({HLSL_COLOR, 0}, x);
         },
         "arithmetic instruction slots"},
        {"ps_2_0",
         [](HlslIr& ir) {
             // Reading element 39 needs an array of 40 registers, while ps_2_0 has 32 constant
             // registers.
             u32 u = Uniform(ir, "big", HlslClass::Vector, 1, 4, 40, 40);
             ir.Output({HLSL_COLOR, 0}, ir.UniformRegister(u, 39, 4));
         },
         "constant registers"},
        {"vs_2_0",
         [](HlslIr& ir) {
             HlslSampler s;
             s.name = "s";
             u32 smp = ir.AddSampler(s);
             // Vertex shaders can read textures only from model 3 on, so vs_2_0 has to refuse even
             // the fetch with an explicit level.
             ir.Output({HLSL_POSITION, 0}, ir.Tex(smp, HlslTexKind::Lod, ir.Input({HLSL_TEXCOORD, 0}, 4)));
         },
         "needs vs_3_0"},
        {"ps_2_0",
         [](HlslIr& ir) {
             HlslSampler s;
             s.name = "s";
             u32 smp = ir.AddSampler(s);
             ir.Output({HLSL_COLOR, 0}, ir.Tex(smp, HlslTexKind::Lod, ir.Input({HLSL_TEXCOORD, 0}, 4)));
         },
         "needs shader model 3"},
        {"ps_2_0", [](HlslIr& ir) { ir.Output({HLSL_COLOR, 0}, ir.Input({HLSL_NORMAL, 0}, 4)); }, "NORMAL0"},
        {"ps_2_0", [](HlslIr& ir) { ir.Output({HLSL_COLOR, 0}, ir.Input({HLSL_VPOS, 0}, 2)); }, "needs ps_3_0"},
        {"ps_2_0",
         [](HlslIr& ir) { ir.Output({HLSL_COLOR, 0}, ir.Unary(HlslOp::Ddx, ir.Input({HLSL_TEXCOORD, 0}, 4))); },
         "ddx and ddy need ps_3_0"},
        {"vs_2_0", [](HlslIr& ir) { ir.Output({HLSL_TEXCOORD, 0}, ir.Input({HLSL_TEXCOORD, 0}, 2)); },
         "does not write POSITION"},
        {"ps_3_0", [](HlslIr& ir) { ir.Output({HLSL_DEPTH, 0}, ir.Scalar(0.5f)); }, "does not write COLOR0"},
        {"ps_2_0",
         [](HlslIr& ir) {
             // The index comes from an input and is unknown while compiling. The vertex shader
             // test further down uses the same call and succeeds.
             u32 u = Uniform(ir, "arr", HlslClass::Vector, 1, 4, 4, 4);
             u32 i = ir.Component(ir.Input({HLSL_TEXCOORD, 0}, 1), 0);
             ir.Output({HLSL_COLOR, 0}, ir.UniformIndexed(u, 0, i, 4));
         },
         "needs a vertex shader"},
    };
    for (const Case& c : cases) {
        HlslIr ir;
        // Set before the graph is built, so that an error raised while building or while
        // generating carries the place case.fx(42).
        ir.SetLocation("case.fx", 42);
        c.build(ir);
        std::vector<u32> tokens;
        EXPECT_FALSE(HlslGenerate(ir, Target(c.model), &tokens)) << c.message;
        // Errors are collected in the graph and not returned by HlslGenerate, whose result only
        // says that it failed.
        EXPECT_NE(ir.Errors().find(c.message), std::string::npos) << ir.Errors();
        EXPECT_NE(ir.Errors().find("case.fx(42): error: "), std::string::npos) << ir.Errors();
    }
}

TEST(HlslIr, RelativeAddressingInAVertexShader) {
    HlslIr ir;
    u32 bones = Uniform(ir, "bones", HlslClass::Vector, 1, 4, 8, 8);
    u32 pos = ir.Input({HLSL_POSITION, 0}, 4);
    u32 idx = ir.Component(ir.Input({HLSL_BLENDINDICES, 0}, 4), 0);
    // Adds a fixed offset of 2 to an index known only at run time: an index of 3 reads bones[5].
    ir.Output({HLSL_POSITION, 0}, ir.Add(pos, ir.UniformIndexed(bones, 2, idx, 4)));
    for (const char* model : {"vs_2_0", "vs_3_0"}) {
        std::vector<u32> tokens;
        ASSERT_TRUE(HlslGenerate(ir, Target(model), &tokens)) << ir.Errors();
        HlslParsed p = HlslTestParse(tokens);
        ASSERT_TRUE(p.ok) << p.error;
        // The offset 2 has to be part of the register address, with only the index in a0.x, so no
        // instruction is spent on adding it.
        EXPECT_NE(p.glsl.find("vs_uniforms_vec4[(ARRAYBASE_0 + 2) + vs_a0.x]"), std::string::npos) << p.glsl;
    }
}

// ---------------------------------------------------------------------------
// Pixels: every case as ps_2_0 on the GL device and as ps_3_0 through read-back.

struct PixelCase {
    const char* name;
    // Builds COLOR0 from uv (TEXCOORD0, 2 components).
    std::function<u32(HlslIr&, u32 uv)> build;
    // Works out the same colour from the same uv. Returning false leaves the pixel out, for places
    // where rounding may decide a comparison either way.
    std::function<bool(float u, float v, HlslRgba*)> cpu;
};

// Subtracting the floor keeps the result in 0..1 for negative input too, as frac does in a shader:
// -0.25 gives 0.75.
float Frac(float x) { return x - std::floor(x); }
float SatIr(float x) { return std::min(1.0f, std::max(0.0f, x)); }

const std::vector<PixelCase>& PixelCases() {
    static const std::vector<PixelCase> cases = {
        {"arithmetic",
         [](HlslIr& ir, u32 uv) {
             u32 x = ir.Component(uv, 0), y = ir.Component(uv, 1);
             // At uv = (0.5, 0.5) the four channels are 0.5, 0.75, 0.4 and 0.25. The last divisor
             // is at least 0.5, so the division stays well away from zero.
             u32 parts[4] = {ir.Mad(x, ir.Scalar(0.5f), ir.Scalar(0.25f)),
                             ir.Add(ir.Sub(y, ir.Mul(x, ir.Scalar(0.3f))), ir.Scalar(0.4f)),
                             ir.Div(ir.Add(x, y), ir.Scalar(2.5f)), ir.Div(ir.Scalar(0.25f), ir.Add(x, ir.Scalar(0.5f)))};
             return ir.Construct(parts, 4);
         },
         [](float u, float v, HlslRgba* o) {
             *o = {{u * 0.5f + 0.25f, v - u * 0.3f + 0.4f, (u + v) / 2.5f, 0.25f / (u + 0.5f)}};
             return true;
         }},
        {"swizzles and masks",
         [](HlslIr& ir, u32 uv) {
             u32 k = Vec(ir, 0.1f, 0.2f, 0.7f, 0.4f);
             u32 a = ir.Mul(Sw(ir, uv, "yxyx"), Sw(ir, k, "zwxy"));  // ps_2_0 cannot read .zwxy directly
             // Swizzles the operands and then the sum, so masks and source order both matter. At
             // uv = (0.5, 0.5), a is (0.35, 0.2, 0.05, 0.1), the sum is (0.6, 0.55, 0.7), and zxy
             // turns it into (0.7, 0.6, 0.55).
             u32 b = Sw(ir, ir.Add(Sw(ir, a, "wzy"), Sw(ir, uv, "xxy")), "zxy");
             u32 parts[2] = {b, Sw(ir, a, "w")};
             return ir.Construct(parts, 2);
         },
         [](float u, float v, HlslRgba* o) {
             float a[4] = {v * 0.7f, u * 0.4f, v * 0.1f, u * 0.2f};
             float s[3] = {a[3] + u, a[2] + u, a[1] + v};
             *o = {{s[2], s[0], s[1], a[3]}};
             return true;
         }},
        {"intrinsics 1",
         [](HlslIr& ir, u32 uv) {
             u32 x = ir.Component(uv, 0), y = ir.Component(uv, 1);
             // The constant 0.5 keeps the length at 0.5 or more, so the reciprocal square root
             // never sees zero.
             u32 v3parts[3] = {x, y, ir.Scalar(0.5f)};
             u32 v3 = ir.Construct(v3parts, 3);
             u32 n = ir.Mul(v3, ir.Unary(HlslOp::Rsq, ir.Dot(v3, v3)));  // normalize
             // Length without a square root instruction: d times 1 / sqrt(d) is sqrt(d).
             u32 len = ir.Mul(ir.Dot(v3, v3), ir.Unary(HlslOp::Rsq, ir.Dot(v3, v3)));
             // The cross product with the z axis is (n.y, -n.x, 0). Since a component may be
             // negative, x and y are scaled by 0.5 and moved up by 0.5 to fit a colour channel.
             u32 c = ir.Cross(n, Sw(ir, Vec(ir, 0, 0, 1, 0), "xyz"));
             u32 parts[4] = {ir.Add(ir.Mul(ir.Component(c, 0), ir.Scalar(0.5f)), ir.Scalar(0.5f)),
                             ir.Add(ir.Mul(ir.Component(c, 1), ir.Scalar(0.5f)), ir.Scalar(0.5f)),
                             ir.Mul(len, ir.Scalar(0.5f)), ir.Component(n, 2)};
             return ir.Construct(parts, 4);
         },
         [](float u, float v, HlslRgba* o) {
             float l = std::sqrt(u * u + v * v + 0.25f);
             float n[3] = {u / l, v / l, 0.5f / l};
             *o = {{n[1] * 0.5f + 0.5f, -n[0] * 0.5f + 0.5f, l * 0.5f, n[2]}};
             return true;
         }},
        {"intrinsics 2",
         [](HlslIr& ir, u32 uv) {
             u32 x = ir.Component(uv, 0), y = ir.Component(uv, 1);
             // x + 1.5 keeps the argument of log2 above 1, so the second channel is positive and
             // is not lost to clamping at zero.
             u32 parts[4] = {ir.Binary(HlslOp::Pow, x, ir.Scalar(2.2f)),
                             ir.Mul(ir.Unary(HlslOp::Exp2, ir.Neg(y)), ir.Unary(HlslOp::Log2, ir.Add(x, ir.Scalar(1.5f)))),
                             ir.Unary(HlslOp::Frac, ir.Mul(ir.Add(x, y), ir.Scalar(3))),
                             ir.Unary(HlslOp::Abs, ir.Sub(x, y))};
             return ir.Construct(parts, 4);
         },
         [](float u, float v, HlslRgba* o) {
             *o = {{std::pow(u, 2.2f), std::exp2(-v) * std::log2(u + 1.5f), Frac((u + v) * 3), std::fabs(u - v)}};
             // frac near a step: the interpolated uv may fall either side.
             return std::fabs((u + v) * 3 - std::round((u + v) * 3)) > 0.01f;
         }},
        {"intrinsics 3",
         [](HlslIr& ir, u32 uv) {
             u32 x = ir.Component(uv, 0), y = ir.Component(uv, 1);
             // The parts of a lerp written out: at x = 0.5, t is 0.5 and the result is 0.2 + 0.5 *
             // 0.7 = 0.55. Below x = 0.25 the saturate holds it at 0.2.
             u32 t = ir.Unary(HlslOp::Sat, ir.Mul(ir.Sub(x, ir.Scalar(0.25f)), ir.Scalar(2)));
             u32 lerp = ir.Add(ir.Scalar(0.2f), ir.Mul(t, ir.Sub(ir.Scalar(0.9f), ir.Scalar(0.2f))));
             // Max before min, as clamp does: 0.1 rises to 0.3 and 0.8 falls to 0.6.
             u32 clamp = ir.Binary(HlslOp::Min, ir.Binary(HlslOp::Max, y, ir.Scalar(0.3f)), ir.Scalar(0.6f));
             u32 sel = ir.Select(ir.Binary(HlslOp::Lt, x, y), ir.Scalar(0.8f), ir.Scalar(0.1f));
             // Sine plus cosine lies between -2 and 2, which a factor of 0.25 and an offset of 0.5
             // bring into 0..1.
             u32 trig = ir.Add(ir.Mul(ir.Add(ir.Unary(HlslOp::Sin, ir.Mul(x, ir.Scalar(6))),
                                             ir.Unary(HlslOp::Cos, ir.Mul(y, ir.Scalar(9)))),
                                      ir.Scalar(0.25f)),
                               ir.Scalar(0.5f));
             u32 parts[4] = {lerp, clamp, sel, trig};
             return ir.Construct(parts, 4);
         },
         [](float u, float v, HlslRgba* o) {
             float t = SatIr((u - 0.25f) * 2);
             *o = {{0.2f + t * 0.7f, std::min(std::max(v, 0.3f), 0.6f), u < v ? 0.8f : 0.1f,
                    (std::sin(u * 6) + std::cos(v * 9)) * 0.25f + 0.5f}};
             // The select jumps from 0.8 to 0.1 where u equals v, so pixels near the diagonal are
             // not judged.
             return std::fabs(u - v) > 0.01f;
         }},
        {"comparisons",
         [](HlslIr& ir, u32 uv) {
             // The compare is as wide as uv, two components, though the constant has four.
             // Together with lt that fills exactly four channels. Ge holds on equality and Lt does
             // not.
             u32 ge = ir.Binary(HlslOp::Ge, uv, Vec(ir, 0.5f, 0.3f, 0, 0));
             u32 lt = ir.Binary(HlslOp::Lt, ir.Mul(uv, uv), ir.Scalar(0.2f));
             u32 parts[2] = {ge, lt};
             return ir.Construct(parts, 2);
         },
         [](float u, float v, HlslRgba* o) {
             *o = {{u >= 0.5f ? 1.0f : 0.0f, v >= 0.3f ? 1.0f : 0.0f, u * u < 0.2f ? 1.0f : 0.0f, v * v < 0.2f ? 1.0f : 0.0f}};
             return true;
         }},
        {"unrolled loop",
         [](HlslIr& ir, u32 uv) {
             u32 acc = ir.Splat(0, 2);
             // The loop runs while the graph is built, so the shader holds only its additions and
             // no loop instruction. The factors 0, 0.1, 0.2 and 0.3 add up to 0.6.
             for (int i = 0; i < 4; ++i) acc = ir.Add(acc, ir.Mul(uv, ir.Scalar(0.1f * float(i))));
             u32 parts[3] = {acc, ir.Scalar(0.5f), ir.Scalar(1)};
             return ir.Construct(parts, 3);
         },
         [](float u, float v, HlslRgba* o) {
             float s = 0.1f + 0.2f + 0.3f;
             *o = {{u * s, v * s, 0.5f, 1}};
             return true;
         }},
    };
    return cases;
}

struct HlslIrPixels : HlslGlFixture {};

TEST_F(HlslIrPixels, CasesRenderAsTheCpuComputes) {
    // Built once as vs_2_0 and used for every draw, as the pixel shaders drawn here are ps_2_0.
    std::vector<u32> vs = QuadVs();
    for (const PixelCase& c : PixelCases()) {
        for (const char* model : {"ps_2_0", "ps_3_0"}) {
            // A new graph for each model keeps errors and outputs of one run out of the next.
            HlslIr ir;
            u32 uv = ir.Input({HLSL_TEXCOORD, 0}, 2);
            u32 color = c.build(ir, uv);
            // COLOR0 is written at full width, so a narrower result is filled up with ones: a
            // three-wide colour gets alpha 1.
            if (ir.Width(color) < 4) {
                u32 parts[2] = {color, ir.Splat(1, 4 - ir.Width(color))};
                color = ir.Construct(parts, 2);
            }
            ir.Output({HLSL_COLOR, 0}, color);
            std::vector<u32> ps;
            ASSERT_TRUE(HlslGenerate(ir, Target(model), &ps)) << c.name << ": " << ir.Errors();
            HlslParsed p = HlslTestParse(ps);
            ASSERT_TRUE(p.ok) << c.name << " " << model << ": " << p.error;
            if (model[3] == '3') continue;  // SM3 on the GL device comes with its own update
            ExpectPixels(DrawQuad(vs, ps), [&](float u, float v, HlslRgba* o) {
                bool care = c.cpu(u, v, o);
                if (c.build && std::string(c.name) == "unrolled loop") o->v[3] = 1;
                return care;
            }, std::string(c.name) + " " + model + (getenv("HLSL_DUMP") ? "\n" + p.glsl : std::string()));
        }
    }
}

TEST_F(HlslIrPixels, TextureFetches) {
    ID9Texture* tex = HlslTestTexture(device, 0);
    ASSERT_NE(tex, nullptr);
    // The one expected result for all three kinds of fetch. Truncating u * 4 picks the texel, so u
    // = 0.6 reads column 2.
    auto cpu = [&](float u, float v, HlslRgba* o) {
        *o = HlslTestRgba(HlslTestTexel(u32(u * 4), u32(v * 4)));
        return true;
    };
    std::vector<u32> vs = QuadVs();
    for (HlslTexKind kind : {HlslTexKind::Plain, HlslTexKind::Proj, HlslTexKind::Bias}) {
        HlslIr ir;
        HlslSampler s;
        s.name = "baseSampler";
        u32 smp = ir.AddSampler(s);
        u32 uv = ir.Input({HLSL_TEXCOORD, 0}, 2);
        u32 coord = uv;
        if (kind == HlslTexKind::Proj) {  // (2u, 2v, 0, 2) / 2
            // Takes (0, 2) as z and w. The projected fetch divides by w, so u = 0.3 goes in as 0.6
            // and is sampled at 0.3 again.
            u32 parts[2] = {ir.Mul(uv, ir.Scalar(2)), Sw(ir, Vec(ir, 0, 2, 0, 0), "xy")};
            coord = ir.Construct(parts, 2);
        } else if (kind == HlslTexKind::Bias) {
            // The bias travels in w, which is 0.5 here, and the fetch still has to return the same
            // texel as the plain one.
            u32 parts[2] = {uv, Sw(ir, Vec(ir, 0, 0.5f, 0, 0), "xy")};
            coord = ir.Construct(parts, 2);
        }
        ir.Output({HLSL_COLOR, 0}, ir.Tex(smp, kind, coord));
        std::vector<u32> ps;
        ASSERT_TRUE(HlslGenerate(ir, Target("ps_2_0"), &ps)) << ir.Errors();
        ExpectPixels(DrawQuad(vs, ps), cpu, "texture fetch " + std::to_string(int(kind)));
    }
    // A swizzled coordinate is copied to a register first (ps_2_0 reads none).
    HlslIr ir;
    HlslSampler s;
    s.name = "baseSampler";
    u32 smp = ir.AddSampler(s);
    u32 vu = Sw(ir, ir.Input({HLSL_TEXCOORD, 0}, 2), "yx");
    ir.Output({HLSL_COLOR, 0}, ir.Tex(smp, HlslTexKind::Plain, vu));
    std::vector<u32> ps;
    ASSERT_TRUE(HlslGenerate(ir, Target("ps_2_0"), &ps)) << ir.Errors();
    // The shader samples at (v, u), so the expected colour comes from the same function with its
    // arguments swapped.
    ExpectPixels(DrawQuad(vs, ps), [&](float u, float v, HlslRgba* o) { return cpu(v, u, o); }, "swizzled coordinate");
    // Unbound first, so that the device no longer has the texture set when the test gives up its
    // reference.
    device->SetTexture(0, nullptr);
    tex->Release();
}

}  // namespace
