// The `viewport` and `ui` modules in process, on the recording driver and the
// in-memory window backend: constants and doc strings, misuse refused with
// exceptions, the render function called once per view with its camera, the
// brush's strokes and keys through the engine event handlers (a brush that
// takes a click stops the navigation), input switched off, and the lives of
// several Viewport objects.
#include <cmath>
#include <cstring>
#include <string>

#include "Engine/Event/Event.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "Port/Window/Window.h"
#include "Tools/Services/GrBindings/PyConsole.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrTestEnv.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/Viewport/PyUi.h"
#include "Tools/Services/PythonBindings/Viewport/PyViewport.h"
#include "Tools/Services/Viewport/Viewport.h"

namespace {

using GrTest::RecordingDdi;

float Dist3(const float3& a, const float3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

void AddModule(const char* name, PyObject* (*init)()) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, name))
        return;
    PyObject* module = init();
    ASSERT_NE(module, nullptr) << name;
    ASSERT_EQ(PyDict_SetItemString(modules, name, module), 0);
    Py_DECREF(module);
}

class PyViewportTest : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        AddModule(PYPANEL_MODULE_NAME, PyPanelInit);
        AddModule(PYVIEWPORT_MODULE_NAME, PyViewportInit);
        AddModule(PYUI_MODULE_NAME, PyUiInit);
        AddModule("console", PyConsoleInit);
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrMaterialInstall();
        ScriptHostSetAliveForTest(true);
        m_main = PyModule_GetDict(PyImport_AddModule("__main__"));
        ASSERT_EQ(Run("import viewport, ui, panel, gc\nd = gr.Device()\nd.setMetric(gr.METRIC_SIZE_X, 320)\n"
                      "d.setMetric(gr.METRIC_SIZE_Y, 240)\nd.setMode(gr.MODE_WINDOWED)\nr = d.validate()\n"
                      "p = panel.Panel('view', 320, 240)\nv = viewport.Viewport(p, d)\nseen = []\n"
                      "from core import float3\ndef t3(f, n=3):\n    return (round(f.x, n), round(f.y, n), round(f.z, n))"),
                  "True");
    }
    void TearDown() override {
        EXPECT_EQ(Run("for k in ('v', 'v2', 'v3', 'b', 'B', 'p', 'd', 'seen', 'draw', 't3', 'float3', 'K'):\n    globals().pop(k, None)\n"
                      "gc.collect()\nr = 1"),
                  "1");
        EXPECT_FALSE(ViewportManagerExists());
        EXPECT_EQ(PyViewportGetCurrent(), nullptr);
        ScriptHostSetAliveForTest(false);
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        GrMaterialOpsSet(nullptr);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
        PortWindowShutdown();
    }
    std::string Run(const std::string& code) { return PyGrRunIn(m_main, code); }

    // Engine events as the event system hands them to the handlers; (u, v)
    // in unit coordinates of the window, v upward.
    static void Mouse(u32 id, float u, float v, u32 button = 0, u32 modifiers = 0) {
        u32 payload[6] = {button, 0, 0, 0, 0, modifiers};
        std::memcpy(&payload[2], &u, 4);
        std::memcpy(&payload[3], &v, 4);
        u32 handled = 0;
        EventInfo info{0, id, 24, &handled, nullptr};
        switch (id) {
        case Event::MOUSEDOWN: PyViewportOnMouseDown(&info, payload); break;
        case Event::MOUSEMOVE: PyViewportOnMouseMove(&info, payload); break;
        case Event::MOUSEUP: PyViewportOnMouseUp(&info, payload); break;
        case Event::MOUSEWHEEL: PyViewportOnMouseWheel(&info, payload); break;
        default: PyViewportOnMouseDelta(&info, payload); break;
        }
    }
    static void Key(u32 id, u32 key, u32 modifiers = 0) {
        const u32 payload[3] = {key, 0, modifiers};
        u32 handled = 0;
        EventInfo info{0, id, 12, &handled, nullptr};
        if (id == Event::KEYDOWN)
            PyViewportOnKeyDown(&info, payload);
        else
            PyViewportOnKeyUp(&info, payload);
    }
    // A typed character through the Viewport's handler; true when handled.
    static bool Char(char16_t c) {
        u32 handled = 0;
        EventInfo info{0, Event::CHAR, 2, &handled, nullptr};
        PyViewportOnChar(&info, &c);
        return handled != 0;
    }
    // A right drag across view 1 (top right in the four-view layout).
    static void OrbitViewOne() {
        Mouse(Event::MOUSEDOWN, 0.75f, 0.75f, 2);
        Mouse(Event::MOUSEMOVE, 0.85f, 0.75f, 2);
        Mouse(Event::MOUSEUP, 0.85f, 0.75f, 2);
    }

    PyObject* m_main = nullptr;  // borrowed
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
};

