// How a run of the real program ends: the handles scripts hold are closed
// before the leak report while a script thread winds down, the run ends once
// nothing can call the scripts any more, and a signal ends it through the
// normal shut-down even while a script thread waits or a long native call
// runs.
//
// Sections:
// [SECTION] Handles and the run's end
// [SECTION] DESTROY callables and error reports
// [SECTION] Signals and panel loops
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AppLifeRun.h"
#include "AppScriptRun.h"
#include "Support/TestSupport.h"

// ---------------------------------------------------------------------------
// [SECTION] Handles and the run's end
// ---------------------------------------------------------------------------

namespace {

// A device, a daemon timer a minute away and frames from an ADVANCE handler
// that ends the run with sys.exit(0) while the timer's thread winds down.
const char LIFE_DEVICE_TIMER_SCRIPT[] =
    "import gr, event, sys, threading, os\n"
    "dev = gr.Device()\n"
    "dev.setMetric(gr.METRIC_SIZE_X, 64); dev.setMetric(gr.METRIC_SIZE_Y, 48); dev.validate()\n"
    "n = {'f': 0}\n"
    "def advance(s):\n"
    "    dev.clear(gr.CLEAR_COLOR, 0xFF204080); dev.present(); n['f'] += 1\n"
    "    if n['f'] == 5:\n"
    "        timer.cancel(); event.shutdown(); sys.exit(0)\n"
    "timer = threading.Timer(60.0, lambda: os._exit(3)); timer.daemon = True; timer.start()\n"
    "event.register(event.ADVANCE, advance)\n";

// How many times `line` stands in `out`.
size_t Occurrences(const std::string& out, const std::string& line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(AppLifeTest, DeviceHandlesHeldByScriptsAreClosedWhileAScriptThreadWindsDown) {
    // 32 runs, 16 side by side: every one ends with 0 (a handle reported as
    // leaked ends with 1).
    constexpr int RUNS = 32, SIDE_BY_SIDE = 16;
    std::vector<AppScriptResult> results(RUNS);
    for (int first = 0; first < RUNS; first += SIDE_BY_SIDE) {
        std::vector<std::thread> threads;
        for (int i = first; i < first + SIDE_BY_SIDE; ++i)
            threads.emplace_back([&results, i] { results[i] = AppRunScript(LIFE_DEVICE_TIMER_SCRIPT, 240); });
        for (std::thread& t : threads)
            t.join();
    }
    for (int i = 0; i < RUNS; ++i)
        EXPECT_EQ(results[i].code, 0) << "run " << i << ": " << results[i].out;
}

// One script object of each kind that holds engine handles, made by the
// start script and then kept alive only by a daemon thread that waits for
// ever, while the start script ends the run with sys.exit(0): the handles are
// closed before the leak report, so every run ends with 0, never with 1.
TEST(AppLifeTest, HandlesHeldOnlyByADaemonThreadAreClosedForEveryKind) {
    struct Case {
        const char* name;
        const char* setup;  // run first by the start script
        const char* made;   // the object the thread keeps
    } const cases[] = {
        {"gr.Device", "", "gr.Device()"},
        {"gr.Area", "", "gr.Area()"},
        {"gr.Camera", "", "gr.Camera()"},
        {"gr.Light", "", "gr.Light(gr.LIGHT_DIRECTIONAL)"},
        {"gr.Dynaset", "", "gr.Dynaset(gr.FVF_POSITION)"},
        {"gr.Texture", "", "gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 8))"},
        {"render target", "", "gr.createRenderTarget(8, 8, gr.FORMAT_ARGB_8888)"},
        {"depth texture", "", "gr.createDepthTexture(8, 8)"},
        {"gr.Material", "", "gr.Material('red.fx', None)"},
        {"gr.Model", "", "gr.buildBox((-1, -1, -1), (1, 1, 1), red)"},
        {"gr.DebugModel", "", "gr.DebugModel()"},
        {"gr.Render2d", "", "gr.Render2d()"},
        {"console.Console", "d = gr.Device()\n", "console.Console(d)"},
        {"mesh model", "m = mesh.Mesh()\nm.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)])\n", "m.buildModel(red)"},
        {"meshBreaker.MeshBreaker", "m = mesh.Mesh()\nm.set([0, 1, 2], [(0, 0, 0), (9, 0, 0), (0, 9, 0)])\n",
         "meshBreaker.MeshBreaker(m, red, 'xAxis', 'fallDown')"},
        {"particleField.ParticleField", "", "particleField.ParticleField()"},
        {"dx.DxVoxelMesh", "d = gr.Device()\nd.validate()\nv = voxel.Voxel(32, 32, 32)\nv.box((8, 8, 8), (23, 23, 23), 255)\n",
         "dx.DxVoxelMesh(v)"},
        {"panel.Panel", "", "panel.Panel('held', 60, 40)"},
        {"panel.Menu", "", "panel.Menu()"},
        {"panel.Timeline", "", "panel.Timeline(panel.Panel('t', 60, 40), 'time', '')"},
        {"panel.Curve", "", "panel.Curve(panel.Panel('c', 60, 40), 'curve', '')"},
        {"curve.Curve", "", "curve.Curve()"},
        {"curve.Curve editing", "c = curve.Curve()\nc.edit('edited', 0, 1)\n", "c"},
        {"viewport.Viewport", "", "viewport.Viewport(panel.Panel('views', 100, 100), gr.Device())"},
        {"loft.Loft", "", "loft.Loft(1, 2)"},
        {"sh.Sh", "", "sh.Sh()"},
        {"voxel.Voxel", "", "voxel.Voxel(8, 8, 8)"},
        {"video.AviWriter", "", "video.AviWriter()"},
        {"image.Image", "", "image.create(gr.FORMAT_ARGB_8888, 8, 8)"},
    };
    constexpr int RUNS_EACH = 3, SIDE_BY_SIDE = 16;
    std::vector<std::pair<const Case*, AppScriptResult>> runs;
    for (const Case& c : cases)
        for (int i = 0; i < RUNS_EACH; ++i)
            runs.push_back({&c, {}});
    for (size_t first = 0; first < runs.size(); first += SIDE_BY_SIDE) {
        std::vector<std::thread> threads;
        for (size_t i = first; i < std::min(runs.size(), first + SIDE_BY_SIDE); ++i) {
            threads.emplace_back([&runs, i] {
                const Case& c = *runs[i].first;
                runs[i].second = AppRunScript(
                    std::string("import gr, image, sys, threading, console, mesh, meshBreaker, particleField, dx, "
                                "voxel, panel, curve, loft, sh, video, viewport\n"
                                "open('red.fx', 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR "
                                "{ return float4(1, 0, 0, 1); }\\ntechnique medium_base { pass p0 < bool AutoGenVS "
                                "= true; string TexGen[1] = {\"texCoord0\"}; > { PixelShader = compile ps_2_0 "
                                "ps(); } }\\n')\n"
                                "red = gr.Material('red.fx', None)\n") +
                        c.setup +
                        "ready = threading.Event()\n"
                        "def hold(box):\n"
                        "    kept = box.pop()\n"
                        "    print('held', type(kept).__name__, flush=True)\n"
                        "    ready.set()\n"
                        "    threading.Event().wait()\n"
                        "threading.Thread(target=hold, args=([" + c.made + "],), daemon=True).start()\n"
                        "ready.wait()\n"
                        "sys.exit(0)\n",
                    120);
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (const auto& [c, result] : runs) {
        EXPECT_EQ(result.code, 0) << c->name << ": " << result.out;
        EXPECT_NE(result.out.find("held "), std::string::npos) << c->name << ": " << result.out;
    }
}

// The back end drives every device on the thread that made the first one.
// A device made by a script thread that is still parked when the run ends
// (a daemon thread) or that has ended cannot be destroyed by the shut-down
// on its own thread: it is left to the process's end and the run ends as
// asked (it ended with 1 from the back end's thread check). A device whose
// last reference goes on another thread is destroyed by the next device
// call on its own thread; a device asked for, or a device's method called, on
// another thread while devices are open is refused with a RuntimeError.
TEST(AppLifeTest, DevicesMadeOrDroppedOnAnotherScriptThreadEndTheRunAsAsked) {
    const std::string daemon =
        "import gr, image, threading, sys, os, event\n"
        "open('red.fx', 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n"
        "technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; > "
        "{ PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "ready = threading.Event()\n"
        "def work():\n"
        "    d = gr.Device()\n"
        "    d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48); d.validate()\n"
        "    red = gr.Material('red.fx', None)\n"
        "    box = gr.buildBox((-1, -1, -1), (1, 1, 1), red)\n"
        "    tex = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 8))\n"
        "    for i in range(3):\n"
        "        d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
        "    print('made on the thread', flush=True)\n"
        "    ready.set()\n"
        "    threading.Event().wait()\n"
        "threading.Thread(target=work, daemon=True).start()\n"
        "ready.wait()\n";
    const char device[] =
        "def made():\n"
        "    d = gr.Device()\n"
        "    d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48); d.validate()\n"
        "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
        "    return d\n";
    struct Case {
        const char* what;
        std::string script;
        int code;
        const char* shows;
    } const cases[] = {
        {"a daemon thread's device, sys.exit(0)", daemon + "sys.exit(0)\n", 0, "made on the thread"},
        {"a daemon thread's device, event.shutdown()", daemon + "event.shutdown()\n", 0, "made on the thread"},
        {"a daemon thread's device, SIGTERM", daemon + "os.kill(os.getpid(), 15)\n", 128 + SIGTERM,
         "made on the thread"},
        {"the device of a thread that has ended, kept by the start script",
         std::string("import gr, threading\n") + device +
             "held = []\n"
             "t = threading.Thread(target=lambda: held.append(made()))\nt.start()\nt.join()\n"
             "print('kept', len(held), flush=True)\n",
         0, "kept 1"},
        {"the start script's device, its last reference dropped on a thread",
         std::string("import gr, threading\n") + device +
             "box = [made()]\n"
             "t = threading.Thread(target=box.pop)\nt.start()\nt.join()\n"
             "d2 = made()\n"
             "print('second device', len(box), flush=True)\n",
         0, "second device 0"},
        {"a device asked for on another thread while one is open",
         std::string("import gr, threading\n") + device +
             "d = made()\n"
             "def other():\n"
             "    try:\n"
             "        made()\n"
             "    except RuntimeError as e:\n"
             "        print('refused:', e, flush=True)\n"
             "t = threading.Thread(target=other)\nt.start()\nt.join()\n"
             "d.clear(gr.CLEAR_COLOR, 0xFF000000); d.present()\n"
             "print('first still drawn', flush=True)\n",
         0, "driven by another thread"},
        {"a device called on another thread",
         std::string("import gr, threading\n") + device +
             "d = made()\n"
             "def other():\n"
             "    try:\n"
             "        d.clear(gr.CLEAR_COLOR, 0xFF000000); d.present()\n"
             "        print('drawn on the thread', flush=True)\n"
             "    except RuntimeError as e:\n"
             "        print('refused:', e, flush=True)\n"
             "    print('class readable', type(d).__name__, d.__class__.__name__, flush=True)\n"
             "t = threading.Thread(target=other)\nt.start()\nt.join()\n"
             "d.clear(gr.CLEAR_COLOR, 0xFF000000); d.present()\n"
             "print('drawn on its own thread', flush=True)\n",
         0, "refused: gr.Device.clear: the graphics devices are driven by the thread that made the first one"},
    };
    constexpr int RUNS_EACH = 2;
    std::vector<std::pair<const Case*, AppScriptResult>> runs;
    for (const Case& c : cases)
        for (int i = 0; i < RUNS_EACH; ++i)
            runs.push_back({&c, {}});
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i)
        threads.emplace_back([&runs, i] { runs[i].second = AppRunScript(runs[i].first->script, 120); });
    for (std::thread& t : threads)
        t.join();
    for (const auto& [c, result] : runs) {
        EXPECT_EQ(result.code, c->code) << c->what << ": " << result.out;
        EXPECT_NE(result.out.find(c->shows), std::string::npos) << c->what << ": " << result.out;
    }
}

TEST(AppLifeTest, TheRunEndsWhenTheLastThingThatKeptItGoingGoesAway) {
    struct Case {
        const char* what;
        const char* script;
    } cases[] = {
        {"a thread that ends after the start script",
         "import threading, time\n"
         "def work():\n    time.sleep(0.3); print('thread done', flush=True)\n"
         "threading.Thread(target=work).start()\n"},
        {"a daemon thread that ends after the start script",
         "import threading, time\n"
         "def work():\n    time.sleep(0.3); print('thread done', flush=True)\n"
         "threading.Thread(target=work, daemon=True).start()\n"},
        {"a cancelled timer",
         "import threading\n"
         "t = threading.Timer(60.0, print, ('fired',))\nt.start()\nt.cancel()\nprint('thread done')\n"},
        {"a thread started by a thread",
         "import threading, time\n"
         "def inner():\n    time.sleep(0.2); print('thread done', flush=True)\n"
         "def outer():\n    time.sleep(0.1); threading.Thread(target=inner).start()\n"
         "threading.Thread(target=outer).start()\n"},
        {"an ADVANCE handler that unbinds itself",
         "import event\n"
         "n = [0]\n"
         "def advance(s):\n"
         "    n[0] += 1\n"
         "    if n[0] == 3:\n        event.unregister(event.ADVANCE, advance); print('thread done', flush=True)\n"
         "event.register(event.ADVANCE, advance)\n"},
        {"a thread that unbinds the last handler",
         "import event, threading, time\n"
         "def advance(s):\n    pass\n"
         "event.register(event.ADVANCE, advance)\n"
         "def work():\n"
         "    time.sleep(0.2); event.unregister(event.ADVANCE, advance); print('thread done', flush=True)\n"
         "threading.Thread(target=work, daemon=True).start()\n"},
    };
    for (const Case& c : cases) {
        const std::string script = std::string("import atexit\natexit.register(print, 'atexit ran')\n") + c.script;
        // A run that never ends is stopped by the guard (exit code 124).
        const AppScriptResult r = AppRunScript(script, 120);
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("thread done"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("atexit ran"), std::string::npos) << c.what << ": " << r.out;
    }
}

// A handler that unbinds itself and binds a callable again (itself, or a
// new one in its place) keeps the run going: the look the unbinding asks for
// waits until the event's walk has ended, and the new binding is called at
// the next event (the run ended after the first call, with 0).
TEST(AppLifeTest, AHandlerThatUnbindsAndBindsAgainWaitsForTheNextEvent) {
    struct Case {
        const char* what;
        const char* callable;  // what bind() binds
    } const cases[] = {
        {"binds itself again", "advance"},
        {"binds a new callable in its place", "lambda s: advance(s)"},
    };
    for (const Case& c : cases) {
        const std::string script = std::string("import atexit, event\n"
                                               "atexit.register(print, 'atexit ran', flush=True)\n"
                                               "calls = [0]\n"
                                               "bound = []\n"
                                               "def advance(s):\n"
                                               "    calls[0] += 1\n"
                                               "    print('call', calls[0], flush=True)\n"
                                               "    event.unregister(event.ADVANCE, bound.pop())\n"
                                               "    if calls[0] < 5:\n"
                                               "        bind()\n"
                                               "def bind():\n"
                                               "    f = ") +
                                   c.callable +
                                   "\n"
                                   "    bound.append(f)\n"
                                   "    event.register(event.ADVANCE, f)\n"
                                   "bind()\n";
        const AppScriptResult r = AppRunScript(script, 120);
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("call 5\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("call 6\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("atexit ran"), std::string::npos) << c.what << ": " << r.out;
    }
}

// ---------------------------------------------------------------------------
// [SECTION] DESTROY callables and error reports
// ---------------------------------------------------------------------------

// Every bound DESTROY callable runs once, wherever it was bound (the start
// script, a context made by createContext, both) and whenever the made context
// ends (while the start script still waits, after it returned and while the
// start script's context is busy, or as the start script ends the run). The
// made context's end released every binding before any DESTROY callable ran,
// and none ran (when it ended first).
TEST(AppLifeTest, EveryBoundDestroyCallableRunsOnce) {
    struct Where {
        const char* what;
        bool start, made;
    } const wheres[] = {
        {"bound by the start script", true, false},
        {"bound by the made context", false, true},
        {"bound by both, the made context first", true, true},
    };
    // The made context's end is seen by the start script when its bindings
    // are released (a MOUSEMOVE callable of its own, never called).
    struct When {
        const char* what;
        const char* before;  // the start script, before it makes the context
        const char* ender;   // a thread the made context starts
        const char* after;   // the start script's end
    } const whens[] = {
        {"the made context ends while the start script waits", "",
         "go.wait(120)\n    event.shutdown()\n",
         "released.wait(120)\nprint('made context released:', released.is_set(), flush=True)\n"},
        {"the made context ends after the start script returned, its context busy",
         "def advance(s):\n"
         "    if not stepped.is_set():\n"
         "        stepped.set()\n"
         "        released.wait(120)\n"
         "        print('made context released:', released.is_set(), flush=True)\n"
         "event.register(event.ADVANCE, advance)\n",
         "stepped.wait(120)\n    event.shutdown()\n", ""},
        {"the start script ends the run", "", "pass\n", "event.shutdown()\n"},
    };
    struct Run {
        std::string what;
        bool start, made;
        AppScriptResult result;
    };
    std::vector<Run> runs;
    for (const Where& where : wheres) {
        for (const When& when : whens) {
            const std::string script =
                std::string("import atexit, event, os, threading\n"
                            "atexit.register(print, 'atexit ran', flush=True)\n"
                            "released, stepped, bound, go = (threading.Event() for i in range(4))\n"
                            "def note(name):\n"
                            "    # one write: the contexts' callables may run side by side\n"
                            "    return lambda: os.write(1, b'destroy ' + name.encode() + b'\\n')\n"
                            "class Held:\n"
                            "    def __call__(self, *a):\n"
                            "        pass\n"
                            "    def __del__(self):\n"
                            "        released.set()\n"
                            "def ender():\n"
                            "    ") +
                when.ender +
                "def made():\n" +
                (where.made ? "    event.register(event.DESTROY, note('made'))\n" : "") +
                "    event.register(event.MOUSEMOVE, Held())\n"
                "    threading.Thread(target=ender).start()\n"
                "    bound.set()\n" +
                when.before +
                "threading.Thread(target=event.createContext, args=(made,)).start()\n"
                "bound.wait(120)\n" +
                (where.start ? "event.register(event.DESTROY, note('start'))\n" : "") + "go.set()\n" + when.after;
            runs.push_back({std::string(where.what) + ", " + when.what, where.start, where.made, {}});
            runs.back().result.out = script;
        }
    }
    std::vector<std::thread> threads;
    for (Run& run : runs)
        threads.emplace_back([&run] { run.result = AppRunScript(run.result.out, 120); });
    for (std::thread& t : threads)
        t.join();
    for (const Run& run : runs) {
        const std::string& out = run.result.out;
        EXPECT_EQ(run.result.code, 0) << run.what << ": " << out;
        EXPECT_EQ(Occurrences(out, "destroy start\n"), run.start ? 1u : 0u) << run.what << ": " << out;
        EXPECT_EQ(Occurrences(out, "destroy made\n"), run.made ? 1u : 0u) << run.what << ": " << out;
        EXPECT_EQ(out.find("released: False"), std::string::npos) << run.what << ": " << out;
        EXPECT_NE(out.find("atexit ran"), std::string::npos) << run.what << ": " << out;
    }
}

// Three contexts made one after the other, each binding a DESTROY callable
// in its own CREATE callable: the start script ends the run and waits (its
// context cannot end before it returns), and every made context's callable
// runs at that context's end, before the start script goes on. Only the
// first made context's end called its callables; the second's and third's
// waited for the start script's context to end.
TEST(AppLifeTest, EachMadeContextsDestroyCallablesRunAtItsOwnEnd) {
    const char script[] =
        "import event, os, threading, time\n"
        "COUNT = 3\n"
        "bound = [threading.Event() for i in range(COUNT)]\n"
        "ended = [threading.Event() for i in range(COUNT)]\n"
        "def maker(i):\n"
        "    def gone():\n"
        "        os.write(1, b'destroy made %d\\n' % i)\n"
        "        ended[i].set()\n"
        "    def made():\n"
        // Every CREATE callable bound so far runs in a new context: each
        // binds in the first one, its own.
        "        if not bound[i].is_set():\n"
        "            event.register(event.DESTROY, gone)\n"
        "            bound[i].set()\n"
        "    return made\n"
        "def make_all():\n"
        "    for i in range(COUNT):\n"
        "        threading.Thread(target=event.createContext, args=(maker(i),)).start()\n"
        "        bound[i].wait(120)\n"
        "t = threading.Thread(target=make_all)\n"
        "t.start(); t.join()\n"
        "print('bound', all(b.is_set() for b in bound), flush=True)\n"
        "event.shutdown()\n"
        "deadline = time.monotonic() + 60\n"
        "for i in range(COUNT):\n"
        "    left = max(0, deadline - time.monotonic())\n"
        // One write a line: a made context's callable writes meanwhile.
        "    os.write(1, b'context %d ended first: %r\\n' % (i, ended[i].wait(left)))\n";
    const AppScriptResult r = AppRunScript(script, 180);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("bound True\n"), std::string::npos) << r.out;
    for (int i = 0; i < 3; ++i) {
        const std::string mark = "destroy made " + std::to_string(i) + "\n";
        const size_t first = r.out.find(mark);
        EXPECT_NE(first, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(mark, first + 1), std::string::npos) << "ran twice: " << r.out;
        EXPECT_NE(r.out.find("context " + std::to_string(i) + " ended first: True\n"), std::string::npos) << r.out;
    }
}

// A made context's CREATE callable that is still running as the run ends
// binds DESTROY callables: after the start script's context ran its last
// walk (it waits for that walk to begin), or at whatever moment the run
// ends. Each binding runs once and a raising one's error is reported; 50
// runs, three at a time. Bound after the last walk, they were never called.
struct DestroyBindingVariant {
    const char* what;
    int contexts;
    const char* wait;  // in the CREATE callable, before it binds
    bool alwaysBinds;
};

// Runs the variants in turn, 50 runs three at a time, and checks that each
// DESTROY binding ran once and each raising one's error was reported.
void RunDestroyBindingVariants(const DestroyBindingVariant* variants, int variantCount) {
    using Variant = DestroyBindingVariant;
    constexpr int RUNS = 50, SIDE_BY_SIDE = 3;
    struct Run {
        const Variant* variant;
        AppScriptResult result;
    };
    std::vector<Run> runs;
    for (int i = 0; i < RUNS; ++i)
        runs.push_back({&variants[i % variantCount], {}});
    for (int first = 0; first < RUNS; first += SIDE_BY_SIDE) {
        std::vector<std::thread> threads;
        for (int i = first; i < RUNS && i < first + SIDE_BY_SIDE; ++i) {
            threads.emplace_back([&run = runs[size_t(i)]] {
                const std::string script =
                    std::string("import event, os, threading\n"
                                "ending = threading.Event()\n"
                                "started = [threading.Event() for i in range(") +
                    std::to_string(run.variant->contexts) +
                    ")]\n"
                    "def note():\n"
                    "    os.write(1, b'destroy made\\n')\n"
                    "def boom():\n"
                    "    raise ValueError('boom from destroy')\n"
                    "done = set()\n"
                    "def maker(i):\n"
                    "    def made():\n"
                    // A made context runs every CREATE callable bound so far:
                    // each maker binds in the first context that runs it.
                    "        if i in done:\n"
                    "            return\n"
                    "        done.add(i)\n"
                    "        started[i].set()\n" +
                    run.variant->wait +
                    "        event.register(event.DESTROY, note)\n"
                    "        event.register(event.DESTROY, boom)\n"
                    "        os.write(1, b'bound\\n')\n"
                    "    return made\n"
                    "event.register(event.DESTROY, ending.set)\n"
                    "for i in range(len(started)):\n"
                    "    threading.Thread(target=event.createContext, args=(maker(i),)).start()\n" +
                    (run.variant->alwaysBinds ? "[s.wait(120) for s in started]\n" : "") + "event.shutdown()\n";
                run.result = AppRunScript(script, 120);
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (const Run& run : runs) {
        const std::string& out = run.result.out;
        const size_t bound = Occurrences(out, "bound\n");
        if (run.variant->alwaysBinds) {
            EXPECT_EQ(bound, size_t(run.variant->contexts)) << run.variant->what << ": " << out;
        }
        EXPECT_EQ(Occurrences(out, "destroy made\n"), bound) << run.variant->what << ": " << out;
        EXPECT_EQ(Occurrences(out, "ValueError: boom from destroy"), bound) << run.variant->what << ": " << out;
        EXPECT_EQ(run.result.code, bound ? 2 : 0) << run.variant->what << ": " << out;
    }
}

TEST(AppLifeTest, DestroyCallablesBoundWhileTheRunEndsRunOnce) {
    const DestroyBindingVariant variants[] = {
        {"bound as the last walk ends", 1, "        ending.wait(120)\n", true},
        {"bound as the run ends", 1, "", false},
    };
    RunDestroyBindingVariants(variants, 2);
}

// The same with three made contexts whose CREATE callables bind the same two
// callables as the run ends: a binding made in the second or third context
// during the root context's walk, after that walk had called the first
// context's binding of the callable, was taken for the callable binding
// itself again and was not called (1 or 2 of 3 ran).
TEST(AppLifeTest, DestroyCallablesBoundInThreeMadeContextsWhileTheRunEndsRunOnce) {
    // (Not waiting: each would hold a worker of the event system.)
    const DestroyBindingVariant variants[] = {{"three contexts, bound as the run ends", 3, "", false}};
    RunDestroyBindingVariants(variants, 1);
}

// A script error is reported while another thread writes (here its own
// lines; in the runs above, another context's report): the report's lines
// come out whole. The standard error stream is unbuffered and the printer
// wrote each line in pieces, letting the other thread's lines in between
// ("ValueErrorx" and ": boom from the script" apart).
TEST(AppLifeTest, AScriptErrorsReportIsNotSplitByAnotherThreadsOutput) {
    const char script[] =
        "import os, threading\n"
        "go = threading.Event()\n"
        "def spam():\n"
        "    go.wait()\n"
        "    while True:\n"
        "        os.write(2, b'x\\n')\n"
        "threading.Thread(target=spam, daemon=True).start()\n"
        "def deep(n):\n"
        "    if n == 0:\n"
        "        go.set()\n"
        "        raise ValueError('boom from the script')\n"
        "    deep(n - 1)\n"
        "deep(3)\n";
    const std::string call = "  File \"start.py\", line 12, in deep\n    deep(n - 1)\n";
    const std::string report = "Traceback (most recent call last):\n"
                               "  File \"start.py\", line 13, in <module>\n    deep(3)\n" +
                               call + call + call +
                               "  File \"start.py\", line 11, in deep\n"
                               "    raise ValueError('boom from the script')\n"
                               "ValueError: boom from the script\n";
    for (int i = 0; i < 10; ++i) {
        const AppScriptResult r = AppRunScript(script, 120);
        EXPECT_EQ(r.code, 2) << r.out.substr(0, 4000);
        // The other thread's lines taken out: the report is left whole.
        std::string rest;
        for (size_t at = 0; at < r.out.size();) {
            size_t end = r.out.find('\n', at);
            end = end == std::string::npos ? r.out.size() : end + 1;
            if (r.out.compare(at, end - at, "x\n") != 0)
                rest.append(r.out, at, end - at);
            at = end;
        }
        EXPECT_NE(rest.find(report), std::string::npos) << rest;
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Signals and panel loops
// ---------------------------------------------------------------------------

TEST(AppLifeTest, ASignalEndsTheRunWhileAScriptThreadWaits) {
    // An ordinary (non-daemon) timer a minute away: the signal ends the run
    // after a short grace, through the normal shut-down.
    const char script[] =
        "import threading, atexit, event\n"
        "atexit.register(print, 'atexit ran', flush=True)\n"
        "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
        "threading.Timer(60.0, print, ('fired',)).start()\n"
        "print('ready', flush=True)\n";
    for (int signum : {SIGTERM, SIGINT}) {
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(script));
        ASSERT_TRUE(run.WaitFor("ready")) << run.Out();
        run.Signal(signum);
        EXPECT_EQ(run.Wait(), 128 + signum) << run.Out();
        EXPECT_NE(run.Out().find("destroy ran"), std::string::npos) << run.Out();
        EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
        EXPECT_EQ(run.Out().find("fired"), std::string::npos) << run.Out();
    }
}

TEST(AppLifeTest, ASignalStopsALongNativeCall) {
    // The first signal ends the call with the signal's exception; the object
    // keeps the passes done and stays usable (an atexit function uses it).
    // The run must end well before the guard: each call below would run for
    // minutes on its own.
    struct Case {
        const char* what;
        const char* make;
        const char* call;
        const char* use;
        bool heavy = false;  // hundreds of megabytes and most of the test's time: one signal only
    } cases[] = {
        {"voxel smooth", "import voxel\nv = voxel.Voxel(8, 8, 8)\nv.set(4, 4, 4, 200)\n", "v.smooth(2**31)",
         "v.smooth(2); print('usable', v.get(4, 4, 4) >= 0, flush=True)"},
        {"voxel dilate", "import voxel\nv = voxel.Voxel(8, 8, 8)\nv.set(4, 4, 4, 200)\n", "v.dilate(2**31)",
         "v.dilate(2); print('usable', v.get(4, 4, 4) >= 0, flush=True)"},
        {"mesh relax",
         "import mesh\nv = mesh.Mesh()\n"
         "v.set(indices=[0, 1, 2, 0, 2, 3], positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])\n",
         "v.relax(2**31)", "print('usable', v.relax(2), v.getBounds() is not None, flush=True)"},
        // Minutes of work without the stop: a sphere voxelised into 256^3
        // cells; and an 8192 x 8192 image block-compressed for its file (no
        // file is written).
        {"voxel voxelizeMesh",
         "import voxel\nb = voxel.Voxel(32, 32, 32)\nb.addBall((16, 16, 16), 10, 1.0)\nm = b.triangulate()\n"
         "v = voxel.Voxel(256, 256, 256)\n",
         "v.voxelizeMesh(m)", "print('usable', v.get(0, 0, 0) == 0, flush=True)", true},
        {"image save as DXT5",
         "import gr, image, os\nv = image.create(gr.FORMAT_ARGB_8888, 8192, 8192)\n",
         "v.save('big.dds', gr.FORMAT_DXT5)",
         "print('usable', not os.path.exists('big.dds'), v.getWidth() == 8192, flush=True)", true},
    };
    for (const Case& c : cases) {
        for (int signum : {SIGTERM, SIGINT}) {
            if (c.heavy && signum != SIGTERM) continue;
            const std::string script = std::string("import atexit\n") + c.make + "def use():\n    " + c.use +
                                       "\natexit.register(use)\nprint('ready', flush=True)\n" + c.call +
                                       "\nprint('returned', flush=True)\n";
            CAppLifeRun run;
            ASSERT_TRUE(run.Start(script));
            ASSERT_TRUE(run.WaitFor("ready")) << c.what << ": " << run.Out();
            run.Signal(signum);
            EXPECT_EQ(run.Wait(), 128 + signum) << c.what << ": " << run.Out();
            EXPECT_NE(run.Out().find("usable True"), std::string::npos) << c.what << ": " << run.Out();
            EXPECT_EQ(run.Out().find("returned"), std::string::npos) << c.what << ": " << run.Out();
        }
    }
}

TEST(AppLifeTest, ASignalEndsABlockedPanelPump) {
    // advanceAll(True) sleeps until a message comes (a script thread that
    // could still bring one keeps it waiting without a display); the first
    // signal ends it with the signal's exception and the run ends normally.
    const char script[] =
        "import atexit, panel, threading\n"
        "atexit.register(print, 'atexit ran', flush=True)\n"
        "threading.Thread(target=threading.Event().wait, daemon=True).start()\n"
        "p = panel.Panel('idle', 200, 100)\n"
        "panel.advanceAll(False)\n"
        "print('ready', flush=True)\n"
        "while panel.advanceAll(True):\n"
        "    pass\n"
        "print('returned', flush=True)\n";
    for (int signum : {SIGTERM, SIGINT}) {
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(script));
        ASSERT_TRUE(run.WaitFor("ready")) << run.Out();
        run.Signal(signum);
        EXPECT_EQ(run.Wait(), 128 + signum) << run.Out();
        EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
        EXPECT_EQ(run.Out().find("returned"), std::string::npos) << run.Out();
    }
}

TEST(AppLifeTest, AShutdownEndsAPanelLoop) {
    // event.shutdown() from a thread of the script's own and from a handler
    // of a context made by createContext: advanceAll returns False from
    // then on, busy (False) or waiting (True), and the run ends with 0.
    const char* const askers[] = {
        "threading.Thread(target=lambda: (go.wait(), event.shutdown())).start()\n",
        "def advance(dt):\n    if go.is_set(): event.shutdown()\n"
        "threading.Thread(target=event.createContext, args=(lambda: event.register(event.ADVANCE, advance),)).start()\n",
    };
    for (const char* block : {"False", "True"}) {
        for (const char* asker : askers) {
            const std::string script =
                std::string("import atexit, event, panel, threading\n"
                            "atexit.register(print, 'atexit ran', flush=True)\n"
                            "go = threading.Event()\n") +
                asker +
                "p = panel.Panel('loop', 200, 100)\n"
                "n = 0\n"
                "print('ready', flush=True)\n"
                "go.set()\n"
                "while panel.advanceAll(" + block + "):\n"
                "    n += 1\n"
                "print('loop ended', panel.advanceAll(False), flush=True)\n";
            CAppLifeRun run;
            ASSERT_TRUE(run.Start(script));
            EXPECT_EQ(run.Wait(), 0) << block << " " << asker << run.Out();
            EXPECT_NE(run.Out().find("loop ended False"), std::string::npos) << block << " " << asker << run.Out();
            EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << block << " " << asker << run.Out();
        }
    }
}

// Whether a thread of the process sleeps in a wait for its message queue
// (poll or epoll; no other thread of a run without a display or device
// waits there).
namespace {

bool LifeSomeThreadSleepsInAQueueWait(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/syscall");
        long nr = -1;
        if (!(in >> nr))
            continue;
        // poll, ppoll, epoll_wait, epoll_pwait, epoll_pwait2 (x86-64)
        if (nr == 7 || nr == 271 || nr == 232 || nr == 281 || nr == 441)
            found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

TEST(AppLifeTest, ABlockingPanelLoopWithNothingElseRunningSleepsUntilASignal) {
    // No display, no timer, no other thread: nothing can bring a message,
    // and `while panel.advanceAll(True)` sleeps in the wait (it returned at
    // once and spun before) until the signal ends it through the shut-down.
    const char script[] =
        "import atexit, panel\n"
        "atexit.register(print, 'atexit ran', flush=True)\n"
        "p = panel.Panel('idle', 200, 100)\n"
        "panel.advanceAll(False)\n"
        "print('ready', flush=True)\n"
        "n = 0\n"
        "try:\n"
        "    while panel.advanceAll(True):\n"
        "        n += 1\n"
        "finally:\n"
        "    print('returned', n, 'times', flush=True)\n";
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(script));
    ASSERT_TRUE(run.WaitFor("ready")) << run.Out();
    // The state: the script's thread asleep in its queue's wait (a spinning
    // loop never gets there; the guard then fails the test).
    EXPECT_TRUE(TestWaitUntil([&] { return LifeSomeThreadSleepsInAQueueWait(run.Pid()); })) << run.Out();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Out();
    EXPECT_NE(run.Out().find("returned 0 times"), std::string::npos) << run.Out();
    EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
}

TEST(AppLifeTest, APopupMenuWithoutADisplayIsDismissedAtOnce) {
    const AppScriptResult r = AppRunScript(
        "import panel\n"
        "p = panel.Panel('t', 200, 100)\n"
        "m = panel.Menu()\nm.addItem(0, 'one', 1)\n"
        "print('chosen', p.menuPopup('', m, 1, 1))\n",
        120);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("chosen -1"), std::string::npos) << r.out;
}

// A library's exit() on the script thread (Xlib's default error handlers
// did so) ends the process with its code while the main thread waits for the
// run's end: nothing the exit reaches waits for that thread (the run-end
// event's destructor did, for good).
TEST(AppLifeTest, ExitFromTheScriptThreadEndsTheProcess) {
    CAppLifeRun run;
    ASSERT_TRUE(run.Start("import ctypes, event\n"
                          "event.register(event.ADVANCE, lambda s: None)\n"
                          "print('exiting', flush=True)\n"
                          "ctypes.CDLL(None).exit(7)\n"));
    EXPECT_EQ(run.Wait(), 7) << run.Out();
    EXPECT_NE(run.Out().find("exiting"), std::string::npos) << run.Out();
}
