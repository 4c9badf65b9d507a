#include "Tools/Services/PythonBindings/PyHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Hash.h"
#include "Core/Common/Stop.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/Event.h"
#include "Port/Window/MessageBox.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

std::atomic<bool> s_alive{false};
std::atomic<u32> s_entered{0};
std::atomic<int> s_exitCode{APP_EXIT_OK};
std::atomic<FScriptErrorDeviceStep> s_deviceStep{nullptr};
PyThreadState* s_mainState = nullptr;  // saved while the lock is given up
// The thread that started the interpreter: the one that handles signals.
pthread_t s_pythonThread;
std::atomic<bool> s_pythonThreadSet{false};
// Script code is running on the interpreter's thread (nesting depth).
std::atomic<u32> s_mainRunning{0};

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

bool ScriptHostInitialize(const char* scriptFolder) {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    // Text at the system boundary is UTF-8 whatever the locale says.
    preconfig.utf8_mode = 1;
    preconfig.parse_argv = 0;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) {
        ReportStatus("cannot start the interpreter", status);
        return false;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.buffered_stdio = 0;
    config.write_bytecode = 0;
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
    if (scriptFolder) {
        // Scripts import the modules beside them.
        PyObject* path = PySys_GetObject("path");  // borrowed
        PyObject* here = PyUnicode_FromString(scriptFolder);
        if (!path || !here || PyList_Insert(path, 0, here) != 0) {
            PyErr_Print();
            LogPrintf(LOG_ERROR, "ScriptHostInitialize: the script folder is not on sys.path");
        }
        Py_XDECREF(here);
    }
    return true;
}

namespace {

void ArmSignalHandlers();
PyObject* OnTermSignal(PyObject*, PyObject*);
PyMethodDef s_termHandlerDef = {"_zentorix_sigterm", OnTermSignal, METH_VARARGS,
                                "_zentorix_sigterm(signum, frame)\n\nEnds the run with SystemExit(128 + SIGTERM)."};

PyObject* OnIntSignal(PyObject*, PyObject*);
PyMethodDef s_intHandlerDef = {"_zentorix_sigint", OnIntSignal, METH_VARARGS,
                               "_zentorix_sigint(signum, frame)\n\nRaises KeyboardInterrupt."};

// SIGINT as the scripts see it: KeyboardInterrupt, the stop handed to them.
PyObject* OnIntSignal(PyObject*, PyObject*) {
    StopMarkHanded();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

// SIGTERM as the scripts see it: SystemExit with the code a shell expects.
PyObject* OnTermSignal(PyObject*, PyObject*) {
    StopMarkHanded();
    PyObject* code = PyLong_FromLong(APP_EXIT_SIGNAL_BASE + SIGTERM);
    if (code) {
        PyErr_SetObject(PyExc_SystemExit, code);
        Py_DECREF(code);
    }
    return nullptr;
}

// The interpreter's own handlers for the two signals (KeyboardInterrupt and
// SystemExit), called when the host forwards a signal to it; the process's
// handlers stay the host's.
void SetScriptSignalHandlers() {
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* intHandler = PyCFunction_New(&s_intHandlerDef, nullptr);
    PyObject* termHandler = PyCFunction_New(&s_termHandlerDef, nullptr);
    PyObject* a = intHandler ? PyObject_CallMethod(module, "signal", "iO", SIGINT, intHandler) : nullptr;
    PyObject* b = termHandler ? PyObject_CallMethod(module, "signal", "iO", SIGTERM, termHandler) : nullptr;
    if (!a || !b) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostStart: the scripts get no signals");
    }
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(termHandler);
    Py_XDECREF(intHandler);
    Py_XDECREF(module);
    ArmSignalHandlers();
}

}  // namespace

bool ScriptHostStart() {
    ASSERT(!s_alive.load());
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) {
        fprintf(stderr, "zentorix: cannot read the current folder: %s\n", strerror(errno));
        return false;
    }
    if (!ScriptHostInitialize(folder))
        return false;
    s_pythonThread = pthread_self();
    s_pythonThreadSet.store(true);
    SetScriptSignalHandlers();
    ScriptHostCountThreads();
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

