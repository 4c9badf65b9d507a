// The `video` script module: video.AviWriter captures frames into AVI files.
#pragma once

#include <Python.h>

PyObject* PyVideoInit();
