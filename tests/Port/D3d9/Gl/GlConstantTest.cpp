// Shader constants between draws on the GL device: a program compares and
// sends only the registers written since its own last upload, and a draw that
// repeats the last one's states takes the short way. Each case below is one
// way that short cut could miss a value: writes made while another program
// drew, more writes than the log keeps, a write spanning unread registers,
// a reset, integer and boolean constants, a clear between repeated draws.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3d9/Mem/MemDevice.h"

namespace {

// c0 + c1 + ... + c19 as the colour: every one of twenty registers shows.
std::string ConstSumOfTwenty() {
    std::string s = "vs_2_0\ndcl_position v0\nmov oPos, v0\nmov r0, c0\n";
    for (int i = 1; i < 19; ++i) s += "add r0, r0, c" + std::to_string(i) + "\n";
    return s + "add oD0, r0, c19\n";
}

// Reads c2, c3 and c9 (three slots, two runs).
const char* kConstSumOfThree =
    "vs_2_0\n"
    "dcl_position v0\n"
    "mov oPos, v0\n"
    "add r0, c2, c3\n"
    "add oD0, r0, c9\n";

struct ConstantFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    ID9VertexBuffer* vb = nullptr;
    ID9IndexBuffer* ib = nullptr;
    ID9VertexDeclaration* decl = nullptr;
    std::vector<ID9VertexShader*> shaders;
    static constexpr u32 W = 16, H = 8;
    float regs[256][4] = {};  // what the device's registers hold, as the test set them

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device)) GTEST_SKIP() << "no GL device through surfaceless EGL";
        const float quad[4][4] = {{-1, 1, 0.5f, 1}, {1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1}};
        const u16 idx[6] = {0, 1, 2, 2, 1, 3};
        void* p;
        ASSERT_EQ(device->CreateVertexBuffer(sizeof quad, 0, 0, D9POOL_MANAGED, &vb, nullptr), D9_OK);
        vb->Lock(0, 0, &p, 0), std::memcpy(p, quad, sizeof quad), vb->Unlock();
        ASSERT_EQ(device->CreateIndexBuffer(sizeof idx, 0, D9FMT_INDEX16, D9POOL_MANAGED, &ib, nullptr), D9_OK);
        ib->Lock(0, 0, &p, 0), std::memcpy(p, idx, sizeof idx), ib->Unlock();
        const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
        ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
        BindAll();
    }
    void TearDown() override {
        if (!device) return;
        for (ID9VertexShader* s : shaders) s->Release();
        decl->Release();
        ib->Release();
        vb->Release();
        GlTestReleaseDevice(object, device);
    }
    // Everything but the vertex shader (again after a reset).
    void BindAll() {
        device->SetVertexDeclaration(decl);
        device->SetStreamSource(0, vb, 0, 16);
        device->SetIndices(ib);
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
        device->SetRenderState(D9RS_ZENABLE, 0);
        device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
        device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    }
    ID9VertexShader* Shader(const std::string& source) {
        std::vector<u32> code = GlTestAssemble(source.c_str());
        EXPECT_FALSE(code.empty()) << source;
        ID9VertexShader* v = nullptr;
        EXPECT_EQ(device->CreateVertexShader(code.data(), &v), D9_OK) << source;
        if (v) shaders.push_back(v);
        return v;
    }
    // Registers first .. first + count - 1 set to (r, g, b, a) each, in one write.
    void Set(u32 first, u32 count, float r, float g, float b, float a) {
        for (u32 i = first; i < first + count; ++i) regs[i][0] = r, regs[i][1] = g, regs[i][2] = b, regs[i][3] = a;
        ASSERT_EQ(device->SetVertexShaderConstantF(first, regs[first], count), D9_OK);
    }
    // Draws the quad (indexed: a draw like the one before repeats it) without
    // clearing, and reads the pixel at (5, 3).
    u32 Draw() {
        EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 4, 0, 2), D9_OK);
        return GlTestReadBackBuffer(device)[3 * W + 5];
    }
    // The pixel the registers in `read` sum to (D3DCOLOR, each channel +-1).
    void Expect(u32 px, const std::vector<u32>& read, const char* what) {
        float sum[4] = {0, 0, 0, 0};
        for (u32 r : read)
            for (u32 k = 0; k < 4; ++k) sum[k] += regs[r][k];
        auto byte = [](float v) { return int((v < 0 ? 0 : v > 1 ? 1 : v) * 255.0f + 0.5f); };
        const int want[4] = {byte(sum[2]), byte(sum[1]), byte(sum[0]), byte(sum[3])};
        for (u32 k = 0; k < 4; ++k)
            EXPECT_NEAR(int((px >> (8 * k)) & 0xFF), want[k], 1) << what << ": channel " << k << std::hex << " of " << px;
    }
};