namespace {

bool OnPythonThread() {
    return s_pythonThreadSet.load() && pthread_equal(pthread_self(), s_pythonThread);
}

}  // namespace

namespace {

// Threads other than the interpreter's that run script code now (handlers of
// the contexts createContext made): a signal reaches them as an asynchronous
// exception. One slot per thread, claimed on its outermost entry.
constexpr u32 SCRIPT_THREAD_SLOTS = 64;
std::atomic<unsigned long> s_scriptThreads[SCRIPT_THREAD_SLOTS];
thread_local u32 t_enterDepth = 0;
thread_local u32 t_slot = SCRIPT_THREAD_SLOTS;

void ClaimScriptThreadSlot() {
    unsigned long self = PyThread_get_thread_ident();
    for (u32 i = 0; i < SCRIPT_THREAD_SLOTS; ++i) {
        unsigned long none = 0;
        if (s_scriptThreads[i].compare_exchange_strong(none, self)) {
            t_slot = i;
            return;
        }
    }
    // More threads in script code than slots: this one is not interrupted
    // by a signal (the shut-down still reaches it).
    t_slot = SCRIPT_THREAD_SLOTS;
}

}  // namespace

bool ScriptHostEnter(PyGILState_STATE* state) {
    s_entered.fetch_add(1);
    if (!s_alive.load()) {
        s_entered.fetch_sub(1);
        return false;
    }
    *state = PyGILState_Ensure();
    if (OnPythonThread())
        s_mainRunning.fetch_add(1);
    else if (t_enterDepth++ == 0)
        ClaimScriptThreadSlot();
    return true;
}

void ScriptHostLeave(PyGILState_STATE state) {
    if (OnPythonThread()) {
        s_mainRunning.fetch_sub(1);
    } else if (--t_enterDepth == 0 && t_slot < SCRIPT_THREAD_SLOTS) {
        s_scriptThreads[t_slot].store(0);
        t_slot = SCRIPT_THREAD_SLOTS;
    }
    PyGILState_Release(state);
    s_entered.fetch_sub(1);
}

void ScriptHostRunBegin() { s_mainRunning.fetch_add(1); }
void ScriptHostRunEnd() { s_mainRunning.fetch_sub(1); }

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
        ScriptHostReleaseThreadsAfterStop();
        // The start script's globals are cleared by the interpreter's end
        // even when a daemon thread that is winding down still refers to
        // them (its frames are never freed): the objects there go, and the
        // handles they hold with them. The module is kept for that.
        Py_XINCREF(PyImport_AddModule("__main__"));
        if (PyErr_Occurred())
            PyErr_Clear();
        // A signal forwarded after the last script code ran has done its
        // work (the run ends): it must not fire inside an atexit handler.
        if (PyErr_CheckSignals() != 0)
            PyErr_Clear();
        // The atexit functions run after every stop so far: only a later one
        // ends their long calls and sleeps.
        StopMarkHanded();
        Py_CLEAR(s_deferredType);
        Py_CLEAR(s_deferredValue);
        Py_CLEAR(s_deferredTraceback);
        if (Py_FinalizeEx() != 0)
            LogPrintf(LOG_ERROR, "ScriptHostShutdown: the interpreter did not finish cleanly");
        // The interpreter puts back the default actions of the signals it
        // had handlers for: the rest of the shut-down keeps the host's.
        ArmSignalHandlers();
    }
    PyTrackReleaseAll();
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