TEST_F(PyViewportTest, ModulesHoldTheirConstantsAndDocStrings) {
    EXPECT_EQ(Run("r = [viewport.LAYOUT_FOUR, viewport.LAYOUT_HORZ_SPLIT, viewport.LAYOUT_THREE_SIDE, "
                  "viewport.LAYOUT_VERT_SPLIT]"),
              "[0, 1, 2, 3]");
    EXPECT_EQ(Run("r = [getattr(viewport, 'VIEW_MODE_' + n) for n in "
                  "('BACK', 'BOTTOM', 'FREECAM', 'FRONT', 'LEFT', 'PERSPECTIVE', 'RIGHT', 'TOP', 'USER')]"),
              "[0, 1, 3, 4, 5, 6, 7, 8, 9]");
    EXPECT_EQ(Run("r = [ui.BUTTON_LEFT, ui.BUTTON_MIDDLE, ui.BUTTON_RIGHT, ui.KEY_BACKSPACE, ui.KEY_DELETE, "
                  "ui.KEY_RETURN, ui.KEY_SPACE, ui.KEY_TAB, ui.KEY_END, ui.KEY_HOME, ui.KEY_INSERT, "
                  "ui.KEY_PAGEDOWN, ui.KEY_PAGEUP, ui.KEY_DOWN, ui.KEY_LEFT, ui.KEY_RIGHT, ui.KEY_UP]"),
              "[0, 1, 2, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31]");
    EXPECT_EQ(Run("r = [m for m in dir(viewport.Viewport) if not m.startswith('_')]"),
              "['enableInput', 'frameBounds', 'getActive', 'getCameraPosition', 'getCameraTarget', "
              "'getGridVisible', 'maximize', 'render', 'setBackground', 'setBrush', 'setCameraPosition', "
              "'setCameraTarget', 'setGridSize', 'setGridVisible', 'setLayout', 'setViewMode', 'tile']");
    EXPECT_EQ(Run("r = all(getattr(viewport.Viewport, m).__doc__.startswith(m + '(') for m in "
                  "dir(viewport.Viewport) if not m.startswith('_'))"),
              "True");
    EXPECT_EQ(Run("r = viewport.Viewport.getCameraPosition.__doc__"),
              "getCameraPosition(index) -> float3\n\nGet the position of the camera in the specified viewport.");
    EXPECT_EQ(Run("r = (hasattr(viewport, 'Stroke'), hasattr(viewport, 'VIEW_MODE_CINEMATIC'))"), "(False, False)");
}

