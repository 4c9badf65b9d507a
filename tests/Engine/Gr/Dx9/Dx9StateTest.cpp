// The device state cache, the cached constant registers, material constants
// and the vertex-format mapping, on the recording device: exact calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/GrFvf.h"
#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Services/Token/Token.h"

namespace {

// Checks the Direct3D 9 layer by comparing the text of the recorded device calls, and by reading
// the cache, the allocator and plain number results directly. StateFixture brings up a recording
// device, resets its state so that cache and device agree, and then empties the record. Calls
// drains that record, so an expectation sees what happened since the last drain, and the order of
// steps inside a test matters. BufferFixture adds the buffer allocator and releases its buffers
// before the device goes. Captured log lines collect in this global, because the log callback is a
// plain function with nowhere else to keep them.
std::vector<std::string> g_log;
// Narrows each wide character to one byte, which is enough for the plain ASCII messages the tests
// look for.
void CaptureStateLog(int, const wchar* text) {
    std::string s;
    for (const wchar* p = text; *p; ++p) s += char(*p);
    g_log.push_back(s);
}

// Object numbers in the expected calls follow the order of creation. The reset in SetUp already
// makes the default pixel shader #2 and vertex shader #3, so the first object a test creates is
// #4. Another object made during SetUp would shift those numbers.
struct StateFixture : ::testing::Test {
    ID9Object* object = nullptr;
    RecordingDevice* rec = nullptr;
    DxDeviceContext context;

    void SetUp() override {
        object = RecordingCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        pp.backBufferWidth = 16;
        pp.backBufferHeight = 16;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        ID9Device* device = nullptr;
        ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device),
                  D9_OK);
        // rec and context.device are the same object under two types, with one reference between
        // them. TearDown releases it through the context, so rec must not be released as well.
        rec = static_cast<RecordingDevice*>(device);
        context.device = device;
        // The reset writes the managed defaults to the device and creates the default shaders. It
        // has to run before ClearCalls, otherwise those calls would show up in the first
        // expectation of a test.
        IDxShaderResetDeviceState(&context);
        rec->ClearCalls();
        g_log.clear();
        LogAddCallback(&CaptureStateLog);
    }
    void TearDown() override {
        LogRemoveCallback(&CaptureStateLog);
        // Declarations and default shaders are device objects, so they go before the device
        // itself.
        IDxFvfReleaseDeclarations(&context);
        IDxShaderReleaseDefaults(&context);
        if (context.device) {
            // A count of 0 proves that no reference to the device is left over. The check for null
            // covers a SetUp that stopped at its assertion.
            EXPECT_EQ(context.device->Release(), 0u);
        }
        if (object)
            object->Release();
    }
    // Reads and empties the record in one step. Tests also call it as a bare statement to throw
    // away calls they don't want to compare.
    std::string Calls() {
        std::string text = rec->CallsText();
        rec->ClearCalls();
        return text;
    }
};

TEST_F(StateFixture, RenderBlockSetsOnlyChangesAndRestoresDroppedStates) {
    // Cull none (22), alpha blend on (27), stencil func equal (56).
    const u32 a[] = {(1u << 22) | (1u << 27), 1u << (56 - 32), 1, 1, 3};
    // The count is in words: two masks plus three values. The values belong to the set bits from
    // low to high, so 1, 1, 3 go to states 22, 27 and 56.
    IDxShaderApplyStates(&context, 5, a);
    EXPECT_EQ(Calls(), "SetRenderState(22, 0x1)\nSetRenderState(27, 0x1)\nSetRenderState(56, 0x3)\n");
    IDxShaderApplyStates(&context, 5, a);
    EXPECT_EQ(Calls(), "") << "the same block twice sets nothing";
    // Cull changes, blend goes back to its default, the stencil state stays.
    const u32 b[] = {1u << 22, 1u << (56 - 32), 2, 3};
    IDxShaderApplyStates(&context, 4, b);
    // Dropped states go back to their defaults first, and changed ones follow. State 56 is in both
    // blocks with value 3 and causes no call.
    EXPECT_EQ(Calls(), "SetRenderState(27, 0x0)\nSetRenderState(22, 0x2)\n");
    // Even an empty block needs both mask words, so the smallest valid count for render states is
    // 2.
    const u32 none[] = {0, 0};
    IDxShaderApplyStates(&context, 2, none);
    EXPECT_EQ(Calls(), "SetRenderState(22, 0x3)\nSetRenderState(56, 0x8)\n");
    // A mask bit marks a state the cache holds away from its default. With both words 0 there is
    // nothing left for a later block to restore.
    EXPECT_EQ(context.state.rsMask[0], 0u);
    EXPECT_EQ(context.state.rsMask[1], 0u);
    IDxShaderApplyStates(&context, 2, none);
    EXPECT_EQ(Calls(), "");
}

TEST_F(StateFixture, SingleRenderStateKeepsTheCacheInStepWithBlocks) {
    IDxShaderSetRenderState(&context, D9RS_CULLMODE, 3);
    EXPECT_EQ(Calls(), "") << "already the default";
    IDxShaderSetRenderState(&context, D9RS_CULLMODE, 1);
    IDxShaderSetRenderState(&context, D9RS_CULLMODE, 1);
    EXPECT_EQ(Calls(), "SetRenderState(22, 0x1)\n");
    // A state set on its own marks its bit just as a block would, so the next block that leaves
    // the state out puts it back.
    EXPECT_EQ(context.state.rsMask[0], 1u << 22);
    // A block with cull none finds it cached; dropping it restores the default.
    const u32 block[] = {1u << 22, 0, 1};
    IDxShaderApplyStates(&context, 3, block);
    EXPECT_EQ(Calls(), "");
    IDxShaderSetRenderState(&context, D9RS_CULLMODE, 3);
    EXPECT_EQ(Calls(), "SetRenderState(22, 0x3)\n");
    EXPECT_EQ(context.state.rsMask[0], 0u) << "the default clears the bit";
}

