// gr.DebugModel and gr.Render2d on the recording driver: doc strings,
// argument formats, misuse that raises instead of reaching an engine check,
// draws the driver sees, and the tracking that releases a debug model still
// alive when the interpreter shuts down.
#include <string>

#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "PyGrTestEnv.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

using GrTest::RecordingDdi;

// No device is made here: some cases need there to be none, and a test that makes one must let go
// of it before TearDown counts the devices.
class PyGrDebug : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrMaterialInstall();
    }
    void TearDown() override {
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        // The driver collects broken rules while a test runs. Each becomes a failure of that test,
        // and they must be read before the drivers are unregistered below.
        for (const std::string& v : Ddi().Violations())
            ADD_FAILURE() << v;
        GrMaterialOpsSet(nullptr);
        // m_stacks is a member and is destroyed after TearDown, so it must not remain the active
        // set.
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
    }
    static RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    // Counts the draws traced since the last ClearTrace. A line that names both DRAW and BATCH is
    // left out.
    static u32 Draws() {
        u32 n = 0;
        for (const std::string& line : Ddi().Trace())
            n += line.find("DRAW") != std::string::npos && line.find("BATCH") == std::string::npos;
        return n;
    }
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
};

TEST_F(PyGrDebug, DocStringsAndTypes) {
    EXPECT_EQ(PyGrRun("r = gr.DebugModel.__doc__"),
              "gr.DebugModel() -> DebugModel object\n\nDebug model allows easy creation of wireframe boxes, "
              "triangles, and lines.");
    EXPECT_EQ(PyGrRun("r = gr.Render2d.__doc__.split('\\n')[0]"), "gr.Render2d() -> Render2d object");
    EXPECT_EQ(PyGrRun("r = gr.Render2d.__doc__.split('\\n')[2][:30]"), "Create a handy 2d renderer.  C");
    const char* const docs[][2] = {
        {"gr.DebugModel.addBox", "addBox(min, max, color)\n\nAdd a box"},
        {"gr.DebugModel.addLine", "addLine(a, b, color)\n\nAdd a line"},
        {"gr.DebugModel.addTriangle", "addTriangle(a, b, c, color)\n\nAdd a triangle"},
        {"gr.DebugModel.clear", "clear()\n\nReset the debug model"},
        {"gr.DebugModel.setArea", "setArea(area)\n\nsetArea()\n\nBind the debug model to a gr.Area"},
        {"gr.DebugModel.update", "update()\n\nUpdate the debug model with the added geometry"},
        {"gr.Render2d.begin", "begin(size=(0, 0), rect=(0, 0, 1, 1))\n\nbegin()\n\nBegin a rendering batch."},
        {"gr.Render2d.drawLine", "drawLine(x0, y0, x1, y1, color)\n\nRender a line."},
        {"gr.Render2d.drawRect", "drawRect(x0, y0, x1, y1, color, fill=True)\n\nRender a rectangle."},
        {"gr.Render2d.drawText", "drawText(x, y, text, color)\n\nRender a text string."},
        {"gr.Render2d.end", "end()\n\nEnd a rendering batch."},
    };
    for (const auto& d : docs)
        EXPECT_EQ(PyGrRun(std::string("r = ") + d[0] + ".__doc__"), d[1]) << d[0];
    EXPECT_EQ(PyGrRun("r = [k for k in dir(gr.DebugModel) if not k.startswith('_')]"),
              "['addBox', 'addLine', 'addTriangle', 'clear', 'setArea', 'update']");
    EXPECT_EQ(PyGrRun("r = [k for k in dir(gr.Render2d) if not k.startswith('_')]"),
              "['begin', 'drawLine', 'drawRect', 'drawText', 'end']");
}

