// Shader model 3 on the GL device: vs_3_0 outputs meet ps_3_0 inputs by
// semantic, vertex textures, flow control, predicates and vPos.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

// Each test assembles shader model 3 source, draws a quad onto a 16 x 8 target and compares pixels
// read back with colours worked out by hand. The usual path is Vs and Ps to build shaders, binding
// them on the device, DrawQuad to clear and draw, then Read for the pixels row by row, with pixel
// (x, y) at y * W + x. Bound shaders and constants stay on the device from one draw to the next
// within a test, so later steps build on earlier ones. Shaders returned by Vs and Ps belong to the
// test, which must release them.
struct Sm3Fixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    ID9VertexDeclaration* decl = nullptr;
    static constexpr u32 W = 16, H = 8;

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device)) GTEST_SKIP() << "no GL device through surfaceless EGL";
        // A four-float position fills bytes 0 to 15, so the texture coordinate starts at 16. This
        // must stay in step with the members of V, whose size is the stride of the draws.
        const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0},
                                         {0, 16, D9DECLTYPE_FLOAT2, 0, D9DECLUSAGE_TEXCOORD, 0},
                                         D9DECL_END};
        // A fatal failure here keeps the test body from running, but gtest still calls TearDown.
        ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
        // Without culling, the winding of a quad's triangles cannot decide whether it shows.
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    }
    // Runs after a skipped SetUp too, hence the check for a device. The declaration is unbound
    // before its release, and the device goes last because the earlier calls need it.
    void TearDown() override {
        if (device) {
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
            device->SetVertexDeclaration(nullptr);
            D9SafeRelease(decl);
        }
        GlTestReleaseDevice(object, device);
    }
    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
    // creation therefore comes back as null with the source in the message, and callers check the
    // pointer where they go on to depend on it.
    ID9VertexShader* Vs(const char* source) {
        std::vector<u32> code = GlTestAssemble(source);
        ID9VertexShader* v = nullptr;
        EXPECT_EQ(device->CreateVertexShader(code.data(), &v), D9_OK) << source;
        return v;
    }
    // Works like Vs, including the null result on failure and the caller's duty to release.
    ID9PixelShader* Ps(const char* source) {
        std::vector<u32> code = GlTestAssemble(source);
        ID9PixelShader* p = nullptr;
        EXPECT_EQ(device->CreatePixelShader(code.data(), &p), D9_OK) << source;
        return p;
    }
    // Clip-space position followed by one texture coordinate, in the order the declaration in
    // SetUp describes.
    struct V {
        float x, y, z, w, u, v;
    };
    // A quad over the whole target (clip space) with u running 0..1 left to right.
    void DrawQuad() {
        // Strip order: top left, top right, bottom left, bottom right. With w at 1 the positions
        // are already the final -1..1 coordinates.
        const V quad[4] = {{-1, 1, 0.5f, 1, 0, 0}, {1, 1, 0.5f, 1, 1, 0}, {-1, -1, 0.5f, 1, 0, 1}, {1, -1, 0.5f, 1, 1, 1}};
        device->SetVertexDeclaration(decl);
        // Clearing to zero before each draw stops the previous case's colour from passing as this
        // one's.
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x00000000, 1.0f, 0);
        // A failed ASSERT leaves only this helper, and the calling test carries on to its own
        // pixel checks.
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    }
    std::vector<u32> Read() { return GlTestReadBackBuffer(device); }
};

// A colour (0..1 channels) as the A8R8G8B8 word the target stores.
u32 Argb(float r, float g, float b, float a) {
    // Clamps first, then rounds to the nearest byte: 0.25 gives 63.75 and so 64, 0.75 gives 191.25
    // and so 191, and 0.5 gives 127.5, which lround takes up to 128.
    auto c = [](float v) { return u32(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f)); };
    return (c(a) << 24) | (c(r) << 16) | (c(g) << 8) | c(b);
}

// Compares byte by byte with a tolerance of 1, since a value such as 0.5 lies halfway between 127
// and 128 and may be stored as either. Comparing whole words would let a step in one channel look
// like a huge difference.
void ExpectNearArgb(u32 got, u32 want, const std::string& what) {
    for (int shift : {0, 8, 16, 24})
        EXPECT_NEAR(int((got >> shift) & 0xFF), int((want >> shift) & 0xFF), 1)
            << what << std::hex << " got " << got << " want " << want;
}