TEST_F(StateFixture, SamplerAndStageBlocksUseTheirOwnDefaults) {
    // Stage 3: colour op modulate, texture-coordinate index 0.
    const u32 stage[] = {(1u << 1) | (1u << 11), 4, 0};
    IDxShaderApplyStageStates(&context, 3, 3, stage);
    // Index 0 is sent for stage 3 because the default there is 3, so a value of 0 can't be taken
    // for unset.
    EXPECT_EQ(Calls(), "SetTextureStageState(3, 1, 0x4)\nSetTextureStageState(3, 11, 0x0)\n");
    const u32 empty[] = {0};
    IDxShaderApplyStageStates(&context, 3, 1, empty);
    EXPECT_EQ(Calls(), "SetTextureStageState(3, 1, 0x1)\nSetTextureStageState(3, 11, 0x3)\n")
        << "the index of stages 1-7 defaults to the stage number";
    const u32 samp[] = {(1u << 1) | (1u << 6), 3, 2};
    // Three applies share one check: the first sets both states, the repeat is silent, and the
    // empty block restores both to 1.
    IDxShaderApplySamplerStates(&context, 2, 3, samp);
    IDxShaderApplySamplerStates(&context, 2, 3, samp);
    IDxShaderApplySamplerStates(&context, 2, 1, empty);
    EXPECT_EQ(Calls(),
              "SetSamplerState(2, 1, 0x3)\nSetSamplerState(2, 6, 0x2)\n"
              "SetSamplerState(2, 1, 0x1)\nSetSamplerState(2, 6, 0x1)\n");
    // Two stage defaults depend on the stage: the coordinate index (11) equals the stage number,
    // and the colour op (1) is 4 on stage 0 but 1 on stage 3 above.
    EXPECT_EQ(IDxShaderGetDefaultStageState(11, 5), 5u);
    EXPECT_EQ(IDxShaderGetDefaultStageState(1, 0), 4u);
    EXPECT_EQ(IDxShaderGetDefaultSamplerState(10), 1u);
    EXPECT_EQ(IDxShaderGetDefaultRenderState(25), 8u);
}

TEST_F(StateFixture, PresetsSetTheirStatesThroughTheCache) {
    IDxShaderSetOverlayState(&context);
    EXPECT_EQ(Calls(),
              "SetRenderState(19, 0x5)\nSetRenderState(20, 0x6)\nSetRenderState(27, 0x1)\n"
              "SetSamplerState(0, 5, 0x1)\nSetSamplerState(0, 6, 0x1)\n"
              "SetTextureStageState(0, 1, 0x4)\nSetTextureStageState(0, 2, 0x2)\nSetTextureStageState(0, 3, 0x0)\n"
              "SetTextureStageState(0, 4, 0x4)\nSetTextureStageState(0, 5, 0x2)\n");
    IDxShaderSetOverlayState(&context);
    EXPECT_EQ(Calls(), "");
    // This preset follows the overlay one, so its blend calls undo what the overlay set. Depth
    // writes (14) and colour writes (168) go off and culling is disabled, so a draw leaves no
    // trace in the picture.
    IDxShaderSetOcclusionState(&context);
    EXPECT_EQ(Calls(),
              "SetRenderState(14, 0x0)\nSetPixelShader(#2)\nSetVertexShader(#3)\nSetRenderState(168, 0x0)\n"
              "SetRenderState(19, 0x2)\nSetRenderState(20, 0x1)\nSetRenderState(27, 0x0)\nSetRenderState(22, 0x1)\n");
    // Only differences are sent here too: depth and colour writes come back on and culling returns
    // to 3, while the blend states are already at their defaults and stay silent. Running the
    // presets in another order would change these lists.
    IDxShaderSetUserLineState(&context);
    EXPECT_EQ(Calls(),
              "SetRenderState(14, 0x1)\nSetRenderState(168, 0xF)\nSetRenderState(137, 0x0)\n"
              "SetRenderState(22, 0x3)\n");
}

TEST_F(StateFixture, ResetPutsEveryManagedStateBackAndForgetsTheCache) {
    const u32 block[] = {1u << 22, 0, 1};
    IDxShaderApplyStates(&context, 3, block);
    const float c[4] = {1, 2, 3, 4};
    IDxDrawSetVertexConstant(c, &context, 7);
    // Throws away the calls that set up the dirty state, so the next drain holds just what the
    // reset does.
    Calls();
    IDxShaderResetDeviceState(&context);
    const std::string calls = Calls();
    EXPECT_NE(calls.find("SetRenderState(22, 0x3)\n"), std::string::npos);
    EXPECT_EQ(calls.find("CreatePixelShader"), std::string::npos) << "the default shaders survive";
    EXPECT_EQ(context.state.rsMask[0], 0u);
    // The constant cache is kept and uploaded again: the same value is not sent twice.
    IDxDrawSetVertexConstant(c, &context, 7);
    EXPECT_EQ(Calls(), "");
    float out[4] = {};
    // Reading the register back from the device shows that the reset really uploaded it. The
    // silent call above proves just that the cache believes so.
    context.device->GetVertexShaderConstantF(7, out, 1);
    EXPECT_EQ(out[2], 3.0f);
}

