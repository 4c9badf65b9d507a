#include "App/AppStartup.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "App/AppMain.h"
#include "App/PyAudio.h"
#include "App/PyMidi.h"
#include "App/PyPackage.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9Window/D3d9Window.h"
#include "Port/Window/Window.h"
#include "App/PyVideo.h"
#include "App/PyNoise.h"
#include "App/PyLoft.h"
#include "App/PyMesh.h"
#include "App/PyParticleField.h"
#include "App/PySh.h"
#include "App/PyVoxel.h"
#include "App/PyMeshBreaker.h"
#include "App/PyDx.h"
#include "App/PyMisc.h"
#include "App/PyCurve.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Env.h"
#include "Tools/Services/GrBindings/PyConsole.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/GrBindings/PyPost.h"
#include "Tools/Services/PythonBindings/PyCore.h"
#include "Tools/Services/PythonBindings/PyEvent.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"
#include "Tools/Services/PythonBindings/PyXml.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Viewport/PyUi.h"
#include "Tools/Services/PythonBindings/Viewport/PyViewport.h"

// ---------------------------------------------------------------------------
// Script modules
// ---------------------------------------------------------------------------

const AppScriptModule g_appScriptModules[] = {
    {"console", PyConsoleInit},
    {"core", PyCoreInit},
    {"event", PyEventInit},
    {"gr", PyGrInit},
    {"image", PyImageInit},
    {"loft", PyLoftInit},
    {"panel", PyPanelInit},
    {"post", PyPostInit},
    {"ui", PyUiInit},
    {"viewport", PyViewportInit},
    {"xml", PyXmlInit},
    {"audio", PyAudioInit},
    {"collision", PyCollisionInit},
    {"curve", PyCurveInit},
    {"dx", PyDxInit},
    {"midi", PyMidiInit},
    {"misc", PyMiscInit},
    {"mesh", PyMeshInit},
    {"meshBreaker", PyMeshBreakerInit},
    {"noise", PyNoiseInit},
    {"package", PyPackageInit},
    {"particleField", PyParticleFieldInit},
    {"sh", PyShInit},
    {"video", PyVideoInit},
    {"voxel", PyVoxelInit},
};
const u32 g_appScriptModuleCount = sizeof g_appScriptModules / sizeof g_appScriptModules[0];
static_assert(sizeof g_appScriptModules / sizeof g_appScriptModules[0] == 25, "25 script modules");

void AppRegisterModules() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    for (u32 i = 0; i < g_appScriptModuleCount; ++i) {
        const AppScriptModule& entry = g_appScriptModules[i];
        if (!entry.init)
            continue;
        PyObject* module = entry.init();
        if (!module || PyDict_SetItemString(modules, entry.name, module) != 0) {
            // The script finds out when it uses the module.
            LogPrintf(LOG_ERROR, "AppRegisterModules: module '%s' failed to start", entry.name);
            PyErr_Print();
        }
        Py_XDECREF(module);
    }
}

// ---------------------------------------------------------------------------
// Appended start script
// ---------------------------------------------------------------------------

namespace {

// end = max(end, offset + bytes) when the range lies inside the data.
void Reach(u64* end, u64 offset, u64 bytes, u64 size) {
    if (offset > size || bytes > size - offset)
        return;
    if (offset + bytes > *end)
        *end = offset + bytes;
}

}  // namespace

