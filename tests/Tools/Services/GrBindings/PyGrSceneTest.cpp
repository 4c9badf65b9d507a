// Scene objects and builders of the gr module on the recording driver: what
// the driver sees of a scene built by a script, the camera's transforms,
// light colours, model transforms, the shadow projections on a model, and
// misuse that raises instead of reaching the engine's assertions.
#include <cstring>
#include <string>

#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/GrMatrix.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "PyGrTestEnv.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrScene.h"

namespace {

using GrTest::CFakeMaterial;
using GrTest::RecordingDdi;

// The handle of a gr handle object (the first field after the header).
HHandle SceneHandleOf(PyObject* obj) { return *reinterpret_cast<HHandle*>(reinterpret_cast<byte*>(obj) + sizeof(PyObject)); }

// Runs short Python scripts against the gr module with a recording driver in place of a real one,
// then judges them by the string PyGrRun returns, by the driver's trace, or by the engine object
// behind a handle. SetUp gives each test its own transform stacks and a table of fake material
// functions, and TearDown puts the former state back after checking for leftover devices and
// driver violations. Tests that must look at an engine object go through Keep, which holds the
// script's whole namespace in s_keep. They clear it before they end, because a device still held
// there would be counted in TearDown.
class PyGrScene : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        // The recording driver takes the builtin slot, so a device made by a script reaches it and
        // its calls end up in the trace that Ddi() returns.
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        // The test works on m_stacks and remembers the stacks that were active before. Scripts may
        // therefore leave transforms behind without popping them, as the camera test does with its
        // world translation.
        m_previous = GrTransformStacksSetActive(&m_stacks);
        // The table is static because its address is handed over on the next code line and must
        // still be valid after SetUp has returned.
        static const GrMaterialOps ops = {GrTest::FakeRenderInfo, GrTest::FakeIsReady, GrTest::FakeNote,
                                          GrTest::FakeTexCoords};
        GrMaterialOpsSet(&ops);
        PyGrTestMaterialBind();
    }
    // The order matters here. Devices are counted and violations read while the driver is still
    // registered, and the former stacks become active again before m_stacks is destroyed with the
    // fixture.
    void TearDown() override {
        PyGrSetMaterialBinding(nullptr, nullptr);
        // A script has to drop each device it made, either with del or by letting its namespace
        // go. A device held by s_keep or by a leaked reference makes this count non-zero.
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        // Rules that the driver saw broken during the test are only collected while it runs. This
        // loop turns each one into a test failure with its own text.
        for (const std::string& v : Ddi().Violations())
            ADD_FAILURE() << v;
        GrMaterialOpsSet(nullptr);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
    }
    CGrTransformStacks m_stacks;
    // The stacks that were active before SetUp, not owned here; TearDown hands them back.
    CGrTransformStacks* m_previous = nullptr;
    static RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    // Draw lines of the trace naming the model.
    static int DrawsOf(u32 modelId) {
        int n = 0;
        // The spaces on both sides are part of the key, so that one id does not match as the
        // beginning of another: for model 1 the key is " model=1 ", which is not found in a line
        // with " model=12 ".
        const std::string key = " model=" + std::to_string(modelId) + " ";
        for (const std::string& line : Ddi().Trace())
            if (line.find("DRAW") != std::string::npos && line.find(key) != std::string::npos)
                ++n;
        return n;
    }
    // Runs code and returns the handle of the object it leaves in `obj`
    // (kept alive in `s_keep` until the next call).
    static HHandle Keep(const std::string& code) {
        // The script runs in a fresh namespace, so it sees no names from an earlier Keep. It must
        // assign obj, because the handle is read from that entry. If the script raises, the error
        // is printed, nullptr is returned and s_keep stays as it was.
        CPyRef ns(PyTestNamespace());
        const std::string full = "import gr\n" + code;
        CPyRef done(PyRun_String(full.c_str(), Py_file_input, ns.get(), ns.get()));
        if (!done) {
            PyErr_Print();
            return nullptr;
        }
        // The previous namespace is let go only after the new script has succeeded, so its objects
        // are still alive while that script runs.
        Py_XDECREF(s_keep);
        // ns drops its own reference when the function returns, so s_keep needs one of its own,
        // taken on the next line. Without it the namespace would die and the returned handle would
        // refer to a released object.
        s_keep = ns.get();
        Py_INCREF(s_keep);
        // PyDict_GetItemString gives a borrowed reference. That is enough here, since the
        // dictionary in s_keep keeps the object alive.
        return SceneHandleOf(PyDict_GetItemString(s_keep, "obj"));
    }
    // An owned reference to the whole namespace of the last successful Keep, not just to obj, so
    // the script's device, camera and materials live as long as it does. Being static it outlasts
    // the fixture object, hence the Py_CLEAR at the end of the tests that use it.
    static inline PyObject* s_keep = nullptr;
};

