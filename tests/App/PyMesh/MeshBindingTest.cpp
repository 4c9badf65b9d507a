// The model builds of the mesh and loft modules in-process, on the recording
// driver with a stand-in material type: the vertex formats and positions the
// geosets get, the skinned grouping, and what happens to the caller's world
// transform.
#include <cstring>
#include <string>

#include "App/Gfx/MeshFile.h"
#include "App/PyLoft.h"
#include "App/PyMesh.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyGrTestEnv.h"

namespace {

// Runs short Python scripts in the test process and inspects the geoset behind the model each one
// leaves. SetUp registers the script modules once per process and binds the test material for each
// test; Run then executes a script in a fresh namespace and hands back geometry 0 of its `model`.
// The namespace in m_ns ties this together: tests read `loaded` or `err` from it after Run, and it
// keeps the model referenced while the geoset is examined. Scripts expected to be refused catch
// their ValueError and store its text, so Run finds no `model` and returns null.
class MeshBindingTest : public GrTest::SceneTest {
protected:
    void SetUp() override {
        PyGrTestStart();
        SceneTest::SetUp();
        // Static because the modules stay in the interpreter's module table between tests. The
        // flag is set only after the whole loop, since a failed ASSERT returns early and leaves it
        // false.
        static bool s_ready = false;
        if (!s_ready) {
            PyObject* modules = PyImport_GetModuleDict();
            struct {
                const char* name;
                PyObject* (*init)();
            } inits[] = {{"collision", PyCollisionInit}, {"mesh", PyMeshInit}, {"loft", PyLoftInit}};
            for (const auto& m : inits) {
                PyObject* module = m.init();
                ASSERT_NE(module, nullptr);
                // The table takes its own reference to the module, so the one held here is dropped
                // next. With the entry in place, a script's `import mesh` finds it without
                // searching the disk.
                ASSERT_EQ(PyDict_SetItemString(modules, m.name, module), 0);
                Py_DECREF(module);
            }
            s_ready = true;
        }
        // Outside the once-only block because TearDown clears the binding after each test.
        PyGrTestMaterialBind();
    }
    void TearDown() override {
        PyGrSetMaterialBinding(nullptr, nullptr);
        // Released before the base class tears down, so that objects the script left behind are
        // let go while the base's setup still stands.
        Py_CLEAR(m_ns);
        SceneTest::TearDown();
    }
    // Runs the code; the geoset of the gr.Model it leaves in `model`.
    CIGrGeoset* Run(const std::string& code) {
        // Drops the previous script's objects, so a geoset pointer from an earlier Run must not be
        // used after this. It also means an `err` or `loaded` read later can only come from the
        // latest script.
        Py_CLEAR(m_ns);
        m_ns = PyTestNamespace();
        const std::string full = "import gr, mesh, loft\nmat = TestMaterial()\n" + code;
        // One dictionary serves as both globals and locals, so the code runs as it would at module
        // level. An uncaught exception gives null here; it is printed, which also clears it.
        CPyRef done(PyRun_String(full.c_str(), Py_file_input, m_ns, m_ns));
        if (!done) {
            PyErr_Print();
            return nullptr;
        }
        // A borrowed reference: m_ns owns the model. A missing name gives null without setting an
        // exception.
        PyObject* model = PyDict_GetItemString(m_ns, "model");
        if (!model)
            return nullptr;
        return static_cast<CIGrGeoset*>(IGrModelGetGeometry(IGrModelFromHandle(PyGrModelHandle(model)), 0));
    }
    // The w of each row holds the translation, so tx moves along x only, and WorldX reads the same
    // component back.
    void SetWorld(float tx) {
        const float4 x{1, 0, 0, tx}, y{0, 1, 0, 0}, z{0, 0, 1, 0};
        GrTransformSet(GR_TRANSFORM_WORLD, &x, &y, &z);
    }
    float WorldX() {
        float4 x, y, z;
        GrTransformGet(GR_TRANSFORM_WORLD, &x, &y, &z);
        return x.w;
    }
    // Owned reference to the latest script's namespace, or null before the first Run.
    PyObject* m_ns = nullptr;
};

TEST_F(MeshBindingTest, SetChoosesTheVertexFormatFromTheListsGiven) {
    // `lists` is pasted into the open call to m.set, hence the leading comma. With three vertices,
    // six texture coordinates make two sets (0x300) and twelve make four (0xF00); normals add 0x8,
    // and colors, tangents and bitangents together add 0x70, all on top of 0x1 for the position.
    struct Case {
        const char* lists;
        u32 format;
    } cases[] = {
        {"", 0x1},
        {", normals=[(0, 0, 1)] * 3, texCoords=[(0, 0), (1, 1)] * 3", 0x309},
        {", colors=[0xFF00FF00, 0, 1], tangents=[(1, 0, 0)] * 3, bitangents=[(0, 1, 0)] * 3", 0x71},
        {", texCoords=[(0, 0)] * 12", 0xF01},
    };
    for (const Case& c : cases) {
        CIGrGeoset* g = Run(std::string("m = mesh.Mesh()\nm.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)]") +
                            c.lists + ")\nmodel = m.buildModel(mat)\n");
        ASSERT_NE(g, nullptr) << c.lists;
        EXPECT_EQ(g->m_vertex->fvf, c.format) << c.lists;
    }
}

TEST_F(MeshBindingTest, MeshObjectsFromMeshFileBytes) {
    CMesh m;
    for (float3 p : {float3{0, 0, 0}, float3{1, 0, 0}, float3{0, 1, 0}})
        m.positions.Add(p);
    for (u16 i : {0, 1, 2})
        m.indices.Add(i);
    m.vertexFormat = GR_FVF_POSITION;
    TArray<byte> bytes;
    char why[160];
    // Formats the mesh into memory, so the reader below is tested on real ".mesh" bytes without
    // touching the disk.
    ASSERT_TRUE(MeshFormatMeshFile(m, &bytes, why, sizeof why));
    PyObject* obj = PyMeshFromMemory(bytes.Count(), bytes.Ptr());
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(Py_TYPE(obj)->tp_name, "mesh.Mesh");
    ASSERT_NE(PyMeshGetMesh(obj), nullptr);
    EXPECT_EQ(PyMeshGetMesh(obj)->positions.Count(), 3u);
    EXPECT_EQ(PyMeshGetMesh(obj)->indices[2], 2u);
    Py_DECREF(obj);
    const byte junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(PyMeshFromMemory(sizeof junk, junk), nullptr);
    // Bytes that are no mesh give null with no Python exception pending, unlike the usual C API
    // convention; a caller must test the pointer.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(PyMeshGetMesh(Py_None), nullptr);
}

// Empty meshes (new, after a failed load, read back from an empty ".mesh")
// make empty models: positions only, no vertex, no index.
TEST_F(MeshBindingTest, EmptyMeshesMakeEmptyModels) {
    const char* const cases[] = {
        "m = mesh.Mesh()\nmodel = m.buildModel(mat)\n",
        "m = mesh.Mesh()\nmodel = m.createModel(mat)\n",
        "m = mesh.Mesh()\nloaded = m.load(os.path.join(tempfile.gettempdir(), 'zx-no-such-mesh.obj'))\n"
        "model = m.buildModel(mat)\n",
        "m = mesh.Mesh()\nloaded = m.load(os.path.join(tempfile.gettempdir(), 'zx-no-such-mesh.mesh'))\n"
        "model = m.buildModel(mat)\n",
        "d = tempfile.mkdtemp()\np = os.path.join(d, 'empty.mesh')\nsaved = mesh.Mesh().save(p)\n"
        "m = mesh.Mesh()\nloaded = m.load(p)\nos.remove(p)\nos.rmdir(d)\nmodel = m.buildModel(mat)\n",
    };
    for (const char* code : cases) {
        CIGrGeoset* g = Run(std::string("import os, tempfile\n") + code);
        ASSERT_NE(g, nullptr) << code;
        EXPECT_EQ(g->m_vertex->fvf & GR_FVF_POSITION, u32(GR_FVF_POSITION)) << code;
        EXPECT_EQ(g->m_vertex->vertexCount, 0u) << code;
        EXPECT_EQ(g->indices.Count(), 0u) << code;
        // Only the scripts that call load set `loaded`. True and False are single objects in
        // Python, so comparing pointers is enough, and only the last script's text contains
        // "empty.mesh", the one load that succeeds.
        if (PyObject* loaded = PyDict_GetItemString(m_ns, "loaded")) {
            EXPECT_EQ(loaded, std::strstr(code, "empty.mesh") ? Py_True : Py_False) << code;
        }
    }
}

// Four section points around a path that bulges to y = 1 at its third point. tessellate(5, 4)
// gives 5 samples around by 4 along, 20 vertices. Tests append the build call that turns `l` into
// `model`.
const char* const kLoft =
    "l = loft.createLoft([(1, 0, 0), (0, 1, 0), (-1, 0, 0), (0, -1, 0)],\n"
    "                    [(0, 0, 0), (0, 0, 1), (0, 1, 2), (0, 0, 3)], [1.0, 2.0])\n"
    "l.tessellate(5, 4)\n";

TEST_F(MeshBindingTest, MeshModelKeepsTheWorldTransform) {
    // A translation other than zero, so a build that reset the transform would show up as 0 below.
    SetWorld(7);
    CIGrGeoset* g = Run(
        "m = mesh.Mesh()\n"
        "m.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)], colors=[0xFF0000FF] * 3, texCoords=[(0.5, 0.5)] * 3)\n"
        "model = m.createModel(mat)\n");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->m_vertex->fvf, u32(GR_FVF_POSITION | GR_FVF_DIFFUSE | GR_FVF_TEXCOORD0));
    // Each vertex takes 24 bytes: 12 for the position, 4 for the color and 8 for one texture
    // coordinate pair.
    EXPECT_EQ(g->m_vertex->bytes.Count(), 3u * 24u);
    EXPECT_EQ(WorldX(), 7.0f);
}

