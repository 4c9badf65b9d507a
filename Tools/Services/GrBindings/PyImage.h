// The `image` script module: image.Image, one level of pixels in any of the
// image library's formats, created empty, by `create`, or by a reader of the
// graphics device (gr.Device.readColorBuffer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

// The largest width or height an image may have, and the most bytes its level
// may take; larger requests raise ValueError instead of exhausting memory.
constexpr u32 PYIMAGE_MAX_SIDE  = 16384;
constexpr u64 PYIMAGE_MAX_BYTES = u64(1) << 30;

// Creates the module (a new reference), or null with the error pending.
PyObject* PyImageInit();

extern PyTypeObject PyImageType;
inline bool PyImageCheck(PyObject* obj) { return Py_TYPE(obj) == &PyImageType; }

// Checks format, width and height for a new one-level image; raises
// ValueError naming `what` and returns 0 when they are refused, else the
// level's byte size.
u64 PyImageCheckSize(const char* what, int format, long long width, long long height);

// The one level of an image.Image: its format (GR_FORMATS and null bits
// for an empty image), size and pixels, rows of width x bytes per pixel, top
// row first. False (nothing stored) for any other object.
bool PyImageGetLevel(PyObject* obj, u32* format, u32* width, u32* height, const byte** bits);

// A new image.Image of one zero-filled level (after PyImageCheckSize), or null
// with the error pending. `bits` receives the level's pixels.
PyObject* PyImageCreate(u32 format, u32 width, u32 height, void** bits);
