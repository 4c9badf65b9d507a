// Stage and effect shaders drawn on the GL device (surfaceless EGL, llvmpipe): a quad
// over the whole target with flat colours through each texture-stage
// operation and each frame-buffer blend the stage shaders use, against the
// same arithmetic on the CPU; an effect from a material file writing the
// draw's colour, opaque and added to the frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Dx9GlCoreFixture.h"
#include "Dx9ShaderFixture.h"
#include "Support/TestLogCapture.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/GrShaderEffect.h"
#include "Engine/Gr/Dx9/Dx9ShaderConst.h"
#include "Engine/Gr/Dx9/Dx9ShaderStage.h"

namespace {

using namespace Dx9ShaderTest;

// Both the target and the buffer read back in Draw use this size, so the two have to stay equal.
constexpr u32 kShaderW = 32, kShaderH = 16;

// A colour as four floats 0-1 (r, g, b, a) from ARGB.
struct Rgba {
    // Alpha is index 3, which the expected-colour functions below test to treat it apart from the
    // colour channels.
    double c[4];
};
Rgba Of(u32 argb) {
    return {{((argb >> 16) & 255) / 255.0, ((argb >> 8) & 255) / 255.0, (argb & 255) / 255.0, (argb >> 24) / 255.0}};
}
u32 Pack(const Rgba& v) {
    // Clamps first, then rounds to the nearest step: 0.5 gives 127.5 and becomes 128. Cutting off
    // instead would put many expected values one step too low for an exact comparison.
    auto q = [](double x) { return u32(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return (q(v.c[3]) << 24) | (q(v.c[0]) << 16) | (q(v.c[1]) << 8) | q(v.c[2]);
}
template <class F>
Rgba Each(const Rgba& a, const Rgba& b, F f) {
    // Applies f to each channel, with the channel index as third argument, and clamps like the
    // device's colour output. Alphas 0xC0 and 0x80 added give 0x140, which ends as 1.0.
    Rgba out;
    for (int i = 0; i < 4; ++i)
        out.c[i] = std::clamp(f(a.c[i], b.c[i], i), 0.0, 1.0);
    return out;
}

// Fixture for drawing and reading back. A test sets up textures and a quad under ids, gets a
// shader id from Shader or a core factory, and hands the ids to Draw. The returned pixels go to
// AllNear together with a colour computed through Rgba.
class StagePixelTest : public Dx9GlCoreFixture {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test goes on without a
        // device.
        if (!StartCore(kShaderW, kShaderH))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
    }
    // The quad over the whole target: position, vertex colour, one texture set.
    void Quad(u32 id, u32 diffuse) {
        // The member order has to follow the vertex format set below: position, diffuse colour,
        // then one texture coordinate pair, 24 bytes without padding.
        struct Vertex {
            float x, y, z;
            u32 color;
            float u, v;
        };
        // The corners are given directly at -1 and 1, the edges of the target. v runs against y,
        // so the top of the texture is at the top of the picture.
        const Vertex v[4] = {{-1, -1, 0.5f, diffuse, 0, 1}, {-1, 1, 0.5f, diffuse, 0, 0},
                             {1, 1, 0.5f, diffuse, 1, 0},   {1, -1, 0.5f, diffuse, 1, 1}};
        auto& g = m_core.geometries[id];
        g.fvf = GR_FVF_POSITION | GR_FVF_DIFFUSE | GR_FVF_TEXCOORD0;
        g.count = 4;
        g.data.resize(sizeof v);
        std::memcpy(g.data.data(), v, sizeof v);
        // Two triangles, 0-1-2 and 0-2-3, share the diagonal and together cover every pixel, which
        // AllNear relies on.
        m_core.geosets[id] = {{0, 1, 2, 0, 2, 3}, 4, 0};
    }
    u32 Shader(const std::vector<std::vector<GrStageDef>>& passes) {
        // The plan returns the same records on each call, and a pass index past the list is
        // refused.
        auto* s = new ScriptedShader(0x10, FixedPlan(passes));  // no culling
        // The reference keeps the shader alive beyond this function, since the caller gets only
        // its id.
        s->AddRef();
        m_shaders.push_back(s);
        return u32(s->m_id);
    }
    // Clears to `clear`, draws the quad once with the shader (texture factor
    // `factor`), reads the pixels back.
    std::vector<u32> Draw(u32 shaderId, u32 collage, u32 quad, u32 factor, u32 clear) {
        // The clear is flushed before the batch runs, so the draw blends with `clear` and not with
        // an earlier picture.
        GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &clear);
        GrDeviceFlush(m_device);
        Dx9BatchWriter w;
        w.Material(shaderId, 0x4000 | 0x80).Collage(collage);  // texture factor from the draw, no depth test
        // The geoset's colour serves as the texture factor for stage shaders and as the draw's
        // colour for effects.
        w.Geoset(1, quad, quad).color = factor;
        EXPECT_EQ(IDxDdiExecute(ContextId(), w.Bytes(), w.Finish()), u32(DDI_OK));
        // Starts at zero, so a failed read-back does not show leftover memory in the comparison.
        std::vector<u32> pixels(kShaderW * kShaderH, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, kShaderW, kShaderH, pixels.data()));
        return pixels;
    }
    // Every pixel within `tolerance` of `expected` in each channel.
    static ::testing::AssertionResult AllNear(const std::vector<u32>& pixels, u32 expected, int tolerance) {
        // Stops at the first channel that is off and reports the whole pixel. The shifts 0 to 24
        // include alpha, so callers that do not care about alpha have to neutralise it in
        // `expected`. The callers in this program pass tolerance 0, an exact match.
        for (size_t i = 0; i < pixels.size(); ++i)
            for (int shift = 0; shift < 32; shift += 8) {
                // Signed values, so that the difference can go below zero before abs.
                const int a = int((pixels[i] >> shift) & 255), b = int((expected >> shift) & 255);
                if (std::abs(a - b) > tolerance) {
                    char text[96];
                    std::snprintf(text, sizeof text, "pixel %zu is 0x%08x, expected 0x%08x", i, pixels[i], expected);
                    return ::testing::AssertionFailure() << text;
                }
            }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(StagePixelTest, EachStageOperationGivesTheColourComputedOnTheCpu) {
    // The four channels differ within each colour and the three alphas are 0xC0, 0x80 and 0x40, so
    // swapped channels or a wrong argument show up in the result.
    const u32 tex = 0xC0408020, diffuse = 0x80C06040, factor = 0x4020C0E0;
    Texture(1, tex);
    Quad(1, diffuse);
    const Rgba T = Of(tex), D = Of(diffuse), F = Of(factor);
    // Stage 0: arg 1 the texture, arg 2 the diffuse colour (alpha likewise);
    // the alpha channel selects the texture's unless the case says otherwise.
    const u32 texDiffuse = 0x1 | 0x2 | 0x400 | 0x800;
    // Where the alpha operation is a plain load, the function returns the texture's alpha for
    // index 3 and the formula applies to the colour only. Example in red, 0x40 for the texture and
    // 0xC0 for the diffuse colour: modulate gives 64 * 192 / 255 = 48.2, so 48, and modulate 2x
    // gives 96.4, so 96. Complementing the factor's red 0x20 gives 0xDF.
    const struct {
        const char* name;
        u32 colorOp, alphaOp, args;
        Rgba expected;
    } cases[] = {
        {"load", GR_TEXOP_LOAD, GR_TEXOP_LOAD, texDiffuse, T},
        {"modulate", GR_TEXOP_MODULATE, GR_TEXOP_MODULATE, texDiffuse, Each(T, D, [](double a, double b, int) { return a * b; })},
        {"modulate 2x", GR_TEXOP_MODULATE_2X, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : 2 * a * b; })},
        {"add", GR_TEXOP_ADD, GR_TEXOP_ADD, texDiffuse, Each(T, D, [](double a, double b, int) { return a + b; })},
        {"add smooth", 6, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : a + b * (1 - a); })},
        {"blend texture alpha", GR_TEXOP_BLEND_ALPHA, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : a * T.c[3] + b * (1 - T.c[3]); })},
        {"premultiplied alpha", 11, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : a + b * (1 - T.c[3]); })},
        {"modulate complement", 15, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : (1 - a) * b; })},
        {"add alpha inverse", GR_TEXOP_ADD_ALPHA_INVERSE, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : a + T.c[3] * b; })},
        {"pass through", GR_TEXOP_FIRST_EFFECT, GR_TEXOP_FIRST_EFFECT, 0x10 | 0x20,
         Each(D, D, [](double a, double, int) { return a; })},  // current at stage 0 is the diffuse colour
        {"blend current alpha", 21, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : a * D.c[3] + b * (1 - D.c[3]); })},
        {"blend current alpha, swapped", 22, GR_TEXOP_LOAD, texDiffuse,
         Each(T, D, [&](double a, double b, int i) { return i == 3 ? T.c[3] : b * D.c[3] + a * (1 - D.c[3]); })},
        {"factor times diffuse", GR_TEXOP_MODULATE, GR_TEXOP_MODULATE, 0x4 | 0x8 | 0x400 | 0x800,
         Each(F, D, [](double a, double b, int) { return a * b; })},
        {"complemented factor", GR_TEXOP_LOAD, GR_TEXOP_LOAD, 0x4 | 0x8 | 0x40 | 0x80,
         Each(F, F, [](double a, double, int) { return 1 - a; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One pass of a single textured record, followed by the record that ends the list.
        const u32 shader = Shader({{Textured(c.colorOp, c.alphaOp, 0, 0, 0, c.args), Term(0)}});
        // The frame's alpha is not compared: the back buffer keeps none.
        EXPECT_TRUE(AllNear(Draw(shader, 1, 1, factor, 0xFF000000), Pack(c.expected) | 0xFF000000, 0));
    }
}

TEST_F(StagePixelTest, TwoStagesCascadeAndTheThirdIsDisabled) {
    // The diffuse colour is white and all alphas are 0xFF, so the result depends on the two
    // textures alone and alpha can be compared as well.
    const u32 a = 0xFF80C040, b = 0xFF406080, diffuse = 0xFFFFFFFF;
    // Each call with the same id adds a layer to that texture set: a becomes layer 0 and b layer
    // 1, the numbers the records below refer to.
    Texture(1, a);
    Texture(1, b);
    Quad(1, diffuse);
    // Stage 0 loads texture a, stage 1 modulates texture b with it; the
    // terminator leaves stage 2 disabled.
    const u32 shader = Shader({{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, 0, 0, 0, 0x3),
                                Textured(GR_TEXOP_MODULATE, GR_TEXOP_MODULATE, 0, 1, 0, 0x3), Term(0)}});
    // The product is 0xFF204820; in red, 128 * 64 / 255 = 32.1 gives 0x20.
    const Rgba expected = Each(Of(a), Of(b), [](double x, double y, int) { return x * y; });
    EXPECT_TRUE(AllNear(Draw(shader, 1, 1, 0, 0xFF000000), Pack(expected), 0));
}

