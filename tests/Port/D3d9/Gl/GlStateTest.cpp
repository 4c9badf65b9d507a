// Fixed-function stage operations, blending, alpha test and occlusion queries
// on the GL device, against values computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Support/TestSupport.h"

namespace {

// Draws small pre-transformed quads into a 4 x 4 target and compares pixels read back from it with
// values worked out on the CPU, covering texture stages, blending, fog, shading, depth, stencil
// and texture sampling. SetUp gives each test a fresh device with a one-texel texture in slot 0
// and a vertex format that fits the shared quad helper. A test then sets states, clears, draws and
// reads back, checking exact bytes or going through ExpectNear where rounding is expected. States
// persist between draws within a test, so table loops set whatever their rows vary, and any draw
// with another vertex struct must set the matching FVF first.
struct Vtx {
    // The layout is what D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1 describes: four position
    // floats, the packed colour, then one pair of coordinates, 28 bytes in all. sizeof(Vtx) is
    // passed as the stride, so a field added here without a change of FVF shifts what the device
    // reads.
    float x, y, z, rhw;
    u32 color;
    float u, v;
};

struct StateFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    ID9Texture* tex = nullptr;

    // Leaves the device ready for Quad: texture bound, vertex format set, depth test off. The
    // early skip returns before the texture exists, so tex and device may still be null when
    // TearDown runs.
    void SetUp() override {
        object = GlCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        // Four pixels a side make the expected numbers easy to derive: a full quad covers 16
        // samples, and pixel (1, 1) lies at u = 1.5 / 4 = 0.375.
        pp.backBufferWidth = 4;
        pp.backBufferHeight = 4;
        pp.backBufferFormat = D9FMT_A8R8G8B8;
        pp.enableAutoDepthStencil = true;
        // The stencil bits of this automatic buffer are what the stencil tests write to and probe.
        pp.autoDepthStencilFormat = D9FMT_D24S8;
        if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) != D9_OK)
            GTEST_SKIP() << "no GL device through surfaceless EGL";
        ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
        D9LockedRect lr;
        tex->LockRect(0, &lr, nullptr, 0);
        *static_cast<u32*>(lr.bits) = kTex;
        tex->UnlockRect(0);
        device->SetTexture(0, tex);
        device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
        // With an automatic depth buffer Direct3D 9 starts with the depth test on. Most draws here
        // share z = 0.5, so with it on they would depend on depth left by earlier quads; tests of
        // depth turn it on themselves.
        device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
    }
    // GoogleTest calls this after a skipped or failed SetUp too, hence the null checks. The
    // fixture's texture goes first, then the device must report a count of zero, so a reference to
    // the device still held by then fails the test.
    void TearDown() override {
        if (tex) tex->Release();
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }
    // Covers the whole target in one colour at depth z. Direct3D 9 puts pixel centres at whole
    // coordinates, so the corners run from -0.5 to 3.5 and u = (x + 0.5) / 4. The ASSERT leaves
    // only this helper when a draw fails; the calling test still goes on to its pixel check.
    void Quad(u32 color, float z = 0.5f) {
        Vtx q[4] = {{-0.5f, -0.5f, z, 1, color, 0, 0}, {3.5f, -0.5f, z, 1, color, 1, 0},
                    {-0.5f, 3.5f, z, 1, color, 0, 1}, {3.5f, 3.5f, z, 1, color, 1, 1}};
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(Vtx)), D9_OK);
    }
    // Index 4 + 1 is row 1, column 1 of the 4-wide target. With x + y = 2 it lies inside the
    // strip's first triangle, whose long edge runs along x + y = 3.
    u32 Pixel() { return GlTestReadBackBuffer(device)[4 + 1]; }
    // The three constants have different values in each channel, so swapped channels or a mixed-up
    // argument change the result. Their alphas differ as well: 0x80, 0x40 and 0xC0.
    static constexpr u32 kTex = 0x804080C0;   // a, r, g, b
    static constexpr u32 kDiff = 0x40802010;
    static constexpr u32 kFactor = 0xC0FF8000;
};

struct C4 {
    float a, r, g, b;
};
// Splits a packed 0xAARRGGBB colour into 0..1 channels. The braces follow the field order a, r, g,
// b, so 0x40802010 gives a = 64 / 255 and r = 128 / 255.
C4 Unpack(u32 c) { return {float(c >> 24) / 255, float((c >> 16) & 255) / 255, float((c >> 8) & 255) / 255, float(c & 255) / 255}; }

// Compares channel by channel with two byte steps of slack for rounding in the pipeline.
void ExpectNear(u32 got, C4 want, const char* what) {
    C4 g = Unpack(got);
    // An expected value may leave 0..1 while the target saturates. Adding alpha 0x40 to 0xFF, for
    // example, gives 1.25, which has to be compared as 1.
    auto clamp = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };
    EXPECT_NEAR(g.r, clamp(want.r), 2.0 / 255) << what;
    EXPECT_NEAR(g.g, clamp(want.g), 2.0 / 255) << what;
    EXPECT_NEAR(g.b, clamp(want.b), 2.0 / 255) << what;
    EXPECT_NEAR(g.a, clamp(want.a), 2.0 / 255) << what;
}