TEST_F(MeshBindingTest, LoftModelsTheirFormatsPositionsAndTheWorldLeftAtIdentity) {
    struct Case {
        const char* call;
        u32 format;
        bool pathPositions;
    } cases[] = {
        {"model = l.buildModel(mat)\n", 0x109, false},
        {"model = l.buildModel(mat, 1)\n", 0x109, false},  // 1 is not True
        {"model = l.buildModel(mat, True)\n", 0x109, true},
        {"model = l.buildModel(mat, True, True)\n", 0x169, true},
        {"model = l.buildModel(mat, False, True)\n", 0x169, false},
    };
    for (const Case& c : cases) {
        // Set again for each case, because the build before it left the transform at identity and
        // the check for 0 would then prove nothing.
        SetWorld(5);
        CIGrGeoset* g = Run(std::string(kLoft) + c.call);
        ASSERT_NE(g, nullptr) << c.call;
        EXPECT_EQ(g->m_vertex->fvf, c.format) << c.call;
        ASSERT_EQ(g->m_vertex->bytes.Count(), 20u * GrFvfGetSize(c.format)) << c.call;
        EXPECT_EQ(WorldX(), 0.0f) << c.call;  // left at identity
        // Vertex 6 (row 1, column 1): off the spine unless path positions.
        float3 p;
        // Rows are 5 vertices wide, so row 1, column 1 is 1 * 5 + 1 = 6. The position comes first
        // in a vertex, and copying it out avoids reading floats through a byte pointer.
        std::memcpy(&p, g->m_vertex->bytes.Ptr() + 6 * GrFvfGetSize(c.format), 12);
        // Squared distance from the z axis, so the limit of 0.2 is about 0.45 units. Path
        // positions need that slack because the path itself leaves the axis in y.
        const float offAxis = p.x * p.x + (p.y - 0.0f) * (p.y - 0.0f);
        if (c.pathPositions)
            EXPECT_LT(offAxis, 0.2f) << c.call;
        else
            EXPECT_GT(offAxis, 0.2f) << c.call;
    }
}

