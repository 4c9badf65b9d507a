// The event module: script callables bound to engine events, the walks that
// call them in binding order, and the trampolines the event system calls.
//
// Sections:
// [SECTION] Bindings and their lookup
// [SECTION] Calls and walks
// [SECTION] The event module's functions
// [SECTION] Module and bindings
// [SECTION] Trampolines
#include "Tools/Services/PythonBindings/PyEvent.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Stop.h"
#include "Tools/Services/PythonBindings/PyAddressTable.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

const char PYEVENT_MODULE_NAME[] = "event";

namespace {

// ---------------------------------------------------------------------------
// [SECTION] Bindings and their lookup
// ---------------------------------------------------------------------------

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
// context that made it (null: a thread that runs none), for DESTROY whether
// a walk has called it (each DESTROY binding runs once), and the DESTROY walk
// under way on the binding thread when it was made (0: none), so that a walk
// tells a callable it called binding itself again from another thread's
// binding of the same callable.
struct PyEventBinding {
    u64 serial;
    const void* context;
    u32 done;
    u32 walk;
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

// Where each callable's bindings are: a table by the callable's address
// holding the place of its oldest binding in the arrays (the squeezing moves
// it along). An unbind in any order reaches one or two adjacent cache lines
// of the table and then the binding's own place, and frees nothing: the
// entries lie inline in an open-addressed array (linear probing, at most
// half full, a removal shifts the entries after it back), a callable bound
// once has no block of its own. A callable bound more than once (rare) keeps
// the serials of its later bindings, oldest first, in a list beside the
// table; the place of the next one is found from its serial when it becomes
// the oldest.
struct PyEventBoundSlot {
    PyObject* callable;  // null: an empty slot
    u32 place;           // of the oldest binding
    u32 later;           // bound again later: the list beside the table has those
};

struct PyEventLater {
    std::vector<u64> serials;  // from `head` on (the ones before it are unbound)
    size_t head = 0;
};
typedef std::unordered_map<const PyObject*, PyEventLater> CLaterMap;

class CBoundTable {
public:
    static constexpr u32 MIN_SLOTS = 64;

    // The callable's entry, or null when it has no binding.
    PyEventBoundSlot* Find(const PyObject* callable) {
        if (!m_slots)
            return nullptr;
        PyEventBoundSlot& slot = m_slots[Probe(callable)];
        return slot.callable ? &slot : nullptr;
    }

