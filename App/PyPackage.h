// The `package` script module: open or create the package file and run
// scripts stored in it.
#pragma once

#include <Python.h>

PyObject* PyPackageInit();
