// The gr module against the recording driver: constants, the device's frame
// calls as the driver sees them, read-back into image.Image, the transform
// functions next to the graphics core, and misuse that raises.
#include <cstring>
#include <set>
#include <string>

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgConvTestUtil.h"
#include "Engine/Gr/RecordingDdi.h"
#include "Services/Math/Matrix.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "PyGrTestEnv.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyImage.h"

namespace {

using GrTest::RecordingDdi;

// Drives the gr module from small Python scripts and compares what comes back with the recording
// driver's trace, with the driver's prepared colour buffer, or with the graphics core called
// directly. Each test starts with only the recording driver installed and with the active
// transform stacks reset, and ends with a check that no device is left and that the driver saw no
// rule broken. The transform stacks are state of the engine and not of a script's namespace, so a
// value set by one script is still there for the next script and for C++ code in the same test.
class PyGrModule : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        // This fixture has no stacks of its own and uses those already active, so whatever an
        // earlier test left on them has to be cleared.
        GrTransformStacksGetActive()->Reset();
    }
    void TearDown() override {
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        // The violations are kept by the driver object, so they are read before the drivers are
        // unregistered.
        for (const std::string& v : Ddi().Violations())
            ADD_FAILURE() << v;
        GrDdiUnregisterAll();
    }
    static RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
};

TEST_F(PyGrModule, ConstantsInOrderAndDocStrings) {
    // isupper ignores digits and underscores, so FORMAT_DEPTH_24 counts as a constant while Device
    // does not. Position and value are pinned separately: COUNTER_SUBMODELS_VISIBLE stands at
    // index 20 of the names but has the value 15.
    EXPECT_EQ(PyGrRun("names = [k for k in gr.__dict__ if k.isupper()]\n"
                      "r = (len(names), names[0], names[-1], names.index('COUNTER_SUBMODELS_VISIBLE'), "
                      "gr.COUNTER_SUBMODELS_VISIBLE, gr.MATERIAL_UNBOUNDED, gr.FORMAT_DEPTH_24, gr.MODE_WINDOWED)"),
              "(116, 'BIND_ENVIRONMENT_MAP', 'TRANSFORM_WORLD', 20, 15, 134217728, 27, 2)");
    EXPECT_EQ(PyGrRun("r = gr.Device.clear.__doc__"), "clear(flags, color)\n\nClear the render target.");
    EXPECT_EQ(PyGrRun("r = gr.Device.setMode.__doc__"), "setMode(mode)");
    EXPECT_EQ(PyGrRun("r = gr.Device.__doc__.split('\\n')[0]"), "gr.Device() -> Device object");
    EXPECT_EQ(PyGrRun("r = gr.transformPop.__doc__"), "transformPop(transform)\n\nPop the matrix stack.");
}

