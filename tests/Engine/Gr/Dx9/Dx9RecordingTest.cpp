// The back end on the recording device: the Direct3D calls and states that
// creation, a frame, read-back, loss and restore, and teardown issue, exactly;
// the dispatcher's record checks; commands 30, 31 and 9.
#include <cstring>
#include <thread>

#include "Dx9TestSupport.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

class Dx9RecordingTest : public Dx9Fixture {
protected:
    // The calls below are those of a shader model 2 device (its instancing
    // switch); the draw tests cover both models.
    void SetUp() override {
        RecordingSetShaderModel(2);
        Start(RecordingCreateObject);
    }
    void TearDown() override {
        Dx9Fixture::TearDown();
        RecordingSetShaderModel(3);
    }

    static std::string Calls() {
        std::string text = D3d()->CallsText();
        D3d()->ClearCalls();
        return text;
    }
};

// What every creation and every reset sets up after the device call.
const char kDeviceSetUp[] =
    "SetRenderState(26, 0x0)\n"               // no dither on a 32-bit back buffer
    "SetMaterial() +68 bytes\n"               // the fixed white material
    "SetRenderState(154, 0x54534E49)\n"       // point size "INST": instancing on shader model 2
    "SetStreamSourceFreq(0, 0x40000002)\n"
    "SetStreamSourceFreq(0, 0x1)\n"
    "CreateOffscreenPlainSurface(16, 16, 21, 0, #%d)\n"  // two spare surfaces, made at every restore
    "CreateOffscreenPlainSurface(16, 16, 21, 0, #%d)\n"
    "%s"                                      // the default device state
    "GetBackBuffer(0, 0, 0, #%d)\n"           // the back buffer's description for metrics 10 and 11
    "GetDepthStencilSurface(#%d)\n"
    "SetRenderState(152, 0x0)\n"              // no clip planes
    "SetViewport(0, 0, 64, 48, 0, 1)\n";      // the whole back buffer

std::string SetUpCalls(int backBuffer, int spare, int shaders) {
    char text[16384];
    std::snprintf(text, sizeof text, kDeviceSetUp, spare, spare + 1, Dx9DefaultStateCalls(shaders).c_str(), backBuffer,
                  backBuffer + 1);
    return text;
}

