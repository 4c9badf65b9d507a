// panel.Bind: a value cell that controls edit in place (a bool, a float, a
// colour, a float pair, curve points, a string and an int), refreshed through
// the panel it was last attached to; and the curve evaluation it shares with
// panel.Curve.
#include <new>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

// Gives scripts a shared value cell: a setter checks its argument, stores it in the cell and then
// asks the attached panel and form to re-read it, while the getters just read the cell. The cell
// and the refresh targets are counted apart from the Python object, so a cell can outlast its Bind
// and a Bind can outlast the form it was attached to. The free curve function expects points
// sorted by time; an empty curve gives 0, and times beyond either end give the nearest end value.
float CurveEvaluate(float x, u32 count, const CurvePoint* points) {
    if (!count)
        return 0;
    // Lower bound: the first point whose time is not below x.
    u32 lo = 0, hi = count;
    // With times 0, 5, 5, 10 and x = 5 the search ends at index 1, the earlier of the equal
    // points; with x = 12 it ends at 4, the count.
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (points[mid].time < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    const u32 k = lo;
    // Past the last point, or with a single point, the curve is flat. Returning here also
    // guarantees that points[i + 1] below exists.
    if (k == count || count == 1)
        return points[count - 1].value;
    // The segment starts one point before the bound. A bound of 0 means x is at or before the
    // first point, and the index stays at 0 instead of wrapping.
    const u32 i = k ? k - 1 : 0;
    if (x < points[i].time)
        return points[i].value;
    const CurvePoint& a = points[i];
    const CurvePoint& b = points[i + 1];
    const float span = b.time - a.time;
    // For points (0, 0) and (10, 5), x = 4 gives f = 0.4 and the value 2. The span is zero when
    // the first two points share a time and x equals it; f = 0 then picks the first point's value.
    const float f = span != 0 ? (x - a.time) / span : 0.0f;
    return a.value + (b.value - a.value) * f;
}

// The creator owns the initial reference and cells add theirs in BindAttach, so a target can
// outlast its owner. The owner must therefore clear refresh before it goes.
SBindTarget* BindTargetCreate(void (*refresh)(void* owner), void* owner) {
    SBindTarget* t = static_cast<SBindTarget*>(MEMALLOCZ(sizeof(SBindTarget)));
    t->refs = 1;
    t->refresh = refresh;
    t->owner = owner;
    return t;
}

void BindTargetRelease(SBindTarget* target) {
    if (target && --target->refs == 0)
        MemFree(target);
}

// Attaching the same target again leaves its count alone. A different one replaces the old, so a
// cell refreshes through the latest target in each slot, not through earlier ones.
void BindAttach(SBindTarget** slot, SBindTarget* target) {
    if (*slot == target)
        return;
    ++target->refs;
    BindTargetRelease(*slot);
    *slot = target;
}

void BindCellRelease(SBindCell* cell) {
    if (!cell || --cell->refs)
        return;
    BindTargetRelease(cell->panel);
    BindTargetRelease(cell->form);
    // The array was built by placement new in a raw block, so its destructor has to be run by hand
    // before the block is freed.
    cell->points.~TArray();
    MemFree(cell);
}

namespace {

using PointArray = TArray<CurvePoint, 21>;

SBindCell* Self(PyObject* obj) { return reinterpret_cast<PyBindObject*>(obj)->cell; }

// Every control bound to the Bind re-reads its value.
PyObject* Refreshed(PyObject* obj) {
    SBindCell* b = Self(obj);
    // A target whose refresh was cleared, as a form does when it is deallocated, is skipped. The
    // setters store their value before coming here, because the refresh makes controls read the
    // cell.
    for (SBindTarget* t : {b->panel, b->form})
        if (t && t->refresh)
            t->refresh(t->owner);
    Py_RETURN_NONE;
}

PyObject* BindNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "panel.Bind() takes no arguments");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);  // zero-filled
    if (!obj)
        return nullptr;
    SBindCell* cell = static_cast<SBindCell*>(MEMALLOCZ(sizeof(SBindCell)));
    // Zeroed memory is a valid start for the plain values, but the array needs its constructor.
    new (&cell->points) PointArray();
    cell->refs = 1;
    reinterpret_cast<PyBindObject*>(obj)->cell = cell;
    return obj;
}

