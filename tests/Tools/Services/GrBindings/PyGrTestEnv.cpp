/*
 * Lets C++ tests run Python snippets against the image and gr modules and compare the outcome,
 * value or exception alike, as one string. PyGrTestStart has to run first, because the import line
 * that PyGrRunIn puts before each snippet finds the modules where it stored them. The rest wraps a
 * fake material handle in a Python type, and PyGrTestMaterialBind hands gr that type with the
 * function that reads the handle out.
 */
#include "PyGrTestEnv.h"

#include "Engine/Gr/GrSceneTestUtil.h"
#include "Engine/Gr/Img/ImgLib.h"

#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyImage.h"

void PyGrTestStart() {
    PyTestStart();
    static bool s_added = false;
    if (s_added)
        return;
    ImgRegisterConverters();  // as the program's start-up does
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* image = PyImageInit();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(PyDict_SetItemString(modules, "image", image), 0);
    Py_DECREF(image);
    PyObject* gr = PyGrInit();
    ASSERT_NE(gr, nullptr);
    ASSERT_EQ(PyDict_SetItemString(modules, "gr", gr), 0);
    Py_DECREF(gr);
    // A failed ASSERT returns before this line, so the next call tries the registration again.
    s_added = true;
}

std::string PyGrRun(const std::string& code) {
    CPyRef ns(PyTestNamespace());
    return PyGrRunIn(ns.get(), code);
}

std::string PyGrRunIn(PyObject* ns, const std::string& code) {
    // Without this, a snippet that sets no `r` would report the value of an earlier run in the
    // same namespace.
    if (PyDict_GetItemString(ns, "r"))
        PyDict_DelItemString(ns, "r");
    std::string full = "import image, gr\n" + code;
    CPyRef done(PyRun_String(full.c_str(), Py_file_input, ns, ns));
    if (!done) {
        PyObject *type, *val, *tb;
        // Fetching clears the error and passes us the references released below. Normalizing makes
        // val an exception instance, so its str() is the message, as in "<ValueError: load: the
        // file name is empty.>".
        PyErr_Fetch(&type, &val, &tb);
        PyErr_NormalizeException(&type, &val, &tb);
        std::string text = std::string("<") + reinterpret_cast<PyTypeObject*>(type)->tp_name;
        CPyRef s(val ? PyObject_Str(val) : nullptr);
        if (s)
            text += std::string(": ") + PyUnicode_AsUTF8(s.get());
        Py_XDECREF(type);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return text + ">";
    }
    PyObject* r = PyDict_GetItemString(ns, "r");  // borrowed
    if (!r)
        return "<no r>";
    CPyRef s(PyObject_Str(r));
    return PyUnicode_AsUTF8(s.get());
}

namespace {

struct PyTestMaterial {
    PyObject_HEAD
    HHandle material;
};

PyObject* TestMaterialNew(PyTypeObject* type, PyObject* args, PyObject*) {
    unsigned int sortOrder = 2;  // group 0 is never drawn
    if (!PyArg_ParseTuple(args, "|I", &sortOrder))
        return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    auto* m = new GrTest::CFakeMaterial;
    m->info = {1, 0, 1, 0, sortOrder};
    reinterpret_cast<PyTestMaterial*>(obj)->material =
        HandleCreate(m, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr);
    return obj;
}

void TestMaterialDealloc(PyObject* obj) {
    // The handle is stored inside the object, so it is closed before the memory goes.
    HandleClose(reinterpret_cast<PyTestMaterial*>(obj)->material);
    Py_TYPE(obj)->tp_free(obj);
}

HHandle TestMaterialHandle(PyObject* obj) { return reinterpret_cast<PyTestMaterial*>(obj)->material; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_testMaterialType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace

void PyGrTestMaterialBind() {
    // A null tp_name marks the type as not yet set up; later calls only bind it again, which
    // restores a binding a test has undone.
    if (!s_testMaterialType.tp_name) {
        s_testMaterialType.tp_name = "TestMaterial";
        s_testMaterialType.tp_basicsize = sizeof(PyTestMaterial);
        s_testMaterialType.tp_dealloc = TestMaterialDealloc;
        s_testMaterialType.tp_flags = Py_TPFLAGS_DEFAULT;
        s_testMaterialType.tp_new = TestMaterialNew;
        ASSERT_EQ(PyType_Ready(&s_testMaterialType), 0);
        PyObject* builtins = PyEval_GetBuiltins();
        ASSERT_EQ(PyDict_SetItemString(builtins, "TestMaterial", reinterpret_cast<PyObject*>(&s_testMaterialType)), 0);
    }
    PyGrSetMaterialBinding(&s_testMaterialType, TestMaterialHandle);
}