TEST_F(StateFixture, StageOperationsAndArguments) {
    C4 t = Unpack(kTex), d = Unpack(kDiff), f = Unpack(kFactor);
    // Applies op to red, green and blue only. Alpha stays 0 here because the loop below fills it
    // in for each row.
    auto per = [](C4 x, C4 y, float (*op)(float, float)) { return C4{0, op(x.r, y.r), op(x.g, y.g), op(x.b, y.b)}; };
    // Each row is one colour operation with its two arguments and the colour worked out by hand.
    // In stage 0 there is no earlier result, so D9TA_CURRENT reads the diffuse colour and that row
    // expects d.
    struct Row {
        const char* name;
        u32 op, arg1, arg2;
        C4 rgb;
    } rows[] = {
        {"SELECTARG1 texture", D9TOP_SELECTARG1, D9TA_TEXTURE, D9TA_DIFFUSE, t},
        {"SELECTARG2 diffuse", D9TOP_SELECTARG2, D9TA_TEXTURE, D9TA_DIFFUSE, d},
        {"SELECTARG1 tfactor", D9TOP_SELECTARG1, D9TA_TFACTOR, D9TA_DIFFUSE, f},
        {"SELECTARG1 current", D9TOP_SELECTARG1, D9TA_CURRENT, D9TA_TEXTURE, d},
        {"MODULATE", D9TOP_MODULATE, D9TA_TEXTURE, D9TA_DIFFUSE, per(t, d, [](float a, float b) { return a * b; })},
        {"MODULATE2X", D9TOP_MODULATE2X, D9TA_TEXTURE, D9TA_DIFFUSE, per(t, d, [](float a, float b) { return 2 * a * b; })},
        {"ADD", D9TOP_ADD, D9TA_TEXTURE, D9TA_DIFFUSE, per(t, d, [](float a, float b) { return a + b; })},
        {"ADDSMOOTH", D9TOP_ADDSMOOTH, D9TA_TEXTURE, D9TA_DIFFUSE, per(t, d, [](float a, float b) { return a + b - a * b; })},
        {"COMPLEMENT", D9TOP_SELECTARG1, D9TA_TEXTURE | D9TA_COMPLEMENT, D9TA_DIFFUSE, per(t, t, [](float a, float) { return 1 - a; })},
        {"BLENDTEXTUREALPHA", D9TOP_BLENDTEXTUREALPHA, D9TA_DIFFUSE, D9TA_TFACTOR,
         C4{0, d.r * t.a + f.r * (1 - t.a), d.g * t.a + f.g * (1 - t.a), d.b * t.a + f.b * (1 - t.a)}},
        {"BLENDTEXTUREALPHAPM", D9TOP_BLENDTEXTUREALPHAPM, D9TA_DIFFUSE, D9TA_TFACTOR,
         C4{0, d.r + f.r * (1 - t.a), d.g + f.g * (1 - t.a), d.b + f.b * (1 - t.a)}},
        {"BLENDCURRENTALPHA", D9TOP_BLENDCURRENTALPHA, D9TA_TEXTURE, D9TA_TFACTOR,
         C4{0, t.r * d.a + f.r * (1 - d.a), t.g * d.a + f.g * (1 - d.a), t.b * d.a + f.b * (1 - d.a)}},
        {"MODULATEALPHA_ADDCOLOR", D9TOP_MODULATEALPHA_ADDCOLOR, D9TA_TEXTURE, D9TA_DIFFUSE,
         C4{0, t.r + t.a * d.r, t.g + t.a * d.g, t.b + t.a * d.b}},
    };
    device->SetRenderState(D9RS_TEXTUREFACTOR, kFactor);
    // Alpha takes the texture factor in each row, whatever the colour operation is. The result
    // must therefore be 0xC0 throughout, which shows that a colour operation does not spill into
    // alpha.
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_TFACTOR);
    for (const Row& row : rows) {
        device->SetTextureStageState(0, D9TSS_COLOROP, row.op);
        device->SetTextureStageState(0, D9TSS_COLORARG1, row.arg1);
        device->SetTextureStageState(0, D9TSS_COLORARG2, row.arg2);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        Quad(kDiff);
        C4 want = row.rgb;
        want.a = f.a;
        ExpectNear(Pixel(), want, row.name);
    }
    // A second stage reading the first one's result.
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_TEXTURE);
    // Stage 1 multiplies stage 0's texture colour by the factor: green is 0x80 / 255 * 0x80 / 255,
    // about 0.25, and blue is 0 because the factor has none. Stage 0 still selects the factor's
    // alpha 0xC0, so reading the diffuse 0x40 proves that the last stage decides alpha.
    device->SetTextureStageState(1, D9TSS_COLOROP, D9TOP_MODULATE);
    device->SetTextureStageState(1, D9TSS_COLORARG1, D9TA_CURRENT);
    device->SetTextureStageState(1, D9TSS_COLORARG2, D9TA_TFACTOR);
    device->SetTextureStageState(1, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(1, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(kDiff);
    ExpectNear(Pixel(), C4{d.a, t.r * f.r, t.g * f.g, t.b * f.b}, "two stages");
}

TEST_F(StateFixture, BlendAlphaTestAndOcclusionQuery) {
    // Diffuse goes straight through for colour and alpha, so the value that reaches the blender
    // and the alpha test is kDiff itself.
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    const u32 dst = 0xFF204060;
    struct Row {
        // The same pair of factors applies to alpha as to colour, so each formula covers all four
        // channels. For SRCALPHA / INVSRCALPHA with source alpha 0.251, red is 0.502 * 0.251 +
        // 0.125 * 0.749 = 0.22 and alpha is 0.063 + 0.749 = 0.81.
        u32 src, dst;
        C4 (*want)(C4 s, C4 d);
    } rows[] = {
        {D9BLEND_ONE, D9BLEND_ZERO, [](C4 s, C4) { return s; }},
        {D9BLEND_SRCALPHA, D9BLEND_INVSRCALPHA,
         [](C4 s, C4 d) { return C4{s.a * s.a + d.a * (1 - s.a), s.r * s.a + d.r * (1 - s.a), s.g * s.a + d.g * (1 - s.a), s.b * s.a + d.b * (1 - s.a)}; }},
        {D9BLEND_ONE, D9BLEND_ONE, [](C4 s, C4 d) { return C4{s.a + d.a, s.r + d.r, s.g + d.g, s.b + d.b}; }},
        {D9BLEND_DESTCOLOR, D9BLEND_ZERO, [](C4 s, C4 d) { return C4{s.a * d.a, s.r * d.r, s.g * d.g, s.b * d.b}; }},
        {D9BLEND_ZERO, D9BLEND_INVSRCCOLOR,
         [](C4 s, C4 d) { return C4{d.a * (1 - s.a), d.r * (1 - s.r), d.g * (1 - s.g), d.b * (1 - s.b)}; }},
    };
    device->SetRenderState(D9RS_ALPHABLENDENABLE, 1);
    for (const Row& row : rows) {
        device->SetRenderState(D9RS_SRCBLEND, row.src);
        device->SetRenderState(D9RS_DESTBLEND, row.dst);
        // Blending reads the target, so each row needs the known destination colour back before it
        // draws.
        device->Clear(0, nullptr, D9CLEAR_TARGET, dst, 1.0f, 0);
        Quad(kDiff);
        ExpectNear(Pixel(), row.want(Unpack(kDiff), Unpack(dst)), "blend");
    }
    device->SetRenderState(D9RS_ALPHABLENDENABLE, 0);

    // Alpha test: diffuse alpha 0x40 against references around it.
    struct A {
        // The reference is on the byte scale of the alpha it is compared with. Alpha 0x40 passes
        // GREATEREQUAL against 0x40 and fails it against 0x41, so a comparison that is off by one
        // step shows.
        u32 func, ref;
        bool pass;
    } tests[] = {
        {D9CMP_GREATEREQUAL, 0x40, true}, {D9CMP_GREATEREQUAL, 0x41, false}, {D9CMP_LESSEQUAL, 0x40, true},
        {D9CMP_LESSEQUAL, 0x3F, false},   {D9CMP_GREATER, 0x40, false},      {D9CMP_EQUAL, 0x40, true},
    };
    device->SetRenderState(D9RS_ALPHATESTENABLE, 1);
    for (const A& a : tests) {
        device->SetRenderState(D9RS_ALPHAFUNC, a.func);
        device->SetRenderState(D9RS_ALPHAREF, a.ref);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
        Quad(kDiff);
        // Exact equality holds because blending is off again: a passing quad writes kDiff
        // unchanged, and a rejected one leaves the opaque black of the clear.
        EXPECT_EQ(Pixel(), a.pass ? kDiff : 0xFF000000u) << "func " << a.func << " ref " << a.ref;
    }
    device->SetRenderState(D9RS_ALPHATESTENABLE, 0);

    ID9Query* q = nullptr;
    ASSERT_EQ(device->CreateQuery(D9QUERYTYPE_OCCLUSION, &q), D9_OK);
    // Only draws between BEGIN and END are counted. The quad covers the 4 x 4 target once, which
    // gives the 16 samples expected below.
    q->Issue(D9ISSUE_BEGIN);
    Quad(kDiff);
    q->Issue(D9ISSUE_END);
    u32 samples = 0;
    D9Result r;
    // The result comes when the rasteriser has drawn the quad: on a loaded
    // machine that can take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
    // D9_S_FALSE means the result is not ready yet, and the flush flag pushes the pending work so
    // that it can become ready. At the deadline the loop ends with r still D9_S_FALSE, so the
    // check below fails instead of the test hanging.
    while ((r = q->GetData(&samples, 4, D9GETDATA_FLUSH)) == D9_S_FALSE && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(r, D9_OK);
    EXPECT_EQ(samples, 16u);
    q->Release();
}

TEST_F(StateFixture, TextureFormatsSampleAsD3dReadsThem) {
    // One texel of each format, sampled into an A8R8G8B8 target (missing channels read 1, as on the original).
    struct Row {
        u32 format;
        // The texel as it lies in memory, low byte first. R5G6B5 {0x00, 0xF8} is the word 0xF800,
        // full red alone; A4L4 0x8F has alpha 8 and luminance 15, which widen to 0x88 and 0xFF.
        // The ATI2 row holds a whole 16-byte block, since a 1 x 1 compressed texture still stores
        // one.
        std::vector<u8> bytes;
        u32 expect;
    } rows[] = {
        {D9FMT_A8R8G8B8, {0x10, 0x20, 0x40, 0x80}, 0x80402010},
        {D9FMT_X8R8G8B8, {0x10, 0x20, 0x40, 0x00}, 0xFF402010},
        {D9FMT_A8B8G8R8, {0x40, 0x20, 0x10, 0x80}, 0x80402010},
        {D9FMT_R8G8B8, {0x10, 0x20, 0x40}, 0xFF402010},
        {D9FMT_R5G6B5, {0x00, 0xF8}, 0xFFFF0000},
        {D9FMT_X1R5G5B5, {0x00, 0x7C}, 0xFFFF0000},
        {D9FMT_A1R5G5B5, {0xE0, 0x03}, 0x0000FF00},
        {D9FMT_A4R4G4B4, {0xF0, 0xF0}, 0xFF00FF00},
        {D9FMT_X4R4G4B4, {0x00, 0x0F}, 0xFFFF0000},
        {D9FMT_A2B10G10R10, {0xFF, 0x03, 0x00, 0xC0}, 0xFFFF0000},
        {D9FMT_A16B16G16R16, {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0xFF, 0xFF}, 0xFFFF0080},
        {D9FMT_G16R16, {0x00, 0x00, 0xFF, 0xFF}, 0xFF00FFFF},
        {D9FMT_L8, {0x80}, 0xFF808080},
        {D9FMT_A8L8, {0x40, 0x80}, 0x80404040},
        {D9FMT_A4L4, {0x8F}, 0x88FFFFFF},
        {D9FMT_A8, {0x80}, 0x80000000},
        {D9FMT_R16F, {0x00, 0x38}, 0xFF80FFFF},                                        // 0.5
        {D9FMT_R32F, {0x00, 0x00, 0x80, 0x3E}, 0xFF40FFFF},                            // 0.25
        {D9FMT_A16B16G16R16F, {0x00, 0x3C, 0x00, 0x00, 0x00, 0x38, 0x00, 0x3C}, 0xFFFF0080},
        {D9FMT_V8U8, {0x40, 0x81}, 0xFF8000FF},  // u = 64/127, v = -1 (clamped on writing)
        // ATI2 ("3DC"): the first half-block is green (y), the second red (x).
        {D9FMT_ATI2, {200, 200, 0, 0, 0, 0, 0, 0, 60, 60, 0, 0, 0, 0, 0, 0}, 0xFF3CC8FF},
    };
    // Only the operations are set. The first argument of both colour and alpha is the texture by
    // default, so the sampled texel reaches the target without any vertex colour.
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    for (const Row& row : rows) {
        ID9Texture* t = nullptr;
        ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, row.format, D9POOL_MANAGED, &t, nullptr), D9_OK)
            << D9FormatName(row.format);
        D9LockedRect lr;
        ASSERT_EQ(t->LockRect(0, &lr, nullptr, 0), D9_OK);
        // The texture is one texel or one block, so the bytes form a single row and the pitch in
        // lr does not matter.
        std::memcpy(lr.bits, row.bytes.data(), row.bytes.size());
        t->UnlockRect(0);
        device->SetTexture(0, t);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        Quad(0xFFFFFFFF);
        u32 px = Pixel();
        // One step of slack per channel covers conversions that fall between two bytes: a
        // half-float 0.5 is 127.5 on the byte scale and may come back as 127 or 128.
        for (int shift : {0, 8, 16, 24})
            EXPECT_NEAR(int((px >> shift) & 0xFF), int((row.expect >> shift) & 0xFF), 1)
                << D9FormatName(row.format) << std::hex << " got " << px;
        device->SetTexture(0, nullptr);
        t->Release();
    }
}

