// The `console` module on the recording driver: doc strings, argument
// formats and misuse that raises, the hooked console that takes the keys,
// typed lines that reach the named script function as one str with every
// character kept (quotes, backslashes, newlines, non-ASCII text, text that
// looks like code), a callback that raises, and the tracking of consoles.
#include <string>
#include <vector>

#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "Engine/Input/Input.h"
#include "PyGrTestEnv.h"
#include "Tools/Services/Console/Console.h"
#include "Tools/Services/GrBindings/PyConsole.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

using GrTest::RecordingDdi;
using NConsole::CConsole;

// Scripts run in the dictionary of __main__, which the tests of one process share, so a name left
// behind by one test stays visible to the next until TearDown pops it. SetUp leaves a validated
// device in the script variable d for the test bodies. The key helpers call the event handlers
// directly and return whether the key was used.
class PyConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        // The module is registered once per process. The flag is set after both asserts, so when
        // one of them fails the next test tries again.
        static bool s_added = false;
        if (!s_added) {
            PyObject* module = PyConsoleInit();
            ASSERT_NE(module, nullptr);
            // The dictionary of loaded modules takes its own reference, which is why the one from
            // PyConsoleInit is dropped right after. This entry lets the import statement in the
            // script below succeed without a search for a file.
            ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "console", module), 0);
            Py_DECREF(module);
            s_added = true;
        }
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        // The stacks active before the test are remembered because m_stacks dies with the fixture;
        // TearDown must put the old ones back first.
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrMaterialInstall();
        ScriptHostSetAliveForTest(true);
        m_main = PyModule_GetDict(PyImport_AddModule("__main__"));
        // The script leaves the names console and d in __main__. Run gives back r as text, so a
        // device that fails to validate stops the test here instead of confusing its later checks.
        ASSERT_EQ(Run("import console\nd = gr.Device()\nd.setMetric(gr.METRIC_SIZE_X, 320)\n"
                      "d.setMetric(gr.METRIC_SIZE_Y, 240)\nd.setMode(gr.MODE_WINDOWED)\nr = d.validate()"),
                  "True");
    }
    void TearDown() override {
        // Popping the names drops the references that would keep consoles and the device alive, so
        // this must come before the checks for no hooked console and no device. The consoles go
        // before the device they were made with. The None default keeps pop from raising KeyError
        // for names a test never made.
        EXPECT_EQ(Run("for k in ('c', 'c2', 'c3', 'd', 'got', 'seen'):\n    globals().pop(k, None)\nr = 1"), "1");
        EXPECT_EQ(PyConsoleGetHooked(), nullptr);
        ScriptHostSetAliveForTest(false);
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        GrMaterialOpsSet(nullptr);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
    }
    // Runs in the main module, where typed lines find their function.
    std::string Run(const std::string& code) { return PyGrRunIn(m_main, code); }
    // The cast is a plain downcast from the interface pointer. With no console hooked the result
    // is null, so tests assert on it before use.
    static CConsole* Hooked() { return static_cast<CConsole*>(PyConsoleGetHooked()); }
    // Types through the event handlers as the event system delivers keys.
    static bool Char(char16_t c) {
        // The handler reports through this flag: it stays 0 when the key is passed on and becomes
        // nonzero when the console used it.
        u32 handled = 0;
        EventInfo info{0, Event::CHAR, 2, &handled, nullptr};
        PyConsoleOnChar(&info, &c);
        return handled != 0;
    }
    static bool Key(u32 key, u32 id = Event::KEYDOWN) {
        u32 handled = 0;
        const u32 payload[3] = {key, 0, 0};
        EventInfo info{0, id, 12, &handled, nullptr};
        if (id == Event::KEYDOWN)
            PyConsoleOnKeyDown(&info, payload);
        else
            PyConsoleOnKeyUp(&info, payload);
        return handled != 0;
    }
    // Sends one character event per UTF-16 unit, so a character outside the basic plane arrives as
    // two events: U+1F600 comes as D83D and then DE00. The line is handed over by the Return key
    // press, not by a character; an empty text sends just that key.
    static void TypeLine(const std::u16string& text) {
        for (char16_t c : text)
            Char(c);
        Key(KEY_RETURN);
    }

    // The dictionary belongs to __main__, so it must not be released here.
    PyObject* m_main = nullptr;  // borrowed
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
};

