// gr.Texture: textures from image files (PNG through the D3DX stand-in),
// image.Image objects, render targets and depth buffers, saved back to image
// files; the module functions createRenderTarget, createDepthTexture and
// loadTextureCube.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Services/Handle/Handle.h"

extern PyTypeObject PyGrTextureType;

// Fills the type object (before PyType_Ready).
void PyGrTextureInitType();

// The texture functions, for the module's function table (null-terminated).
extern PyMethodDef g_pyGrTextureFunctions[];

// Decoders for the package module: a new gr.Texture from an image file (any
// format the image library reads, or PNG) or from a DDS cube map held in
// memory; null without an exception when the bytes do not decode.
PyObject* PyGrTextureFromMemory(u32 bytes, const void* data);
PyObject* PyGrTextureCubeFromMemory(u32 bytes, const void* data);
// What they decode with (no interpreter needed): a texture handle and the
// image's size, or null (logged) when the bytes do not decode into a texture.
HHandle PyGrTextureDecode(u32 bytes, const void* data, bool cube, Coord2u* dims);

// A new gr.Texture over the handle (adopted; null makes a texture without
// one, which every method refuses), or null with MemoryError pending.
PyObject* PyGrTextureWrap(HHandle texture, i32 width, i32 height, bool renderTarget);

// The texture handle of a gr.Texture, or null for any other object.
HHandle PyGrTextureHandle(PyObject* obj);

// A new 32 x 32 arrow cursor texture (DXT1), one handle.
HHandle PyGrBuildCursorTexture();
