// The panel module in process, on the in-memory window backend: controls
// bound to Binds written by real (synthesised) clicks and keys, the
// callbacks with their arguments, errors raised in callbacks, callbacks that
// close or drop their own panel or call back into the module, script misuse
// refused with exceptions, and the dropping of every script reference.
#include <cmath>
#include <string>
#include <vector>

#include "../PyTestEnv.h"
#include "Port/Window/Tools/ToolTestSupport.h"
#include "Port/Window/MessageBox.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Window.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlList.h"
#include "Tools/Services/Panel/PnCurve.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnTimeline.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// Drives the script module from both sides: tests run Python text in one namespace, inject mouse
// and key input, and read the outcome back as text through Str or through the C++ handles behind
// the script objects. Input is only queued when sent; it reaches the controls, and so the Binds
// and callbacks, when Pump runs the script's own advanceAll. The namespace holds the references
// that keep panels alive, so TearDown can demand that no panel is left once it is gone. The
// interpreter's module table is shared by the tests, while the window layer is opened and shut for
// each one. The curve evaluation test at the end needs none of this and calls the C++ function
// directly.
class PyPanelModule : public testing::Test {
protected:
    void SetUp() override {
        PyTestStart();
        ScriptHostSetAliveForTest(true);
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        PyObject* modules = PyImport_GetModuleDict();
        // The module is built for the first test that needs it and found in the interpreter's
        // module table by later ones, so `import panel` resolves there. The table takes its own
        // reference, which is why the one from PyPanelInit is released afterwards.
        if (!PyDict_GetItemString(modules, PYPANEL_MODULE_NAME)) {
            PyObject* module = PyPanelInit();
            ASSERT_NE(module, nullptr);
            ASSERT_EQ(PyDict_SetItemString(modules, PYPANEL_MODULE_NAME, module), 0);
            Py_DECREF(module);
        }
        // Owned by the fixture until TearDown clears it. Each test gets its own namespace, so
        // names such as `p` and `seen` do not carry over.
        m_ns = PyTestNamespace();
        ASSERT_TRUE(Exec("import panel, gc, weakref\nseen = []\n"));
    }
    // The order matters: script references go first, then cycles are collected, and only then can
    // the live and pending counts be expected to be zero. Focus is cleared while the window layer
    // is still up, and the layer is shut down after the panels are gone.
    void TearDown() override {
        Py_CLEAR(m_ns);
        // Clearing m_ns alone may not free anything: a function defined by a test refers to the
        // namespace as its globals, and the namespace refers to the function. The collection
        // breaks such cycles, and with them the panels they hold.
        Exec0("import gc\ngc.collect()\n");
        EXPECT_EQ(PyPanelLiveCount(), 0u);
        EXPECT_EQ(PyPanelPendingCloseCount(), 0u);
        NPanel::CControl::SetFocus(nullptr);
        PortWindowShutdown();
        ScriptHostSetAliveForTest(false);
    }
    // Runs in a throwaway namespace, so it also works once m_ns has been cleared. An error is
    // printed but does not fail the test.
    static void Exec0(const char* code) {
        CPyRef ns(PyTestNamespace());
        CPyRef r(PyRun_String(code, Py_file_input, ns.get(), ns.get()));
        if (!r)
            PyErr_Print();
    }
    // The same dictionary serves as globals and locals, so functions and lambdas in the script
    // find names bound by earlier calls. An error is printed, which also clears it, and reported
    // as false. PyErr_Print ends the process on SystemExit, so code that may raise that has to go
    // through Str instead.
    bool Exec(const std::string& code) {
        CPyRef r(PyRun_String(code.c_str(), Py_file_input, m_ns, m_ns));
        if (!r)
            PyErr_Print();
        return r.get() != nullptr;
    }
    // Evaluates one expression, not statements, and gives its str(). An exception becomes text as
    // well, such as "<ValueError: boom>", so results and refusals are compared in the same way. A
    // KeyError prints the repr of its argument, which is why the expected texts for it carry an
    // extra pair of quotes.
    std::string Str(const std::string& expr) {
        CPyRef r(PyRun_String(expr.c_str(), Py_eval_input, m_ns, m_ns));
        if (!r) {
            PyObject *type, *value, *tb;
            // Fetching takes ownership of the three references and clears the pending error, so
            // the next call into Python starts without one. Normalising makes the value a real
            // exception instance whose str() is the message. The traceback can be null, hence the
            // XDECREFs.
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            std::string text = std::string("<") + reinterpret_cast<PyTypeObject*>(type)->tp_name + ": " +
                               PyUnicode_AsUTF8(CPyRef(PyObject_Str(value)).get()) + ">";
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return text;
        }
        // The UTF-8 buffer belongs to the temporary string object, which lives until the end of
        // the full expression; by then the std::string has copied the text.
        return PyUnicode_AsUTF8(CPyRef(PyObject_Str(r.get())).get());
    }
    // The dictionary lookup gives a borrowed reference, so nothing is released here. A name that
    // is not bound gives null.
    HPanel Handle(const char* name) {
        PyObject* obj = PyDict_GetItemString(m_ns, name);
        return obj ? PyPanelGetHandle(obj) : nullptr;
    }
    // Pumps as a script's loop would, through advanceAll(False).
    void Pump() {
        // The peek leaves the message in the queue, so it is advanceAll that takes and dispatches
        // it. The limit of 1000 rounds keeps a window that goes on posting messages from hanging
        // the test.
        PortMsg msg;
        for (int i = 0; i < 1000 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i)
            ASSERT_TRUE(Exec("panel.advanceAll(False)\n"));
    }
    // Takes client coordinates and converts them, because input is injected in screen coordinates.
    // Move, press and release are each pumped before the next is sent, so each one meets the state
    // the previous one left. The window must still exist when the click starts, but a callback may
    // close it on the way.
    void Click(HPanel panel, i32 x, i32 y) {
        PortPoint p = {x, y};
        PortWindowClientToScreen(PanelGetWindow(panel), &p);
        PortInputSendMouseMove(p.x, p.y);
        Pump();
        PortInputSendButton(0, true);
        Pump();
        PortInputSendButton(0, false);
        Pump();
    }
    // Sends the press and the release as separate, pumped events. No shift is sent, so 'Q' types a
    // lower-case q.
    void Key(u32 vk) {
        PortInputSendKey(vk, 0, 0);
        Pump();
        PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
        Pump();
    }
    // A panel `p` of 200 x 200 with controls placed by the script.
    void Open(const std::string& setup) {
        // A failed setup leaves here before the handle of `p` is used. Layout is run at once so
        // that a test can click at the rectangles it gave to place, whose four numbers are left,
        // top, right and bottom: 10, 10, 40, 40 is a box 30 wide and high.
        ASSERT_TRUE(Exec("p = panel.Panel('test', 200, 200)\n" + setup));
        NPanel::PanelFromHandle(Handle("p"))->LayoutAll();
        Pump();
    }
    PyObject* m_ns = nullptr;
};