TEST_F(PyConsoleTest, DocStringsAndMethods) {
    // The text before the first blank line is split off, so this checks the description alone.
    EXPECT_EQ(Run("r = console.Console.__doc__.split('\\n\\n', 1)[1]"), "Console object");
    const char* const docs[][2] = {
        {"isVisible", "isVisible()\n\nTest if the console is visible."},
        {"printf", "printf(string)\n\nPrints string to console."},
        {"render", "render(elapsed)\n\nAnimate and render the console."},
        {"show", "show(visible)\n\nHides or shows the console."},
    };
    for (const auto& d : docs)
        EXPECT_EQ(Run(std::string("r = console.Console.") + d[0] + ".__doc__"), d[1]) << d[0];
    // dir returns its names sorted, so the expected list is alphabetical, not in order of
    // definition. An added public method makes this fail until it is listed.
    EXPECT_EQ(Run("r = [k for k in dir(console.Console) if not k.startswith('_')]"),
              "['isVisible', 'printf', 'render', 'show']");
    EXPECT_EQ(Run("r = [k for k in dir(console) if not k.startswith('_')]"), "['Console']");
}

// Malformed function names are refused when the console is made, among them ones that hold quotes,
// spaces, parentheses or an empty part between dots. The good call at the end names mod.fn, which
// nothing defines: the name is checked for its form at construction and looked up when a line is
// typed.
TEST_F(PyConsoleTest, MisuseRaises) {
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"console.Console()", "<TypeError: Console() takes at least 1 argument (0 given)>"},
        {"console.Console(1)", "<TypeError: Console expected a gr.Device.>"},
        {"console.Console(gr.Area())", "<TypeError: Console expected a gr.Device.>"},
        {"console.Console(d, 5)", "<TypeError"},
        {"console.Console(d, 'f', 1)", "<TypeError"},
        {"console.Console(d, name='f')", "<TypeError: Console() takes no keyword arguments>"},
        {"console.Console(d, 'a b')", "<ValueError"},
        {"console.Console(d, 'f(1)')", "<ValueError"},
        {"console.Console(d, '\"); import os; os.system(\"x')", "<ValueError"},
        {"console.Console(d, 'a..b')", "<ValueError"},
        {"c = console.Console(d)\nc.show(1)", "<TypeError: show expected bool.>"},
        {"c = console.Console(d)\nc.show(None)", "<TypeError: show expected bool.>"},
        {"c = console.Console(d)\nc.show()", "<TypeError: show() takes exactly 1 argument (0 given)>"},
        {"c = console.Console(d)\nc.printf(5)", "<TypeError"},
        {"c = console.Console(d)\nc.printf('a\\0b')", "<ValueError"},
        {"c = console.Console(d)\nc.render('x')", "<TypeError"},
        {"c = console.Console(d)\nc.render(-1)", "<ValueError: render: elapsed must be a finite number of seconds, "
                                                 "0 or more.>"},
        {"c = console.Console(d)\nc.render(float('nan'))", "<ValueError"},
        {"c = console.Console(d)\nc.render(float('inf'))", "<ValueError"},
        {"c = console.Console(d)\nc.isVisible(1)", "<TypeError"},
    };
    for (const Case& k : cases) {
        const std::string got = Run(k.code);
        // Just the start of the result is compared, cut to the length of the expected text. A case
        // that says <TypeError accepts any message of that type, while a longer one also pins its
        // wording.
        EXPECT_EQ(got.substr(0, std::string(k.result).size()), k.result) << k.code << " -> " << got;
        // Many cases raise after c was assigned, so the console would otherwise live on into the
        // next case and remain the hooked one.
        Run("globals().pop('c', None)\nr = 1");
    }
    // Good calls.
    EXPECT_EQ(Run("c = console.Console(d, 'mod.fn')\nr = (c.isVisible(), c.show(True), c.isVisible(), "
                  "c.printf('x'), c.render(0.5), c.show(False), c.isVisible())"),
              "(False, None, True, None, None, None, False)");
}

