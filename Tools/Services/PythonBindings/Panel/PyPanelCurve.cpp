// panel.Curve: a curve editor control in a panel whose points the script
// object keeps as the authoritative copy, sorted by time. The editor reports
// the user's edits (add, delete, move, select) and the object applies them.
#include <cmath>
#include <new>

#include "Core/Basics/Mem.h"
#include "Tools/Services/Panel/PnCurve.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// What the editor's change callback reaches: it lives until the editor's
// handle is closed.
struct SCurveCore {
    // Closed through PanelCloseHandle when the Curve object is deallocated.
    HCurve editor;
    // Kept sorted by time, which CurveEvaluate depends on, so code that adds points or changes
    // times must call Sort afterwards.
    TArray<CurvePoint, 21> points;
    // Holds point ids rather than indices, since sorting moves points around. An id may refer to a
    // point that has since gone, so readers look it up again.
    TArray<i32, 64> selection;
};

struct PyCurveObject {
    PyObject_HEAD
    SCurveCore* core;
};

// New point ids, shared by every panel.Curve; only grows.
i32 s_lastId = 0;

// Hands out the next id, starting at 1, and refuses at the largest 32-bit signed value instead of
// overflowing. AddPoint raises the counter to any larger id a script picks, so a new id cannot
// collide with one already in use.
bool NextId(i32* id) {
    if (s_lastId == 0x7FFFFFFF)
        return false;
    *id = ++s_lastId;
    return true;
}

void Sort(TArray<CurvePoint, 21>& points) {
    // Insertion sort: the array is sorted but for the few points an edit
    // touched.
    CurvePoint* p = points.Ptr();
    for (u32 i = 1; i < points.Count(); ++i) {
        CurvePoint v = p[i];
        u32 j = i;
        // The strict comparison keeps points with equal times in their existing order. With times
        // 0, 5, 10 and a new 3 at the end, 10 and 5 shift right and 3 lands at index 1.
        for (; j > 0 && p[j - 1].time > v.time; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

// Searches by id with a linear scan, because the array is ordered by time. The index holds until
// the next sort or removal; -1 means the id is not there.
i32 IndexOf(const TArray<CurvePoint, 21>& points, i32 id) {
    for (u32 i = 0; i < points.Count(); ++i)
        if (const_cast<TArray<CurvePoint, 21>&>(points)[i].id == id)
            return i32(i);
    return -1;
}

// Applies an edit reported by the editor. The type behind data depends on kind: a single position
// for an add, a PnCurveEdit with an id list for the others. It works on the core and not on the
// Python object, which may already be deallocated.
void OnChange(void* user, int kind, void* data) {
    SCurveCore* c = static_cast<SCurveCore*>(user);
    switch (kind) {
    case PN_CURVE_ADD: {
        const PnCurvePos pos = *static_cast<PnCurvePos*>(data);
        i32 id;
        // The time is tested first so that a refused position does not use up an id. A refused add
        // changes neither the array nor the editor, so they still agree.
        if (!PnCurveTimeValid(pos.x) || !NextId(&id))
            return;
        c->points.Add({id, pos.x, pos.y});
        // The editor gets the point under the id just assigned, which is how its later reports
        // name it.
        PnCurveAddPoint(c->editor, id, pos);
        Sort(c->points);
        break;
    }
    case PN_CURVE_DELETE:
    case PN_CURVE_MOVE: {
        const PnCurveEdit* e = static_cast<PnCurveEdit*>(data);
        for (u32 k = 0; k < e->count; ++k) {
            // Looked up afresh for each id, because a deletion moves the last point into the freed
            // place. Ids the array does not hold are skipped.
            const i32 at = IndexOf(c->points, e->ids[k]);
            if (at < 0)
                continue;
            if (kind == PN_CURVE_MOVE) {
                // The order may be broken from here until the Sort after the loop; IndexOf does
                // not need the array sorted, so the remaining ids are still found.
                c->points[u32(at)].time = e->positions[k].x;
                c->points[u32(at)].value = e->positions[k].y;
            } else {
                // The last point fills the gap and the count shrinks by one: deleting 2 from ids
                // 1, 2, 3, 4 leaves 1, 4, 3, and the Sort after the loop restores time order.
                c->points[u32(at)] = c->points[c->points.Count() - 1];
                c->points.SetCount(c->points.Count() - 1);
                if (PnCurveHasPoint(c->editor, e->ids[k]))
                    PnCurveRemovePoint(c->editor, e->ids[k]);
            }
        }
        Sort(c->points);
        break;
    }
    case PN_CURVE_SELECT: {
        const PnCurveEdit* e = static_cast<PnCurveEdit*>(data);
        // A report replaces the whole previous selection; a count of zero clears it.
        c->selection.SetCount(0);
        c->selection.Append(e->ids, e->count);
        break;
    }
    default:
        break;
    }
}

// Handed to PanelCloseHandle as the clean-up for the core. The core was built by placement new, so
// it is destroyed explicitly and its block then freed.
void FreeCore(void* data) {
    SCurveCore* c = static_cast<SCurveCore*>(data);
    c->~SCurveCore();
    MemFree(c);
}

SCurveCore* Core(PyObject* self) { return reinterpret_cast<PyCurveObject*>(self)->core; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_curveType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* CurveNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "panel.Curve() takes no keyword arguments");
        return nullptr;
    }
    PyObject* panelObj;
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "Oss:panel.Curve", &panelObj, &id, &parentId))
        return nullptr;
    if (!PyPanelCheck(panelObj)) {
        PyErr_SetString(PyExc_TypeError, "panel.Curve expected a panel.Panel.");
        return nullptr;
    }
    // The panel and both ids are checked before anything is allocated, so a refused call has
    // nothing to undo.
    HPanel panel = PanelOf(panelObj, "panel.Curve");
    if (!panel || !PanelCheckIds(panel, id, parentId, "panel.Curve"))
        return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    SCurveCore* c = new (MEMALLOCZ(sizeof(SCurveCore))) SCurveCore();
    // The core is passed as the callback's user pointer, so its address must stay fixed for the
    // editor's lifetime. An empty parent id is passed on as null.
    c->editor = PnCurveCreate(panel, id, parentId[0] ? parentId : nullptr, OnChange, c, nullptr);
    PyTrackAddHandle(c->editor);
    reinterpret_cast<PyCurveObject*>(obj)->core = c;
    return obj;
}

