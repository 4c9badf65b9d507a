// The `viewport` module: viewport.Viewport over the viewport manager, the
// brush and render callbacks into the script, viewport.Stroke, and the
// engine event handlers.
//
// The render function is looked up by name in the main module at each call
// and called with the camera position and target as two tuples of floats;
// the name is never turned into script source.
#include "Tools/Services/PythonBindings/Viewport/PyViewport.h"

#include <structmember.h>

#include <cmath>
#include <cstring>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Gr/GrDev.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Console/Console.h"
#include "Tools/Services/GrBindings/PyConsole.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/PyCallable.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/Viewport/Viewport.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"

const char PYVIEWPORT_MODULE_NAME[] = "viewport";

namespace {

// Several may exist at once, but only the one in s_current drives the manager. The others just
// keep their panel handle, device and brush until they are deleted.
struct PyViewportObject {
    PyObject_HEAD
    HPanel panel;     // a duplicate of the panel's handle
    PyObject* device; // the gr.Device: the views draw with it, so it stays while the Viewport does
    PyObject* brush;  // any object, None included; null before setBrush
};

// Holds Python objects and plain numbers, not a pointer to the ViewportStroke, so a script may
// keep a stroke after the brush method has returned.
struct PyStrokeObject {
    PyObject_HEAD
    PyObject* a;
    PyObject* b;
    unsigned int button;
    PyObject* cameraPos;
    PyObject* cameraTarget;
    PyObject* screenPos;
    int x, y;
};

// The Viewport the manager runs for, or null. It is not a counted reference and keeps nothing
// alive, so ViewportDealloc has to clear it.
PyViewportObject* s_current = nullptr;

// The manager of a Viewport that a script thread still holds when the run
// ends goes with the other tracked values, before the leak report (its views
// hold models, dynasets and cameras).
class CViewportManagerRelease : public IRefCount {
public:
    // Takes the manager away but leaves the Viewport object to the script. With s_current null its
    // methods raise through Running, and its own deletion later does not destroy the manager a
    // second time.
    void Release() override {
        if (s_current) {
            ViewportManagerDestroy();
            s_current = nullptr;
        }
    }
    // The one instance is static and its lifetime is not counted, so the count is fixed and
    // Release serves purely as the shut-down call.
    void AddRef() override {}
    u32 RefCount() const override { return 1; }
};
CViewportManagerRelease s_managerRelease;
// One flag for the whole module, which a new Viewport does not reset. The key and character
// handlers look at it; the mouse handlers do not.
bool s_inputEnabled = true;
char* s_renderName = nullptr;        // UTF-8, from the last render call
// The context the handlers were added to, compared with the current one so that a new context gets
// handlers of its own.
EventContext* s_hookContext = nullptr;
bool s_hooked = false;
// The keys whose press the views received: their release goes to the views
// too, also when it comes while the console has the keyboard.
constexpr u32 KEY_SET_WORDS = 8;
// One bit per key: 8 words of 32 bits cover keys 0 to 255. Key 70 is bit 6 of word 2.
u32 s_viewKeys[KEY_SET_WORDS] = {};

PyViewportObject* Self(PyObject* obj) { return reinterpret_cast<PyViewportObject*>(obj); }

// Every method but the constructor needs the running manager, and it must
// be this Viewport's: there is one manager per run, and a newer Viewport
// restarts it on its own panel and device. A Viewport whose manager was
// taken over, or went with the newer one's deletion, raises instead (it
// never draws on the other Viewport's device).
bool Running(PyObject* self, const char* method) {
    if (ViewportManagerExists() && Self(self) == s_current)
        return true;
    if (ViewportManagerExists())
        PyErr_Format(PyExc_RuntimeError,
                     "%s: a newer viewport.Viewport took the viewport over (one runs at a time); this one no "
                     "longer draws.",
                     method);
    else
        PyErr_Format(PyExc_RuntimeError, "%s: the viewport is no longer running.", method);
    return false;
}

// False leaves an IndexError pending, so callers return null at once. Callers that parse a signed
// index cast it first: -1 becomes 4294967295 and is refused here as well.
bool CheckIndex(unsigned int index, const char* method) {
    if (index < VIEWPORT_VIEWS)
        return true;
    PyErr_Format(PyExc_IndexError, "%s: view index %u is out of range (0 to 3).", method, index);
    return false;
}

// Cameras and framing stay within this distance of the origin, so that
// their products (lengths, frustum planes) stay finite.
constexpr float VIEWPORT_WORLD_LIMIT = 1e9f;

// The range is -1e9 to 1e9 with both ends included; NaN and the infinities fail the first test.
// The squared length of a point at the limit on all three axes is about 3e18, far below the
// largest float.
bool InWorld(float v) { return std::isfinite(v) && std::fabs(v) <= VIEWPORT_WORLD_LIMIT; }

// Three floats from a core.float3, a 3-tuple or one number, each finite and
// within the world's limit (else ValueError).
bool AsPoint(PyObject* obj, float3* out, const char* method) {
    // The conversion is judged by the pending error alone, so an exception left over from before
    // the call would look like a failed conversion.
    PyAsFloat3(out, obj);
    if (PyErr_Occurred())
        return false;
    if (InWorld(out->x) && InWorld(out->y) && InWorld(out->z))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: coordinates must be finite and within 1e9 of the origin.", method);
    return false;
}

// ---------------------------------------------------------------------------
// Strokes

PyObject* StrokeFrom(const ViewportStroke& s) {
    auto* obj = PyObject_New(PyStrokeObject, &PyViewportStrokeType);
    if (!obj)
        return nullptr;
    // PyObject_New does not clear the memory and StrokeDealloc reads all five pointers, so every
    // one is set before the first check. Returning between two of them would make the dealloc
    // release garbage.
    obj->a = PyFloat3FromVector(s.a);
    obj->b = PyFloat3FromVector(s.b);
    obj->button = s.button;
    obj->cameraPos = PyFloat3FromVector(s.cameraPos);
    obj->cameraTarget = PyFloat3FromVector(s.cameraTarget);
    obj->screenPos = PyFloat2FromVector(s.screenPos);
    obj->x = s.x;
    obj->y = s.y;
    // One failed conversion gives up the whole stroke. The pointers that are null are skipped by
    // the XDECREFs in StrokeDealloc.
    if (!obj->a || !obj->b || !obj->cameraPos || !obj->cameraTarget || !obj->screenPos) {
        Py_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(obj);
}

void StrokeDealloc(PyObject* obj) {
    auto* self = reinterpret_cast<PyStrokeObject*>(obj);
    Py_XDECREF(self->a);
    Py_XDECREF(self->b);
    Py_XDECREF(self->cameraPos);
    Py_XDECREF(self->cameraTarget);
    Py_XDECREF(self->screenPos);
    PyObject_Free(obj);
}

// Python reads the fields straight from the struct at these offsets, so a field that changes its
// type needs its T_ code changed too. READONLY makes an assignment from a script raise.
PyMemberDef s_strokeMembers[] = {
    {"a", T_OBJECT_EX, offsetof(PyStrokeObject, a), READONLY, "ray origin"},
    {"b", T_OBJECT_EX, offsetof(PyStrokeObject, b), READONLY, "ray direction"},
    {"button", T_UINT, offsetof(PyStrokeObject, button), READONLY, "ui.BUTTON_*"},
    {"cameraPos", T_OBJECT_EX, offsetof(PyStrokeObject, cameraPos), READONLY, "camera position"},
    {"cameraTarget", T_OBJECT_EX, offsetof(PyStrokeObject, cameraTarget), READONLY, "camera target"},
    {"screenPos", T_OBJECT_EX, offsetof(PyStrokeObject, screenPos), READONLY, "screen position"},
    {"x", T_INT, offsetof(PyStrokeObject, x), READONLY, "x position in window"},
    {"y", T_INT, offsetof(PyStrokeObject, y), READONLY, "y position in window"},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The brush and the render callback

// Calls brush.<method>(arg); true exactly when it returned True. A missing
// method or an exception is printed and counts as not handled.
bool CallBrush(const char* method, PyObject* arg) {
    // A null argument means that making it failed with an error pending. That lets Key and Mouse
    // pass the result of PyLong_FromLong or StrokeFrom on without a check.
    if (!arg) {
        PyErr_Print();
        return false;
    }
    PyObject* result = PyObject_CallMethod(s_current->brush, method, "O", arg);
    // The caller hands its reference over, so it is dropped here whether or not the call worked.
    Py_DECREF(arg);
    if (!result) {
        PyErr_Print();
        return false;
    }
    // Identity, not truth: a brush that returns 1 or a non-empty list counts as not having handled
    // the event.
    const bool handled = result == Py_True;
    Py_DECREF(result);
    return handled;
}

// Passes view events on to the script's brush. It has no state and looks the brush up through
// s_current at each event, so one static instance serves whatever Viewport and brush are current.
class CViewportBrush final : public IViewportBrush {
public:
    bool ShouldRepeat(float) override { return false; }
    bool OnKeyDown(const ViewportKeyEvent& key) override { return Key("onKeyDown", key.key); }
    bool OnKeyUp(const ViewportKeyEvent& key) override { return Key("onKeyUp", key.key); }
    bool OnMouseDown(const ViewportStroke& s) override { return Mouse("onMouseDown", s); }
    bool OnMouseMove(const ViewportStroke& s) override { return Mouse("onMouseMove", s); }
    bool OnMouseUp(const ViewportStroke& s) override { return Mouse("onMouseUp", s); }

private:
    static bool Key(const char* method, u32 key) {
        PyGILState_STATE state;
        // ScriptHostEnter comes last, so returning for want of a brush leaves nothing to undo.
        // Once it has succeeded, the path below runs through to ScriptHostLeave.
        if (!s_current || !s_current->brush || !ScriptHostEnter(&state))
            return false;
        const bool handled = CallBrush(method, PyLong_FromLong(long(key)));
        ScriptHostLeave(state);
        return handled;
    }
    static bool Mouse(const char* method, const ViewportStroke& s) {
        PyGILState_STATE state;
        if (!s_current || !s_current->brush || !ScriptHostEnter(&state))
            return false;
        // The stroke is built after ScriptHostEnter, since creating Python objects needs the
        // interpreter lock.
        const bool handled = CallBrush(method, StrokeFrom(s));
        ScriptHostLeave(state);
        return handled;
    }
};
CViewportBrush s_brush;

class CViewportRender final : public IViewportRender {
public:
    void Render(const ViewportRenderInfo& info) override {
        // Without a name from the script's render call there is nothing to look up, and the host
        // is not entered at all.
        if (!s_renderName || !s_renderName[0])
            return;
        PyGILState_STATE state;
        if (!ScriptHostEnter(&state))
            return;
        PyObject* function = PyCallableResolve("render", s_renderName);
        if (function) {
            const float3& p = info.cameraPos;
            const float3& q = info.cameraTarget;
            // Two arguments, each a tuple of three: a camera at 1, 2, 3 aimed at the origin gives
            // function((1.0, 2.0, 3.0), (0.0, 0.0, 0.0)).
            PyObject* result = PyObject_CallFunction(function, "(ddd)(ddd)", double(p.x), double(p.y), double(p.z),
                                                     double(q.x), double(q.y), double(q.z));
            // Null when the function raised; otherwise its value is of no interest.
            Py_XDECREF(result);
            Py_DECREF(function);
        }
        // Reported; the next view is drawn all the same.
        if (PyErr_Occurred())
            ScriptErrorReport();
        // Comes after the report, which still works on the pending Python error and so needs the
        // interpreter lock.
        ScriptHostLeave(state);
    }
    void RenderOverlay(const ViewportRenderInfo&) override {}
};
CViewportRender s_render;

// ---------------------------------------------------------------------------
// viewport.Viewport

void Hook() {
    EventContext* context = EventContextCurrent();
    if (s_hooked && s_hookContext == context)
        return;  // once per context: a second Viewport does not double the events
    s_hookContext = context;
    // With no current context nothing is added and the flag stays false, so the next Viewport made
    // tries again.
    s_hooked = context != nullptr;
    if (!context)
        return;
    // Before the console's own character handler, which would keep the
    // backtick from the views' console toggle.
    EventHandlerAdd(Event::CHAR, PyViewportOnChar, 1);
    EventHandlerAdd(Event::KEYDOWN, PyViewportOnKeyDown, 0);
    EventHandlerAdd(Event::KEYUP, PyViewportOnKeyUp, 0);
    EventHandlerAdd(Event::MOUSEDOWN, PyViewportOnMouseDown, 0);
    EventHandlerAdd(Event::MOUSEUP, PyViewportOnMouseUp, 0);
    EventHandlerAdd(Event::MOUSEMOVE, PyViewportOnMouseMove, 0);
    EventHandlerAdd(Event::MOUSEDELTA, PyViewportOnMouseDelta, 0);
    EventHandlerAdd(Event::MOUSEWHEEL, PyViewportOnMouseWheel, 0);
}

// Removes the handlers only while the context they were added to is the current one. The list has
// to match the one in Hook event for event, or a handler would stay registered after the manager
// has gone.
void Unhook() {
    if (s_hooked && s_hookContext == EventContextCurrent()) {
        EventHandlerRemove(Event::CHAR, PyViewportOnChar);
        EventHandlerRemove(Event::KEYDOWN, PyViewportOnKeyDown);
        EventHandlerRemove(Event::KEYUP, PyViewportOnKeyUp);
        EventHandlerRemove(Event::MOUSEDOWN, PyViewportOnMouseDown);
        EventHandlerRemove(Event::MOUSEUP, PyViewportOnMouseUp);
        EventHandlerRemove(Event::MOUSEMOVE, PyViewportOnMouseMove);
        EventHandlerRemove(Event::MOUSEDELTA, PyViewportOnMouseDelta);
        EventHandlerRemove(Event::MOUSEWHEEL, PyViewportOnMouseWheel);
        s_hooked = false;
        s_hookContext = nullptr;
    }
}

// All checks and the allocation come before the old manager is destroyed, so a call refused for
// its arguments leaves the running Viewport at work.
PyObject* ViewportNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if (!PyGrCheckDeviceThread("viewport.Viewport"))
        return nullptr;
    if (kwds && PyDict_Size(kwds)) {
        PyErr_SetString(PyExc_TypeError, "Viewport() takes no keyword arguments");
        return nullptr;
    }
    PyObject *panelObj, *deviceObj;
    if (!PyArg_ParseTuple(args, "OO:Viewport", &panelObj, &deviceObj))
        return nullptr;
    HPanel panel = PyPanelGetHandle(panelObj);
    if (!panel) {
        PyErr_SetString(PyExc_TypeError, "Viewport expected a panel.Panel with a window.");
        return nullptr;
    }
    HHandle device = PyGrDeviceGetHandle(deviceObj);
    if (!device) {
        PyErr_SetString(PyExc_TypeError, "Viewport expected a gr.Device.");
        return nullptr;
    }
    // The memory comes back zeroed and already tracked by the collector, so a collection that
    // starts before the fields are set finds null pointers, which the traverse function skips.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    auto* self = Self(obj);
    // A handle of its own, which the dealloc can close whatever becomes of the script's Panel.
    self->panel = HandleDuplicate(panel);
    PyTrackAddHandle(self->panel);  // closed at shut-down if a script thread keeps the Viewport
    Py_INCREF(deviceObj);
    self->device = deviceObj;
    self->brush = nullptr;
    // A new Viewport restarts the manager on its own panel.
    ViewportManagerDestroy();
    // Gets the duplicate, not the Panel's own handle: it stays open until this Viewport is
    // deleted, and if the manager is still this Viewport's then, it is destroyed first.
    ViewportManagerCreate(self->panel, device);
    std::memset(s_viewKeys, 0, sizeof s_viewKeys);  // new views have seen no key
    Hook();
    // The release object is listed once, however many Viewports follow each other. If one was
    // current it is on the list already, and the Viewport that is current when deleted takes it
    // off.
    if (!s_current)
        PyTrackAddObject(&s_managerRelease);
    // The Viewport before this one is neither freed nor told; from now on its methods that ask
    // Running raise.
    s_current = self;
    return obj;
}

// The brush usually refers back to the script's globals, which hold the
// Viewport: the cycle collector sees the brush through these two.
int ViewportTraverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Self(obj)->brush);
    Py_VISIT(Self(obj)->device);
    return 0;
}

