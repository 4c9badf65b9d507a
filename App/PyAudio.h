// The `audio` script module: the music player's clock, state, level, samples
// and spectrum.
#pragma once

#include <Python.h>

PyObject* PyAudioInit();
