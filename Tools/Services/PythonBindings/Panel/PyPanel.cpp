// The `panel` module: registration, module functions, the live panels, the
// calls back into scripts and their guard, and the Panel object's life. The
// Panel methods are in PyPanelMethods.cpp, Bind in PyPanelBind.cpp, Menu and
// Timeline in PyPanelTypes.cpp.
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"

#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Event/Event.h"
#include "Port/Window/MessageBox.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlSplitter.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

const char PYPANEL_MODULE_NAME[] = "panel";

extern PyMethodDef g_pyPanelMethods[];  // PyPanelMethods.cpp

namespace {

PyPanelObject* s_live = nullptr;          // live Panel objects
SPanelCore* s_pending = nullptr;          // cores whose object is gone, handle still open
// Native parts of other script objects, released once nothing can use them.
struct SPendingRelease {
    SPendingRelease* next;
    bool (*ready)(void* data);
    void (*release)(void* data);
    void* data;
};
SPendingRelease* s_pendingReleases = nullptr;
int s_dispatch = 0;                       // depth of toolkit dispatch and script callbacks
int s_pumps = 0;                          // advanceAll calls running
PyObject* s_keptExit[3] = {};             // SystemExit / KeyboardInterrupt from a callback

void RefreshCore(void* owner) {
    SPanelCore* core = static_cast<SPanelCore*>(owner);
    if (core->handle)
        PanelRefresh(core->handle, nullptr);
}

// Closes the handle (the panel and its controls go with the last one) and
// frees what the controls could reach.
void CoreFree(SPanelCore* core) {
    if (core->handle) {
        PyTrackRemoveHandle(core->handle);
        HPanel h = core->handle;
        core->handle = nullptr;
        HandleClose(h);
    }
    PanelNodesFree(&core->nodes);
    Py_CLEAR(core->callback);
    Py_CLEAR(core->user);
    if (core->target) {
        core->target->refresh = nullptr;
        BindTargetRelease(core->target);
    }
    MemFree(core);
}

// True when closing the handle now pulls nothing from under running code:
// no dispatch is under way, and either the handle is the panel's last or the
// panel lives on without reaching this core (its event callback belongs to
// another owner and no control of it was added through this object).
bool CanCloseNow(SPanelCore* core) {
    if (s_dispatch)
        return false;
    if (!core->handle)
        return true;
    return NPanel::PanelFromHandle(core->handle)->GetRefCount() <= 1 || (!core->eventOwner && !core->nodes);
}

// The values stay in their cells for the controls.
void DropScriptObjects(SPanelCore* core) {
    Py_CLEAR(core->callback);
    Py_CLEAR(core->user);
    PanelNodesDrop(core->nodes);
}

// ---------------------------------------------------------------------------
// Panel object
// ---------------------------------------------------------------------------

void LiveLink(PyPanelObject* self) {
    self->livePrev = nullptr;
    self->liveNext = s_live;
    if (s_live)
        s_live->livePrev = self;
    s_live = self;
}

void LiveUnlink(PyPanelObject* self) {
    if (self->livePrev)
        self->livePrev->liveNext = self->liveNext;
    else if (s_live == self)
        s_live = self->liveNext;
    if (self->liveNext)
        self->liveNext->livePrev = self->livePrev;
    self->liveNext = self->livePrev = nullptr;
}

void PanelDealloc(PyObject* obj) {
    PyPanelObject* self = reinterpret_cast<PyPanelObject*>(obj);
    PyObject_GC_UnTrack(obj);
    LiveUnlink(self);
    if (SPanelCore* core = self->core) {
        self->core = nullptr;
        DropScriptObjects(core);
        // Every Bind attached here forgets the panel.
        core->target->refresh = nullptr;
        BindTargetRelease(core->target);
        core->target = nullptr;
        if (CanCloseNow(core)) {
            CoreFree(core);
        } else {
            // A callback of this panel is running, or another handle keeps
            // the panel: its controls still write the bound values.
            core->pendingNext = s_pending;
            s_pending = core;
        }
    }
    PyObject_GC_Del(obj);
}

int PanelTraverse(PyObject* obj, visitproc visit, void* arg) {
    SPanelCore* core = reinterpret_cast<PyPanelObject*>(obj)->core;
    if (!core)
        return 0;
    Py_VISIT(core->callback);
    Py_VISIT(core->user);
    for (SPanelNode* n = core->nodes; n; n = n->next) {
        Py_VISIT(n->callback);
        Py_VISIT(n->user);
        Py_VISIT(n->bind);
    }
    return 0;
}

// Breaks cycles through callbacks, user objects and Binds.
int PanelClear(PyObject* obj) {
    if (SPanelCore* core = reinterpret_cast<PyPanelObject*>(obj)->core)
        DropScriptObjects(core);
    return 0;
}

PyObject* PanelNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"title", "width", "height", "callback", "user", "flags", nullptr};
    const char* title = "";
    int width = 512, height = 512;
    PyObject* callback = nullptr;
    PyObject* user = nullptr;
    u32 flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|siiOOO&:panel.Panel", const_cast<char**>(keywords), &title,
                                     &width, &height, &callback, &user, PyArgU32, &flags))
        return nullptr;
    if (callback && callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Callback must be callable");
        return nullptr;
    }
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
        PyErr_Format(PyExc_ValueError, "panel.Panel: size %d x %d outside 1..16384", width, height);
        return nullptr;
    }
    wchar wide[256];
    PanelWiden(wide, title, 256);
    PyObject* obj = PyPanelAlloc();
    if (!obj)
        return nullptr;
    SPanelCore* core = reinterpret_cast<PyPanelObject*>(obj)->core;
    Py_XINCREF(callback);
    core->callback = callback;
    Py_XINCREF(user);
    core->user = user;
    core->eventOwner = true;
    HPanel h = PanelCreate(wide, width, height, PyPanelEventTrampoline, core, int(flags), nullptr);
    PyPanelSetHandle(obj, h);
    return obj;
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