TEST_F(StateFixture, ConstantRegistersUploadOnlyWhenTheyChange) {
    const float a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The first argument packs the first register into the low 16 bits and the count above them:
    // 10 | 2 << 16 covers registers 10 and 11, which is 32 bytes.
    IDxDrawSetVertexConstants(10 | (2u << 16), a, &context);
    IDxDrawSetVertexConstants(10 | (2u << 16), a, &context);
    // Register 11 already holds the second group of four floats from the block upload, so a single
    // set of the same values finds it cached.
    IDxDrawSetVertexConstant(a + 4, &context, 11);
    EXPECT_EQ(Calls(), "SetVertexShaderConstantF(10, 2) +32 bytes\n");
    IDxDrawSetVertexConstants(64 | (3u << 16), a, &context);
    IDxDrawSetVertexConstants(64 | (3u << 16), a, &context);
    EXPECT_EQ(Calls(), "SetVertexShaderConstantF(64, 3) +48 bytes\nSetVertexShaderConstantF(64, 3) +48 bytes\n")
        << "registers from 64 up are not cached";
    const float p[4] = {0.5f, 0, 0, 1};
    // Pixel shader registers are cached as well, so the repeat sends nothing. The argument order
    // differs from the vertex version: register first, context last.
    IDxDrawSetPixelConstant(3, p, &context);
    IDxDrawSetPixelConstant(3, p, &context);
    EXPECT_EQ(Calls(), "SetPixelShaderConstantF(3, 1) +16 bytes\n");
}

TEST_F(StateFixture, MaterialConstantPrefersTheDrawListAndLogsAMissingOne) {
    // The first token is in both lists with different values, 1 for the draw and 9 for the device,
    // so the result shows which list was used.
    const DxMaterialConstant draw[] = {{0x40000000, {1, 1, 1, 1}}, {0x50000000, {2, 2, 2, 2}}};
    const DxMaterialConstant device[] = {{0x40000000, {9, 9, 9, 9}}, {0x45000000, {3, 3, 3, 3}}};
    float out[4];
    IDxShaderFindMaterialConstant(0x40000000, 2, draw, 2, device, out);
    EXPECT_EQ(out[0], 1.0f);
    IDxShaderFindMaterialConstant(0x45000000, 2, draw, 2, device, out);
    EXPECT_EQ(out[0], 3.0f);
    // A device list with count 0 may be null when the draw's own list has the token.
    IDxShaderFindMaterialConstant(0x50000000, 2, draw, 0, nullptr, out);
    EXPECT_EQ(out[3], 2.0f);
    // Lookups that succeed must not log, whichever list they were found in.
    EXPECT_TRUE(g_log.empty());
    const u32 hue = TokenEncode("hue");
    char text[64];
    std::snprintf(text, sizeof text, "Shader constant 0x%08x (\"hue\") has not been set.", hue);
    // A token in neither list gives four zeros and one log line, so the caller can still upload
    // the result.
    IDxShaderFindMaterialConstant(hue, 2, draw, 2, device, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find(text), std::string::npos) << g_log[0];
}

TEST(Dx9Fvf, EngineMasksMapToFormatCodes) {
    // The stride is the sum of the parts: 0x0309 is 12 for the position, 12 for the normal and 2 *
    // 8 for texture sets, 40 in all. For 0x0501 the gap at bit 9 counts as a set as well: 12 + 3 *
    // 8 = 36.
    const struct {
        u32 gr, code, stride;
    } cases[] = {
        {0x0309, 0x212, 40},     // position, normal, two texture sets
        {0x0007, 0x88006, 20},   // position, group index, weights
        {0x0501, 0x302, 36},     // texture bits 8 and 10: three sets counted
        {0x0011, 0x42, 16},      // position, colour
        {0x0061 | 0x8, 0x30012, 48},  // position, normal, tangent, bitangent
        {0x0081, 0x40002, 24},   // position, packed tangent frame
        {0x0000, 0x0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IDxFvfFromGrFvf(c.gr), c.code) << std::hex << c.gr;
        EXPECT_EQ(IDxFvfGrStride(c.gr), c.stride) << std::hex << c.gr;
    }
}

