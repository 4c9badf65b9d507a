// The scripts' threads as the host counts them, the look it takes again when
// something that kept the run going goes away, the threads' grace after a
// stop, and the interpreter lock given up around modal waits.
#include "Tools/Services/PythonBindings/PyHostRun.h"
#include "Tools/Services/PythonBindings/PyHost.h"  // the interpreter's headers come first

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "Core/Basics/Log.h"
#include "Core/Common/Stop.h"

namespace {

// Threads started through _thread.start_new_thread (threading's threads
// too) whose function has not returned: counted by the host, so that the
// look it takes when one ends sees the count without that thread.
std::atomic<u32> s_threadCount{0};
std::atomic<FScriptIdleCheck> s_idleCheck{nullptr};
// Walks of handlers under way, and a look asked for meanwhile.
std::atomic<u32> s_lookHolds{0};
std::atomic<bool> s_lookDeferred{false};
PyObject* s_startNewThread = nullptr;  // the interpreter's own

PyObject* RunScriptThread(PyObject*, PyObject* args) {
    PyObject* function = PyTuple_GET_ITEM(args, 0);
    PyObject* arguments = PyTuple_GET_ITEM(args, 1);
    PyObject* kwargs = PyTuple_GET_ITEM(args, 2);
    PyObject* result = PyObject_Call(function, arguments, kwargs == Py_None ? nullptr : kwargs);
    s_threadCount.fetch_sub(1);
    // The run may have nothing left that can call the scripts.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ScriptHostLookAgain();
    PyErr_Restore(type, value, traceback);
    return result;
}

PyMethodDef s_runThreadDef = {
    "_zentorix_thread", RunScriptThread, METH_VARARGS,
    "_zentorix_thread(function, args, kwargs)\n\nRuns a thread's function for the script host."};

PyObject* StartScriptThread(PyObject*, PyObject* args) {
    PyObject *function, *arguments, *kwargs = nullptr;
    if (!PyArg_UnpackTuple(args, "start_new_thread", 2, 3, &function, &arguments, &kwargs))
        return nullptr;
    // What the interpreter refuses, it refuses with its own messages.
    if (!PyCallable_Check(function) || !PyTuple_Check(arguments) || (kwargs && !PyDict_Check(kwargs)))
        return PyObject_Call(s_startNewThread, args, nullptr);
    PyObject* runner = PyCFunction_New(&s_runThreadDef, nullptr);
    PyObject* runnerArgs = runner ? Py_BuildValue("(OOO)", function, arguments, kwargs ? kwargs : Py_None) : nullptr;
    PyObject* result = nullptr;
    if (runnerArgs) {
        s_threadCount.fetch_add(1);
        result = PyObject_CallFunction(s_startNewThread, "OO", runner, runnerArgs);
        if (!result)
            s_threadCount.fetch_sub(1);
    }
    Py_XDECREF(runnerArgs);
    Py_XDECREF(runner);
    return result;
}

PyMethodDef s_startThreadDef = {"start_new_thread", StartScriptThread, METH_VARARGS,
                                "start_new_thread(function, args[, kwargs])\n\nStarts a new thread."};

}  // namespace

void ScriptHostCountThreads() {
    PyObject* module = PyImport_ImportModule("_thread");
    PyObject* original = module ? PyObject_GetAttrString(module, "start_new_thread") : nullptr;
    PyObject* ours = original ? PyCFunction_New(&s_startThreadDef, nullptr) : nullptr;
    bool ok = ours && PyObject_SetAttrString(module, "start_new_thread", ours) == 0 &&
              PyObject_SetAttrString(module, "start_new", ours) == 0;
    if (ok) {
        s_startNewThread = original;
        original = nullptr;
        // threading keeps the function it found when it was imported.
        PyObject* name = PyUnicode_FromString("threading");
        PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        if (threading && PyObject_SetAttrString(threading, "_start_new_thread", ours) != 0)
            ok = false;
        Py_XDECREF(threading);
        if (PyErr_Occurred())
            ok = false;
    }
    if (!ok) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostStart: the scripts' threads are not counted");
    }
    Py_XDECREF(ours);
    Py_XDECREF(original);
    Py_XDECREF(module);
}

void ScriptHostReleaseThreadsAfterStop() {
    if (!StopPending() || !s_threadCount.load())
        return;
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const i64 ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (!s_threadCount.load() || ms >= i64(SCRIPT_THREAD_STOP_GRACE_MS))
            break;
        Py_BEGIN_ALLOW_THREADS
        usleep(5000);
        Py_END_ALLOW_THREADS
    }
    if (!s_threadCount.load())
        return;
    PyObject* name = PyUnicode_FromString("threading");
    PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* guard = threading ? PyObject_GetAttrString(threading, "_shutdown_locks_lock") : nullptr;
    PyObject* locks = guard ? PyObject_GetAttrString(threading, "_shutdown_locks") : nullptr;
    PyObject* taken = locks ? PyObject_CallMethod(guard, "acquire", nullptr) : nullptr;
    if (taken) {
        PyObject* cleared = PyObject_CallMethod(locks, "clear", nullptr);
        Py_XDECREF(cleared);
        PyObject* released = PyObject_CallMethod(guard, "release", nullptr);
        Py_XDECREF(released);
    }
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_XDECREF(taken);
    Py_XDECREF(locks);
    Py_XDECREF(guard);
    Py_XDECREF(threading);
}

u32 ScriptHostGetThreadCount() { return s_threadCount.load(); }

void* ScriptHostWaitBegin() {
    if (!ScriptHostIsAlive() || !PyGILState_Check())
        return nullptr;
    return PyEval_SaveThread();
}

void ScriptHostWaitEnd(void* held) {
    if (held)
        PyEval_RestoreThread(static_cast<PyThreadState*>(held));
}

void ScriptHostSetIdleCheck(FScriptIdleCheck check) { s_idleCheck.store(check); }

namespace {

void Look() {
    if (!ScriptHostIsAlive())
        return;
    if (FScriptIdleCheck check = s_idleCheck.load())
        check();
}

}  // namespace

void ScriptHostLookAgain() {
    if (s_lookHolds.load()) {
        s_lookDeferred.store(true);
        // The last walk may have ended between the two: one of the two
        // takes the deferred look.
        if (s_lookHolds.load() || !s_lookDeferred.exchange(false))
            return;
    }
    Look();
}

void ScriptHostHoldLooks() { s_lookHolds.fetch_add(1); }

void ScriptHostReleaseLooks() {
    if (s_lookHolds.fetch_sub(1) == 1 && s_lookDeferred.exchange(false))
        Look();
}

