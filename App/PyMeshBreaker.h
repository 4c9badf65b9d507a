// The `meshBreaker` script module: meshBreaker.MeshBreaker shatters a
// mesh.Mesh into fragments that fly off under a named start and motion law.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Creates the module (a new reference), or null with the error pending.
PyObject* PyMeshBreakerInit();
