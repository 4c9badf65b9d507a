#include "Tools/Services/PythonBindings/PyHost.h"

#include <sched.h>

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/List.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Port/Window/MessageBox.h"
#include "Services/Handle/Handle.h"

namespace {

std::atomic<bool> s_alive{false};
std::atomic<u32> s_entered{0};
std::atomic<int> s_exitCode{APP_EXIT_OK};
std::atomic<FScriptErrorDeviceStep> s_deviceStep{nullptr};
PyThreadState* s_mainState = nullptr;  // saved while the lock is given up

// The first error of an unchecked callback, kept until the next check.
PyObject* s_deferredType = nullptr;
PyObject* s_deferredValue = nullptr;
PyObject* s_deferredTraceback = nullptr;

// Set when the shut-down begins. Never destroyed: a script thread may still
// be on its way out of the wait when the process ends.
CSyncEvent& ShutdownBegun() {
    static CSyncEvent* s_event = new CSyncEvent(false, false);
    return *s_event;
}

const char16_t SCRIPT_ERROR_TEXT[] = u"Script errors encountered";

void ReportStatus(const char* what, PyStatus status) {
    fprintf(stderr, "zentorix: %s: %s%s%s\n", what, status.func ? status.func : "",
            status.func ? ": " : "", status.err_msg ? status.err_msg : "failed");
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and shut-down
// ---------------------------------------------------------------------------

bool ScriptHostStart() {
    ASSERT(!s_alive.load());
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) {
        ReportStatus("cannot start the interpreter", status);
        return false;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    config.user_site_directory = 0;
    config.write_bytecode = 0;
    config.buffered_stdio = 0;
    config.parse_argv = 0;
    status = PyConfig_SetBytesString(&config, &config.program_name, ZX_PYTHON_PROGRAM);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    // The interpreter may have put handlers of its own in place of the
    // engine's fault handlers.
    ErrorReinstallHandlers();
    if (PyStatus_Exception(status)) {
        ReportStatus("cannot start the interpreter", status);
        return false;
    }
    // Scripts import the modules beside them: the script's folder is the
    // current directory, and '' names it on the search path.
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* here = PyUnicode_FromString("");
    if (!path || !here || PyList_Insert(path, 0, here) != 0) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostStart: the script folder is not on sys.path");
    }
    Py_XDECREF(here);
    s_mainState = nullptr;
    s_alive.store(true);
    return true;
}

void ScriptHostReleaseLock() {
    ASSERT(s_alive.load() && !s_mainState);
    s_mainState = PyEval_SaveThread();
}

bool ScriptHostIsAlive() { return s_alive.load(); }

void ScriptHostSetAliveForTest(bool alive) { s_alive.store(alive); }

bool ScriptHostEnter(PyGILState_STATE* state) {
    s_entered.fetch_add(1);
    if (!s_alive.load()) {
        s_entered.fetch_sub(1);
        return false;
    }
    *state = PyGILState_Ensure();
    return true;
}

void ScriptHostLeave(PyGILState_STATE state) {
    PyGILState_Release(state);
    s_entered.fetch_sub(1);
}

void ScriptHostWaitForShutdown() { ShutdownBegun().Wait(); }

void ScriptHostShutdown() {
    if (s_alive.exchange(false)) {
        ShutdownBegun().Set();
        // Calls that entered before the flag fell finish first (they run on
        // other workers; this thread holds no interpreter lock now).
        while (s_entered.load())
            sched_yield();
        if (s_mainState) {
            PyEval_RestoreThread(s_mainState);
            s_mainState = nullptr;
        }
        Py_CLEAR(s_deferredType);
        Py_CLEAR(s_deferredValue);
        Py_CLEAR(s_deferredTraceback);
        if (Py_FinalizeEx() != 0)
            LogPrintf(LOG_ERROR, "ScriptHostShutdown: the interpreter did not finish cleanly");
    }
    PyTrackReleaseAll();
}

// ---------------------------------------------------------------------------
// Exit code
// ---------------------------------------------------------------------------

void AppSetExitCode(int code) {
    int expected = APP_EXIT_OK;
    if (code != APP_EXIT_OK)
        s_exitCode.compare_exchange_strong(expected, code);
}

int AppGetExitCode() { return s_exitCode.load(); }

// ---------------------------------------------------------------------------
// Script errors
// ---------------------------------------------------------------------------

void ScriptErrorSetDeviceStep(FScriptErrorDeviceStep step) { s_deviceStep.store(step); }

void ScriptErrorDefer() {
    if (!PyErr_Occurred())
        return;
    if (s_deferredType) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&s_deferredType, &s_deferredValue, &s_deferredTraceback);
}