TEST_F(Sm3Fixture, OutputsMeetInputsBySemanticNotByRegister) {
    // Each output register carries a different permutation of c0.
    ID9VertexShader* vs = Vs(
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_position o0\n"
        "dcl_texcoord3 o1\n"
        "dcl_normal o2\n"
        "dcl_color o3\n"
        "dcl_color1 o4\n"
        "dcl_texcoord9 o5\n"
        "dcl_tangent o6\n"
        "def c0, 0.25, 0.5, 0.75, 1.0\n"
        "mov o0, v0\n"
        "mov o1, c0.xyzw\n"
        "mov o2, c0.yzwx\n"
        "mov o3, c0.zwxy\n"
        "mov o4, c0.wxyz\n"
        "mov o5, c0.xxyy\n"
        "mov o6, c0.zzww\n");
    ASSERT_NE(vs, nullptr);
    device->SetVertexShader(vs);
    // Each expected colour is the swizzle of c0 written to that semantic. For dcl_normal it is
    // c0.yzwx, so (0.25, 0.5, 0.75, 1) becomes (0.5, 0.75, 1, 0.25).
    struct Case {
        const char* decl;  // the pixel shader's input declaration (read from v5, then v0)
        u32 expect;
    } cases[] = {
        {"dcl_texcoord3", Argb(0.25f, 0.5f, 0.75f, 1.0f)},
        {"dcl_normal", Argb(0.5f, 0.75f, 1.0f, 0.25f)},
        {"dcl_color", Argb(0.75f, 1.0f, 0.25f, 0.5f)},
        {"dcl_color1", Argb(1.0f, 0.25f, 0.5f, 0.75f)},
        {"dcl_texcoord9", Argb(0.25f, 0.25f, 0.5f, 0.5f)},
        {"dcl_tangent", Argb(0.75f, 0.75f, 1.0f, 1.0f)},
        {"dcl_binormal", 0x00000000u},  // not written by the vertex shader: zero
    };
    // Reading every semantic through both v5 and v0 shows that the input's number does not matter.
    // Matching by number would give v0 the position from o0 and v5 the contents of o5, whatever
    // the declaration said.
    for (const Case& c : cases)
        for (int reg : {5, 0}) {
            std::string src = "ps_3_0\n" + std::string(c.decl) + " v" + std::to_string(reg) + "\nmov oC0, v" +
                              std::to_string(reg) + "\n";
            ID9PixelShader* ps = Ps(src.c_str());
            ASSERT_NE(ps, nullptr);
            device->SetPixelShader(ps);
            DrawQuad();
            std::vector<u32> px = Read();
            // Every vertex outputs the same constants, so interpolation changes nothing and the
            // corner pixel must match the inner one.
            ExpectNearArgb(px[3 * W + 5], c.expect, src);
            ExpectNearArgb(px[0], c.expect, src);
            device->SetPixelShader(nullptr);
            ps->Release();
        }
    // Two semantics in one shader, in the other order of registers.
    ID9PixelShader* ps = Ps("ps_3_0\ndcl_normal v0\ndcl_texcoord3 v1\nadd r0, v0, v1\nmul oC0, r0, c0\n");
    // The sum of the two inputs is (0.75, 1.25, 1.75, 1.25). Halving it brings all channels below
    // 1, so the target does not clamp them and a wrong input would show.
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    device->SetPixelShaderConstantF(0, half, 1);
    device->SetPixelShader(ps);
    DrawQuad();
    ExpectNearArgb(Read()[2 * W + 9], Argb(0.375f, 0.625f, 0.875f, 0.625f), "normal + texcoord3");

    // vs_3_0 feeding the fixed-function stages: colour 0 is the diffuse colour.
    device->SetPixelShader(nullptr);
    // With no pixel shader bound, stage 0 passes its first argument through for colour and alpha.
    // The result is what the vertex shader wrote to dcl_color, c0.zwxy, or (0.75, 1, 0.25, 0.5).
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    DrawQuad();
    ExpectNearArgb(Read()[4 * W + 4], Argb(0.75f, 1.0f, 0.25f, 0.5f), "fixed stages after vs_3_0");
    ps->Release();
    vs->Release();
}