TEST_F(MeshBindingTest, SkinnedLoftGroupsByPathControlPoint) {
    CIGrGeoset* g = Run(std::string(kLoft) + "model = l.buildSkinnedModel(mat)\n");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->m_vertex->fvf, 0x16fu);
    // One group for each of the four path points in kLoft.
    EXPECT_EQ(g->groupCount, 4u);
    EXPECT_EQ(WorldX(), 0.0f);
    CIGrGeoset* none = Run(
        "l = loft.createLoft([(1, 0, 0), (0, 1, 0), (-1, 0, 0)], [(0, 0, i) for i in range(300)], [])\n"
        "l.tessellate(3, 3)\n"
        "try:\n    l.buildSkinnedModel(mat)\nexcept ValueError as e:\n    err = str(e)\n");
    // Three path samples could not reach 300 points either, so the message expected below also
    // pins that the limit on points is checked first.
    EXPECT_EQ(none, nullptr);
    PyObject* err = PyDict_GetItemString(m_ns, "err");
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(err),
                 "buildSkinnedModel: a skinned loft takes weights and at most 256 path points (it has 300).");
    // A path point no sample weighs would leave its group without bounds.
    none = Run(
        "l = loft.createLoft([(1, 0, 0), (0, 1, 0), (-1, 0, 0)], [(0, 0, i) for i in range(20)], [])\n"
        "l.tessellate(3, 3)\n"
        "try:\n    l.buildSkinnedModel(mat)\nexcept ValueError as e:\n    err = str(e)\n");
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(m_ns, "err")),
                 "buildSkinnedModel: path point 2 moves no vertex (tessellate with more path samples).");
    // Positions that are not numbers never reach the graphics core's bounds.
    none = Run(
        "l = loft.createLoft([(1, 0, 0), (0, 1, 0), (-1, 0, 0)], [(0, 0, 0), (0, 0, float('nan'))], [])\n"
        "l.tessellate(3, 3)\n"
        "try:\n    l.buildModel(mat)\nexcept ValueError as e:\n    err = str(e)\n");
    EXPECT_EQ(none, nullptr);
    // Matches only the fixed part of the message, leaving open which vertex is named and how its
    // coordinates print.
    EXPECT_NE(std::string(PyUnicode_AsUTF8(PyDict_GetItemString(m_ns, "err"))).find("a vertex position is"),
              std::string::npos);
    none = Run(
        "import core\nm = mesh.Mesh()\nm.set([0, 1, 2], [(0, 0, 0), (1, 1e30, 0), (0, 1, 0)])\n"
        "m.transform(core.float4x3((1, 0, 0, 0), (0, 1e30, 0, 0), (0, 0, 1, 0)))\n"
        "try:\n    m.buildModel(mat)\nexcept ValueError as e:\n    err = str(e)\n");
    // set accepts 1e30, which a float can hold, but the transform scales y by 1e30 again and 1e60
    // overflows to infinity. The build therefore has to check positions itself, after any
    // transform.
    EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(m_ns, "err")),
                 "buildModel: the mesh is not valid: position 1 is (1, inf, 0).");
    // A new loft that was never tessellated is refused with an error, whereas an empty mesh builds
    // an empty model.
    none = Run("l = loft.Loft()\ntry:\n    l.buildModel(mat)\nexcept ValueError as e:\n    err = str(e)\n");
    EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(m_ns, "err")),
                 "buildModel: the loft has no geometry (tessellate it first).");
}

}  // namespace
