/*
 * Provides two script types: an editable triangle mesh and a collision mesh built from one for ray
 * queries. A mesh object owns a CMesh on the heap; set and load build a complete replacement first
 * and swap it in only on success, so a failed call leaves the old data as it was. Calls that hand
 * the data to code relying on its invariants run CheckMesh beforehand. The functions at the end
 * let other C++ code borrow a mesh or wrap one it has made, and the wrappers take ownership even
 * when they fail.
 */
#include "App/PyMesh.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "App/Gfx/Collision.h"
#include "App/Gfx/Mesh.h"
#include "App/Gfx/MeshFile.h"
#include "App/PyModuleType.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrDynaset.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

// The object owns the mesh, and M dereferences the pointer without a test, so every way of making
// one must set it. The load and set methods replace the pointer, so a CMesh pointer or reference
// taken earlier is dangling after they succeed.
struct PyMeshObject {
    PyObject_HEAD
    CMesh* mesh;
};

// Holds one reference, released in dealloc. Unlike the mesh above, the pointer may be null, which
// HasCollision turns into an error.
struct PyCollisionObject {
    PyObject_HEAD
    ICollisionMesh* collision;
};

extern PyTypeObject s_meshType;
extern PyTypeObject s_collisionType;

CMesh& M(PyObject* self) { return *reinterpret_cast<PyMeshObject*>(self)->mesh; }

// ValueError naming the method when the mesh breaks its invariants (or,
// for what goes to the graphics core, has a position that is not finite).
bool CheckMesh(const CMesh& mesh, const char* method, bool finite = false) {
    char why[160];
    // The finite test runs only once the structure has passed, and whichever check fails has
    // written the reason into the buffer.
    if (MeshCheck(mesh, why, sizeof why) && (!finite || MeshCheckFinite(mesh, why, sizeof why)))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: the mesh is not valid: %s.", method, why);
    return false;
}

// ---------------------------------------------------------------------------
// mesh.Mesh

PyObject* MeshNew(PyTypeObject* type, PyObject*, PyObject*) {
    // The constructor arguments are ignored; filling the mesh is left to set, load or a loft's
    // appendMesh.
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj)
        reinterpret_cast<PyMeshObject*>(obj)->mesh = new CMesh;
    return obj;
}

void MeshDealloc(PyObject* self) {
    delete reinterpret_cast<PyMeshObject*>(self)->mesh;
    Py_TYPE(self)->tp_free(self);
}

// The one argument as a gr object's handle; null with TypeError (the text
// given) when it is not one, or with the argument error.
HHandle HandleArg(PyObject* args, const char* format, HHandle (*reader)(PyObject*), const char* text) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, format, &obj))
        return nullptr;
    // The reader decides which kind of gr object is accepted. The callers here use the handle for
    // the length of the call and do not close it.
    HHandle handle = reader(obj);
    if (!handle)
        PyErr_SetString(PyExc_TypeError, text);
    return handle;
}

PyObject* MeshBuildModelMethod(PyObject* self, PyObject* args) {
    HHandle material = HandleArg(args, "O:buildModel", PyGrMaterialHandle, "Expected a gr.Material.");
    // The order matters: without a material an error is already pending, and the mesh check must
    // not run on top of it.
    if (!material || !CheckMesh(M(self), "buildModel", true))
        return nullptr;
    return PyGrModelWrap(MeshBuildModel(M(self), material), false, "buildModel");
}

// The one argument as a float4x3's floats; null with TypeError when it is
// not one, or with the argument error.
const float4x3* MatrixArg(PyObject* args, const char* format) {
    PyObject* matrixObj;
    if (!PyArg_ParseTuple(args, format, &matrixObj))
        return nullptr;
    if (!PyFloat4x3Check(matrixObj)) {
        PyErr_SetString(PyExc_TypeError, "Expected a float4x3.");
        return nullptr;
    }
    // Points into the Python object, which the caller's argument tuple keeps alive for the length
    // of the method.
    return PyFloat4x3AsMatrix(matrixObj);
}

