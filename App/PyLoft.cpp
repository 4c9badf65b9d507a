/*
 * Wraps a CLoft in a Python object so that scripts can build swept surfaces. createLoft copies
 * three Python lists into the loft's shape, path and radius curves; a tessellate call then makes
 * the geometry that the build and append methods turn into models, collision meshes or additions
 * to an existing mesh. The loft reports failures as text in a caller's buffer, which the methods
 * here raise as ValueError with the method's name in front.
 */
#include "App/PyLoft.h"

#include <cstdio>
#include <new>

#include "App/Gfx/Loft.h"
#include "App/PyMesh.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// The loft is stored inside the Python object rather than behind a pointer, so its constructor and
// destructor have to be run by hand.
struct PyLoftObject {
    PyObject_HEAD
    CLoft loft;
};

extern PyTypeObject s_loftType;

CLoft& L(PyObject* self) { return reinterpret_cast<PyLoftObject*>(self)->loft; }

// tp_alloc only hands out zeroed memory, so the loft is constructed in place. The arguments are
// ignored, which lets createLoft pass nulls for them.
PyObject* LoftNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj)
        new (&reinterpret_cast<PyLoftObject*>(obj)->loft) CLoft;
    return obj;
}

void LoftDealloc(PyObject* self) {
    // Frees what the curves and geometry hold; tp_free knows only about the raw memory and must
    // come after.
    reinterpret_cast<PyLoftObject*>(self)->loft.~CLoft();
    Py_TYPE(self)->tp_free(self);
}

PyObject* LoftAppendMeshMethod(PyObject* self, PyObject* args) {
    PyObject* meshObj;
    if (!PyArg_ParseTuple(args, "O:appendMesh", &meshObj))
        return nullptr;
    // Null for anything but an exact mesh.Mesh. The pointer stays owned by that object, and the
    // loft adds to its mesh in place.
    CMesh* mesh = PyMeshGetMesh(meshObj);
    if (!mesh) {
        PyErr_SetString(PyExc_TypeError, "appendMesh expected a gr.Mesh.");
        return nullptr;
    }
    char why[160];
    if (!L(self).AppendToMesh(*mesh, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why))
        return PyErr_Format(PyExc_ValueError, "appendMesh: %s.", why);
    Py_RETURN_NONE;
}

// The wrapper takes over the collision mesh. A null result still gives an object, whose methods
// then raise RuntimeError.
PyObject* LoftBuildCollisionMethod(PyObject* self, PyObject*) { return PyCollisionMeshWrap(L(self).BuildCollision()); }

// Both model builds: the geoset, one submodel, slot 0 identity (the world
// transform is left at identity).
PyObject* BuildModel(PyObject* self, PyObject* materialObj, u32 format, bool pathPos, const char* method) {
    HHandle material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "Expected a gr.Material.");
        return nullptr;
    }
    char why[160];
    HHandle geoset = L(self).BuildGeoset(format, pathPos, why, sizeof why);
    if (!geoset)
        return PyErr_Format(PyExc_ValueError, "%s: %s.", method, why);
    HGrModel model = GrModelCreate(1, &geoset, &material, nullptr, nullptr);
    // The local geoset handle is closed whether or not the model was made, so neither outcome
    // leaks it.
    HandleClose(geoset);
    if (model) {
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrModelSetTransform(model, 0);
    }
    return PyGrModelWrap(model, false, method);
}

PyObject* LoftBuildModelMethod(PyObject* self, PyObject* args) {
    PyObject *materialObj, *pathPos = Py_False, *tangents = Py_False;
    if (!PyArg_ParseTuple(args, "O|OO:buildModel", &materialObj, &pathPos, &tangents))
        return nullptr;
    // The flags are compared with the True object itself, so a script passing 1 gets the same
    // result as False. Tangents pick the vertex format; pathPos is handed to the geoset builder
    // separately.
    return BuildModel(self, materialObj, tangents == Py_True ? 0x169 : 0x109, pathPos == Py_True, "buildModel");
}

PyObject* LoftBuildSkinnedModelMethod(PyObject* self, PyObject* args) {
    PyObject* materialObj;
    if (!PyArg_ParseTuple(args, "O:buildSkinnedModel", &materialObj))
        return nullptr;
    return BuildModel(self, materialObj, 0x16f, false, "buildSkinnedModel");
}

// Each O& in the format consumes two C arguments, the converter and its target, so PyArgU32
// appears once per count.
PyObject* Tessellate(PyObject* self, PyObject* args, const char* format, bool fins) {
    u32 u, v;
    if (!PyArg_ParseTuple(args, format, PyArgU32, &u, PyArgU32, &v))
        return nullptr;
    char why[160];
    if (!(fins ? L(self).TessellateFins(u, v, why, sizeof why) : L(self).Tessellate(u, v, why, sizeof why)))
        return PyErr_Format(PyExc_ValueError, "%s: %s.", fins ? "tessellateFins" : "tessellate", why);
    Py_RETURN_NONE;
}

PyObject* LoftTessellateMethod(PyObject* self, PyObject* args) {
    return Tessellate(self, args, "O&O&:tessellate", false);
}