void CurveDealloc(PyObject* obj) {
    if (SCurveCore* c = Core(obj)) {
        // The core is detached first and handed over with the handle instead of being freed here,
        // since the editor may still call OnChange with it until the handle is closed.
        reinterpret_cast<PyCurveObject*>(obj)->core = nullptr;
        PanelCloseHandle(c->editor, FreeCore, c);
    }
    Py_TYPE(obj)->tp_free(obj);
}

// A position (time, value) the editor takes; ValueError naming the method
// otherwise.
bool Position(PyObject* obj, PnCurvePos* pos, const char* method) {
    float2 v;
    PyAsFloat2(&v, obj);
    // Has to follow the conversion directly: it is what stops a failed conversion before v is
    // used, and it names the method and argument for the error.
    if (!PyArgNamed(method, "pos"))
        return false;
    // The time has its own range test, while the value needs only to be finite. The output is
    // written on success alone.
    if (!PnCurveTimeValid(v.x) || !std::isfinite(v.y)) {
        PyErr_Format(PyExc_ValueError, "%s: the time must lie within -1000..100000 and the value be finite", method);
        return false;
    }
    *pos = {v.x, v.y};
    return true;
}

PyObject* AddPoint(PyObject* self, PyObject* args) {
    int id;
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "iO:addPoint", &id, &posObj))
        return nullptr;
    SCurveCore* c = Core(self);
    PnCurvePos pos;
    if (!Position(posObj, &pos, "addPoint"))
        return nullptr;
    if (id == -1) {
        PyErr_SetString(PyExc_ValueError, "addPoint: the point id -1 is reserved");
        return nullptr;
    }
    if (PnCurveHasPoint(c->editor, id)) {
        PyErr_Format(PyExc_ValueError, "addPoint: the curve already has a point %d", id);
        return nullptr;
    }
    // Keeps the shared counter at or above the script's ids: after addPoint(10, ...) on a fresh
    // counter, the next generated id is 11. Smaller and negative ids leave it unchanged.
    if (id >= s_lastId)
        s_lastId = id;
    // An id the object still keeps after removePoint takes the new place.
    const i32 at = IndexOf(c->points, id);
    if (at >= 0)
        c->points[u32(at)] = {id, pos.x, pos.y};
    else
        c->points.Add({id, pos.x, pos.y});
    PnCurveAddPoint(c->editor, id, pos);
    Sort(c->points);
    Py_RETURN_NONE;
}

