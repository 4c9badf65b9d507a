// The script host: the interpreter's start and shut-down, the signals that
// end a run, the exit code, script errors and the handles and objects
// scripts track.
//
// Sections:
// [SECTION] Start and shut-down
// [SECTION] Signals
// [SECTION] Exit code
// [SECTION] Script errors
// [SECTION] Tracked handles and objects
#include "Tools/Services/PythonBindings/PyHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Common/Stop.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/Event.h"
#include "Port/Window/MessageBox.h"
#include "Tools/Services/PythonBindings/PyEvent.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/PythonBindings/PyAddressTable.h"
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
// The signal the interpreter's thread is to take as its own (0: none): set
// by every first signal, taken by the wake on that thread or by the start
// script's beginning (a stop that came while the program started).
std::atomic<int> s_pendingInterrupt{0};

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
// [SECTION] Start and shut-down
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
void SetWakeupPipe(bool on);
PyObject* OnTermSignal(PyObject*, PyObject*);
PyMethodDef s_termHandlerDef = {
    "_zentorix_sigterm", OnTermSignal, METH_VARARGS,
    "_zentorix_sigterm(signum, frame)\n\nEnds the run with SystemExit(128 + signum) (SIGTERM, SIGHUP)."};

PyObject* OnIntSignal(PyObject*, PyObject*);
PyMethodDef s_intHandlerDef = {"_zentorix_sigint", OnIntSignal, METH_VARARGS,
                               "_zentorix_sigint(signum, frame)\n\nRaises KeyboardInterrupt."};

// SIGINT as the scripts see it: KeyboardInterrupt, the stop handed to them.
PyObject* OnIntSignal(PyObject*, PyObject*) {
    StopMarkHanded();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

// SIGTERM and SIGHUP (a closed terminal, a dropped session) as the scripts
// see them: SystemExit with the code a shell expects.
PyObject* OnTermSignal(PyObject*, PyObject* args) {
    StopMarkHanded();
    int signum = SIGTERM;
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1 && PyLong_Check(PyTuple_GET_ITEM(args, 0)))
        signum = int(PyLong_AsLong(PyTuple_GET_ITEM(args, 0)));
    if (signum != SIGHUP)
        signum = SIGTERM;
    PyObject* code = PyLong_FromLong(APP_EXIT_SIGNAL_BASE + signum);
    if (code) {
        PyErr_SetObject(PyExc_SystemExit, code);
        Py_DECREF(code);
    }
    return nullptr;
}

// The interpreter's own handlers for the three signals (KeyboardInterrupt,
// SystemExit), called when the host forwards a signal to it; the process's
// handlers stay the host's. The interpreter sets its own process handler
// with each: until the host's are armed again, a signal it takes is also
// written to the host's pipe (its wake-up descriptor), so that none is lost.
void SetScriptSignalHandlers() {
    SetWakeupPipe(true);
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* intHandler = PyCFunction_New(&s_intHandlerDef, nullptr);
    PyObject* termHandler = PyCFunction_New(&s_termHandlerDef, nullptr);
    PyObject* a = intHandler ? PyObject_CallMethod(module, "signal", "iO", SIGINT, intHandler) : nullptr;
    PyObject* b = termHandler ? PyObject_CallMethod(module, "signal", "iO", SIGTERM, termHandler) : nullptr;
    PyObject* c = termHandler ? PyObject_CallMethod(module, "signal", "iO", SIGHUP, termHandler) : nullptr;
    if (!a || !b || !c) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostStart: the scripts get no signals");
    }
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(c);
    Py_XDECREF(termHandler);
    Py_XDECREF(intHandler);
    Py_XDECREF(module);
    ArmSignalHandlers();
    SetWakeupPipe(false);
    // What the interpreter's handler took meanwhile reached the host through
    // the pipe: the host hands it to the start script. Not here.
    if (PyErr_CheckSignals() != 0)
        PyErr_Clear();
}

