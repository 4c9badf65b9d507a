// The `midi` module in an interpreter of this process, on the fake source:
// messages as (status & 0xF0, channel, data1, data2) with the lock held, a
// subscriber's exception reported as a script error and never left pending,
// subscribers replaced while messages arrive, no device without an exit,
// misuse refused before any device opens; and through the real program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "App/AppStartup.h"
#include "App/PyMidi.h"
#include "Port/Midi/MidiInput.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#ifdef ZX_SANITIZE
// The interpreter keeps blocks of its own past finalisation.
extern "C" const char* __lsan_default_suppressions() { return PY_LSAN_SUPPRESSIONS; }
#endif

namespace {

int s_opened = 0;
CMidiFakeSource* s_fake = nullptr;

IMidiSource* OpenNone() {
    ++s_opened;
    return nullptr;
}

IMidiSource* OpenFake() {
    ++s_opened;
    s_fake = new CMidiFakeSource;
    return s_fake;
}

// Runs script text in __main__ (lock held); false with the error printed.
bool RunScript(const char* text) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* result = PyRun_String(text, Py_file_input, globals, globals);
    if (!result) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(result);
    return true;
}

std::string Eval(const char* expression) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
    if (!value) {
        PyErr_Print();
        return "<error>";
    }
    PyObject* text = PyObject_Str(value);
    std::string out = text ? PyUnicode_AsUTF8(text) : "<error>";
    Py_XDECREF(text);
    Py_DECREF(value);
    return out;
}

// Sends with the interpreter lock given up, and waits for the delivery.
void SendAndWait(std::initializer_list<u32> messages) {
    Py_BEGIN_ALLOW_THREADS
    for (u32 message : messages)
        s_fake->Send(message);
    EXPECT_TRUE(s_fake->WaitDelivered(TEST_WAIT_MS));
    Py_END_ALLOW_THREADS
}

}  // namespace

