// Effects on the recording device: after BeginPass the device holds exactly
// the render states, sampler states, stage states and shader constants the
// effect says, and nothing else changed; descriptions, lookups and getters;
// errors with file and line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Port/D3dx/FxEffect.h"
#include "Port/D3dx/FxShaderCompile.h"

namespace {

// Float-valued states are stored on the device as u32, so expectations must hold the float's bit
// pattern, not its converted value: Bits(0.5f) is 0x3F000000, where a cast would give 0. The
// memcpy reads the bits without breaking the aliasing rules.
u32 Bits(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Every render, sampler and stage state of a device, to see what a pass changed.
struct DeviceState {
    // All vectors start zeroed at full size, so Read can write through raw element addresses
    // without resizing. Sampler and stage states lie flat, one unit after the other: state s of
    // sampler i is at i * D9SAMP_COUNT + s.
    std::vector<u32> render = std::vector<u32>(D9RS_COUNT);
    std::vector<u32> sampler = std::vector<u32>(D9_SAMPLERS * D9SAMP_COUNT);
    std::vector<u32> stage = std::vector<u32>(D9_STAGES * D9TSS_COUNT);
    // Constants are held for registers c0 to c31, four floats each. A test that sets a higher
    // register needs a larger size here and a larger count in Read.
    std::vector<float> vsConst = std::vector<float>(32 * 4);
    std::vector<float> psConst = std::vector<float>(32 * 4);

    // Takes a snapshot by querying the device one state at a time. The getters' results are not
    // checked, and the object should be freshly made so that no older values remain in it.
    void Read(ID9Device* d) {
        for (u32 s = 0; s < D9RS_COUNT; ++s) d->GetRenderState(s, &render[s]);
        for (u32 i = 0; i < D9_SAMPLERS; ++i)
            for (u32 s = 0; s < D9SAMP_COUNT; ++s) d->GetSamplerState(i, s, &sampler[i * D9SAMP_COUNT + s]);
        for (u32 i = 0; i < D9_STAGES; ++i)
            for (u32 s = 0; s < D9TSS_COUNT; ++s) d->GetTextureStageState(i, s, &stage[i * D9TSS_COUNT + s]);
        d->GetVertexShaderConstantF(0, vsConst.data(), 32);
        d->GetPixelShaderConstantF(0, psConst.data(), 32);
    }
};

// Gives each test its own object and device, so states set by one test cannot leak into the next.
// gtest builds a new fixture for every TEST_F.
class FxEffectTest : public ::testing::Test {
protected:
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;

    // A failed ASSERT here keeps the test body from running, but TearDown still runs. That is why
    // both pointers start as null and are checked there.
    void SetUp() override {
        object = RecordingCreateObject(D9_SDK_VERSION);
        ASSERT_NE(object, nullptr);
        D9PresentParams pp;
        pp.backBufferWidth = 1;
        pp.backBufferHeight = 1;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        pp.swapEffect = D9SWAPEFFECT_COPY;
        ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device),
                  D9_OK);
    }
    void TearDown() override {
        // The count must reach zero, so a test that leaves something holding a device reference
        // fails here. The device goes before the object that created it.
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }

    // Compiles effect text under the name "test.fx", which is the file name the error messages
    // then carry. Without `errors`, creation has to succeed and the compiler's text is shown on
    // failure. With `errors`, the result is left to the caller, who gets the text and a null
    // pointer if creation failed. The caller owns the returned effect and must release it.
    IFxEffect* Create(const std::string& src, std::string* errors = nullptr, IFxInclude* include = nullptr) {
        IFxEffect* e = nullptr;
        IFxBuffer* buf = nullptr;
        D9Result r = FxCreateEffect(device, src.data(), u32(src.size()), nullptr, include, FXSHADER_NO_PRESHADER, &e,
                                    &buf, "test.fx");
        // The text is copied into a string because the buffer is released on the next line. No
        // buffer at all counts as empty text.
        std::string text = buf ? static_cast<const char*>(buf->GetBufferPointer()) : "";
        if (buf) buf->Release();
        if (errors) *errors = text;
        else EXPECT_EQ(r, D9_OK) << text;
        return D9Succeeded(r) ? e : nullptr;
    }
};

// One changed value on the device. The kind decides how the other fields are read: Render ignores
// `index`, and for the constant kinds `state` is the component within the register.
struct Expect {
    enum Kind { Render, Sampler, Stage, VsConst, PsConst } kind;
    u32 index;  // sampler/stage/register
    u32 state;
    u32 value;  // state value, or the bits of one float of a constant (state = component 0..3)
};

// Expectations for consecutive constant registers from `first`, added to `more`.
std::vector<Expect> Registers(Expect::Kind kind, u32 first, std::vector<float> values, std::vector<Expect> more) {
    // Value i lands in register first + i / 4, component i % 4. With first = 4, the value at i = 6
    // goes to c5, component 2. Since `more` is returned with the new entries added, calls can be
    // nested to gather several register ranges into one list.
    for (u32 i = 0; i < values.size(); ++i) more.push_back({kind, first + i / 4, i % 4, Bits(values[i])});
    return more;
}