// Before the interpreter ends: it would put back the default action of every
// signal it has a handler for, and a signal in the rest of its end would end
// the process by itself. Setting its handlers to "ignore" would ignore the
// process's signals too until the host's handlers are armed again (the
// system discards one that comes meanwhile, and the run would end with code
// 0). Its table is changed instead, the process's handlers never: the signal
// module, run once more, reads the process's handlers again and finds the
// host's for the three (none of its business, so left as they are at its
// end). The handlers a script set for other signals are set again after it.
void DropScriptSignalHandlers() {
    static const char kDrop[] =
        "import _imp, signal, types\n"
        "def _zentorix_drop(hosts):\n"
        "    kept = {}\n"
        "    for n in signal.valid_signals():\n"
        "        h = None if n in hosts else signal.getsignal(n)\n"
        "        if callable(h):\n"
        "            kept[n] = h\n"
        "    _imp.exec_builtin(_imp.create_builtin(types.SimpleNamespace(name='_signal')))\n"
        "    for n, h in kept.items():\n"
        "        signal.signal(n, h)\n"
        "_zentorix_drop(hosts)\n";
    // A script may have set a handler of the interpreter's for one of the
    // three: the host's takes its place (one handler for another, no gap).
    ArmSignalHandlers();
    PyObject* globals = PyDict_New();
    PyObject* hosts = Py_BuildValue("(iii)", SIGINT, SIGTERM, SIGHUP);
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* r = nullptr;
    if (globals && hosts && builtins && PyDict_SetItemString(globals, "__builtins__", builtins) == 0 &&
        PyDict_SetItemString(globals, "hosts", hosts) == 0)
        r = PyRun_String(kDrop, Py_file_input, globals, globals);
    if (!r) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostShutdown: the interpreter keeps its signal handlers");
    }
    Py_XDECREF(r);
    Py_XDECREF(hosts);
    Py_XDECREF(globals);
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
// Beside each slot, and for the interpreter's thread: the count the DESTROY
// walk it runs now is measured from (StopWalkBase; NO_WALK: none). A stop
// counted by then, and the first one, is not forwarded to it.
constexpr u32 NO_WALK = 0xffffffffu;
std::atomic<u32> s_slotWalk[SCRIPT_THREAD_SLOTS];
std::atomic<u32> s_mainWalk{NO_WALK};

// Whether a stop forwarded now (the count now) comes after the walk began.
bool AfterWalk(u32 walk) { return walk == NO_WALK || StopAfterWalk(walk); }
thread_local u32 t_enterDepth = 0;
thread_local u32 t_slot = SCRIPT_THREAD_SLOTS;

void ClaimScriptThreadSlot() {
    unsigned long self = PyThread_get_thread_ident();
    for (u32 i = 0; i < SCRIPT_THREAD_SLOTS; ++i) {
        unsigned long none = 0;
        if (s_scriptThreads[i].compare_exchange_strong(none, self)) {
            s_slotWalk[i].store(NO_WALK);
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

u32 ScriptHostWalkBegin() {
    StopMarkHanded();
    const u32 epoch = StopWalkBase();
    const bool main = OnPythonThread();
    const u32 saved = main ? s_mainWalk.exchange(epoch) : NO_WALK;
    if (main)
        s_pendingInterrupt.exchange(0);
    // Forwarded, tripped in the interpreter, not raised yet: handed now
    // (the interpreter runs its handlers on its main thread only).
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyErr_CheckSignals() != 0) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            PyErr_Clear();
        else
            ScriptErrorDefer();  // a script's own signal handler failed: reported
    }
    PyErr_Restore(type, value, traceback);
    if (main)
        return saved;
    if (t_slot < SCRIPT_THREAD_SLOTS)
        return s_slotWalk[t_slot].exchange(epoch);
    return NO_WALK;
}

void ScriptHostWalkEnd(u32 saved) {
    if (OnPythonThread())
        s_mainWalk.store(saved);
    else if (t_slot < SCRIPT_THREAD_SLOTS)
        s_slotWalk[t_slot].store(saved);
}

void ScriptHostRunBegin() {
    s_mainRunning.fetch_add(1);
    // A stop that came after the handlers were armed but before the start
    // script began (while the program started) is raised at its first line.
    // A signal forwarded from here on wakes this thread itself.
    if (int signum = s_pendingInterrupt.exchange(0))
        PyErr_SetInterruptEx(signum);
}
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
        // What those calls bound meanwhile: the last DESTROY walk.
        if (Py_IsInitialized() && PyGILState_Check())
            PyEventEndRun();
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
        DropScriptSignalHandlers();
        // The atexit functions run after every stop so far: only a later one
        // ends their long calls and sleeps.
        StopMarkHanded();
        Py_CLEAR(s_deferredType);
        Py_CLEAR(s_deferredValue);
        Py_CLEAR(s_deferredTraceback);
        if (Py_FinalizeEx() != 0)
            LogPrintf(LOG_ERROR, "ScriptHostShutdown: the interpreter did not finish cleanly");
        // Whatever the scripts set meanwhile, the rest of the shut-down
        // keeps the host's handlers.
        ArmSignalHandlers();
    }
    PyTrackReleaseAll();
}

