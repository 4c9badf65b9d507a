// The `event` script module: binds script callables to event ids of the
// calling event context, exports the event, button and modifier constants,
// creates further contexts, requests shut-down and waits for it.
//
// Each of the 11 ids a script may bind has one native trampoline, added once
// as a handler (priority 0) to the context that is current when the id is
// first registered. The trampoline turns the event's payload into arguments
// and calls the bound callables in binding order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Engine/Event/Event.h"

// The priority of the host's own DESTROY handlers (the root context's
// teardown, PyEventOnContextDestroy): below the trampolines (0), so a
// context's script DESTROY callables run before their bindings are dropped.
constexpr int PYEVENT_TEARDOWN_PRIORITY = -1;

// The name the module is registered under in sys.modules.
extern const char PYEVENT_MODULE_NAME[];

// Creates the module (a new reference), or returns null with the error
// pending. The caller puts it into sys.modules. Needs the interpreter lock.
PyObject* PyEventInit();

// Appends a callable to the entry of id (taking a reference); with hook set,
// adds the entry's trampoline to the calling context on its first binding.
// False with an error pending when the id has no entry (TypeError), when
// hooking needs an event context and the calling thread has none
// (RuntimeError), or when the array cannot grow (MemoryError).
bool PyEventBind(u32 id, PyObject* callable, u32 hook);
// Removes the first binding of the callable for id; one not bound is ignored.
void PyEventUnbind(u32 id, PyObject* callable);
// Calls every DESTROY callable not called yet, once each (interpreter lock
// held): the root context's teardown calls it before it finalises the
// interpreter, for the callables of contexts that are still alive then or
// whose trampoline never ran (the order in which contexts go is the event
// system's). A DESTROY binding runs once, by the first of: the DESTROY
// trampoline on the context that made it, that context's end when it was
// made by createContext, this last walk.
void PyEventRunDestroyCallbacks();
// The run's end, once no handler runs on another thread any more (the host
// calls it, interpreter lock held, before the interpreter ends): calls the
// DESTROY callables bound after the root context's walk (by a handler that
// still ran on another thread then), releases every binding and refuses
// later ones (RuntimeError): every DESTROY binding accepted runs once.
void PyEventEndRun();
// Releases every bound callable of every entry (interpreter lock held). The
// trampolines stay hooked and find nothing to call.
void PyEventUnbindAll();
// The number of callables bound to id (0 for an id without entry).
u32  PyEventGetBindingCount(u32 id);
// The number of contexts createContext has made in this run.
u32  PyEventGetContextsMade();

// The trampolines (engine handlers). Each takes the interpreter lock itself
// and does nothing once the interpreter is gone.
void PyEventOnAdvance(const EventInfo* info, const void* payload);
void PyEventOnKeyDown(const EventInfo* info, const void* payload);
void PyEventOnChar(const EventInfo* info, const void* payload);
void PyEventOnDestroy(const EventInfo* info, const void* payload);
void PyEventOnContextCreate(const EventInfo* info, const void* payload);
void PyEventOnMouseDelta(const EventInfo* info, const void* payload);
void PyEventOnMouseDown(const EventInfo* info, const void* payload);
void PyEventOnMouseLeave(const EventInfo* info, const void* payload);
void PyEventOnMouseMove(const EventInfo* info, const void* payload);
void PyEventOnMouseUp(const EventInfo* info, const void* payload);
void PyEventOnMouseWheel(const EventInfo* info, const void* payload);
// DESTROY handler of each context made by createContext, added below
// the script's DESTROY callables: calls the DESTROY callables it bound that
// have not run, then unbinds all but the DESTROY callables of other contexts
// that have not run yet (they run at their own ends).
void PyEventOnContextDestroy(const EventInfo* info, const void* payload);
