// Scene objects of the `gr` script module: gr.Area, gr.Camera, gr.Light,
// gr.Model, gr.Dynaset and the model builders (buildBox, buildCylinder,
// buildRectangle, buildSphere).
//
// Script values that the engine would refuse by assertion (NaN or infinite
// numbers, a camera whose eye is its target, shapes beyond the builders'
// limits, a light call its type does not have) raise ValueError or
// TypeError here first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Services/Handle/Handle.h"

extern PyTypeObject PyGrAreaType;
extern PyTypeObject PyGrCameraType;
extern PyTypeObject PyGrDynasetType;
extern PyTypeObject PyGrLightType;
extern PyTypeObject PyGrModelType;

// Fills the type objects (before PyType_Ready).
void PyGrSceneInitTypes();

// The builders, for the module's function table (null-terminated).
extern PyMethodDef g_pyGrSceneFunctions[];

// buildHeightField, for the module's function table (null-terminated).
extern PyMethodDef g_pyGrHeightFieldFunctions[];

// A new gr.Model owning the handle; with a null handle, null and a
// RuntimeError naming the method. The world transform slot 0 is set to
// identity first when identity is true.
PyObject* PyGrModelWrap(HHandle model, bool identity, const char* method);

// The camera or model handle of a script object, or null when the object is
// not of that type.
HHandle PyGrCameraHandle(PyObject* obj);
HHandle PyGrModelHandle(PyObject* obj);
HHandle PyGrDynasetHandle(PyObject* obj);

// The material handle of a gr.Material, or of an object of the one further
// type registered here (a stand-in material type of tests); null for any
// other object.
void PyGrSetMaterialBinding(PyTypeObject* type, HHandle (*handle)(PyObject*));
HHandle PyGrMaterialHandle(PyObject* obj);
