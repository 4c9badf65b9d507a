// gr.Material: materials over compiled material files (".zmat2", opened by
// name) or effect sources, which the compiled-material cache compiles on the
// first request of a name in a run and writes beside the source as a
// ".zmat2" file for later runs. A material that can be had neither way is
// the plain magenta material, and the run goes on.
//
// Also the decoder the package module hands a compiled material file read
// from a package.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Handle/Handle.h"

extern PyTypeObject PyGrMaterialType;

// Fills the type object (before PyType_Ready) and makes gr.Material the
// material type of the model calls.
void PyGrMaterialInitType();

// The handle of a gr.Material, or null for any other object.
HHandle PyGrMaterialObjectHandle(PyObject* obj);

// A textures argument: a tuple of gr.Texture, one gr.Texture, or None. The
// handles are borrowed from the objects. False with TypeError naming `method`
// for anything else.
bool PyGrReadTextures(PyObject* obj, const char* method, TArray<HHandle>* out);

// A new gr.Material over the compiled material file in `data` (the cache is
// not used). Null with TypeError for a wrong textures object or ValueError
// for flags a compiled material cannot have; null without an exception when
// the bytes are empty.
PyObject* PyGrMaterialFromMemory(u32 bytes, const void* data, PyObject* textures, u32 flags);

// The compiled bytes the cache holds for an effect source name (compiling it,
// or reading its ".zmat2" file, on the first request); empty when neither
// gives a material. Exposed for tests.
const TArray<byte>& PyGrMaterialCacheLookup(const wchar* name);