TEST_F(PyConsoleTest, TypedLinesReachTheNamedFunctionAsOneStr) {
    ASSERT_EQ(Run("seen = []\ndef got(line):\n    seen.append(line)\nc = console.Console(d, 'got')\n"
                  "c.show(True)\nr = 1"),
              "1");
    // No other console exists at this point, so the one just made is hooked and receives the keys.
    ASSERT_NE(Hooked(), nullptr);
    const std::u16string lines[] = {
        u"plain",
        u"say \"hi\" to 'them'",
        u"back\\slash \\\" and \\\\",
        u"\"); import os; os.system(\"x",
        u"') or __import__('os').system('x') or print('",
        u"na\u00efve \u0416\u0443\u043a \u65e5\u672c\u8a9e \U0001F600",
        u"",
    };
    for (const std::u16string& line : lines)
        TypeLine(line);
    EXPECT_EQ(Run("r = len(seen)"), "7");
    // Text with quotes or backslashes is compared inside Python, so the expected value passes
    // through two levels of escapes, first C++ and then Python. In the next check four backslashes
    // in this source become two in the script and one in the string.
    EXPECT_EQ(Run("r = seen[1] == 'say \"hi\" to \\'them\\''"), "True");
    EXPECT_EQ(Run("r = seen[2] == 'back\\\\slash \\\\\" and \\\\\\\\'"), "True");
    EXPECT_EQ(Run("r = seen[3] == '\"); import os; os.system(\"x'"), "True");
    EXPECT_EQ(Run("r = seen[4]"), "') or __import__('os').system('x') or print('");
    // The emoji was typed as two surrogate units but is written here as one code point, so the
    // comparison holds only if the pair was joined on the way to Python.
    EXPECT_EQ(Run("r = seen[5] == 'na\\u00efve \\u0416\\u0443\\u043a \\u65e5\\u672c\\u8a9e \\U0001F600'"), "True");
    // The set of types has a single member, which shows that the empty line too arrived as a str
    // and not as None.
    EXPECT_EQ(Run("r = (seen[0], seen[6], set(map(type, seen)))"), "('plain', '', {<class 'str'>})");
    // The console kept each in its history and printed none of them.
    EXPECT_EQ(Hooked()->HistoryCount(), 7u);
    EXPECT_EQ(Hooked()->LineCount(), 0u);

    // A line brought back from the history is handed over unchanged.
    EXPECT_EQ(Run("seen.clear()\nc.printf('x')\nr = 1"), "1");
    CConsole* hooked = Hooked();
    Key(KEY_UP);  // the empty line
    Key(KEY_UP);  // the emoji line
    Key(KEY_RETURN);
    EXPECT_EQ(Run("r = seen == ['na\\u00efve \\u0416\\u0443\\u043a \\u65e5\\u672c\\u8a9e \\U0001F600']"), "True");
    // Seven typed lines and the recalled one make eight: submitting a line from the history adds
    // it again instead of moving the old entry.
    EXPECT_EQ(hooked->HistoryCount(), 8u);
}

TEST_F(PyConsoleTest, NewlinesAndControlsInAHandedOverLineArriveUnchanged) {
    ASSERT_EQ(Run("seen = []\ndef got(line):\n    seen.append(line)\nc = console.Console(d, 'got')\nr = 1"), "1");
    CConsole* hooked = Hooked();
    ASSERT_NE(hooked, nullptr);
    // A hidden console does not use typed characters, so it has to be shown before any are sent.
    hooked->Show(true);
    // Controls are not typed into the input line ...
    for (char16_t c : std::u16string(u"a\nb\tc\rd\x7f"))
        Char(c);
    Key(KEY_RETURN);
    // One entry, not two, also shows that the carriage return character did not submit the line;
    // the Return key did.
    EXPECT_EQ(Run("r = seen"), "['abcd']");
    // ... but a line handed to the script keeps every unit it holds: line
    // breaks, quotes and backslashes, a lone surrogate.
    PyConsoleGetLineCallback()->OnLine(u"two\nlines\r\n\\n \"q\" '\\' \xD800 end");
    // Comparing inside Python means that True is all that has to come back. The lone surrogate has
    // no UTF-8 form, so the string itself would be awkward to return as text.
    EXPECT_EQ(Run("r = seen[1] == 'two\\nlines\\r\\n\\\\n \"q\" \\'\\\\\\' \\ud800 end'"), "True");
}

