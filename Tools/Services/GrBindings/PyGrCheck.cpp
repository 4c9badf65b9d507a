/*
 * Runs the tests that binding functions apply to script arguments and to the calling thread before
 * they touch the engine. A failed test leaves a Python exception pending and returns false, so the
 * caller has only to return null. The thread tests also act on success: they destroy the devices
 * queued by other threads before the call goes on. The file reader stands apart and reports
 * failure by its result alone, with no exception set.
 */
#include "Tools/Services/GrBindings/PyGrCheck.h"

#include "Tools/Services/GrBindings/PyGr.h"

#include <cmath>

#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMatrix.h"
#include "Engine/Gr/GrTrans.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Services/File/File.h"

bool PyGrCheckFinite(const char* method, const char* what, std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v)) {
            PyErr_Format(PyExc_ValueError, "%s: %s must be finite.", method, what);
            return false;
        }
    return true;
}

bool PyGrCheckLookAt(const char* method, const float3& eye, const float3& at, const float3& up) {
    if (!PyGrCheckFinite(method, "eye, at and up", {eye.x, eye.y, eye.z, at.x, at.y, at.z, up.x, up.y, up.z}))
        return false;
    // The tolerance lets rounded vectors through: a length of 1.005 passes and 1.02 is refused. A
    // square that overflows to infinity is refused here too.
    if (std::fabs(std::sqrt(MathMagnitudeSq(up)) - 1.0f) >= 0.01f) {
        PyErr_Format(PyExc_ValueError, "%s: up must have unit length.", method);
        return false;
    }
    // Taken in double so that far apart floats do not overflow early: from -3e38 to 3e38 gives
    // 6e38, which is finite here but infinite once cast to float, so the test below refuses it.
    const double dx = double(at.x) - eye.x, dy = double(at.y) - eye.y, dz = double(at.z) - eye.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!(length > 0.0) || !std::isfinite(float(dx)) || !std::isfinite(float(dy)) || !std::isfinite(float(dz))) {
        PyErr_Format(PyExc_ValueError, "%s: eye and at must be apart (and their distance finite).", method);
        return false;
    }
    const double fx = dx / length, fy = dy / length, fz = dz / length;
    const double sx = up.y * fz - up.z * fy, sy = up.z * fx - up.x * fz, sz = up.x * fy - up.y * fx;
    // The squared length of up cross forward is about the squared sine of their angle, so 1e-10
    // refuses angles under roughly 0.00001 radians, where no side axis could be derived.
    if (sx * sx + sy * sy + sz * sz < 1e-10) {
        PyErr_Format(PyExc_ValueError, "%s: up must not be parallel to the view direction.", method);
        return false;
    }
    return true;
}

bool PyGrReadFile(const wchar* path, TArray<byte>* out) {
    HFile file = FileOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, nullptr);
    if (!file)
        return false;
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    // The bytes must be copied before FileUnlock, as content belongs to the lock. The unlock and
    // the close run on failure too, and out is then left untouched.
    const bool ok = !FileLockFailed(file);
    if (ok)
        out->Assign(static_cast<const byte*>(content), bytes);
    FileUnlock(file, content);
    HandleClose(file);
    return ok;
}

bool PyGrWideName(wchar out[PYGR_NAME_CHARS], const char* name, const char* method) {
    if (!*name) {
        PyErr_Format(PyExc_ValueError, "%s: the file name is empty.", method);
        return false;
    }
    if (!StrUtf8ToWide(out, name, PYGR_NAME_CHARS, STR_UTF_SYSTEM)) {
        PyErr_Format(PyExc_ValueError, "%s: the file name is longer than %u characters.", method,
                     PYGR_NAME_CHARS - 1);
        return false;
    }
    return true;
}

bool PyGrCheckWorldTransform(const char* method) {
    const GrTransformMatrix& m = *GrTransformStacksGetActive()->Stack(GR_TRANSFORM_WORLD).Current();
    bool ok = !(m.flags & GR_MATRIX_SHEAR);
    for (u32 r = 0; r < 3 && ok; ++r) {
        // The squares are summed in float, so a finite element of 2e19 still fails: its square,
        // 4e38, overflows to infinity. The fourth element of each row is the translation.
        const float* row = m.m[r];
        // Written so that NaN fails too.
        ok = row[0] * row[0] + row[1] * row[1] + row[2] * row[2] < INFINITY && std::fabs(row[3]) < 1e6f;
    }
    if (!ok)
        PyErr_Format(PyExc_ValueError,
                     "%s: the world transform cannot be a model's (a projection in it, rows too long, or a "
                     "translation a million units or more from the origin).",
                     method);
    return ok;
}

void PyGrInitType(PyTypeObject* t, const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
                  newfunc make, destructor dealloc) {
    t->tp_name = name;
    t->tp_basicsize = size;
    t->tp_dealloc = dealloc;
    // Leaving out Py_TPFLAGS_BASETYPE is what forbids subclassing. Slots not set here, such as
    // tp_alloc, are inherited in PyType_Ready.
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = doc;
    t->tp_methods = methods;
    t->tp_new = make;
}

bool PyGrCheckDeviceThread(const char* call) {
    if (GrDeviceThreadOk()) {
        PyGrDestroyQueuedDevices();
        return true;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "%s: the graphics devices are driven by the thread that made the first one open now; call it on "
                 "that thread.",
                 call);
    return false;
}

// The name of the call is looked up only once a refusal is certain, so a permitted call pays for
// no search.
bool PyGrCheckDeviceThreadOf(PyObject* self, PyCFunction entry) {
    const bool ok = GrDeviceThreadOk();
    const HHandle device = PyGrDeviceGetHandle(self);
    // A device whose driving thread ended is left as it is: its methods
    // refuse on every thread.
    const bool abandoned = device && GrDeviceIsAbandoned(device);
    if (ok && !abandoned) {
        PyGrDestroyQueuedDevices();
        return true;
    }
    const char* owner = nullptr;
    const char* name = nullptr;
    if (self && PyModule_Check(self)) {
        // A module's functions may come from several tables: its own.
        owner = PyModule_GetName(self);
        PyObject* dict = PyModule_GetDict(self);
        PyObject *key, *value;
        // The entry is the address of the PyGrOnDeviceThread instance, which is also what the
        // method table holds, so comparing pointers finds the script's name.
        for (Py_ssize_t at = 0; dict && !name && PyDict_Next(dict, &at, &key, &value);)
            if (PyCFunction_Check(value) && PyCFunction_GET_FUNCTION(value) == entry)
                name = reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name;
    } else if (self) {
        owner = Py_TYPE(self)->tp_name;
        for (const PyMethodDef* m = Py_TYPE(self)->tp_methods; m && m->ml_name && !name; ++m)
            if (m->ml_meth == entry)
                name = m->ml_name;
    }
    if (!owner) {
        // PyModule_GetName may have failed with its own exception, which must not linger beside
        // the RuntimeError raised below.
        PyErr_Clear();
        owner = "call";
    }
    // For the end method of gr.Render2d this gives "gr.Render2d.end"; with no matching entry, the
    // owner stands alone.
    char call[160];
    if (name)
        StrPrintf(call, sizeof call, "%s.%s", owner, name);
    else
        StrPrintf(call, sizeof call, "%s", owner);
    if (abandoned) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: the thread that drove this gr.Device has ended; the device is left as it was and draws "
                     "no more.",
                     call);
        return false;
    }
    // Only a call from the wrong thread gets this far, so this normally raises the refusal.
    return PyGrCheckDeviceThread(call);
}