TEST_F(PyGrModule, DeviceFrameReachesTheDriver) {
    // The driver's colour buffer: 2 x 2 XRGB with one marked pixel.
    Ddi().colorWidth = Ddi().colorHeight = 2;
    // Two pixels of 4 bytes make a row of 8 bytes, so the whole buffer takes 16.
    Ddi().colorPitch = 8;
    Ddi().colorBits.assign(16, 0);
    const u32 marked = 0x00336699;
    // Byte 12 is row 1 * 8 + column 1 * 4, so the mark is pixel (1, 1). Its top byte is 0, which
    // lets the script see whether alpha is filled in on reading.
    std::memcpy(&Ddi().colorBits[12], &marked, 4);
    // Reading as ARGB must give alpha 255 even for the untouched pixel, since the source has no
    // alpha. As RGB the pixel comes back as plain 0x336699, while sample returns it with full
    // alpha. The sample point 0.75 is the centre of the second of two pixels, (1 + 0.5) / 2. A
    // failing assert inside the script changes the returned string and so fails the comparison
    // too.
    EXPECT_EQ(PyGrRun("d = gr.Device()\n"
                      "d.setMetric(gr.METRIC_SIZE_X, 640)\nd.setMode(gr.MODE_WINDOWED)\n"
                      "ok = d.validate()\n"
                      "d.clear(gr.CLEAR_COLOR, 0xFF336699)\n"
                      "d.setViewport((0, 0, 0.5, 1))\n"
                      "i = d.readColorBuffer(gr.FORMAT_ARGB_8888, 2, 2)\n"
                      "j = d.readColorBuffer(gr.FORMAT_RGB_888, 2, 2)\n"
                      "d.present()\n"
                      "assert (j.getPixel(1, 1), j.sample(0.75, 0.75), j.getPixel(0, 0)) == (0x336699, 0xFF336699, 0)\n"
                      "r = (ok, d.getMetric(gr.METRIC_SIZE_X), d.getDebugMode(), type(i).__name__, i.getWidth(), "
                      "hex(i.getPixel(1, 1)), i.getPixel(0, 0) >> 24)\n"
                      "del d"),
              "(True, 640, 0, 'Image', 2, '0xff336699', 255)");
    // The text is taken after the script has deleted d, so it also covers the destruction of the
    // context.
    const std::string trace = Ddi().TraceText();
    EXPECT_NE(trace.find("CLEAR flags=1 color=0xff336699"), std::string::npos) << trace;
    // The 2 here is the format number of ARGB_8888, the first of the two reads.
    EXPECT_NE(trace.find("READ_COLOR_BUFFER format=2 size=2x2"), std::string::npos) << trace;
    EXPECT_NE(trace.find("PRESENT"), std::string::npos) << trace;
    EXPECT_NE(trace.find("DESTROY_CONTEXT"), std::string::npos) << trace;  // released with the object
}