PyObject* ModAdvanceAll(PyObject*, PyObject* args) {
    PyObject* block;
    if (!PyArg_ParseTuple(args, "O:advanceAll", &block))
        return nullptr;
    if (!PanelRefuseInDispatch("advanceAll"))
        return nullptr;
    // What the script dropped leaves before a wait that may be long.
    PyTrackFlushCloses();
    // A blocking call waits without the interpreter lock (other script
    // threads run meanwhile); the message itself is handled with the lock
    // held, so that only one script thread at a time is inside the toolkit.
    // With nothing queued the wait sleeps until a message is posted (from a
    // script thread, a context's handler, the display), a timer is due or a
    // signal comes: Ctrl-C and SIGTERM interrupt it (the host's wake signal,
    // PortWindowInterruptWait). It does so also when nothing that could bring
    // a message runs now, as a program waiting on a window does: a loop over
    // it sleeps instead of spinning until the run is stopped. A shut-down
    // (event.shutdown() from a handler or a thread) ends the wait too.
    if (block == Py_True) {
        PortMsg msg;
        while (PanelAnyWindowOpen() && !PortWindowDisplayLost() && !EventIsQuitting() &&
               !PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            Py_BEGIN_ALLOW_THREADS
            PortWindowWaitMessage(-1);
            Py_END_ALLOW_THREADS
            if (PyErr_CheckSignals() != 0)
                return nullptr;
        }
    }
    int r;
    ++s_pumps;
    {
        CPanelDispatch guard;
        r = PanelPumpMessages(0);
    }
    --s_pumps;
    PanelClosePending();
    if (!PanelRaiseKeptExit())
        return nullptr;
    if (PyErr_CheckSignals() != 0)
        return nullptr;
    // After a shut-down the script's loop over it ends.
    return PyBool_FromLong(r && !EventIsQuitting());
}

PyObject* ModSetColorScheme(PyObject*, PyObject* args) {
    int index;
    if (!PyArg_ParseTuple(args, "i:setColorScheme", &index))
        return nullptr;
    PanelSetColorScheme(u32(index));
    Py_RETURN_NONE;
}

