// The `noise` script module: wavelet, Perlin and Gaussian noise, the curl of a
// potential field and the gradient-noise type noise.Noise3.
#pragma once

#include <Python.h>

PyObject* PyNoiseInit();