TEST_F(PyGrModule, MisuseRaisesInsteadOfEndingTheProcess) {
    // Calls that must be refused, with the beginning of the expected error. The bare transform
    // numbers are 0 for the projection, 1 for the view and 2 for the world. Values that do not fit
    // 32 unsigned bits have to fail as OverflowError before the range checks see them, since a
    // wrapped value such as 2 ** 32 + 2 could pass as a valid one.
    static const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"d.setMetric(24, 1)", "<ValueError"},
        {"d.setMetric(21, 1)", "<ValueError"},
        {"d.getMetric(-1)", "<ValueError"},
        {"d.setMode(3)", "<ValueError"},
        {"d.setDebugMode(6)", "<ValueError"},
        {"d.setViewport((0, 0, 1.5, 1))", "<ValueError"},
        {"d.setViewport((0.6, 0, 0.5, 1))", "<ValueError"},
        {"d.readColorBuffer(gr.FORMAT_DXT1, 4, 4)", "<ValueError"},
        {"d.readColorBuffer(2, 100000, 100000)", "<ValueError"},
        {"d.readColorBuffer(40, 4, 4)", "<ValueError"},
        {"d.readColorBuffer(2, 0, 4)", "<ValueError"},
        {"d.setRenderTarget(None, False)", "<ValueError"},
        {"d.setRenderTarget(None, 1)", "<TypeError: setRenderTarget expected bool for useDepthBuffer.>"},
        {"d.setRenderTarget(5, True)", "<TypeError: setRenderTarget expected gr.Texture.>"},
        {"d.bindTexture(5, 0)", "<TypeError: Expected gr.Texture.>"},
        {"d.clear(1, 'red')", "<TypeError"},
        {"gr.perfGetCounter(32, 0)", "<ValueError"},
        {"r = d.readColorBuffer(2, 4, 4)", "<ValueError: readColorBuffer: the device has not been validated."},
        {"d.clear(1, 0)\nr = d.validate()", "<ValueError: validate: not allowed while a frame"},
        {"d.clear(1, 0)\nr = gr.focusDeviceWindow()", "<ValueError: focusDeviceWindow: not allowed"},
        {"gr.perfGetCounter(0, 5)", "<ValueError"},
        {"gr.transformIdentity(3)", "<ValueError"},
        {"gr.transformPush(-1)", "<ValueError"},
        {"gr.transformPop(gr.TRANSFORM_WORLD)", "<ValueError"},
        {"[gr.transformPush(0) for k in range(30)]", "<ValueError"},
        {"[gr.transformRotate(2, 0.1, (0, 0, 1)) for k in range(100)]", "<ValueError"},
        {"gr.transformRotate(2, 1.0, (1, 1, 0))", "<ValueError"},
        {"gr.transformLookAt(1, (0, 0, -1), (0, 0, 0), (0, 2, 0))", "<ValueError"},
        {"gr.transformBasis(2, (2, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0))", "<ValueError"},
        {"gr.transformScale(2, (1, 0, 1))", "<ValueError"},
        {"gr.transformScale(1, 2)", "<ValueError"},
        {"gr.transformTransformation(2, 0, 0, 0.0)", "<ValueError"},
        {"gr.transformPerspective(1, 1.0, 10.0)", "<ValueError"},
        {"gr.transformOrtho(1, (-1, -1, 1, 1), 10.0)", "<ValueError"},
        {"gr.transformGet(0)", "<ValueError"},
        {"gr.transformSet(2, 5)", "<TypeError: Expected core.float4x3.>"},
        {"gr.transformSet(0, float4x3())", "<ValueError"},
        {"gr.transformProject(0, (1, 2, 3))", "<TypeError"},
        {"gr.setShadowProjection(5)", "<TypeError"},
        {"gr.setShadowProjection(float4x4(), 5)", "<TypeError"},
        {"gr.setShadowProjectionCascade(float4x4(), float4x4(), float4x4(), d)", "<TypeError"},
        // Unsigned arguments beyond 32 bits or below 0 raise instead of
        // wrapping (2 ** 32 would read as format 0, 2 ** 32 + 2 as a mode).
        {"d.readColorBuffer(2 ** 32, 4, 4)", "<OverflowError"},
        {"d.readColorBuffer(2, 2 ** 32 + 4, 4)", "<OverflowError"},
        {"d.setMode(2 ** 32 + 2)", "<OverflowError"},
        {"d.setMode(-1)", "<OverflowError"},
        {"d.setMetric(gr.METRIC_SIZE_X, 2 ** 32 + 640)", "<OverflowError"},
        {"d.setMetric(2 ** 32 + 10, 640)", "<OverflowError"},
        {"d.bindTexture(None, 2 ** 32)", "<OverflowError"},
        {"gr.perfGetCounter(2 ** 32, 0)", "<OverflowError"},
        {"gr.perfGetCounter(0, -1)", "<OverflowError"},
        {"d.clear(1, 2 ** 32 + 0xFF)", "<OverflowError"},
        {"d.setMode(1.5)", "<TypeError"},
    };
    for (const auto& c : cases) {
        // The text "r = " goes before the first statement of the row only. A row that already
        // starts with "r = " becomes a chained assignment, which Python accepts.
        std::string got = PyGrRun(std::string("d = gr.Device()\nr = ") + c.code);
        // An unvalidated device refuses readColorBuffer with a ValueError of its own, which would
        // hide whether the arguments were checked. These rows are therefore run again on a
        // validated device. The search for "2, 4, 4" also matches the row with 2 ** 32 as the
        // format, so that one keeps its first result: the OverflowError comes before the state of
        // the device matters. The row that expects the unvalidated error starts with "r = " and is
        // not repeated either.
        if (std::strncmp(c.code, "d.readColorBuffer(", 18) == 0 && std::strstr(c.code, "2, 4, 4") == nullptr)
            got = PyGrRun(std::string("d = gr.Device()\nd.validate()\nr = ") + c.code);
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code;
    }
    // The stacks are still usable and balanced after the refusals.
    EXPECT_EQ(GrTransformStacksGetActive()->Stack(GR_TRANSFORM_WORLD).m_pushIndex, 0);
}

