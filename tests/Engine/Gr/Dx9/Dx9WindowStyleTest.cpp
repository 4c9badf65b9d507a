// The device window on the in-memory window layer with the recording device:
// styles per mode (and the fault path's topmost window), a host window, the
// window procedure's hit test, background, activation (priority, sticky
// keys), the texture cursor and titles; the big depth surface for render
// targets; the interface object's draw matrix.
#include <sys/resource.h>

#include <cstring>

#include "Core/Basics/Error.h"
#include "Dx9TestSupport.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// Starts each test on a recording Direct3D object, so the calls a device makes can be read back
// and failures injected through D3d(). Tests change settings on a device, call GrDeviceValidate
// and then look at the resulting window, context or recorded calls.
class Dx9WindowStyleTest : public Dx9Fixture {
protected:
    void SetUp() override { Start(RecordingCreateObject); }
    // The engine hands its window out as an opaque handle; on this window layer it is a PortWnd,
    // so the cast only changes the type back.
    static PortWnd Window(HGrDevice device) { return reinterpret_cast<PortWnd>(GrDeviceGetWindow(device)); }
};

TEST_F(Dx9WindowStyleTest, EachModeHasItsStyleAndFullScreenCoversTheScreenOnTop) {
    HGrDevice device = Create(GR_MODE_WINDOWED, 200, 100);
    ASSERT_TRUE(GrDeviceValidate(device));
    PortWnd window = Window(device);
    // Visibility is a state of the window rather than part of the mode's style, so WS_VISIBLE is
    // masked out of each style comparison.
    EXPECT_EQ(PortWindowGetStyle(window) & ~WS_VISIBLE, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(PortWindowGetExStyle(window), 0u);

    // The handle fetched before the switch stays in use below, so a mode change has to restyle the
    // existing window. Replacing it would leave the checks looking at a dead handle.
    GrDeviceSetMode(device, GR_MODE_FULL_SCREEN);
    ASSERT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(PortWindowGetStyle(window) & ~WS_VISIBLE, WS_POPUP | WS_SYSMENU);
    EXPECT_EQ(PortWindowGetExStyle(window), WS_EX_TOPMOST);
    PortRect r = {};
    PortWindowGetWindowRect(window, &r);
    const DxDeviceContext* context = Context();
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    // The rectangle's right and bottom are exclusive, so with left and top at 0 they equal the
    // width and height of the adapter mode.
    EXPECT_EQ(u32(r.right), context->adapterMode.width);
    EXPECT_EQ(u32(r.bottom), context->adapterMode.height);
    // All of it is client area.
    EXPECT_EQ(PortWindowSend(window, WM_NCHITTEST, 0, PortMakeLParam(5000, 5000)), HTCLIENT);

    // The fault path finds the topmost device window of this process and hides it.
    PortWindowInstallErrorHook();
    ErrorHideEngineWindow();
    EXPECT_FALSE(PortWindowIsVisible(window));
    // The hook belongs to the process and not to this device, so it is cleared here. Left in
    // place, it would still run for an error in a later test.
    ErrorSetHideEngineWindowHook(nullptr);

    // Returning to windowed mode has to undo two things: the topmost popup style from full screen
    // and the hiding done by the hook just above.
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(PortWindowGetStyle(window) & ~WS_VISIBLE, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(PortWindowGetExStyle(window), 0u);
    EXPECT_TRUE(PortWindowIsVisible(window));
    // Windowed, the default hit test answers: client inside, nowhere outside.
    PortWindowGetWindowRect(window, &r);
    // WM_NCHITTEST carries screen coordinates, so the points are built from the window rectangle.
    // Unlike in full screen, the answer now depends on the point: one pixel inside the corner is
    // client area, five past the right edge is nowhere.
    EXPECT_EQ(PortWindowSend(window, WM_NCHITTEST, 0, PortMakeLParam(r.left + 1, r.top + 1)), HTCLIENT);
    EXPECT_EQ(PortWindowSend(window, WM_NCHITTEST, 0, PortMakeLParam(r.right + 5, r.top)), HTNOWHERE);
    // A nonzero answer tells the window system that the erase has been dealt with, so it does not
    // paint the class background.
    EXPECT_EQ(PortWindowSend(window, WM_ERASEBKGND, 0, 0), 1) << "the background is never erased";
}

// Passes every message on, so the host adds no behaviour of its own to what the device window
// does.
PortLParam HostProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    return PortWindowDefProc(window, message, wParam, lParam);
}

TEST_F(Dx9WindowStyleTest, AHostWindowHoldsTheDeviceWindowAsItsChild) {
    PortWindowRegisterClass(u"HostClass", HostProc, 0);
    PortWnd host = PortWindowCreate(u"HostClass", u"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 300, 200, 400, 300,
                                    nullptr);
    ASSERT_TRUE(host);
    // Created directly so that the host window is set before the mode, the metrics and the first
    // validation; the device window is then a child from the start.
    HGrDevice device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(device);
    // This device did not come from Create, so the test enters it in the fixture's list itself.
    m_devices.push_back(device);
    GrDeviceSetWindow(device, GrWindowHandle(reinterpret_cast<uintptr_t>(host)));
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_POS_X, 10);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_POS_Y, 20);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 64);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 48);
    ASSERT_TRUE(GrDeviceValidate(device));
    PortWnd window = Window(device);
    EXPECT_EQ(PortWindowGetParent(window), host);
    EXPECT_EQ(PortWindowGetStyle(window) & ~WS_VISIBLE, WS_CHILD);
    EXPECT_EQ(PortWindowGetExStyle(window), 0u) << "never topmost";
    PortRect r = {};
    PortWindowGetWindowRect(window, &r);
    // The host was created at (300, 200) and the device placed at (10, 20) inside it, giving (310,
    // 220) on the screen. No caption or border offset enters the sum on this window layer.
    EXPECT_EQ(r.left, 310) << "positions are in the host's client area";
    EXPECT_EQ(r.top, 220);
    EXPECT_EQ(r.right - r.left, 64);
    // The back buffer follows the device's own size metric, 64, and not the host's width of 400.
    EXPECT_EQ(D3d()->Params().backBufferWidth, 64u);
    // Moving the host does not move the device within it, nor re-create it.
    PortWindowMove(host, 100, 100, 400, 300);
    // With the host now at x = 100 the child's screen position is 100 + 10 = 110, while the stored
    // metric stays at 10 because it is relative to the host.
    PortWindowGetWindowRect(window, &r);
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_POS_X), 10u);
    // For a child window WM_MOVE carries a position relative to the parent. If the handler turned
    // it into screen coordinates, the metrics would become 110 and 120 here.
    PortWindowSend(window, WM_MOVE, 0, PortMakeLParam(10, 20));
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_POS_X), 10u) << "a child reports where it is in its host";
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_POS_Y), 20u);
    Close(device);
    // The device only borrows the host: closing it may destroy its own window but not the one it
    // was given. The host goes last because on Windows destroying a parent takes its children
    // along.
    EXPECT_TRUE(PortWindowIsWindow(host));
    PortWindowDestroy(host);
}

