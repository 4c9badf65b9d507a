// The embedded interpreter's life and the services every binding shares:
// start and shut-down on the thread that runs the root event context, the
// script-error report, the error set aside by callbacks that are not checked,
// the exit code a run ends with, and the tracked native handles and objects
// that scripts own and that are released after the interpreter is gone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"

class IRefCount;
struct HandleRec;

// Exit codes of a run: 0 a normal end; 1 a failed engine check or a crash
// (the fault path, no message); 2 a script error or a start script that cannot
// be opened (each with a message on stderr); n after sys.exit(n); 128 + the
// signal number after Ctrl-C (SIGINT), SIGTERM or SIGHUP.
constexpr int APP_EXIT_OK = 0;
constexpr int APP_EXIT_FAULT = 1;
constexpr int APP_EXIT_SCRIPT_ERROR = 2;
constexpr int APP_EXIT_SIGNAL_BASE = 128;

// The exit code the process ends with: 0 until a script error (2), a
// sys.exit(n) (n) or a signal (128 + n) sets it; the first code that is not 0
// stays.
void AppSetExitCode(int code);
int  AppGetExitCode();

// LeakSanitizer's lines for the blocks the interpreter and the compiled
// extension modules it loads (numpy, the standard library's lib-dynload) keep
// past Py_FinalizeEx: their own static state. The sanitizer build links the
// shared libpython3.11 (Tools/CMakeLists.txt): neither has frame pointers, so
// such a block's stack ends in whichever of their functions called the
// allocator, and only the module's name (or folder) covers them all. Engine
// allocations are not covered by these lines.
#define PY_LSAN_SUPPRESSIONS \
    "leak:libpython3.11.so\nleak:/lib-dynload/\nleak:/dist-packages/\nleak:/site-packages/\n"

// The one interpreter configuration of the program, its tests and its
// benchmarks, started on the calling thread: the interpreter's plain start
// (`site` imported, so help(), exit() and the system's Python packages work;
// the PYTHON* environment variables and the user's site folder honoured),
// UTF-8 mode, unbuffered standard streams, no signal handlers of its own (the
// host owns the signals and runs the interpreter on a worker thread), no
// command-line parsing, no bytecode files written beside the scripts, and the
// program name of the system's Python 3.11 so that its standard library is
// the one found. With scriptFolder (UTF-8; null for none) that folder goes
// first on sys.path. Returns with the interpreter lock held; false (reported
// on stderr) when the interpreter cannot start.
bool ScriptHostInitialize(const char* scriptFolder);

// Starts the interpreter for the program (ScriptHostInitialize with the
// current directory, which is the script's folder, first on sys.path) and
// routes Ctrl-C, SIGTERM and SIGHUP to the scripts. Returns with the interpreter lock
// held. False (reported on stderr) when the interpreter cannot start.
bool ScriptHostStart();
// Gives up the interpreter lock after the start-up work; callbacks take it
// with PyGILState_Ensure from then on.
void ScriptHostReleaseLock();
// Finalises the interpreter on the thread that started it, then closes the
// tracked handles and drops the tracked objects. Nothing may call into the
// interpreter afterwards (see ScriptHostIsAlive).
void ScriptHostShutdown();
// True between a successful start and the beginning of the shut-down. Native
// code that calls scripts tests it before it takes the interpreter lock.
bool ScriptHostIsAlive();
// Every call from native code into scripts goes between these two: Enter
// takes the interpreter lock and returns true while the interpreter is alive
// (false: do not touch it, and do not call Leave); the shut-down waits until
// every entered call has left.
bool ScriptHostEnter(PyGILState_STATE* state);
void ScriptHostLeave(PyGILState_STATE state);
// Brackets the start script's run on the interpreter's thread (lock held):
// a signal that arrives meanwhile interrupts the running script code (Enter
// and Leave do the same for callbacks).
void ScriptHostRunBegin();
void ScriptHostRunEnd();
// Signals, installed once by the program's entry point before any thread
// starts: a closed output pipe gives the script BrokenPipeError (SIGPIPE is
// ignored), and Ctrl-C (SIGINT), SIGTERM and SIGHUP (a closed terminal, a
// dropped session) end the run through the normal shut-down with exit code
// 128 + the signal number: the script code running on the interpreter's
// thread gets KeyboardInterrupt (SIGINT) or SystemExit (SIGTERM, SIGHUP) as a
// plain interpreter would raise them (a stop that came before the start
// script began is raised at its first line), and the event system is asked to
// shut down. A second signal of the same kind while the run ends ends the
// process at once. The handlers stay the host's until the process exits.
void ScriptHostInstallSignals();
// The main routine has returned (the event system has stopped): a signal
// from here on only gives the process its exit code.
void ScriptHostSignalsAfterRun();
// The exit code the process ends with, once its services have stopped (the
// main routine's last step). A signal the host takes from then on, while
// the process still ends (destructors, the C library's exit), ends it at
// once with the signal's code unless the run has a code already: the code is
// never taken before a signal that came while it was being taken.
int ScriptHostTakeExitCode();
// Blocks (interpreter lock given up by the caller) until the shut-down of
// the interpreter begins; returns at once once it has. For threads a script
// starts for itself: the program's main routine is the one that waits for
// the event system and stops the platform services.
void ScriptHostWaitForShutdown();
// Tests that start an interpreter of their own mark it alive (or not) here.
void ScriptHostSetAliveForTest(bool alive);