TEST_F(PyGrModule, TransformsAgreeWithTheCore) {
    // The call made last acts on the point first: (1, 1, 1) is scaled to (2, 2, 2) and then moved
    // to (3, 4, 5). In the other order it would be (4, 6, 8). After the pop the same point must
    // come back unchanged, which shows that the push had kept the earlier matrix.
    EXPECT_EQ(PyGrRun("gr.transformPush(gr.TRANSFORM_WORLD)\n"
                      "gr.transformIdentity(gr.TRANSFORM_WORLD)\n"
                      "gr.transformTranslate(gr.TRANSFORM_WORLD, (1, 2, 3))\n"
                      "gr.transformScale(gr.TRANSFORM_WORLD, 2)\n"
                      "p = gr.transformCoord(gr.TRANSFORM_WORLD, (1, 1, 1))\n"
                      "m = gr.transformGet(gr.TRANSFORM_WORLD)\n"
                      "gr.transformPop(gr.TRANSFORM_WORLD)\n"
                      "q = gr.transformCoord(gr.TRANSFORM_WORLD, (1, 1, 1))\n"
                      "r = ((p.x, p.y, p.z), (q.x, q.y, q.z), type(m).__name__)"),
              "((3.0, 4.0, 5.0), (1.0, 1.0, 1.0), 'float4x3')");
    // Orthographic projection of the unit square: x and y pass through.
    EXPECT_EQ(PyGrRun("gr.transformIdentity(gr.TRANSFORM_PROJECTION)\n"
                      "gr.transformIdentity(gr.TRANSFORM_VIEW)\n"
                      "gr.transformOrtho(gr.TRANSFORM_PROJECTION, (-1, -1, 1, 1), 100.0)\n"
                      "p = gr.transformProject((0.5, -0.25, 50))\n"
                      "r = tuple(round(v, 4) for v in (p.x, p.y, p.z))"),
              "(0.5, -0.25, 0.5)");
    // Look-at and perspective: the frustum equals the core's view x projection.
    ASSERT_TRUE(PyTestExec("import gr\n"
                           "gr.transformIdentity(gr.TRANSFORM_VIEW)\n"
                           "gr.transformLookAt(gr.TRANSFORM_VIEW, (0, 0, -10), (0, 0, 0), (0, 1, 0))\n"
                           "gr.transformIdentity(gr.TRANSFORM_PROJECTION)\n"
                           "gr.transformPerspective(gr.TRANSFORM_PROJECTION, 0.0, 100.0)\n"));
    // A separate evaluation can read the result of the script above, because both work on the same
    // active stacks.
    CPyRef frustum(PyTestEval("__import__('gr').transformGetFrustum()"));
    ASSERT_TRUE(frustum);
    float4x4 view, projection, expected;
    // Read from the active stacks, before the reference stacks take their place further down.
    GrTransformGetViewProjection(&view, &projection);
    // A second set of stacks is filled by calling the core directly, with the values the script
    // passed to gr, so the two ways can be compared.
    CGrTransformStacks reference;
    reference.LookAt(GR_TRANSFORM_VIEW, float3{0, 0, -10}, float3{0, 0, 0}, float3{0, 1, 0});
    // The script asked for a field of view of 0.0. The binding raises it to half a degree, which
    // is 0.5 * pi / 180 = 0.008726647, so the reference has to use that value to match.
    reference.Perspective(GR_TRANSFORM_PROJECTION, 0.008726647f, 100.0f);  // the raised field of view
    // GrTransformGetViewProjection has no argument for the stacks and reads the active ones, so
    // the reference is made active for this one read.
    CGrTransformStacks* previous = GrTransformStacksSetActive(&reference);
    float4x4 refView, refProjection;
    GrTransformGetViewProjection(&refView, &refProjection);
    // The earlier stacks are put back before the comparisons. The reference is a local variable
    // and must not remain the active set when the test returns.
    GrTransformStacksSetActive(previous);
    // The comparison is bit for bit and without a tolerance, because both sides are expected to
    // run the same calculation on the same input.
    EXPECT_EQ(std::memcmp(&view, &refView, sizeof view), 0);
    EXPECT_EQ(std::memcmp(&projection, &refProjection, sizeof projection), 0);
    // The view comes first in the product and the projection second. Swapped operands would give
    // another matrix and fail the comparison below.
    MathMatrix4x4Multiply(&expected, view, projection);
    const float4x4* got = PyFloat4x4AsMatrix(frustum.get());
    EXPECT_EQ(std::memcmp(got, &expected, sizeof expected), 0);
}

