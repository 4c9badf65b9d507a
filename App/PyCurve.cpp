#include "App/PyCurve.h"

#include <new>

#include "App/Gfx/Curve.h"
#include "App/PyModuleType.h"
#include "Tools/Services/PythonBindings/PyXml.h"

namespace {

struct CurveEditor;

struct PyCurveObject {
    PyObject_HEAD
    CCurve curve;
    // The link of the module's list of curves with an open editor.
    PyCurveObject* prev;
    PyCurveObject* next;
    CurveEditor* editor;
};

extern PyTypeObject s_curveType;

// The curves with an open editor (script thread only).
PyCurveObject* s_editorHead = nullptr;
u32 s_editorCount = 0;

PyCurveObject* C(PyObject* self) { return reinterpret_cast<PyCurveObject*>(self); }

// ---------------------------------------------------------------------------
// curve.Curve
// ---------------------------------------------------------------------------

PyObject* CurveNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) {
        PyCurveObject* self = C(obj);
        new (&self->curve) CCurve;
        self->prev = self->next = nullptr;
        self->editor = nullptr;
    }
    return obj;
}

void CurveDealloc(PyObject* obj) {
    C(obj)->curve.~CCurve();
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* CurveBindAudioMethod(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* CurveEvaluateMethod(PyObject* self, PyObject* args) {
    float time;
    if (!PyArg_ParseTuple(args, "f:evaluate", &time))
        return nullptr;
    return PyFloat_FromDouble(C(self)->curve.Evaluate(time));
}

// The element of an xml.XmlNode argument, or null with TypeError.
IXmlNode* XmlArgument(PyObject* obj, const char* method) {
    IXmlNode* node = PyXmlNodeGet(obj);
    if (!node) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s expected an xml.XmlNode.", method);
    }
    return node;
}

PyObject* CurveReadMethod(PyObject* self, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O:read", &obj))
        return nullptr;
    if (obj == Py_None)
        Py_RETURN_NONE;
    IXmlNode* node = XmlArgument(obj, "read");
    if (!node)
        return nullptr;
    C(self)->curve.Read(node);
    Py_RETURN_TRUE;
}

PyObject* CurveSaveMethod(PyObject* self, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O:save", &obj))
        return nullptr;
    IXmlNode* node = XmlArgument(obj, "save");
    if (!node)
        return nullptr;
    C(self)->curve.Write(node);
    Py_RETURN_NONE;
}

PyMethodDef s_curveMethods[] = {
    {"bindAudio", CurveBindAudioMethod, METH_NOARGS, "bindAudio()"},
    {"evaluate", CurveEvaluateMethod, METH_VARARGS, "evaluate(time) -> float\n\nEvaluate the curve."},
    {"read", CurveReadMethod, METH_VARARGS, "read(xml)\n\nRead curve from XML."},
    {"save", CurveSaveMethod, METH_VARARGS, "save(xml)\n\nSave curve to XML."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject s_curveType =
    PyModuleTypeObject("curve.Curve", sizeof(PyCurveObject), "Curve object", s_curveMethods, CurveNew, CurveDealloc);

PyModuleDef s_curveModule = {
    PyModuleDef_HEAD_INIT, "curve", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyCurveInit() { return PyModuleWithType(&s_curveModule, &s_curveType, "Curve"); }

void PyCurveShutdown() {}

u32 PyCurveGetEditorCount() { return s_editorCount; }