TEST_F(Dx9WindowStyleTest, ActivationSwitchesPriorityAndTheStickyKeysHotKey) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    PortWnd window = Window(device);
    // Starts with the hot key active so that both switching it off and bringing it back are
    // visible. The first field is the record's size, as in the Win32 structure.
    PortStickyKeys keys = {sizeof keys, SKF_AVAILABLE | SKF_HOTKEYACTIVE};
    ASSERT_TRUE(PortStickyKeysSet(&keys));

    // The wParam of WM_ACTIVATEAPP is 1 when the application becomes active and 0 when it loses
    // activation.
    PortWindowSend(window, WM_ACTIVATEAPP, 1, 0);
    ASSERT_TRUE(PortStickyKeysGet(&keys));
    EXPECT_FALSE(keys.flags & SKF_HOTKEYACTIVE) << "no sticky-keys question while the device is active";
    EXPECT_EQ(PortProcessGetPriorityClass(), PORT_PRIORITY_NORMAL);

    errno = 0;
    // Read while the device is active; it is the value to compare with after deactivation and
    // after the last device closes.
    const int nice = getpriority(PRIO_PROCESS, 0);
    PortWindowSend(window, WM_ACTIVATEAPP, 0, 0);
    ASSERT_TRUE(PortStickyKeysGet(&keys));
    EXPECT_TRUE(keys.flags & SKF_HOTKEYACTIVE) << "the saved record comes back";
    // An unprivileged process may lower its priority but often may not raise it again, so two
    // outcomes are accepted: the idle class with nice 19, or an unchanged value.
    if (PortProcessGetPriorityClass() == PORT_PRIORITY_IDLE)
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
    else
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice) << "left as it was where it could not come back";

    // Deactivated again without a saved hot key: nothing is written back.
    keys.flags = SKF_AVAILABLE;
    // The hot key bit is left out on purpose. If the second deactivation wrote the earlier saved
    // record again, the bit would come back and the check below would fail.
    ASSERT_TRUE(PortStickyKeysSet(&keys));
    PortWindowSend(window, WM_ACTIVATEAPP, 0, 0);
    ASSERT_TRUE(PortStickyKeysGet(&keys));
    EXPECT_FALSE(keys.flags & SKF_HOTKEYACTIVE);

    // The last device window going puts the priority back.
    Close(device);
    EXPECT_EQ(PortProcessGetPriorityClass(), PORT_PRIORITY_NORMAL);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
}