TEST_F(Dx9RecordingTest, ShortStreamIssuesExactlyTheCallsOfEachStep) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(device);
    EXPECT_FALSE(D3d()) << "no device before the first settings command";

    // Validate: the first settings command creates the device.
    ASSERT_TRUE(GrDeviceValidate(device));
    ASSERT_TRUE(D3d());
    const D9PresentParams& params = D3d()->Params();
    EXPECT_EQ(params.backBufferWidth, 64u);
    EXPECT_EQ(params.backBufferHeight, 48u);
    EXPECT_EQ(params.backBufferFormat, u32(D9FMT_X8R8G8B8));
    EXPECT_TRUE(params.windowed);
    EXPECT_TRUE(params.enableAutoDepthStencil);
    EXPECT_EQ(params.autoDepthStencilFormat, u32(D9FMT_D24S8));
    EXPECT_EQ(params.swapEffect, u32(D9SWAPEFFECT_DISCARD));
    EXPECT_EQ(params.presentationInterval, u32(D9PRESENT_INTERVAL_DEFAULT));
    EXPECT_EQ(Calls(), SetUpCalls(1, 3, 5));
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_SIZE_X), 64u);
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_ADAPTER_VENDOR), 0x10deu);
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_CAPABILITIES) & DDI_CAPS_STENCIL, u32(DDI_CAPS_STENCIL));

    // A frame: clear, viewport on the upper half, present.
    const u32 color = 0xff336699;
    GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &color);
    GrDeviceSetViewport(device, 0, 0.5f, 1, 1);
    GrDevicePresent(device);
    EXPECT_EQ(Calls(),
              "BeginScene()\n"
              "Clear(0, 0x3, 0xFF336699, 1, 0)\n"
              "SetViewport(0, 0, 64, 24, 0, 1)\n"
              "EndScene()\n"
              "Present()\n");

    // Read-back of the back buffer through a system-memory surface.
    std::vector<u32> pixels(64 * 48, 0xdeadbeef);
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, 3, 64, 48, pixels.data()));
    EXPECT_EQ(Calls(),
              "GetBackBuffer(0, 0, 0, #1)\n"
              "GetDepthStencilSurface(#2)\n"
              "CreateOffscreenPlainSurface(64, 48, 22, 2, #7)\n"
              "GetRenderTargetData(#1, #7)\n"
              "LockRect(#7, 0, 0, 0x10)\n"
              "UnlockRect(#7, 0, 0)\n");

    // Loss: the lost present is not an error; the next scene resets the device.
    D3d()->InjectDeviceLost();
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(device);
    EXPECT_EQ(Calls(), "BeginScene()\nClear(0, 0x1, 0xFF336699, 1, 0)\nEndScene()\nPresent()\n");
    const u32 resets = GrDeviceGetResetCount(device);
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(device);
    EXPECT_EQ(Calls(), "TestCooperativeLevel()\nReset(64, 48, 22) +64 bytes\n" +
                           std::string(SetUpCalls(8, 10, 0)).replace(std::string(SetUpCalls(8, 10, 0)).rfind("SetViewport"),
                                                              std::string::npos, "SetViewport(0, 0, 64, 24, 0, 1)\n") +
                           "BeginScene()\nClear(0, 0x1, 0xFF336699, 1, 0)\nEndScene()\nPresent()\n");
    EXPECT_EQ(GrDeviceGetResetCount(device), resets + 1) << "the front end hears of the reset";
    InputOsMessage message;
    bool sawReset = false;
    while (InputPopOsMessage(&message))
        sawReset |= message.message == DX_MSG_DEVICE_RESET;
    EXPECT_TRUE(sawReset) << "0x8001 reaches the window's input queue";

    // Destroy: the device goes with its last reference (the back end asserts
    // it), the window with it.
    const PortWnd window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(device));
    ASSERT_TRUE(PortWindowIsWindow(window));
    Close(device);
    EXPECT_FALSE(D3d());
    EXPECT_FALSE(PortWindowIsWindow(window));
}

TEST_F(Dx9RecordingTest, HiddenDeviceHasNoVisibleWindowAndRendersOffScreen) {
    HGrDevice device = Create(GR_MODE_HIDDEN, 32, 16);
    ASSERT_TRUE(GrDeviceValidate(device));
    ASSERT_TRUE(D3d());
    EXPECT_EQ(D3d()->Params().deviceWindow, nullptr);
    const PortWnd window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(device));
    ASSERT_TRUE(window);
    EXPECT_FALSE(PortWindowIsVisible(window));
}

// Hand-made buffers straight into the entry, as the graphics core would send them.
struct Buffer {
    std::vector<byte> bytes;
    template <class T>
    T* Add(u32 id, u32 size = sizeof(T)) {
        const size_t at = bytes.size();
        bytes.resize(at + size);
        auto* record = reinterpret_cast<GrDdiCommand*>(&bytes[at]);
        record->size = size;
        record->id = id;
        return reinterpret_cast<T*>(record);
    }
    u32 Run(u32 contextId) { return IDxDdiExecute(contextId, u32(bytes.size()), bytes.data()); }
};

