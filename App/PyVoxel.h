// The `voxel` script module: voxel.Voxel over a voxel field (App/Gfx/Voxel.h),
// ".voxel" files, triangulation into mesh.Mesh objects and voxelisation of
// meshes, and the MIX_ constants.
//
// What the field code would refuse or the host could not survive (a size of
// 0 or beyond memory, a destination of the wrong size, a mix mode out of
// range, a mesh that is not valid) raises ValueError, TypeError or
// MemoryError here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "App/Gfx/Voxel.h"

// A new module, or null with the error pending.
PyObject* PyVoxelInit();

// The field of a voxel.Voxel (its cells, dims filled in), or null when obj is
// not one; no error is set.
const u8* PyVoxelGetField(PyObject* obj, VoxelDims* dims);