// Each case is an effect with one technique and one pass, and the list of all device values that
// pass must change. Anything not listed has to stay as it was, so a state added to a source needs
// an entry in its list too.
TEST_F(FxEffectTest, PassesSetExactlyWhatTheEffectSays) {
    struct Case {
        const char* name;
        const char* src;
        // States are given by their raw device numbers, and values as the device stores them.
        // ColorWriteEnable = Red | Green | Alpha becomes 1 | 2 | 8 = 0xB, float4(1, 0, 0, 1) for
        // TextureFactor is packed to 0xFFFF0000 with alpha on top, and float states go through
        // Bits. A matrix assigned directly fills registers row by row, while one fed through a
        // shader's constant table goes in by columns. A float3 is padded with 0, as {0.5, -1, 2,
        // 0} in c5 shows.
        std::vector<Expect> expect;
    } cases[] = {
        {"render states",
         "technique t { pass p {\n"
         "  ZEnable = true; ZWriteEnable = FALSE; ZFunc = LessEqual; CullMode = None; FillMode = Wireframe;\n"
         "  AlphaBlendEnable = true; SrcBlend = SrcAlpha; DestBlend = InvSrcAlpha; BlendOp = RevSubtract;\n"
         "  AlphaTestEnable = TRUE; AlphaRef = 128; AlphaFunc = GreaterEqual; ColorWriteEnable = Red | Green | Alpha;\n"
         "  StencilEnable = true; StencilFunc = Less; StencilPass = IncrSat; StencilFail = Replace; StencilZFail = DecrSat;\n"
         "  StencilRef = 3; StencilMask = 0xF0; StencilWriteMask = 0x0F; ShadeMode = Flat; Lighting = false;\n"
         "  FogEnable = true; FogTableMode = Linear; FogStart = 0.5; FogEnd = 100; FogDensity = 0.25f; FogColor = 0x00FF8000;\n"
         "  TextureFactor = float4(1, 0, 0, 1); DitherEnable = true; SpecularEnable = true; LastPixel = false;\n"
         "  RangeFogEnable = true; DepthBias = -0.001; SlopeScaleDepthBias = 2; Wrap0 = U | V; BlendFactor = 0x80808080;\n"
         "  SeparateAlphaBlendEnable = true; SrcBlendAlpha = One; DestBlendAlpha = Zero; BlendOpAlpha = Max;\n"
         "} }\n",
         {{Expect::Render, 0, 7, 1},          {Expect::Render, 0, 14, 0},       {Expect::Render, 0, 23, 4},
          {Expect::Render, 0, 22, 1},         {Expect::Render, 0, 8, 2},        {Expect::Render, 0, 27, 1},
          {Expect::Render, 0, 19, 5},         {Expect::Render, 0, 20, 6},       {Expect::Render, 0, 171, 3},
          {Expect::Render, 0, 15, 1},         {Expect::Render, 0, 24, 128},     {Expect::Render, 0, 25, 7},
          {Expect::Render, 0, 168, 0xB},      {Expect::Render, 0, 52, 1},       {Expect::Render, 0, 56, 2},
          {Expect::Render, 0, 55, 4},         {Expect::Render, 0, 53, 3},       {Expect::Render, 0, 54, 5},
          {Expect::Render, 0, 57, 3},         {Expect::Render, 0, 58, 0xF0},    {Expect::Render, 0, 59, 0x0F},
          {Expect::Render, 0, 9, 1},          {Expect::Render, 0, 137, 0},      {Expect::Render, 0, 28, 1},
          {Expect::Render, 0, 35, 3},         {Expect::Render, 0, 36, Bits(0.5f)}, {Expect::Render, 0, 37, Bits(100.0f)},
          {Expect::Render, 0, 38, Bits(0.25f)}, {Expect::Render, 0, 34, 0x00FF8000}, {Expect::Render, 0, 60, 0xFFFF0000},
          {Expect::Render, 0, 26, 1},         {Expect::Render, 0, 29, 1},       {Expect::Render, 0, 16, 0},
          {Expect::Render, 0, 48, 1},         {Expect::Render, 0, 195, Bits(-0.001f)}, {Expect::Render, 0, 175, Bits(2.0f)},
          {Expect::Render, 0, 128, 3},        {Expect::Render, 0, 193, 0x80808080}, {Expect::Render, 0, 206, 1},
          {Expect::Render, 0, 207, 2},        {Expect::Render, 0, 208, 1},      {Expect::Render, 0, 209, 5}}},
        {"sampler states through a sampler parameter and by number",
         "texture tex;\n"
         "sampler s < string Texture = \"tex\"; > = sampler_state { Texture = <tex>; MinFilter = Linear; MagFilter = Point;\n"
         "  MipFilter = Anisotropic; AddressU = Clamp; AddressV = Mirror; AddressW = Border; BorderColor = 0xFF00FF00;\n"
         "  MipMapLodBias = -0.5; MaxAnisotropy = 4; MaxMipLevel = 2; SRGBTexture = true; };\n"
         "technique t { pass p { Sampler[3] = (s); MinFilter[5] = Point; AddressU[5] = MirrorOnce; } }\n",
         {{Expect::Sampler, 3, 6, 2},  {Expect::Sampler, 3, 5, 1},  {Expect::Sampler, 3, 7, 3},
          {Expect::Sampler, 3, 1, 3},  {Expect::Sampler, 3, 2, 2},  {Expect::Sampler, 3, 3, 4},
          {Expect::Sampler, 3, 4, 0xFF00FF00}, {Expect::Sampler, 3, 8, Bits(-0.5f)}, {Expect::Sampler, 3, 10, 4},
          {Expect::Sampler, 3, 9, 2},  {Expect::Sampler, 3, 11, 1}, {Expect::Sampler, 5, 6, 1},
          {Expect::Sampler, 5, 1, 5}}},
        {"texture stages",
         "technique t { pass p { ColorOp[1] = Modulate2x; ColorArg1[1] = Texture | Complement; AlphaOp[0] = SelectArg1;\n"
         "  AlphaArg1[0] = Diffuse; TexCoordIndex[2] = CameraSpaceNormal | 1; TextureTransformFlags[0] = Count2 | Projected;\n"
         "  BumpEnvMat00[1] = 0.5; Constant[3] = 0x11223344; } }\n",
         {{Expect::Stage, 1, 1, 5},  {Expect::Stage, 1, 2, 0x12},      {Expect::Stage, 0, 4, 2},
          {Expect::Stage, 0, 5, 0},  {Expect::Stage, 2, 11, 0x10001},  {Expect::Stage, 0, 24, 258},
          {Expect::Stage, 1, 7, Bits(0.5f)}, {Expect::Stage, 3, 32, 0x11223344}}},
        {"shader constants from values and parameters",
         "float4x4 m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};\n"
         "float3 v = {0.5, -1, 2};\n"
         "technique t { pass p { VertexShaderConstant4[4] = <m>; PixelShaderConstantF[2] = float4(1, 2, 3, 4);\n"
         "  PixelShaderConstant1[5] = <v>; VertexShaderConstant[0] = {9, 8, 7, 6, 5, 4, 3, 2}; } }\n",
         Registers(Expect::VsConst, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                   Registers(Expect::PsConst, 2, {1, 2, 3, 4},
                             Registers(Expect::PsConst, 5, {0.5f, -1, 2, 0},
                                       Registers(Expect::VsConst, 0, {9, 8, 7, 6, 5, 4, 3, 2}, {}))))},
        {"asm shaders fed through their constant tables",
         "float4x4 wvp : WORLDVIEWPROJECTION : register(c0) = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};\n"
         "float4 tint < string UiName = \"Tint\"; > = {0.25, 0.5, 0.75, 1};\n"
         "float4 unused = {7, 7, 7, 7};\n"
         "texture baseTex;\n"
         "sampler sampler0 < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; MinFilter = Linear; AddressU = Clamp; };\n"
         "technique t { pass p < string psC1 = \"tint\"; string psC2 = \"unused\"; > {\n"
         "  VertexShader = asm { vs_2_0\n dcl_position v0\n m4x4 oPos, v0, c0\n };\n"
         "  PixelShader = asm { ps_2_0\n def c0, 1, 0, 0, 1\n dcl t0.xy\n dcl_2d s0\n texld r0, t0, s0\n"
         "    mul r0, r0, c1\n add r0, r0, c0\n mov oC0, r0\n };\n"
         "} }\n",
         // column-major: register i holds column i
         Registers(Expect::VsConst, 0, {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16},
                   Registers(Expect::PsConst, 1, {0.25f, 0.5f, 0.75f, 1},
                             {{Expect::Sampler, 0, 6, 2}, {Expect::Sampler, 0, 1, 3}}))},
    };
    // The cases share one device, so each relies on End of the case before it having put the
    // states back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the asm case, the pass annotation psC1 ties `tint` to c1. psC2 names `unused`, but
        // the shader never reads c2, so the list has no entry for it and c2 must keep its old
        // value.
        IFxEffect* e = Create(c.src);
        ASSERT_NE(e, nullptr);
        DeviceState before, after;
        // The baseline is taken after the effect is created and before Begin, so the comparison
        // measures just what Begin and BeginPass do.
        before.Read(device);
        u32 passes = 0;
        // The technique is chosen before Begin, as a change is refused while a pass is active.
        ASSERT_EQ(e->SetTechnique(e->GetTechnique(0)), D9_OK);
        ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
        EXPECT_EQ(passes, 1u);
        ASSERT_EQ(e->BeginPass(0), D9_OK);
        after.Read(device);
        // Starting from a copy of the baseline turns "nothing else changed" into a plain
        // comparison: entries the case does not name keep their old value in `expected`.
        DeviceState expected = before;
        for (const Expect& x : c.expect) {
            // Turns the (index, state) pair into the flat position used by DeviceState. Sampler 3,
            // state 6 is element 3 * D9SAMP_COUNT + 6, and c5 component 2 is float 5 * 4 + 2 = 22.
            switch (x.kind) {
                case Expect::Render: expected.render[x.state] = x.value; break;
                case Expect::Sampler: expected.sampler[x.index * D9SAMP_COUNT + x.state] = x.value; break;
                case Expect::Stage: expected.stage[x.index * D9TSS_COUNT + x.state] = x.value; break;
                // x.value holds the bits of a float, so they are copied; an assignment would
                // convert the integer to a number.
                case Expect::VsConst: std::memcpy(&expected.vsConst[x.index * 4 + x.state], &x.value, 4); break;
                case Expect::PsConst: std::memcpy(&expected.psConst[x.index * 4 + x.state], &x.value, 4); break;
            }
        }
        // EXPECT rather than ASSERT, so that one run reports every wrong state with its number
        // instead of stopping at the first.
        for (u32 s = 0; s < D9RS_COUNT; ++s) EXPECT_EQ(after.render[s], expected.render[s]) << "render state " << s;
        for (u32 i = 0; i < after.sampler.size(); ++i)
            EXPECT_EQ(after.sampler[i], expected.sampler[i]) << "sampler " << i / D9SAMP_COUNT << " state " << i % D9SAMP_COUNT;
        for (u32 i = 0; i < after.stage.size(); ++i)
            EXPECT_EQ(after.stage[i], expected.stage[i]) << "stage " << i / D9TSS_COUNT << " state " << i % D9TSS_COUNT;
        // Constants are compared as floats, so -0 equals 0. Writing the test as !(a == b) makes a
        // NaN count as a difference, and a message is produced just for registers that differ.
        for (u32 i = 0; i < after.vsConst.size(); ++i)
            if (!(after.vsConst[i] == expected.vsConst[i])) ADD_FAILURE() << "vs c" << i / 4 << "." << i % 4 << " = " << after.vsConst[i];
        for (u32 i = 0; i < after.psConst.size(); ++i)
            if (!(after.psConst[i] == expected.psConst[i])) ADD_FAILURE() << "ps c" << i / 4 << "." << i % 4 << " = " << after.psConst[i];
        // The pass is closed before the effect, the reverse of the order in which they were
        // opened.
        EXPECT_EQ(e->EndPass(), D9_OK);
        EXPECT_EQ(e->End(), D9_OK);
        // End puts back what Begin found.
        DeviceState restored;
        // The third snapshot is compared with the baseline for render, sampler and stage states.
        // Shader constants are not part of this comparison.
        restored.Read(device);
        EXPECT_EQ(restored.render, before.render);
        EXPECT_EQ(restored.sampler, before.sampler);
        EXPECT_EQ(restored.stage, before.stage);
        // Must happen before TearDown, which expects the device's last reference to be its own.
        e->Release();
    }
}

