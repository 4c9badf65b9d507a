/*
 * Lets Python scripts collect particles and draw them through a model. Each script object owns one
 * CParticleField from its creation to its deallocation: add and clear edit the particle list,
 * update brings the drawn data up to date with it, and createModel makes a model of the field with
 * a given material. add converts all of its arguments before it touches the field, so a bad
 * argument adds nothing.
 */
#include "App/PyParticleField.h"

#include <cmath>

#include "App/Gfx/ParticleField.h"
#include "App/PyModuleType.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

struct PyParticleFieldObject {
    PyObject_HEAD
    CParticleField* field;
};

CParticleField* F(PyObject* self) { return reinterpret_cast<PyParticleFieldObject*>(self)->field; }

// The field is made before the Python object, so ParticleFieldDealloc, which reads the field
// without a null test, never meets an object that lacks one.
PyObject* ParticleFieldNew(PyTypeObject* type, PyObject*, PyObject*) {
    CParticleField* field = ParticleFieldCreate();
    if (!field)
        return PyErr_Format(PyExc_RuntimeError, "ParticleField: the graphics core refused the dynaset.");
    PyObject* obj = type->tp_alloc(type, 0);
    // No object owns the field yet, so it has to be destroyed here; tp_alloc has left its error
    // pending.
    if (!obj) {
        ParticleFieldDestroy(field);
        return nullptr;
    }
    reinterpret_cast<PyParticleFieldObject*>(obj)->field = field;
    // Tracked: the dynaset of a field a script thread still holds at the end
    // of the run is closed by the shut-down.
    PyTrackAddHandle(field->dynaset);
    return obj;
}

// The handle is read out of the field, so the untracking has to come before the destroy.
void ParticleFieldDealloc(PyObject* self) {
    PyTrackRemoveHandle(F(self)->dynaset);
    ParticleFieldDestroy(F(self));
    Py_TYPE(self)->tp_free(self);
}

// One colour component scaled to 0..255 and floored; its low 8 bits.
// Values the floor cannot take (negative, not a number, beyond 0x3FFFFF
// after scaling) are held at the ends of that range.
u32 Channel(float c) {
    const double scaled = std::floor(double(c) * 255.0);
    // Written as a negated >= so that a NaN, which fails every comparison, gives 0 as well.
    if (!(scaled >= 0.0))
        return 0;
    // Held before the cast, since converting a double too large for u32 is undefined. The mask
    // wraps instead of saturating: 1.0 gives 255, but 1.5 gives 382 and so 126.
    return u32(scaled > 0x3FFFFF ? 0x3FFFFF : scaled) & 0xFF;
}

// The particle colour of a script value; false with the error pending.
bool AsColor(u32* out, PyObject* obj) {
    // An int is taken as already packed, in the layout the float branch builds: w in the top byte,
    // then x, y and z. The floats (1, 0.5, 0, 1) give 0xFFFF7F00.
    if (PyLong_Check(obj)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
        // A negative int, or one beyond 64 bits, fails in the conversion with Python's own error;
        // that is cleared so every int out of range gets the same message.
        if (PyErr_Occurred() || value > 0xFFFFFFFFull) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "add: a packed colour is an int from 0 to 0xFFFFFFFF.");
            return false;
        }
        *out = u32(value);
        return true;
    }
    float4 c;
    PyAsFloat4(&c, obj);
    if (PyErr_Occurred())
        return false;
    *out = (Channel(c.w) << 24) | (Channel(c.x) << 16) | (Channel(c.y) << 8) | Channel(c.z);
    return true;
}

PyObject* ParticleFieldAddMethod(PyObject* self, PyObject* args) {
    PyObject *posObj, *paramObj, *colorObj;
    if (!PyArg_ParseTuple(args, "OOO:add", &posObj, &paramObj, &colorObj))
        return nullptr;
    Particle p;
    PyAsFloat3(&p.pos, posObj);
    if (!PyArgNamed("add", "pos"))
        return nullptr;
    PyAsFloat2(&p.param, paramObj);
    if (!PyArgNamed("add", "param"))
        return nullptr;
    if (!AsColor(&p.color, colorObj)) {
        if (PyErr_ExceptionMatches(PyExc_TypeError))  // the range error names its call already
            PyArgNamed("add", "color");
        return nullptr;
    }
    ParticleFieldAdd(F(self), p);
    Py_RETURN_NONE;
}

PyObject* ParticleFieldClearMethod(PyObject* self, PyObject*) {
    ParticleFieldClear(F(self));
    Py_RETURN_NONE;
}

PyObject* ParticleFieldCreateModelMethod(PyObject* self, PyObject* args) {
    PyObject* materialObj;
    if (!PyArg_ParseTuple(args, "O:createModel", &materialObj))
        return nullptr;
    // A zero handle means the object is not a gr.Material.
    HHandle material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "Expected a gr.Material.");
        return nullptr;
    }
    return PyGrModelWrap(ParticleFieldCreateModel(F(self), material), false, "createModel");
}

PyObject* ParticleFieldUpdateMethod(PyObject* self, PyObject*) {
    // add reports no limit, so a script learns of an overfull list only here.
    if (!ParticleFieldUpdate(F(self)))
        return PyErr_Format(PyExc_ValueError, "update: a field draws at most %u particles, not %u.",
                            PARTICLE_FIELD_MAX_PARTICLES, F(self)->particles.Count());
    Py_RETURN_NONE;
}

PyMethodDef s_methods[] = {
    {"add", ParticleFieldAddMethod, METH_VARARGS, "add(pos, param, color)"},
    {"clear", ParticleFieldClearMethod, METH_VARARGS, "clear()"},
    {"createModel", ParticleFieldCreateModelMethod, METH_VARARGS, "createModel(material) -> gr.Model"},
    {"update", ParticleFieldUpdateMethod, METH_VARARGS, "update()"},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_type = PyModuleTypeObject("particleField.ParticleField", sizeof(PyParticleFieldObject),
                                          "particleField.ParticleField() -> an empty particleField.ParticleField\n\nParticleField object", s_methods, ParticleFieldNew, ParticleFieldDealloc);

// The -1 says that the module keeps its state in globals, here the static type, and so does not
// support sub-interpreters.
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "particleField", nullptr, -1, nullptr,
                        nullptr,               nullptr,         nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyParticleFieldInit() { return PyModuleWithType(&s_module, &s_type, "ParticleField"); }
