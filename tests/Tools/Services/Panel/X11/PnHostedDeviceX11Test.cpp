// A panel hosting the graphics device's window on a virtual X display, as a
// tool script builds it: the device presents into the panel's window, a
// window host keeps the device window over its rectangle, and beside it a
// button, a slider and an edit line answer real clicks, drags and typing
// (xdotool) while the frames the device presents stay on the screen inside
// the hosted area, also after the host moves and resizes.
#include "Tools/Services/Panel/X11/PanelX11Support.h"  // before the X11 headers and their macros

#include "Engine/Gr/Dx9X11/Dx9X11Support.h"
#include "Engine/Gr/GrDev.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnCtlWindow.h"

using namespace NPanel;

namespace {

class PnHostedDeviceX11Test : public PanelXdotoolFixture {
protected:
    void SetUp() override {
        PanelXdotoolFixture::SetUp();
        if (!IsSkipped())
            Dx9X11Start();
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok())
            return;
        CControl::SetFocus(nullptr);
        if (m_panel)
            PanelRelease(m_panel);
        m_panel = nullptr;
        if (m_device)
            HandleClose(m_device);
        Dx9X11Stop();
        PanelXdotoolFixture::TearDown();
    }
    // Clears the device to the colour and presents; then waits until the
    // screen shows it at a panel point.
    bool Present(u32 color, i32 x, i32 y) {
        return PumpUntil([&] {
            GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &color);
            GrDevicePresent(m_device);
            const PortPoint p = Screen(x, y);
            return PortScreenGetPixel(p.x, p.y) == (color & 0xFFFFFFu);
        });
    }
    // The device window's X rectangle is the panel rectangle given.
    bool HostedAt(i32 left, i32 top, i32 right, i32 bottom) {
        const PortPoint a = Screen(left, top);
        return SameRect(XGeometry(m_window), {a.x, a.y, a.x + right - left, a.y + bottom - top});
    }
    HGrDevice m_device = nullptr;
    PortWnd m_window = nullptr;
};

}  // namespace

TEST_F(PnHostedDeviceX11Test, ControlsAnswerRealInputWhileTheDevicePresentsInTheHost) {
    m_panel = PanelCreate(u"Tool", 400, 300, nullptr, nullptr, 0, nullptr);
    PanelSetPlacement(m_panel, 80, 60, 416, 348, 0);

    // The device presents into the panel's window; its own window is hosted.
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 380);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 220);
    GrDeviceSetWindow(m_device, reinterpret_cast<GrWindowHandle>(PanelGetWindow(m_panel)));
    ASSERT_TRUE(GrDeviceValidate(m_device));
    m_window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(m_device));
    ASSERT_TRUE(m_window);
    EXPECT_EQ(PortWindowGetParent(m_window), PanelGetWindow(m_panel));

    float gain = 0;
    wchar line[32] = u"";
    PanelAddButton(m_panel, "ok", nullptr, u"OK");
    PanelPlace(m_panel, "ok", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 90, PLACE_MIN + 34);
    PanelAddSlider(m_panel, "gain", nullptr, 0, 182, &gain);
    PanelPlace(m_panel, "gain", PLACE_MIN + 100, PLACE_MIN + 12, PLACE_MIN + 300, PLACE_MIN + 32);
    PanelAddEdit(m_panel, "line", nullptr, 32, line, 0);
    PanelPlace(m_panel, "line", PLACE_MIN + 10, PLACE_MIN + 40, PLACE_MIN + 200, PLACE_MIN + 60);
    PanelAddWindow(m_panel, m_window, "dev", nullptr);
    PanelPlace(m_panel, "dev", PLACE_MIN + 10, PLACE_MIN + 70, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6);
    for (const char* id : {"ok", "gain", "line"})
        PanelSetCallback(m_panel, id, Record, nullptr);
    PanelFromHandle(m_panel)->LayoutAll();

    ASSERT_TRUE(PumpUntil([&] { return XMapped(m_window) && HostedAt(10, 70, 390, 290); }))
        << RectStr(XGeometry(m_window));
    ASSERT_TRUE(Present(0xFF2060C0u, 200, 180));
    EXPECT_EQ(XWindowPixel(m_window, 5, 5), 0x2060C0u);
    EXPECT_EQ(XWindowPixel(m_window, 374, 214), 0x2060C0u);
    // The panel shows its own controls around the hosted area.
    ASSERT_TRUE(PumpUntil([&] {
        const PortPoint p = Screen(395, 180);
        return PortScreenGetPixel(p.x, p.y) == (PanelGetColor(8) & 0xFFFFFFu);
    }));

    // A click on the button.
    Click(50, 22);
    ASSERT_TRUE(PumpUntil([&] { return s_notes.size() == 1; }));
    EXPECT_EQ(s_notes[0], "ok:1");

    // A drag of the slider's thumb from its left end to column 100 (value 91).
    s_notes.clear();
    MoveTo(100 + 9, 22);
    ASSERT_TRUE(Xdotool("mousedown 1"));
    PumpSettle();
    for (i32 x : {130, 160, 200})
        MoveTo(x, 22);
    ASSERT_TRUE(Xdotool("mouseup 1"));
    ASSERT_TRUE(PumpUntil([&] { return !s_notes.empty() && s_notes.back() == "gain:1"; }));
    EXPECT_FLOAT_EQ(gain, 91);
    EXPECT_EQ(s_notes.front(), "gain:0");
    // The thumb is drawn where the value puts it: its black inner edge at 91 + 1.
    ASSERT_TRUE(PumpUntil([&] {
        const PortPoint p = Screen(100 + 91 + 1, 22);
        return PortScreenGetPixel(p.x, p.y) == 0u;
    }));

    // Typing into the edit line; Enter ends the edit.
    s_notes.clear();
    Click(60, 50);
    ASSERT_TRUE(Xdotool("type --delay 30 'gain 91'"));
    ASSERT_TRUE(Xdotool("key Return"));
    ASSERT_TRUE(PumpUntil(
        [&] { return std::u16string(line) == u"gain 91" && !s_notes.empty() && s_notes.back() == "line:1"; }))
        << TestUtf8(line);
    EXPECT_EQ(s_notes.front(), "line:0");   // each typed character, then the final change
    s_notes.clear();

    // The device still presents inside the host.
    ASSERT_TRUE(Present(0xFFC04020u, 200, 180));

    // The host moves and shrinks with its placement; the device follows and
    // presents inside the new rectangle, and the panel shows where it was.
    PanelPlace(m_panel, "dev", PLACE_MIN + 200, PLACE_MIN + 70, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6);
    PanelFromHandle(m_panel)->LayoutAll();
    ASSERT_TRUE(PumpUntil([&] { return HostedAt(200, 70, 390, 290); })) << RectStr(XGeometry(m_window));
    ASSERT_TRUE(Present(0xFF40C060u, 300, 180));
    EXPECT_EQ(XWindowPixel(m_window, 180, 210), 0x40C060u);
    ASSERT_TRUE(PumpUntil([&] {
        const PortPoint p = Screen(100, 180);
        return PortScreenGetPixel(p.x, p.y) == (PanelGetColor(8) & 0xFFFFFFu);
    }));
    EXPECT_TRUE(s_notes.empty());   // the host itself does not notify
}