TEST(MidiModule, SubscriberGetsMessagesAndItsErrorsAreReported) {
    ASSERT_TRUE(ScriptHostStart());
    PyObject* module = PyMidiInit();
    ASSERT_NE(module, nullptr);
    PyDict_SetItemString(PyImport_GetModuleDict(), "midi", module);
    Py_DECREF(module);

    // No device: None, no subscription, and the next call tries again.
    PyMidiSetSourceMaker(OpenNone);
    ASSERT_TRUE(RunScript("import midi\nnone = midi.subscribe(print)\n"));
    EXPECT_EQ(Eval("none"), "None");
    EXPECT_EQ(s_opened, 1);
    // Not callable: the interpreter's bad-argument error, and no device.
    ASSERT_TRUE(RunScript("try:\n    midi.subscribe(5)\nexcept TypeError as e:\n    bad = str(e)\n"));
    EXPECT_EQ(Eval("bad"), "bad argument type for built-in operation");
    EXPECT_EQ(s_opened, 1);
    EXPECT_EQ(Eval("midi.subscribe.__doc__"), "subscribe(callback)");

    PyMidiSetSourceMaker(OpenFake);
    ASSERT_TRUE(RunScript("got = []\nmidi.subscribe(lambda *a: got.append(a))\n"));
    EXPECT_EQ(s_opened, 2);
    ASSERT_NE(s_fake, nullptr);
    SendAndWait({MidiShortMessage(0x92, 60, 100), MidiShortMessage(0xB0, 7, 127)});
    EXPECT_EQ(Eval("got"), "[(144, 2, 60, 100), (176, 0, 7, 127)]");

    // An exception in the subscriber: reported as a script error, cleared,
    // and the input goes on.
    ASSERT_TRUE(RunScript("def bad(*a):\n    got.append('bad')\n    raise ValueError('boom')\nmidi.subscribe(bad)\n"));
    EXPECT_EQ(AppGetExitCode(), 0);
    SendAndWait({MidiShortMessage(0x90, 1, 1), MidiShortMessage(0x90, 2, 2)});
    EXPECT_EQ(Eval("got[-2:]"), "['bad', 'bad']");
    EXPECT_EQ(AppGetExitCode(), APP_EXIT_SCRIPT_ERROR);
    EXPECT_FALSE(ScriptErrorPending());
    EXPECT_EQ(s_opened, 2);  // the open device is kept

    // Subscribers replaced by the script thread while messages arrive.
    ASSERT_TRUE(RunScript("counts = [0, 0]\n"
                    "def a(*m):\n    counts[0] += 1\n"
                    "def b(*m):\n    counts[1] += 1\n"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(RunScript(i % 2 ? "midi.subscribe(a)\n" : "midi.subscribe(b)\n"));
        Py_BEGIN_ALLOW_THREADS
        for (int k = 0; k < 5; ++k)
            s_fake->Send(MidiShortMessage(0xB0, u32(k), u32(i & 0x7f)));
        Py_END_ALLOW_THREADS
    }
    Py_BEGIN_ALLOW_THREADS
    EXPECT_TRUE(s_fake->WaitDelivered(TEST_WAIT_MS));
    Py_END_ALLOW_THREADS
    EXPECT_EQ(Eval("sum(counts)"), "1500");

    // A subscription keeps the run going (a script that only subscribes used
    // to end at once); unsubscribe drops it, also from inside the subscriber,
    // and the messages after it reach nobody.
    EXPECT_TRUE(PyMidiIsSubscribed());
    EXPECT_TRUE(AppRunCanContinue());
    ASSERT_TRUE(RunScript("seen = []\n"
                          "def once(*m):\n    seen.append(m)\n    midi.unsubscribe()\n"
                          "midi.subscribe(once)\n"));
    SendAndWait({MidiShortMessage(0x90, 5, 5), MidiShortMessage(0x90, 6, 6)});
    EXPECT_EQ(Eval("seen"), "[(144, 0, 5, 5)]");
    EXPECT_FALSE(PyMidiIsSubscribed());
    EXPECT_FALSE(AppRunCanContinue());
    ASSERT_TRUE(RunScript("midi.subscribe(once)\nmidi.unsubscribe()\nmidi.unsubscribe()\n"));
    EXPECT_FALSE(PyMidiIsSubscribed());
    EXPECT_EQ(Eval("midi.unsubscribe.__doc__"), "unsubscribe()");
    EXPECT_EQ(s_opened, 2);  // the input stays open for the next subscriber
    ASSERT_TRUE(RunScript("midi.subscribe(b)\n"));

    // Closed with messages still coming; none reaches the script after.
    Py_BEGIN_ALLOW_THREADS
    for (int k = 0; k < 50; ++k)
        s_fake->Send(MidiShortMessage(0x90, 3, 3));
    PyMidiShutdown();
    Py_END_ALLOW_THREADS
    std::string after = Eval("sum(counts)");
    Py_BEGIN_ALLOW_THREADS
    usleep(1000);
    Py_END_ALLOW_THREADS
    EXPECT_EQ(Eval("sum(counts)"), after);
    PyMidiSetSourceMaker(nullptr);
    ScriptHostShutdown();
}

TEST(MidiModule, ProgramWithoutADeviceGoesOn) {
    if (access("/dev/snd/seq", R_OK | W_OK) == 0)
        GTEST_SKIP() << "this machine has a sequencer";
    int code = -1;
    std::string out = TestShell("(cd /tmp && printf 'import midi, event\\nprint(\"subscribed\", midi.subscribe(print))\\n"
                                "event.shutdown()\\n' > zx-midi-start.py && timeout 60 '" ZX_PROGRAM_PATH
                                "' zx-midi-start.py; rm -f zx-midi-start.py)",
                                &code);
    EXPECT_NE(out.find("subscribed None"), std::string::npos) << out;
    EXPECT_NE(out.find("no MIDI input device"), std::string::npos) << out;
}
