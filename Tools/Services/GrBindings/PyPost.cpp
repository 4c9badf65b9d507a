/*
 * Exposes the engine's post-processing to Python scripts as the module `post`. Script arguments
 * are parsed and checked, a bad one raises a Python exception, and the call is then handed to a
 * PostProc function. Surfaces are passed as plain integers, which the module's SURFACE_* constants
 * name and CheckSurface range-checks. Calls that draw go through CheckDevice, which demands a
 * validated gr.Device and also hooks the context's DESTROY event, so surfaces are released even if
 * the script never calls destroy. Two file-wide flags record whether create has run and whether
 * that hook is in place; destroy and the event handler reset both.
 */
#include "Tools/Services/GrBindings/PyPost.h"

#include <cmath>

#include "Engine/Event/Event.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcPasses.h"
#include "Services/Math/Math.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// Joins signature and text by literal concatenation, so both arguments must be string literals.
// The blank line between them sets the signature apart in the Python help text.
#define POST_DOC(sig, text) sig "\n\n" text

// True from a successful create until destroy or the context's end. Surfaces that a pass makes by
// itself do not set it.
bool s_created = false;
// Guards against registering OnDestroy twice on the same context.
bool s_handlerAdded = false;

// Upper bounds for script input, checked before a value reaches the engine. The limits themselves
// are accepted, so 4096 and 4.0 pass.
constexpr u32 MAX_SHADOW_DIMS = 4096;
constexpr float MAX_RENDER_SCALE = 4.0f;
constexpr float MAX_ASPECT = 64.0f;

// The context's end releases the surfaces and the passes' models: those a
// pass made without post.create too, so that nothing is left to leak.
void OnDestroy(const EventInfo*, const void*) {
    // The handler list goes with the context.
    s_handlerAdded = false;
    // Runs without looking at s_created, because passes may have made surfaces although create was
    // never called.
    PostProcDestroy();
    s_created = false;
}

// Registers OnDestroy once per context. Without a current context it does nothing and leaves the
// flag false, so the next CheckDevice tries again.
void Hook() {
    if (!s_handlerAdded && EventContextCurrent()) {
        EventHandlerAdd(Event::DESTROY, OnDestroy, 0);
        s_handlerAdded = true;
    }
}

// ---------------------------------------------------------------------------
// Checks

bool CheckSurface(int surface, const char* method) {
    // Tests the range only, not whether the surface exists. Negative numbers are refused here,
    // which is what makes the later casts to u32 valid.
    if (surface >= 0 && surface < int(POST_SURFACES))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: surface %d is not a post.SURFACE_* number (0 to 12).", method, surface);
    return false;
}

// Stops at the first bad number, so the exception names that one and a single error is pending.
bool CheckSurfaces(std::initializer_list<int> surfaces, const char* method) {
    for (int s : surfaces)
        if (!CheckSurface(s, method))
            return false;
    return true;
}

// The device calls need the active device, validated. Whatever they make is
// released at the context's end.
bool CheckDevice(const char* method) {
    // Hooking belongs to the check because any call that passes it may create resources. Calls
    // that skip CheckDevice therefore never install the handler.
    if (PyGrActiveDeviceIsValidated()) {
        Hook();
        return true;
    }
    PyErr_Format(PyExc_RuntimeError, "%s: make and validate a gr.Device first (post-processing draws on it).",
                 method);
    return false;
}

// Converts a script value to a float4 and refuses NaN and infinity. The finite check runs only
// after a successful conversion, so it never reads an unset vector. False means that an exception
// is pending.
bool Float4(float4* out, PyObject* obj, const char* method, const char* what) {
    return PyGrConvert(out, obj, PyAsFloat4) && PyGrCheckFinite(method, what, {out->x, out->y, out->z, out->w});
}

// Threshold: omitted or None is zero.
bool Threshold(float4* out, PyObject* obj, const char* method) {
    // A null object means the optional argument was left out, since callers preset their pointer
    // to null before parsing. Both cases give a zero vector and raise nothing.
    if (!obj || obj == Py_None) {
        *out = {0, 0, 0, 0};
        return true;
    }
    return Float4(out, obj, method, "threshold");
}

// ---------------------------------------------------------------------------
// Surfaces and targets

PyObject* ApplyScreenViewport(PyObject*, PyObject*) {
    if (!CheckDevice("applyScreenViewport"))
        return nullptr;
    PostProcApplyScreenViewport();
    Py_RETURN_NONE;
}

