// The script vector and matrix types of the `core` module (core.float2,
// core.float3, core.float4, float4x3, core.float4x4) and the converters every
// binding uses to read vectors, colours and matrices from script arguments and
// to hand results back.
//
// Converters never fail: a value the interpreter cannot convert gives -1 in
// every component taken from it and leaves the interpreter's error pending.
// A binding that used a converter tests PyErr_Occurred() before it returns a
// value, and returns null when an error is pending.
//
// Everything here runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

// Object layouts: the interpreter's object head, then single-precision floats.
struct PyFloat2 {
    PyObject_HEAD
    float2 v;
};
struct PyFloat3 {
    PyObject_HEAD
    float3 v;
};
struct PyFloat4 {
    PyObject_HEAD
    float4 v;
};
// Three stored rows of four: row i is (axis components of output i, translation i).
struct PyFloat4x3 {
    PyObject_HEAD
    float4x3 m;
};
// Sixteen floats _11 .. _44, row-major; row vectors, translation in the fourth row.
struct PyFloat4x4 {
    PyObject_HEAD
    float4x4 m;
};

extern PyTypeObject PyFloat2Type;
extern PyTypeObject PyFloat3Type;
extern PyTypeObject PyFloat4Type;
extern PyTypeObject PyFloat4x3Type;
extern PyTypeObject PyFloat4x4Type;

// Exact type tests (the types cannot be subclassed).
inline bool PyFloat2Check(PyObject* obj) { return Py_TYPE(obj) == &PyFloat2Type; }
inline bool PyFloat3Check(PyObject* obj) { return Py_TYPE(obj) == &PyFloat3Type; }
inline bool PyFloat4Check(PyObject* obj) { return Py_TYPE(obj) == &PyFloat4Type; }
inline bool PyFloat4x3Check(PyObject* obj) { return Py_TYPE(obj) == &PyFloat4x3Type; }
inline bool PyFloat4x4Check(PyObject* obj) { return Py_TYPE(obj) == &PyFloat4x4Type; }

// ---------------------------------------------------------------------------
// Converters (write every component; see the rules at the top of the file).

// A 3-tuple item by item, else the object's integer conversion for all three.
// Floats are truncated toward zero.
void PyAsInt3(int out[3], PyObject* obj);
// The type itself, a tuple of the right length item by item, else the float
// conversion of the object for every component. PyAsFloat3 also takes a
// core.float4 (its x, y, z); PyAsFloat4 takes an int from 0 to 0xFFFFFFFF as
// a packed 0xAARRGGBB colour (x = red, y = green, z = blue, w = alpha, each
// / 255); a larger or negative int raises OverflowError.
void PyAsFloat2(float2* out, PyObject* obj);
void PyAsFloat3(float3* out, PyObject* obj);
void PyAsFloat4(float4* out, PyObject* obj);
// An int from 0 to 0xFFFFFFFF unchanged (others raise OverflowError); anything
// else through PyAsFloat4, each
// channel clamped to 0..1 (not-a-number as 0) and scaled to 0..255, packed as
// 0xAARRGGBB.
void PyAsColor(u32* out, PyObject* obj);

// Names the call and the argument in a pending TypeError, ValueError or
// OverflowError ("setColor() argument 'color': expected 3 numbers ...");
// true when no error is pending, false (the error kept) otherwise.
bool PyArgNamed(const char* call, const char* argument);

// Argument converter for "O&" in place of the interpreter's "I" (which wraps
// modulo 2^32): an int, or an object with __index__, from 0 to 4294967295
// into the u32 at `out`; anything larger or negative raises OverflowError, a
// non-integer TypeError. Returns 1 on success, 0 with the error set.
int PyArgU32(PyObject* obj, void* out);

// New objects with reference count 1, or null with MemoryError pending.
PyObject* PyFloat2FromVector(const float2& v);
PyObject* PyFloat3FromVector(const float3& v);
PyObject* PyFloat4FromVector(const float4& v);
PyObject* PyFloat4x3FromMatrix(const float4x3& m);
PyObject* PyFloat4x4FromMatrix(const float4x4& m);

// The object's own floats (no copy). The object must be of the exact type
// (an engine check); callers test the type first.
float4x3* PyFloat4x3AsMatrix(PyObject* obj);
float4x4* PyFloat4x4AsMatrix(PyObject* obj);

// Makes the five types ready and adds them to `module` under their short
// names, in the order float2, float3, float4, float4x3, float4x4. A type that
// cannot be made ready ends the adding; nothing is reported.
void PyCoreTypesAdd(PyObject* module);

// Blocks in use in each type's pool (float2 .. float4x4 as 0 .. 4); for tests
// and benchmarks.
u32 PyCoreTypesPoolUsed(u32 type);