// The title ends in a two-byte and a three-byte UTF-8 sequence, which must each become one UTF-16
// unit. Widening byte by byte would give five units instead of two.
const char* Utf8Title(u32) { return "Zentorix \xc3\xa9\xe2\x82\xac"; }

TEST_F(Dx9WindowStyleTest, TheCursorTextureBecomesTheWindowsCursorAndTitlesAreUtf8) {
    DdiCallbackTable table = {};
    table.DdiTextureBlt = Dx9CursorTextureBlt;
    table.DdiDeviceGetTitle = Utf8Title;
    // This test talks to the driver by raw commands under context id 7, with its own callback
    // table and no engine device. It therefore also has to send the destroy command at the end.
    std::vector<byte> create(sizeof(DdiCmdCreateContext));
    auto* cmd = reinterpret_cast<DdiCmdCreateContext*>(create.data());
    cmd->hdr = {u32(create.size()), DDI_CMD_CREATE_CONTEXT};
    cmd->table = &table;
    ASSERT_EQ(IDxDdiExecute(7, u32(create.size()), create.data()), u32(DDI_OK));
    DxDeviceContext* context = IDxDeviceGetContext(7);
    PortWnd window = context->devWindow;
    wchar title[32] = {};
    PortWindowGetTitle(window, title, 32);
    EXPECT_EQ(std::u16string(title), u"Zentorix \u00e9\u20ac");
    PortCursor blank = PortWindowGetClassCursor(window);
    EXPECT_TRUE(blank) << "a blank class cursor until the first settings update";

    DdiCmdSetCursor set = {{sizeof set, DDI_CMD_SET_CURSOR}, 9, 40, -2, 0};
    ASSERT_EQ(IDxDdiExecute(7, sizeof set, &set), u32(DDI_OK));
    ASSERT_TRUE(context->cursor);
    // One cursor handle has to be in three places after the command: the context, the window class
    // and the current cursor.
    EXPECT_EQ(PortWindowGetClassCursor(window), context->cursor);
    EXPECT_EQ(PortCursorGetCurrent(), context->cursor);
    // The pointer moving over the window shows it again.
    PortCursorSet(nullptr);
    // The current cursor was just cleared, so only the window procedure's handling of this message
    // can bring it back.
    PortWindowSend(window, WM_MOUSEMOVE, 0, 0);
    EXPECT_EQ(PortCursorGetCurrent(), context->cursor);
    // A new texture replaces it; none clears the class and current cursors.
    PortCursor first = context->cursor;
    // The same command with the same texture id still builds a new cursor, so a changed texture
    // image is picked up without a new id.
    ASSERT_EQ(IDxDdiExecute(7, sizeof set, &set), u32(DDI_OK));
    EXPECT_NE(context->cursor, first);
    EXPECT_FALSE(PortCursorDestroy(first)) << "the replaced cursor is gone";
    set.textureId = -1;
    ASSERT_EQ(IDxDdiExecute(7, sizeof set, &set), u32(DDI_OK));
    EXPECT_FALSE(context->cursor);
    EXPECT_EQ(PortWindowGetClassCursor(window), nullptr);
    EXPECT_EQ(PortCursorGetCurrent(), nullptr);

    GrDdiCommand destroy = {sizeof destroy, DDI_CMD_DESTROY_CONTEXT};
    ASSERT_EQ(IDxDdiExecute(7, sizeof destroy, &destroy), u32(DDI_OK));
}

