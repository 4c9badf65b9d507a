// The `gr` script module: gr.Device, the transform functions, counters and
// shadow projections, with the checks that keep script values away from the
// engine's own assertions.
//
// Sections:
// [SECTION] Checks
// [SECTION] gr.Device
// [SECTION] Module functions
// [SECTION] Module creation
#include "Tools/Services/GrBindings/PyGr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Thread.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Port/Window/Window.h"
#include "Services/Math/Math.h"
#include "Services/Math/Matrix.h"
#include "Services/Token/Token.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrSort.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrDebug.h"
#include "Tools/Services/GrBindings/PyGrMaterial.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

// Lets Python scripts drive the graphics device and the engine's transform stacks. A script call
// parses its arguments, runs them past the Check functions, which leave a Python error pending on
// refusal, and then goes to the engine. A device handle sits in s_devices while its script object
// lives; after that it is closed, queued in s_orphans for the driving thread, or set aside in
// s_left when its thread has ended. validate() feeds s_validated, which other bindings consult
// through PyGrCheckActiveDevice before they touch the active device. PyGrInit must run first, on
// the interpreter's main thread, because it records that thread and fills in the device type.
u32 s_deviceCount = 0;
// The devices open now. The engine's one-thread rule (GrDeviceThreadOk)
// decides where they are made, drawn and destroyed: the back end binds itself
// to the thread that makes the first device context (its GL context is
// current there).
std::vector<HGrDevice> s_devices;
// Devices whose script object went away on another thread (the last
// reference dropped there, or the collector running there): destroyed on the
// driving thread before its next call that reaches a device
// (PyGrDestroyQueuedDevices), so that another device takes the active role
// as when the drop comes on the driving thread. Still tracked until then.
std::vector<HGrDevice> s_orphans;
// Devices abandoned by the engine (the thread that drove them ended: their
// contexts were its own): never closed, left to the process's end.
std::vector<HGrDevice> s_left;

// Compares handle pointers only and never looks into the record, so it can be asked about any
// tracked handle, device or not.
bool Listed(const std::vector<HGrDevice>& list, HandleRec* handle) {
    return std::find(list.begin(), list.end(), handle) != list.end();
}

void DestroyOrphans() {
    // Taken first: a device's end may run script code that drops another.
    std::vector<HGrDevice> orphans;
    // The swap leaves s_orphans empty but usable: a device queued while the loop runs lands in the
    // fresh list and waits for the next drain, so the loop's iterators stay valid.
    orphans.swap(s_orphans);
    for (HGrDevice device : orphans) {
        // An abandoned device keeps its tracking entry. It moves to s_left so that
        // KeepDeviceDrivenElsewhere still recognises the handle as a device at shut-down and has
        // it left alone.
        if (GrDeviceIsAbandoned(device)) {
            s_left.push_back(device);
            continue;
        }
        // Untracked before it is closed, so that the host's shut-down does not find a handle that
        // has already been given up and close it a second time.
        PyTrackRemoveHandle(device);
        HandleClose(device);
    }
}

// The shut-down closes what scripts held on its own thread; a device driven
// by another thread (a script thread parked for good after the interpreter's
// end) cannot be destroyed there, nor one whose thread has ended: it is left
// to the process's end.
bool KeepDeviceDrivenElsewhere(HandleRec* handle) {
    // The host asks about every kind of tracked handle. One that is in none of the three lists is
    // no device (a quad's model, for example), and false lets the shut-down close it as usual.
    if (!Listed(s_devices, handle) && !Listed(s_orphans, handle) && !Listed(s_left, handle))
        return false;
    // True keeps the handle open. The first test covers devices driven by another thread that
    // still runs, the second a device whose own thread has ended even though the calling thread
    // passes the rule.
    return !GrDeviceThreadOk() || GrDeviceIsAbandoned(handle);
}

// The thread that started the `gr` module (the interpreter's main thread).
u64 s_mainThread = 0;
// Used both as the key in the thread state's dictionary and as the capsule's name. A capsule
// stores only the pointer to its name, so this text has to be static and outlive every marker.
const char THREAD_END_KEY[] = "zentorix.gr.threadEnd";

// A script thread that makes a device is counted as ended when the
// interpreter clears its state (its end, or the interpreter's end for one
// still parked then), before whoever joins it goes on: a device made there
// is then known to have lost its thread at once (the system end of the
// thread comes a moment later). The marker carries the thread's serial: the
// state may be cleared on another thread.
void EndSerialWithThreadState() {
    // DeviceNew calls this before it creates the device. The marker is stored in the calling
    // thread's own state, so the call has to come from the thread whose end is to be noticed.
    const u64 serial = ThreadSerial();
    if (serial == s_mainThread)
        return;  // the start script's thread ends with the run
    // The dictionary is a borrowed reference, null when the thread has no current state. One
    // marker per thread is enough, and a second must not replace it: overwriting the entry would
    // free the first capsule, whose destructor would report a running thread as ended.
    PyObject* dict = PyThreadState_GetDict();
    if (!dict || PyDict_GetItemString(dict, THREAD_END_KEY))
        return;
    // The serial itself is stored as the capsule's pointer value, so there is no memory to free.
    // The destructor turns it back into a number, which is why it does not matter on which thread
    // the capsule dies.
    PyObject* marker = PyCapsule_New(reinterpret_cast<void*>(uintptr_t(serial)), THREAD_END_KEY, [](PyObject* self) {
        ThreadSerialEnd(u64(uintptr_t(PyCapsule_GetPointer(self, THREAD_END_KEY))));
    });
    // A marker that cannot be made or stored is no reason to refuse the device, so the error is
    // cleared and DeviceNew can go on without a stale exception pending.
    if (!marker || PyDict_SetItemString(dict, THREAD_END_KEY, marker) != 0)
        PyErr_Clear();
    // The dictionary took its own reference. Dropping this one leaves the dictionary as the sole
    // owner, so clearing the thread state frees the capsule and runs its destructor.
    Py_XDECREF(marker);
}

// The script object behind gr.Device. It owns one reference to the device handle and, after the
// first drawQuad, one to each of the four quad handles; DeviceDealloc gives them all up. The quad
// handles are set together, so quadModel alone tells whether the quad exists.
struct PyDeviceObject {
    // Has to stay the first member: the casts between PyObject and PyDeviceObject rely on both
    // starting at the same address.
    PyObject_HEAD
    HGrDevice device;
    // Holds the result of the latest validate() call, so a later failure sets it back to false.
    // readColorBuffer tests this flag, while s_validated serves the checks that start from the
    // active device.
    bool      validated;  // validate() has returned True
    // The screen quad's objects, made by the first drawQuad.
    HHandle   quadArea, quadCamera, quadDynaset, quadModel;
};

// The devices whose object's validate() returned True last: the active
// device (the first created, or the oldest left) is checked against them.
std::vector<HGrDevice> s_validated;

// Any old entry is removed first, so a device appears at most once however often it is validated,
// and passing false for a device that was never listed does nothing.
void SetValidated(HGrDevice device, bool validated) {
    std::erase(s_validated, device);
    if (validated)
        s_validated.push_back(device);
}

// Casts without a type test. That holds for the self of a device method; any other object has to
// go through PyGrDeviceGetHandle, which compares the type first.
HGrDevice Dev(PyObject* obj) { return reinterpret_cast<PyDeviceObject*>(obj)->device; }

// Joins the pieces at compile time by placing string literals side by side, so both arguments must
// be literals: the signature, an empty line, then the description.
#define PYGR_DOC(sig, text) sig "\n\n" text

// ---------------------------------------------------------------------------
// [SECTION] Checks
// What the engine asserts on, tested first.

bool CheckMode(u32 mode, const char* method) {
    // The Check functions share one contract: true means go on, false means a Python exception is
    // already set and the caller must return null at once. The method name is passed in only for
    // the message.
    if (mode < GR_MODES)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: mode %u is not a gr.MODE_* value.", method, mode);
    return false;
}

// The parameter is a long long so that getMetric's signed value and setMetric's unsigned one both
// arrive unchanged: -1 from the first fails the lower bound, 4294967295 from the second fails the
// upper one instead of wrapping to -1.
bool CheckMetric(long long metric, const char* method, bool writing) {
    if (metric < 0 || metric >= GR_METRICS) {
        PyErr_Format(PyExc_ValueError, "%s: metric %lld is not a device metric.", method, metric);
        return false;
    }
    // The two texture size limits may be read through getMetric but not set, so this test applies
    // only when the caller is about to write.
    if (writing && (metric == GR_METRIC_TEXTURE_MAX_CX || metric == GR_METRIC_TEXTURE_MAX_CY)) {
        PyErr_Format(PyExc_ValueError, "%s: metric %lld is read-only.", method, metric);
        return false;
    }
    return true;
}

// Takes a signed value so that a negative number from the script is caught here. Later code casts
// the transform to u32 and uses it to pick a stack, which is valid only after this check has
// passed.
bool CheckTransform(int transform, const char* method) {
    if (transform >= 0 && transform < int(GR_TRANSFORMS))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: transform %d is not a gr.TRANSFORM_* value.", method, transform);
    return false;
}

// Guards the operations that scale or project: transformOrtho, transformPerspective,
// transformScale and transformTransformation. Looking at a point, turning, moving and applying a
// basis stay allowed on the view stack.
bool CheckNotView(int transform, const char* method) {
    if (transform != GR_TRANSFORM_VIEW)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: not allowed on the view stack.", method);
    return false;
}

// Room for one more operation on the stack (each takes at most two slots).
bool CheckRoom(int transform, const char* method) {
    // Call CheckTransform first, since the transform selects the stack here. The test asks that
    // the two slots after the current one exist: were MATRIX_COUNT 64, index 61 would pass (63 is
    // the last slot) and index 62 would be refused.
    const GrTransformStack& stack = GrTransformStacksGetActive()->Stack(u32(transform));
    if (stack.m_matrixIndex + 2 < GrTransformStack::MATRIX_COUNT)
        return true;
    PyErr_Format(PyExc_ValueError,
                 "%s: transform stack %d is full; use transformIdentity or transformPush/transformPop.", method,
                 transform);
    return false;
}