TEST(Dx9Fvf, DeclarationsFollowTheCode) {
    D9VertexElement e[17];
    // The return value leaves out the end marker, which is written as one more element with stream
    // 0xFF. The array must have room for it.
    ASSERT_EQ(IDxFvfCreateDeclaration(0x212, e), 4u);
    EXPECT_EQ(e[1].offset, 12);
    EXPECT_EQ(e[1].usage, D9DECLUSAGE_NORMAL);
    EXPECT_EQ(e[2].offset, 24);
    EXPECT_EQ(e[3].offset, 32);
    EXPECT_EQ(e[3].usage, D9DECLUSAGE_TEXCOORD);
    EXPECT_EQ(e[3].usageIndex, 1);
    EXPECT_EQ(e[4].stream, 0xFF);
    ASSERT_EQ(IDxFvfCreateDeclaration(0x88006, e), 3u);
    // Weights come before group indices in memory, four bytes each: weights at 12 as a packed
    // colour, indices at 16 as unsigned bytes.
    EXPECT_EQ(e[1].offset, 12);
    EXPECT_EQ(e[1].usage, D9DECLUSAGE_BLENDWEIGHT);
    EXPECT_EQ(e[1].type, D9DECLTYPE_D3DCOLOR);
    EXPECT_EQ(e[2].offset, 16);
    EXPECT_EQ(e[2].usage, D9DECLUSAGE_BLENDINDICES);
    EXPECT_EQ(e[2].type, D9DECLTYPE_UBYTE4);
    // Instanced: three world rows on stream 1 after the texture sets.
    ASSERT_EQ(IDxFvfCreateDeclaration(0x100152, e), 7u);
    EXPECT_EQ(e[3].offset, 28);  // position, normal, colour, then the texture set
    // The world rows are passed as texture coordinates 1 to 3, following the one real set with
    // index 0. Their offsets count from the start of stream 1 at 16 bytes a row, so the last is at
    // 32.
    EXPECT_EQ(e[4].stream, 1);
    EXPECT_EQ(e[4].usageIndex, 1);
    EXPECT_EQ(e[6].offset, 32);
    EXPECT_EQ(e[6].usageIndex, 3);
    EXPECT_EQ(e[6].type, D9DECLTYPE_FLOAT4);
    // Packed tangent frame after the colour.
    ASSERT_EQ(IDxFvfCreateDeclaration(0x40042, e), 5u);
    // Position (12) and colour (4) put the frame at 16. Its three elements take 4 bytes each, so
    // the last one, the binormal, starts at 24.
    EXPECT_EQ(e[2].offset, 16);
    EXPECT_EQ(e[4].offset, 24);
    EXPECT_EQ(e[4].usage, D9DECLUSAGE_BINORMAL);
}

TEST_F(StateFixture, DeclarationIsMadeOncePerCodeAndAgainAfterRelease) {
    // Going back to the first code must find declaration #4 again. The byte counts include the end
    // marker: 4 + 1 elements of 8 bytes make 40.
    EXPECT_EQ(IDxFvfSetDeclaration(&context, 0x212), D9_OK);
    EXPECT_EQ(IDxFvfSetDeclaration(&context, 0x42), D9_OK);
    EXPECT_EQ(IDxFvfSetDeclaration(&context, 0x212), D9_OK);
    EXPECT_EQ(Calls(),
              "CreateVertexDeclaration(4, #4) +40 bytes\nSetVertexDeclaration(#4)\n"
              "CreateVertexDeclaration(2, #5) +24 bytes\nSetVertexDeclaration(#5)\n"
              "SetVertexDeclaration(#4)\n");
    IDxFvfReleaseDeclarations(&context);
    // The release empties the table, so the same code gets a new object, #6, and not the released
    // #4.
    EXPECT_EQ(IDxFvfSetDeclaration(&context, 0x212), D9_OK);
    EXPECT_EQ(Calls(), "CreateVertexDeclaration(4, #6) +40 bytes\nSetVertexDeclaration(#6)\n");
}

}  // namespace

namespace {

// The allocator belongs to the context of the base fixture, so SetUp runs the base first and
// TearDown runs it last. Buffers still alive when the device is released would spoil its reference
// count check.
struct BufferFixture : StateFixture {
    DxBufferAllocator* a = nullptr;
    void SetUp() override {
        StateFixture::SetUp();
        a = IDxBufferGetAllocator(&context);
    }
    void TearDown() override {
        IDxBufferReleaseAll(&context);
        StateFixture::TearDown();
    }
    // Stands for n presents with no draws between them, which is how the tests make buffers grow
    // old.
    void EndFrames(u32 n) {
        for (u32 i = 0; i < n; ++i)
            IDxBufferEndFrame(&context);
    }
};

TEST_F(BufferFixture, SmallRequestsShareABufferAndLargeOnesGetTheirOwn) {
    // 174761 bytes is the largest request here that still goes into a shared buffer of 262144. The
    // next one is a single byte larger and gets a buffer of exactly its own size.
    DxBufferAlloc* shared = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 1, 174761, false);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->buffer->capacity, DX_BUFFER_CLASS_SIZE);
    DxBufferAlloc* own = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 2, 87381, false);  // 174762 bytes
    ASSERT_TRUE(own);
    EXPECT_EQ(own->buffer->capacity, 174762u);
    // Usage 520 is Direct3D's dynamic (512) plus write-only (8), and static data gets it as well.
    EXPECT_EQ(Calls(), "CreateVertexBuffer(262144, 520, 0x0, 0, #4)\nCreateVertexBuffer(174762, 520, 0x0, 0, #5)\n");
    EXPECT_EQ(a->buffers.size(), 2u);
    DxBufferFree(a, own);
    EXPECT_EQ(a->buffers.size(), 1u) << "an own buffer goes with its allocation";
    // Padding: 10 bytes used, a 12-byte stride starts at 12 and counts 2 bytes more.
    DxBufferAlloc* ten = DxBufferAllocate(a, &context, DX_BUFFER_INDEX, 2, 5, false);
    // An allocation has to start at a multiple of its stride, so that First can name it as a whole
    // element: 12 / 12 = 1. The skipped bytes are charged to the new allocation, which makes 10 +
    // 14 = 24 live bytes.
    DxBufferAlloc* twelve = DxBufferAllocate(a, &context, DX_BUFFER_INDEX, 12, 1, false);
    EXPECT_EQ(ten->buffer, twelve->buffer);
    EXPECT_EQ(twelve->offset, 12u);
    EXPECT_EQ(twelve->size, 14u);
    EXPECT_EQ(twelve->First(), 1u);
    EXPECT_EQ(twelve->buffer->live, 24u);
    DxBufferFree(a, shared);
    DxBufferFree(a, ten);
    // Freeing the first allocation takes off its own 10 bytes and leaves the padding with the
    // second.
    EXPECT_EQ(twelve->buffer->live, 14u);
    DxBufferFree(a, twelve);
}