PyObject* MeshFindTrisInBoxMethod(PyObject* self, PyObject* args) {
    const float4x3* matrix = MatrixArg(args, "O:findTrisInBox");
    if (!matrix || !CheckMesh(M(self), "findTrisInBox", true))
        return nullptr;
    TArray<float3, 21> points;
    MeshFindTrianglesInBox(M(self), *matrix, &points);
    PyObject* list = PyList_New(points.Count());
    // If the list could not be made the loop is skipped and the null is returned with its error
    // pending.
    for (u32 i = 0; list && i < points.Count(); ++i) {
        PyObject* p = PyFloat3FromVector(points[i]);
        if (!p) {
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to the new float3, so it is not released here. Entries not yet
        // filled are null, which the list's own clean-up accepts on the failure path above.
        PyList_SET_ITEM(list, i, p);
    }
    return list;
}

PyObject* BoundsTuple(const float3& a, const float3& b) {
    PyObject* first = PyFloat3FromVector(a);
    // Each step runs only if the one before gave an object, so the first error survives to the
    // caller. PyTuple_Pack takes its own references, which is why both locals are dropped on
    // success as well.
    PyObject* second = first ? PyFloat3FromVector(b) : nullptr;
    PyObject* tuple = second ? PyTuple_Pack(2, first, second) : nullptr;
    Py_XDECREF(first);
    Py_XDECREF(second);
    return tuple;
}

PyObject* MeshGetBoundsMethod(PyObject* self, PyObject*) {
    const MeshBounds b = MeshGetBounds(M(self));
    return BoundsTuple(b.min, b.max);
}

PyObject* MeshLoadMethod(PyObject* self, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:load", &name))
        return nullptr;
    wchar path[PATH_MAX_CHARS];
    // A name that cannot be turned into a path raises, while a file that does not load only
    // returns False, so scripts have to test the result.
    if (!PyModuleWidePath(name, path, "load"))
        return nullptr;
    CMesh* loaded = MeshLoad(path);
    if (!loaded)
        Py_RETURN_FALSE;
    // The old mesh goes only now that the new one is complete; after a failed load the object
    // still holds its former data.
    delete reinterpret_cast<PyMeshObject*>(self)->mesh;
    reinterpret_cast<PyMeshObject*>(self)->mesh = loaded;
    Py_RETURN_TRUE;
}

PyObject* MeshSaveMethod(PyObject* self, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:save", &name))
        return nullptr;
    wchar path[PATH_MAX_CHARS];
    if (!PyModuleWidePath(name, path, "save"))
        return nullptr;
    // A failed write comes back as False, not as an exception.
    return PyBool_FromLong(MeshSave(M(self), path));
}

PyObject* MeshReduceMethod(PyObject* self, PyObject* args) {
    float error;
    if (!PyArg_ParseTuple(args, "f:reduce", &error))
        return nullptr;
    MeshReduce(M(self), error);
    Py_RETURN_TRUE;
}

PyObject* MeshRelaxMethod(PyObject* self, PyObject* args) {
    u32 iterations;
    if (!PyArg_ParseTuple(args, "O&:relax", PyArgU32, &iterations))
        return nullptr;
    if (!CheckMesh(M(self), "relax"))
        return nullptr;
    // A stop ends the passes early, also one that came while the call was
    // on its way in; the mesh keeps those done so far.
    CStopScope scope;
    // MeshRelax returns the number of passes it finished, so a smaller number means it was cut
    // short. If 10 were asked for, 4 were done and a stop is raised, the script gets the exception
    // and the mesh keeps the 4 passes. A stop that arrives after the last pass is not raised here.
    if (MeshRelax(M(self), iterations) < iterations && ScriptHostRaiseStop())
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject* MeshTransformMethod(PyObject* self, PyObject* args) {
    const float4x3* matrix = MatrixArg(args, "O:transform");
    if (!matrix)
        return nullptr;
    // Changes the mesh in place, so calling it twice applies the matrix twice.
    MeshTransform(M(self), *matrix);
    Py_RETURN_NONE;
}

PyObject* MeshUpdateDynasetMethod(PyObject* self, PyObject* args) {
    HHandle dynaset = HandleArg(args, "O:updateDynaset", PyGrDynasetHandle, "Expected a gr.Dynaset.");
    const CMesh& mesh = M(self);
    if (!dynaset || !CheckMesh(mesh, "updateDynaset", true))
        return nullptr;
    // The dynaset's own vertex format decides what is written, not the mesh's.
    const u32 format = IGrDynasetFromHandle(dynaset)->GetFvf();
    // This format needs one normal per position. A mesh with 8 positions and no normals is stopped
    // here with both counts in the message, before the update reads the arrays together.
    if (format == (GR_FVF_POSITION | GR_FVF_NORMAL) && mesh.normals.Count() != mesh.positions.Count())
        return PyErr_Format(PyExc_ValueError, "updateDynaset: the dynaset takes normals; the mesh has %u for %u vertices.",
                            mesh.normals.Count(), mesh.positions.Count());
    if (!MeshUpdateDynaset(mesh, dynaset, format))
        return PyErr_Format(PyExc_RuntimeError, "updateDynaset: the dynaset refused the mesh's data.");
    Py_RETURN_NONE;
}

// One optional per-vertex list of set(): null when not given (or None);
// ValueError when its length is not the positions' (n < 0: any length).
bool OptionalList(PyObject* obj, const char* name, Py_ssize_t n, PyObject** fast) {
    *fast = nullptr;
    // The output is already null at this point, so the caller can release it whatever happened.
    // Leaving out an argument and passing None mean the same, and neither is an error.
    if (!obj || obj == Py_None)
        return true;
    *fast = PySequence_Fast(obj, "set: every argument must be a list.");
    if (!*fast)
        return false;
    // A negative n switches the length test off, as texCoords needs, since it can hold several
    // entries per position. On a mismatch the sequence is released at once and the output is null
    // again.
    if (n >= 0 && PySequence_Fast_GET_SIZE(*fast) != n) {
        PyErr_Format(PyExc_ValueError, "set: %s has %zd entries for %zd positions.", name,
                     PySequence_Fast_GET_SIZE(*fast), n);
        Py_CLEAR(*fast);
        return false;
    }
    return true;
}

// Reads the lists into a local mesh, checks it, and only then replaces the object's mesh. Any bad
// entry therefore leaves the object untouched.
PyObject* MeshSetMethod(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"indices", "positions", "colors", "normals", "tangents", "bitangents",
                                     "texCoords", nullptr};
    PyObject *indicesObj, *positionsObj, *colorsObj = nullptr, *normalsObj = nullptr, *tangentsObj = nullptr,
                                         *bitangentsObj = nullptr, *texObj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOO:set", const_cast<char**>(keywords), &indicesObj,
                                     &positionsObj, &colorsObj, &normalsObj, &tangentsObj, &bitangentsObj, &texObj))
        return nullptr;
    // Stands before the clean-up block because nothing else is held yet, so a plain return is
    // enough. Its length sets the vertex count that the other lists are measured against.
    PyObject* positions = PySequence_Fast(positionsObj, "set: positions must be a list.");
    if (!positions)
        return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(positions);
    PyObject *colors = nullptr, *normals = nullptr, *tangents = nullptr, *bitangents = nullptr, *tex = nullptr,
             *indices = nullptr;
    CMesh built;
    Py_ssize_t sets = 0;
    bool ok = false;
    // Runs once; a break from any failed step leads to the shared releases below, with ok still
    // false. New early exits must use break, not return, or the sequences leak.
    do {
        if (n > Py_ssize_t(MESH_MAX_VERTICES)) {
            PyErr_Format(PyExc_ValueError, "set: %zd positions; a mesh holds at most %u.", n, MESH_MAX_VERTICES);
            break;
        }
        if (!OptionalList(colorsObj, "colors", n, &colors) || !OptionalList(normalsObj, "normals", n, &normals) ||
            !OptionalList(tangentsObj, "tangents", n, &tangents) ||
            !OptionalList(bitangentsObj, "bitangents", n, &bitangents) || !OptionalList(texObj, "texCoords", -1, &tex))
            break;
        if (tex) {
            const Py_ssize_t entries = PySequence_Fast_GET_SIZE(tex);
            // The number of sets follows from the lengths: 4 positions and 8 entries give 2 sets,
            // while 6 entries give 1 set, and 1 * 4 differs from 6, so they are refused. With no
            // positions the division is avoided and any entry at all is an error.
            sets = n ? entries / n : 0;
            if (entries != sets * n || (!n && entries)) {
                PyErr_Format(PyExc_ValueError,
                             "set: texCoords has %zd entries, not a whole number of sets for %zd positions.", entries,
                             n);
                break;
            }
            // The set number indexes the fixed texcoords array further down, so it must be bounded
            // before the loop.
            if (sets > Py_ssize_t(MESH_TEXCOORD_SETS)) {
                PyErr_Format(PyExc_ValueError, "set: texCoords holds %zd sets per vertex; at most %u.", sets,
                             MESH_TEXCOORD_SETS);
                break;
            }
        }
        indices = PySequence_Fast(indicesObj, "set: indices must be a list.");
        if (!indices)
            break;
        // A list that was given sets its flag even if it is empty. Texture sets take one bit each
        // from bit 8 upwards: 2 sets give (4 - 1) << 8, which is 0x300.
        built.vertexFormat = GR_FVF_POSITION | (colors ? GR_FVF_DIFFUSE : 0u) | (normals ? GR_FVF_NORMAL : 0u) |
                             (tangents ? GR_FVF_TANGENT : 0u) | (bitangents ? GR_FVF_BITANGENT : 0u) |
                             (((1u << sets) - 1u) << 8);
        // Entry i of a per-vertex list (when given) onto its array; a value
        // that is not finite raises ValueError naming the list and entry.
        auto finite = [](const char* name, Py_ssize_t i, std::initializer_list<float> values) {
            for (float v : values)
                if (!std::isfinite(v)) {
                    PyErr_Format(PyExc_ValueError, "set: %s entry %zd is not finite.", name, i);
                    return false;
                }
            return true;
        };
        // Failure is signalled only through the pending Python error, in which case nothing is
        // added. The loop condition and the tests after it look for that error, so there is no
        // return value to check.
        auto take3 = [&](PyObject* list, const char* name, Py_ssize_t i, MeshFloat3Array& out) {
            if (!list)
                return;
            float3 v;
            PyAsFloat3(&v, PySequence_Fast_GET_ITEM(list, i));
            if (!PyErr_Occurred() && finite(name, i, {v.x, v.y, v.z}))
                out.Add(v);
        };
        for (Py_ssize_t i = 0; i < n && !PyErr_Occurred(); ++i) {
            take3(positions, "positions", i, built.positions);
            take3(normals, "normals", i, built.normals);
            // Colours are packed integers, so they need no finite test, unlike the float lists.
            if (colors && !PyErr_Occurred()) {
                u32 c;
                PyAsColor(&c, PySequence_Fast_GET_ITEM(colors, i));
                built.colors.Add(c);
            }
            take3(tangents, "tangents", i, built.tangents);
            take3(bitangents, "bitangents", i, built.bitangents);
            for (Py_ssize_t j = 0; j < sets && !PyErr_Occurred(); ++j) {
                float2 t;
                // The sets are interleaved by vertex: with 2 sets, vertex 3 takes entry 6 for set
                // 0 and entry 7 for set 1. Each set goes to its own array, so all of them end up
                // with one entry per vertex.
                PyAsFloat2(&t, PySequence_Fast_GET_ITEM(tex, i * sets + j));
                if (!PyErr_Occurred() && finite("texCoords", i * sets + j, {t.x, t.y}))
                    built.texcoords[j].Add(t);
            }
        }
        if (PyErr_Occurred())
            break;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(indices);
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Accepts integers and objects that act as integers; a float raises TypeError. A
            // negative number raises OverflowError in the conversion on the next line. Either way
            // the value is not used, as the error test comes before the range test.
            PyObject* number = PyNumber_Index(PySequence_Fast_GET_ITEM(indices, i));
            const unsigned long long value = number ? PyLong_AsUnsignedLongLong(number) : 0;
            Py_XDECREF(number);
            if (PyErr_Occurred())
                break;
            // Checked before it is stored in 16 bits: 70000 must not become 4464.
            if (value >= u64(MESH_MAX_VERTICES) || value >= u64(n)) {
                PyErr_Format(PyExc_ValueError, "set: index %llu (entry %zd) is not below the vertex count %zd%s.",
                             value, i, n, value >= u64(MESH_MAX_VERTICES) ? " (indices are 16 bits)" : "");
                break;
            }
            built.indices.Add(static_cast<u16>(value));
        }
        if (PyErr_Occurred())
            break;
        // The one place where ok can become true. The lists have been checked one at a time up to
        // here; this checks the finished mesh as a whole.
        ok = CheckMesh(built, "set");
    } while (false);
    // Every pointer started as null, so these releases fit whichever step the block left from.
    Py_XDECREF(positions);
    Py_XDECREF(colors);
    Py_XDECREF(normals);
    Py_XDECREF(tangents);
    Py_XDECREF(bitangents);
    Py_XDECREF(tex);
    Py_XDECREF(indices);
    if (!ok)
        return nullptr;
    // The local mesh ends with this function, so its arrays are copied into one on the heap that
    // the object can own.
    CMesh* mesh = new CMesh;
    MeshClear(*mesh);
    mesh->vertexFormat = built.vertexFormat;
    mesh->positions.Assign(built.positions.Ptr(), built.positions.Count());
    mesh->colors.Assign(built.colors.Ptr(), built.colors.Count());
    mesh->normals.Assign(built.normals.Ptr(), built.normals.Count());
    mesh->tangents.Assign(built.tangents.Ptr(), built.tangents.Count());
    mesh->bitangents.Assign(built.bitangents.Ptr(), built.bitangents.Count());
    for (u32 s = 0; s < MESH_TEXCOORD_SETS; ++s)
        mesh->texcoords[s].Assign(built.texcoords[s].Ptr(), built.texcoords[s].Count());
    mesh->indices.Assign(built.indices.Ptr(), built.indices.Count());
    // The old mesh is deleted after the copy is complete, and the pointer is replaced straight
    // away so that the object does not keep a dead one.
    delete reinterpret_cast<PyMeshObject*>(self)->mesh;
    reinterpret_cast<PyMeshObject*>(self)->mesh = mesh;
    Py_RETURN_NONE;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