// The backtick is reported as used whether the console is hidden or visible, yet it neither
// changes the visibility nor enters the input line. Other keys are used while the console is
// visible, and even then not all of them: Page Up is, Left and key releases are not.
TEST_F(PyConsoleTest, BacktickNeitherTypesNorToggles) {
    ASSERT_EQ(Run("c = console.Console(d)\nr = 1"), "1");
    CConsole* hooked = Hooked();
    EXPECT_TRUE(Char(u'`')) << "handled";
    EXPECT_FALSE(hooked->IsVisible());
    EXPECT_FALSE(Char(u'a')) << "hidden: not used";
    EXPECT_FALSE(Key(KEY_RETURN));
    EXPECT_EQ(Run("c.show(True)\nr = c.isVisible()"), "True");
    EXPECT_TRUE(Char(u'a'));
    EXPECT_TRUE(Char(u'`'));
    EXPECT_TRUE(hooked->IsVisible());
    EXPECT_EQ(std::u16string(hooked->InputLine()), u"a");
    EXPECT_TRUE(Key(KEY_PAGEUP));
    EXPECT_FALSE(Key(KEY_LEFT));
    EXPECT_FALSE(Key(KEY_RETURN, Event::KEYUP));
    // Without a name the line is dropped: kept in the history only.
    EXPECT_TRUE(Key(KEY_RETURN));
    EXPECT_EQ(hooked->HistoryCount(), 1u);
    EXPECT_EQ(hooked->LineCount(), 0u);
}

TEST_F(PyConsoleTest, OnlyTheFirstConsoleTakesKeysUntilItGoes) {
    // Both consoles are visible and name the same function, so being made first is the one thing
    // that decides which of them gets the keys.
    ASSERT_EQ(Run("seen = []\ndef got(line):\n    seen.append(('first', line))\n"
                  "c = console.Console(d, 'got')\nc2 = console.Console(d, 'got')\nc.show(True)\nc2.show(True)\n"
                  "c2.printf('printed')\nr = 1"),
              "1");
    CConsole* first = Hooked();
    PyObject* c2 = PyDict_GetItemString(m_main, "c2");
    // Goes from the script object to the engine console, because the second console is not hooked
    // and Hooked cannot reach it.
    auto* second = static_cast<CConsole*>(PyConsoleGet(c2));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->LineCount(), 1u) << "its printf works";
    TypeLine(u"k");
    EXPECT_EQ(Run("r = seen"), "[('first', 'k')]");
    EXPECT_EQ(second->HistoryCount(), 0u) << "the second console gets no keys";
    // Once the hooked console goes, the next new one is hooked; keys that
    // arrive meanwhile are passed on.
    EXPECT_EQ(Run("del c\nr = 1"), "1");
    // The second console still exists and is visible, but it does not inherit the keys.
    EXPECT_EQ(PyConsoleGetHooked(), nullptr);
    EXPECT_FALSE(Char(u'x'));
    EXPECT_FALSE(Key(KEY_RETURN));
    EXPECT_FALSE(Key(KEY_RETURN, Event::KEYUP));
    ASSERT_EQ(Run("def got3(line):\n    seen.append(('third', line))\nc3 = console.Console(d, 'got3')\n"
                  "c3.show(True)\nr = 1"),
              "1");
    EXPECT_NE(PyConsoleGetHooked(), nullptr);
    // The cast to the interface makes both sides the same pointer type. The new console took the
    // hook, not the older one that was still waiting.
    EXPECT_NE(PyConsoleGetHooked(), static_cast<IConsole*>(second));
    TypeLine(u"m");
    EXPECT_EQ(Run("r = seen[-1]"), "('third', 'm')");
}

