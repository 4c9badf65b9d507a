// Calls per second of core functions with vector arguments and of vector
// arithmetic, next to yardsticks made with the raw C API: a fast-call
// function doing the same work without argument parsing, and the
// interpreter's own float arithmetic.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "BenchMedians.h"
#include "Core/Basics/Mem.h"
#include "Core/Common/Prop.h"
#include "Services/Handle/Handle.h"

#include "Tools/Services/PythonBindings/PyCore.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyEvent.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

PyObject* g_core = nullptr;

void StartInterpreter() {
    // The program's own interpreter configuration.
    if (!ScriptHostInitialize(nullptr)) {
        std::fprintf(stderr, "interpreter start failed\n");
        std::exit(1);
    }
    g_core = PyCoreInit();
    if (!g_core || PyDict_SetItemString(PyImport_GetModuleDict(), PYCORE_MODULE_NAME, g_core) < 0) {
        PyErr_Print();
        std::exit(1);
    }
}

// The yardstick: dot of two core.float3 as a fast-call function that reads
// the fields directly.
PyObject* FastDot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyFloat3Check(args[0]) || !PyFloat3Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "fastDot(x, y)");
        return nullptr;
    }
    const float3& a = reinterpret_cast<PyFloat3*>(args[0])->v;
    const float3& b = reinterpret_cast<PyFloat3*>(args[1])->v;
    return PyFloat_FromDouble(double(a.x * b.x + a.y * b.y + a.z * b.z));
}

PyMethodDef g_fastDotDef = {"fastDot", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(FastDot)),
                            METH_FASTCALL, nullptr};

PyObject* Attr(const char name[]) {
    return PyObject_GetAttrString(g_core, name);
}