// A script prefix that leaves d, ok, a, c, m and box for the code appended to it. The camera
// stands at z = -10 and looks at the origin, where the box spans -1 to 1, and both belong to area
// a, so the box is in view. The prefix neither clears nor renders; callers add the frame
// themselves.
const char* const kScene =
    "d = gr.Device()\nd.setMode(gr.MODE_WINDOWED)\nok = d.validate()\n"
    "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, 0, -10), (0, 0, 0), (0, 1, 0))\n"
    "m = TestMaterial()\n"
    "box = gr.buildBox((-1, -1, -1), (1, 1, 1), m)\nbox.setArea(a)\n";

TEST_F(PyGrScene, TypesInOrderWithTheirDocStrings) {
    // The filter keeps names that start with a capital but are not capitals throughout, which
    // separates the types from the constants: Render2d passes, CLEAR_COLOR does not. A module
    // dictionary keeps insertion order, so the expected list also pins the order of registration.
    EXPECT_EQ(PyGrRun("r = [k for k in gr.__dict__ if k[:1].isupper() and not k.isupper()]"),
              "['Area', 'Camera', 'DebugModel', 'Device', 'Dynaset', 'Light', 'Material', 'Model', 'Render2d', "
              "'Texture']");
    // The order of the builders is pinned as well, and the True at the end says that buildBox was
    // registered before focusDeviceWindow.
    EXPECT_EQ(PyGrRun("r = [k for k in gr.__dict__ if k.startswith('build')] + [list(gr.__dict__).index('buildBox') < "
                      "list(gr.__dict__).index('focusDeviceWindow')]"),
              "['buildBox', 'buildCylinder', 'buildRectangle', 'buildSphere', 'buildHeightField', True]");
    EXPECT_EQ(PyGrRun("r = gr.Camera.lookAt.__doc__"), "lookAt(pos, at, up)\n\nSet camera to look at a target.");
    EXPECT_EQ(PyGrRun("r = gr.Area.__doc__.split('\\n')[0]"), "gr.Area() -> Area object");
    EXPECT_EQ(PyGrRun("r = gr.Dynaset.createModel.__doc__.split('\\n')[0]"), "createModel(material) -> gr.Model");
    EXPECT_EQ(PyGrRun("r = gr.buildSphere.__doc__"),
              "buildSphere(center, radius, slices, rings, material) -> gr.Model\n\nBuild a sphere model.");
    EXPECT_EQ(PyGrRun("r = gr.Device.renderFromCamera.__doc__"),
              "renderFromCamera(camera, flags=0)\n\nRenders scene from a camera.  flags = gr.RENDER_*");
    // Scripts get models from the builders, from createModel or from duplicate. The type itself
    // can be neither called nor subclassed. Ten characters are compared, just the length of
    // "<TypeError", so the wording of the message is free.
    EXPECT_EQ(PyGrRun("r = gr.Model()").substr(0, 10), "<TypeError");
    EXPECT_EQ(PyGrRun("class M(gr.Model): pass").substr(0, 10), "<TypeError");
}

// A model in the camera's area reaches the driver; unbound, hidden, or in
// another area it does not.
TEST_F(PyGrScene, CameraSeesTheModelsOfItsArea) {
    // The whole frame runs inside Keep, so the trace already holds the draws when it returns, and
    // the namespace stays available for the steps further down.
    const HHandle box = Keep(std::string(kScene) + "obj = box\n" +
                             "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0)\nd.renderFromCamera(c)\nd.present()\n");
    ASSERT_NE(box, nullptr);
    // The driver's trace names a model by this id, which is the link between the script's object
    // and the DRAW lines.
    const u32 id = u32(IGrModelFromHandle(box)->m_id);
    // At least one draw is asked for instead of an exact number, so the test does not depend on
    // how many draws one model takes.
    EXPECT_GE(DrawsOf(id), 1);
    // Each step first undoes the reason for hiding used by the step before it, so that a single
    // cause is tested at a time. The second step puts the box back into the area and passes the
    // int 1 to setVisible, which is expected to hide it; only the bool True in the third step
    // shows it again, and there the foreign area keeps it out.
    const char* const hidden[] = {"box.setArea(None)", "box.setArea(a)\nbox.setVisible(1)",
                                  "box.setVisible(True)\nbox.setArea(gr.Area())"};
    for (const char* step : hidden) {
        // The trace grows from frame to frame. Without clearing it, the draws of the first frame
        // would still be counted and the expected 0 could not be reached.
        Ddi().ClearTrace();
        // CPyRef takes over a reference and drops it at the end of its scope. The Py_INCREF that
        // follows supplies that reference, so s_keep keeps its own and the namespace survives the
        // loop.
        CPyRef ns(s_keep);
        Py_INCREF(s_keep);
        const std::string code = std::string(step) + "\nd.clear(gr.CLEAR_COLOR, 0)\nd.renderFromCamera(c)\nd.present()\n";
        CPyRef done(PyRun_String(code.c_str(), Py_file_input, ns.get(), ns.get()));
        ASSERT_TRUE(done) << step;
        EXPECT_EQ(DrawsOf(id), 0) << step;
    }
    // Shown again, and a duplicate drawn beside it.
    Ddi().ClearTrace();
    CPyRef ns(s_keep);
    Py_INCREF(s_keep);
    // The third step left the box visible but in another area, so setArea(a) is all it needs to be
    // drawn again.
    CPyRef done(PyRun_String("box.setArea(a)\ndup = box.duplicate()\ndup.setArea(a)\n"
                             "d.clear(gr.CLEAR_COLOR, 0)\nd.renderFromCamera(c)\nd.present()\n",
                             Py_file_input, ns.get(), ns.get()));
    ASSERT_TRUE(done);
    EXPECT_GE(DrawsOf(id), 1);
    // The namespace holds the device d. Clearing s_keep here, with ns going out of scope right
    // after, releases it before TearDown counts the devices.
    Py_CLEAR(s_keep);
}