TEST_F(BufferFixture, DynamicDataLocksWithDiscardOncePerFrameAndIsFreedAtThePresent) {
    // The last argument marks the data as dynamic. Two dynamic requests and one static request of
    // equal size show which of them share a buffer.
    DxBufferAlloc* d1 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 16, 3, true);
    DxBufferAlloc* d2 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 16, 3, true);
    DxBufferAlloc* s1 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 16, 3, false);
    EXPECT_EQ(d1->buffer, d2->buffer);
    EXPECT_NE(d1->buffer, s1->buffer) << "static and dynamic data never share";
    Calls();
    ASSERT_TRUE(DxBufferLock(a, &context, d1));
    DxBufferUnlock(a, d1);
    ASSERT_TRUE(DxBufferLock(a, &context, d2));
    DxBufferUnlock(a, d2);
    ASSERT_TRUE(DxBufferLock(a, &context, s1));
    DxBufferUnlock(a, s1);
    // Just the lock calls are picked out, and this must happen before Calls empties the record.
    std::string locks;
    for (const D9Call& call : rec->Calls())
        if (call.id == D9CALL_Lock)
            locks += D9CallText(call) + "\n";
    Calls();
    // 0x2800 contains Direct3D's discard bit and 0x1800 its no-overwrite bit. Discarding a second
    // time in the frame would lose what d1 wrote, so d2 locks its own range at 48 without it.
    EXPECT_EQ(locks, "Lock(#4, 0, 48, 0x2800)\nLock(#4, 48, 48, 0x1800)\nLock(#5, 0, 48, 0x1800)\n");
    EXPECT_EQ(a->allocs.size(), 3u);
    // From here on d1 and d2 are freed and must not be touched. s1 is static and stays.
    EndFrames(1);
    EXPECT_EQ(a->allocs.size(), 1u) << "the dynamic allocations went at the present";
    DxBufferAlloc* d3 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 16, 3, true);
    EXPECT_EQ(d3->offset, 0u) << "the dynamic buffer starts again from 0";
    EXPECT_TRUE(DxBufferLock(a, &context, d3));
    DxBufferUnlock(a, d3);
    EXPECT_NE(Calls().find("0x2800"), std::string::npos) << "first lock of the new frame discards";
}

TEST_F(BufferFixture, UnusedBuffersExpireAndSparseStaticBuffersAreEvicted) {
    DxBufferAlloc* s = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 4, 16, false);
    s->fvf = 2;
    Calls();
    // The stream is bound from offset 0 with the allocation's stride of 4. The bind also stamps
    // the buffer as used in this frame, which starts the count described below.
    IDxBufferSetStream(&context, s);
    EXPECT_EQ(Calls(), "SetStreamSource(0, #4, 0, 4)\n");
    IDxBufferSetStream(&context, s);
    EXPECT_EQ(Calls(), "") << "already bound";
    // Bound in frame 1: the present of frame 601 finds it 600 frames unused
    // and keeps it, the one of frame 602 destroys it.
    EndFrames(601);
    EXPECT_TRUE(s->buffer);
    EndFrames(1);
    EXPECT_FALSE(s->buffer) << "the buffer is gone, the allocation lives on";
    // The guard value shows that the allocation record itself is still intact. Its owner sees the
    // null buffer and has to free the record, as the next line does.
    EXPECT_EQ(s->guardValue, BUFFER_GUARD_VALUE);
    DxBufferFree(a, s);

    // Write position at 80 % of the capacity: evicted with 20 % live, kept with 25 %.
    for (u32 live : {20u, 25u}) {
        const u32 cap = DX_BUFFER_CLASS_SIZE;
        // A stride of 1 avoids padding, so the percentages hold. 60 % is 157286 bytes, still small
        // enough for a shared buffer, and both allocations land in the same one.
        DxBufferAlloc* gone = DxBufferAllocate(a, &context, DX_BUFFER_INDEX, 1, cap * 60 / 100, false);
        DxBufferAlloc* kept = DxBufferAllocate(a, &context, DX_BUFFER_INDEX, 1, cap * live / 100, false);
        ASSERT_EQ(gone->buffer, kept->buffer);
        DxBuffer* b = kept->buffer;
        // Freeing lowers the live bytes but does not move the write position back. That leaves a
        // buffer written to 80 or 85 % with little in it.
        DxBufferFree(a, gone);
        IDxBufferSetIndices(&context, kept);
        // Makes sure the buffer is written past three quarters, so that in both rounds the live
        // share is what decides.
        EXPECT_GT(b->writePos, cap * 3 / 4);
        EndFrames(1);
        if (live == 20) {
            EXPECT_FALSE(kept->buffer) << "evicted: its owner uploads again";
            // The buffer object survives the eviction and is written from the start again; the
            // allocation in it loses its place.
            EXPECT_EQ(b->writePos, 0u);
        } else {
            EXPECT_EQ(kept->buffer, b) << "25 % live is not sparse";
        }
        // The record has to be freed in both cases, with or without a buffer behind it.
        DxBufferFree(a, kept);
    }
}