PyMethodDef s_meshMethods[] = {
    {"buildModel", MeshBuildModelMethod, METH_VARARGS, "buildModel(material) -> gr.Model\n\nCreate gr.Model from the mesh."},
    {"createModel", MeshBuildModelMethod, METH_VARARGS,
     "createModel(material) -> gr.Model\n\nCreate gr.Model from the mesh."},
    {"findTrisInBox", MeshFindTrisInBoxMethod, METH_VARARGS,
     "findTrisInBox(invTransform) -> float3 list\n\nFind all triangles overlapping an OBB."},
    {"getBounds", MeshGetBoundsMethod, METH_NOARGS, "getBounds() -> (min, max)\n\nCompute the bounding box for the mesh."},
    {"load", MeshLoadMethod, METH_VARARGS, "load(filename) -> bool\n\nLoad mesh from disk."},
    {"reduce", MeshReduceMethod, METH_VARARGS,
     "reduce(error)\n\nReduce the number of triangles in a mesh allowing for some error tolerance."},
    {"relax", MeshRelaxMethod, METH_VARARGS, "relax(iterations)"},
    {"save", MeshSaveMethod, METH_VARARGS, "save(filename) -> bool\n\nSave mesh to disk."},
    {"set", reinterpret_cast<PyCFunction>(MeshSetMethod), METH_VARARGS | METH_KEYWORDS,
     "set(indices, positions, colors=None, normals=None, tangents=None, bitangents=None, texCoords=None)"},
    {"transform", MeshTransformMethod, METH_VARARGS, "transform(matrix)\n\nTransform mesh data by a matrix."},
    {"updateDynaset", MeshUpdateDynasetMethod, METH_VARARGS,
     "updateDynaset(dynaset)\n\nUpdate a dynaset with data from this mesh."},
    {nullptr, nullptr, 0, nullptr},
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// collision.Mesh

ICollisionMesh* C(PyObject* self) { return reinterpret_cast<PyCollisionObject*>(self)->collision; }

// Has to come before each use of C(self), since an object can be made around a null collision
// mesh, by the constructor or by PyCollisionMeshWrap.
bool HasCollision(PyObject* self) {
    if (C(self))
        return true;
    PyErr_SetString(PyExc_RuntimeError, "collision.Mesh holds no collision mesh.");
    return false;
}

PyObject* CollisionNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* meshObj;
    if (kwargs && PyDict_Size(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Mesh() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "O:Mesh", &meshObj))
        return nullptr;
    CMesh* mesh = PyMeshGetMesh(meshObj);
    if (!mesh) {
        PyErr_SetString(PyExc_TypeError, "collision.Mesh expected a mesh.Mesh.");
        return nullptr;
    }
    if (!CheckMesh(*mesh, "Mesh"))
        return nullptr;
    // Takes only the positions and indices; the other vertex data plays no part. The result may be
    // null and is stored as it is, so the error appears at the first query rather than here.
    ICollisionMesh* collision = CollisionMeshCreate(mesh->positions.Count(), mesh->positions.Ptr(),
                                                    mesh->indices.Count(), mesh->indices.Ptr());
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        // No object exists to own the collision mesh, so the reference must be dropped here.
        if (collision)
            collision->Release();
        return nullptr;
    }
    reinterpret_cast<PyCollisionObject*>(obj)->collision = collision;
    return obj;
}

