/*
 * Lets scripts drive the Direct3D 9 device directly to draw voxel blocks. The create call captures
 * the active device and builds the shaders and vertex declaration into module state, which the
 * constant, shader and draw calls then use; with no captured device they do nothing and return
 * None. A mesh owns its buffers and remembers its device, so it can be built before create but
 * drawn only while the captured device is the same one. The back end gets the same destroy and
 * create pair as callbacks.
 */
#include "App/PyDx.h"

#include "App/Gfx/DxVoxel.h"
#include "App/PyVoxel.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrTex.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"

namespace {

// Module state: the device captured by create (the active one's), its
// context, the shaders and declaration.
ID9Device* s_device = nullptr;
u32 s_context = 0;
// The declaration in here doubles as the mark that the shaders exist: DxStateCreate does nothing
// while it is set, so releasing must leave it null for a later create to work.
DxVoxelShaders s_shaders;

// Serves both the script's destroy and the back end's callback, so it can run with nothing created
// or twice in a row.
void DxStateDestroy() {
    DxVoxelShadersRelease(&s_shaders);
    s_device = nullptr;
    s_context = 0;
}

// The Direct3D device of the active graphics device (it may not be the first
// one made: that one may have gone), or null.
ID9Device* ActiveD3dDevice(u32* context) {
    // An id of 0 or below counts as no device: -1 gives context 0 and a null result.
    const i32 active = IGrDeviceGetActiveId();
    *context = active > 0 ? u32(active) : 0u;
    return *context ? IDxDeviceGetD3dDevice(*context) : nullptr;
}

void DxStateCreate() {
    if (s_shaders.decl)
        return;  // already made (a second create, or a restore after one)
    s_device = ActiveD3dDevice(&s_context);
    // A device without shaders is not kept. The setters and draw rely on this and test the device
    // pointer alone; create itself raises nothing when this fails.
    if (s_device && !DxVoxelShadersCreate(s_device, &s_shaders))
        s_device = nullptr;
}

PyObject* DxCreate(PyObject*, PyObject*) {
    // Registered with every create: the back end forgets its callbacks with
    // its device, and calling the pair twice does no harm.
    IDxDeviceRegisterCallbacks(DxStateDestroy, DxStateCreate);
    DxStateCreate();
    Py_RETURN_NONE;
}

PyObject* DxDestroy(PyObject*, PyObject*) {
    DxStateDestroy();
    Py_RETURN_NONE;
}

// The floats of a core.float4 (one register), float4x3 (three) or
// core.float4x4 (four) and the register count; false with TypeError.
bool ConstantFloats(PyObject* value, const float** floats, u32* registers, const char* method) {
    // The pointer handed back leads into the Python object itself, so it is good only while the
    // value is alive. In SetConstant the argument tuple holds it until the device call is done.
    if (PyFloat4Check(value)) {
        *floats = &reinterpret_cast<PyFloat4*>(value)->v.x;
        *registers = 1;
    } else if (PyFloat4x3Check(value)) {
        *floats = &PyFloat4x3AsMatrix(value)->m[0][0];
        *registers = 3;
    } else if (PyFloat4x4Check(value)) {
        *floats = &PyFloat4x4AsMatrix(value)->m[0][0];
        *registers = 4;
    } else {
        PyErr_Format(PyExc_TypeError, "%s expected a core.float4, float4x3 or core.float4x4, not %s.", method,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// Checks the arguments in full before looking at the device, so a bad call raises even when no
// device is captured.
PyObject* SetConstant(PyObject* args, const char* format, const char* method, u32 limit, bool pixel) {
    unsigned int reg;
    PyObject* value;
    if (!PyArg_ParseTuple(args, format, &reg, &value))
        return nullptr;
    const float* floats;
    u32 registers;
    if (!ConstantFloats(value, &floats, &registers, method))
        return nullptr;
    // Testing the start first keeps the subtraction from wrapping, and the test avoids a sum that
    // could overflow. With a limit of 32, a float4x4 at 28 fills 28 to 31 and passes; at 29 its 4
    // registers exceed the 3 left. A register of -1 arrives as 4294967295 and fails the first
    // test.
    if (reg >= limit || registers > limit - reg)
        return PyErr_Format(PyExc_ValueError, "%s: registers %u to %u are beyond the last register, %u.", method, reg,
                            reg + registers - 1, limit - 1);
    if (!s_device)
        Py_RETURN_NONE;
    if (pixel)
        s_device->SetPixelShaderConstantF(reg, floats, registers);
    else
        s_device->SetVertexShaderConstantF(reg, floats, registers);
    Py_RETURN_NONE;
}

PyObject* DxSetPixelShaderConstant(PyObject*, PyObject* args) {
    return SetConstant(args, "IO:setPixelShaderConstant", "setPixelShaderConstant", D9MAX_PS_CONSTANTS, true);
}

PyObject* DxSetVertexShaderConstant(PyObject*, PyObject* args) {
    return SetConstant(args, "IO:setVertexShaderConstant", "setVertexShaderConstant", D9MAX_VS_CONSTANTS, false);
}

PyObject* DxSetVoxelShader(PyObject*, PyObject* args) {
    PyObject* textureObj;
    if (!PyArg_ParseTuple(args, "O:setVoxelShader", &textureObj))
        return nullptr;
    HHandle texture = PyGrTextureHandle(textureObj);
    if (!texture) {
        PyErr_SetString(PyExc_TypeError, "Expected gr.Texture.");
        return nullptr;
    }
    if (!s_device)
        Py_RETURN_NONE;
    // Without a context the sampler and render state steps are skipped, but the shaders are still
    // set.
    DxDeviceContext* context = IDxDeviceGetContext(s_context);
    if (context) {
        const i32 id = i32(IGrTextureGetId(IGrTextureFromHandle(texture)));
        IDxTextureBindSamplers(context, 1, &id);
        // An empty block (both masks clear): every render state back to its default.
        static const u32 s_noStates[2] = {0, 0};
        IDxShaderApplyStates(context, 2, s_noStates);
    }
    // A captured device implies that the shaders were built, so they are not tested again.
    s_device->SetPixelShader(s_shaders.pixelShader);
    s_device->SetVertexShader(s_shaders.vertexShader);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// dx.DxVoxelMesh

// voxel.Voxel as the voxel module lays it out: the object head, the three
// counts, the cells (x fastest).
struct PyDxVoxelMeshObject {
    PyObject_HEAD
    DxVoxelMesh mesh;
    // Compared with the captured device in draw; no reference is taken on it here.
    ID9Device* device;  // the device the buffers live on
};

// Makes its checks first, then the buffers, then the Python object. It uses the active device
// rather than the captured one, so it does not depend on create. The thread check stands here
// because the constructor does not go through the wrapper used in the method tables.
PyObject* VoxelMeshNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!PyGrCheckDeviceThread("dx.DxVoxelMesh"))
        return nullptr;
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "DxVoxelMesh takes no keyword arguments.");
        return nullptr;
    }
    PyObject* voxelObj;
    if (!PyArg_ParseTuple(args, "O:DxVoxelMesh", &voxelObj))
        return nullptr;
    VoxelDims dims;
    const u8* voxels = PyVoxelGetField(voxelObj, &dims);
    if (!voxels) {
        PyErr_Format(PyExc_TypeError, "DxVoxelMesh expected a voxel.Voxel, not %s.", Py_TYPE(voxelObj)->tp_name);
        return nullptr;
    }
    // The mesh builder gets the bare cell pointer without dimensions, so a block of another size
    // has to be stopped here.
    if (dims.x != DX_VOXEL_BLOCK || dims.y != DX_VOXEL_BLOCK || dims.z != DX_VOXEL_BLOCK)
        return PyErr_Format(PyExc_ValueError, "DxVoxelMesh takes a voxel.Voxel of 32 x 32 x 32 cells, not %u x %u x %u.",
                            dims.x, dims.y, dims.z);
    u32 context;
    ID9Device* device = ActiveD3dDevice(&context);
    if (!device) {
        PyErr_SetString(PyExc_RuntimeError, "DxVoxelMesh needs a validated graphics device.");
        return nullptr;
    }
    DxVoxelMesh mesh;
    if (!DxVoxelMeshCreate(device, voxels, &mesh)) {
        PyErr_SetString(PyExc_RuntimeError, "DxVoxelMesh: the device refused the buffers.");
        return nullptr;
    }
    // Until the object exists the local mesh owns the buffers, so a failed allocation must release
    // them. On success the struct is copied into the object, and dealloc releases them.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        DxVoxelMeshRelease(&mesh);
        return nullptr;
    }
    reinterpret_cast<PyDxVoxelMeshObject*>(obj)->mesh = mesh;
    reinterpret_cast<PyDxVoxelMeshObject*>(obj)->device = device;
    return obj;
}