TEST_F(Dx9WindowStyleTest, TargetsLargerThanTheBackBufferShareOneGrowingBigDepthSurface) {
    HGrDevice device = Create(GR_MODE_WINDOWED, 64, 48);
    ASSERT_TRUE(GrDeviceValidate(device));
    DxDeviceContext* context = Context();
    ID9Surface* depth = nullptr;
    // The two flags after the size say whether the target is multisampled and whether depth is
    // wanted. The call can succeed and still return a null surface, as the next request shows.
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 64, 48, false, true, &depth), u32(DDI_OK));
    EXPECT_EQ(depth, context->depthSurface) << "a target that fits takes the device's own";
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 32, 32, false, false, &depth), u32(DDI_OK));
    EXPECT_EQ(depth, nullptr) << "no depth asked for";
    context->adapter.compatFlags |= COMPAT_RT_ALWAYS_DEPTH;
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 32, 32, false, false, &depth), u32(DDI_OK));
    EXPECT_EQ(depth, context->depthSurface) << "unless the driver wants one always";
    context->adapter.compatFlags &= ~COMPAT_RT_ALWAYS_DEPTH;

    // A requested size, the exact device calls it should cause, and the size of the shared surface
    // afterwards.
    struct Step {
        u32 width, height;
        const char* calls;
        u32 bigWidth, bigHeight;
    };
    // Order matters, since each step starts from the surface the last one left. Each axis grows to
    // the larger of old and requested: 100 x 64 after 128 x 32 gives 128 x 64, so earlier sizes
    // still fit. The object numbers run on, so creating another object earlier would shift them.
    const Step steps[] = {
        {128, 32, "EvictManagedResources()\nCreateDepthStencilSurface(128, 32, 75, 0, 0, 1, #7)\n", 128, 32},
        {100, 64, "EvictManagedResources()\nCreateDepthStencilSurface(128, 64, 75, 0, 0, 1, #8)\n", 128, 64},
        {80, 60, "", 128, 64},  // fits: reused without a call
        {64, 200, "EvictManagedResources()\nCreateDepthStencilSurface(128, 200, 75, 0, 0, 1, #9)\n", 128, 200},
    };
    for (const Step& s : steps) {
        // Drops the calls of the previous step, so the text compared below belongs to this request
        // alone.
        D3d()->ClearCalls();
        ASSERT_EQ(IDxDeviceChooseDepthSurface(context, s.width, s.height, false, true, &depth), u32(DDI_OK));
        EXPECT_EQ(D3d()->CallsText(), s.calls) << s.width << " x " << s.height;
        EXPECT_EQ(depth, context->bigDepthSurface);
        EXPECT_EQ(context->bigDepthWidth, s.bigWidth);
        EXPECT_EQ(context->bigDepthHeight, s.bigHeight);
    }
    // Out of video memory answers 8 and leaves none.
    D3d()->InjectResult(D9CALL_CreateDepthStencilSurface, D9ERR_OUTOFVIDEOMEMORY);
    // 512 x 512 exceeds the current 128 x 200, so the request reaches the injected failure. The
    // old surface is given up as well, not kept as a fallback.
    EXPECT_EQ(IDxDeviceChooseDepthSurface(context, 512, 512, false, true, &depth), u32(DDI_OUT_OF_VIDEO_MEMORY));
    EXPECT_EQ(depth, nullptr);
    EXPECT_EQ(context->bigDepthSurface, nullptr);
    EXPECT_EQ(context->bigDepthWidth, 0u);
    // This would have fitted the surface from before the failure; with its size back at zero it is
    // created anew.
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 100, 60, false, true, &depth), u32(DDI_OK));
    EXPECT_TRUE(depth);
    // A reset releases it (it must be the last reference) with its size.
    GrDeviceReset(device);
    // Direct3D 9 refuses a reset while such a surface is alive. The size has to go with it, or the
    // next request would count as fitting a surface that no longer exists.
    EXPECT_EQ(context->bigDepthSurface, nullptr);
    EXPECT_EQ(context->bigDepthWidth, 0u);
}

