// gr.Texture: textures from image files, image.Image objects, render targets
// and depth buffers, and the module functions createRenderTarget,
// createDepthTexture and loadTextureCube.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Services/Handle/Handle.h"

extern PyTypeObject PyGrTextureType;

// Fills the type object (before PyType_Ready).
void PyGrTextureInitType();

// The texture functions, for the module's function table (null-terminated).
extern PyMethodDef g_pyGrTextureFunctions[];

// The texture handle of a gr.Texture, or null for any other object.
HHandle PyGrTextureHandle(PyObject* obj);

// A new 32 x 32 arrow cursor texture (DXT1), one handle.
HHandle PyGrBuildCursorTexture();
