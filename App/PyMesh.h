// The `mesh` and `collision` script modules: mesh.Mesh owns one editable
// mesh; collision.Mesh owns one collision mesh built from a mesh.Mesh.
//
// Script values the engine would refuse (indices beyond the vertex count,
// lists shorter than the positions, a mesh that breaks its invariants) raise
// ValueError or TypeError here first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

struct CMesh;
class ICollisionMesh;

// New modules, or null with the error pending.
PyObject* PyMeshInit();
PyObject* PyCollisionInit();

// A new mesh.Mesh owning the mesh read from ".mesh" bytes; null (and no
// script error) when the bytes are not a mesh.
PyObject* PyMeshFromMemory(u32 bytes, const void* data);
// A new mesh.Mesh owning the mesh; null with the error pending (the mesh is
// then deleted).
PyObject* PyMeshWrap(CMesh* mesh);
// The mesh of a mesh.Mesh, or null when the object is not one.
CMesh* PyMeshGetMesh(PyObject* obj);
// A new collision.Mesh owning the collision mesh (which may be null); null
// with the error pending when the object cannot be made (the collision mesh
// is then released).
PyObject* PyCollisionMeshWrap(ICollisionMesh* mesh);
