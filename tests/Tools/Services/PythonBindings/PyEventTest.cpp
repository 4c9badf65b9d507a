// The event module in the test process's interpreter: argument checks,
// constants, and the trampolines called directly with payloads.
#include <signal.h>

#include <cstring>
#include <string>

#include "Core/Common/Prop.h"
#include "Core/Common/Stop.h"
#include "Engine/Event/Event.h"
#include "PyTestEnv.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyEvent.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// bind0(id, f): a binding that hooks nothing (this thread runs no context).
PyObject* Bind0(PyObject*, PyObject* args) {
    int id;
    PyObject* f;
    if (!PyArg_ParseTuple(args, "iO", &id, &f) || !PyEventBind(u32(id), f, 0))
        return nullptr;
    Py_RETURN_NONE;
}
PyMethodDef s_bind0 = {"bind0", Bind0, METH_VARARGS, nullptr};

PyObject* UnbindAll(PyObject*, PyObject*) {
    PyEventUnbindAll();
    Py_RETURN_NONE;
}
PyMethodDef s_unbindAll = {"unbind_all", UnbindAll, METH_NOARGS, nullptr};

// stop(): the stop a first SIGTERM records.
PyObject* Stop(PyObject*, PyObject*) {
    StopRequest(SIGTERM);
    Py_RETURN_NONE;
}
PyMethodDef s_stop = {"stop", Stop, METH_NOARGS, nullptr};

class PyEventTest : public testing::Test {
protected:
    void SetUp() override {
        PropStartup();  // the module asks whether this thread runs a context
        PyTestStart();
        ScriptHostSetAliveForTest(true);
        PyObject* modules = PyImport_GetModuleDict();
        if (!PyDict_GetItemString(modules, PYEVENT_MODULE_NAME)) {
            CPyRef module(PyEventInit());
            ASSERT_TRUE(module);
            ASSERT_EQ(PyDict_SetItemString(modules, PYEVENT_MODULE_NAME, module.get()), 0);
        }
        m_ns = PyTestNamespace();
        Run("import event");
        CPyRef bind0(PyCFunction_New(&s_bind0, nullptr));
        PyDict_SetItemString(m_ns, "bind0", bind0.get());
        CPyRef unbindAll(PyCFunction_New(&s_unbindAll, nullptr));
        PyDict_SetItemString(m_ns, "unbind_all", unbindAll.get());
        CPyRef stop(PyCFunction_New(&s_stop, nullptr));
        PyDict_SetItemString(m_ns, "stop", stop.get());
    }
    void TearDown() override {
        PyEventUnbindAll();
        ScriptErrorRestoreDeferred();
        PyErr_Clear();
        Py_CLEAR(m_ns);
        ScriptHostSetAliveForTest(false);
    }

    bool Run(const char* code) {
        CPyRef r(PyRun_String(code, Py_file_input, m_ns, m_ns));
        if (!r) {
            PyErr_Print();
            return false;
        }
        return true;
    }
    std::string Str(const char* expr) {
        CPyRef r(PyRun_String(expr, Py_eval_input, m_ns, m_ns));
        if (!r) {
            PyErr_Print();
            return "<error>";
        }
        CPyRef s(PyObject_Str(r.get()));
        return PyUnicode_AsUTF8(s.get());
    }
    PyObject* Get(const char* name) { return PyDict_GetItemString(m_ns, name); }
    void Bind(u32 id, const char* name) { ASSERT_TRUE(PyEventBind(id, Get(name), 0)); }

    PyObject* m_ns = nullptr;
};

void Fire(EventHandler trampoline, u32 id, const void* payload, u32 bytes) {
    u32 handled = 0;
    EventInfo info = {0, id, bytes, &handled, nullptr};
    trampoline(&info, payload);
}

