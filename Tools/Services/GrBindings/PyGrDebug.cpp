// gr.DebugModel and gr.Render2d: thin wrappers over the debug model and the
// 2D debug renderer. Arguments that would reach an engine check (points that
// are not finite, a viewport outside the unit square, negative or huge
// sizes, drawing against the device's size without an active device) raise
// instead.
#include "Tools/Services/GrBindings/PyGrDebug.h"

#include <cmath>

#include "Core/Basics/Str.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDev.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here. The other fields stay zero until PyGrDebugInitTypes fills
// them in.
PyTypeObject PyGrDebugModelType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyGrRender2dType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

// Joins string literals, so sig and text must both be literals: "clear()" and "Reset the debug
// model" become one string with a blank line between them.
#define PYGR_DOC(sig, text) sig "\n\n" text

// The largest target side a batch may name (the device's own limit is lower).
constexpr float MAX_TARGET_SIZE = 16384.0f;
// Wide characters a drawText string keeps.
constexpr u32 MAX_TEXT_CHARS = 255;

// The script object owns one reference to its model, taken in DebugModelNew and given up in
// DebugModelDealloc. The methods use the pointer without testing it.
struct PyDebugModelObject {
    PyObject_HEAD
    CGrDebugModel* model;
};
// gr.Area holds its handle first after the header, as every handle type does.
struct PyAreaView {
    // setArea reads a gr.Area through this layout, so the two must agree: a field placed before
    // the handle in the real object would make setArea pass on the wrong bytes.
    PyObject_HEAD
    HHandle area;
};
// Follows the same ownership as PyDebugModelObject: one renderer for each script object, released
// in Render2dDealloc.
struct PyRender2dObject {
    PyObject_HEAD
    CGrDebugRender2d* render;
};

// The casts are unchecked. They rely on Python having matched self to the type before it calls a
// method from that type's table.
CGrDebugModel* Model(PyObject* obj) { return reinterpret_cast<PyDebugModelObject*>(obj)->model; }
CGrDebugRender2d* Render(PyObject* obj) { return reinterpret_cast<PyRender2dObject*>(obj)->render; }

// The conversion must come first: it fills out, which the finite test reads, and when it raises,
// the test is skipped so that its exception stays the one reported.
bool Point(float3* out, PyObject* obj, const char* method, const char* what) {
    return PyGrConvert(out, obj, PyAsFloat3) && PyGrCheckFinite(method, what, {out->x, out->y, out->z});
}

bool Color(u32* out, PyObject* obj) { return PyGrConvert(out, obj, PyAsColor); }

// ---------------------------------------------------------------------------
// gr.DebugModel

PyObject* DebugModelNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_GET_SIZE(args)) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "gr.DebugModel() takes no arguments");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    // Made after the allocation has succeeded, so the early return above has no model to release.
    CGrDebugModel* model = GrDebugModelCreate();
    reinterpret_cast<PyDebugModelObject*>(obj)->model = model;
    PyTrackAddObject(model);  // released at shut-down if the script keeps it
    return obj;
}