TEST_F(PyViewportTest, MisuseRaisesAndChangesNothing) {
    const char* cases[][2] = {
        {"viewport.Viewport(1, d)", "TypeError"},
        {"viewport.Viewport(p, 1)", "TypeError"},
        {"viewport.Viewport(p)", "TypeError"},
        {"v.getCameraPosition(4)", "IndexError"},
        {"v.getCameraTarget(-1)", "OverflowError"},
        {"v.getGridVisible(9)", "IndexError"},
        {"v.maximize(-1)", "IndexError"},
        {"v.setViewMode(viewport.VIEW_MODE_TOP)", "TypeError"},
        {"v.setViewMode(0, 99)", "ValueError"},
        {"v.setLayout(7)", "ValueError"},
        {"v.setGridSize(100, 0)", "ValueError"},
        {"v.setGridSize(100, -5)", "ValueError"},
        {"v.enableInput(1)", "TypeError"},
        {"v.setCameraPosition(4, (1, 2, 3), True)", "IndexError"},
        {"v.setCameraTarget(0, 'x', True)", "TypeError"},
        {"v.render(-1, 'draw')", "ValueError"},
        {"v.setCameraPosition(0, (1e30, 0, 0), True)", "ValueError"},
        {"v.setCameraTarget(0, (0, float('nan'), 0), True)", "ValueError"},
        {"v.frameBounds((0, 0, 0), float('inf'))", "ValueError"},
        {"v.setGridSize(1e30, 10)", "ValueError"},
        {"v.render(0.1, 'draw(); import os')", "ValueError"},
        {"v.render(0.1, '')", "None"},
    };
    for (const auto& c : cases) {
        const std::string r = Run(std::string("r = ") + c[0]);
        EXPECT_NE(r.find(c[1]), std::string::npos) << c[0] << " gave " << r;
    }
    EXPECT_EQ(Run("r = v.enableInput(True)"), "None");
    EXPECT_EQ(Run("r = [t3(v.getCameraPosition(i)) for i in range(4)]"),
              "[(0.0, 0.0, -100.0), (0.0, 100.0, 0.0), (-100.0, 0.0, 0.0), (57.735, -57.735, -57.735)]");
    EXPECT_EQ(Run("r = type(v.getCameraPosition(3)).__name__"), "float3");
    EXPECT_EQ(Run("v.setCameraPosition(1, (1, 2, 3), True)\nv.setCameraTarget(1, float3(4, 5, 6), False)\n"
                  "r = (t3(v.getCameraPosition(1)), t3(v.getCameraTarget(1)))"),
              "((1.0, 2.0, 3.0), (4.0, 5.0, 6.0))");
    EXPECT_EQ(Run("v.setGridVisible(2, False)\nr = [v.getGridVisible(i) for i in range(4)]"),
              "[True, True, False, True]");
    EXPECT_EQ(Run("v.setViewMode(3, viewport.VIEW_MODE_TOP)\nv.maximize(3)\nr = v.getActive()"), "3");
    EXPECT_TRUE(ViewportManagerIsMaximized());
    EXPECT_EQ(ViewportManagerGetViewMode(3), u32(VIEW_MODE_TOP));
    EXPECT_EQ(Run("v.tile()\nv.setLayout(viewport.LAYOUT_VERT_SPLIT)\nr = v.getActive()"), "0");
    EXPECT_FALSE(ViewportManagerIsMaximized());
}

// Values accepted one by one meet: the largest grid, a framing of a point and
// an advance of 1e30 seconds render with finite cameras, and the run goes on.
TEST_F(PyViewportTest, LargeValuesThatMeetStillRender) {
    EXPECT_EQ(Run("import math\ndef draw(p, q):\n    seen.append(p)\n"
                  "v.setGridSize(1e9, 1)\nv.frameBounds((0, 0, 0), 0)\nv.render(1e30, 'draw')\n"
                  "v.render(0.016, 'draw')\n"
                  "r = (len(seen), all(math.isfinite(x) for p in seen for x in p))"),
              "(8, True)");
}

TEST_F(PyViewportTest, RenderCallsTheNamedFunctionOncePerViewWithItsCamera) {
    ASSERT_EQ(Run("def draw(p, q):\n    seen.append((p, q))\nv.render(0.016, 'draw')\nr = len(seen)"), "4");
    EXPECT_EQ(Run("r = [tuple(round(x, 3) for x in s[0]) for s in seen]"),
              "[(0.0, 0.0, -100.0), (0.0, 100.0, 0.0), (-100.0, 0.0, 0.0), (57.735, -57.735, -57.735)]");
    EXPECT_EQ(Run("r = (type(seen[0][0]).__name__, type(seen[0][0][0]).__name__, seen[3][1])"),
              "('tuple', 'float', (0.0, 0.0, 0.0))");
    // Full precision (no text in between).
    EXPECT_EQ(Run("seen.clear()\nv.setCameraPosition(0, (123456.789, 0.125, -3), True)\nv.render(0, 'draw')\n"
                  "r = seen[0][0]"),
              "(123456.7890625, 0.125, -3.0)");
    // A function found through a dotted name, replaced between frames.
    EXPECT_EQ(Run("class K:\n    @staticmethod\n    def f(p, q):\n        seen.append('K')\n"
                  "seen.clear()\nv.maximize(2)\nv.render(0.016, 'K.f')\nr = seen"),
              "['K']");
    // A name that is not defined is reported for every view and the frame goes on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("v.tile()\nv.render(0.016, 'nothing')\nr = 1"), "1");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NameError"), std::string::npos) << err;
    EXPECT_NE(err.find("Script errors encountered"), std::string::npos) << err;
    EXPECT_FALSE(PyErr_Occurred());
    // A function that raises in one view does not stop the others.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("seen.clear()\ndef draw(p, q):\n    seen.append(p)\n    if len(seen) == 2:\n"
                  "        raise RuntimeError('view two')\nv.render(0.016, 'draw')\nr = len(seen)"),
              "4");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RuntimeError: view two"), std::string::npos);
}