// With squared set, the tolerance applies to the squared length, which saves the root and makes it
// about half as wide in terms of length. At 0.02, a vector of length 1.009 passes (1.018) and one
// of length 1.02 fails (1.040).
bool CheckUnit(const float3& v, float tolerance, bool squared, const char* method, const char* what) {
    float mag = MathMagnitudeSq(v);
    if (!squared)
        mag = std::sqrt(mag);
    // Written as a test for success: a length that is not a number fails the comparison and ends
    // in the error below, and so does an infinite one.
    if (std::fabs(mag - 1.0f) < tolerance)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: %s must have unit length.", method, what);
    return false;
}

// A positive finite value whose reciprocal is finite too (far planes, scales).
bool CheckPositive(float value, const char* method, const char* what) {
    // The reciprocal test catches tiny values that are above 0 and finite. For 1e-39 the
    // reciprocal would be 1e39, beyond the largest float of about 3.4e38, so it becomes infinite
    // and the value is refused.
    if (value > 0.0f && std::isfinite(value) && std::isfinite(1.0f / value))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: %s must be a finite number above 0.", method, what);
    return false;
}

// The current view and projection can be read out: finite, and the
// projection one that has a 4x4 form (a translation or rotation multiplied
// onto a perspective, or values that overflowed, leave none).
bool CheckStacksUsable(const char* method) {
    if (IGrTransformCurrentIsUsable())
        return true;
    PyErr_Format(PyExc_ValueError,
                 "%s: the view or projection stack holds no usable transform (not finite, or no projection); "
                 "set it again from transformIdentity.",
                 method);
    return false;
}

// ---------------------------------------------------------------------------
// [SECTION] gr.Device

PyObject* DeviceNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Tested before anything else, because the steps below close queued devices and create a new
    // one, and both belong on the driving thread.
    if (!GrDeviceThreadOk()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "gr.Device: the graphics devices open now are driven by another thread; make every device "
                        "on the thread that made the first one.");
        return nullptr;
    }
    // Queued devices go before the new one is made. One of them could still hold the active role,
    // and the new device would otherwise stand behind a device that no script can reach any more.
    DestroyOrphans();
    EndSerialWithThreadState();
    HGrDevice device = GrDeviceCreate(0, 0, nullptr);
    if (!device) {
        PyErr_SetString(PyExc_RuntimeError, "gr.Device: no graphics driver could create a device.");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        // The device is not yet listed, counted or tracked at this point, so closing the handle
        // undoes everything. tp_alloc has already set the memory error.
        HandleClose(device);
        return nullptr;
    }
    reinterpret_cast<PyDeviceObject*>(obj)->device = device;
    reinterpret_cast<PyDeviceObject*>(obj)->validated = false;
    reinterpret_cast<PyDeviceObject*>(obj)->quadArea = nullptr;
    reinterpret_cast<PyDeviceObject*>(obj)->quadCamera = nullptr;
    reinterpret_cast<PyDeviceObject*>(obj)->quadDynaset = nullptr;
    reinterpret_cast<PyDeviceObject*>(obj)->quadModel = nullptr;
    ++s_deviceCount;
    // The count, this list and the tracking entry are made together, after the last step that can
    // fail, and DeviceDealloc takes them back. A new step that can fail belongs above them.
    s_devices.push_back(device);
    // Closed by the host after the interpreter's end if the object outlives
    // it (a script thread still winding down keeps what it refers to).
    PyTrackAddHandle(device);
    return obj;
}

// Runs when the last reference goes, on whichever thread drops it. The quad's objects are released
// first, then the device leaves s_validated and s_devices, and then it is closed, queued or left,
// depending on the thread and on whether the device was abandoned.
void DeviceDealloc(PyObject* obj) {
    PyDeviceObject* d = reinterpret_cast<PyDeviceObject*>(obj);
    // A quad still waiting in the render queue keeps its model (and that its
    // material) until the queue has been sent.
    for (HHandle h : {d->quadArea, d->quadCamera, d->quadDynaset, d->quadModel})
        if (h) {
            // The null test matters for a device that never drew a quad. Each handle leaves the
            // tracking list before it is closed, so the shut-down cannot close it again.
            PyTrackRemoveHandle(h);
            HandleClose(h);
        }
    SetValidated(d->device, false);
    for (size_t i = 0; i < s_devices.size(); ++i)
        if (s_devices[i] == Dev(obj)) {
            // A handle is added once, by DeviceNew, so the search can stop at the first match;
            // going on after the erase would also work with a shifted index.
            s_devices.erase(s_devices.begin() + long(i));
            break;
        }
    // Destroyed only on the thread that drives the devices (its back end
    // asserts on any other); one whose thread has ended stays as it is.
    if (!GrDeviceThreadOk()) {
        // The handle stays tracked and open; only its owner changes from the script object to the
        // queue. The next DeviceNew, PyGrDestroyQueuedDevices or device deallocation on the
        // driving thread picks it up.
        s_orphans.push_back(Dev(obj));
    } else if (GrDeviceIsAbandoned(Dev(obj))) {
        // Reached only when the thread rule passes, so the thread that drove this device has ended
        // and another may have taken over. The handle stays tracked, and the keep test finds it in
        // s_left.
        s_left.push_back(Dev(obj));
    } else {
        PyTrackRemoveHandle(Dev(obj));
        HandleClose(Dev(obj));
        // This thread has just been shown to be one that may destroy devices, so whatever other
        // threads queued is destroyed at the same time.
        DestroyOrphans();
    }
    // Counts script objects and not open devices: it goes down even when the device was only
    // queued or left. A run can therefore end while such a device is still open.
    --s_deviceCount;
    Py_TYPE(obj)->tp_free(obj);
    // A device window on a display was what kept the run going.
    if (!s_deviceCount)
        ScriptHostLookAgain();
}

// The device calls that the engine allows only outside a sub-frame (between a
// clear or draw and the next present or read-back).
bool CheckOutsideSubFrame(HGrDevice device, const char* method) {
    // PyGrCheckActiveDevice passes null for the active device, after making sure that there is
    // one. Callers that also flush do so before this test, since sending queued draws can itself
    // begin a sub-frame.
    if (!IGrDeviceFromHandle(device)->InSubFrame())
        return true;
    PyErr_Format(PyExc_ValueError, "%s: not allowed while a frame is being drawn (call present() first).", method);
    return false;
}

// Textures reach the driver through the texture services; a program that
// has not installed them cannot take one.
bool CheckTextureServices(const char* method) {
    // Callers ask only when they have a texture to hand over. None, which unbinds a texture or
    // restores the back buffer, works without the services.
    const GrServices& services = GrServicesGet();
    if (services.textureGetId && services.textureGetAspect)
        return true;
    PyErr_Format(PyExc_RuntimeError, "%s: the graphics engine has no texture services installed.", method);
    return false;
}

PyObject* DeviceBindTexture(PyObject* self, PyObject* args) {
    PyObject* texture;
    unsigned int slot;
    if (!PyArg_ParseTuple(args, "OO&:bindTexture", &texture, PyArgU32, &slot))
        return nullptr;
    HHandle handle = nullptr;
    // PyGrTextureHandle gives null for an object that is not a texture, and None stands for null
    // too. None is therefore tested first, so that it unbinds the slot while a wrong type raises
    // the error.
    if (texture != Py_None && !(handle = PyGrTextureHandle(texture))) {
        PyErr_SetString(PyExc_TypeError, "Expected gr.Texture.");
        return nullptr;
    }
    if (handle && !CheckTextureServices("bindTexture"))
        return nullptr;
    // The slots are numbered 0 to 2 (BIND_ENVIRONMENT_MAP, BIND_SCREEN, BIND_SHADOW_MAP in the
    // constant table). A new slot there needs this limit raised as well.
    if (slot > 2) {
        PyErr_Format(PyExc_ValueError, "bindTexture: bind slot %u is not a gr.BIND_* value.", slot);
        return nullptr;
    }
    GrDeviceBindTexture(Dev(self), handle, slot);
    Py_RETURN_NONE;
}

PyObject* DeviceClear(PyObject* self, PyObject* args) {
    int flags;
    PyObject* colorObj;
    if (!PyArg_ParseTuple(args, "iO:clear", &flags, &colorObj))
        return nullptr;
    u32 color;
    if (!PyGrConvert(&color, colorObj, PyAsColor))
        return nullptr;
    // Bits outside the three known flags are dropped in silence, unlike in renderFromCamera, which
    // refuses them. A script that passes -1 clears colour, depth and stencil.
    GrDeviceClear(Dev(self), u32(flags) & (GR_CLEAR_COLOR | GR_CLEAR_DEPTH | GR_CLEAR_STENCIL), &color);
    Py_RETURN_NONE;
}

// Room for one push (and the operations after it) on each of the stacks.
bool CheckPushRoom(std::initializer_list<u32> stacks, const char* method) {
    // Looks at every stack before the caller pushes on any, so a refusal leaves them all balanced.
    // One push must fit, and four matrix slots must remain above the current one for the identity
    // and the operations that follow the push.
    for (u32 t : stacks) {
        const GrTransformStack& stack = GrTransformStacksGetActive()->Stack(t);
        if (stack.m_pushIndex + 1 >= GrTransformStack::PUSH_COUNT ||
            stack.m_matrixIndex + 4 >= GrTransformStack::MATRIX_COUNT) {
            PyErr_Format(PyExc_ValueError, "%s: transform stack %u is full; pop what was pushed first.", method, t);
            return false;
        }
    }
    return true;
}