#define EXPECT_HAS(text, part) EXPECT_NE(std::string(text).find(part), std::string::npos) << (text)

// ---------------------------------------------------------------------------
// Binds and callbacks
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, ACheckBoxClickWritesItsBindAndCallsBackWithUserIdAndFinal) {
    Open("b = panel.Bind()\n"
         "p.addCheckBox('check', '', b)\n"
         "p.place('check', 10, 10, 40, 40)\n"
         "p.setCallback('check', lambda u, i, f: seen.append((u, i, f, b.getBool())), 'me')\n");
    EXPECT_EQ(Str("b.getBool()"), "False");
    Click(Handle("p"), 20, 20);
    EXPECT_EQ(Str("b.getBool()"), "True");
    // The last True is the Bind as read inside the callback: the click is written to the Bind
    // before the callback runs.
    EXPECT_EQ(Str("seen"), "[('me', 'check', True, True)]");
    // The script writes the Bind: the box shows it at once.
    ASSERT_TRUE(Exec("b.setBool(False)\n"));
    Click(Handle("p"), 20, 20);
    EXPECT_EQ(Str("b.getBool()"), "True");
    // A second setCallback replaces the first without adding a node.
    ASSERT_TRUE(Exec("n = 0\ndef cb(u, i, f):\n    global n\n    n += 1\np.setCallback('check', cb, None)\n"));
    Click(Handle("p"), 20, 20);
    // The clicks went False to True, then True again after the script's reset, and now back to
    // False. The first callback logged two of them and its replacement counted the third, so
    // neither ran for the other's click.
    EXPECT_EQ(Str("(n, len(seen), b.getBool())"), "(1, 2, False)");
}

TEST_F(PyPanelModule, TypingIntoAnEditWritesTheBindsStringWholeInUtf8) {
    Open("s = panel.Bind()\n"
         "s.setString('ab')\n"
         "p.addEdit('one', '', 16, s)\n"
         "p.place('one', 10, 10, 190, 30)\n");
    HPanel h = Handle("p");
    Click(h, 180, 20);   // the caret at the end
    Key('Q');
    Key('Z');
    EXPECT_EQ(Str("s.getString()"), "abqz");
    // Non-ASCII text goes in and comes back whole.
    ASSERT_TRUE(Exec("s.setString('gr\\u00fc\\u00df \\u65e5')\n"));
    // The comparison is made in Python with escapes, so the expected text stays ASCII in the C++
    // source and does not depend on its encoding.
    EXPECT_EQ(Str("s.getString() == 'gr\\u00fc\\u00df \\u65e5'"), "True");
    // The setter has replaced the whole text, so the caret is put at the end again before typing.
    Key(VK_END);
    Key('Q');
    EXPECT_EQ(Str("s.getString() == 'gr\\u00fc\\u00df \\u65e5q'"), "True");
}

TEST_F(PyPanelModule, ASetterRefreshesEveryControlBoundToTheBindAtOnce) {
    Open("b = panel.Bind()\n"
         "p.addCheckBox('one', '', b)\n"
         "p.addCheckBox('two', '', b)\n"
         "p.place('one', 10, 10, 40, 40)\n"
         "p.place('two', 50, 10, 80, 40)\n");
    // Reads the state the control shows rather than the Bind, which is what tells a refreshed box
    // from a stale one. The cast is unchecked, so the id must name an existing check box.
    auto checked = [&](const char* id) {
        return static_cast<NPanel::ICheckBox::CCheckBox*>(NPanel::PanelFromHandle(Handle("p"))->FindControl(id))
            ->IsChecked();
    };
    EXPECT_FALSE(checked("one"));
    ASSERT_TRUE(Exec("b.setBool(True)\n"));
    EXPECT_TRUE(checked("one"));
    EXPECT_TRUE(checked("two"));
    // A click on one box shows in the Bind; the other box follows the next
    // setter.
    Click(Handle("p"), 20, 20);
    EXPECT_EQ(Str("b.getBool()"), "False");
    ASSERT_TRUE(Exec("b.setInt(3)\n"));
    // Box 'two' still showed the old True after the click on 'one'. setInt writes another value of
    // the Bind, yet it refreshes the boxes too, and they then show the False that the click had
    // stored.
    EXPECT_FALSE(checked("two"));
    // A Bind attached to a second panel refreshes that one only.
    ASSERT_TRUE(Exec("q = panel.Panel('second', 100, 100)\nq.addCheckBox('three', '', b)\nb.setBool(True)\n"));
    EXPECT_FALSE(checked("two"));
}

TEST_F(PyPanelModule, AnEditLongerThanTheBindsStringIsLimitedToIt) {
    Open("s = panel.Bind()\n"
         "s.setString('x' * 700)\n"
         "p.addEdit('e', '', 100000, s)\n"
         "p.place('e', 10, 10, 190, 30)\n");
    // Of the 700 characters set, 519 remain, although the edit was given a far larger charCount.
    // The five keys typed at the end below must not lengthen the text either.
    EXPECT_EQ(Str("len(s.getString())"), "519");
    Click(Handle("p"), 180, 20);
    PortInputSendKey(VK_END, 0, 0);
    Pump();
    for (int i = 0; i < 5; ++i)
        Key('Q');
    EXPECT_EQ(Str("len(s.getString())"), "519");
}

// The panels cover the ways to pass a callback: by position without user data, by keyword with it,
// and None. The last must be harmless when a key arrives.
TEST_F(PyPanelModule, KeysNoControlTakesReachTheEventCallbackAndCloseNeverDoes) {
    ASSERT_TRUE(Exec("def ev(u, e, v):\n    seen.append((u, e, v))\n"
                     "p = panel.Panel('keys', 120, 80, ev)\n"
                     "q = panel.Panel(callback=ev, user='q', width=120, height=80)\n"
                     "r = panel.Panel('silent', 120, 80, None)\n"));
    Pump();
    for (const char* name : {"p", "q", "r"}) {
        PanelSetFocus(Handle(name));
        Pump();
        Key(VK_INSERT);
    }
    // Each key gives two entries, 2 for the press and 3 for the release, with the key code 45
    // (VK_INSERT) as the value. Without user data the callback gets None, and the panel `r` adds
    // nothing.
    EXPECT_EQ(Str("seen"), "[(None, 2, 45), (None, 3, 45), ('q', 2, 45), ('q', 3, 45)]");
    ASSERT_TRUE(Exec("p.close()\nq.close()\nr.close()\n"));
    Pump();
    // Still the four key entries: closing three panels called no event callback. With none open,
    // advanceAll answers False, and the handle held by `p` stays usable but has no window.
    EXPECT_EQ(Str("len(seen)"), "4");
    EXPECT_EQ(Str("panel.advanceAll(False)"), "False");
    EXPECT_EQ(PanelGetWindow(Handle("p")), nullptr);
}