TEST_F(PyViewportTest, TheBrushReceivesStrokesAndATakenClickDoesNotNavigate) {
    ASSERT_EQ(Run("class B:\n    take = False\n"
                  "    def onMouseDown(self, s):\n        seen.append(('down', s.button, s.x, s.y, type(s.a).__name__, "
                  "type(s.screenPos).__name__))\n        return self.take\n"
                  "    def onMouseMove(self, s):\n        seen.append(('move', s.button))\n"
                  "    def onMouseUp(self, s):\n        seen.append(('up', round(s.b.z, 3), round(s.cameraPos.z, 1)))\n"
                  "    def onKeyDown(self, k):\n        seen.append(('key', k))\n"
                  "    def onKeyUp(self, k):\n        seen.append(('keyup', k))\n"
                  "b = B()\nv.setBrush(b)\nv.render(0, '')\nr = 1"),
              "1");
    // A plain click in view 0 (top left): down and up with their strokes.
    Mouse(Event::MOUSEDOWN, 0.25f, 0.75f);
    Mouse(Event::MOUSEUP, 0.25f, 0.75f);
    EXPECT_EQ(Run("r = seen"), "[('down', 0, 80, 60, 'float3', 'float2'), ('up', 1.0, -100.0)]");
    // A brush that returns anything but True lets the right drag orbit.
    const float3 before = ViewportManagerGetCameraPosition(1);
    EXPECT_EQ(Run("seen.clear()\nr = 1"), "1");
    OrbitViewOne();
    EXPECT_GT(Dist3(before, ViewportManagerGetCameraPosition(1)), 1.0f);
    EXPECT_EQ(Run("r = [s[0] for s in seen]"), "['down']");
    // One that returns True takes the click: the camera stays.
    ViewportManagerSetCameraPosition(1, before, true);
    EXPECT_EQ(Run("b.take = True\nseen.clear()\nr = 1"), "1");
    OrbitViewOne();
    EXPECT_EQ(Dist3(before, ViewportManagerGetCameraPosition(1)), 0.0f);
    EXPECT_EQ(Run("r = [s[0] for s in seen]"), "['down', 'move']");
    // Keys the views do not use reach the brush.
    Key(Event::KEYDOWN, 'Q');
    Key(Event::KEYUP, 'Q');
    EXPECT_EQ(Run("r = seen[-2:]"), "[('key', 81), ('keyup', 81)]");
}

TEST_F(PyViewportTest, ABrushWithoutTheMethodOrNoneIsReportedAndTheViewNavigates) {
    for (const char* brush : {"object()", "None"}) {
        ASSERT_EQ(Run(std::string("v.setBrush(") + brush + ")\nv.render(0, '')\nr = 1"), "1");
        const float3 before = ViewportManagerGetCameraPosition(1);
        testing::internal::CaptureStderr();
        OrbitViewOne();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("AttributeError"), std::string::npos) << brush << err;
        EXPECT_EQ(err.find("Script errors encountered"), std::string::npos) << brush;
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_GT(Dist3(before, ViewportManagerGetCameraPosition(1)), 1.0f) << brush;
    }
}

TEST_F(PyViewportTest, DisabledInputStopsKeysButNotTheMouse) {
    EXPECT_EQ(Run("v.render(0, '')\nv.enableInput(False)\nr = 1"), "1");
    Key(Event::KEYDOWN, 'B');
    EXPECT_EQ(ViewportManagerGetViewMode(0), u32(VIEW_MODE_TOP));
    Mouse(Event::MOUSEDOWN, 0.9f, 0.1f);  // view 3
    Mouse(Event::MOUSEUP, 0.9f, 0.1f);
    EXPECT_EQ(Run("r = v.getActive()"), "3");
    EXPECT_EQ(Run("v.enableInput(True)\nr = 1"), "1");
    Key(Event::KEYDOWN, 'B');
    EXPECT_EQ(ViewportManagerGetViewMode(3), u32(VIEW_MODE_BACK));
}