TEST_F(Sm3Fixture, RegistersCarryingSeveralSemantics) {
    // The vertex shader packs texture coordinates 0 (xy) and 1 (zw) into o1,
    // and the fog (x) with colour 1 (yzw) into o2; pixel shaders read them
    // packed the same way, the other way, or on their own.
    ID9VertexShader* vs = Vs(
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_position o0\n"
        "dcl_texcoord0 o1.xy\n"
        "dcl_texcoord1 o1.zw\n"
        "dcl_color1 o2.yzw\n"
        "dcl_fog o2.x\n"
        "def c0, 0.25, 0.5, 0.75, 1.0\n"
        "mov o0, v0\n"
        "mov o1, c0\n"
        "mov o2, c0.wzyx\n");
    // o2 receives c0.wzyx = (1, 0.75, 0.5, 0.25), so the fog is 1 and colour 1 holds 0.75, 0.5,
    // 0.25 in y, z and w. Texture coordinate 1 likewise has its values in z and w, not in x and y.
    ASSERT_NE(vs, nullptr);
    device->SetVertexShader(vs);
    // The second case joins two separate inputs, taking z and w from texture coordinate 1. The
    // third overwrites x, which the vertex shader never wrote for colour 1, so the result does not
    // depend on it. The fourth puts the fog in green over black.
    struct Case {
        const char* source;
        u32 expect;
    } cases[] = {
        {"ps_3_0\ndcl_texcoord0 v0.xy\ndcl_texcoord1 v0.zw\nmov oC0, v0\n", Argb(0.25f, 0.5f, 0.75f, 1.0f)},
        {"ps_3_0\ndcl_texcoord1 v3\ndcl_texcoord0 v1\nmov r0, v1\nmov r0.zw, v3\nmov oC0, r0\n",
         Argb(0.25f, 0.5f, 0.75f, 1.0f)},
        {"ps_3_0\ndcl_color1 v2\nmov r0, v2\nmov r0.x, c0.x\nmov oC0, r0\n", Argb(0.0f, 0.75f, 0.5f, 0.25f)},
        {"ps_3_0\ndcl_fog v4\nmov r0, c0\nmov r0.y, v4.x\nmov oC0, r0\n", Argb(0.0f, 1.0f, 0.0f, 1.0f)},
    };
    // This is the pixel shader's c0. The vertex shader's c0 comes from its own def and is a
    // separate register.
    const float c0[4] = {0, 0, 0, 1};
    device->SetPixelShaderConstantF(0, c0, 1);
    for (const Case& c : cases) {
        ID9PixelShader* ps = Ps(c.source);
        ASSERT_NE(ps, nullptr);
        device->SetPixelShader(ps);
        DrawQuad();
        ExpectNearArgb(Read()[3 * W + 5], c.expect, c.source);
        device->SetPixelShader(nullptr);
        ps->Release();
    }
    device->SetVertexShader(nullptr);
    vs->Release();
}