TEST_F(StagePixelTest, LayerAndPassShadersOfTheCoreDrawWhatTheyPlan) {
    const u32 a = 0xFF80C040, b = 0xFF406080;
    Texture(1, a);
    Texture(1, b);
    Quad(1, 0xFFFFFFFF);
    // A layer shader: texture 0 loaded, texture 1 modulated, planned by the stage planner.
    const u32 ops[2] = {GR_TEXOP_LOAD, GR_TEXOP_MODULATE};
    // Unlike the scripted shaders, this one plans its own records from the two operations. The
    // result has to equal the hand-written cascade of the test above.
    CIGrShaderNormal* layer = IGrShaderNormalCreate(2, ops, nullptr, nullptr, 0x10);
    layer->AddRef();
    m_shaders.push_back(layer);
    const Rgba product = Each(Of(a), Of(b), [](double x, double y, int) { return x * y; });
    EXPECT_TRUE(AllNear(Draw(u32(layer->m_id), 1, 1, 0, 0xFF000000), Pack(product), 0));
    // A pass shader: texture 0 in the first pass, texture 1 added in the second.
    const u32 bufferOps[2] = {GR_TEXOP_LOAD, GR_TEXOP_ADD}, counts[2] = {1, 1}, args[2] = {0x3, 0x3},
              colorOps[2] = {GR_TEXOP_LOAD, GR_TEXOP_LOAD}, alphaOps[2] = {GR_TEXOP_LOAD, GR_TEXOP_LOAD};
    // Each pass has one stage, and this list gives the layer of each stage in order: texture a for
    // the first pass, b for the second.
    const i32 layers[2] = {0, 1};
    CIGrShaderEffect* passes =
        IGrShaderEffectCreate(2, bufferOps, counts, 2, layers, args, colorOps, alphaOps, nullptr, nullptr, 0x10);
    passes->AddRef();
    m_shaders.push_back(passes);
    // Red is 0x80 + 0x40 = 0xC0, while green is 0xC0 + 0x60 = 0x120 and saturates, so the sum is
    // 0xFFC0FFC0. The first pass has to replace the black frame and the second add to it.
    const Rgba sum = Each(Of(a), Of(b), [](double x, double y, int) { return x + y; });
    EXPECT_TRUE(AllNear(Draw(u32(passes->m_id), 1, 1, 0, 0xFF000000), Pack(sum), 0));
}