// ---------------------------------------------------------------------------
// [SECTION] Signals
// ---------------------------------------------------------------------------

namespace {

// The handlers only write the signal number into a pipe; a thread of the
// host's own reads it and does the work outside signal context.
int s_signalPipe[2] = {-1, -1};
std::atomic<u32> s_signalCount[3];  // SIGINT, SIGTERM, SIGHUP
// The run's end has passed (the main routine returned): a signal then only
// gives the exit code.
std::atomic<bool> s_runOver{false};
// The process has taken its exit code (ScriptHostTakeExitCode): a signal
// then ends it at once. The lock orders the taking against a signal's code.
std::mutex s_exitCodeLock;
bool s_exitCodeTaken = false;
// The same for the handlers, which end the process themselves from then on:
// the signal thread may not be woken before the exit ends every thread.
std::atomic<bool> s_exitCodeGone{false};
// The code of the first signal a handler of the host's caught: the exit
// code of one whose forwarding had not run when the code was taken.
std::atomic<int> s_caughtCode{0};

u32 SignalSlot(int signum) { return signum == SIGINT ? 0 : signum == SIGTERM ? 1 : 2; }

// Interrupts a blocking call of the interpreter's thread (time.sleep, a
// read) so that the interpreter looks at the forwarded signal at once.
int WakeSignal() { return SIGRTMIN + 1; }

// Runs on the interpreter's thread. The interpreter looks at a tripped
// signal only where its eval loop is told to, and it tells it only when the
// signal is tripped on its own main thread: tripped here, a busy loop
// (`while True: pass`) stops as promptly as a blocking call returns.
void OnWakeSignal(int) {
    int saved = errno;
    int signum = s_pendingInterrupt.exchange(0);
    // The shut-down runs on this same thread: alive here means the
    // interpreter is not being finalised under this handler.
    // Not into a DESTROY walk, unless a stop came after the first and after
    // the walk began (the walk is the end the first stop asks for; the kill
    // may come late: the walk took the stop as handed).
    if (signum && s_alive.load() && AfterWalk(s_mainWalk.load()))
        PyErr_SetInterruptEx(signum);
    // A message wait (panel.advanceAll(True)) ends too, also one that was
    // about to begin: its caller then sees the tripped signal.
    PortWindowInterruptWait();
    errno = saved;
}

// Raises the signal's exception in every other thread that runs script code
// now (KeyboardInterrupt, or SystemExit for SIGTERM and SIGHUP; the exit code
// is set already). Caller counts in s_entered and has seen the interpreter alive.
void InterruptScriptThreads(int signum) {
    bool any = false;
    for (auto& slot : s_scriptThreads)
        any |= slot.load() != 0;
    if (!any)
        return;
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* type = signum == SIGINT ? PyExc_KeyboardInterrupt : PyExc_SystemExit;
    // Under the lock: a thread that left its handler since and began a
    // DESTROY walk (on a new thread state with the same id) has marked it.
    for (u32 i = 0; i < SCRIPT_THREAD_SLOTS; ++i)
        if (unsigned long id = s_scriptThreads[i].load())
            if (AfterWalk(s_slotWalk[i].load()))
                PyThreadState_SetAsyncExc(id, type);
    PyGILState_Release(state);
}

void OnProcessSignal(int signum) {
    // Before the look at the exit code: the taking sees this, or this the
    // taking (both in one order).
    int none = 0;
    s_caughtCode.compare_exchange_strong(none, APP_EXIT_SIGNAL_BASE + signum);
    if (s_exitCodeGone.load()) {
        const int code = s_exitCode.load();
        _exit(code != APP_EXIT_OK ? code : APP_EXIT_SIGNAL_BASE + signum);
    }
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
    sigaction(SIGHUP, &action, nullptr);
}

// The pipe as the interpreter's wake-up descriptor (its own handler writes
// the signal's number there too), or none.
void SetWakeupPipe(bool on) {
    if (s_signalPipe[1] < 0)
        return;
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* r = module ? PyObject_CallMethod(module, "set_wakeup_fd", "i", on ? s_signalPipe[1] : -1) : nullptr;
    if (!r) {
        PyErr_Print();
        LogPrintf(LOG_ERROR, "ScriptHostStart: the interpreter's wake-up descriptor is not the host's");
    }
    Py_XDECREF(r);
    Py_XDECREF(module);
}

void ForwardSignal(int signum) {
    if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP)
        return;
    std::atomic<u32>& count = s_signalCount[SignalSlot(signum)];
    if (count.fetch_add(1) > 0) {
        // A second one while the run ends: end now, by the signal itself.
        // (This thread blocks the signal: the process takes it elsewhere.)
        signal(signum, SIG_DFL);
        kill(getpid(), signum);
        _exit(APP_EXIT_SIGNAL_BASE + signum);
    }
    {
        std::lock_guard<std::mutex> hold(s_exitCodeLock);
        AppSetExitCode(APP_EXIT_SIGNAL_BASE + signum);
        // The main routine has returned with the code it had: the rest of
        // the process's exit would end it with that one.
        if (s_exitCodeTaken)
            _exit(AppGetExitCode());
    }
    // Modal waits and long native loops see it from here on.
    StopRequest(signum);
    // The services are going: nothing else is left to stop.
    if (s_runOver.load())
        return;
    // Taken by the wake below, or by the start script's first line when it
    // has not begun yet (ScriptHostRunBegin): before that, nothing runs
    // that the signal could interrupt.
    s_pendingInterrupt.store(signum);
    // Script code that is running now gets the interpreter's own reaction
    // (KeyboardInterrupt, SystemExit); a run that waits for events ends.
    s_entered.fetch_add(1);
    if (s_alive.load()) {
        if (s_mainRunning.load() && s_pythonThreadSet.load()) {
            // Tripped on the interpreter's own thread, which also leaves a
            // blocking call (time.sleep, a read) at once.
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
    // The interpreter's own handler writes there too while it is the
    // process's (ScriptHostStart): it takes no wait.
    fcntl(s_signalPipe[1], F_SETFL, fcntl(s_signalPipe[1], F_GETFL) | O_NONBLOCK);
    // The reading thread takes no signal of the three itself.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    int error = pthread_create(&thread, &attr, SignalThread, nullptr);
    if (error == 0)
        pthread_setname_np(thread, "zx-signals");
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
    if (StopSignal() != SIGINT) {
        PyObject* code = PyLong_FromLong(APP_EXIT_SIGNAL_BASE + StopSignal());
        if (code) {
            PyErr_SetObject(PyExc_SystemExit, code);
            Py_DECREF(code);
        }
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    return true;
}

void ScriptHostSignalsAfterRun() { s_runOver.store(true); }

int ScriptHostTakeExitCode() {
    // What the program wrote is out before a signal may cut the exit short.
    fflush(nullptr);
    std::lock_guard<std::mutex> hold(s_exitCodeLock);
    s_exitCodeTaken = true;
    s_exitCodeGone.store(true);
    // A signal caught before, whose byte the signal thread has not forwarded
    // yet (it may not run again before the exit ends the process): its code.
    if (const int caught = s_caughtCode.load())
        AppSetExitCode(caught);
    return AppGetExitCode();
}

// ---------------------------------------------------------------------------
// [SECTION] Exit code
// ---------------------------------------------------------------------------

void AppSetExitCode(int code) {
    int expected = APP_EXIT_OK;
    if (code != APP_EXIT_OK)
        s_exitCode.compare_exchange_strong(expected, code);
}

int AppGetExitCode() { return s_exitCode.load(); }

// ---------------------------------------------------------------------------
// [SECTION] Script errors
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
// The text goes to sys.stderr in one write: the stream is unbuffered, and the
// printers write a line in pieces, each of which let another thread's output
// (another context's report, a script's own writes) in between.
void PrintErrorPieces(bool* hookExit, PyObject* out);

// One report at a time (the printer may let other threads run while it
// reads a source line): a second waits without the interpreter lock. The same
// thread may report again inside its hook.
std::recursive_mutex s_printLock;

void PrintError(bool* hookExit) {
    if (!s_printLock.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        s_printLock.lock();
        Py_END_ALLOW_THREADS
    }
    std::lock_guard<std::recursive_mutex> hold(s_printLock, std::adopt_lock);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    Py_XINCREF(stream);
    PyObject* io = PyImport_ImportModule("io");
    PyObject* buffer = io ? PyObject_CallMethod(io, "StringIO", nullptr) : nullptr;
    Py_XDECREF(io);
    if (!stream || stream == Py_None || !buffer || PySys_SetObject("stderr", buffer) != 0) {
        // Printed as it comes.
        PyErr_Clear();
        Py_XDECREF(buffer);
        Py_XDECREF(stream);
        PyErr_Restore(type, value, traceback);
        PrintErrorPieces(hookExit, nullptr);
        return;
    }
    PyErr_Restore(type, value, traceback);
    PrintErrorPieces(hookExit, buffer);
    // The hook may have left an error of its own reported already: none is pending here.
    PySys_SetObject("stderr", stream);
    PyObject* text = PyObject_CallMethod(buffer, "getvalue", nullptr);
    if (text && PyUnicode_GetLength(text) > 0) {
        PyObject* r = PyObject_CallMethod(stream, "write", "O", text);
        Py_XDECREF(r);
    }
    PyErr_Clear();
    Py_XDECREF(text);
    Py_DECREF(buffer);
    Py_DECREF(stream);
}

// The printing itself: into `out` (the stand-in sys.stderr) when given, the
// host's own lines too, so that they keep their place.
void PrintErrorPieces(bool* hookExit, PyObject* out) {
    auto line = [out](const char* text) {
        if (!out || PyFile_WriteString(text, out) != 0) {
            PyErr_Clear();
            fputs(text, stderr);
        }
    };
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
            PyObject *hookType, *hookValue, *hookTraceback;
            PyErr_Fetch(&hookType, &hookValue, &hookTraceback);
            line("Error in sys.excepthook:\n");
            PyErr_NormalizeException(&hookType, &hookValue, &hookTraceback);
            PyErr_Display(hookType, hookValue, hookTraceback);
            Py_XDECREF(hookType);
            Py_XDECREF(hookValue);
            Py_XDECREF(hookTraceback);
            line("\nOriginal exception was:\n");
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
        PortMessageBoxAndStderr(nullptr, SCRIPT_ERROR_TEXT, u"", PORT_MB_OK);
        Py_END_ALLOW_THREADS
    }
    if (!hookExit)
        AppSetExitCode(APP_EXIT_SCRIPT_ERROR);
}

// ---------------------------------------------------------------------------
// [SECTION] Tracked handles and objects
// ---------------------------------------------------------------------------

namespace {

// The tracked values of one kind, found by their address: a script drops its
// objects in any order, so leaving the table costs the same for the newest
// as for the oldest. Entries lie inline in an open-addressed array (linear
// probing, at most half full, a removal shifts the entries after it back),
// so adding and dropping one touches one or two adjacent cache lines and
// allocates nothing: no node to free, and no order-keeping list whose
// neighbours a drop in random order would have to reach. The order of
// tracking is kept as a number in each entry instead; the release at
// shut-down sorts by it. A value tracked twice (two script objects holding
// one handle) has one entry with a count.
struct PyTrackEntry {
    void* value;   // null: an empty slot
    u32   count;   // times tracked
    u32   order;   // when first tracked: lower is older
};

class CPyTrackTable {
public:
    static constexpr u32 MIN_SLOTS = 64;

    ~CPyTrackTable() { MemFree(m_slots); }

    void Add(void* value) {
        if (!m_slots || (m_used + 1) * 2 > m_mask + 1)
            Resize(m_slots ? (m_mask + 1) * 2 : MIN_SLOTS);
        u32 at = Home(value);
        while (m_slots[at].value && m_slots[at].value != value)
            at = (at + 1) & m_mask;
        PyTrackEntry& entry = m_slots[at];
        if (!entry.value) {
            if (m_nextOrder == UINT32_MAX)
                Renumber();
            entry.value = value;
            entry.count = 0;
            entry.order = m_nextOrder++;
            ++m_used;
        }
        ++entry.count;
        ++m_count;
    }

    // False when the value is not tracked. With `all`, every count of the
    // value goes, and *taken is how many there were.
    bool Remove(void* value, bool all = false, u32* taken = nullptr) {
        if (!m_slots)
            return false;
        u32 at = Home(value);
        while (m_slots[at].value != value) {
            if (!m_slots[at].value)
                return false;
            at = (at + 1) & m_mask;
        }
        const u32 drop = all ? m_slots[at].count : 1;
        if (taken)
            *taken = drop;
        m_count -= drop;
        if ((m_slots[at].count -= drop) == 0)
            Erase(at);
        return true;
    }

    // The order number of a tracked value, or false.
    bool OrderOf(void* value, u32* order) const {
        if (!m_slots)
            return false;
        for (u32 at = Home(value); m_slots[at].value; at = (at + 1) & m_mask) {
            if (m_slots[at].value == value) {
                *order = m_slots[at].order;
                return true;
            }
        }
        return false;
    }

    // The tracked values, oldest first.
    std::vector<PyTrackEntry> Ordered() const {
        std::vector<PyTrackEntry> list;
        list.reserve(m_used);
        for (u32 i = 0; m_slots && i <= m_mask; ++i)
            if (m_slots[i].value)
                list.push_back(m_slots[i]);
        std::sort(list.begin(), list.end(),
                  [](const PyTrackEntry& a, const PyTrackEntry& b) { return a.order < b.order; });
        return list;
    }

    u32 Count() const { return m_count; }
    u32 Used() const { return m_used; }

    // Asks for the value's slot ahead of the lock (a removal in a random
    // order finds it far from the last one): the slot then arrives while the
    // caller's own work on the value goes on. Read without the lock, the
    // table may be one a resize has just replaced; a prefetch of it is
    // harmless.
    void PrefetchSlot(void* value) const {
        PyTrackEntry* slots = __atomic_load_n(&m_slots, __ATOMIC_RELAXED);
        const u32 mask = __atomic_load_n(&m_mask, __ATOMIC_RELAXED);
        if (slots)
            __builtin_prefetch(&slots[HomeIn(value, mask)], 1);
    }

    void Clear() {
        MemFree(m_slots);
        __atomic_store_n(&m_slots, nullptr, __ATOMIC_RELAXED);
        __atomic_store_n(&m_mask, 0u, __ATOMIC_RELAXED);
        m_used = 0;
        m_count = 0;
        m_nextOrder = 0;
    }

private:
    static u32 HomeIn(void* value, u32 mask) { return AddressTableHome(value, mask); }
    u32 Home(void* value) const { return HomeIn(value, m_mask); }

    // Backward-shift removal: every entry after the gap up to the next empty
    // slot that the gap lies on the probe path of moves into it, so lookups
    // never meet a hole and no slot is ever marked deleted.
    void Erase(u32 gap) {
        --m_used;
        gap = AddressTableShiftBack(m_slots, m_mask, gap, [](const auto& slot) { return slot.value; });
        m_slots[gap].value = nullptr;
        // A table that held a large burst shrinks back once it is mostly
        // empty (to a quarter full: the next doubling is far).
        if (m_mask + 1 > MIN_SLOTS && m_used * 8 < m_mask + 1)
            Resize((m_mask + 1) / 2);
    }

    void Resize(u32 slots) {
        PyTrackEntry* old = m_slots;
        const u32 oldSlots = old ? m_mask + 1 : 0;
        __atomic_store_n(&m_slots, static_cast<PyTrackEntry*>(MEMALLOCZ(sizeof(PyTrackEntry) * slots)),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&m_mask, slots - 1, __ATOMIC_RELAXED);
        for (u32 i = 0; i < oldSlots; ++i) {
            if (!old[i].value)
                continue;
            u32 at = Home(old[i].value);
            while (m_slots[at].value)
                at = (at + 1) & m_mask;
            m_slots[at] = old[i];
        }
        MemFree(old);
    }

    // The order numbers ran out: number the entries again from 0, in order.
    void Renumber() {
        std::vector<PyTrackEntry> list = Ordered();
        for (u32 i = 0; i <= m_mask; ++i)
            m_slots[i].value = nullptr;
        m_used = 0;
        m_nextOrder = 0;
        const u32 count = m_count;
        for (const PyTrackEntry& entry : list) {
            u32 at = Home(entry.value);
            while (m_slots[at].value)
                at = (at + 1) & m_mask;
            m_slots[at] = entry;
            m_slots[at].order = m_nextOrder++;
            ++m_used;
        }
        m_count = count;
    }

    PyTrackEntry* m_slots = nullptr;
    u32 m_mask = 0;
    u32 m_used = 0;        // slots in use
    u32 m_count = 0;       // values tracked, each time counted
    u32 m_nextOrder = 0;
};

// Script objects come and go on every script thread (and native code adds
// and drops its own values without the interpreter lock): one lock guards
// both tables.
CCritSect s_trackLock;

CPyTrackTable& HandleTable() {
    static CPyTrackTable s_table;
    return s_table;
}

CPyTrackTable& ObjectTable() {
    static CPyTrackTable s_table;
    return s_table;
}

void TrackAdd(CPyTrackTable& table, void* value) {
    CCritSectLock lock(s_trackLock);
    table.Add(value);
}

// Handles of dropped script objects waiting to be closed together
// (PyTrackCloseHandle). The interpreter lock guards them: only a thread that
// holds it drops script objects or closes the queue (and the shut-down's
// release, alone after finalisation). A lock of their own cost a
// random-order drop the wait for its cache misses: a locked instruction
// waits until every write before it is done. The count is read without the
// interpreter lock to skip an empty queue.
constexpr u32 CLOSE_BATCH = 32;
HHandle s_closing[CLOSE_BATCH];
u32 s_closingCount = 0;
// Steps of a batch's close asked for ahead: the object, then what its
// destruction reads, up to this many pointers away.
constexpr u32 CLOSE_PREFETCH_DEPTHS = 6;

u32 ClosingCount() { return __atomic_load_n(&s_closingCount, __ATOMIC_RELAXED); }

// Takes the queue out; *count the handles taken.
void TakeClosing(HHandle* batch, u32* count) {
    *count = s_closingCount;
    std::memcpy(batch, s_closing, sizeof(HHandle) * s_closingCount);
    __atomic_store_n(&s_closingCount, 0u, __ATOMIC_RELAXED);
}

// Untracks and closes a batch taken out of the queue, in its order. A close
// may drop other script objects, which queue again.
void CloseBatch(const HHandle* batch, u32 count) {
    for (u32 depth = 0; depth < CLOSE_PREFETCH_DEPTHS; ++depth)
        for (u32 i = 0; i < count; ++i)
            HandlePrefetchClose(batch[i], depth);
    u32 missing = 0;
    {
        CCritSectLock lock(s_trackLock);
        for (u32 i = 0; i < count; ++i)
            missing += !HandleTable().Remove(batch[i]);
    }
    if (missing)
        ASSERTMSG(0, "tracked handle");
    HandleCloseMany(batch, count);
}

void FlushClosing() {
    HHandle batch[CLOSE_BATCH];
    u32 count;
    while (ClosingCount()) {
        TakeClosing(batch, &count);
        CloseBatch(batch, count);
    }
}

// Other tracked values leave after the queued handles on a script thread;
// a thread without the interpreter lock closes no engine object.
void FlushClosingOnScriptThread() {
    if (ClosingCount() && Py_IsInitialized() && PyGILState_Check())
        FlushClosing();
}

void TrackRemove(CPyTrackTable& table, void* value, const char* what) {
    FlushClosingOnScriptThread();
    // Script objects are dropped in any order: the slot, and the value the
    // caller releases next (a handle's record, an engine object), are asked
    // for together before the lock instead of one after the other.
    table.PrefetchSlot(value);
    __builtin_prefetch(value, 1);
    bool found;
    {
        CCritSectLock lock(s_trackLock);
        found = table.Remove(value);
    }
    if (!found)
        ASSERTMSG(0, what);
}

u32 TrackCount(CPyTrackTable& table) {
    FlushClosingOnScriptThread();
    CCritSectLock lock(s_trackLock);
    return table.Count();
}

// Takes every count of one value the snapshot named out of the table, if it
// is still the same tracking (the value may have been dropped, or dropped
// and tracked again, by a release before it). 0 when there is nothing.
u32 TrackTake(CPyTrackTable& table, const PyTrackEntry& entry) {
    CCritSectLock lock(s_trackLock);
    u32 order = 0;
    if (!table.OrderOf(entry.value, &order) || order != entry.order)
        return 0;
    u32 taken = 0;
    table.Remove(entry.value, true, &taken);
    return taken;
}

std::vector<PyTrackEntry> TrackOrdered(CPyTrackTable& table) {
    CCritSectLock lock(s_trackLock);
    return table.Ordered();
}

void TrackFree(CPyTrackTable& table) {
    CCritSectLock lock(s_trackLock);
    table.Clear();
}

}  // namespace

void PyTrackAddHandle(HandleRec* handle) { TrackAdd(HandleTable(), handle); }
void PyTrackRemoveHandle(HandleRec* handle) { TrackRemove(HandleTable(), handle, "tracked handle"); }
void PyTrackAddObject(IRefCount* object) { TrackAdd(ObjectTable(), object); }
void PyTrackRemoveObject(IRefCount* object) { TrackRemove(ObjectTable(), object, "tracked object"); }
u32 PyTrackGetHandleCount() { return TrackCount(HandleTable()); }
u32 PyTrackGetObjectCount() { return TrackCount(ObjectTable()); }

void PyTrackCloseHandle(HandleRec* handle) {
    HandleTable().PrefetchSlot(handle);
    __builtin_prefetch(handle, 1);
    ASSERTMSG(PyGILState_Check(), "PyTrackCloseHandle without the interpreter lock");
    s_closing[s_closingCount] = handle;
    __atomic_store_n(&s_closingCount, s_closingCount + 1, __ATOMIC_RELAXED);
    if (s_closingCount == CLOSE_BATCH) {
        HHandle batch[CLOSE_BATCH];
        u32 count;
        TakeClosing(batch, &count);
        CloseBatch(batch, count);
    }
}

void PyTrackFlushCloses() {
    ASSERTMSG(PyGILState_Check(), "PyTrackFlushCloses without the interpreter lock");
    FlushClosing();
}

namespace {
FPyTrackKeep s_trackKeep = nullptr;
}  // namespace

void PyTrackSetKeepTest(FPyTrackKeep test) { s_trackKeep = test; }

void PyTrackReleaseAll() {
    // After finalisation, on the shut-down's thread, first tracked to last:
    // a close may drop another tracked value, so the lock is not held across
    // it, and each value leaves the table before it is released. The
    // objects dropped last go first, as they would have.
    FlushClosing();
    for (const PyTrackEntry& entry : TrackOrdered(HandleTable())) {
        HHandle handle = static_cast<HHandle>(entry.value);
        for (u32 i = 0, n = TrackTake(HandleTable(), entry); i < n; ++i) {
            if (s_trackKeep && s_trackKeep(handle))
                HandleAbandon(handle);
            else
                HandleClose(handle);
        }
    }
    for (const PyTrackEntry& entry : TrackOrdered(ObjectTable()))
        for (u32 i = 0, n = TrackTake(ObjectTable(), entry); i < n; ++i)
            static_cast<IRefCount*>(entry.value)->Release();
    TrackFree(HandleTable());
    TrackFree(ObjectTable());
}