TEST_F(Sm3Fixture, PixelShaderThreeOnPretransformedVertices) {
    // ps_3_0 reading the colour and texture coordinate of XYZRHW vertices.
    ID9PixelShader* ps = Ps("ps_3_0\ndcl_color v3\ndcl_texcoord0 v1.xy\nmov r0, v3\nmov r0.g, v1.x\nmov oC0, r0\n");
    ASSERT_NE(ps, nullptr);
    device->SetPixelShader(ps);
    // The flags fix the vertex layout as position with rhw, then colour, then texture coordinate,
    // which is the member order of R.
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
    struct R {
        float x, y, z, rhw;
        u32 color;
        float u, v;
    };
    // Direct3D 9 puts pixel centres at whole coordinates, so a quad from -0.5 to 15.5 by -0.5 to
    // 7.5 covers exactly the 16 x 8 pixels.
    const float r = float(W) - 0.5f, b = float(H) - 0.5f;
    const R quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0xFF4000C0, 0, 0}, {r, -0.5f, 0.5f, 1, 0xFF4000C0, 1, 0},
                       {-0.5f, b, 0.5f, 1, 0xFF4000C0, 0, 1}, {r, b, 0.5f, 1, 0xFF4000C0, 1, 1}};
    // DrawQuad cannot serve here, as it would set the clip-space declaration and its own vertices.
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(R)), D9_OK);
    std::vector<u32> px = Read();
    // Red and blue come from the vertex colour, while green is replaced by u, which at the centre
    // of column x is (x + 0.5) / 16. Column 5 gives 0.34375, or 88 as a byte.
    for (u32 x : {0u, 5u, 15u})
        ExpectNearArgb(px[2 * W + x], Argb(0x40 / 255.0f, (x + 0.5f) / W, 0xC0 / 255.0f, 1.0f), "x " + std::to_string(x));
    device->SetPixelShader(nullptr);
    ps->Release();
}

TEST_F(Sm3Fixture, CapabilitiesSayShaderModelThreeAndVertexTextures) {
    D9Caps caps{};
    ASSERT_EQ(device->GetDeviceCaps(&caps), D9_OK);
    EXPECT_EQ(caps.vertexShaderVersion, D9VsVersion(3, 0));
    EXPECT_EQ(caps.pixelShaderVersion, D9PsVersion(3, 0));
    // These formats must be reported as readable by a vertex shader through the query usage flag.
    for (u32 format : {u32(D9FMT_A8R8G8B8), u32(D9FMT_R32F), u32(D9FMT_A32B32G32R32F), u32(D9FMT_A16B16G16R16F)})
        EXPECT_EQ(object->CheckDeviceFormat(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, D9USAGE_QUERY_VERTEXTEXTURE, D9RTYPE_TEXTURE,
                                            format),
                  D9_OK)
            << D9FormatName(format);
    // A palettized format must be refused, which shows that the query tells formats apart and does
    // not agree to everything.
    EXPECT_EQ(object->CheckDeviceFormat(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, D9USAGE_QUERY_VERTEXTEXTURE, D9RTYPE_TEXTURE,
                                        D9FMT_P8),
              D9ERR_NOTAVAILABLE);
}