PyObject* ModMessageBox(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"title", "message", "yesNo", "parentPanel", nullptr};
    const char* title;
    const char* message;
    PyObject* yesNo = Py_False;
    PyObject* parent = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|OO:messageBox", const_cast<char**>(keywords), &title,
                                     &message, &yesNo, &parent))
        return nullptr;
    PortWnd owner = nullptr;
    if (parent != Py_None) {
        HPanel h = PyPanelGetHandle(parent);
        if (!PyPanelCheck(parent)) {
            PyErr_SetString(PyExc_TypeError, "messageBox expected a panel.Panel or None for parentPanel.");
            return nullptr;
        }
        if (!h) {
            PyErr_SetString(PyExc_RuntimeError, "messageBox: the parent panel has no handle");
            return nullptr;
        }
        owner = PanelGetWindow(h);
    }
    // The whole texts (a message box has no fixed limit).
    const u32 titleChars = u32(std::strlen(title)) + 1, textChars = u32(std::strlen(message)) + 1;
    wchar* wideTitle = static_cast<wchar*>(MEMALLOC(sizeof(wchar) * titleChars));
    wchar* wideText = static_cast<wchar*>(MEMALLOC(sizeof(wchar) * textChars));
    PanelWiden(wideTitle, title, titleChars);
    PanelWiden(wideText, message, textChars);
    int answer;
    {
        CPanelDispatch guard;
        answer = PortMessageBox(owner, wideText, wideTitle, yesNo == Py_True ? PORT_MB_YESNO : PORT_MB_OK);
    }
    MemFree(wideTitle);
    MemFree(wideText);
    PanelClosePending();
    return PyBool_FromLong(answer == PORT_ID_YES || answer == PORT_ID_OK);
}

PyMethodDef s_moduleMethods[] = {
    {"advanceAll", ModAdvanceAll, METH_VARARGS,
     "advanceAll(block) -> bool\n\nPumps messages for all panels.  Returns false if all panels are closed."},
    {"setColorScheme", ModSetColorScheme, METH_VARARGS,
     "setColorScheme(index)\n\nSets the color scheme for all panels."},
    {"messageBox", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ModMessageBox)),
     METH_VARARGS | METH_KEYWORDS,
     "messageBox(title, message, yesNo=False, parentPanel=None) -> bool\n\nPrompt user with a model message box.  "
     "When True is specified for yesNo the message box includes 'Yes' and 'No' buttons instead of 'Ok'.  The return "
     "value is True if 'Yes' or 'Ok' is clicked.  An optional parent panel can be specified."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_moduleDef = {PyModuleDef_HEAD_INIT, PYPANEL_MODULE_NAME, nullptr, -1, s_moduleMethods,
                           nullptr, nullptr, nullptr, nullptr};

struct SConstant {
    const char* name;
    long value;
};

const SConstant s_constants[] = {
    {"FLAG_NO_RESIZE", FLAG_NO_RESIZE},
    {"FLAG_TOOL_WINDOW", FLAG_TOOL_WINDOW},
    {"EDIT_MULTILINE", PANEL_EDIT_MULTILINE},
    {"EDIT_READ_ONLY", PANEL_EDIT_READ_ONLY},
    {"EDIT_SCROLL_END", PANEL_EDIT_SCROLL_END},
    {"EDIT_TOKEN", PANEL_EDIT_TOKEN},
    {"CHECK_GROUP", CHECK_GROUP},
    {"CHECK_RADIO", CHECK_RADIO},
    {"LIST_ITEM_HOVER", 1},
    {"LIST_SORT", 2},
    {"MENU_FLAG_CHECKED", MENU_FLAG_CHECKED},
    {"MENU_FLAG_DISABLED", MENU_FLAG_DISABLED},
    {"SPLIT_LOCKED", SPLIT_LOCKED},
    {"SPLIT_REL_MAX", SPLIT_REL_MAX},
    {"SPLIT_VERTICAL", SPLIT_VERTICAL},
    {"PLACE_MIN", long(NPanel::PLACE_MIN)},
    {"PLACE_MAX", long(NPanel::PLACE_MAX)},
    {"PLACE_CENTER", long(NPanel::PLACE_CENTER)},
    {"PLACE_MIN_QUARTER", long(NPanel::PLACE_MIN_QUARTER)},
    {"PLACE_MAX_QUARTER", long(NPanel::PLACE_MAX_QUARTER)},
    {"EVENT_CHAR", EVENT_CHAR},
    {"EVENT_CLOSE", EVENT_CLOSE},
    {"EVENT_KEYDOWN", EVENT_KEYDOWN},
    {"EVENT_KEYUP", EVENT_KEYUP},
    {"EVENT_RIGHT_CLICK", EVENT_RIGHT_CLICK},
    {"MENU_FLAG_CHECKED", MENU_FLAG_CHECKED},
    {"MENU_FLAG_DISABLED", MENU_FLAG_DISABLED},
};

