// panel.Menu (a popup menu for Panel.menuPopup) and panel.Timeline (a
// timeline control in a panel): each owns one tracked handle.
#include <cmath>

#include "Tools/Services/Panel/PnMenu.h"
#include "Tools/Services/Panel/PnTimeline.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// Two script types share this one layout, a Python header followed by a single native handle, so
// one wrapper, one destructor and one set-up routine serve both. A constructor creates the native
// object and passes its handle to Wrap, which stores and tracks it; the methods read it back with
// HandleOf, and HandleDealloc closes it when the last reference goes. Ready fills in a static type
// object and adds it to the module, which has to happen before a script can construct that type.
// The two functions at the end hand the handle to other native code after a type check.
struct PyHandleObject {
    PyObject_HEAD
    HHandle handle;
};

HHandle HandleOf(PyObject* obj) { return reinterpret_cast<PyHandleObject*>(obj)->handle; }

// The destructor of both types. The field is cleared before the close, so code that runs during
// the close finds no handle in the object.
void HandleDealloc(PyObject* obj) {
    PyHandleObject* self = reinterpret_cast<PyHandleObject*>(obj);
    if (HHandle h = self->handle) {
        self->handle = nullptr;
        PanelCloseHandle(h, nullptr, nullptr);
    }
    // These are static types, whose instances hold no counted reference to the type, so there is
    // none to drop after the free.
    Py_TYPE(obj)->tp_free(obj);
}

// Takes over the handle in every case: it ends up in the new object or is closed here, so a
// constructor can return the result directly with no clean-up of its own.
PyObject* Wrap(PyTypeObject* type, HHandle handle) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        // No object exists yet whose destructor would close the handle, and it has not been
        // tracked, so it is closed directly.
        HandleClose(handle);
        return nullptr;
    }
    reinterpret_cast<PyHandleObject*>(obj)->handle = handle;
    PyTrackAddHandle(handle);
    return obj;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the other fields start as zero until Ready fills them.
// The addresses of these two objects also identify the types in the handle getters below.
PyTypeObject s_menuType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject s_timelineType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// panel.Menu
// ---------------------------------------------------------------------------

PyObject* MenuNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // kwargs is null when the call has no keywords, so it is tested before its size is read.
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "panel.Menu() takes no arguments");
        return nullptr;
    }
    return Wrap(type, PnMenuCreate());
}

// Parses the arguments common to both menu methods. The format carries the method name after its
// colon, so argument errors name the method the script called.
bool MenuArgs(PyObject* args, const char* format, int* submenu, wchar label[256], int* id, int* flags) {
    const char* text;
    *flags = 0;
    // The parser leaves flags untouched when the script omits it, hence the zero above. text
    // points into a string owned by args, so it is copied into the caller's buffer before
    // returning.
    if (!PyArg_ParseTuple(args, format, submenu, &text, id, flags))
        return false;
    PanelWiden(label, text, 256);
    return true;
}

PyObject* MenuAddItem(PyObject* self, PyObject* args) {
    int submenu, id, flags;
    wchar label[256];
    if (!MenuArgs(args, "isi|i:addItem", &submenu, label, &id, &flags))
        return nullptr;
    if (!PnMenuItemIdValid(id)) {
        PyErr_SetString(PyExc_ValueError, "addItem: the item id -1 is reserved for a dismissed menu");
        return nullptr;
    }
    // Flag bits other than checked and disabled are dropped silently, not reported.
    PnMenuAddItem(HandleOf(self), submenu, label, id, flags & (MENU_FLAG_CHECKED | MENU_FLAG_DISABLED));
    Py_RETURN_NONE;
}

PyObject* MenuAddSubMenu(PyObject* self, PyObject* args) {
    int submenu, id, flags;
    wchar label[256];
    if (!MenuArgs(args, "isi|i:addSubMenu", &submenu, label, &id, &flags))
        return nullptr;
    // A submenu id may be used once per menu: a second addSubMenu with id 5 raises ValueError and
    // leaves the menu as it was.
    if (PnMenuHasSubMenu(HandleOf(self), id)) {
        PyErr_Format(PyExc_ValueError, "addSubMenu: the menu already has a submenu %d", id);
        return nullptr;
    }
    PnMenuAddSubMenu(HandleOf(self), submenu, label, id, flags & (MENU_FLAG_CHECKED | MENU_FLAG_DISABLED));
    Py_RETURN_NONE;
}