TEST_F(PyGrModule, ShadowProjectionGoesToTheActiveDevice) {
    // None, the documented default, is no model.
    for (const char* call : {"gr.setShadowProjection(float4x4())", "gr.setShadowProjection(float4x4(), None)",
                             "gr.setShadowProjectionCascade(float4x4(), float4x4(), float4x4(), None)"})
        EXPECT_EQ(PyGrRun((std::string("r = ") + call).c_str()).substr(0, 11), "<ValueError") << call;  // no device
    // With no device there is nothing to focus, and the call returns None, whereas the shadow
    // calls above raise in the same situation.
    EXPECT_EQ(PyGrRun("r = gr.focusDeviceWindow()"), "None");
    EXPECT_EQ(PyGrRun("d = gr.Device()\nd.setMode(gr.MODE_WINDOWED)\nd.validate()\nr = gr.focusDeviceWindow()\ndel d"),
              "None");  // the recording driver's window is no real one: nothing to focus
    // Creating the device is enough to make it the active one. It is neither given a mode nor
    // validated here, and both calls must succeed all the same.
    EXPECT_EQ(PyGrRun("d = gr.Device()\nr = (gr.setShadowProjection(float4x4()), "
                      "gr.setShadowProjectionCascade(float4x4(), float4x4(), float4x4()))\ndel d"),
              "(None, None)");
    // An explicit None has to behave like the argument left out: the projection goes to the device
    // and is not refused as a wrong type.
    EXPECT_EQ(PyGrRun("d = gr.Device()\nr = (gr.setShadowProjection(float4x4(), None), "
                      "gr.setShadowProjectionCascade(float4x4(), float4x4(), float4x4(), None))\ndel d"),
              "(None, None)");
}