TEST_F(Sm3Fixture, VertexTexturesAreReadByTexldl) {
    // A 2x1 texture on vertex sampler 0: the left half of the quad takes texel 0, the right texel 1.
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    // Texel 0 is opaque green and texel 1 opaque red. Channels of only 0 or 255 allow the exact
    // comparisons below.
    static_cast<u32*>(lr.bits)[0] = 0xFF00FF00;
    static_cast<u32*>(lr.bits)[1] = 0xFFFF0000;
    tex->UnlockRect(0);
    // texldl takes its mip level from the coordinate's w. A two-float input is filled up with z =
    // 0 and w = 1, so the shader zeroes z and w to ask for level 0.
    ID9VertexShader* vs = Vs(
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_texcoord0 v1\n"
        "dcl_2d s0\n"
        "dcl_position o0\n"
        "dcl_color o1\n"
        "def c0, 0, 0, 0, 0\n"
        "mov r1, v1\n"
        "mov r1.zw, c0.xy\n"
        "texldl r0, r1, s0\n"
        "mov o0, v0\n"
        "mov o1, r0\n");
    ID9PixelShader* ps = Ps("ps_3_0\ndcl_color v0\nmov oC0, v0\n");
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(ps, nullptr);
    // Vertex samplers have their own numbers, starting at D9_VERTEXTEXTURESAMPLER0. Shader
    // register s0 of the vertex shader reads from this one.
    EXPECT_EQ(device->SetTexture(D9_VERTEXTEXTURESAMPLER0, tex), D9_OK);
    // Point filtering returns a texel unmixed, so the two halves keep pure colours.
    EXPECT_EQ(device->SetSamplerState(D9_VERTEXTEXTURESAMPLER0, D9SAMP_MINFILTER, D9TEXF_POINT), D9_OK);
    EXPECT_EQ(device->SetSamplerState(D9_VERTEXTEXTURESAMPLER0, D9SAMP_MAGFILTER, D9TEXF_POINT), D9_OK);
    EXPECT_EQ(device->SetSamplerState(D9_VERTEXTEXTURESAMPLER0, D9SAMP_MIPFILTER, D9TEXF_NONE), D9_OK);
    u32 value = 0;
    EXPECT_EQ(device->GetSamplerState(D9_VERTEXTEXTURESAMPLER0, D9SAMP_MINFILTER, &value), D9_OK);
    EXPECT_EQ(value, u32(D9TEXF_POINT));
    ID9BaseTexture* got = nullptr;
    EXPECT_EQ(device->GetTexture(D9_VERTEXTEXTURESAMPLER0, &got), D9_OK);
    EXPECT_EQ(got, tex);
    // GetTexture hands out a reference of its own, which has to be given back separately from tex.
    D9SafeRelease(got);
    // Numbers between the pixel and the vertex samplers, and past the last, are no samplers.
    EXPECT_EQ(device->SetTexture(16, tex), D9ERR_INVALIDCALL);
    // Four vertex samplers exist, at offsets 0 to 3, so offset 4 is the first number past them.
    EXPECT_EQ(device->SetTexture(D9_VERTEXTEXTURESAMPLER0 + 4, tex), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(D9_DMAPSAMPLER, D9SAMP_MINFILTER, D9TEXF_POINT), D9ERR_INVALIDCALL);
    device->SetVertexShader(vs);
    device->SetPixelShader(ps);
    // Each half gets its own quad with one texture coordinate at all four corners.
    const V quads[12] = {{-1, 1, 0.5f, 1, 0.25f, 0.5f}, {0, 1, 0.5f, 1, 0.25f, 0.5f}, {-1, -1, 0.5f, 1, 0.25f, 0.5f},
                         {0, 1, 0.5f, 1, 0.25f, 0.5f},  {0, -1, 0.5f, 1, 0.25f, 0.5f}, {-1, -1, 0.5f, 1, 0.25f, 0.5f},
                         {0, 1, 0.5f, 1, 0.75f, 0.5f},  {1, 1, 0.5f, 1, 0.75f, 0.5f}, {0, -1, 0.5f, 1, 0.75f, 0.5f},
                         {1, 1, 0.5f, 1, 0.75f, 0.5f},  {1, -1, 0.5f, 1, 0.75f, 0.5f}, {0, -1, 0.5f, 1, 0.75f, 0.5f}};
    // The texture is read per vertex and the colour then interpolated. The halves therefore share
    // no vertices: along the middle edge each has its own copies, with u at 0.25 or 0.75, the
    // centres of the two texels.
    device->SetVertexDeclaration(decl);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 4, quads, sizeof(V)), D9_OK);
    std::vector<u32> px = Read();
    // Column 2 lies in the left half, columns 0 to 7, and column 13 in the right half, columns 8
    // to 15.
    EXPECT_EQ(px[3 * W + 2], 0xFF00FF00u);
    EXPECT_EQ(px[3 * W + 13], 0xFFFF0000u);
    device->SetTexture(D9_VERTEXTEXTURESAMPLER0, nullptr);
    vs->Release();
    ps->Release();
    tex->Release();
}

// Replaces the instruction "mov r5.<mask>, c7" of assembled bytecode by the
// same move predicated on p0 (the assembler has no syntax for predicates),
// with the predicate token after the destination or after the source.
bool Predicate(std::vector<u32>* code, u32 predicate, bool afterDestination) {
    // Starts at 1 to pass over the version token, and the bound leaves room for the three tokens
    // of a mov. Every position is tried, not only instruction starts, so the strict pattern below
    // has to identify the move.
    for (size_t i = 1; i + 2 < code->size(); ++i) {
        u32 op = (*code)[i], dst = (*code)[i + 1], src = (*code)[i + 2];
        // Opcode 1 is mov. The low 11 bits of an operand are its register number and bits 28 to 30
        // its type, 0 for a temporary and 2 for a constant, so this matches r5 as destination and
        // c7 as source.
        if ((op & 0xFFFF) == 1 && (dst & 0x7FF) == 5 && ((dst >> 28) & 7) == 0 && (src & 0x7FF) == 7 &&
            ((src >> 28) & 7) == 2) {
            (*code)[i] = (op & ~0x0F000000u) | 0x03000000u | 0x10000000u;  // three parameters, predicated
            // Offset 2 lands between destination and source, offset 3 after the source. The one
            // added token matches the length raised from two to three in the opcode. Only the
            // first match is changed.
            code->insert(code->begin() + long(i) + (afterDestination ? 2 : 3), predicate);
            return true;
        }
    }
    // No such move was found and the code is untouched; the caller asserts on this so that an
    // unpredicated shader is not tested by mistake.
    return false;
}