TEST_F(PyEventTest, ConstantsAndDocs) {
    struct {
        const char* name;
        long value;
    } cases[] = {{"ADVANCE", 1},     {"CHAR", 3},        {"DESTROY", 6},       {"KEYDOWN", 20},
                 {"MOUSEDELTA", 23}, {"MOUSEDOWN", 24},  {"MOUSELEAVE", 25},   {"MOUSEMOVE", 26},
                 {"MOUSEUP", 27},    {"MOUSEWHEEL", 28}, {"BUTTON_LEFT", 0},   {"BUTTON_MIDDLE", 1},
                 {"BUTTON_RIGHT", 2}, {"BUTTON_EXT_1", 3}, {"BUTTON_EXT_2", 4}, {"KEY_ALT", 0},
                 {"KEY_CONTROL", 1}, {"KEY_SHIFT", 2}};
    for (const auto& c : cases)
        EXPECT_EQ(Str((std::string("event.") + c.name).c_str()), std::to_string(c.value)) << c.name;
    EXPECT_EQ(Str("hasattr(event, 'CREATE')"), "False");
    EXPECT_EQ(Str("event.register.__doc__"), "register(event, callback)\n\nRegister for an event.");
    EXPECT_EQ(Str("event.__doc__"), "None");
}

TEST_F(PyEventTest, BadArgumentsRaiseTypeErrorAndBindNothing) {
    const char* calls[] = {
        "event.register(2, f)",          "event.register(-1, f)",  "event.register(36, f)",
        "event.register(event.ADVANCE, 5)", "event.unregister(4000, f)", "event.unregister(event.CHAR, None)",
        "event.createContext(7)",        "event.register(event.ADVANCE)",
    };
    ASSERT_TRUE(Run("def f(*a): pass"));
    for (const char* call : calls) {
        std::string code = std::string("try:\n    ") + call +
                           "\n    r = 'no error'\nexcept TypeError:\n    r = 'TypeError'\n";
        ASSERT_TRUE(Run(code.c_str()));
        EXPECT_EQ(Str("r"), "TypeError") << call;
    }
    for (u32 id : {1u, 3u, 4u, 20u})
        EXPECT_EQ(PyEventGetBindingCount(id), 0u);
}

TEST_F(PyEventTest, RegisterWithoutEventContextIsRefused) {
    // This thread runs no event context, so there is nothing to hook on.
    ASSERT_TRUE(Run("def f(*a): pass\ntry:\n    event.register(event.KEYDOWN, f)\n    r = 'ok'\n"
                    "except RuntimeError:\n    r = 'RuntimeError'\n"));
    EXPECT_EQ(Str("r"), "RuntimeError");
    EXPECT_EQ(PyEventGetBindingCount(Event::KEYDOWN), 0u);
    // createContext from inside a context is refused the same way; here it
    // would be allowed, so only the refusal for a bad callback is checked.
}

TEST_F(PyEventTest, TrampolineArguments) {
    ASSERT_TRUE(Run("got = []\ndef rec(*a): got.append(a)\n"));
    for (u32 id : {1u, 20u, 3u, 26u, 25u})
        Bind(id, "rec");

    u32 ms = 16;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    u32 key[3] = {65, 0, EVENT_MODIFIER_SHIFT | EVENT_MODIFIER_CONTROL};
    Fire(PyEventOnKeyDown, Event::KEYDOWN, key, 12);
    u32 ch[3] = {0x141, 0, 0};  // above 255: the low 8 bits, 'A'
    Fire(PyEventOnChar, Event::CHAR, ch, 12);
    u32 mouse[6] = {1, 2, 0, 0, 5, 6};
    float xy[2] = {1.5f, -2.25f};
    std::memcpy(&mouse[2], xy, 8);
    Fire(PyEventOnMouseMove, Event::MOUSEMOVE, mouse, 24);
    Fire(PyEventOnMouseLeave, Event::MOUSELEAVE, nullptr, 0);

    EXPECT_EQ(Str("len(got)"), "5");
    EXPECT_EQ(Str("abs(got[0][0] - 0.016) < 1e-6 and type(got[0][0]) is float"), "True");
    EXPECT_EQ(Str("got[1]"), "(65, 6)");
    EXPECT_EQ(Str("got[2]"), "('A',)");
    EXPECT_EQ(Str("got[3][0:2] + got[3][3:]"), "(1, 2, 5, 6)");
    EXPECT_EQ(Str("(got[3][2].x, got[3][2].y, type(got[3][2]).__name__)"), "(1.5, -2.25, 'float2')");
    EXPECT_EQ(Str("got[4][0:2] + got[4][3:] + (got[4][2].x, got[4][2].y)"), "(0, 0, 0, 0, 0.0, 0.0)");
}