TEST_F(StagePixelTest, EachBlendModeCombinesWithTheFrameAsComputedOnTheCpu) {
    const u32 clear = 0xFF3060C0;
    const Rgba C = Of(clear);
    // Each case names a frame-buffer operation and its formula over the stage's colour s and the
    // frame d. Example for operation 7 in red, with 0x60 over 0x30 at alpha 0x80: 96 * 128/255 +
    // 48 * 127/255 = 72.1, so 72. The alpha-test cases sit at the limit, 0x80 passing and 0x7F
    // refused; a refused pixel keeps the clear colour.
    const struct {
        u32 op;
        u32 source;  // the colour the stage writes (loaded from the texture)
        const char* name;
        Rgba (*blend)(const Rgba& s, const Rgba& d);
    } cases[] = {
        {3, 0x80604020, "one, one", [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return a + b; }); }},
        {4, 0x80604020, "source alpha, one",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [&](double a, double b, int) { return a * s.c[3] + b; }); }},
        {5, 0x80604020, "one, source alpha",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [&](double a, double b, int) { return a + b * s.c[3]; }); }},
        {6, 0x80604020, "one, inverse source colour",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return a + b * (1 - a); }); }},
        {7, 0x80604020, "source alpha, inverse source alpha",
         [](const Rgba& s, const Rgba& d) {
             // The inner function reads the source alpha through s, since Each passes it only the
             // values of the current channel.
             return Each(s, d, [&](double a, double b, int) { return a * s.c[3] + b * (1 - s.c[3]); });
         }},
        {8, 0x80604020, "inverse source alpha, source alpha",
         [](const Rgba& s, const Rgba& d) {
             return Each(s, d, [&](double a, double b, int) { return a * (1 - s.c[3]) + b * s.c[3]; });
         }},
        {9, 0x80604020, "source colour, inverse source colour",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return a * a + b * (1 - a); }); }},
        {10, 0x80604020, "inverse source colour, source colour",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return a * (1 - a) + b * a; }); }},
        {11, 0x80604020, "one, inverse source alpha",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [&](double a, double b, int) { return a + b * (1 - s.c[3]); }); }},
        {12, 0x80604020, "inverse source alpha, one",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [&](double a, double b, int) { return a * (1 - s.c[3]) + b; }); }},
        {13, 0x80604020, "destination colour, zero",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return a * b; }); }},
        {14, 0x80604020, "destination colour, source colour",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return 2 * a * b; }); }},
        {15, 0x80604020, "zero, inverse source colour",
         [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double a, double b, int) { return b * (1 - a); }); }},
        {16, 0x80604020, "zero, one", [](const Rgba&, const Rgba& d) { return d; }},
        {23, 0x80604020, "zero, zero", [](const Rgba& s, const Rgba& d) { return Each(s, d, [](double, double, int) { return 0.0; }); }},
        {1, 0x80604020, "alpha test at 0x80 passes", [](const Rgba& s, const Rgba&) { return s; }},
        {1, 0x7F604020, "alpha test at 0x80 refuses", [](const Rgba&, const Rgba& d) { return d; }},
        {2, 0x7F604020, "inverse alpha test passes", [](const Rgba& s, const Rgba&) { return s; }},
        {7, 0x00604020, "alpha test 1 refuses alpha 0", [](const Rgba&, const Rgba& d) { return d; }},
        {8, 0xFF604020, "inverse alpha test 254 refuses alpha 255", [](const Rgba&, const Rgba& d) { return d; }},
    };
    // Every case gets new ids. Another Texture call on the same id would add a layer, and the
    // shader would go on loading layer 0, the first case's colour.
    u32 collage = 1, quad = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Texture(collage, c.source);
        Quad(quad, 0xFFFFFFFF);
        const u32 shader = Shader({{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(c.op)}});
        const std::vector<u32> pixels = Draw(shader, collage, quad, 0, clear);
        // The frame's alpha is not compared: the back buffer keeps none.
        const Rgba blended = c.blend(Of(c.source), C);
        // The alpha byte is taken from the first pixel, so in alpha the check only asks that all
        // pixels agree. The three colour channels are compared exactly.
        const u32 expected = (Pack(blended) & 0xFFFFFF) | (pixels[0] & 0xFF000000);
        EXPECT_TRUE(AllNear(pixels, expected, 0));
        ++collage;
        ++quad;
    }
}

