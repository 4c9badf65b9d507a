// The `core` script module: the vector and matrix types of PyCoreTypes.h and
// the small toolbox scripts use (vector and matrix arithmetic, easing curves,
// Catmull-Rom evaluation, random numbers, current directory, environment
// variables, file dates).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The name the module is registered under in sys.modules.
extern const char PYCORE_MODULE_NAME[];

// Creates the module with its functions and types (a new reference), or
// returns null with the interpreter's error pending. The caller puts it into
// sys.modules under PYCORE_MODULE_NAME. Needs the interpreter lock.
PyObject* PyCoreInit();