// The fogged colour is red * f + white * (1 - f), so red stays 1 while green and blue become 1 -
// f. At depth 10, linear fog from 0 to 20 keeps 0.5, EXP with density 0.05 keeps exp(-0.5) = 0.61,
// and EXP2 keeps exp(-0.25) = 0.78. Alpha is not fogged.
TEST_F(StateFixture, PixelFogByEyeDepth) {
    // Eye depth 10 (RHW 0.1); fog colour white over red, with and without a pixel shader.
    device->SetTexture(0, nullptr);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    // Render states are 32-bit integers, and the fog distances and density travel as the bit
    // pattern of a float. A plain cast would convert 20.0f to the integer 20, which is a tiny
    // number when read as a float.
    auto bits = [](float f) {
        u32 u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    device->SetRenderState(D9RS_FOGENABLE, 1);
    device->SetRenderState(D9RS_FOGCOLOR, 0xFFFFFFFF);
    device->SetRenderState(D9RS_FOGSTART, bits(0.0f));
    device->SetRenderState(D9RS_FOGEND, bits(20.0f));
    device->SetRenderState(D9RS_FOGDENSITY, bits(0.05f));
    // Quad fixes RHW at 1, so this test needs vertices of its own. z stays 0.5 while 1 / RHW is
    // 10: fog taken from z would keep about 0.98 in linear mode instead of 0.5.
    Vtx q[4] = {{-0.5f, -0.5f, 0.5f, 0.1f, 0xFFFF0000, 0, 0}, {3.5f, -0.5f, 0.5f, 0.1f, 0xFFFF0000, 1, 0},
                {-0.5f, 3.5f, 0.5f, 0.1f, 0xFFFF0000, 0, 1}, {3.5f, 3.5f, 0.5f, 0.1f, 0xFFFF0000, 1, 1}};
    struct Row {
        u32 mode;
        float f;  // the factor kept of the drawn colour
    } rows[] = {{D9FOG_NONE, 1.0f}, {D9FOG_LINEAR, 0.5f}, {D9FOG_EXP, std::exp(-0.5f)}, {D9FOG_EXP2, std::exp(-0.25f)}};
    // The shader hands the diffuse colour on unchanged, so both passes of the loop share one table
    // of expected values, and fog has to be applied after the shader's output.
    std::vector<u32> ps = GlTestAssemble("ps_2_0\ndcl v0\nmov oC0, v0\n");
    ID9PixelShader* p = nullptr;
    ASSERT_EQ(device->CreatePixelShader(ps.data(), &p), D9_OK);
    // The cast gives both list entries the same type, which a braced list in a range loop needs.
    for (ID9PixelShader* shader : {(ID9PixelShader*)nullptr, p}) {
        device->SetPixelShader(shader);
        for (const Row& row : rows) {
            device->SetRenderState(D9RS_FOGTABLEMODE, row.mode);
            device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
            ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(Vtx)), D9_OK);
            ExpectNear(Pixel(), C4{1.0f, 1.0f, 1.0f - row.f, 1.0f - row.f}, shader ? "fog after a pixel shader" : "fog");
        }
    }
    device->SetPixelShader(nullptr);
    p->Release();
    device->SetRenderState(D9RS_FOGENABLE, 0);
}