// The worker can append and close the panel only if advanceAll gives up the interpreter lock while
// it waits; if it kept the lock, the loop would never end. The close from the other thread must
// also wake the waiting call, which then answers False and ends the loop.
TEST_F(PyPanelModule, ABlockingAdvanceLetsOtherScriptThreadsRun) {
    Open("import threading, time\n"
         "def later():\n"
         "    time.sleep(0.2)\n"
         "    seen.append('thread ran')\n"
         "    p.close()\n"
         "t = threading.Thread(target=later)\n"
         "t.start()\n"
         "n = 0\n"
         "while panel.advanceAll(True):\n"
         "    n += 1\n"
         "t.join()\n");
    EXPECT_EQ(Str("seen"), "['thread ran']");
    // With no panel open, a blocking call has to return at once instead of waiting for a message.
    EXPECT_EQ(Str("panel.advanceAll(True)"), "False");
}

TEST_F(PyPanelModule, AMenuBarCallsBackWithUserIndexAndPosition) {
    Open("p.addMenuBar('bar', '', ('File', 'Edit'), lambda u, i, x, y: seen.append((u, i, x >= 0, y > 0)), 7)\n"
         "p.place('bar', 0, 0, 200, 20)\n");
    Click(Handle("p"), 4, 8);
    // Only the first entry is compared, so further calls during the same click do not matter. The
    // 7 is the user data and the 0 the index of 'File'.
    EXPECT_EQ(Str("seen[:1]"), "[(7, 0, True, True)]");
}

TEST_F(PyPanelModule, TabsTakeAnIndexOrABind) {
    Open("t = panel.Bind()\nt.setInt(1)\n"
         "p.addTabs('tabs', '', 'Pick', ('a', 'b', 'c'), t)\n"
         "p.addTabs('fixed', '', 'Fixed', ('x', 'y'), 1)\n");
    EXPECT_EQ(Str("t.getInt()"), "1");
    // A fixed index must lie in 0 to count - 1; a single tab leaves just 0..0. The names must come
    // as a tuple here, whereas addList and addDropList take a list.
    EXPECT_EQ(Str("p.addTabs('bad', '', 'x', ('a',), 3)"), "<ValueError: addTabs: tab 3 outside 0..0>");
    EXPECT_EQ(Str("p.addTabs('bad', '', 'x', ['a'], 0)"),
              "<TypeError: addTabs expected a tuple of strings for tabNames.>");
}

// The child is counted as a panel of its own, hence 2. Dropping the parent must leave `c` usable
// from script, with the count at 1, but it never had a window of its own to place.
TEST_F(PyPanelModule, ChildPanelsAreLivePanelsAndOutliveTheirParent) {
    Open("c = p.addPanel('child', '', lambda u, e, v: seen.append(e), 'u')\n"
         "c.addButton('b', '', 'Press')\n");
    EXPECT_EQ(PyPanelLiveCount(), 2u);
    ASSERT_TRUE(Exec("del p\ngc.collect()\nc.addLabel('l', '', 'still here')\n"));
    EXPECT_EQ(Str("c.setPlacement(0, 0, 10, 10, False)"),
              "<RuntimeError: setPlacement: the panel has no window of its own>");
    EXPECT_EQ(PyPanelLiveCount(), 1u);
}

// ---------------------------------------------------------------------------
// Callbacks that misbehave
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, AnErrorInACallbackIsReportedAndThePanelGoesOn) {
    Open("b = panel.Bind()\n"
         "p.addCheckBox('check', '', b)\n"
         "p.place('check', 10, 10, 40, 40)\n"
         "def bad(u, i, f):\n    seen.append(i)\n    raise ValueError('boom')\n"
         "p.setCallback('check', bad, None)\n");
    // The answers are queued before the clicks because the report opens its message box from
    // inside the pump. One is needed for each raising callback.
    PortMessageBoxQueueAnswer(PORT_ID_OK);
    PortMessageBoxQueueAnswer(PORT_ID_OK);
    Click(Handle("p"), 20, 20);
    Click(Handle("p"), 20, 20);
    // The Bind went True and then False again: an exception in the callback does not undo the
    // click that led to it.
    EXPECT_EQ(Str("(seen, b.getBool())"), "(['check', 'check'], False)");
    // The report took the box's answer each time.
    EXPECT_EQ(PortMessageBoxQueuedAnswers(), 0u);
    // Drops answers left over after a failure, so that they cannot answer a box in a later test.
    PortMessageBoxClearAnswers();
}

TEST_F(PyPanelModule, ACallbackThatClosesOrDropsItsOwnPanelEndsNothing) {
    Open("b = panel.Bind()\n"
         "p.addCheckBox('check', '', b)\n"
         "p.place('check', 10, 10, 40, 40)\n"
         "def closing(u, i, f):\n"
         "    global p\n"
         "    p.close()\n"
         "    p = None\n"
         "    seen.append(gc.collect() >= 0)\n"
         "p.setCallback('check', closing, b)\n");
    // Both handles are taken before the click, because the callback sets the name `p` to None and
    // Handle could not find the panel afterwards.
    HPanel h = Handle("p");
    PortWnd window = PanelGetWindow(h);
    Click(h, 20, 20);
    // The callback ran to its end, collection included, after it had closed its panel and dropped
    // the last name for it. Whatever the call still uses has to be kept alive until it returns.
    EXPECT_EQ(Str("seen"), "[True]");
    EXPECT_FALSE(PortWindowIsWindow(window));
    EXPECT_EQ(PyPanelLiveCount(), 0u);
    EXPECT_EQ(PyPanelPendingCloseCount(), 0u);   // closed once the pump returned
    EXPECT_EQ(Str("panel.advanceAll(False)"), "False");
}