// NaN, infinities and degenerate values raise ValueError before they reach
// the engine (whose checks would end the process), and the stacks stay
// usable; the half-degree floor of the field of view stays a clamp.
TEST_F(PyGrModule, TransformsRefuseNonFiniteAndDegenerateValues) {
    // Put before each script so that it starts from an identity projection and view. It is needed
    // because some rows change the stacks before they fail, such as the two translations by 3e38
    // that overflow the view.
    const std::string reset = "gr.transformIdentity(0)\ngr.transformIdentity(1)\n";
    // Some rows pass finite numbers whose result is not usable. A rectangle from -3e38 to 3e38 is
    // 6e38 wide, above the largest float; 1e-45 is not zero but so small that its reciprocal
    // overflows; a field of view of 3.2 is more than pi. The rows over several lines use arguments
    // that are accepted one by one, and the error is due only when the combined matrix is read or
    // used.
    static const char* refused[] = {
        "gr.transformPerspective(0, 1.0, 0.0)",
        "gr.transformPerspective(0, 1.0, -5.0)",
        "gr.transformPerspective(0, 1.0, float('nan'))",
        "gr.transformPerspective(0, 1.0, float('inf'))",
        "gr.transformPerspective(0, 1.0, 1e-45)",
        "gr.transformPerspective(0, float('nan'), 100.0)",
        "gr.transformPerspective(0, float('inf'), 100.0)",
        "gr.transformPerspective(0, -float('inf'), 100.0)",
        "gr.transformPerspective(0, 3.2, 100.0)",
        "gr.transformOrtho(0, (-1, -1, 1, 1), 0.0)",
        "gr.transformOrtho(0, (-1, -1, 1, 1), float('nan'))",
        "gr.transformOrtho(0, (1, -1, 1, 1), 10.0)",
        "gr.transformOrtho(0, (-1, 2, 1, 2), 10.0)",
        "gr.transformOrtho(0, (-3e38, -1, 3e38, 1), 10.0)",
        "gr.transformOrtho(0, (float('nan'), -1, 1, 1), 10.0)",
        "gr.transformLookAt(1, (1, 2, 3), (1, 2, 3), (0, 1, 0))",
        "gr.transformLookAt(1, (0, 0, 0), (0, 5, 0), (0, 1, 0))",
        "gr.transformLookAt(1, (float('nan'), 0, 0), (0, 0, 1), (0, 1, 0))",
        "gr.transformLookAt(1, (0, 0, -3e38), (0, 0, 3e38), (0, 1, 0))",
        "gr.transformLookAt(1, (0, 0, 0), (0, 0, float('inf')), (0, 1, 0))",
        "gr.transformTranslate(2, (0, float('nan'), 0))",
        "gr.transformTranslate(2, float('inf'))",
        "gr.transformRotate(2, float('inf'), (0, 0, 1))",
        "gr.transformRotate(2, float('nan'), (0, 0, 1))",
        "gr.transformScale(2, (1, float('inf'), 1))",
        "gr.transformScale(2, 1e-45)",
        "gr.transformTransformation(2, (0, 0, 0), (0, float('nan'), 0), 1.0)",
        "gr.transformTransformation(2, (float('inf'), 0, 0), 0, 1.0)",
        "gr.transformTransformation(2, 0, 0, float('inf'))",
        "gr.transformBasis(2, (1, 0, 0, float('nan')), (0, 1, 0, 0), (0, 0, 1, 0))",
        "gr.transformSet(2, float4x3((1, 0, 0, float('inf')), (0, 1, 0, 0), (0, 0, 1, 0)))",
        "gr.transformCoord(2, (float('nan'), 0, 0))",
        "gr.transformProject((0, float('inf'), 1))",
        // What no single argument shows: a projection without a 4x4 form, or
        // values that overflowed on the stack.
        "gr.transformPerspective(0, 1.0, 10.0)\ngr.transformTranslate(0, (0, 0, 1))\ngr.transformGetFrustum()",
        "gr.transformPerspective(0, 1.0, 10.0)\ngr.transformRotate(0, 0.5, (1, 0, 0))\ngr.transformProject((0, 0, 5))",
        ("gr.transformPerspective(0, 1.0, 10.0)\ngr.transformScale(0, 3e38)\ngr.transformScale(0, 3e38)\n"
         "gr.transformGetFrustum()"),   // one case over two lines
        "gr.transformTranslate(1, (3e38, 0, 0))\ngr.transformTranslate(1, (3e38, 0, 0))\ngr.transformGetFrustum()",
    };
    for (const char* code : refused) {
        // r is set before the call under test, so a call that is wrongly accepted gives "0" and
        // the message shows it next to the code.
        const std::string got = PyGrRun(reset + "r = 0\n" + code);
        EXPECT_EQ(got.substr(0, 12), "<ValueError:") << code << " gave " << got;
    }
    // After the refusals a fresh projection and view read out as always.
    EXPECT_EQ(PyGrRun(reset + "gr.transformPerspective(0, 1.0, 10.0)\nf = gr.transformGetFrustum()\n"
                              "r = all(v == v and abs(v) < 1e30 for v in (f._11, f._22, f._33, f._43))"),
              "True");
    // Below half a degree (and negative) the field of view is raised, not refused.
    EXPECT_EQ(PyGrRun(reset + "gr.transformPerspective(0, -1.0, 100.0)\na = gr.transformGetFrustum()._11\n" + reset +
                      "gr.transformPerspective(0, 0.008726647, 100.0)\nr = a == gr.transformGetFrustum()._11"),
              "True");
    // The refusals must not leave an open level on the world stack.
    EXPECT_EQ(GrTransformStacksGetActive()->Stack(GR_TRANSFORM_WORLD).m_pushIndex, 0);
}

