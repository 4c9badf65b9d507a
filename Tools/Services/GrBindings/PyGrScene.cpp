// Scene objects of the `gr` module and the model builders.
//
// Sections:
// [SECTION] Shared
// [SECTION] gr.Area
// [SECTION] gr.Camera
// [SECTION] gr.Light
// [SECTION] gr.Model
// [SECTION] gr.Dynaset
// [SECTION] Builders
// [SECTION] Type objects
#include "Tools/Services/GrBindings/PyGrScene.h"

#include <cmath>

#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Token/Token.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrMaterial.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Wraps engine handles in Python objects that share one layout, so a single reader and a single
// deallocator serve them. Constructors create a handle and register it with the host's tracking,
// and deallocation closes it through that tracking. Methods parse and check their arguments before
// they call the engine, so a refused call raises an exception and changes nothing. The builders
// and createModel end in PyGrModelWrap, and material arguments go through PyGrMaterialHandle. The
// camera calls and setTransform also depend on the engine's transform stacks, which are shared
// state outside these objects.
PyTypeObject PyGrAreaType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyGrCameraType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyGrDynasetType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyGrLightType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyGrModelType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

// Joins adjacent string literals, so both arguments must be literals and not variables.
#define PYGR_DOC(sig, text) sig "\n\n" text

// ---------------------------------------------------------------------------
// [SECTION] Shared

// Every handle type: the handle is the first field after the header.
struct PyHandleObject {
    // PyCameraObject and PyLightObject repeat this start, with the handle directly after the
    // header. H and HandleDealloc read them through this type, so a field placed before the handle
    // would make them read and close the wrong value.
    PyObject_HEAD
    HHandle handle;
};

// Casts without a type check. Use it on a method's own self, or on an argument that has already
// passed PyObject_TypeCheck.
HHandle H(PyObject* obj) { return reinterpret_cast<PyHandleObject*>(obj)->handle; }

// Every handle a script object holds is tracked: one that a script thread
// still holds when the run ends is closed by the shut-down.
HHandle SceneTracked(HHandle h) {
    // A null handle from a failed engine call passes through unregistered, which matches the null
    // test in HandleDealloc.
    if (h)
        PyTrackAddHandle(h);
    return h;
}

// The one deallocator of the types set up here. The handle is closed through the tracking because
// SceneTracked registered it there; an object that never got a handle only frees its memory.
void HandleDealloc(PyObject* obj) {
    if (HHandle h = H(obj))
        PyTrackCloseHandle(h);
    Py_TYPE(obj)->tp_free(obj);
}

// Both are null until PyGrSetMaterialBinding runs. They are set as a pair, so PyGrMaterialHandle
// tests only the type before it calls the function.
PyTypeObject* s_materialType = nullptr;
HHandle (*s_materialHandle)(PyObject*) = nullptr;

// The material of a builder or model call; TypeError with the text given.
bool MaterialArg(PyObject* obj, const char* text, HHandle* out) {
    *out = PyGrMaterialHandle(obj);
    // Null stands for an object of another type as well as for a material without a handle, and
    // both end in the same TypeError.
    if (*out)
        return true;
    PyErr_SetString(PyExc_TypeError, text);
    return false;
}

// Identity world transform into slot 0 of a new model, the world stack left
// as it was.
void SetIdentityTransform(HHandle model) {
    // GrModelSetTransform takes no matrix: it uses the top of the world stack. The identity is
    // therefore put on a pushed entry and popped afterwards, or the script's own world transform
    // would be lost.
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(model, 0);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
}

// Converts first and then refuses infinities and NaN. The output is already written when the
// second test fails, so a caller must not use it after false.
bool ReadFloat3(float3* out, PyObject* obj, const char* method, const char* what) {
    if (!PyGrConvert(out, obj, PyAsFloat3))
        return PyArgNamed(method, what);  // false: the error names the call and the argument
    return PyGrCheckFinite(method, what, {out->x, out->y, out->z});
}

// Works as ReadFloat3 does, for two components.
bool ReadFloat2(float2* out, PyObject* obj, const char* method, const char* what) {
    if (!PyGrConvert(out, obj, PyAsFloat2))
        return PyArgNamed(method, what);
    return PyGrCheckFinite(method, what, {out->x, out->y});
}

// ---------------------------------------------------------------------------
// [SECTION] gr.Area