TEST_F(Dx9WindowStyleTest, AMultisampledBackBufferLendsItsDepthOnlyToMultisampledTargets) {
    HGrDevice device = Create(GR_MODE_WINDOWED, 64, 48);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_MULTISAMPLE, 1);
    ASSERT_TRUE(GrDeviceValidate(device));
    DxDeviceContext* context = Context();
    ID9Surface* depth = nullptr;
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 32, 32, true, true, &depth), u32(DDI_OK));
    EXPECT_EQ(depth, context->depthSurface);
    // The target fits the 64 x 48 back buffer, but Direct3D 9 needs depth and target to have
    // matching multisampling. So it gets the big surface, created at just 32 wide.
    ASSERT_EQ(IDxDeviceChooseDepthSurface(context, 32, 32, false, true, &depth), u32(DDI_OK));
    EXPECT_EQ(depth, context->bigDepthSurface);
    EXPECT_EQ(context->bigDepthWidth, 32u);
}

TEST_F(Dx9WindowStyleTest, TheDrawMatrixIsTheTransposedProduct) {
    HGrDevice device = Create(GR_MODE_HIDDEN);
    ASSERT_TRUE(GrDeviceValidate(device));
    IDx9::CDx9Ddi* ddi = IDxDdiGetInterface(ContextId());
    // The elements of a are 1 to 16, all different, so a swapped row or column shows up. The
    // values are small whole numbers, so exact float comparison holds.
    float a[16], b[16] = {};
    for (u32 i = 0; i < 16; ++i)
        a[i] = float(i + 1);
    b[0] = 2;  // scale x by 2, translate by (10, 20, 30) in the last row
    b[5] = b[10] = b[15] = 1;
    b[12] = 10;
    b[13] = 20;
    b[14] = 30;
    ddi->SetMatrix(a, b);
    const float* m = ddi->Matrix();
    // (a x b) row r, column c lands at [c][r].
    for (u32 r = 0; r < 4; ++r) {
        const float* row = a + r * 4;
        // For row 0, {1, 2, 3, 4}, this gives 1 * 2 + 4 * 10 = 42, 2 + 4 * 20 = 82, 3 + 4 * 30 =
        // 123 and 4. They are expected at m[0], m[4], m[8] and m[12].
        const float product[4] = {row[0] * 2 + row[3] * 10, row[1] + row[3] * 20, row[2] + row[3] * 30, row[3]};
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(m[c * 4 + r], product[c]) << r << "," << c;
    }
}

}  // namespace