// Objects released by the script between a render and the present stay
// valid until the frame ends (the run is clean under ASan).
TEST_F(PyGrScene, ReleasedWhileTheFrameUsesThem) {
    // The second render comes after box, m and a have lost their script names, while the camera
    // still refers to the area and so has to find a usable scene. The camera goes before a further
    // present. The value of ok is copied to r before d is deleted, so the expected True is the
    // result of validate.
    EXPECT_EQ(PyGrRun(std::string(kScene) +
                      "d.clear(gr.CLEAR_COLOR, 0)\nd.renderFromCamera(c)\n"
                      "del box, m, a\nd.renderFromCamera(c)\nd.present()\ndel c\nd.present()\nr = ok\ndel d"),
              "True");
}

// lookAt leaves the camera's look-at and a 75-degree perspective with far
// distance 100000 on the stacks, and builders leave the world stack alone.
TEST_F(PyGrScene, CameraTransformsAndBuildersLeaveTheWorldStack) {
    // f1 is read right after the camera's lookAt. View and projection are then rebuilt by hand
    // with 1.3089969, which is 75 degrees in radians (75 * pi / 180), and f2 must print the same.
    // The world stack gets a translation before the builders run, because an identity matrix would
    // not show whether a builder had reset it.
    EXPECT_EQ(PyGrRun("d = gr.Device()\nd.setMode(gr.MODE_WINDOWED)\nd.validate()\n"
                      "c = gr.Camera()\nc.lookAt((0, 0, -10), (0, 0, 0), (0, 1, 0))\n"
                      "f1 = gr.transformGetFrustum()\n"
                      "gr.transformIdentity(gr.TRANSFORM_VIEW)\n"
                      "gr.transformLookAt(gr.TRANSFORM_VIEW, (0, 0, -10), (0, 0, 0), (0, 1, 0))\n"
                      "gr.transformIdentity(gr.TRANSFORM_PROJECTION)\n"
                      "gr.transformPerspective(gr.TRANSFORM_PROJECTION, 1.3089969, 100000)\n"
                      "f2 = gr.transformGetFrustum()\n"
                      "gr.transformTranslate(gr.TRANSFORM_WORLD, (1, 2, 3))\nw = gr.transformGet(gr.TRANSFORM_WORLD)\n"
                      "m = TestMaterial()\n"
                      "b = [gr.buildBox((0, 0, 0), (1, 1, 1), m), gr.buildCylinder((0, 0), 1, (0, 2), 8, m),\n"
                      "     gr.buildRectangle((0, 0), (1, 1), 0, gr.BUILD_TEXCOORDS_TEXTURE, m),\n"
                      "     gr.buildSphere((0, 0, 0), 1, 4, 6, m), gr.Dynaset(gr.FVF_POSITION | gr.FVF_TEXCOORD_0)"
                      ".createModel(m)]\n"
                      "r = (str(f1) == str(f2), str(gr.transformGet(gr.TRANSFORM_WORLD)) == str(w), "
                      "[type(x).__name__ for x in b])\ndel d"),
              "(True, True, ['Model', 'Model', 'Model', 'Model', 'Model'])");
}

// Huge but finite shapes are models (their bounds once ended the process).
TEST_F(PyGrScene, HugeFiniteShapesAreModels) {
    // These sizes fit into a float, but their squares do not: 1e20 squared is 1e40, above the
    // largest float of about 3.4e38. The box is 2e38 wide, which still fits; MisuseRaises has the
    // counterpart with 3e38 on both sides, where the width of 6e38 does not.
    EXPECT_EQ(PyGrRun("m = TestMaterial()\n"
                      "b = [gr.buildSphere((0, 0, 0), 1e20, 8, 8, m), gr.buildBox((-1e38,) * 3, (1e38,) * 3, m),\n"
                      "     gr.buildCylinder((0, 0), 1e30, (-1e30, 1e30), 8, m),\n"
                      "     gr.buildRectangle((0, 0), (1e38, 1e38), 0, gr.BUILD_TEXCOORDS_TEXTURE, m)]\n"
                      "r = [type(x).__name__ for x in b]"),
              "['Model', 'Model', 'Model', 'Model']");
}