// Reports the pending error (interpreter lock held): the device step, the
// traceback on stderr through sys.excepthook, then the message box "Script
// errors encountered". An error set aside earlier by an unchecked callback is
// reported first. A SystemExit is not an error: it sets the exit code it
// carries, prints nothing and shows no box. A KeyboardInterrupt prints its
// traceback, shows no box and sets 128 + SIGINT. A hook that raises
// SystemExit does not end the process: its code becomes the run's exit code.
// Otherwise sets the exit code of a script error. The caller requests
// shut-down itself.
void ScriptErrorReport();
// Sets aside the pending error of a callback whose result is not checked
// (interpreter lock held), so that the next check reports it. Only the first
// such error is kept until then; later ones are dropped.
void ScriptErrorDefer();
// Puts a set-aside error back as the pending error (interpreter lock held);
// false when there was none.
bool ScriptErrorRestoreDeferred();
// True when an error is pending or set aside (interpreter lock held).
bool ScriptErrorPending();

// The device step of the report: flushes the active graphics device and
// minimises its window. Null until the graphics bindings install theirs.
typedef void (*FScriptErrorDeviceStep)();
void ScriptErrorSetDeviceStep(FScriptErrorDeviceStep step);

// Tracked handles and objects: appended by bindings that give a script a
// native value it owns, removed when the script object goes away normally.
// Removing a value that is not tracked is an internal error.
void PyTrackAddHandle(HandleRec* handle);
void PyTrackRemoveHandle(HandleRec* handle);
void PyTrackAddObject(IRefCount* object);
void PyTrackRemoveObject(IRefCount* object);
u32  PyTrackGetHandleCount();
u32  PyTrackGetObjectCount();
// A script object's engine handle leaving with it (interpreter lock held):
// untracked and closed as PyTrackRemoveHandle and HandleClose do, but in
// batches. The handle waits in a short queue while its record and slot are
// fetched; a full queue is closed at once, each step asked for across the
// whole batch before the first close, so that the cache misses of objects
// dropped in a random order overlap instead of following one another. The
// queue is closed, in the order of the drops, before any other tracked value
// leaves on a thread holding the interpreter lock, before the counts above
// are read and by the shut-down's release; the bindings close it
// (PyTrackFlushCloses) before every device call, before a texture or
// material is read from a file, at each tick and before a panel wait.
void PyTrackCloseHandle(HandleRec* handle);
// Closes the queued handles now (interpreter lock held; nothing when none
// wait).
void PyTrackFlushCloses();
// Closes every tracked handle (first to last), then drops one reference of
// every tracked object, then frees all nodes. ScriptHostShutdown calls it
// after finalisation. A handle the keep test names is not closed but left to
// the process's end (HandleAbandon): one whose object cannot be destroyed on
// this thread, such as a graphics device driven by another thread.
void PyTrackReleaseAll();
typedef bool (*FPyTrackKeep)(HandleRec* handle);
void PyTrackSetKeepTest(FPyTrackKeep test);
