/*
 * Keeps 27 floats of spherical-harmonic light inside a Python object, where scripts can add lights
 * to them, scale them, read or replace them and apply them to a model. In memory they lie nine to
 * a channel, while the lists of get and set put the three channels of one coefficient side by
 * side, so a list index is not a memory index. Arguments are converted before the coefficients are
 * changed.
 */
#include "App/PySh.h"

#include <cstring>

#include "App/Gfx/Sh.h"
#include "App/PyModuleType.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// The coefficients are held by value, so they live exactly as long as the object and there is no
// pointer to test or free.
struct PyShObject {
    PyObject_HEAD
    ShCoefficients sh;
};

// Declared ahead because ShAddMethod compares against the type, while the type's definition needs
// the method table and so ShAddMethod.
extern PyTypeObject s_shType;

// The cast is unchecked: pass only self or an object whose type has been tested.
ShCoefficients& S(PyObject* self) { return reinterpret_cast<PyShObject*>(self)->sh; }

// The 27 coefficients channel by channel (red 0..8, green, blue).
float* Flat(PyObject* self) { return S(self).r; }
// Flat runs from r on through g and b as one array of 27, which holds only while the struct has no
// padding and no further member.
static_assert(sizeof(ShCoefficients) == 27 * sizeof(float), "three sets of nine, no gaps");

// A new object starts at zero light, so the first light added is the whole sum. A failed
// allocation returns null with Python's error still pending.
PyObject* ShNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj)
        std::memset(&S(obj), 0, sizeof(ShCoefficients));
    return obj;
}

// The type is static, so an instance holds no reference to it that would have to be dropped here.
void ShDealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* ShAddMethod(PyObject* self, PyObject* args) {
    PyObject* other;
    if (!PyArg_ParseTuple(args, "O:add", &other))
        return nullptr;
    // The type must match exactly, because Flat would read any other object's memory as
    // coefficients.
    if (Py_TYPE(other) != &s_shType)
        return PyErr_Format(PyExc_TypeError, "add expected an sh.Sh, not %s.", Py_TYPE(other)->tp_name);
    // Copied first: adding an object to itself doubles it.
    float source[27];
    std::memcpy(source, Flat(other), sizeof source);
    for (u32 i = 0; i < 27; ++i)
        Flat(self)[i] += source[i];
    Py_RETURN_NONE;
}

PyObject* ShAddDirectionalLightMethod(PyObject* self, PyObject* args) {
    PyObject *dirObj, *colorObj;
    if (!PyArg_ParseTuple(args, "OO:addDirectionalLight", &dirObj, &colorObj))
        return nullptr;
    float dir[3], color[3];
    // Both vectors are read before the light is added, so a bad colour leaves the sum as it was.
    if (!PyModuleAsFloat3(dir, dirObj) || !PyModuleAsFloat3(color, colorObj))
        return nullptr;
    ShAddDirectionalLight(&S(self), dir, color);
    Py_RETURN_NONE;
}

PyObject* ShAddHemisphericalLightMethod(PyObject* self, PyObject* args) {
    PyObject *dirObj, *topObj, *bottomObj;
    if (!PyArg_ParseTuple(args, "OOO:addHemispheicalLight", &dirObj, &topObj, &bottomObj))
        return nullptr;
    float dir[3], top[3], bottom[3];
    if (!PyModuleAsFloat3(dir, dirObj) || !PyModuleAsFloat3(top, topObj) ||
        !PyModuleAsFloat3(bottom, bottomObj))
        return nullptr;
    ShAddHemisphericalLight(&S(self), dir, top, bottom);
    Py_RETURN_NONE;
}

PyObject* ShApplyMethod(PyObject* self, PyObject* args) {
    PyObject* modelObj;
    if (!PyArg_ParseTuple(args, "O:apply", &modelObj))
        return nullptr;
    // A zero handle means the argument is not a gr.Model.
    HHandle model = PyGrModelHandle(modelObj);
    if (!model)
        return PyErr_Format(PyExc_TypeError, "apply expected a gr.Model, not %s.", Py_TYPE(modelObj)->tp_name);
    ShApply(model, S(self));
    Py_RETURN_NONE;
}