// A draw only stamps the buffers it binds; the list the present walks (and the
// release destroys from its end) is in the order of last use all the same, as
// if every bind had moved its buffer to the end.
TEST_F(BufferFixture, BuffersListInTheOrderOfTheirLastUse) {
    // The 4 bytes extra make up for the division by the stride below. Rounding down loses at most
    // 3 bytes, so the request still reaches the minimum for an own buffer.
    const u32 big = DX_BUFFER_OWN_MIN + 4;  // each its own buffer
    DxBufferAlloc* v1 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 4, big / 4, false);
    DxBufferAlloc* v2 = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 4, big / 4, false);
    DxBufferAlloc* i1 = DxBufferAllocate(a, &context, DX_BUFFER_INDEX, 2, big / 2, false);
    ASSERT_TRUE(v1 && v2 && i1);
    v1->fvf = v2->fvf = 2;
    DxBuffer *b1 = v1->buffer, *b2 = v2->buffer, *b3 = i1->buffer;
    struct Case {
        const char* uses;  // 'a' binds v1, 'b' v2, 'i' the indices
        std::vector<DxBuffer*> order;
    };
    // For \"aiba\" the last uses are indices at step 2, v2 at step 3 and v1 at step 4, which gives
    // b3, b2, b1. A buffer's earlier uses don't count.
    const Case cases[] = {
        {"", {b1, b2, b3}},         // as made
        {"a", {b2, b3, b1}},
        {"aib", {b1, b3, b2}},
        {"aiba", {b3, b2, b1}},     // v1 again while bound: still its latest use
        {"aibaai", {b2, b1, b3}},
        {"bbbb", {b1, b3, b2}},
    };
    for (const Case& c : cases) {
        for (const char* u = c.uses; *u; ++u) {
            if (*u == 'i')
                IDxBufferSetIndices(&context, i1);
            else
                IDxBufferSetStream(&context, *u == 'a' ? v1 : v2);
        }
        // Binding doesn't touch the list, so the sort has to be asked for before the list is
        // compared.
        DxBufferOrderByUse(a);
        EXPECT_EQ(a->buffers, c.order) << c.uses;
        // Back to the order as made for the next case.
        IDxBufferSetStream(&context, v1);
        IDxBufferSetStream(&context, v2);
        IDxBufferSetIndices(&context, i1);
        DxBufferOrderByUse(a);
        ASSERT_EQ(a->buffers, (std::vector<DxBuffer*>{b1, b2, b3}));
    }
    // The stamps also mark the frame of the use: the two vertex buffers
    // expire, the index buffer used a frame later stays.
    IDxBufferSetStream(&context, v2);
    IDxBufferSetStream(&context, v1);
    EndFrames(1);
    IDxBufferSetIndices(&context, i1);
    Calls();
    // The vertex buffers were last used one frame before the index buffer. After these presents
    // they are one frame past the limit, while the index buffer has just reached it and is kept.
    EndFrames(DX_BUFFER_EXPIRY_FRAMES + 1);
    EXPECT_FALSE(v1->buffer);
    EXPECT_FALSE(v2->buffer);
    EXPECT_EQ(i1->buffer, b3);
    EXPECT_EQ(a->buffers, (std::vector<DxBuffer*>{b3}));
    // The buffers of v1 and v2 have expired, but the allocations still belong to the test and must
    // be freed.
    DxBufferFree(a, v1);
    DxBufferFree(a, v2);
    DxBufferFree(a, i1);
}

TEST_F(BufferFixture, IdReleaseFreesAtThePresentAndIgnoresUnknownIds) {
    // No geometry has been added yet, so these ids lie outside the tables and must be ignored
    // without a crash.
    IDxBufferReleaseGeoset(&context, 7);
    IDxBufferReleaseGeometry(&context, 100);
    DxBufferAlloc* v = DxBufferAllocate(a, &context, DX_BUFFER_VERTEX, 12, 3, false);
    context.geosetVb.resize(3);
    context.geosetVb[2] = {v, 2, 0};
    IDxBufferReleaseGeometry(&context, 2);
    // The slot is cleared at once while the allocation waits for the present. A new upload can use
    // the slot in the same frame.
    EXPECT_FALSE(context.geosetVb[2].vertex);
    EXPECT_EQ(a->allocs.size(), 1u) << "the geometry may still be drawn this frame";
    EndFrames(1);
    EXPECT_EQ(a->allocs.size(), 0u);
}

