// Frames of the spinning-box example (examples/spinning_box.py) at 1280 x 720
// on the built-in Direct3D 9 driver over GL, off-screen (surfaceless EGL on
// Mesa's llvmpipe): the example's own scene and frame function, driven here
// instead of by ADVANCE events.
//
// Time is the wall time of a frame (the frame rate is its inverse, also shown
// as the counter fps). CPU is the CPU time of this thread: the script, the
// graphics core, the back end and the GL stand-in, and what of the GL driver
// runs on the calling thread. The counters split the process's CPU time per
// frame into the rasteriser's threads (llvmpipe's workers) and everything
// else.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "App/AppMain.h"
#include "App/AppStartup.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9Window/D3d9Window.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

namespace {

PyObject* g_frame = nullptr;

// Starts the program's services and interpreter as the program does, without
// a display, and builds the example's scene at 1280 x 720.
bool Start() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("ZX_EXAMPLE_SIZE", "1280x720", 1);
    AppStartServices();
    if (!ScriptHostInitialize(nullptr))
        return false;
    Dx9SetPlatform({GlCreateObject, PortD3d9GlDeviceWindow});
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
    Zmat2CompilerStartup();
    GrMaterialInstall();
    AppRegisterModules();
    const std::string path = std::string(ZX_SOURCE_DIR) + "/examples/spinning_box.py";
    std::ifstream in(path);
    std::stringstream source;
    source << in.rdbuf();
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    PyObject* name = PyUnicode_FromString("spinning_box");
    PyDict_SetItemString(ns, "__name__", name);
    Py_DECREF(name);
    PyObject* done = PyRun_String(source.str().c_str(), Py_file_input, ns, ns);
    if (!done) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(done);
    g_frame = PyDict_GetItemString(ns, "frame");
    Py_XINCREF(g_frame);
    return g_frame != nullptr;
}

double ProcessCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of this process's threads whose name starts with "llvmpipe".
double RasteriserCpuSeconds() {
    double seconds = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    const double tick = double(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm.rfind("llvmpipe", 0) != 0)
            continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the closing parenthesis of the name: utime is the
        // 12th, stime the 13th of them.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && fields >> f; ++i) {
            if (i == 12)
                utime = std::strtoull(f.c_str(), nullptr, 10);
            if (i == 13)
                stime = std::strtoull(f.c_str(), nullptr, 10);
        }
        seconds += double(utime + stime) / tick;
    }
    closedir(dir);
    return seconds;
}

void BM_SpinningBoxFrame(benchmark::State& state) {
    static const bool started = Start();
    if (!started) {
        state.SkipWithError("the example could not start");
        return;
    }
    PyObject* seconds = PyFloat_FromDouble(1.0 / 60.0);
    // A few frames first: compiled shaders and first uploads are not frames.
    for (int i = 0; i < 10; ++i)
        Py_XDECREF(PyObject_CallOneArg(g_frame, seconds));
    const double process0 = ProcessCpuSeconds(), raster0 = RasteriserCpuSeconds();
    for (auto _ : state) {
        PyObject* r = PyObject_CallOneArg(g_frame, seconds);
        if (!r) {
            PyErr_Print();
            state.SkipWithError("frame failed");
            break;
        }
        Py_DECREF(r);
    }
    const double frames = double(state.iterations());
    const double raster = RasteriserCpuSeconds() - raster0;
    const double process = ProcessCpuSeconds() - process0;
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["raster_cpu_ms"] = frames ? raster * 1e3 / frames : 0;
    state.counters["other_cpu_ms"] = frames ? (process - raster) * 1e3 / frames : 0;
    Py_DECREF(seconds);
}
BENCHMARK(BM_SpinningBoxFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