TEST_F(PyGrDebug, ArgumentFormatsAndMisuseRaise) {
    struct Case {
        const char* code;
        const char* result;
    };
    // Results are matched by their beginning, so a bare type name leaves the message open. In a
    // rect the third value may not exceed 1 or lie below the first: (0.5, 0, 0.25, 1) raises,
    // while ModelAndBatchReachTheDriver shows that equal values are accepted. The two RuntimeError
    // cases depend on no device being alive when they run.
    const Case cases[] = {
        {"gr.DebugModel(1)", "<TypeError"},
        {"gr.Render2d(x=1)", "<TypeError"},
        {"gr.DebugModel().addBox((0, 0, 0), (1, 1, 1))", "<TypeError: addBox() takes exactly 3 arguments (2 given)>"},
        {"gr.DebugModel().addLine((0, 0, 0), (1, 1, float('nan')), 0xFFFFFFFF)", "<ValueError"},
        {"gr.DebugModel().addTriangle((0, 0, 0), (1, 0, 0), (0, 1, 0), -1)", "<OverflowError"},
        {"gr.DebugModel().setArea(5)", "<TypeError: setArea expected a gr.Area.>"},
        {"gr.DebugModel().setArea(None)", "<TypeError: setArea expected a gr.Area.>"},
        {"gr.Render2d().begin((-1, 5))", "<ValueError"},
        {"gr.Render2d().begin((100000, 5))", "<ValueError"},
        {"gr.Render2d().begin(None, (0, 0, 2, 1))", "<ValueError"},
        {"gr.Render2d().begin(None, (0.5, 0, 0.25, 1))", "<ValueError"},
        {"gr.Render2d().begin((1, 2), (0, 0, 1, 1), 3)", "<TypeError"},
        {"gr.Render2d().drawLine(0, 0, 1, 1, 0xFFFFFFFF)",
         "<RuntimeError: drawLine: make and validate a gr.Device first, or give begin a size.>"},
        {"gr.Render2d().drawRect(0, 0, 1, 1)", "<TypeError"},
        {"gr.Render2d().drawText(0, 0, 5, 0)", "<TypeError"},
        {"gr.Render2d().end()", "<RuntimeError: end: make and validate a gr.Device first.>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PyGrRun(std::string("r = ") + c.code).substr(0, std::string(c.result).size()), c.result)
            << c.code;
    // With a size of its own a batch draws without a device until end.
    EXPECT_EQ(PyGrRun("q = gr.Render2d()\nq.begin((64, 32))\nq.drawLine(0, 0, 5, 5, (1, 0, 0, 1))\n"
                      "q.drawRect(1, 1, 4, 4, 0xFF00FF00, False)\nq.drawText(1, 1, 'h\\u00e9llo', 0xFFFFFFFF)\n"
                      "r = 'ok'"),
              "ok");
    // Colours as packed ints or four floats; points as tuples or floats.
    EXPECT_EQ(PyGrRun("m = gr.DebugModel()\nm.addBox((0, 0, 0), (1, 1, 1), (1, 0.5, 0, 1))\n"
                      "m.addLine(0, 1, 0xFF00FF00)\nm.addTriangle((0, 0, 0), (1, 0, 0), (0, 1, 0), 0xFFFFFFFF)\n"
                      "m.clear()\nm.update()\nr = 'ok'"),
              "ok");
}

TEST_F(PyGrDebug, ModelAndBatchReachTheDriver) {
    // The camera stands ten units from the origin and looks straight at it, so the box and
    // triangle added around the origin are in view.
    const std::string setup =
        "d = gr.Device()\nd.setMode(gr.MODE_WINDOWED)\nok = d.validate()\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, 0, -10), (0, 0, 0), (0, 1, 0))\n";
    // The namespace is kept for the whole test, so later scripts still find d, a, c, m and q.
    // CPyRef releases it when the test body ends.
    CPyRef ns(PyTestNamespace());
    ASSERT_EQ(PyGrRunIn(ns.get(), setup + "r = ok"), "True");
    // Drops what the setup traced, so the counts below start from zero.
    Ddi().ClearTrace();
    // Not drawn before update, drawn after it once bound to the area.
    EXPECT_EQ(PyGrRunIn(ns.get(), "m = gr.DebugModel()\nm.addBox((-1, -1, -1), (1, 1, 1), 0xFFFF0000)\n"
                                  "m.setArea(a)\nd.clear(gr.CLEAR_COLOR, 0)\nd.renderFromCamera(c)\nd.present()\n"
                                  "r = 1"),
              "1");
    // The model is already bound to the area and the frame was rendered, so the missing update
    // alone accounts for nothing being drawn.
    EXPECT_EQ(Draws(), 0u);
    // The box from the script before is still held by the model, so this one update brings in both
    // the box and the triangle.
    EXPECT_EQ(PyGrRunIn(ns.get(), "m.addTriangle((0, 0, 0), (1, 0, 0), (0, 1, 0), 0xFF00FF00)\nm.update()\n"
                                  "d.clear(gr.CLEAR_COLOR, 0)\nd.renderFromCamera(c)\nd.present()\nr = 1"),
              "1");
    // The trace was not cleared since the previous frame, but that frame drew nothing, so both
    // draws belong to this one.
    EXPECT_EQ(Draws(), 2u) << Ddi().TraceText();
    // A 2D batch: its fill, line and text sets and nothing else.
    Ddi().ClearTrace();
    EXPECT_EQ(PyGrRunIn(ns.get(), "q = gr.Render2d()\nq.begin((64, 48))\nq.drawRect(10, 10, 40, 30, 0xFF00FF00)\n"
                                  "q.drawLine(0, 0, 20, 20, 0xFFFF0000)\nq.drawText(5, 5, 'Hi', 0xFFFFFFFF)\n"
                                  "q.end()\nd.present()\nr = 1"),
              "1");
    // The debug model is not part of this count, since the script presents without rendering from
    // the camera again.
    EXPECT_EQ(Draws(), 3u) << Ddi().TraceText();
    // A viewport without width draws nothing (and has no projection to make).
    Ddi().ClearTrace();
    // The renderer is used again after its end. With no size given, the batch relies on the
    // validated device, and the rect runs from 0.5 to 0.5, so its width is zero.
    EXPECT_EQ(PyGrRunIn(ns.get(), "q.begin(None, (0.5, 0, 0.5, 1))\nq.drawRect(1, 1, 5, 5, 0xFFFFFFFF)\nq.end()\n"
                                  "d.present()\nr = 1"),
              "1");
    EXPECT_EQ(Draws(), 0u);
    // The device goes last, after the objects used with it.
    EXPECT_EQ(PyGrRunIn(ns.get(), "del q, m, c, a\nd = None\nr = 1"), "1");
}

TEST_F(PyGrDebug, DebugModelsAreTrackedAndReleasedAtShutDown) {
    const u32 before = PyTrackGetObjectCount();
    CPyRef ns(PyTestNamespace());
    ASSERT_EQ(PyGrRunIn(ns.get(), "m = gr.DebugModel()\nq = gr.Render2d()\nr = 1"), "1");
    // Both: a Render2d that a script thread still holds at exit is released too.
    EXPECT_EQ(PyTrackGetObjectCount(), before + 2) << "the debug model and the 2D renderer are tracked";
    // Deleting the names drops the last references, so both objects leave the tracking right away,
    // with no garbage collection needed.
    ASSERT_EQ(PyGrRunIn(ns.get(), "del m, q\nr = 1"), "1");
    EXPECT_EQ(PyTrackGetObjectCount(), before);
    // One still alive when the interpreter ends is released by the tracking.
    ASSERT_EQ(PyGrRunIn(ns.get(), "m = gr.DebugModel()\nr = 1"), "1");
    PyObject* obj = PyDict_GetItemString(ns.get(), "m");
    // Reads the native pointer straight out of the script object, where it is the first field
    // after the PyObject header. A field placed before it would break this cast without a compile
    // error.
    auto** slot = reinterpret_cast<CGrDebugModel**>(reinterpret_cast<byte*>(obj) + sizeof(PyObject));
    CGrDebugModel* model = *slot;
    // The extra reference keeps the model alive through the release below, so its count can still
    // be read. The expected 2 is the script object's reference plus this one.
    model->AddRef();
    ASSERT_EQ(model->RefCount(), 2u);
    // PyTrackReleaseAll lets go of everything that is tracked, so an object left by another test
    // would be released along with the model and upset that test's state.
    ASSERT_EQ(before, 0u) << "nothing else is tracked in this program";
    {
        PyTrackReleaseAll();
        // The tracking gave up the script object's reference, which leaves the one taken above.
        EXPECT_EQ(model->RefCount(), 1u);
        EXPECT_EQ(PyTrackGetObjectCount(), 0u);
        // After shut-down nothing touches the script object again; here it
        // is let go without its native part.
        *slot = nullptr;
    }
    // Gives up the test's own reference, the last one. The pointer in the script object was
    // cleared before this, so the namespace can be released afterwards without reaching the model
    // again.
    model->Release();
}

}  // namespace