TEST_F(Sm3Fixture, LoopsBranchesBreaksPredicatesAndRelativeAddressing) {
    const char* source =
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_position o0\n"
        "dcl_color o1\n"
        "defi i0, 3, 0, 1, 0\n"
        "defi i1, 4, 0, 1, 0\n"
        "def c0, 0, 0.0625, 0.5, 1\n"
        "def c1, 0.25, 0, 0, 0\n"
        "mov r0, c0.x\n"
        "mov r5, c0.x\n"
        "rep i0\n"
        "  add r0.x, r0.x, c0.y\n"  // 3 x 1/16
        "endrep\n"
        "loop aL, i1\n"
        "  add r0.y, r0.y, c[aL + 10].x\n"  // c10..c13
        "endloop\n"
        "if_gt r0.x, c0.z\n"
        "  mov r0.z, c0.w\n"
        "else\n"
        "  mov r0.z, c0.z\n"
        "endif\n"
        "rep i0\n"
        "  add r0.w, r0.w, c1.x\n"
        "  break_ge r0.w, c1.x\n"  // leaves after the first turn
        "endrep\n"
        "setp_gt p0, r0, c1.x\n"  // x 0.1875 no, y 0.5 yes, z 0.5 yes, w 0.25 no
        "if p0.w\n"
        "  mov r5.w, c7.x\n"  // p0.w false: w stays 0
        "endif\n"
        "add r0.w, r0.w, r5.w\n"
        "mov o0, v0\n"
        "mov o1, r0\n";
    std::vector<u32> code = GlTestAssemble(source);
    // Values for c10 to c13. The loop runs aL from 0 to 3 and sums their x: 0.125 + 0.0625 + 0.125
    // + 0.1875 = 0.5. The entries differ from one another, so most wrong indexes change the sum.
    const float c[4][4] = {{0.125f, 0, 0, 0}, {0.0625f, 0, 0, 0}, {0.125f, 0, 0, 0}, {0.1875f, 0, 0, 0}};
    device->SetVertexShaderConstantF(10, &c[0][0], 4);
    const float seven[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    device->SetVertexShaderConstantF(7, seven, 1);
    ID9VertexShader* vs = nullptr;
    ASSERT_EQ(device->CreateVertexShader(code.data(), &vs), D9_OK);
    ID9PixelShader* ps = Ps("ps_3_0\ndcl_color v0\nmov oC0, v0\n");
    device->SetVertexShader(vs);
    device->SetPixelShader(ps);
    DrawQuad();
    // Red is 3 x 0.0625 = 0.1875. As that is not above 0.5, the else branch sets blue to 0.5.
    // Alpha stops at 0.25 because the break leaves on the first turn; three full turns would give
    // 0.75.
    ExpectNearArgb(Read()[3 * W + 7], Argb(0.1875f, 0.5f, 0.5f, 0.25f), "flow control");

    // With p0.w true the move runs: w gains c7.x.
    device->SetVertexShader(nullptr);
    vs->Release();
    std::string flipped = source;
    // The replaced text is exactly 20 characters long. With ge in place of gt, w = 0.25 passes
    // against 0.25, so r5.w takes 0.5 from c7 and alpha becomes 0.25 + 0.5 = 0.75.
    flipped.replace(flipped.find("setp_gt p0, r0, c1.x"), 20, "setp_ge p0, r0, c1.x");
    code = GlTestAssemble(flipped.c_str());
    ASSERT_EQ(device->CreateVertexShader(code.data(), &vs), D9_OK);
    device->SetVertexShader(vs);
    DrawQuad();
    ExpectNearArgb(Read()[3 * W + 7], Argb(0.1875f, 0.5f, 0.5f, 0.75f), "predicated move");
    device->SetVertexShader(nullptr);
    vs->Release();

    // Relative addressing into constants the shader defines reads the defined values.
    const float zero[4] = {0, 0, 0, 0};
    // Sets the device's own c21 to zero first, so a relative read that missed the shader's def
    // would come out black.
    device->SetVertexShaderConstantF(21, zero, 1);
    // The integer constant means one turn with aL starting at 1, so c[aL + 20] is c21. If the loop
    // did not run, r0 would keep the 0.25 of c20.
    vs = Vs("vs_3_0\n"
            "dcl_position v0\n"
            "dcl_position o0\n"
            "dcl_color o1\n"
            "defi i0, 1, 1, 1, 0\n"
            "def c20, 0.25, 0.25, 0.25, 0.25\n"
            "def c21, 0.5, 0.75, 1.0, 1.0\n"
            "mov r0, c20\n"
            "loop aL, i0\n"
            "  mov r0, c[aL + 20]\n"
            "endloop\n"
            "mov o0, v0\n"
            "mov o1, r0\n");
    ASSERT_NE(vs, nullptr);
    device->SetVertexShader(vs);
    DrawQuad();
    ExpectNearArgb(Read()[3 * W + 7], Argb(0.5f, 0.75f, 1.0f, 1.0f), "defined constants read relatively");
    device->SetVertexShader(nullptr);
    vs->Release();

    // Predicated moves: p0 = (0.25, 0.5, 0.75, 1) > 0.6 = (false, false, true, true);
    // r5 starts at 0.5 and takes c7 = 1 where its predicate component holds.
    const float one[4] = {1, 1, 1, 1};
    // Replaces the 0.5 that c7 held for the earlier shaders.
    device->SetVertexShaderConstantF(7, one, 1);
    const char* predicated =
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_position o0\n"
        "dcl_color o1\n"
        "def c0, 0.25, 0.5, 0.75, 1\n"
        "def c1, 0.6, 0.5, 0, 0\n"
        "setp_gt p0, c0, c1.x\n"
        "mov r5, c1.y\n"
        "mov r5, c7\n"
        "mov o0, v0\n"
        "mov o1, r5\n";
    // Bits 16 to 23 of the predicate token hold the swizzle, two bits per component. E4 keeps x,
    // y, z, w in place, while a 3 in all four fields repeats p0.w. That component is true, so the
    // last case moves all of c7.
    struct Case {
        u32 predicate;  // p0 with its swizzle and modifier
        bool afterDestination;
        float expect[4];
    } cases[] = {
        {0xB0E41000u, true, {0.5f, 0.5f, 1, 1}},          // (p0) mov r5, c7
        {0xB0E41000u, false, {0.5f, 0.5f, 1, 1}},         // the predicate token after the source
        {0xBDE41000u, true, {1, 1, 0.5f, 0.5f}},          // (!p0)
        {0xB0001000u | (3u << 16) | (3u << 18) | (3u << 20) | (3u << 22), true, {1, 1, 1, 1}},  // (p0.w)
    };
    // Assembles afresh for each case because Predicate edits the code in place, and a second edit
    // would act on an already changed instruction.
    for (const Case& c : cases) {
        std::vector<u32> code = GlTestAssemble(predicated);
        ASSERT_TRUE(Predicate(&code, c.predicate, c.afterDestination));
        ASSERT_EQ(device->CreateVertexShader(code.data(), &vs), D9_OK);
        device->SetVertexShader(vs);
        DrawQuad();
        ExpectNearArgb(Read()[3 * W + 7], Argb(c.expect[0], c.expect[1], c.expect[2], c.expect[3]),
                       "predicate " + std::to_string(c.predicate));
        device->SetVertexShader(nullptr);
        vs->Release();
    }
    ps->Release();
}

TEST_F(Sm3Fixture, IntegerAndBooleanConstantsSteerFlowControl) {
    // rep i1 adds c1 i1.x times; if b2 takes c3; the pixel shader's b0 doubles the colour.
    ID9VertexShader* vs = Vs(
        "vs_3_0\n"
        "dcl_position v0\n"
        "dcl_position o0\n"
        "dcl_color o1\n"
        "mov r0, c0\n"
        "rep i1\n"
        "  add r0.x, r0.x, c1.x\n"
        "endrep\n"
        "if b2\n"
        "  mov r0.y, c3.y\n"
        "endif\n"
        "mov o0, v0\n"
        "mov o1, r0\n");
    ID9PixelShader* ps = Ps("ps_3_0\ndcl_color v0\nmov r0, v0\nif b0\n  add r0.z, r0.z, r0.z\nendif\nmov oC0, r0\n");
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(ps, nullptr);
    // Rows are c0 to c3. c0 is the starting colour (0, 0, 0.25, 1), c1.x the step added to red,
    // and c3.y the green taken when b2 is set.
    const float c[4][4] = {{0, 0, 0.25f, 1}, {0.125f, 0, 0, 0}, {0, 0, 0, 0}, {0, 0.75f, 0, 0}};
    device->SetVertexShaderConstantF(0, &c[0][0], 4);
    device->SetVertexShader(vs);
    device->SetPixelShader(ps);
    // Red is count x 0.125, so 3 turns give 0.375 and 5 give 0.625; a count of 0 must skip the
    // body altogether. Only the last case sets the pixel shader's b0, which doubles blue from 0.25
    // to 0.5.
    struct Case {
        i32 count, vertexBool, pixelBool;
        float r, g, b;
    } cases[] = {{0, 0, 0, 0, 0, 0.25f}, {3, 0, 0, 0.375f, 0, 0.25f}, {5, 1, 0, 0.625f, 0.75f, 0.25f},
                 {2, 1, 1, 0.25f, 0.75f, 0.5f}};
    for (const Case& k : cases) {
        // rep uses only the first component, the number of turns.
        const i32 i1[4] = {k.count, 0, 1, 0};
        const i32 b2 = k.vertexBool, b0 = k.pixelBool;
        // The shaders stay bound through all cases, so each draw has to pick up the new constants
        // without a shader being set again. Vertex and pixel booleans are set through separate
        // calls and do not share registers.
        ASSERT_EQ(device->SetVertexShaderConstantI(1, i1, 1), D9_OK);
        ASSERT_EQ(device->SetVertexShaderConstantB(2, &b2, 1), D9_OK);
        ASSERT_EQ(device->SetPixelShaderConstantB(0, &b0, 1), D9_OK);
        DrawQuad();
        ExpectNearArgb(Read()[3 * W + 7], Argb(k.r, k.g, k.b, 1.0f), "rep " + std::to_string(k.count));
    }
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    vs->Release();
    ps->Release();
}

TEST_F(Sm3Fixture, VPosGivesThePixelCoordinates) {
    ID9VertexShader* vs = Vs("vs_3_0\ndcl_position v0\ndcl_position o0\nmov o0, v0\n");
    // c0.x is 1/255, so a coordinate n is stored as the byte n. The first move clears red, green
    // and blue and sets alpha to 1.
    ID9PixelShader* ps = Ps(
        "ps_3_0\n"
        "dcl vPos.xy\n"
        "def c0, 0.003921568627, 0, 0, 1\n"
        "mov r0, c0.zzzw\n"
        "mul r0.xy, vPos.xy, c0.x\n"
        "mov oC0, r0\n");
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(ps, nullptr);
    device->SetVertexShader(vs);
    device->SetPixelShader(ps);
    DrawQuad();
    std::vector<u32> px = Read();
    // Pixel (9, 3) must read 0xFF090300. Rows 0, 3 and 7 also catch a vertical flip, since OpenGL
    // counts rows from the bottom: row 3 of 8 would then read 4.
    for (u32 y : {0u, 3u, 7u})
        for (u32 x : {0u, 9u, 15u}) EXPECT_EQ(px[y * W + x], 0xFF000000u | (x << 16) | (y << 8)) << x << "," << y;
    vs->Release();
    ps->Release();
}

}  // namespace
