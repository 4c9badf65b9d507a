// What the files of the `panel` module share: the native part of a Panel,
// the Bind object and its links to the panels it refreshes, the guard that
// keeps scripts from pulling controls out from under their own callbacks,
// and small argument helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnTimeline.h"

// A curve point {id, time in seconds, value}; arrays of them are kept sorted
// by time.
struct PyPanelCurvePoint {
    i32 id;
    float time;
    float value;
};

// Piecewise-linear evaluation of points sorted by time, held constant before
// the first point and after the last; 0 without points.
float CurveEvaluate(float x, u32 count, const PyPanelCurvePoint* points);

// ---------------------------------------------------------------------------
// Binds
// ---------------------------------------------------------------------------

// What a Bind refreshes after a setter: shared by the owner (a panel) and
// every Bind attached to it; the owner clears `refresh` when it goes, and
// the last reference frees it.
struct SBindTarget {
    u32 refs;
    void (*refresh)(void* owner);
    void* owner;
};
SBindTarget* BindTargetCreate(void (*refresh)(void* owner), void* owner);
void BindTargetRelease(SBindTarget* target);

constexpr u32 PYPANEL_BIND_CHARS = 520;

// The values of a Bind, in a block of their own: the controls write into it,
// and it lives as long as the Bind or a panel node that keeps it (so that a
// control never writes into freed memory, even after the script objects are
// dropped).
struct SBindCell {
    u32 refs;
    i32 boolValue;
    float floatValue;
    u32 color;  // 0xAARRGGBB
    float float2[2];
    TArray<PyPanelCurvePoint, 21> points;
    SBindTarget* panel;  // the panel the Bind was last attached to, or null
    SBindTarget* form;   // the form the Bind was last attached to, or null
    wchar string[PYPANEL_BIND_CHARS];
    i32 intValue;
};
void BindCellRelease(SBindCell* cell);

struct PyBindObject {
    PyObject_HEAD
    SBindCell* cell;
};
extern PyTypeObject PyBindType;
inline bool PyBindCheck(PyObject* obj) { return Py_TYPE(obj) == &PyBindType; }
// Makes a Bind refresh through target from now on (slot: the Bind's panel or
// form link).
void BindAttach(SBindTarget** slot, SBindTarget* target);
bool PyBindReady();

// ---------------------------------------------------------------------------
// Panels
// ---------------------------------------------------------------------------

// One per change callback, menu bar and bound control: the user pointer the
// toolkit holds for the control. Nodes live as long as the panel's controls
// can reach them.
struct SPanelNode {
    SPanelNode* next;
    PyObject* callback;
    PyObject* user;
    PyObject* bind;
    SBindCell* values;   // the bound values (kept past a drop of bind)
    i32 cell;            // a selected index that no Bind holds (tabs)
};

// The native part of a Panel: what the toolkit's pointers reach. It outlives
// its Panel object while the panel's controls may still use it.
struct SPanelCore {
    HPanel handle;
    PyObject* callback;   // event callback, or null
    PyObject* user;       // user object, or null
    SPanelNode* nodes;    // callback and bind nodes, newest first
    SBindTarget* target;  // what attached Binds refresh
    SPanelCore* pendingNext;
};

struct PyPanelObject {
    PyObject_HEAD
    SPanelCore* core;
    PyPanelObject* liveNext;
    PyPanelObject* livePrev;
};

// A new node (references taken on the non-null objects) at the head of the
// core's nodes.
SPanelNode* PanelCoreAddNode(SPanelCore* core, PyObject* callback, PyObject* user, PyObject* bind);

// The event trampoline every panel of the module uses (user: its core).
void PyPanelEventTrampoline(void* user, int eventId, int* args);

// The handle of a Panel for a method, or null with RuntimeError set when the
// Panel has none (a Panel made by another module before it set one).
HPanel PanelOf(PyObject* self, const char* method);

// ---------------------------------------------------------------------------
// Calls back into scripts
// ---------------------------------------------------------------------------

// While a script callback runs from inside the toolkit (or the toolkit runs
// a pump or a modal loop for a script call) controls must not be deleted:
// the guard counts the depth.
class CPanelDispatch {
public:
    CPanelDispatch();
    ~CPanelDispatch();
    CPanelDispatch(const CPanelDispatch&) = delete;
    CPanelDispatch& operator=(const CPanelDispatch&) = delete;
    static bool Active();
};
// Refuses (RuntimeError naming the method) a call that would delete controls
// or pump again while the toolkit is inside a dispatch; false when refused.
bool PanelRefuseInDispatch(const char* method);
// Calls fn(args) from a toolkit callback (args is a new tuple reference, or
// null when building it failed): a raised error is reported with the
// program's script-error report and the toolkit carries on; SystemExit and
// KeyboardInterrupt are kept for advanceAll to raise.
void PanelCallScript(PyObject* fn, PyObject* args);
// After a pump: raises the SystemExit or KeyboardInterrupt a callback kept;
// false (error set) when there was one.
bool PanelRaiseKeptExit();
// Closes the handles of dead panels whose controls can no longer run.
void PanelClosePending();

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// UTF-8 to wide text cut to `chars` - 1 characters.
void PanelWiden(wchar* out, const char* text, u32 chars);
// The control id and parent id checks of an add: a ValueError naming the
// method for an empty id, a duplicate id or an unknown parent.
bool PanelCheckIds(HPanel panel, const char* id, const char* parentId, const char* method);
// An existing control (KeyError naming the method otherwise).
bool PanelCheckControl(HPanel panel, const char* id, const char* method);
// The Bind of a bound control, or null with TypeError "Expected a panel.Bind.".
PyBindObject* PanelExpectBind(PyObject* value);

// Wide copies of the strings of a list or tuple (UTF-8), for the toolkit.
class CPanelNames {
public:
    CPanelNames() = default;
    ~CPanelNames();
    CPanelNames(const CPanelNames&) = delete;
    CPanelNames& operator=(const CPanelNames&) = delete;
    // False with TypeError naming the method when seq is not a list (asList)
    // or a tuple, or an item is not a str.
    bool Set(PyObject* seq, bool asList, const char* method, const char* what);
    u32 Count() const { return m_ptrs.Count(); }
    const wchar* const* Ptrs() const { return m_ptrs.Ptr(); }

private:
    TArray<wchar*> m_ptrs;
};

// The module's other types.
bool PyPanelMenuReady(PyObject* module);
bool PyPanelTimelineReady(PyObject* module);
HMenu PyPanelMenuGetHandle(PyObject* obj);
HTimeline PyPanelTimelineGetHandle(PyObject* obj);