// The screen quad: two triangles in normalised screen space (both axes -1 to
// 1), drawn through the device's own area, camera and model, which the first
// call makes and later calls reuse.
PyObject* DeviceDrawQuad(PyObject* self, PyObject* args) {
    float x, y, scaleX, scaleY, angle;
    PyObject* materialObj;
    if (!PyArg_ParseTuple(args, "fffffO:drawQuad", &x, &y, &scaleX, &scaleY, &angle, &materialObj))
        return nullptr;
    const HHandle material = PyGrMaterialHandle(materialObj);
    if (!material) {
        PyErr_SetString(PyExc_TypeError, "drawQuad expected gr.Material.");
        return nullptr;
    }
    // Every check stands ahead of the first push. From the pushes on there is no early return, so
    // each one meets its pop and the script's own transforms come out unchanged.
    if (!PyGrCheckFinite("drawQuad", "x, y, scaleX, scaleY and angle", {x, y, scaleX, scaleY, angle}) ||
        !CheckPushRoom({GR_TRANSFORM_WORLD, GR_TRANSFORM_VIEW, GR_TRANSFORM_PROJECTION}, "drawQuad"))
        return nullptr;
    // The position is the quad model's translation, which the engine keeps
    // within a million units.
    if (!(std::fabs(x) < 1e6f && std::fabs(y) < 1e6f)) {
        PyErr_SetString(PyExc_ValueError, "drawQuad: x and y must be below a million in size.");
        return nullptr;
    }
    PyDeviceObject* d = reinterpret_cast<PyDeviceObject*>(self);
    // Area, camera, dynaset and model are made once per device. The material is given to the model
    // at creation, so only later calls need to replace it.
    if (!d->quadModel) {
        d->quadArea = GrAreaCreate();
        d->quadCamera = GrCameraCreate();
        GrCameraSetArea(d->quadCamera, d->quadArea);
        d->quadDynaset = GrDynasetCreate(GR_FVF_POSITION | GR_FVF_TEXCOORD0, 0);
        d->quadModel = GrModelCreate(1, &d->quadDynaset, &material, nullptr, nullptr);
        GrModelSetArea(d->quadModel, d->quadArea);
        // Tracked as the device is, and closed before it.
        PyTrackRemoveHandle(d->device);
        for (HHandle h : {d->quadModel, d->quadDynaset, d->quadCamera, d->quadArea})
            PyTrackAddHandle(h);
        // Taking the device out and adding it again moves it behind the four quad handles in the
        // tracking order, which is what gets them closed ahead of it.
        PyTrackAddHandle(d->device);
    } else {
        GrModelSetMaterial(d->quadModel, material);
    }
    struct QuadVertex {
        float x, y, z, u, v;
    };
    // The scales are half sizes: 1 by 1 fills the screen from -1 to 1, and a scaleX of 0.5 spans
    // -0.5 to 0.5, half its width. The texture's v runs from 0 at the top edge to 1 at the bottom.
    // The two triangles share the diagonal from lower left to upper right.
    const QuadVertex vertices[6] = {
        {-scaleX, scaleY, 0, 0, 0},  {scaleX, scaleY, 0, 1, 0},  {-scaleX, -scaleY, 0, 0, 1},
        {-scaleX, -scaleY, 0, 0, 1}, {scaleX, scaleY, 0, 1, 0},  {scaleX, -scaleY, 0, 1, 1},
    };
    // Six vertices of five floats, 20 bytes each. The layout has to match the position and texture
    // coordinate flags the dynaset was created with, because the array is copied in as raw bytes;
    // a new field or padding would stop the build here.
    static_assert(sizeof(vertices) == 120, "six vertices of position and one texture coordinate");
    // The vertices are written again on each call, since the scales go into the corner positions
    // and may differ from the last call. Position and angle go into the model's transform instead.
    std::memcpy(GrDynasetLockVertices(d->quadDynaset, 6), vertices, sizeof(vertices));
    // The bound holds the quad for negative scales too.
    const float ax = std::fabs(scaleX), ay = std::fabs(scaleY);
    GrDynasetUnlockVertices(d->quadDynaset, float3{-ax, -ay, 0}, float3{ax, ay, 0});

    // The quad is turned about its own centre and then moved, so the angle does not change where x
    // and y put the centre. Starting from identity keeps whatever the script has on its world
    // stack out of the result.
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformRotate(GR_TRANSFORM_WORLD, angle, float3{0, 0, 1});
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{x, y, 0});
    // The model takes its placement from the top of the world stack, so this has to stand between
    // the operations above and the pop below.
    GrModelSetTransform(d->quadModel, 0);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);

    // The camera is set up the same way, by borrowing the stacks. The eye sits at z -100 and looks
    // at the origin, so the quad at z 0 lies 100 units in front of it, well inside the far plane
    // at 1000. The rectangle from -1 to 1 makes the script's x and y screen coordinates.
    GrTransformPush(GR_TRANSFORM_VIEW);
    GrTransformPush(GR_TRANSFORM_PROJECTION);
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    GrTransformLookAt(GR_TRANSFORM_VIEW, float3{0, 0, -100}, float3{0, 0, 0}, float3{0, 1, 0});
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{-1, -1, 1, 1}, 1000.0f);
    // Has to come before the two pops, as the camera takes its frustum from the view and
    // projection stacks as they stand now.
    GrCameraSetFrustum(d->quadCamera);
    GrTransformPop(GR_TRANSFORM_VIEW, 1);
    GrTransformPop(GR_TRANSFORM_PROJECTION, 1);

    // Nothing is flushed here, unlike in renderFromCamera: the quad may wait in the render queue
    // until a flush or another call sends it.
    GrDeviceRenderFromCamera(d->device, d->quadCamera, 0);
    Py_RETURN_NONE;
}

PyObject* DeviceFlush(PyObject* self, PyObject*) {
    GrDeviceFlush(Dev(self));
    Py_RETURN_NONE;
}

PyObject* DeviceGetDebugMode(PyObject* self, PyObject*) { return PyLong_FromUnsignedLong(GrDeviceGetDebugMode(Dev(self))); }

PyObject* DeviceGetMetric(PyObject* self, PyObject* args) {
    int metric;
    if (!PyArg_ParseTuple(args, "i:getMetric", &metric) || !CheckMetric(metric, "getMetric", false))
        return nullptr;
    // The engine's unsigned value is read as signed before it becomes a Python int, so a stored
    // 0xFFFFFFF6 comes back as -10 and not as 4294967286.
    return PyLong_FromLong(long(i32(GrDeviceGetMetric(Dev(self), u32(metric)))));
}

PyObject* DevicePresent(PyObject* self, PyObject*) {
    GrDevicePresent(Dev(self));
    Py_RETURN_NONE;
}

PyObject* DeviceReadColorBuffer(PyObject* self, PyObject* args) {
    unsigned int format, width, height;
    if (!PyArg_ParseTuple(args, "O&O&O&:readColorBuffer", PyArgU32, &format, PyArgU32, &width, PyArgU32, &height))
        return nullptr;
    // An invalid format is handed on as -1, so one call deals with a bad format and a bad size. It
    // comes first because the tests below convert the number to the format enum and classify it.
    if (!PyImageCheckSize("readColorBuffer", ImgFmtIsValid(i32(format)) ? int(format) : -1, width, height))
        return nullptr;
    if (ImgFmtClassify(EGrFormat(format)) & IMG_FMT_COMPRESSED) {
        PyErr_Format(PyExc_ValueError, "readColorBuffer: format %u is compressed.", format);
        return nullptr;
    }
    if (!GrDeviceCanReadColorBuffer(format)) {
        PyErr_Format(PyExc_ValueError, "readColorBuffer: the colour buffer does not convert to format %u.", format);
        return nullptr;
    }
    // Before the device has started there is no colour buffer to read.
    if (!reinterpret_cast<PyDeviceObject*>(self)->validated) {
        PyErr_SetString(PyExc_ValueError, "readColorBuffer: the device has not been validated.");
        return nullptr;
    }
    void* bits;
    // The image allocates its own pixels and returns their address in bits, and the device writes
    // straight into them. When the allocation fails, bits must not be used; null is returned with
    // the error pending.
    PyObject* image = PyImageCreate(format, width, height, &bits);
    if (image)
        GrDeviceReadColorBuffer(Dev(self), format, width, height, bits);
    return image;
}

PyObject* DeviceRenderDepthAndShadows(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* DeviceRenderFromCamera(PyObject* self, PyObject* args) {
    PyObject* cameraObj;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "O|i:renderFromCamera", &cameraObj, &flags))
        return nullptr;
    HHandle camera = PyGrCameraHandle(cameraObj);
    if (!camera) {
        PyErr_SetString(PyExc_TypeError, "renderFromCamera expected a gr.Camera.");
        return nullptr;
    }
    const int known = GR_RENDER_DEPTH_OUTPUT | GR_RENDER_DEPTH_PREPASS | GR_RENDER_DEPTH_SHADOW;
    // Masks out the three known bits; whatever is left over makes the call fail, so a mistyped
    // flag is reported and not ignored.
    if (flags & ~known) {
        PyErr_Format(PyExc_ValueError, "renderFromCamera: flags 0x%x are not gr.RENDER_* bits.", flags);
        return nullptr;
    }
    GrDeviceRenderFromCamera(Dev(self), camera, u32(flags));
    // Sends the scene before returning, so that later script calls that change the target, the
    // viewport or device constants cannot affect draws that were already asked for.
    GrDeviceFlush(Dev(self));
    Py_RETURN_NONE;
}

PyObject* DeviceSetDebugMode(PyObject* self, PyObject* args) {
    int mode;
    if (!PyArg_ParseTuple(args, "i:setDebugMode", &mode))
        return nullptr;
    if (mode < 0 || mode >= int(GR_DEBUGS)) {
        PyErr_Format(PyExc_ValueError, "setDebugMode: mode %d is not a gr.DEBUG_* value.", mode);
        return nullptr;
    }
    GrDeviceSetDebugMode(Dev(self), u32(mode));
    Py_RETURN_NONE;
}