TEST_F(PyEventTest, TwoMouseCallablesGetSeparatePoints) {
    ASSERT_TRUE(Run("pts = []\ndef a(b, m, p, w, z): pts.append(p)\ndef b(b, m, p, w, z): pts.append(p)\n"));
    Bind(Event::MOUSEMOVE, "a");
    Bind(Event::MOUSEMOVE, "b");
    u32 mouse[6] = {0, 0, 0, 0, 0, 0};
    float xy[2] = {3.0f, 4.0f};
    std::memcpy(&mouse[2], xy, 8);
    Fire(PyEventOnMouseMove, Event::MOUSEMOVE, mouse, 24);
    EXPECT_EQ(Str("(len(pts), pts[0] is pts[1], pts[0].x == pts[1].x == 3.0, pts[0].y == pts[1].y == 4.0)"),
              "(2, False, True, True)");
}

TEST_F(PyEventTest, UnregisterRemovesFirstBindingOnly) {
    ASSERT_TRUE(Run("n = [0]\ndef f(dt): n[0] += 1\n"));
    Bind(Event::ADVANCE, "f");
    Bind(Event::ADVANCE, "f");
    u32 ms = 1;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_EQ(Str("n[0]"), "2");
    ASSERT_TRUE(Run("event.unregister(event.ADVANCE, f)\nevent.unregister(event.ADVANCE, len)\n"));
    EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 1u);
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_EQ(Str("n[0]"), "3");
}

TEST_F(PyEventTest, CallableThatUnbindsItselfDuringDispatch) {
    // The only reference to the first callable is its binding: it must stay
    // alive while it runs. The one after it moves into its slot and waits
    // for the next event; one bound during the walk runs in the same walk.
    ASSERT_TRUE(Run("calls = []\n"
                    "class Once:\n"
                    "    def __call__(self, dt):\n"
                    "        event.unregister(event.ADVANCE, self)\n"
                    "        calls.append('once:' + self.tag)\n"
                    "        bind0(event.ADVANCE, late)\n"
                    "o = Once()\no.tag = 'x'\n"
                    "def second(dt): calls.append('second')\n"
                    "def late(dt): calls.append('late')\n"));
    Bind(Event::ADVANCE, "o");
    Bind(Event::ADVANCE, "second");
    ASSERT_TRUE(Run("del o\n"));
    u32 ms = 1;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_EQ(Str("calls"), "['once:x', 'late']");
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_EQ(Str("calls"), "['once:x', 'late', 'second', 'late']");
}