bool AddType(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0)
        return false;
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Panel type and native entries
// ---------------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyPanelType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* PyPanelAlloc() {
    PyPanelObject* self = PyObject_GC_New(PyPanelObject, &PyPanelType);
    if (!self)
        return nullptr;
    SPanelCore* core = static_cast<SPanelCore*>(MEMALLOCZ(sizeof(SPanelCore)));
    core->target = BindTargetCreate(RefreshCore, core);
    self->core = core;
    LiveLink(self);
    return reinterpret_cast<PyObject*>(self);
}

void PyPanelSetHandle(PyObject* panel, HPanel handle) {
    ASSERTMSG(PyPanelCheck(panel), "PyPanelCheck(panel)");
    SPanelCore* core = reinterpret_cast<PyPanelObject*>(panel)->core;
    ASSERTMSG(core && !core->handle && handle, "!core->handle && handle");
    core->handle = handle;
    PyTrackAddHandle(handle);
    PyObject_GC_Track(panel);
}

HPanel PyPanelGetHandle(PyObject* obj) {
    if (!obj || !PyPanelCheck(obj))
        return nullptr;
    SPanelCore* core = reinterpret_cast<PyPanelObject*>(obj)->core;
    return core ? core->handle : nullptr;
}

HPanel PanelOf(PyObject* self, const char* method) {
    HPanel h = PyPanelGetHandle(self);
    if (!h)
        PyErr_Format(PyExc_RuntimeError, "%s: the panel has no handle", method);
    return h;
}

void PyPanelDropReferences() {
    // Each live panel is held while its script objects go: one of them may
    // hold the last reference of a cycle through the panel (a callback that
    // closes over it), and the panel, its core and the walk's next link must
    // outlive that release. The panels held go last.
    std::vector<PyObject*> held;
    for (PyPanelObject* p = s_live; p; p = p->liveNext) {
        Py_INCREF(p);
        held.push_back(reinterpret_cast<PyObject*>(p));
    }
    for (PyObject* obj : held)
        if (SPanelCore* core = reinterpret_cast<PyPanelObject*>(obj)->core)
            DropScriptObjects(core);
    PyPanelFormDropReferences();
    for (PyObject*& kept : s_keptExit)
        Py_CLEAR(kept);
    for (PyObject* obj : held)
        Py_DECREF(obj);
}

u32 PyPanelLiveCount() {
    u32 n = 0;
    for (PyPanelObject* p = s_live; p; p = p->liveNext)
        ++n;
    return n;
}

u32 PyPanelPendingCloseCount() {
    u32 n = 0;
    for (SPanelCore* c = s_pending; c; c = c->pendingNext)
        ++n;
    for (SPendingRelease* p = s_pendingReleases; p; p = p->next)
        ++n;
    return n;
}

SPanelNode* PanelNodeAdd(SPanelNode** list, PyObject* callback, PyObject* user, PyObject* bind) {
    SPanelNode* n = static_cast<SPanelNode*>(MEMALLOCZ(sizeof(SPanelNode)));
    Py_XINCREF(callback);
    Py_XINCREF(user);
    Py_XINCREF(bind);
    n->callback = callback;
    n->user = user;
    n->bind = bind;
    if (bind) {
        n->values = reinterpret_cast<PyBindObject*>(bind)->cell;
        ++n->values->refs;
    }
    n->next = *list;
    *list = n;
    return n;
}

void PanelNodesDrop(SPanelNode* list) {
    for (SPanelNode* n = list; n; n = n->next) {
        Py_CLEAR(n->callback);
        Py_CLEAR(n->user);
        Py_CLEAR(n->bind);
    }
}

void PanelNodesFree(SPanelNode** list) {
    while (SPanelNode* n = *list) {
        *list = n->next;
        Py_XDECREF(n->callback);
        Py_XDECREF(n->user);
        Py_XDECREF(n->bind);
        BindCellRelease(n->values);
        MemFree(n);
    }
}