TEST_F(PyPanelModule, CallsThatWouldPullControlsFromUnderACallbackRaiseInIt) {
    Open("b = panel.Bind()\n"
         "p.addCheckBox('check', '', b)\n"
         "p.place('check', 10, 10, 40, 40)\n"
         "def nested(u, i, f):\n"
         "    for call in (lambda: panel.advanceAll(False), p.reset):\n"
         "        try:\n            call()\n        except RuntimeError as e:\n            seen.append(str(e))\n"
         "    p.addLabel('added', '', 'from a callback')\n"
         "    b.setBool(False)\n"
         "p.setCallback('check', nested, None)\n");
    Click(Handle("p"), 20, 20);
    EXPECT_EQ(Str("seen"),
              "['advanceAll cannot be called from a panel callback or while a panel menu or dialog is open', "
              "'reset cannot be called from a panel callback or while a panel menu or dialog is open']");
    // The click had set the Bind to True before the callback ran, so the callback's own False is
    // the later write and stands.
    EXPECT_EQ(Str("b.getBool()"), "False");
    EXPECT_TRUE(PanelHasControl(Handle("p"), "added"));
    // Outside a callback both work.
    ASSERT_TRUE(Exec("p.reset()\n"));
    EXPECT_FALSE(PanelHasControl(Handle("p"), "check"));
}

TEST_F(PyPanelModule, SystemExitInACallbackEndsTheScriptsLoop) {
    Open("p.addMenuBar('bar', '', ('Quit',), lambda u, i, x, y: exit(3))\n"
         "p.place('bar', 0, 0, 200, 20)\n");
    // The events are queued by hand instead of through Click, because Click pumps with Exec, and
    // printing a SystemExit there would end the test process.
    HPanel h = Handle("p");
    PortPoint pt = {4, 8};
    PortWindowClientToScreen(PanelGetWindow(h), &pt);
    PortInputSendMouseMove(pt.x, pt.y);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    // One of the 20 calls dispatches the press and runs the callback. The exception must come out
    // of advanceAll itself, which stops the comprehension and leaves Str to turn it into text.
    EXPECT_EQ(Str("[panel.advanceAll(False) for i in range(20)]"), "<SystemExit: 3>");
}