void DebugModelDealloc(PyObject* obj) {
    if (CGrDebugModel* model = Model(obj)) {
        // Taken off the tracking list before the release, so that the shut-down pass cannot meet a
        // pointer this object has already given up.
        PyTrackRemoveObject(model);
        model->Release();
    }
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* DebugModelAddBox(PyObject* self, PyObject* args) {
    PyObject *mino, *maxo, *co;
    if (!PyArg_ParseTuple(args, "OOO:addBox", &mino, &maxo, &co))
        return nullptr;
    float3 lo, hi;
    u32 color = 0;
    // The tests stop at the first failure, so one exception is pending and the model has not been
    // changed. The corners are not compared with each other: they reach AddBox in the order the
    // script gave.
    if (!Point(&lo, mino, "addBox", "min") || !Point(&hi, maxo, "addBox", "max") || !Color(&color, co))
        return nullptr;
    Model(self)->AddBox(lo, hi, color, nullptr);
    Py_RETURN_NONE;
}

PyObject* DebugModelAddLine(PyObject* self, PyObject* args) {
    PyObject *ao, *bo, *co;
    if (!PyArg_ParseTuple(args, "OOO:addLine", &ao, &bo, &co))
        return nullptr;
    float3 a, b;
    u32 color = 0;
    if (!Point(&a, ao, "addLine", "a") || !Point(&b, bo, "addLine", "b") || !Color(&color, co))
        return nullptr;
    Model(self)->AddLine(a, b, color);
    Py_RETURN_NONE;
}

PyObject* DebugModelAddTriangle(PyObject* self, PyObject* args) {
    PyObject *ao, *bo, *co, *colo;
    if (!PyArg_ParseTuple(args, "OOOO:addTriangle", &ao, &bo, &co, &colo))
        return nullptr;
    float3 a, b, c;
    u32 color = 0;
    // The name passed with each point ends up in the error text, so a NaN in the second corner
    // reads "addTriangle: b must be finite."
    if (!Point(&a, ao, "addTriangle", "a") || !Point(&b, bo, "addTriangle", "b") ||
        !Point(&c, co, "addTriangle", "c") || !Color(&color, colo))
        return nullptr;
    Model(self)->AddTriangle(a, b, c, color);
    Py_RETURN_NONE;
}

PyObject* DebugModelClear(PyObject* self, PyObject*) {
    Model(self)->Clear();
    Py_RETURN_NONE;
}

PyObject* DebugModelSetArea(PyObject* self, PyObject* args) {
    PyObject* area;
    if (!PyArg_ParseTuple(args, "O:setArea", &area))
        return nullptr;
    // The cast below reads at a fixed offset, so any other object must be turned away first. None
    // is refused as well.
    if (!PyObject_TypeCheck(area, &PyGrAreaType)) {
        PyErr_SetString(PyExc_TypeError, "setArea expected a gr.Area.");
        return nullptr;
    }
    Model(self)->SetArea(reinterpret_cast<PyAreaView*>(area)->area);
    Py_RETURN_NONE;
}

PyObject* DebugModelUpdate(PyObject* self, PyObject*) {
    Model(self)->Update();
    Py_RETURN_NONE;
}

PyMethodDef s_debugModelMethods[] = {
    {"addBox", DebugModelAddBox, METH_VARARGS, PYGR_DOC("addBox(min, max, color)", "Add a box")},
    {"addLine", DebugModelAddLine, METH_VARARGS, PYGR_DOC("addLine(a, b, color)", "Add a line")},
    {"addTriangle", DebugModelAddTriangle, METH_VARARGS, PYGR_DOC("addTriangle(a, b, c, color)", "Add a triangle")},
    {"clear", DebugModelClear, METH_NOARGS, PYGR_DOC("clear()", "Reset the debug model")},
    {"setArea", DebugModelSetArea, METH_VARARGS,
     PYGR_DOC("setArea(area)\n\nsetArea()", "Bind the debug model to a gr.Area")},
    {"update", DebugModelUpdate, METH_NOARGS,
     PYGR_DOC("update()", "Update the debug model with the added geometry")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// gr.Render2d

PyObject* Render2dNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_GET_SIZE(args)) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "gr.Render2d() takes no arguments");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    // As in DebugModelNew, the renderer is made only once there is an object to own it.
    CGrDebugRender2d* render = GrDebugRender2dCreate();
    reinterpret_cast<PyRender2dObject*>(obj)->render = render;
    PyTrackAddObject(render);  // released at shut-down if a script thread keeps it
    return obj;
}

void Render2dDealloc(PyObject* obj) {
    if (CGrDebugRender2d* render = Render(obj)) {
        // The same order as in DebugModelDealloc: off the list first, then released.
        PyTrackRemoveObject(render);
        render->Release();
    }
    Py_TYPE(obj)->tp_free(obj);
}

// Drawing against the device's size needs an active device.
bool NeedsDevice(PyObject* self, const char* method) {
    // The batch is asked first, so one that does not depend on the device's size can take drawing
    // calls with no device present. Render2dEnd still demands one in either case.
    if (!Render(self)->UsesDeviceSize() || GrDeviceHasActive())
        return true;
    PyErr_Format(PyExc_RuntimeError, "%s: make and validate a gr.Device first, or give begin a size.", method);
    return false;
}

PyObject* Render2dBegin(PyObject* self, PyObject* args) {
    PyObject *sizeo = nullptr, *recto = nullptr;
    if (!PyArg_ParseTuple(args, "|OO:begin", &sizeo, &recto))
        return nullptr;
    // These defaults also stand when the script passes None, so begin(None, (0, 0, 0.5, 1)) sets
    // the rectangle alone and keeps the size at zero.
    float2 size = {0, 0};
    float4 rect = {0, 0, 1, 1};
    if (sizeo && sizeo != Py_None && !PyGrConvert(&size, sizeo, PyAsFloat2))
        return nullptr;
    if (recto && recto != Py_None && !PyGrConvert(&rect, recto, PyAsFloat4))
        return nullptr;
    // Written as a negated range so that NaN is refused too, since every comparison with it is
    // false. The bound also keeps the conversion to u32 below within range.
    if (!(size.x >= 0 && size.x <= MAX_TARGET_SIZE && size.y >= 0 && size.y <= MAX_TARGET_SIZE)) {
        PyErr_Format(PyExc_ValueError, "begin: size must lie from 0 to %d on each side.", int(MAX_TARGET_SIZE));
        return nullptr;
    }
    // Lower bounds on the first corner and upper bounds on the second are enough, because the
    // ordering covers the rest. An empty rectangle with x0 equal to x1 passes; (0.5, 0, 0.25, 1)
    // fails, as 0.25 is less than 0.5.
    if (!(rect.x >= 0 && rect.y >= 0 && rect.z >= rect.x && rect.w >= rect.y && rect.z <= 1 && rect.w <= 1)) {
        PyErr_SetString(PyExc_ValueError, "begin: rect must be (x0, y0, x1, y1) within (0, 0, 1, 1) with x0 <= x1 "
                                          "and y0 <= y1.");
        return nullptr;
    }
    const float viewport[4] = {rect.x, rect.y, rect.z, rect.w};
    // Fractions are dropped, so 640.9 becomes 640, and a side of 0.5 becomes 0, the same value as
    // when no size is given.
    Render(self)->Begin(u32(std::floor(size.x)), u32(std::floor(size.y)), viewport);
    Py_RETURN_NONE;
}