int PanelChangeTrampoline(void* user, const char* id, int final) {
    SPanelNode* node = static_cast<SPanelNode*>(user);
    if (!node->callback)
        return 0;
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return 0;
    if (node->callback)
        PanelCallScript(node->callback, Py_BuildValue("(OsO)", node->user ? node->user : Py_None, id,
                                                      final ? Py_True : Py_False));
    ScriptHostLeave(state);
    return 0;
}

void PanelReleaseLater(bool (*ready)(void* data), void (*release)(void* data), void* data) {
    if (!s_dispatch && (!ready || ready(data))) {
        release(data);
        return;
    }
    SPendingRelease* p = static_cast<SPendingRelease*>(MEMALLOCZ(sizeof(SPendingRelease)));
    *p = {s_pendingReleases, ready, release, data};
    s_pendingReleases = p;
}

namespace {
struct SHandleRelease {
    HHandle handle;
    void (*release)(void* data);
    void* data;
};
void ReleaseHandle(void* data) {
    SHandleRelease* r = static_cast<SHandleRelease*>(data);
    if (r->handle) {
        PyTrackRemoveHandle(r->handle);
        HandleClose(r->handle);
    }
    if (r->release)
        r->release(r->data);
    MemFree(r);
}
}  // namespace

void PanelCloseHandle(HHandle handle, void (*release)(void* data), void* data) {
    SHandleRelease* r = static_cast<SHandleRelease*>(MEMALLOCZ(sizeof(SHandleRelease)));
    *r = {handle, release, data};
    PanelReleaseLater(nullptr, ReleaseHandle, r);
}

void PanelAttachBind(PyObject* panel, PyBindObject* bind) {
    SPanelCore* core = reinterpret_cast<PyPanelObject*>(panel)->core;
    PanelNodeAdd(&core->nodes, nullptr, nullptr, reinterpret_cast<PyObject*>(bind));
    BindAttach(&bind->cell->panel, core->target);
}

void PanelClosePending() {
    if (s_dispatch)
        return;
    SPendingRelease** at = &s_pendingReleases;
    while (SPendingRelease* p = *at) {
        if (p->ready && !p->ready(p->data)) {
            at = &p->next;
            continue;
        }
        *at = p->next;
        p->release(p->data);
        MemFree(p);
        at = &s_pendingReleases;  // a release may have queued more
    }
    SPanelCore** link = &s_pending;
    while (SPanelCore* core = *link) {
        if (CanCloseNow(core)) {
            *link = core->pendingNext;
            CoreFree(core);
        } else {
            link = &core->pendingNext;
        }
    }
}

// ---------------------------------------------------------------------------
// Calls back into scripts
// ---------------------------------------------------------------------------

CPanelDispatch::CPanelDispatch() { ++s_dispatch; }
CPanelDispatch::~CPanelDispatch() { --s_dispatch; }
bool CPanelDispatch::Active() { return s_dispatch != 0; }

bool PanelRefuseInDispatch(const char* method) {
    if (!s_dispatch)
        return true;
    PyErr_Format(PyExc_RuntimeError, "%s cannot be called from a panel callback or while a panel menu or dialog is open",
                 method);
    return false;
}

void PanelCallScript(PyObject* fn, PyObject* args) {
    CPanelDispatch guard;
    Py_INCREF(fn);
    PyObject* result = args ? PyObject_CallObject(fn, args) : nullptr;
    Py_DECREF(fn);
    Py_XDECREF(args);
    if (result) {
        Py_DECREF(result);
        return;
    }
    if (s_pumps && !s_keptExit[0] &&
        (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))) {
        // The script's loop ends with it: advanceAll raises it.
        PyErr_Fetch(&s_keptExit[0], &s_keptExit[1], &s_keptExit[2]);
        return;
    }
    ScriptErrorReport();
    PyErr_Clear();
}

bool PanelRaiseKeptExit() {
    if (!s_keptExit[0])
        return true;
    PyErr_Restore(s_keptExit[0], s_keptExit[1], s_keptExit[2]);
    s_keptExit[0] = s_keptExit[1] = s_keptExit[2] = nullptr;
    return false;
}

