// The `curve` script module: curve.Curve, a keyed curve that scripts
// evaluate, read from and save to XML elements, and edit by hand in an
// editor window that follows the music.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

// Creates the module (a new reference), or returns null with the error
// pending. Needs the interpreter lock.
PyObject* PyCurveInit();

// Closes every open curve editor (its window and handles) and empties the
// module's list of curves with an editor; the curve objects themselves stay
// usable. Called at shut-down while the interpreter still runs, before the
// tracked handles are released.
void PyCurveShutdown();

// The number of curves with an open editor.
u32 PyCurveGetEditorCount();