PyMethodDef s_menuMethods[] = {
    {"addItem", MenuAddItem, METH_VARARGS, "addItem(submenu, label, id, flags)"},
    {"addSubMenu", MenuAddSubMenu, METH_VARARGS, "addSubMenu(submenu, label, id, flags)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// panel.Timeline
// ---------------------------------------------------------------------------

PyObject* TimelineNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "panel.Timeline() takes no keyword arguments");
        return nullptr;
    }
    PyObject* panelObj;
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "Oss:panel.Timeline", &panelObj, &id, &parentId))
        return nullptr;
    if (!PyPanelCheck(panelObj)) {
        PyErr_SetString(PyExc_TypeError, "panel.Timeline expected a panel.Panel.");
        return nullptr;
    }
    // Null is returned without setting an error here, so both helpers must leave one pending when
    // they fail.
    HPanel panel = PanelOf(panelObj, "panel.Timeline");
    if (!panel || !PanelCheckIds(panel, id, parentId, "panel.Timeline"))
        return nullptr;
    // The argument has to be a string, so a script passes an empty parentId for no parent, and
    // that becomes null here.
    HTimeline t = PnTimelineCreate(panel, id, parentId[0] ? parentId : nullptr, nullptr, nullptr);
    // Time 0 at the left edge.
    PnTimelineSetOrigin(t, 0);
    return Wrap(type, t);
}

PyObject* TimelineGetTime(PyObject* self, PyObject*) { return PyFloat_FromDouble(PnTimelineGetTime(HandleOf(self))); }

PyObject* TimelineSetTime(PyObject* self, PyObject* args) {
    float time;
    if (!PyArg_ParseTuple(args, "f:setTime", &time))
        return nullptr;
    // The argument is narrowed to single precision first, so a finite Python value such as 1e39
    // becomes infinity and is refused here too.
    if (!std::isfinite(time)) {
        PyErr_SetString(PyExc_ValueError, "setTime: the time must be finite");
        return nullptr;
    }
    PnTimelineSetTime(HandleOf(self), time);
    Py_RETURN_NONE;
}

PyMethodDef s_timelineMethods[] = {
    {"getTime", TimelineGetTime, METH_NOARGS, "getTime() -> float"},
    {"setTime", TimelineSetTime, METH_VARARGS, "setTime(time)"},
    {nullptr, nullptr, 0, nullptr},
};

// Completes one static type and publishes it in the module. The fields must be set before
// PyType_Ready, which derives the rest of the type from them.
bool Ready(PyObject* module, PyTypeObject* type, const char* name, const char* shortName, const char* doc,
           PyMethodDef* methods, newfunc make) {
    type->tp_name = name;
    type->tp_basicsize = sizeof(PyHandleObject);
    // Without the base type flag scripts cannot subclass these types, which is why comparing the
    // exact type is enough in the handle getters.
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_doc = doc;
    type->tp_methods = methods;
    type->tp_new = make;
    type->tp_dealloc = HandleDealloc;
    if (PyType_Ready(type) < 0)
        return false;
    // PyModule_AddObject takes over a reference only when it succeeds, so one is added first and
    // given back on failure.
    Py_INCREF(type);
    if (PyModule_AddObject(module, shortName, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace

bool PyPanelMenuReady(PyObject* module) {
    return Ready(module, &s_menuType, "panel.Menu", "Menu", "panel.Menu() -> an empty panel.Menu\n\nMenu object", s_menuMethods, MenuNew);
}

bool PyPanelTimelineReady(PyObject* module) {
    return Ready(module, &s_timelineType, "panel.Timeline", "Timeline", "panel.Timeline(panel, id, parentId) -> panel.Timeline, the timeline control with that id\n\nTimeline object", s_timelineMethods,
                 TimelineNew);
}

// Gives null, with no Python error set, for a null object or one of another type. The handle still
// belongs to the object, so the caller must not close it.
HMenu PyPanelMenuGetHandle(PyObject* obj) {
    return obj && Py_TYPE(obj) == &s_menuType ? HandleOf(obj) : nullptr;
}

HTimeline PyPanelTimelineGetHandle(PyObject* obj) {
    return obj && Py_TYPE(obj) == &s_timelineType ? HandleOf(obj) : nullptr;
}