TEST_F(Dx9RecordingTest, EntryResultsAndRecordChecks) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    const u32 id = ContextId();
    ASSERT_TRUE(IDxDeviceGetContext(id));

    // Reserved ids answer 9 and are consumed by their size; the last result wins.
    for (u32 cmd : {21u, 29u, 35u, 40u, 1000u}) {
        Buffer b;
        b.Add<GrDdiCommand>(cmd, 16);
        EXPECT_EQ(b.Run(id), u32(DDI_UNSUPPORTED)) << cmd;
        b.Add<DdiCmdSetShaderVector>(DDI_CMD_SET_SHADER_VECTOR);
        EXPECT_EQ(b.Run(id), u32(DDI_OK)) << cmd;
    }
    // A draw batch is consumed by its total length: the draw records inside are
    // not dispatched (a draw record there would be a fault); the batch code
    // leaves out the draw that has no material before it and answers 0.
    {
        Buffer b;
        auto* batch = b.Add<DdiCmdDrawBatch>(DDI_CMD_DRAW_BATCH);
        batch->totalBytes = u32(sizeof(DdiCmdDrawBatch) + sizeof(DdiCmdDraw));
        b.Add<DdiCmdDraw>(DDI_CMD_DRAW_GEOSET);
        EXPECT_EQ(b.Run(id), u32(DDI_OK));
        EXPECT_EQ(D3d()->CallsText().find("Draw"), std::string::npos);
        b.Add<DdiCmdSetShaderVector>(DDI_CMD_SET_SHADER_VECTOR);
        EXPECT_EQ(b.Run(id), u32(DDI_OK));
    }
    // A record below its header, or beyond the buffer, ends the walk with 9
    // instead of looping on it.
    for (u32 size : {0u, 4u, 7u, 1024u}) {
        Buffer b;
        b.Add<GrDdiCommand>(DDI_CMD_PRESENT, 16)->size = size;
        EXPECT_EQ(b.Run(id), u32(DDI_UNSUPPORTED)) << size;
    }
    // A record shorter than its payload is refused.
    {
        Buffer b;
        b.Add<GrDdiCommand>(DDI_CMD_CLEAR, 8);
        EXPECT_EQ(b.Run(id), u32(DDI_UNSUPPORTED));
    }
    // Clip planes: the count must fit the record and the device.
    {
        Buffer b;
        auto* cmd = b.Add<DdiCmdSetClipPlanes>(DDI_CMD_SET_CLIP_PLANES, DdiClipPlanesBytes(2));
        cmd->applyNow = 1;
        cmd->count = 3;
        EXPECT_EQ(b.Run(id), u32(DDI_NOT_AVAILABLE));
        cmd->count = 1000000;
        EXPECT_EQ(b.Run(id), u32(DDI_NOT_AVAILABLE));
        D3d()->ClearCalls();
        cmd->count = 2;
        float* planes = reinterpret_cast<float*>(cmd + 1);
        for (u32 i = 0; i < 8; ++i)
            planes[i] = float(i);
        EXPECT_EQ(b.Run(id), u32(DDI_OK));
        EXPECT_EQ(D3d()->CallsText(),
                  "SetClipPlane(0, 0, 1, 2, 3)\nSetClipPlane(1, 4, 5, 6, 7)\nSetRenderState(152, 0x3)\n");
        EXPECT_EQ(IDxDeviceGetContext(id)->clipPlanes, 2u);
        // The draw code's frustum transforms them: row vector times the matrix.
        const float scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 1, 1};
        D3d()->ClearCalls();
        EXPECT_EQ(IDxDeviceSetClipFrustum(IDxDeviceGetContext(id), scale, 5), u32(DDI_OK));
        EXPECT_EQ(D3d()->CallsText(),
                  "SetClipPlane(0, 0, 2, 7, 3)\nSetClipPlane(1, 8, 10, 19, 7)\nSetRenderState(152, 0x3)\n");
        EXPECT_EQ(IDxDeviceGetContext(id)->clipFrustumId, 5);
    }
    // A lost result is reported as success.
    {
        D3d()->InjectDeviceLost();
        D3d()->InjectResult(D9CALL_Reset, D9ERR_DEVICELOST);
        D3d()->InjectResult(D9CALL_Reset, D9ERR_DEVICELOST);
        Buffer b;
        b.Add<DdiCmdPresent>(DDI_CMD_PRESENT);
        b.Add<DdiCmdClear>(DDI_CMD_CLEAR)->flags = GR_CLEAR_COLOR;
        EXPECT_EQ(b.Run(id), u32(DDI_OK));
        EXPECT_TRUE(IDxDeviceGetContext(id)->devLost);
    }
}

