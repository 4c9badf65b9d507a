/*
 * Exposes one CMeshBreaker to scripts as a Python object. Construction checks the arguments,
 * resolves the start and transform laws by name, builds the breaker and registers its model and
 * dynaset with the host's handle tracking. After that, animate passes a time to the breaker and
 * getModel returns its model wrapped for scripts. The object owns the breaker, and its
 * deallocation untracks both handles before deleting it.
 */
#include "App/PyMeshBreaker.h"

#include <cmath>

#include "App/Gfx/MeshBreaker.h"
#include "App/PyMesh.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreRand.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

struct PyMeshBreakerObject {
    PyObject_HEAD
    CMeshBreaker* breaker;
};

// Casts without a type check, so self must be an instance of s_type. The breaker is non-null,
// because MeshBreakerNew returns an object only after setting it.
CMeshBreaker* B(PyObject* self) { return reinterpret_cast<PyMeshBreakerObject*>(self)->breaker; }

PyObject* MeshBreakerNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // PyArg_ParseTuple sees only the positional arguments, so without this test keywords would be
    // ignored silently. A null or empty dict passes.
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "MeshBreaker takes no keyword arguments.");
        return nullptr;
    }
    PyObject *meshObj, *materialObj;
    const char *startName, *transformName;
    if (!PyArg_ParseTuple(args, "OOss:MeshBreaker", &meshObj, &materialObj, &startName, &transformName))
        return nullptr;
    CMesh* mesh = PyMeshGetMesh(meshObj);
    if (!mesh) {
        PyErr_SetString(PyExc_TypeError, "Expected a mesh.Mesh.");
        return nullptr;
    }
    HHandle material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "Expected a gr.Material.");
        return nullptr;
    }
    FMeshBreakerStart start = MeshBreakerFindStart(startName);
    if (!start)
        return PyErr_Format(PyExc_RuntimeError, "Invalid break start function '%s'.", startName);
    FMeshBreakerTransform transform = MeshBreakerFindTransform(transformName);
    if (!transform)
        return PyErr_Format(PyExc_RuntimeError, "Invalid break transform function '%s'.", transformName);
    // The "egg" law draws from the script's run-time generator (core.randSeed).
    MeshBreakerSetRandom(PyCoreRand);
    char why[160];
    // Built before the Python object, so a refusal has nothing to undo and MeshBreakerDealloc
    // never meets a null breaker.
    CMeshBreaker* breaker = CMeshBreaker::Create(*mesh, material, start, transform, why, sizeof why);
    if (!breaker)
        return PyErr_Format(PyExc_ValueError, "MeshBreaker: %s.", why);
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        // No object owns the breaker yet, so it is deleted here; tp_alloc has already set the
        // exception.
        delete breaker;
        return nullptr;
    }
    reinterpret_cast<PyMeshBreakerObject*>(obj)->breaker = breaker;
    // Tracked: the model and dynaset of a breaker a script thread still holds
    // at the end of the run are closed by the shut-down (the model first).
    PyTrackAddHandle(breaker->Model());
    PyTrackAddHandle(breaker->Dynaset());
    return obj;
}

void MeshBreakerDealloc(PyObject* self) {
    // Both handles are read from the breaker, so untracking has to come before the delete.
    PyTrackRemoveHandle(B(self)->Dynaset());
    PyTrackRemoveHandle(B(self)->Model());
    delete B(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* MeshBreakerAnimate(PyObject* self, PyObject* args) {
    float time;
    if (!PyArg_ParseTuple(args, "f:animate", &time))
        return nullptr;
    // Also catches finite Python numbers too large for a float: 1e39 becomes infinity when
    // narrowed.
    if (!std::isfinite(time)) {
        PyErr_SetString(PyExc_ValueError, "animate: the time must be a finite number.");
        return nullptr;
    }
    if (!B(self)->Animate(time)) {
        PyErr_SetString(PyExc_ValueError, "animate: the time moves fragments beyond the float range.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* MeshBreakerGetModel(PyObject* self, PyObject*) {
    // The wrapper receives a duplicate; the breaker's own handle stays tracked until
    // MeshBreakerDealloc.
    return PyGrModelWrap(HandleDuplicate(B(self)->Model()), false, "getModel");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyMethodDef s_methods[] = {
    {"animate", MeshBreakerAnimate, METH_VARARGS, "animate(time)\n\nAnimate the mesh breaking."},
    {"getModel", MeshBreakerGetModel, METH_NOARGS, "getModel() -> gr.Model\n\nGet model."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject s_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "meshBreaker.MeshBreaker";
    t.tp_basicsize = sizeof(PyMeshBreakerObject);
    // Without Py_TPFLAGS_BASETYPE scripts cannot subclass the type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "meshBreaker.MeshBreaker(mesh, material, startName, transformName) -> meshBreaker.MeshBreaker\n\n"
        "MeshBreaker object";
    t.tp_methods = s_methods;
    t.tp_new = MeshBreakerNew;
    t.tp_dealloc = MeshBreakerDealloc;
    return t;
}();

PyMethodDef s_functions[] = {{nullptr, nullptr, 0, nullptr}};
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "meshBreaker", nullptr, -1, s_functions,
                        nullptr,               nullptr,       nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyMeshBreakerInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    // Fills the inherited slots, among them the tp_alloc and tp_free that MeshBreakerNew and
    // MeshBreakerDealloc call.
    if (PyType_Ready(&s_type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject takes over this reference only on success, so the failure branch drops it
    // itself.
    Py_INCREF(&s_type);
    if (PyModule_AddObject(module, "MeshBreaker", reinterpret_cast<PyObject*>(&s_type)) < 0) {
        Py_DECREF(&s_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