u64 AppElfImageEnd(const byte* data, u64 size) {
    Elf64_Ehdr header;
    if (size < sizeof header)
        return 0;
    std::memcpy(&header, data, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return 0;
    u64 end = sizeof header;
    if (header.e_phentsize >= sizeof(Elf64_Phdr)) {
        Reach(&end, header.e_phoff, u64(header.e_phnum) * header.e_phentsize, size);
        for (u32 i = 0; i < header.e_phnum; ++i) {
            u64 at = header.e_phoff + u64(i) * header.e_phentsize;
            if (at > size || size - at < sizeof(Elf64_Phdr))
                break;
            Elf64_Phdr ph;
            std::memcpy(&ph, data + at, sizeof ph);
            Reach(&end, ph.p_offset, ph.p_filesz, size);
        }
    }
    if (header.e_shentsize >= sizeof(Elf64_Shdr)) {
        Reach(&end, header.e_shoff, u64(header.e_shnum) * header.e_shentsize, size);
        for (u32 i = 0; i < header.e_shnum; ++i) {
            u64 at = header.e_shoff + u64(i) * header.e_shentsize;
            if (at > size || size - at < sizeof(Elf64_Shdr))
                break;
            Elf64_Shdr sh;
            std::memcpy(&sh, data + at, sizeof sh);
            if (sh.sh_type != SHT_NOBITS)
                Reach(&end, sh.sh_offset, sh.sh_size, size);
        }
    }
    return end;
}

u64 AppFindAppendedScript(const byte* data, u64 size, u64 from) {
    if (size < APP_SCRIPT_MARKER_BYTES || from > size - APP_SCRIPT_MARKER_BYTES)
        return size;
    for (u64 at = size - APP_SCRIPT_MARKER_BYTES + 1; at-- > from;)
        if (std::memcmp(data + at, APP_SCRIPT_MARKER, APP_SCRIPT_MARKER_BYTES) == 0)
            return at;
    return size;
}

// ---------------------------------------------------------------------------
// Start-up handler
// ---------------------------------------------------------------------------

namespace {

// The whole file (a new bytes object), or null after a message. Only a
// regular file on a disk file system is read: a FIFO nobody writes would
// block, a device or a /proc file would read as something else than a script.
PyObject* ReadFile(const char* path, const char* what, const char* shown) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "zentorix: cannot open %s '%s': %s\n", what, shown, strerror(errno));
        return nullptr;
    }
    PyObject* result = nullptr;
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
        fprintf(stderr, "zentorix: cannot open %s '%s': %s\n", what, shown, strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "zentorix: cannot open %s '%s': %s\n", what, shown, strerror(EISDIR));
    } else if (!S_ISREG(st.st_mode) || fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) {
        fprintf(stderr, "zentorix: cannot open %s '%s': not a regular file\n", what, shown);
    } else if (!(result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(st.st_size)))) {
        PyErr_Clear();
        fprintf(stderr, "zentorix: cannot read %s '%s': %s\n", what, shown, strerror(ENOMEM));
    } else {
        char* dest = PyBytes_AS_STRING(result);
        u64 got = 0;
        int error = 0;
        while (got < u64(st.st_size)) {
            ssize_t n = read(fd, dest + got, size_t(u64(st.st_size) - got));
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            got += u64(n);
        }
        if (got != u64(st.st_size)) {
            fprintf(stderr, "zentorix: cannot read %s '%s': %s\n", what, shown, strerror(error ? error : EIO));
            Py_CLEAR(result);
        }
    }
    close(fd);
    return result;
}

// The named start script's text, or null after a message.
PyObject* LoadNamedScript(const char* name) {
    char shown[PATH_MAX_CHARS * 3 + 1];
    StrWideToUtf8(shown, g_scriptPath, sizeof shown);
    return ReadFile(name, "the start script", shown);
}

// The program file's name (the appended script's name in tracebacks).
void AppendedScriptName(char* name, u32 size) {
    wchar module[PATH_MAX_CHARS];
    if (EnvGetModulePath(PATH_MAX_CHARS, module))
        StrWideToUtf8(name, PathGetName(module), size, STR_UTF_SYSTEM);
    else
        StrCopy(name, "zentorix", size);
}

// The script appended to the program's own file, or null after a message.
PyObject* LoadAppendedScript() {
    wchar module[PATH_MAX_CHARS];
    char path[PATH_MAX_CHARS * 3 + 1];
    if (EnvGetModulePath(PATH_MAX_CHARS, module))
        StrWideToUtf8(path, module, sizeof path, STR_UTF_SYSTEM);
    else
        StrCopy(path, "/proc/self/exe", sizeof path);
    // The image this process runs, which /proc/self/exe opens also after its
    // file was deleted or replaced (a rebuild or an upgrade meanwhile): the
    // name would then open nothing, or another program. The name only shows.
    const char* image = access("/proc/self/exe", R_OK) == 0 ? "/proc/self/exe" : path;
    PyObject* program = ReadFile(image, "the program file", path);
    if (!program)
        return nullptr;
    const byte* data = reinterpret_cast<const byte*>(PyBytes_AS_STRING(program));
    u64 size = u64(PyBytes_GET_SIZE(program));
    // The marker text sits in the program's constant data too: only text
    // after the executable image counts.
    u64 at = AppFindAppendedScript(data, size, AppElfImageEnd(data, size));
    PyObject* source = nullptr;
    if (at == size && g_appCommandLineError[0]) {
        char message[APP_COMMAND_LINE_ERROR_CHARS * 3];
        StrWideToUtf8(message, g_appCommandLineError, sizeof message);
        fprintf(stderr, "zentorix: %s; give one start script\n", message);
    } else if (at == size) {
        fprintf(stderr,
                "zentorix: no start script: name one on the command line, or append one that begins "
                "with \"from core import *\" to the program\n");
    } else
        source = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data) + at, Py_ssize_t(size - at));
    Py_DECREF(program);
    return source;
}

// Compiles and runs the source as the main program; false with the error
// pending when it raises.
bool RunScript(PyObject* source, const char* filename) {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main)
        return false;
    PyObject* globals = PyModule_GetDict(main);  // borrowed
    PyObject* builtins = PyEval_GetBuiltins();   // borrowed
    PyObject* compile = PyDict_GetItemString(builtins, "compile");
    if (!compile) {
        PyErr_SetString(PyExc_RuntimeError, "compile is missing");
        return false;
    }
    PyObject* code = PyObject_CallFunction(compile, "Oss", source, filename, "exec");
    if (!code)
        return false;
    PyObject* file = PyUnicode_FromString(filename);
    bool ok = file && PyDict_SetItemString(globals, "__file__", file) == 0;
    Py_XDECREF(file);
    PyObject* result = ok ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_DECREF(code);
    Py_XDECREF(result);
    // __file__ names the script only while it runs.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_DelItemString(globals, "__file__") != 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return result != nullptr;
}

}  // namespace