PyObject* DeviceSetMaterialConstant(PyObject* self, PyObject* args) {
    const char* id;
    PyObject* valueObj;
    if (!PyArg_ParseTuple(args, "sO:setMaterialConstant", &id, &valueObj))
        return nullptr;
    float4 value;
    if (!PyGrConvert(&value, valueObj, PyAsFloat4) ||
        !PyGrCheckFinite("setMaterialConstant", "value", {value.x, value.y, value.z, value.w}))
        return nullptr;
    const float v[4] = {value.x, value.y, value.z, value.w};
    // The text id is turned into a token, the same kind of key that the shadow functions below
    // pass as ready-made numbers. The four floats are passed as a plain array.
    GrDeviceSetMaterialConstant(Dev(self), TokenEncode(id), v);
    Py_RETURN_NONE;
}

PyObject* DeviceSetMetric(PyObject* self, PyObject* args) {
    unsigned int metric, value;
    if (!PyArg_ParseTuple(args, "O&O&:setMetric", PyArgU32, &metric, PyArgU32, &value) || !CheckMetric(metric, "setMetric", true))
        return nullptr;
    // The value is stored for both modes, so a script may call setMetric and setMode in either
    // order and the metric still applies.
    GrDeviceSetMetric(Dev(self), GR_MODE_WINDOWED, metric, value);
    GrDeviceSetMetric(Dev(self), GR_MODE_FULL_SCREEN, metric, value);
    Py_RETURN_NONE;
}

PyObject* DeviceSetMode(PyObject* self, PyObject* args) {
    unsigned int mode;
    if (!PyArg_ParseTuple(args, "O&:setMode", PyArgU32, &mode) || !CheckMode(mode, "setMode"))
        return nullptr;
    GrDeviceSetMode(Dev(self), mode);
    Py_RETURN_NONE;
}

PyObject* DeviceSetRenderTarget(PyObject* self, PyObject* args) {
    PyObject *texture, *useDepth;
    if (!PyArg_ParseTuple(args, "OO:setRenderTarget", &texture, &useDepth))
        return nullptr;
    HHandle handle = nullptr;
    if (texture != Py_None && !(handle = PyGrTextureHandle(texture))) {
        PyErr_SetString(PyExc_TypeError, "setRenderTarget expected gr.Texture.");
        return nullptr;
    }
    if (!PyBool_Check(useDepth)) {
        PyErr_SetString(PyExc_TypeError, "setRenderTarget expected bool for useDepthBuffer.");
        return nullptr;
    }
    // Passing None selects the back buffer, which cannot be used without its depth buffer, so None
    // with False is refused here and not quietly changed to True.
    if (!handle && useDepth != Py_True) {
        PyErr_SetString(PyExc_ValueError, "setRenderTarget: the back buffer needs its depth buffer (True).");
        return nullptr;
    }
    if (handle && !CheckTextureServices("setRenderTarget"))
        return nullptr;
    if (handle && !GrTextureIsRenderTarget(handle)) {
        PyErr_SetString(PyExc_ValueError,
                        "setRenderTarget: the texture is not a render target (make it with gr.createRenderTarget).");
        return nullptr;
    }
    // What is queued was meant for the target still in force, so it is sent before the switch. The
    // sub-frame test comes after the flush, because the flush may be what begins one.
    GrDeviceFlush(Dev(self));
    if (!CheckOutsideSubFrame(Dev(self), "setRenderTarget"))
        return nullptr;
    GrDeviceSetRenderTarget(Dev(self), handle, useDepth == Py_True);
    Py_RETURN_NONE;
}

PyObject* DeviceSetRenderTargetAndDepth(PyObject* self, PyObject* args) {
    PyObject *texture, *depth;
    if (!PyArg_ParseTuple(args, "OO:setRenderTargetAndDepth", &texture, &depth))
        return nullptr;
    // None for both goes back to the back buffer and its own depth buffer (a
    // depth texture is let go that way); a target with None for the depth
    // draws with a depth buffer of the device, as setRenderTarget(t, True).
    const HHandle target = texture == Py_None ? nullptr : PyGrTextureHandle(texture);
    const HHandle depthTarget = depth == Py_None ? nullptr : PyGrTextureHandle(depth);
    // Null handles stand both for None and for an object of the wrong type; comparing with None
    // again tells the two apart. After this test a null handle can only mean that the script
    // passed None.
    if ((texture != Py_None && !target) || (depth != Py_None && !depthTarget)) {
        PyErr_SetString(PyExc_TypeError, "Expected gr.Texture or None.");
        return nullptr;
    }
    if (!target && depthTarget) {
        PyErr_SetString(PyExc_ValueError, "setRenderTargetAndDepth: a depth texture needs a colour target.");
        return nullptr;
    }
    if (target && !CheckTextureServices("setRenderTargetAndDepth"))
        return nullptr;
    if (target && !GrTextureIsRenderTarget(target)) {
        PyErr_SetString(PyExc_ValueError, "setRenderTargetAndDepth: the texture is not a render target (make it "
                                          "with gr.createRenderTarget).");
        return nullptr;
    }
    if (depthTarget && !GrTextureIsDepth(depthTarget)) {
        PyErr_SetString(PyExc_ValueError, "setRenderTargetAndDepth: the depth is not a depth texture (make it with "
                                          "gr.createDepthTexture).");
        return nullptr;
    }
    GrDeviceFlush(Dev(self));
    if (!CheckOutsideSubFrame(Dev(self), "setRenderTargetAndDepth"))
        return nullptr;
    // Only a real depth texture takes the two-texture call. The other branch serves a colour
    // target with the device's depth buffer and also None with None, where the null target selects
    // the back buffer.
    if (depthTarget)
        GrDeviceSetRenderTargetAndDepth(Dev(self), target, depthTarget);
    else
        GrDeviceSetRenderTarget(Dev(self), target, true);
    Py_RETURN_NONE;
}

PyObject* DeviceShowCursor(PyObject* self, PyObject* args) {
    PyObject* show;
    if (!PyArg_ParseTuple(args, "O:showCursor", &show))
        return nullptr;
    if (!PyBool_Check(show)) {
        PyErr_SetString(PyExc_TypeError, "showCursor expected bool.");
        return nullptr;
    }
    if (show == Py_True) {
        if (!CheckTextureServices("showCursor"))
            return nullptr;
        // Not inside a sub-frame: what is queued goes first. The device keeps
        // its own reference to the cursor texture.
        GrDeviceFlush(Dev(self));
        HHandle cursor = PyGrBuildCursorTexture();
        GrDeviceShowCursor(Dev(self), cursor, 0, 0);
        HandleClose(cursor);
    } else {
        // A null texture hides the cursor. This path hands over no texture, so it needs no texture
        // services.
        GrDeviceShowCursor(Dev(self), nullptr, 0, 0);
    }
    Py_RETURN_NONE;
}

PyObject* DeviceSetTitle(PyObject* self, PyObject* args) {
    const char* title;
    if (!PyArg_ParseTuple(args, "s:setTitle", &title))
        return nullptr;
    wchar wide[4096];
    StrUtf8ToWide(wide, title, 4096);
    GrDeviceSetTitle(Dev(self), wide);
    Py_RETURN_NONE;
}

PyObject* DeviceSetViewport(PyObject* self, PyObject* args) {
    PyObject* rectObj;
    if (!PyArg_ParseTuple(args, "O:setViewport", &rectObj))
        return nullptr;
    float4 r;
    if (!PyGrConvert(&r, rectObj, PyAsFloat4))
        return nullptr;
    // The chain is written as what must hold and then negated, so a coordinate that is not a
    // number fails a comparison and is refused without a separate test. Equal edges are allowed:
    // x0 = x1 = 0.5 passes as an empty rectangle.
    if (!(0 <= r.x && r.x <= r.z && r.z <= 1 && 0 <= r.y && r.y <= r.w && r.w <= 1)) {
        PyErr_SetString(PyExc_ValueError, "setViewport: the rectangle must satisfy 0 <= x0 <= x1 <= 1 and "
                                          "0 <= y0 <= y1 <= 1.");
        return nullptr;
    }
    GrDeviceSetViewport(Dev(self), r.x, r.y, r.z, r.w);
    Py_RETURN_NONE;
}

PyObject* DeviceValidate(PyObject* self, PyObject*) {
    if (!CheckOutsideSubFrame(Dev(self), "validate"))
        return nullptr;
    // The result goes to two places: the object's flag, for calls on this device, and s_validated,
    // for calls that work on the active device. A failed call clears both. The outcome reaches the
    // script as True or False and not as an exception.
    const bool ok = GrDeviceValidate(Dev(self));
    reinterpret_cast<PyDeviceObject*>(self)->validated = ok;
    SetValidated(Dev(self), ok);
    return PyBool_FromLong(ok);
}