PyObject* LoftTessellateFinsMethod(PyObject* self, PyObject* args) {
    return Tessellate(self, args, "O&O&:tessellateFins", true);
}

PyMethodDef s_loftMethods[] = {
    {"appendMesh", LoftAppendMeshMethod, METH_VARARGS, "appendMesh(mesh)\n\nAppend geometry to a mesh.Mesh."},
    {"buildCollision", LoftBuildCollisionMethod, METH_NOARGS,
     "buildCollision() -> collision.Mesh\n\nCreate collision mesh from loft geometry."},
    {"buildModel", LoftBuildModelMethod, METH_VARARGS,
     "buildModel(material, pathPos=False, tangents=False) -> gr.Model\n\nCreate model from loft geometry."},
    {"buildSkinnedModel", LoftBuildSkinnedModelMethod, METH_VARARGS,
     "buildSkinnedModel(material) -> gr.Model\n\nCreate skinned model from loft geometry."},
    {"tessellate", LoftTessellateMethod, METH_VARARGS,
     "tessellate(subdivU, subdivV)\n\nPerform tessellation to create lofted geometry."},
    {"tessellateFins", LoftTessellateFinsMethod, METH_VARARGS,
     "tessellateFins(subdivU, subdivV)\n\nPerform tessellation to create fins for lofted geometry."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* LoftCreateMethod(PyObject*, PyObject* args) {
    PyObject *shapeObj, *pathObj, *radiusObj;
    if (!PyArg_ParseTuple(args, "OOO:createLoft", &shapeObj, &pathObj, &radiusObj))
        return nullptr;
    if (!PyList_Check(shapeObj) || !PyList_Check(pathObj) || !PyList_Check(radiusObj)) {
        PyErr_SetString(PyExc_TypeError, "createLoft expected a list.");
        return nullptr;
    }
    // The object is made first and filled in place. The lists are read in the order path, radius,
    // shape, and reading stops at the first error: with bad entries at pathCurve[2] and
    // shapeCurve[0], the script hears about pathCurve[2].
    PyObject* obj = LoftNew(&s_loftType, nullptr, nullptr);
    if (!obj)
        return nullptr;
    CLoft& loft = L(obj);
    // A point that is no point names its list and place.
    char argument[48];
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pathObj) && !PyErr_Occurred(); ++i) {
        float3 p;
        PyAsFloat3(&p, PyList_GET_ITEM(pathObj, i));
        std::snprintf(argument, sizeof argument, "pathCurve[%zd]", i);
        // Called after every conversion, also a good one, so it must leave things alone when no
        // error is pending. The text has to be formatted before it.
        PyArgNamed("createLoft", argument);
        loft.path.points.Add(p);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(radiusObj) && !PyErr_Occurred(); ++i) {
        // A failed conversion yields -1, which is still added; the pending error then ends the
        // loop and the whole loft is thrown away.
        loft.radius.points.Add(float(PyFloat_AsDouble(PyList_GET_ITEM(radiusObj, i))));
        std::snprintf(argument, sizeof argument, "radiusCurve[%zd]", i);
        PyArgNamed("createLoft", argument);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shapeObj) && !PyErr_Occurred(); ++i) {
        float3 p;
        PyAsFloat3(&p, PyList_GET_ITEM(shapeObj, i));
        std::snprintf(argument, sizeof argument, "shapeCurve[%zd]", i);
        PyArgNamed("createLoft", argument);
        loft.shape.points.Add(p);
    }
    // Only the shape is marked closed here; the path's own setting is left as constructed.
    loft.shape.closed = 1;
    // One test covers all three loops, since a pending error also keeps the later ones from
    // starting. Dropping the object runs LoftDealloc on the partly filled curves.
    if (PyErr_Occurred()) {
        Py_DECREF(obj);
        return nullptr;
    }
    return obj;
}

PyMethodDef s_loftFunctions[] = {
    {"createLoft", LoftCreateMethod, METH_VARARGS,
     "createLoft(shapeCurve, pathCurve, radiusCurve) -> loft.Loft\n\nCreate a loft object."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_loftType = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "loft.Loft";
    t.tp_basicsize = sizeof(PyLoftObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "loft.Loft() -> an empty loft.Loft (loft.createLoft makes one from its three curves)\n\nLoft object";
    t.tp_methods = s_loftMethods;
    t.tp_new = LoftNew;
    t.tp_dealloc = LoftDealloc;
    return t;
}();

PyModuleDef s_loftModule = {PyModuleDef_HEAD_INIT, "loft", nullptr, -1, s_loftFunctions,
                            nullptr,               nullptr, nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyLoftInit() {
    PyObject* module = PyModule_Create(&s_loftModule);
    if (!module)
        return nullptr;
    if (PyType_Ready(&s_loftType) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The module takes this reference only if adding succeeds, hence the release on the failure
    // path.
    Py_INCREF(&s_loftType);
    if (PyModule_AddObject(module, "Loft", reinterpret_cast<PyObject*>(&s_loftType)) < 0) {
        Py_DECREF(&s_loftType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