PyObject* AreaNew(PyTypeObject* type, PyObject*, PyObject*) {
    // The Python object comes first, so a failed allocation leaves no engine handle to close.
    // Constructor arguments are ignored.
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj)
        reinterpret_cast<PyHandleObject*>(obj)->handle = SceneTracked(GrAreaCreate());
    return obj;
}

// ---------------------------------------------------------------------------
// [SECTION] gr.Camera

struct PyCameraObject {
    PyObject_HEAD
    HHandle camera;
    // The view that lookAt last accepted, or the constructor's defaults. A view set with
    // setFrustum is not copied back here.
    float3 position, target, up;
    // Set by the constructor and read by lookAt for the projection.
    float fov, zFar;
};

PyCameraObject* Cam(PyObject* obj) { return reinterpret_cast<PyCameraObject*>(obj); }

PyObject* CameraNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    PyCameraObject* c = Cam(obj);
    c->camera = SceneTracked(GrCameraCreate());
    // The defaults look along +y from 100 units away, with -z as up. They are only stored: the
    // constructor gives the engine no frustum, so the camera needs lookAt or setFrustum first.
    c->position = {0, -100, 0};
    c->target = {0, 0, 0};
    c->up = {0, 0, -1};
    c->fov = 1.3089969f;  // 75 degrees
    c->zFar = 100000.0f;
    return obj;
}

PyObject* CameraLookAt(PyObject* self, PyObject* args) {
    PyObject *po, *ao, *uo;
    if (!PyArg_ParseTuple(args, "OOO:lookAt", &po, &ao, &uo))
        return nullptr;
    float3 pos, at, up;
    // The vectors go into locals and are checked together before any field changes, so a bad third
    // argument cannot leave the camera half updated.
    if (!PyGrConvert(&pos, po, PyAsFloat3) || !PyGrConvert(&at, ao, PyAsFloat3) || !PyGrConvert(&up, uo, PyAsFloat3) ||
        !PyGrCheckLookAt("lookAt", pos, at, up))
        return nullptr;
    PyCameraObject* c = Cam(self);
    c->position = pos;
    c->target = at;
    c->up = up;
    // The camera's view and projection become the stacks' tops (not pushed).
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    GrTransformLookAt(GR_TRANSFORM_VIEW, c->position, c->target, c->up);
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, c->fov, c->zFar);
    // The call is given only the camera and takes view and projection from the stacks, so it must
    // come after both have been set. The stacks keep this camera's transforms after lookAt
    // returns.
    GrCameraSetFrustum(c->camera);
    Py_RETURN_NONE;
}

PyObject* CameraSetArea(PyObject* self, PyObject* args) {
    PyObject* area;
    if (!PyArg_ParseTuple(args, "O:setArea", &area))
        return nullptr;
    // The check has to come before H, which would read any object's memory as a handle. None is
    // refused here, while a model's setArea accepts it.
    if (!PyObject_TypeCheck(area, &PyGrAreaType)) {
        PyErr_SetString(PyExc_TypeError, "setArea expected a gr.Area.");
        return nullptr;
    }
    GrCameraSetArea(Cam(self)->camera, H(area));
    Py_RETURN_NONE;
}

PyObject* CameraSetFrustum(PyObject* self, PyObject*) {
    // Here the script has filled the stacks itself, so their contents are tested before the camera
    // takes them. lookAt checks its vectors instead and then builds both transforms.
    if (!IGrTransformCurrentIsUsable()) {
        PyErr_SetString(PyExc_ValueError,
                        "setFrustum: the view or projection stack holds no usable transform (not finite, or no "
                        "projection); set it again from transformIdentity.");
        return nullptr;
    }
    GrCameraSetFrustum(Cam(self)->camera);
    Py_RETURN_NONE;
}