std::vector<u32> TwentyRegisters() {
    std::vector<u32> r;
    for (u32 i = 0; i < 20; ++i) r.push_back(i);
    return r;
}

TEST_F(ConstantFixture, WritesWhileAnotherProgramDrawsReachTheFirst) {
    ID9VertexShader* twenty = Shader(ConstSumOfTwenty());
    ID9VertexShader* three = Shader(kConstSumOfThree);
    ASSERT_TRUE(twenty && three);
    device->SetVertexShader(twenty);
    Set(3, 1, 0.1f, 0, 0, 0.2f);
    Expect(Draw(), TwentyRegisters(), "first draw");
    // c3 and c9 written while the other program is bound: it uploads them;
    // the first program has not seen them yet.
    device->SetVertexShader(three);
    Set(3, 1, 0, 0.3f, 0, 0.2f);
    Set(9, 1, 0, 0, 0.4f, 0.2f);
    Expect(Draw(), {2, 3, 9}, "the other program");
    device->SetVertexShader(twenty);
    Expect(Draw(), TwentyRegisters(), "back to the first");
    Set(2, 1, 0.2f, 0, 0, 0);
    Expect(Draw(), TwentyRegisters(), "a repeated draw of the first");
    device->SetVertexShader(three);
    Expect(Draw(), {2, 3, 9}, "the other again, c2 written meanwhile");
}

TEST_F(ConstantFixture, MoreWritesThanTheLogKeepsStillReachTheShader) {
    ID9VertexShader* twenty = Shader(ConstSumOfTwenty());
    ASSERT_TRUE(twenty);
    device->SetVertexShader(twenty);
    Set(0, 20, 0, 0, 0, 0.05f);
    Expect(Draw(), TwentyRegisters(), "all twenty");
    // c7 first, then seventeen writes of an unread register: c7's write has
    // left the log, and the writes span fewer registers than the shader reads.
    Set(7, 1, 0.5f, 0.25f, 0, 0.05f);
    for (int i = 0; i < 17; ++i) Set(40, 1, float(i), 0, 0, 0);
    Expect(Draw(), TwentyRegisters(), "after seventeen writes");
    // Exactly as many as the log keeps: c8, then fifteen unread writes.
    Set(8, 1, 0, 0, 0.5f, 0.05f);
    for (int i = 0; i < 15; ++i) Set(41, 1, float(i), 0, 0, 0);
    Expect(Draw(), TwentyRegisters(), "after sixteen writes");
}

TEST_F(ConstantFixture, WritesOverUnreadRegistersAndAcrossRuns) {
    ID9VertexShader* three = Shader(kConstSumOfThree);
    ASSERT_TRUE(three);
    device->SetVertexShader(three);
    Set(2, 2, 0.1f, 0.1f, 0, 0.25f);
    Set(9, 1, 0, 0, 0.1f, 0.25f);
    Expect(Draw(), {2, 3, 9}, "first");
    // One write from c3 to c10: c3 ends a run, c9 begins another.
    Set(3, 8, 0.2f, 0, 0.2f, 0.2f);
    Expect(Draw(), {2, 3, 9}, "c3 .. c10 in one write");
    // One write of 40 registers (more than the shader reads).
    Set(0, 40, 0, 0.15f, 0, 0.1f);
    Expect(Draw(), {2, 3, 9}, "c0 .. c39 in one write");
    // The same values again, then one register back and forth.
    Set(2, 1, 0, 0.15f, 0, 0.1f);
    Expect(Draw(), {2, 3, 9}, "the same values");
    Set(9, 1, 0.9f, 0, 0, 0.3f);
    Set(9, 1, 0, 0.15f, 0, 0.1f);
    Expect(Draw(), {2, 3, 9}, "set and set back");
    Set(10, 1, 1, 1, 1, 1);  // unread alone
    Expect(Draw(), {2, 3, 9}, "an unread register");
}