void PyPanelEventTrampoline(void* user, int eventId, int* args) {
    SPanelCore* core = static_cast<SPanelCore*>(user);
    if (eventId != EVENT_CHAR && eventId != EVENT_KEYDOWN && eventId != EVENT_KEYUP)
        return;  // a close request always closes
    if (!core->callback || core->callback == Py_None)
        return;
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    if (core->callback && core->callback != Py_None)
        PanelCallScript(core->callback, Py_BuildValue("(OII)", core->user ? core->user : Py_None, unsigned(eventId),
                                                      unsigned(args[0])));
    ScriptHostLeave(state);
}

// ---------------------------------------------------------------------------
// Argument helpers
// ---------------------------------------------------------------------------

void PanelWiden(wchar* out, const char* text, u32 chars) { StrUtf8ToWide(out, text ? text : "", chars); }

bool PanelCheckIds(HPanel panel, const char* id, const char* parentId, const char* method) {
    switch (PanelCheckAdd(panel, id, parentId)) {
    case PANEL_OK:
        return true;
    case PANEL_ERR_NO_ID:
        PyErr_Format(PyExc_ValueError, "%s: the control id is empty", method);
        return false;
    case PANEL_ERR_DUPLICATE_ID:
        PyErr_Format(PyExc_ValueError, "%s: the panel already has a control '%s'", method, id);
        return false;
    default:
        PyErr_Format(PyExc_KeyError, "%s: no parent control '%s'", method, parentId);
        return false;
    }
}

bool PanelCheckControl(HPanel panel, const char* id, const char* method) {
    if (id && PanelHasControl(panel, id))
        return true;
    PyErr_Format(PyExc_KeyError, "%s: no control '%s'", method, id ? id : "");
    return false;
}

PyBindObject* PanelExpectBind(PyObject* value) {
    if (PyBindCheck(value))
        return reinterpret_cast<PyBindObject*>(value);
    PyErr_SetString(PyExc_TypeError, "Expected a panel.Bind.");
    return nullptr;
}

CPanelNames::~CPanelNames() {
    for (u32 i = 0; i < m_ptrs.Count(); ++i)
        MemFree(m_ptrs[i]);
}

bool CPanelNames::Set(PyObject* seq, bool asList, const char* method, const char* what) {
    if (asList ? !PyList_Check(seq) : !PyTuple_Check(seq)) {
        PyErr_Format(PyExc_TypeError, "%s expected a %s of strings for %s.", method, asList ? "list" : "tuple", what);
        return false;
    }
    const Py_ssize_t n = asList ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = asList ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        Py_ssize_t bytes = 0;
        const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &bytes) : nullptr;
        if (!text) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s expected a %s of strings for %s.", method, asList ? "list" : "tuple",
                         what);
            return false;
        }
        const u32 chars = u32(bytes) + 1;
        wchar* wide = static_cast<wchar*>(MEMALLOC(sizeof(wchar) * chars));
        PanelWiden(wide, text, chars);
        m_ptrs.Add(wide);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

PyObject* PyPanelInit() {
    PyPanelType.tp_name = "panel.Panel";
    PyPanelType.tp_basicsize = sizeof(PyPanelObject);
    PyPanelType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    PyPanelType.tp_doc = "panel.Panel(title='', width=512, height=512, callback=None, user=None, flags=0) -> Panel object\n\n"
                         "panel(title, width, height, callback=None, user=None, flags=0) -> Panel object\n\n"
                         "Create a panel.  The callback is invoked when a panel.EVENT_* occurs.";
    PyPanelType.tp_methods = g_pyPanelMethods;
    PyPanelType.tp_new = PanelNew;
    PyPanelType.tp_dealloc = PanelDealloc;
    PyPanelType.tp_traverse = PanelTraverse;
    PyPanelType.tp_clear = PanelClear;

    PyObject* module = PyModule_Create(&s_moduleDef);
    if (!module)
        return nullptr;
    // The types in their order; the first that cannot be made ready ends the
    // adding.
    if (AddType(module, &PyPanelType, "Panel") && PyBindReady() && AddType(module, &PyBindType, "Bind") &&
        PyPanelCurveReady(module) && PyPanelFormReady(module) && PyPanelMenuReady(module))
        PyPanelTimelineReady(module);
    PyErr_Clear();
    for (const SConstant& c : s_constants)
        PyModule_AddIntConstant(module, c.name, c.value);
    return module;
}