PyObject* Clear(PyObject* self, PyObject*) {
    PnCurveClear(Core(self)->editor);
    Py_RETURN_NONE;
}

// Duplicates the selected points, shifted so that the earliest copy lands at x and the spacing is
// kept: selected times 2 and 5 with x = 10 give copies at 10 and 13. Values are unchanged, and an
// empty selection adds nothing.
PyObject* CopySelection(PyObject* self, PyObject* args) {
    float x;
    if (!PyArg_ParseTuple(args, "f:copySelection", &x))
        return nullptr;
    SCurveCore* c = Core(self);
    // Starts at the largest finite float so that the first selected time replaces it.
    float minimum = 3.402823466e38f;
    // The copies are gathered apart from the points, so the loop that appends to the points does
    // not read from an array that is growing.
    TArray<CurvePoint> copies;
    for (u32 k = 0; k < c->selection.Count(); ++k) {
        const i32 at = IndexOf(c->points, c->selection[k]);
        if (at < 0)
            continue;
        copies.Add(c->points[u32(at)]);
        if (c->points[u32(at)].time < minimum)
            minimum = c->points[u32(at)].time;
    }
    for (u32 k = 0; k < copies.Count(); ++k) {
        copies[k].time = x + (copies[k].time - minimum);
        // The times are tested in a pass of their own, before a copy is added, so this error
        // leaves the curve as it was.
        if (!PnCurveTimeValid(copies[k].time)) {
            PyErr_SetString(PyExc_ValueError, "copySelection: a copy would lie outside -1000..100000");
            return nullptr;
        }
    }
    for (u32 k = 0; k < copies.Count(); ++k) {
        // The copied id is overwritten here; keeping it would give two points the same id, and
        // IndexOf would find just one of them.
        if (!NextId(&copies[k].id)) {
            PyErr_SetString(PyExc_OverflowError, "copySelection: no point ids left");
            return nullptr;
        }
        c->points.Add(copies[k]);
        PnCurveAddPoint(c->editor, copies[k].id, {copies[k].time, copies[k].value});
    }
    Sort(c->points);
    Py_RETURN_NONE;
}

PyObject* Evaluate(PyObject* self, PyObject* args) {
    float x;
    if (!PyArg_ParseTuple(args, "f:evaluate", &x))
        return nullptr;
    SCurveCore* c = Core(self);
    return PyFloat_FromDouble(CurveEvaluate(x, c->points.Count(), c->points.Ptr()));
}

// Builds a snapshot in time order; changing the returned list does not affect the curve.
PyObject* GetPoints(PyObject* self, PyObject*) {
    SCurveCore* c = Core(self);
    PyObject* list = PyList_New(Py_ssize_t(c->points.Count()));
    if (!list)
        return nullptr;
    for (u32 i = 0; i < c->points.Count(); ++i) {
        const CurvePoint& p = c->points[i];
        // Ids are signed: a script's negative id comes back as it went in.
        PyObject* item = Py_BuildValue("(iff)", int(p.id), double(p.time), double(p.value));
        if (!item) {
            // Releasing a partly filled list is fine, as its unfilled slots are null.
            Py_DECREF(list);
            return nullptr;
        }
        // SET_ITEM takes over the reference to item, so there is no matching decref.
        PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

PyObject* MovePoint(PyObject* self, PyObject* args) {
    int id;
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "iO:movePoint", &id, &posObj))
        return nullptr;
    SCurveCore* c = Core(self);
    PnCurvePos pos;
    if (!Position(posObj, &pos, "movePoint"))
        return nullptr;
    // Existence is judged by the editor and not by the object's array, which may still keep an id
    // the editor has dropped.
    if (!PnCurveHasPoint(c->editor, id)) {
        PyErr_Format(PyExc_KeyError, "movePoint: the curve has no point %d", id);
        return nullptr;
    }
    PnCurveMovePoint(c->editor, id, pos);
    Py_RETURN_NONE;
}