// Takes an optional bit mask of surfaces, all bits set by default. The device check comes before
// the s_created test, so a call without a validated device raises even when the surfaces already
// exist.
PyObject* Create(PyObject*, PyObject* args) {
    unsigned int surfaces = 0xFFFFFFFFu;
    if (!PyArg_ParseTuple(args, "|O&:create", PyArgU32, &surfaces) || !CheckDevice("create"))
        return nullptr;
    // A second create is a silent no-op: its mask is ignored. To get a different set of surfaces a
    // script must call destroy first.
    if (s_created)
        Py_RETURN_NONE;
    PostProcCreate(surfaces);
    s_created = true;
    Py_RETURN_NONE;
}

// Releases what create made and does nothing if create has not run. In that case surfaces made by
// passes alone stay until the context ends. No device check is needed to get here.
PyObject* Destroy(PyObject*, PyObject*) {
    if (!s_created)
        Py_RETURN_NONE;
    // The handler can be removed only while its context is current. Clearing the flag afterwards
    // lets the next CheckDevice register it again, so surfaces made after a destroy are covered
    // too.
    if (s_handlerAdded && EventContextCurrent())
        EventHandlerRemove(Event::DESTROY, OnDestroy);
    s_handlerAdded = false;
    PostProcDestroy();
    s_created = false;
    Py_RETURN_NONE;
}

PyObject* Begin(PyObject*, PyObject*) {
    if (!CheckDevice("begin"))
        return nullptr;
    // Refuses to start while a surface is still bound as the render target, so a missing end()
    // shows up as a RuntimeError at the next begin.
    if (PostProcGetActiveTarget()) {
        PyErr_SetString(PyExc_RuntimeError, "begin: a surface is still the render target; call post.end() first.");
        return nullptr;
    }
    // The engine's answer is passed to the script as True or False; False is a result here, not an
    // exception.
    return PyBool_FromLong(PostProcBegin());
}

PyObject* End(PyObject*, PyObject*) {
    if (!CheckDevice("end"))
        return nullptr;
    PostProcEnd();
    Py_RETURN_NONE;
}

// Clears a surface with the given gr.CLEAR_* bits and color. The color is converted first, so a
// bad color is reported before a bad surface or a missing device.
PyObject* Clear(PyObject*, PyObject* args) {
    int target;
    unsigned int flags;
    PyObject* colorObj;
    if (!PyArg_ParseTuple(args, "iO&O:clear", &target, PyArgU32, &flags, &colorObj))
        return nullptr;
    u32 color;
    if (!PyGrConvert(&color, colorObj, PyAsColor) || !CheckSurface(target, "clear") || !CheckDevice("clear"))
        return nullptr;
    // Masks out the three known bits; whatever remains is unknown and refused. Flags of 0 leave
    // nothing over and pass.
    if (flags & ~(GR_CLEAR_COLOR | GR_CLEAR_DEPTH | GR_CLEAR_STENCIL)) {
        PyErr_Format(PyExc_ValueError, "clear: flags 0x%x are not gr.CLEAR_* bits.", flags);
        return nullptr;
    }
    PostProcClear(u32(target), flags, color);
    Py_RETURN_NONE;
}

// Returns the rectangle as a float4 of two corners (x0, y0, x1, y1), not as a position and size.
// No device check is made.
PyObject* GetScreenViewport(PyObject*, PyObject*) {
    const PostProcRect r = PostProcGetScreenViewport();
    return PyFloat4FromVector(float4{r.x0, r.y0, r.x1, r.y1});
}

PyObject* GetSurface(PyObject*, PyObject* args) {
    int surface;
    if (!PyArg_ParseTuple(args, "i:postGetSurface", &surface) || !CheckSurface(surface, "getSurface"))
        return nullptr;
    // The texture object gets a duplicate of the handle instead of the one PostProcGetSurface
    // returned. A surface that does not exist raises nothing: a null handle is wrapped.
    const HGrTexture h = PostProcGetSurface(u32(surface));
    return PyGrTextureWrap(h ? HandleDuplicate(h) : nullptr, 0, 0, true);
}

PyObject* GetSurfaceDims(PyObject*, PyObject* args) {
    int surface;
    if (!PyArg_ParseTuple(args, "i:getSurfaceDims", &surface) || !CheckSurface(surface, "getSurfaceDims"))
        return nullptr;
    // The integer width and height become floats, because the script receives them as a float2.
    const PostProcDims d = PostProcGetDims(u32(surface));
    return PyFloat2FromVector(float2{float(d.width), float(d.height)});
}