void CollisionDealloc(PyObject* self) {
    if (ICollisionMesh* c = C(self))
        c->Release();
    Py_TYPE(self)->tp_free(self);
}

PyObject* CollisionGetBoundsMethod(PyObject* self, PyObject*) {
    if (!HasCollision(self))
        return nullptr;
    float3 lo, hi;
    C(self)->GetBounds(&lo, &hi);
    return BoundsTuple(lo, hi);
}

PyObject* CollisionGetFaceNormalMethod(PyObject* self, PyObject* args) {
    u32 face;
    if (!PyArg_ParseTuple(args, "O&:getFaceNormal", PyArgU32, &face) || !HasCollision(self))
        return nullptr;
    float3 n;
    // The face number is tested by the collision mesh, and the message adds the count: a mesh of
    // 12 faces accepts 0 to 11.
    if (!C(self)->GetFaceNormal(&n, face))
        return PyErr_Format(PyExc_ValueError, "getFaceNormal: face %u of a mesh with %u faces.", face,
                            C(self)->GetFaceCount());
    return PyFloat3FromVector(n);
}

// origin, direction, optional maxDist; false with the error pending.
bool RayArgs(PyObject* args, const char* format, float3* origin, float3* direction, float* maxDist) {
    // maxDist is set to infinity before parsing because the parser leaves an optional argument's
    // target untouched when it is missing, so a ray without a limit reaches any distance.
    PyObject *originObj, *directionObj;
    *maxDist = INFINITY;
    if (!PyArg_ParseTuple(args, format, &originObj, &directionObj, maxDist))
        return false;
    // The conversion reports failure through the pending error. The direction is read only if the
    // origin was good, so the first error is the one raised.
    PyAsFloat3(origin, originObj);
    if (!PyErr_Occurred())
        PyAsFloat3(direction, directionObj);
    return !PyErr_Occurred();
}

