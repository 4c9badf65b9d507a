// The `post` script module: the post-processing surfaces (create, destroy,
// begin, end, render targets, clears, camera renders into surfaces) and every
// pass over numbered surfaces.
//
// Surface numbers, sizes, the copy's rules and the other values the engine
// checks by assertion are checked here first and raise ValueError or
// TypeError; nothing a script passes ends the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Creates the module (a new reference), or null with the error pending.
PyObject* PyPostInit();

// Whether post.create has run and its DESTROY handler is installed.
bool PyPostIsCreated();