TEST_F(BufferFixture, InstanceBufferGrowsAndKeepsItsData) {
    context.instanceBuffer = new DxInstanceBuffer;
    void* p = nullptr;
    // 99 is a start value the call has to overwrite, since the first append is expected to begin
    // at 0.
    u32 offset = 99;
    ASSERT_TRUE(DxInstanceBufferAppend(context.instanceBuffer, &context, 48, &p, &offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(context.instanceBuffer->capacity, 524288u);
    // A pattern in the first 48 bytes makes it possible to tell later whether they were copied
    // when the buffer grew.
    std::memset(p, 0x5A, 48);
    DxInstanceBufferUnlock(context.instanceBuffer);
    // 48 + 600000 bytes don't fit into 524288, so this append has to replace the buffer. The
    // returned offset still follows the old data.
    ASSERT_TRUE(DxInstanceBufferAppend(context.instanceBuffer, &context, 600000, &p, &offset));
    EXPECT_EQ(offset, 48u);
    EXPECT_EQ(context.instanceBuffer->capacity, 2097152u);  // next power of two of 524288 + 600048
    DxInstanceBufferUnlock(context.instanceBuffer);
    u8 first = 0;
    void* q = nullptr;
    // Reads the first byte from the buffer that replaced the old one, so the pattern can be there
    // just if the contents were carried over.
    ASSERT_EQ(context.instanceBuffer->buffer->Lock(0, 1, &q, D9LOCK_READONLY), D9_OK);
    first = *static_cast<u8*>(q);
    context.instanceBuffer->buffer->Unlock();
    EXPECT_EQ(first, 0x5A);
    IDxBufferEndFrame(&context);
    // The present rewinds the write position, and the next frame appends from 0 again.
    EXPECT_EQ(context.instanceBuffer->used, 0u);
}

}  // namespace

namespace {

// The values are chosen so that results can be recognised: the three diffuse parts differ, which
// shows their order, the ambient parts are powers of two, so their sums are exact, and position x
// is the slot number.
DdiCmdSetLight LightRecord(u32 slot, u32 type, float base) {
    DdiCmdSetLight cmd = {};
    cmd.hdr.size = sizeof cmd;
    cmd.hdr.id = DDI_CMD_SET_LIGHT;
    cmd.slot = slot;
    cmd.type = type;
    cmd.diffuse[0] = base;
    cmd.diffuse[1] = base + 1;
    cmd.diffuse[2] = base + 2;
    cmd.ambient[0] = 0.5f;
    cmd.ambient[1] = 0.25f;
    cmd.ambient[2] = 0.125f;
    cmd.position[0] = float(slot);
    cmd.farDistance = INFINITY;
    return cmd;
}

TEST_F(StateFixture, LightRecordsAreStoredReversedAndCapped) {
    DdiCmdSetLight cmd = LightRecord(3, 0, 10);
    EXPECT_EQ(IDxDeviceSetLight(&context, &cmd), u32(DDI_OK));
    const DxLightEntry& e = context.lights[3];
    // Stored colours run backwards: the record's diffuse is 10, 11, 12, so index 0 holds 12.
    EXPECT_EQ(e.diffuse[0], 12.0f);
    EXPECT_EQ(e.diffuse[2], 10.0f);
    EXPECT_EQ(e.ambient[0], 0.125f);
    EXPECT_EQ(e.ambient[2], 0.5f);
    // An infinite distance is capped at 1e19, whose square still fits in a float.
    EXPECT_EQ(e.farDistance, 1e19f);
    EXPECT_EQ(e.invFar32, 0.0f);
    // Slot 32 is one past the end, so the table takes slots 0 to 31.
    cmd.slot = 32;
    EXPECT_EQ(IDxDeviceSetLight(&context, &cmd), u32(DDI_OUT_OF_RANGE)) << "a slot past the table is refused";
}

TEST_F(StateFixture, TenDirectionalLightsKeepTheHighestEightButAddEveryAmbient) {
    for (u32 slot = 0; slot < 10; ++slot) {
        const DdiCmdSetLight cmd = LightRecord(slot, 0, float(slot));
        IDxDeviceSetLight(&context, &cmd);
    }
    const DdiCmdSetLight omni = LightRecord(12, 1, 100);
    IDxDeviceSetLight(&context, &omni);
    DxDrawLights lights;
    // Mask 0x13FF selects slots 0 to 9 and slot 12. The directional lights are listed from the
    // highest slot down, so the eight that fit are 9 to 2, and slots 0 and 1 fall out.
    IDxDrawSelectLights(0x13FF, 0, &lights, &context);
    ASSERT_EQ(lights.directionalCount, 8u);
    EXPECT_EQ(lights.directional[0], 9);
    EXPECT_EQ(lights.directional[7], 2);
    ASSERT_EQ(lights.omniCount, 1u);
    EXPECT_EQ(lights.omni[0], 12);
    // Eleven lights add their ambient, the two dropped ones included: 11 * 0.125 in the reversed
    // first part and 11 * 0.5 in the last.
    EXPECT_FLOAT_EQ(lights.ambient[0], 11 * 0.125f);
    EXPECT_FLOAT_EQ(lights.ambient[2], 11 * 0.5f);
    IDxDrawSelectLights(0x13FF, 0x10000, &lights, &context);
    EXPECT_EQ(lights.directionalCount, 0u);
    EXPECT_EQ(lights.ambient[0], 1.0f) << "unlit: full ambient";
    EXPECT_EQ(lights.ambient[3], 0.0f);

    // A draw's lights without the call when unlit: the same record as the
    // selection with an empty mask, over lit and unlit, masks and flags.
    for (bool lit : {false, true})
        for (u32 mask : {0u, 0x2u, 0x13FFu, 0x1000u})
            for (u32 flags : {0u, 0x10000u, 0x1000u, 0x10002u}) {
                // Both records start uninitialised and are compared byte by byte, so each function
                // has to fill the whole record, including light entries past the counts.
                DxDrawLights expected, got;
                IDxDrawSelectLights(lit ? mask : 0, flags, &expected, &context);
                IDxDrawLightsOfDraw(lit, mask, flags, &got, &context);
                EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << lit << " " << mask << " " << flags;
            }

    // Constants: only the registers the shader uses, each once.
    u32 regs[65];
    std::fill(std::begin(regs), std::end(regs), 0xFFFFFFFFu);
    regs[6] = 0;
    regs[15] = 1;
    regs[7] = 2;
    regs[31] = 3;
    regs[23] = 4;
    // 0x1002 is slot 1, directional, and slot 12, omni: one light of each kind.
    IDxDrawSelectLights(0x1002, 0, &lights, &context);
    Calls();
    IDxDrawSetLightConstants(&context, lights, regs);
    // The second call finds the same values in the constant cache and must add nothing to the
    // record.
    IDxDrawSetLightConstants(&context, lights, regs);
    EXPECT_EQ(Calls(),
              "SetVertexShaderConstantF(0, 1) +16 bytes\nSetVertexShaderConstantF(1, 1) +16 bytes\n"
              "SetVertexShaderConstantF(2, 1) +16 bytes\nSetVertexShaderConstantF(3, 1) +16 bytes\n"
              "SetVertexShaderConstantF(4, 1) +16 bytes\n");
    EXPECT_EQ(context.state.vsConst[3][0], 12.0f) << "omni position";
    EXPECT_EQ(context.state.vsConst[4][3], 1e19f) << "omni colour carries the far distance";
    // Slot 1 has base 1, so its diffuse is 1, 2, 3 and the reversed colour starts with 3.
    EXPECT_EQ(context.state.vsConst[2][0], 3.0f) << "directional colour, reversed";
    // For a directional light the record's position field supplies the direction, hence the slot
    // number in x.
    EXPECT_EQ(context.state.vsConst[1][0], 1.0f) << "direction of slot 1";
}

}  // namespace

namespace {

// The product is the sum of the four products in order for every element,
// bit for bit (pictures depend on it), also in place and for values whose
// rounding shows the order.
TEST(Dx9Matrix, MultiplySumsEachElementsProductsInOrder) {
    // A fixed start value makes the numbers the same on each run, so a failing round can be
    // repeated.
    u32 state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // A signed 24-bit integer divided by a power of two up to 2^23 is exact as a float, while
        // the sizes differ widely. Sums of such products round differently when their order
        // changes.
        return float(i32(state >> 8) - (1 << 23)) / float(1 << (state % 24));
    };
    for (int round = 0; round < 200; ++round) {
        float a[16], b[16], expect[16], got[16];
        for (u32 i = 0; i < 16; ++i)
            a[i] = next(), b[i] = next();
        for (u32 i = 0; i < 4; ++i)
            for (u32 j = 0; j < 4; ++j) {
                // volatile stores each partial sum as a float, so the compiler can't keep extra
                // precision, reorder the additions or fuse them with the multiplications.
                volatile float sum = a[i * 4] * b[j];
                sum = sum + a[i * 4 + 1] * b[4 + j];
                sum = sum + a[i * 4 + 2] * b[8 + j];
                sum = sum + a[i * 4 + 3] * b[12 + j];
                expect[i * 4 + j] = sum;
            }
        DxMatrixMultiply(got, a, b);
        // A byte comparison is stricter than ==: it also tells -0 from +0.
        ASSERT_EQ(std::memcmp(got, expect, sizeof got), 0) << "round " << round;
        // This overwrites a, so it has to come after the separate-output check. It fails if the
        // function writes elements it still needs to read.
        DxMatrixMultiply(a, a, b);
        ASSERT_EQ(std::memcmp(a, expect, sizeof a), 0) << "in place, round " << round;
    }
}

TEST(Dx9Matrix, InverseMultiplyAndTheClipPlaneInTheProjection) {
    // Scales by 2, 4 and 1 and moves by 3, 5, 7. Vectors are rows here, so the translation sits in
    // the last row.
    const float m[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 3, 5, 7, 1};
    float inv[16], id[16];
    DxMatrixInverse(inv, m);
    DxMatrixMultiply(id, m, inv);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_NEAR(id[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
    // The second row is twice the first, so the determinant is 0. The inverse then comes back as
    // zeros and not as infinities.
    const float singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
    DxMatrixInverse(inv, singular);
    for (float f : inv)
        EXPECT_EQ(f, 0.0f);
    const float negative[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    DxMatrixInverse(inv, negative);
    // A mirroring matrix (negative determinant) has an inverse: itself.
    EXPECT_EQ(std::vector<float>(inv, inv + 16), std::vector<float>(negative, negative + 16));
    // The determinant is -1e-9, closer to zero than the limit of 1e-8, although the matrix could
    // be inverted mathematically.
    const float tiny[16] = {-1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1};
    DxMatrixInverse(inv, tiny);
    EXPECT_EQ(inv[0], 0.0f) << "a determinant within 1e-8 of zero gives zeros, whatever its sign";

    // With identity view and projection the plane becomes the third column:
    // clip z of a point is its distance to the plane.
    const float I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The plane is y = 2, so the point with y = 3 lies at distance 1 on its positive side.
    const float plane[4] = {0, 1, 0, -2};
    float p[16];
    DxProjectionClipPlane(p, plane, I, I);
    const float point[4] = {5, 3, 9, 1};
    float clip[4];
    DxVectorTransform(clip, point, p);
    EXPECT_FLOAT_EQ(clip[2], 1.0f);
    // Just the depth column is replaced, so x passes through the identity projection unchanged.
    EXPECT_FLOAT_EQ(clip[0], 5.0f);
    // With a view that moves the world by +10 in y the same world plane still
    // gives the world point's distance.
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 10, 0, 1};
    DxProjectionClipPlane(p, plane, view, I);
    float viewPoint[4];
    // The projection takes view-space points, so the world point goes through the view first. Its
    // y becomes 13 and the plane moves to y = 12, which gives distance 1 again.
    DxVectorTransform(viewPoint, point, view);
    DxVectorTransform(clip, viewPoint, p);
    EXPECT_FLOAT_EQ(clip[2], 1.0f);
}

}  // namespace