// Draws in a row that change only the texture slot, an empty slot's sampler
// states or the vertex layout: each draws with its own stages, as a draw on
// its own would (the device keeps the last program and skips empty slots).
TEST_F(StateFixture, DrawsInARowFollowTheirTexturesAndVertexLayout) {
    // The same as Vtx without the coordinates, 20 bytes. It is drawn only under the FVF that
    // leaves out the texture set.
    struct PlainVtx {
        float x, y, z, rhw;
        u32 color;
    };
    const PlainVtx plain[4] = {{-0.5f, -0.5f, 0.5f, 1, kDiff}, {3.5f, -0.5f, 0.5f, 1, kDiff},
                               {-0.5f, 3.5f, 0.5f, 1, kDiff}, {3.5f, 3.5f, 0.5f, 1, kDiff}};
    // The order of the steps matters, since each one differs from the step before it in few states
    // and checks that nothing kept from that draw is wrongly reused. The texture has a single
    // texel, so point and linear filtering give the same colour and the expected value does not
    // depend on the filter.
    struct Step {
        const char* name;
        bool texture;    // the texture in slot 0
        u32 arg;         // stage 0's colour and alpha argument
        bool texCoords;  // the vertices carry a texture set
        u32 magFilter;   // slot 0's magnification filter
        u32 want;
    } steps[] = {
        {"texture", true, D9TA_TEXTURE, true, D9TEXF_POINT, kTex},
        {"slot emptied, diffuse", false, D9TA_DIFFUSE, true, D9TEXF_POINT, kDiff},
        {"empty slot's filter changed", false, D9TA_DIFFUSE, true, D9TEXF_LINEAR, kDiff},
        {"texture again", true, D9TA_TEXTURE, true, D9TEXF_LINEAR, kTex},
        {"no texture set in the vertices", true, D9TA_DIFFUSE, false, D9TEXF_LINEAR, kDiff},
        {"texture set back", true, D9TA_TEXTURE, true, D9TEXF_POINT, kTex},
        {"diffuse with the texture bound", true, D9TA_DIFFUSE, true, D9TEXF_POINT, kDiff},
    };
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    for (const Step& step : steps) {
        device->SetTexture(0, step.texture ? tex : nullptr);
        device->SetSamplerState(0, D9SAMP_MAGFILTER, step.magFilter);
        device->SetTextureStageState(0, D9TSS_COLORARG1, step.arg);
        device->SetTextureStageState(0, D9TSS_ALPHAARG1, step.arg);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        // Vertex format, array and stride change together; a 28-byte vertex read under the shorter
        // format, or the reverse, would misplace positions and colours.
        if (step.texCoords) {
            device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
            Quad(kDiff);
        } else {
            device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE);
            ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, plain, sizeof(PlainVtx)), D9_OK);
        }
        EXPECT_EQ(Pixel(), step.want) << step.name;
    }
}

