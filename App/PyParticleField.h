// The `particleField` script module: particleField.ParticleField, a list of
// point particles uploaded as camera-facing quads (App/Gfx/ParticleField.h)
// and drawn by a gr.Model with the script's material.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A new module, or null with the error pending.
PyObject* PyParticleFieldInit();
