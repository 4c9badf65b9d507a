// Type and module creation shared by the demo modules whose module holds
// one type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A type object of the demo modules' form: not subclassable, no attributes
// but its methods, its own allocation and deallocation. doc may be null.
PyTypeObject PyModuleTypeObject(const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
                                newfunc create, destructor dealloc);

// Creates the module, readies the type and adds it under `name`; null with
// the error pending when any step fails.
PyObject* PyModuleWithType(PyModuleDef* def, PyTypeObject* type, const char* name);
