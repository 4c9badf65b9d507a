/*
 * Gives scripts a three-dimensional field of bytes, one to a cell, that they can fill, filter,
 * combine, sample, load, save and turn into meshes. An object's size and buffer are set together
 * in Wrap; the size then stays, so the methods use both without testing them. blur and distort
 * write into a new buffer that replaces the old one, and dilate and smooth alternate between two.
 * Those two, triangulate and voxelizeMesh can be ended early by a stop signal, which then surfaces
 * as a Python exception.
 */
#include "App/PyVoxel.h"

#include <algorithm>
#include <cstring>

#include "App/Gfx/Collision.h"
#include "App/Gfx/Mesh.h"
#include "App/Gfx/Voxel.h"
#include "App/Gfx/VoxelFile.h"
#include "App/PyMesh.h"
#include "App/PyModuleType.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrDdi.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

// The most cells a script may ask for (a field is one heap block).
constexpr u64 VOXEL_SCRIPT_MAX_CELLS = u64(1) << 30;

// The object owns voxels, a block of VoxelCellCount(dims) bytes. Filters may exchange the block,
// but only for one of the same size.
struct PyVoxelObject {
    PyObject_HEAD
    VoxelDims dims;
    u8* voxels;
};

// Declared ahead because methods test arguments against the type, while its definition needs their
// table.
extern PyTypeObject s_voxelType;

// The cast is unchecked, so an argument has to pass VoxelArg or an equal test before it comes
// here.
PyVoxelObject* V(PyObject* self) { return reinterpret_cast<PyVoxelObject*>(self); }
u64 Cells(PyObject* self) { return VoxelCellCount(V(self)->dims); }

// A zero-filled field, or null with MemoryError pending.
u8* TryAlloc(const VoxelDims& dims) {
    // A cell count of 0 also ends in the MemoryError, so success always means a block with at
    // least one cell.
    const u64 cells = VoxelCellCount(dims);
    u8* voxels = cells ? static_cast<u8*>(MEMTRYALLOC(size_t(cells))) : nullptr;
    if (!voxels) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The zeros matter beyond new fields: Passes counts on them for the outer faces, which its
    // filters do not write.
    std::memset(voxels, 0, size_t(cells));
    return voxels;
}

// A copy of the field, or null with MemoryError pending.
u8* TryCopy(PyObject* self) {
    u8* copy = TryAlloc(V(self)->dims);
    if (copy)
        std::memcpy(copy, V(self)->voxels, size_t(Cells(self)));
    return copy;
}

// Takes over voxels, which must hold Cells(self) bytes. The old buffer is freed at once, so the
// filter that read it has to be finished.
void Replace(PyObject* self, u8* voxels) {
    VoxelFree(V(self)->voxels);
    V(self)->voxels = voxels;
}

// Success is judged by the pending Python error alone, so no earlier error may be pending on
// entry.
bool AsInt3(i32 out[3], PyObject* obj) {
    int v[3];
    PyAsInt3(v, obj);
    for (int i = 0; i < 3; ++i)
        out[i] = v[i];
    return !PyErr_Occurred();
}

// The negative test comes first because u32(-1) is 4294967295, which would land on the last cell
// instead of the first. With a count of 8, -3 gives 0, 5 stays 5 and 12 gives 7. The count must be
// at least 1, or count - 1 wraps.
u32 Clamp(int value, u32 count) { return value < 0 ? 0 : std::min(u32(value), count - 1); }

// x runs fastest, then y, then z, with the products made in 64 bits. In a field of 4 x 3 x 2, cell
// (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21.
u64 Index(const VoxelDims& d, u32 x, u32 y, u32 z) { return x + u64(d.x) * (y + u64(d.y) * z); }

// A new object of the type owning the buffer (freed when the object cannot
// be made).
PyObject* Wrap(PyTypeObject* type, const VoxelDims& dims, u8* voxels) {
    // PyType_Ready returns at once for a type that is already set up. The buffer is taken over
    // whatever the outcome, so callers must not free it after a null result.
    PyObject* obj = PyType_Ready(type) < 0 ? nullptr : type->tp_alloc(type, 0);
    if (!obj) {
        VoxelFree(voxels);
        return nullptr;
    }
    V(obj)->dims = dims;
    V(obj)->voxels = voxels;
    return obj;
}