PyMethodDef s_cameraMethods[] = {
    {"lookAt", CameraLookAt, METH_VARARGS, PYGR_DOC("lookAt(pos, at, up)", "Set camera to look at a target.")},
    {"setArea", CameraSetArea, METH_VARARGS, PYGR_DOC("setArea(area)", "Bind camera to an area.")},
    {"setFrustum", CameraSetFrustum, METH_VARARGS,
     PYGR_DOC("setFrustum()", "Set camera frustum based on current transform stack.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] gr.Light

struct PyLightObject {
    PyObject_HEAD
    HHandle light;
    // Kept so that setDirection and setPosition can refuse the wrong kind of light without asking
    // the engine. It does not change after construction.
    u32 type;
};

PyLightObject* Lit(PyObject* obj) { return reinterpret_cast<PyLightObject*>(obj); }

PyObject* LightNew(PyTypeObject* type, PyObject* args, PyObject*) {
    unsigned int lightType;
    if (!PyArg_ParseTuple(args, "O&:Light", PyArgU32, &lightType))
        return nullptr;
    // Checked before the allocation, so an unknown type creates neither a Python object nor an
    // engine light.
    if (lightType != GR_LIGHT_DIRECTIONAL && lightType != GR_LIGHT_OMNI) {
        PyErr_Format(PyExc_ValueError, "Light: type %u is not a gr.LIGHT_* value.", lightType);
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    // A new light starts black with intensity 0, until setColor or setAmbient gives it values.
    const u8 black[3] = {0, 0, 0};
    Lit(obj)->light = SceneTracked(GrLightCreate(lightType, black, 0.0f));
    Lit(obj)->type = lightType;
    return obj;
}

// A light colour: an int is 0xRRGGBB (its low three bytes), anything else
// three floats scaled by 255 and rounded down. Out: blue, green, red.
bool ReadLightColor(u8 out[3], PyObject* obj, const char* method) {
    if (PyLong_Check(obj)) {
        // The mask call keeps the low bits and raises no overflow error, so -1 reads as white.
        // Since any return value can be a valid colour, failure has to be asked for separately.
        // For example, 0x112233 gives the bytes 0x33, 0x22, 0x11.
        const unsigned long v = PyLong_AsUnsignedLongMask(obj);
        if (PyErr_Occurred())
            return false;
        out[0] = u8(v);
        out[1] = u8(v >> 8);
        out[2] = u8(v >> 16);
        return true;
    }
    float3 c;
    if (!ReadFloat3(&c, obj, method, "color"))
        return false;
    const float rgb[3] = {c.x, c.y, c.z};
    for (int i = 0; i < 3; ++i)
        if (rgb[i] < 0.0f || rgb[i] * 255.0f > 4194303.0f) {
            PyErr_Format(PyExc_ValueError, "%s: color components must be between 0 and 16448.", method);
            return false;
        }
    // The order turns round here, from x, y, z as red, green, blue to blue first. A component of
    // 0.5 gives 127.5 and is stored as 127. Values above 1 are not clamped: the byte keeps the low
    // eight bits, so 2.0 gives 510 and is stored as 254.
    out[0] = u8(u32(std::floor(c.z * 255.0f)));
    out[1] = u8(u32(std::floor(c.y * 255.0f)));
    out[2] = u8(u32(std::floor(c.x * 255.0f)));
    return true;
}

// The shared body of setAmbient and setColor, with the engine setter as a template argument. The
// format must parse one object and one float, in that order, because the two output pointers are
// fixed here.
template <void (*Set)(HHandle, const u8*, float)>
PyObject* LightSetColorWith(PyObject* self, PyObject* args, const char* format, const char* method) {
    PyObject* colorObj;
    float intensity;
    if (!PyArg_ParseTuple(args, format, &colorObj, &intensity))
        return nullptr;
    u8 color[3];
    // The colour is read before the intensity is checked, and the light is touched only when both
    // pass.
    if (!ReadLightColor(color, colorObj, method) || !PyGrCheckFinite(method, "intensity", {intensity}))
        return nullptr;
    Set(Lit(self)->light, color, intensity);
    Py_RETURN_NONE;
}

PyObject* LightSetAmbient(PyObject* self, PyObject* args) {
    return LightSetColorWith<GrLightSetAmbient>(self, args, "Of:setAmbient", "setAmbient");
}

PyObject* LightSetColor(PyObject* self, PyObject* args) {
    return LightSetColorWith<GrLightSetColor>(self, args, "Of:setColor", "setColor");
}

PyObject* LightSetDirection(PyObject* self, PyObject* args) {
    PyObject* dirObj;
    if (!PyArg_ParseTuple(args, "O:setDirection", &dirObj))
        return nullptr;
    float3 d;
    if (!ReadFloat3(&d, dirObj, "setDirection", "dir"))
        return nullptr;
    // The kind of light is tested after the argument, so a malformed vector raises its own error
    // even on an omni light.
    if (Lit(self)->type != GR_LIGHT_DIRECTIONAL) {
        PyErr_SetString(PyExc_ValueError, "setDirection: only a gr.LIGHT_DIRECTIONAL light has a direction.");
        return nullptr;
    }
    const float length = std::sqrt(MathMagnitudeSq(d));
    // Written as a negated comparison so that NaN fails too. Testing the reciprocal refuses a
    // length so small that dividing by it would overflow.
    if (!(length > 0.0f) || !std::isfinite(length) || !std::isfinite(1.0f / length)) {
        PyErr_SetString(PyExc_ValueError, "setDirection: dir must not be the zero vector.");
        return nullptr;
    }
    // The vector is passed on with the length the script gave it; it is not normalised here.
    GrLightSetDirection(Lit(self)->light, d, false);
    Py_RETURN_NONE;
}

PyObject* LightSetPosition(PyObject* self, PyObject* args) {
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "O:setPosition", &posObj))
        return nullptr;
    float3 p;
    if (!ReadFloat3(&p, posObj, "setPosition", "pos"))
        return nullptr;
    // The mirror of the test in setDirection: any light that is not directional may have a
    // position.
    if (Lit(self)->type == GR_LIGHT_DIRECTIONAL) {
        PyErr_SetString(PyExc_ValueError, "setPosition: a gr.LIGHT_DIRECTIONAL light has no position.");
        return nullptr;
    }
    GrLightSetPosition(Lit(self)->light, p, false);
    Py_RETURN_NONE;
}

PyMethodDef s_lightMethods[] = {
    {"setAmbient", LightSetAmbient, METH_VARARGS,
     PYGR_DOC("setAmbient(color, intensity)", "Set the light ambient color and intensity.")},
    {"setColor", LightSetColor, METH_VARARGS, PYGR_DOC("setColor(color, intensity)", "Set the light color and intensity.")},
    {"setDirection", LightSetDirection, METH_VARARGS, PYGR_DOC("setDirection(dir)", "Set directional light direction.")},
    {"setPosition", LightSetPosition, METH_VARARGS, PYGR_DOC("setPosition(pos)", "Set light position.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] gr.Model

PyObject* ModelDuplicate(PyObject* self, PyObject*) {
    // The identity flag is false, so the copy keeps the transform GrModelDuplicate gave it instead
    // of having slot 0 reset.
    return PyGrModelWrap(GrModelDuplicate(H(self)), false, "duplicate");
}

PyObject* ModelSetArea(PyObject* self, PyObject* args) {
    PyObject* area;
    if (!PyArg_ParseTuple(args, "O:setArea", &area))
        return nullptr;
    // Any object that is not a gr.Area, None included, is passed on as a null area and raises no
    // error.
    GrModelSetArea(H(self), PyObject_TypeCheck(area, &PyGrAreaType) ? H(area) : nullptr);
    Py_RETURN_NONE;
}

PyObject* ModelSetEffect(PyObject* self, PyObject* args) {
    // Parsed as a signed int so that a negative value is still visible to the range test; valid
    // effects run from 0 to GR_SHADER_EFFECTS - 1.
    int effect;
    if (!PyArg_ParseTuple(args, "i:setEffect", &effect))
        return nullptr;
    if (effect < 0 || effect >= int(GR_SHADER_EFFECTS)) {
        PyErr_Format(PyExc_ValueError, "setEffect: effect %d is not a gr.SHADER_EFFECT_* value.", effect);
        return nullptr;
    }
    GrModelSetEffect(H(self), u32(effect));
    Py_RETURN_NONE;
}

PyObject* ModelSetMaterial(PyObject* self, PyObject* args) {
    PyObject* materialObj;
    HHandle material;
    if (!PyArg_ParseTuple(args, "O:setMaterial", &materialObj) ||
        !MaterialArg(materialObj, "setMaterial expected a gr.Material.", &material))
        return nullptr;
    GrModelSetMaterial(H(self), material);
    Py_RETURN_NONE;
}

PyObject* ModelSetMaterialConstant(PyObject* self, PyObject* args) {
    const char* id;
    PyObject* valueObj;
    if (!PyArg_ParseTuple(args, "sO:setMaterialConstant", &id, &valueObj))
        return nullptr;
    float4 v;
    // The value must convert to four finite floats. Whether the model's material has a constant of
    // this name is not checked here.
    if (!PyGrConvert(&v, valueObj, PyAsFloat4) || !PyGrCheckFinite("setMaterialConstant", "value", {v.x, v.y, v.z, v.w}))
        return nullptr;
    const float f[4] = {v.x, v.y, v.z, v.w};
    // The name travels as the token made by TokenEncode, and the value as a plain array of four
    // floats in x, y, z, w order.
    GrModelSetMaterialConstant(H(self), TokenEncode(id), f);
    Py_RETURN_NONE;
}

PyObject* ModelSetTransform(PyObject* self, PyObject* args) {
    int index = 0;
    if (!PyArg_ParseTuple(args, "|i:setTransform", &index))
        return nullptr;
    // The limit comes from the model itself. With two transforms, indices 0 and 1 pass and 2 is
    // refused. The sign is tested first because the cast would turn -1 into a huge number.
    const u32 count = IGrModelFromHandle(H(self))->TransformCount();
    if (index < 0 || u32(index) >= count) {
        PyErr_Format(PyExc_ValueError, "setTransform: the model has no transform %d (it has %u).", index, count);
        return nullptr;
    }
    // The matrix is not an argument but the current top of the world stack, so that is what gets
    // checked before the model takes it.
    if (!PyGrCheckWorldTransform("setTransform"))
        return nullptr;
    GrModelSetTransform(H(self), u32(index));
    Py_RETURN_NONE;
}

PyObject* ModelSetVisible(PyObject* self, PyObject* args) {
    PyObject* visible;
    if (!PyArg_ParseTuple(args, "O:setVisible", &visible))
        return nullptr;
    // Compares with the True object itself, not by truth value, so a script must pass True to show
    // the model; 1 does not count.
    GrModelSetVisible(H(self), visible == Py_True);
    Py_RETURN_NONE;
}

PyMethodDef s_modelMethods[] = {
    {"duplicate", ModelDuplicate, METH_VARARGS, PYGR_DOC("duplicate() -> gr.Model", "Duplicate the model.")},
    {"setArea", ModelSetArea, METH_VARARGS, PYGR_DOC("setArea(area)", "Bind model to an area.")},
    {"setEffect", ModelSetEffect, METH_VARARGS,
     PYGR_DOC("setEffect(effect)", "Set shader effect on a model (gr.SHADER_EFFECT_*).")},
    {"setMaterial", ModelSetMaterial, METH_VARARGS, PYGR_DOC("setMaterial(material)", "Set the material for the model.")},
    {"setMaterialConstant", ModelSetMaterialConstant, METH_VARARGS,
     PYGR_DOC("setMaterialConstant(id, value)", "Set material shader constant.")},
    {"setTransform", ModelSetTransform, METH_VARARGS,
     PYGR_DOC("setTransform(index=0)", "Set model world transform to current transform stack.")},
    {"setVisible", ModelSetVisible, METH_VARARGS, PYGR_DOC("setVisible(visible)", "Set visibility for a model.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] gr.Dynaset

constexpr u32 FVF_KNOWN = 0xF7F;  // position .. bitangent, texture sets 0-3

PyObject* DynasetNew(PyTypeObject* type, PyObject* args, PyObject*) {
    unsigned int format;
    if (!PyArg_ParseTuple(args, "O&:Dynaset", PyArgU32, &format))
        return nullptr;
    // Position is required, and bits outside FVF_KNOWN are refused. Bit 0x80 is one of these,
    // since 0xF7F leaves it out, and so is anything from 0x1000 upwards.
    if (!(format & GR_FVF_POSITION) || (format & ~FVF_KNOWN)) {
        PyErr_Format(PyExc_ValueError, "Dynaset: vertex format 0x%x needs gr.FVF_POSITION and only gr.FVF_* bits.",
                     format);
        return nullptr;
    }
    // The masks the vertex layout does not hold for would be taken and draw
    // nothing.
    if (!GrFvfIsSupported(format)) {
        // The message knows two reasons. Weights without a group are named first, and any other
        // refusal is described as a gap in the texture sets, so a new rule in GrFvfIsSupported
        // needs its own text here.
        PyErr_Format(PyExc_ValueError, "Dynaset: vertex format 0x%x is not supported: %s.", format,
                     (format & GR_FVF_WEIGHTS) && !(format & GR_FVF_GROUP)
                         ? "gr.FVF_WEIGHTS needs gr.FVF_GROUP"
                         : "texture sets are used in order from gr.FVF_TEXCOORD_0, without a gap");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj)
        reinterpret_cast<PyHandleObject*>(obj)->handle = SceneTracked(GrDynasetCreate(format, 0));
    return obj;
}

PyObject* DynasetCreateModel(PyObject* self, PyObject* args) {
    PyObject* materialObj;
    HHandle material;
    if (!PyArg_ParseTuple(args, "O:createModel", &materialObj) ||
        !MaterialArg(materialObj, "Expected a gr.Material.", &material))
        return nullptr;
    // GrModelCreate takes arrays, so the addresses of these two locals serve as arrays of one
    // element. The geometry handle still belongs to the dynaset and is not closed here.
    const HHandle geometry = H(self);
    return PyGrModelWrap(GrModelCreate(1, &geometry, &material, nullptr, nullptr), true, "createModel");
}

PyMethodDef s_dynasetMethods[] = {
    {"createModel", DynasetCreateModel, METH_VARARGS,
     PYGR_DOC("createModel(material) -> gr.Model", "Create gr.Model using the dynaset.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] Builders

bool CheckVertexCount(u64 count, const char* method) {
    // The count is 64 bits wide so that an oversized shape is reported with its real number and
    // does not wrap into the permitted range.
    if (count <= GR_BUILD_MAX_VERTICES)
        return true;
    // 2^64 is one more than a u64 can hold, so that count arrives as a marker value and needs a
    // message of its own.
    if (count == GR_BUILD_COUNT_2_POW_64)
        PyErr_Format(PyExc_ValueError, "%s: the shape needs 2^64 vertices; at most %u fit.", method,
                     GR_BUILD_MAX_VERTICES);
    else
        PyErr_Format(PyExc_ValueError, "%s: the shape needs %llu vertices; at most %u fit.", method,
                     static_cast<unsigned long long>(count), GR_BUILD_MAX_VERTICES);
    return false;
}

// Also used for the slices of a sphere; the last argument is the name shown in the error.
bool CheckRings(u32 rings, u32 minimum, const char* method, const char* what) {
    if (rings >= minimum)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: %s must be at least %u.", method, what, minimum);
    return false;
}

PyObject* BuildBox(PyObject*, PyObject* args) {
    PyObject *mnObj, *mxObj, *materialObj;
    if (!PyArg_ParseTuple(args, "OOO:buildBox", &mnObj, &mxObj, &materialObj))
        return nullptr;
    float3 mn, mx;
    HHandle material;
    if (!ReadFloat3(&mn, mnObj, "buildBox", "minPoint") || !ReadFloat3(&mx, mxObj, "buildBox", "maxPoint") ||
        !MaterialArg(materialObj, "buildBox expected a gr.Material.", &material))
        return nullptr;
    // Equal coordinates pass, so a box may be flat along an axis.
    if (mx.x < mn.x || mx.y < mn.y || mx.z < mn.z) {
        PyErr_SetString(PyExc_ValueError, "buildBox: maxPoint must not be below minPoint on any axis.");
        return nullptr;
    }
    // Two finite corners can still lie too far apart: from -3e38 to 3e38 is 6e38, which is beyond
    // the range of a float.
    if (!PyGrCheckFinite("buildBox", "the box's size", {mx.x - mn.x, mx.y - mn.y, mx.z - mn.z}))
        return nullptr;
    return PyGrModelWrap(GrBuildBox(mn, mx, material), true, "buildBox");
}

PyObject* BuildCylinder(PyObject*, PyObject* args) {
    PyObject *centerObj, *heightObj, *materialObj;
    float radius;
    unsigned int rings;
    if (!PyArg_ParseTuple(args, "OfOO&O:buildCylinder", &centerObj, &radius, &heightObj, PyArgU32, &rings,
                          &materialObj))
        return nullptr;
    float2 center, height;
    HHandle material;
    // The chain stops at the first failure, so just one exception is set. The ring minimum is
    // tested before the vertex count is computed from it. The diameter is listed as well because a
    // radius of 2e38 around 0 has finite sides, while twice the radius is infinite.
    if (!ReadFloat2(&center, centerObj, "buildCylinder", "center") ||
        !ReadFloat2(&height, heightObj, "buildCylinder", "height") ||
        !PyGrCheckFinite("buildCylinder", "radius", {radius}) ||
        !PyGrCheckFinite("buildCylinder", "the cylinder's extent",
                         {center.x - radius, center.x + radius, center.y - radius, center.y + radius, 2 * radius,
                          height.y - height.x}) ||
        !CheckRings(rings, 3, "buildCylinder", "rings") ||
        !CheckVertexCount(GrBuildCylinderVertexCount(rings), "buildCylinder") ||
        !MaterialArg(materialObj, "buildCylinder expected a gr.Material.", &material))
        return nullptr;
    return PyGrModelWrap(GrBuildCylinder(center, radius, height, rings, material), true, "buildCylinder");
}

PyObject* BuildRectangle(PyObject*, PyObject* args) {
    PyObject *centerObj, *extentsObj;
    float z;
    int coordsMode;
    PyObject* materialObj;
    if (!PyArg_ParseTuple(args, "OOfiO:buildRectangle", &centerObj, &extentsObj, &z, &coordsMode, &materialObj))
        return nullptr;
    float2 c, e;
    HHandle material;
    if (!ReadFloat2(&c, centerObj, "buildRectangle", "center") ||
        !ReadFloat2(&e, extentsObj, "buildRectangle", "extents") || !PyGrCheckFinite("buildRectangle", "z", {z}) ||
        !PyGrCheckFinite("buildRectangle", "the rectangle", {c.x - e.x, c.y - e.y, c.x + e.x, c.y + e.y, 2 * e.x, 2 * e.y}))
        return nullptr;
    // Compared as signed ints, so a negative mode is refused before the cast to u32 below.
    if (coordsMode != int(BUILD_TEXCOORDS_NORMALIZED) && coordsMode != int(BUILD_TEXCOORDS_TEXTURE)) {
        PyErr_Format(PyExc_ValueError, "buildRectangle: coordsMode %d is not a gr.BUILD_TEXCOORDS_* value.",
                     coordsMode);
        return nullptr;
    }
    // Looked up directly and not through MaterialArg, because the message here counts the
    // argument's position; the test itself is the same.
    material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "buildRectangle() argument 5 must be gr.Material");
        return nullptr;
    }
    // The extents are half sizes. Centre (10, 20) with extents (3, 4) gives the corners (7, 16)
    // and (13, 24).
    const float4 rect{c.x - e.x, c.y - e.y, c.x + e.x, c.y + e.y};
    return PyGrModelWrap(GrBuildRectangle(rect, z, u32(coordsMode), material), true, "buildRectangle");
}

PyObject* BuildSphere(PyObject*, PyObject* args) {
    PyObject *centerObj, *materialObj;
    float radius;
    unsigned int slices, rings;
    if (!PyArg_ParseTuple(args, "OfO&O&O:buildSphere", &centerObj, &radius, PyArgU32, &slices, PyArgU32, &rings,
                          &materialObj))
        return nullptr;
    float3 center;
    HHandle material;
    // Follows the order of buildCylinder: finite values, then the minimum counts, then the vertex
    // total, then the material. The two counts can both be large, which is why their total is
    // checked in 64 bits.
    if (!ReadFloat3(&center, centerObj, "buildSphere", "center") ||
        !PyGrCheckFinite("buildSphere", "radius", {radius}) ||
        !PyGrCheckFinite("buildSphere", "the sphere's extent",
                         {center.x - radius, center.x + radius, center.y - radius, center.y + radius,
                          center.z - radius, center.z + radius, 2 * radius}) ||
        !CheckRings(slices, 1, "buildSphere", "slices") ||
        !CheckRings(rings, 3, "buildSphere", "rings") ||
        !CheckVertexCount(GrBuildSphereVertexCount(slices, rings), "buildSphere") ||
        !MaterialArg(materialObj, "buildSphere expected a gr.Material.", &material))
        return nullptr;
    return PyGrModelWrap(GrBuildSphere(center, radius, slices, rings, material), true, "buildSphere");
}

}  // namespace

PyMethodDef g_pyGrSceneFunctions[] = {
    {"buildBox", BuildBox, METH_VARARGS,
     PYGR_DOC("buildBox(minPoint, maxPoint, material) -> gr.Model", "Build a box model.")},
    {"buildCylinder", BuildCylinder, METH_VARARGS,
     PYGR_DOC("buildCylinder(center, radius, height, rings, material) -> gr.Model", "Build a cylinder model.")},
    {"buildRectangle", BuildRectangle, METH_VARARGS,
     PYGR_DOC("buildRectangle(center, extents, z, coordsMode, material) -> gr.Model", "Build a rectangle model.")},
    {"buildSphere", BuildSphere, METH_VARARGS,
     PYGR_DOC("buildSphere(center, radius, slices, rings, material) -> gr.Model", "Build a sphere model.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] Type objects

PyObject* PyGrModelWrap(HHandle model, bool identity, const char* method) {
    if (!model) {
        PyErr_Format(PyExc_RuntimeError, "%s: the engine could not make the model.", method);
        return nullptr;
    }
    PyObject* obj = PyGrModelType.tp_alloc(&PyGrModelType, 0);
    if (!obj) {
        // The handle is not tracked yet at this point, so it is closed directly.
        HandleClose(model);
        return nullptr;
    }
    reinterpret_cast<PyHandleObject*>(obj)->handle = SceneTracked(model);
    // Builders pass true so that slot 0 holds a known transform whatever is on the script's world
    // stack.
    if (identity)
        SetIdentityTransform(model);
    return obj;
}

// Returns null for another type without setting an exception, so the caller has to raise its own
// error. The model and dynaset readers below do the same.
HHandle PyGrCameraHandle(PyObject* obj) {
    return PyObject_TypeCheck(obj, &PyGrCameraType) ? Cam(obj)->camera : nullptr;
}

HHandle PyGrModelHandle(PyObject* obj) { return PyObject_TypeCheck(obj, &PyGrModelType) ? H(obj) : nullptr; }
HHandle PyGrDynasetHandle(PyObject* obj) { return PyObject_TypeCheck(obj, &PyGrDynasetType) ? H(obj) : nullptr; }

// PyGrMaterialInitType calls this with gr.Material. A later call replaces the earlier pair.
void PyGrSetMaterialBinding(PyTypeObject* type, HHandle (*handle)(PyObject*)) {
    s_materialType = type;
    s_materialHandle = handle;
}

HHandle PyGrMaterialHandle(PyObject* obj) {
    // A gr.Material is read directly, whatever binding is set. The bound type is the second
    // choice, and a null result sets no exception.
    if (HHandle material = PyGrMaterialObjectHandle(obj))
        return material;
    if (!s_materialType || !PyObject_TypeCheck(obj, s_materialType))
        return nullptr;
    return s_materialHandle(obj);
}

namespace {
// Adds HandleDealloc to the common set-up, so a type passed through here must keep its handle
// directly after the header.
void InitType(PyTypeObject* t, const char* name, Py_ssize_t size, const char* doc, PyMethodDef* methods,
              newfunc make) {
    PyGrInitType(t, name, size, doc, methods, make, HandleDealloc);
}
}  // namespace

void PyGrSceneInitTypes() {
    InitType(&PyGrAreaType, "gr.Area", sizeof(PyHandleObject),
             "gr.Area() -> Area object\n\nCreate an area object.  Areas are buckets for models and cameras.  A "
             "camera can only see models that are in the same area that it is in.",
             nullptr, AreaNew);
    // The size must be that of the type's own struct. With PyHandleObject's size, the camera's
    // extra fields would lie outside the allocated memory; the same goes for the light.
    InitType(&PyGrCameraType, "gr.Camera", sizeof(PyCameraObject),
             "gr.Camera() -> Camera object\n\nCreate a camera to render from.  The camera should be bound to an "
             "area with setArea().  Set up the camera's transform on the TRANSFORM_VIEW and TRANSFORM_PROJECTION "
             "stacks then call setFrustum() to apply it to the camera.",
             s_cameraMethods, CameraNew);
    InitType(&PyGrDynasetType, "gr.Dynaset", sizeof(PyHandleObject),
             "gr.Dynaset(vertexFormat) -> Dynaset object\n\nDynamic geometry objects can be efficiently updated "
             "each frame.  Specify gr.FVF_* flags for vertex format.",
             s_dynasetMethods, DynasetNew);
    InitType(&PyGrLightType, "gr.Light", sizeof(PyLightObject),
             "gr.Light(type) -> Light object\n\nCreate a light object.  Valid types are gr.LIGHT_*.", s_lightMethods,
             LightNew);
    InitType(&PyGrModelType, "gr.Model", sizeof(PyHandleObject),
             "gr.Model: no constructor; the gr.build* builders and the createModel and buildModel calls of "
             "other modules make one",
             s_modelMethods, nullptr);
    // The flag is added to those already set. It stops scripts from calling gr.Model(), while
    // PyGrModelWrap still works because it uses tp_alloc directly.
    PyGrModelType.tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;  // models come from builders and other modules
}