// Unbinds in every order, before a walk and during it (a callable unbinding
// others, itself, ones already called, ones still to come): the walk calls
// what a list in binding order calls when an unbind moves the bindings after
// the unbound one down into its place. The model below is that list.
TEST_F(PyEventTest, UnbindsInAnyOrderKeepTheOrderOfTheRest) {
    ASSERT_TRUE(Run("import random\n"
                    "def setup(n, shuffle, before, during):\n"
                    "    global calls, fs, arr, actions\n"
                    "    rng = random.Random(shuffle)\n"
                    "    calls = []\n"
                    "    def mk(i):\n"
                    "        def f(dt):\n"
                    "            calls.append(i)\n"
                    "            for j in actions.get(i, ()):\n"
                    "                event.unregister(event.ADVANCE, fs[j])\n"
                    "        return f\n"
                    "    fs = [mk(i) for i in range(n)]\n"
                    "    # every seventh callable is bound a second time, later\n"
                    "    arr = []\n"
                    "    for i in range(n):\n"
                    "        arr.append(i)\n"
                    "        if i % 7 == 6: arr.append(i - 3)\n"
                    "    for i in arr: bind0(event.ADVANCE, fs[i])\n"
                    "    gone = list(range(0, n, 2))\n"
                    "    if before == 'newest': gone.reverse()\n"
                    "    if before == 'random': rng.shuffle(gone)\n"
                    "    if before == 'none': gone = []\n"
                    "    for j in gone:\n"
                    "        event.unregister(event.ADVANCE, fs[j])\n"
                    "        if j in arr: arr.remove(j)\n"
                    "    actions = {}\n"
                    "    for i in range(n):\n"
                    "        if during and rng.random() < 0.3:\n"
                    "            actions[i] = [rng.randrange(n) for _ in range(rng.randrange(1, 4))]\n"
                    "def model():\n"
                    "    out = []\n"
                    "    k = 0\n"
                    "    while k < len(arr):\n"
                    "        i = arr[k]\n"
                    "        out.append(i)\n"
                    "        for j in actions.get(i, ()):\n"
                    "            if j in arr: arr.remove(j)\n"
                    "        k += 1\n"
                    "    return out\n"));
    struct Case {
        int count;
        const char* before;   // unbinds before the walks: none, oldest, newest, random
        bool during;          // callables unbind others while the walk runs
    };
    const Case cases[] = {
        {12, "oldest", false},  {12, "newest", false}, {12, "random", false},  {12, "none", true},
        {12, "random", true},   {400, "oldest", false}, {400, "newest", false}, {400, "random", false},
        {400, "none", true},    {400, "oldest", true},  {400, "random", true},
    };
    for (const Case& c : cases) {
        for (int shuffle = 1; shuffle <= 4; ++shuffle) {
            const std::string setup = "setup(" + std::to_string(c.count) + ", " + std::to_string(shuffle) + ", '" +
                                      c.before + "', " + (c.during ? "True" : "False") + ")\n";
            SCOPED_TRACE(setup);
            ASSERT_TRUE(Run(setup.c_str()));
            EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), u32(std::stoi(Str("len(arr)"))));
            for (int walk = 0; walk < 3; ++walk) {
                ASSERT_TRUE(Run("calls = []\nexpected = model()\n"));
                u32 ms = 1;
                Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
                EXPECT_EQ(Str("calls == expected or (calls, expected)"), "True");
                EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), u32(std::stoi(Str("len(arr)"))));
            }
            PyEventUnbindAll();
            EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 0u);
        }
    }
}