// ---------------------------------------------------------------------------
// Misuse
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, ScriptMisuseRaisesAndNeverEndsTheProcess) {
    Open("b = panel.Bind()\nm = panel.Menu()\np.addButton('ok', '', 'OK')\n");
    // Each entry is an expression and the full text Str must give for it. They run in order in one
    // namespace, so an entry may rely on 'ok', `b` and `m` from the setup; the submenu case adds 5
    // twice inside a tuple because Str cannot run two statements.
    struct SCase {
        const char* code;
        const char* error;
    } cases[] = {
        {"p.addButton('ok', '', 'again')", "<ValueError: addButton: the panel already has a control 'ok'>"},
        {"p.addButton('', '', 'x')", "<ValueError: addButton: the control id is empty>"},
        {"p.addLabel('l', 'nowhere', 'x')", "<KeyError: \"addLabel: no parent control 'nowhere'\">"},
        {"p.addCheckBox('c', '', 5)", "<TypeError: Expected a panel.Bind.>"},
        {"p.addEdit('e', '', 10, 'text')", "<TypeError: Expected a panel.Bind.>"},
        {"p.addEdit('e', '', 0, b)", "<ValueError: addEdit: charCount must be at least 1>"},
        {"p.addEdit('e', '', 10, b, panel.EDIT_TOKEN | panel.EDIT_MULTILINE)",
         "<ValueError: addEdit: EDIT_TOKEN cannot be combined with EDIT_MULTILINE>"},
        {"p.addEdit('e', '', -1, b)", "<OverflowError: unsigned int is out of range (0 to 4294967295)>"},
        {"p.addGrWindow(None, 'g', '')", "<TypeError: addGrWindow expected a gr.Device.>"},
        {"p.addMenuBar('m', '', ['File'], print)", "<TypeError: addMenuBar expected a tuple of strings for menuNames.>"},
        {"p.addMenuBar('m', '', ('File', 3), print)", "<TypeError: addMenuBar expected a tuple of strings for menuNames.>"},
        {"p.addMenuBar('m', '', ('File',), 3)", "<TypeError: Parameter must be callable>"},
        {"p.addSplitter('s', '', 70000, 0)", "<ValueError: addSplitter: position outside 0..65535>"},
        {"p.place('missing', 0, 0, 1, 1)", "<KeyError: \"place: no control 'missing'\">"},
        {"p.place('ok', 0x50000, 0, 1, 1)",
         "<ValueError: place: each edge must be a panel.PLACE_* relation plus an offset>"},
        {"p.setCallback('missing', print, None)", "<KeyError: \"setCallback: no control 'missing'\">"},
        {"p.setCallback('ok', 3, None)", "<TypeError: Parameter must be callable>"},
        {"p.setPlacement(0, 0, 10, 10, 1)", "<TypeError: setPlacement expected a bool for maximized.>"},
        {"p.setPlacement(0, 0, 100000, 10, False)", "<ValueError: setPlacement: position or size out of range>"},
        {"p.menuPopup('', None, 0, 0)", "<TypeError: menuPopup expected a panel.Menu.>"},
        {"panel.Panel(callback=5)", "<TypeError: Callback must be callable>"},
        {"panel.Panel('t', -5, 10)", "<ValueError: panel.Panel: size -5 x 10 outside 1..16384>"},
        {"panel.Panel(flags=-1)", "<OverflowError: unsigned int is out of range (0 to 4294967295)>"},
        {"panel.messageBox('t', 'm', False, 5)",
         "<TypeError: messageBox expected a panel.Panel or None for parentPanel.>"},
        {"b.setBool(1)", "<TypeError: setBool expected a bool.>"},
        {"b.setFloat('x')", "<TypeError: must be real number, not str>"},
        {"panel.Bind(1)", "<TypeError: panel.Bind() takes no arguments>"},
        {"m.addItem(0, 'x', -1)", "<ValueError: addItem: the item id -1 is reserved for a dismissed menu>"},
        {"(m.addSubMenu(0, 'sub', 5), m.addSubMenu(0, 'again', 5))",
         "<ValueError: addSubMenu: the menu already has a submenu 5>"},
        {"panel.Timeline(b, 't', '')", "<TypeError: panel.Timeline expected a panel.Panel.>"},
        {"panel.Timeline(p, 'ok', '')", "<ValueError: panel.Timeline: the panel already has a control 'ok'>"},
        {"panel.Timeline(p, 't', '').setTime(float('nan'))", "<ValueError: setTime: the time must be finite>"},
        {"panel.Panel.addButton(b, 'x', '', 'y')",
         "<TypeError: descriptor 'addButton' for 'panel.Panel' objects doesn't apply to a 'panel.Bind' object>"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Str(c.code), c.error) << c.code;
    // A Panel made by another module before it has a handle refuses too.
    CPyRef bare(PyPanelAlloc());
    // The namespace adds its own reference to the one `bare` holds. `del bare` in the script drops
    // the former, and the C++ one goes when the test body ends, before TearDown counts the live
    // panels.
    ASSERT_EQ(PyDict_SetItemString(m_ns, "bare", bare.get()), 0);
    EXPECT_EQ(Str("bare.addButton('x', '', 'y')"), "<RuntimeError: addButton: the panel has no handle>");
    EXPECT_EQ(Str("panel.Timeline(bare, 't', '')"), "<RuntimeError: panel.Timeline: the panel has no handle>");
    ASSERT_TRUE(Exec("del bare\n"));
    // The panel still works.
    EXPECT_TRUE(Exec("p.addLabel('fine', '', 'fine')\n"));
}

// ---------------------------------------------------------------------------
// Menus, timelines, dialogs
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, ATimelineShowsTimeZeroAtItsLeftEdge) {
    Open("t = panel.Timeline(p, 'time', '')\nt.setTime(2.5)\n");
    PyObject* t = PyDict_GetItemString(m_ns, "t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Str("t.getTime()"), "2.5");
    // Setting the time to 2.5 moves the current time but leaves the origin at 0.
    EXPECT_EQ(PnTimelineGetOrigin(PyPanelTimelineGetHandle(t)), 0);
    // The timeline outlives its panel through its own handle.
    ASSERT_TRUE(Exec("del p\ngc.collect()\nt.setTime(1.0)\n"));
    EXPECT_EQ(Str("t.getTime()"), "1.0");
}

TEST_F(PyPanelModule, APopupMenuAnswersTheChosenItemOrMinusOne) {
    Open("m = panel.Menu()\n"
         "m.addItem(0, 'Zero', 0)\n"
         "m.addItem(0, 'One', 1, panel.MENU_FLAG_CHECKED)\n"
         "m.addItem(0, '-', 2)\n"
         "m.addSubMenu(0, 'More', 5)\n"
         "m.addItem(5, 'Seven', 7)\n");
    // Goes from the script object through its handle to the C++ menu, since the steps below need
    // the native menus to find where an item is drawn.
    NPanel::CMenu* menu = static_cast<NPanel::CMenu*>(
        HandleGet(PyPanelMenuGetHandle(PyDict_GetItemString(m_ns, "m")), HANDLE_KEY_MENU));
    PortMenu root = menu->GetRootMenu();
    PortMenu more = menu->FindSubMenu(5)->menu;
    // The menu and the item are captured by value because the step runs later, from inside the
    // menu's modal loop. The item is a position, not an id: in the root, 1 is 'One' and 3 is
    // 'More'.
    auto pointAt = [](PortMenu m, u32 item) {
        return [m, item] {
            PortRect r;
            ASSERT_TRUE(PortMenuGetItemRect(m, item, &r));
            ModalPointAt(r);
        };
    };
    {
        // menuPopup blocks until the menu closes, so the steps run from within it. The last step
        // ends the tracking, so a click that misses fails the comparison instead of hanging the
        // test.
        CModalScript script({pointAt(root, 1), [] { ModalClick(); }, [] { PortMenuEndTracking(); }});
        EXPECT_EQ(Str("p.menuPopup('', m, 10, 10)"), "1");
    }
    {
        // The empty step gives the loop a turn between pointing at 'More' and pointing into its
        // submenu. The answer is the id 7, although the item is at position 0, and a control id
        // that does not exist still opens the menu.
        CModalScript script({pointAt(root, 3), [] {}, pointAt(more, 0), [] { ModalClick(); },
                             [] { PortMenuEndTracking(); }});
        EXPECT_EQ(Str("p.menuPopup('missing', m, 10, 10)"), "7");
    }
    {
        CModalScript script({[] { ModalKey(VK_ESCAPE); }, [] { PortMenuEndTracking(); }});
        // Escape answers -1, the id that addItem refuses so that a dismissed menu cannot be
        // mistaken for a choice.
        EXPECT_EQ(Str("p.menuPopup('', m, 10, 10)"), "-1");
    }
}

TEST_F(PyPanelModule, BindEvaluateCurveFollowsItsSortedPoints) {
    ASSERT_TRUE(Exec("b = panel.Bind()\n"));
    EXPECT_EQ(Str("b.evaluateCurve(3.0)"), "0.0");
    // Writes the points straight into the Bind's storage. The fields are id, time and value, and
    // the points have to be added in time order. The pointer is good only while `b` keeps its
    // Bind.
    SBindCell* cell = reinterpret_cast<PyBindObject*>(PyDict_GetItemString(m_ns, "b"))->cell;
    cell->points.Add({1, 0, 0});
    cell->points.Add({2, 1, 10});
    EXPECT_EQ(Str("[b.evaluateCurve(x) for x in (-1, 0, 0.25, 1, 2)]"), "[0.0, 0.0, 2.5, 10.0, 10.0]");
    cell->points.SetCount(1);
    EXPECT_EQ(Str("[b.evaluateCurve(x) for x in (-1, 0, 5)]"), "[0.0, 0.0, 0.0]");
    cell->points[0] = {1, 1, 4};
    cell->points.Add({2, 1, 9});
    // Two points share time 1, so there is no span to divide by. At or before that time the first
    // one's 4 is given, and after it the last one's 9.
    EXPECT_EQ(Str("[b.evaluateCurve(x) for x in (0, 1, 2)]"), "[4.0, 4.0, 9.0]");
}

TEST_F(PyPanelModule, FileDialogsAnswerAPathOrNone) {
    Open("");
    // A null answer stands for a dismissed dialog, which the script sees as None rather than as an
    // empty path.
    PortFileDialogQueueAnswer(nullptr);
    EXPECT_EQ(Str("p.getOpenFileName('Open', 'All files (*.*)$*.*$', '')"), "None");
    PortFileDialogQueueAnswer(u"/tmp/zx-panel-\u00e9.txt");
    EXPECT_EQ(Str("p.getSaveFileName('Save', 'Text$*.txt', 'x.txt') == '/tmp/zx-panel-\\u00e9.txt'"), "True");
    PortFileDialogClearAnswers();
}

TEST_F(PyPanelModule, MessageBoxesAnswerTrueForYesOrOk) {
    Open("");
    PortMessageBoxQueueAnswer(PORT_ID_NO);
    EXPECT_EQ(Str("panel.messageBox('t', 'Sure?', True, p)"), "False");
    PortMessageBoxQueueAnswer(PORT_ID_YES);
    EXPECT_EQ(Str("panel.messageBox('t', 'Sure?', yesNo=True)"), "True");
    PortMessageBoxQueueAnswer(PORT_ID_OK);
    EXPECT_EQ(Str("panel.messageBox('t', 'Done')"), "True");
}

// ---------------------------------------------------------------------------
// Value controls, curves and forms
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, ASliderAndASliderGroupShareABindThatTheScriptSets) {
    Open("v = panel.Bind()\n"
         "p.addSlider('s', '', 0.0, 1.0, v)\n"
         "p.addSliderGroup('g', '', 'Gain', 0.0, 1.0, v)\n"
         "r = panel.Bind()\n"
         "p.addSliderRange('r', '', 0.0, 10.0, r)\n"
         "n = panel.Bind()\n"
         "p.addSpinner('n', '', -5.0, 5.0, n, 2)\n"
         "c = panel.Bind()\n"
         "p.addColor('c', '', c, False)\n"
         "i = panel.Bind()\n"
         "p.addList('l', '', ['b', 'a', 'c'], i, True)\n"
         "p.addDropList('d', '', ['x', 'y'], i)\n"
         "p.place('s', 10, 10, 190, 30)\n");
    HPanel h = Handle("p");
    ASSERT_TRUE(Exec("v.setFloat(0.5)\n"));
    // The Bind was set from script, and the value is read back from the group, so the setter has
    // reached a second control on the same Bind.
    EXPECT_FLOAT_EQ(PanelGetFloat(h, "g"), 0.5f);
    // A click at the slider's right end writes the Bind without any script call.
    Click(h, 185, 20);
    // The slider spans 10 to 190, so x = 185 is about 0.97 of the way along; the test asks only
    // for more than 0.9 and leaves room for how the control draws its ends.
    EXPECT_GT(std::stof(Str("v.getFloat()")), 0.9f);
    ASSERT_TRUE(Exec("r.setFloat2((2, 3))\nc.setColor(0x80FF0000)\ni.setInt(2)\n"));
    // The colour is packed as alpha, red, green, blue: 0x80FF0000 gives red 255/255 = 1.0 in x and
    // alpha 128/255 = 0.50196 in w. The long decimals are a 32-bit float printed by Python as a
    // double.
    EXPECT_EQ(Str("(r.getFloat2().x, r.getFloat2().y, hex(c.getColorUint()), c.getColor().x, c.getColor().w)"),
              "(2.0, 3.0, '0x80ff0000', 1.0, 0.501960813999176)");
    // Index 2 is valid for the list of three but past the end of the drop list of two, and the
    // shared Bind keeps it unclamped.
    EXPECT_EQ(Str("i.getInt()"), "2");
    // sort=True shows the list sorted; the default does not.
    ASSERT_TRUE(Exec("p.addList('plain', '', ['b', 'a'], i)\n"));
    auto flags = [&](const char* id) {
        return static_cast<NPanel::IList::CList*>(NPanel::PanelFromHandle(h)->FindControl(id))->GetFlags();
    };
    EXPECT_EQ(flags("l"), LIST_SORT);
    EXPECT_EQ(flags("plain"), 0);
    // Sliders accept equal limits and refuse only a minimum above the maximum, while the spinner
    // also refuses equal ones, as with 1.0 and 1.0 here.
    struct SCase {
        const char* code;
        const char* error;
    } cases[] = {
        {"p.addSlider('x', '', 1.0, 0.0, v)", "<ValueError: addSlider: the limits must be finite with min not above max>"},
        {"p.addSliderGroup('x', '', 'X', 0.0, float('nan'), v)",
         "<ValueError: addSliderGroup: the limits must be finite with min not above max>"},
        {"p.addSpinner('x', '', 1.0, 1.0, n, 2)", "<ValueError: addSpinner: the limits must be finite with min below max>"},
        {"p.addSpinner('x', '', 0.0, 1.0, n, 10)", "<ValueError: addSpinner: decimalPlaces outside 0..9>"},
        {"p.addSliderRange('x', '', 0.0, 1.0, 0.5)", "<TypeError: Expected a panel.Bind.>"},
        {"p.addColor('x', '', 0xFF000000, True)", "<TypeError: Expected a panel.Bind.>"},
        {"p.addList('x', '', ('a', 'b'), i)", "<TypeError: addList expected a list of strings for items.>"},
        {"p.addDropList('x', '', ['a', None], i)", "<TypeError: addDropList expected a list of strings for items.>"},
        {"p.addDropList('l', '', ['a'], i)", "<ValueError: addDropList: the panel already has a control 'l'>"},
    };
    for (const SCase& k : cases)
        EXPECT_EQ(Str(k.code), k.error) << k.code;
    // A script index past the items selects nothing and ends nothing.
    ASSERT_TRUE(Exec("i.setInt(99)\ni.setInt(-7)\n"));
}