PyObject* Render2dDrawLine(PyObject* self, PyObject* args) {
    int x0, y0, x1, y1;
    PyObject* co;
    // The "i" format raises for a float or for an integer that does not fit a C int, so
    // coordinates need no further check here.
    if (!PyArg_ParseTuple(args, "iiiiO:drawLine", &x0, &y0, &x1, &y1, &co))
        return nullptr;
    u32 color = 0;
    if (!Color(&color, co) || !NeedsDevice(self, "drawLine"))
        return nullptr;
    Render(self)->DrawLine(x0, y0, x1, y1, color);
    Py_RETURN_NONE;
}

PyObject* Render2dDrawRect(PyObject* self, PyObject* args) {
    int x0, y0, x1, y1;
    // Parsing leaves fill alone when the script omits it, so the default has to be set beforehand.
    // The references are borrowed and need no release.
    PyObject *co, *fill = Py_True;
    if (!PyArg_ParseTuple(args, "iiiiO|O:drawRect", &x0, &y0, &x1, &y1, &co, &fill))
        return nullptr;
    u32 color = 0;
    if (!Color(&color, co) || !NeedsDevice(self, "drawRect"))
        return nullptr;
    Render(self)->DrawRect(x0, y0, x1, y1, color, fill == Py_True);
    Py_RETURN_NONE;
}

PyObject* Render2dDrawText(PyObject* self, PyObject* args) {
    int x, y;
    const char* text;
    PyObject* co;
    // The "s" format yields UTF-8 text owned by the string object, and raises for None or for a
    // string with a null character inside.
    if (!PyArg_ParseTuple(args, "iisO:drawText", &x, &y, &text, &co))
        return nullptr;
    u32 color = 0;
    if (!Color(&color, co) || !NeedsDevice(self, "drawText"))
        return nullptr;
    wchar wide[MAX_TEXT_CHARS + 1];
    // Unlike a file name in PyGrWideName, an overlong text raises nothing: the buffer holds at
    // most 255 characters and the terminator.
    StrUtf8ToWide(wide, text, MAX_TEXT_CHARS + 1);
    Render(self)->DrawText(x, y, wide, color);
    Py_RETURN_NONE;
}

PyObject* Render2dEnd(PyObject* self, PyObject*) {
    // Asked whatever size begin was given, because the deferred drawing happens in End. A refusal
    // returns before the renderer is touched.
    if (!GrDeviceHasActive()) {
        PyErr_SetString(PyExc_RuntimeError, "end: make and validate a gr.Device first.");
        return nullptr;
    }
    Render(self)->End();
    Py_RETURN_NONE;
}

// The begin and end entries go through PyGrOnDeviceThread, which refuses the wrong thread and
// flushes pending closes before the function runs. The null entry must stay last: Python and the
// name search in PyGrCheckDeviceThreadOf both stop there.
PyMethodDef s_render2dMethods[] = {
    {"begin", PyGrOnDeviceThread<Render2dBegin>, METH_VARARGS,
     PYGR_DOC("begin(size=(0, 0), rect=(0, 0, 1, 1))\n\nbegin()", "Begin a rendering batch.")},
    {"drawLine", Render2dDrawLine, METH_VARARGS, PYGR_DOC("drawLine(x0, y0, x1, y1, color)", "Render a line.")},
    {"drawRect", Render2dDrawRect, METH_VARARGS,
     PYGR_DOC("drawRect(x0, y0, x1, y1, color, fill=True)", "Render a rectangle.")},
    {"drawText", Render2dDrawText, METH_VARARGS, PYGR_DOC("drawText(x, y, text, color)", "Render a text string.")},
    {"end", PyGrOnDeviceThread<Render2dEnd>, METH_NOARGS, PYGR_DOC("end()", "End a rendering batch.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Must run before PyType_Ready is called on either type. The struct sizes given here make tp_alloc
// reserve room for the engine pointer, and the type names also appear as the owner in thread
// refusals.
void PyGrDebugInitTypes() {
    PyGrInitType(&PyGrDebugModelType, "gr.DebugModel", sizeof(PyDebugModelObject),
                 "gr.DebugModel() -> DebugModel object\n\nDebug model allows easy creation of wireframe boxes, "
                 "triangles, and lines.",
                 s_debugModelMethods, DebugModelNew, DebugModelDealloc);
    PyGrInitType(&PyGrRender2dType, "gr.Render2d", sizeof(PyRender2dObject),
                 "gr.Render2d() -> Render2d object\n\nCreate a handy 2d renderer.  Call begin() then call "
                 "drawing methods then call end().  All rendering is deferred until end() is called.",
                 s_render2dMethods, Render2dNew, Render2dDealloc);
}