void CallLoop(benchmark::State& state, PyObject* fn, PyObject* a, PyObject* b) {
    PyObject* args[2] = {a, b};
    for (auto _ : state) {
        PyObject* r = PyObject_Vectorcall(fn, args, 2, nullptr);
        if (!r) {
            PyErr_Print();
            state.SkipWithError("call failed");
            break;
        }
        Py_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Yardstick_FastCallDot(benchmark::State& state) {
    PyObject* fn = PyCFunction_New(&g_fastDotDef, nullptr);
    PyObject* a = PyFloat3FromVector(float3{1, 2, 3});
    PyObject* b = PyFloat3FromVector(float3{4, 5, 6});
    CallLoop(state, fn, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(fn);
}
BENCHMARK(BM_Yardstick_FastCallDot);

void BM_CoreDot_Float3(benchmark::State& state) {
    PyObject* fn = Attr("dot");
    PyObject* a = PyFloat3FromVector(float3{1, 2, 3});
    PyObject* b = PyFloat3FromVector(float3{4, 5, 6});
    CallLoop(state, fn, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(fn);
}
BENCHMARK(BM_CoreDot_Float3);

void BM_CoreDot_Tuple(benchmark::State& state) {
    PyObject* fn = Attr("dot");
    PyObject* a = Py_BuildValue("(ddd)", 1.0, 2.0, 3.0);
    PyObject* b = Py_BuildValue("(ddd)", 4.0, 5.0, 6.0);
    CallLoop(state, fn, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(fn);
}
BENCHMARK(BM_CoreDot_Tuple);

void BM_CoreCross_Float3(benchmark::State& state) {
    PyObject* fn = Attr("cross");
    PyObject* a = PyFloat3FromVector(float3{1, 2, 3});
    PyObject* b = PyFloat3FromVector(float3{4, 5, 6});
    CallLoop(state, fn, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(fn);
}
BENCHMARK(BM_CoreCross_Float3);

void BM_CoreMul_Float3By4x3(benchmark::State& state) {
    PyObject* fn = Attr("mul");
    PyObject* a = PyFloat3FromVector(float3{1, 2, 3});
    float4x3 m = {{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}}};
    PyObject* b = PyFloat4x3FromMatrix(m);
    CallLoop(state, fn, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(fn);
}
BENCHMARK(BM_CoreMul_Float3By4x3);

void BinaryLoop(benchmark::State& state, PyObject* (*op)(PyObject*, PyObject*), PyObject* a,
                PyObject* b) {
    for (auto _ : state) {
        PyObject* r = op(a, b);
        if (!r) {
            PyErr_Print();
            state.SkipWithError("operation failed");
            break;
        }
        Py_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Yardstick_FloatAdd(benchmark::State& state) {
    PyObject* a = PyFloat_FromDouble(1.5);
    PyObject* b = PyFloat_FromDouble(2.5);
    BinaryLoop(state, PyNumber_Add, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
}
BENCHMARK(BM_Yardstick_FloatAdd);

void BM_Float3Add(benchmark::State& state) {
    PyObject* a = PyFloat3FromVector(float3{1, 2, 3});
    PyObject* b = PyFloat3FromVector(float3{4, 5, 6});
    BinaryLoop(state, PyNumber_Add, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
}
BENCHMARK(BM_Float3Add);

void BM_Float3TimesInt(benchmark::State& state) {
    PyObject* a = PyLong_FromLong(2);
    PyObject* b = PyFloat3FromVector(float3{4, 5, 6});
    BinaryLoop(state, PyNumber_Multiply, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
}
BENCHMARK(BM_Float3TimesInt);

void BM_Float4TimesFloat(benchmark::State& state) {
    PyObject* a = PyFloat4FromVector(float4{1, 2, 3, 4});
    PyObject* b = PyFloat_FromDouble(0.5);
    BinaryLoop(state, PyNumber_Multiply, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
}
BENCHMARK(BM_Float4TimesFloat);

// Script code: the same loop over vectors and over plain floats.
// A core call with three floats (lerp), next to its yardstick: a fast-call
// function that reads three floats and does the same arithmetic.
PyObject* FastLerp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyFloat_CheckExact(args[0]) || !PyFloat_CheckExact(args[1]) || !PyFloat_CheckExact(args[2])) {
        PyErr_SetString(PyExc_TypeError, "fastLerp(a, b, t)");
        return nullptr;
    }
    const float a = float(PyFloat_AS_DOUBLE(args[0]));
    const float b = float(PyFloat_AS_DOUBLE(args[1]));
    const float t = float(PyFloat_AS_DOUBLE(args[2]));
    return PyFloat_FromDouble(double(a + (b - a) * t));
}

PyMethodDef g_fastLerpDef = {"fastLerp", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(FastLerp)),
                             METH_FASTCALL, nullptr};

void CallLoop3(benchmark::State& state, PyObject* fn) {
    PyObject* args[3] = {PyFloat_FromDouble(1.0), PyFloat_FromDouble(5.0), PyFloat_FromDouble(0.25)};
    for (auto _ : state) {
        PyObject* r = PyObject_Vectorcall(fn, args, 3, nullptr);
        if (!r) {
            PyErr_Print();
            state.SkipWithError("call failed");
            break;
        }
        Py_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
    for (PyObject* a : args)
        Py_DECREF(a);
}

void BM_Yardstick_FastCallLerp(benchmark::State& state) {
    PyObject* fn = PyCFunction_New(&g_fastLerpDef, nullptr);
    CallLoop3(state, fn);
    Py_DECREF(fn);
}
BENCHMARK(BM_Yardstick_FastCallLerp);

void BM_CoreLerp_Floats(benchmark::State& state) {
    PyObject* fn = Attr("lerp");
    CallLoop3(state, fn);
    Py_DECREF(fn);
}
BENCHMARK(BM_CoreLerp_Floats);

void ScriptLoop(benchmark::State& state, const char setup[], const char body[]) {
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(setup, Py_file_input, ns, ns);
    Py_XDECREF(r);
    PyObject* code = Py_CompileString(body, "<bench>", Py_file_input);
    if (!code) {
        PyErr_Print();
        state.SkipWithError("compile failed");
        return;
    }
    for (auto _ : state) {
        PyObject* x = PyEval_EvalCode(code, ns, ns);
        if (!x) {
            PyErr_Print();
            state.SkipWithError("script failed");
            break;
        }
        Py_DECREF(x);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    Py_DECREF(code);
    Py_DECREF(ns);
}

void BM_Script_Float3Expr(benchmark::State& state) {
    ScriptLoop(state, "from core import *\na = float3(1, 2, 3)\nb = float3(4, 5, 6)\n",
               "for i in range(1000):\n    c = a * 2 + b\n");
}
BENCHMARK(BM_Script_Float3Expr);

void BM_Script_Yardstick_FloatExpr(benchmark::State& state) {
    ScriptLoop(state, "a = 1.0\nb = 4.0\n", "for i in range(1000):\n    c = a * 2 + b\n");
}
BENCHMARK(BM_Script_Yardstick_FloatExpr);

void BM_Script_CoreDot(benchmark::State& state) {
    ScriptLoop(state, "from core import *\na = float3(1, 2, 3)\nb = float3(4, 5, 6)\n",
               "for i in range(1000):\n    c = dot(a, b)\n");
}
BENCHMARK(BM_Script_CoreDot);

// The same three-float call from a script, next to the yardstick called from
// a script (both names bound in the script's namespace).
void BM_Script_CoreLerp(benchmark::State& state) {
    ScriptLoop(state, "from core import lerp\nx = 1.0\ny = 5.0\nt = 0.25\n",
               "for i in range(1000):\n    c = lerp(x, y, t)\n");
}
BENCHMARK(BM_Script_CoreLerp);

void BM_Script_Yardstick_FastLerp(benchmark::State& state) {
    ScriptLoop(state, "import __main__\nfastLerp = __main__.fastLerp\nx = 1.0\ny = 5.0\nt = 0.25\n",
               "for i in range(1000):\n    c = fastLerp(x, y, t)\n");
}
BENCHMARK(BM_Script_Yardstick_FastLerp);

// Pure Python in the program's interpreter next to the system's own
// /usr/bin/python3.11 running the same code: an integer loop, a dict of
// strings, tuple arithmetic. Each side measures its own thread's CPU time
// around the loop only (so the child's start is not counted, and the child
// runs the loop once before it measures); counter
// loop_cpu_s is that time per iteration, the figure main compares.
const char PURE_LOOP_SETUP[] =
    "def work(n):\n"
    "    t = 0\n"
    "    for i in range(n):\n"
    "        t += i * 3 % 7\n"
    "    d = {}\n"
    "    for i in range(n // 4):\n"
    "        d['k%d' % (i % 1000)] = i\n"
    "    v = (0, 0, 0)\n"
    "    for i in range(n // 4):\n"
    "        v = (v[0] + 1, v[1] + i, v[2] ^ i)\n"
    "    return t, len(d), v\n";
const char PURE_LOOP_BODY[] = "work(200000)\n";

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_Script_PureLoop(benchmark::State& state) {
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(PURE_LOOP_SETUP, Py_file_input, ns, ns);
    Py_XDECREF(r);
    PyObject* code = Py_CompileString(PURE_LOOP_BODY, "<bench>", Py_file_input);
    if (!r || !code) {
        PyErr_Print();
        state.SkipWithError("compile failed");
        Py_XDECREF(code);
        Py_DECREF(ns);
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuSeconds();
        PyObject* x = PyEval_EvalCode(code, ns, ns);
        seconds += ThreadCpuSeconds() - t0;
        if (!x) {
            PyErr_Print();
            state.SkipWithError("script failed");
            break;
        }
        Py_DECREF(x);
    }
    state.counters["loop_cpu_s"] = seconds / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    Py_DECREF(code);
    Py_DECREF(ns);
}
BENCHMARK(BM_Script_PureLoop)->Iterations(5);

void BM_Script_Yardstick_Python3PureLoop(benchmark::State& state) {
    const std::string program = std::string(PURE_LOOP_SETUP) +
                                "import time\n" +
                                PURE_LOOP_BODY +  // warm, as the program's side is after its first iteration
                                "t0 = time.thread_time()\n" +
                                PURE_LOOP_BODY + "print(time.thread_time() - t0)\n";
    const std::string path = "/tmp/zx-bench-pure-loop.py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(program.c_str(), f);
        std::fclose(f);
    }
    double seconds = 0;
    for (auto _ : state) {
        FILE* p = popen("/usr/bin/python3.11 /tmp/zx-bench-pure-loop.py", "r");
        double s = -1;
        if (!p || std::fscanf(p, "%lf", &s) != 1)
            s = -1;
        if (p)
            pclose(p);
        if (s < 0) {
            state.SkipWithError("/usr/bin/python3.11 did not run the loop");
            break;
        }
        seconds += s;
    }
    state.counters["loop_cpu_s"] = seconds / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_Script_Yardstick_Python3PureLoop)->Iterations(5);

// Event dispatch: one ADVANCE through the trampoline (interpreter lock,
// argument building, the call, the error check) to a script function, next
// to the bare call of the same function.
PyObject* AdvanceTarget() {
    static PyObject* s_fn = nullptr;
    if (!s_fn) {
        PyObject* ns = PyDict_New();
        PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String("n = [0]\ndef adv(dt):\n    n[0] += 1\n", Py_file_input, ns, ns);
        Py_XDECREF(r);
        s_fn = PyDict_GetItemString(ns, "adv");
        Py_XINCREF(s_fn);
        Py_DECREF(ns);
    }
    return s_fn;
}

void BM_Event_AdvanceTrampoline(benchmark::State& state) {
    ScriptHostSetAliveForTest(true);
    PyObject* fn = AdvanceTarget();
    PyEventBind(1, fn, 0);
    u32 ms = 16;
    u32 handled = 0;
    EventInfo info = {0, 1, 4, &handled, nullptr};
    for (auto _ : state)
        PyEventOnAdvance(&info, &ms);
    PyEventUnbindAll();
    ScriptHostSetAliveForTest(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Event_AdvanceTrampoline);

void BM_Event_Yardstick_DirectCall(benchmark::State& state) {
    PyObject* fn = AdvanceTarget();
    for (auto _ : state) {
        PyObject* r = PyObject_CallFunction(fn, "f", 0.016);
        Py_XDECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Event_Yardstick_DirectCall);

// Script objects leaving the tracked values: N handles, each tracked as a
// script object tracks its engine value, then dropped (untracked and closed)
// oldest first, newest first or in a random order. Items are objects
// dropped; only the drops are timed. Cost per object should not depend on
// N nor on the order.
enum DropOrder { DROP_OLDEST_FIRST, DROP_NEWEST_FIRST, DROP_RANDOM };

void BM_Track_Drop(benchmark::State& state) {
    const u32 count = u32(state.range(0));
    const DropOrder order = DropOrder(state.range(1));
    std::vector<HHandle> handles(count);
    std::vector<u32> at(count);
    for (u32 i = 0; i < count; ++i)
        at[i] = order == DROP_NEWEST_FIRST ? count - 1 - i : i;
    if (order == DROP_RANDOM)
        std::shuffle(at.begin(), at.end(), std::mt19937(count));
    for (auto _ : state) {
        state.PauseTiming();
        for (HHandle& h : handles) {
            h = HandleCreate(new CRefObject, "HBench", 0, nullptr, nullptr);
            PyTrackAddHandle(h);
        }
        state.ResumeTiming();
        for (u32 i : at) {
            PyTrackRemoveHandle(handles[i]);
            HandleClose(handles[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Track_Drop)->ArgsProduct({{1000, 32000}, {DROP_OLDEST_FIRST, DROP_NEWEST_FIRST, DROP_RANDOM}});

// Event bindings leaving: N distinct callables bound to ADVANCE, then
// unbound oldest first, newest first or in a random order (only the unbinds
// are timed). Items are unbinds; cost per unbind should not depend on N nor
// on the order.
void BM_Event_Unbind(benchmark::State& state) {
    const u32 count = u32(state.range(0));
    const DropOrder order = DropOrder(state.range(1));
    std::vector<PyObject*> callables(count);
    for (PyObject*& callable : callables)
        callable = PyCFunction_New(&g_fastLerpDef, nullptr);
    std::vector<u32> at(count);
    for (u32 i = 0; i < count; ++i)
        at[i] = order == DROP_NEWEST_FIRST ? count - 1 - i : i;
    if (order == DROP_RANDOM)
        std::shuffle(at.begin(), at.end(), std::mt19937(count));
    for (auto _ : state) {
        state.PauseTiming();
        for (PyObject* callable : callables)
            PyEventBind(Event::ADVANCE, callable, 0);
        state.ResumeTiming();
        for (u32 i : at)
            PyEventUnbind(Event::ADVANCE, callables[i]);
    }
    for (PyObject* callable : callables)
        Py_DECREF(callable);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Event_Unbind)->ArgsProduct({{1000, 32000}, {DROP_OLDEST_FIRST, DROP_NEWEST_FIRST, DROP_RANDOM}});

}  // namespace

int main(int argc, char** argv) {
    // The heap as the program sets it up at its start: the drops free their
    // blocks into it.
    MemHeapCreate();
    // The event bindings ask whether the thread runs an event context.
    PropStartup();
    StartInterpreter();
    PyObject* fastLerp = PyCFunction_New(&g_fastLerpDef, nullptr);
    if (!fastLerp || PyModule_AddObject(PyImport_AddModule("__main__"), "fastLerp", fastLerp) < 0) {
        PyErr_Print();
        return 1;
    }
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    // Per object: 32,000 dropped in each order against 32,000 oldest first
    // and against 1,000 in the same order (> 1 means the first is faster).
    const char* orders[] = {"oldest first", "newest first", "random"};
    const char* kinds[][2] = {{"BM_Track_Drop", "drop"}, {"BM_Event_Unbind", "unbind"}};
    for (const auto& kind : kinds) {
        const std::string oldest = std::string(kind[0]) + "/32000/0";
        for (int order = 0; order < 3; ++order) {
            const std::string big = std::string(kind[0]) + "/32000/" + std::to_string(order);
            const std::string small = std::string(kind[0]) + "/1000/" + std::to_string(order);
            if (BenchMedians::Find(big) && BenchMedians::Find(oldest) && BenchMedians::Find(small))
                std::printf("%s 32,000 %s: %.2fx as fast as oldest first, %.2fx as fast per object as 1,000 "
                            "(spread %.1f%%)\n",
                            kind[1], orders[order], BenchMedians::SpeedRatio(big, oldest),
                            32.0 * BenchMedians::SpeedRatio(big, small), BenchMedians::SpreadPercent(big));
        }
    }
    const BenchMedians::CMedian* loop = BenchMedians::Find("BM_Script_PureLoop");
    const BenchMedians::CMedian* python3 = BenchMedians::Find("BM_Script_Yardstick_Python3PureLoop");
    if (loop && python3 && loop->counters.count("loop_cpu_s") && python3->counters.count("loop_cpu_s"))
        std::printf("pure Python loop: %.3fx /usr/bin/python3.11's CPU time (medians of loop_cpu_s; "
                    "each repetition's figure is in the table)\n",
                    loop->counters.at("loop_cpu_s") / python3->counters.at("loop_cpu_s"));
    Py_DECREF(g_core);
    Py_FinalizeEx();
    return 0;
}