namespace {
// The start script has run; from then on, a run that loses the last thing
// that kept it going ends (AppEndIfIdle).
std::atomic<bool> s_startScriptDone{false};
}  // namespace

void AppEndIfIdle() {
    if (s_startScriptDone.load() && !AppRunCanContinue())
        EventShutdown();
}

bool AppRunCanContinue() {
    // What can still make something happen: a bound event callable (the
    // contexts made by createContext count through their create callables),
    // a thread the scripts started, a MIDI subscriber, or a live gr.Device
    // whose window is on a display (the user sees it until the run ends). A
    // device without a display shows nothing and calls no script: alone, it
    // keeps nothing going. Window bindings add their own test here when they
    // come.
    if (PyGrGetDeviceCount() && std::strcmp(PortWindowBackendName(), "x11") == 0)
        return true;
    if (PyMidiIsSubscribed())
        return true;
    for (u32 id = 0; id < EVENT_HANDLER_IDS; ++id)
        if (PyEventGetBindingCount(id))
            return true;
    if (PyEventGetContextsMade())
        return true;
    // The host counts a thread out when its function returns: the thread
    // that looks as it ends does not keep the run going.
    return ScriptHostGetThreadCount() != 0;
}

void AppOnCreate(const EventInfo*, const void*) {
    // Below the script's DESTROY callables, which run first.
    EventHandlerAdd(Event::DESTROY, AppOnDestroy, PYEVENT_TEARDOWN_PRIORITY);
    // Whatever goes away that kept the run going looks again.
    ScriptHostSetIdleCheck(AppEndIfIdle);
    // A shut-down ends a panel loop's wait for messages (advanceAll(True)).
    EventSetShutdownHook(PortWindowInterruptAllWaits);
    if (!ScriptHostStart()) {
        AppSetExitCode(APP_EXIT_SCRIPT_ERROR);
        EventShutdown();
        return;
    }
    // The graphics core's built-in driver: Direct3D 9 on GL, presenting into
    // device windows when the window layer has a display, off-screen otherwise.
    // A script error first flushes the active device and minimises its window.
    // An external driver module beside the program is asked first.
    Dx9SetPlatform({GlCreateObject, PortD3d9GlDeviceWindow});
    GrDdiRegister({GR_DDI_EXTERNAL, nullptr, GrDdiExternalCreate});
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
    ScriptErrorSetDeviceStep(GrDeviceScriptErrorStep);
    // Effect files compile through the effect-language compiler.
    Zmat2CompilerStartup();
    // Materials: the ops the models read them through, and the frame pump.
    GrMaterialInstall();
    AppRegisterModules();

    // The same UTF-8 text names the file, the compiled code and __file__; an
    // appended script is named after the program's file.
    char filename[PATH_MAX_CHARS * 3 + 1] = "";
    if (g_scriptPath[0])
        StrWideToUtf8(filename, PathGetName(g_scriptPath), sizeof filename);
    else
        AppendedScriptName(filename, sizeof filename);
    PyObject* source = g_scriptPath[0] ? LoadNamedScript(filename) : LoadAppendedScript();
    if (!source) {
        AppSetExitCode(APP_EXIT_SCRIPT_ERROR);
        EventShutdown();
    } else {
        ScriptHostRunBegin();
        bool ok = RunScript(source, filename);
        ScriptHostRunEnd();
        Py_DECREF(source);
        if (ok && PyErr_Occurred())
            PyErr_Clear();  // a stray error after a good run: no report
        // A failure or sys.exit, or an error a callback set aside: reported
        // (sys.exit only sets the exit code) and the run ends.
        // From here on, whatever goes away looks again (a thread that ends
        // while this test runs is counted out before it looks).
        s_startScriptDone.store(true);
        if (!ok || ScriptErrorPending()) {
            ScriptErrorReport();
            EventShutdown();
        } else if (!AppRunCanContinue()) {
            // Nothing can happen any more: the run ends as event.shutdown()
            // would end it.
            EventShutdown();
        }
    }
    ScriptHostReleaseLock();
}

void AppOnDestroy(const EventInfo*, const void*) {
    PyGILState_STATE state;
    if (ScriptHostEnter(&state)) {
        PyEventRunDestroyCallbacks();
        PyEventUnbindAll();
        // Curve editors close while the curves' owners still run.
        PyCurveShutdown();
        // No panel keeps a script object past the interpreter.
        PyPanelDropReferences();
        ScriptHostLeave(state);
    }
    // No MIDI message reaches the scripts once they are going.
    PyMidiShutdown();
    ScriptHostShutdown();
}