TEST_F(Dx9RecordingTest, AdapterProbeAndModesWithoutAContext) {
    wchar name[64] = {};
    u32 caps = 0, memory = 0;
    Buffer b;
    auto* cmd = b.Add<DdiCmdGetAdapter>(DDI_CMD_GET_ADAPTER);
    cmd->adapter = 0;
    cmd->nameChars = 64;
    cmd->name = name;
    cmd->capabilities = &caps;
    cmd->videoMemory = &memory;
    EXPECT_EQ(b.Run(5), u32(DDI_OK));
    EXPECT_EQ(std::u16string(name), u"Zentorix Direct3D 9 stand-in");
    EXPECT_EQ(memory, 256u << 20);
    for (u32 bit : {DDI_CAPS_HARDWARE, DDI_CAPS_ALWAYS, DDI_CAPS_PS_2_0, DDI_CAPS_VS_2_0, DDI_CAPS_PS_1_1})
        EXPECT_TRUE(caps & bit) << std::hex << bit;
    EXPECT_FALSE(caps & DDI_CAPS_REFERENCE);
    cmd->adapter = 1;
    EXPECT_EQ(b.Run(5), u32(DDI_NO_DEVICE));

    // The probe bound no thread: another thread may become the render thread.
    u32 result = ~0u;
    std::thread([&] {
        Buffer m;
        u32 w = 0, h = 0, bits = 0, rate = 0;
        auto* mode = m.Add<DdiCmdGetDisplayMode>(DDI_CMD_GET_DISPLAY_MODE);
        mode->mode = 0;
        mode->width = &w;
        mode->height = &h;
        mode->colorBits = &bits;
        mode->refreshRate = &rate;
        result = m.Run(3);
        EXPECT_GT(w, 0u);
        EXPECT_EQ(bits, 24u);
        mode->mode = 100000;
        EXPECT_EQ(m.Run(3), u32(DDI_OUT_OF_RANGE));
        Buffer probe;
        probe.Add<DdiCmdGetAdapter>(DDI_CMD_GET_ADAPTER);
        probe.Run(3);  // leaves the table empty: the thread is free again
    }).join();
    EXPECT_EQ(result, u32(DDI_OK));
}

TEST_F(Dx9RecordingTest, DescriptionReportsTheDriverAndVendor) {
    HGrDevice device = Create(GR_MODE_HIDDEN);
    ASSERT_TRUE(GrDeviceValidate(device));
    u32 current = 7;
    wchar vendor[4] = {};
    EXPECT_TRUE(GrDeviceGetDescription(device, &current, 4, vendor));
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(std::u16string(vendor), u"nvi") << "cut to the capacity, terminated";
}

}  // namespace

namespace {

class Dx9NoDirect3dTest : public Dx9Fixture {
protected:
    void SetUp() override {
        Start([](u32) -> ID9Object* { return nullptr; });
    }
};

TEST_F(Dx9NoDirect3dTest, WithoutDirect3dNothingIsMadeAndTheProbeSaysSo) {
    EXPECT_FALSE(GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr)) << "command 12 answers 5";
    EXPECT_EQ(IDxDeviceGetContextTableSize(), 0u) << "the failed context went with command 6";
    u32 caps = 0;
    EXPECT_FALSE(GrDeviceGetAdapter(GR_DDI_BUILTIN, 0, 0, nullptr, &caps, nullptr));
}

}  // namespace