void BindDealloc(PyObject* obj) {
    // Gives up the object's own reference; the values stay in place while something else still
    // holds the cell.
    BindCellRelease(reinterpret_cast<PyBindObject*>(obj)->cell);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* EvaluateCurve(PyObject* self, PyObject* args) {
    float t;
    if (!PyArg_ParseTuple(args, "f:evaluateCurve", &t))
        return nullptr;
    PointArray& p = Self(self)->points;
    return PyFloat_FromDouble(CurveEvaluate(t, p.Count(), p.Ptr()));
}

PyObject* GetBool(PyObject* self, PyObject*) { return PyBool_FromLong(Self(self)->boolValue != 0); }

PyObject* GetColor(PyObject* self, PyObject*) {
    // The colour is packed with alpha in the top byte, then red, green and blue: 0x80FF0000 comes
    // back as (1, 0, 0, 0.502).
    const u32 c = Self(self)->color;
    float4 v;
    v.x = float((c >> 16) & 0xFF) / 255.0f;
    v.y = float((c >> 8) & 0xFF) / 255.0f;
    v.z = float(c & 0xFF) / 255.0f;
    v.w = float(c >> 24) / 255.0f;
    return PyFloat4FromVector(v);
}

PyObject* GetColorUint(PyObject* self, PyObject*) { return PyLong_FromUnsignedLong(Self(self)->color); }
PyObject* GetFloat(PyObject* self, PyObject*) { return PyFloat_FromDouble(Self(self)->floatValue); }

PyObject* GetFloat2(PyObject* self, PyObject*) {
    float2 v;
    v.x = Self(self)->float2[0];
    v.y = Self(self)->float2[1];
    return PyFloat2FromVector(v);
}

PyObject* GetInt(PyObject* self, PyObject*) { return PyLong_FromLong(Self(self)->intValue); }

PyObject* GetString(PyObject* self, PyObject*) {
    // Room for three UTF-8 bytes per stored character and the terminator.
    char utf8[PYPANEL_BIND_CHARS * 3 + 1];
    StrWideToUtf8(utf8, Self(self)->string, sizeof utf8);
    return PyUnicode_DecodeUTF8(utf8, Py_ssize_t(StrLen(utf8)), "replace");
}

PyObject* SetBool(PyObject* self, PyObject* args) {
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O:setBool", &value))
        return nullptr;
    // Strict on purpose of the stored 0 or 1: an int such as 1 raises TypeError, so comparing with
    // Py_True below covers both possible objects.
    if (!PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setBool expected a bool.");
        return nullptr;
    }
    Self(self)->boolValue = value == Py_True;
    return Refreshed(self);
}

PyObject* SetColor(PyObject* self, PyObject* args) {
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O:setColor", &value))
        return nullptr;
    u32 c;
    // A failed conversion shows up as a pending exception, so it is tested before the cell is
    // written and the old value survives.
    PyAsColor(&c, value);
    if (PyErr_Occurred())
        return nullptr;
    Self(self)->color = c;
    return Refreshed(self);
}

PyObject* SetFloat(PyObject* self, PyObject* args) {
    float value;
    if (!PyArg_ParseTuple(args, "f:setFloat", &value))
        return nullptr;
    Self(self)->floatValue = value;
    return Refreshed(self);
}

PyObject* SetFloat2(PyObject* self, PyObject* args) {
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O:setFloat2", &value))
        return nullptr;
    float2 v;
    PyAsFloat2(&v, value);
    if (PyErr_Occurred())
        return nullptr;
    Self(self)->float2[0] = v.x;
    Self(self)->float2[1] = v.y;
    return Refreshed(self);
}

PyObject* SetInt(PyObject* self, PyObject* args) {
    int value;
    if (!PyArg_ParseTuple(args, "i:setInt", &value))
        return nullptr;
    Self(self)->intValue = value;
    return Refreshed(self);
}

PyObject* SetString(PyObject* self, PyObject* args) {
    const char* value;
    if (!PyArg_ParseTuple(args, "s:setString", &value))
        return nullptr;
    StrUtf8ToWide(Self(self)->string, value, PYPANEL_BIND_CHARS);
    return Refreshed(self);
}

PyMethodDef s_bindMethods[] = {
    {"evaluateCurve", EvaluateCurve, METH_VARARGS, "evaluateCurve(t) -> float\n\nEvaluate curve."},
    {"getBool", GetBool, METH_NOARGS, "getBool() -> bool\n\nGet boolean value."},
    {"getColor", GetColor, METH_NOARGS, "getColor() -> float4\n\nGet color value."},
    {"getColorUint", GetColorUint, METH_NOARGS, "getColorUint() -> uint\n\nGet color value."},
    {"getFloat", GetFloat, METH_NOARGS, "getFloat() -> float\n\nGet floating point number."},
    {"getFloat2", GetFloat2, METH_NOARGS, "getFloat2() -> float2\n\nGet range value."},
    {"getInt", GetInt, METH_NOARGS, "getInt() -> int\n\nGet integer value."},
    {"getString", GetString, METH_NOARGS, "getString() -> string\n\nGet string value."},
    {"setBool", SetBool, METH_VARARGS, "setBool(value)\n\nsetBool()\n\nSet boolean value."},
    {"setColor", SetColor, METH_VARARGS, "setColor(value)\n\nSet color value."},
    {"setFloat", SetFloat, METH_VARARGS, "setFloat(value)\n\nSet floating point number."},
    {"setFloat2", SetFloat2, METH_VARARGS, "setFloat2(value)\n\nSet range value."},
    {"setInt", SetInt, METH_VARARGS, "setInt(value)\n\nSet integer value."},
    {"setString", SetString, METH_VARARGS, "setString(value)\n\nSet string value."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyBindType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Fills in the type's slots before PyType_Ready, which has to succeed before scripts can create a
// Bind. A false result leaves the exception pending.
bool PyBindReady() {
    PyBindType.tp_name = "panel.Bind";
    PyBindType.tp_basicsize = sizeof(PyBindObject);
    PyBindType.tp_flags = Py_TPFLAGS_DEFAULT;
    PyBindType.tp_doc = "panel.Bind() -> panel.Bind, a cell the controls bound to it read and write\n\nBind object";
    PyBindType.tp_methods = s_bindMethods;
    PyBindType.tp_new = BindNew;
    PyBindType.tp_dealloc = BindDealloc;
    return PyType_Ready(&PyBindType) == 0;
}
