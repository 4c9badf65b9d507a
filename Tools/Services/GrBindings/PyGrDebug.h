// The debug types of the `gr` module: gr.DebugModel (wireframe boxes, lines
// and triangles as a model) and gr.Render2d (a deferred 2D renderer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject PyGrDebugModelType;
extern PyTypeObject PyGrRender2dType;

// Fills in both type objects (before they are readied).
void PyGrDebugInitTypes();