TEST_F(PyGrScene, ModelTransformFollowsTheWorldStack) {
    // The script pops the world stack before the test reads the model, so the translation must
    // have been stored in the model by setTransform and not be looked up later. The device is
    // deleted too, and the model has to outlive it.
    const HHandle model = Keep(
        "d = gr.Device()\nobj = gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial())\n"
        "gr.transformPush(gr.TRANSFORM_WORLD)\ngr.transformTranslate(gr.TRANSFORM_WORLD, (5, 6, 7))\n"
        "obj.setTransform()\ngr.transformPop(gr.TRANSFORM_WORLD)\ndel d\n");
    ASSERT_NE(model, nullptr);
    // setTransform was called without an index and is expected to have filled transform 0.
    const GrTransformMatrix& t = IGrModelFromHandle(model)->GetWorldTransform(0);
    // The origin is moved by the translation alone, so the transformed point must be exactly (5,
    // 6, 7).
    float3 p{0, 0, 0}, out;
    GrMatrixTransformPoint(&t, &out, &p);
    EXPECT_FLOAT_EQ(out.x, 5);
    EXPECT_FLOAT_EQ(out.y, 6);
    EXPECT_FLOAT_EQ(out.z, 7);
    Py_CLEAR(s_keep);
}

// Packed ints are 0xRRGGBB; floats are scaled by 255 and rounded down.
TEST_F(PyGrScene, LightColours) {
    // The second row shows the rounding: 0.5 * 255 is 127.5 and becomes 127, whereas the packed
    // 0x80 of the first row is 128. The third row has a value in its top byte, 0x12, which must
    // not affect any channel.
    struct Case {
        const char* color;
        float red, green, blue;
    } const cases[] = {{"0xFF8000", 255, 128, 0}, {"(1.0, 0.5, 0.0)", 255, 127, 0}, {"0x12345678", 0x34, 0x56, 0x78}};
    for (const Case& c : cases) {
        // The colour text is pasted into both calls, with intensity 1.0 for the diffuse and 0.5
        // for the ambient colour. Each turn of the loop replaces the namespace in s_keep and
        // thereby releases the light of the turn before.
        const HHandle light = Keep(std::string("obj = gr.Light(gr.LIGHT_DIRECTIONAL)\nobj.setColor(") + c.color +
                                   ", 1.0)\nobj.setAmbient(" + c.color + ", 0.5)\n");
        ASSERT_NE(light, nullptr) << c.color;
        const CIGrLight* l = IGrLightFromHandle(light);
        // The engine's channels are blue, green, red, each byte * intensity / 255.
        EXPECT_FLOAT_EQ(l->m_diffuse[0], c.blue / 255) << c.color;
        EXPECT_FLOAT_EQ(l->m_diffuse[1], c.green / 255) << c.color;
        // Red is the last channel: 0xFF8000 gives 255 / 255 = 1 at index 2 and 0 at index 0.
        EXPECT_FLOAT_EQ(l->m_diffuse[2], c.red / 255) << c.color;
        // The intensity of 0.5 halves the channel, so the red of 0xFF8000 ends up as 0.5 in the
        // ambient colour.
        EXPECT_FLOAT_EQ(l->m_ambient[2], c.red / 255 * 0.5f) << c.color;
    }
    Py_CLEAR(s_keep);
}

TEST_F(PyGrScene, ShadowProjectionOnAModelOnly) {
    // No device exists in this script. With a model given, the projections go to the model, while
    // the same calls without a model need an active device and raise ValueError when there is
    // none.
    const HHandle model = Keep(
        "from core import float4x4\nobj = gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial())\n"
        "gr.setShadowProjection(float4x4(), obj)\n"
        "gr.setShadowProjectionCascade(float4x4(), float4x4(), float4x4(), obj)\n");
    ASSERT_NE(model, nullptr);
    // The count is taken after both calls, so 16 is what the single projection and the cascade
    // leave on the submodel together.
    EXPECT_EQ(IGrModelFromHandle(model)->Submodel(0).constants.Count(), 16u);
    Py_CLEAR(s_keep);
    // A device is a gr object too, but not a model. The check has to look at the type before it
    // takes a handle from the object.
    EXPECT_EQ(PyGrRun("from core import float4x4\nd = gr.Device()\nr = gr.setShadowProjection(float4x4(), d)"),
              "<TypeError: setShadowProjection expected gr.Model.>");
}