// ---------------------------------------------------------------------------
// voxel.Voxel

PyObject* VoxelNew(PyTypeObject* type, PyObject* args, PyObject*) {
    u32 d[3];
    if (!PyArg_ParseTuple(args, "O&O&O&:Voxel", PyArgU32, &d[0], PyArgU32, &d[1], PyArgU32, &d[2]))
        return nullptr;
    const VoxelDims dims = {d[0], d[1], d[2]};
    const u64 cells = VoxelCellCount(dims);
    // The limit itself is allowed: 1024 x 1024 x 1024 is exactly 2^30 cells and passes, while one
    // more layer is refused.
    if (!cells || cells > VOXEL_SCRIPT_MAX_CELLS)
        return PyErr_Format(PyExc_ValueError, "Voxel: a field of %u x %u x %u cells is not possible (each size "
                            "at least 1, at most %llu cells).", d[0], d[1], d[2],
                            static_cast<unsigned long long>(VOXEL_SCRIPT_MAX_CELLS));
    u8* voxels = TryAlloc(dims);
    return voxels ? Wrap(type, dims, voxels) : nullptr;
}

void VoxelDealloc(PyObject* self) {
    VoxelFree(V(self)->voxels);
    Py_TYPE(self)->tp_free(self);
}

// Shared by the ball and the box, with the shape routine as template argument. The format must
// have exactly four characters before the method's name: format + 4 skips "OOf:" and leaves
// "addBall" for the error message.
template <void (*Add)(const VoxelDims&, u8*, const float*, const float*, float)>
PyObject* AddShapeMethod(PyObject* self, PyObject* args, const char* format) {
    PyObject *posObj, *radiusObj;
    float strength;
    if (!PyArg_ParseTuple(args, format, &posObj, &radiusObj, &strength))
        return nullptr;
    float pos[3], radius[3];
    if (!PyModuleAsFloat3(pos, posObj) || !PyModuleAsFloat3(radius, radiusObj))
        return nullptr;
    // Infinities and NaNs are turned away before the field is touched, so a refused call changes
    // nothing.
    for (float value : {pos[0], pos[1], pos[2], radius[0], radius[1], radius[2], strength})
        if (!std::isfinite(value))
            return PyErr_Format(PyExc_ValueError, "%s: pos, radius and strength must be finite.", format + 4);
    Add(V(self)->dims, V(self)->voxels, pos, radius, strength);
    Py_RETURN_NONE;
}

PyObject* VoxelAddBallMethod(PyObject* self, PyObject* args) {
    return AddShapeMethod<VoxelAddBall>(self, args, "OOf:addBall");
}

PyObject* VoxelAddBoxMethod(PyObject* self, PyObject* args) {
    return AddShapeMethod<VoxelAddBox>(self, args, "OOf:addBox");
}

PyObject* VoxelBlurMethod(PyObject* self, PyObject* args) {
    u32 radius;
    if (!PyArg_ParseTuple(args, "O&:blur", PyArgU32, &radius))
        return nullptr;
    // The blur reads the old cells while it writes new ones, so it needs a second buffer, and the
    // call briefly takes twice the field's memory. If that cannot be had, the field stays as it
    // was.
    u8* result = TryAlloc(V(self)->dims);
    if (!result)
        return nullptr;
    VoxelBlur(V(self)->dims, V(self)->voxels, result, radius);
    Replace(self, result);
    Py_RETURN_NONE;
}

PyObject* VoxelBoxMethod(PyObject* self, PyObject* args) {
    PyObject *minsObj, *maxsObj;
    u32 value;
    if (!PyArg_ParseTuple(args, "OOO&:add", &minsObj, &maxsObj, PyArgU32, &value))
        return nullptr;
    i32 mins[3], maxs[3];
    if (!AsInt3(mins, minsObj) || !AsInt3(maxs, maxsObj))
        return nullptr;
    VoxelFillBox(V(self)->dims, V(self)->voxels, mins, maxs, value);
    Py_RETURN_NONE;
}