// Thousands of callables, two of them bound again and again among the
// others, unbound in a random order down to a few and bound again: the
// lookup grows and shrinks, and finds each binding wherever the array's
// squeezing has moved it. Every walk calls what the list in binding order
// holds; every unbind of a callable bound several times takes its oldest
// binding; the last unbind gives every reference back. DESTROY's walk goes
// by the same places.
TEST_F(PyEventTest, ThousandsOfBindingsUnboundInAnyOrderLeaveTheRestInOrder) {
    ASSERT_TRUE(Run("import random, sys\n"
                    "calls = []\n"
                    "def mk(i):\n"
                    "    def f(*a): calls.append(i)\n"
                    "    return f\n"
                    "fs = {}\n"
                    "g = fs['g'] = mk('g')\n"
                    "h = fs['h'] = mk('h')\n"
                    "base = sys.getrefcount(g), sys.getrefcount(h)\n"
                    "arr = []\n"
                    "def bind(ev, first, n):\n"
                    "    new = []\n"
                    "    for i in range(first, first + n):\n"
                    "        fs.setdefault(i, mk(i))\n"
                    "        new.append(i)\n"
                    "        if i % 300 == 7: new.append('g')\n"
                    "        if i % 1000 == 500: new += ['h', 'h']\n"
                    "    for i in new: bind0(ev, fs[i])\n"
                    "    arr.extend(new)\n"
                    "def unbind(ev, rng, keep):\n"
                    "    gone = list(arr)\n"
                    "    rng.shuffle(gone)\n"
                    "    for i in gone[:max(0, len(gone) - keep)]:\n"
                    "        event.unregister(ev, fs[i])\n"
                    "        arr.remove(i)\n"));
    struct Case {
        u32 id;
        EventHandler trampoline;
    };
    const Case cases[] = {{Event::ADVANCE, PyEventOnAdvance}, {Event::DESTROY, PyEventOnDestroy}};
    for (const Case& c : cases) {
        for (int shuffle = 1; shuffle <= 2; ++shuffle) {
            const std::string ev = std::to_string(c.id);
            const std::string number = std::to_string(shuffle);
            SCOPED_TRACE("event " + ev + ", shuffle " + number);
            u32 ms = 1;
            // Thousands bound, two thirds of them unbound in a random order.
            ASSERT_TRUE(Run(("rng = random.Random(" + number + ")\narr = []\nbind(" + ev + ", 0, 3000)\n" +
                             "unbind(" + ev + ", rng, len(arr) // 3)\ncalls = []\n").c_str()));
            EXPECT_EQ(PyEventGetBindingCount(c.id), u32(std::stoi(Str("len(arr)"))));
            Fire(c.trampoline, c.id, &ms, 4);
            EXPECT_EQ(Str("calls == arr"), "True");
            if (c.id == Event::DESTROY) {
                // Each DESTROY binding runs once: the next walk calls none.
                ASSERT_TRUE(Run("calls = []\n"));
                Fire(c.trampoline, c.id, &ms, 4);
                EXPECT_EQ(Str("calls"), "[]");
            } else {
                // Down to a few (the lookup shrinks), then thousands again
                // (it grows), the few oldest first among them.
                ASSERT_TRUE(Run(("unbind(" + ev + ", rng, 5)\nbind(" + ev + ", 3000, 4000)\n" +
                                 "unbind(" + ev + ", rng, 2000)\ncalls = []\n").c_str()));
                EXPECT_EQ(PyEventGetBindingCount(c.id), u32(std::stoi(Str("len(arr)"))));
                Fire(c.trampoline, c.id, &ms, 4);
                EXPECT_EQ(Str("calls == arr"), "True");
            }
            ASSERT_TRUE(Run(("unbind(" + ev + ", rng, 0)\n").c_str()));
            EXPECT_EQ(PyEventGetBindingCount(c.id), 0u);
            EXPECT_EQ(Str("(sys.getrefcount(g), sys.getrefcount(h)) == base"), "True");
        }
    }
}

TEST_F(PyEventTest, AWalkCallsEachCallableBoundDuringItOnce) {
    // One that binds itself again each call (and a new callable each call):
    // the walk calls it once, the new ones bound by it once, and ends; the
    // bindings it made wait for the next event. One bound twice before the
    // walk is still called twice.
    ASSERT_TRUE(Run("calls = []\n"
                    "def again(dt):\n"
                    "    calls.append('again')\n"
                    "    bind0(event.ADVANCE, again)\n"
                    "    bind0(event.ADVANCE, late)\n"
                    "def late(dt): calls.append('late')\n"
                    "def twice(dt): calls.append('twice')\n"));
    Bind(Event::ADVANCE, "again");
    Bind(Event::ADVANCE, "twice");
    Bind(Event::ADVANCE, "twice");
    u32 ms = 1;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_EQ(Str("calls"), "['again', 'twice', 'twice', 'late']");
    EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 5u);
    ASSERT_TRUE(Run("calls.clear()\n"));
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    // again, twice, twice, again (bound before: its second binding), late;
    // of the four bindings made in this walk none is called again.
    EXPECT_EQ(Str("calls"), "['again', 'twice', 'twice', 'again', 'late']");
    EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 9u);
}