    // A binding made at `place` with `serial`. False when the memory ran out
    // (nothing changed then).
    bool Add(PyObject* callable, u32 place, u64 serial) {
        if ((m_used + 1) * 2 > Slots() && !Resize(m_slots ? Slots() * 2 : MIN_SLOTS))
            return false;
        PyEventBoundSlot& slot = m_slots[Probe(callable)];
        if (!slot.callable) {
            slot = {callable, place, 0};
            ++m_used;
            return true;
        }
        try {
            if (!m_later)
                m_later = new CLaterMap;
            PyEventLater& later = (*m_later)[callable];
            try {
                later.serials.push_back(serial);
            } catch (const std::bad_alloc&) {
                if (later.serials.size() == later.head)
                    m_later->erase(callable);
                throw;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        slot.later = 1;
        return true;
    }

    // Takes the oldest binding out of the entry. True when the callable has
    // a later one: *next is its serial, and the caller sets the entry's place
    // to it. False: the entry is gone (the pointer with it).
    bool TakeOldest(PyEventBoundSlot* slot, u64* next) {
        if (!slot->later) {
            Erase(u32(slot - m_slots));
            return false;
        }
        auto found = m_later->find(slot->callable);
        PyEventLater& later = found->second;
        *next = later.serials[later.head++];
        if (later.head == later.serials.size()) {
            m_later->erase(found);
            slot->later = 0;
        } else if (later.head * 2 > later.serials.size()) {
            later.serials.erase(later.serials.begin(), later.serials.begin() + ptrdiff_t(later.head));
            later.head = 0;
        }
        return true;
    }

    // Takes the callable's newest binding out.
    void TakeNewest(PyEventBoundSlot* slot) {
        if (!slot->later) {
            Erase(u32(slot - m_slots));
            return;
        }
        auto found = m_later->find(slot->callable);
        PyEventLater& later = found->second;
        later.serials.pop_back();
        if (later.serials.size() == later.head) {
            m_later->erase(found);
            slot->later = 0;
        }
    }

    // The squeezing moved the callable's binding at `from` to `to`.
    void Moved(const PyObject* callable, u32 from, u32 to) {
        PyEventBoundSlot* slot = Find(callable);
        if (slot && slot->place == from)
            slot->place = to;
    }

    // Empty, holding no memory.
    void Clear() {
        MemFree(m_slots);
        m_slots = nullptr;
        m_mask = 0;
        m_used = 0;
        delete m_later;
        m_later = nullptr;
    }

private:
    u32 Slots() const { return m_slots ? m_mask + 1 : 0; }

    u32 Home(const PyObject* callable) const { return AddressTableHome(callable, m_mask); }

    // The callable's slot, or the empty one where it would go.
    u32 Probe(const PyObject* callable) const {
        u32 at = Home(callable);
        while (m_slots[at].callable && m_slots[at].callable != callable)
            at = (at + 1) & m_mask;
        return at;
    }

    // Backward-shift removal: every entry after the gap up to the next empty
    // slot that the gap lies on the probe path of moves into it, so lookups
    // never meet a hole. An empty table gives its memory back; one that held
    // a large burst shrinks once it is mostly empty.
    void Erase(u32 gap) {
        if (--m_used == 0) {
            Clear();  // the list beside it is empty too
            return;
        }
        gap = AddressTableShiftBack(m_slots, m_mask, gap, [](const auto& slot) { return slot.callable; });
        m_slots[gap].callable = nullptr;
        if (Slots() > MIN_SLOTS && m_used * 8 < Slots())
            Resize(Slots() / 2);  // kept as it is when there is no memory
    }

    bool Resize(u32 slots) {
        auto* fresh = static_cast<PyEventBoundSlot*>(MEMTRYALLOC(sizeof(PyEventBoundSlot) * slots));
        if (!fresh)
            return false;
        MemZero(fresh, sizeof(PyEventBoundSlot) * slots);
        PyEventBoundSlot* old = m_slots;
        const u32 oldSlots = Slots();
        m_slots = fresh;
        m_mask = slots - 1;
        for (u32 i = 0; i < oldSlots; ++i)
            if (old[i].callable)
                m_slots[Probe(old[i].callable)] = old[i];
        MemFree(old);
        return true;
    }

    PyEventBoundSlot* m_slots = nullptr;
    u32 m_mask = 0;
    u32 m_used = 0;
    CLaterMap* m_later = nullptr;  // made at the first callable bound twice
};

struct PyEventEntry {
    u32 id;
    EventHandler trampoline;
    u32 hooked;
    CCallableArray callables;
    CSerialArray serials;
    u64 bindings;  // bindings ever made
    u32 live;      // the non-null callables
    PyEventWalk* walks;
    CBoundTable bound;
};

PyEventEntry s_entries[] = {
    {Event::ADVANCE, PyEventOnAdvance, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::KEYDOWN, PyEventOnKeyDown, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::CHAR, PyEventOnChar, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::DESTROY, PyEventOnDestroy, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::CREATE, PyEventOnContextCreate, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSEDELTA, PyEventOnMouseDelta, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSEDOWN, PyEventOnMouseDown, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSELEAVE, PyEventOnMouseLeave, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSEMOVE, PyEventOnMouseMove, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSEUP, PyEventOnMouseUp, 0, {}, {}, 0, 0, nullptr, {}},
    {Event::MOUSEWHEEL, PyEventOnMouseWheel, 0, {}, {}, 0, 0, nullptr, {}},
};
constexpr u32 ENTRIES = sizeof s_entries / sizeof s_entries[0];
static_assert(ENTRIES == 11, "eleven bindable ids");

// The run's last DESTROY walk is over: nothing binds any more (a binding
// then could never be called).
bool s_closed = false;
// The count the run's first walk over every DESTROY callable is measured from
// (StopWalkBase; NO_END: none yet). A stop after it ends the run's DESTROY
// walks.
constexpr u32 NO_END = 0xffffffffu;
u32 s_endEpoch = NO_END;
u32 s_contextsMade = 0;
// DESTROY walks begun so far (each walk's number, from 1), and the one under
// way on the calling thread (0: none; a walk within a walk saves the outer).
u32 s_destroyWalks = 0;
thread_local u32 t_destroyWalk = 0;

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
        if (kept != k) {
            entry.callables[kept] = entry.callables[k];
            entry.serials[kept] = entry.serials[k];
            entry.bound.Moved(entry.callables[kept], k, kept);
        }
        ++kept;
    }
    entry.callables.Truncate(kept);
    entry.serials.Truncate(kept);
}

// The place of the first binding whose serial is `serial` or later (the
// count when there is none). The serials grow along the array by at least
// one a place, and by exactly one where nothing between was unbound: the
// search narrows the range to what those steps allow and probes where the
// serial would lie if the rest were spread evenly (a halving instead when
// the last guess did not halve the range). A serial whose neighbours were
// not unbound is found with no probe at all, the others in a few.
u32 PlaceOfSerial(const PyEventEntry& entry, u64 serial) {
    u32 low = 0, high = entry.serials.Count();  // the place lies in [low, high]
    bool halve = false;
    while (low < high) {
        const u64 first = entry.serials[low].serial;
        if (first >= serial)
            return low;
        const u64 last = entry.serials[high - 1].serial;
        if (last < serial)
            return high;
        // first < serial <= last: the place lies in [low + 1, high - 1], at
        // most serial - first places after low and at least last - serial
        // before high - 1.
        u32 from = low + 1, to = high - 1;
        if (serial - first < u64(to - low))
            to = low + u32(serial - first);
        if (last - serial < u64(high - 1 - from))
            from = high - 1 - u32(last - serial);
        if (from >= to)
            return to;
        u32 probe;
        if (halve) {
            probe = from + (to - from) / 2;
        } else {
            const double part = double(serial - first) / double(last - first);
            probe = low + u32(part * double(high - 1 - low));
            probe = probe < from ? from : probe > to ? to : probe;
        }
        const u32 before = high - low;
        if (entry.serials[probe].serial >= serial)
            high = probe;
        else
            low = probe + 1;
        halve = !halve && (high - low) * 2 > before;
    }
    return low;
}

// Makes the callable lookup again from the arrays (after a release of many
// bindings at once). A binding it cannot take for want of memory is not
// found by an unbind (unreachable in practice: the lookup held as many).
void RebuildBound(PyEventEntry& entry) {
    entry.bound.Clear();
    for (u32 k = 0; k < entry.callables.Count(); ++k)
        if (PyObject* callable = entry.callables[k])
            (void)entry.bound.Add(callable, k, entry.serials[k].serial);
}

// ---------------------------------------------------------------------------
// [SECTION] Calls and walks
// ---------------------------------------------------------------------------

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
    if (info->id == Event::ADVANCE)
        PyTrackFlushCloses();  // each tick closes what the script dropped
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
        // The newest binding of the callable is this last one.
        if (PyEventBoundSlot* slot = entry.bound.Find(callable))
            entry.bound.TakeNewest(slot);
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
// again: it stays bound and is not called again; a binding of the same
// callable made meanwhile on another thread, as another context's CREATE
// callable runs, is a binding of its own and is called). The walk comes after every
// stop so far and is the end the first stop asks for: only a later stop, and
// not the first, ends it; the callables it leaves are called by the next walk.
// The walk itself, for a caller that holds the interpreter lock.
void DispatchDestroyHeld(const void* context, bool every) {
    PyEventEntry* entry = FindEntry(Event::DESTROY);
    const u64 walkStart = entry->bindings;
    const u32 walkSaved = ScriptHostWalkBegin();
    const u32 stopEpoch = StopWalkBase();
    if (every && s_endEpoch == NO_END)
        s_endEpoch = stopEpoch;
    EventInfo info = {};
    info.id = Event::DESTROY;
    CCallableArray called;
    const u32 walkOuter = t_destroyWalk;
    if (++s_destroyWalks == 0)  // 0 stands for no walk
        ++s_destroyWalks;
    const u32 walkId = s_destroyWalks;
    t_destroyWalk = walkId;
    for (u64 next = 0;;) {
        if (StopAfterWalk(stopEpoch))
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
        if (binding.serial >= walkStart && binding.walk == walkId && WasCalled(called, callable))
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
    t_destroyWalk = walkOuter;
    ScriptHostWalkEnd(walkSaved);
}

void DispatchDestroy(const void* context, bool every) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    DispatchDestroyHeld(context, every);
    ScriptHostLeave(state);
}

// ---------------------------------------------------------------------------
// [SECTION] The event module's functions
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// [SECTION] Module and bindings
// ---------------------------------------------------------------------------

PyObject* PyEventInit() {
    s_closed = false;  // a new interpreter, a new run
    s_endEpoch = NO_END;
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
    if (s_closed) {
        PyErr_SetString(PyExc_RuntimeError, "register: the run has ended; its last DESTROY callables have run");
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
    if (!entry->bound.Add(callable, entry->callables.Count(), entry->bindings)) {
        PyErr_NoMemory();
        return false;
    }
    Py_INCREF(callable);
    entry->callables.Add(callable);
    entry->serials.Add({entry->bindings++, CallingContext(), 0, t_destroyWalk});
    ++entry->live;
    if (!entry->hooked && hook) {
        EventHandlerAdd(id, entry->trampoline, 0);
        entry->hooked = 1;
    }
    return true;
}

void PyEventUnbind(u32 id, PyObject* callable) {
    // The reference the binding held is given back below: the callable's
    // count is fetched while the lookup is searched (a script dropping its
    // bindings in a random order reaches callables far apart).
    __builtin_prefetch(callable, 1);
    PyEventEntry* entry = FindEntry(id);
    if (!entry)
        return;
    // Its first binding, found through the lookup: no walk from the
    // array's start.
    PyEventBoundSlot* slot = entry->bound.Find(callable);
    if (!slot)
        return;
    const u32 k = slot->place;
    u64 next;
    if (entry->bound.TakeOldest(slot, &next))
        slot->place = PlaceOfSerial(*entry, next);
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

// ---------------------------------------------------------------------------
// [SECTION] Trampolines
// ---------------------------------------------------------------------------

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

void PyEventEndRun() {
    // Handlers that were running on other threads as the root context's
    // walk ended (a made context's CREATE callable) may have bound DESTROY
    // callables after it: they run here. A callable run here that binds
    // another gets it called in the same walk.
    // A stop after the one (if any) the run's first such walk came after ends
    // them all.
    if (s_endEpoch == NO_END || StopEpoch() <= s_endEpoch)
        DispatchDestroyHeld(nullptr, true);
    s_closed = true;
    PyEventUnbindAll();
}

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
    // Each made context runs this once, in its first step, and hooks its own
    // end (below the script's DESTROY callables of the context): the DESTROY
    // trampoline is hooked on one context only, so without this a second
    // made context's callables would wait for the root context's teardown.
    EventHandlerAdd(Event::DESTROY, PyEventOnContextDestroy, PYEVENT_TEARDOWN_PRIORITY);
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