PyObject* RemovePoint(PyObject* self, PyObject* args) {
    int id;
    if (!PyArg_ParseTuple(args, "i:removePoint", &id))
        return nullptr;
    SCurveCore* c = Core(self);
    if (!PnCurveHasPoint(c->editor, id)) {
        PyErr_Format(PyExc_KeyError, "removePoint: the curve has no point %d", id);
        return nullptr;
    }
    PnCurveRemovePoint(c->editor, id);
    Py_RETURN_NONE;
}

PyObject* Range(PyObject* self, PyObject* args, bool time) {
    float minimum, maximum;
    // The text after the colon is the method name Python puts into its argument errors, so the
    // shared helper reports under the name the script called.
    if (!PyArg_ParseTuple(args, time ? "ff:setTimeRange" : "ff:setValueRange", &minimum, &maximum))
        return nullptr;
    if (!std::isfinite(minimum) || !std::isfinite(maximum)) {
        PyErr_Format(PyExc_ValueError, "%s: the range must be finite", time ? "setTimeRange" : "setValueRange");
        return nullptr;
    }
    if (time)
        PnCurveSetTimeRange(Core(self)->editor, minimum, maximum);
    else
        PnCurveSetValueRange(Core(self)->editor, minimum, maximum);
    Py_RETURN_NONE;
}

PyObject* SetTimeRange(PyObject* self, PyObject* args) { return Range(self, args, true); }
PyObject* SetValueRange(PyObject* self, PyObject* args) { return Range(self, args, false); }

PyMethodDef s_curveMethods[] = {
    {"addPoint", AddPoint, METH_VARARGS, "addPoint(id, pos)"},
    {"clear", Clear, METH_NOARGS, "clear()"},
    {"copySelection", CopySelection, METH_VARARGS, "copySelection(x)"},
    {"evaluate", Evaluate, METH_VARARGS, "evaluate(x)"},
    {"getPoints", GetPoints, METH_NOARGS, "getPoints() -> List of (id, x, y)"},
    {"movePoint", MovePoint, METH_VARARGS, "movePoint(id, pos)"},
    {"removePoint", RemovePoint, METH_VARARGS, "removePoint(id)"},
    {"setTimeRange", SetTimeRange, METH_VARARGS, "setTimeRange(min, max)"},
    {"setValueRange", SetValueRange, METH_VARARGS, "setValueRange(min, max)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool PyPanelCurveReady(PyObject* module) {
    s_curveType.tp_name = "panel.Curve";
    s_curveType.tp_basicsize = sizeof(PyCurveObject);
    s_curveType.tp_flags = Py_TPFLAGS_DEFAULT;
    s_curveType.tp_doc = "panel.Curve(panel, id, parentId) -> panel.Curve, the curve editor control with that id\n\nCurve object";
    s_curveType.tp_methods = s_curveMethods;
    s_curveType.tp_new = CurveNew;
    s_curveType.tp_dealloc = CurveDealloc;
    if (PyType_Ready(&s_curveType) < 0)
        return false;
    // PyModule_AddObject takes over a reference on success only, hence the increment before it and
    // the decrement on failure.
    Py_INCREF(&s_curveType);
    if (PyModule_AddObject(module, "Curve", reinterpret_cast<PyObject*>(&s_curveType)) < 0) {
        Py_DECREF(&s_curveType);
        return false;
    }
    return true;
}

// Null for a null pointer and for objects of other types. The exact type test is enough because
// the type does not allow subclasses. The handle still belongs to the object.
HCurve PyPanelCurveGetHandle(PyObject* obj) {
    return obj && Py_TYPE(obj) == &s_curveType ? Core(obj)->editor : nullptr;
}
