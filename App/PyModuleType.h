// What the demo modules' bindings share: type and module creation for
// modules that hold one type, script paths and float triples.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

// A type object of the demo modules' form: not subclassable, no attributes
// but its methods, its own allocation and deallocation. doc may be null.
PyTypeObject PyModuleTypeObject(const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
                                newfunc create, destructor dealloc);

// Creates the module, readies the type and adds it under `name`; null with
// the error pending when any step fails.
PyObject* PyModuleWithType(PyModuleDef* def, PyTypeObject* type, const char* name);

// A script file name (UTF-8) as an engine path of PATH_MAX_CHARS units;
// false with ValueError naming the method when it does not fit.
bool PyModuleWidePath(const char* name, wchar* out, const char* method);

// Three floats of a script value (PyAsFloat3); false with the converter's
// error pending.
bool PyModuleAsFloat3(float out[3], PyObject* obj);