// A pixel shader sampling an empty slot, twice in a row (the slot is left
// alone the second time); a texture uploaded in between (through the unit the
// empty slot uses) must not show in it.
TEST_F(StateFixture, AnEmptySlotStaysEmptyAcrossAnotherTexturesUpload) {
    // The shader outputs the sample of slot 0 as it is, so the pixel shows directly what the slot
    // holds.
    std::vector<u32> code = GlTestAssemble("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
    ASSERT_FALSE(code.empty());
    ID9PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(code.data(), &ps), D9_OK);
    device->SetPixelShader(ps);
    device->SetTexture(0, nullptr);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(kDiff);
    // The test does not fix which colour an empty slot gives. It records the first one and
    // requires only that it is not the fixture's texel, which was just unbound, and that later
    // draws repeat it.
    const u32 empty = Pixel();
    EXPECT_NE(empty, kTex);
    Quad(kDiff);
    EXPECT_EQ(Pixel(), empty);
    // This texture is filled but not yet bound. If its upload ended up in the empty slot, the next
    // draw would read 0xFF11EE22 instead of the recorded colour.
    ID9Texture* other = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &other, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(other->LockRect(0, &lr, nullptr, 0), D9_OK);
    *static_cast<u32*>(lr.bits) = 0xFF11EE22;
    other->UnlockRect(0);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(kDiff);
    EXPECT_EQ(Pixel(), empty) << std::hex << Pixel();
    // Set into the slot, it shows.
    device->SetTexture(0, other);
    Quad(kDiff);
    EXPECT_EQ(Pixel(), 0xFF11EE22u);
    device->SetTexture(0, nullptr);
    device->SetPixelShader(nullptr);
    ps->Release();
    other->Release();
}

TEST_F(StateFixture, SpecularAndFlatShading) {
    device->SetTexture(0, nullptr);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    struct S {
        float x, y, z, rhw;
        u32 diffuse, specular;
    };
    // d0 colours the first vertex alone and d1 the other three, so a flat-shaded result tells
    // which vertex supplied the colour.
    auto quad = [&](u32 d0, u32 d1, u32 specular) {
        S q[4] = {{-0.5f, -0.5f, 0.5f, 1, d0, specular}, {3.5f, -0.5f, 0.5f, 1, d1, specular},
                  {-0.5f, 3.5f, 0.5f, 1, d1, specular}, {3.5f, 3.5f, 0.5f, 1, d1, specular}};
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(S)), D9_OK);
    };
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_SPECULAR);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    quad(0xFF400000, 0xFF400000, 0xFF002000);
    EXPECT_EQ(Pixel(), 0xFF400000u);  // specular off by default
    // Specular is added after the stages: 0x400000 from the diffuse plus 0x002000 from the
    // specular gives 0x402000, with alpha left at 0xFF.
    device->SetRenderState(D9RS_SPECULARENABLE, 1);
    quad(0xFF400000, 0xFF400000, 0xFF002000);
    EXPECT_EQ(Pixel(), 0xFF402000u);
    device->SetRenderState(D9RS_SPECULARENABLE, 0);
    // Flat: the first triangle (covering pixel 1,1) takes its first vertex's colour.
    device->SetRenderState(D9RS_SHADEMODE, D9SHADE_FLAT);
    // Only vertex 0 is green. OpenGL by default takes the last vertex of a flat triangle, which
    // would give red here, and smooth shading would give a mixture, so pure green needs Direct3D's
    // first-vertex rule.
    quad(0xFF00FF00, 0xFFFF0000, 0);
    EXPECT_EQ(Pixel(), 0xFF00FF00u);
    device->SetRenderState(D9RS_SHADEMODE, D9SHADE_GOURAUD);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
}