namespace {

void FakeTextureBlt(u32 textureId, void* bits, u32 format, u32 pitch, u32 level) {
    ASSERT_EQ(textureId, 9u);
    ASSERT_EQ(level, 0u);
    for (u32 y = 0; y < 32; ++y) {
        u8* row = static_cast<u8*>(bits) + y * pitch;
        for (u32 x = 0; x < 32; ++x) {
            if (format == 15)  // alpha: 127 at x 0, 128 at x 1, 0 below row 16, else 255
                row[x] = x == 0 ? 127 : x == 1 ? 128 : y >= 16 ? 0 : 255;
            else if (format == 7)
                reinterpret_cast<u16*>(row)[x] = 0x1234;
            else
                reinterpret_cast<u32*>(row)[x] = 0xff123456;
        }
    }
}

TEST_F(Dx9RecordingTest, CursorTextureAlphaBelow128IsTransparent) {
    DdiCallbackTable table = {};
    table.DdiTextureBlt = FakeTextureBlt;
    Buffer create;
    auto* cmd = create.Add<DdiCmdCreateContext>(DDI_CMD_CREATE_CONTEXT);
    cmd->table = &table;
    ASSERT_EQ(create.Run(7), u32(DDI_OK));
    Buffer cursor;
    auto* c = cursor.Add<DdiCmdSetCursor>(DDI_CMD_SET_CURSOR);
    c->textureId = 9;
    c->hotX = 3;
    c->hotY = 4;
    EXPECT_EQ(cursor.Run(7), u32(DDI_OK));
    const DxDeviceContext* context = IDxDeviceGetContext(7);
    ASSERT_TRUE(context->hasCursor);
    EXPECT_EQ(context->cursorMask[0], 0x80000000u) << "alpha 127 is transparent, 128 visible";
    EXPECT_EQ(context->cursorMask[20], 0xbfffffffu) << "alpha 0 everywhere but the 128 column";
    EXPECT_EQ(context->cursorColorFormat, 7u) << "no device yet: a 16-bit colour bitmap";
    const u16* colors = reinterpret_cast<const u16*>(context->cursorColor);
    EXPECT_EQ(colors[0], 0u);
    EXPECT_EQ(colors[1], 0x1234u);
    EXPECT_EQ(context->hotSpotX, 3);
    // No cursor texture: no cursor.
    c->textureId = -1;
    EXPECT_EQ(cursor.Run(7), u32(DDI_OK));
    EXPECT_FALSE(IDxDeviceGetContext(7)->hasCursor);
    Buffer destroy;
    destroy.Add<GrDdiCommand>(DDI_CMD_DESTROY_CONTEXT);
    EXPECT_EQ(destroy.Run(7), u32(DDI_OK));
}

}  // namespace

namespace {

// Buffers and declarations go with a reset and are made again on demand; the
// default device state is put back.
TEST_F(Dx9RecordingTest, DrawResourcesSurviveADeviceReset) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    DxDeviceContext* context = Context();
    DxBufferAllocator* a = IDxBufferGetAllocator(context);
    DxBufferAlloc* v = DxBufferAllocate(a, context, DX_BUFFER_VERTEX, 12, 3, false);
    ASSERT_TRUE(v);
    context->geosetVb.resize(4);
    context->geosetVb[3] = {v, 2, 0};
    ASSERT_EQ(IDxFvfSetDeclaration(context, 0x2), D9_OK);
    const u32 cull[] = {1u << 22, 0, 1};
    IDxShaderApplyStates(context, 3, cull);
    Calls();

    const u32 color = 0xff000000;
    D3d()->InjectDeviceLost();
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(device);
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(device);
    const std::string calls = Calls();
    ASSERT_NE(calls.find("Reset("), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(22, 0x3)\n"), std::string::npos) << "the default state again";
    EXPECT_FALSE(context->bufferAllocator);
    EXPECT_TRUE(context->geosetVb.empty()) << "every geometry is uploaded again";
    EXPECT_TRUE(context->declarations.empty());
    EXPECT_EQ(context->state.rsMask[0], 0u);

    DxBufferAlloc* again = DxBufferAllocate(IDxBufferGetAllocator(context), context, DX_BUFFER_VERTEX, 12, 3, false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(DxBufferLock(context->bufferAllocator, context, again));
    DxBufferUnlock(context->bufferAllocator, again);
    EXPECT_EQ(IDxFvfSetDeclaration(context, 0x2), D9_OK);
    EXPECT_NE(Calls().find("CreateVertexDeclaration("), std::string::npos);
}

}  // namespace
