#include "Tools/Services/PythonBindings/PyEvent.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Stop.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

const char PYEVENT_MODULE_NAME[] = "event";

namespace {

// The payload forms the trampolines turn into arguments.
enum EArgs : u32 {
    ARGS_NONE,
    ARGS_ADVANCE,  // "f": elapsed seconds
    ARGS_KEY,      // "ii": key, modifier mask
    ARGS_CHAR,     // "C": the low 8 bits of the character as a str
    ARGS_MOUSE,    // "iiOii": words 0 and 1, core.float2 of words 2 and 3, words 4 and 5
};

// Bound callables in binding order, grown in steps of 64; the array owns one
// reference each. An unbound one leaves a null behind (no move of the rest);
// the nulls are squeezed out when they outnumber the bindings and no walk
// is on the array.
typedef TArray<PyObject*, 64> CCallableArray;

// Beside each callable: its binding's serial number (the entry's count of
// bindings when it was made; a walk tells the ones bound during it), the
// context that made it (null: a thread that runs none), and for DESTROY
// whether a walk has called it (each DESTROY binding runs once).
struct PyEventBinding {
    u64 serial;
    const void* context;
    u32 done;
};
typedef TArray<PyEventBinding, 64> CSerialArray;

// A walk over an entry's array in progress (walks of several threads may
// interleave while a callable runs). An unbind at or before its place counts
// as a step it skips: the walk then calls what it would have called had the
// bindings after the unbound one moved down into its place.
struct PyEventWalk {
    u32 at;      // the place of the callable called last
    u32 skip;    // live bindings after `at` to pass over
    PyEventWalk* next;
};

// Where one callable's bindings are, oldest first: their serials (from
// `head` on; the ones before it are unbound).
struct PyEventBound {
    std::vector<u64> serials;
    size_t head = 0;
};
typedef std::unordered_map<PyObject*, PyEventBound> CBoundMap;

struct PyEventEntry {
    u32 id;
    EventHandler trampoline;
    u32 hooked;
    CCallableArray callables;
    CSerialArray serials;
    u64 bindings;  // bindings ever made
    u32 live;      // the non-null callables
    PyEventWalk* walks;
    CBoundMap* bound;  // made at the first binding
};

PyEventEntry s_entries[] = {
    {Event::ADVANCE, PyEventOnAdvance, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::KEYDOWN, PyEventOnKeyDown, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::CHAR, PyEventOnChar, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::DESTROY, PyEventOnDestroy, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::CREATE, PyEventOnContextCreate, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSEDELTA, PyEventOnMouseDelta, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSEDOWN, PyEventOnMouseDown, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSELEAVE, PyEventOnMouseLeave, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSEMOVE, PyEventOnMouseMove, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSEUP, PyEventOnMouseUp, 0, {}, {}, 0, 0, nullptr, nullptr},
    {Event::MOUSEWHEEL, PyEventOnMouseWheel, 0, {}, {}, 0, 0, nullptr, nullptr},
};
constexpr u32 ENTRIES = sizeof s_entries / sizeof s_entries[0];
static_assert(ENTRIES == 11, "eleven bindable ids");

u32 s_contextDestroyHooked = 0;
u32 s_contextsMade = 0;

// The event context of the calling thread (null: it runs none).
const void* CallingContext() { return PropContextGet() ? EventGetContext() : nullptr; }

PyEventEntry* FindEntry(u32 id) {
    for (PyEventEntry& entry : s_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// Squeezes the nulls out of the entry's arrays (order kept) when they
// outnumber the bindings and no walk is on them.
void Compact(PyEventEntry& entry, bool always = false) {
    const u32 count = entry.callables.Count();
    if (entry.walks || count == entry.live || (!always && (count - entry.live <= entry.live || count < 64)))
        return;
    u32 kept = 0;
    for (u32 k = 0; k < count; ++k) {
        if (!entry.callables[k])
            continue;
        entry.callables[kept] = entry.callables[k];
        entry.serials[kept] = entry.serials[k];
        ++kept;
    }
    entry.callables.Truncate(kept);
    entry.serials.Truncate(kept);
}

// The place of the binding with this serial (there is one).
u32 PlaceOfSerial(const PyEventEntry& entry, u64 serial) {
    u32 low = 0, high = entry.serials.Count();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (entry.serials[mid].serial < serial)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Makes the callable lookup again from the arrays (after a release of many
// bindings at once).
void RebuildBound(PyEventEntry& entry) {
    if (!entry.bound)
        return;
    entry.bound->clear();
    try {
        for (u32 k = 0; k < entry.callables.Count(); ++k)
            if (PyObject* callable = entry.callables[k])
                (*entry.bound)[callable].serials.push_back(entry.serials[k].serial);
    } catch (const std::bad_alloc&) {
        // Unreachable in practice (the lookup held as many before); an
        // unbind of a callable it lost then finds nothing.
    }
}

u32 PayloadWord(const EventInfo* info, const void* payload, u32 index) {
    u32 word = 0;
    if (payload && info->bytes >= (index + 1) * 4)
        std::memcpy(&word, static_cast<const byte*>(payload) + index * 4, 4);
    return word;
}

float PayloadFloat(const EventInfo* info, const void* payload, u32 index) {
    u32 word = PayloadWord(info, payload, index);
    float value;
    std::memcpy(&value, &word, 4);
    return value;
}

// Calls one callable with the arguments of the event (interpreter lock held);
// the result is dropped, an error is left pending.
// `advance` is the prebuilt seconds argument of an ADVANCE event.
void CallOne(PyObject* callable, u32 args, const EventInfo* info, const void* payload, PyObject* advance) {
    PyObject* result = nullptr;
    switch (args) {
    case ARGS_NONE:
        result = PyObject_CallNoArgs(callable);
        break;
    case ARGS_ADVANCE:
        result = advance ? PyObject_CallOneArg(callable, advance) : nullptr;
        break;
    case ARGS_KEY:
        result = PyObject_CallFunction(callable, "ii", int(PayloadWord(info, payload, 0)),
                                       int(PayloadWord(info, payload, 2)));
        break;
    case ARGS_CHAR: {
        u16 code = 0;
        if (payload && info->bytes >= 2)
            std::memcpy(&code, payload, 2);
        result = PyObject_CallFunction(callable, "C", int(code & 0xff));
        break;
    }
    case ARGS_MOUSE: {
        float2 position = {PayloadFloat(info, payload, 2), PayloadFloat(info, payload, 3)};
        PyObject* point = PyFloat2FromVector(position);
        if (point) {
            result = PyObject_CallFunction(callable, "iiOii", int(PayloadWord(info, payload, 0)),
                                           int(PayloadWord(info, payload, 1)), point,
                                           int(PayloadWord(info, payload, 4)),
                                           int(PayloadWord(info, payload, 5)));
            Py_DECREF(point);
        }
        break;
    }
    NO_DEFAULT_CASE(args);
    }
    Py_XDECREF(result);
}

// Whether the callable was called by the walk already.
bool WasCalled(const CCallableArray& called, PyObject* callable) {
    for (u32 i = 0; i < called.Count(); ++i)
        if (called[i] == callable)
            return true;
    return false;
}

// Calls every callable bound to the event's id. A callable that unbinds
// itself moves the next one into its place (it then waits for the next
// event); one bound during the walk is called in the same walk unless the
// walk has called that callable already (so that one that binds itself again
// waits for the next event, and the walk ends) or the run is ending by then.
// After a stop (Ctrl-C, SIGTERM, SIGHUP) no further callable is called.
// DESTROY has a walk of its own (DispatchDestroy).
void Dispatch(const EventInfo* info, const void* payload, u32 args, bool checked) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    PyEventEntry* entry = FindEntry(info->id);
    ASSERT(entry);
    ScriptHostHoldLooks();
    // The one argument of ADVANCE, built once for every callable.
    PyObject* advance = nullptr;
    if (args == ARGS_ADVANCE && entry->live)
        advance = PyFloat_FromDouble(double(float(PayloadWord(info, payload, 0)) / 1000.0f));
    const u64 walkStart = entry->bindings;
    const u32 stopEpoch = StopEpoch();
    // The callables called so far, a reference each (one freed during the
    // walk must not pass for a new one made at its address).
    CCallableArray called;
    PyEventWalk walk = {0, 0, entry->walks};
    entry->walks = &walk;
    for (u32 k = 0; k < entry->callables.Count(); ++k) {
        // Passes over the places left by unbinds, and a live binding for
        // each unbind at or before the last place called.
        if (!entry->callables[k])
            continue;
        if (walk.skip) {
            --walk.skip;
            continue;
        }
        walk.at = k;
        if (StopSince(stopEpoch))
            break;
        PyObject* callable = entry->callables[k];
        if (entry->serials[k].serial >= walkStart &&
            (WasCalled(called, callable) || EventIsQuitting()))
            continue;
        if (!called.TryReserveMore(1)) {
            PyErr_NoMemory();
            ScriptErrorDefer();
            break;
        }
        // Held while it runs: a callable that unbinds itself stays alive.
        Py_INCREF(callable);
        called.Add(callable);
        CallOne(callable, args, info, payload, advance);
        if (checked) {
            if (ScriptErrorPending()) {
                ScriptErrorReport();
                EventShutdown();
            }
        } else if (PyErr_Occurred()) {
            ScriptErrorDefer();
        }
    }
    for (PyEventWalk** link = &entry->walks; *link; link = &(*link)->next) {
        if (*link == &walk) {
            *link = walk.next;
            break;
        }
    }
    Compact(*entry);
    while (called.Count()) {
        PyObject* callable = called.Pop();
        Py_DECREF(callable);
    }
    called.Free();
    Py_XDECREF(advance);
    ScriptHostReleaseLooks();
    ScriptHostLeave(state);
}

// Releases every binding of the entry. Each one leaves the array before its
// release, which may run script code that binds again (and is released in
// turn). No copy: the array may be as large as the memory allowed.
void ReleaseAll(PyEventEntry& entry) {
    while (entry.callables.Count()) {
        PyObject* callable = entry.callables.Pop();
        entry.serials.Pop();
        if (!callable)
            continue;
        --entry.live;
        if (entry.bound) {
            // The newest binding of the callable is the last serial.
            auto found = entry.bound->find(callable);
            if (found != entry.bound->end()) {
                found->second.serials.pop_back();
                if (found->second.serials.size() == found->second.head)
                    entry.bound->erase(found);
            }
        }
        Py_DECREF(callable);
    }
    if (!entry.walks) {
        entry.callables.Free();
        entry.serials.Free();
    }
}

// The index of the first DESTROY binding whose serial is `serial` or later
// (the serials grow along the array; bindings may come and go meanwhile).
u32 FirstBindingFrom(const PyEventEntry& entry, u64 serial) {
    u32 k = PlaceOfSerial(entry, serial);
    while (k < entry.callables.Count() && !entry.callables[k])
        ++k;
    return k;
}

// Calls the DESTROY callables not called yet, once each, in binding order:
// those the given context bound, or every one (the root context's
// teardown, the run's last walk). One that unbinds itself does not make the
// next one wait (there is no next DESTROY); one bound during the walk is
// called in it unless the walk called that callable already (it binds itself
// again: it stays bound and is not called again). The walk comes after every
// stop so far: only a later one ends it, and the callables it leaves are
// called by the next walk.
void DispatchDestroy(const void* context, bool every) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    PyEventEntry* entry = FindEntry(Event::DESTROY);
    const u64 walkStart = entry->bindings;
    StopMarkHanded();
    const u32 stopEpoch = StopEpoch();
    EventInfo info = {};
    info.id = Event::DESTROY;
    CCallableArray called;
    for (u64 next = 0;;) {
        if (StopSince(stopEpoch))
            break;
        const u32 k = FirstBindingFrom(*entry, next);
        if (k >= entry->callables.Count())
            break;
        PyEventBinding& binding = entry->serials[k];
        PyObject* callable = entry->callables[k];
        next = binding.serial + 1;
        if (binding.done || (!every && binding.context != context))
            continue;
        binding.done = 1;
        if (binding.serial >= walkStart && WasCalled(called, callable))
            continue;
        if (!called.TryReserveMore(1)) {
            binding.done = 0;
            PyErr_NoMemory();
            ScriptErrorDefer();
            break;
        }
        // Held while it runs: a callable that unbinds itself stays alive.
        Py_INCREF(callable);
        called.Add(callable);
        CallOne(callable, ARGS_NONE, &info, nullptr, nullptr);
        if (ScriptErrorPending()) {
            ScriptErrorReport();
            EventShutdown();
        }
    }
    while (called.Count()) {
        PyObject* callable = called.Pop();
        Py_DECREF(callable);
    }
    called.Free();
    ScriptHostLeave(state);
}

// The checks register and unregister share: a bindable id and a callable;
// null with a TypeError that names the call otherwise.
PyEventEntry* CheckBinding(const char call[], int id, PyObject* callback) {
    PyEventEntry* entry = id >= 0 && u32(id) < EVENT_HANDLER_IDS ? FindEntry(u32(id)) : nullptr;
    if (!entry) {
        PyErr_Format(PyExc_TypeError, "%s: %d is not an event id a script can bind", call, id);
        return nullptr;
    }
    if (!PyCallable_Check(callback)) {
        PyErr_Format(PyExc_TypeError, "%s: the callback must be callable, not '%s'", call, Py_TYPE(callback)->tp_name);
        return nullptr;
    }
    return entry;
}

PyObject* PyEventRegister(PyObject*, PyObject* args) {
    int id;
    PyObject* callback;
    if (!PyArg_ParseTuple(args, "iO:register", &id, &callback))
        return nullptr;
    if (!CheckBinding("register", id, callback))
        return nullptr;
    if (!PyEventBind(u32(id), callback, 1))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* PyEventUnregister(PyObject*, PyObject* args) {
    int id;
    PyObject* callback;
    if (!PyArg_ParseTuple(args, "iO:unregister", &id, &callback))
        return nullptr;
    if (!CheckBinding("unregister", id, callback))
        return nullptr;
    PyEventUnbind(u32(id), callback);
    // The last binding may have been what kept the run going.
    ScriptHostLookAgain();
    Py_RETURN_NONE;
}

PyObject* PyEventCreateContext(PyObject*, PyObject* args) {
    PyObject* callback;
    if (!PyArg_ParseTuple(args, "O:createContext", &callback))
        return nullptr;
    if (!PyCallable_Check(callback)) {
        PyErr_Format(PyExc_TypeError, "createContext: the callback must be callable, not '%s'",
                     Py_TYPE(callback)->tp_name);
        return nullptr;
    }
    // The event system creates contexts only from threads that run none.
    if (PropContextGet()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "createContext: called inside an event context; call it from a thread of the script's own");
        return nullptr;
    }
    if (!PyEventBind(Event::CREATE, callback, 0))
        return nullptr;
    ++s_contextsMade;
    // A window context, as the event system's create call makes it: stepped
    // without pause, so its ADVANCE events run.
    Py_BEGIN_ALLOW_THREADS
    EventContextCreate(PyEventOnContextCreate, 0, nullptr, nullptr);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* PyEventWaitForShutdown(PyObject*, PyObject*) {
    // Inside an event context the wait could never end: nothing happens.
    if (PropContextGet())
        Py_RETURN_NONE;
    // The program's main routine already waits for the event system and
    // stops the platform services after it; a script's own thread waits
    // until the shut-down reaches the interpreter.
    Py_BEGIN_ALLOW_THREADS
    ScriptHostWaitForShutdown();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* PyEventShutdown(PyObject*, PyObject*) {
    EventShutdown();
    Py_RETURN_NONE;
}

PyMethodDef s_eventMethods[] = {
    {"createContext", PyEventCreateContext, METH_VARARGS, "createContext(callback)\n\nCreate an event context."},
    {"waitForShutdown", PyEventWaitForShutdown, METH_NOARGS,
     "waitForShutdown()\n\nWait for the event context to shut down."},
    {"register", PyEventRegister, METH_VARARGS, "register(event, callback)\n\nRegister for an event."},
    {"shutdown", PyEventShutdown, METH_NOARGS, "shutdown()\n\nSends shutdown signal."},
    {"unregister", PyEventUnregister, METH_VARARGS, "unregister(event, callback)\n\nUnregister for an event."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_eventModule = {
    PyModuleDef_HEAD_INIT,
    PYEVENT_MODULE_NAME,
    nullptr,  // no module doc string
    -1,
    s_eventMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct EventConstant {
    const char* name;
    long value;
};

const EventConstant s_constants[] = {
    {"ADVANCE", Event::ADVANCE},
    {"CHAR", Event::CHAR},
    {"DESTROY", Event::DESTROY},
    {"KEYDOWN", Event::KEYDOWN},
    {"MOUSEDELTA", Event::MOUSEDELTA},
    {"MOUSEDOWN", Event::MOUSEDOWN},
    {"MOUSELEAVE", Event::MOUSELEAVE},
    {"MOUSEMOVE", Event::MOUSEMOVE},
    {"MOUSEUP", Event::MOUSEUP},
    {"MOUSEWHEEL", Event::MOUSEWHEEL},
    {"BUTTON_LEFT", EVENT_BUTTON_LEFT},
    {"BUTTON_MIDDLE", EVENT_BUTTON_MIDDLE},
    {"BUTTON_RIGHT", EVENT_BUTTON_RIGHT},
    {"BUTTON_EXT_1", EVENT_BUTTON_EXT_1},
    {"BUTTON_EXT_2", EVENT_BUTTON_EXT_2},
    // Bit numbers in the modifier mask of key events.
    {"KEY_ALT", 0},
    {"KEY_CONTROL", 1},
    {"KEY_SHIFT", 2},
};

}  // namespace

PyObject* PyEventInit() {
    PyObject* module = PyModule_Create(&s_eventModule);
    if (!module)
        return nullptr;
    for (const EventConstant& constant : s_constants)
        if (PyModule_AddIntConstant(module, constant.name, constant.value) != 0)
            break;
    return module;
}

bool PyEventBind(u32 id, PyObject* callable, u32 hook) {
    PyEventEntry* entry = FindEntry(id);
    if (!entry) {
        PyErr_Format(PyExc_TypeError, "register: %u is not an event id a script can bind", id);
        return false;
    }
    if (!entry->hooked && hook && !PropContextGet()) {
        PyErr_SetString(PyExc_RuntimeError, "register: no event context on this thread");
        return false;
    }
    Compact(*entry);
    if (!entry->callables.TryReserveMore(1) || !entry->serials.TryReserveMore(1)) {
        PyErr_NoMemory();
        return false;
    }
    try {
        if (!entry->bound)
            entry->bound = new CBoundMap;
        (*entry->bound)[callable].serials.push_back(entry->bindings);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    Py_INCREF(callable);
    entry->callables.Add(callable);
    entry->serials.Add({entry->bindings++, CallingContext(), 0});
    ++entry->live;
    if (!entry->hooked && hook) {
        EventHandlerAdd(id, entry->trampoline, 0);
        entry->hooked = 1;
    }
    return true;
}

void PyEventUnbind(u32 id, PyObject* callable) {
    PyEventEntry* entry = FindEntry(id);
    if (!entry)
        return;
    // Its first binding, found through the lookup and the serials (which
    // grow along the array): no walk from the array's start.
    if (!entry->bound)
        return;
    auto found = entry->bound->find(callable);
    if (found == entry->bound->end())
        return;
    PyEventBound& bound = found->second;
    const u64 serial = bound.serials[bound.head++];
    if (bound.head == bound.serials.size()) {
        entry->bound->erase(found);
    } else if (bound.head * 2 > bound.serials.size()) {
        bound.serials.erase(bound.serials.begin(), bound.serials.begin() + ptrdiff_t(bound.head));
        bound.head = 0;
    }
    const u32 k = PlaceOfSerial(*entry, serial);
    ASSERT(k < entry->callables.Count() && entry->callables[k] == callable);
    entry->callables[k] = nullptr;
    --entry->live;
    for (PyEventWalk* walk = entry->walks; walk; walk = walk->next)
        if (k <= walk->at)
            ++walk->skip;
    Compact(*entry);
    Py_DECREF(callable);
}

void PyEventUnbindAll() {
    for (PyEventEntry& entry : s_entries)
        ReleaseAll(entry);
}

u32 PyEventGetBindingCount(u32 id) {
    PyEventEntry* entry = FindEntry(id);
    return entry ? entry->live : 0;
}

u32 PyEventGetContextsMade() { return s_contextsMade; }

void PyEventOnAdvance(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_ADVANCE, true); }
void PyEventOnKeyDown(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_KEY, true); }
void PyEventOnChar(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_CHAR, true); }
void PyEventOnDestroy(const EventInfo* info, const void* payload) {
    // The callables the context it is hooked on bound; the others run when
    // their own context ends, or at the root context's teardown.
    (void)info;
    (void)payload;
    DispatchDestroy(CallingContext(), false);
}

void PyEventRunDestroyCallbacks() { DispatchDestroy(nullptr, true); }

void PyEventOnMouseDelta(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_MOUSE, false); }
void PyEventOnMouseDown(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_MOUSE, false); }
void PyEventOnMouseMove(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_MOUSE, false); }
void PyEventOnMouseUp(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_MOUSE, false); }
void PyEventOnMouseWheel(const EventInfo* info, const void* payload) { Dispatch(info, payload, ARGS_MOUSE, false); }

void PyEventOnMouseLeave(const EventInfo* info, const void* payload) {
    // The event has no payload: the callables get zeros in the mouse form.
    EventInfo empty = *info;
    empty.bytes = 0;
    Dispatch(&empty, payload, ARGS_MOUSE, false);
}

void PyEventOnContextCreate(const EventInfo* info, const void* payload) {
    if (!s_contextDestroyHooked) {
        // Below the script's own DESTROY callables of the context.
        EventHandlerAdd(Event::DESTROY, PyEventOnContextDestroy, PYEVENT_TEARDOWN_PRIORITY);
        s_contextDestroyHooked = 1;
    }
    EventInfo create = *info;
    create.id = Event::CREATE;
    Dispatch(&create, payload, ARGS_NONE, true);
}

void PyEventOnContextDestroy(const EventInfo*, const void*) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    // Its own DESTROY callables run while it is still there (when no
    // trampoline on it has called them); those of the other contexts, not
    // called yet, stay bound for their own ends: every one runs once.
    const void* context = CallingContext();
    DispatchDestroy(context, false);
    for (PyEventEntry& entry : s_entries) {
        if (entry.id != Event::DESTROY) {
            ReleaseAll(entry);
            continue;
        }
        // The called ones go to the end (the others keep their order), and
        // are released from there.
        Compact(entry, true);
        u32 kept = 0;
        for (u32 k = 0; k < entry.callables.Count(); ++k) {
            if (entry.serials[k].done)
                continue;
            PyObject* callable = entry.callables[k];
            PyEventBinding binding = entry.serials[k];
            entry.callables[k] = entry.callables[kept];
            entry.serials[k] = entry.serials[kept];
            entry.callables[kept] = callable;
            entry.serials[kept] = binding;
            ++kept;
        }
        std::vector<PyObject*> released;
        while (entry.callables.Count() > kept) {
            entry.serials.Pop();
            if (PyObject* callable = entry.callables.Pop()) {
                released.push_back(callable);
                --entry.live;
            }
        }
        RebuildBound(entry);
        for (PyObject* callable : released)
            Py_DECREF(callable);
    }
    if (s_contextsMade)
        --s_contextsMade;
    ScriptHostLookAgain();
    ScriptHostLeave(state);
}