// Each line raises the error that starts its expectation; none reaches the
// engine (whose checks would end the process).
TEST_F(PyGrScene, MisuseRaises) {
    // Several rows pin computed numbers. A sphere of 300 by 300 needs 301 * 301 = 90601 vertices,
    // and one of 2^20 slices and 8 rings needs 1048577 * 9 = 9437193. With 2^32 - 1 for both, the
    // product is 2^64, which would wrap to 0 in 64 bits and seem to fit. The extents overflow a
    // float in the same way: a sphere at 3e38 with radius 1e38 reaches 4e38. The row that expects
    // "no error" is a vertex format that is accepted, next to its refused neighbours.
    struct Case {
        const char* code;
        const char* error;
    } const cases[] = {
        {"c = gr.Camera()\nc.lookAt((0, 0, 0), (0, 0, 0), (0, 1, 0))", "<ValueError: lookAt: eye and at must be apart"},
        {"c = gr.Camera()\nc.lookAt((0, 0, float('nan')), (0, 0, 1), (0, 1, 0))", "<ValueError: lookAt: eye, at and up"},
        {"c = gr.Camera()\nc.lookAt((0, 0, -1), (0, 0, 0), (0, 2, 0))", "<ValueError: lookAt: up must have unit"},
        {"c = gr.Camera()\nc.lookAt((0, 0, -1), (0, 0, 0), (0, 0, 1))", "<ValueError: lookAt: up must not be parallel"},
        {"c = gr.Camera()\nc.setArea(None)", "<TypeError: setArea expected a gr.Area.>"},
        {"d = gr.Device()\nd.renderFromCamera(gr.Area())", "<TypeError: renderFromCamera expected a gr.Camera.>"},
        {"d = gr.Device()\nd.renderFromCamera(gr.Camera(), 1)", "<ValueError: renderFromCamera: flags"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), None)", "<TypeError: buildBox expected a gr.Material.>"},
        {"gr.buildBox((0, 0, 0), (1, -1, 1), TestMaterial())", "<ValueError: buildBox: maxPoint"},
        {"gr.buildBox((0, 0, float('inf')), (1, 1, 1), TestMaterial())", "<ValueError: buildBox: minPoint must be"},
        {"gr.buildBox((-3e38,) * 3, (3e38,) * 3, TestMaterial())", "<ValueError: buildBox: the box's size"},
        {"gr.buildSphere((0, 0, 0), 2e38, 8, 8, TestMaterial())", "<ValueError: buildSphere: the sphere's extent"},
        {"gr.buildSphere((3e38, 0, 0), 1e38, 8, 8, TestMaterial())", "<ValueError: buildSphere: the sphere's extent"},
        {"gr.buildCylinder((0, 0), 2e38, (0, 1), 8, TestMaterial())", "<ValueError: buildCylinder: the cylinder's"},
        {"gr.buildCylinder((0, 0), 1, (-3e38, 3e38), 8, TestMaterial())", "<ValueError: buildCylinder: the cylinder's"},
        {"gr.buildCylinder((0, 0), 1, (0, 1), 2, TestMaterial())", "<ValueError: buildCylinder: rings must be at least 3"},
        {"gr.buildCylinder((0, 0), float('nan'), (0, 1), 8, TestMaterial())", "<ValueError: buildCylinder: radius"},
        {"gr.buildCylinder((0, 0), 1, (0, 1), 8, 5)", "<TypeError: buildCylinder expected a gr.Material.>"},
        {"gr.buildCylinder((0, 0), 1, (0, 1), 100000, TestMaterial())",
         "<ValueError: buildCylinder: the shape needs 400006 vertices; at most 65536 fit.>"},
        {"gr.buildSphere((0, 0, 0), 1, 0, 3, TestMaterial())", "<ValueError: buildSphere: slices must be at least 1"},
        {"gr.buildSphere((0, 0, 0), 1, 1, 2, TestMaterial())", "<ValueError: buildSphere: rings must be at least 3"},
        {"gr.buildSphere((0, 0, 0), 1, 300, 300, TestMaterial())",
         "<ValueError: buildSphere: the shape needs 90601 vertices; at most 65536 fit.>"},
        {"gr.buildSphere((0, 0, 0), 1, 2**20, 8, TestMaterial())",
         "<ValueError: buildSphere: the shape needs 9437193 vertices; at most 65536 fit.>"},
        {"gr.buildSphere((0, 0, 0), 1, 2**32 - 1, 2**32 - 1, TestMaterial())",
         "<ValueError: buildSphere: the shape needs 2^64 vertices; at most 65536 fit.>"},
        {"gr.buildSphere((0, 0, 0), 1, 4, 4, gr.Area())", "<TypeError: buildSphere expected a gr.Material.>"},
        {"gr.buildRectangle((0, 0), (1, 1), 0, 2, TestMaterial())", "<ValueError: buildRectangle: coordsMode 2"},
        {"gr.buildRectangle((0, 0), (3e38, 1), 0, 0, TestMaterial())", "<ValueError: buildRectangle: the rectangle"},
        {"gr.buildRectangle((0, 0), (1, 1), 0, 0, None)", "<TypeError: buildRectangle() argument 5"},
        {"gr.Dynaset(gr.FVF_NORMAL)", "<ValueError: Dynaset: vertex format 0x8"},
        {"gr.Dynaset(gr.FVF_POSITION | 0x80)", "<ValueError: Dynaset: vertex format 0x81"},
        // Masks the vertex layout does not hold for: a gap in the texture
        // sets, weights without the group indices they weigh.
        {"gr.Dynaset(gr.FVF_POSITION | gr.FVF_TEXCOORD_1)",
         "<ValueError: Dynaset: vertex format 0x201 is not supported: texture sets are used in order"},
        {"gr.Dynaset(gr.FVF_POSITION | gr.FVF_TEXCOORD_0 | gr.FVF_TEXCOORD_2)",
         "<ValueError: Dynaset: vertex format 0x501 is not supported: texture sets are used in order"},
        {"gr.Dynaset(gr.FVF_POSITION | gr.FVF_WEIGHTS)",
         "<ValueError: Dynaset: vertex format 0x3 is not supported: gr.FVF_WEIGHTS needs gr.FVF_GROUP.>"},
        {"gr.Dynaset(gr.FVF_POSITION | gr.FVF_WEIGHTS | gr.FVF_GROUP | gr.FVF_TEXCOORD_0 | gr.FVF_TEXCOORD_1)",
         "no error"},
        {"gr.Dynaset(gr.FVF_POSITION).createModel(None)", "<TypeError: Expected a gr.Material.>"},
        {"gr.Light(2)", "<ValueError: Light: type 2"},
        {"gr.Light(gr.LIGHT_POINT).setDirection((0, 0, 1))", "<ValueError: setDirection: only"},
        {"gr.Light(gr.LIGHT_DIRECTIONAL).setDirection((0, 0, 0))", "<ValueError: setDirection: dir must not be"},
        {"gr.Light(gr.LIGHT_DIRECTIONAL).setPosition((0, 0, 1))", "<ValueError: setPosition: a gr.LIGHT_DIRECTIONAL"},
        {"gr.Light(gr.LIGHT_POINT).setPosition((0, float('nan'), 1))", "<ValueError: setPosition: pos must be finite"},
        {"gr.Light(gr.LIGHT_POINT).setColor((1, -0.5, 0), 1)", "<ValueError: setColor: color components"},
        {"gr.Light(gr.LIGHT_POINT).setColor((1, 0, 0), float('inf'))", "<ValueError: setColor: intensity must be"},
        {"gr.Light(gr.LIGHT_POINT).setAmbient((1e9, 0, 0), 1)", "<ValueError: setAmbient: color components"},
        {"gr.Light(gr.LIGHT_POINT).setColor((1, 1, 1, 1), 1.0)",
         "<TypeError: setColor() argument 'color': expected 3 numbers (a tuple of 3, a core.float3 or one number), "
         "not a tuple of 4>"},
        {"gr.Light(gr.LIGHT_POINT).setPosition((0, 'y', 1))",
         "<TypeError: setPosition() argument 'pos': item 1 of the tuple must be a number, not str>"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setTransform(1)", "<ValueError: setTransform: the model has no transform 1"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setTransform(-1)", "<ValueError: setTransform"},
        {"gr.transformPush(gr.TRANSFORM_WORLD)\ngr.transformTranslate(gr.TRANSFORM_WORLD, (0, 2e6, 0))\n"
         "try:\n    gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setTransform()\n"
         "finally:\n    gr.transformPop(gr.TRANSFORM_WORLD)",
         "<ValueError: setTransform: the world transform cannot be a model's"},
        {"gr.transformPush(gr.TRANSFORM_WORLD)\ngr.transformScale(gr.TRANSFORM_WORLD, (1e30, 1e30, 1e30))\n"
         "gr.transformScale(gr.TRANSFORM_WORLD, (1e30, 1, 1))\n"
         "try:\n    gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setTransform()\n"
         "finally:\n    gr.transformPop(gr.TRANSFORM_WORLD)",
         "<ValueError: setTransform: the world transform cannot be a model's"},

        {"gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setEffect(8)", "<ValueError: setEffect: effect 8"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setMaterial(None)", "<TypeError: setMaterial expected a gr.Material.>"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), TestMaterial()).setMaterialConstant('k', (0, float('nan'), 0, 0))",
         "<ValueError: setMaterialConstant: value must be finite"},
    };
    // The rows that push the world stack pop it in a finally block, because setTransform raises in
    // between. Without that the extra level would stay on the stacks for the rows that follow.
    for (const Case& c : cases) {
        // The last line runs only if nothing raised before it. A missing check therefore shows up
        // as the text "no error" and not as an empty result.
        const std::string got = PyGrRun(std::string(c.code) + "\nr = 'no error'");
        // Only as many characters as the expectation has are compared, so a row may stop in the
        // middle of a message or spell it out up to the closing bracket.
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code << "\n  got: " << got;
    }
}

