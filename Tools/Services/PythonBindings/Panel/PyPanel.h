// The `panel` script module: panel windows of controls (panel.Panel), value
// cells that controls edit in place (panel.Bind), popup menus (panel.Menu)
// and timelines (panel.Timeline), and the module functions that pump the
// panels' messages, pick the colour scheme and show message boxes.
//
// Everything a script can get wrong (a wrong type, an unknown or duplicate
// control id, a placement outside the five relations, a panel without a
// window, a call that would pull a control out from under its own callback)
// raises a Python exception; nothing a script passes ends the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"

// The name the module is registered under in sys.modules.
extern const char PYPANEL_MODULE_NAME[];

// Creates the module with its functions, types and constants (a new
// reference), or null with the interpreter's error pending. Interpreter lock
// held.
PyObject* PyPanelInit();

// The Panel type. PyPanelCheck: the object is a panel.Panel.
extern PyTypeObject PyPanelType;
inline bool PyPanelCheck(PyObject* obj) { return Py_TYPE(obj) == &PyPanelType; }

// A new Panel object (reference count 1) without a handle, without an event
// callback and without a user object, linked into the live panels; null with
// MemoryError pending. The caller gives it its handle with PyPanelSetHandle.
// For modules that open panels of their own and hand them to scripts.
PyObject* PyPanelAlloc();
// Gives a Panel from PyPanelAlloc its handle, which the object then owns (it
// is tracked, and closed when the object goes), and starts the cycle
// collector's tracking of the object. Once per object.
void PyPanelSetHandle(PyObject* panel, HPanel handle);
// The handle of a Panel (still the object's), or null for any other object
// and for a Panel without one.
HPanel PyPanelGetHandle(PyObject* obj);

// Drops every script object that live panels hold (event callbacks, user
// objects, change and menu callbacks with their user data, bound values) and
// clears the pointers: after this, pumping messages calls no script. The
// program runs it under the interpreter lock before the interpreter is
// finalised; the panels and their handles go later, with the tracked handles.
void PyPanelDropReferences();

// Live panels (Panel objects not yet deallocated) and panels whose object is
// gone while their controls still hold bound values (their handle closes at
// the next safe point); for tests.
u32 PyPanelLiveCount();
u32 PyPanelPendingCloseCount();