// Item i is channel i % 3 of coefficient i / 3: items 0, 1 and 2 are r[0], g[0] and b[0], and item
// 14 is b[4]. ShSetMethod reads the same order, so a list from get can be passed straight back to
// set.
PyObject* ShGetMethod(PyObject* self, PyObject*) {
    PyObject* list = PyList_New(27);
    if (!list)
        return nullptr;
    const ShCoefficients& sh = S(self);
    const float* channels[3] = {sh.r, sh.g, sh.b};
    for (u32 i = 0; i < 27; ++i) {
        PyObject* value = PyFloat_FromDouble(channels[i % 3][i / 3]);
        if (!value) {
            // Slots not yet filled are null, which the list's own clean-up accepts, so a
            // half-built list can simply be released.
            Py_DECREF(list);
            return nullptr;
        }
        // The macro takes over the reference to value, so it is not released here.
        PyList_SET_ITEM(list, i, value);
    }
    return list;
}

PyObject* ShProjectCubemapMethod(PyObject* self, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:projectCubemap", &name))
        return nullptr;
    wchar path[PATH_MAX_CHARS];
    if (!PyModuleWidePath(name, path, "projectCubemap"))
        return nullptr;
    ShProjectCubeMapFile(&S(self), path);
    Py_RETURN_NONE;
}

PyObject* ShScaleMethod(PyObject* self, PyObject* args) {
    float value;
    if (!PyArg_ParseTuple(args, "f:scale", &value))
        return nullptr;
    // The factor has no range check: 0.5 halves the light, and a negative factor turns its sign.
    for (u32 i = 0; i < 27; ++i)
        Flat(self)[i] *= value;
    Py_RETURN_NONE;
}

PyObject* ShSetMethod(PyObject* self, PyObject* args) {
    PyObject* list;
    if (!PyArg_ParseTuple(args, "O:set", &list))
        return nullptr;
    // PyList_GET_SIZE and PyList_GET_ITEM do no checking of their own, so a tuple or other
    // sequence has to be refused first.
    if (!PyList_CheckExact(list))
        return PyErr_Format(PyExc_TypeError, "set expected a list, not %s.", Py_TYPE(list)->tp_name);
    if (PyList_GET_SIZE(list) != 27)
        return PyErr_Format(PyExc_ValueError, "set expected a list of 27 numbers, not %zd items.",
                            PyList_GET_SIZE(list));
    // Read whole before anything changes, so that a bad item leaves the
    // object as it was.
    float values[27];
    for (u32 i = 0; i < 27; ++i) {
        values[i] = float(PyFloat_AsDouble(PyList_GET_ITEM(list, i)));
        // PyFloat_AsDouble returns -1 on failure, which is also a valid coefficient, so only the
        // pending error tells the two apart.
        if (PyErr_Occurred())
            return nullptr;
    }
    // The inverse of ShGetMethod: item 5 goes to channel 5 % 3 = 2, coefficient 5 / 3 = 1, which
    // is b[1].
    ShCoefficients& sh = S(self);
    float* channels[3] = {sh.r, sh.g, sh.b};
    for (u32 i = 0; i < 27; ++i)
        channels[i % 3][i / 3] = values[i];
    Py_RETURN_NONE;
}

PyMethodDef s_shMethods[] = {
    {"add", ShAddMethod, METH_VARARGS, "add(sh)\n\nAdd in another SH."},
    {"addDirectionalLight", ShAddDirectionalLightMethod, METH_VARARGS,
     "addDirectionalLight(dir, color)\n\nAdd a directional light."},
    {"addHemisphericalLight", ShAddHemisphericalLightMethod, METH_VARARGS,
     "addHemisphericalLight(dir, top, bottom)\n\nAdd a hemispherical light."},
    {"apply", ShApplyMethod, METH_VARARGS, "apply(model)\n\nApply SH shader constants to a gr.Model."},
    {"get", ShGetMethod, METH_VARARGS, "get() -> list\n\nGet list of floats that make up the SH."},
    {"projectCubemap", ShProjectCubemapMethod, METH_VARARGS,
     "projectCubemap(filename)\n\nProject HDR cubemap into SH basis."},
    {"scale", ShScaleMethod, METH_VARARGS, "scale(value)\n\nScale the SH by a value."},
    {"set", ShSetMethod, METH_VARARGS, "set(list)\n\nSet list of floats that make up the SH."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The size given here makes tp_alloc reserve room for the coefficients behind the object head.
PyTypeObject s_shType =
    PyModuleTypeObject("sh.Sh", sizeof(PyShObject), "sh.Sh() -> an sh.Sh of zero light\n\nSh object", s_shMethods, ShNew, ShDealloc);

PyModuleDef s_shModule = {PyModuleDef_HEAD_INIT, "sh", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyShInit() { return PyModuleWithType(&s_shModule, &s_shType, "Sh"); }
