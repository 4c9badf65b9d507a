// The `package` script module: open or create the package file, run scripts
// stored in it, and load materials, meshes, textures, cube maps and XML
// documents out of it.
#pragma once

#include <Python.h>

PyObject* PyPackageInit();
