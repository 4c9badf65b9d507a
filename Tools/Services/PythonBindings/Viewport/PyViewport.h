// The `viewport` script module: viewport.Viewport starts the viewport
// manager on a panel, passes the script's settings to it, hooks the engine's
// key and mouse events to it, and lets the script take part through a brush
// object (whose onMouseDown, onMouseMove, onMouseUp, onKeyDown and onKeyUp
// receive strokes and keys) and a render function that the manager calls
// once per view each frame. The `ui` module holds the button and key
// constants that brush methods receive (PyUi.h).
//
// One manager and one current Viewport per process: the last constructed
// Viewport is the current one; deleting an older one leaves the current one
// running.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

struct EventInfo;

extern const char PYVIEWPORT_MODULE_NAME[];

// Creates the module with its type and constants (a new reference), or null
// with the interpreter's error pending. Interpreter lock held.
PyObject* PyViewportInit();

extern PyTypeObject PyViewportType;
extern PyTypeObject PyViewportStrokeType;

// The engine event handlers the Viewport hooks (key down and up, mouse down,
// up, move, delta and wheel). They do nothing while no manager exists; the
// key handlers also while input is disabled. While the script's console
// (the one that takes the keys) is shown, key presses are left to it and
// only the releases of keys the views saw pressed reach them.
//
// The character handler runs before the console's: the backtick shows or
// hides the script's console over the views (handled); other characters
// pass on.
void PyViewportOnChar(const EventInfo* info, const void* payload);
void PyViewportOnKeyDown(const EventInfo* info, const void* payload);
void PyViewportOnKeyUp(const EventInfo* info, const void* payload);
void PyViewportOnMouseDown(const EventInfo* info, const void* payload);
void PyViewportOnMouseUp(const EventInfo* info, const void* payload);
void PyViewportOnMouseMove(const EventInfo* info, const void* payload);
void PyViewportOnMouseDelta(const EventInfo* info, const void* payload);
void PyViewportOnMouseWheel(const EventInfo* info, const void* payload);

// The current Viewport (borrowed) or null; for tests.
PyObject* PyViewportGetCurrent();