void VoxelMeshDealloc(PyObject* self) {
    DxVoxelMeshRelease(&reinterpret_cast<PyDxVoxelMeshObject*>(self)->mesh);
    Py_TYPE(self)->tp_free(self);
}

PyObject* VoxelMeshDraw(PyObject* self, PyObject*) {
    if (!s_device)
        Py_RETURN_NONE;
    const PyDxVoxelMeshObject* m = reinterpret_cast<PyDxVoxelMeshObject*>(self);
    // Buffers belong to the device that made them, so a mesh from before a device change is
    // refused and has to be built again.
    if (m->device != s_device) {
        PyErr_SetString(PyExc_RuntimeError, "draw: the mesh was made on a graphics device that is gone.");
        return nullptr;
    }
    DxVoxelMeshDraw(s_device, m->mesh, s_shaders.decl);
    Py_RETURN_NONE;
}

// One getter serves both properties, told apart by the closure in the table: null gives triangles,
// non-null gives vertices.
PyObject* VoxelMeshCount(PyObject* self, void* which) {
    const DxVoxelMesh& m = reinterpret_cast<PyDxVoxelMeshObject*>(self)->mesh;
    return PyLong_FromUnsignedLong(which ? m.vertexCount : m.triangleCount);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyMethodDef s_meshMethods[] = {
    {"draw", PyGrOnDeviceThread<VoxelMeshDraw>, METH_NOARGS, "draw()\n\nRender the mesh"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef s_meshGetSet[] = {
    {"triangleCount", VoxelMeshCount, nullptr, "Triangles of the mesh.", nullptr},
    {"vertexCount", VoxelMeshCount, nullptr, "Vertices of the mesh.", reinterpret_cast<void*>(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject s_meshType = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "dx.DxVoxelMesh";
    t.tp_basicsize = sizeof(PyDxVoxelMeshObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "dx.DxVoxelMesh(voxel) -> DxVoxelMesh object\n\nDxVoxelMesh() -> DxVoxelMesh object\n\nCreate a low-level DirectX mesh for a Voxel object.";
    t.tp_methods = s_meshMethods;
    t.tp_getset = s_meshGetSet;
    t.tp_new = VoxelMeshNew;
    t.tp_dealloc = VoxelMeshDealloc;
    return t;
}();

PyMethodDef s_functions[] = {
    {"create", PyGrOnDeviceThread<DxCreate>, METH_NOARGS, "create()\n\nInitialize DX module."},
    {"destroy", PyGrOnDeviceThread<DxDestroy>, METH_NOARGS, "destroy()\n\nDestroy DX module."},
    {"setPixelShaderConstant", PyGrOnDeviceThread<DxSetPixelShaderConstant>, METH_VARARGS,
     "setPixelShaderConstant(register, value)\n\nSet a pixel shader constant on the device."},
    {"setVertexShaderConstant", PyGrOnDeviceThread<DxSetVertexShaderConstant>, METH_VARARGS,
     "setVertexShaderConstant(register, value)\n\nSet a vertex shader constant on the device."},
    {"setVoxelShader", PyGrOnDeviceThread<DxSetVoxelShader>, METH_VARARGS, "setVoxelShader(texture)\n\nSet shader for voxel rendering."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "dx", nullptr, -1, s_functions, nullptr, nullptr, nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

PyObject* PyDxInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    if (PyType_Ready(&s_meshType) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject takes over a reference only when it succeeds, so one is taken first and
    // given back by hand on failure.
    Py_INCREF(&s_meshType);
    if (PyModule_AddObject(module, "DxVoxelMesh", reinterpret_cast<PyObject*>(&s_meshType)) < 0) {
        Py_DECREF(&s_meshType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