// Passes of an interior filter, ping-ponging between the field and a second,
// zeroed buffer. No pass writes the outer faces, so they end as that buffer
// left them: 0 after an odd number of passes, as before after an even one.
PyObject* Passes(PyObject* self, PyObject* args, const char* format,
                 void (*pass)(const VoxelDims&, const u8*, u8*)) {
    u32 iterations;
    if (!PyArg_ParseTuple(args, format, PyArgU32, &iterations))
        return nullptr;
    // Zero passes change nothing, so the second buffer is not even allocated.
    if (!iterations)
        Py_RETURN_NONE;
    u8* other = TryAlloc(V(self)->dims);
    if (!other)
        return nullptr;
    // A stop (Ctrl-C, SIGTERM) ends the passes between two of them, also
    // one that came while the call was on its way in: the field keeps the
    // passes done so far and stays usable.
    CStopScope scope;
    // Both pointers go in by address, because the buffer with the result may be either of them.
    // Afterwards the field's pointer holds the result, and other is the one to free, which need
    // not be the block allocated above.
    const u32 done = VoxelPasses(V(self)->dims, &V(self)->voxels, &other, iterations, pass);
    VoxelFree(other);
    // Only passes left undone count as stopped here; a stop that arrives after the last pass does
    // not make this call fail.
    if (done < iterations && ScriptHostRaiseStop())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* VoxelDilateMethod(PyObject* self, PyObject* args) {
    return Passes(self, args, "O&:dilate", VoxelDilatePass);
}

PyObject* VoxelSmoothMethod(PyObject* self, PyObject* args) {
    return Passes(self, args, "O&:smooth", VoxelSmoothPass);
}

PyObject* VoxelDistortMethod(PyObject* self, PyObject* args) {
    const char* function;
    float amount;
    if (!PyArg_ParseTuple(args, "sf:distort", &function, &amount))
        return nullptr;
    // The one direction there is: every cell moves along its ray from the
    // field's centre. Another name is said and the radial direction used.
    if (StrCmpI(function, "radial"))
        LogPrintf(LOG_ERROR,
                  "voxel.Voxel.distort: no function is named '%s'; the one there is, 'radial' (along each cell's ray "
                  "from the field's centre), is used",
                  function);
    u8* result = TryAlloc(V(self)->dims);
    if (!result)
        return nullptr;
    // The dimensions go in twice: once as the size of the field and once as the data for the
    // direction function, which needs them to find the centre.
    VoxelDistort(V(self)->dims, V(self)->voxels, result, VoxelRadialDirection, &V(self)->dims, amount);
    Replace(self, result);
    Py_RETURN_NONE;
}

// The argument as a voxel.Voxel; null with TypeError when it is not one.
PyObject* VoxelArg(PyObject* obj, const char* method) {
    // The match is exact, since V would read any other object's memory as a size and a buffer.
    if (Py_TYPE(obj) == &s_voxelType)
        return obj;
    PyErr_Format(PyExc_TypeError, "%s expected a voxel.Voxel, not %s.", method, Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject* VoxelDownsampleMethod(PyObject* self, PyObject* args) {
    PyObject* destObj;
    if (!PyArg_ParseTuple(args, "O:downsample", &destObj) || !VoxelArg(destObj, "downsample"))
        return nullptr;
    const VoxelDims& s = V(self)->dims;
    const VoxelDims& d = V(destObj)->dims;
    // Downsampling into itself is refused before the routine runs, as it would overwrite cells
    // still to be read. A source of 64 x 32 x 32 needs a destination of 32 x 16 x 16.
    if (destObj == self || !VoxelDownsample(s, V(self)->voxels, d, V(destObj)->voxels))
        return PyErr_Format(PyExc_ValueError, "downsample: the destination is %u x %u x %u cells, not half of "
                            "%u x %u x %u.", d.x, d.y, d.z, s.x, s.y, s.z);
    Py_RETURN_NONE;
}

PyObject* VoxelGetMethod(PyObject* self, PyObject* args) {
    int x, y, z;
    if (!PyArg_ParseTuple(args, "iii:get", &x, &y, &z))
        return nullptr;
    const VoxelDims& d = V(self)->dims;
    // Coordinates outside the field read the nearest edge cell: with 16 cells each way, get(-1,
    // 20, 3) reads cell (0, 15, 3).
    return PyLong_FromLong(V(self)->voxels[Index(d, Clamp(x, d.x), Clamp(y, d.y), Clamp(z, d.z))]);
}

PyObject* VoxelIntersectMethod(PyObject* self, PyObject* args) {
    PyObject *aObj, *bObj;
    if (!PyArg_ParseTuple(args, "OO:intersect", &aObj, &bObj))
        return nullptr;
    float a[3], b[3];
    if (!PyModuleAsFloat3(a, aObj) || !PyModuleAsFloat3(b, bObj))
        return nullptr;
    return PyFloat_FromDouble(VoxelIntersect(V(self)->dims, V(self)->voxels, a, b));
}

PyObject* VoxelMixMethod(PyObject* self, PyObject* args) {
    PyObject *destObj, *posObj;
    u32 mode;
    if (!PyArg_ParseTuple(args, "OOO&:mix", &destObj, &posObj, PyArgU32, &mode) || !VoxelArg(destObj, "mix"))
        return nullptr;
    i32 pos[3];
    if (!AsInt3(pos, posObj))
        return nullptr;
    // MIX_SUBTRACT serves as the upper bound, so adding a mode with a higher value means changing
    // this test as well as the constants in PyVoxelInit.
    if (mode > MIX_SUBTRACT)
        return PyErr_Format(PyExc_ValueError, "mix: mode %u is not one of voxel.MIX_*.", mode);
    // Mixing a field into itself reads a copy.
    u8* copy = destObj == self ? TryCopy(self) : nullptr;
    // A null copy is a failure only when source and destination are the same object. Otherwise it
    // just means that the field's own buffer is read, and VoxelFree is then given null.
    if (destObj == self && !copy)
        return nullptr;
    VoxelMix(V(self)->dims, copy ? copy : V(self)->voxels, V(destObj)->dims, V(destObj)->voxels, pos, mode);
    VoxelFree(copy);
    Py_RETURN_NONE;
}

PyObject* VoxelSampleMethod(PyObject* self, PyObject* args) {
    float p[3];
    if (!PyArg_ParseTuple(args, "fff:sample", &p[0], &p[1], &p[2]))
        return nullptr;
    // The mask keeps the result within 0..255, the same range that get returns.
    return PyLong_FromLong(VoxelSample(V(self)->dims, V(self)->voxels, p) & 0xFF);
}

PyObject* VoxelSaveMethod(PyObject* self, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:save", &name))
        return nullptr;
    wchar path[PATH_MAX_CHARS];
    if (!PyModuleWidePath(name, path, "save"))
        return nullptr;
    // A field that cannot be written gives False, not an exception; only a bad name raises.
    return PyBool_FromLong(VoxelSave(path, V(self)->dims, V(self)->voxels));
}

PyObject* VoxelSetMethod(PyObject* self, PyObject* args) {
    int x, y, z, value;
    if (!PyArg_ParseTuple(args, "iiii:set", &x, &y, &z, &value))
        return nullptr;
    const VoxelDims& d = V(self)->dims;
    // Coordinates are held to the field as in get, so a write outside it changes an edge cell. The
    // value is held as well: 300 is stored as 255 and -5 as 0.
    V(self)->voxels[Index(d, Clamp(x, d.x), Clamp(y, d.y), Clamp(z, d.z))] = u8(std::clamp(value, 0, 255));
    Py_RETURN_NONE;
}

// An empty mesh of positions and normals.
CMesh* NewTriangleMesh() {
    // The caller owns the mesh until it deletes it or hands it to PyMeshWrap.
    CMesh* mesh = new CMesh;
    mesh->vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL;
    return mesh;
}

// resume is the place where VoxelTriangulate will go on, starting from {1, 1, 1}. Once it equals
// the size on all three axes, the whole field has been covered.
bool Done(const u32 resume[3], const VoxelDims& d) { return resume[0] == d.x && resume[1] == d.y && resume[2] == d.z; }

// With a mesh argument the triangles go into that mesh and the result is None. Without one, the
// result is a single mesh if the first call covers the field, otherwise a list with one mesh for
// each call that was needed.
PyObject* VoxelTriangulateMethod(PyObject* self, PyObject* args) {
    PyObject* meshObj = nullptr;
    if (!PyArg_ParseTuple(args, "|O:triangulate", &meshObj))
        return nullptr;
    const VoxelDims& d = V(self)->dims;
    // A stop (Ctrl-C, SIGTERM) ends the call between two slices of cells
    // with the signal's exception; the meshes made so far are dropped (a
    // mesh passed in is left empty).
    CStopScope scope;
    if (meshObj) {
        CMesh* mesh = PyMeshGetMesh(meshObj);
        if (!mesh)
            Py_RETURN_NONE;
        // The old contents go first. The vertex format is set again after each MeshClear, so even
        // a mesh emptied by a stop keeps the format of positions and normals.
        MeshClear(*mesh);
        mesh->vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL;
        u32 resume[3] = {1, 1, 1};
        VoxelTriangulate(d, V(self)->voxels, *mesh, resume);
        if (scope.Stopped()) {
            MeshClear(*mesh);
            mesh->vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL;
            if (ScriptHostRaiseStop())
                return nullptr;
        }
        Py_RETURN_NONE;
    }
    u32 resume[3] = {1, 1, 1};
    CMesh* mesh = NewTriangleMesh();
    VoxelTriangulate(d, V(self)->voxels, *mesh, resume);
    // Tested before the mesh is wrapped, because a stopped call leaves it only partly built.
    if (scope.Stopped()) {
        delete mesh;
        if (ScriptHostRaiseStop())
            return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* current = PyMeshWrap(mesh);
    // Either the wrap failed and its null goes back to Python, or one mesh covered the whole field
    // and no list is needed.
    if (!current || Done(resume, d))
        return current;
    PyObject* list = PyList_New(0);
    // At the top of each round current holds one reference to a mesh not yet in the list. Clearing
    // list marks a failure and ends the loop; if PyList_New failed, the loop is skipped and the
    // first mesh is released below.
    while (list) {
        if (PyList_Append(list, current) < 0) {
            Py_CLEAR(list);
            break;
        }
        // PyList_Append took a reference of its own, so this one is dropped. current is then
        // nulled, or the release after the loop would drop it a second time when a stop breaks
        // out.
        Py_DECREF(current);
        current = nullptr;
        if (Done(resume, d))
            return list;
        mesh = NewTriangleMesh();
        // resume still holds the place where the last mesh ended, so this one goes on from there
        // without repeating cells.
        VoxelTriangulate(d, V(self)->voxels, *mesh, resume);
        if (scope.Stopped()) {
            delete mesh;
            Py_CLEAR(list);
            if (!ScriptHostRaiseStop())
                Py_RETURN_NONE;
            break;
        }
        current = PyMeshWrap(mesh);
        if (!current)
            Py_CLEAR(list);
    }
    Py_XDECREF(current);
    return nullptr;
}

// Sets a cell to 255 when rays cast from it along the six axis directions hit more back faces than
// front faces, which marks it as inside the mesh. The mesh's bounds are stretched over the whole
// field, whatever its proportions. Other cells keep their value, so the result is added to what
// the field already holds.
PyObject* VoxelVoxelizeMeshMethod(PyObject* self, PyObject* args) {
    PyObject* meshObj;
    if (!PyArg_ParseTuple(args, "O:voxelizeMesh", &meshObj))
        return nullptr;
    const CMesh* mesh = PyMeshGetMesh(meshObj);
    if (!mesh)
        return PyErr_Format(PyExc_TypeError, "voxelizeMesh expected a mesh.Mesh, not %s.",
                            Py_TYPE(meshObj)->tp_name);
    char why[160];
    // The second check runs only if the first passes, and whichever fails leaves its reason in why
    // for the message.
    if (!MeshCheck(*mesh, why, sizeof why) || !MeshCheckFinite(*mesh, why, sizeof why))
        return PyErr_Format(PyExc_ValueError, "voxelizeMesh: the mesh is not valid: %s.", why);
    if (!mesh->indices.Count())
        return PyErr_Format(PyExc_ValueError, "voxelizeMesh: the mesh has no triangles.");
    ICollisionMesh* collision = CollisionMeshCreate(mesh->positions.Count(), mesh->positions.Ptr(),
                                                    mesh->indices.Count(), mesh->indices.Ptr());
    if (!collision)
        return PyErr_Format(PyExc_ValueError, "voxelizeMesh: no collision mesh can be made of the mesh.");
    float3 lo, hi;
    collision->GetBounds(&lo, &hi);
    const float3 extent = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
    // A sample lies within the bounds, so the longest side is enough for an axis ray to reach the
    // far side from any of them.
    const float rayLength = std::max(extent.x, std::max(extent.y, extent.z));
    static const float3 s_rays[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    const VoxelDims& d = V(self)->dims;
    u8* voxels = V(self)->voxels;
    // Counts cells in the order of Index, x fastest. The stop is tested only between z slices, so
    // the count never gets out of step with the loops.
    u64 at = 0;
    // A stop (Ctrl-C, SIGTERM) ends the call between two slices with the
    // signal's exception; the slices done so far are kept.
    CStopScope scope;
    for (u32 z = 0; z < d.z && !scope.Stopped(); ++z)
        for (u32 y = 0; y < d.y; ++y)
            for (u32 x = 0; x < d.x; ++x, ++at) {
                // Samples start at the low bound and step by extent / count: an extent of 10 over
                // 4 cells gives offsets 0, 2.5, 5 and 7.5.
                const float3 p = {lo.x + extent.x * (float(x) / float(d.x)), lo.y + extent.y * (float(y) / float(d.y)),
                                  lo.z + extent.z * (float(z) / float(d.z))};
                u32 front = 0, back = 0;
                for (const float3& ray : s_rays) {
                    float dist;
                    u32 face;
                    float2 barycentric;
                    if (!collision->Intersect(p, ray, rayLength, &dist, &face, &barycentric))
                        continue;
                    float3 n;
                    collision->GetFaceNormal(&n, face);
                    // A face normal pointing along the ray means the ray meets the face from
                    // behind. Inside a closed cube with outward normals all six hits are back
                    // faces, so 0 < 6 sets the cell; a tie, or no hit at all, leaves it alone.
                    if (n.x * ray.x + n.y * ray.y + n.z * ray.z > 0)
                        ++back;
                    else
                        ++front;
                }
                if (front < back)
                    voxels[at] = 255;
            }
    // Released before the stop is raised, so both ways out of the function give the collision mesh
    // back.
    collision->Release();
    if (scope.Stopped() && ScriptHostRaiseStop())
        return nullptr;
    Py_RETURN_NONE;
}

// The size and the buffer stay; only the cells are cleared.
PyObject* VoxelZeroMethod(PyObject* self, PyObject*) {
    std::memset(V(self)->voxels, 0, size_t(Cells(self)));
    Py_RETURN_NONE;
}

PyMethodDef s_voxelMethods[] = {
    {"addBall", VoxelAddBallMethod, METH_VARARGS,
     "addBall(pos, radius, strength)\n\nAdd ball to the voxel field.  Radius can be a float3."},
    {"addBox", VoxelAddBoxMethod, METH_VARARGS,
     "addBox(pos, radius, strength)\n\nAdd box to the voxel field.  Radius can be a float3."},
    {"blur", VoxelBlurMethod, METH_VARARGS, "blur(radius)\n\nBlurs the voxel field."},
    {"box", VoxelBoxMethod, METH_VARARGS, "box(mins, maxs, value)\n\nFills in a box with the specified value."},
    {"dilate", VoxelDilateMethod, METH_VARARGS, "dilate(iterations)\n\nDilate the voxel field."},
    {"distort", VoxelDistortMethod, METH_VARARGS, "distort(function, amount)\n\nDistort the voxel field."},
    {"downsample", VoxelDownsampleMethod, METH_VARARGS,
     "downsample(dest)\n\nDownsamples voxel field.  Dest must be half the size in each dimension."},
    {"get", VoxelGetMethod, METH_VARARGS, "get(x, y, z) -> int\n\nGet a value from the voxel field."},
    {"intersect", VoxelIntersectMethod, METH_VARARGS,
     "intersect(a, b) -> float\n\nPerform intersection test from a to b.  Returns -1 if there's no intersection "
     "otherwise a normalized value (0,1)."},
    {"mix", VoxelMixMethod, METH_VARARGS,
     "mix(dest, destPos, mode)\n\nMix this field with another.  Mix should be voxel.MIX_*."},
    {"sample", VoxelSampleMethod, METH_VARARGS,
     "sample(x, y, z) -> int\n\nTrilinearly sample from the voxel field."},
    {"save", VoxelSaveMethod, METH_VARARGS, "save(filename) -> bool\n\nSave voxel field to disk."},
    {"set", VoxelSetMethod, METH_VARARGS, "set(x, y, z, value)\n\nSet a value int the voxel field."},
    {"smooth", VoxelSmoothMethod, METH_VARARGS, "smooth(iterations)\n\nApply smoothing passes."},
    {"triangulate", VoxelTriangulateMethod, METH_VARARGS,
     "triangulate() -> mesh.Mesh or list of meshes\ntriangulate(mesh)\n\nTriangulate the voxel field to produce a "
     "mesh."},
    {"voxelizeMesh", VoxelVoxelizeMeshMethod, METH_VARARGS,
     "voxelizeMesh(mesh)\n\nConverts mesh into voxel representation."},
    {"zero", VoxelZeroMethod, METH_VARARGS, "zero()\n\nClears the voxel field."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module

PyObject* VoxelLoadFunction(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:load", &name))
        return nullptr;
    wchar path[PATH_MAX_CHARS];
    if (!PyModuleWidePath(name, path, "load"))
        return nullptr;
    VoxelDims dims;
    u8* voxels = VoxelLoad(path, &dims);
    // A file that gives no field yields None and no exception, so scripts have to test the result.
    if (!voxels)
        Py_RETURN_NONE;
    // Loaded fields are held to the same limit as VoxelNew. The buffer has to be freed here
    // because Wrap, which would take it over, is not reached.
    if (VoxelCellCount(dims) > VOXEL_SCRIPT_MAX_CELLS) {
        VoxelFree(voxels);
        Py_RETURN_NONE;
    }
    return Wrap(&s_voxelType, dims, voxels);
}

PyMethodDef s_moduleMethods[] = {
    {"load", VoxelLoadFunction, METH_VARARGS, "load(filename) -> voxel.Voxel\n\nLoad voxel field from a file."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_voxelType =
    PyModuleTypeObject("voxel.Voxel", sizeof(PyVoxelObject),
                       "voxel.Voxel(sizeX, sizeY, sizeZ) -> a voxel.Voxel of zeros", s_voxelMethods, VoxelNew, VoxelDealloc);

// Unlike the type's own table, s_moduleMethods holds functions of the module itself, so load is
// called as voxel.load and makes the object.
PyModuleDef s_voxelModule = {PyModuleDef_HEAD_INIT, "voxel", nullptr, -1, s_moduleMethods,
                             nullptr,               nullptr, nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyVoxelInit() {
    PyObject* module = PyModuleWithType(&s_voxelModule, &s_voxelType, "Voxel");
    if (!module)
        return nullptr;
    static const struct {
        const char* name;
        long value;
    } s_constants[] = {{"MIX_ADD", MIX_ADD},
                       {"MIX_ADD_SMOOTH", MIX_ADD_SMOOTH},
                       {"MIX_MODULATE", MIX_MODULATE},
                       {"MIX_REPLACE", MIX_REPLACE},
                       {"MIX_SUBTRACT", MIX_SUBTRACT}};
    for (const auto& c : s_constants) {
        // If a constant cannot be added, the module is dropped and import fails with the pending
        // error, so scripts never see an incomplete set of modes.
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

// Lends the field's buffer to other C++ code without copying it. The pointer is good only while
// the object lives and until blur, distort, dilate or smooth exchanges the buffer, so it should
// not be kept across script calls. For null or another type the result is null, with dims
// unwritten and no Python error set.
const u8* PyVoxelGetField(PyObject* obj, VoxelDims* dims) {
    if (!obj || Py_TYPE(obj) != &s_voxelType)
        return nullptr;
    *dims = V(obj)->dims;
    return V(obj)->voxels;
}