TEST_F(StateFixture, SrgbTexturesDecodeWhenTheSamplerAsks) {
    ID9Texture* gray = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &gray, nullptr), D9_OK);
    D9LockedRect lr;
    gray->LockRect(0, &lr, nullptr, 0);
    *static_cast<u32*>(lr.bits) = 0xFF808080;
    gray->UnlockRect(0);
    device->SetTexture(0, gray);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(0xFFFFFFFF);
    // Without the sampler state the stored bytes come back undecoded. The same check after the
    // state is cleared again makes sure that decoding can be switched both ways on one texture.
    EXPECT_EQ(Pixel(), 0xFF808080u);
    device->SetSamplerState(0, D9SAMP_SRGBTEXTURE, 1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(0xFFFFFFFF);
    // ((128 / 255 + 0.055) / 1.055) ^ 2.4 = 0.2158 -> 55
    float lin = std::pow((128.0f / 255 + 0.055f) / 1.055f, 2.4f);
    // sRGB decoding applies to the colour channels only, so alpha stays at 1 while the three
    // others drop from 128 to about 55.
    ExpectNear(Pixel(), C4{1.0f, lin, lin, lin}, "sRGB decode");
    device->SetSamplerState(0, D9SAMP_SRGBTEXTURE, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(0xFFFFFFFF);
    EXPECT_EQ(Pixel(), 0xFF808080u);
    device->SetTexture(0, nullptr);
    gray->Release();
}

// A texture's first sRGB view is made while an earlier slot's texture is
// bound: the earlier slot still samples its own texture in that very draw.
TEST_F(StateFixture, AFirstSrgbViewLeavesTheEarlierSlotsTexture) {
    ID9Texture* black = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &black, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(black->LockRect(0, &lr, nullptr, 0), D9_OK);
    *static_cast<u32*>(lr.bits) = 0xFF000000;
    black->UnlockRect(0);
    // Stage 0 takes slot 0's texture, stage 1 adds slot 1's (black, read as sRGB).
    device->SetTexture(0, tex);
    device->SetTexture(1, black);
    // Black decodes to black, so the sRGB read adds nothing and the sum must be exactly kTex. If
    // making the view disturbed slot 0, the colour from stage 0 would be missing from the result.
    device->SetSamplerState(1, D9SAMP_SRGBTEXTURE, 1);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_TEXTURE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_TEXTURE);
    device->SetTextureStageState(1, D9TSS_COLOROP, D9TOP_ADD);
    device->SetTextureStageState(1, D9TSS_COLORARG1, D9TA_CURRENT);
    device->SetTextureStageState(1, D9TSS_COLORARG2, D9TA_TEXTURE);
    device->SetTextureStageState(1, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(1, D9TSS_ALPHAARG1, D9TA_CURRENT);
    // A stage uses the coordinate set of its own number by default. The vertices carry only set 0,
    // so stage 1 is pointed at it.
    device->SetTextureStageState(1, D9TSS_TEXCOORDINDEX, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(kDiff);
    EXPECT_EQ(Pixel(), kTex) << std::hex << Pixel();
    device->SetTextureStageState(1, D9TSS_COLOROP, D9TOP_DISABLE);
    device->SetTextureStageState(1, D9TSS_ALPHAOP, D9TOP_DISABLE);
    device->SetTexture(1, nullptr);
    black->Release();
}

TEST_F(StateFixture, DepthAndStencilTables) {
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    // Depth: the buffer cleared to 0.5, quads in front (0.25) and behind (0.75).
    device->SetRenderState(D9RS_ZENABLE, D9ZB_TRUE);
    // One comparison per row: z is the quad's depth, tested against a buffer cleared to 0.5, and
    // pass tells whether green replaces the black of the clear.
    struct Z {
        u32 func;
        float z;
        bool pass;
    } depth[] = {
        {D9CMP_LESS, 0.25f, true},     {D9CMP_LESS, 0.75f, false},     {D9CMP_LESS, 0.5f, false},
        {D9CMP_LESSEQUAL, 0.5f, true}, {D9CMP_GREATER, 0.75f, true},   {D9CMP_GREATER, 0.25f, false},
        {D9CMP_EQUAL, 0.5f, true},     {D9CMP_NOTEQUAL, 0.5f, false},  {D9CMP_NEVER, 0.25f, false},
        {D9CMP_ALWAYS, 0.75f, true},   {D9CMP_GREATEREQUAL, 0.5f, true},
    };
    for (const Z& z : depth) {
        device->SetRenderState(D9RS_ZFUNC, z.func);
        // Depth is cleared for each row because a passing quad writes its own z. The rows at
        // exactly 0.5 rely on the clear and the rasterised quad storing the same 24-bit value.
        device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0xFF000000, 0.5f, 0);
        Quad(0xFF00FF00, z.z);
        EXPECT_EQ(Pixel(), z.pass ? 0xFF00FF00u : 0xFF000000u) << "func " << z.func << " z " << z.z;
    }
    // Writes off: a later quad behind the first still passes LESSEQUAL against the cleared value.
    device->SetRenderState(D9RS_ZFUNC, D9CMP_LESSEQUAL);
    device->SetRenderState(D9RS_ZWRITEENABLE, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
    Quad(0xFF00FF00, 0.25f);
    Quad(0xFF0000FF, 0.75f);
    EXPECT_EQ(Pixel(), 0xFF0000FFu);
    device->SetRenderState(D9RS_ZWRITEENABLE, 1);
    // Depth bias (as the back end writes it, -2/65535): a coplanar second pass passes LESS.
    device->SetRenderState(D9RS_ZFUNC, D9CMP_LESS);
    // Without bias the second quad has the same depth as the first and fails LESS, so red stays.
    // With -2 / 65535, about 512 steps of a 24-bit buffer, it comes out nearer and green wins.
    for (bool biased : {false, true}) {
        float bias = biased ? -2.0f / 65535.0f : 0.0f;
        u32 bits;
        std::memcpy(&bits, &bias, 4);
        device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        // The first quad is drawn unbiased in both rounds, so only the second one moves relative
        // to it.
        device->SetRenderState(D9RS_DEPTHBIAS, 0);
        Quad(0xFFFF0000, 0.5f);
        device->SetRenderState(D9RS_DEPTHBIAS, bits);
        Quad(0xFF00FF00, 0.5f);
        EXPECT_EQ(Pixel(), biased ? 0xFF00FF00u : 0xFFFF0000u) << "bias " << biased;
    }
    device->SetRenderState(D9RS_DEPTHBIAS, 0);
    // The buffer still holds a depth of about 0.5 and the function is LESS, so Quad's default z of
    // 0.5 would fail the depth test and the stencil pass operation would not run.
    device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);

    // Stencil: one pass applies the operation, a second draws only where the value is the expected one.
    struct S {
        // Direct3D compares the reference with the stored value in that order. With 3 stored, LESS
        // passes for reference 2 and REPLACE writes 2; for reference 3 it fails and the default
        // fail operation keeps 3. The saturating operations stop at the ends, 255 and 0.
        u32 clear, func, ref, passOp;
        u32 expect;  // stencil after the first pass, or ~0 when its test fails
    } stencil[] = {
        {3, D9CMP_ALWAYS, 7, D9STENCILOP_REPLACE, 7},   {3, D9CMP_ALWAYS, 0, D9STENCILOP_INCRSAT, 4},
        {255, D9CMP_ALWAYS, 0, D9STENCILOP_INCRSAT, 255}, {3, D9CMP_ALWAYS, 0, D9STENCILOP_DECRSAT, 2},
        {0, D9CMP_ALWAYS, 0, D9STENCILOP_DECRSAT, 0},   {3, D9CMP_LESS, 2, D9STENCILOP_REPLACE, 2},
        {3, D9CMP_LESS, 3, D9STENCILOP_REPLACE, 3},     {3, D9CMP_ALWAYS, 0, D9STENCILOP_KEEP, 3},
    };
    device->SetRenderState(D9RS_STENCILENABLE, 1);
    for (const S& st : stencil) {
        device->Clear(0, nullptr, D9CLEAR_TARGET | D9CLEAR_STENCIL, 0xFF000000, 1.0f, st.clear);
        device->SetRenderState(D9RS_STENCILFUNC, st.func);
        device->SetRenderState(D9RS_STENCILREF, st.ref);
        device->SetRenderState(D9RS_STENCILPASS, st.passOp);
        // Colour writes are off while the stencil is changed, so the target stays black and any
        // green must come from the probing quad.
        device->SetRenderState(D9RS_COLORWRITEENABLE, 0);
        Quad(0xFFFFFFFF);
        device->SetRenderState(D9RS_COLORWRITEENABLE, 0xF);
        // Green appears only where the stencil equals the expected value, which makes the
        // otherwise invisible buffer readable through a colour. KEEP leaves it unchanged.
        device->SetRenderState(D9RS_STENCILFUNC, D9CMP_EQUAL);
        device->SetRenderState(D9RS_STENCILREF, st.expect);
        device->SetRenderState(D9RS_STENCILPASS, D9STENCILOP_KEEP);
        Quad(0xFF00FF00);
        EXPECT_EQ(Pixel(), 0xFF00FF00u) << "clear " << st.clear << " op " << st.passOp << " ref " << st.ref;
    }
    device->SetRenderState(D9RS_STENCILENABLE, 0);
}

// A depth clear leaves the stencil as it is, also where the device clears a
// stencil it knows to hold one value together with the depth (a plain fill on
// the software rasteriser): after draws that write it, clears of a part, and
// on another buffer.
TEST_F(StateFixture, ADepthClearLeavesTheStencilAsItIs) {
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    device->SetRenderState(D9RS_STENCILENABLE, 1);
    // Columns x0 <= x < x1 of the 4 x 4 target.
    auto columns = [&](float x0, float x1, u32 color) {
        // Pixel x has its centre at x, so edges at x0 - 0.5 and x1 - 0.5 cover x0 up to but not
        // including x1. Passing x0 greater than x1 gives a quad wound the other way, which the
        // two-sided case below uses.
        Vtx q[4] = {{x0 - 0.5f, -0.5f, 0.5f, 1, color, 0, 0}, {x1 - 0.5f, -0.5f, 0.5f, 1, color, 1, 0},
                    {x0 - 0.5f, 3.5f, 0.5f, 1, color, 0, 1}, {x1 - 0.5f, 3.5f, 0.5f, 1, color, 1, 1}};
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(Vtx)), D9_OK);
    };
    // Sets the stencil of the given columns to value and leaves the colour alone. The function,
    // reference and pass operation stay as set here, so later draws have to choose their own.
    auto writeStencil = [&](float x0, float x1, u32 value) {
        device->SetRenderState(D9RS_STENCILFUNC, D9CMP_ALWAYS);
        device->SetRenderState(D9RS_STENCILREF, value);
        device->SetRenderState(D9RS_STENCILPASS, D9STENCILOP_REPLACE);
        device->SetRenderState(D9RS_COLORWRITEENABLE, 0);
        columns(x0, x1, 0xFFFFFFFF);
        device->SetRenderState(D9RS_COLORWRITEENABLE, 0xF);
    };
    // Which columns hold `value`: "x" where they do, "." where not.
    auto holding = [&](u32 value) {
        // Only the colour is cleared, so stencil and depth keep what the test wants to inspect.
        // The quad runs with KEEP, which allows several calls in a row to look at the same
        // contents.
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
        device->SetRenderState(D9RS_STENCILFUNC, D9CMP_EQUAL);
        device->SetRenderState(D9RS_STENCILREF, value);
        device->SetRenderState(D9RS_STENCILPASS, D9STENCILOP_KEEP);
        columns(0, 4, 0xFF00FF00);
        std::vector<u32> px = GlTestReadBackBuffer(device);
        std::string where;
        // Row 1 stands for the whole height, since the quads and clear rectangles used here run
        // from top to bottom.
        for (u32 x = 0; x < 4; ++x) where += px[4 + x] == 0xFF00FF00u ? 'x' : '.';
        return where;
    };
    const u32 kDepth = D9CLEAR_ZBUFFER | D9CLEAR_TARGET;
    // A new buffer holds 0; a depth clear's stencil argument is not used.
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 9);
    EXPECT_EQ(holding(0), "xxxx");
    // What a draw wrote stays through depth clears.
    writeStencil(0, 2, 7);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(7), "xx..");
    EXPECT_EQ(holding(0), "..xx");
    // A stencil clear of all of it, then of a part (with another value, and
    // with the value it held); draws that only test it change nothing.
    const D9Rect right = {2, 0, 4, 4}, left = {0, 0, 1, 4};
    device->Clear(0, nullptr, D9CLEAR_STENCIL, 0xFF000000, 1.0f, 3);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(3), "xxxx");
    // The right half becomes 5 while the left stays 3, so the buffer no longer holds one value. A
    // depth clear that refilled the stencil with a single remembered value would lose one of the
    // halves.
    device->Clear(1, &right, D9CLEAR_STENCIL, 0xFF000000, 1.0f, 5);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(5), "..xx");
    EXPECT_EQ(holding(3), "xx..");
    device->Clear(0, nullptr, D9CLEAR_STENCIL, 0xFF000000, 1.0f, 4);
    // The opposite case: a partial clear writes the value that is already there, and all four
    // columns still hold 4 afterwards.
    device->Clear(1, &left, D9CLEAR_STENCIL, 0xFF000000, 1.0f, 4);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(4), "xxxx");
    writeStencil(3, 4, 6);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(4), "xxx.");
    // Two-sided: the other side's operations write too (a quad wound the other way).
    device->Clear(0, nullptr, D9CLEAR_STENCIL, 0xFF000000, 1.0f, 4);
    // The default culling drops counter-clockwise triangles, so the reversed quad below would not
    // be drawn at all without this.
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    device->SetRenderState(D9RS_TWOSIDEDSTENCILMODE, 1);
    device->SetRenderState(D9RS_STENCILFUNC, D9CMP_ALWAYS);
    device->SetRenderState(D9RS_STENCILPASS, D9STENCILOP_KEEP);
    device->SetRenderState(D9RS_CCW_STENCILFUNC, D9CMP_ALWAYS);
    // The front side keeps and only the counter-clockwise side increments. Column 3 going from 4
    // to 5 therefore shows that the second set of operations wrote the stencil.
    device->SetRenderState(D9RS_CCW_STENCILPASS, D9STENCILOP_INCR);
    device->SetRenderState(D9RS_COLORWRITEENABLE, 0);
    // Edges at 3.5 and 2.5 in swapped order cover column 3 with reversed winding.
    columns(4, 3, 0xFFFFFFFF);
    device->SetRenderState(D9RS_COLORWRITEENABLE, 0xF);
    device->SetRenderState(D9RS_TWOSIDEDSTENCILMODE, 0);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(5), "...x");
    EXPECT_EQ(holding(4), "xxx.");
    // Another buffer holds its own; the first keeps what it held.
    ID9Surface* first = nullptr;
    ID9Surface* second = nullptr;
    ASSERT_EQ(device->GetDepthStencilSurface(&first), D9_OK);
    ASSERT_EQ(device->CreateDepthStencilSurface(4, 4, D9FMT_D24S8, D9MULTISAMPLE_NONE, 0, false, &second, nullptr),
              D9_OK);
    device->SetDepthStencilSurface(second);
    // The new buffer starts with a stencil of 0 while the first one still holds 4 4 4 5. What is
    // known about one buffer's stencil must not be carried over to the other when they are
    // swapped.
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(0), "xxxx");
    writeStencil(1, 2, 8);
    device->SetDepthStencilSurface(first);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(4), "xxx.");
    device->SetDepthStencilSurface(second);
    device->Clear(0, nullptr, kDepth, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(holding(8), ".x..");
    // The original buffer goes back on the device before both references are given up.
    device->SetDepthStencilSurface(first);
    first->Release();
    second->Release();
    device->SetRenderState(D9RS_STENCILENABLE, 0);
}