TEST_F(PyPanelModule, ACurveKeepsThePointsTheEditorReportsSortedByTime) {
    Open("c = panel.Curve(p, 'curve', '')\n"
         "p.place('curve', 0, 0, 200, 101)\n"
         "c.setTimeRange(0, 10)\n"
         "c.setValueRange(0, 1)\n"
         "c.addPoint(1000000, (2.0, 0.2))\n"
         "c.addPoint(999999, (4.0, 0.8))\n");
    PyObject* obj = PyDict_GetItemString(m_ns, "c");
    ASSERT_NE(obj, nullptr);
    NPanel::ICurve::CCurve* editor = PnCurveFromHandle(PyPanelCurveGetHandle(obj));
    // The ids run against the times on purpose: 1000000 comes first because its time is 2, so the
    // order cannot come from the ids. The values show the rounding of 32-bit floats.
    EXPECT_EQ(Str("c.getPoints()"), "[(1000000, 2.0, 0.20000000298023224), (999999, 4.0, 0.800000011920929)]");
    // A point made in the editor takes the next id after the highest given.
    const i32 x = editor->XOfTime(8), y = editor->YOfValue(editor->HitTest({editor->XOfTime(8), 0}).pos.y);
    (void)y;
    NPanel::ICurve::SHit onCurve = {};
    // Scans down the column of time 8 until it hits the curve. Beyond the last point at time 4 the
    // curve is held at 0.8, so there is a line to hit but no point in the way.
    for (i32 row = 0; row < 101 && onCurve.what != NPanel::ICurve::HIT_CURVE; ++row)
        onCurve = editor->HitTest({x, row});
    ASSERT_EQ(onCurve.what, NPanel::ICurve::HIT_CURVE);
    const i32 row = editor->YOfValue(onCurve.pos.y);
    editor->OnMouseDown(NPanel::PN_BUTTON_LEFT, 0, {x, row});
    editor->OnMouseUp(NPanel::PN_BUTTON_LEFT, 0, {x, row});
    Pump();
    // The new id is 1000001, one above the highest given, not one above the last point added,
    // which would collide with 1000000.
    EXPECT_EQ(Str("[p[0] for p in c.getPoints()]"), "[1000000, 999999, 1000001]");
    // Time -1 takes the first value, and 3.0 lies halfway between (2, 0.2) and (4, 0.8), giving
    // 0.5. Time 100 takes the last value, which is read back from the list because it depends on
    // the pixel row that was clicked.
    EXPECT_EQ(Str("c.evaluate(-1), c.evaluate(3.0), c.evaluate(100)"), "(0.20000000298023224, 0.5, " +
              Str("c.getPoints()[2][2]") + ")");
    // Dragging the first point past the others reorders them.
    editor->OnMouseDown(NPanel::PN_BUTTON_LEFT, 0, {editor->XOfTime(2), editor->YOfValue(0.2f)});
    editor->OnMouseMove(0, {editor->XOfTime(9), editor->YOfValue(0.2f)});
    editor->OnMouseUp(NPanel::PN_BUTTON_LEFT, 0, {editor->XOfTime(9), editor->YOfValue(0.2f)});
    Pump();
    EXPECT_EQ(Str("[p[0] for p in c.getPoints()]"), "[999999, 1000001, 1000000]");
    // The point just dragged is selected: its copy lands at 1.0 with a new id.
    ASSERT_TRUE(Exec("c.copySelection(1.0)\n"));
    EXPECT_EQ(Str("[(p[0], p[1]) for p in c.getPoints()][0]"), "(1000002, 1.0)");
    // removePoint changes the editor only.
    ASSERT_TRUE(Exec("c.removePoint(999999)\n"));
    EXPECT_FALSE(PnCurveHasPoint(PyPanelCurveGetHandle(obj), 999999));
    // The script's list held three points plus the copy and still does, although the editor has
    // lost 999999. The error cases below rely on this: movePoint must fail for that id.
    EXPECT_EQ(Str("len(c.getPoints())"), "4");
    struct SCase {
        const char* code;
        const char* error;
    } cases[] = {
        {"c.addPoint(-1, (1, 1))", "<ValueError: addPoint: the point id -1 is reserved>"},
        {"c.addPoint(1000000, (1, 1))", "<ValueError: addPoint: the curve already has a point 1000000>"},
        {"c.addPoint(5, (200000, 1))",
         "<ValueError: addPoint: the time must lie within -1000..100000 and the value be finite>"},
        {"c.addPoint(5, 'x')",
         "<TypeError: addPoint() argument 'pos': expected 2 numbers (a tuple of 2, a core.float2 or one number), not "
         "str>"},
        {"c.movePoint(999999, (1, 1))", "<KeyError: 'movePoint: the curve has no point 999999'>"},
        {"c.removePoint(42)", "<KeyError: 'removePoint: the curve has no point 42'>"},
        {"c.copySelection(100001)", "<ValueError: copySelection: a copy would lie outside -1000..100000>"},
        {"c.setValueRange(0, float('inf'))", "<ValueError: setValueRange: the range must be finite>"},
        {"panel.Curve(None, 'x', '')", "<TypeError: panel.Curve expected a panel.Panel.>"},
        // A constructor named as scripts write it.
        {"panel.Curve()", "<TypeError: panel.Curve() takes exactly 3 arguments (0 given)>"},
        {"panel.Curve(p, 'c', '', x=1)", "<TypeError: panel.Curve() takes no keyword arguments>"},
        {"panel.Timeline(p)", "<TypeError: panel.Timeline() takes exactly 3 arguments (1 given)>"},
        {"panel.Menu(1)", "<TypeError: panel.Menu() takes no arguments>"},
        {"panel.Form()", "<TypeError: panel.Form() missing required argument 'title' (pos 1)>"},
        {"panel.Panel('t', 5, 5, 'f', None, 1, 2)",
         "<TypeError: panel.Panel() takes at most 6 arguments (7 given)>"},
        {"panel.Curve(p, 'curve', '')", "<ValueError: panel.Curve: the panel already has a control 'curve'>"},
    };
    for (const SCase& k : cases)
        EXPECT_EQ(Str(k.code), k.error) << k.code;
}