namespace {

// The handlers only write the signal number into a pipe; a thread of the
// host's own reads it and does the work outside signal context.
int s_signalPipe[2] = {-1, -1};
std::atomic<u32> s_signalCount[2];  // SIGINT, SIGTERM

// Interrupts a blocking call of the interpreter's thread (time.sleep, a
// read) so that the interpreter looks at the forwarded signal at once.
int WakeSignal() { return SIGRTMIN + 1; }

// The signal the interpreter's thread is to take as its own (0: none).
std::atomic<int> s_pendingInterrupt{0};

// Runs on the interpreter's thread. The interpreter looks at a tripped
// signal only where its eval loop is told to, and it tells it only when the
// signal is tripped on its own main thread: tripped here, a busy loop
// (`while True: pass`) stops as promptly as a blocking call returns.
void OnWakeSignal(int) {
    int saved = errno;
    int signum = s_pendingInterrupt.exchange(0);
    // The shut-down runs on this same thread: alive here means the
    // interpreter is not being finalised under this handler.
    if (signum && s_alive.load())
        PyErr_SetInterruptEx(signum);
    // A message wait (panel.advanceAll(True)) ends too, also one that was
    // about to begin: its caller then sees the tripped signal.
    PortWindowInterruptWait();
    errno = saved;
}

// Raises the signal's exception in every other thread that runs script code
// now (KeyboardInterrupt, or SystemExit for SIGTERM; the exit code is set
// already). Caller counts in s_entered and has seen the interpreter alive.
void InterruptScriptThreads(int signum) {
    bool any = false;
    for (auto& slot : s_scriptThreads)
        any |= slot.load() != 0;
    if (!any)
        return;
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* type = signum == SIGINT ? PyExc_KeyboardInterrupt : PyExc_SystemExit;
    for (auto& slot : s_scriptThreads)
        if (unsigned long id = slot.load())
            PyThreadState_SetAsyncExc(id, type);
    PyGILState_Release(state);
}

void OnProcessSignal(int signum) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signum);
    ssize_t written = write(s_signalPipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

void ArmSignalHandlers() {
    if (s_signalPipe[1] < 0)
        return;
    struct sigaction action = {};
    action.sa_handler = OnProcessSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void ForwardSignal(int signum) {
    std::atomic<u32>& count = s_signalCount[signum == SIGINT ? 0 : 1];
    if (count.fetch_add(1) > 0) {
        // A second one while the run ends: end now, by the signal itself.
        // (This thread blocks the signal: the process takes it elsewhere.)
        signal(signum, SIG_DFL);
        kill(getpid(), signum);
        _exit(APP_EXIT_SIGNAL_BASE + signum);
    }
    AppSetExitCode(APP_EXIT_SIGNAL_BASE + signum);
    // Modal waits and long native loops see it from here on.
    StopRequest(signum);
    // Script code that is running now gets the interpreter's own reaction
    // (KeyboardInterrupt, SystemExit); a run that waits for events ends.
    s_entered.fetch_add(1);
    if (s_alive.load()) {
        if (s_mainRunning.load() && s_pythonThreadSet.load()) {
            // Tripped on the interpreter's own thread, which also leaves a
            // blocking call (time.sleep, a read) at once.
            s_pendingInterrupt.store(signum);
            pthread_kill(s_pythonThread, WakeSignal());
        }
        InterruptScriptThreads(signum);
    }
    s_entered.fetch_sub(1);
    EventShutdown();
}

void* SignalThread(void*) {
    for (;;) {
        unsigned char byte;
        ssize_t n = read(s_signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return nullptr;
        ForwardSignal(byte);
    }
}

}  // namespace

void ScriptHostInstallSignals() {
    if (s_signalPipe[1] >= 0)
        return;
    // A closed output pipe is an error the script sees (BrokenPipeError).
    signal(SIGPIPE, SIG_IGN);
    struct sigaction wake = {};
    wake.sa_handler = OnWakeSignal;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no restart: the blocking call returns EINTR
    sigaction(WakeSignal(), &wake, nullptr);
    if (pipe2(s_signalPipe, O_CLOEXEC) != 0) {
        LogPrintf(LOG_ERROR, "ScriptHostInstallSignals: no pipe: %s", strerror(errno));
        return;
    }
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The reading thread takes no signal of the two itself.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    int error = pthread_create(&thread, &attr, SignalThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        LogPrintf(LOG_ERROR, "ScriptHostInstallSignals: no signal thread: %s", strerror(error));
        return;
    }
    ArmSignalHandlers();
}

bool ScriptHostRaiseStop() {
    if (!StopPending())
        return false;
    StopMarkHanded();
    if (OnPythonThread()) {
        // The forwarded signal, once it has reached the interpreter, raises
        // the exception itself (and is not raised a second time later).
        s_pendingInterrupt.exchange(0);
        if (PyErr_CheckSignals() != 0)
            return true;
    }
    if (StopSignal() == SIGTERM) {
        PyObject* code = PyLong_FromLong(APP_EXIT_SIGNAL_BASE + SIGTERM);
        if (code) {
            PyErr_SetObject(PyExc_SystemExit, code);
            Py_DECREF(code);
        }
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    return true;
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

namespace {

// Prints the pending error through sys.excepthook as the interpreter's error
// printer would, and clears it, without letting the hook end the process: a
// SystemExit the hook raises gives its code (*hookExit set). A hook that
// raises anything else is reported after the error with the default printer.
void PrintError(bool* hookExit) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    bool printed = false;
    if (hook && hook != Py_None) {
        PyObject* result = PyObject_CallFunctionObjArgs(hook, type ? type : Py_None, value ? value : Py_None,
                                                        traceback ? traceback : Py_None, nullptr);
        if (result) {
            printed = true;
            Py_DECREF(result);
        } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            printed = true;
            *hookExit = true;
            AppSetExitCode(TakeSystemExitCode());
        } else {
            fprintf(stderr, "Error in sys.excepthook:\n");
            PyObject *hookType, *hookValue, *hookTraceback;
            PyErr_Fetch(&hookType, &hookValue, &hookTraceback);
            PyErr_NormalizeException(&hookType, &hookValue, &hookTraceback);
            PyErr_Display(hookType, hookValue, hookTraceback);
            Py_XDECREF(hookType);
            Py_XDECREF(hookValue);
            Py_XDECREF(hookTraceback);
            fprintf(stderr, "\nOriginal exception was:\n");
        }
    }
    if (!printed && type)
        PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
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
    bool hookExit = false;
    for (auto& error : pending) {
        if (!error[0])
            continue;
        PyErr_Restore(error[0], error[1], error[2]);
        if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            int code = TakeSystemExitCode();
            AppSetExitCode(code);
            continue;
        }
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            // Ctrl-C: the traceback as the interpreter shows it, no box.
            AppSetExitCode(APP_EXIT_SIGNAL_BASE + SIGINT);
            PrintError(&hookExit);
            continue;
        }
        if (!stepped) {
            stepped = true;
            if (FScriptErrorDeviceStep step = s_deviceStep.load())
                step();
        }
        PrintError(&hookExit);
        failed = true;
    }
    if (!failed)
        return;
    // The other script threads run while the box waits. A stop closes it and
    // its signal's exit code is the run's: the box is set aside for it.
    if (!StopPending()) {
        Py_BEGIN_ALLOW_THREADS
        PortMessageBox(nullptr, SCRIPT_ERROR_TEXT, u"", PORT_MB_OK);
        Py_END_ALLOW_THREADS
    }
    if (!hookExit)
        AppSetExitCode(APP_EXIT_SCRIPT_ERROR);
}

// ---------------------------------------------------------------------------
// Tracked handles and objects
// ---------------------------------------------------------------------------

namespace {

// A tracked value, found by its address: a script drops its objects in any
// order, so leaving the table costs the same for the newest as for the
// oldest. The table's full list keeps the order of tracking for the release
// at shut-down. A value tracked twice (two script objects holding one handle)
// has one node with a count.
struct PyTrackKey {
    void* value = nullptr;
    u32 GetHash() const {
        const u64 bits = u64(reinterpret_cast<unsigned_ptr>(value)) * 0x9E3779B97F4A7C15ull;
        return u32(bits >> 32);
    }
    bool operator==(const PyTrackKey& other) const { return value == other.value; }
};

struct PyTrackNode : PyTrackKey {
    u32       count = 0;
    CHashLink link;
};

struct PyTrackTable {
    THash<PyTrackNode, PyTrackKey> nodes;
    u32 count = 0;   // values tracked, each time counted
    PyTrackTable() { nodes.Init(LIST_LINK_OFFSET(PyTrackNode, link), HASH_MIN_SLOTS); }
};

// Script objects come and go on every script thread (and native code adds
// and drops its own values without the interpreter lock): one lock guards
// both tables.
CCritSect s_trackLock;

PyTrackTable& HandleTable() {
    static PyTrackTable s_table;
    return s_table;
}

PyTrackTable& ObjectTable() {
    static PyTrackTable s_table;
    return s_table;
}

void TrackAdd(PyTrackTable& table, void* value) {
    CCritSectLock lock(s_trackLock);
    PyTrackKey key;
    key.value = value;
    PyTrackNode* node = table.nodes.Find(key);
    if (!node) {
        node = new (MEMALLOC(sizeof(PyTrackNode))) PyTrackNode;
        node->value = value;
        table.nodes.Insert(node, key.GetHash());
    }
    ++node->count;
    ++table.count;
}

void TrackRemove(PyTrackTable& table, void* value, const char* what) {
    PyTrackNode* gone = nullptr;
    {
        CCritSectLock lock(s_trackLock);
        PyTrackKey key;
        key.value = value;
        PyTrackNode* node = table.nodes.Find(key);
        if (node) {
            --table.count;
            if (!--node->count) {
                table.nodes.Remove(node);
                gone = node;
            }
        }
        if (!node) {
            ASSERTMSG(0, what);
            return;
        }
    }
    if (gone) {
        gone->~PyTrackNode();
        MemFree(gone);
    }
}

u32 TrackCount(PyTrackTable& table) {
    CCritSectLock lock(s_trackLock);
    return table.count;
}

void TrackFree(PyTrackTable& table) {
    CCritSectLock lock(s_trackLock);
    while (PyTrackNode* node = table.nodes.Head()) {
        table.nodes.Remove(node);
        node->~PyTrackNode();
        MemFree(node);
    }
    table.count = 0;
}

}  // namespace

void PyTrackAddHandle(HandleRec* handle) { TrackAdd(HandleTable(), handle); }
void PyTrackRemoveHandle(HandleRec* handle) { TrackRemove(HandleTable(), handle, "tracked handle"); }
void PyTrackAddObject(IRefCount* object) { TrackAdd(ObjectTable(), object); }
void PyTrackRemoveObject(IRefCount* object) { TrackRemove(ObjectTable(), object, "tracked object"); }
u32 PyTrackGetHandleCount() { return TrackCount(HandleTable()); }
u32 PyTrackGetObjectCount() { return TrackCount(ObjectTable()); }

namespace {
FPyTrackKeep s_trackKeep = nullptr;
}  // namespace

void PyTrackSetKeepTest(FPyTrackKeep test) { s_trackKeep = test; }

void PyTrackReleaseAll() {
    // After finalisation, on the shut-down's thread: a close may drop
    // another tracked value, so the lock is not held across it.
    THash<PyTrackNode, PyTrackKey>& handles = HandleTable().nodes;
    for (PyTrackNode* node = handles.Head(); node; node = handles.Next(node)) {
        HHandle handle = static_cast<HHandle>(node->value);
        for (u32 i = 0; i < node->count; ++i) {
            if (s_trackKeep && s_trackKeep(handle))
                HandleAbandon(handle);
            else
                HandleClose(handle);
        }
    }
    THash<PyTrackNode, PyTrackKey>& objects = ObjectTable().nodes;
    for (PyTrackNode* node = objects.Head(); node; node = objects.Next(node))
        for (u32 i = 0; i < node->count; ++i)
            static_cast<IRefCount*>(node->value)->Release();
    TrackFree(HandleTable());
    TrackFree(ObjectTable());
}