TEST_F(PyEventTest, AWalkEndsAtAStopAndCallsNoNewCallableOnceTheRunEnds) {
    // A chain of new callables, each binding the next: while the run goes
    // on the walk follows it; once a shut-down is asked for it calls none
    // bound after; after a stop it calls nothing more at all.
    ASSERT_TRUE(Run("calls = []\n"
                    "def chain(n):\n"
                    "    def f(dt):\n"
                    "        calls.append(n)\n"
                    "        if n == 3: event.shutdown()\n"
                    "        if n == 6: stop()\n"
                    "        bind0(event.ADVANCE, chain(n + 1))\n"
                    "    return f\n"
                    "first = chain(0)\n"
                    "def other(dt): calls.append('other')\n"));
    Bind(Event::ADVANCE, "first");
    Bind(Event::ADVANCE, "other");
    u32 ms = 1;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EventClearQuitting();
    EXPECT_EQ(Str("calls"), "[0, 'other', 1, 2, 3]");
    ASSERT_TRUE(Run("calls.clear()\nunbind_all()\nbind0(event.ADVANCE, chain(5))\nbind0(event.ADVANCE, other)\n"));
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    StopResetForTest();
    EXPECT_EQ(Str("calls"), "[5, 'other', 6]");
}

TEST_F(PyEventTest, EveryDestroyCallableRunsOnce) {
    // One that unbinds itself does not make the next one wait (there is no
    // next DESTROY: it was never called); one that binds itself again is not
    // called again, by this walk or by the root context's last one; one bound
    // twice runs twice.
    ASSERT_TRUE(Run("calls = []\n"
                    "def first():\n"
                    "    calls.append('first')\n"
                    "    event.unregister(event.DESTROY, first)\n"
                    "def second():\n"
                    "    calls.append('second')\n"
                    "    bind0(event.DESTROY, second)\n"
                    "def twice(): calls.append('twice')\n"));
    Bind(Event::DESTROY, "first");
    Bind(Event::DESTROY, "second");
    Bind(Event::DESTROY, "twice");
    Bind(Event::DESTROY, "twice");
    Fire(PyEventOnDestroy, Event::DESTROY, nullptr, 0);
    EXPECT_EQ(Str("calls"), "['first', 'second', 'twice', 'twice']");
    PyEventRunDestroyCallbacks();
    EXPECT_EQ(Str("calls"), "['first', 'second', 'twice', 'twice']");
}

TEST_F(PyEventTest, TheRunsEndCallsWhatWasBoundAfterTheLastWalkOnce) {
    // A handler on another thread may bind DESTROY callables after the root
    // context's walk: the run's end calls them, once, and refuses bindings
    // after it. The first stop since the walk began asks for this end and
    // does not end it; a later one does.
    struct Case {
        const char* what;
        int stopsBetween;
        const char* calls;
    } const cases[] = {
        {"bound after the walk", 0, "['walk', 'late', 'chained']"},
        {"a stop after the walk", 1, "['walk', 'late', 'chained']"},
        {"two stops after the walk", 2, "['walk']"},
    };
    for (const Case& c : cases) {
        CPyRef run(PyEventInit());  // a run of its own
        ASSERT_TRUE(run) << c.what;
        ASSERT_TRUE(Run("calls = []\n"
                        "def walk(): calls.append('walk')\n"
                        "def chained(): calls.append('chained')\n"
                        "def late():\n"
                        "    calls.append('late')\n"
                        "    bind0(event.DESTROY, chained)\n"));
        Bind(Event::DESTROY, "walk");
        PyEventRunDestroyCallbacks();
        PyEventUnbindAll();
        Bind(Event::DESTROY, "late");
        for (int i = 0; i < c.stopsBetween; ++i)
            StopRequest(SIGTERM);
        PyEventEndRun();
        StopResetForTest();
        EXPECT_EQ(Str("calls"), c.calls) << c.what;
        EXPECT_EQ(PyEventGetBindingCount(Event::DESTROY), 0u) << c.what;
        EXPECT_FALSE(PyEventBind(Event::DESTROY, Get("walk"), 0)) << c.what;
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError)) << c.what;
        PyErr_Clear();
        // The next interpreter's module opens a new run.
        CPyRef fresh(PyEventInit());
        ASSERT_TRUE(fresh) << c.what;
    }
}

