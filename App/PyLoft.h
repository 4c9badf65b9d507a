// The `loft` script module: createLoft and loft.Loft, lofted surfaces turned
// into models, skinned models, collision meshes or additions to a mesh.Mesh.
// Counts and builds the loft cannot honour raise ValueError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The new module, or null with the error pending.
PyObject* PyLoftInit();
