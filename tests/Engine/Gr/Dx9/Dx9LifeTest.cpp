// Device life cycle on the recording device: settings that shape creation,
// the mode switch of Alt+Enter with its refresh-rate retry, reset and
// capability commands, gamma, multisampled read-back, the script-error step.
#include <cstring>
#include <thread>

#include "Support/TestSupport.h"
#include "Dx9TestSupport.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Port/Window/Messages.h"

namespace {

class Dx9LifeTest : public Dx9Fixture {
protected:
    void SetUp() override { Start(RecordingCreateObject); }
    static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(Dx9LifeTest, WindowedDepth16WorkaroundAndTheIntervalMetric) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    Context()->adapter.compatFlags |= COMPAT_WINDOWED_DEPTH_16;
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_VERTICAL_SYNC, 0);
    ASSERT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(D3d()->Params().autoDepthStencilFormat, u32(D9FMT_D16)) << "only D16 is tried";
    EXPECT_EQ(D3d()->Params().presentationInterval, u32(D9PRESENT_INTERVAL_IMMEDIATE));
    EXPECT_FALSE(Context()->hasStencil);
    EXPECT_FALSE(GrDeviceGetMetric(device, GR_METRIC_CAPABILITIES) & DDI_CAPS_STENCIL);
}

TEST_F(Dx9LifeTest, FullScreenColourDepthAndAltEnterBothWays) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    GrDeviceSetMetric(device, GR_MODE_FULL_SCREEN, GR_METRIC_COLOR_DEPTH, 24);
    GrDeviceSetMetric(device, GR_MODE_FULL_SCREEN, GR_METRIC_REFRESH_RATE, 75);
    ASSERT_TRUE(GrDeviceValidate(device));
    const PortWnd window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(device));

    // Going full screen fails at 75 Hz (both depth formats), then works at the display's rate.
    D3d()->InjectResult(D9CALL_Reset, D9ERR_INVALIDCALL);
    D3d()->InjectResult(D9CALL_Reset, D9ERR_INVALIDCALL);
    PortWindowSend(window, WM_SYSKEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(GrDeviceGetMode(device), u32(GR_MODE_FULL_SCREEN));
    const D9PresentParams& p = D3d()->Params();
    EXPECT_FALSE(p.windowed);
    EXPECT_EQ(p.fullScreenRefreshRateInHz, 0u);
    EXPECT_EQ(p.backBufferFormat, u32(D9FMT_X8R8G8B8)) << "24 bits are taken as 32";
    EXPECT_EQ(GrDeviceGetModeMetric(device, GR_MODE_FULL_SCREEN, GR_METRIC_COLOR_DEPTH), 32u);
    EXPECT_EQ(p.backBufferWidth, Context()->adapterMode.width) << "full screen covers the display";
    EXPECT_EQ(p.backBufferHeight, Context()->adapterMode.height);

    // And back to windowed.
    PortWindowSend(window, WM_SYSKEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(GrDeviceGetMode(device), u32(GR_MODE_WINDOWED));
    EXPECT_TRUE(D3d()->Params().windowed);
    EXPECT_EQ(D3d()->Params().backBufferWidth, 64u);
}

TEST_F(Dx9LifeTest, ResetAndCapabilityCommands) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    D3d()->ClearCalls();
    const u32 resets = GrDeviceGetResetCount(device);
    GrDeviceReset(device);
    EXPECT_TRUE(Has(D3d()->CallsText(), "Reset(64, 48, 22)"));
    EXPECT_EQ(GrDeviceGetResetCount(device), resets + 2) << "the request and the back end's reset notice";
    // While lost, command 15 does nothing.
    const u32 color = 0;
    GrDevicePresent(device);  // the first present after a reset is skipped by the front end
    D3d()->InjectDeviceLost();
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(device);
    ASSERT_TRUE(Context()->devLost);
    D3d()->ClearCalls();
    const u32 lostResets = GrDeviceGetResetCount(device);
    GrDeviceReset(device);
    EXPECT_FALSE(Has(D3d()->CallsText(), "Reset("));
    EXPECT_EQ(GrDeviceGetResetCount(device), lostResets + 1) << "the request alone: no reset notice";

    // Command 7 clears the named feature flags (anisotropic filtering along with VS 1.1).
    const u32 before = Context()->adapter.devCaps;
    ASSERT_TRUE(before & DDI_CAPS_VS_1_1);
    EXPECT_TRUE(GrDeviceDisableCaps(device, DDI_CAPS_VS_1_1 | DDI_CAPS_ANISOTROPIC));
    EXPECT_EQ(Context()->adapter.devCaps, before & ~u32(DDI_CAPS_VS_1_1 | DDI_CAPS_ANISOTROPIC));
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_CAPABILITIES) & DDI_CAPS_VS_1_1, 0u);
}

// A title outside ASCII (and beyond the basic plane) reaches the device
// window whole: the front end keeps it as UTF-8, the back end reads it back.
TEST_F(Dx9LifeTest, TitlesOutsideAsciiReachTheWindowWhole) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    static const wchar kTitle[] = u"Zentorix \u00e9t\u00e9 \u20ac \U0001F600";
    GrDeviceSetTitle(device, kTitle);
    ASSERT_TRUE(GrDeviceValidate(device));
    wchar title[64] = {};
    ASSERT_TRUE(PortWindowGetTitle(reinterpret_cast<PortWnd>(GrDeviceGetWindow(device)), title, 64));
    EXPECT_EQ(std::u16string(title), std::u16string(kTitle));
}