TEST_F(StagePixelTest, AnEffectFromAMaterialFileDrawsItsPixelShadersColour) {
    // The registry asks the core whether a shader is an effect.
    DdiCallbackTable t = *IDxUpcalls();
    // Only this entry of the copied table changes. The id is checked first, so DdiShaderIsBinary
    // is reached only for ids that IdMgr knows.
    t.DdiShaderIsBinary = [](u32 id) { return IdMgrIsValid(DDI_ID_SHADER, id) && DdiShaderIsBinary(id); };
    IDxDdiReplaceUpcalls(t);
    Quad(1, 0xFFFFFFFF);
    // An empty texture set: the draw names set 1, but the effect samples nothing.
    m_core.collages[1] = {};
    const u32 clear = 0xFF204060, color = 0xFF336699;
    const struct {
        const char* name;
        std::vector<u32> renderStates;
        // The opaque case has two empty mask words and so no states. The other sets source and
        // destination blend to one and turns blending on: 0x20 + 0x33 = 0x53, 0x40 + 0x66 = 0xA6,
        // 0x60 + 0x99 = 0xF9.
        u32 expected;
    } cases[] = {
        {"opaque", {0, 0}, color},
        {"added to the frame", {(1u << 19) | (1u << 20) | (1u << 27), 0, 2, 2, 1}, 0xFF53A6F9},
    };
    // Keeps every file's bytes until the test body ends. Growing the outer vector does not move
    // the inner buffers whose addresses were handed out.
    std::vector<std::vector<byte>> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dx9sFile file;
        // kPixelShader only copies c0 to the output, so it needs neither samplers nor texture
        // coordinates.
        file.samplerIndex.clear();
        file.texGen.clear();
        file.constToken = IDxShaderFindConstantToken(56);  // the draw's colour
        file.renderStates = c.renderStates;
        files.push_back(file.Bytes());
        // No padding is needed to keep the materials apart here, because the two files already
        // differ in their render states.
        CIGrShaderBinary* core =
            IGrShaderBinaryCreateFromBytes(u32(files.back().size()), files.back().data(), 0, u32(files.size()));
        core->AddRef();
        // Set before IDxShaderGet, which builds the back-end shader from this object.
        core->m_flags = 0x10;  // no culling
        m_shaders.push_back(core);
        IDx9::CDxShader* shader = IDxShaderGet(m_context, u32(core->m_id));
        DxStagePassView view;
        // Makes sure the colour below really comes through the effect path. A stage shader given
        // the same texture factor would have to fail here.
        ASSERT_FALSE(IDxShaderStageInspect(shader, 0, &view)) << "an effect shader, not a stage shader";
        ASSERT_EQ(shader->GetPassCount(), 1u);
        const std::vector<u32> pixels = Draw(u32(core->m_id), 1, 1, color, clear);
        EXPECT_TRUE(AllNear(pixels, c.expected, 0));
    }
}