// The perspective takes the active device's aspect ratio: on a 64 x 48
// device the view is 4:3, the field of view measured across the diagonal.
TEST_F(PyGrModule, PerspectiveTakesTheDevicesAspect) {
    // The sides 64 and 48 have a diagonal of 80, a ratio of 4 : 3 : 5. The field of view of 1
    // radian spans the diagonal, so tan(0.5) belongs to the half diagonal. The vertical scale
    // times that tangent is 5 / 3 = 1.6667 and the horizontal one is 5 / 4 = 1.25. The device must
    // still exist when transformPerspective runs, since the aspect ratio is taken at that moment;
    // del d comes last.
    const std::string got = PyGrRun(
        "import math\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 48)\nd.setMode(gr.MODE_WINDOWED)\n"
        "ok = d.validate()\n"
        "gr.transformIdentity(0)\ngr.transformPerspective(0, 1.0, 100.0)\n"
        "f = gr.transformGetFrustum()\n"
        "t = math.tan(0.5)\n"
        "r = (ok, round(f._22 / f._11, 5), round(f._11 * t, 4), round(f._22 * t, 4))\n"
        "del d");
    // zFar / halfWidth and zFar / halfHeight with halfHeight = t zFar / (5/3), halfWidth = 4/3 halfHeight.
    EXPECT_EQ(got, "(True, 1.33333, 1.25, 1.6667)");
    // Without a device the aspect is 1.
    EXPECT_EQ(PyGrRun("gr.transformIdentity(0)\ngr.transformPerspective(0, 1.0, 100.0)\n"
                      "f = gr.transformGetFrustum()\nr = f._11 == f._22"),
              "True");
}

// The projected point goes through the view first and is divided by w: a
// point twice as far from the camera lands half as far from the centre.
TEST_F(PyGrModule, ProjectAppliesTheViewAndDividesByW) {
    // The distances of 10 and 20 arise only through the view, since the points themselves have z =
    // 0 and z = 10. On the screen a is in proportion to 1 / 10, b to 2 / 20 and c to 1 / 20, which
    // gives the ratios 1, 2 and 2. The last entry checks that depth stays between 0 and 1 and
    // grows with the distance.
    const std::string got = PyGrRun(
        "gr.transformIdentity(0)\ngr.transformIdentity(1)\n"
        "gr.transformPerspective(0, 1.0, 100.0)\n"
        "gr.transformLookAt(1, (0, 0, -10), (0, 0, 0), (0, 1, 0))\n"
        "a = gr.transformProject((1, 1, 0))\n"    // 10 in front of the camera
        "b = gr.transformProject((2, 2, 10))\n"   // 20 in front, twice as far out
        "c = gr.transformProject((1, 1, 10))\n"   // 20 in front
        "r = (round(a.x / b.x, 5), round(a.x / c.x, 5), round(a.y / c.y, 5), 0 < a.z < c.z < 1)");
    EXPECT_EQ(got, "(1.0, 2.0, 2.0, True)");
}