PyObject* Render(PyObject*, PyObject* args) {
    int target;
    PyObject* cameraObj;
    if (!PyArg_ParseTuple(args, "iO:render", &target, &cameraObj))
        return nullptr;
    // The type must match exactly; an instance of a subclass of gr.Camera is refused as well.
    // PyGrCameraHandle is called only after this test.
    if (!Py_IS_TYPE(cameraObj, &PyGrCameraType)) {
        PyErr_SetString(PyExc_TypeError, "Expected a gr.Camera.");
        return nullptr;
    }
    if (!CheckSurface(target, "render") || !CheckDevice("render"))
        return nullptr;
    PostProcRender(u32(target), PyGrCameraHandle(cameraObj), false);
    Py_RETURN_NONE;
}

// Renders the shadow maps for a view camera, a shadow camera and a light direction. The checks run
// from cheap to dependent: types, direction, the existence of shadow map 0, and last the camera's
// view.
PyObject* RenderShadows(PyObject*, PyObject* args) {
    PyObject *cameraObj, *shadowObj, *dirObj;
    if (!PyArg_ParseTuple(args, "OOO:renderShadows", &cameraObj, &shadowObj, &dirObj))
        return nullptr;
    if (!Py_IS_TYPE(cameraObj, &PyGrCameraType) || !Py_IS_TYPE(shadowObj, &PyGrCameraType)) {
        PyErr_SetString(PyExc_TypeError, "Expected a gr.Camera.");
        return nullptr;
    }
    float3 dir;
    if (!PyGrConvert(&dir, dirObj, PyAsFloat3) || !CheckDevice("renderShadows"))
        return nullptr;
    // Compares the squared length with 1, which saves a square root: lengths from about 0.995 to
    // 1.005 pass, while (0, 0.9, 0) gives 0.81 and is refused. The negated form also catches NaN,
    // for which every comparison is false.
    if (!(std::fabs(MathMagnitudeSq(dir) - 1.0f) < 0.01f)) {
        PyErr_SetString(PyExc_ValueError, "renderShadows: lightDir must have unit length.");
        return nullptr;
    }
    // Shadow map 0 must have been made beforehand; this call does not create it but raises
    // ValueError.
    if (!PostProcGetSurface(POST_SURFACE_SHADOW_MAP_0)) {
        PyErr_SetString(PyExc_ValueError, "renderShadows: shadow map 0 does not exist (post.create it first).");
        return nullptr;
    }
    const HGrCamera camera = PyGrCameraHandle(cameraObj), shadow = PyGrCameraHandle(shadowObj);
    // A camera whose m_frustum is still null has had no view set, so it is refused before the
    // shadow pass gets it.
    if (!IGrCameraFromHandle(camera)->m_frustum) {
        PyErr_SetString(PyExc_ValueError, "renderShadows: the camera has no view yet.");
        return nullptr;
    }
    PostProcRenderShadows(camera, shadow, dir);
    Py_RETURN_NONE;
}

PyObject* SetRenderScale(PyObject*, PyObject* args) {
    float scale, aspect = 0;
    if (!PyArg_ParseTuple(args, "f|f:setRenderScale", &scale, &aspect))
        return nullptr;
    // Written as negated range tests so that NaN fails them and is refused. A scale of 0 is out,
    // while an aspect of 0 is allowed and is the default.
    if (!(scale > 0 && scale <= MAX_RENDER_SCALE) || !(aspect >= 0 && aspect <= MAX_ASPECT)) {
        PyErr_Format(PyExc_ValueError,
                     "setRenderScale: the scale must lie above 0 and at most %g, the aspect from 0 to %g.",
                     double(MAX_RENDER_SCALE), double(MAX_ASPECT));
        return nullptr;
    }
    PostProcSetRenderScale(scale, aspect);
    Py_RETURN_NONE;
}

// The surface is parsed as unsigned, unlike in the other calls. Numbers beyond the range are
// turned into -1 before CheckSurface, so a huge value cannot wrap into a valid int; the error
// message then shows -1, not the number given.
PyObject* SetRenderTarget(PyObject*, PyObject* args) {
    unsigned int surface;
    PyObject* depth;
    if (!PyArg_ParseTuple(args, "O&O:setRenderTarget", PyArgU32, &surface, &depth) ||
        !CheckSurface(surface < POST_SURFACES ? int(surface) : -1, "setRenderTarget") ||
        !CheckDevice("setRenderTarget"))
        return nullptr;
    // Only the object True turns depth on; other truthy values such as 1 count as False.
    PostProcSetRenderTarget(surface, depth == Py_True);
    Py_RETURN_NONE;
}

