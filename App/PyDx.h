// The `dx` script module: voxel blocks drawn with raw Direct3D calls beside
// the engine's renderer (dx.DxVoxelMesh), the two built-in voxel shaders, and
// raw shader constants on the device.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Creates the module (a new reference), or null with the error pending.
PyObject* PyDxInit();
