// What keeps a run going and what stops it, as the script host tracks it
// beside the interpreter: the threads the scripts start, the look the host
// takes again whenever something that kept the run going goes away, and the
// exception a long native call raises when the user stops the run.
#pragma once

#include "Core/Basics/Types.h"

// Threads the scripts started (threading.Thread, _thread) whose function has
// not returned yet. The host counts them from ScriptHostStart on.
u32 ScriptHostGetThreadCount();

// The program's test whether the run can end now (it ends it when nothing
// can call the scripts any more). ScriptHostLookAgain runs it while the
// interpreter is alive; bindings call it (interpreter lock held) whenever a
// handler, context, subscriber, device or thread goes away.
typedef void (*FScriptIdleCheck)();
void ScriptHostSetIdleCheck(FScriptIdleCheck check);
void ScriptHostLookAgain();
// Around a walk of an event's handlers: a look asked for while a handler
// runs (it unbound itself, dropped a device) waits until the last walk ends,
// since the handler may still bind again (one that unbinds and binds itself
// again waits for the next event, and the run goes on).
void ScriptHostHoldLooks();
void ScriptHostReleaseLooks();

// A long native call (interpreter lock held) that saw a stop (Core/Common/
// Stop.h) ends with the stop's exception: KeyboardInterrupt after Ctrl-C,
// SystemExit(128 + the signal) after SIGTERM or SIGHUP, as the interpreter
// itself raises them. Returns false (nothing set) when no stop is pending.
bool ScriptHostRaiseStop();

// Around a DESTROY walk on the calling thread (interpreter lock held). The
// walk comes after every stop so far: Begin marks them handed, takes back a
// signal already forwarded to the interpreter's thread but not yet raised
// there (it would raise SystemExit or KeyboardInterrupt in the first
// callable), and keeps the forwarding of those stops out of the walk (the
// interpreter's thread is not woken for them, another thread gets no
// exception for them). Only a later stop reaches the walk's callables.
// Returns what End puts back (walks nest).
u32 ScriptHostWalkBegin();
void ScriptHostWalkEnd(u32 saved);

// How long the script's own threads may still run after a stop before the
// shut-down goes on without them (non-daemon threads included).
constexpr u32 SCRIPT_THREAD_STOP_GRACE_MS = 1500;

// Around a modal wait (a message box, a file chooser, a popup menu): the
// interpreter lock, when the waiting thread holds it, is given up so that
// the script's other threads run, and taken back after. The program installs
// them as the window layer's modal wait hooks.
void* ScriptHostWaitBegin();
void ScriptHostWaitEnd(void* held);

// The host's own steps: every thread a script starts from now on is counted
// (ScriptHostStart); and after a stop, the script's threads get their grace
// (lock given up), after which the interpreter's shut-down no longer waits
// for the non-daemon ones: they end with the process as daemon threads do
// (ScriptHostShutdown, lock held, before the interpreter ends).
void ScriptHostCountThreads();
void ScriptHostReleaseThreadsAfterStop();
