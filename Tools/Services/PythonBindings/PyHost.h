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

// Exit codes of a run.
constexpr int APP_EXIT_OK = 0;
constexpr int APP_EXIT_SCRIPT_ERROR = 2;

// Starts the interpreter on the calling thread (isolated configuration, UTF-8
// text, unbuffered standard streams, no signal handlers of its own, the
// script folder first on sys.path). Returns with the interpreter lock held.
// False (reported on stderr) when the interpreter cannot start.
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
// Blocks (interpreter lock given up by the caller) until the shut-down of
// the interpreter begins; returns at once once it has. For threads a script
// starts for itself: the program's main routine is the one that waits for
// the event system and stops the platform services.
void ScriptHostWaitForShutdown();
// Tests that start an interpreter of their own mark it alive (or not) here.
void ScriptHostSetAliveForTest(bool alive);

// Reports the pending error (interpreter lock held): the device step, the
// traceback on stderr, then the message box "Script errors encountered". An
// error set aside earlier by an unchecked callback is reported first. A
// SystemExit is not an error: it sets the exit code it carries, prints
// nothing and shows no box. Sets the exit code of a script error. The caller
// requests shut-down itself.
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

// The exit code the process ends with: 0 until a script error (2) or a
// sys.exit(n) (n) sets it; the first code that is not 0 stays.
void AppSetExitCode(int code);
int  AppGetExitCode();

// Tracked handles and objects: appended by bindings that give a script a
// native value it owns, removed when the script object goes away normally.
// Removing a value that is not tracked is an internal error.
void PyTrackAddHandle(HandleRec* handle);
void PyTrackRemoveHandle(HandleRec* handle);
void PyTrackAddObject(IRefCount* object);
void PyTrackRemoveObject(IRefCount* object);
u32  PyTrackGetHandleCount();
u32  PyTrackGetObjectCount();
// Closes every tracked handle (first to last), then drops one reference of
// every tracked object, then frees all nodes. ScriptHostShutdown calls it
// after finalisation.
void PyTrackReleaseAll();