TEST_F(PyPanelModule, AFormCallsItsButtonsAndWritesItsBoundFields) {
    ASSERT_TRUE(Exec("f = panel.Form('tool')\n"
                     "f.pushColumnLayout()\n"
                     "f.button('Go', lambda u, i, fin: seen.append((u, i, fin)))\n"
                     "f.button('Quiet')\n"
                     "on = panel.Bind()\n"
                     "f.pushRollOut('Settings')\n"
                     "f.checkBox('On', on)\n"
                     "gain = panel.Bind()\n"
                     "f.slider('Gain', 0, 2, gain)\n"
                     "curve = panel.Bind()\n"
                     "f.curve('Shape', curve)\n"
                     "col = panel.Bind()\n"
                     "f.color('Tint', col)\n"
                     "f.label('text')\n"
                     "f.pop()\n"
                     "f.pop()\n"
                     "fp = f.getPanel()\n"));
    HPanel h = Handle("fp");
    ASSERT_NE(h, nullptr);
    NPanel::CPanel* panel = NPanel::PanelFromHandle(h);
    panel->LayoutAll();
    Pump();
    // The form makes the control ids, so a control is found by a part of its id, and the first
    // match in panel order is clicked at its centre. The full id is returned for comparison with
    // what the callback got. `panel` and `h` are captured by reference, so the same lambda serves
    // the second form once both are reassigned.
    auto clickControl = [&](const char* suffix) {
        for (NPanel::CControl* c = panel->FirstControl(); c; c = panel->NextControl(c)) {
            const std::string id = c->GetId();
            if (id.find(suffix) != std::string::npos) {
                const NPanel::PnPoint at = c->GetWindowOffset();
                const NPanel::PnSize size = c->GetSize();
                Click(h, at.x + size.cx / 2, at.y + size.cy / 2);
                return id;
            }
        }
        ADD_FAILURE() << "no control " << suffix;
        return std::string();
    };
    const std::string go = clickControl("Go_btn_");
    clickControl("Quiet_btn_");
    // 'Quiet' was added without a callback, so clicking it leaves a single entry, from 'Go', with
    // None as the user data.
    EXPECT_EQ(Str("seen"), "[(None, '" + go + "', True)]");
    clickControl("_chk_");
    EXPECT_EQ(Str("on.getBool()"), "True");
    ASSERT_TRUE(Exec("gain.setFloat(1.5)\n"));
    EXPECT_EQ(Str("curve.evaluateCurve(1.0)"), "0.0");
    // The script has popped both of its layouts, so one more pop finds none open. Of the eight
    // pushes seven succeed and the eighth raises, which leaves the form with seven open for the
    // cases after it.
    struct SCase {
        const char* code;
        const char* error;
    } cases[] = {
        {"f.pop()", "<ValueError: pop: no layout is open>"},
        {"[f.pushColumnLayout() for i in range(8)]", "<ValueError: pushColumnLayout: at most 7 layouts can be open>"},
        {"f.checkBox('x', 1)", "<TypeError: checkBox expected a panel.Bind.>"},
        {"f.slider('x', 2, 1, gain)", "<ValueError: slider: the limits must be finite with min not above max>"},
        {"panel.Form('x', 5)", "<TypeError: panel.Form expected a panel.Panel or None for parent.>"},
    };
    for (const SCase& k : cases)
        EXPECT_EQ(Str(k.code), k.error) << k.code;
    // A button whose callback is None reports the error and the form goes on.
    ASSERT_TRUE(Exec("f2 = panel.Form('second', fp)\nf2.button('None', None, 'data')\nfp2 = f2.getPanel()\n"));
    PortMessageBoxQueueAnswer(PORT_ID_OK);
    h = Handle("fp2");
    panel = NPanel::PanelFromHandle(h);
    panel->LayoutAll();
    Pump();
    clickControl("None_btn_");
    PortMessageBoxClearAnswers();
    // The form outlives its object while a Panel from getPanel holds it.
    ASSERT_TRUE(Exec("del f, f2\ngc.collect()\n"));
    // Both forms are dropped but `fp` and `fp2` still hold their panels, so the closing is
    // pending. Once these go too, one advanceAll has to finish it, or the counts in TearDown would
    // fail.
    EXPECT_GT(PyPanelPendingCloseCount(), 0u);
    ASSERT_TRUE(Exec("del fp, fp2\ngc.collect()\npanel.advanceAll(False)\n"));
}