TEST_F(StagePixelTest, ATwoDTextureOnACubeSamplerIsReportedOncePerSampler) {
    DdiCallbackTable t = *IDxUpcalls();
    t.DdiShaderIsBinary = [](u32 id) { return IdMgrIsValid(DDI_ID_SHADER, id) && DdiShaderIsBinary(id); };
    IDxDdiReplaceUpcalls(t);
    Quad(1, 0xFFFFFFFF);
    Texture(1, 0xFF00FF00);  // a 2D texture, layer 0 of texture set 1
    // ps_2_0: dcl_<kind> s0; mov r1, c0; texld r0, r1, s0; mov oC0, r0.
    auto shader = [](u32 kind) {
        // The sampler kind sits in the bits from 27 up: kind 3 gives 0x98000000 for a cube and
        // kind 2 gives 0x90000000 for a 2D texture. The rest is the same for both, so the two
        // cases differ in the declaration alone.
        return std::vector<u32>{0xFFFF0200, 0x0200001F, 0x80000000 | (kind << 27), 0xA00F0800, 0x02000001,
                                0x800F0001, 0xA0E40000, 0x03000042, 0x800F0000, 0x80E40001, 0xA0E40800,
                                0x02000001, 0x800F0800, 0x80E40000, 0x0000FFFF};
    };
    const struct {
        const char* name;
        u32 kind;
        // Lines expected over both draws. The 2D case is the control: the same texture on a
        // matching sampler has to stay silent.
        size_t lines;
    } cases[] = {{"cube sampler", 3, 1}, {"2D sampler", 2, 0}};
    std::vector<std::vector<byte>> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dx9sFile file;
        file.shaders = {shader(c.kind), kVertexShader};
        file.samplerStates = {{0x6, 3, 3}};
        // One entry for each sampler record, since Bytes() reads this list by the record's index.
        // Entry 0 selects the green texture.
        file.textureIndex = {0};
        file.samplerIndex = {0};
        // The pixel shader takes its texture coordinates from c0, so the vertex shader has none to
        // hand over.
        file.texGen.clear();
        file.constToken = IDxShaderFindConstantToken(56);
        file.renderStates = {0, 0};
        files.push_back(file.Bytes());
        CIGrShaderBinary* core =
            IGrShaderBinaryCreateFromBytes(u32(files.back().size()), files.back().data(), 0, u32(files.size()));
        core->AddRef();
        core->m_flags = 0x10;
        m_shaders.push_back(core);
        // Fetches the shader before the log capture starts, so lines from its creation are not
        // counted.
        ASSERT_EQ(IDxShaderGet(m_context, u32(core->m_id))->GetPassCount(), 1u);
        // A new capture for each case, so the counts do not add up across the loop.
        CTestLogCapture log;
        Draw(u32(core->m_id), 1, 1, 0xFF336699, 0xFF204060);  // two frames: one line
        Draw(u32(core->m_id), 1, 1, 0xFF336699, 0xFF204060);
        // Counts all captured lines, not just the expected one, so an unrelated message fails the
        // case too.
        EXPECT_EQ(log.Count(), c.lines) << log.All();
        if (c.lines) {
            EXPECT_TRUE(log.Saw("samples a cube on sampler 0")) << log.All();
        }
    }
}

}  // namespace
