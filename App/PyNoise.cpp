/*
 * Exposes the noise generators to scripts as plain functions and as a type that keeps its own
 * generator state. The functions convert their arguments, with PyModuleAsFloat3 for vectors, call
 * the generator and box the result. A Noise3 object is seeded by its init method and then read
 * through get. PyNoiseInit readies the type before adding it to the module.
 */
#include "App/PyNoise.h"

#include <strings.h>

#include <vector>

#include "App/Gfx/Noise.h"
#include "App/PyModuleType.h"
#include "Tools/Services/PythonBindings/PyCoreRand.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// The Python header must come first, since the methods cast between PyObject and this struct. The
// generator lies inside the object and is freed along with it.
struct PyNoise3 {
    PyObject_HEAD
    Noise3 gen;
};

PyObject* NoiseCurlMethod(PyObject*, PyObject* args) {
    PyObject*   posObj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os:curl", &posObj, &name))
        return nullptr;
    float p[3];
    if (!PyModuleAsFloat3(p, posObj))
        return nullptr;
    NoisePotential potential;
    // Names are compared without regard to case, so "Ripple" works; an unknown one raises
    // RuntimeError.
    if (strcasecmp(name, "noise") == 0)
        potential = NOISE_POTENTIAL_NOISE;
    else if (strcasecmp(name, "ripple") == 0)
        potential = NOISE_POTENTIAL_RIPPLE;
    else
        return PyErr_Format(PyExc_RuntimeError, "Invalid potential function '%s'.", name);
    float c[3];
    NoiseCurl(c, p, potential);
    return PyFloat3FromVector(float3{c[0], c[1], c[2]});
}

// Draws its random numbers from PyCoreRand, so successive calls advance that source.
PyObject* NoiseGaussianMethod(PyObject*, PyObject*) { return PyFloat_FromDouble(NoiseGaussian(PyCoreRand)); }

PyObject* NoisePerlinMethod(PyObject*, PyObject* args) {
    float x, y, z;
    if (!PyArg_ParseTuple(args, "fff:noise", &x, &y, &z))
        return nullptr;
    return PyFloat_FromDouble(PerlinNoise(x, y, z));
}

PyObject* NoiseWaveletMethod(PyObject*, PyObject* args) {
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "O:waveletNoise", &posObj))
        return nullptr;
    float p[3];
    if (!PyModuleAsFloat3(p, posObj))
        return nullptr;
    return PyFloat_FromDouble(WaveletNoise(p));
}

PyObject* NoiseMultibandMethod(PyObject*, PyObject* args) {
    PyObject *posObj, *normalObj, *weightsObj;
    int firstBand;  // negative band numbers are fine; ints beyond 32 bits raise
    if (!PyArg_ParseTuple(args, "OOiO:waveletNoiseMultiband", &posObj, &normalObj, &firstBand, &weightsObj))
        return nullptr;
    float p[3], normal[3];
    if (!PyModuleAsFloat3(p, posObj))
        return nullptr;
    // None switches the projection off. The normal then stays unset, and a null pointer is passed
    // in its place below.
    bool project = normalObj != Py_None;
    if (project && !PyModuleAsFloat3(normal, normalObj))
        return nullptr;
    // The unchecked tuple macros below need a real tuple; a list is refused as well.
    if (!PyTuple_Check(weightsObj)) {
        PyErr_SetString(PyExc_TypeError, "waveletNoiseMultiband: bandweights must be a tuple");
        return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(weightsObj);
    // The count is passed on as a u32, so a larger one is refused rather than cut.
    if (count > 0xFFFFFFFF) {
        PyErr_SetString(PyExc_ValueError, "waveletNoiseMultiband: too many band weights");
        return nullptr;
    }
    std::vector<float> weights(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        double w = PyFloat_AsDouble(PyTuple_GET_ITEM(weightsObj, i));
        // -1.0 is a legitimate weight, so only a pending exception marks a failed conversion.
        if (w == -1.0 && PyErr_Occurred())
            return nullptr;
        weights[i] = static_cast<float>(w);
    }
    // Weight i belongs to band firstBand + i: with firstBand -2 and three weights, the bands are
    // -2, -1 and 0.
    return PyFloat_FromDouble(WaveletMultibandNoise(p, 0.0f, project ? normal : nullptr,
                                                    firstBand, static_cast<u32>(count),
                                                    weights.data()));
}

// ---------------------------------------------------------------------------
// noise.Noise3

int Noise3InitMethod(PyObject* self, PyObject* args, PyObject* kwds) {
    // One optional positional start value, as the documented format says.
    unsigned startValue = 12345;
    // Keywords are refused although the type's documentation names the argument seed: Noise3(5)
    // works, Noise3(seed=5) raises TypeError. Without an argument the start value is 12345.
    if (!_PyArg_NoKeywords("Noise3", kwds) || !PyArg_ParseTuple(args, "|O&:Noise3", PyArgU32, &startValue))
        return -1;
    // Runs on each init call, so calling __init__ again on an existing object starts its generator
    // anew.
    Noise3Init(&reinterpret_cast<PyNoise3*>(self)->gen, startValue);
    return 0;
}

PyObject* Noise3GetMethod(PyObject* self, PyObject* args) {
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "O:get", &posObj))
        return nullptr;
    float p[3];
    if (!PyModuleAsFloat3(p, posObj))
        return nullptr;
    return PyFloat_FromDouble(Noise3Get(&reinterpret_cast<PyNoise3*>(self)->gen, p));
}