// Breaks a cycle by dropping the brush alone. The device is visited but not cleared, because the
// manager may draw with it until the dealloc has destroyed the manager.
int ViewportClear(PyObject* obj) {
    Py_CLEAR(Self(obj)->brush);
    return 0;
}

void ViewportDealloc(PyObject* obj) {
    // Comes first because the releases below can run script code and start a collection, which
    // must not walk through a half-destroyed object.
    PyObject_GC_UnTrack(obj);
    auto* self = Self(obj);
    if (self == s_current) {
        // Only the current Viewport takes the manager with it.
        ViewportManagerDestroy();
        Unhook();
        s_current = nullptr;
        // The manager is gone, so shut-down has nothing left to release for it.
        PyTrackRemoveObject(&s_managerRelease);
    }
    // By now no view event can lead to this brush, so script code run by its destruction is not
    // mixed with brush calls.
    Py_CLEAR(self->brush);
    if (self->panel) {
        // Off the list before it is closed, so shut-down does not close the same handle again.
        PyTrackRemoveHandle(self->panel);
        HandleClose(self->panel);
    }
    // The device last: the manager above drew with it.
    Py_CLEAR(self->device);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* EnableInput(PyObject* self, PyObject* args) {
    PyObject* enabled;
    if (!PyArg_ParseTuple(args, "O:enableInput", &enabled))
        return nullptr;
    // Asks Running only when another Viewport is current, in which case it fails and supplies the
    // message. Otherwise the flag may be set even with no manager running.
    if (s_current && Self(self) != s_current && !Running(self, "enableInput"))
        return nullptr;  // the flag is the newer Viewport's now
    // Takes True and False alone; 1 or None raises instead of being read as a truth value.
    if (!PyBool_Check(enabled)) {
        PyErr_SetString(PyExc_TypeError, "enableInput expected bool.");
        return nullptr;
    }
    s_inputEnabled = enabled == Py_True;
    Py_RETURN_NONE;
}

PyObject* FrameBounds(PyObject* self, PyObject* args) {
    PyObject* position;
    float radius;
    float3 centre;
    // The chain stops at the first failure, which leaves its own exception pending, so one return
    // serves them all. Bad arguments are reported before the state of the Viewport is.
    if (!PyArg_ParseTuple(args, "Of:frameBounds", &position, &radius) || !AsPoint(position, &centre, "frameBounds") ||
        !Running(self, "frameBounds"))
        return nullptr;
    if (!InWorld(radius)) {
        PyErr_SetString(PyExc_ValueError, "frameBounds: the radius must be finite and at most 1e9.");
        return nullptr;
    }
    ViewportManagerFrameBounds(centre, radius);
    Py_RETURN_NONE;
}

PyObject* GetActive(PyObject* self, PyObject*) {
    if (!Running(self, "getActive"))
        return nullptr;
    return PyLong_FromUnsignedLong(ViewportManagerGetActive());
}

PyObject* GetCameraPosition(PyObject* self, PyObject* args) {
    unsigned int index;
    if (!PyArg_ParseTuple(args, "O&:getCameraPosition", PyArgU32, &index) ||
        !CheckIndex(index, "getCameraPosition") || !Running(self, "getCameraPosition"))
        return nullptr;
    return PyFloat3FromVector(ViewportManagerGetCameraPosition(index));
}

PyObject* GetCameraTarget(PyObject* self, PyObject* args) {
    unsigned int index;
    if (!PyArg_ParseTuple(args, "O&:getCameraTarget", PyArgU32, &index) || !CheckIndex(index, "getCameraTarget") ||
        !Running(self, "getCameraTarget"))
        return nullptr;
    return PyFloat3FromVector(ViewportManagerGetCameraTarget(index));
}

PyObject* GetGridVisible(PyObject* self, PyObject* args) {
    unsigned int index;
    if (!PyArg_ParseTuple(args, "O&:getGridVisible", PyArgU32, &index) || !CheckIndex(index, "getGridVisible") ||
        !Running(self, "getGridVisible"))
        return nullptr;
    return PyBool_FromLong(ViewportManagerGetGridVisible(index));
}

PyObject* Maximize(PyObject* self, PyObject* args) {
    int index;
    if (!PyArg_ParseTuple(args, "i:maximize", &index) || !CheckIndex(unsigned(index), "maximize") ||
        !Running(self, "maximize"))
        return nullptr;
    ViewportManagerMaximize(unsigned(index));
    Py_RETURN_NONE;
}

// Draws one frame: checks the arguments, stores the callback's name, moves the manager on by the
// given seconds and lets it draw with s_render, which looks the name up and calls the script back.
PyObject* Render(PyObject* self, PyObject* args) {
    float seconds;
    const char* name;
    if (!PyArg_ParseTuple(args, "fs:render", &seconds, &name))
        return nullptr;
    // NaN, the infinities and negative values are refused; 0 is allowed and draws without moving
    // time on.
    if (!(std::isfinite(seconds) && seconds >= 0)) {
        PyErr_SetString(PyExc_ValueError, "render: the advance must be a finite number of seconds, 0 or more.");
        return nullptr;
    }
    if (!PyCallableCheckName("render", name) || !Running(self, "render"))
        return nullptr;
    if (!GrDeviceHasActive()) {
        PyErr_SetString(PyExc_RuntimeError, "render: make and validate a gr.Device first (the viewport draws on it).");
        return nullptr;
    }
    // The parsed pointer belongs to the Python string in args, so the name is copied to outlast
    // this call. A name equal to the stored one keeps the old copy and saves an allocation per
    // frame.
    if (!s_renderName || std::strcmp(s_renderName, name) != 0) {
        MemFree(s_renderName);
        s_renderName = StrDup(name);
    }
    // Time moves on before the drawing, so the frame shows the state after this step and not the
    // one before.
    ViewportManagerAdvance(seconds);
    ViewportManagerRender(&s_render);
    Py_RETURN_NONE;
}

PyObject* SetBackground(PyObject* self, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:setBackground", &name) || !Running(self, "setBackground"))
        return nullptr;
    if (!GrDeviceHasActive()) {
        PyErr_SetString(PyExc_RuntimeError, "setBackground: make and validate a gr.Device first.");
        return nullptr;
    }
    wchar path[260];
    StrUtf8ToWide(path, name, 260);
    ViewportManagerSetBackground(path);  // a failure is logged and leaves no background
    Py_RETURN_NONE;
}

PyObject* SetBrush(PyObject* obj, PyObject* args) {
    PyObject* brush;
    if (!PyArg_ParseTuple(args, "O:setBrush", &brush) || !Running(obj, "setBrush"))
        return nullptr;
    auto* self = Self(obj);
    // Taken before the old reference is dropped, so setting the brush that is already in place
    // cannot free it between the two steps.
    Py_INCREF(brush);
    // Stores the new brush before it releases the old one, whose destruction may run script code
    // that comes back to this Viewport.
    Py_XSETREF(self->brush, brush);
    // The manager is given the C++ bridge and not the script's object, which the bridge finds
    // through s_current.
    ViewportManagerSetBrush(&s_brush);
    Py_RETURN_NONE;
}

// The common body of setCameraPosition and setCameraTarget. The format and method strings differ
// only in the name that error messages show; target chooses which of the two points is set.
PyObject* SetCamera(PyObject* self, PyObject* args, const char* format, const char* method, bool target) {
    unsigned int index;
    PyObject *pointObj, *snapObj;
    float3 point;
    if (!PyArg_ParseTuple(args, format, PyArgU32, &index, &pointObj, &snapObj) || !CheckIndex(index, method) ||
        !AsPoint(pointObj, &point, method) || !Running(self, method))
        return nullptr;
    // Only the True object itself snaps: 1 or any other true value is passed on as false.
    if (target)
        ViewportManagerSetCameraTarget(index, point, snapObj == Py_True);
    else
        ViewportManagerSetCameraPosition(index, point, snapObj == Py_True);
    Py_RETURN_NONE;
}

PyObject* SetCameraPosition(PyObject* self, PyObject* args) {
    return SetCamera(self, args, "O&OO:setCameraPosition", "setCameraPosition", false);
}

PyObject* SetCameraTarget(PyObject* self, PyObject* args) {
    return SetCamera(self, args, "O&OO:setCameraTarget", "setCameraTarget", true);
}

PyObject* SetGridSize(PyObject* self, PyObject* args) {
    float size, step;
    if (!PyArg_ParseTuple(args, "ff:setGridSize", &size, &step) || !Running(self, "setGridSize"))
        return nullptr;
    // InWorld bounds only the size of the numbers. Whatever else the manager asks of them shows in
    // its result, and a false there raises the same ValueError.
    if (!InWorld(size) || !InWorld(step) || !ViewportManagerSetGridSize(size, step)) {
        PyErr_SetString(PyExc_ValueError, "setGridSize: size and step must be positive numbers up to 1e9.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* SetGridVisible(PyObject* self, PyObject* args) {
    unsigned int index;
    PyObject* visible;
    if (!PyArg_ParseTuple(args, "O&O:setGridVisible", PyArgU32, &index, &visible) ||
        !CheckIndex(index, "setGridVisible") || !Running(self, "setGridVisible"))
        return nullptr;
    // As with snap in SetCamera, only the True object counts as visible.
    ViewportManagerSetGridVisible(index, visible == Py_True);
    Py_RETURN_NONE;
}

PyObject* SetLayout(PyObject* self, PyObject* args) {
    int layout;
    if (!PyArg_ParseTuple(args, "i:setLayout", &layout) || !Running(self, "setLayout"))
        return nullptr;
    // VIEWPORT_LAYOUTS is a count, so the highest layout accepted is one less.
    if (layout < 0 || u32(layout) >= VIEWPORT_LAYOUTS) {
        PyErr_Format(PyExc_ValueError, "setLayout: %d is not a viewport.LAYOUT_* value.", layout);
        return nullptr;
    }
    ViewportManagerSetLayout(u32(layout));
    Py_RETURN_NONE;
}

PyObject* SetViewMode(PyObject* self, PyObject* args) {
    int index, mode;
    if (!PyArg_ParseTuple(args, "ii:setViewMode", &index, &mode) || !CheckIndex(unsigned(index), "setViewMode") ||
        !Running(self, "setViewMode"))
        return nullptr;
    if (mode < 0 || u32(mode) >= VIEW_MODES) {
        PyErr_Format(PyExc_ValueError, "setViewMode: %d is not a viewport.VIEW_MODE_* value.", mode);
        return nullptr;
    }
    ViewportManagerSetViewMode(unsigned(index), u32(mode));
    Py_RETURN_NONE;
}

PyObject* Tile(PyObject* self, PyObject*) {
    if (!Running(self, "tile"))
        return nullptr;
    ViewportManagerTile();
    Py_RETURN_NONE;
}

PyMethodDef s_methods[] = {
    {"enableInput", EnableInput, METH_VARARGS, "enableInput(enabled)\n\nEnable or disable keyboard input."},
    {"frameBounds", FrameBounds, METH_VARARGS,
     "frameBounds(position, radius)\n\nFrame the viewports around the specified bounds."},
    {"getActive", GetActive, METH_NOARGS, "getActive() -> int\n\nGet the active viewport index."},
    {"getCameraPosition", GetCameraPosition, METH_VARARGS,
     "getCameraPosition(index) -> float3\n\nGet the position of the camera in the specified viewport."},
    {"getCameraTarget", GetCameraTarget, METH_VARARGS,
     "getCameraTarget(index) -> float3\n\nGet the position of the camera target in the specified viewport."},
    {"getGridVisible", GetGridVisible, METH_VARARGS,
     "getGridVisible(index) -> bool\n\nGet the visibility of the viewport grid."},
    {"maximize", Maximize, METH_VARARGS, "maximize(index)\n\nMaximize a viewport."},
    {"render", PyGrOnDeviceThread<Render>, METH_VARARGS, "render(seconds, callbackName)\n\nrender()\n\nRender the viewports."},
    {"setBackground", SetBackground, METH_VARARGS,
     "setBackground(filename)\n\nSet image filename for the viewport background."},
    {"setBrush", SetBrush, METH_VARARGS, "setBrush(brush)\n\nSet object to receive viewport brush messages."},
    {"setCameraPosition", SetCameraPosition, METH_VARARGS,
     "setCameraPosition(index, position, snap)\n\nSet the position of the camera in the specified viewport.  Set "
     "snap to False for smooth animation."},
    {"setCameraTarget", SetCameraTarget, METH_VARARGS,
     "setCameraTarget(index, target, snap)\n\nSet the position of the camera target in the specified viewport.  "
     "Set snap to False for smooth animation."},
    {"setGridSize", SetGridSize, METH_VARARGS,
     "setGridSize(size, step)\n\nSet the dimension and resolution of the grid."},
    {"setGridVisible", SetGridVisible, METH_VARARGS,
     "setGridVisible(index, visible)\n\nChange the visibility of the viewport grid."},
    {"setLayout", SetLayout, METH_VARARGS, "setLayout(layout)\n\nSet viewport layout (viewport.LAYOUT_*)."},
    {"setViewMode", SetViewMode, METH_VARARGS,
     "setViewMode(index, mode)\n\nsetViewMode(mode)\n\nSet viewport viewing mode (viewport.VIEW_MODE_*)."},
    {"tile", Tile, METH_NOARGS, "tile()\n\nUn-maximize the viewport."},
    {nullptr, nullptr, 0, nullptr},
};

// No method table: PyViewportInit adds the Viewport type and the constants. Stroke is not added,
// so scripts meet it only as the argument of a brush method.
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "viewport", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The values come from the C++ constants by name, so scripts that use the names follow a change of
// their numbers.
const struct {
    const char* name;
    long value;
} s_constants[] = {
    {"LAYOUT_FOUR", LAYOUT_FOUR},
    {"LAYOUT_HORZ_SPLIT", LAYOUT_HORZ_SPLIT},
    {"LAYOUT_THREE_SIDE", LAYOUT_THREE_SIDE},
    {"LAYOUT_VERT_SPLIT", LAYOUT_VERT_SPLIT},
    {"VIEW_MODE_BACK", VIEW_MODE_BACK},
    {"VIEW_MODE_BOTTOM", VIEW_MODE_BOTTOM},
    {"VIEW_MODE_FREECAM", VIEW_MODE_FREECAM},
    {"VIEW_MODE_FRONT", VIEW_MODE_FRONT},
    {"VIEW_MODE_LEFT", VIEW_MODE_LEFT},
    {"VIEW_MODE_PERSPECTIVE", VIEW_MODE_PERSPECTIVE},
    {"VIEW_MODE_RIGHT", VIEW_MODE_RIGHT},
    {"VIEW_MODE_TOP", VIEW_MODE_TOP},
    {"VIEW_MODE_USER", VIEW_MODE_USER},
};

// ---------------------------------------------------------------------------
// Event payloads

u32 Word(const EventInfo* info, const void* payload, u32 index) {
    u32 word = 0;
    // Word index ends at byte (index + 1) * 4: a 12-byte payload has words 0 to 2, while word 3
    // would need 16 bytes and reads as 0. The copy goes byte by byte, so the payload needs no
    // alignment.
    if (payload && info && info->bytes >= (index + 1) * 4)
        std::memcpy(&word, static_cast<const byte*>(payload) + index * 4, 4);
    return word;
}

float Float(const EventInfo* info, const void* payload, u32 index) {
    const u32 word = Word(info, payload, index);
    float value;
    // Takes over the bits and does not convert the number: 0x3F800000 becomes 1.0.
    std::memcpy(&value, &word, 4);
    // NaN and the infinities become 0, so event coordinates reach the manager finite.
    return std::isfinite(value) ? value : 0.0f;
}

// The field order follows the payload: words 2 and 3 are floats, the other four are integers. A
// short payload still gives a whole event, with zeros for the words it lacks.
ViewportMouseEvent MouseEvent(const EventInfo* info, const void* payload) {
    return {Word(info, payload, 0), Word(info, payload, 1), Float(info, payload, 2), Float(info, payload, 3),
            Word(info, payload, 4), Word(info, payload, 5)};
}

ViewportKeyEvent KeyEvent(const EventInfo* info, const void* payload) {
    return {Word(info, payload, 0), Word(info, payload, 1), Word(info, payload, 2)};
}

// The shown console of the script (the one that takes the keys) has the
// keyboard: typing into it moves no camera and switches no view.
bool ConsoleHasKeys() {
    const IConsole* console = PyConsoleGetHooked();
    return console && console->IsVisible();
}

// The range test comes first and keeps the index inside the array: key 256 would be word 8, one
// past the end.
bool ViewKeyBit(u32 key) { return key < KEY_SET_WORDS * 32 && (s_viewKeys[key / 32] >> (key % 32)) & 1; }

void SetViewKeyBit(u32 key, bool down) {
    // Keys from 256 up have no bit and are not recorded.
    if (key >= KEY_SET_WORDS * 32)
        return;
    if (down)
        s_viewKeys[key / 32] |= 1u << (key % 32);
    else
        s_viewKeys[key / 32] &= ~(1u << (key % 32));
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the head is set here. PyViewportInit fills in both types and readies them, and no object of
// either may be made before that.
PyTypeObject PyViewportType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyViewportStrokeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void PyViewportOnChar(const EventInfo* info, const void* payload) {
    // Stays 0 when the payload is too short for one character.
    u16 c = 0;
    if (payload && info && info->bytes >= 2)
        std::memcpy(&c, payload, 2);
    if (c != NConsole::CONSOLE_TOGGLE_CHAR || !ViewportManagerExists() || !s_inputEnabled)
        return;
    IConsole* console = PyConsoleGetHooked();
    if (!console)
        return;
    console->Show(!console->IsVisible());
    // Set only once the console has really been switched; each return above leaves the character
    // to the other handlers.
    if (info && info->handled)
        *info->handled = 1;
}

void PyViewportOnKeyDown(const EventInfo* info, const void* payload) {
    if (!ViewportManagerExists() || !s_inputEnabled || ConsoleHasKeys())
        return;
    const ViewportKeyEvent key = KeyEvent(info, payload);
    // Recorded only for a press that the views receive, which is how PyViewportOnKeyUp later tells
    // a view's key from one typed into the console.
    SetViewKeyBit(key.key, true);
    ViewportManagerOnKeyDown(key);
}

void PyViewportOnKeyUp(const EventInfo* info, const void* payload) {
    if (!ViewportManagerExists() || !s_inputEnabled)
        return;
    const ViewportKeyEvent key = KeyEvent(info, payload);
    // A key pressed in a view and let go after the console has opened still has its bit set, so
    // the manager gets the release that belongs to the press it saw. A key first pressed in the
    // console has no bit and stops here.
    if (ConsoleHasKeys() && !ViewKeyBit(key.key))
        return;  // typed into the console
    SetViewKeyBit(key.key, false);
    ViewportManagerOnKeyUp(key);
}

void PyViewportOnMouseDown(const EventInfo* info, const void* payload) {
    if (!ViewportManagerExists())
        return;
    // The device window takes the keys from a click on it on.
    if (GrDeviceHasActive())
        if (GrWindowHandle window = GrDeviceGetWindow(nullptr)) {
            PortWnd wnd = reinterpret_cast<PortWnd>(uintptr_t(window));
            // The window named by the device is tested before it gets the focus. The click goes on
            // to the manager below whether or not the focus moved.
            if (PortWindowIsWindow(wnd))
                PortWindowSetFocus(wnd);
        }
    ViewportManagerOnMouseDown(MouseEvent(info, payload));
}

void PyViewportOnMouseUp(const EventInfo* info, const void* payload) {
    if (ViewportManagerExists())
        ViewportManagerOnMouseUp(MouseEvent(info, payload));
}

void PyViewportOnMouseMove(const EventInfo* info, const void* payload) {
    if (ViewportManagerExists())
        ViewportManagerOnMouseMove(MouseEvent(info, payload));
}

void PyViewportOnMouseDelta(const EventInfo* info, const void* payload) {
    if (ViewportManagerExists())
        ViewportManagerOnMouseDelta(MouseEvent(info, payload));
}

// The wheel has a payload layout of its own: word 0 is signed, so 0xFFFFFFFF is read as -1, then
// comes one unsigned word and two floats.
void PyViewportOnMouseWheel(const EventInfo* info, const void* payload) {
    if (ViewportManagerExists())
        ViewportManagerOnMouseWheel(
            {i32(Word(info, payload, 0)), Word(info, payload, 1), Float(info, payload, 2), Float(info, payload, 3)});
}

// A borrowed reference, or null when no Viewport is current: a caller that keeps it has to take a
// reference of its own.
PyObject* PyViewportGetCurrent() { return reinterpret_cast<PyObject*>(s_current); }

PyObject* PyViewportInit() {
    PyTypeObject& t = PyViewportType;
    t.tp_name = "viewport.Viewport";
    t.tp_basicsize = sizeof(PyViewportObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = ViewportTraverse;
    t.tp_clear = ViewportClear;
    // Belongs with the GC flag and the traverse function: collected objects carry a hidden header
    // in front, which PyObject_Free would not take into account.
    t.tp_free = PyObject_GC_Del;
    t.tp_methods = s_methods;
    t.tp_doc = "viewport.Viewport(panel, device) -> viewport.Viewport, four views inside the panel.Panel drawn "
               "with the gr.Device";
    t.tp_new = ViewportNew;
    t.tp_dealloc = ViewportDealloc;
    PyTypeObject& s = PyViewportStrokeType;
    s.tp_name = "viewport.Stroke";
    s.tp_basicsize = sizeof(PyStrokeObject);
    // tp_new stays null. For a static type directly below object Python then offers no
    // constructor, so strokes come only from StrokeFrom.
    s.tp_flags = Py_TPFLAGS_DEFAULT;
    s.tp_doc = "viewport.Stroke: no constructor; the views hand one to the brush\n\nStroke";
    s.tp_members = s_strokeMembers;
    s.tp_dealloc = StrokeDealloc;
    s.tp_getattro = PyObject_GenericGetAttr;
    // Readying also fills in the inherited slots, among them the tp_alloc that ViewportNew calls.
    if (PyType_Ready(&PyViewportType) != 0 || PyType_Ready(&PyViewportStrokeType) != 0)
        return nullptr;
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    // The module takes over this reference on success; on failure it is still held here and has to
    // be given back.
    Py_INCREF(&PyViewportType);
    if (PyModule_AddObject(module, "Viewport", reinterpret_cast<PyObject*>(&PyViewportType)) != 0) {
        Py_DECREF(&PyViewportType);
        Py_DECREF(module);
        return nullptr;
    }
    for (const auto& c : s_constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) != 0) {
            Py_DECREF(module);
            return nullptr;
        }
    return module;
}