TEST_F(Dx9LifeTest, GammaRampIsAlwaysTaken) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, 3, 65536);  // gamma 1.0
    ASSERT_TRUE(GrDeviceValidate(device));
    D9GammaRamp ramp = {};
    D3d()->GetGammaRamp(0, &ramp);
    EXPECT_EQ(ramp.red[128], u16(65535.0 * 128 / 255));
    EXPECT_EQ(ramp.blue[255], 65535);
    // The same ramp again is changed in its last entry, so that the driver takes it.
    GrDeviceReset(device);
    D3d()->GetGammaRamp(0, &ramp);
    EXPECT_EQ(ramp.red[255], 65534);
    EXPECT_EQ(ramp.green[128], u16(65535.0 * 128 / 255));
}

TEST_F(Dx9LifeTest, MultisampledBackBufferIsResolvedBeforeReadBack) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_MULTISAMPLE, 1);
    ASSERT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(D3d()->Params().multiSampleType, u32(D9MULTISAMPLE_2_SAMPLES));
    D3d()->ClearCalls();
    std::vector<u32> pixels(64 * 48);
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, 2, 64, 48, pixels.data()));
    const std::string calls = D3d()->CallsText();
    EXPECT_TRUE(Has(calls, "CreateRenderTarget(64, 48, 22, 0, 0, 0, #")) << calls;
    // #3 and #4 are the two spare surfaces every restore makes, #5 and #6 the default shaders.
    EXPECT_TRUE(Has(calls, "StretchRect(#1, #8, 1")) << calls;  // point filter
    EXPECT_TRUE(Has(calls, "GetRenderTargetData(#8, #7)")) << calls;
}

TEST_F(Dx9LifeTest, ScriptErrorStepFlushesAndMinimisesTheActiveDevice) {
    GrDeviceScriptErrorStep();  // no device: nothing to do
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    const u32 color = 0xff010203;
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    D3d()->ClearCalls();
    GrDeviceScriptErrorStep();
    EXPECT_TRUE(Has(D3d()->CallsText(), "Clear(0, 0x1, 0xFF010203")) << "the queued clear went out";
    EXPECT_TRUE(PortWindowIsMinimized(reinterpret_cast<PortWnd>(GrDeviceGetWindow(device))));
}

}  // namespace

namespace {

int g_released = 0, g_restored = 0;

TEST_F(Dx9LifeTest, ReleaseAndRestoreCallbacksFrameEveryReset) {
    g_released = g_restored = 0;
    HGrDevice device = Create(GR_MODE_WINDOWED);
    IDxDeviceRegisterCallbacks([] { ++g_released; }, [] { ++g_restored; });
    ASSERT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(g_released, 1);  // creation releases first, then restores
    EXPECT_EQ(g_restored, 1);
    GrDeviceReset(device);
    EXPECT_EQ(g_released, 2);
    EXPECT_EQ(g_restored, 2);
    Close(device);
    EXPECT_EQ(g_released, 3) << "teardown releases once more, then forgets the list";
    EXPECT_EQ(g_restored, 2);
}

using Dx9LifeDeathTest = Dx9LifeTest;

TEST_F(Dx9LifeDeathTest, ProgrammingFaultsAreEngineChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    // A batch from a second thread while the render thread holds a context.
    EXPECT_ENGINE_ASSERT(std::thread([] {
                             GrDdiCommand cmd = {8, DDI_CMD_MINIMIZE};
                             IDxDdiExecute(ContextId(), 8, &cmd);
                         }).join(),
                         "s_threadId == threadId");
    // A draw command outside a batch; a release of an id type the back end does not keep.
    GrDdiCommand draw[8] = {{64, DDI_CMD_DRAW_GEOSET}};
    EXPECT_ENGINE_ASSERT(IDxDdiExecute(ContextId(), 64, draw), "Encountered draw command outside of draw batch");
    DdiCmdReleaseId release = {{16, DDI_CMD_RELEASE_ID}, DDI_ID_MODEL, 1};
    EXPECT_ENGINE_ASSERT(IDxDdiExecute(ContextId(), 16, &release), "No valid case for switch variable 'cmd.type'");
    // Command 7 must name pixel or vertex shader 1.1.
    DdiCmdDisableCaps caps = {{16, DDI_CMD_DISABLE_CAPS}, DDI_CAPS_ANISOTROPIC, 0};
    EXPECT_ENGINE_ASSERT(IDxDdiExecute(ContextId(), 16, &caps), "cmd.disabledDevCaps & allowDisable");
}

}  // namespace

namespace {

bool QuitPosted() {
    PortMsg msg = {};
    bool quit = false;
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        quit |= msg.message == WM_QUIT;
    return quit;
}

TEST_F(Dx9LifeTest, OnlyTheLastDeviceWindowClosingEndsTheRun) {
    HGrDevice first = Create(GR_MODE_WINDOWED);
    HGrDevice second = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(first));
    ASSERT_TRUE(GrDeviceValidate(second));
    QuitPosted();
    PortWindowDestroy(reinterpret_cast<PortWnd>(GrDeviceGetWindow(first)));
    EXPECT_FALSE(QuitPosted());
    EXPECT_EQ(GrDeviceGetMode(first), u32(GR_MODE_HIDDEN));
    EXPECT_EQ(GrDeviceGetMode(second), u32(GR_MODE_WINDOWED));
    PortWindowDestroy(reinterpret_cast<PortWnd>(GrDeviceGetWindow(second)));
    EXPECT_TRUE(QuitPosted());
    // A hidden device's window does not count: destroying it ends nothing.
    HGrDevice hidden = Create(GR_MODE_HIDDEN);
    ASSERT_TRUE(GrDeviceValidate(hidden));
    QuitPosted();
    Close(hidden);
    EXPECT_FALSE(QuitPosted());
}

}  // namespace