PyMethodDef s_noise3Methods[] = {
    {"get", Noise3GetMethod, METH_VARARGS, "get(pos) -> float\n\nGet noise at a location in space"},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Filled by a lambda that runs once, during static initialisation. Fields not named here stay zero
// until PyType_Ready fills in what it inherits, such as the deallocator.
PyTypeObject s_noise3Type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "noise.Noise3";
    t.tp_basicsize = sizeof(PyNoise3);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "noise.Noise3(seed=12345) -> Noise3 object";
    t.tp_methods = s_noise3Methods;
    t.tp_init = Noise3InitMethod;
    t.tp_new = PyType_GenericNew;
    return t;
}();
#pragma GCC diagnostic pop

PyMethodDef s_noiseMethods[] = {
    {"curl", NoiseCurlMethod, METH_VARARGS,
     "curl(pos, function) -> float3\n\nComputes the curl of a potential field.  Available functions:\nnoise : "
     "wavelet noise\nripple : ripple spreading from origin"},
    {"gaussian", NoiseGaussianMethod, METH_NOARGS, "gaussian() -> float\n\nReturns Gaussian noise in range -1 to 1."},
    {"perlin", NoisePerlinMethod, METH_VARARGS, "perlin(x, y, z) -> float\n\nPerlin noise."},
    {"wavelet", NoiseWaveletMethod, METH_VARARGS,
     "wavelet(pos) -> float\n\nPixar's wavelet noise.  Use a float3 for pos."},
    {"multibandWavelet", NoiseMultibandMethod, METH_VARARGS,
     "multibandWavelet(pos, normal, firstBand, bandweights) -> float\n\nPixar's multiband wavelet noise.  The normal "
     "is optional, specify None to skip projection."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_noiseModule = {PyModuleDef_HEAD_INIT, "noise", nullptr, -1, s_noiseMethods,
                             nullptr,               nullptr, nullptr, nullptr};

}  // namespace

PyObject* PyNoiseInit() {
    PyObject* module = PyModule_Create(&s_noiseModule);
    if (!module)
        return nullptr;
    // The type must be ready before scripts can reach it through the module.
    if (PyType_Ready(&s_noise3Type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The module's reference to the static type. PyModule_AddObject takes it over only on success,
    // so the failure path returns it.
    Py_INCREF(&s_noise3Type);
    if (PyModule_AddObject(module, "Noise3", reinterpret_cast<PyObject*>(&s_noise3Type)) < 0) {
        Py_DECREF(&s_noise3Type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