// Every method of a device reaches it: each passes the one-thread rule in
// the call itself, so that a method taken on the driving thread and called
// on another is refused there as well.
PyMethodDef s_deviceMethods[] = {
    {"bindTexture", PyGrOnDeviceThread<DeviceBindTexture>, METH_VARARGS, PYGR_DOC("bindTexture(texture, bind)", "Bind a texture to a device bind slot.")},
    {"clear", PyGrOnDeviceThread<DeviceClear>, METH_VARARGS, PYGR_DOC("clear(flags, color)", "Clear the render target.")},
    {"drawQuad", PyGrOnDeviceThread<DeviceDrawQuad>, METH_VARARGS, "drawQuad(x, y, scaleX, scaleY, angle, material)"},
    {"flush", PyGrOnDeviceThread<DeviceFlush>, METH_VARARGS, PYGR_DOC("flush()", "Flush queued commands to the device.")},
    {"getDebugMode", PyGrOnDeviceThread<DeviceGetDebugMode>, METH_VARARGS,
     PYGR_DOC("getDebugMode() -> int", "Gets the device debug mode (gr.DEBUG_*).")},
    {"getMetric", PyGrOnDeviceThread<DeviceGetMetric>, METH_VARARGS, PYGR_DOC("getMetric(metric) -> int", "Get device metric.")},
    {"present", PyGrOnDeviceThread<DevicePresent>, METH_VARARGS, PYGR_DOC("present()", "Present the rendered frame.")},
    {"readColorBuffer", PyGrOnDeviceThread<DeviceReadColorBuffer>, METH_VARARGS,
     PYGR_DOC("readColorBuffer(format, width, height) -> image.Image", "Read current render target back as image.")},
    {"renderDepthAndShadows", PyGrOnDeviceThread<DeviceRenderDepthAndShadows>, METH_VARARGS,
     PYGR_DOC("renderDepthAndShadows(camera, depthTexture, shadowCameras, shadowMaps)",
              "Renders scene depth and three cascaded shadow maps.")},
    {"renderFromCamera", PyGrOnDeviceThread<DeviceRenderFromCamera>, METH_VARARGS,
     PYGR_DOC("renderFromCamera(camera, flags=0)", "Renders scene from a camera.  flags = gr.RENDER_*")},
    {"setDebugMode", PyGrOnDeviceThread<DeviceSetDebugMode>, METH_VARARGS, PYGR_DOC("setDebugMode(mode)", "Sets the device debug mode (gr.DEBUG_*).")},
    {"setMaterialConstant", PyGrOnDeviceThread<DeviceSetMaterialConstant>, METH_VARARGS,
     PYGR_DOC("setMaterialConstant(id, value)", "Set material shader constant on the device.")},
    {"setMetric", PyGrOnDeviceThread<DeviceSetMetric>, METH_VARARGS, PYGR_DOC("setMetric(metric, value) -> int", "Set device metric.")},
    {"setMode", PyGrOnDeviceThread<DeviceSetMode>, METH_VARARGS, "setMode(mode)"},
    {"setRenderTarget", PyGrOnDeviceThread<DeviceSetRenderTarget>, METH_VARARGS,
     PYGR_DOC("setRenderTarget(texture, useDepthBuffer)",
              "Sets the active render target on the device; a texture that is not a render target "
              "(gr.createRenderTarget) is a ValueError.")},
    {"setRenderTargetAndDepth", PyGrOnDeviceThread<DeviceSetRenderTargetAndDepth>, METH_VARARGS,
     PYGR_DOC("setRenderTargetAndDepth(texture, depth)",
              "Sets the active render target and depth texture on the device; None and None go back to the "
              "back buffer, a texture and None draw with the device's depth buffer; a texture that is not a "
              "render target, or a depth that is not a depth texture, is a ValueError.")},
    {"setTitle", PyGrOnDeviceThread<DeviceSetTitle>, METH_VARARGS, PYGR_DOC("setTitle(title)", "Sets the title for the device window.")},
    {"setViewport", PyGrOnDeviceThread<DeviceSetViewport>, METH_VARARGS, PYGR_DOC("setViewport(rect)", "Set viewport rectangle for rendering.")},
    {"showCursor", PyGrOnDeviceThread<DeviceShowCursor>, METH_VARARGS, PYGR_DOC("showCursor(show)", "Hide or show mouse cursor.")},
    {"validate", PyGrOnDeviceThread<DeviceValidate>, METH_VARARGS, PYGR_DOC("validate()", "Check if the device has been created successfully.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] Module functions

PyObject* GrFocusDeviceWindow(PyObject*, PyObject*) {
    // Having no device is not an error here: the call returns None, so a script may ask for focus
    // before it has made one.
    if (!GrDeviceHasActive())
        Py_RETURN_NONE;
    if (IGrDeviceGetActive()->InSubFrame()) {
        PyErr_SetString(PyExc_ValueError,
                        "focusDeviceWindow: not allowed while a frame is being drawn (call present() first).");
        return nullptr;
    }
    // Null asks for the active device's window. There may be none, and a handle may outlive its
    // window, so both cases are tested and end in None with nothing done.
    if (GrWindowHandle window = GrDeviceGetWindow(nullptr)) {
        PortWnd wnd = reinterpret_cast<PortWnd>(uintptr_t(window));
        if (PortWindowIsWindow(wnd)) {
            PortWindowSetForeground(wnd);
            PortWindowSetFocus(wnd);
        }
    }
    Py_RETURN_NONE;
}

PyObject* GrPerfGetCounterFn(PyObject*, PyObject* args) {
    unsigned int counter, period;
    if (!PyArg_ParseTuple(args, "O&O&:perfGetCounter", PyArgU32, &counter, PyArgU32, &period))
        return nullptr;
    if (counter >= GR_COUNTERS || period >= GR_PERIODS) {
        PyErr_Format(PyExc_ValueError, "perfGetCounter: counter %u or period %u out of range.", counter, period);
        return nullptr;
    }
    return PyLong_FromUnsignedLong(GrPerfGetCounter(counter, period));
}

// Stores the transposed matrix's rows as four constants: on every submodel of
// the model, or device-wide without one.
void StoreProjection(PyObject* matrixObj, const u32 tokens[4], HHandle model) {
    // Works on a copy, because the transpose is done in place and the matrix belongs to the
    // script's object. After it, each group of four floats is one column of the script's matrix:
    // floats 0 to 3 go to tokens[0], floats 12 to 15 to tokens[3].
    float4x4 t = *PyFloat4x4AsMatrix(matrixObj);
    MathMatrix4x4Transpose(&t);
    const float* f = reinterpret_cast<const float*>(&t);
    for (int row = 0; row < 4; ++row) {
        if (model)
            GrModelSetMaterialConstant(model, tokens[row], f + row * 4);
        else
            GrDeviceSetMaterialConstant(nullptr, tokens[row], f + row * 4);
    }
}

// Matrices of core.float4x4 and, when given, a gr.Model; None (the
// documented default) is no model: the constants go to the active device,
// which must exist.
bool CheckProjectionArgs(PyObject* const* matrices, int count, PyObject* modelObj, HHandle* model,
                         const char* method) {
    // All matrices are checked before the caller stores any, so a wrong third matrix in the
    // cascade call leaves the first two unset as well.
    for (int i = 0; i < count; ++i)
        if (!PyFloat4x4Check(matrices[i])) {
            PyErr_Format(PyExc_TypeError, "%s expected core.float4x4.", method);
            return false;
        }
    *model = nullptr;
    // A left-out argument arrives as a null pointer and an explicit None as the None object; both
    // mean no model. With a model the function returns early, since the constants then go to the
    // model and no active device is needed.
    if (modelObj && modelObj != Py_None) {
        *model = PyGrModelHandle(modelObj);
        if (!*model) {
            PyErr_Format(PyExc_TypeError, "%s expected gr.Model.", method);
            return false;
        }
        return true;
    }
    // The constants go to the active device: its thread only.
    char call[64];
    // Builds the name that the thread check puts in its message. The longest caller gives
    // "gr.setShadowProjectionCascade", 29 characters and a terminator, which fits the 64 bytes.
    StrPrintf(call, sizeof call, "gr.%s", method);
    if (!PyGrCheckDeviceThread(call))
        return false;
    if (!GrDeviceHasActive()) {
        PyErr_Format(PyExc_ValueError, "%s: no gr.Device exists.", method);
        return false;
    }
    return true;
}

PyObject* GrSetShadowProjection(PyObject*, PyObject* args) {
    PyObject *matrix, *modelObj = nullptr;
    HHandle model;
    if (!PyArg_ParseTuple(args, "O|O:setShadowProjection", &matrix, &modelObj) ||
        !CheckProjectionArgs(&matrix, 1, modelObj, &model, "setShadowProjection"))
        return nullptr;
    // The order matters: entry 0 names the constant for the first row that StoreProjection writes,
    // entry 3 the one for the last.
    static const u32 tokens[4] = {0x3002B96F, 0x3006FE90, 0x300B43B1, 0x300F88D2};
    StoreProjection(matrix, tokens, model);
    Py_RETURN_NONE;
}

PyObject* GrSetShadowProjectionCascade(PyObject*, PyObject* args) {
    PyObject* m[3];
    PyObject* modelObj = nullptr;
    HHandle model;
    if (!PyArg_ParseTuple(args, "OOO|O:setShadowProjectionCascade", &m[0], &m[1], &m[2], &modelObj) ||
        !CheckProjectionArgs(m, 3, modelObj, &model, "setShadowProjectionCascade"))
        return nullptr;
    // One group of four tokens per cascade: group i belongs to matrix i of the call, and within a
    // group the order is that of the rows.
    static const u32 tokens[3][4] = {{0x3032471D, 0x3905204E, 0x41D7F97F, 0x4AAAD2B0},
                                     {0x30947D14, 0x39675645, 0x423A2F76, 0x4B0D08A7},
                                     {0x30F6B30B, 0x39C98C3C, 0x429C656D, 0x4B6F3E9E}};
    for (int i = 0; i < 3; ++i)
        StoreProjection(m[i], tokens[i], model);
    Py_RETURN_NONE;
}

PyObject* GrTransformBasisFn(PyObject*, PyObject* args) {
    int t;
    PyObject *xo, *yo, *zo;
    if (!PyArg_ParseTuple(args, "iOOO:transformBasis", &t, &xo, &yo, &zo) || !CheckTransform(t, "transformBasis"))
        return nullptr;
    float4 x, y, z;
    if (!PyGrConvert(&x, xo, PyAsFloat4) || !PyGrConvert(&y, yo, PyAsFloat4) || !PyGrConvert(&z, zo, PyAsFloat4))
        return nullptr;
    if (!PyGrCheckFinite("transformBasis", "every row", {x.x, x.y, x.z, x.w, y.x, y.y, y.z, y.w, z.x, z.y, z.z, z.w}))
        return nullptr;
    // Only x, y and z of a row must have unit length; w is left out of the length and needs only
    // to be finite. Whether the rows are at right angles to each other is not tested.
    for (const float4* r : {&x, &y, &z})
        if (!CheckUnit(float3{r->x, r->y, r->z}, 0.02f, true, "transformBasis", "each row"))
            return nullptr;
    if (!CheckRoom(t, "transformBasis"))
        return nullptr;
    GrTransformBasis(u32(t), &x, &y, &z);
    Py_RETURN_NONE;
}

PyObject* GrTransformCoordFn(PyObject*, PyObject* args) {
    int t;
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "iO:transformCoord", &t, &posObj) || !CheckTransform(t, "transformCoord"))
        return nullptr;
    float3 p;
    if (!PyGrConvert(&p, posObj, PyAsFloat3) || !PyGrCheckFinite("transformCoord", "pos", {p.x, p.y, p.z}))
        return nullptr;
    // The point is replaced in place, and the stack is only read, so no room check is needed.
    GrTransformCoord(u32(t), false, 1, &p);
    return PyFloat3FromVector(p);
}

// transformGet and transformSet exchange core.float4x3 matrices and are limited to the world
// stack; every other transform index is refused here.
bool CheckWorld(int t, const char* method) {
    if (t == GR_TRANSFORM_WORLD)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: only gr.TRANSFORM_WORLD is allowed.", method);
    return false;
}

PyObject* GrTransformGetFn(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i:transformGet", &t) || !CheckWorld(t, "transformGet"))
        return nullptr;
    float4x3 m;
    // The matrix's storage is viewed as three rows of four floats, which the engine fills in
    // directly. transformSet reads its matrix in the same way.
    float4* rows = reinterpret_cast<float4*>(m.m);
    GrTransformGet(u32(t), &rows[0], &rows[1], &rows[2]);
    return PyFloat4x3FromMatrix(m);
}

PyObject* GrTransformGetFrustumFn(PyObject*, PyObject*) {
    if (!CheckStacksUsable("transformGetFrustum"))
        return nullptr;
    float4x4 view, projection, out;
    GrTransformGetViewProjection(&view, &projection);
    // View first, then projection, the same order in which transformProject takes a single point
    // through the two stacks.
    MathMatrix4x4Multiply(&out, view, projection);
    return PyFloat4x4FromMatrix(out);
}

PyObject* GrTransformIdentityFn(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i:transformIdentity", &t) || !CheckTransform(t, "transformIdentity"))
        return nullptr;
    // There is no room check here on purpose of use: the messages for a full stack and for an
    // unusable one both send the script to this call, so it must not be refused for those reasons.
    GrTransformIdentity(u32(t));
    Py_RETURN_NONE;
}

PyObject* GrTransformLookAtFn(PyObject*, PyObject* args) {
    int t;
    PyObject *eo, *ao, *uo;
    if (!PyArg_ParseTuple(args, "iOOO:transformLookAt", &t, &eo, &ao, &uo) || !CheckTransform(t, "transformLookAt"))
        return nullptr;
    float3 eye, at, up;
    if (!PyGrConvert(&eye, eo, PyAsFloat3) || !PyGrConvert(&at, ao, PyAsFloat3) || !PyGrConvert(&up, uo, PyAsFloat3))
        return nullptr;
    if (!PyGrCheckLookAt("transformLookAt", eye, at, up) || !CheckRoom(t, "transformLookAt"))
        return nullptr;
    GrTransformLookAt(u32(t), eye, at, up);
    Py_RETURN_NONE;
}

PyObject* GrTransformOrthoFn(PyObject*, PyObject* args) {
    int t;
    PyObject* rectObj;
    float zFar;
    if (!PyArg_ParseTuple(args, "iOf:transformOrtho", &t, &rectObj, &zFar) || !CheckTransform(t, "transformOrtho") ||
        !CheckNotView(t, "transformOrtho"))
        return nullptr;
    float4 rect;
    // Finite corners are not enough, so the size is tested too: a rectangle from -3e38 to 3e38 is
    // 6e38 wide, which overflows a float to infinity.
    if (!PyGrConvert(&rect, rectObj, PyAsFloat4) ||
        !PyGrCheckFinite("transformOrtho", "rect", {rect.x, rect.y, rect.z, rect.w}) ||
        !PyGrCheckFinite("transformOrtho", "the rectangle's size", {rect.z - rect.x, rect.w - rect.y}) ||
        !CheckPositive(zFar, "transformOrtho", "zFar") || !CheckRoom(t, "transformOrtho"))
        return nullptr;
    // The equality tests come first and stop the divisions by 0. The quotients then catch sizes
    // too small to invert: 2 / 1e-39 is infinite as a float. A rectangle with its edges swapped
    // passes, as only the size's magnitude matters here.
    if (rect.z == rect.x || rect.w == rect.y || !std::isfinite(2.0f / (rect.z - rect.x)) ||
        !std::isfinite(2.0f / (rect.w - rect.y))) {
        PyErr_SetString(PyExc_ValueError, "transformOrtho: the rectangle must not be empty.");
        return nullptr;
    }
    GrTransformOrtho(u32(t), rect, zFar);
    Py_RETURN_NONE;
}

PyObject* GrTransformPerspectiveFn(PyObject*, PyObject* args) {
    int t;
    float fov, zFar;
    if (!PyArg_ParseTuple(args, "iff:transformPerspective", &t, &fov, &zFar) ||
        !CheckTransform(t, "transformPerspective") || !CheckNotView(t, "transformPerspective") ||
        !CheckRoom(t, "transformPerspective"))
        return nullptr;
    if (!PyGrCheckFinite("transformPerspective", "fov", {fov}) || !CheckPositive(zFar, "transformPerspective", "zFar"))
        return nullptr;
    // An angle of pi or more is refused, whereas one that is too small is raised by the next step.
    if (fov >= 3.14159265f) {
        PyErr_SetString(PyExc_ValueError, "transformPerspective: fov must be below pi (180 degrees).");
        return nullptr;
    }
    // Zero and negative angles are raised as well, so a fov of -1 draws with half a degree. Values
    // that are not numbers were refused above and cannot slip past this comparison.
    if (fov < 0.008726647f)
        fov = 0.008726647f;  // half a degree at least
    GrTransformPerspective(u32(t), fov, zFar);
    Py_RETURN_NONE;
}

PyObject* GrTransformPopFn(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i:transformPop", &t) || !CheckTransform(t, "transformPop"))
        return nullptr;
    // The push index counts the pushes still open, so 0 means there is nothing to return to. The
    // engine is not asked to pop in that case.
    if (GrTransformStacksGetActive()->Stack(u32(t)).m_pushIndex < 1) {
        PyErr_SetString(PyExc_ValueError, "transformPop: no transformPush to undo.");
        return nullptr;
    }
    GrTransformPop(u32(t), 1);
    Py_RETURN_NONE;
}

PyObject* GrTransformProjectFn(PyObject*, PyObject* args) {
    PyObject* posObj;
    if (!PyArg_ParseTuple(args, "O:transformProject", &posObj))
        return nullptr;
    float3 p;
    if (!PyGrConvert(&p, posObj, PyAsFloat3) || !PyGrCheckFinite("transformProject", "worldPos", {p.x, p.y, p.z}) ||
        !CheckStacksUsable("transformProject"))
        return nullptr;
    // World to camera space, then the projection, then the divide by w.
    GrTransformCoord(GR_TRANSFORM_VIEW, false, 1, &p);
    float4 h{p.x, p.y, p.z, 1.0f};
    GrTransformProject(1, &h);
    // A w of 0 would make the division infinite, so the coordinates are then returned undivided.
    // Otherwise they are scaled by 1 / w: with w = 4, an x of 2 becomes 0.5.
    float s = h.w == 0.0f ? 1.0f : 1.0f / h.w;
    return PyFloat3FromVector(float3{h.x * s, h.y * s, h.z * s});
}

PyObject* GrTransformPushFn(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i:transformPush", &t) || !CheckTransform(t, "transformPush"))
        return nullptr;
    if (GrTransformStacksGetActive()->Stack(u32(t)).m_pushIndex + 1 >= GrTransformStack::PUSH_COUNT) {
        PyErr_SetString(PyExc_ValueError, "transformPush: too many pushes on this stack.");
        return nullptr;
    }
    GrTransformPush(u32(t));
    Py_RETURN_NONE;
}

PyObject* GrTransformRotateFn(PyObject*, PyObject* args) {
    int t;
    float angle;
    PyObject* axisObj;
    if (!PyArg_ParseTuple(args, "ifO:transformRotate", &t, &angle, &axisObj) || !CheckTransform(t, "transformRotate"))
        return nullptr;
    float3 axis;
    // The axis is refused and not normalised when it is off: (0, 0, 2) has a squared length of 4
    // and fails. CheckRoom comes last, after the values themselves have passed.
    if (!PyGrConvert(&axis, axisObj, PyAsFloat3) || !PyGrCheckFinite("transformRotate", "angle", {angle}) ||
        !CheckUnit(axis, 0.02f, true, "transformRotate", "axis") || !CheckRoom(t, "transformRotate"))
        return nullptr;
    GrTransformRotate(u32(t), angle, axis);
    Py_RETURN_NONE;
}

PyObject* GrTransformScaleFn(PyObject*, PyObject* args) {
    int t;
    PyObject* scaleObj;
    if (!PyArg_ParseTuple(args, "iO:transformScale", &t, &scaleObj) || !CheckTransform(t, "transformScale") ||
        !CheckNotView(t, "transformScale"))
        return nullptr;
    float3 s;
    if (!PyGrConvert(&s, scaleObj, PyAsFloat3))
        return nullptr;
    // Negated so that a component that is not a number is caught along with zero and negative
    // ones, and gets the message about the sign.
    if (!(s.x > 0 && s.y > 0 && s.z > 0)) {
        PyErr_SetString(PyExc_ValueError, "transformScale: every scale must be above 0.");
        return nullptr;
    }
    // What is left for this test is an infinite scale or one so small that its reciprocal
    // overflows; the engine may need to divide by any of the three.
    if (!CheckPositive(s.x, "transformScale", "every scale") || !CheckPositive(s.y, "transformScale", "every scale") ||
        !CheckPositive(s.z, "transformScale", "every scale"))
        return nullptr;
    if (!CheckRoom(t, "transformScale"))
        return nullptr;
    GrTransformScale(u32(t), s);
    Py_RETURN_NONE;
}

PyObject* GrTransformSetFn(PyObject*, PyObject* args) {
    int t;
    PyObject* matrixObj;
    if (!PyArg_ParseTuple(args, "iO:transformSet", &t, &matrixObj))
        return nullptr;
    if (!PyFloat4x3Check(matrixObj)) {
        PyErr_SetString(PyExc_TypeError, "Expected core.float4x3.");
        return nullptr;
    }
    if (!CheckWorld(t, "transformSet") || !CheckRoom(t, "transformSet"))
        return nullptr;
    const float4x3* m = PyFloat4x3AsMatrix(matrixObj);
    const float4* rows = reinterpret_cast<const float4*>(m->m);
    // All twelve values are tested before the stack is touched, so a matrix with one bad number
    // leaves the current transform as it was.
    for (int r = 0; r < 3; ++r)
        if (!PyGrCheckFinite("transformSet", "matrix", {rows[r].x, rows[r].y, rows[r].z, rows[r].w}))
            return nullptr;
    GrTransformSet(u32(t), &rows[0], &rows[1], &rows[2]);
    Py_RETURN_NONE;
}

PyObject* GrTransformTransformationFn(PyObject*, PyObject* args) {
    int t;
    PyObject *tObj, *aObj;
    float scale;
    if (!PyArg_ParseTuple(args, "iOOf:transformTransformation", &t, &tObj, &aObj, &scale) ||
        !CheckTransform(t, "transformTransformation") || !CheckNotView(t, "transformTransformation"))
        return nullptr;
    float3 translation, angles;
    if (!PyGrConvert(&translation, tObj, PyAsFloat3) || !PyGrConvert(&angles, aObj, PyAsFloat3))
        return nullptr;
    // Catches zero, negative and not-a-number scales first with their own message; CheckPositive
    // then refuses infinite and tiny ones. One scale serves all three axes here.
    if (!(scale > 0)) {
        PyErr_SetString(PyExc_ValueError, "transformTransformation: scale must be above 0.");
        return nullptr;
    }
    if (!CheckPositive(scale, "transformTransformation", "scale") ||
        !PyGrCheckFinite("transformTransformation", "translation and eulerAngles",
                     {translation.x, translation.y, translation.z, angles.x, angles.y, angles.z}))
        return nullptr;
    if (!CheckRoom(t, "transformTransformation"))
        return nullptr;
    GrTransformTransformation(u32(t), translation, angles, scale);
    Py_RETURN_NONE;
}

PyObject* GrTransformTranslateFn(PyObject*, PyObject* args) {
    int t;
    PyObject* tObj;
    if (!PyArg_ParseTuple(args, "iO:transformTranslate", &t, &tObj) || !CheckTransform(t, "transformTranslate"))
        return nullptr;
    float3 translation;
    if (!PyGrConvert(&translation, tObj, PyAsFloat3) ||
        !PyGrCheckFinite("transformTranslate", "translation", {translation.x, translation.y, translation.z}) ||
        !CheckRoom(t, "transformTranslate"))
        return nullptr;
    GrTransformTranslate(u32(t), translation);
    Py_RETURN_NONE;
}

// Only focusDeviceWindow passes the device thread rule in this table. The shadow functions apply
// it themselves, and only when no model is given, so wrapping them would also refuse calls that
// set constants on a model.
PyMethodDef s_moduleMethods[] = {
    {"focusDeviceWindow", PyGrOnDeviceThread<GrFocusDeviceWindow>, METH_VARARGS,
     PYGR_DOC("focusDeviceWindow()", "Brings the device window into keyboard focus.")},
    {"perfGetCounter", GrPerfGetCounterFn, METH_VARARGS,
     PYGR_DOC("perfGetCounter(counter, period) -> int", "Query a performance counter.")},
    {"setShadowProjection", GrSetShadowProjection, METH_VARARGS,
     PYGR_DOC("setShadowProjection(matrix, model = None)", "Sets shadow map projection transform.")},
    {"setShadowProjectionCascade", GrSetShadowProjectionCascade, METH_VARARGS,
     PYGR_DOC("setShadowProjectionCascade(m0, m1, m2, model = None)", "Sets shadow map cascade projection transforms.")},
    {"transformBasis", GrTransformBasisFn, METH_VARARGS,
     PYGR_DOC("transformBasis(transform, x, y, z)", "Apply three float4 values as a 4x3 matrix to the top of the stack.")},
    {"transformCoord", GrTransformCoordFn, METH_VARARGS,
     PYGR_DOC("transformCoord(transform, pos) -> core.float3",
              "Transforms a coordinate by the transform on the top of the stack.")},
    {"transformGet", GrTransformGetFn, METH_VARARGS,
     PYGR_DOC("transformGet(transform) -> core.float4x3", "Extract current transform as 4x3 matrix.")},
    {"transformGetFrustum", GrTransformGetFrustumFn, METH_VARARGS,
     PYGR_DOC("transformGetFrustum() -> core.float4x4", "Extract current frustum as 4x4 matrix.")},
    {"transformIdentity", GrTransformIdentityFn, METH_VARARGS,
     PYGR_DOC("transformIdentity(transform)", "Sets top of transform stack to identity.")},
    {"transformLookAt", GrTransformLookAtFn, METH_VARARGS, "transformLookAt(transform, eye, at, up)"},
    {"transformOrtho", GrTransformOrthoFn, METH_VARARGS, "transformOrtho(transform, rect, zFar)"},
    {"transformPerspective", GrTransformPerspectiveFn, METH_VARARGS,
     PYGR_DOC("transformPerspective(transform, fov, zFar)", "Apply perspective transform to top of transform stack.")},
    {"transformPop", GrTransformPopFn, METH_VARARGS, PYGR_DOC("transformPop(transform)", "Pop the matrix stack.")},
    {"transformProject", GrTransformProjectFn, METH_VARARGS,
     PYGR_DOC("transformProject(worldPos) -> float3\n\ntransformProject(transform, worldPos) -> float3",
              "Project a position from world space to screen space.")},
    {"transformPush", GrTransformPushFn, METH_VARARGS, PYGR_DOC("transformPush(transform)", "Push the matrix stack.")},
    {"transformRotate", GrTransformRotateFn, METH_VARARGS,
     PYGR_DOC("transformRotate(transform, angle, axis)", "Rotates top of transform stack.")},
    {"transformScale", GrTransformScaleFn, METH_VARARGS,
     PYGR_DOC("transformScale(transform, scale)", "Scales top of transform stack.")},
    {"transformSet", GrTransformSetFn, METH_VARARGS,
     PYGR_DOC("transformSet(transform, matrix)", "Set 4x3 matrix to top of stack.")},
    {"transformTransformation", GrTransformTransformationFn, METH_VARARGS,
     PYGR_DOC("transformTransformation(transform, translation, eulerAngles, scale)",
              "Applies transformation to top of transform stack.")},
    {"transformTranslate", GrTransformTranslateFn, METH_VARARGS,
     PYGR_DOC("transformTranslate(transform, translation)", "Translates top of transform stack.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// [SECTION] Module creation

PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "gr", nullptr, -1, nullptr,
                        nullptr, nullptr, nullptr, nullptr};

// One integer of the script interface. The value is a long because that is what
// PyModule_AddIntConstant takes.
struct Constant {
    const char* name;
    long value;
};

// The numbers are written out and not taken from the engine's enums, so a change to an enum has to
// be repeated here. PyGrFormatName uses the FORMAT_ values as array indices, so they must stay
// small and not negative.
const Constant s_constants[] = {
    {"BIND_ENVIRONMENT_MAP", 0}, {"BIND_SCREEN", 1}, {"BIND_SHADOW_MAP", 2},
    {"BUILD_TEXCOORDS_NORMALIZED", 0}, {"BUILD_TEXCOORDS_TEXTURE", 1},
    {"CLEAR_COLOR", 1}, {"CLEAR_DEPTH", 2}, {"CLEAR_STENCIL", 4},
    {"COUNTER_BATCHES", 0}, {"COUNTER_BONES", 1}, {"COUNTER_DRAW_CALLS", 2}, {"COUNTER_FONT_PAGES", 3},
    {"COUNTER_FRAMES", 4}, {"COUNTER_LIGHTS_MAX", 5}, {"COUNTER_MATERIALS", 6}, {"COUNTER_MATERIAL_PASSES", 7},
    {"COUNTER_MODELS", 8}, {"COUNTER_OCCLUSION_QUERIES", 9}, {"COUNTER_PARTICLES", 10}, {"COUNTER_SUBMODELS", 11},
    {"COUNTER_SUBMODELS_VISIBLE", 15}, {"COUNTER_TRIANGLES", 16}, {"COUNTER_VERTICES", 27},
    {"COUNTER_VERTICES_HARDWARE_TRANSFORM", 28}, {"COUNTER_VERTICES_SOFTWARE_TRANSFORM", 29},
    {"COUNTER_VIDMEM_RESOURCES", 30}, {"COUNTER_VIDMEM_TOTAL", 31},
    {"DEBUG_NONE", 0}, {"DEBUG_PERFORMANCE", 1}, {"DEBUG_OVERDRAW", 2}, {"DEBUG_OVERDRAW_WIREFRAME", 3},
    {"DEBUG_UNTEXTURED", 4}, {"DEBUG_CATEGORIES", 5},
    {"FORMAT_ARGB_16161616", 0}, {"FORMAT_ARGB_2101010", 1}, {"FORMAT_ARGB_8888", 2}, {"FORMAT_XRGB_8888", 3},
    {"FORMAT_ARGB_4444", 4}, {"FORMAT_ARGB_1555", 5}, {"FORMAT_RGB_888", 6}, {"FORMAT_RGB_565", 7},
    {"FORMAT_RGB_555", 8}, {"FORMAT_R_16F", 9}, {"FORMAT_R_32F", 10}, {"FORMAT_AL_88", 11}, {"FORMAT_AL_44", 12},
    {"FORMAT_AL_8", 13}, {"FORMAT_L_8", 14}, {"FORMAT_A_8", 15}, {"FORMAT_P_8", 16}, {"FORMAT_VU_88", 17},
    {"FORMAT_DXT1", 18}, {"FORMAT_DXT2", 19}, {"FORMAT_DXT3", 20}, {"FORMAT_DXT4", 21}, {"FORMAT_DXT5", 22},
    {"FORMAT_DXTA", 23}, {"FORMAT_DXTL", 24}, {"FORMAT_DXTN", 25}, {"FORMAT_3DC", 26}, {"FORMAT_DEPTH_24", 27},
    {"FVF_POSITION", 1}, {"FVF_WEIGHTS", 2}, {"FVF_GROUP", 4}, {"FVF_NORMAL", 8}, {"FVF_DIFFUSE", 16},
    {"FVF_TANGENT", 32}, {"FVF_BITANGENT", 64}, {"FVF_TEXCOORD_0", 256}, {"FVF_TEXCOORD_1", 512},
    {"FVF_TEXCOORD_2", 1024}, {"FVF_TEXCOORD_3", 2048},
    {"LIGHT_DIRECTIONAL", 0}, {"LIGHT_POINT", 1},
    {"MATERIAL_DISABLE_DEPTH_TEST", 512}, {"MATERIAL_DISABLE_DEPTH_WRITE", 1024},
    {"MATERIAL_DISABLE_CULLING", 2048}, {"MATERIAL_DISABLE_HAZE", 4096}, {"MATERIAL_UNBOUNDED", 0x8000000},
    {"METRIC_MULTISAMPLE", 4}, {"METRIC_OCCLUSION_MODE", 5}, {"METRIC_POS_X", 6}, {"METRIC_POS_Y", 7},
    {"METRIC_REFRESH_RATE", 8}, {"METRIC_SIZE_X", 10}, {"METRIC_SIZE_Y", 11}, {"METRIC_TRILINEAR", 14},
    {"METRIC_VERTICAL_SYNC", 15},
    {"MODE_FULL_SCREEN", 0}, {"MODE_WINDOWED", 2},
    {"MULTISAMPLE_NONE", 0}, {"MULTISAMPLE_2X", 1}, {"MULTISAMPLE_4X", 3},
    {"PERIOD_AVG_FRAME", 0}, {"PERIOD_IMMEDIATE", 1}, {"PERIOD_LAST_FRAME", 2}, {"PERIOD_LAST_SECOND", 3},
    {"PERIOD_LIFETIME", 4},
    {"RENDER_DEPTH_OUTPUT", 2}, {"RENDER_DEPTH_PREPASS", 4}, {"RENDER_DEPTH_SHADOW", 8},
    {"SHADER_EFFECT_NONE", 0}, {"SHADER_EFFECT_ADD_COLOR", 1}, {"SHADER_EFFECT_BLEND_COLOR", 2},
    {"SHADER_EFFECT_MOD2X_COLOR", 3}, {"SHADER_EFFECT_TRANSPARENT", 4}, {"SHADER_EFFECT_DEPTH_OUTPUT", 5},
    {"SHADER_EFFECT_DEPTH_PREPASS", 6}, {"SHADER_EFFECT_DEPTH_SHADOW", 7},
    {"TEXTURE_AUTOGEN_MIPMAPS", 1}, {"TEXTURE_DISABLE_MIP_MAPPING", 32}, {"TEXTURE_LOW_RESOLUTION", 1024},
    {"TEXTURE_SCREEN_RESOLUTION", 2048},
    {"TRANSFORM_PROJECTION", 0}, {"TRANSFORM_VIEW", 1}, {"TRANSFORM_WORLD", 2},
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyGrDeviceType = {PyVarObject_HEAD_INIT(nullptr, 0)};  // filled in by PyGrInit
#pragma GCC diagnostic pop

u32 PyGrGetDeviceCount() { return s_deviceCount; }

// An exact type comparison is enough, because the type's flags do not allow scripts to derive from
// it. A null object and an object of any other type both give null.
HHandle PyGrDeviceGetHandle(PyObject* obj) { return obj && Py_TYPE(obj) == &PyGrDeviceType ? Dev(obj) : nullptr; }

// Costs next to nothing when the queue is empty, so it can be called ahead of every device call.
// On a thread that may not drive devices the queue stays as it is and waits.
void PyGrDestroyQueuedDevices() {
    if (!s_orphans.empty() && GrDeviceThreadOk())
        DestroyOrphans();
}

bool PyGrActiveDeviceIsValidated() {
    if (!GrDeviceHasActive())
        return false;
    // The list holds handles while the engine names its active device by interface pointer, so
    // each handle is resolved before the comparison. A validated device that is not the active one
    // does not count.
    for (HGrDevice device : s_validated)
        if (IGrDeviceFromHandle(device) == IGrDeviceGetActive())
            return true;
    return false;
}

bool PyGrCheckActiveDevice(const char* method) {
    // The order of the steps matters: the flush and the sub-frame test below act on the active
    // device through a null handle, so its existence is settled first. On success the queue has
    // been sent and no frame is being drawn.
    if (!PyGrActiveDeviceIsValidated()) {
        PyErr_Format(PyExc_ValueError, "%s: make and validate a gr.Device first.", method);
        return false;
    }
    if (!CheckTextureServices(method))
        return false;
    GrDeviceFlush(nullptr);
    return CheckOutsideSubFrame(nullptr, method);
}

// Returns a pointer into a table that is built on the first call and never changed afterwards, so
// callers may keep the pointer and must not free it.
const char* PyGrFormatName(u32 format) {
    // The "gr." prefixed names, made once from the constants.
    static const std::vector<std::string> s_names = [] {
        std::vector<std::string> names;
        for (const Constant& c : s_constants)
            if (!std::strncmp(c.name, "FORMAT_", 7)) {
                // Grows the table to reach the value, whatever order the constants come in. Values
                // that no constant names are left as empty strings: FORMAT_DXT1 with the value 18
                // needs at least 19 entries.
                if (names.size() <= size_t(c.value))
                    names.resize(size_t(c.value) + 1);
                names[size_t(c.value)] = std::string("gr.") + c.name;
            }
        return names;
    }();
    // Null covers both a format beyond the table and a gap inside it. 18 gives "gr.FORMAT_DXT1",
    // while 28 gives null, since the highest named format is 27.
    return format < s_names.size() && !s_names[format].empty() ? s_names[format].c_str() : nullptr;
}

PyObject* PyGrInit() {
    // EndSerialWithThreadState compares against this serial to leave the main thread unmarked, so
    // it has to be set before a script can make a device.
    s_mainThread = ThreadSerial();
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    // The slots must be filled before PyType_Ready runs in the loop below, which works out the
    // inherited ones, tp_alloc among them, from what it finds here.
    PyGrDeviceType.tp_name = "gr.Device";
    PyGrDeviceType.tp_basicsize = sizeof(PyDeviceObject);
    PyGrDeviceType.tp_dealloc = DeviceDealloc;
    // Without the base type flag a script cannot subclass gr.Device, which PyGrDeviceGetHandle's
    // exact comparison relies on.
    PyGrDeviceType.tp_flags = Py_TPFLAGS_DEFAULT;
    PyGrDeviceType.tp_doc =
        "gr.Device() -> Device object\n\nCreate a graphics device.  Set options on the device with setMetric(...) "
        "then call validate() to ensure the device is created successfully before using it.";
    PyGrDeviceType.tp_methods = s_deviceMethods;
    PyGrDeviceType.tp_new = DeviceNew;
    // Registered before any script can make a device, so the host's shut-down can ask about each
    // tracked handle from the first one on.
    PyTrackSetKeepTest(KeepDeviceDrivenElsewhere);
    PyGrSceneInitTypes();
    PyGrDebugInitTypes();
    PyGrTextureInitType();
    PyGrMaterialInitType();
    // The builders come first in the function table.
    if (PyModule_AddFunctions(module, g_pyGrSceneFunctions) != 0 ||
        PyModule_AddFunctions(module, g_pyGrTextureFunctions) != 0 || PyModule_AddFunctions(module, s_moduleMethods) != 0 ||
        PyModule_AddFunctions(module, g_pyGrHeightFieldFunctions) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    const struct {
        const char* name;
        PyTypeObject* type;
    } types[] = {{"Area", &PyGrAreaType},         {"Camera", &PyGrCameraType},   {"DebugModel", &PyGrDebugModelType},
                 {"Device", &PyGrDeviceType},     {"Dynaset", &PyGrDynasetType}, {"Light", &PyGrLightType},
                 {"Material", &PyGrMaterialType}, {"Model", &PyGrModelType},     {"Render2d", &PyGrRender2dType},
                 {"Texture", &PyGrTextureType}};
    for (const auto& t : types) {
        if (PyType_Ready(t.type) != 0) {
            PyErr_Clear();
            break;
        }
        // PyModule_AddObject takes over a reference when it succeeds and leaves it with the caller
        // when it fails. The types are static objects, so the module gets a reference of its own,
        // and a failure drops it again.
        Py_INCREF(t.type);
        if (PyModule_AddObject(module, t.name, reinterpret_cast<PyObject*>(t.type)) != 0)
            Py_DECREF(t.type);
    }
    for (const Constant& c : s_constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) != 0) {
            // The module is the only thing owned here, so dropping it is the whole clean-up; the
            // error set by the failed call stays pending for the importer.
            Py_DECREF(module);
            return nullptr;
        }
    return module;
}