TEST_F(ConstantFixture, AResetClearsTheConstantsAProgramHasUploaded) {
    ID9VertexShader* three = Shader(kConstSumOfThree);
    ASSERT_TRUE(three);
    device->SetVertexShader(three);
    Set(2, 2, 0.2f, 0.2f, 0.2f, 0.3f);
    Set(9, 1, 0.2f, 0, 0, 0.3f);
    Expect(Draw(), {2, 3, 9}, "before the reset");
    D9PresentParams pp = dynamic_cast<MemDevice*>(device)->Params();
    ASSERT_EQ(device->Reset(&pp), D9_OK);
    std::memset(regs, 0, sizeof regs);
    BindAll();
    device->SetVertexShader(three);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF808080, 1.0f, 0);
    Expect(Draw(), {2, 3, 9}, "after the reset: every register 0");
    Set(9, 1, 0, 0.5f, 0, 1);
    Expect(Draw(), {2, 3, 9}, "one register after the reset");
}

TEST_F(ConstantFixture, IntegerAndBooleanConstantsBetweenRepeatedDraws) {
    ID9VertexShader* v = Shader(
        "vs_2_0\n"
        "defi i0, 0, 0, 0, 0\n"
        "dcl_position v0\n"
        "mov oPos, v0\n"
        "mov r0, c0\n"
        "if b0\n"
        "mov r0, c1\n"
        "endif\n"
        "rep i1\n"
        "add r0, r0, c2\n"
        "endrep\n"
        "mov oD0, r0\n");
    ASSERT_TRUE(v);
    device->SetVertexShader(v);
    Set(0, 1, 0.5f, 0, 0, 1);
    Set(1, 1, 0, 0.5f, 0, 1);
    Set(2, 1, 0, 0, 0.25f, 0);
    auto setInt = [&](i32 count) {
        const i32 i[4] = {count, 0, 1, 0};
        ASSERT_EQ(device->SetVertexShaderConstantI(1, i, 1), D9_OK);
    };
    auto setBool = [&](bool on) {
        const i32 b = on;
        ASSERT_EQ(device->SetVertexShaderConstantB(0, &b, 1), D9_OK);
    };
    setInt(0);
    setBool(false);
    Expect(Draw(), {0}, "c0");
    setBool(true);
    Expect(Draw(), {1}, "b0: c1");
    setInt(2);
    Expect(Draw(), {1, 2, 2}, "b0 and c2 added twice");
    setBool(false);
    Expect(Draw(), {0, 2, 2}, "c2 added twice");
    setInt(0);
    Expect(Draw(), {0}, "c0 again");
}

// A clear between two draws with the same states opens every channel of
// the target: the repeated draw writes only those the states let through.
TEST_F(ConstantFixture, ARepeatedDrawAfterAClearKeepsItsStates) {
    ID9VertexShader* three = Shader(kConstSumOfThree);
    ASSERT_TRUE(three);
    device->SetVertexShader(three);
    Set(2, 1, 1, 1, 1, 1);
    device->SetRenderState(D9RS_COLORWRITEENABLE, 1);  // red only
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(Draw(), 0xFFFF0000u);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(Draw(), 0xFFFF0000u) << "repeated after the clear";
    Set(3, 1, 0, 0, 0, 0);  // constants only changed
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    EXPECT_EQ(Draw(), 0xFFFF0000u) << "repeated with a constant written";
}

}  // namespace