// Asm source has no named constants, so the table has to be put together from the effect: `wvp`
// from its register(c0), `tint` from the pass annotation psC3, and `baseSampler` from the
// assignment to Sampler[1]. The test reads the finished bytecode back to see that all three
// arrived.
TEST_F(FxEffectTest, AsmShadersCarryAConstantTableAndTheirInputs) {
    IFxEffect* e = Create(
        "float4x4 wvp : register(c0);\n"
        "float4 tint;\n"
        "texture baseTex;\n"
        "sampler baseSampler = sampler_state { Texture = <baseTex>; };\n"
        "technique t { pass p < string psC3 = \"tint\"; > {\n"
        "  Sampler[1] = (baseSampler);\n"
        "  VertexShader = asm { vs_2_0\n dcl_position v0\n dcl_texcoord3 v1\n dcl_normal v2\n"
        "    m4x4 oPos, v0, c0\n mov oT0, v1\n mov oT1, v2\n };\n"
        "  PixelShader = asm { ps_2_0\n dcl t0.xy\n dcl_2d s1\n texld r0, t0, s1\n mul r0, r0, c3\n mov oC0, r0\n };\n"
        "} }\n");
    ASSERT_NE(e, nullptr);
    FxPassDesc pd;
    // The function pointers in the description are used until the end of the test, so the effect
    // is released last.
    ASSERT_EQ(e->GetPassDesc(e->GetPass(e->GetTechnique(0), 0), &pd), D9_OK);
    ASSERT_NE(pd.vertexShaderFunction, nullptr);
    ASSERT_NE(pd.pixelShaderFunction, nullptr);
    // The first token holds the shader kind in its high half, 0xFFFE for vertex and 0xFFFF for
    // pixel, and the version in its low half, 0x0200 for 2.0.
    EXPECT_EQ(pd.vertexShaderFunction[0], 0xFFFE0200u);
    EXPECT_EQ(pd.pixelShaderFunction[0], 0xFFFF0200u);

    struct Row {
        const char* name;
        u32 set, index, count;
    };
    // An ASSERT inside the lambda leaves the lambda and not the test, so after a failed check the
    // following ones still run. Rows must stand in table order, because they are compared by
    // index.
    auto check = [](const u32* fn, std::vector<Row> rows) {
        // The description gives a bare pointer without a length, so the size has to be worked out
        // from the bytecode before the table can be read.
        u32 size = FxShaderSize(fn, 1u << 16);
        ASSERT_GT(size, 0u);
        IFxConstantTable* t = nullptr;
        ASSERT_EQ(FxGetShaderConstantTable(fn, size, &t), D9_OK);
        FxConstantTableDesc td;
        ASSERT_EQ(t->GetDesc(&td), D9_OK);
        // The table repeats the shader's version token, which must be the one the bytecode begins
        // with.
        EXPECT_EQ(td.version, fn[0]);
        ASSERT_EQ(td.constants, rows.size());
        for (u32 i = 0; i < td.constants; ++i) {
            FxConstantDesc cd[16];
            // `n` goes in as the capacity of `cd` and comes back as the number of descriptions
            // written, so it is reset for every constant.
            u32 n = 16;
            ASSERT_EQ(t->GetConstantDesc(t->GetConstant(nullptr, i), cd, &n), D9_OK);
            EXPECT_EQ(n, 1u);
            EXPECT_STREQ(cd[0].name, rows[i].name);
            EXPECT_EQ(cd[0].registerSet, rows[i].set);
            EXPECT_EQ(cd[0].registerIndex, rows[i].index);
            EXPECT_EQ(cd[0].registerCount, rows[i].count);
        }
        // The first row is also looked up by name, which must lead to the same register as the
        // lookup by index did.
        EXPECT_NE(t->GetConstantByName(nullptr, rows[0].name), nullptr);
        FxConstantDesc byName;
        u32 one = 1;
        EXPECT_EQ(t->GetConstantDesc(rows[0].name, &byName, &one), D9_OK);  // a name as the handle
        EXPECT_EQ(byName.registerIndex, rows[0].index);
        t->Release();
    };
    // A 4x4 matrix takes four registers, c0 to c3. The float4 takes one, and the sampler is
    // counted in its own register set, where index 1 means s1.
    check(pd.vertexShaderFunction, {{"wvp", FXRS_FLOAT4, 0, 4}});
    check(pd.pixelShaderFunction, {{"tint", FXRS_FLOAT4, 3, 1}, {"baseSampler", FXRS_SAMPLER, 1, 1}});

    u32 vsSize = FxShaderSize(pd.vertexShaderFunction, 1u << 16);
    FxSemantic sem[8];
    u32 n = 8;
    // As with constants, `n` is the capacity on the way in and the number found on the way out.
    // The inputs come in the order of their dcl lines.
    ASSERT_EQ(FxGetShaderInputSemantics(pd.vertexShaderFunction, vsSize, sem, &n), D9_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(sem[0].usage, u32(D9DECLUSAGE_POSITION));
    EXPECT_EQ(sem[1].usage, u32(D9DECLUSAGE_TEXCOORD));
    // The usage index comes from the semantic and not from the input register: dcl_texcoord3 v1
    // gives 3, not 1.
    EXPECT_EQ(sem[1].usageIndex, 3u);
    EXPECT_EQ(sem[2].usage, u32(D9DECLUSAGE_NORMAL));
    // Counting only, and a buffer too small.
    u32 count = 0;
    // With no array to fill, the capacity of 0 is no error and the call just returns the number of
    // inputs.
    EXPECT_EQ(FxGetShaderInputSemantics(pd.vertexShaderFunction, vsSize, nullptr, &count), D9_OK);
    EXPECT_EQ(count, 3u);
    // Cut bytecode is refused, not overrun.
    EXPECT_EQ(FxGetShaderInputSemantics(pd.vertexShaderFunction, vsSize - 1, sem, &n), D9ERR_INVALIDCALL);
    // Starts as null so that the check after the call shows that a refused call hands out no
    // table.
    IFxConstantTable* none = nullptr;
    EXPECT_EQ(FxGetShaderConstantTable(pd.vertexShaderFunction, 3, &none), FXERR_INVALIDDATA);
    EXPECT_EQ(none, nullptr);
    e->Release();
}

// One effect with a parameter of each kind the test needs is described first, then read through
// the getters. Later checks depend on earlier ones in places, since `f`, `v`, `b` and `str` are
// reused and the setters change the effect's values.
TEST_F(FxEffectTest, DescriptionsLookupsAndGetters) {
    IFxEffect* e = Create(
        "float4x4 wvp : WorldViewProjection;\n"
        "row_major float3x4 rm;\n"
        "float scale < string UiName = \"Scale\"; float UiMin = -2; float UiMax = 4.5; bool Global = true; > = 1.5;\n"
        "float4 colour : DIFFUSE < string token = \"col\"; bool ColorPower = true; > = {0.1, 0.2, 0.3, 0.4};\n"
        "float2 pair = {3, 4};\n"
        "bool flag = true; int count = 7; float arr[3] = {1, 2, 3};\n"
        "texture2D t2 < string ResourceName = \"base.dds\"; string TexGen[2] = {\"texCoord0\", \"normal_View_reflect\"};"
        " bool ForceReference = true; >;\n"
        "textureCUBE tc; texture t;\n"
        "sampler s < string Texture = \"t\"; > = sampler_state { Texture = <t>; }; sampler2D s2; samplerCUBE sc;\n"
        "string ZentorixMaterial < string SortOrder = \"Opaque occluder\"; string Description = \"a\\\\nb\"; > = \"m\";\n"
        "struct Light { float3 dir; float4 col; }; Light light;\n"
        "technique h_base < string Quality = \"high\"; > { pass p0 < bool AutoGenVS = true; > { } pass p1 { } }\n"
        "technique l_base { pass { } }\n");
    ASSERT_NE(e, nullptr);
    FxEffectDesc ed;
    ASSERT_EQ(e->GetDesc(&ed), D9_OK);
    // Sixteen variables are declared. The struct type `Light` is not one of them, but the variable
    // `light` is.
    EXPECT_EQ(ed.parameters, 16u);
    EXPECT_EQ(ed.techniques, 2u);

    struct Row {
        const char* name;
        const char* semantic;
        // `elements` is 0 for anything that is not an array, so `arr` has 3 and a plain float 0.
        // Objects and structs have 0 rows and columns, and `members` is set just for the struct.
        u32 cls, type, rows, cols, elements, annotations, members;
    } rows[] = {
        {"wvp", "WorldViewProjection", FXPC_MATRIX_COLUMNS, FXPT_FLOAT, 4, 4, 0, 0, 0},
        {"rm", nullptr, FXPC_MATRIX_ROWS, FXPT_FLOAT, 3, 4, 0, 0, 0},
        {"scale", nullptr, FXPC_SCALAR, FXPT_FLOAT, 1, 1, 0, 4, 0},
        {"colour", "DIFFUSE", FXPC_VECTOR, FXPT_FLOAT, 1, 4, 0, 2, 0},
        {"pair", nullptr, FXPC_VECTOR, FXPT_FLOAT, 1, 2, 0, 0, 0},
        {"flag", nullptr, FXPC_SCALAR, FXPT_BOOL, 1, 1, 0, 0, 0},
        {"count", nullptr, FXPC_SCALAR, FXPT_INT, 1, 1, 0, 0, 0},
        {"arr", nullptr, FXPC_SCALAR, FXPT_FLOAT, 1, 1, 3, 0, 0},
        {"t2", nullptr, FXPC_OBJECT, FXPT_TEXTURE2D, 0, 0, 0, 3, 0},
        {"tc", nullptr, FXPC_OBJECT, FXPT_TEXTURECUBE, 0, 0, 0, 0, 0},
        {"t", nullptr, FXPC_OBJECT, FXPT_TEXTURE, 0, 0, 0, 0, 0},
        {"s", nullptr, FXPC_OBJECT, FXPT_SAMPLER, 0, 0, 0, 1, 0},
        {"s2", nullptr, FXPC_OBJECT, FXPT_SAMPLER2D, 0, 0, 0, 0, 0},
        {"sc", nullptr, FXPC_OBJECT, FXPT_SAMPLERCUBE, 0, 0, 0, 0, 0},
        {"ZentorixMaterial", nullptr, FXPC_OBJECT, FXPT_STRING, 0, 0, 0, 2, 0},
        {"light", nullptr, FXPC_STRUCT, FXPT_VOID, 0, 0, 0, 0, 2},
    };
    u32 k = 0;
    // The rows must keep the order of declaration in the source, because the running index `k`
    // serves as the parameter index.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FxHandle h = e->GetParameter(nullptr, k == 0 ? 0 : k);
        // "Light" the struct type is no parameter: the index runs over variables only.
        FxParameterDesc d;
        ASSERT_EQ(e->GetParameterDesc(h, &d), D9_OK);
        EXPECT_STREQ(d.name, r.name);
        // A parameter without a semantic reports null and not an empty string, so the two cases
        // need different checks.
        if (r.semantic) EXPECT_STREQ(d.semantic, r.semantic);
        else EXPECT_EQ(d.semantic, nullptr);
        EXPECT_EQ(d.cls, r.cls);
        EXPECT_EQ(d.type, r.type);
        EXPECT_EQ(d.rows, r.rows);
        EXPECT_EQ(d.columns, r.cols);
        EXPECT_EQ(d.elements, r.elements);
        EXPECT_EQ(d.annotations, r.annotations);
        EXPECT_EQ(d.structMembers, r.members);
        // The same parameter by name, and a name where a handle goes.
        EXPECT_EQ(e->GetParameterByName(nullptr, r.name), h);
        FxParameterDesc byName;
        // A parameter's name is accepted where a handle is expected, which the shorter calls
        // further down rely on.
        ASSERT_EQ(e->GetParameterDesc(r.name, &byName), D9_OK);
        EXPECT_STREQ(byName.name, r.name);
        ++k;
        if (k == 16) break;
    }

    float f = 0;
    EXPECT_EQ(e->GetFloat(e->GetParameterByName(nullptr, "scale"), &f), D9_OK);
    EXPECT_EQ(f, 1.5f);
    FxHandle scale = e->GetParameterByName(nullptr, "scale");
    bool b = false;
    // An annotation is found through the handle of its owner and then read with the same getters
    // as a parameter.
    EXPECT_EQ(e->GetBool(e->GetAnnotationByName(scale, "Global"), &b), D9_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(e->GetFloat(e->GetAnnotationByName(scale, "UiMin"), &f), D9_OK);
    EXPECT_EQ(f, -2.0f);
    EXPECT_EQ(e->GetFloat(e->GetAnnotationByName(scale, "UiMax"), &f), D9_OK);
    EXPECT_EQ(f, 4.5f);
    const char* str = nullptr;
    EXPECT_EQ(e->GetString(e->GetAnnotationByName(scale, "UiName"), &str), D9_OK);
    EXPECT_STREQ(str, "Scale");
    EXPECT_EQ(e->GetAnnotationByName(scale, "uiname"), nullptr);  // names are case-sensitive
    float v[4];
    EXPECT_EQ(e->GetVector("colour", v), D9_OK);
    EXPECT_EQ(v[0], 0.1f);
    EXPECT_EQ(v[3], 0.4f);
    // A float2 read as a vector fills the missing components with 0. `v` still holds the values of
    // `colour`, so the 0 in v[2] shows that the call wrote it.
    EXPECT_EQ(e->GetVector("pair", v), D9_OK);
    EXPECT_EQ(v[1], 4.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(e->GetBool("flag", &b), D9_OK);
    EXPECT_TRUE(b);
    // The int parameter is converted by value, so 7 is read as 7.0f.
    EXPECT_EQ(e->GetFloat("count", &f), D9_OK);
    EXPECT_EQ(f, 7.0f);
    // Elements count from 0, so index 2 is the last of `arr`, and index 3 gives a null handle
    // instead of reading past the end.
    EXPECT_EQ(e->GetFloat(e->GetParameterElement("arr", 2), &f), D9_OK);
    EXPECT_EQ(f, 3.0f);
    EXPECT_EQ(e->GetParameterElement("arr", 3), nullptr);
    // String-array annotations, element by element.
    FxHandle texGen = e->GetAnnotationByName("t2", "TexGen");
    FxParameterDesc td;
    ASSERT_EQ(e->GetParameterDesc(texGen, &td), D9_OK);
    EXPECT_EQ(td.type, u32(FXPT_STRING));
    EXPECT_EQ(td.elements, 2u);
    // The array as a whole is no single string, so the getter refuses it and each element has to
    // be fetched through its own handle.
    EXPECT_EQ(e->GetString(texGen, &str), D9ERR_INVALIDCALL);
    EXPECT_EQ(e->GetString(e->GetParameterElement(texGen, 1), &str), D9_OK);
    EXPECT_STREQ(str, "normal_View_reflect");
    // Escapes stay as written; the material compiler unescapes.
    EXPECT_EQ(e->GetString(e->GetAnnotationByName("ZentorixMaterial", "Description"), &str), D9_OK);
    // After C++ has read the literals, both the effect text and the expected string hold two
    // backslashes between the a and the n. Neither is dropped.
    EXPECT_STREQ(str, "a\\\\nb");
    // Wrong kinds are refused.
    EXPECT_EQ(e->GetFloat("t2", &f), D9ERR_INVALIDCALL);
    EXPECT_EQ(e->GetVector("wvp", v), D9ERR_INVALIDCALL);
    EXPECT_EQ(e->GetString("scale", &str), D9ERR_INVALIDCALL);
    // An unknown name used as a handle is refused in the same way as a parameter of the wrong
    // kind.
    EXPECT_EQ(e->GetFloat("nothing", &f), D9ERR_INVALIDCALL);
    // Setters and matrices.
    EXPECT_EQ(e->SetFloat("scale", 2.5f), D9_OK);
    EXPECT_EQ(e->GetFloat("scale", &f), D9_OK);
    EXPECT_EQ(f, 2.5f);
    float m[16];
    // Each entry equals its own index, so a misplaced value in the result tells where it came
    // from.
    for (int i = 0; i < 16; ++i) m[i] = float(i);
    EXPECT_EQ(e->SetMatrix("rm", m), D9_OK);
    float back[16];
    EXPECT_EQ(e->GetMatrix("rm", back), D9_OK);
    // Row 2, column 3 is entry 4 * 2 + 3 = 11, which must come back in the same place.
    EXPECT_EQ(back[4 * 2 + 3], 11.0f);
    // Entry 12 was passed in as 12 but lies outside the stored 3x4 matrix, so it reads back as 0.
    EXPECT_EQ(back[4 * 3 + 0], 0.0f);  // a 3x4 matrix has no fourth row
    // Techniques, passes and their annotations.
    FxHandle tech = e->GetTechniqueByName("h_base");
    ASSERT_NE(tech, nullptr);
    FxTechniqueDesc tdesc;
    ASSERT_EQ(e->GetTechniqueDesc(tech, &tdesc), D9_OK);
    EXPECT_STREQ(tdesc.name, "h_base");
    EXPECT_EQ(tdesc.passes, 2u);
    EXPECT_EQ(e->GetString(e->GetAnnotationByName(tech, "Quality"), &str), D9_OK);
    EXPECT_STREQ(str, "high");
    FxHandle p0 = e->GetPass(tech, 0);
    EXPECT_EQ(e->GetBool(e->GetAnnotationByName(p0, "AutoGenVS"), &b), D9_OK);
    EXPECT_TRUE(b);
    // Annotations belong to one pass: p1 does not inherit the one on p0.
    EXPECT_EQ(e->GetAnnotationByName(e->GetPass(tech, 1), "AutoGenVS"), nullptr);
    FxPassDesc pd;
    ASSERT_EQ(e->GetPassDesc(p0, &pd), D9_OK);
    EXPECT_STREQ(pd.name, "p0");
    // The pass assigns no shaders, and that is reported as null pointers, not as empty functions.
    EXPECT_EQ(pd.vertexShaderFunction, nullptr);
    EXPECT_EQ(pd.pixelShaderFunction, nullptr);
    // Indices past the end give null for passes and techniques alike. There are two of each here,
    // so 2 is the first index that fails.
    EXPECT_EQ(e->GetPass(tech, 2), nullptr);
    EXPECT_EQ(e->GetTechnique(2), nullptr);
    // Struct members.
    FxHandle light = e->GetParameterByName(nullptr, "light");
    FxParameterDesc md;
    // With a struct as the parent, the index counts its members, and a member's handle can be
    // described like any parameter. Index 1 is `col`, the float4.
    ASSERT_EQ(e->GetParameterDesc(e->GetParameter(light, 1), &md), D9_OK);
    EXPECT_STREQ(md.name, "col");
    EXPECT_EQ(md.columns, 4u);
    e->Release();
}

TEST_F(FxEffectTest, ParameterStatesFollowTheParameter) {
    IFxEffect* e = Create(
        "int ref = 10; float fog = 3; float4 colour = {1, 0, 1, 1};\n"
        "technique t { pass p { AlphaRef = <ref>; FogStart = (fog); TextureFactor = (colour); } }\n");
    ASSERT_NE(e, nullptr);
    u32 passes = 0, v = 0;
    // No technique was set, and Begin still works, using the first technique of the effect.
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    device->GetRenderState(D9RS_ALPHAREF, &v);
    EXPECT_EQ(v, 10u);
    device->GetRenderState(D9RS_FOGSTART, &v);
    EXPECT_EQ(v, Bits(3.0f));
    device->GetRenderState(D9RS_TEXTUREFACTOR, &v);
    // The float4 {1, 0, 1, 1} is r, g, b, a, and is packed as alpha, red, green, blue: FF FF 00
    // FF.
    EXPECT_EQ(v, 0xFFFF00FFu);
    EXPECT_EQ(e->EndPass(), D9_OK);
    // The state is bound to the parameter and not to the value it had at creation, so the next
    // BeginPass must send 99 in place of 10.
    EXPECT_EQ(e->SetInt("ref", 99), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    device->GetRenderState(D9RS_ALPHAREF, &v);
    EXPECT_EQ(v, 99u);
    // Misuse is refused.
    EXPECT_EQ(e->BeginPass(0), D9ERR_INVALIDCALL);
    // The second pass is still open at this point, so the technique may not be changed.
    EXPECT_EQ(e->SetTechnique(e->GetTechnique(0)), D9ERR_INVALIDCALL);
    EXPECT_EQ(e->EndPass(), D9_OK);
    // The effect is begun but its only pass has index 0, so index 1 is out of range.
    EXPECT_EQ(e->BeginPass(1), D9ERR_INVALIDCALL);
    EXPECT_EQ(e->End(), D9_OK);
    // Begin and End come in pairs, and an End without an open Begin is refused.
    EXPECT_EQ(e->End(), D9ERR_INVALIDCALL);
    e->Release();
}

TEST_F(FxEffectTest, ErrorsNameFileAndLine) {
    struct Case {
        const char* src;
        // The full expected text with its line break, so an extra second message fails the case
        // too. Null means the text is not compared as a whole; the loop treats those cases
        // separately.
        const char* error;
    } cases[] = {
        {"technique t { pass p {\n Foo = 1; } }", "test.fx(2): error: unknown state 'Foo'\n"},
        {"technique t { pass p {\n\n CullMode = Sideways; } }",
         "test.fx(3): error: 'Sideways' is no value of state 'CullMode'\n"},
        {"float4 ps() : COLOR { return 1; }\ntechnique t { pass p { PixelShader = compile ps_2_0 ps(); } }",
         "test.fx(2): error: compiler not available (compile ps_2_0 ps)\n"},
        {"technique t { pass p { PixelShader = asm {\n ps_2_0\n mov oC0, q7\n }; } }", nullptr},
        {"technique t { pass p { PixelShader = asm { vs_2_0\n mov oPos, c0\n }; } }",
         "test.fx(1): error: a vertex shader is given where a pixel shader belongs\n"},
        {"float4 v = {1, 2, 3};", "test.fx(1): error: 'v': the initialiser has 3 values, the type 4\n"},
        {"float a = b;", "test.fx(1): error: 'a': the initialiser is not a constant\n"},
        {"float a[] ;", "test.fx(1): error: 'a': an array without a size needs an initialiser list\n"},
        {"float a; float a;", "test.fx(1): error: 'a' is defined twice\n"},
        {"sampler s = 3;", "test.fx(1): error: 's' needs a sampler_state block\n"},
        {"sampler s = sampler_state { ZEnable = true; };", "test.fx(1): error: unknown state 'ZEnable'\n"},
        {"technique t { pass p { Texture[0] = <nothing>; } }", "test.fx(1): error: 'Texture' needs a texture parameter\n"},
        {"float x;\ntechnique t { pass p { VertexShader = (x); } }",
         "test.fx(2): error: 'VertexShader' needs a vertex shader, asm block, compile expression or NULL\n"},
        {"float4 x : register(c0);", nullptr},  // fine: no error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        std::string errors;
        // Passing `errors` tells Create that failure is expected, so it does not report one
        // itself.
        IFxEffect* e = Create(c.src, &errors);
        // The one source that must compile is recognised by its text. If it is edited in the
        // table, this string has to be changed with it, or the case is taken for a failing one.
        if (std::string(c.src) == "float4 x : register(c0);") {
            EXPECT_NE(e, nullptr);
            if (e) e->Release();
            continue;
        }
        EXPECT_EQ(e, nullptr);
        if (c.error) EXPECT_EQ(errors, c.error);
        else EXPECT_EQ(errors.rfind("test.fx(3): error:", 0), 0u) << errors;  // the asm line
    }
    // Arguments.
    IFxEffect* e = nullptr;
    // A null source with a length is refused, and so is a missing place for the result. Both calls
    // also pass null for the error buffer.
    EXPECT_EQ(FxCreateEffect(device, nullptr, 4, nullptr, nullptr, 0, &e, nullptr), D9ERR_INVALIDCALL);
    EXPECT_EQ(FxCreateEffect(device, "x", 1, nullptr, nullptr, 0, nullptr, nullptr), D9ERR_INVALIDCALL);
}

// Stands in for the HLSL compiler so the path around it can be tested. The entry name "broken"
// gives a failure with a message, and other names give the same fixed shader whatever the function
// body says.
bool FakeCompiler(const FxCompileRequest& req, FxCompileResult* out) {
    if (*req.entry == "broken") {
        out->messages = req.module->LocText(req.compile->loc) + ": error: cannot compile broken\n";
        return false;
    }
    // A fixed ps_2_0 that writes c0, with a table naming the entry's first argument.
    std::vector<u32> code = {0xFFFF0200u, 0x02000001u, 0x800F0800u, 0xA0E40000u, 0x0000FFFFu};
    // Describes `tint` as a float4 in register c0, one register long. The effect matches this name
    // to its own parameter to know what to upload.
    FxConstantEntry entry{"tint", FXRS_FLOAT4, 0, 1, FXPC_VECTOR, FXPT_FLOAT, 1, 4, 0};
    // The table travels inside the bytecode as a comment, which is where the effect looks for it.
    // It is built with code[0], so its version agrees with the shader's.
    out->bytecode = FxInsertComment(code, FxBuildConstantTable(code[0], {entry}));
    return true;
}

TEST_F(FxEffectTest, CompileGoesThroughTheRegisteredCompiler) {
    const char* src =
        "float4 tint = {0.5, 0.25, 1, 1};\n"
        "float4 ps(float4 c) : COLOR { return c; }\n"
        "technique t { pass p { PixelShader = compile ps_2_0 ps(tint); } }\n"
        "technique u { pass p { PixelShader = compile ps_2_0 broken(); } }\n";
    // The compiler is a setting outside the fixture, so it outlives the test. The old one is kept
    // to be put back at the end.
    FxCompileFunction previous = FxSetCompiler(FakeCompiler);
    std::string errors;
    IFxEffect* e = Create(src, &errors);
    // One pass that does not compile makes the whole effect fail, even though technique t is
    // sound.
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(errors, "test.fx(4): error: cannot compile broken\n");
    std::string ok = src;
    // Cuts the source just before the second technique, leaving the part that the fake compiler
    // accepts.
    ok.resize(ok.find("technique u"));
    e = Create(ok);
    ASSERT_NE(e, nullptr);
    u32 passes = 0;
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    float c0[4];
    device->GetPixelShaderConstantF(0, c0, 1);
    // No pass state sets c0, so finding the value of `tint` there shows that the constant table
    // was read back and used.
    EXPECT_EQ(c0[0], 0.5f);
    EXPECT_EQ(c0[1], 0.25f);
    ID9PixelShader* ps = nullptr;
    // The getter adds a reference for the caller. It is released below, or the device's count
    // would not reach zero in TearDown.
    EXPECT_EQ(device->GetPixelShader(&ps), D9_OK);
    EXPECT_NE(ps, nullptr);
    if (ps) ps->Release();
    e->EndPass();
    e->End();
    // End put the shader back (none).
    device->GetPixelShader(&ps);
    EXPECT_EQ(ps, nullptr);
    e->Release();
    // Setting a compiler returns the one it replaces, which must still be the fake.
    EXPECT_EQ(FxSetCompiler(previous), &FakeCompiler);
}

// Of the four lines in the text, the X4702 warning and the empty line are dropped, which leaves
// two. The first of them must also have lost its line break.
TEST(FxMessages, LinesAreSplitAndX4702Dropped) {
    std::string longLine(600, 'x');
    std::vector<std::string> lines = FxMessageLines(
        ("a.fx(1): warning X4702: complement of saturated\r\na.fx(2): error X3000: bad\n\n" + longLine).c_str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a.fx(2): error X3000: bad");
    // The line of 600 characters is cut to 511.
    EXPECT_EQ(lines[1].size(), 511u);
}

TEST(FxPreprocessShader, DefinesAndIncludesWithoutMarkers) {
    // The list has no count and ends with an entry of two nulls. MAYA has a null value and must
    // still count as defined, or the #ifdef would remove the declaration searched for below.
    FxDefine defines[] = {{"MAYA", nullptr}, {nullptr, nullptr}};
    const char* src = "#ifdef MAYA\nfloat4 c = {1, 2, 3, 4};\n#endif\nvoid f() { }\n";
    IFxBuffer* out = nullptr;
    IFxBuffer* errors = nullptr;
    ASSERT_EQ(FxPreprocessShader(src, u32(std::strlen(src)), defines, nullptr, &out, &errors), D9_OK);
    // The string is built from the buffer's size, so the searches cover the whole output and do
    // not stop at a terminator.
    std::string text(static_cast<const char*>(out->GetBufferPointer()), out->GetBufferSize());
    EXPECT_EQ(text.find("__fx"), std::string::npos) << text;
    // The declaration must come through with its spacing intact, which also shows that the #ifdef
    // branch was taken.
    EXPECT_NE(text.find("float4 c ="), std::string::npos) << text;
    EXPECT_NE(text.find("{"), std::string::npos) << text;
    out->Release();
    // Without messages there is no error buffer at all, so nothing is left to release.
    EXPECT_EQ(errors, nullptr);
}

}  // namespace
