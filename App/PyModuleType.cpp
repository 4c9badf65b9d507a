/*
 * Builds static-style Python types and the modules that hold them, and converts script paths and
 * vectors. A caller stores the type from PyModuleTypeObject in lasting memory, then passes its
 * address to PyModuleWithType.
 */
#include "App/PyModuleType.h"

#include <cstring>

#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyModuleTypeObject(const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
                                newfunc create, destructor dealloc) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_new = create;
    t.tp_dealloc = dealloc;
    return t;
}
#pragma GCC diagnostic pop

PyObject* PyModuleWithType(PyModuleDef* def, PyTypeObject* type, const char* name) {
    PyObject* module = PyModule_Create(def);
    if (!module)
        return nullptr;
    if (PyType_Ready(type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject takes over this reference only when it succeeds, so the failure path
    // gives it back.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

bool PyModuleWidePath(const char* name, wchar* out, const char* method) {
    // Bytes are counted, not characters. UTF-8 never needs fewer bytes than UTF-16 units, so a
    // name that passes fits with its terminator.
    if (std::strlen(name) >= PATH_MAX_CHARS) {
        PyErr_Format(PyExc_ValueError, "%s: the file name is longer than %u bytes.", method, PATH_MAX_CHARS - 1);
        return false;
    }
    StrUtf8ToWide(out, name, PATH_MAX_CHARS);
    return true;
}

bool PyModuleAsFloat3(float out[3], PyObject* obj) {
    // Failure is read from the pending exception, so none may be pending on entry.
    float3 v;
    PyAsFloat3(&v, obj);
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
    return !PyErr_Occurred();
}