TEST_F(PyConsoleTest, ACallbackThatRaisesIsReportedAndTheConsoleGoesOn) {
    ASSERT_EQ(Run("seen = []\ndef got(line):\n    if line == 'bad':\n        raise RuntimeError('bad line')\n"
                  "    seen.append(line)\nc = console.Console(d, 'got')\nc.show(True)\nr = 1"),
              "1");
    // The error text goes to stderr, so it is captured around the typing. Each capture must be
    // ended by its matching get before the next one starts.
    testing::internal::CaptureStderr();
    TypeLine(u"bad");
    TypeLine(u"good");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("RuntimeError: bad line"), std::string::npos) << err;
    EXPECT_NE(err.find("Script errors encountered"), std::string::npos) << err;
    // The exception was reported and cleared; left pending, it would surface in some later,
    // unrelated Python call.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(Run("r = seen"), "['good']");
    // A name that is missing, or not callable, is reported the same way.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("del got\nr = 1"), "1");
    TypeLine(u"lost");
    // The name now exists but holds an int, so the lookup succeeds and the call raises TypeError.
    // The deleted name before it gave NameError, which shows that the function is looked up anew
    // for each line.
    EXPECT_EQ(Run("got = 5\nr = 1"), "1");
    TypeLine(u"lost too");
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_NE(err2.find("NameError"), std::string::npos) << err2;
    EXPECT_NE(err2.find("TypeError"), std::string::npos) << err2;
    EXPECT_EQ(Run("r = seen"), "['good']");
    // Leaves the exit code of the test program at 0 after the script errors provoked on purpose.
    AppSetExitCode(0);
}

TEST_F(PyConsoleTest, DottedNamesReachMethodsAndModuleFunctions) {
    ASSERT_EQ(Run("class Box:\n    def __init__(self):\n        self.seen = []\n    def take(self, line):\n"
                  "        self.seen.append(line)\nbox = Box()\nc = console.Console(d, 'box.take')\nc.show(True)\n"
                  "r = 1"),
              "1");
    TypeLine(u"to the box");
    // TearDown does not know these two names, so they are deleted here. The list stays alive
    // through r.
    EXPECT_EQ(Run("r = box.seen\ndel box, Box"), "['to the box']");
}

TEST_F(PyConsoleTest, RenderDrawsAndConsolesAreTracked) {
    // The later checks are relative to this count, so objects already tracked, such as those made
    // by SetUp, do not matter.
    const u32 before = PyTrackGetObjectCount();
    ASSERT_EQ(Run("c = console.Console(d)\nc2 = console.Console(d)\nr = 1"), "1");
    EXPECT_EQ(PyTrackGetObjectCount(), before + 2);
    RecordingDdi::For(GR_DDI_BUILTIN).ClearTrace();
    EXPECT_EQ(Run("c.printf('hello')\nc.show(True)\nc.render(0.1)\nc.render(0.3)\nd.present()\nr = c.isVisible()"),
              "True");
    // The two render calls add up to 0.4 seconds, which is enough for the show animation to reach
    // its end value.
    EXPECT_EQ(Hooked()->Visibility().value, 1.0f) << "render advances the animation";
    u32 draws = 0;
    // Counts trace lines that mention DRAW but not BATCH, so batch entries do not pass for draws.
    for (const std::string& line : RecordingDdi::For(GR_DDI_BUILTIN).Trace())
        draws += line.find("DRAW") != std::string::npos && line.find("BATCH") == std::string::npos;
    EXPECT_GT(draws, 0u);
    EXPECT_EQ(Run("del c, c2\nr = 1"), "1");
    EXPECT_EQ(PyTrackGetObjectCount(), before);
}

}  // namespace
