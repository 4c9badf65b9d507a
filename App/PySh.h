// The `sh` script module: sh.Sh, third-order spherical-harmonic light built
// from lights or an HDR cube map and applied to a gr.Model's shaders.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A new module, or null with the error pending.
PyObject* PyShInit();