PyObject* CollisionHitTestMethod(PyObject* self, PyObject* args) {
    float3 origin, direction;
    float maxDist;
    // The arguments are read first, so a bad ray is reported even for an object that holds no
    // collision mesh.
    if (!RayArgs(args, "OO|f:hitTest", &origin, &direction, &maxDist) || !HasCollision(self))
        return nullptr;
    return PyBool_FromLong(C(self)->HitTest(origin, direction, maxDist));
}

PyObject* CollisionIntersectMethod(PyObject* self, PyObject* args) {
    float3 origin, direction;
    float maxDist;
    if (!RayArgs(args, "OO|f:intersect", &origin, &direction, &maxDist) || !HasCollision(self))
        return nullptr;
    float dist;
    u32 face;
    float2 bary;
    // The three outputs are used only after a hit. A miss is a normal result and gives None, not
    // an exception.
    if (!C(self)->Intersect(origin, direction, maxDist, &dist, &face, &bary))
        Py_RETURN_NONE;
    PyObject* b = PyFloat2FromVector(bary);
    if (!b)
        return nullptr;
    // The N code hands the reference to b over to the tuple, so it must not be released here; with
    // O it would leak.
    return Py_BuildValue("(dkN)", double(dist), static_cast<unsigned long>(face), b);
}