TEST_F(PyEventTest, ASignalForwardedBeforeTheDestroyWalkIsNotRaisedInItsCallables) {
    // The host forwards a signal to the interpreter's thread by tripping it
    // there (its handler raises SystemExit); the script that ran then may
    // have ended before raising it. The DESTROY walk comes after that stop:
    // its callables run whole, and nothing is left pending.
    ASSERT_TRUE(Run("import signal\n"
                    "calls = []\n"
                    "def term(n, f): raise SystemExit(129)\n"
                    "signal.signal(signal.SIGHUP, term)\n"
                    "def first(): calls.append('first')\n"
                    "def second(): calls.append('second')\n"));
    Bind(Event::DESTROY, "first");
    Bind(Event::DESTROY, "second");
    StopRequest(SIGHUP);
    ASSERT_EQ(PyErr_SetInterruptEx(SIGHUP), 0);
    PyEventRunDestroyCallbacks();
    StopResetForTest();
    EXPECT_FALSE(ScriptErrorPending());
    EXPECT_EQ(Str("calls"), "['first', 'second']");
    ASSERT_TRUE(Run("signal.signal(signal.SIGHUP, signal.SIG_DFL)\n"));
}

TEST_F(PyEventTest, CallableReleasedDuringItsOwnCallStaysAlive) {
    // The bound builtin method is the only owner of its list; while it walks
    // the list, an element's comparison drops every binding. The walk must
    // still find its list alive.
    ASSERT_TRUE(Run("class Evil:\n"
                    "    def __eq__(self, other):\n"
                    "        unbind_all()\n"
                    "        return False\n"
                    "holder = [[Evil(), Evil(), Evil()].count]\n"));
    ASSERT_TRUE(PyEventBind(Event::ADVANCE, PyList_GetItem(Get("holder"), 0), 0));
    ASSERT_TRUE(Run("del holder[:]\n"));
    u32 ms = 1;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 0u);
}

TEST_F(PyEventTest, MouseErrorIsSetAsideUntilTheNextCheck) {
    ASSERT_TRUE(Run("seen = []\n"
                    "def bad(*a): raise KeyError('mouse')\n"
                    "def good(*a): seen.append(len(a))\n"));
    Bind(Event::MOUSEDOWN, "bad");
    Bind(Event::MOUSEDOWN, "good");
    u32 mouse[6] = {};
    Fire(PyEventOnMouseDown, Event::MOUSEDOWN, mouse, 24);
    // The next callable ran with a clean interpreter; the error waits.
    EXPECT_EQ(Str("seen"), "[5]");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(ScriptErrorPending());
    ASSERT_TRUE(ScriptErrorRestoreDeferred());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    PyErr_Clear();
    EXPECT_FALSE(ScriptErrorPending());
}

TEST_F(PyEventTest, UnbindAllReleasesEveryCallable) {
    ASSERT_TRUE(Run("import sys\ndef f(*a): pass\nbefore = sys.getrefcount(f)\n"));
    for (u32 id : {1u, 3u, 6u, 20u, 28u})
        Bind(id, "f");
    EXPECT_EQ(Str("sys.getrefcount(f) - before"), "5");
    PyEventUnbindAll();
    EXPECT_EQ(Str("sys.getrefcount(f) - before"), "0");
    u32 ms = 5;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);  // nothing bound: nothing happens
    EXPECT_EQ(PyEventGetBindingCount(Event::ADVANCE), 0u);
}

TEST_F(PyEventTest, TrampolinesDoNothingOnceTheInterpreterIsGone) {
    ASSERT_TRUE(Run("n = [0]\ndef f(dt): n[0] += 1\n"));
    Bind(Event::ADVANCE, "f");
    ScriptHostSetAliveForTest(false);
    u32 ms = 5;
    Fire(PyEventOnAdvance, Event::ADVANCE, &ms, 4);
    ScriptHostSetAliveForTest(true);
    EXPECT_EQ(Str("n[0]"), "0");
}

}  // namespace
