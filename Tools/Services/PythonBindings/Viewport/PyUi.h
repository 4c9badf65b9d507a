// The `ui` script module: the mouse-button and key constants that viewport
// brush methods receive (the engine's and the panel toolkit's key codes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern const char PYUI_MODULE_NAME[];

// Creates the module (a new reference), or null with the error pending.
PyObject* PyUiInit();
