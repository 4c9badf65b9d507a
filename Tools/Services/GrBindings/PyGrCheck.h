// Value checks shared by the `gr` module's files: each sets ValueError and
// returns false when a script value would reach an engine assertion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "Core/Collections/Array.h"
#include "Services/Math/Math.h"
#include "Tools/Services/PythonBindings/PyHost.h"

// The one-thread rule of the graphics devices (GrDeviceThreadOk): every
// binding call that can reach a device passes this first. False, with a
// RuntimeError naming `call` and the rule, on a thread that may not drive the
// devices now; the engine would refuse the work there anyway (and log it).
bool PyGrCheckDeviceThread(const char* call);

// A method-table entry that passes the check before F runs; the refusal
// names the call: the entry `entry` of the method table of `self` (a module,
// or an object of a type).
bool PyGrCheckDeviceThreadOf(PyObject* self, PyCFunction entry);
template <PyCFunction F>
PyObject* PyGrOnDeviceThread(PyObject* self, PyObject* args) {
    if (!PyGrCheckDeviceThreadOf(self, &PyGrOnDeviceThread<F>))
        return nullptr;
    // What the script dropped leaves before the device works again.
    PyTrackFlushCloses();
    return F(self, args);
}

// Every value finite (no NaN, no infinity).
bool PyGrCheckFinite(const char* method, const char* what, std::initializer_list<float> values);

// A view direction exists (eye and target apart, their distance finite), up
// is of unit length within 0.01 and not parallel to the view direction.
bool PyGrCheckLookAt(const char* method, const float3& eye, const float3& at, const float3& up);

// Runs a core converter; false when it raised.
template <typename T, typename F>
bool PyGrConvert(T* out, PyObject* obj, F converter) {
    converter(out, obj);
    return !PyErr_Occurred();
}

// The whole content of a file through the file layer; false when it cannot
// be opened or read whole.
bool PyGrReadFile(const wchar* path, TArray<byte>* out);

// A script's UTF-8 file name as a wide path of at most 259 characters, in a
// buffer of PYGR_NAME_CHARS. An empty name, or one that does not fit (it
// would name another file cut short), raises ValueError naming `method`.
constexpr u32 PYGR_NAME_CHARS = 260;
bool PyGrWideName(wchar out[PYGR_NAME_CHARS], const char* name, const char* method);

// The top of the world stack can be a model's transform: no projection in it,
// rows of finite length, and a translation within a million units of the
// origin (what the engine accepts for a model).
bool PyGrCheckWorldTransform(const char* method);

// Fills a type object of the module (before PyType_Ready): not subclassable,
// no attributes but methods.
void PyGrInitType(PyTypeObject* t, const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
                  newfunc make, destructor dealloc);
