// Module creation shared by the demo modules whose module holds one type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Creates the module, readies the type and adds it under `name`; null with
// the error pending when any step fails.
PyObject* PyModuleWithType(PyModuleDef* def, PyTypeObject* type, const char* name);
