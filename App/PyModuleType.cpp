#include "App/PyModuleType.h"

PyObject* PyModuleWithType(PyModuleDef* def, PyTypeObject* type, const char* name) {
    PyObject* module = PyModule_Create(def);
    if (!module)
        return nullptr;
    if (PyType_Ready(type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