// The backtick shows and hides the script's console over the views; while
// it is shown the views and the brush get no key presses (a key the views saw
// pressed still reaches them when released), and the mouse still navigates.
TEST_F(PyViewportTest, TheBacktickTogglesTheConsoleWhichThenHasTheKeys) {
    ASSERT_EQ(Run("class B:\n    def onKeyDown(self, k):\n        seen.append(('key', k))\n"
                  "    def onKeyUp(self, k):\n        seen.append(('keyup', k))\n"
                  "v.setBrush(B())\nv.render(0, '')\nr = 1"),
              "1");
    EXPECT_FALSE(Char(u'`')) << "no console: the backtick is passed on";
    ASSERT_EQ(Run("import console\nc = console.Console(d)\nr = c.isVisible()"), "False");
    EXPECT_FALSE(Char(u'a'));
    Key(Event::KEYDOWN, 'Q');  // pressed for the views ...
    EXPECT_TRUE(Char(u'`'));
    EXPECT_EQ(Run("r = c.isVisible()"), "True");
    Key(Event::KEYUP, 'Q');  // ... so they see it released
    for (u32 key : {u32('T'), u32('B'), 21u, u32('X')}) {  // 21: Space
        Key(Event::KEYDOWN, key);
        Key(Event::KEYUP, key);
    }
    EXPECT_EQ(ViewportManagerGetViewMode(0), u32(VIEW_MODE_TOP));
    EXPECT_FALSE(ViewportManagerIsMaximized());
    EXPECT_EQ(Run("r = seen"), "[('key', 81), ('keyup', 81)]");
    EXPECT_FALSE(Char(u'a')) << "other characters are left to the console";
    OrbitViewOne();
    EXPECT_EQ(Run("r = v.getActive()"), "1");
    // Hidden again, the views have the keys back.
    EXPECT_TRUE(Char(u'`'));
    EXPECT_EQ(Run("r = c.isVisible()"), "False");
    Key(Event::KEYDOWN, 'B');
    Key(Event::KEYDOWN, 'X');
    EXPECT_EQ(ViewportManagerGetViewMode(1), u32(VIEW_MODE_BACK));
    EXPECT_EQ(Run("r = seen[-1]"), "('key', 88)");
    // With the views' input off the backtick is passed on too.
    EXPECT_EQ(Run("v.enableInput(False)\nr = 1"), "1");
    EXPECT_FALSE(Char(u'`'));
    EXPECT_EQ(Run("r = c.isVisible()"), "False");
    EXPECT_EQ(Run("del c\nr = 1"), "1");
    EXPECT_EQ(PyConsoleGetHooked(), nullptr);
}

TEST_F(PyViewportTest, OnlyTheCurrentViewportTakesTheManagerWithIt) {
    // A second Viewport becomes the current one; deleting the first leaves it running.
    EXPECT_EQ(Run("v2 = viewport.Viewport(p, d)\ndel v\ngc.collect()\nr = v2.getActive()"), "0");
    EXPECT_TRUE(ViewportManagerExists());
    // Deleting the current one stops the manager: events then do nothing, and
    // a Viewport left over raises.
    EXPECT_EQ(Run("v3 = viewport.Viewport(p, d)\nv2, v3 = v3, v2\ndel v2\ngc.collect()\nr = 1"), "1");
    EXPECT_FALSE(ViewportManagerExists());
    Mouse(Event::MOUSEDOWN, 0.5f, 0.5f);
    Mouse(Event::MOUSEWHEEL, 0.5f, 0.5f, 120);
    Key(Event::KEYDOWN, 'T');
    EXPECT_NE(Run("r = v3.getActive()").find("RuntimeError"), std::string::npos);
    EXPECT_NE(Run("r = v3.render(0, '')").find("RuntimeError"), std::string::npos);
}

TEST_F(PyViewportTest, ABrushThatRefersBackToTheViewportIsCollected) {
    // The brush's method refers to the globals, which hold the Viewport.
    EXPECT_EQ(Run("class B:\n    def onMouseDown(self, s):\n        return v is None\n"
                  "v.setBrush(B())\nr = 1"),
              "1");
    EXPECT_EQ(Run("ns = {'p': p, 'd': d}\nexec('import viewport\\nclass C:\\n    def onKeyDown(self, k):\\n        return w\\n"
                  "w = viewport.Viewport(p, d)\\nw.setBrush(C())', ns)\nr = ns['w'].getActive()"),
              "0");
    EXPECT_EQ(Run("del ns\ngc.collect()\nr = 1"), "1");
    EXPECT_FALSE(ViewportManagerExists()) << "the cycle through the brush was collected";
}

}  // namespace
