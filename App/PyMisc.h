// The `misc` script module: text as images and meshes, the desktop and its
// pixels, synthetic mouse input, cube maps rendered from a camera position,
// RGBE cube encoding and sleeping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Creates the module (a new reference), or null with the error pending.
PyObject* PyMiscInit();