// Textures from images, render targets and depth buffers reach the device's
// targets, bind slots and cursor; misuse raises.
TEST_F(PyGrScene, TexturesAsTargetsSlotsAndCursor) {
    // The services are global, so a copy of the present ones is kept. The texture functions are
    // added to a second copy and the first one is put back near the end of the test.
    const GrServices saved = GrServicesGet();
    GrServices services = saved;
    GrTextureFillServices(&services);
    GrServicesSet(&services);
    Ddi().ClearTrace();
    // One script takes textures through each use in turn: a bind slot, a colour target without and
    // with depth, the cursor, a resize by update, and the unbinding. The target and the depth
    // texture are both 64 x 32 when they are set together. The device's own buffer is made the
    // target again before the present.
    EXPECT_EQ(PyGrRun("d = gr.Device()\nd.setMode(gr.MODE_WINDOWED)\nd.validate()\n"
                      "t = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 4))\n"
                      "rt = gr.createRenderTarget(64, 32, gr.FORMAT_ARGB_8888)\n"
                      "z = gr.createDepthTexture(64, 32)\n"
                      "d.bindTexture(t, gr.BIND_SCREEN)\n"
                      "d.clear(gr.CLEAR_COLOR, 0)\nd.setRenderTarget(rt, False)\nd.clear(gr.CLEAR_COLOR, 0)\n"
                      "d.setRenderTargetAndDepth(rt, z)\nd.setRenderTarget(None, True)\n"
                      "d.showCursor(True)\nd.showCursor(True)\nd.showCursor(False)\n"
                      "rt.update(128, 128, gr.FORMAT_XRGB_8888)\n"
                      "d.bindTexture(None, gr.BIND_SCREEN)\nd.present()\n"
                      "r = (type(t).__name__, type(gr.Texture(b'missing.dds')).__name__)\ndel d"),
              "('Texture', 'Texture')");
    const std::string trace = Ddi().TraceText();
    EXPECT_NE(trace.find("BIND_TEXTURE texture="), std::string::npos) << trace;
    // This comes from setRenderTarget(rt, False), the call in the script that asks for a target
    // without the depth buffer.
    EXPECT_NE(trace.find("useDepth=0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SET_CURSOR texture="), std::string::npos) << trace;
    // Hiding the cursor reaches the driver as a call with texture -1.
    EXPECT_NE(trace.find("SET_CURSOR texture=-1"), std::string::npos) << trace;
    // These rows run with the texture services still in place, so the refusals come from the
    // checks of the arguments. The formats are named by number in the messages: FORMAT_P_8 appears
    // as 16 and FORMAT_DXT1 as 18.
    struct Case {
        const char* code;
        const char* error;
    } const cases[] = {
        {"gr.Texture(image.create(gr.FORMAT_ARGB_8888, 6, 4))", "<ValueError: Texture: width and height"},
        {"gr.Texture(image.create(gr.FORMAT_P_8, 4, 4))", "<ValueError: Texture: format 16"},
        {"gr.Texture(image.Image())", "<ValueError: Texture: the image is empty"},
        {"gr.Texture(5)", "<TypeError: Texture expected"},
        {"gr.Texture(b'x.dds', 0x1000)", "<ValueError: Texture: flags 0x1000"},
        {"gr.Texture(b'')", "<ValueError: Texture: the file name is empty"},
        {"gr.createRenderTarget(0, 32, gr.FORMAT_ARGB_8888)", "<ValueError: createRenderTarget: width and height"},
        {"gr.createRenderTarget(32, 32, gr.FORMAT_DXT1)", "<ValueError: createRenderTarget: format 18"},
        {"gr.createRenderTarget(32, 32, 99)", "<ValueError: createRenderTarget: format 99"},
        {"gr.createRenderTarget(32, 32, 2, 0x40)", "<ValueError: createRenderTarget: flags 0x40"},
        {"gr.createDepthTexture(-4, 4)", "<ValueError: createDepthTexture: width and height"},
        {"gr.createDepthTexture(4, 100000)", "<ValueError: createDepthTexture: width and height"},
        {"gr.createDepthTexture(8, 8).update(8, 8, 2)", "<ValueError: update: only a render target"},
        {"gr.createRenderTarget(8, 8, 2).update(8, 7, 2)", "<ValueError: update: width and height"},
        {"d = gr.Device()\nd.bindTexture(5, 0)", "<TypeError: Expected gr.Texture.>"},
        {"d = gr.Device()\nd.setRenderTarget(5, True)", "<TypeError: setRenderTarget expected gr.Texture.>"},
        {"d = gr.Device()\nd.setRenderTarget(gr.createRenderTarget(8, 8, 2), 1)",
         "<TypeError: setRenderTarget expected bool for useDepthBuffer.>"},
        {"d = gr.Device()\nd.setRenderTarget(None, False)", "<ValueError: setRenderTarget: the back buffer"},
        {"d = gr.Device()\nd.setRenderTargetAndDepth(gr.createRenderTarget(8, 8, 2), 5)",
         "<TypeError: Expected gr.Texture or None.>"},
        {"d = gr.Device()\nd.setRenderTargetAndDepth(None, gr.createDepthTexture(8, 8))",
         "<ValueError: setRenderTargetAndDepth: a depth texture needs a colour target.>"},
        {"d = gr.Device()\nd.showCursor(0)", "<TypeError: showCursor expected bool.>"},
    };
    for (const Case& c : cases) {
        const std::string got = PyGrRun(std::string(c.code) + "\nr = 'no error'");
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code << "\n  got: " << got;
    }
    // The services must be restored before the last check, which expects the refusal given when
    // there are no texture functions. It also keeps them from leaking into later tests.
    GrServicesSet(&saved);
    // Without texture services a texture is refused instead of reaching the
    // engine's check.
    EXPECT_EQ(PyGrRun("d = gr.Device()\nd.showCursor(True)").substr(0, 42),
              "<RuntimeError: showCursor: the graphics en");
}