bool ScriptErrorRestoreDeferred() {
    if (!s_deferredType)
        return false;
    if (PyErr_Occurred()) {
        // Both: the older one goes first, the newer one is dropped.
        PyErr_Clear();
    }
    PyErr_Restore(s_deferredType, s_deferredValue, s_deferredTraceback);
    s_deferredType = s_deferredValue = s_deferredTraceback = nullptr;
    return true;
}

bool ScriptErrorPending() { return s_deferredType || PyErr_Occurred(); }

namespace {

// The exit code of a pending SystemExit (cleared): None is 0, an int is
// itself, anything else is printed and counts as 1.
int TakeSystemExitCode() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    int code = 1;
    PyObject* arg = value ? PyObject_GetAttrString(value, "code") : nullptr;
    if (!arg) {
        PyErr_Clear();
    } else if (arg == Py_None) {
        code = 0;
    } else if (PyLong_Check(arg)) {
        long n = PyLong_AsLong(arg);
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            n = 1;
        }
        code = int(n);
    } else {
        PyObject_Print(arg, stderr, Py_PRINT_RAW);
        fputc('\n', stderr);
        PyErr_Clear();
    }
    Py_XDECREF(arg);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return code;
}

}  // namespace

void ScriptErrorReport() {
    // An error set aside by an unchecked callback is the older one: it goes
    // first, the current one after it.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* pending[2][3] = {{s_deferredType, s_deferredValue, s_deferredTraceback},
                               {type, value, traceback}};
    s_deferredType = s_deferredValue = s_deferredTraceback = nullptr;
    bool failed = false;
    bool stepped = false;
    for (auto& error : pending) {
        if (!error[0])
            continue;
        PyErr_Restore(error[0], error[1], error[2]);
        if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            int code = TakeSystemExitCode();
            AppSetExitCode(code);
            continue;
        }
        if (!stepped) {
            stepped = true;
            if (FScriptErrorDeviceStep step = s_deviceStep.load())
                step();
        }
        PyErr_PrintEx(0);
        failed = true;
    }
    if (!failed)
        return;
    AppSetExitCode(APP_EXIT_SCRIPT_ERROR);
    Py_BEGIN_ALLOW_THREADS
    PortMessageBox(nullptr, SCRIPT_ERROR_TEXT, u"", PORT_MB_OK);
    Py_END_ALLOW_THREADS
}

// ---------------------------------------------------------------------------
// Tracked handles and objects
// ---------------------------------------------------------------------------

namespace {

struct PyTrackNode {
    void* value;
    TLink<PyTrackNode> link;
};

TList<PyTrackNode>& HandleList() {
    static TList<PyTrackNode> s_list(LIST_LINK_OFFSET(PyTrackNode, link));
    return s_list;
}

TList<PyTrackNode>& ObjectList() {
    static TList<PyTrackNode> s_list(LIST_LINK_OFFSET(PyTrackNode, link));
    return s_list;
}

void TrackAdd(TList<PyTrackNode>& list, void* value) {
    PyTrackNode* node = new (MEMALLOC(sizeof(PyTrackNode))) PyTrackNode;
    node->value = value;
    list.LinkTail(node);
}

void TrackRemove(TList<PyTrackNode>& list, void* value, const char* what) {
    for (PyTrackNode* node = list.Head(); node; node = list.Next(node)) {
        if (node->value == value) {
            node->~PyTrackNode();
            MemFree(node);
            return;
        }
    }
    ASSERTMSG(0, what);
}

u32 TrackCount(TList<PyTrackNode>& list) {
    u32 count = 0;
    for (PyTrackNode* node = list.Head(); node; node = list.Next(node))
        ++count;
    return count;
}

void TrackFree(TList<PyTrackNode>& list) {
    while (PyTrackNode* node = list.Head()) {
        node->~PyTrackNode();
        MemFree(node);
    }
}

}  // namespace

void PyTrackAddHandle(HandleRec* handle) { TrackAdd(HandleList(), handle); }
void PyTrackRemoveHandle(HandleRec* handle) { TrackRemove(HandleList(), handle, "tracked handle"); }
void PyTrackAddObject(IRefCount* object) { TrackAdd(ObjectList(), object); }
void PyTrackRemoveObject(IRefCount* object) { TrackRemove(ObjectList(), object, "tracked object"); }
u32 PyTrackGetHandleCount() { return TrackCount(HandleList()); }
u32 PyTrackGetObjectCount() { return TrackCount(ObjectList()); }

void PyTrackReleaseAll() {
    for (PyTrackNode* node = HandleList().Head(); node; node = HandleList().Next(node))
        HandleClose(static_cast<HHandle>(node->value));
    for (PyTrackNode* node = ObjectList().Head(); node; node = ObjectList().Next(node))
        static_cast<IRefCount*>(node->value)->Release();
    TrackFree(HandleList());
    TrackFree(ObjectList());
}