// readColorBuffer over every format value: each format the colour buffer
// converts to comes back as the per-pixel model says (through the blitters,
// in two passes where no direct one exists); the others raise ValueError
// instead of ending the process. Rows and columns the colour buffer does not
// cover are zero.
TEST_F(PyGrModule, ReadColorBufferIntoEveryFormat) {
    // The driver's colour buffer: 3 x 2 XRGB 8888, rows padded to 16 bytes.
    const u32 pixels[6] = {0xFF102030, 0xFFF0E0D0, 0xFF7F8081, 0xFF000000, 0xFFFFFFFF, 0xFF3C5A96};
    Ddi().colorWidth = 3;
    Ddi().colorHeight = 2;
    // Three pixels need 12 bytes, so each row ends in 4 bytes of padding. Code that took the rows
    // as packed would read the second row from the wrong place.
    Ddi().colorPitch = 16;
    // The padding is filled with a value other than zero. If it were read as a fourth column, the
    // check for zero at x = 3 would fail.
    Ddi().colorBits.assign(32, 0xAB);
    // Pixel i goes to row i / 3 and column i % 3: pixel 4 lands at 1 * 16 + 1 * 4 = byte 20.
    for (u32 i = 0; i < 6; ++i)
        std::memcpy(&Ddi().colorBits[(i / 3) * 16 + (i % 3) * 4], &pixels[i], 4);
    // The formats that readColorBuffer is expected to refuse. A format that becomes convertible
    // has to leave this set, or the loop goes on asking for an error.
    const std::set<u32> refused = {GR_FORMAT_ARGB_2101010, GR_FORMAT_P_8, GR_FORMAT_DXT1, GR_FORMAT_DXT2,
                                   GR_FORMAT_DXT3, GR_FORMAT_DXT4, GR_FORMAT_DXT5, GR_FORMAT_DXTA,
                                   GR_FORMAT_DXTL, GR_FORMAT_DXTN, GR_FORMAT_3DC, GR_FORMAT_DEPTH_24};
    // The loop runs two values past the last format, so that numbers which are no format at all
    // are tested as well.
    for (u32 f = 0; f < GR_FORMATS + 2; ++f) {
        SCOPED_TRACE("format " + std::to_string(f));
        // All of it is one expression, because PyTestEval takes no statements. The tuple runs
        // validate before the read, and [1] picks the image. The device lives only as the argument
        // of the lambda, so it is gone when the image is examined. The size of 4 x 3 is one column
        // and one row more than the colour buffer has.
        const std::string call = "(lambda d: (d.validate(), d.readColorBuffer(" + std::to_string(f) +
                                 ", 4, 3))[1])(__import__('gr').Device())";
        if (f >= GR_FORMATS || refused.count(f)) {
            EXPECT_EQ(PyGrRun("r = " + call).substr(0, 12), "<ValueError:");
            continue;
        }
        CPyRef image(PyTestEval(call.c_str()));
        ASSERT_TRUE(image);
        u32 format, width, height;
        const byte* bits;
        // The pixels are read through this pointer in the loops below, so image has to stay in
        // scope until they are done.
        ASSERT_TRUE(PyImageGetLevel(image.get(), &format, &width, &height, &bits));
        ASSERT_EQ(format, f);
        ASSERT_EQ(width, 4u);
        const u32 bytes = ImgFmtGetBitCount(EGrFormat(f)) / 8;
        for (u32 y = 0; y < 3; ++y)
            for (u32 x = 0; x < 4; ++x) {
                // The word starts at zero and only the bytes of one pixel are copied in, so a
                // format of 2 bytes leaves the rest zero and can be compared as a 64-bit number.
                u64 word = 0;
                // The image is read with rows of exactly 4 pixels and no padding, unlike the
                // driver's buffer.
                std::memcpy(&word, bits + (y * 4 + x) * bytes, bytes);
                u64 expected = 0;
                // Only 3 x 2 pixels have a source. For the others expected stays 0, and that
                // covers the bytes of alpha too.
                if (x < 3 && y < 2) {
                    const u32 in = pixels[y * 3 + x];
                    // The format with four channels of 16 bits needs 64 bits for a pixel and has
                    // its own encoder; the other formats go through Encode.
                    expected = f == GR_FORMAT_ARGB_16161616 ? ImgConvTest::Encode64(in)
                                                            : ImgConvTest::Encode(EGrFormat(f), in);
                }
                ASSERT_EQ(word, expected) << x << "," << y;
            }
    }
}

}  // namespace