TEST_F(StateFixture, BumpMappingProjectionAndCubeTextures) {
    // Stage 0 perturbs stage 1's coordinates by its (du, dv) through the bump matrix.
    ID9Texture* bump = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_V8U8, D9POOL_MANAGED, &bump, nullptr), D9_OK);
    D9LockedRect lr;
    bump->LockRect(0, &lr, nullptr, 0);
    // V8U8 stores signed bytes, where 127 stands for 1.0. dv is 0, so only u can move.
    static_cast<i8*>(lr.bits)[0] = 127;  // du = 1
    static_cast<i8*>(lr.bits)[1] = 0;
    bump->UnlockRect(0);
    ID9Texture* stripes = nullptr;  // 4x1: red, green, blue, white
    ASSERT_EQ(device->CreateTexture(4, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &stripes, nullptr), D9_OK);
    stripes->LockRect(0, &lr, nullptr, 0);
    const u32 colors[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    std::memcpy(lr.bits, colors, 16);
    stripes->UnlockRect(0);
    device->SetTexture(0, bump);
    device->SetTexture(1, stripes);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_BUMPENVMAP);
    device->SetTextureStageState(0, D9TSS_TEXCOORDINDEX, 0);
    // With du = 1 this entry moves u by a quarter, exactly one texel of the four-texel stripes.
    // Like the fog values, matrix entries are handed over as float bit patterns.
    float m00 = 0.25f, zero = 0.0f;
    u32 bits;
    std::memcpy(&bits, &m00, 4);
    device->SetTextureStageState(0, D9TSS_BUMPENVMAT00, bits);
    std::memcpy(&bits, &zero, 4);
    device->SetTextureStageState(0, D9TSS_BUMPENVMAT11, bits);
    device->SetTextureStageState(1, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(1, D9TSS_COLORARG1, D9TA_TEXTURE);
    device->SetTextureStageState(1, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(1, D9TSS_ALPHAARG1, D9TA_TEXTURE);
    // Both stages read coordinate set 0, the only one in the vertices; stage 1 then adds the
    // offset from stage 0 to it.
    device->SetTextureStageState(1, D9TSS_TEXCOORDINDEX, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Quad(0xFFFFFFFF);
    // Pixel (1, 1) samples u = 0.375; moved by 127/127 * 0.25 to 0.625: the blue stripe.
    EXPECT_EQ(Pixel(), 0xFF0000FFu);
    // Stage 1 is switched off so that the parts below see the result of stage 0 alone.
    device->SetTexture(1, nullptr);
    device->SetTextureStageState(1, D9TSS_COLOROP, D9TOP_DISABLE);
    device->SetTextureStageState(1, D9TSS_ALPHAOP, D9TOP_DISABLE);
    bump->Release();

    // Projected coordinates: (u, v, 0, q) divided by q.
    device->SetTexture(0, stripes);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    // With this flag the coordinates are divided by the last component of the set, here q = 2.
    // Without the division u would be 0.75, which lies two texels further on than the green one
    // expected.
    device->SetTextureStageState(0, D9TSS_TEXTURETRANSFORMFLAGS, D9TTFF_PROJECTED);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1 | (2u << 16));  // one 4-float coordinate set
    struct V4 {
        float x, y, z, rhw;
        u32 c;
        float u, v, r, q;
    } quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 0, 0, 0, 2}, {3.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 2, 0, 0, 2},
                 {-0.5f, 3.5f, 0.5f, 1, 0xFFFFFFFF, 0, 2, 0, 2}, {3.5f, 3.5f, 0.5f, 1, 0xFFFFFFFF, 2, 2, 0, 2}};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V4)), D9_OK);
    EXPECT_EQ(Pixel(), 0xFF00FF00u);  // u = 0.75 / 2 = 0.375 -> texel 1
    device->SetTextureStageState(0, D9TSS_TEXTURETRANSFORMFLAGS, D9TTFF_DISABLE);
    stripes->Release();

    // A cube texture sampled with a direction: +X face.
    ID9CubeTexture* cube = nullptr;
    ASSERT_EQ(device->CreateCubeTexture(1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    for (u32 f = 0; f < 6; ++f) {
        cube->LockRect(f, 0, &lr, nullptr, 0);
        *static_cast<u32*>(lr.bits) = f == D9CUBEMAP_FACE_POSITIVE_X ? 0xFFFF00FFu : 0xFF000000u;
        cube->UnlockRect(f, 0);
    }
    device->SetTexture(0, cube);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1 | (1u << 16));  // one 3-float coordinate set
    // All four vertices carry the direction (1, 0, 0), so each pixel looks along +X and
    // interpolation cannot lead to another face.
    struct V3 {
        float x, y, z, rhw;
        u32 c;
        float u, v, w;
    } cq[4] = {{-0.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 1, 0, 0}, {3.5f, -0.5f, 0.5f, 1, 0xFFFFFFFF, 1, 0, 0},
               {-0.5f, 3.5f, 0.5f, 1, 0xFFFFFFFF, 1, 0, 0}, {3.5f, 3.5f, 0.5f, 1, 0xFFFFFFFF, 1, 0, 0}};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, cq, sizeof(V3)), D9_OK);
    EXPECT_EQ(Pixel(), 0xFFFF00FFu);
    device->SetTexture(0, nullptr);
    cube->Release();
}

}  // namespace