// ---------------------------------------------------------------------------
// Script references
// ---------------------------------------------------------------------------

TEST_F(PyPanelModule, DroppingTheReferencesLeavesNoScriptObjectHeldAndNoCallbackRuns) {
    // Each Held object is reachable by one route only: a default argument of an event callback,
    // its user data, and the user data of a control callback, a menu bar and a child panel. Weak
    // references tell which of them are still held.
    Open("class Held:\n    pass\n"
         "held = [Held() for i in range(5)]\n"
         "refs = [weakref.ref(h) for h in held]\n"
         "b = panel.Bind()\n"
         "p2 = panel.Panel('events', 100, 100, lambda u, e, v, h=held[0]: seen.append(h), held[1])\n"
         "p.addCheckBox('check', '', b)\n"
         "p.place('check', 10, 10, 40, 40)\n"
         "p.setCallback('check', lambda u, i, f: seen.append(u), held[2])\n"
         "p.addMenuBar('bar', '', ('A',), lambda u, i, x, y: seen.append(u), held[3])\n"
         "c = p.addPanel('child', '', print, held[4])\n"
         "del held, b\n");
    EXPECT_EQ(Str("[r() is None for r in refs]"), "[False, False, False, False, False]");
    PyPanelDropReferences();
    // There is no collection in between, so the module must have released its references directly.
    // The panels themselves remain, and the click and key below reach them without running a
    // callback.
    EXPECT_EQ(Str("[r() is None for r in refs]"), "[True, True, True, True, True]");
    Click(Handle("p"), 20, 20);
    PanelSetFocus(Handle("p2"));
    Pump();
    Key(VK_INSERT);
    EXPECT_EQ(Str("seen"), "[]");
}

TEST_F(PyPanelModule, CyclesThroughCallbacksAreCollected) {
    // The Tool holds its panel, and the panel holds the Tool twice, through the bound method and
    // as user data. Reference counts alone never free such a ring, so the collector has to be able
    // to see through the panel.
    ASSERT_TRUE(Exec("class Tool:\n"
                     "    def __init__(self):\n"
                     "        self.p = panel.Panel('cycle', 50, 50, self.onEvent, self)\n"
                     "    def onEvent(self, u, e, v):\n        pass\n"
                     "t = Tool()\nr = weakref.ref(t)\ndel t\ngc.collect()\n"));
    EXPECT_EQ(Str("r() is None"), "True");
    EXPECT_EQ(PyPanelLiveCount(), 0u);
}

// ---------------------------------------------------------------------------
// Curve evaluation
// ---------------------------------------------------------------------------

TEST(PyPanelCurveEvaluate, HeldBeforeTheFirstAndAfterTheLastPointLinearBetween) {
    const CurvePoint two[] = {{1, 0, 0}, {2, 1, 10}};
    const CurvePoint one[] = {{1, 3, 7}};
    // The first two points share time 1, a vertical step: at 1 the first one's 4 counts, and just
    // after it the curve starts from 9. At 1.5 it is halfway from 9 to 0, which is 4.5.
    const CurvePoint same[] = {{1, 1, 4}, {2, 1, 9}, {3, 2, 0}};
    struct SCase {
        const CurvePoint* points;
        u32 count;
        float x, expected;
    } cases[] = {
        {two, 0, 0.5f, 0},    {two, 2, -1, 0},    {two, 2, 0, 0},     {two, 2, 0.25f, 2.5f},
        {two, 2, 1, 10},      {two, 2, 2, 10},    {one, 1, -5, 7},    {one, 1, 3, 7},
        {one, 1, 100, 7},     {same, 3, 1, 4},    {same, 3, 0.5f, 4}, {same, 3, 1.5f, 4.5f},
        {same, 3, 3, 0},
    };
    // The count, not the array, decides how many points exist: the first case passes two points
    // with a count of 0 and must give 0.
    for (const SCase& c : cases)
        EXPECT_FLOAT_EQ(CurveEvaluate(c.x, c.count, c.points), c.expected) << c.count << " points at " << c.x;
}

}  // namespace