PyObject* SetShadowDims(PyObject*, PyObject* args) {
    unsigned int dims;
    if (!PyArg_ParseTuple(args, "O&:setShadowDims", PyArgU32, &dims))
        return nullptr;
    // A power of two has a single bit set, so dims & (dims - 1) is 0: 1024 & 1023 gives 0, but
    // 1000 & 999 gives 992 and is refused. Zero would pass the bit test, and the lower bound of 4
    // stops it.
    if (dims < 4 || dims > MAX_SHADOW_DIMS || (dims & (dims - 1))) {
        PyErr_Format(PyExc_ValueError, "setShadowDims: dims must be a power of two from 4 to %u (got %u).",
                     MAX_SHADOW_DIMS, dims);
        return nullptr;
    }
    PostProcSetShadowDims(dims);
    Py_RETURN_NONE;
}

PyObject* SetShadowRange(PyObject*, PyObject* args) {
    float range;
    if (!PyArg_ParseTuple(args, "f:setShadowRange", &range) || !PyGrCheckFinite("setShadowRange", "range", {range}))
        return nullptr;
    PostProcSetShadowRange(range, false);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Passes

PyObject* Add(PyObject*, PyObject* args, const char* format, const char* method, bool smooth) {
    int source, dest;
    PyObject* amountObj;
    float4 amount;
    if (!PyArg_ParseTuple(args, format, &source, &dest, &amountObj) || !Float4(&amount, amountObj, method, "amount") ||
        !CheckSurfaces({source, dest}, method) || !CheckDevice(method))
        return nullptr;
    (smooth ? PostProcAddSmooth : PostProcAdd)(u32(source), u32(dest), amount);
    Py_RETURN_NONE;
}

PyObject* PostAdd(PyObject* self, PyObject* args) { return Add(self, args, "iiO:postAdd", "add", false); }
PyObject* AddSmooth(PyObject* self, PyObject* args) { return Add(self, args, "iiO:addSmooth", "addSmooth", true); }

PyObject* BlendScaled(PyObject*, PyObject* args) {
    int source, dest;
    float alpha, scale;
    if (!PyArg_ParseTuple(args, "iiff:blendScale", &source, &dest, &alpha, &scale) ||
        !CheckSurfaces({source, dest}, "blendScaled") || !CheckDevice("blendScaled"))
        return nullptr;
    PostProcBlendScaled(u32(source), u32(dest), alpha, scale);
    Py_RETURN_NONE;
}

// Shared body of both blurs. Radius and amplify keep their presets of 1 and 0 when the script
// omits them, because PyArg_ParseTuple leaves the variables of absent optional arguments
// untouched.
PyObject* Blur(PyObject* args, const char* format, const char* method, bool vertical) {
    int source, dest;
    float radius = 1.0f, amplify = 0.0f;
    if (!PyArg_ParseTuple(args, format, &source, &dest, &radius, &amplify) || !CheckSurfaces({source, dest}, method) ||
        !CheckDevice(method))
        return nullptr;
    (vertical ? PostProcBlurVertical : PostProcBlurHorizontal)(u32(source), u32(dest), radius, amplify);
    Py_RETURN_NONE;
}

PyObject* BlurHorizontal(PyObject*, PyObject* args) { return Blur(args, "ii|ff:blurHorizontal", "blurHorizontal", false); }
PyObject* BlurVertical(PyObject*, PyObject* args) { return Blur(args, "ii|ff:blurVertical", "blurVertical", true); }

// Combines surfaces a and b into dest. The optional last argument starts as null, which is not
// True, so omitting it selects the plain combine.
PyObject* CombineAddMod2(PyObject*, PyObject* args) {
    int a, b, dest;
    PyObject *valueObj, *smooth = nullptr;
    float4 value;
    if (!PyArg_ParseTuple(args, "iiiO|O:combineAddMod2", &a, &b, &dest, &valueObj, &smooth) ||
        !Float4(&value, valueObj, "combineAddMod2", "value") || !CheckSurfaces({a, b, dest}, "combineAddMod2") ||
        !CheckDevice("combineAddMod2"))
        return nullptr;
    // Only True itself selects the smooth combine.
    (smooth == Py_True ? PostProcCombineAddMod2Smooth : PostProcCombineAddMod2)(u32(a), u32(b), u32(dest), value);
    Py_RETURN_NONE;
}

PyObject* CombineAddMod2Tint(PyObject*, PyObject* args) {
    int a, b, dest;
    PyObject *valueObj, *colorObj;
    float tint, saturation;
    float4 value;
    u32 color;
    if (!PyArg_ParseTuple(args, "iiiOffO:combineAddSmoothMod2Tint", &a, &b, &dest, &valueObj, &tint, &saturation,
                          &colorObj) ||
        !Float4(&value, valueObj, "combineAddMod2Tint", "value") || !PyGrConvert(&color, colorObj, PyAsColor) ||
        !CheckSurfaces({a, b, dest}, "combineAddMod2Tint") || !CheckDevice("combineAddMod2Tint"))
        return nullptr;
    // Unpacks the color with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, each
    // scaled to 0..1; the top byte is dropped. For example 0xFF804000 becomes about (0.502, 0.251,
    // 0).
    const float3 rgb{float((color >> 16) & 0xFF) / 255.0f, float((color >> 8) & 0xFF) / 255.0f,
                     float(color & 0xFF) / 255.0f};
    PostProcCombineAddMod2Tint(u32(a), u32(b), u32(dest), value, tint, saturation, rgb);
    Py_RETURN_NONE;
}

// Combines surfaces a and b into dest with a glow and an offset vector. All four offset components
// are limited, w included: 0.99 still passes and scales by about 98, while 1.0 is refused. Float4
// has already ruled out NaN, which would slip through the comparisons.
PyObject* CombineHdr(PyObject*, PyObject* args) {
    int a, b, dest;
    PyObject *glowObj, *offsetObj;
    float4 glow, offset;
    if (!PyArg_ParseTuple(args, "iiiOO:combineHdr", &a, &b, &dest, &glowObj, &offsetObj) ||
        !Float4(&glow, glowObj, "combineHdr", "glow") || !Float4(&offset, offsetObj, "combineHdr", "offset") ||
        !CheckSurfaces({a, b, dest}, "combineHdr") || !CheckDevice("combineHdr"))
        return nullptr;
    // The combine scales by o / (1.0001 - o): an offset at or above 1.0001
    // would make the picture infinite or negative.
    if (offset.x >= 1.0f || offset.y >= 1.0f || offset.z >= 1.0f || offset.w >= 1.0f) {
        PyErr_SetString(PyExc_ValueError, "combineHdr: every offset component must lie below 1.");
        return nullptr;
    }
    PostProcCombineHdr(u32(a), u32(b), u32(dest), glow, offset);
    Py_RETURN_NONE;
}

PyObject* Contrast(PyObject*, PyObject* args) {
    int source, dest;
    float amount;
    if (!PyArg_ParseTuple(args, "iif:contrast", &source, &dest, &amount) || !CheckSurfaces({source, dest}, "contrast") ||
        !CheckDevice("contrast"))
        return nullptr;
    // The back buffer is a valid surface number, so CheckSurfaces lets it through and this pass
    // has to refuse it as a source itself. It remains allowed as the destination.
    if (source == POST_SURFACE_BACK_BUFFER) {
        PyErr_SetString(PyExc_ValueError, "contrast: the back buffer cannot be the source.");
        return nullptr;
    }
    PostProcContrast(u32(source), u32(dest), amount);
    Py_RETURN_NONE;
}

PyObject* Copy(PyObject*, PyObject* args) {
    int source, dest;
    if (!PyArg_ParseTuple(args, "ii:copy", &source, &dest) || !CheckSurfaces({source, dest}, "copy") ||
        !CheckDevice("copy"))
        return nullptr;
    // Asks the engine first, with the same last argument as the copy below, so that the answer
    // applies to that very copy. When it is refused, both sizes are fetched to show the mismatch
    // in the message.
    if (!PostProcCopyIsAllowed(u32(source), u32(dest), false)) {
        const PostProcDims s = PostProcGetDims(u32(source)), d = PostProcGetDims(u32(dest));
        PyErr_Format(PyExc_ValueError,
                     "copy: surface %d (%u x %u) is copied by the device, which needs a destination of its size "
                     "(surface %d is %u x %u).",
                     source, s.width, s.height, dest, d.width, d.height);
        return nullptr;
    }
    PostProcCopy(u32(source), u32(dest), false);
    Py_RETURN_NONE;
}

PyObject* Debug(PyObject*, PyObject* args) {
    int source, dest;
    PyObject* rectObj;
    float4 rect;
    if (!PyArg_ParseTuple(args, "iiO:debug", &source, &dest, &rectObj) || !Float4(&rect, rectObj, "debug", "rect") ||
        !CheckSurfaces({source, dest}, "debug") || !CheckDevice("debug"))
        return nullptr;
    PostProcDebug(u32(source), u32(dest), rect);
    Py_RETURN_NONE;
}

// Takes four surfaces, of which the last is the destination, then the focus and the clip
// distances. Equal zNear and zFar are refused before the pass runs.
PyObject* DepthOfField(PyObject*, PyObject* args) {
    int source, blurred, depth, dest;
    float focalDepth, focalRange, zNear, zFar;
    if (!PyArg_ParseTuple(args, "iiiiffff:depthOfField", &source, &blurred, &depth, &dest, &focalDepth, &focalRange,
                          &zNear, &zFar) ||
        !CheckSurfaces({source, blurred, depth, dest}, "depthOfField") || !CheckDevice("depthOfField"))
        return nullptr;
    if (zFar == zNear) {
        PyErr_SetString(PyExc_ValueError, "depthOfField: zNear and zFar must differ.");
        return nullptr;
    }
    PostProcDepthOfField(u32(source), u32(blurred), u32(depth), u32(dest), focalDepth, focalRange, zNear, zFar);
    Py_RETURN_NONE;
}

// Tints source into dest using depth and a ramp texture supplied by the script. The ramp's type is
// tested before its handle is read, and as with cameras a subclass is not accepted.
PyObject* DepthTint(PyObject*, PyObject* args) {
    int source, depth, dest;
    PyObject* rampObj;
    float amount;
    if (!PyArg_ParseTuple(args, "iiiOf:depthTint", &source, &depth, &dest, &rampObj, &amount))
        return nullptr;
    if (!Py_IS_TYPE(rampObj, &PyGrTextureType)) {
        PyErr_SetString(PyExc_TypeError, "Expected gr.Texture.");
        return nullptr;
    }
    if (!CheckSurfaces({source, depth, dest}, "depthTint") || !CheckDevice("depthTint"))
        return nullptr;
    const HGrTexture ramp = PyGrTextureHandle(rampObj);
    // Two refusals share one branch. The message depends on the ramp, so when both faults are
    // present the empty ramp is the one reported.
    if (!ramp || source == POST_SURFACE_BACK_BUFFER) {
        PyErr_SetString(PyExc_ValueError, ramp ? "depthTint: the back buffer cannot be the source."
                                               : "depthTint: the ramp holds no engine texture.");
        return nullptr;
    }
    PostProcDepthTint(u32(source), u32(depth), u32(dest), ramp, amount);
    Py_RETURN_NONE;
}

PyObject* DepthUnproject(PyObject*, PyObject* args) {
    int source, dest;
    PyObject* matrixObj;
    float zFar;
    if (!PyArg_ParseTuple(args, "iiOf:depthUnproject", &source, &dest, &matrixObj, &zFar))
        return nullptr;
    // The matrix must already be a core.float4x4; no conversion is tried. The pass below reads it
    // straight from the Python object, which the argument tuple keeps alive during the call.
    if (!PyFloat4x4Check(matrixObj)) {
        PyErr_SetString(PyExc_TypeError, "depthUnproject expected a core.float4x4.");
        return nullptr;
    }
    if (!CheckSurfaces({source, dest}, "depthUnproject") || !CheckDevice("depthUnproject"))
        return nullptr;
    // NaN and infinity compare unequal to 0, so isfinite is needed beside the zero test. Negative
    // values are accepted.
    if (zFar == 0 || !std::isfinite(zFar)) {
        PyErr_SetString(PyExc_ValueError, "depthUnproject: zFar must be finite and not 0.");
        return nullptr;
    }
    PostProcDepthUnproject(u32(source), u32(dest), *PyFloat4x4AsMatrix(matrixObj), zFar);
    Py_RETURN_NONE;
}

// Shared body of the three downsample calls, which differ only in the pass function and the names
// for messages. The threshold pointer must start as null, since Threshold reads null as an omitted
// argument.
PyObject* DownSampleWith(PyObject* args, const char* format, const char* method,
                         void (*pass)(u32, u32, const float4&)) {
    int source, dest;
    PyObject* thresholdObj = nullptr;
    float4 threshold;
    if (!PyArg_ParseTuple(args, format, &source, &dest, &thresholdObj) || !Threshold(&threshold, thresholdObj, method) ||
        !CheckSurfaces({source, dest}, method) || !CheckDevice(method))
        return nullptr;
    pass(u32(source), u32(dest), threshold);
    Py_RETURN_NONE;
}

PyObject* DownSample(PyObject*, PyObject* args) {
    return DownSampleWith(args, "ii|O:downSample", "downSample", PostProcDownSample);
}
PyObject* DownSampleHdr(PyObject*, PyObject* args) {
    return DownSampleWith(args, "ii|O:postDownSampleHdr", "downSampleHdr", PostProcDownSampleHdr);
}
PyObject* DownSampleIntensity(PyObject*, PyObject* args) {
    return DownSampleWith(args, "ii|O:postDownSampleIntensity", "downSampleIntensity", PostProcDownSampleIntensity);
}

// Shared body of mod and mod2x: two surfaces and one float, handed to the given pass once the
// checks succeed.
PyObject* ModWith(PyObject* args, const char* format, const char* method, void (*pass)(u32, u32, float)) {
    int source, dest;
    float amount;
    if (!PyArg_ParseTuple(args, format, &source, &dest, &amount) || !CheckSurfaces({source, dest}, method) ||
        !CheckDevice(method))
        return nullptr;
    pass(u32(source), u32(dest), amount);
    Py_RETURN_NONE;
}

PyObject* Mod(PyObject*, PyObject* args) { return ModWith(args, "iif:postMod", "mod", PostProcMod); }
PyObject* Mod2x(PyObject*, PyObject* args) { return ModWith(args, "iif:postMod2x", "mod2x", PostProcMod2x); }

// Projects shadows from a shadow map onto dest using a depth surface. All three are surface
// numbers, the shadow map included, so it goes through the same range check.
PyObject* VsmProject(PyObject*, PyObject* args) {
    int depth, shadowMap, dest;
    if (!PyArg_ParseTuple(args, "iii:vsmProject", &depth, &shadowMap, &dest) ||
        !CheckSurfaces({depth, shadowMap, dest}, "vsmProject") || !CheckDevice("vsmProject"))
        return nullptr;
    PostProcVsmProject(u32(depth), u32(shadowMap), u32(dest));
    Py_RETURN_NONE;
}

// Maps script names to the functions above. Each function is wrapped in PyGrOnDeviceThread, and a
// new entry should be wrapped the same way. The all-null row ends the table and must stay last,
// because Python reads until it.
PyMethodDef s_methods[] = {
    {"applyScreenViewport", PyGrOnDeviceThread<ApplyScreenViewport>, METH_VARARGS, "applyScreenViewport()"},
    {"create", PyGrOnDeviceThread<Create>, METH_VARARGS, "create(surfaces)"},
    {"destroy", PyGrOnDeviceThread<Destroy>, METH_NOARGS, "destroy()"},
    {"begin", PyGrOnDeviceThread<Begin>, METH_NOARGS, "begin() -> bool"},
    {"end", PyGrOnDeviceThread<End>, METH_NOARGS, "end()"},
    {"add", PyGrOnDeviceThread<PostAdd>, METH_VARARGS, POST_DOC("add(source, dest, amount)", "Add source to dest modulated by amount.")},
    {"addSmooth", PyGrOnDeviceThread<AddSmooth>, METH_VARARGS,
     POST_DOC("addSmooth(source, dest, amount)", "Smoothly add source to dest modulated by amount.")},
    {"blendScaled", PyGrOnDeviceThread<BlendScaled>, METH_VARARGS,
     POST_DOC("blendScaled(source, dest, alpha, scale)", "Alpha blend and scale one surface onto another.")},
    {"blurHorizontal", PyGrOnDeviceThread<BlurHorizontal>, METH_VARARGS, "blurHorizontal(source, dest, radius=1, amplify=0)"},
    {"blurVertical", PyGrOnDeviceThread<BlurVertical>, METH_VARARGS, "blurVertical(source, dest, radius=1, amplify=0)"},
    {"clear", PyGrOnDeviceThread<Clear>, METH_VARARGS, "clear(target, flags, color)"},
    {"combineAddMod2", PyGrOnDeviceThread<CombineAddMod2>, METH_VARARGS, "combineAddMod2(a, b, dest, value, smooth=False)"},
    {"combineAddMod2Tint", PyGrOnDeviceThread<CombineAddMod2Tint>, METH_VARARGS,
     "combineAddMod2Tint(a, b, dest, value, tint, saturation, color)"},
    {"combineHdr", PyGrOnDeviceThread<CombineHdr>, METH_VARARGS, "combineHdr(a, b, dest, glow, offset)"},
    {"contrast", PyGrOnDeviceThread<Contrast>, METH_VARARGS, "contrast(source, dest, amount)"},
    {"copy", PyGrOnDeviceThread<Copy>, METH_VARARGS, "copy(source, dest)"},
    {"debug", PyGrOnDeviceThread<Debug>, METH_VARARGS, "debug(source, dest, rect)"},
    {"depthOfField", PyGrOnDeviceThread<DepthOfField>, METH_VARARGS,
     "depthOfField(source, blurred, depth, dest, focalDepth, focalRange, zNear, zFar)"},
    {"depthTint", PyGrOnDeviceThread<DepthTint>, METH_VARARGS,
     POST_DOC("depthTint(source, depth, dest, ramp, amount)", "Tint with color ramp based on depth.")},
    {"depthUnproject", PyGrOnDeviceThread<DepthUnproject>, METH_VARARGS,
     POST_DOC("depthUnproject(source, dest, clipToView, zFar)", "Unproject depth buffer to normalized linear depth.")},
    {"downSample", PyGrOnDeviceThread<DownSample>, METH_VARARGS, POST_DOC("downSample(source, dest, threshold)", "16-tap downsample")},
    {"downSampleHdr", PyGrOnDeviceThread<DownSampleHdr>, METH_VARARGS,
     POST_DOC("downSampleHdr(source, dest, threshold)", "16-tap downsample with HDR glare extraction.")},
    {"downSampleIntensity", PyGrOnDeviceThread<DownSampleIntensity>, METH_VARARGS,
     POST_DOC("downSampleIntensity(source, dest, threshold)", "16-tap downsample of intensity")},
    {"getScreenViewport", PyGrOnDeviceThread<GetScreenViewport>, METH_NOARGS, "getScreenViewport()"},
    {"getSurface", PyGrOnDeviceThread<GetSurface>, METH_VARARGS, "getSurface(surface) -> texture"},
    {"getSurfaceDims", PyGrOnDeviceThread<GetSurfaceDims>, METH_VARARGS, "getSurfaceDims(surface) -> float2"},
    {"mod", PyGrOnDeviceThread<Mod>, METH_VARARGS, POST_DOC("mod(source, dest, amount)", "Modulate source to dest.")},
    {"mod2x", PyGrOnDeviceThread<Mod2x>, METH_VARARGS, POST_DOC("mod2x(source, dest, amount)", "Mod2x source to dest.")},
    {"render", PyGrOnDeviceThread<Render>, METH_VARARGS, POST_DOC("render(target, camera)", "Render from camera to target surface.")},
    {"renderShadows", PyGrOnDeviceThread<RenderShadows>, METH_VARARGS,
     POST_DOC("renderShadows(camera, shadowCamera, lightDir)", "Render shadow map.")},
    {"setRenderScale", PyGrOnDeviceThread<SetRenderScale>, METH_VARARGS,
     POST_DOC("setRenderScale(scale, aspect=0)", "Set the render scale and aspect ratio.")},
    {"setRenderTarget", PyGrOnDeviceThread<SetRenderTarget>, METH_VARARGS,
     POST_DOC("setRenderTarget(surface, depth)", "Set the active render target.")},
    {"setShadowDims", PyGrOnDeviceThread<SetShadowDims>, METH_VARARGS,
     POST_DOC("setShadowDims(dims)", "Set dimensions of the shadow map.")},
    {"setShadowRange", PyGrOnDeviceThread<SetShadowRange>, METH_VARARGS,
     POST_DOC("setShadowRange(range)", "Set range of shadows from 0 to 1.")},
    {"vsmProject", PyGrOnDeviceThread<VsmProject>, METH_VARARGS,
     POST_DOC("vsmProject(depth, shadowMap, dest)", "Project variance shadow map shadows.")},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, here the two flags, and
// so does not support sub-interpreters.
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "post", nullptr, -1, s_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Creates the module and adds the surface constants. The caller gets a new reference, or null with
// the exception pending.
PyObject* PyPostInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    // Scripts pass these values back as surface numbers, so they must agree with the engine's
    // POST_SURFACE_* numbering. They are written out here, so renumbering the surfaces means
    // changing this table and the range in CheckSurface's message as well.
    static const struct {
        const char* name;
        long value;
    } kConstants[] = {
        {"SURFACE_BACK_BUFFER", 0},    {"SURFACE_DEPTH_TEXTURE", 1}, {"SURFACE_DEPTH_TEXTURE_24", 2},
        {"SURFACE_RENDER_BUFFER", 3},  {"SURFACE_RT_SIXTEENTH_A", 7}, {"SURFACE_RT_SIXTEENTH_B", 8},
        {"SURFACE_RT_QUARTER_A", 4},   {"SURFACE_RT_QUARTER_B", 5},  {"SURFACE_RT_SCREEN_A", 9},
        {"SURFACE_RT_SCREEN_B", 10},   {"SURFACE_SHADOW_MAP_0", 11}, {"SURFACE_SHADOW_MAP_1", 12},
    };
    for (const auto& c : kConstants)
        if (PyModule_AddIntConstant(module, c.name, c.value) != 0) {
            // Drops the half-filled module when a constant cannot be added, so that it does not
            // leak; the exception stays pending for the caller.
            Py_DECREF(module);
            return nullptr;
        }
    return module;
}

// Reports only whether create is in effect. It can be false while surfaces made by passes exist.
bool PyPostIsCreated() { return s_created; }