PyMethodDef s_collisionMethods[] = {
    {"getBounds", CollisionGetBoundsMethod, METH_NOARGS,
     "getBounds() -> (mins, maxs)\n\nGet bounding box of the collision mesh."},
    {"getFaceNormal", CollisionGetFaceNormalMethod, METH_VARARGS,
     "getFaceNormal(face) -> float3\n\ngetFaceNormal() -> float3\n\nCompute the normal for a face of the mesh."},
    {"hitTest", CollisionHitTestMethod, METH_VARARGS,
     "hitTest(origin, direction, maxDist) -> bool\n\nPerform hit test with ray."},
    {"intersect", CollisionIntersectMethod, METH_VARARGS,
     "intersect(origin, direction, maxDist) -> (dist, faceIndex, barycentric) or None\n\nPerform intersection with "
     "the collision mesh.  None is returned if there is no intersection."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_meshType =
    PyModuleTypeObject("mesh.Mesh", sizeof(PyMeshObject), "mesh.Mesh() -> an empty mesh.Mesh\n\nMesh object", s_meshMethods, MeshNew, MeshDealloc);

PyTypeObject s_collisionType = PyModuleTypeObject(
    "collision.Mesh", sizeof(PyCollisionObject),
    "collision.Mesh(mesh.Mesh) -> Collision mesh object\n\nUse collision meshes for fast collision detection queries.",
    s_collisionMethods, CollisionNew, CollisionDealloc);

// Neither module has functions of its own; the type added at creation is all they offer.
PyModuleDef s_meshModule = {PyModuleDef_HEAD_INIT, "mesh", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef s_collisionModule = {PyModuleDef_HEAD_INIT, "collision", nullptr, -1, nullptr,
                                 nullptr,                nullptr,     nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

// Both types go by the name Mesh, each in its own module, so scripts tell them apart by the module
// name.
PyObject* PyMeshInit() { return PyModuleWithType(&s_meshModule, &s_meshType, "Mesh"); }
PyObject* PyCollisionInit() { return PyModuleWithType(&s_collisionModule, &s_collisionType, "Mesh"); }

CMesh* PyMeshGetMesh(PyObject* obj) {
    // Compares the exact type, so any other object gives null without an error, and the caller has
    // to raise its own. The pointer is borrowed: the object still owns the mesh, and a later set
    // or load on it deletes it.
    return Py_TYPE(obj) == &s_meshType ? reinterpret_cast<PyMeshObject*>(obj)->mesh : nullptr;
}

// Takes over the mesh in every case: on failure it is deleted here, so the caller must not free
// it.
PyObject* PyMeshWrap(CMesh* mesh) {
    // Other C++ code may wrap a mesh before any script has imported the module, so the type is
    // made ready here. On a type that is ready already the call does nothing.
    PyObject* obj = PyType_Ready(&s_meshType) < 0 ? nullptr : s_meshType.tp_alloc(&s_meshType, 0);
    if (!obj) {
        delete mesh;
        return nullptr;
    }
    reinterpret_cast<PyMeshObject*>(obj)->mesh = mesh;
    return obj;
}

PyObject* PyMeshFromMemory(u32 bytes, const void* data) {
    CMesh* mesh = MeshLoadFromMemory(bytes, data);
    // When the data gives no mesh, the null is passed on and this function sets no Python error
    // itself.
    return mesh ? PyMeshWrap(mesh) : nullptr;
}

// Takes over the caller's reference, as PyMeshWrap does with its mesh, but also accepts null. The
// loft's buildCollision passes its result straight in.
PyObject* PyCollisionMeshWrap(ICollisionMesh* collision) {
    PyObject* obj = PyType_Ready(&s_collisionType) < 0 ? nullptr : s_collisionType.tp_alloc(&s_collisionType, 0);
    if (!obj) {
        if (collision)
            collision->Release();
        return nullptr;
    }
    reinterpret_cast<PyCollisionObject*>(obj)->collision = collision;
    return obj;
}