// A 2 x 2 chunk of a flat image: 9 vertices and the checkerboard indices,
// normals straight along -z with the tangent frame and both texture sets;
// bad images, sizes and materials raise.
TEST_F(PyGrScene, HeightFieldChunk) {
    // The chunk starts at 3, -1 and has two cells a side, so it reaches outside the 4 x 4 image.
    // All pixels have the same colour, so each height is the same and the slope is zero.
    const HHandle model = Keep(
        "import image\nimg = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
        "for yy in range(4):\n    for xx in range(4):\n        img.setPixel(xx, yy, 0xFF800000)\n"
        "obj = gr.buildHeightField(img, 3, -1, 2, 10.0, 4.0, 2.0, 100.0, 50.0, TestMaterial())\n");
    ASSERT_NE(model, nullptr);
    const GrSubmodel& sub = IGrModelFromHandle(model)->Submodel(0);
    ASSERT_NE(sub.geoset, nullptr);
    u32 indexCount = 0, used = 0;
    const u16* indices = nullptr;
    // The pointer refers to data of the geoset, so the model has to stay alive in s_keep while the
    // indices are read.
    IGrGeosetGetIndices(sub.geoset, &indexCount, &indices, &used);
    // Two by two cells with two triangles of three indices each make 24.
    ASSERT_EQ(indexCount, 24u);
    EXPECT_EQ(IGrGeosetGetVertexCount(sub.geoset), 9u);
    // With three vertices to a row, the first cell has the corners 0, 1, 3 and 4 and is split
    // along 0-4. Its neighbour has 1, 2, 4 and 5 and is split along 2-4. The diagonal turns from
    // cell to cell, which is the checkerboard.
    const u16 first[12] = {0, 4, 3, 0, 1, 4, 1, 2, 4, 4, 2, 5};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(indices[k], first[k]) << k;
    TArray<byte> bytes;
    GrModelGetSubmodelVertices(model, 0, 0x369, &bytes);
    // Each vertex takes 64 bytes, which is the 16 floats compared below.
    ASSERT_EQ(bytes.Count(), 9u * 64u);
    const float* v = reinterpret_cast<const float*>(bytes.Ptr());
    // The red byte 0x80 is 128, and the scale of 2.0 enters with a minus sign, so the height is
    // about -1.0039.
    const float height = -2.0f * (128.0f / 255.0f);
    // In order: the position, the normal (0, 0, -1), the tangent frame (1, 0, 0) and (0, -1, 0),
    // and two texture sets that both start at 0.
    const float firstVertex[16] = {100, 50, height, 0, 0, -1, 1, 0, 0, 0, -1, 0, 0, 0, 0, 0};
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(v[k], firstVertex[k], 1e-5f) << k;
    // Vertex 8 is the corner opposite to the first. Two steps of 10 lead from 100 up to 120 in x
    // and from 50 down to 30 in y. The first texture set runs from 0 to 1 across the chunk and the
    // second from 0 to 4.
    const float* last = v + 8 * 16;
    EXPECT_NEAR(last[0], 120, 1e-4f);
    EXPECT_NEAR(last[1], 30, 1e-4f);
    EXPECT_NEAR(last[12], 1, 1e-6f);
    EXPECT_NEAR(last[13], 1, 1e-6f);
    EXPECT_NEAR(last[14], 4, 1e-6f);
    EXPECT_NEAR(last[15], 4, 1e-6f);
    Py_CLEAR(s_keep);
    // A chunk of 256 cells a side would need 257 * 257 = 66049 vertices, more than 16-bit indices
    // can address. A size of 0 has no cells at all, so both ends of the range are refused.
    struct Case {
        const char* args;
        const char* error;
    } const cases[] = {
        {"img, 0, 0, 2, 1, 1, 1, 0, 0, None", "<TypeError: buildHeightField expected a gr.Material.>"},
        {"5, 0, 0, 2, 1, 1, 1, 0, 0, TestMaterial()", "<TypeError: buildHeightField expected a image.Image.>"},
        {"image.create(gr.FORMAT_XRGB_8888, 4, 4), 0, 0, 2, 1, 1, 1, 0, 0, TestMaterial()",
         "<ValueError: buildHeightField: the image must be"},
        {"img, 0, 0, 0, 1, 1, 1, 0, 0, TestMaterial()", "<ValueError: buildHeightField: chunkSize"},
        {"img, 0, 0, 256, 1, 1, 1, 0, 0, TestMaterial()", "<ValueError: buildHeightField: chunkSize"},
        {"img, 0, 0, 2, 0, 1, 1, 0, 0, TestMaterial()", "<ValueError: buildHeightField: xyDist"},
        {"img, 0, 0, 2, 1, float('nan'), 1, 0, 0, TestMaterial()", "<ValueError: buildHeightField: xyDist"},
    };
    for (const Case& c : cases) {
        // The image is made anew for each row, so the rows do not depend on each other and those
        // that use img find it.
        const std::string got = PyGrRun(std::string("img = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
                                                    "gr.buildHeightField(") + c.args + ")\nr = 'no error'");
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.args << "\n  got: " << got;
    }
}

}  // namespace
